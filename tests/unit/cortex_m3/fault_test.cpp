// Faults on the core as the chip takes them, each reported in one diagnostic
// line: the handler the architecture picks (or HardFault when the fault is
// disabled or cannot pre-empt), the status and address registers it sees,
// lockup, and a breakpoint with no debugger.

#include <gtest/gtest.h>

#include <string>

#include "sim/front/scenario.h"
#include "support/core_board.h"

namespace {

using qor::sim::from_ms;
using qor::test::CoreBoard;

// A fault handler that records CFSR, HFSR and BFAR in r8..r10 and the
// handler's number (IPSR) in r11, then stops in place.
const char* const kRecordingHandler = R"(
record:
    ldr r0, =0xE000ED28
    ldr r8, [r0]
    ldr r9, [r0, #4]
    ldr r10, [r0, #16]
    mrs r11, ipsr
    b .
    .ltorg
)";

struct FaultCase {
  const char* name;
  const char* program;    // runs from `reset`; may enable the configurable faults first
  std::uint32_t handler;  // exception number that handles it
  std::uint32_t cfsr;
  std::uint32_t hfsr;
  std::uint32_t bfar;       // checked when CFSR.BFARVALID is set
  const char* report;       // part of the diagnostic line
  const char* instruction;  // the faulting instruction as the line shows it
};

// Enables the UsageFault, BusFault and MemManage handlers (SHCSR bits 18:16).
#define ENABLE_FAULTS "    ldr r0, =0xE000ED24\n    mov r1, #0x70000\n    str r1, [r0]\n"
// Sets CCR (UNALIGN_TRP 3, DIV_0_TRP 4).
#define SET_CCR(bits) "    ldr r0, =0xE000ED14\n    mov r1, #" bits "\n    str r1, [r0]\n"

const FaultCase kFaults[] = {
    {"UndefinedEscalatesToHardFault", "    udf #7\n", 3, 0x0001'0000, 0x4000'0000, 0, "UsageFault (UNDEFINSTR)",
     "(udf #7)"},
    {"UndefinedTakenAsUsageFault", ENABLE_FAULTS "    udf #7\n", 6, 0x0001'0000, 0, 0, "UNDEFINSTR", "(udf #7)"},
    {"DivideByZeroTrapped", ENABLE_FAULTS SET_CCR("0x10") "    movs r1, #0\n    udiv r2, r1, r1\n", 6, 0x0200'0000, 0,
     0, "DIVBYZERO", "(udiv r2, r1, r1)"},
    {"UnalignedWordTrapped", ENABLE_FAULTS SET_CCR("0x08") "    ldr r1, =0x20000001\n    ldr r2, [r1]\n", 6,
     0x0100'0000, 0, 0, "UNALIGNED", "(ldr r2, [r1, #0])"},
    {"UnalignedMultipleAlwaysFaults", ENABLE_FAULTS "    ldr r1, =0x20000002\n    ldm r1, {r2, r3}\n", 6, 0x0100'0000,
     0, 0, "UNALIGNED", "(ldmia.w r1, {r2, r3})"},
    {"NothingMappedIsAPreciseBusFault", ENABLE_FAULTS "    ldr r1, =0x30000000\n    ldr r2, [r1]\n", 5, 0x0000'8200, 0,
     0x3000'0000, "no device at this address", "(ldr r2, [r1, #0])"},
    {"StoreToFlashOutsideProgramming", ENABLE_FAULTS "    ldr r1, =0x08010000\n    strh r1, [r1]\n", 5, 0x0000'8200, 0,
     0x0801'0000, "outside a programming sequence", "(strh r1, [r1, #0])"},
    {"DisabledFsmcRegionRefuses", ENABLE_FAULTS "    ldr r1, =0x6C000000\n    strh r1, [r1]\n", 5, 0x0000'8200, 0,
     0x6C00'0000, "FSMC", "(strh r1, [r1, #0])"},
    {"FetchFromPeripheralsIsExecuteNever", "    ldr r1, =0x40000001\n    bx r1\n", 3, 0x0000'0001, 0x4000'0000, 0,
     "IACCVIOL", ""},
    {"EvenBranchTargetIsInvalidState", ENABLE_FAULTS "    ldr r1, =spin\n    bic r1, r1, #1\n    bx r1\nspin: b spin\n",
     6, 0x0002'0000, 0, 0, "INVSTATE", ""},
    {"CoprocessorInstruction", ENABLE_FAULTS "    .inst.w 0xEE000A10\n", 6, 0x0008'0000, 0, 0, "NOCP",
     "(<coprocessor>)"},
};

class CoreFault : public testing::TestWithParam<FaultCase> {};

TEST_P(CoreFault, TakenRecordedAndReported) {
  const FaultCase& c = GetParam();
  CoreBoard core(std::string("entry reset\n") + c.program + "    b .\n    .ltorg\n" +
                 "entry hard_fault\n    b record\nentry mem_fault\n    b record\nentry bus_fault\n    b record\n"
                 "entry usage_fault\n    b record\n" +
                 kRecordingHandler);
  ASSERT_EQ(core.error(), "");
  core.run_until(from_ms(1));
  EXPECT_EQ(core.core().reg(11), c.handler);
  EXPECT_EQ(core.core().reg(8), c.cfsr);
  EXPECT_EQ(core.core().reg(9), c.hfsr);
  if (c.cfsr & (1u << 15)) {
    EXPECT_EQ(core.core().reg(10), c.bfar);
  }
  ASSERT_FALSE(core.board().log().entries().empty());
  const std::string line = qor::sim::SimLog::format(core.board().log().entries().front());
  EXPECT_NE(line.find(c.report), std::string::npos) << line;
  EXPECT_NE(line.find(c.instruction), std::string::npos) << line;
  EXPECT_NE(line.find("frame r0="), std::string::npos) << line;
  EXPECT_EQ(core.core().stats().hard_faults, c.handler == 3 ? 1u : 0u);
  EXPECT_TRUE(core.core().stop_reason().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, CoreFault, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(CoreFault, BadExceptionReturnIsInvalidPc) {
  // The returning SVC is deactivated first, so the UsageFault pre-empts Thread
  // mode; it runs on the SVC's frame with LR holding the refused value.
  CoreBoard core(std::string("entry reset\n" ENABLE_FAULTS "    svc #0\n    b .\n    .ltorg\n"
                             "entry svc\n    ldr r0, =0xFFFFFFF5\n    bx r0\n    .ltorg\n"
                             "entry usage_fault\n    b record\nentry hard_fault\n    b record\n") +
                 kRecordingHandler);
  ASSERT_EQ(core.error(), "");
  core.run_until(from_ms(1));
  EXPECT_EQ(core.core().reg(11), 6u);
  EXPECT_EQ(core.core().reg(8), 0x0004'0000u);  // INVPC
  EXPECT_EQ(core.core().reg(9), 0u);
  EXPECT_EQ(core.core().reg(14), 0xFFFF'FFF5u);
}

TEST(CoreFault, AFaultInHardFaultLocksTheCoreAndFailsTheNextWait) {
  CoreBoard core("entry reset\n    udf #1\nentry hard_fault\n    udf #2\n");
  ASSERT_EQ(core.error(), "");
  qor::sim::ScenarioRunner runner(
      core.board(), qor::sim::Scenario::parse("run 1ms\nuntil console \"never\" timeout 5s\n", "lockup.scn"), ".");
  runner.begin();
  const qor::sim::SimulationStop stop = core.board().run_image();
  EXPECT_EQ(stop.exit_code, 1);
  EXPECT_NE(stop.reason.find("lockup.scn:2"), std::string::npos) << stop.reason;
  EXPECT_NE(stop.reason.find("core locked up"), std::string::npos) << stop.reason;
  // The wait fails at once, not after its time-out.
  EXPECT_LT(core.board().now(), from_ms(2));
  EXPECT_EQ(core.core().stats().lockups, 1u);
}

TEST(CoreBreakpoint, HaltsTheCoreWithoutADebugger) {
  CoreBoard core("entry reset\n    movs r0, #1\n    bkpt #5\n    movs r0, #2\n    b .\n");
  ASSERT_EQ(core.error(), "");
  const qor::sim::SimulationStop stop = core.run_until(from_ms(10));
  EXPECT_EQ(stop.reason, "test time reached");  // the board's time goes on
  EXPECT_EQ(core.core().reg(0), 1u);            // nothing after the BKPT ran
  EXPECT_NE(core.core().stop_reason().find("BKPT #5"), std::string::npos) << core.core().stop_reason();
}

}  // namespace
