// Board bring-up, the tick, and the two keys, with the firmware in virtual time.

#include <gtest/gtest.h>

#include "BSP/gpio/bsp_gpio.h"
#include "BSP/time/time.h"
#include "Driver/key/key.h"
#include "support/firmware_board.h"

// Declared outside the unnamed namespace, since inside it the name would mean a separate variable
// with internal linkage and not the firmware's own. The mode key's interrupt toggles it between 0
// and 1.
extern volatile u8 displaymode;

namespace {

using qor::sim::from_ms;
using qor::sim::Key;
using qor::sim::Ticks;

// SystemInit and the timers, as main has them before anything else runs.
void boot(qor::test::FirmwareBoard& fw) {
  fw.firmware([] {
    SystemInit();
    TIM2_Init();
  });
}

TEST(FirmwareTick, SystimeGrowsOnePerTickOf1001Microseconds) {
  qor::test::FirmwareBoard fw;
  boot(fw);  // TIM3 starts counting a few microseconds before this returns
  // The tick is already running when boot returns, so the test counts from this value and not from
  // zero.
  const uint64_t start = systime;
  // Half a tick more, so that the 1000th update has been taken, not only raised.
  fw->stop_at(fw->now() + from_ms(1001) + qor::sim::from_us(500));
  fw.firmware([] { Delay_ms(2000); });
  EXPECT_EQ(systime - start, 1000u);
}

// One process runs board after board: each starts the firmware's globals as a
// power-on does, whatever the board before it left in them.
TEST(FirmwareBoardLifetime, EachBoardStartsTheFirmwareFromPowerOn) {
  {
    // The inner scope destroys this board before the next one is built, as two must not be alive
    // together.
    qor::test::FirmwareBoard fw;
    boot(fw);
    fw.firmware([] {
      Key_GPIO_Config();
      Delay_ms(20);
    });
    // Leaves a value behind that the next board has to clear; systime has been moved by the ticks
    // during the delay.
    displaymode = 1;
    ASSERT_GT(systime, 0u);
  }
  qor::test::FirmwareBoard fw;
  // Checked before boot, because the running tick would change it.
  EXPECT_EQ(systime, 0u);
  EXPECT_EQ(displaymode, 0);
  boot(fw);
  fw.firmware([] { Delay_ms(20); });
  EXPECT_GT(systime, 0u);
}

TEST(FirmwareBoardLifetimeDeathTest, TwoBoardsAliveAtOnceStopTheProcess) {
  EXPECT_DEATH(
      {
        qor::test::FirmwareBoard first;
        qor::test::FirmwareBoard second;
      },
      "a second board while one is alive");
}

TEST(FirmwareBringUp, ResetLineIsHighThenTenMillisecondsLowThenHigh) {
  qor::test::FirmwareBoard fw;
  boot(fw);
  fw.firmware([] { GPIO_INIT(); });
  const auto& line = fw->display_reset_line();
  // An ASSERT, as the lines below index three entries. The difference between the times of two
  // entries is how long the earlier level lasted.
  ASSERT_EQ(line.size(), 3u);
  EXPECT_TRUE(line[0].level);
  EXPECT_FALSE(line[1].level);
  EXPECT_TRUE(line[2].level);
  EXPECT_NEAR(qor::sim::to_seconds(line[1].time - line[0].time), 0.010, 0.0002);
  EXPECT_NEAR(qor::sim::to_seconds(line[2].time - line[1].time), 0.010, 0.0002);
}

TEST(FirmwareBringUp, BusyLineReadsReadyWithNothingDrivingIt) {
  qor::test::FirmwareBoard fw;
  boot(fw);
  fw.firmware([] { GPIO_INIT(); });
  EXPECT_TRUE(fw->gpio('C').level(6));
}

TEST(ModeKey, InterruptInsideADelayLengthensItByItsFiftyMilliseconds) {
  qor::test::FirmwareBoard fw;
  boot(fw);
  fw.firmware([] { Key_GPIO_Config(); });
  // The press begins a quarter of the way into the delay, so the interrupt falls wholly inside it.
  fw->clock().schedule_in(from_ms(500), [&fw] { fw->keys().press_for(Key::kMode, from_ms(100)); });
  const Ticks start = fw->now();
  fw.firmware([] { Delay_ms(2000); });
  const double seconds = qor::sim::to_seconds(fw->now() - start);
  // The delay does not make up for time spent in the interrupt, hence 2000 + 50 = 2050 ms.
  EXPECT_NEAR(seconds, 2.050, 0.002);
  EXPECT_EQ(displaymode, 1);
}

TEST(ModeKey, BounceTogglesOnceAndTwoPressesToggleTwice) {
  struct Case {
    const char* name;
    unsigned presses;
    unsigned bounces;
    u8 mode_after;
  };
  const Case cases[] = {
      {"one press with five bounces", 1, 5, 1},
      {"two clean presses 100 ms apart", 2, 0, 0},
      {"two bouncing presses 100 ms apart", 2, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::test::FirmwareBoard fw;
    boot(fw);
    fw.firmware([] { Key_GPIO_Config(); });
    displaymode = 0;
    for (unsigned i = 0; i < c.presses; ++i) {
      // Presses begin at 10 ms and, if there is a second, at 110 ms, well within the 400 ms delay
      // that follows. The lambda holds references to fw and c, which are still in scope when it
      // runs during that delay.
      fw->clock().schedule_in(from_ms(10 + 100 * i),
                              [&fw, &c] { fw->keys().press_for(Key::kMode, from_ms(30), c.bounces, from_ms(1)); });
    }
    fw.firmware([] { Delay_ms(400); });
    EXPECT_EQ(displaymode, c.mode_after);
    // After two presses the mode is back at 0, the same as after none, so the count of interrupts
    // taken is what shows that both arrived and that no bounce added another.
    EXPECT_EQ(fw->nvic().taken(qor::sim::exception_of_irq(EXTI0_IRQn)), c.presses);
  }
}

TEST(StepKey, ScanReportsOneCompletePressOnRelease) {
  struct Case {
    const char* name;
    Ticks hold;  // 0: the key is not pressed
    uint8_t result;
    // The 5 ms press still takes 10 ms to return: the scan sees the key down, waits, and finds it
    // up again.
    double returns_at;  // seconds after the press began
  };
  const Case cases[] = {
      {"released key returns 0 at once", 0, 0, 0.0},
      {"a 2 s hold is one press, reported on release", from_ms(2000), 1, 2.0},
      {"a press under 10 ms is not reported", from_ms(5), 0, 0.010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::test::FirmwareBoard fw;
    boot(fw);
    fw.firmware([] { Key_GPIO_Config(); });
    if (c.hold != 0) fw->keys().press_for(Key::kStep, c.hold);
    const Ticks start = fw->now();
    // Starts at 9, which the scan is not expected to return, so a result that was never written is
    // noticed.
    uint8_t result = 9;
    fw.firmware([&result] { result = KEY_Scan(1); });
    EXPECT_EQ(result, c.result);
    EXPECT_NEAR(qor::sim::to_seconds(fw->now() - start), c.returns_at, 0.0005);
  }
}

TEST(StepKey, HeldKeyIsReportedOnceUntilReleasedWithModeZero) {
  qor::test::FirmwareBoard fw;
  boot(fw);
  fw.firmware([] { Key_GPIO_Config(); });
  fw->keys().set(Key::kStep, true);
  // The release has to be scheduled beforehand, because the firmware is held inside the first scan
  // until the key goes up.
  fw->clock().schedule_in(from_ms(50), [&fw] { fw->keys().set(Key::kStep, false); });
  uint8_t first = 9, second = 9;
  fw.firmware([&] {
    first = KEY_Scan(0);  // waits for the release
    // The key is up by now, so the press already reported must not be reported again.
    second = KEY_Scan(0);
  });
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

}  // namespace
