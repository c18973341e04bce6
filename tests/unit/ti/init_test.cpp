// The start-up of the transmit-interface stack in this binary's configuration.

#include <gtest/gtest.h>

#include "Driver/Display_interface/interface/8080_16b.h"
#include "Driver/Display_interface/interface/8080_8b.h"
#include "Driver/Display_interface/lcd_init.h"
#include "ti_board.h"

namespace {

using qor::test::cmd_cycle;
using qor::test::Cycle;
using qor::test::data_cycle;
using qor::test::describe;
using qor::test::param_cycle;
using qor::test::TiBoard;

// The start-up binds the configured transport, sets 480 x 480, lets 700 ms pass
// and then sends the rotation, the last traffic of the start-up.
TEST(LcdDeviceInit, BindsSizesWaitsThenSendsRotationOne) {
  TiBoard ti;
  ti.boot();
  ti.record([] { lcd_device_init(); });
#if INTERFACE_8080_8B
  EXPECT_EQ(lcd_transmit.writepix, _8080_8b_writepix);
  const std::vector<Cycle> expected{cmd_cycle(0xAD), data_cycle(0x01)};
#else
  EXPECT_EQ(lcd_transmit.writepix, _8080_16b_writepix);
  const std::vector<Cycle> expected{cmd_cycle(0xAD), param_cycle(0x01)};
#endif
  EXPECT_EQ(lcd_transmit.width, 480);
  EXPECT_EQ(lcd_transmit.height, 480);
  EXPECT_EQ(ti.cycles(), expected) << describe(ti.cycles());
  const auto& reset = ti->display_reset_line();
  ASSERT_FALSE(reset.empty());
  EXPECT_NEAR(qor::sim::to_seconds(ti.times()[0] - reset.back().time), 0.700, 0.001);
  EXPECT_EQ(ti->display().engine().rotation(), 1);
  EXPECT_EQ(ti->display().protocol_errors(), 0u);
}

}  // namespace
