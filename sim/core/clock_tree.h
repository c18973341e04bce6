#pragma once
// The clock frequencies the RCC model derives from its registers, and what one
// cycle of each costs in virtual time. Bus costs and peripheral rates follow it.

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/state_list.h"

namespace qor::sim {

struct ClockFrequencies {
  std::uint64_t sysclk_hz = 8'000'000;  // HSI after reset
  std::uint64_t hclk_hz = 8'000'000;
  std::uint64_t pclk1_hz = 8'000'000;
  std::uint64_t pclk2_hz = 8'000'000;
  std::uint64_t timclk1_hz = 8'000'000;  // TIM2..7: PCLK1, doubled when APB1 is divided
  std::uint64_t timclk2_hz = 8'000'000;  // TIM1/8: PCLK2, doubled when APB2 is divided
};

class ClockTree {
 public:
  const ClockFrequencies& hz() const { return hz_; }
  Ticks hclk_period() const { return hclk_period_; }
  Ticks pclk1_period() const { return pclk1_period_; }
  Ticks pclk2_period() const { return pclk2_period_; }

  void set(const ClockFrequencies& hz);
  // Called after every change, in the order of registration.
  void on_change(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }
  // The frequencies and periods; a restore does not call the listeners.
  void list_state(StateList& list) {
    list("hz", hz_)("hclk_period", hclk_period_)("pclk1_period", pclk1_period_)("pclk2_period", pclk2_period_);
  }

 private:
  ClockFrequencies hz_;
  Ticks hclk_period_ = period_of(8'000'000);
  Ticks pclk1_period_ = period_of(8'000'000);
  Ticks pclk2_period_ = period_of(8'000'000);
  std::vector<std::function<void()>> listeners_;
};

}  // namespace qor::sim
