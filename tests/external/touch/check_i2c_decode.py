#!/usr/bin/env python3
"""Runs a GT911 touch scenario with --vcd twice (the traces must be the same)
and decodes the trace with sigrok-cli's I2C decoder: the status register
address 0x81 0x4E written to 0xBA, the status read from 0xBB, and a touch's
point bytes must be there."""
import subprocess
import sys
import tempfile
import os


def fail(message):
    print("check_i2c_decode: " + message, file=sys.stderr)
    sys.exit(1)


def transactions(annotations):
    """Groups 'Address write: BA', 'Data write: 81' ... into (address, [bytes])."""
    result = []
    for line in annotations.splitlines():
        _, _, text = line.partition(": ")
        if text.startswith("Address write: ") or text.startswith("Address read: "):
            result.append((text.split(": ")[1].upper(), []))
        elif (text.startswith("Data write: ") or text.startswith("Data read: ")) and result:
            result[-1][1].append(text.split(": ")[1].upper())
    return result


def main():
    sim, sigrok, scenario = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as out:
        vcd = os.path.join(out, "touch.vcd")
        traces = []
        for attempt in range(2):
            path = os.path.join(out, f"touch{attempt}.vcd")
            run = subprocess.run([sim, scenario, "--out", out, "--vcd", path, "--vcd-signals", "i2c"],
                                 capture_output=True, text=True, timeout=600)
            if run.returncode != 0:
                fail(f"qor-sim exit {run.returncode}: {run.stderr}")
            with open(path, "rb") as f:
                traces.append((run.stdout, f.read()))
        # Virtual time only: a second run gives the same console and the same trace, bit for bit.
        if traces[0] != traces[1]:
            fail("two runs of the same scenario gave different console output or traces")
        os.rename(os.path.join(out, "touch0.vcd"), vcd)
        decode = subprocess.run(
            [sigrok, "-I", "vcd:compress=1000", "-i", vcd, "-P", "i2c:scl=scl:sda=sda:address_format=unshifted",
             "-A", "i2c=address-read:address-write:data-read:data-write"],
            capture_output=True, text=True, timeout=600)
        if decode.returncode != 0:
            fail(f"sigrok-cli exit {decode.returncode}: {decode.stderr}")
    found = transactions(decode.stdout)
    if not found:
        fail("no I2C transactions decoded")
    status_reads = [i for i in range(len(found) - 1)
                    if found[i] == ("BA", ["81", "4E"]) and found[i + 1][0] == "BB"]
    if not status_reads:
        fail(f"no write of 81 4E to BA followed by a read from BB; first: {found[:4]}")
    touched = [i for i in status_reads if len(found[i + 1][1]) == 2 and int(found[i + 1][1][0], 16) == 0x81]
    if not touched:
        fail("no status read reporting one point (0x81)")
    # The point: X low/high from 0x8150/0x8151, Y low/high from 0x8152/0x8153.
    i = touched[0] + 2
    point = []
    for reg in ("50", "51", "52", "53"):
        if found[i] != ("BA", ["81", reg]):
            fail(f"expected the address of 0x81{reg} at transaction {i}, got {found[i]}")
        point.append(found[i + 1][1][0])
        i += 2
    if point != ["34", "01", "C8", "00"]:
        fail(f"point bytes {point}, expected 34 01 C8 00 (308, 200)")
    print(f"ok: {len(found)} transactions decoded, {len(status_reads)} status reads")


if __name__ == "__main__":
    main()
