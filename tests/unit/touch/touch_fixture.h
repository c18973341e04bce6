#pragma once
// A fresh board with the firmware's clocks and timers up, for the touch tests:
// pin edges of the I2C lines recorded with their time, console text at hand.

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "BSP/iic/bsp_iic.h"
#include "BSP/time/time.h"
#include "BSP/uart/uart.h"
#include "support/firmware_board.h"

#include "sim/devices/touch/i2c_slave.h"

namespace qor::sim {
// Readable transactions in failure messages.
inline void PrintTo(const I2cTransaction& t, std::ostream* os) {
  char text[sizeof "FF(nack)"];
  std::snprintf(text, sizeof text, "%02X%s", t.address_byte, t.acknowledged ? "" : "(nack)");
  *os << "[" << text << ":";
  for (std::uint8_t b : t.bytes) {
    std::snprintf(text, sizeof text, " %02X", b);
    *os << text;
  }
  *os << (t.ended_by_stop ? " P]" : " Sr]");
}
}  // namespace qor::sim

namespace qor::test {

struct PinEdge {
  sim::Ticks time;
  int pin;
  bool level;
};

inline constexpr int kScl = 10;
inline constexpr int kSda = 11;

class TouchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fw.firmware([] {
      SystemInit();
      USART_Config();
      TIM2_Init();
    });
    for (int pin : {kScl, kSda}) {
      fw->gpio('B').on_change(pin, [this](int p, bool level) { edges.push_back({fw->now(), p, level}); });
    }
  }

  // Console text since the last call, once the last byte has left the UART.
  std::string console() {
    fw.firmware([] { Delay_ms(1); });
    const std::string& all = fw->console().text();
    std::string fresh = all.substr(console_seen_);
    console_seen_ = all.size();
    return fresh;
  }

  FirmwareBoard fw;
  std::vector<PinEdge> edges;

 private:
  std::size_t console_seen_ = 0;
};

}  // namespace qor::test
