// The core's debug face as a debugger stub uses it: breakpoints that stop
// before the instruction and are stepped over on continue, single steps that
// run exactly one instruction and take no interrupt unless asked, watchpoints
// that stop before the access, a halt request, and time that stands still
// while the core is halted.

#include <gtest/gtest.h>

#include "support/core_board.h"

namespace {

using qor::sim::from_ms;
using qor::sim::from_us;
using qor::sim::m3::DebugEvent;
using qor::sim::m3::WatchKind;
using qor::test::CoreBoard;

// r4 counts passes of a loop; SysTick (every 100 cycles) counts in r7; the
// loop stores r4 to `counter` in SRAM.
const char* const kLoopProgram = R"(entry reset
    ldr r0, =0xE000E010
    movs r1, #99
    str r1, [r0, #4]
    movs r1, #7
    str r1, [r0]
    movs r4, #0
    movs r7, #0
    ldr r5, =0x20000100
loop:
    adds r4, #1
    str r4, [r5]
target:
    nop
    b loop
    .ltorg
entry systick
    adds r7, #1
    bx lr
)";

std::uint32_t address_of(CoreBoard& core, std::uint32_t from, std::uint16_t halfword) {
  for (std::uint32_t a = from; a < from + 0x100; a += 2) {
    std::uint16_t value = 0;
    core.core().read_memory(a, &value, 2);
    if (value == halfword) return a;
  }
  return 0;
}

class CoreDebug : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(core_.error(), "");
    core_.board().stop_at(from_ms(100), 0, "test time reached");
    core_.core().reset();
    core_.core().set_debugger_attached(true);
    // `nop` (BF00) at `target`, in the loop after the vector table.
    target_ = address_of(core_, 0x0800'0040, 0xBF00);
    ASSERT_NE(target_, 0u);
  }
  CoreBoard core_{kLoopProgram};
  std::uint32_t target_ = 0;
};

TEST_F(CoreDebug, BreakpointStopsBeforeTheInstructionAndIsSteppedOverOnContinue) {
  core_.core().add_breakpoint(target_);
  auto stop = core_.core().debug_run(false, false);
  EXPECT_EQ(stop.event, DebugEvent::kBreakpoint);
  EXPECT_EQ(core_.core().reg(15), target_);
  EXPECT_EQ(core_.core().reg(4), 1u);
  stop = core_.core().debug_run(false, false);
  EXPECT_EQ(stop.event, DebugEvent::kBreakpoint);
  EXPECT_EQ(core_.core().reg(4), 2u);  // one whole pass between the two stops
  core_.core().remove_breakpoint(target_);
  core_.board().clock().schedule_at(from_ms(5), [this] { core_.core().request_halt(); });
  stop = core_.core().debug_run(false, false);
  EXPECT_EQ(stop.event, DebugEvent::kHaltRequest);
  EXPECT_GT(core_.core().reg(4), 100u);
}

TEST_F(CoreDebug, AStepRunsOneInstructionAndTakesNoInterruptByDefault) {
  core_.core().add_breakpoint(target_);
  core_.core().debug_run(false, false);
  core_.core().remove_breakpoint(target_);
  const std::uint32_t ticks_before = core_.core().reg(7);
  std::uint64_t instructions = core_.core().stats().instructions;
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(core_.core().debug_run(true, false).event, DebugEvent::kStep);
    EXPECT_EQ(core_.core().current_exception(), 0);
  }
  EXPECT_EQ(core_.core().stats().instructions, instructions + 500);
  EXPECT_EQ(core_.core().reg(7), ticks_before);  // SysTick is pending, but no step entered it
  // With interrupts let in, the next step stops at the handler's first instruction.
  ASSERT_EQ(core_.core().debug_run(true, true).event, DebugEvent::kStep);
  EXPECT_EQ(core_.core().current_exception(), 15);
}

TEST_F(CoreDebug, WatchpointStopsBeforeTheStore) {
  core_.core().add_watchpoint(0x2000'0100, 4, WatchKind::kWrite);
  const auto stop = core_.core().debug_run(false, false);
  EXPECT_EQ(stop.event, DebugEvent::kWatchpoint);
  EXPECT_EQ(stop.address, 0x2000'0100u);
  std::uint32_t stored = 0xFFFF'FFFF;
  core_.core().read_memory(0x2000'0100, &stored, 4);
  EXPECT_NE(stored, 1u);  // the store has not happened
  core_.core().remove_watchpoint(0x2000'0100, 4, WatchKind::kWrite);
  EXPECT_EQ(core_.core().debug_run(true, false).event, DebugEvent::kStep);
  core_.core().read_memory(0x2000'0100, &stored, 4);
  EXPECT_EQ(stored, 1u);
}

TEST_F(CoreDebug, AWatchpointLeavesOtherMemoryAccessesAsTheyAre) {
  // Every access is checked now: the loop's stores and the interrupts' stacking
  // and unstacking in SRAM must go on as without it.
  core_.core().add_watchpoint(0x2000'0200, 4, WatchKind::kAccess);
  core_.board().clock().schedule_at(from_ms(2), [this] { core_.core().request_halt(); });
  EXPECT_EQ(core_.core().debug_run(false, false).event, DebugEvent::kHaltRequest);
  EXPECT_EQ(core_.core().stats().bus_faults + core_.core().stats().hard_faults, 0u);
  EXPECT_GT(core_.core().reg(7), 100u);
  std::uint32_t stored = 0;
  core_.core().read_memory(0x2000'0100, &stored, 4);
  EXPECT_EQ(stored, core_.core().reg(4));
}

TEST_F(CoreDebug, TimeStandsStillWhileHalted) {
  core_.core().add_breakpoint(target_);
  core_.core().debug_run(false, false);
  const auto now = core_.board().now();
  const auto events = core_.board().clock().events_run();
  core_.core().read_memory(0x2000'0100, nullptr, 0);
  EXPECT_EQ(core_.board().now(), now);
  EXPECT_EQ(core_.board().clock().events_run(), events);
  EXPECT_LT(now, from_us(100));
}

}  // namespace
