#include "Driver/Display_interface/lcd_init.h"

#include "Driver/Display_interface/interface/8080_16b.h"
#include "Driver/Display_interface/interface/8080_8b.h"
#include "Driver/Display_interface/lcd_cmd.h"

namespace {

constexpr u32 kPowerUpMs = 700;  // the module's controller settles before the first command

// Until a transport is bound every slot does nothing, so a call that comes too
// early cannot jump to null.
void unbound_writecmd(u8) {}
void unbound_writedatas(u8*, u32) {}
void unbound_sign(void) {}
void unbound_writepix(u8*, u32) {}
void unbound_readcmddatas(u8, u8*, u16) {}
void unbound_delay(u32) {}

}  // namespace

LCD_Transmit lcd_transmit = {
    unbound_writecmd,
    unbound_writedatas,
    unbound_sign,
    unbound_sign,
    unbound_writepix,
    unbound_readcmddatas,
    unbound_delay,
    0,
    0,
};

void lcd_device_init(void) {
#if INTERFACE_8080_16B
  _8080_16b_enable();
#else
  _8080_8b_enable();
#endif
  lcd_transmit.width = WIDTH;
  lcd_transmit.height = HEIGHT;
  lcd_transmit.delay(kPowerUpMs);
  kv2z_set_rotation_angle(LCD_ROTATION_CODE);
}
