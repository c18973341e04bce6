// The window's options on qor-sim's command line.

#include <gtest/gtest.h>

#include "sim/front/options.h"

namespace qor::sim {
namespace {

// Checks how the command line parser treats the window's options, one table row per test. A row's
// arguments go through parse_options as a main-style argument array, and the result is compared
// with the row's expected fields. A row that should parse has its options compared; a row that
// should fail has only its error text compared.
struct Case {
  const char* name;
  std::vector<std::string> args;
  bool ok;
  bool window;
  bool realtime;
  // Empty means the option stays unset after parsing, not that some default is filled in.
  std::optional<int> scale;
  // Compared only when ok is false, and then as the whole text.
  const char* error;
  std::optional<WindowLayout> layout;
};

// The scale rows sit on both sides of the range: 16 parses, 0 and 17 do not, and "2x" shows that a
// leading digit is not enough. Rows with --window last show that its absence can be judged only
// once all arguments are read.
const Case kCases[] = {
    {"WindowImpliesRealtime", {"--window"}, true, true, true, std::nullopt, "", std::nullopt},
    {"ScaleSet", {"--window", "--scale", "3"}, true, true, true, 3, "", std::nullopt},
    {"ScaleLargest", {"--scale", "16", "--window"}, true, true, true, 16, "", std::nullopt},
    {"ScaleZero",
     {"--window", "--scale", "0"},
     false,
     false,
     false,
     std::nullopt,
     "--scale: '0' is not a whole number from 1 to 16",
     std::nullopt},
    {"ScaleTooLarge",
     {"--window", "--scale", "17"},
     false,
     false,
     false,
     std::nullopt,
     "--scale: '17' is not a whole number from 1 to 16",
     std::nullopt},
    {"ScaleNotANumber",
     {"--window", "--scale", "2x"},
     false,
     false,
     false,
     std::nullopt,
     "--scale: '2x' is not a whole number from 1 to 16",
     std::nullopt},
    {"ScaleNegative",
     {"--window", "--scale", "-1"},
     false,
     false,
     false,
     std::nullopt,
     "--scale: '-1' is not a whole number from 1 to 16",
     std::nullopt},
    {"ScaleWithoutValue",
     {"--window", "--scale"},
     false,
     false,
     false,
     std::nullopt,
     "--scale needs a value",
     std::nullopt},
    {"ScaleWithoutWindow",
     {"--scale", "2"},
     false,
     false,
     false,
     std::nullopt,
     "--scale works only with --window",
     std::nullopt},
    {"RealtimeAloneHasNoWindow", {"--realtime"}, true, false, true, std::nullopt, "", std::nullopt},
    {"LayoutPanel", {"--window", "--window-layout", "panel"}, true, true, true, std::nullopt, "", WindowLayout::kPanel},
    {"LayoutBoard", {"--window-layout", "board", "--window"}, true, true, true, std::nullopt, "", WindowLayout::kBoard},
    {"LayoutUnknown",
     {"--window", "--window-layout", "full"},
     false,
     false,
     false,
     std::nullopt,
     "--window-layout full: expected board or panel",
     std::nullopt},
    {"LayoutWithoutValue",
     {"--window", "--window-layout"},
     false,
     false,
     false,
     std::nullopt,
     "--window-layout needs a value",
     std::nullopt},
    {"LayoutWithoutWindow",
     {"--window-layout", "panel"},
     false,
     false,
     false,
     std::nullopt,
     "--window-layout works only with --window",
     std::nullopt},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Case's namespace;
// failures then print the row's name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WindowOptions : public ::testing::TestWithParam<Case> {};

TEST_P(WindowOptions, Parse) {
  const Case& c = GetParam();
  std::vector<std::string> args = {"qor-sim"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  argv.reserve(args.size());
  // The pointers refer into the strings of args, so args must be complete before this loop and
  // outlive the parse.
  for (std::string& a : args) argv.push_back(a.data());
  Options options;
  std::string error;
  // A mismatch ends the test here, so the checks below can rely on c.ok being the parser's real
  // result.
  ASSERT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), options, error), c.ok) << error;
  if (!c.ok) {
    EXPECT_EQ(error, c.error);
    return;
  }
  EXPECT_EQ(options.window, c.window);
  EXPECT_EQ(options.realtime, c.realtime);
  EXPECT_EQ(options.scale, c.scale);
  EXPECT_EQ(options.window_layout, c.layout);
}

// The row's name becomes the test's suffix, as in All/WindowOptions.Parse/ScaleZero, so names must
// be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(All, WindowOptions, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace qor::sim
