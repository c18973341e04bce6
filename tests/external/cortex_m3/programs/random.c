// Runs the generated random blocks (gen_random.py) and prints, per block,
// r0-r12, APSR and a hash of the scratch buffer after it.
#include "test.h"

enum { SCRATCH_WORDS = 256 };
typedef void (*block_fn)(uint32_t* dump);
extern const block_fn random_blocks[];
extern const uint32_t random_block_count;
extern const uint32_t random_scratch_init[SCRATCH_WORDS];
uint32_t random_scratch[SCRATCH_WORDS] __attribute__((aligned(8)));
uint32_t random_saved[2];  // the caller's SP and the dump pointer, for the block's epilogue

int main(void) {
  SCB_CCR = CCR_STKALIGN;  // UNALIGN_TRP and DIV_0_TRP clear
  for (uint32_t b = 0; b < random_block_count; ++b) {
    for (uint32_t w = 0; w < SCRATCH_WORDS; ++w) random_scratch[w] = random_scratch_init[w];
    uint32_t dump[14];
    random_blocks[b](dump);
    uint32_t hash = 2166136261u;  // FNV-1a over the buffer's bytes
    for (uint32_t w = 0; w < SCRATCH_WORDS; ++w)
      for (int byte = 0; byte < 4; ++byte) hash = (hash ^ (random_scratch[w] >> (8 * byte) & 0xFF)) * 16777619u;
    out_str("block ");
    out_dec(b);
    for (int r = 0; r < 13; ++r) {
      out_str(" ");
      out_hex(dump[r]);
    }
    out_flags(dump[13]);
    out_kv("mem", hash);
    out_nl();
  }
  out_line("done");
  return 0;
}
