// The FSMC model (registers, cycle times, faults) and the display module model
// (reset and busy, rendering, robustness against malformed traffic).

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <vector>

#include "BSP/gpio/bsp_gpio.h"
#include "display_fixture.h"
#include "sim/devices/display_module/command_engine.h"

namespace {

using qor::sim::DisplayLink;
using qor::sim::from_ms;
using qor::sim::from_us;
using qor::test::DisplayFixture;
using qor::test::FirmwareBoard;

// BTCR holds the control and timing registers in turn, so index + 1 is the timing register of the
// same region. The values are copied out inside the firmware call and compared after it.
TEST(FsmcModel, RegionFourAfterConfig) {
  DisplayFixture fx(SPI_4SDA);
  std::uint32_t bcr4 = 0, btr4 = 0, bwtr4 = 0, bcr1 = 0;
  fx.fw().firmware([&] {
    bcr4 = FSMC_Bank1->BTCR[FSMC_Bank1_NORSRAM4];
    btr4 = FSMC_Bank1->BTCR[FSMC_Bank1_NORSRAM4 + 1];
    bwtr4 = FSMC_Bank1E->BWTR[FSMC_Bank1_NORSRAM4];
    bcr1 = FSMC_Bank1->BTCR[FSMC_Bank1_NORSRAM1];
  });
  // MBKEN, NOR, 16 bit, FACCEN, WREN; bit 7 is reserved and reads 1.
  EXPECT_EQ(bcr4, 0x0000'10D9u);
  EXPECT_EQ(btr4, 0x1000'0401u);  // ADDSET 1, DATAST 4, access mode B
  // Bit 14 of BCR4 (EXTMOD) is clear in 0x10D9, so writes take their timing from BTR4 and this
  // register keeps its reset value.
  EXPECT_EQ(bwtr4, 0x0FFF'FFFFu);
  EXPECT_EQ(bcr1, 0x0000'30DBu);  // untouched reset value
  // A write takes (ADDSET + 1) + (DATAST + 1) = 2 + 5 = 7 HCLK cycles; a read adds two more for
  // sampling the data, giving 9.
  EXPECT_EQ(fx.board().fsmc().write_cycle_hclk(4), 7u);
  EXPECT_EQ(fx.board().fsmc().read_cycle_hclk(4), 9u);
}

TEST(FsmcModel, CycleTimeFromTheTimingRegister) {
  DisplayFixture fx(FSMC_16BITS);
  const qor::sim::Ticks hclk = fx.board().clock_tree().hclk_period();
  qor::sim::Ticks write_time = 0, read_time = 0;
  fx.fw().firmware([&] {
    // The module is selected before the first time stamp, so the measured spans hold a single bus
    // access each.
    CS_L();
    qor::sim::Ticks t = fx.board().now();
    FSMC_Write_Data(0x1234);
    write_time = fx.board().now() - t;
    t = fx.board().now();
    static_cast<void>(FSMC_Read_Data());
    read_time = fx.board().now() - t;
    CS_H();
  });
  EXPECT_EQ(write_time, 7 * hclk);
  EXPECT_EQ(read_time, 9 * hclk);
}

// The cases climb one step at a time: no clock, clock without region, region without write enable.
// The same write must fail for a different reason at each step.
TEST(FsmcModel, AccessesTheFsmcRefusesAreBusFaults) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* reason;
  };
  const Case cases[] = {
      {"clock off", [] {}, "bus fault: write to 0x6D000000: the FSMC clock is off"},
      {"region disabled", [] { RCC_AHBPeriphClockCmd(RCC_AHBPeriph_FSMC, ENABLE); },
       "bus fault: write to 0x6D000000: FSMC bank 1 region 4 is disabled (BCR4.MBKEN = 0)"},
      {"writes disabled",
       [] {
         RCC_AHBPeriphClockCmd(RCC_AHBPeriph_FSMC, ENABLE);
         // Bit 0 enables the region and bit 4 selects the 16-bit width; bit 12, the write enable,
         // stays clear.
         FSMC_Bank1->BTCR[FSMC_Bank1_NORSRAM4] = 0x0000'0011;
       },
       "bus fault: write to 0x6D000000: writes to FSMC bank 1 region 4 are disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bare board is used because the display fixture starts with the FSMC already configured,
    // and the write would then succeed.
    FirmwareBoard fw;
    const std::string reason = fw.firmware([&] {
      SystemInit();
      c.setup();
      FSMC_Write_Data(1);
    });
    // Only the start of the returned reason is compared, so text after the expected prefix does
    // not matter.
    EXPECT_EQ(reason.substr(0, std::string(c.reason).size()), c.reason);
  }
}

TEST(FsmcModel, StrobesAndDataReachWatchedPins) {
  DisplayFixture fx(FSMC_16BITS);
  std::vector<std::pair<qor::sim::Ticks, bool>> nwe;
  // PD5 carries NWE. Its edges are stored with their simulated time, so the width of the write
  // strobe can be measured afterwards.
  fx.board().gpio('D').on_change(5, [&](int, bool level) { nwe.emplace_back(fx.board().now(), level); });
  fx.board().gpio('D').on_change(14, [](int, bool) {});  // D0 watched
  fx.board().fsmc().pins_changed();
  fx.fw().firmware([] {
    CS_L();
    FSMC_Write_Data(0xA5A5);
    CS_H();
  });
  // One write must give exactly one falling and one rising edge; the entries are indexed below,
  // hence the assertion.
  ASSERT_EQ(nwe.size(), 2u);
  EXPECT_FALSE(nwe[0].second);
  EXPECT_TRUE(nwe[1].second);
  // Of the 7-HCLK cycle (ADDSET 1, DATAST 4): NWE low for the DATAST cycles, high in the last one.
  EXPECT_EQ(nwe[1].first - nwe[0].first, 4 * fx.board().clock_tree().hclk_period());
  // The low byte written is 0xA5, whose lowest bits are 01, so D0 is high and D1 low. The levels
  // are still on the pins after the cycle has ended.
  EXPECT_TRUE(fx.board().gpio('D').level(14));   // D0 = 1
  EXPECT_FALSE(fx.board().gpio('D').level(15));  // D1 = 0
  EXPECT_TRUE(fx.board().gpio('E').level(2));    // A23 high: the data address
}

// A data pin taken from the FSMC in the middle of a pixel stream stops carrying
// the bus at the very next write, on the fast stream path as on the cycle-by-cycle one.
TEST(FsmcModel, DataPinTakenMidStreamCutsTheModuleOffAtTheNextWrite) {
  // The test runs once with the fixture's cycle listener in place and once without it, and the
  // pixels must be the same either way.
  for (const bool cycles_watched : {false, true}) {
    SCOPED_TRACE(cycles_watched ? "cycles watched" : "stream path");
    DisplayFixture fx(FSMC_16BITS);
    // An empty listener takes the fixture's recorder away, so the writes can go down the fast
    // stream path.
    if (!cycles_watched) fx.board().fsmc().set_cycle_listener({});
    fx.fw().firmware([] {
      // The window spans columns 0 to 7 of row 0, room for the four pixels before the pin change
      // and the four after it.
      lcd_device.setcursor(0, 0, 7, 0);
      lcd_device.sendstartsign();
      for (int i = 0; i < 4; ++i) lcd_device.writeonepix(0xFFFF);
      GPIO_InitTypeDef d0 = {GPIO_Pin_14, GPIO_Speed_50MHz, GPIO_Mode_Out_PP};
      // The output latch is cleared before the pin changes mode, so D0 goes low at once instead of
      // first driving whatever level the latch held.
      GPIO_ResetBits(GPIOD, GPIO_Pin_14);
      GPIO_Init(GPIOD, &d0);  // D0 becomes a plain output driven low
      for (int i = 0; i < 4; ++i) lcd_device.writeonepix(0xFFFF);
      lcd_device.sendendsign();
    });
    const std::vector<std::uint16_t>& pixels = fx.board().display().frame_buffer();
    // With D0 stuck low, 0xFFFF arrives as 0xFFFE from the fifth pixel on. A change that took
    // effect one write late would show up at x = 4.
    for (int x = 0; x < 8; ++x) EXPECT_EQ(pixels[static_cast<std::size_t>(x)], x < 4 ? 0xFFFF : 0xFFFE) << "x " << x;
  }
}

TEST(DisplayModel, BusyWhileHeldInResetThenReady) {
  FirmwareBoard fw;
  std::vector<std::pair<qor::sim::Ticks, bool>> busy, reset;
  // PC6 is the busy line and PB5 the reset line. Both listeners go on before any firmware runs, so
  // no edge is missed.
  fw->gpio('C').on_change(6, [&](int, bool level) { busy.emplace_back(fw->now(), level); });
  fw->gpio('B').on_change(5, [&](int, bool level) { reset.emplace_back(fw->now(), level); });
  EXPECT_TRUE(fw->display().busy());  // PB5 is low until the bring-up drives it
  fw.firmware([] {
    SystemInit();
    TIM2_Init();
    GPIO_INIT();
  });
  // The reset pulse of GPIO_INIT: busy follows the reset line, low while it is low.
  ASSERT_EQ(reset.size(), 3u);
  ASSERT_EQ(busy.size(), 3u);
  for (std::size_t i = 0; i < reset.size(); ++i) {
    // The pairs hold time and level, so busy must change in the same tick as reset and not merely
    // in the same order.
    EXPECT_EQ(busy[i], reset[i]) << i;
  }
  EXPECT_FALSE(fw->display().busy());
  EXPECT_TRUE(fw->gpio('C').level(6));
}

TEST(DisplayModel, ResetClearsTheFrameBuffer) {
  DisplayFixture fx(FSMC_16BITS);
  fx.fw().firmware([] { lcd_device.fillcolor(0, 0, 9, 9, 0x1234); });
  // The pixel must be set first, or the zero found after the reset would prove nothing.
  ASSERT_EQ(fx.board().display().frame_buffer()[0], 0x1234);
  fx.fw().firmware([] {
    RST0;
    Delay_ms(1);
    RST1;
  });
  EXPECT_EQ(fx.board().display().frame_buffer()[0], 0x0000);
  EXPECT_FALSE(fx.board().display().busy());
}

TEST(DisplayModel, DrawingCommandsLandWhereTheyShould) {
  DisplayFixture fx(FSMC_16BITS);
  fx.fw().firmware([] {
    draw_circle_S(600, 360, 48, 0xF800);
    Delay_ms(1);
    draw_Point_Line_S(10, 20, 30, 20, 3, 0x001F);
    Delay_ms(1);
    draw_rectangles_S(100, 100, 110, 105, 0x07E0);
  });
  const auto& frame = fx.board().display().frame_buffer();
  // The frame buffer is stored row by row, 800 pixels to a row, whatever the size of the shape
  // drawn.
  const auto at = [&](int x, int y) { return frame[static_cast<std::size_t>(y) * 800 + static_cast<std::size_t>(x)]; };
  // These are the four extreme points of the circle, 48 pixels from the centre: 600 - 48 = 552 and
  // 600 + 48 = 648 across, 312 and 408 down.
  for (auto [x, y] : {std::pair{648, 360}, {552, 360}, {600, 312}, {600, 408}})
    EXPECT_EQ(at(x, y), 0xF800) << x << "," << y;
  // A black centre shows that the circle is an outline, and x = 649 lies one pixel outside the
  // radius.
  EXPECT_EQ(at(600, 360), 0x0000);
  EXPECT_EQ(at(649, 360), 0x0000);
  // A 3-pixel line: rows 19..21.
  EXPECT_EQ(at(20, 19), 0x001F);
  EXPECT_EQ(at(20, 21), 0x001F);
  EXPECT_EQ(at(20, 22), 0x0000);
  // Rectangle outline.
  EXPECT_EQ(at(100, 100), 0x07E0);
  EXPECT_EQ(at(110, 105), 0x07E0);
  // This point is inside the outline and must stay unpainted.
  EXPECT_EQ(at(105, 102), 0x0000);
  EXPECT_EQ(fx.board().display().protocol_errors(), 0u);
}

TEST(DisplayModel, TextInEachFontSize) {
  struct Case {
    const char* name;
    void (*draw)(u16, u16, const char*);
    const char* text;
    int cell_width;
    int height;
  };
  // ASCII characters take a cell half as wide as it is high, while the two bytes D6 C7 form one
  // character in a full square cell.
  const Case cases[] = {
      {"16, ASCII", DispChar_UsestandardFont_16x16, "H", 8, 16},
      {"24, ASCII", DispChar_UsestandardFont_24x24, "H", 12, 24},
      {"32, double-byte", DispChar_UsestandardFont_32x32, "\xD6\xC7", 32, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayFixture fx(FSMC_16BITS);
    fx.fw().firmware([&] {
      // The background colour is not zero, so a painted background pixel can be told from the
      // cleared frame around the cell.
      set_font_initdata(0, 0, 0, 0xFFFF, 0x0010);
      Delay_ms(1);
      c.draw(100, 50, c.text);
    });
    const auto& frame = fx.board().display().frame_buffer();
    int ink = 0, background = 0, outside = 0;
    // The scanned area is 60 by 60 pixels and starts 10 above and to the left of the text. The
    // largest cell, 32 by 32, ends at x 131 and y 81, so there is margin on all sides.
    for (int y = 40; y < 100; ++y) {
      for (int x = 90; x < 150; ++x) {
        const std::uint16_t p = frame[static_cast<std::size_t>(y) * 800 + static_cast<std::size_t>(x)];
        const bool inside = x >= 100 && x < 100 + c.cell_width && y >= 50 && y < 50 + c.height;
        if (!inside) {
          outside += p != 0;
        } else {
          ink += p == 0xFFFF;
          background += p == 0x0010;
        }
      }
    }
    EXPECT_GT(ink, 0);
    EXPECT_GT(background, 0);
    // The two counts must fill the cell exactly, 8 * 16 = 128 pixels in the first case. A pixel of
    // a third colour, or one left unpainted, makes the sum fall short.
    EXPECT_EQ(ink + background, c.cell_width * c.height);
    EXPECT_EQ(outside, 0);
  }
}

TEST(DisplayModel, SelfTestAndBacklightShapeTheDisplayedImage) {
  DisplayFixture fx(FSMC_16BITS);
  std::vector<std::uint16_t> image;
  fx.fw().firmware([] {
    lcd_device.setpwm(100);
    set_selftest_mode(1);
  });
  fx.board().display().displayed(image);
  EXPECT_EQ(image[0], 0xFFFF);        // first bar: white
  EXPECT_EQ(image[799], 0x0000);      // last bar: black
  // The panel is divided into eight bars of 100 pixels, so the sixth starts at x = 500.
  EXPECT_EQ(image[5 * 100], 0xF800);  // sixth bar: red
  // The test pattern exists in the displayed image alone; the frame buffer keeps its content, so
  // leaving the mode needs no redraw.
  EXPECT_EQ(fx.board().display().frame_buffer()[0], 0x0000);
  fx.fw().firmware([] {
    Delay_ms(1);
    set_selftest_mode(0);
    Delay_ms(1);
    lcd_device.fillcolor(0, 0, 0, 0, 0xFFFF);
    lcd_device.setpwm(50);
  });
  fx.board().display().displayed(image);
  // At 50 percent the channels scale with integer division: 31 * 50 / 100 = 15 and 63 * 50 / 100 =
  // 31.
  EXPECT_EQ(image[0], (15 << 11) | (31 << 5) | 15);  // half brightness
  // Dimming works on the copy handed out by displayed(), and the stored pixel keeps its full
  // value.
  EXPECT_EQ(fx.board().display().frame_buffer()[0], 0xFFFF);
}

// Random traffic on each link: the model never crashes and counts what it could not parse.
TEST(DisplayModel, MalformedTrafficIsCountedNotFatal) {
  for (DISPLAY_INTERFACE_ENUM link : {SPI_4SDA, FSMC_8BITS, FSMC_16BITS}) {
    SCOPED_TRACE(link);
    DisplayFixture fx(link);
    // The seed depends on the link alone, so a failure repeats exactly while the three links still
    // get different traffic.
    std::mt19937 random(1234u + link);
    fx.fw().firmware([&] {
      for (int i = 0; i < 20000; ++i) {
        // Values 5 to 15 fall through to data writes, about two thirds of the steps. The five
        // others change the select or DC line, send a command or read.
        const unsigned what = random() % 16;
        if (what == 0) {
          // Raising and lowering the select line ends one transaction at an arbitrary point and
          // begins the next.
          CS_H();
          CS_L();
        } else if (what == 1) {
          DC_L();
        } else if (what == 2) {
          DC_H();
        } else if (what == 3) {
          FSMC_Write_Cmd(static_cast<uint16_t>(random()));
        } else if (what == 4) {
          static_cast<void>(FSMC_Read_Data());
        } else {
          FSMC_Write_Data(static_cast<uint16_t>(random()));
        }
      }
      // The control lines are put back to high, so the later fill starts from a deselected module.
      CS_H();
      DC_H();
    });
    EXPECT_GT(fx.board().display().protocol_errors(), 0u);
    // The module is still usable afterwards.
    const std::uint64_t errors = fx.board().display().protocol_errors();
    // Random commands may have left a rotation, a window or a busy period behind. The engine is
    // reset, busy released and 50 ms of simulated time passed, so the fill below is judged on its
    // own.
    fx.board().display().engine().reset();
    fx.board().display().hold_busy(false);
    fx.board().clock().advance(from_ms(50));
    fx.fw().firmware([] { lcd_device.fillcolor(3, 4, 3, 4, 0x4321); });
    EXPECT_EQ(fx.board().display().frame_buffer()[4 * 800 + 3], 0x4321);
    // The count must stand still from here on: a valid command after the bad traffic may not add
    // an error.
    EXPECT_EQ(fx.board().display().protocol_errors(), errors);
  }
}

TEST(DisplayModel, ChipSelectRisingMidByteIsAnError) {
  DisplayFixture fx(SPI_4SDA);
  fx.fw().firmware([] {
    CS_L();
    // One header byte and two further bus writes go out before the select line rises, so the
    // four-byte header is incomplete.
    QSPI_SendCMD(0x02);
    FSMC_Write_Data(0);
    FSMC_Write_Data(1);
    CS_H();
    // A parameter byte cut short drops the command.
    CS_L();
    // The third header byte is the command, here 0x20 for the backlight. The header is complete
    // this time, but a single bus write follows it, less than a whole parameter byte on this link.
    for (u8 header : {0x02, 0x00, 0x20, 0x00}) QSPI_SendCMD(header);
    FSMC_Write_Data(1);
    CS_H();
  });
  // One error is expected for each of the two broken transactions.
  EXPECT_EQ(fx.board().display().protocol_errors(), 2u);
  // The backlight still at full shows that the cut-off command was not carried out with a partial
  // value.
  EXPECT_EQ(fx.board().display().engine().backlight(), qor::sim::CommandEngine::kBacklightFull);
  bool logged = false;
  // The whole log is searched because the header error belongs to the first of the two
  // transactions and need not be the last entry.
  for (const auto& entry : fx.board().log().entries())
    logged = logged || entry.message.find("inside a header") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(DisplayModel, ProtocolErrorsByKind) {
  struct Case {
    const char* name;
    DISPLAY_INTERFACE_ENUM link;
    std::function<void()> traffic;
    // A fragment of the expected log text; the test searches for it inside the entry, so the rest
    // of the wording is free.
    const char* message;
  };
  const Case cases[] = {
      {"bad serial header", SPI_4SDA,
       [] {
         CS_L();
         // The first byte is 0x07 where a valid write header has 0x02. A fifth byte follows, and
         // it must not raise a second error.
         for (u8 b : {0x07, 0x00, 0x20, 0x00, 0x01}) QSPI_SendCMD(b);
         CS_H();
       },
       "bad header 07 00 20 00"},
      {"pixels outside a stream", FSMC_16BITS,
       [] {
         CS_L();
         DC_H();
         // Data arrives with DC high although no command or stream start came before it in this
         // selection.
         FSMC_Write_Data(0xF800);
         CS_H();
       },
       "with no command"},
      {"read with no reply pending", FSMC_16BITS,
       [] {
         CS_L();
         static_cast<void>(FSMC_Read_Data());
         CS_H();
       },
       "read with no reply pending"},
      {"wrong parameter count", FSMC_8BITS, [] { FSMC_SENDCMDDATA(0xB1, 1); }, "takes 8 parameter bytes, got 1"},
      {"unknown command", FSMC_16BITS, [] { FSMC_SENDCMDDATA(0x99, 1); }, "unknown command 0x99"},
      {"half a pixel on the 8-bit link", FSMC_8BITS,
       [] {
         FSMC_SENDSTARTSIGN();
         // A pixel takes two bytes on the 8-bit link, so ending the stream after one leaves half a
         // pixel.
         FSMC_Write_Data(0xF8);
         FSMC_SENDENDSIGN();
       },
       "between the two bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayFixture fx(c.link);
    fx.fw().firmware(c.traffic);
    // Exactly one error: the fixture's own bring-up must add none, and one mistake must not be
    // counted twice.
    EXPECT_EQ(fx.board().display().protocol_errors(), 1u);
    ASSERT_FALSE(fx.board().log().entries().empty());
    // The error must be the newest log entry. The log is checked for being empty first, since
    // back() on an empty container is undefined.
    EXPECT_NE(fx.board().log().entries().back().message.find(c.message), std::string::npos)
        << fx.board().log().entries().back().message;
  }
}

}  // namespace

namespace {

TEST(DisplayModel, RotationTurnsTheDrawingCoordinates) {
  struct Case {
    u8 code;
    int x, y;  // where the logical pixel (0, 0) lands on the 800 x 480 panel
  };
  // Codes 0 to 3 move the logical origin clockwise round the panel corners: top left, top right,
  // bottom right, bottom left.
  const Case cases[] = {{0, 0, 0}, {1, 799, 0}, {2, 799, 479}, {3, 0, 479}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    DisplayFixture fx(FSMC_16BITS);
    fx.fw().firmware([&] {
      FSMC_SENDCMDDATA(0xAD, c.code);
      Delay_ms(1);
      // A fill with equal corners paints a single pixel, so just the place where the origin lands
      // is tested.
      lcd_device.fillcolor(0, 0, 0, 0, 0xABCD);
    });
    EXPECT_EQ(fx.board().display().frame_buffer()[static_cast<std::size_t>(c.y) * 800 + static_cast<std::size_t>(c.x)],
              0xABCD);
    EXPECT_EQ(fx.board().display().protocol_errors(), 0u);
  }
}

}  // namespace

namespace {

// A viewer (the window) takes the changed area while a picture streams in: the
// rows that arrive afterwards must be changed area again, or it keeps the first rows only.
TEST(DisplayModel, PixelsAfterTheChangedAreaWasTakenAreChangedAgain) {
  qor::sim::CommandEngine engine(16, 8);
  // The start and end of the range are 16-bit values, high byte first, and both ends belong to the
  // window: 2..9 is 8 columns.
  const u8 columns[] = {0, 2, 0, 9};  // x 2..9
  const u8 rows[] = {0, 1, 0, 4};     // y 1..4
  engine.execute(0x2A, columns, sizeof columns);
  engine.execute(0x2B, rows, sizeof rows);
  // Whatever was marked as changed so far is thrown away here, so the next result comes from the
  // stream alone.
  engine.take_dirty();
  engine.open_stream();
  for (int i = 0; i < 8; ++i) engine.pixel(0x1234);  // the first row
  const qor::sim::PanelRect first = engine.take_dirty();
  EXPECT_EQ(first.x0, 2);
  // The changed area is the whole window down to row 4, although just one row of pixels has
  // arrived. It is marked by window and not by pixel.
  EXPECT_EQ(first.y1, 4);
  EXPECT_TRUE(engine.take_dirty().empty()) << "nothing new arrived";
  // This ninth pixel must mark the area again even though the stream was never reopened.
  engine.pixel(0x4321);
  const qor::sim::PanelRect later = engine.take_dirty();
  EXPECT_EQ(later.x0, 2);
  EXPECT_EQ(later.y0, 1);
  EXPECT_EQ(later.x1, 9);
  EXPECT_EQ(later.y1, 4);
  // After eight pixels the write position wraps to the window's left edge one row down: x = 2, y =
  // 2, which is index 2 * 16 + 2 in a 16-pixel-wide buffer.
  EXPECT_EQ(engine.frame_buffer()[2 * 16 + 2], 0x4321);
}

}  // namespace

namespace {

// The controller's command set on its own: which codes are reads and what they
// answer, the parameter counts it holds writes to, and the hooks for commands
// served elsewhere in the module.
TEST(CommandEngineSet, ReadsParameterCountsAndHooks) {
  struct Case {
    const char* name;
    u8 command;
    std::vector<u8> parameters;
    const char* error;  // "" when accepted
  };
  // Some codes serve both directions: 0x01 and 0x02 may also be written with no parameters. 0xA1
  // and 0xA2 can just be read, so writing them is reported as an unknown command and not as a
  // wrong count.
  const Case cases[] = {
      {"version written as the clock start", 0x01, {}, ""},
      {"version written with a byte", 0x01, {0}, "command 0x01 takes 0 parameter bytes, got 1"},
      {"controller name written", 0x02, {}, ""},
      {"touch status is a read only", 0xA1, {}, "unknown command 0xA1"},
      {"touch point is a read only", 0xA2, {1, 2}, "unknown command 0xA2"},
      {"touch done", 0xA3, {0}, ""},
      {"touch done without its byte", 0xA3, {}, "command 0xA3 takes 1 parameter bytes, got 0"},
      {"font property one short", 0x75, std::vector<u8>(8), "command 0x75 takes 9 parameter bytes, got 8"},
      {"pll setting", 0xE2, {0x1D, 0x02, 0x04}, ""},
      {"rectangles one long", 0xB2, std::vector<u8>(11), "command 0xB2 takes 10 parameter bytes, got 11"},
      {"text without its position", 0x82, {0, 1}, "text command takes at least 4 position bytes, got 2"},
      {"rotation out of range", 0xAD, {4}, "rotation code 0x04 (0 to 3)"},
      {"an unused code", 0x00, {}, "unknown command 0x00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case keeps the state set by one command away from the next.
    qor::sim::CommandEngine engine(16, 8);
    EXPECT_EQ(engine.execute(c.command, c.parameters.data(), c.parameters.size()).error, c.error);
  }

  qor::sim::CommandEngine engine(16, 8);
  struct Read {
    u8 command;
    std::vector<u8> reply;
  };
  const std::string name = qor::sim::CommandEngine::kControllerName;
  // Without a handler the touch reads still answer with their full length, one and four bytes, all
  // zero.
  const Read reads[] = {{0x01, {qor::sim::CommandEngine::kVersion}},
                        {0x02, std::vector<u8>(name.begin(), name.end())},
                        {0xA1, {0}},
                        {0xA2, {0, 0, 0, 0}}};
  for (const Read& r : reads) {
    SCOPED_TRACE(static_cast<int>(r.command));
    ASSERT_TRUE(engine.is_read(r.command));
    const qor::sim::CommandEngine::Reply reply = engine.reply(r.command);
    // The reply buffer can be longer than the answer, so only the first length bytes are compared.
    EXPECT_EQ(std::vector<u8>(reply.bytes.begin(), reply.bytes.begin() + reply.length), r.reply);
  }
  // The unary plus turns the byte into an int, so a failure prints a number and not a character.
  for (const u8 command : {0x00, 0x12, 0x2C, 0x75, 0xA3, 0xB0}) EXPECT_FALSE(engine.is_read(command)) << +command;

  // A hook serves the touch reads and the acknowledge, after the count check.
  engine.set_read_handler(0xA1, [](std::span<u8> out) {
    out[0] = 0x81;
    return std::size_t{1};
  });
  int acknowledges = 0;
  engine.set_write_handler(0xA3, [&](const u8*, std::size_t) { ++acknowledges; });
  EXPECT_EQ(engine.reply(0xA1).bytes[0], 0x81);
  const u8 one = 0;
  EXPECT_EQ(engine.execute(0xA3, &one, 1).error, "");
  // The length of 0 fails the parameter count check before the hook is reached, which is why the
  // counter below stays at 1.
  EXPECT_NE(engine.execute(0xA3, &one, 0).error, "");
  EXPECT_EQ(acknowledges, 1);
}

}  // namespace
