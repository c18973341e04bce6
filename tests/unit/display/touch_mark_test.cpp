// Touch mode on the panel: the red mark of a touched point, clamped to the area
// the main loop allows, as the display module shows it.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Driver/ctp_device.h"
#include "support/firmware_board.h"

namespace {

using qor::sim::from_ms;
using qor::sim::Key;

struct Case {
  const char* name;
  u16 x, y;                // the point the touch driver reports
  int centre_x, centre_y;  // where the mark must be
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"Inside", 400, 240, 400, 240},
    {"LeftAndBottomEdge", 5, 470, 30, 450},
    {"RightAndTopEdge", 790, 1, 770, 30},
};

// One case per test: each runs main in a process of its own, with fresh firmware globals.
class TouchMark : public testing::TestWithParam<Case> {};

TEST_P(TouchMark, RedSquareAtTheClampedPoint) {
  const Case& c = GetParam();
  {
    qor::test::FirmwareBoard fw;
    // After step 1, touch mode; its first pass marks the start point (200, 200).
    // Then a touch driver stores a point in xx/yy and the next loop pass marks it.
    const std::string mark = "x = " + std::to_string(c.centre_x) + " y = " + std::to_string(c.centre_y) + "\n";
    int stage = 0;
    qor::sim::Ticks first_mark = 0;
    std::function<void()> watch = [&] {
      const std::string& console = fw->console().text();
      if (stage == 0 && console.find("key value 1 \r\n") != std::string::npos) {
        fw->keys().press_for(Key::kMode, from_ms(100));
        stage = 1;
      } else if (stage == 1 && console.find("x = 200 y = 200\n") != std::string::npos) {
        first_mark = fw->now();
        stage = 2;
      } else if (stage == 2 && fw->now() - first_mark > from_ms(50)) {
        // After the loop's 30 ms pause, which ends by clearing xx/yy.
        xx = c.x;
        yy = c.y;
        stage = 3;
      } else if (stage == 3 && console.find(mark) != std::string::npos) {
        throw qor::sim::SimulationStop{0, "marked"};
      }
      fw->clock().schedule_in(from_ms(10), watch);
    };
    fw->clock().schedule_in(from_ms(10), watch);
    EXPECT_EQ(fw.run_main_until(from_ms(30000)).reason, "marked");
    const auto& frame = fw->display().frame_buffer();
    const auto at = [&](int x, int y) {
      return frame[static_cast<std::size_t>(y) * 800 + static_cast<std::size_t>(x)];
    };
    int red = 0;
    for (int y = c.centre_y - 10; y <= c.centre_y + 10; ++y) {
      for (int x = c.centre_x - 10; x <= c.centre_x + 10; ++x) red += at(x, y) == 0xF800;
    }
    EXPECT_EQ(red, 21 * 21);
    EXPECT_EQ(at(c.centre_x - 11, c.centre_y), 0xFFFF);
    EXPECT_EQ(at(c.centre_x + 11, c.centre_y), 0xFFFF);
    EXPECT_EQ(at(c.centre_x, c.centre_y - 11), 0xFFFF);
    EXPECT_EQ(at(c.centre_x, c.centre_y + 11), 0xFFFF);
  }
}

INSTANTIATE_TEST_SUITE_P(Points, TouchMark, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
