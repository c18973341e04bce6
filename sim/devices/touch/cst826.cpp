/*
 * Keeps a 256-byte register map that reports a single touch point, the first finger in the array
 * that is down.
 */
#include "sim/devices/touch/cst826.h"

namespace qor::sim {
namespace {

constexpr std::uint8_t kRegFingers = 0x02;
constexpr std::uint8_t kRegXH = 0x03;
constexpr std::uint8_t kEventContact = 0x80;
constexpr std::uint8_t kRegChipId = 0xA7;

}  // namespace

Cst826::Cst826(VirtualClock& clock, TouchPins pins) : TouchController("cst826", clock, pins, 1) {
  Cst826::load_defaults();
}

void Cst826::load_defaults() {
  regs_.fill(0);
  regs_[kRegChipId] = 0x11;
}

void Cst826::take_sample(const std::array<Finger, kMaxFingers>& fingers) {
  const Finger* first = nullptr;
  for (const Finger& finger : fingers) {
    if (finger.down) {
      first = &finger;
      break;
    }
  }
  regs_[kRegFingers] = static_cast<std::uint8_t>(first ? 1 : 0);
  if (first == nullptr) return;  // the last position stays in place
  // The event bits share the high byte with x bits 11..8: x = 300 (0x12C) gives 0x81, then 0x2C.
  regs_[kRegXH] = static_cast<std::uint8_t>(kEventContact | ((first->x >> 8) & 0x0F));
  // The low byte follows the high one, so a host reading upwards gets x before y.
  regs_[kRegXH + 1] = static_cast<std::uint8_t>(first->x & 0xFF);
  regs_[kRegXH + 2] = static_cast<std::uint8_t>((first->y >> 8) & 0x0F);
  regs_[kRegXH + 3] = static_cast<std::uint8_t>(first->y & 0xFF);
}

}  // namespace qor::sim
