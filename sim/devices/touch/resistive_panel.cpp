/*
 * Samples a held finger on a clock event and hands the result to the host by command. Only one
 * sample exists at a time: arm() schedules nothing while one is ready, so the acknowledging
 * write() is what starts the next period.
 */
#include "sim/devices/touch/resistive_panel.h"

#include <algorithm>

namespace qor::sim {

ResistivePanel::~ResistivePanel() { clock_.remove_owner(owner_); }

void ResistivePanel::arm() {
  if (armed_ || !down_ || ready_) return;
  armed_ = true;
  event_ = clock_.schedule_in(kSamplePeriod, owner_, 0);
}

void ResistivePanel::on_clock_event(std::uint32_t, std::uint64_t) {
  armed_ = false;
  // The finger may have lifted since the event was armed; then no sample is taken.
  if (!down_ || ready_) return;
  const auto x = static_cast<std::uint16_t>(x_);
  const auto y = static_cast<std::uint16_t>(y_);
  // High byte first: x = 300 is stored as 0x01, 0x2C.
  sample_ = {static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x & 0xFF), static_cast<std::uint8_t>(y >> 8),
             static_cast<std::uint8_t>(y & 0xFF)};
  ready_ = true;
  ++samples_;
}

void ResistivePanel::power_on() {
  if (armed_) clock_.cancel(event_);
  armed_ = false;
  ready_ = false;
  sample_ = {};
  arm();
}

void ResistivePanel::finger_down(int x, int y) {
  down_ = true;
  x_ = x;
  y_ = y;
  arm();
}

// Needs no arm(): a pending event reads the position when it fires.
void ResistivePanel::finger_move(int x, int y) {
  x_ = x;
  y_ = y;
}

void ResistivePanel::finger_up() { down_ = false; }

std::size_t ResistivePanel::reply(std::uint8_t command, std::span<std::uint8_t> out) const {
  if (command == kCmdStatus && !out.empty()) {
    out[0] = ready_ ? 1 : 0;
    return 1;
  }
  if (command == kCmdPosition && out.size() >= sample_.size()) {
    std::copy(sample_.begin(), sample_.end(), out.begin());
    return sample_.size();
  }
  return 0;
}

bool ResistivePanel::write(std::uint8_t command, std::span<const std::uint8_t>) {
  if (command != kCmdAcknowledge) return false;
  if (ready_) ++acks_;
  ready_ = false;
  arm();
  return true;
}

}  // namespace qor::sim
