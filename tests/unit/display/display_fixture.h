#pragma once
// A board with the display link brought up as the firmware's start-up does,
// recording every FSMC cycle (with the chip-select period it fell in) and every
// transaction the display module decoded.

#include <cstdint>
#include <vector>

#include "BSP/fsmc/bsp_fsmc.h"
#include "BSP/gpio/bsp_gpio.h"
#include "BSP/time/time.h"
#include "BSP/uart/uart.h"
#include "Driver/lcd_device.h"
#include "support/firmware_board.h"

namespace qor::test {

struct RecordedCycle {
  sim::FsmcCycle cycle;
  int period;  // chip-select (PB0) low period, counted from 0; -1 outside any
};

inline sim::DisplayLink model_link(DISPLAY_INTERFACE_ENUM link) {
  switch (link) {
    case FSMC_8BITS:
      return sim::DisplayLink::k8080Bits8;
    case FSMC_16BITS:
      return sim::DisplayLink::k8080Bits16;
    default:
      return sim::DisplayLink::kSerial;
  }
}

class DisplayFixture {
 public:
  explicit DisplayFixture(DISPLAY_INTERFACE_ENUM link) {
    fw_->display().configure(model_link(link));
    fw_.firmware([link] {
      SystemInit();
      USART_Config();
      TIM2_Init();
      LCD_DEVICE_INIT();
      if (link != DISPLAY_INTERFACE) FSMC_ENABLE(link);
    });
    // Past the module's start-up busy time after the reset pulse.
    fw_->clock().advance(sim::from_ms(10));
    fw_->gpio('B').on_change(0, [this](int, bool level) {
      if (!level) ++period_;
      cs_low_ = !level;
    });
    cs_low_ = !fw_->gpio('B').level(0);
    fw_->fsmc().set_cycle_listener([this](const sim::FsmcCycle& cycle) {
      cycles_.push_back(RecordedCycle{cycle, cs_low_ ? period_ : -1});
    });
    fw_->display().add_transaction_listener(
        [this](const sim::DisplayTransaction& transaction) { transactions_.push_back(transaction); });
    console_start_ = fw_->console().text().size();
  }

  FirmwareBoard& fw() { return fw_; }
  sim::QorBoard& board() { return fw_.board(); }
  std::vector<RecordedCycle>& cycles() { return cycles_; }
  std::vector<sim::DisplayTransaction>& transactions() { return transactions_; }
  // Console output since the fixture was set up, once the UART has sent its last frame.
  std::string console() {
    fw_->clock().advance(sim::from_ms(2));
    return fw_.board().console().text().substr(console_start_);
  }
  void clear() {
    cycles_.clear();
    transactions_.clear();
    console_start_ = fw_->console().text().size();
  }
  // The data of the recorded writes, grouped by chip-select period.
  std::vector<std::vector<std::uint16_t>> write_periods() const {
    std::vector<std::vector<std::uint16_t>> periods;
    int last = -2;
    for (const RecordedCycle& r : cycles_) {
      if (!r.cycle.write) continue;
      if (r.period != last) periods.emplace_back();
      last = r.period;
      periods.back().push_back(r.cycle.data);
    }
    return periods;
  }
  // The values of single-line clocks for the bytes given (MSB first, one clock per bit).
  static std::vector<std::uint16_t> single_line(std::initializer_list<std::uint8_t> bytes) {
    std::vector<std::uint16_t> clocks;
    for (std::uint8_t byte : bytes) {
      for (int bit = 7; bit >= 0; --bit) clocks.push_back((byte >> bit) & 1u);
    }
    return clocks;
  }

 private:
  FirmwareBoard fw_;
  std::vector<RecordedCycle> cycles_;
  std::vector<sim::DisplayTransaction> transactions_;
  int period_ = -1;
  bool cs_low_ = false;
  std::size_t console_start_ = 0;
};

}  // namespace qor::test
