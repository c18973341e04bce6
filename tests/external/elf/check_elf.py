#!/usr/bin/env python3
"""Checks a firmware image with binutils: vector table, initial stack pointer,
memory use, that a register proxy access is a single load, and that the
worst-case stack depth fits the stack the linker script reserves."""

import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "stack_depth"))
import stack_depth  # noqa: E402

FLASH_BASE, FLASH_SIZE = 0x08000000, 512 * 1024
RAM_BASE, RAM_SIZE = 0x20000000, 64 * 1024
STACK_SIZE = 16384
VECTOR_COUNT = 76
# Vector entries the firmware fills, by table index (16 + IRQ number).
NAMED_VECTORS = {1: "Reset_Handler", 16 + 6: "EXTI0_IRQHandler", 16 + 23: "EXTI9_5_IRQHandler",
                 16 + 29: "TIM3_IRQHandler", 16 + 49: "SDIO_IRQHandler"}


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def symbols(elf):
    table = {}
    for line in run("arm-none-eabi-nm", elf).splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


def sections(elf):
    result = {}
    for line in run("arm-none-eabi-readelf", "-S", "-W", elf).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*)", line)
        if m:
            result[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16), "A" in m.group(4))
    return result


def vector_words(elf):
    words = []
    for line in run("arm-none-eabi-objdump", "-s", "-j", ".isr_vector", elf).splitlines():
        m = re.match(r"\s*([0-9a-f]{7,8})\s+((?:[0-9a-f]{8}\s?){1,4})", line)
        if m:
            for chunk in m.group(2).split():
                words.append(int.from_bytes(bytes.fromhex(chunk), "little"))
    return words


def function_body(elf, name):
    text = run("arm-none-eabi-objdump", "-d", "-C", "--no-show-raw-insn", elf)
    m = re.search(r"<%s(?:\([^)]*\))?>:\n(.*?)\n\n" % re.escape(name), text, re.S)
    return m.group(1) if m else None


def main():
    elf = sys.argv[1]
    failures = []
    syms = symbols(elf)
    secs = sections(elf)

    vec_addr = secs.get(".isr_vector", (None,))[0]
    if vec_addr != FLASH_BASE:
        failures.append(f".isr_vector at {vec_addr!r}, expected 0x{FLASH_BASE:08x}")
    words = vector_words(elf)
    if len(words) != VECTOR_COUNT:
        failures.append(f"vector table has {len(words)} entries, expected {VECTOR_COUNT}")
    if words and words[0] != RAM_BASE + RAM_SIZE:
        failures.append(f"initial stack pointer 0x{words[0]:08x}, expected 0x{RAM_BASE + RAM_SIZE:08x}")
    for index, name in NAMED_VECTORS.items():
        if name not in syms:
            failures.append(f"{name} missing from the image")
        elif index >= len(words) or words[index] != (syms[name] | 1):
            got = words[index] if index < len(words) else None
            failures.append(f"vector {index} is {got!r}, expected {name} at 0x{syms[name] | 1:08x}")
    default = syms.get("Default_Handler")
    if default is not None and words:
        defaults = sum(1 for w in words[16:] if w == (default | 1))
        if defaults != 60 - 4:
            failures.append(f"{defaults} interrupt entries point at Default_Handler, expected 56")

    flash = sum(size for name, (addr, size, alloc) in secs.items()
                if alloc and FLASH_BASE <= addr < FLASH_BASE + FLASH_SIZE)
    data = secs.get(".data", (0, 0, True))[1]
    ram = sum(size for name, (addr, size, alloc) in secs.items()
              if alloc and RAM_BASE <= addr < RAM_BASE + RAM_SIZE) + STACK_SIZE
    if flash + data > FLASH_SIZE:
        failures.append(f"flash use {flash + data} bytes exceeds {FLASH_SIZE}")
    if ram > RAM_SIZE:
        failures.append(f"RAM use {ram} bytes (with the {STACK_SIZE}-byte stack) exceeds {RAM_SIZE}")

    body = function_body(elf, "TIM_GetCounter")
    if body is None:
        failures.append("TIM_GetCounter not found in the disassembly")
    else:
        loads = [l for l in body.splitlines() if re.search(r"\bldr(h|b)?\b", l)]
        stores = [l for l in body.splitlines() if re.search(r"\bstr(h|b)?\b", l)]
        if len(loads) != 1 or stores:
            failures.append("TIM_GetCounter is not a single register load:\n" + body)

    print(f"{elf}: flash {flash + data} of {FLASH_SIZE} bytes, RAM {ram} of {RAM_SIZE} bytes (stack included)")
    if stack_depth.main([elf]) != 0:
        failures.append("the worst-case stack depth is not bounded within the reserved stack")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
