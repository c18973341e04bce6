// The touch device table with a selection that binds no driver (one build for
// each such row of the firmware's list), and the touch interrupt handler.

#include "Driver/ctp_device.h"
#include "User/stm32f10x_it.h"
#include "touch_fixture.h"

namespace {

// The controller of this build, as the build read it from the firmware's list.
constexpr const char* kNoDriverLine = "touch off: no driver for the " QOR_TEST_TOUCH_CHIP " controller\r\n";

class CtpDevice : public qor::test::TouchFixture {};

TEST_F(CtpDevice, SelectionWithoutDriverLeavesEverySlotHarmless) {
  fw->attach_touch(qor::sim::TouchModel::kGt911);
  fw.firmware([] { GPIO_INIT(); });
  edges.clear();
  fw.firmware([] { CTP_DEVICE_INIT(); });
  // The one line that says why the touch screen will stay dead.
  EXPECT_EQ(console(), kNoDriverLine);
  EXPECT_EQ(ctp_device.devaddr, 0);
  EXPECT_EQ(ctp_device.init, TP_Default);
  EXPECT_EQ(ctp_device.read, TP_Default);
  EXPECT_EQ(ctp_device.enableint, TP_Default);
  EXPECT_EQ(ctp_device.flush, TP_Default);
  // IIC_Init only sets the pins up: no start condition, both lines high at the end.
  bool scl = true;
  for (const auto& e : edges) {
    if (e.pin == qor::test::kScl) scl = e.level;
    EXPECT_FALSE(e.pin == qor::test::kSda && !e.level && scl) << "start condition at " << e.time;
  }
  EXPECT_TRUE(fw->gpio('B').level(qor::test::kScl) && fw->gpio('B').level(qor::test::kSda));
  EXPECT_EQ(fw->touch_controller()->bus().transactions_seen(), 0u);
  EXPECT_EQ(fw->gpio('B').mode(9), qor::sim::PinMode::kPull);
  EXPECT_FALSE(fw->gpio('B').level(8)) << "the controller stays in reset";
  xx = 3;
  yy = 4;
  fw.firmware([] {
    ctp_device.read();
    ctp_device.flush();
    CTP_IRQ_CALLBACK();
  });
  EXPECT_EQ(xx, 3);
  EXPECT_EQ(yy, 4);
  EXPECT_EQ(console(), "");
}

TEST_F(CtpDevice, InterruptHandlerSetsTheFlagOnlyForLine9) {
  struct Case {
    const char* name;
    std::uint32_t pending;
    const char* console;
    u16 flag;
  };
  const Case cases[] = {
      {"line 8 pending: nothing, line 9 bit cleared anyway", 1u << 8, "", 0},
      {"line 9 pending: '#', flag set", 1u << 9, "#\n", 1},
  };
  fw.firmware([] { RCC_APB2PeriphClockCmd(RCC_APB2Periph_AFIO, ENABLE); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_ctp_irq = 0;
    fw.firmware([&] {
      // Unmasked and pending; the NVIC channel stays disabled, as the start-up leaves it.
      EXTI->IMR = c.pending;
      EXTI->SWIER = c.pending;
      EXTI9_5_IRQHandler();
    });
    EXPECT_EQ(console(), c.console);
    EXPECT_EQ(g_ctp_irq, c.flag);
    EXPECT_EQ(EXTI_GetFlagStatus(EXTI_Line9), RESET);
  }
}

}  // namespace
