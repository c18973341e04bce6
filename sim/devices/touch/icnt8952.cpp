/*
 * Keeps a small report block that take_sample fills from the fingers and the master reads back
 * over I2C. Only the finger with the lowest id gives its position; the others just raise the
 * count. The block is not cleared by a read, so reading again before the next sample returns the
 * same data.
 */
#include "sim/devices/touch/icnt8952.h"

namespace qor::sim {
namespace {

constexpr std::uint16_t kRegChipId = 0x000A;
constexpr std::uint8_t kChipId = 0x89;
constexpr std::uint8_t kPressure = 0x40;
constexpr std::uint8_t kEventDown = 0x02;

}  // namespace

Icnt8952::Icnt8952(VirtualClock& clock, TouchPins pins) : TouchController("icnt8952", clock, pins, 2) {}

std::uint8_t Icnt8952::read_register(std::uint16_t reg) {
  if (reg == kRegChipId) return kChipId;
  // Registers outside the report block read as 0.
  if (reg < kRegReport || reg >= kRegReport + kReportBytes) return 0;
  return report_[reg - kRegReport];
}

void Icnt8952::take_sample(const std::array<Finger, kMaxFingers>& fingers) {
  int count = 0;
  const Finger* first = nullptr;
  int first_id = 0;
  for (int id = 0; id < kMaxFingers; ++id) {
    if (!fingers[static_cast<std::size_t>(id)].down) continue;
    if (first == nullptr) {
      first = &fingers[static_cast<std::size_t>(id)];
      first_id = id;
    }
    ++count;
  }
  report_[1] = static_cast<std::uint8_t>(count);
  if (first == nullptr) {
    report_[7] = 0;  // no pressure; the last position stays in place
    report_[8] = 0;
    return;
  }
  const auto x = static_cast<std::uint16_t>(first->x);
  const auto y = static_cast<std::uint16_t>(first->y);
  report_[2] = static_cast<std::uint8_t>(first_id);
  // Low byte first: x = 300 (0x012C) gives 0x2C here and 0x01 in the next byte.
  report_[3] = x & 0xFF;
  report_[4] = static_cast<std::uint8_t>(x >> 8);
  report_[5] = y & 0xFF;
  report_[6] = static_cast<std::uint8_t>(y >> 8);
  report_[7] = kPressure;
  report_[8] = kEventDown;
}

}  // namespace qor::sim
