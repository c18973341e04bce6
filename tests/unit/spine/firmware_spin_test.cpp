// A firmware loop that waits for an interrupt without touching the bus: its
// calls are counted (this file is built as the main programs are), and after
// enough of them time passes, so the interrupt comes and the wait ends.

#include <gtest/gtest.h>

#include "BSP/time/time.h"
#include "Libraries/startup/system_stm32f10x.h"
#include "support/firmware_board.h"

namespace {

using qor::sim::from_ms;

// Out of line, as a pass of such a loop calls something.
[[gnu::noinline]] bool tick_came(uint64_t since) { return systime != since; }

// Waits for the next tick; false if it has not come after far more passes
// than a tick takes, where time stands still for the loop.
bool wait_for_tick() {
  constexpr long kPassCap = 1'000'000;
  const uint64_t before = systime;
  for (long pass = 0; pass < kPassCap; ++pass) {
    if (tick_came(before)) return true;
  }
  return false;
}

TEST(FirmwareSpin, BusFreeWaitSeesTheTimerInterrupt) {
  qor::test::FirmwareBoard fw;
  fw.firmware([] {
    SystemInit();
    TIM2_Init();
  });
  const qor::sim::Ticks start = fw->now();
  bool ticks_came = false;
  const std::string stopped = fw.firmware([&] { ticks_came = wait_for_tick() && wait_for_tick(); });
  EXPECT_EQ(stopped, "");
  ASSERT_TRUE(ticks_came);
  // Two ticks of TIM3 (1.001 ms each), not more: the time charged per call is small.
  EXPECT_GT(fw->now() - start, from_ms(1));
  EXPECT_LT(fw->now() - start, from_ms(2) + from_ms(1) / 10);
}

}  // namespace
