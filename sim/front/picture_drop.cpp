/*
 * Puts a picture file onto the card's FAT volume under the path that a demo step reads.
 * picture_slots() gives the path and size for each of the two steps; put_picture() takes one of
 * these slots, converts the file to its size and writes the result through CardSectors, which
 * presents the card image as numbered sectors.
 */
#include "sim/front/picture_drop.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "sim/front/input_file.h"
#include "tools/qor_card/card_volume.h"
#include "tools/qor_card/picture.h"

namespace qor::sim {
namespace {

constexpr int kPictureStepOne = 3;
constexpr int kPictureStepTwo = 4;
constexpr int kTiSmallPicture = 200;  // the transmit-interface demo's second picture
// A dropped picture is a PNG or BMP of a photo's size at most.
constexpr InputKind kPictureFile{"picture", 64ull << 20};

// The viewer's path "/<W><H>/<name>".
std::string picture_path(int width, int height, const char* name) {
  // Large enough for two ints of 11 characters and a name like "1.bmp": 30 bytes with the slashes
  // and the final zero.
  char path[48];
  std::snprintf(path, sizeof path, "/%d%d/%s", width, height, name);
  return path;
}

// The card's image as the FAT module's sectors.
class CardSectors : public SectorDevice {
 public:
  explicit CardSectors(SdCardImage& image) : image_(image) {}
  std::uint32_t sectors() const override {
    // A partial sector at the end is not counted, and the count is capped at what 32 bits can
    // hold.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(image_.size() / kSectorSize, UINT32_MAX));
  }
  bool writable() const override { return true; }
  bool read(std::uint32_t sector, std::uint32_t count, std::uint8_t* out) override {
    // The sector number is widened before the multiplication, as byte offsets on a large card do
    // not fit in 32 bits.
    image_.read(std::uint64_t{sector} * kSectorSize, out, std::size_t{count} * kSectorSize);
    return true;
  }
  bool write(std::uint32_t sector, std::uint32_t count, const std::uint8_t* data) override {
    image_.write(std::uint64_t{sector} * kSectorSize, data, std::size_t{count} * kSectorSize);
    return true;
  }

 private:
  SdCardImage& image_;
};

}  // namespace

std::array<PictureSlot, 2> picture_slots(std::string_view stack, int panel_width, int panel_height) {
  const PictureSlot first{kPictureStepOne, picture_path(panel_width, panel_height, "1.bmp"), panel_width, panel_height};
  // Any stack other than "ti" gets two pictures of the panel's size: 800 x 480 gives /800480/1.bmp
  // and /800480/2.bmp.
  if (stack == "ti") {
    return {first, PictureSlot{kPictureStepTwo, picture_path(kTiSmallPicture, kTiSmallPicture, "1.bmp"),
                               kTiSmallPicture, kTiSmallPicture}};
  }
  return {first,
          PictureSlot{kPictureStepTwo, picture_path(panel_width, panel_height, "2.bmp"), panel_width, panel_height}};
}

bool put_picture(SdCardImage& card, const PictureSlot& slot, const std::string& file, std::string& error) {
  if (!check_input_file(file, kPictureFile, error)) return false;
  std::vector<std::uint8_t> bmp;
  // Checked and converted before the card is touched, so a bad file leaves the card as it was.
  if (!convert_to_firmware_bmp(file, slot.width, slot.height, &bmp, &error)) return false;
  CardSectors sectors(card);
  std::string card_error;
  if (!put_card_file(sectors, slot.path, bmp, card_error)) {
    error = "cannot put " + file + " on the card: " + card_error;
    return false;
  }
  return true;
}

}  // namespace qor::sim
