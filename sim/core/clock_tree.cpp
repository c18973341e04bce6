/*
 * Updates the frequencies and periods before calling the listeners, which therefore read the new
 * values.
 */
#include "sim/core/clock_tree.h"

namespace qor::sim {

void ClockTree::set(const ClockFrequencies& hz) {
  hz_ = hz;
  hclk_period_ = period_of(hz_.hclk_hz);
  pclk1_period_ = period_of(hz_.pclk1_hz);
  pclk2_period_ = period_of(hz_.pclk2_hz);
  for (auto& listener : listeners_) listener();
}

}  // namespace qor::sim
