// A card's sectors as the FAT module's disk adapter reaches them: an image
// file for qor-card, the simulator's card in memory for a picture dropped onto
// its window.
#pragma once

#include <cstdint>

// The card file library is a shared object whose insides are hidden; what it
// offers carries this mark.
#define QOR_CARD_API __attribute__((visibility("default")))

class QOR_CARD_API SectorDevice {
 public:
  static constexpr uint32_t kSectorSize = 512;

  virtual ~SectorDevice() = default;
  virtual uint32_t sectors() const = 0;
  virtual bool writable() const = 0;
  // `count` sectors from `sector`, which the adapter has checked to lie on the device.
  virtual bool read(uint32_t sector, uint32_t count, uint8_t* out) = 0;
  virtual bool write(uint32_t sector, uint32_t count, const uint8_t* data) = 0;
};

namespace card_disk {

// Makes `device` drive 0 of the FAT module (null: no device) until the next call.
void attach(SectorDevice* device);

constexpr uint32_t kFirmwareTime = 0x46210000;  // 2015-01-01 00:00:00, as the firmware stamps files
// The packed FAT date and time what is written from now on is stamped with
// (kFirmwareTime until set).
void set_time(uint32_t fat_time);

}  // namespace card_disk
