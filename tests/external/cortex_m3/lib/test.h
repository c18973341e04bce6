// Support for the Cortex-M3 comparison programs: semihosting output, the
// system control space registers, and the fault recorder every program has.
#pragma once
#include <stdint.h>

#define REG32(addr) (*(volatile uint32_t*)(addr))
#define REG8(addr) (*(volatile uint8_t*)(addr))

// System control space (addresses from the ARMv7-M architecture).
#define SCB_CPUID REG32(0xE000ED00u)
#define SCB_ICSR REG32(0xE000ED04u)
#define SCB_VTOR REG32(0xE000ED08u)
#define SCB_AIRCR REG32(0xE000ED0Cu)
#define SCB_SCR REG32(0xE000ED10u)
#define SCB_CCR REG32(0xE000ED14u)
#define SCB_SHPR1 REG32(0xE000ED18u)
#define SCB_SHPR2 REG32(0xE000ED1Cu)
#define SCB_SHPR3 REG32(0xE000ED20u)
#define SCB_SHCSR REG32(0xE000ED24u)
#define SCB_CFSR REG32(0xE000ED28u)
#define SCB_HFSR REG32(0xE000ED2Cu)
#define SCB_MMFAR REG32(0xE000ED34u)
#define SCB_BFAR REG32(0xE000ED38u)
#define SCB_DEMCR REG32(0xE000EDFCu)
#define NVIC_ISER0 REG32(0xE000E100u)
#define NVIC_ICER0 REG32(0xE000E180u)
#define NVIC_ISPR0 REG32(0xE000E200u)
#define NVIC_ICPR0 REG32(0xE000E280u)
#define NVIC_IABR0 REG32(0xE000E300u)
#define NVIC_IPR(n) REG8(0xE000E400u + (n))
#define NVIC_STIR REG32(0xE000EF00u)
#define SYST_CSR REG32(0xE000E010u)
#define SYST_RVR REG32(0xE000E014u)
#define SYST_CVR REG32(0xE000E018u)
#define DWT_CTRL REG32(0xE0001000u)
#define DWT_CYCCNT REG32(0xE0001004u)

#define AIRCR_VECTKEY 0x05FA0000u
#define CCR_UNALIGN_TRP (1u << 3)
#define CCR_DIV_0_TRP (1u << 4)
#define CCR_STKALIGN (1u << 9)
#define SHCSR_MEMFAULTENA (1u << 16)
#define SHCSR_BUSFAULTENA (1u << 17)
#define SHCSR_USGFAULTENA (1u << 18)
#define ICSR_PENDSVSET (1u << 28)
#define ICSR_PENDSTSET (1u << 26)
#define ICSR_PENDSTCLR (1u << 25)

// Exception numbers.
enum {
  EXC_HARDFAULT = 3,
  EXC_MEMMANAGE = 4,
  EXC_BUSFAULT = 5,
  EXC_USAGEFAULT = 6,
  EXC_SVCALL = 11,
  EXC_PENDSV = 14,
  EXC_SYSTICK = 15,
  EXC_IRQ0 = 16
};

// Output to the semihosting console (":tt" opened for writing = stdout).
// Privileged code only: the peer faults semihosting calls from unprivileged code.
void out_str(const char* s);
void out_hex(uint32_t value);  // eight hex digits
void out_dec(uint32_t value);
void out_kv(const char* key, uint32_t value);  // " key=XXXXXXXX"
void out_nl(void);
void out_line(const char* s);
// Ends the run through SYS_EXIT_EXTENDED (ApplicationExit, code).
void finish(int code) __attribute__((noreturn));

// The program's entry, called by Reset_Handler after .data/.bss/.ramcode set-up.
int main(void);

// What the fault recorder saw when a fault was expected (see trap_arm).
typedef struct {
  uint32_t taken;             // number of faults recorded since trap_arm
  uint32_t exception;         // IPSR in the handler
  uint32_t exc_return;        // LR on entry
  uint32_t cfsr, hfsr, bfar;  // BFAR only when CFSR.BFARVALID, else 0
  uint32_t frame[8];          // r0 r1 r2 r3 r12 lr pc xpsr as stacked
  uint32_t frame_addr;        // where the frame was
} trap_record_t;

extern volatile trap_record_t trap_record;
// Expect a fault: the next fault (HardFault, MemManage, BusFault, UsageFault) is
// recorded, its status registers cleared, and execution resumes at resume_pc
// (the handler writes it into the stacked PC). An unexpected fault prints its
// state and ends the run with code 3.
void trap_arm(uint32_t resume_pc);
// Prints the last record (exception, CFSR, HFSR, BFAR, EXC_RETURN and, unless
// pc_base is 0, the stacked PC relative to pc_base) and disarms the recorder.
void trap_print(const char* label, uint32_t pc_base);

// "nzcvq" flag letters of an APSR value, upper case when set.
void out_flags(uint32_t apsr);

static inline uint32_t read_apsr(void) {
  uint32_t v;
  __asm__ volatile("mrs %0, apsr" : "=r"(v));
  return v;
}
static inline void dsb_isb(void) { __asm__ volatile("dsb\n\tisb" ::: "memory"); }
static inline void enable_irq(void) { __asm__ volatile("cpsie i" ::: "memory"); }
static inline void disable_irq(void) { __asm__ volatile("cpsid i" ::: "memory"); }

// Defines exception handler NAME as a stub that calls
// void C_FUNCTION(uint32_t *frame, uint32_t exc_return, uint32_t *saved) with
// the stacked frame of the stack EXC_RETURN names, then returns through
// EXC_RETURN. saved points at the stub's two saved words {r4, lr}: saved[1]
// is the EXC_RETURN the stub returns through, and MSP at entry is saved + 2.
#define FRAME_HANDLER(name, c_function)                                \
  __asm__("  .text\n  .global " #name "\n  .thumb_func\n" #name        \
          ":\n"                                                        \
          "  tst lr, #4\n  ite eq\n  mrseq r0, msp\n  mrsne r0, psp\n" \
          "  mov r1, lr\n  push {r4, lr}\n  mov r2, sp\n  bl " #c_function "\n  pop {r4, pc}\n")

// Bounded polling: every wait in the programs gives up after this many passes.
#define POLL_LIMIT 2000000u
