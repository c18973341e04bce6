// The console on USART1 at 72 MHz: baud rate, frame timing, input through fgetc.

#include <gtest/gtest.h>

#include <cstdio>

#include "BSP/uart/uart.h"
#include "support/firmware_board.h"

extern "C" int qor_fputc(int ch, FILE* stream);
extern "C" int qor_fgetc(FILE* stream);

namespace {

TEST(Console, RunsAt115200EightNOneFromThe72MHzClock) {
  qor::test::FirmwareBoard fw;
  fw.firmware([] {
    SystemInit();
    USART_Config();
  });
  EXPECT_EQ(fw->clock_tree().hz().pclk2_hz, 72'000'000u);
  EXPECT_EQ(fw->bus().read(USART1_BASE + 0x08, 4), 0x271u);  // BRR
  // Ten bits of 625 cycles at 72 MHz: 86.8 us per character.
  EXPECT_NEAR(qor::sim::to_seconds(fw->usart1().frame_time()), 86.8e-6, 0.05e-6);
  const qor::sim::Ticks start = fw->now();
  fw.firmware([] {
    for (char c : {'a', 'b', 'c', 'd'}) qor_fputc(c, stdout);
  });
  // The first byte waits for the idle preamble the transmitter sends when enabled;
  // fputc returns once the last byte has left the data register.
  EXPECT_EQ(fw->console().text(), "abc");
  EXPECT_NEAR(qor::sim::to_seconds(fw->now() - start), 4 * 86.8e-6, 87e-6);
}

TEST(Console, FgetcReturnsTheBytesThatArrive) {
  qor::test::FirmwareBoard fw;
  fw.firmware([] {
    SystemInit();
    USART_Config();
  });
  fw->usart1().receive('Q');
  fw->usart1().receive('7');
  int first = 0, second = 0;
  fw.firmware([&] {
    first = qor_fgetc(stdin);
    second = qor_fgetc(stdin);
  });
  EXPECT_EQ(first, 'Q');
  EXPECT_EQ(second, '7');
  EXPECT_EQ(fw->usart1().overruns(), 0u);
}

}  // namespace
