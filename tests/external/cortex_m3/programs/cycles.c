// Cycle counts of known instruction mixes (cycles.S) run from flash with
// FLASH_ACR LATENCY 0 and 2 (prefetch on) and from SRAM, measured with the
// DWT cycle counter: "cycles CONFIG MIX N", N net of the empty mix, the
// least of three runs. Only our core has a cycle model: run_diff.py --cycles
// checks the figures against cycle_ranges.py.
#include "test.h"

#define FLASH_ACR REG32(0x40022000u)
#define FLASH_ACR_PRFTBE (1u << 4)
#define DEMCR_TRCENA (1u << 24)
#define DWT_CTRL_CYCCNTENA (1u << 0)

typedef uint32_t (*mix_fn)(volatile uint32_t* cyccnt);
typedef struct {
  const char* name;
  mix_fn flash, sram;
} mix_t;
extern const mix_t cycle_table[], cycle_table_end[];
uint32_t cycle_data[4];

// The tail-chain measurement (cycles.S) and its handlers in SRAM.
uint32_t cycles_tail_chain(volatile uint32_t* cyccnt);
void tail_chain_first_sram(void);
void tail_chain_second_sram(void);
// A vector table in SRAM, for the handlers there; VTOR needs it aligned to its size.
enum { VECTORS = 16 };
static uint32_t sram_vectors[VECTORS] __attribute__((aligned(512)));

static uint32_t least_of_three(mix_fn run) {
  uint32_t least = 0xFFFFFFFFu;
  for (int i = 0; i < 3; ++i) {
    const uint32_t cycles = run(&DWT_CYCCNT);
    if (cycles < least) least = cycles;
  }
  return least;
}

static void measure(const char* config, int from_sram) {
  const uint32_t empty = least_of_three(from_sram ? cycle_table[0].sram : cycle_table[0].flash);
  for (const mix_t* mix = cycle_table + 1; mix < cycle_table_end; ++mix) {
    out_str("cycles ");
    out_str(config);
    out_str(" ");
    out_str(mix->name);
    out_str(" ");
    out_dec(least_of_three(from_sram ? mix->sram : mix->flash) - empty);
    out_nl();
  }
}

// From the last instruction of one handler to the first of the next; with
// `from_sram` the vectors and both handlers are in SRAM.
static void measure_tail_chain(const char* config, int from_sram) {
  if (from_sram) {
    const volatile uint32_t* flash_vectors = (const volatile uint32_t*)SCB_VTOR;
    for (int i = 0; i < VECTORS; ++i) sram_vectors[i] = flash_vectors[i];
    sram_vectors[EXC_PENDSV] = (uint32_t)tail_chain_first_sram;
    sram_vectors[EXC_SYSTICK] = (uint32_t)tail_chain_second_sram;
    SCB_VTOR = (uint32_t)sram_vectors;
    dsb_isb();
  }
  out_str("cycles ");
  out_str(config);
  out_str(" tail_chain ");
  out_dec(least_of_three(cycles_tail_chain));
  out_nl();
  SCB_VTOR = 0;
  dsb_isb();
}

int main(void) {
  SCB_CCR = CCR_STKALIGN;
  SCB_DEMCR |= DEMCR_TRCENA;
  DWT_CYCCNT = 0;
  DWT_CTRL |= DWT_CTRL_CYCCNTENA;
  static const struct {
    const char* name;
    uint32_t latency;
    int from_sram;
  } kConfigs[] = {{"flash-ws0", 0, 0}, {"flash-ws2", 2, 0}, {"sram", 2, 1}};
  for (uint32_t i = 0; i < sizeof kConfigs / sizeof kConfigs[0]; ++i) {
    FLASH_ACR = FLASH_ACR_PRFTBE | kConfigs[i].latency;
    dsb_isb();
    measure(kConfigs[i].name, kConfigs[i].from_sram);
    measure_tail_chain(kConfigs[i].name, kConfigs[i].from_sram);
  }
  FLASH_ACR = FLASH_ACR_PRFTBE;
  out_line("done");
  return 0;
}
