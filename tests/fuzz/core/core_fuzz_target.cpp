// Fuzz target of the Cortex-M3 core: arbitrary halfwords as the program in
// flash, every exception vector pointing at it, run for a bounded span of
// virtual time. Whatever the code does (undefined encodings, faults in fault
// handlers, lockup, stray bus accesses, sleeps), the host neither crashes nor
// hits undefined behaviour, and the run ends at its bound or earlier with a
// reason.

#include <algorithm>

#include "fuzz_target.h"
#include "image_board.h"

namespace {

using qor::fuzz::ByteWriter;

constexpr int kVectors = 16;  // the system exceptions; IRQ vectors stay 0 and fault when taken
constexpr std::uint32_t kCode = qor::sim::m3::kFlashBase + 4 * kVectors;
constexpr std::size_t kCodeRoom = qor::sim::m3::kFlashSize - 4 * kVectors;
// About 4,000 cycles at the reset clock (HSI, 8 MHz): the instruction budget.
constexpr qor::sim::Ticks kBudget = qor::sim::from_us(500);
constexpr const char* kBudgetSpent = "fuzz: budget spent";

}  // namespace

// Input: the program's halfwords, little-endian, from the first instruction on.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qor::fuzz::ImageBoard board(qor::fuzz::vector_table(kVectors, kCode | 1u));
  size = std::min<std::size_t>(size, kCodeRoom);
  const qor::sim::Ticks start = board.reset(kCode, std::vector<std::uint8_t>(data, data + size)).now();
  const qor::sim::SimulationStop stop = board.run_for(kBudget, kBudgetSpent);
  if (stop.reason.empty() || board.board().now() > start + kBudget) __builtin_trap();
  return 0;
}

std::vector<std::vector<std::uint8_t>> qor_fuzz_seeds() {
  auto program = [](std::initializer_list<std::uint16_t> halfwords) {
    ByteWriter code;
    for (const std::uint16_t halfword : halfwords) code.u16(halfword);
    return code.data();
  };
  return {
      // movs r0, #1; adds r0, r0; b .-2
      program({0x2001, 0x1800, 0xE7FD}),
      // ldr r0, =0x40021000 (RCC); ldr r1, [r0]; str r1, [r0, #4]; b .
      program({0x4802, 0x6801, 0x6041, 0xE7FE, 0x1000, 0x4002}),
      // mov.w r0, #0x20000000; stmdb sp!, {r0-r3}; ldmia.w sp!, {r0-r3}; b .
      program({0xF04F, 0x5000, 0xE92D, 0x000F, 0xE8BD, 0x000F, 0xE7FE}),
      // svc 0; udf; bkpt 0; wfi
      program({0xDF00, 0xDE00, 0xBE00, 0xBF30}),
      // it eq; moveq r0, #1; cbz r0, +2; ldr r0, [r0] (a fault at 0); b .
      program({0xBF08, 0x2001, 0xB100, 0x6800, 0xE7FE}),
      // ldr r0, =0xFFFFFFF9 (an EXC_RETURN); bx r0; then pop {pc}
      program({0x4801, 0x4700, 0xBD00, 0x0000, 0xFFF9, 0xFFFF}),
      // umull r0, r1, r2, r3; sdiv r0, r1, r2; clz r0, r1; rbit r0, r1
      program({0xFBA2, 0x0103, 0xFB91, 0xF0F2, 0xFAB1, 0xF081, 0xFA91, 0xF0A1, 0xE7FE}),
  };
}
