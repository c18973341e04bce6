#pragma once
// A board brought up as far as the picture viewer needs: a card image file in
// the slot, the display, the keys and volume 0 mounted.

#include <gtest/gtest.h>

#include <string>

#include "Driver/key/key.h"
#include "Driver/lcd_device.h"
#include "User/picture/picture.h"
#include "support/card_slot.h"
#include "support/test_card.h"
#include "unit/sd/sd_fixture.h"

namespace qor::test {

// The card at `path` in the slot, then the start-up steps the viewer depends on.
inline void boot_viewer(SdBoard& sd, const std::string& path) {
  insert_card(sd.board(), path);
  sd.run([] {
    LCD_DEVICE_INIT();
    Key_GPIO_Config();
    Filesystem_Mount();
  });
}

}  // namespace qor::test
