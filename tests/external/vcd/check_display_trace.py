#!/usr/bin/env python3
"""Runs the demo's first two fills with --vcd-signals display and --link-log,
decodes the trace and compares it with the link log, transaction by transaction
(commands with their bytes, pixel streams by count and FNV-1a hash).

8080 links: sigrok-cli's parallel decoder, clocked by NWE, reads D0..D7 (and
D8..D15 in a second instance); a third instance reads DC, CS and the module's
reset line at the same strobes. The serial link: the repository's own decoder,
tools/sigrok/qor_lcd_serial, which reports transactions in the link log's words.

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
        command += ["-P", "parallel:clk=lcd_nwe:" + ":".join(f"d{i}={name}" for i, name in enumerate(channels))]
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
    low = [f"lcd_d{i}" for i in range(8)]
    control_lines = ["lcd_dc", "lcd_cs", "lcd_reset"]
    decoders = [low, [f"lcd_d{i}" for i in range(8, 16)], control_lines] if wide else [low, control_lines]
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


# ---- serial link: the repository's own sigrok decoder ----

DECODERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "sigrok")


def decode_serial(sigrok, vcd):
    """The transactions qor_lcd_serial reports, in the link log's words."""
    channels = "cs=lcd_cs:clk=lcd_clk:" + ":".join(f"io{i}=lcd_io{i}" for i in range(4))
    command = [sigrok, "-I", "vcd:compress=1000", "-i", vcd, "-P", "qor_lcd_serial:" + channels,
               "-A", "qor_lcd_serial=transactions"]
    run = subprocess.run(command, capture_output=True, text=True, timeout=900,
                         env=dict(os.environ, SIGROKDECODE_DIR=DECODERS))
    if run.returncode != 0 or "Traceback" in run.stderr:
        fail(f"sigrok-cli exit {run.returncode}: {run.stderr}")
    found = []
    for line in run.stdout.splitlines():
        words = line.split(": ", 1)[1].split()
        if words[0] == "cmd":
            found.append(("cmd", int(words[1], 16), [int(w, 16) for w in words[3:]]))
        elif words[0] == "stream":
            found.append(("stream", int(words[2]), int(words[3], 16)))
        else:
            fail(f"unexpected decoder line: {line}")
    return found


def main():
    sim, sigrok, link, scenario = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as out:
        vcd, log = os.path.join(out, "display.vcd"), os.path.join(out, "link.log")
        run = subprocess.run([sim, scenario, "--out", out, "--vcd", vcd, "--vcd-signals", "display", "--vcd-wires-only",
                              "--link-log", log], capture_output=True, text=True, timeout=600)
        if run.returncode != 0:
            fail(f"qor-sim exit {run.returncode}: {run.stderr}")
        expected = link_log(log)
        streams = [t for t in expected if t[0] == "stream"]
        if len(streams) < 2 or streams[0][1] != 800 * 480:
            fail(f"expected the full-screen fill and another one in the link log, got {expected}")
        if link == "qspi":
            compare(expected, decode_serial(sigrok, vcd))
        else:
            compare_8080(expected, decode_8080(sigrok, vcd, link == "fsmc16"), link == "fsmc16")
    print(f"ok: {len(expected)} transactions, {sum(s[1] for s in streams)} pixels as the link log has them")


if __name__ == "__main__":
    main()
