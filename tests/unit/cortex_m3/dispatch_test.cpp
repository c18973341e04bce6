// Straight-line runs of decoded code against the instruction-by-instruction
// path and against single steps: where something happens inside a run (an
// event, a pended interrupt, a breakpoint, a watchpoint, an IT block or a
// 32-bit instruction across a page end, code changed under it in SRAM or by
// flash programming, wait states changed), all three end in the same state
// after the same instructions and cycles.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/core_board.h"

namespace {

using qor::sim::from_ms;
using qor::sim::m3::DebugEvent;
using qor::sim::m3::DebugStop;
using qor::sim::m3::kFlashSize;
using qor::sim::m3::WatchKind;
using qor::test::CoreBoard;

struct Case {
  const char* name;
  const char* program;
  std::uint32_t breakpoint = 0;  // a debugger's breakpoint here ends the run
  std::uint32_t watch = 0;       // a debugger's write watchpoint here ends the run
};

// SysTick every 50 cycles lands inside the straight code of the loop, each
// time at another instruction.
const char* const kEventInsideARun = R"(entry reset
    ldr r0, =0xE000E010
    movs r1, #49
    str r1, [r0, #4]
    movs r1, #7
    str r1, [r0]
    ldr r5, =0x20000100
    movs r4, #0
    movs r7, #0
loop:
    adds r4, #1
    str r4, [r5]
    ldr r2, [r5]
    adds r2, r2, r4
    eors r3, r2
    lsls r3, r3, #1
    ldr r6, [r5, #4]
    add r6, r6, r3
    str r6, [r5, #4]
    cmp r4, #200
    bne loop
    bkpt #1
    .ltorg
entry systick
    adds r7, #1
    bx lr
)";

// Two wait states with the prefetch buffer, then none, changed by a store in
// the middle of straight code; the cycle counter read right after each change
// sees whether the fresh line read came at once.
const char* const kWaitStatesChangedInARun = R"(entry reset
    ldr r0, =0xE000EDFC
    mov r1, #0x01000000
    str r1, [r0]
    ldr r6, =0xE0001000
    movs r1, #1
    str r1, [r6]
    ldr r0, =0x40022000
    movs r1, #0x12
    str r1, [r0]
    movs r4, #0
    movs r7, #0
loop:
    adds r4, #1
    adds r1, r4, #3
    movs r3, #0x10
    str r3, [r0]
    ldr r2, [r6, #4]
    add r7, r7, r2
    adds r1, #2
    movs r3, #0x12
    str r3, [r0]
    ldr r2, [r6, #4]
    add r7, r7, r2
    adds r1, #3
    adds r1, #4
    cmp r4, #50
    bne loop
    bkpt #1
    .ltorg
)";

// PendSV pended by a store in the middle of straight code is taken right after it.
const char* const kInterruptPendedInARun = R"(entry reset
    ldr r0, =0xE000ED04
    ldr r1, =0x10000000
    movs r4, #0
    movs r6, #0
loop:
    adds r4, #1
    str r1, [r0]
    adds r4, #1
    adds r4, #1
    cmp r4, #90
    blo loop
    bkpt #1
    .ltorg
entry pendsv
    adds r6, r6, r4
    bx lr
)";

// An IT block whose instructions run into the next page, and a 32-bit
// instruction across the next page end (and flash line), both in loops.
const char* const kAcrossPageEnds = R"(entry reset
    movs r4, #0
    movs r5, #0
    movs r6, #0
    ldr r0, =0x40022000
    movs r1, #0x12
    str r1, [r0]
    b first
    .org 0x7F8
first:
    adds r4, #1
    lsls r1, r4, #31
    nop
    itte mi
    addmi r5, #3
    addmi r5, #1
    addpl r6, #2
    b second
    .org 0xFFC
second:
    nop
    add.w r6, r6, #5
    adds r5, #1
    cmp r4, #40
    bne first
    bkpt #1
    .ltorg
)";

// A routine copied into SRAM rewrites the instruction after its store while it
// runs: passes with r4 even add 1, odd ones 2.
const char* const kSelfModifyingSram = R"(entry reset
    ldr r0, =routine
    ldr r1, =0x20000400
    movs r2, #0
copy:
    ldrh r3, [r0, r2]
    strh r3, [r1, r2]
    adds r2, #2
    cmp r2, #(routine_end - routine)
    bne copy
    movs r4, #0
    movs r5, #0
    ldr r7, =0x20000401
again:
    blx r7
    adds r4, #1
    cmp r4, #20
    bne again
    bkpt #1
    .ltorg
    .balign 4
routine:
    and r0, r4, #1
    ldr r1, =0x3501
    add r0, r0, r1
    adr.w r1, patch
    strh r0, [r1]
patch:
    adds r5, #1
    bx lr
    .ltorg
routine_end:
)";

// A routine in flash run, then one of its halfwords programmed to 0x0000
// (MOVS r0, r0) through the flash interface, then run again.
const char* const kFlashProgrammed = R"(entry reset
    ldr r0, =0x40022000
    ldr r1, =0x45670123
    str r1, [r0, #4]
    ldr r1, =0xCDEF89AB
    str r1, [r0, #4]
    bl routine
    mov r8, r0
    ldr r0, =0x40022000
    movs r1, #1
    str r1, [r0, #0x10]
    ldr r2, =patch
    movs r3, #0
    strh r3, [r2]
wait:
    ldr r1, [r0, #0xC]
    lsls r1, r1, #31
    bne wait
    movs r1, #0
    str r1, [r0, #0x10]
    bl routine
    mov r9, r0
    bkpt #1
    .ltorg
    .balign 4
routine:
    movs r0, #5
patch:
    adds r0, #1
    adds r0, #2
    bx lr
)";

// The breakpoint and watchpoint land in the middle of a run, in a later pass.
const char* const kDebuggerStopsInARun = R"(entry reset
    ldr r5, =0x20000100
    movs r4, #0
loop:
    adds r4, #1
    adds r1, r4, #1
    adds r2, r4, #2
    b next
    .org 0x200
next:
    adds r3, r4, #3
    cmp r4, #7
    bne skip
    str r3, [r5, #8]
skip:
    adds r1, #1
    cmp r4, #30
    bne loop
    bkpt #1
    .ltorg
)";

const Case kCases[] = {
    {"EventInsideARun", kEventInsideARun},
    {"WaitStatesChangedInARun", kWaitStatesChangedInARun},
    {"InterruptPendedInARun", kInterruptPendedInARun},
    {"AcrossPageEnds", kAcrossPageEnds},
    {"SelfModifyingSram", kSelfModifyingSram},
    {"FlashProgrammed", kFlashProgrammed},
    {"BreakpointInARun", kDebuggerStopsInARun, 0x0800'0202},
    {"WatchpointInARun", kDebuggerStopsInARun, 0, 0x2000'0108},
};

enum class Mode { kStraight, kOneByOne, kStepped };

struct Outcome {
  DebugEvent event = DebugEvent::kStep;
  std::array<std::uint32_t, 16> registers{};
  std::uint32_t xpsr = 0;
  std::uint64_t instructions = 0;
  std::uint64_t cycles = 0;
  std::uint32_t memory = 0;  // the word the programs store their results near
  bool operator==(const Outcome&) const = default;
};

Outcome run(const Case& c, Mode mode) {
  CoreBoard board(c.program);
  EXPECT_EQ(board.error(), "");
  board.board().stop_at(from_ms(100), 0, "test time reached");
  auto& core = board.core();
  core.reset();
  core.set_idle_skip(false);
  core.set_debugger_attached(true);
  // A coverage map sends every instruction through the one-by-one path.
  std::vector<std::uint8_t> coverage(kFlashSize / 2);
  if (mode == Mode::kOneByOne) core.set_coverage_map(coverage.data());
  if (c.watch != 0) core.add_watchpoint(c.watch, 4, WatchKind::kWrite);
  DebugStop stop;
  if (mode == Mode::kStepped) {
    for (int steps = 0; steps < 200'000; ++steps) {
      stop = core.debug_run(true, true);
      if (stop.event != DebugEvent::kStep || (c.breakpoint != 0 && core.reg(15) == c.breakpoint)) break;
    }
    if (c.breakpoint != 0 && core.reg(15) == c.breakpoint) stop.event = DebugEvent::kBreakpoint;
  } else {
    if (c.breakpoint != 0) core.add_breakpoint(c.breakpoint);
    stop = core.debug_run(false, false);
  }
  Outcome out;
  out.event = stop.event;
  for (int r = 0; r < 16; ++r) out.registers[static_cast<std::size_t>(r)] = core.reg(r);
  out.xpsr = core.xpsr();
  out.instructions = core.stats().instructions;
  out.cycles = core.stats().cycles;
  core.read_memory(0x2000'0104, &out.memory, 4);
  return out;
}

class CoreDispatch : public testing::TestWithParam<Case> {};

TEST_P(CoreDispatch, StraightRunsMatchOneByOneAndSingleSteps) {
  const Case& c = GetParam();
  const Outcome straight = run(c, Mode::kStraight);
  const DebugEvent expected = c.breakpoint != 0 ? DebugEvent::kBreakpoint
                              : c.watch != 0    ? DebugEvent::kWatchpoint
                                                : DebugEvent::kBreakpointInstruction;
  EXPECT_EQ(straight.event, expected);
  EXPECT_GT(straight.instructions, 5u);
  const Outcome one_by_one = run(c, Mode::kOneByOne);
  const Outcome stepped = run(c, Mode::kStepped);
  for (const auto& [name, other] : {std::pair{"one by one", one_by_one}, std::pair{"stepped", stepped}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(other.event, straight.event);
    EXPECT_EQ(other.registers, straight.registers);
    EXPECT_EQ(other.xpsr, straight.xpsr);
    EXPECT_EQ(other.instructions, straight.instructions);
    EXPECT_EQ(other.cycles, straight.cycles);
    EXPECT_EQ(other.memory, straight.memory);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CoreDispatch, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// What each program computes, so that a run that went wrong in all three ways
// alike does not pass.
TEST(CoreDispatchResults, ProgramsComputeWhatTheirCodeSays) {
  const Outcome modified = run(kCases[4], Mode::kStraight);
  EXPECT_EQ(modified.registers[5], 10u * 1u + 10u * 2u);  // each pass ran what it had just written
  const Outcome programmed = run(kCases[5], Mode::kStraight);
  EXPECT_EQ(programmed.registers[8], 8u);
  EXPECT_EQ(programmed.registers[9], 7u);  // the programmed MOVS r0, r0 replaced the ADDS
  const Outcome pended = run(kCases[2], Mode::kStraight);
  EXPECT_EQ(pended.registers[6], 1u + 4u + 7u + 10u + 13u + 16u + 19u + 22u + 25u + 28u + 31u + 34u + 37u + 40u + 43u +
                                     46u + 49u + 52u + 55u + 58u + 61u + 64u + 67u + 70u + 73u + 76u + 79u + 82u + 85u +
                                     88u);
}

}  // namespace
