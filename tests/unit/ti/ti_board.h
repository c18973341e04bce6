#pragma once
// A fresh board with the transmit-interface firmware and a 480 x 480 module on
// the link it was built for; records the FSMC cycles and the module's
// transactions from the moment the test asks.

#include <cstdint>
#include <string>
#include <vector>

#include "BSP/time/time.h"
#include "BSP/uart/uart.h"
#include "Libraries/startup/system_stm32f10x.h"
#include "support/firmware_board.h"

namespace qor::test {

// One bus cycle as the tests compare it: direction, A23 and the data lines,
// with the chip select (PB0) and DC (PB1) levels during the cycle.
struct Cycle {
  bool write;
  bool a23;
  std::uint16_t data;
  bool cs;
  bool dc;
  bool operator==(const Cycle&) const = default;
};

inline Cycle cmd_cycle(std::uint16_t data) { return {true, false, data, false, false}; }
inline Cycle param_cycle(std::uint16_t data) { return {true, false, data, false, true}; }
inline Cycle data_cycle(std::uint16_t value) { return {true, true, value, false, true}; }
inline Cycle read_cycle(std::uint16_t value) { return {false, true, value, false, true}; }

inline std::string describe(const Cycle& c) {
  char text[64];
  std::snprintf(text, sizeof text, "%s A23=%d %04X CS=%d DC=%d", c.write ? "W" : "R", c.a23, c.data, c.cs, c.dc);
  return text;
}

inline std::string describe(const std::vector<Cycle>& cycles) {
  std::string out;
  for (const Cycle& c : cycles) out += describe(c) + "\n";
  return out;
}

class TiBoard {
 public:
  TiBoard() {
#if INTERFACE_8080_8B
    fw_->display().configure(sim::DisplayLink::k8080Bits8, 480, 480);
#else
    fw_->display().configure(sim::DisplayLink::k8080Bits16, 480, 480);
#endif
    fw_->fsmc().set_cycle_listener([this](const sim::FsmcCycle& c) {
      if (!recording_) return;
      cycles_.push_back(Cycle{c.write, c.a23, c.data, c.pb0, c.pb1});
      times_.push_back(c.time);
    });
    fw_->display().add_transaction_listener([this](const sim::DisplayTransaction& t) {
      if (recording_) transactions_.push_back(t);
    });
  }

  FirmwareBoard& fw() { return fw_; }
  sim::QorBoard* operator->() { return &fw_.board(); }

  // Clocks, console and the microsecond timer, as main has them before the display start-up.
  void boot() {
    fw_.firmware([] {
      SystemInit();
      USART_Config();
      TIM2_Init();
    });
  }

  // Runs `body` as firmware code with recording on; fails the test on a stop.
  template <typename Body>
  void record(Body body) {
    cycles_.clear();
    times_.clear();
    transactions_.clear();
    console_start_ = fw_->console().text().size();
    recording_ = true;
    const std::string stop = fw_.firmware(body);
    recording_ = false;
    EXPECT_EQ(stop, "") << "the firmware was stopped";
    // Lets the console's last frame leave the shift register.
    fw_.firmware([] { Delay_us(kLastFrameUs); });
  }

  const std::vector<Cycle>& cycles() const { return cycles_; }
  const std::vector<sim::Ticks>& times() const { return times_; }
  const std::vector<sim::DisplayTransaction>& transactions() const { return transactions_; }
  // Console text written during the last record().
  std::string console() { return fw_->console().text().substr(console_start_); }

 private:
  static constexpr uint16_t kLastFrameUs = 200;  // one frame at 115200 baud is 87 us

  FirmwareBoard fw_;
  bool recording_ = false;
  std::vector<Cycle> cycles_;
  std::vector<sim::Ticks> times_;
  std::vector<sim::DisplayTransaction> transactions_;
  std::size_t console_start_ = 0;
};

}  // namespace qor::test
