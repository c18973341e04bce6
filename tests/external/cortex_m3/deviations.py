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


def _fault(name, exc, cfsr, hfsr=0, bfar=0, lr=0xFFFFFFF9, pc_base=0):
    """The line faults.c prints for a recorded fault."""
    return (f"{name}: exc={exc:08x} cfsr={cfsr:08x} hfsr={hfsr:08x} bfar={bfar:08x} "
            f"lr={lr:08x} pc-base={pc_base:08x}")


def _undefined_executed(name):
    # ARMv7-M without the DSP extension has no such instruction: UsageFault
    # UNDEFINSTR at the instruction. QEMU's Cortex-M3 executes it.
    return Deviation([f"{name}: no fault"], [_fault(name, 6, 0x00010000)],
                     f"{name}: UNDEFINED on the M3, QEMU executes it")


USAGE_FAULT, BUS_FAULT, HARD_FAULT = 6, 5, 3
UNALIGNED, INVSTATE = 0x01000000, 0x00020000
PRECISERR_BFARVALID = 0x00008200
FORCED = 0x40000000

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
    "faults": [
        _undefined_executed("dsp sxtab"),
        _undefined_executed("dsp ssat16"),
        _undefined_executed("ldrexd"),
        _undefined_executed("setend"),
        # A BX to an even address clears EPSR.T; the target then faults
        # INVSTATE whatever its alignment. QEMU reports UNALIGNED when the
        # target is only halfword-aligned.
        Deviation([_fault("bx to a halfword-aligned even address", USAGE_FAULT, UNALIGNED)],
                  [_fault("bx to a halfword-aligned even address", USAGE_FAULT, INVSTATE)],
                  "BX to an even address: INVSTATE, not UNALIGNED"),
        # 0x3000_0000 is reserved on the STM32F103: nothing answers, the read
        # is a precise BusFault with the address in BFAR. QEMU reads 0.
        Deviation(["read of unmapped 0x30000000: no fault"],
                  [_fault("read of unmapped 0x30000000", BUS_FAULT, PRECISERR_BFARVALID, bfar=0x30000000)],
                  "unmapped read: precise BusFault"),
        # The system control space is privileged-only (STIR aside): an
        # unprivileged access, LDRT from privileged code included, is a precise
        # BusFault. QEMU lets the read through.
        Deviation(["ldrt of the cpuid register: no fault"],
                  [_fault("ldrt of the cpuid register", BUS_FAULT, PRECISERR_BFARVALID, bfar=0xE000ED00)],
                  "unprivileged SCS access (LDRT): BusFault"),
        Deviation(["unprivileged ldr of the cpuid register: no fault"],
                  [_fault("unprivileged ldr of the cpuid register", BUS_FAULT, PRECISERR_BFARVALID,
                          bfar=0xE000ED00)],
                  "unprivileged SCS access: BusFault"),
    ],
}

# Programs whose QEMU exit status is not the architecture's (none so far).
EXIT_STATUS = {}
