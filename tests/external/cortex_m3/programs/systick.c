// SysTick and sleep: COUNTFLAG set by a wrap and cleared by reading CTRL,
// reload, VAL writes, LOAD = 0, the exception and its pending bits, and the
// WFI/WFE/SEV behaviour both machines show alike: WFE after SEV returns,
// WFI wakes on an interrupt even under PRIMASK (taken once unmasked),
// SEVONPEND. Nothing printed depends on how fast the machine runs: waits are
// bounded polls, and only their outcome is printed.
#include "test.h"

#define CTRL_ENABLE (1u << 0)
#define CTRL_TICKINT (1u << 1)
#define CTRL_CLKSOURCE_CORE (1u << 2)
#define CTRL_COUNTFLAG (1u << 16)
#define SCR_SEVONPEND (1u << 4)

static volatile uint32_t systick_runs, irq0_runs;
static uint32_t systick_ipsr;

void SysTick_Handler(void) {
  __asm__ volatile("mrs %0, ipsr" : "=r"(systick_ipsr));
  ++systick_runs;
}
void IRQ0_Handler(void) { ++irq0_runs; }

static void show(const char* name, uint32_t value) {
  out_str(name);
  out_kv("value", value);
  out_nl();
}

// Polls CTRL until COUNTFLAG shows; reports whether it did within the bound.
static uint32_t wait_countflag(void) {
  for (uint32_t pass = 0; pass < POLL_LIMIT; ++pass)
    if (SYST_CSR & CTRL_COUNTFLAG) return 1;
  return 0;
}

static uint32_t wait_until(volatile uint32_t* counter, uint32_t at_least) {
  for (uint32_t pass = 0; pass < POLL_LIMIT; ++pass)
    if (*counter >= at_least) return 1;
  return 0;
}

static void counter(void) {
  SYST_CSR = 0;
  SYST_RVR = 0x00FFFFFFu;
  show("load keeps 24 bits", SYST_RVR);
  SYST_RVR = 0x3FFFFu;
  SYST_CVR = 0x1234;
  show("val after a write while stopped", SYST_CVR);
  SYST_CSR = CTRL_ENABLE | CTRL_CLKSOURCE_CORE;
  show("countflag seen", wait_countflag());
  show("countflag cleared by that read", SYST_CSR & CTRL_COUNTFLAG);
  show("val within load", SYST_CVR <= 0x3FFFFu);
  show("countflag seen again", wait_countflag());
  SYST_CVR = 0;
  show("countflag after a val write", SYST_CSR & CTRL_COUNTFLAG);
  SYST_CSR = 0;

  SYST_RVR = 0;
  SYST_CVR = 0;
  SYST_CSR = CTRL_ENABLE | CTRL_CLKSOURCE_CORE;
  uint32_t flagged = 0;
  for (uint32_t pass = 0; pass < 10000; ++pass) flagged |= SYST_CSR & CTRL_COUNTFLAG;
  show("load 0: countflag", flagged);
  show("load 0: val", SYST_CVR);
  SYST_CSR = 0;
}

static void exception(void) {
  SCB_SHPR3 = 0x40u << 24;
  SYST_RVR = 0x3FFFu;
  SYST_CVR = 0;
  systick_runs = 0;
  SYST_CSR = CTRL_ENABLE | CTRL_TICKINT | CTRL_CLKSOURCE_CORE;
  show("three exceptions taken", wait_until(&systick_runs, 3));
  SYST_CSR = 0;
  show("ipsr in handler", systick_ipsr);
  SCB_ICSR = ICSR_PENDSTCLR;  // a wrap may have pended one more
  const uint32_t runs = systick_runs;

  // Pending by software, masked, then cleared: never taken.
  disable_irq();
  SCB_ICSR = ICSR_PENDSTSET;
  show("icsr pendstset reads", SCB_ICSR >> 26 & 1);
  SCB_ICSR = ICSR_PENDSTCLR;
  show("after pendstclr", SCB_ICSR >> 26 & 1);
  enable_irq();
  dsb_isb();
  show("runs unchanged", systick_runs == runs);
  SCB_ICSR = ICSR_PENDSTSET;
  dsb_isb();
  show("taken once pended by software", systick_runs - runs);
  SCB_SHPR3 = 0;
}

static void sleep(void) {
  __asm__ volatile("sev\n\twfe" ::: "memory");
  show("wfe after sev returned", 1);

  // WFI with an enabled interrupt pending under PRIMASK: returns at once;
  // the interrupt runs only after CPSIE.
  NVIC_IPR(0) = 0x80;
  NVIC_ISER0 = 1;
  disable_irq();
  NVIC_ISPR0 = 1;
  __asm__ volatile("wfi" ::: "memory");
  const uint32_t runs_before_unmask = irq0_runs;
  enable_irq();
  dsb_isb();
  out_str("wfi under primask");
  out_kv("runs-before-cpsie", runs_before_unmask);
  out_kv("runs-after", irq0_runs);
  out_nl();

  // WFI until SysTick's exception, in a loop since a wake-up may be spurious.
  systick_runs = 0;
  SYST_RVR = 0xFFFFu;
  SYST_CVR = 0;
  SYST_CSR = CTRL_ENABLE | CTRL_TICKINT | CTRL_CLKSOURCE_CORE;
  for (uint32_t pass = 0; pass < POLL_LIMIT && systick_runs == 0; ++pass) __asm__ volatile("wfi" ::: "memory");
  SYST_CSR = 0;
  SCB_ICSR = ICSR_PENDSTCLR;
  show("wfi woke for systick", systick_runs >= 1);

  // SEVONPEND: a disabled interrupt becoming pending sets the event register.
  NVIC_ICER0 = 1;
  SCB_SCR = SCR_SEVONPEND;
  __asm__ volatile("sev\n\twfe" ::: "memory");  // clear the event register
  NVIC_ISPR0 = 1;
  __asm__ volatile("wfe" ::: "memory");
  SCB_SCR = 0;
  NVIC_ICPR0 = 1;
  show("wfe after sevonpend returned, irq0 runs", irq0_runs);
}

int main(void) {
  SCB_CCR = CCR_STKALIGN;
  counter();
  exception();
  sleep();
  out_line("done");
  return 0;
}
