// Time on the core: SysTick and the DWT cycle counter computed from virtual
// time, sleep in WFI until the next interrupt, and idle loops skipped in whole
// passes without moving any result by a cycle.

#include <gtest/gtest.h>

#include <string>

#include "support/core_board.h"

namespace {

using qor::sim::from_ms;
using qor::sim::from_us;
using qor::sim::Key;
using qor::test::CoreBoard;

// SysTick every 1000 HCLK cycles (125 us at the 8 MHz of reset), counted in r7
// by the handler; the main program sleeps in WFI between the interrupts.
const char* const kSysTickProgram = R"(entry reset
    movs r7, #0
    ldr r0, =0xE000E010
    ldr r1, =999
    str r1, [r0, #4]
    str r1, [r0, #8]
    movs r1, #7
    str r1, [r0]
sleep:
    wfi
    b sleep
    .ltorg
entry systick
    adds r7, #1
    bx lr
)";

TEST(CoreSysTick, InterruptsEveryPeriodWhileTheCoreSleeps) {
  CoreBoard core(kSysTickProgram);
  ASSERT_EQ(core.error(), "");
  core.run_until(from_ms(10));
  // 80,000 cycles in 10 ms: a wrap every 1,000 after the enable, the last one just past 10 ms.
  EXPECT_EQ(core.core().reg(7), 79u);
  EXPECT_EQ(core.board().systick().wraps(), 79u);
  EXPECT_GT(core.core().stats().sleep_cycles, 70'000u);
}

TEST(CoreSysTick, CountFlagIsClearedByReadingControl) {
  CoreBoard core(R"(entry reset
    ldr r0, =0xE000E010
    movs r1, #99
    str r1, [r0, #4]
    movs r1, #5
    str r1, [r0]
    ldr r2, =0x20000000
    movs r3, #100
delay:
    subs r3, #1
    bne delay
    ldr r4, [r0]
    ldr r5, [r0]
    str r1, [r0, #8]
    ldr r6, [r0, #8]
    b .
    .ltorg
)");
  ASSERT_EQ(core.error(), "");
  core.run_until(from_ms(1));
  EXPECT_EQ(core.core().reg(4) >> 16, 1u);  // a wrap happened in the delay
  EXPECT_EQ(core.core().reg(5) >> 16, 0u);  // and reading CTRL cleared it
}

TEST(CoreDwt, CycleCounterCountsOnlyWhenTraceIsEnabled) {
  CoreBoard core(R"(entry reset
    ldr r0, =0xE0001000
    movs r1, #1
    str r1, [r0]
    ldr r4, [r0, #4]
    ldr r2, =0xE000EDFC
    mov r1, #0x01000000
    str r1, [r2]
    nop
    nop
    ldr r5, [r0, #4]
    movs r3, #0
    str r3, [r2]
    ldr r6, [r0, #4]
    ldr r7, [r0, #4]
    b .
    .ltorg
)");
  ASSERT_EQ(core.error(), "");
  core.run_until(from_ms(1));
  EXPECT_EQ(core.core().reg(4), 0u);  // CYCCNTENA alone does not count
  EXPECT_GT(core.core().reg(5), 2u);
  EXPECT_EQ(core.core().reg(6), core.core().reg(7));  // stopped with TRCENA
}

// Polls PA0 (the mode key) until it goes high, then reads the cycle counter.
const char* const kPollProgram = R"(entry reset
    ldr r0, =0x40021018
    movs r1, #4
    str r1, [r0]
    ldr r0, =0xE000EDFC
    mov r1, #0x01000000
    str r1, [r0]
    ldr r0, =0xE0001000
    movs r1, #1
    str r1, [r0]
    ldr r2, =0x40010808
poll:
    ldr r3, [r2]
    tst r3, #1
    beq poll
    ldr r4, [r0, #4]
    b .
    .ltorg
)";

TEST(CoreIdleLoop, SkippingPassesChangesNoResult) {
  struct Result {
    std::uint32_t cycles_at_exit;
    std::uint64_t instructions;
    std::uint64_t skipped_passes;
  };
  auto run = [](bool skip) {
    CoreBoard core(kPollProgram);
    EXPECT_EQ(core.error(), "");
    core.core().set_idle_skip(skip);
    core.board().clock().schedule_at(from_us(3'333), [&core] { core.board().keys().press_for(Key::kMode, from_ms(1), 0, 0); });
    core.run_until(from_ms(5));
    return Result{core.core().reg(4), core.core().stats().instructions, core.core().stats().skipped_passes};
  };
  const Result skipped = run(true), executed = run(false);
  EXPECT_EQ(skipped.cycles_at_exit, executed.cycles_at_exit);
  EXPECT_EQ(skipped.instructions, executed.instructions);
  EXPECT_GT(skipped.skipped_passes, 1000u);
  EXPECT_EQ(executed.skipped_passes, 0u);
}

}  // namespace
