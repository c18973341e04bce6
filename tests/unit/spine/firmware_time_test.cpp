// Time base and start-up of the firmware, in virtual time.

#include <gtest/gtest.h>

#include "BSP/time/time.h"
#include "BSP/uart/uart.h"
#include "support/firmware_board.h"

namespace {

using qor::sim::from_ms;
using qor::sim::from_us;
using qor::sim::Ticks;

TEST(FirmwareStartup, FirstConsoleBytesAreRunApp) {
  qor::test::FirmwareBoard fw;
  fw.run_main_until(from_ms(100));
  EXPECT_EQ(fw->console().text().substr(0, 9), "Run APP\r\n");
}

TEST(FirmwareTime, DelaysLastTheirLength) {
  qor::test::FirmwareBoard fw;
  fw.firmware([] {
    SystemInit();
    TIM2_Init();
  });
  struct Case {
    const char* name;
    std::function<void()> delay;
    Ticks at_least;
    Ticks at_most;
  };
  const Case cases[] = {
      {"Delay_us(0)", [] { Delay_us(0); }, 0, from_us(1)},
      {"Delay_ms(0)", [] { Delay_ms(0); }, 0, from_us(1)},
      // The counter restart keeps the prescaler phase: the first microsecond may be short.
      {"Delay_us(500)", [] { Delay_us(500); }, from_us(499), from_us(501)},
      {"Delay_ms(2000)", [] { Delay_ms(2000); }, from_ms(2000), from_ms(2000) + from_ms(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ticks start = fw->now();
    fw.firmware(c.delay);
    EXPECT_GE(fw->now() - start, c.at_least);
    EXPECT_LE(fw->now() - start, c.at_most);
  }
}

}  // namespace
