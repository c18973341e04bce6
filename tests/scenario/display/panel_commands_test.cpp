// The front end's display pieces without a run: the panel commands' syntax,
// the link log's line format and the contact sheet's layout.

#include <gtest/gtest.h>

#include "sim/devices/display_module/display_module.h"
#include "sim/front/panel_steps.h"
#include "sim/front/scenario.h"

namespace {

using qor::sim::DisplayTransaction;

// Checks the display helpers directly against expected texts and pixels written out by hand.
// Scripts go through Scenario::parse, whose errors must carry the script name, the line number and
// a message; a parsed fault step is then started by hand on a board. The other tests fill in
// transactions and small synthetic pictures, then compare the formatted line or the sheet's size
// and pixels. No state passes from one test to another.
TEST(PanelCommands, SyntaxErrorsNameTheLine) {
  struct Case {
    const char* script;
    const char* message;
  };
  const Case cases[] = {
      {"screenshot shot.jpg\n", "t.scn:1: 'shot.jpg': the file name must end in .png"},
      {"run 1ms\ndump frame.raw\n", "t.scn:2: 'frame.raw': the file name must end in .rgb565"},
      {"dump\n", "t.scn:1: expected: dump NAME.rgb565"},
      {"contact-sheet a.png b.png\n", "t.scn:1: expected: contact-sheet NAME.png"},
      {"fault display stuck\n", "t.scn:1: expected: fault display busy-stuck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    try {
      qor::sim::Scenario::parse(c.script, "t.scn");
      ADD_FAILURE() << "parsed";
    } catch (const qor::sim::ScenarioError& error) {
      EXPECT_EQ(error.message, c.message);
    }
  }
  EXPECT_NO_THROW(qor::sim::Scenario::parse("screenshot a/b.png\ndump c.rgb565\ncontact-sheet s.png\n", "t.scn"));
}

TEST(PanelCommands, BusyStuckHoldsTheBusyLine) {
  qor::sim::QorBoard board;
  // The runner's own script is empty: it only gives the fault step something to act on, so the
  // step can be started without running a scenario.
  qor::sim::ScenarioRunner runner(board, qor::sim::Scenario::parse("", "t.scn"), ".");
  qor::sim::Scenario fault = qor::sim::Scenario::parse("fault display busy-stuck\n", "t.scn");
  board.bus().write(0x4002'1018, 0x3D, 4);  // RCC_APB2ENR: ports B to E clocked
  board.gpio('B').drive(5, board.gpio('B').attach(5, "test reset"), qor::sim::Drive::kHigh);
  // Idle first, so that the busy state below comes from the fault step. Busy shows as a low level
  // on C6.
  EXPECT_FALSE(board.display().busy());
  fault.steps()[0]->start(runner);
  EXPECT_TRUE(board.display().busy());
  EXPECT_FALSE(board.gpio('C').level(6));
}

TEST(LinkLog, LineFormat) {
  struct Case {
    const char* name{};
    DisplayTransaction transaction;
    const char* line{};
  };
  DisplayTransaction command;
  command.time = qor::sim::from_us(7'023'507);
  command.command = 0x2A;
  command.data = {0x00, 0x00, 0x03, 0x1F};
  // Copied to share the time stamp; without data the line must end right after the count 0, with
  // no trailing space.
  DisplayTransaction bare = command;
  bare.command = 0x01;
  bare.data.clear();
  DisplayTransaction stream;
  stream.time = qor::sim::from_ms(1500);
  stream.kind = DisplayTransaction::Kind::kStream;
  stream.command = 0x2C;
  stream.window = {0, 0, 799, 479};
  stream.pixels = 384000;
  stream.hash = 0x29DE0DC5;
  DisplayTransaction read;
  // The time stays at its default, hence 0.000000; Q and O are 0x51 and 0x4F.
  read.kind = DisplayTransaction::Kind::kRead;
  read.command = 0x02;
  read.data = {'Q', 'O'};
  DisplayTransaction error;
  error.kind = DisplayTransaction::Kind::kError;
  error.error = "read with no reply pending";
  const Case cases[] = {
      {"command", command, "7.023507 cmd 2A 4 00 00 03 1F"},
      {"command without data", bare, "7.023507 cmd 01 0"},
      {"stream", stream, "1.500000 stream 2C 0 0 799 479 384000 29DE0DC5"},
      {"read", read, "0.000000 read 02 2 51 4F"},
      {"error", error, "0.000000 error read with no reply pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qor::sim::format_transaction(c.transaction), c.line);
  }
}

TEST(ContactSheet, FourToARowWithLabels) {
  std::vector<qor::sim::ScenarioShot> shots;
  for (int i = 0; i < 5; ++i) {
    // A white one-pixel line at row 1 must survive the halving.
    std::vector<std::uint8_t> rgb(40 * 20 * 3, 0);
    // Row 1 is one that taking every second row from 0 would drop.
    for (int x = 0; x < 40; ++x) rgb[(1 * 40 + static_cast<std::size_t>(x)) * 3] = 0xFF;
    shots.push_back(qor::sim::half_size_shot("shot" + std::to_string(i) + ".png", 40, 20, rgb));
  }
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  qor::sim::make_contact_sheet(shots, width, height, rgb);
  // Five shots need two rows. Each halves to 20 x 10, so the width is 8 + 4 x 28 = 120; with 20
  // label rows and a gap of 8 per cell, the height is 8 + 2 x 38 = 84.
  EXPECT_EQ(width, 8 + 4 * (20 + 8));
  EXPECT_EQ(height, 8 + 2 * (10 + 20 + 8));
  ASSERT_EQ(rgb.size(), static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  // Row 0 of the first cell (sheet row 8) keeps the line's red.
  EXPECT_EQ(rgb[(8 * static_cast<std::size_t>(width) + 8) * 3], 0xFF);
  // The label under the first cell has white ink.
  int ink = 0;
  // Counts the green channel, which the shots leave at 0, so the pictures cannot supply the ink.
  for (int y = 8 + 10; y < 8 + 10 + 20; ++y) {
    for (int x = 8; x < 8 + 20; ++x)
      ink +=
          rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3 + 1] ==
          0xFF;
  }
  EXPECT_GT(ink, 0);
}

}  // namespace
