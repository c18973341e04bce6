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

// Turns trace (DEMCR.TRCENA) and the DWT cycle counter on; r0 is left at the DWT.
const std::string kStartCycleCounter = R"(
    ldr r0, =0xE000EDFC
    mov r1, #0x01000000
    str r1, [r0]
    ldr r0, =0xE0001000
    movs r1, #1
    str r1, [r0]
)";

// Polls PA0 (the mode key) until it goes high, then reads the cycle counter.
const std::string kPollProgram = R"(entry reset
    ldr r0, =0x40021018
    movs r1, #4
    str r1, [r0]
)" + kStartCycleCounter + R"(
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
    core.board().clock().schedule_at(from_us(3'333),
                                     [&core] { core.board().keys().press_for(Key::kMode, from_ms(1), 0, 0); });
    core.run_until(from_ms(5));
    return Result{core.core().reg(4), core.core().stats().instructions, core.core().stats().skipped_instructions};
  };
  const Result skipped = run(true), executed = run(false);
  EXPECT_EQ(skipped.cycles_at_exit, executed.cycles_at_exit);
  EXPECT_EQ(skipped.instructions, executed.instructions);
  EXPECT_GT(skipped.skipped_passes, 1000u);
  EXPECT_EQ(executed.skipped_passes, 0u);
}

// Delay loops that poll TIM2's counter (1 MHz from the 8 MHz of reset): the
// skip computes the pass at which the loop's compare turns, and must land on
// the same cycle, registers and instruction count as executing every pass.
struct CounterLoop {
  const char* name;
  const char* auto_reload;
  const char* control;  // TIM2_CR1: CEN, DIR
  const char* target;   // r4
  const char* loop;     // from `poll:`; r2 = TIM2, r7 = a word of SRAM
  bool skips;           // whether the loop is one the skip computes
};

const CounterLoop kCounterLoops[] = {
    {"UpToATarget", "0xFFFF", "1", "1500", "    ldr r3, [r2, #0x24]\n    cmp r3, r4\n    blo poll\n", true},
    {"CounterSecondInTheCompare", "0xFFFF", "1", "1500", "    ldr r3, [r2, #0x24]\n    cmp r4, r3\n    bhi poll\n",
     true},
    {"HalfWordThroughACopy", "0xFFFF", "1", "1500",
     "    ldrh r3, [r2, #0x24]\n    uxth r6, r3\n    cmp r6, r4\n    bls poll\n", true},
    {"SignedCompare", "0xFFFF", "1", "1500", "    ldr r3, [r2, #0x24]\n    cmp r3, r4\n    blt poll\n", true},
    {"DownToAFloor", "3000", "0x11", "100", "    ldr r3, [r2, #0x24]\n    cmp r3, r4\n    bhi poll\n", true},
    {"WrapsBeforeTheTarget", "999", "1", "1500", "    ldr r3, [r2, #0x24]\n    cmp r3, r4\n    blo poll\n", true},
    {"CounterStoredEachPass", "0xFFFF", "1", "1500",
     "    ldr r3, [r2, #0x24]\n    str r3, [r7]\n    cmp r3, r4\n    blo poll\n", false},
};

class CoreCounterLoop : public testing::TestWithParam<CounterLoop> {};

TEST_P(CoreCounterLoop, SkipLandsOnTheSamePass) {
  const CounterLoop& c = GetParam();
  const std::string program = std::string(R"(entry reset
    ldr r0, =0x4002101C
    movs r1, #1
    str r1, [r0]
)") + kStartCycleCounter + R"(
    ldr r7, =0x20000100
    ldr r2, =0x40000000
    movs r1, #7
    str r1, [r2, #0x28]
    ldr r1, =)" + c.auto_reload +
                              R"(
    str r1, [r2, #0x2C]
    ldr r1, =)" + c.control + R"(
    str r1, [r2]
    movs r1, #1
    str r1, [r2, #0x14]
    ldr r4, =)" + c.target + R"(
poll:
)" + c.loop + R"(    ldr r5, [r0, #4]
    b .
    .ltorg
)";
  struct Result {
    std::uint32_t r3, r5, r6, apsr;
    std::uint64_t instructions, skipped_instructions;
  };
  auto run = [&program](bool skip) {
    CoreBoard core(program);
    EXPECT_EQ(core.error(), "");
    core.core().set_idle_skip(skip);
    core.run_until(from_ms(5));
    return Result{core.core().reg(3),
                  core.core().reg(5),
                  core.core().reg(6),
                  core.core().xpsr(),
                  core.core().stats().instructions,
                  core.core().stats().skipped_instructions};
  };
  const Result skipped = run(true), executed = run(false);
  EXPECT_EQ(skipped.r3, executed.r3);
  EXPECT_EQ(skipped.r5, executed.r5);  // the cycle the loop ended at
  EXPECT_EQ(skipped.r6, executed.r6);
  EXPECT_EQ(skipped.apsr, executed.apsr);
  EXPECT_EQ(skipped.instructions, executed.instructions);
  // The loop's passes up to the exit go in a few skips; the rest is the `b .` after it.
  if (c.skips) {
    EXPECT_GT(skipped.skipped_instructions, skipped.instructions * 95 / 100) << skipped.skipped_instructions;
  }
  if (std::string(c.name) != "WrapsBeforeTheTarget") {
    EXPECT_NE(executed.r5, 0u) << "the loop never ended";
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, CoreCounterLoop, testing::ValuesIn(kCounterLoops),
                         [](const testing::TestParamInfo<CounterLoop>& info) { return std::string(info.param.name); });

}  // namespace
