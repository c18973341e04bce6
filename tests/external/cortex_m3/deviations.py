"""Where QEMU 7.2 (lm3s6965evb) prints something other than what the
architecture and the STM32F103's Cortex-M3 (r1p1) give, per program: the lines
QEMU prints, the lines our core must print instead, and why. The architecture
wins; run_diff.py replaces each block in QEMU's output before comparing, and
fails when a block does not appear exactly once."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Deviation:
    qemu: list
    arch: list
    why: str


DEVIATIONS = {
    "system": [
        # QEMU reports r0p1; the STM32F103 has a Cortex-M3 r1p1.
        Deviation(["reset cpuid value=410fc231"], ["reset cpuid value=411fc231"],
                  "CPUID: QEMU r0p1, STM32F103 r1p1"),
        # r1p1 resets CCR to 0 (STKALIGN off, 4-byte frame alignment); QEMU
        # resets it as r2p0 and later do, with STKALIGN set.
        Deviation(["reset ccr value=00000200"], ["reset ccr value=00000000"],
                  "CCR reset: STKALIGN is 0 on r1p1"),
        # The STM32F103 implements 4 priority bits: BASEPRI and the priority
        # bytes keep bits 7:4 only. QEMU keeps all 8.
        Deviation(["msr basepri 0x47 value=00000047"], ["msr basepri 0x47 value=00000040"],
                  "BASEPRI: 4 implemented bits"),
        Deviation(["nvic ipr0 written 0xff value=000000ff"], ["nvic ipr0 written 0xff value=000000f0"],
                  "NVIC priority byte: 4 implemented bits"),
    ],
}

# Programs whose QEMU exit status is not the architecture's (none so far).
EXIT_STATUS = {}
