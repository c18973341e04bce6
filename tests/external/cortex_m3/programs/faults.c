// The configurable faults and HardFault: UNDEFINSTR (UDF and encodings M3
// lacks), NOCP, INVSTATE, UNALIGNED under UNALIGN_TRP and always for multiple
// and exclusive accesses, DIVBYZERO under DIV_0_TRP, INVPC from a bad
// EXC_RETURN, BusFault on stacking to unmapped memory, on an unmapped read and
// on an unprivileged access to the system control space, MemManage on a fetch
// from execute-never space, escalation to HardFault (fault disabled, SVC under
// PRIMASK, fault masked by BASEPRI) with HFSR.FORCED. (A BKPT halts the
// virtual board's core as a debugger would; it has no fault to compare.) Each case
// prints CFSR, HFSR, BFAR, EXC_RETURN and the stacked PC relative to the
// faulting instruction; the recorder resumes after it.
#include "test.h"

// Drives the core into one fault after another and prints what was recorded, with a few rows where
// the access or divide is expected to complete instead. For each table row main sets the fault
// enables, trap bits and priorities, then calls the row's trigger, a short assembly routine. The
// trigger stores the address under test in fault_pc and calls trap_arm with the resume address in
// r0 before it runs the instruction, so a fault finds the recorder ready. The SVC handler in this
// file picks its action from the SVC immediate, and svc_runs shows whether its counting path was
// reached.
uint32_t fault_buffer[8] __attribute__((aligned(8)));
// Stored by the trigger before it calls trap_arm, so it holds the address of label 8 even when the
// instruction does not fault.
static uint32_t fault_pc;
// Volatile because the assembly SVC_Handler increments it where the compiler cannot see. SVC #0x55
// and #0x10 branch away before the increment and leave it unchanged.
static volatile uint32_t svc_runs;

// Puts the buffer address in r4. MOVW has to come first, since it clears the upper half that MOVT
// then fills.
#define LOAD_BUFFER "movw r4, #:lower16:fault_buffer\n\tmovt r4, #:upper16:fault_buffer\n\t"

// text marks the faulting instruction with label 8; execution resumes at
// label 9 right after text, then runs after.
#define FAULT_CASE(id, text, after)                                                                           \
  static void id(void) {                                                                                      \
    __asm__ volatile("adr.w r0, 9f\n\tadr.w r1, 8f\n\tstr r1, %[pc]\n\tbl trap_arm\n\t" text "\n9:\n\t" after \
                     : [pc] "=m"(fault_pc)                                                                    \
                     :                                                                                        \
                     : "r0", "r1", "r2", "r3", "r4", "r5", "r12", "lr", "cc", "memory");                      \
  }

// Moves Thread mode to the process stack at the given address, still privileged (CONTROL = 2).
// With 0x30000100, r4 gets 0x0100 and then 0x3000 in its upper half, and the next exception tries
// to stack its frame just below that address. PSP is written before CONTROL selects it, and the
// ISB makes the switch hold for the next instruction. Nothing may push or pop until BACK_TO_MSP
// has run.
#define TO_PSP_AT(address)                                 \
  "movw r4, #" #address " & 0xFFFF\n\tmovt r4, #" #address \
  " >> 16\n\tmsr psp, r4\n\tmovs r0, #2\n\tmsr control, r0\n\tisb\n\t"
// Goes in the "after" part of a case, so it runs once execution resumes at label 9. Without it the
// C epilogue and main would go on using the unmapped process stack.
#define BACK_TO_MSP "movs r0, #0\n\tmsr control, r0\n\tisb\n\t"

// Label 8 normally sits on the instruction under test. The two BX cases to even addresses put it
// on the target, because the cleared Thumb bit only faults when the target is about to execute;
// the extra NOP moves that target to 2 past a word boundary. The .inst forms emit encodings
// directly, without asking the assembler to accept a mnemonic.
FAULT_CASE(udf16, "8:\tudf #0x12", "")
FAULT_CASE(udf32, "8:\tudf.w #0x1234", "")
FAULT_CASE(udf_escalated, "8:\tudf #1", "")
FAULT_CASE(blx_immediate, "8:\t.inst.w 0xf000e800", "")
FAULT_CASE(dsp_smulbb, "8:\t.inst.w 0xfb10f000", "")
FAULT_CASE(dsp_qadd, "8:\t.inst.w 0xfa80f080", "")
FAULT_CASE(hlt_space, "8:\t.inst.n 0xbaa0", "")
FAULT_CASE(cps_wide, "8:\t.inst.w 0xf3af8620", "")
FAULT_CASE(dsp_sxtab, "8:\t.inst.w 0xfa40f080", "")
FAULT_CASE(dsp_ssat16, "8:\t.inst.w 0xf3200000", "")
FAULT_CASE(ldrexd, LOAD_BUFFER "8:\t.inst.w 0xe8d4017f", "")
FAULT_CASE(setend, "8:\t.inst.n 0xb650", "")
FAULT_CASE(nocp_vmov, "8:\t.inst.w 0xee000a10", "")
FAULT_CASE(nocp_mcr, "8:\t.inst.w 0xee010f10", "")
FAULT_CASE(nocp_escalated, "8:\t.inst.w 0xed900100", "")
FAULT_CASE(invstate_bx_even, "adr.w r4, 8f\n\tbx r4\n\t.balign 4\n8:\tnop", "")
FAULT_CASE(invstate_bx_halfword_aligned, "adr.w r4, 8f\n\tbx r4\n\t.balign 4\n\tnop\n8:\tnop", "")
FAULT_CASE(unaligned_ldr_trapped, LOAD_BUFFER "8:\tldr.w r0, [r4, #1]", "")
FAULT_CASE(unaligned_ldrh_trapped, LOAD_BUFFER "8:\tldrh.w r0, [r4, #1]", "")
FAULT_CASE(unaligned_str_trapped, LOAD_BUFFER "8:\tstr.w r0, [r4, #2]", "")
FAULT_CASE(unaligned_strh_allowed, LOAD_BUFFER "8:\tstrh.w r0, [r4, #1]", "")
FAULT_CASE(unaligned_ldm_always, LOAD_BUFFER "adds r4, #2\n8:\tldm r4, {r0, r1}", "")
FAULT_CASE(unaligned_ldrd_always, LOAD_BUFFER "adds r4, #2\n8:\tldrd r0, r1, [r4]", "")
FAULT_CASE(unaligned_ldrex_always, LOAD_BUFFER "adds r4, #2\n8:\tldrex r0, [r4]", "")
FAULT_CASE(unaligned_escalated, LOAD_BUFFER "8:\tldr.w r0, [r4, #3]", "")
FAULT_CASE(divbyzero_udiv, "movs r1, #0\n8:\tudiv r0, r0, r1", "")
FAULT_CASE(divbyzero_sdiv, "movs r1, #0\n8:\tsdiv r0, r0, r1", "")
FAULT_CASE(divide_by_zero_untrapped, "movs r0, #9\n\tmovs r1, #0\n8:\tsdiv r0, r0, r1", "")
FAULT_CASE(invpc_bad_exc_return, "8:\tsvc #0x55", "")
FAULT_CASE(stacking_bus_error, TO_PSP_AT(0x30000100) "8:\tsvc #1", BACK_TO_MSP)
FAULT_CASE(stacking_escalated, TO_PSP_AT(0x30000100) "8:\tsvc #1", BACK_TO_MSP)
FAULT_CASE(svc_under_primask, "cpsid i\n8:\tsvc #2", "cpsie i")
FAULT_CASE(usage_masked_by_basepri, "movs r0, #0x40\n\tmsr basepri, r0\n8:\tudf #2", "movs r0, #0\n\tmsr basepri, r0")
FAULT_CASE(unmapped_read, "movs r4, #0x30\n\tlsls r4, r4, #24\n8:\tldr r0, [r4]", "")
FAULT_CASE(unprivileged_scs_read, "movw r4, #0xED00\n\tmovt r4, #0xE000\n8:\tldrt r0, [r4]", "")
FAULT_CASE(unprivileged_thread_scs_read,
           "movw r4, #0xED00\n\tmovt r4, #0xE000\n\tmovs r0, #1\n\tmsr control, r0\n\tisb\n8:\tldr r0, [r4]",
           "svc #0x10")
FAULT_CASE(execute_never_fetch, "movw r4, #0x0001\n\tmovt r4, #0xE000\n8:\tbx r4", "")

// SVC #0x55 returns with EXC_RETURN 0xFFFFFFF5 (bits 3:0 = 0101: no such
// return), the recorder takes it from there. SVC #0x10 returns to privileged
// Thread mode. Other SVCs are counted.
__asm__(
    "  .text\n"
    "  .global SVC_Handler\n"
    "  .thumb_func\n"
    "SVC_Handler:\n"
    "  tst lr, #4\n  ite eq\n  mrseq r0, msp\n  mrsne r0, psp\n"
    "  ldr r1, [r0, #24]\n"
    "  ldrb r1, [r1, #-2]\n"
    "  cmp r1, #0x55\n"
    "  beq 1f\n"
    "  cmp r1, #0x10\n"
    "  beq 2f\n"
    "  movw r2, #:lower16:svc_runs\n  movt r2, #:upper16:svc_runs\n"
    "  ldr r3, [r2]\n  adds r3, #1\n  str r3, [r2]\n"
    "  bx lr\n"
    "1:\n"
    "  mvn r2, #0x0A\n"
    "  bx r2\n"
    "2:\n"
    "  mrs r2, control\n  bic r2, r2, #1\n  msr control, r2\n"
    "  bx lr\n");

// With NONE, a UsageFault or BusFault cannot be taken as itself and escalates to HardFault.
enum { ALL_FAULTS = SHCSR_USGFAULTENA | SHCSR_BUSFAULTENA | SHCSR_MEMFAULTENA, NONE = 0 };
// PC_UNDEFINED is for rows where stacking itself fails: no frame was written, so there is no
// stacked PC to compare.
enum { PC_AT_FAULT, PC_UNDEFINED };
// One row: the trigger, the system register values it runs under, and whether its stacked PC means
// anything.
typedef struct {
  const char* name;
  void (*trigger)(void);
  // shcsr and shpr1 are written as they stand, while ccr is added to CCR_STKALIGN. UsageFault
  // priority is bits 23:16 of shpr1, so 0x00800000 gives 0x80, which BASEPRI 0x40 masks.
  uint32_t shcsr, ccr, shpr1;
  int pc;
} fault_case_t;

// Rows run and print in this order. Enabled and escalated variants have separate triggers, so the
// same kind of fault can be compared with its handler on and off.
static const fault_case_t kCases[] = {
    {"udf16", udf16, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"udf32", udf32, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"udf with usagefault disabled", udf_escalated, NONE, 0, 0, PC_AT_FAULT},
    {"blx immediate", blx_immediate, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"dsp smulbb", dsp_smulbb, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"dsp qadd", dsp_qadd, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"0xbaa0", hlt_space, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"cps.w", cps_wide, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"dsp sxtab", dsp_sxtab, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"dsp ssat16", dsp_ssat16, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"ldrexd", ldrexd, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"setend", setend, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"nocp vmov", nocp_vmov, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"nocp mcr p15", nocp_mcr, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"nocp ldc with usagefault disabled", nocp_escalated, NONE, 0, 0, PC_AT_FAULT},
    {"bx to a word-aligned even address", invstate_bx_even, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"bx to a halfword-aligned even address", invstate_bx_halfword_aligned, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"ldr +1 under unalign_trp", unaligned_ldr_trapped, ALL_FAULTS, CCR_UNALIGN_TRP, 0, PC_AT_FAULT},
    {"ldrh +1 under unalign_trp", unaligned_ldrh_trapped, ALL_FAULTS, CCR_UNALIGN_TRP, 0, PC_AT_FAULT},
    {"str +2 under unalign_trp", unaligned_str_trapped, ALL_FAULTS, CCR_UNALIGN_TRP, 0, PC_AT_FAULT},
    {"strh +1 without unalign_trp", unaligned_strh_allowed, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"ldm +2 without unalign_trp", unaligned_ldm_always, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"ldrd +2 without unalign_trp", unaligned_ldrd_always, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"ldrex +2 without unalign_trp", unaligned_ldrex_always, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"ldr +3 under unalign_trp, usagefault disabled", unaligned_escalated, NONE, CCR_UNALIGN_TRP, 0, PC_AT_FAULT},
    {"udiv by 0 under div_0_trp", divbyzero_udiv, ALL_FAULTS, CCR_DIV_0_TRP, 0, PC_AT_FAULT},
    {"sdiv by 0 under div_0_trp", divbyzero_sdiv, ALL_FAULTS, CCR_DIV_0_TRP, 0, PC_AT_FAULT},
    {"sdiv by 0 without div_0_trp", divide_by_zero_untrapped, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"exc_return 0xfffffff5", invpc_bad_exc_return, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"svc stacking to unmapped psp", stacking_bus_error, ALL_FAULTS, 0, 0, PC_UNDEFINED},
    {"svc stacking to unmapped psp, busfault disabled", stacking_escalated, NONE, 0, 0, PC_UNDEFINED},
    {"svc under primask", svc_under_primask, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"udf with usagefault priority 0x80 under basepri 0x40", usage_masked_by_basepri, ALL_FAULTS, 0, 0x00800000,
     PC_AT_FAULT},
    {"read of unmapped 0x30000000", unmapped_read, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"ldrt of the cpuid register", unprivileged_scs_read, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"unprivileged ldr of the cpuid register", unprivileged_thread_scs_read, ALL_FAULTS, 0, 0, PC_AT_FAULT},
    {"bx to 0xe0000001", execute_never_fetch, ALL_FAULTS, 0, 0, PC_AT_FAULT},
};

int main(void) {
  for (uint32_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const fault_case_t* c = &kCases[i];
    SCB_SHCSR = c->shcsr;
    SCB_CCR = CCR_STKALIGN | c->ccr;
    SCB_SHPR1 = c->shpr1;
    // Cleared for each row so that neither the count nor the address carries over from the
    // previous one.
    svc_runs = 0;
    fault_pc = 0;
    // The new enables and trap bits must be in effect before the trigger's first instruction.
    dsb_isb();
    c->trigger();
    // Restored before printing, so that a row's trap bits, such as CCR_UNALIGN_TRP, do not also
    // apply to the output code.
    SCB_SHCSR = 0;
    SCB_CCR = CCR_STKALIGN;
    SCB_SHPR1 = 0;
    // Passes 0 as the reference address when the row has no meaningful stacked PC.
    trap_print(c->name, c->pc == PC_AT_FAULT ? fault_pc : 0);
    // Printed only for rows whose SVC got as far as the counting path of the handler.
    if (svc_runs) {
      out_str("  svc handler runs");
      out_kv("count", svc_runs);
      out_nl();
    }
  }
  out_line("done");
  return 0;
}
