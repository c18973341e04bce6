#!/usr/bin/env python3
"""Runs the demo's first two fills with --vcd-signals display and --link-log,
decodes the trace and compares it with the link log, transaction by transaction
(commands with their bytes, pixel streams by count and FNV-1a hash).

8080 links: sigrok-cli's parallel decoder, clocked by NWE, reads D0..D7 (and
D8..D15 in a second instance); a third instance reads DC, CS and the module's
reset line at the same strobes. The serial link has no sigrok decoder: its framing is checked here,
from the VCD itself (clock, IO0..IO3, CS, DC).

usage: check_display_trace.py QOR_SIM SIGROK_CLI fsmc16|fsmc8|qspi SCENARIO"""
import os
import re
import subprocess
import sys
import tempfile

FNV_OFFSET = 2166136261
FNV_PRIME = 16777619
CMD_WRAM = 0x2C
HEADER_COMMAND = 0x02
HEADER_PIXELS = 0x12


def fail(message):
    print("check_display_trace: " + message, file=sys.stderr)
    sys.exit(1)


def fnv_pixels(pixels):
    value = FNV_OFFSET
    for pixel in pixels:
        for byte in (pixel & 0xFF, pixel >> 8):
            value = ((value ^ byte) * FNV_PRIME) & 0xFFFFFFFF
    return value


def link_log(path):
    """The log's transactions as ('cmd', code, bytes) and ('stream', count, hash)."""
    found = []
    with open(path) as log:
        for line in log:
            words = line.split()
            if words[1] == "cmd":
                found.append(("cmd", int(words[2], 16), [int(w, 16) for w in words[4:]]))
            elif words[1] == "stream":
                found.append(("stream", int(words[7]), int(words[8], 16)))
            else:
                fail(f"unexpected link log line: {line.strip()}")
    return found


def pixels_of(data, bytes_per_pixel):
    if bytes_per_pixel == 1:
        return data
    return [(data[i] << 8) | data[i + 1] for i in range(0, len(data) - 1, 2)]


def transaction(command, pixels_or_bytes):
    if command != CMD_WRAM:
        return ("cmd", command, pixels_or_bytes)
    return ("stream", len(pixels_or_bytes), fnv_pixels(pixels_or_bytes))


# ---- 8080 links: sigrok-cli ----

def sigrok_items(sigrok, vcd, decoders):
    """Runs the parallel decoder instances; returns {instance: {start sample: value}}."""
    command = [sigrok, "-I", "vcd:compress=1000", "-i", vcd, "--protocol-decoder-samplenum", "-A", "parallel=items"]
    for channels in decoders:
        command += ["-P", "parallel:clk=nwe:" + ":".join(f"d{i}={name}" for i, name in enumerate(channels))]
    run = subprocess.run(command, capture_output=True, text=True, timeout=900)
    # Debian's libsigrokdecode 0.5.3 under Python 3.12 aborts in interpreter shutdown
    # after the parallel decoder has run ("bool_dealloc"), when all output is out.
    shutdown_abort = run.returncode in (-6, 134) and "bool_dealloc" in run.stderr and "finalizing" in run.stderr
    if run.returncode != 0 and not shutdown_abort:
        fail(f"sigrok-cli exit {run.returncode}: {run.stderr}")
    items = {}
    pattern = re.compile(r"^(\d+)-\d+ parallel-(\d+): ([0-9a-f]+)$")
    for line in run.stdout.splitlines():
        match = pattern.match(line)
        if match:
            items.setdefault(int(match.group(2)), {})[int(match.group(1))] = int(match.group(3), 16)
    return items


def decode_8080(sigrok, vcd, wide):
    """The writes the module saw, as [command, values] per transaction."""
    low = [f"d{i}" for i in range(8)]
    control_lines = ["dc", "cs", "reset"]
    decoders = [low, [f"d{i}" for i in range(8, 16)], control_lines] if wide else [low, control_lines]
    items = sigrok_items(sigrok, vcd, decoders)
    if len(items) != len(decoders):
        fail(f"sigrok-cli decoded {len(items)} of {len(decoders)} decoder instances")
    data, control = items[1], items[len(decoders)]
    found = []
    for sample in sorted(control):
        dc, cs, reset = (control[sample] >> bit & 1 for bit in range(3))
        if cs or not reset:
            continue  # a strobe the module does not see (the pins being set up before its reset)
        value = data[sample] | (items[2][sample] << 8 if wide else 0)
        if dc == 0:
            found.append([value & 0xFF, []])
        elif found:
            found[-1][1].append(value)
    return found


def compare_8080(expected, writes, wide):
    """The decoder reports a strobe's item only at the next strobe, so the trace's
    very last write (the last pixel of the last fill) is never reported: that fill
    is checked as one colour whose hash over the logged count is the logged one."""
    bytes_per_pixel = 1 if wide else 2
    found = [transaction(command, pixels_of(values, bytes_per_pixel) if command == CMD_WRAM else values)
             for command, values in writes]
    compare(expected[:-1], found[:-1])
    command, values = writes[-1]
    last = expected[-1]
    pixels = pixels_of(values, bytes_per_pixel)
    if command != CMD_WRAM or last[0] != "stream" or len(set(pixels)) != 1:
        fail(f"the last transaction is not a one-colour fill: {command:02X} {values[:4]}...")
    colour = pixels[0]
    if not wide and values[-1] != colour >> 8:
        fail(f"the last fill's last high byte is {values[-1]:02X}, not that of {colour:04X}")
    whole = [colour] * (len(pixels) + 1)
    if (len(whole), fnv_pixels(whole)) != last[1:]:
        fail(f"last fill: {len(whole)} pixels of {colour:04X} in the trace, link log {last}")


def compare(expected, found):
    if found != expected:
        for i, (want, got) in enumerate(zip(expected, found)):
            if want != got:
                fail(f"transaction {i}: link log {want}, trace {got}")
        fail(f"{len(expected)} transactions in the link log, {len(found)} in the trace")


# ---- serial link: its own framing ----

def vcd_changes(path, names):
    """Yields (time, {name: level}) after every time stamp, for the named wires."""
    ids, levels, time = {}, {}, None
    with open(path) as vcd:
        for line in vcd:
            if line.startswith("$var"):
                words = line.split()
                if words[4] in names:
                    ids[words[3]] = words[4]
            elif line.startswith("#"):
                if time is not None:
                    yield time, levels
                time = int(line[1:])
            elif line[0] in "01" and line[1:].strip() in ids:
                levels[ids[line[1:].strip()]] = int(line[0])
    if time is not None:
        yield time, levels


def serial_transaction(clocks):
    """One chip-select period: a single-line header, then single-line bytes or quad pixels."""
    def single_line(nibbles):
        if any(n & 0xE for n in nibbles):
            fail(f"a single-line byte with IO1..IO3 not low: {nibbles}")
        return [int("".join(str(n & 1) for n in nibbles[i:i + 8]), 2) for i in range(0, len(nibbles), 8)]

    if len(clocks) < 32:
        fail(f"a chip-select period of {len(clocks)} clocks, shorter than the 32-clock header")
    header = single_line(clocks[:32])
    kind, command = header[0], header[2]
    if header[1] != 0 or header[3] != 0 or kind not in (HEADER_COMMAND, HEADER_PIXELS):
        fail(f"bad header {header}")
    payload = clocks[32:]
    if kind == HEADER_COMMAND:
        if len(payload) % 8:
            fail(f"command {command:02X} with {len(payload)} parameter clocks, not whole bytes")
        return ("cmd", command, single_line(payload))
    if command != CMD_WRAM or len(payload) % 4:
        fail(f"quad payload of {len(payload)} clocks for command {command:02X}")
    pixels = [(payload[i] << 12) | (payload[i + 1] << 8) | (payload[i + 2] << 4) | payload[i + 3]
              for i in range(0, len(payload), 4)]
    return ("stream", len(pixels), fnv_pixels(pixels))


def decode_serial(vcd):
    names = {"cs", "dc", "clk", "io0", "io1", "io2", "io3"}
    found, clocks, previous = [], None, {}
    for _, levels in vcd_changes(vcd, names):
        if previous.get("cs") == 1 and levels["cs"] == 0:
            clocks = []
        elif previous.get("cs") == 0 and levels["cs"] == 1 and clocks is not None:
            found.append(serial_transaction(clocks))
            clocks = None
        # The module takes IO0..IO3 at the rising clock edge, while selected.
        if clocks is not None and previous.get("clk") == 0 and levels["clk"] == 1 and levels["cs"] == 0:
            if levels["dc"] != 1:
                fail("DC low on the serial link, where it stays high")
            clocks.append(sum(levels[f"io{i}"] << i for i in range(4)))
        previous = dict(levels)
    return found


def main():
    sim, sigrok, link, scenario = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as out:
        vcd, log = os.path.join(out, "display.vcd"), os.path.join(out, "link.log")
        run = subprocess.run([sim, scenario, "--out", out, "--vcd", vcd, "--vcd-signals", "display",
                              "--link-log", log], capture_output=True, text=True, timeout=600)
        if run.returncode != 0:
            fail(f"qor-sim exit {run.returncode}: {run.stderr}")
        expected = link_log(log)
        streams = [t for t in expected if t[0] == "stream"]
        if len(streams) < 2 or streams[0][1] != 800 * 480:
            fail(f"expected the full-screen fill and another one in the link log, got {expected}")
        if link == "qspi":
            compare(expected, decode_serial(vcd))
        else:
            compare_8080(expected, decode_8080(sigrok, vcd, link == "fsmc16"), link == "fsmc16")
    print(f"ok: {len(expected)} transactions, {sum(s[1] for s in streams)} pixels as the link log has them")


if __name__ == "__main__":
    main()
