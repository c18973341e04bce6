#!/usr/bin/env python3
"""qor_lcd_serial on hand-made serial-link transactions: a command and a pixel
stream decode in the link log's words; a bad header, a short one and a command
whose parameters are not whole bytes are reported as errors.

usage: check_serial_decoder.py SIGROK_CLI"""
import os
import subprocess
import sys
import tempfile

DECODERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "sigrok")


def fail(message):
    print("check_serial_decoder: " + message, file=sys.stderr)
    sys.exit(1)


def single(byte_values):
    return [(value >> (7 - bit)) & 1 for value in byte_values for bit in range(8)]


def quad(pixels):
    return [(pixel >> shift) & 0xF for pixel in pixels for shift in (12, 8, 4, 0)]


def vcd_text(transactions):
    """cs ! clk " io0..io3 $ % & ' : each transaction a list of nibbles, 10 ns a clock."""
    lines = ["$timescale 1 ns $end"]
    lines += [f"$var wire 1 {i} {n} $end" for i, n in zip("!\"$%&'", ("cs", "clk", "io0", "io1", "io2", "io3"))]
    lines += ["$enddefinitions $end", "#0", "$dumpvars", "1!", "0\"", "0$", "0%", "0&", "0'", "$end"]
    time = 100
    for nibbles in transactions:
        lines += [f"#{time}", "0!"]
        for nibble in nibbles:
            time += 5
            lines += [f"#{time}", "0\""] + [f"{nibble >> b & 1}{i}" for b, i in enumerate("$%&'")]
            time += 5
            lines += [f"#{time}", "1\""]
        time += 5
        lines += [f"#{time}", "0\"", f"#{time + 5}", "1!"]
        time += 100
    lines.append(f"#{time}")
    return "\n".join(lines) + "\n"


def main():
    sigrok = sys.argv[1]
    transactions = [
        single([0x02, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x03, 0x1F]),
        single([0x12, 0x00, 0x2C, 0x00]) + quad([0xF800, 0x07E0]),
        single([0x05, 0x00, 0x2C, 0x00]),
        single([0x02, 0x00]),
        single([0x02, 0x00, 0x36, 0x00]) + [0, 1, 0],
    ]
    expected = ["cmd 2A 4 00 00 03 1F", "stream 2C 2 27E41548", "Bad header", "16 clocks, shorter than a header",
                "Parameters not whole bytes on IO0"]
    with tempfile.TemporaryDirectory() as out:
        vcd = os.path.join(out, "serial.vcd")
        with open(vcd, "w") as f:
            f.write(vcd_text(transactions))
        run = subprocess.run([sigrok, "-I", "vcd", "-i", vcd, "-P",
                              "qor_lcd_serial:cs=cs:clk=clk:io0=io0:io1=io1:io2=io2:io3=io3",
                              "-A", "qor_lcd_serial=transactions:errors"],
                             capture_output=True, text=True, timeout=120, env=dict(os.environ, SIGROKDECODE_DIR=DECODERS))
        if run.returncode != 0 or "Traceback" in run.stderr:
            fail(f"sigrok-cli exit {run.returncode}: {run.stderr}")
        found = [line.split(": ", 1)[1] for line in run.stdout.splitlines()]
        if found != expected:
            fail(f"decoded {found}, expected {expected}")
    print(f"ok: {len(expected)} transactions")


if __name__ == "__main__":
    main()
