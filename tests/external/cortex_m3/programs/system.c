// Special registers: reset values of the system control space, MRS of every
// SYSm the M3 has, MSR write rules, CPS, BASEPRI/BASEPRI_MAX, CONTROL with
// PSP/MSP switching, unprivileged Thread mode and what it may not do.
#include "test.h"

// Changes special registers with MSR and CPS and prints what reads back, one labelled line per
// value. main reads the reset values first, because it then writes SCB_CCR and the later groups
// alter the rest. stack_switching and handler_mode both point PSP at process_stack; handler_mode
// and unprivileged both go through svc_handle, which either records into svc_seen or gives
// privilege back. The groups clear the masks and CONTROL bits they set, so the next one starts
// privileged, unmasked and on MSP.
#define MRS(sysm)                                  \
  ({                                               \
    uint32_t v_;                                   \
    __asm__ volatile("mrs %0, " #sysm : "=r"(v_)); \
    v_;                                            \
  })
// The register name is stringized, so it must be the literal assembler name. The memory clobber
// keeps the compiler from moving memory accesses across the write.
#define MSR(sysm, value) __asm__ volatile("msr " #sysm ", %0" ::"r"((uint32_t)(value)) : "memory", "cc")

static void show(const char* name, uint32_t value) {
  out_str(name);
  out_kv("value", value);
  out_nl();
}

static void reset_values(void) {
  show("reset cpuid", SCB_CPUID);
  show("reset ccr", SCB_CCR);
  show("reset aircr", SCB_AIRCR);
  show("reset vtor", SCB_VTOR);
  show("reset shcsr", SCB_SHCSR);
  show("reset cfsr", SCB_CFSR);
  show("reset hfsr", SCB_HFSR);
  show("reset icsr without rettobase", SCB_ICSR & ~(1u << 11));  // RETTOBASE: UNKNOWN in Thread mode
  show("reset control", MRS(control));
  show("reset primask", MRS(primask));
  show("reset faultmask", MRS(faultmask));
  show("reset basepri", MRS(basepri));
  show("reset ipsr", MRS(ipsr));
  show("reset demcr", SCB_DEMCR);
}

// Every PSR view, with APSR set to N, C and Q and outside any handler.
static void psr_views(void) {
  uint32_t v[7];
  // One asm statement, so the compiler cannot place flag-setting code between the MSR and the
  // reads. EPSR bits read as zero through MRS, so the Thumb bit does not show.
  __asm__ volatile(
      "msr apsr_nzcvq, %[flags]\n\t"
      "mrs %[apsr], apsr\n\t"
      "mrs %[iapsr], iapsr\n\t"
      "mrs %[eapsr], eapsr\n\t"
      "mrs %[xpsr], xpsr\n\t"
      "mrs %[ipsr], ipsr\n\t"
      "mrs %[epsr], epsr\n\t"
      "mrs %[iepsr], iepsr\n\t"
      : [apsr] "=&r"(v[0]), [iapsr] "=&r"(v[1]), [eapsr] "=&r"(v[2]), [xpsr] "=&r"(v[3]), [ipsr] "=&r"(v[4]),
        [epsr] "=&r"(v[5]), [iepsr] "=&r"(v[6])
      : [flags] "r"(0xA8000000u)
      : "cc");
  static const char* const names[7] = {"apsr", "iapsr", "eapsr", "xpsr", "ipsr", "epsr", "iepsr"};
  for (int i = 0; i < 7; ++i) {
    out_str("mrs ");
    show(names[i], v[i]);
  }
  // MSR APSR writes bits 31:27 only.
  uint32_t after;
  // Reading xPSR also shows that the IPSR and EPSR fields stay zero: the expected value is
  // 0xF8000000.
  __asm__ volatile("msr apsr_nzcvq, %1\n\tmrs %0, xpsr" : "=r"(after) : "r"(0xFFFFFFFFu) : "cc");
  show("msr apsr all-ones, xpsr", after);
  __asm__ volatile("msr apsr_nzcvq, %1\n\tmrs %0, apsr" : "=r"(after) : "r"(0u) : "cc");
  show("msr apsr zero, apsr", after);
}

static void masks(void) {
  __asm__ volatile("cpsid i" ::: "memory");
  show("cpsid i primask", MRS(primask));
  __asm__ volatile("cpsie i" ::: "memory");
  show("cpsie i primask", MRS(primask));
  // PRIMASK has a single bit, so 3 reads back as 1.
  MSR(primask, 3);
  show("msr primask 3", MRS(primask));
  MSR(primask, 0);
  __asm__ volatile("cpsid f" ::: "memory");
  show("cpsid f faultmask", MRS(faultmask));
  __asm__ volatile("cpsie f" ::: "memory");
  show("cpsie f faultmask", MRS(faultmask));
  __asm__ volatile("cpsid if" ::: "memory");
  // Packs both masks into one value, 3 when both are set, and reads them before CPSIE clears them.
  const uint32_t both = MRS(primask) | MRS(faultmask) << 1;
  __asm__ volatile("cpsie if" ::: "memory");
  show("cpsid if primask|faultmask<<1", both);

  MSR(basepri, 0x40);
  show("msr basepri 0x40", MRS(basepri));
  // Unimplemented low priority bits read as zero; with four priority bits 0x47 reads back as 0x40.
  MSR(basepri, 0x47);
  show("msr basepri 0x47", MRS(basepri));
  MSR(basepri, 0x40);
  // BASEPRI_MAX accepts only a nonzero value that raises the masking level. From 0x40, 0x80 is
  // ignored and 0x20 is taken; 0 is then ignored, so 0x20 stays. From 0, which masks nothing, 0x60
  // is taken.
  MSR(basepri_max, 0x80);
  show("basepri 0x40, max 0x80", MRS(basepri));
  MSR(basepri_max, 0x20);
  show("basepri 0x40, max 0x20", MRS(basepri));
  MSR(basepri_max, 0);
  show("basepri 0x20, max 0", MRS(basepri));
  show("mrs basepri_max", MRS(basepri_max));
  MSR(basepri, 0);
  MSR(basepri_max, 0x60);
  show("basepri 0, max 0x60", MRS(basepri));
  MSR(basepri, 0);

  // All ones reads back as the implemented priority bits; 0xA0 needs only the top three, the
  // fewest ARMv7-M allows.
  NVIC_IPR(0) = 0xFF;
  show("nvic ipr0 written 0xff", NVIC_IPR(0));
  NVIC_IPR(0) = 0xA0;
  show("nvic ipr0 written 0xa0", NVIC_IPR(0));
  NVIC_IPR(0) = 0;
}

static uint32_t process_stack[64] __attribute__((aligned(8)));

static void stack_switching(void) {
  const uint32_t top = (uint32_t)&process_stack[64];
  // SP bits 1:0 are always zero, so top-0x23 is rounded down and the printed distance is 0x24.
  MSR(psp, top - 0x23);
  show("msr psp top-0x23, read top-", top - MRS(psp));
  MSR(psp, top);
  uint32_t sp_in_psp_mode, psp_after_push, msp_before, msp_in_psp_mode, control_psp, sp_back;
  // SP changes stacks inside this block, so the outputs are registers: an SP-relative store would
  // land on the wrong stack. Each ISB makes the new SPSEL apply to the next instruction. The
  // one-word push should move PSP to top-4 and leave MSP alone.
  __asm__ volatile(
      "mrs %[msp0], msp\n\t"
      "movs r2, #2\n\t"
      "msr control, r2\n\t"
      "isb\n\t"
      "mrs %[ctl], control\n\t"
      "mov %[sp1], sp\n\t"
      "push {r2}\n\t"
      "mrs %[psp1], psp\n\t"
      "mrs %[msp1], msp\n\t"
      "pop {r2}\n\t"
      "movs r2, #0\n\t"
      "msr control, r2\n\t"
      "isb\n\t"
      "mov %[sp2], sp\n\t"
      : [msp0] "=&r"(msp_before), [ctl] "=&r"(control_psp), [sp1] "=&r"(sp_in_psp_mode), [psp1] "=&r"(psp_after_push),
        [msp1] "=&r"(msp_in_psp_mode), [sp2] "=&r"(sp_back)
      :
      : "r2", "memory");
  show("spsel=1 control", control_psp);
  show("spsel=1 top-sp", top - sp_in_psp_mode);
  show("spsel=1 push, top-psp", top - psp_after_push);
  show("spsel=1 msp unchanged", msp_in_psp_mode == msp_before);
  show("spsel=0 sp is msp", sp_back == msp_before);
}

// SVC #0 returns to privileged Thread mode, SVC #1 records the handler's view.
static volatile uint32_t svc_seen[4];
void svc_handle(uint32_t* frame, uint32_t exc_return);
void svc_handle(uint32_t* frame, uint32_t exc_return) {
  // frame[6] is the stacked return address, just past the two-byte SVC, whose low byte holds the
  // number.
  const uint8_t number = *(const uint8_t*)(frame[6] - 2);
  if (number == 0) {
    // Handler mode is privileged whatever nPRIV says, so this write works where unprivileged
    // Thread mode's own is ignored.
    MSR(control, MRS(control) & ~1u);
    return;
  }
  svc_seen[0] = MRS(ipsr);
  // CONTROL.SPSEL reads 0 in Handler mode, so EXC_RETURN tells the callers apart: 0xFFFFFFF9 from
  // MSP, 0xFFFFFFFD from PSP.
  svc_seen[1] = exc_return;
  svc_seen[2] = MRS(control);
  MSR(control, 2);  // SPSEL is written only in Thread mode
  svc_seen[3] = MRS(control);
}
FRAME_HANDLER(SVC_Handler, svc_handle);

// The caller names the fourth slot because its meaning changes between the two calls.
static void handler_view(const char* label, const char* last) {
  out_str(label);
  out_kv("ipsr", svc_seen[0]);
  out_kv("lr", svc_seen[1]);
  out_kv("control", svc_seen[2]);
  out_kv(last, svc_seen[3]);
  out_nl();
}

static void handler_mode(void) {
  __asm__ volatile("svc #1" ::: "memory");
  handler_view("svc from msp thread", "control-after-msr-2");
  const uint32_t top = (uint32_t)&process_stack[64];
  MSR(psp, top);
  // CONTROL after the return replaces the handler's svc_seen[3]; it should be 2, since the
  // exception return restores SPSEL. The slot is static, so storing to it does not depend on SP.
  __asm__ volatile(
      "movs r2, #2\n\tmsr control, r2\n\tisb\n\t"
      "svc #1\n\t"
      "mrs r2, control\n\tstr r2, %[after]\n\t"
      "movs r2, #0\n\tmsr control, r2\n\tisb\n\t"
      : [after] "=m"(svc_seen[3])
      :
      : "r2", "memory");
  handler_view("svc from psp thread", "control-after-return");
}

// Unprivileged Thread mode: special registers other than APSR and CONTROL read
// as 0, writes to them and CPS are ignored. The values go to memory: printing
// needs privilege.
static void unprivileged(void) {
  uint32_t seen[9];
  // A nonzero BASEPRI makes the unprivileged read of 0 distinguishable from the real value, and
  // lets the last line show that writing 0x80 changed nothing.
  MSR(basepri, 0x20);
  MSR(control, 1);
  __asm__ volatile("isb" ::: "memory");
  seen[0] = MRS(control);
  seen[1] = MRS(msp);
  seen[2] = MRS(psp);
  seen[3] = MRS(basepri);
  seen[4] = MRS(primask);
  MSR(primask, 1);
  __asm__ volatile("cpsid i\n\tcpsid f" ::: "memory");
  MSR(basepri, 0x80);
  // Ignored without privilege, so CONTROL still reads 1 and only the SVC below can restore it.
  MSR(control, 0);
  __asm__ volatile("isb" ::: "memory");
  seen[5] = MRS(control);
  __asm__ volatile("msr apsr_nzcvq, %1\n\tmrs %0, apsr" : "=r"(seen[6]) : "r"(0x50000000u) : "cc");
  // Relies on the CPSID above having been ignored: with PRIMASK set, SVC would escalate to
  // HardFault.
  __asm__ volatile("svc #0" ::: "memory");
  seen[7] = MRS(control);
  // Read only once privileged, since before the SVC these would read 0 even if a mask were set.
  seen[8] = MRS(primask) | MRS(faultmask) << 1;
  static const char* const names[9] = {"control",
                                       "msp",
                                       "psp",
                                       "basepri",
                                       "primask",
                                       "control after msr 0",
                                       "apsr",
                                       "control after svc 0",
                                       "primask|faultmask<<1 after cpsid"};
  for (int i = 0; i < 9; ++i) {
    out_str("unprivileged ");
    show(names[i], seen[i]);
  }
  show("basepri after unprivileged msr", MRS(basepri));
  MSR(basepri, 0);
}

int main(void) {
  reset_values();
  SCB_CCR = CCR_STKALIGN;
  psr_views();
  masks();
  stack_switching();
  handler_mode();
  unprivileged();
  out_line("done");
  return 0;
}
