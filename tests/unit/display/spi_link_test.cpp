// The four-wire SPI link has no transport in the device-table stack: the
// start-up of a build for it leaves every operation at its default, and the
// defaults put nothing on the bus.

#include <gtest/gtest.h>

#include "display_fixture.h"

namespace {

using qor::test::DisplayFixture;

TEST(BindingTable, SpiFourWireBindsNothing) {
  static_assert(DISPLAY_INTERFACE == SPI_4WIRE, "this test runs against a build for the four-wire SPI link");
  DisplayFixture fx(SPI_4WIRE);
  fx.clear();
  EXPECT_EQ(lcd_device.writeCMD, lcd_device_default_writeCMD);
  EXPECT_EQ(lcd_device.writeData, lcd_device_default_writeData);
  EXPECT_EQ(lcd_device.writeonepix, lcd_device_default_writeonepix);
  EXPECT_EQ(lcd_device.setcursor, lcd_device_default_setcursor);
  EXPECT_EQ(lcd_device.fillcolor, lcd_device_default_fillcolor);
  EXPECT_EQ(lcd_device.sendcmddata, lcd_device_default_sendcmddata);
  EXPECT_EQ(lcd_device.sendcmddatas, lcd_device_default_sendcmddatas);
  EXPECT_EQ(lcd_device.setpwm, lcd_device_default_setpwm);
  EXPECT_EQ(lcd_device.sendstartsign, lcd_device_default_sendstartsign);
  EXPECT_EQ(lcd_device.sendendsign, lcd_device_default_sendendsign);
  EXPECT_EQ(lcd_device.readdatas, lcd_device_default_readdatas);
  u8 data[2] = {1, 2};
  fx.fw().firmware([&] {
    lcd_device.writeCMD(1);
    lcd_device.writeData(2);
    lcd_device.writeonepix(3);
    lcd_device.setcursor(0, 0, 1, 1);
    lcd_device.fillcolor(0, 0, 1, 1, 4);
    lcd_device.sendcmddata(5, 6);
    lcd_device.sendcmddatas(7, data, 2);
    lcd_device.setpwm(8);
    lcd_device.sendstartsign();
    lcd_device.sendendsign();
    EXPECT_EQ(lcd_device.readdatas(1, data, 2), 0);
  });
  EXPECT_TRUE(fx.cycles().empty());
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(lcd_device.width, 800);
  EXPECT_EQ(lcd_device.height, 480);
}

}  // namespace
