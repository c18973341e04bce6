// The fault recorder: one entry for HardFault, MemManage, BusFault and
// UsageFault. It finds the frame on the stack EXC_RETURN names, records the
// status registers, clears them and resumes where the program asked.
#include "test.h"

volatile trap_record_t trap_record;
static volatile uint32_t armed_resume_pc;
// A valid frame to return through when stacking itself failed.
static uint32_t spare_frame[8] __attribute__((aligned(8)));

#define CFSR_STKERR (1u << 12)
#define CFSR_MSTKERR (1u << 4)
#define CFSR_BFARVALID (1u << 15)
#define EXC_RETURN_PROCESS_STACK (1u << 2)
#define EXC_RETURN_HANDLER 0xFFFFFFF1u
#define EXC_RETURN_THREAD_MSP 0xFFFFFFF9u
#define EXC_RETURN_THREAD_PSP 0xFFFFFFFDu
#define XPSR_T (1u << 24)
#define XPSR_IT_MASK 0x0600FC00u

FRAME_HANDLER(fault_entry, trap_handle);

void trap_arm(uint32_t resume_pc) {
  trap_record.taken = 0;
  armed_resume_pc = resume_pc & ~1u;
}

static void report_unexpected(const uint32_t* frame, uint32_t exception, uint32_t cfsr, uint32_t hfsr,
                              int frame_valid) {
  out_str("unexpected fault");
  out_kv("exc", exception);
  out_kv("cfsr", cfsr);
  out_kv("hfsr", hfsr);
  if (frame_valid) out_kv("pc", frame[6]);
  out_nl();
  finish(3);
}

static int exc_return_valid(uint32_t exc_return) {
  return exc_return == EXC_RETURN_HANDLER || exc_return == EXC_RETURN_THREAD_MSP || exc_return == EXC_RETURN_THREAD_PSP;
}

void trap_handle(uint32_t* frame, uint32_t exc_return, uint32_t* saved);
void trap_handle(uint32_t* frame, uint32_t exc_return, uint32_t* saved) {
  // A bad EXC_RETURN deactivates the returning handler and takes the
  // UsageFault without stacking, with LR = that value: the frame on MSP is
  // still the one the failed return was for, a Thread mode frame here.
  if (!exc_return_valid(exc_return)) {
    frame = saved + 2;
    saved[1] = EXC_RETURN_THREAD_MSP;
  }
  uint32_t exception;
  __asm__ volatile("mrs %0, ipsr" : "=r"(exception));
  const uint32_t cfsr = SCB_CFSR;
  const uint32_t hfsr = SCB_HFSR;
  const int frame_valid = (cfsr & (CFSR_STKERR | CFSR_MSTKERR)) == 0;
  if (armed_resume_pc == 0) report_unexpected(frame, exception, cfsr, hfsr, frame_valid);

  trap_record.taken = trap_record.taken + 1;
  trap_record.exception = exception;
  trap_record.exc_return = exc_return;
  trap_record.cfsr = cfsr;
  trap_record.hfsr = hfsr;
  trap_record.bfar = (cfsr & CFSR_BFARVALID) ? SCB_BFAR : 0;
  trap_record.frame_addr = (uint32_t)frame;
  if (frame_valid) {
    for (int i = 0; i < 8; ++i) trap_record.frame[i] = frame[i];
    // Resume in Thumb state outside any IT block: an INVSTATE fault stacks T = 0.
    frame[6] = armed_resume_pc;
    frame[7] = (frame[7] & ~XPSR_IT_MASK) | XPSR_T;
  } else {
    for (int i = 0; i < 8; ++i) trap_record.frame[i] = 0;
    spare_frame[6] = armed_resume_pc;
    spare_frame[7] = XPSR_T;
    if (exc_return & EXC_RETURN_PROCESS_STACK) __asm__ volatile("msr psp, %0" ::"r"(spare_frame));
  }
  armed_resume_pc = 0;
  SCB_CFSR = cfsr;
  SCB_HFSR = hfsr;
}

void trap_print(const char* label, uint32_t pc_base) {
  armed_resume_pc = 0;
  out_str(label);
  if (trap_record.taken == 0) {
    out_line(": no fault");
    return;
  }
  out_str(":");
  out_kv("exc", trap_record.exception);
  out_kv("cfsr", trap_record.cfsr);
  out_kv("hfsr", trap_record.hfsr);
  out_kv("bfar", trap_record.bfar);
  out_kv("lr", trap_record.exc_return);
  if (pc_base != 0) out_kv("pc-base", trap_record.frame[6] - pc_base);
  out_nl();
}
