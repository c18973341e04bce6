#pragma once
// Pictures dropped onto the window: converted as `qor-card bmp` converts them
// and written onto the card in the slot as the picture of a demo step. The
// writes go to the card's image in memory, like the firmware's own; whether
// they reach the image file is --card-writeback's business.

#include <array>
#include <string>
#include <string_view>

#include "sim/devices/sd_card/sd_card_image.h"

namespace qor::sim {

// The file a picture step of the demo shows.
struct PictureSlot {
  int step = 0;
  std::string path;  // on the card, from the root
  int width = 0;
  int height = 0;
};

// The demo's two picture steps (3 and 4) for a display stack ("dt" or "ti")
// and panel: on the device-table stack /<W><H>/1.bmp and /<W><H>/2.bmp, both
// of the panel's size; on the transmit-interface stack /<W><H>/1.bmp and the
// 200 x 200 /200200/1.bmp.
std::array<PictureSlot, 2> picture_slots(std::string_view stack, int panel_width, int panel_height);

// Converts the PNG or BMP `file` to the slot's size and layout and writes it
// onto the FAT volume of `card`; false with a one-line reason (naming the file
// or the card path) otherwise.
bool put_picture(SdCardImage& card, const PictureSlot& slot, const std::string& file, std::string& error);

}  // namespace qor::sim
