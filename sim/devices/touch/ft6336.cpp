/*
 * Packs the fingers that are down into two six-byte records in a register map, in order of id, and
 * sets the point count to the records used. Further fingers are left out.
 */
#include "sim/devices/touch/ft6336.h"

namespace qor::sim {
namespace {

constexpr std::uint8_t kRegDeviceMode = 0x00;
constexpr std::uint8_t kRegPoints = 0x02;
constexpr std::uint8_t kRegP1 = 0x03;
constexpr int kRecordBytes = 6;
constexpr int kRecords = 2;
constexpr std::uint8_t kEventContact = 0x80;  // XH bits 7..6 = 2
constexpr std::uint8_t kWeight = 0x20;
constexpr std::uint8_t kArea = 0x10;
constexpr std::uint8_t kRegChipId = 0xA3;
constexpr std::uint8_t kRegFirmware = 0xA6;
constexpr std::uint8_t kRegVendor = 0xA8;

}  // namespace

Ft6336::Ft6336(VirtualClock& clock, TouchPins pins, std::uint8_t address)
    : TouchController(address == kAddress ? "ft6336" : "ft6336-alt", clock, pins, 1), address_(address) {
  Ft6336::load_defaults();
}

void Ft6336::load_defaults() {
  regs_.fill(0);
  regs_[kRegChipId] = 0x64;
  regs_[kRegFirmware] = 0x10;
  regs_[kRegVendor] = 0x11;
  // The first bytes of the records, at 0x03 and 0x09.
  for (int i = 0; i < kRecords; ++i) regs_[kRegP1 + kRecordBytes * i] = 0xFF;  // no event
}

// Writes to 0x01..0x7F are dropped, so the host cannot change a sample; the mask keeps larger
// register numbers inside the array.
void Ft6336::write_register(std::uint16_t reg, std::uint8_t value) {
  // Only the working mode and the registers above the report block are writable.
  if (reg == kRegDeviceMode || reg >= 0x80) regs_[reg & 0xFF] = value;
}

void Ft6336::take_sample(const std::array<Finger, kMaxFingers>& fingers) {
  int count = 0;
  for (int id = 0; id < kMaxFingers && count < kRecords; ++id) {
    const Finger& finger = fingers[static_cast<std::size_t>(id)];
    if (!finger.down) continue;
    // Indexed by count, not id, so records have no gaps: finger 1 alone goes into the first
    // record, with its id in the top half of byte 2.
    std::uint8_t* record = &regs_[kRegP1 + kRecordBytes * count];
    record[0] = static_cast<std::uint8_t>(kEventContact | ((finger.x >> 8) & 0x0F));
    record[1] = static_cast<std::uint8_t>(finger.x & 0xFF);
    record[2] = static_cast<std::uint8_t>(id << 4 | ((finger.y >> 8) & 0x0F));
    record[3] = static_cast<std::uint8_t>(finger.y & 0xFF);
    record[4] = kWeight;
    record[5] = kArea;
    ++count;
  }
  // Only the first byte of an unused record is reset; the others keep their old values.
  for (int i = count; i < kRecords; ++i) regs_[kRegP1 + kRecordBytes * i] = 0xFF;
  regs_[kRegPoints] = static_cast<std::uint8_t>(count);
}

}  // namespace qor::sim
