#pragma once
// A board brought up as far as the picture viewer needs: a card image file in
// the slot, the display, the keys and volume 0 mounted.

#include <gtest/gtest.h>

#include <string>

#include "Driver/key/key.h"
#include "Driver/lcd_device.h"
#include "User/picture/picture.h"
#include "unit/sd/sd_fixture.h"

namespace qor::test {

// Puts the card image file at `path` into the slot as a version 2 standard-capacity card.
inline void insert_image(SdBoard& sd, const std::string& path) {
  std::string error;
  auto image = sim::SdCardImage::open(path, error);
  ASSERT_NE(image, nullptr) << error;
  sd.insert(std::move(image), sim::SdCardType::kSdsc2);
}

// The card at `path` in the slot, then the start-up steps the viewer depends on.
inline void boot_viewer(SdBoard& sd, const std::string& path) {
  insert_image(sd, path);
  sd.run([] {
    LCD_DEVICE_INIT();
    Key_GPIO_Config();
    Filesystem_Mount();
  });
}

}  // namespace qor::test
