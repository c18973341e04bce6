// The exception model: the stacked frame and EXC_RETURN from MSP and PSP
// Thread mode, STKALIGN realignment (set explicitly both ways), IPSR, ICSR
// and IABR inside nested handlers, PendSV tail-chained and pre-empting, NVIC
// interrupts pended by software under every PRIGROUP (pre-emption, sub-priority
// order, tail-chaining order, nesting), the IT state kept across an SVC,
// FAULTMASK cleared by exception return, VTOR relocation and NMI.
// Priorities keep bits 3:0 clear, so 4- and 8-bit priority fields agree.
#include "test.h"

// --- a log of handler entries ("name:LR" with LR's low byte) and exits ("/name")
static char log_text[400];
static uint32_t log_length;

static void log_str(const char* s) {
  while (*s && log_length < sizeof log_text - 1) log_text[log_length++] = *s++;
}
static void log_hex_byte(uint32_t v) {
  const char digits[3] = {"0123456789abcdef"[(v >> 4) & 15], "0123456789abcdef"[v & 15], 0};
  log_str(digits);
}
static void log_entry(const char* name, uint32_t exc_return) {
  log_str(" ");
  log_str(name);
  log_str(":");
  log_hex_byte(exc_return);
}
static void log_exit(const char* name) {
  log_str(" /");
  log_str(name);
}
static void log_print(const char* label) {
  log_text[log_length] = 0;
  out_str(label);
  out_str(":");
  out_line(log_text);
  log_length = 0;
}

// --- interrupts: each handler logs itself and pends what its action row says
enum { IRQ_COUNT = 8 };
static const uint8_t kIrqPriority[IRQ_COUNT] = {0xA0, 0x40, 0xC0, 0x80, 0xB0, 0x20, 0xA0, 0x90};
// What IRQ0 and IRQ1 pend, in order, the first time they run (0xFF ends a row).
static const uint8_t kIrqAction[IRQ_COUNT][7] = {
    {2, 4, 6, 7, 3, 1, 0xFF}, {5, 0xFF}, {0xFF}, {0xFF}, {0xFF}, {0xFF}, {0xFF}, {0xFF}};
static uint32_t irq_runs[IRQ_COUNT];
static uint32_t icsr_in_irq5, iabr_in_irq5;

static void irq_common(uint32_t n, uint32_t exc_return) {
  static const char* const names[IRQ_COUNT] = {"irq0", "irq1", "irq2", "irq3", "irq4", "irq5", "irq6", "irq7"};
  log_entry(names[n], exc_return);
  if (n == 5) {
    icsr_in_irq5 = SCB_ICSR & 0x007FF9FFu;  // VECTACTIVE, RETTOBASE, VECTPENDING, ISRPENDING
    iabr_in_irq5 = NVIC_IABR0;
  }
  if (irq_runs[n]++ == 0) {
    for (const uint8_t* pend = kIrqAction[n]; *pend != 0xFF; ++pend) {
      NVIC_STIR = *pend;
      dsb_isb();
    }
  }
  log_exit(names[n]);
}

#define IRQ_HANDLER(n)                                         \
  void irq##n##_handle(uint32_t* frame, uint32_t exc_return);  \
  void irq##n##_handle(uint32_t* frame, uint32_t exc_return) { \
    (void)frame;                                               \
    irq_common(n, exc_return);                                 \
  }                                                            \
  FRAME_HANDLER(IRQ##n##_Handler, irq##n##_handle);
IRQ_HANDLER(0)
IRQ_HANDLER(1)
IRQ_HANDLER(2)
IRQ_HANDLER(3)
IRQ_HANDLER(4)
IRQ_HANDLER(5)
IRQ_HANDLER(6)
IRQ_HANDLER(7)

static void set_prigroup(uint32_t prigroup) { SCB_AIRCR = AIRCR_VECTKEY | prigroup << 8; }

static void reset_irqs(void) {
  NVIC_ICER0 = 0xFF;
  NVIC_ICPR0 = 0xFF;
  for (uint32_t n = 0; n < IRQ_COUNT; ++n) {
    NVIC_IPR(n) = kIrqPriority[n];
    irq_runs[n] = 0;
  }
  NVIC_ISER0 = 0xFF;
}

// IRQ0 pends six others from inside its handler; which of them pre-empt it
// and in what order the rest follow depends on PRIGROUP alone.
static void priority_grouping(void) {
  static const uint32_t kPrigroups[] = {0, 3, 4, 5, 6, 7};
  for (uint32_t i = 0; i < sizeof kPrigroups / sizeof kPrigroups[0]; ++i) {
    set_prigroup(kPrigroups[i]);
    reset_irqs();
    NVIC_STIR = 0;
    dsb_isb();
    out_str("prigroup ");
    out_dec(kPrigroups[i]);
    log_print(" nesting");
    if (kPrigroups[i] == 6) {
      out_str("in irq5, irq0 still active");
      out_kv("icsr", icsr_in_irq5);
      out_kv("iabr0", iabr_in_irq5);
      out_nl();
    }
  }
  // Pended together while masked, taken in priority order once unmasked.
  set_prigroup(5);
  reset_irqs();
  disable_irq();
  NVIC_ISPR0 = (1u << 2) | (1u << 3) | (1u << 4) | (1u << 6) | (1u << 7);
  out_str("masked pending");
  out_kv("ispr0", NVIC_ISPR0);
  out_kv("icsr", SCB_ICSR & 0x007FF1FFu);  // RETTOBASE is UNKNOWN in Thread mode
  out_nl();
  enable_irq();
  dsb_isb();
  log_print("prigroup 5 unmasked together");
  // BASEPRI lets through only what is strictly above it.
  reset_irqs();
  __asm__ volatile("msr basepri, %0" ::"r"(0x90u));
  NVIC_ISPR0 = (1u << 2) | (1u << 3) | (1u << 7);
  dsb_isb();
  log_print("basepri 0x90, pended 2 3 7");
  __asm__ volatile("msr basepri, %0" ::"r"(0u));
  dsb_isb();
  log_print("basepri 0");
  NVIC_ICER0 = 0xFF;
  set_prigroup(0);
}

// --- SVC: records the frame and what the handler sees
static uint32_t svc_frame[8], svc_frame_addr, svc_exc_return, svc_ipsr, svc_control;
static volatile uint32_t svc_action;  // 1: pend PendSV, 2: clear Z in the stacked xPSR, 3: cpsid f
enum { SVC_RECORD = 0, SVC_PEND_PENDSV = 1, SVC_CLEAR_STACKED_Z = 2, SVC_SET_FAULTMASK = 3 };

void svc_handle(uint32_t* frame, uint32_t exc_return);
void svc_handle(uint32_t* frame, uint32_t exc_return) {
  for (int i = 0; i < 8; ++i) svc_frame[i] = frame[i];
  svc_frame_addr = (uint32_t)frame;
  svc_exc_return = exc_return;
  __asm__ volatile("mrs %0, ipsr\n\tmrs %1, control" : "=r"(svc_ipsr), "=r"(svc_control));
  log_entry("svc", exc_return);
  if (svc_action == SVC_PEND_PENDSV) {
    SCB_ICSR = ICSR_PENDSVSET;
    dsb_isb();
  } else if (svc_action == SVC_CLEAR_STACKED_Z) {
    frame[7] &= ~(1u << 30);
  } else if (svc_action == SVC_SET_FAULTMASK) {
    __asm__ volatile("cpsid f\n\tcpsid i" ::: "memory");
  }
  log_exit("svc");
}
FRAME_HANDLER(SVC_Handler, svc_handle);

void pendsv_handle(uint32_t* frame, uint32_t exc_return);
void pendsv_handle(uint32_t* frame, uint32_t exc_return) {
  (void)frame;
  log_entry("pendsv", exc_return);
  log_exit("pendsv");
}
FRAME_HANDLER(PendSV_Handler, pendsv_handle);

// Known registers and flags into SVC #0x42; returns the SP the SVC saw and
// the SP after return. misalign_by_4 moves SP off 8-byte alignment first.
static void svc_with_known_state(uint32_t misalign_by_4, uint32_t* sp_before, uint32_t* sp_after) {
  __asm__ volatile(
      "mov r12, sp\n\t"
      "cbz %[mis], 1f\n\t"
      "sub sp, sp, #4\n"
      "1:\tmov %[before], sp\n\t"
      "movw r0, #0x1000\n\tmovw r1, #0x1001\n\tmovw r2, #0x1002\n\tmovw r3, #0x1003\n\t"
      "movw lr, #0x5E55\n\tmovt lr, #0x1E55\n\t"
      "push {r12}\n\t"
      "movw r12, #0x100C\n\t"
      "msr apsr_nzcvq, %[flags]\n\t"
      "svc #0x42\n\t"
      "pop {r12}\n\t"
      "mov %[after], sp\n\t"
      "mov sp, r12\n\t"
      : [before] "=&l"(*sp_before), [after] "=&l"(*sp_after)
      : [mis] "l"(misalign_by_4), [flags] "r"(0x68000000u)
      : "r0", "r1", "r2", "r3", "r12", "lr", "cc", "memory");
}

static void print_svc_frame(const char* label, uint32_t sp_before, uint32_t sp_after) {
  out_str(label);
  for (int i = 0; i < 6; ++i) {
    out_str(" ");
    out_hex(svc_frame[i]);
  }
  out_kv("xpsr", svc_frame[7]);
  out_kv("svc-imm", *(const uint8_t*)(svc_frame[6] - 2));
  out_kv("sp-frame", sp_before - svc_frame_addr);
  out_kv("lr", svc_exc_return);
  out_kv("ipsr", svc_ipsr);
  out_kv("control", svc_control);
  out_kv("sp-restored", sp_after == sp_before);
  out_nl();
  log_length = 0;
}

static void entry_state(void) {
  uint32_t before, after;
  static const uint32_t kCcr[2] = {CCR_STKALIGN, 0};
  for (int c = 0; c < 2; ++c) {
    SCB_CCR = kCcr[c];
    for (uint32_t misalign = 0; misalign < 2; ++misalign) {
      svc_with_known_state(misalign, &before, &after);
      out_str(c == 0 ? "stkalign=1" : "stkalign=0");
      // The stub pushes one word, so SP at the SVC is 4 off alignment when misalign is 0.
      print_svc_frame(misalign ? " sp%8=0 at svc, frame" : " sp%8=4 at svc, frame", before, after);
    }
  }
  SCB_CCR = CCR_STKALIGN;

  static uint32_t process_stack[64] __attribute__((aligned(8)));
  const uint32_t top = (uint32_t)&process_stack[64] - 4;  // 4 off alignment
  __asm__ volatile(
      "msr psp, %[top]\n\tmovs r0, #2\n\tmsr control, r0\n\tisb\n\t"
      "movs r0, #0x77\n\tsvc #0x43\n\t"
      "movs r0, #0\n\tmsr control, r0\n\tisb\n\t"
      :
      : [top] "r"(top)
      : "r0", "r1", "r2", "r3", "r12", "lr", "cc", "memory");
  out_str("from psp");
  out_kv("r0", svc_frame[0]);
  out_kv("svc-imm", *(const uint8_t*)(svc_frame[6] - 2));
  out_kv("psp-frame", top - svc_frame_addr);
  out_kv("xpsr-bit9", svc_frame[7] >> 9 & 1);
  out_kv("lr", svc_exc_return);
  out_kv("control", svc_control);
  out_nl();
  log_length = 0;
}

static void svc_and_pendsv(void) {
  static const struct {
    const char* label;
    uint32_t svc_priority, pendsv_priority;
  } kCases[] = {
      {"pendsv lower than svc: tail-chained", 0x00, 0xF0},
      {"pendsv equal to svc: tail-chained", 0x40, 0x40},
      {"pendsv above svc: pre-empts", 0x80, 0x00},
  };
  svc_action = SVC_PEND_PENDSV;
  for (uint32_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    SCB_SHPR2 = kCases[i].svc_priority << 24;
    SCB_SHPR3 = kCases[i].pendsv_priority << 16;
    __asm__ volatile("svc #1" ::: "r0", "r1", "r2", "r3", "r12", "lr", "memory");
    log_print(kCases[i].label);
  }
  out_str("shpr2");
  out_kv("value", SCB_SHPR2);
  out_kv("shpr3", SCB_SHPR3);
  out_nl();
  SCB_SHPR2 = 0;
  SCB_SHPR3 = 0;
  svc_action = SVC_RECORD;
}

// An SVC in the middle of an IT block: the stacked xPSR carries the IT state
// of the instructions still to come, and exception return resumes it, with
// the flags the handler left in the frame.
static void it_state_across_svc(void) {
  for (uint32_t action = SVC_RECORD; action <= SVC_CLEAR_STACKED_Z; action += SVC_CLEAR_STACKED_Z) {
    svc_action = action;
    uint32_t result;
    __asm__ volatile(
        "movs %[r], #0\n\t"
        "cmp %[r], #0\n\t"
        "itete eq\n\t"
        "addeq %[r], #1\n\t"
        "addne %[r], #2\n\t"
        "svceq #7\n\t"
        "addne %[r], #8\n\t"
        : [r] "=&l"(result)
        :
        : "r0", "r1", "r2", "r3", "r12", "lr", "cc", "memory");
    out_str(action == SVC_RECORD ? "svc inside itete" : "svc inside itete, handler clears z");
    out_kv("xpsr", svc_frame[7]);
    out_kv("result", result);
    out_nl();
    log_length = 0;
  }
  svc_action = SVC_RECORD;
}

static void masks_across_return(void) {
  svc_action = SVC_SET_FAULTMASK;
  __asm__ volatile("svc #2" ::: "r0", "r1", "r2", "r3", "r12", "lr", "memory");
  uint32_t faultmask, primask;
  __asm__ volatile("mrs %0, faultmask\n\tmrs %1, primask" : "=r"(faultmask), "=r"(primask));
  enable_irq();
  svc_action = SVC_RECORD;
  out_str("after return from a handler that set both");
  out_kv("faultmask", faultmask);
  out_kv("primask", primask);
  out_nl();
  log_length = 0;
}

// --- VTOR: a copy of the table in SRAM with another SVC handler
static uint32_t relocated_svc_runs;
static void relocated_svc(void) { ++relocated_svc_runs; }
static uint32_t sram_vectors[32] __attribute__((aligned(128)));

static void vector_table_offset(void) {
  const uint32_t* flash_vectors = (const uint32_t*)0;
  for (int i = 0; i < 32; ++i) sram_vectors[i] = flash_vectors[i];
  sram_vectors[EXC_SVCALL] = (uint32_t)relocated_svc;
  SCB_VTOR = (uint32_t)sram_vectors;
  dsb_isb();
  __asm__ volatile("svc #3" ::: "r0", "r1", "r2", "r3", "r12", "lr", "memory");
  out_str("vtor");
  out_kv("read-back-is-table", SCB_VTOR == (uint32_t)sram_vectors);
  out_kv("relocated-svc-runs", relocated_svc_runs);
  SCB_VTOR = 0;
  dsb_isb();
  __asm__ volatile("svc #4" ::: "r0", "r1", "r2", "r3", "r12", "lr", "memory");
  out_kv("after-restore", relocated_svc_runs);
  out_kv("log-shows-flash-svc", log_length > 0);
  out_nl();
  log_length = 0;
}

// --- NMI: not masked by PRIMASK or FAULTMASK
static uint32_t nmi_ipsr, nmi_runs;
void NMI_Handler(void) {
  __asm__ volatile("mrs %0, ipsr" : "=r"(nmi_ipsr));
  ++nmi_runs;
}

static void nmi(void) {
  __asm__ volatile("cpsid if" ::: "memory");
  SCB_ICSR = 1u << 31;  // NMIPENDSET
  dsb_isb();
  const uint32_t runs_masked = nmi_runs;
  __asm__ volatile("cpsie if" ::: "memory");
  out_str("nmi under primask and faultmask");
  out_kv("runs", runs_masked);
  out_kv("ipsr", nmi_ipsr);
  out_nl();
}

int main(void) {
  SCB_CCR = CCR_STKALIGN;
  entry_state();
  svc_and_pendsv();
  it_state_across_svc();
  masks_across_return();
  priority_grouping();
  vector_table_offset();
  nmi();
  out_line("done");
  return 0;
}
