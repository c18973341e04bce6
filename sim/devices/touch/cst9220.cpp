/*
 * Holds one touch report at a time for the host to read and acknowledge. take_sample latches it,
 * read_register marks it read, and the marker then frees the place for the next; samples taken
 * meanwhile are dropped.
 */
#include "sim/devices/touch/cst9220.h"

namespace qor::sim {
namespace {

constexpr std::uint8_t kEventPressed = 0x06;
constexpr std::uint8_t kMarker = 0xAB;
constexpr std::uint8_t kPressure = 0x30;

}  // namespace

Cst9220::Cst9220(VirtualClock& clock, TouchPins pins) : TouchController("cst9220", clock, pins, 2) {}

void Cst9220::load_defaults() {
  report_.fill(0);
  pending_ = false;
  report_read_ = false;
  report_mode_ = false;
}

void Cst9220::pointer_set(std::uint16_t reg) {
  if (reg == kCmdReportMode) report_mode_ = true;
}

std::uint8_t Cst9220::read_register(std::uint16_t reg) {
  if (reg < kRegReport || reg >= kRegReport + kReportBytes || !pending_) return 0;
  // Reading any one byte of the report is enough for the acknowledge to release it.
  report_read_ = true;
  return report_[reg - kRegReport];
}

void Cst9220::write_register(std::uint16_t reg, std::uint8_t value) {
  if (reg == kRegReport && value == kMarker) {
    // The acknowledge releases the report the host has read; one latched
    // after that read stays for the next.
    if (report_read_) pending_ = false;
    // Counted even when nothing was released; load_defaults leaves this count alone.
    ++acks_;
  }
}

void Cst9220::take_sample(const std::array<Finger, kMaxFingers>& fingers) {
  if (pending_) return;
  report_.fill(0);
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
  if (first != nullptr) {
    const auto x = static_cast<std::uint16_t>(first->x);
    const auto y = static_cast<std::uint16_t>(first->y);
    report_[0] = static_cast<std::uint8_t>(first_id << 4 | kEventPressed);
    report_[1] = static_cast<std::uint8_t>(x >> 4);
    report_[2] = static_cast<std::uint8_t>(y >> 4);
    // The low four bits of both share a byte: x = 300 (0x12C) and y = 200 (0x0C8) give 0x12, 0x0C,
    // 0xC8.
    report_[3] = static_cast<std::uint8_t>((x & 0x0F) << 4 | (y & 0x0F));
    report_[4] = kPressure;
  }
  // A sample without fingers is latched too, with count 0, so the host sees the release.
  report_[5] = static_cast<std::uint8_t>(count);
  report_[6] = kMarker;
  pending_ = true;
  report_read_ = false;
}

void Cst9220::force_report(const std::array<std::uint8_t, kReportBytes>& report) {
  // Replaces even a report still pending.
  report_ = report;
  pending_ = true;
  report_read_ = false;
}

}  // namespace qor::sim
