// The scenario language's newer commands as the parser takes them (forms,
// their errors, two-word commands), `include` with its relative names and its
// cycle guard, picture comparison, and the JUnit report's escaping.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/front/junit_report.h"
#include "sim/front/picture_steps.h"
#include "sim/front/scenario.h"
#include "support/scratch_dir.h"

namespace {

using qor::sim::Scenario;
using qor::sim::ScenarioError;

// One script and the start of the error it must raise. The match is on a prefix, so a message may
// stop before text that the test does not want to pin down, such as the list of commands after
// "expect takes".
struct ParseCase {
  const char* script;
  const char* message;  // nullptr: parses
};

constexpr ParseCase kParseCases[] = {
    {"until console /a b/ timeout 5s\nexpect console /x\"y#z/\nexpect pin PC6 low\nuntil pin PG15 high\n", nullptr},
    {"expect screenshot a.png tolerance 4 allow 10\nexpect screenshot b.png allow 1\n", nullptr},
    {"expect pixel 0 0 ff00Aa\nexpect region 1 2 3 4 0123456789abcdef\nexpect region 1 2 3 4 r.png\n", nullptr},
    {"type \"help\\r\\n\"\ndrag 1 2 300 400 for 1s\n", nullptr},
    {"until console /never closed\n", "t.scn:1: unterminated /pattern/"},
    {"until console /(/\n", "t.scn:1: bad pattern /(/: "},
    {"until console /a/ after 5s\n", "t.scn:1: expected: until console \"TEXT\"|/PATTERN/ [timeout DURATION]"},
    {"expect console text\n", "t.scn:1: expected: expect console \"TEXT\"|/PATTERN/"},
    {"expect colour red\n", "t.scn:1: unknown command 'expect colour' (expect takes "},
    {"until \"console\" \"x\"\n", "t.scn:1: unknown command 'until console' (until takes "},
    {"expect\n", "t.scn:1: unknown command 'expect' (expect takes "},
    {"until pin PH1 high\n", "t.scn:1: unknown pin 'PH1' (PA0 to PG15)"},
    {"until pin PA16 high\n", "t.scn:1: unknown pin 'PA16' (PA0 to PG15)"},
    {"expect pin PA01 high\n", "t.scn:1: unknown pin 'PA01' (PA0 to PG15)"},
    {"expect pin PA1 up\n", "t.scn:1: pin level 'up': high or low"},
    {"expect pin PA1 high now\n", "t.scn:1: expected: expect pin NAME high|low"},
    {"expect pixel 1 2 FF00\n", "t.scn:1: bad colour 'FF00' (six hex digits, RRGGBB)"},
    {"expect pixel 1 -2 FF0000\n", "t.scn:1: bad coordinate '-2' (0 to 4095)"},
    {"expect region 0 0 0 4 r.png\n", "t.scn:1: expect region: the region is empty"},
    {"expect region 0 0 4 4 r.bmp\n", "t.scn:1: 'r.bmp': a picture (.png) or a hash of 16 hex digits"},
    {"expect screenshot a.bmp\n", "t.scn:1: 'a.bmp': the picture's name must end in .png"},
    {"expect screenshot a.png tolerance 256\n", "t.scn:1: bad tolerance '256' (0 to 255)"},
    {"expect screenshot a.png tolerance 1 tolerance 2\n",
     "t.scn:1: expected: expect screenshot FILE.png [tolerance N] [allow M]"},
    {"type hello\n", "t.scn:1: expected: type \"TEXT\""},
    {"type \"\"\n", "t.scn:1: type: the text is empty"},
    {"drag 1 2 3 4\n", "t.scn:1: expected: drag X1 Y1 X2 Y2 for DURATION"},
    {"drag 1 2 3 4 for 0ms\n", "t.scn:1: drag: the duration must be above 0"},
    {"include\n", "t.scn:1: expected: include FILE"},
};

TEST(ScenarioLanguage, FormsAndTheirErrors) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.script);
    try {
      Scenario::parse(c.script, "t.scn");
      // Reached only when nothing was thrown, which is right only for a case without a message.
      EXPECT_EQ(c.message, nullptr) << "parsed";
    } catch (const ScenarioError& error) {
      // This must be an ASSERT: starts_with() on a null pointer would be undefined. It leaves the
      // whole test, so an unexpected error also skips the cases after it.
      ASSERT_NE(c.message, nullptr) << error.message;
      EXPECT_TRUE(error.message.starts_with(c.message)) << error.message;
    }
  }
}

TEST(ScenarioLanguage, StepsKnowTheirCommandAndGoldenPicturesAreBesideTheScenario) {
  Scenario scenario =
      Scenario::parse("expect pixel 1 1 000000\nexpect region 0 0 2 2 g/r.png\nfault i2c release\n", "dir/t.scn");
  ASSERT_EQ(scenario.steps().size(), 3u);
  // The command keeps both words of a two-word command and none of its arguments: "fault i2c
  // release" is known as "fault i2c".
  EXPECT_EQ(scenario.steps()[0]->command, "expect pixel");
  EXPECT_EQ(scenario.steps()[1]->command, "expect region");
  // The picture's name is joined to the folder of the scenario, not to the working directory:
  // g/r.png named in dir/t.scn gives dir/g/r.png.
  EXPECT_EQ(scenario.steps()[1]->golden, "dir/g/r.png");
  EXPECT_EQ(scenario.steps()[2]->command, "fault i2c");
}

class Include : public testing::Test {
 protected:
  // Creates the folders in the name first, as an ofstream does not. The stream is a temporary, so
  // the file is flushed and closed at the end of the statement, before a test reads it back.
  void write(const std::string& name, const std::string& text) {
    const std::filesystem::path path = dir_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  qor::test::ScratchDir dir_{"include"};
};

TEST_F(Include, FilesAreRelativeToTheIncludingFileAndKeepTheirLines) {
  write("top.scn", "run 1ms\ninclude parts/a.scn\nrun 3ms\n");
  // The name b.scn is looked up in parts/, the folder of the file that includes it, not beside
  // top.scn. Including it twice in a row is no cycle, because the first inclusion has ended before
  // the second begins.
  write("parts/a.scn", "# a part\ninclude b.scn\nrun 2ms\ninclude b.scn\n");
  write("parts/b.scn", "press step\n");
  std::string text, error;
  ASSERT_TRUE(qor::sim::read_scenario_file(path("top.scn"), text, error)) << error;
  Scenario scenario = Scenario::parse(text, path("top.scn"));
  std::vector<std::string> where;
  for (const auto& step : scenario.steps()) where.push_back(step->where.substr(dir_.path().string().size() + 1));
  const std::vector<std::string> expected = {"top.scn:1", "parts/b.scn:1", "parts/a.scn:3", "parts/b.scn:1",
                                             "top.scn:3"};
  EXPECT_EQ(where, expected);
  EXPECT_EQ(scenario.included().size(), 3u);
}

TEST_F(Include, ACycleAndAMissingFileAreNamed) {
  write("a.scn", "include sub/b.scn\n");
  // The cycle closes through another spelling, ../a.scn seen from sub/, so comparing names as
  // written would miss it. The error is placed at the include that closes the loop, not at the one
  // that opened it.
  write("sub/b.scn", "run 1ms\ninclude ../a.scn\n");
  write("c.scn", "include nowhere.scn\n");
  const struct {
    const char* file;
    const char* message;  // after the folder
  } cases[] = {
      {"a.scn", "sub/b.scn:2: include ../a.scn: the file includes itself"},
      {"c.scn", "c.scn:1: include: cannot read scenario "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string text, error;
    // The top file is readable in both cases. Includes are followed by Scenario::parse, so that is
    // where the errors must come from.
    ASSERT_TRUE(qor::sim::read_scenario_file(path(c.file), text, error)) << error;
    try {
      Scenario::parse(text, path(c.file));
      ADD_FAILURE() << "parsed";
    } catch (const ScenarioError& bad) {
      // Each message starts with a file name, so path() turns it into the full text by putting the
      // scratch folder in front.
      EXPECT_TRUE(bad.message.starts_with(path(c.message))) << bad.message;
    }
  }
}

TEST(ComparePictures, ToleranceIsPerChannelAndTheFirstDifferenceIsRowByRow) {
  // 3 x 2, against a reference of all 100s.
  const std::vector<std::uint8_t> expected(18, 100);
  std::vector<std::uint8_t> actual(18, 100);
  // Three bytes per pixel and three pixels per row: (1, 1) is pixel 1 * 3 + 1 = 4, and (2, 0) is
  // pixel 2.
  actual[3 * 4 + 2] = 104;  // (1, 1), blue +4
  actual[3 * 2 + 0] = 97;   // (2, 0), red -3
  const qor::sim::PictureView a{actual.data(), 3, 2, 3}, e{expected.data(), 3, 2, 3};
  // With tolerance 0 both pixels differ, and (2, 0) comes first because row 0 is scanned before
  // row 1. A difference equal to the tolerance is accepted: 3 clears the red pixel, 4 clears the
  // blue one too, and with none left the position is -1, -1.
  const struct {
    int tolerance;
    std::uint64_t pixels;
    int first_x, first_y;
  } cases[] = {{0, 2, 2, 0}, {3, 1, 1, 1}, {4, 0, -1, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tolerance);
    std::vector<std::uint8_t> diff;
    const qor::sim::PictureDifference d = qor::sim::compare_pictures(a, e, c.tolerance, &diff);
    EXPECT_EQ(d.pixels, c.pixels);
    EXPECT_EQ(d.first_x, c.first_x);
    EXPECT_EQ(d.first_y, c.first_y);
    ASSERT_EQ(diff.size(), 18u);
    // Pixel (1, 1) is off by 4, so it is marked for tolerances 0 and 3. At 4 it matches and is
    // drawn dimmed to a quarter, 100 >> 2 = 25. The diff picture is filled even when nothing
    // differs.
    EXPECT_EQ(diff[3 * 4], c.tolerance < 4 ? 0xFF : 100 >> 2);  // a differing pixel is red
  }
}

TEST(ComparePictures, ARegionIsComparedAndHashedThroughItsStride) {
  // A 4 x 2 picture whose right half is the 2 x 2 region.
  std::vector<std::uint8_t> whole(24, 0);
  for (std::size_t y = 0; y < 2; ++y)
    for (std::size_t x = 2; x < 4; ++x) whole[(y * 4 + x) * 3] = 0xAB;
  const std::vector<std::uint8_t> region = {0xAB, 0, 0, 0xAB, 0, 0, 0xAB, 0, 0, 0xAB, 0, 0};
  // The last number is the stride in pixels. The region starts two pixels in, at byte 6, and its
  // second row is 4 * 3 = 12 bytes further on. Ignoring the stride would read that row from byte
  // 12, the black pixel (0, 1).
  const qor::sim::PictureView in_whole{whole.data() + 6, 2, 2, 4}, alone{region.data(), 2, 2, 2};
  EXPECT_EQ(qor::sim::compare_pictures(in_whole, alone, 0, nullptr).pixels, 0u);
  EXPECT_EQ(qor::sim::picture_hash(in_whole), qor::sim::picture_hash(alone));
  // The black left half has the same size and stride as the region, so a hash that took in only
  // the dimensions would fail here.
  const qor::sim::PictureView left{whole.data(), 2, 2, 4};
  EXPECT_NE(qor::sim::picture_hash(left), qor::sim::picture_hash(alone));
}

TEST(JunitReport, CountsOutcomesAndEscapesWhatXmlCannotCarry) {
  using Outcome = qor::sim::JunitCase::Outcome;
  std::vector<qor::sim::JunitCase> cases(3);
  // The outcome is left at its default, which must count among the tests but as neither a failure
  // nor an error.
  cases[0].name = "a&b<c>.scn";
  cases[1].name = "b.scn";
  cases[1].outcome = Outcome::kFailure;
  cases[1].type = "until console";
  cases[1].message = "b.scn:2: until console \"x\": not seen";
  cases[2].name = "c.scn";
  cases[2].outcome = Outcome::kError;
  cases[2].type = "timeout";
  // Eight bytes: "ok", CR, LF, a control byte, a valid two-byte UTF-8 character and 0xFF, which
  // UTF-8 never uses. The CR needs a character reference because an XML reader turns a raw CR LF
  // into a plain LF.
  cases[2].system_out = std::string("ok\r\n\x01\xC3\xA9\xFF", 8);
  const std::string xml = qor::sim::junit_xml("qor-sim", cases);
  EXPECT_NE(xml.find("<testsuites tests=\"3\" failures=\"1\" errors=\"1\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("name=\"a&amp;b&lt;c&gt;.scn\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<failure message=\"b.scn:2: until console &quot;x&quot;: not seen\" type=\"until console\">"),
            std::string::npos)
      << xml;
  // An empty message still gets its attribute, and an error has its own element, apart from the
  // failure above.
  EXPECT_NE(xml.find("<error message=\"\" type=\"timeout\">"), std::string::npos) << xml;
  // CR as a reference, a control byte and a byte that is not UTF-8 as \xHH, UTF-8 as it is.
  EXPECT_NE(xml.find("<system-out>ok&#13;\n\\x01\xC3\xA9\\xff</system-out>"), std::string::npos) << xml;
}

}  // namespace
