// Vector table and reset for the comparison programs. Handlers a program does
// not define print the exception and end the run with code 3.
#include "test.h"

extern uint32_t _stack_top[], _data_start[], _data_end[], _data_load[], _bss_start[], _bss_end[];
extern uint32_t _ramcode_start[], _ramcode_end[], _ramcode_load[];

void Reset_Handler(void);
void Default_Handler(void);
void fault_entry(void);

#define WEAK_DEFAULT __attribute__((weak, alias("Default_Handler")))
void NMI_Handler(void) WEAK_DEFAULT;
void SVC_Handler(void) WEAK_DEFAULT;
void DebugMon_Handler(void) WEAK_DEFAULT;
void PendSV_Handler(void) WEAK_DEFAULT;
void SysTick_Handler(void) WEAK_DEFAULT;
void IRQ0_Handler(void) WEAK_DEFAULT;
void IRQ1_Handler(void) WEAK_DEFAULT;
void IRQ2_Handler(void) WEAK_DEFAULT;
void IRQ3_Handler(void) WEAK_DEFAULT;
void IRQ4_Handler(void) WEAK_DEFAULT;
void IRQ5_Handler(void) WEAK_DEFAULT;
void IRQ6_Handler(void) WEAK_DEFAULT;
void IRQ7_Handler(void) WEAK_DEFAULT;

typedef void (*vector_t)(void);
enum { SYSTEM_VECTORS = 16, IRQ_VECTORS = 8 };

__attribute__((section(".vectors"), used)) static const vector_t vectors[SYSTEM_VECTORS + IRQ_VECTORS] = {
    (vector_t)_stack_top,
    Reset_Handler,
    NMI_Handler,
    fault_entry,  // HardFault
    fault_entry,  // MemManage
    fault_entry,  // BusFault
    fault_entry,  // UsageFault
    0,
    0,
    0,
    0,
    SVC_Handler,
    DebugMon_Handler,
    0,
    PendSV_Handler,
    SysTick_Handler,
    IRQ0_Handler,
    IRQ1_Handler,
    IRQ2_Handler,
    IRQ3_Handler,
    IRQ4_Handler,
    IRQ5_Handler,
    IRQ6_Handler,
    IRQ7_Handler,
};

static void copy_words(uint32_t* to, const uint32_t* from, const uint32_t* end) {
  while (to < end) *to++ = *from++;
}

void Reset_Handler(void) {
  copy_words(_data_start, _data_load, _data_end);
  copy_words(_ramcode_start, _ramcode_load, _ramcode_end);
  for (uint32_t* p = _bss_start; p < _bss_end; ++p) *p = 0;
  // SRAM powers up holding anything (QEMU zeroes it, the virtual board does
  // not): clear the rest below the stack in use, since cases read past their
  // buffers and both machines must see the same there.
  uint32_t* sp;
  __asm__ volatile("mov %0, sp" : "=r"(sp));
  for (uint32_t* p = _bss_end; p < sp - 16; ++p) *p = 0;
  finish(main());
}

void Default_Handler(void) {
  uint32_t ipsr;
  __asm__ volatile("mrs %0, ipsr" : "=r"(ipsr));
  out_str("unexpected exception");
  out_kv("exc", ipsr);
  out_nl();
  finish(3);
}
