// The scenario language's checks and the run-level options through qor-sim:
// picture checks against goldens taken with `screenshot`, pins, `type`,
// `drag`, `include`, and the JUnit report, stats result, time-outs,
// --fail-on-warning, --quiet, progress and --version.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "sim/front/picture_steps.h"
#include "sim/front/png_writer.h"
#include "support/qor_sim_run.h"

namespace {

namespace fs = std::filesystem;
using qor::test::read_all;
using qor::test::run_qor_sim;

// Step 1 is on the panel once its console line has come.
constexpr const char* kStepOne = "until console \"key value 1 \\r\\n\" timeout 10s\n";
constexpr const char* kStepTwo = "press step\nuntil console \"key value 2 \\r\\n\"\n";

// Three bytes a pixel, red first, row after row with no padding between rows.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  // Gives six upper-case hex digits, the form the picture checks print, so the result can be put
  // straight into a scenario or compared with a message. The position is not checked: x and y must
  // lie inside the picture.
  std::string colour(int x, int y) const {
    const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 3;
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X%02X", p[0], p[1], p[2]);
    return text;
  }
};

// A file that cannot be read marks the test as failed but does not stop it, because the fatal
// ASSERT macros need a function that returns void. The caller then goes on with whatever was
// filled in.
Picture read_picture(const fs::path& path) {
  Picture picture;
  std::string error;
  EXPECT_TRUE(qor::sim::read_png(path.string(), picture.width, picture.height, picture.rgb, error)) << error;
  return picture;
}

// The golden pictures of step 1, taken once by `screenshot` for the whole suite.
class PictureChecks : public testing::Test {
 protected:
  // One run takes both pictures, so the tests compare against the same pair. dir_ is set after the
  // exit code has been checked; if the run fails it stays empty and golden() has no folder to
  // point into.
  static void SetUpTestSuite() {
    const auto run = run_qor_sim(QOR_SIM_PATH,
                                 std::string(kStepOne) + "screenshot step1.png\n" + kStepTwo + "screenshot step2.png\n",
                                 "", "goldens");
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    dir_ = run.dir;
  }
  // Also used for pictures the tests write themselves, such as shifted.png and region.png, which
  // land beside the goldens. New names must not clash with step1.png or step2.png.
  static std::string golden(const char* name) { return (dir_ / name).string(); }
  static inline fs::path dir_;
};

TEST_F(PictureChecks, AScreenshotMatchesItsGoldenAndAChangedPanelFails) {
  const auto pass = run_qor_sim(QOR_SIM_PATH, std::string(kStepOne) + "expect screenshot " + golden("step1.png") + "\n",
                                "", "shot-pass");
  EXPECT_EQ(pass.exit_code, 0) << pass.errors;
  // The actual picture is written for a failed check, so a passing one must leave none behind.
  EXPECT_FALSE(fs::exists(pass.dir / "step1.actual.png"));

  const auto fail =
      run_qor_sim(QOR_SIM_PATH, std::string(kStepOne) + kStepTwo + "expect screenshot " + golden("step1.png") + "\n",
                  "", "shot-fail");
  ASSERT_EQ(fail.exit_code, 1);
  // The groups are the number of differing pixels, x, y, the expected colour and the colour found.
  // The later checks read them by these numbers, so a new group in front would shift them all.
  const std::regex reason(
      "scenario.txt:4: expect screenshot .*step1.png: ([0-9]+) pixels differ; the first at "
      "\\(([0-9]+), ([0-9]+)\\): expected ([0-9A-F]{6}), got ([0-9A-F]{6}) \\(tolerance 0, 0 "
      "allowed\\); wrote step1.actual.png and step1.diff.png");
  std::smatch m;
  // The matches refer into fail.errors, so that string has to live as long as m is used.
  ASSERT_TRUE(std::regex_search(fail.errors, m, reason)) << fail.errors;
  // The actual picture is what `screenshot` saved at step 2; the named pixel differs there.
  const Picture one = read_picture(golden("step1.png")), two = read_picture(golden("step2.png"));
  const Picture actual = read_picture(fail.dir / "step1.actual.png");
  // Two separate runs are compared here, so this also relies on the firmware drawing step 2 the
  // same way in both.
  EXPECT_EQ(actual.rgb, two.rgb);
  const int x = std::stoi(m[2]), y = std::stoi(m[3]);
  EXPECT_EQ(m[4], one.colour(x, y));
  EXPECT_EQ(m[5], two.colour(x, y));
  // No pixel before it (row by row) differs.
  const std::size_t first = (static_cast<std::size_t>(y) * static_cast<std::size_t>(one.width) + x) * 3;
  // `first` is a byte offset, hence the factor 3: the pixel (266, 160) of a picture 800 wide would
  // start at byte (160 * 800 + 266) * 3 = 384798. The bytes before it must be equal in both
  // goldens.
  EXPECT_TRUE(std::equal(one.rgb.begin(), one.rgb.begin() + static_cast<std::ptrdiff_t>(first), two.rgb.begin()));
  const Picture diff = read_picture(fail.dir / "step1.diff.png");
  // The difference picture shows the differing pixel in pure red.
  EXPECT_EQ(diff.colour(x, y), "FF0000");

  // Allowing exactly that many pixels passes; one fewer does not.
  const std::string differing = m[1];
  const std::string body = std::string(kStepOne) + kStepTwo + "expect screenshot " + golden("step1.png");
  const auto allowed = run_qor_sim(QOR_SIM_PATH, body + " allow " + differing + "\n", "", "shot-allowed");
  EXPECT_EQ(allowed.exit_code, 0) << allowed.errors;
  // Shows that the limit is inclusive. The count is at least 1 here because the check above failed
  // on it, so subtracting 1 cannot wrap.
  const auto short_by_one =
      run_qor_sim(QOR_SIM_PATH, body + " allow " + std::to_string(std::stoull(differing) - 1) + "\n", "", "shot-short");
  EXPECT_EQ(short_by_one.exit_code, 1) << short_by_one.errors;
}

TEST_F(PictureChecks, ToleranceIsPerChannel) {
  // A golden one step brighter in red everywhere: tolerance 1 takes it, 0 does not.
  Picture shifted = read_picture(golden("step1.png"));
  // Steps over the red bytes alone. A red of 255 goes down to 254, since adding 1 would wrap to 0
  // in a byte and make the distance 255 instead of 1.
  for (std::size_t i = 0; i < shifted.rgb.size(); i += 3)
    shifted.rgb[i] = shifted.rgb[i] == 255 ? 254 : shifted.rgb[i] + 1;
  std::string error;
  ASSERT_TRUE(qor::sim::write_png(golden("shifted.png"), shifted.width, shifted.height, shifted.rgb, error)) << error;
  const std::string body = std::string(kStepOne) + "expect screenshot " + golden("shifted.png");
  EXPECT_EQ(run_qor_sim(QOR_SIM_PATH, body + " tolerance 1\n", "", "tolerance-1").exit_code, 0);
  const auto strict = run_qor_sim(QOR_SIM_PATH, body + "\n", "", "tolerance-0");
  EXPECT_EQ(strict.exit_code, 1);
  // With red changed in every pixel the count is the whole panel, 800 * 480 = 384000, and the
  // first difference has to be the top left corner.
  EXPECT_NE(strict.errors.find(std::to_string(shifted.width * shifted.height) + " pixels differ; the first at (0, 0)"),
            std::string::npos)
      << strict.errors;
}

TEST_F(PictureChecks, PixelsAndRegionsAgainstColoursPicturesAndHashes) {
  const Picture one = read_picture(golden("step1.png"));
  // A region of the golden on its own, and its hash.
  const int rx = 250, ry = 150, rw = 40, rh = 30;
  Picture region{rw, rh, {}};
  for (int y = 0; y < rh; ++y) {
    // Offsets are in bytes: the first row starts at (150 * 800 + 250) * 3 = 360750 and is 40 * 3 =
    // 120 bytes long. Thirty rows give 3600 bytes.
    const auto row = one.rgb.begin() + ((ry + y) * one.width + rx) * 3;
    region.rgb.insert(region.rgb.end(), row, row + rw * 3);
  }
  std::string error;
  ASSERT_TRUE(qor::sim::write_png(golden("region.png"), rw, rh, region.rgb, error)) << error;
  char hash[20];
  // Sixteen digits with leading zeros, because the scenario and the message both carry the hash as
  // text, and a shorter form would not match.
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(qor::sim::picture_hash({region.rgb.data(), rw, rh, rw})));
  // Ends in a space so that a file name or a hash can follow directly.
  const std::string at =
      std::to_string(rx) + " " + std::to_string(ry) + " " + std::to_string(rw) + " " + std::to_string(rh) + " ";
  // A region's picture may have the region's own size or be a whole screenshot, from which the
  // same rectangle is taken; 40 x 30 for a region of 20 x 20 is neither. Differences are named in
  // panel coordinates: (266, 160) is 16 right and 10 down from the region's corner at (250, 150).
  // Columns run from 0 to 799, so 800 is the first one outside.
  const struct {
    const char* name;
    std::string check;
    int exit_code;
    std::string message;
  } cases[] = {
      {"pixel", "expect pixel 300 170 " + one.colour(300, 170), 0, ""},
      {"wrong pixel", "expect pixel 0 0 123456", 1, "expect pixel 0 0: expected 123456, got " + one.colour(0, 0)},
      {"pixel off the panel", "expect pixel 800 0 000000", 1, "expect pixel 800 0: outside the 800 x 480 panel"},
      {"region picture", "expect region " + at + golden("region.png"), 0, ""},
      {"region of a screenshot", "expect region " + at + golden("step1.png"), 0, ""},
      {"region hash", "expect region " + at + hash, 0, ""},
      {"wrong hash", "expect region " + at + "0123456789abcdef", 1, std::string(": its hash is ") + hash},
      {"region of another screenshot", "expect region " + at + golden("step2.png"), 1,
       "pixels differ; the first at (266, 160)"},
      {"region size", "expect region 0 0 20 20 " + golden("region.png"), 1, "the picture is 40 x 30, neither"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_qor_sim(QOR_SIM_PATH, std::string(kStepOne) + c.check + "\n", "", "check");
    EXPECT_EQ(run.exit_code, c.exit_code) << run.errors;
    // An empty message is found in whatever was printed, so for the passing cases the exit code is
    // what counts.
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
  }
}

TEST_F(PictureChecks, AMissingGoldenStopsTheRunBeforeItStarts) {
  const auto run =
      run_qor_sim(QOR_SIM_PATH, std::string("run 1s\nexpect screenshot ") + golden("none.png") + "\n", "", "no-golden");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.errors.find("scenario.txt:2: "), std::string::npos) << run.errors;
  EXPECT_EQ(run.console_text, "");  // the firmware never ran
}

// The display module's reset pulse on PB5 and its busy line PC6.
TEST(Pins, WaitsAndChecksFollowTheBoardsPins) {
  // Three waits are needed to reach the end of the pulse: the line first rises, then falls, then
  // rises again at 0.021494 s. The second case adds its 5 ms time-out to that and stops at
  // 0.026494 s. In the last case the busy line is already held low, so the wait takes no time and
  // the clock stays at 1 s.
  const struct {
    const char* name;
    const char* scenario;
    int exit_code;
    const char* reason;        // in stderr
    const char* virtual_time;  // in the statistics, "" not checked
  } cases[] = {
      {"the reset pulse's end", "until pin PB5 high\nuntil pin PB5 low\nuntil pin PB5 high\nexpect pin PB5 high\n", 0,
       "", "0.021494"},
      {"a level not reached",
       "until pin PB5 high\nuntil pin PB5 low\nuntil pin PB5 high\nuntil pin PB5 low timeout 5ms\n", 1,
       "scenario.txt:4: until pin PB5 low: not reached within the time-out", "0.026494"},
      {"a check that fails", "run 1s\nexpect pin PC6 low\n", 1, "scenario.txt:2: expect pin PC6 low: it is high", ""},
      {"a held busy line", "run 1s\nfault display busy-stuck\nuntil pin PC6 low timeout 1ms\nexpect pin PC6 low\n", 0,
       "", "1.000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path stats = qor::test::run_directory("pins-stats.json");
    const auto run = run_qor_sim(QOR_SIM_PATH, c.scenario, "--stats '" + stats.string() + "'", "pins");
    EXPECT_EQ(run.exit_code, c.exit_code) << run.errors;
    EXPECT_NE(run.errors.find(c.reason), std::string::npos) << run.errors;
    // Tests the first character, so an empty string skips the check.
    if (*c.virtual_time != 0) {
      EXPECT_NE(read_all(stats).find(std::string("\"virtual_time_s\": ") + c.virtual_time), std::string::npos)
          << read_all(stats);
    }
  }
}

// Ten bytes at 115200 baud, 8N1, take ten frames of 86.8 us.
TEST(Type, TakesTheTimeOfItsBytesOnTheLine) {
  const fs::path path = qor::test::run_directory("type-stats.json");
  const auto run =
      run_qor_sim(QOR_SIM_PATH, "run 1s\ntype \"012345678\\n\"\n", "--stats '" + path.string() + "'", "type");
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  const std::string stats = read_all(path);
  // The command holds the scenario until the last byte has passed: 100 bits at 115200 baud are 868
  // us, added to the second already run. If it returned at once the time would still read
  // 1.000000.
  EXPECT_NE(stats.find("\"virtual_time_s\": 1.000868"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"bytes_received\": 10,"), std::string::npos) << stats;
}

// An interactive run hands stdin to the same receiver.
TEST(Type, AnInteractiveRunFeedsStdinToTheReceiver) {
  const fs::path dir = qor::test::run_directory("stdin");
  fs::create_directories(dir);
  std::ofstream(dir / "wait.scn") << "run 300ms\n";
  // Started by hand because the input comes through a pipe. The shell's printf turns the escapes
  // into CR and LF, which makes 7 bytes. With --realtime the 300 ms pass on the wall clock, which
  // gives the input time to arrive. The status of a pipeline is that of its last command, here the
  // simulator.
  const std::string command = "printf 'hello\\r\\n' | '" + std::string(QOR_SIM_PATH) + "' --realtime --quiet --out '" +
                              dir.string() + "' --stats '" + (dir / "s.json").string() + "' '" +
                              (dir / "wait.scn").string() + "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string stats = read_all(dir / "s.json");
  EXPECT_NE(stats.find("\"bytes_received\": 7,"), std::string::npos) << stats;
}

// In touch mode every point the firmware reads is marked on the console: a
// drag's points lie on its line, in order.
TEST(Drag, TheFingerMovesAlongTheLine) {
  const auto run = run_qor_sim(QOR_SIM_PATH,
                               "until console \"Run APP\"\nrun 7.5s\npress mode\n"
                               "until console \"x = 200 y = 200\" timeout 2s\n"
                               "drag 100 100 300 140 for 200ms\nrun 100ms\n",
                               "", "drag");
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  const std::regex point("x = ([0-9]+) y = ([0-9]+)");
  std::vector<std::pair<int, int>> points;
  for (std::sregex_iterator i(run.console_text.begin(), run.console_text.end(), point), end; i != end; ++i) {
    points.emplace_back(std::stoi((*i)[1]), std::stoi((*i)[2]));
  }
  // Counted before the start point is dropped, so at least four points of the drag itself remain.
  ASSERT_GE(points.size(), 5u);
  points.erase(points.begin());  // the start point of touch mode
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto [x, y] = points[i];
    // The line rises 40 over 200, one in five: x = 150 gives y = 110. The division drops the
    // remainder, so x = 203 gives 120.
    EXPECT_EQ(y, 100 + (x - 100) / 5) << x;
    if (i > 0) {
      // Strictly greater, so a point reported twice fails as well as one out of order.
      EXPECT_GT(x, points[i - 1].first);
    }
  }
  // The firmware samples the finger at its own pace and need not catch the two ends, so 150 of the
  // 200 pixels are enough.
  EXPECT_GE(points.back().first - points.front().first, 150);
}

TEST(Include, AnIncludedFilesFailureNamesItsOwnLine) {
  const fs::path dir = qor::test::run_directory("include");
  fs::create_directories(dir / "parts");
  // The run below has the same name as this folder, so parts/boot.scn lies beside its
  // scenario.txt.
  std::ofstream(dir / "parts" / "boot.scn")
      << "# start-up\nuntil console \"Run APP\"\nuntil console \"never\" timeout 1ms\n";
  const auto run =
      run_qor_sim(QOR_SIM_PATH, "include parts/boot.scn\n", "--junit '" + (dir / "j.xml").string() + "'", "include");
  EXPECT_EQ(run.exit_code, 1);
  const std::string junit = read_all(dir / "j.xml");
  EXPECT_NE(junit.find("message=\"" + (dir / "parts" / "boot.scn").string() +
                       ":3: until console &quot;never&quot;: not seen within the time-out\" type=\"until console\""),
            std::string::npos)
      << junit;
}

// Whether python's XML parser takes the file: CI servers read it.
bool well_formed(const fs::path& xml) {
  // The path goes in as an argument, not as part of the Python code. A parse error ends Python
  // with a nonzero status, and so does a missing file; a machine without python3 gives false too.
  const std::string command =
      "python3 -c 'import sys, xml.dom.minidom as m; m.parse(sys.argv[1])' '" + xml.string() + "'";
  return std::system(command.c_str()) == 0;
}

TEST(RunReport, JunitAndStatsGiveTheResultAndTheFailingStep) {
  // A failed check or a warning is reported as a failure, a time-out as an error, yet all three
  // exit with 1. After --timeout comes the virtual limit and, behind a comma, the wall limit: 2000
  // s lies beyond the 1000 s scenario, so the 200 ms of wall time must end that run. A scenario
  // that cannot be parsed exits with 2 and still leaves a JUnit report.
  const struct {
    const char* name;
    const char* scenario;
    const char* extra;
    int exit_code;
    const char* junit;  // a part of the report
    const char* stats;  // a part of the statistics, "" for no statistics (a run that did not start)
  } cases[] = {
      {"passed", "until console \"Run APP\"\n", "", 0, "<testsuites tests=\"1\" failures=\"0\" errors=\"0\"",
       "\"result\": \"passed\",\n  \"reason\": \"\",\n  \"failing_step\": null,"},
      {"failed", "run 10ms\nexpect console /key value/\n", "", 1,
       "scenario.txt:2: expect console /key value/: not in the console output\" type=\"expect console\">",
       "scenario.txt:2\", \"command\": \"expect console\", \"reason\": \"expect console /key value/: not in the "
       "console output\"},"},
      {"virtual time-out", "run 10s\n", "--timeout 1500ms", 1,
       "<error message=\"--timeout: the run took more than 1.5 s of virtual time\" type=\"timeout\">",
       "\"result\": \"error\",\n  \"reason\": \"--timeout: the run took more than 1.5 s of virtual time\",\n  "
       "\"failing_step\": null,\n  \"virtual_time_s\": 1.500000,"},
      {"wall time-out", "run 1000s\n", "--timeout 2000s,200ms", 1,
       "<error message=\"--timeout: the run took more than 0.2 s of wall time\" type=\"timeout\">",
       "\"result\": \"error\""},
      {"a warning", "run 8s\nfault i2c stuck-low\nrun 100ms\n", "--fail-on-warning", 1,
       "<failure message=\"1 board warning (--fail-on-warning), the first: [    8.000000] gpiob: PB11 contention",
       "\"result\": \"failed\""},
      {"a warning allowed", "run 8s\nfault i2c stuck-low\nrun 100ms\n", "", 0, "failures=\"0\" errors=\"0\"",
       "\"result\": \"passed\""},
      {"a bad scenario", "run 1s\njump\n", "", 2, "scenario.txt:2: unknown command 'jump'\" type=\"setup\">", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = qor::test::run_directory("report");
    fs::create_directories(dir);
    // The cases share one folder. Without this a run that wrote no report could be judged by the
    // one before it.
    fs::remove(dir / "j.xml");
    fs::remove(dir / "s.json");
    const std::string files = "--junit '" + (dir / "j.xml").string() + "' --stats '" + (dir / "s.json").string() + "' ";
    const auto run = run_qor_sim(QOR_SIM_PATH, c.scenario, files + c.extra, "report");
    EXPECT_EQ(run.exit_code, c.exit_code) << run.errors;
    const std::string junit = read_all(dir / "j.xml");
    EXPECT_NE(junit.find(c.junit), std::string::npos) << junit;
    EXPECT_NE(junit.find("name=\"" + (dir / "scenario.txt").string() + "\""), std::string::npos) << junit;
    EXPECT_TRUE(well_formed(dir / "j.xml")) << junit;
    if (*c.stats != 0) {
      const std::string stats = read_all(dir / "s.json");
      EXPECT_NE(stats.find(c.stats), std::string::npos) << stats;
    }
  }
}

TEST(RunOptions, BadValuesAreNamed) {
  // The value "5s," has an empty wall part, so the message quotes both the empty piece and the
  // whole value.
  const struct {
    const char* extra;
    const char* message;
  } cases[] = {
      {"--timeout 0s", "qor-sim: --timeout 0s: the virtual time must be above 0"},
      {"--timeout 5s,", "qor-sim: --timeout: bad duration '' (a number with s, ms or us) in '5s,'"},
      {"--timeout soon", "qor-sim: --timeout: bad duration 'soon'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const auto run = run_qor_sim(QOR_SIM_PATH, "run 1ms\n", c.extra, "options");
    EXPECT_EQ(run.exit_code, 2);
    // Searching backwards from position 0 can match only at the start, so the message must be the
    // first thing on stderr.
    EXPECT_EQ(run.errors.rfind(c.message, 0), 0u) << run.errors;
  }
}

TEST(RunOptions, QuietKeepsTheBoardsDiagnosticsOffStderrButNotTheResult) {
  const char* scenario = "run 8s\nfault i2c stuck-low\nrun 10ms\nexpect console \"never\"\n";
  const auto loud = run_qor_sim(QOR_SIM_PATH, scenario, "", "loud");
  const auto quiet = run_qor_sim(QOR_SIM_PATH, scenario, "--quiet", "quiet");
  // The loud run has to show both diagnostics, or their absence from the quiet run would prove
  // nothing.
  EXPECT_NE(loud.errors.find("display reset line PB5"), std::string::npos) << loud.errors;
  EXPECT_NE(loud.errors.find("PB11 contention"), std::string::npos) << loud.errors;
  // One line: the run's result.
  EXPECT_TRUE(quiet.errors.starts_with("qor-sim: ")) << quiet.errors;
  // 8 s and 10 ms of running give 8.010000 s; the check itself takes no virtual time.
  EXPECT_TRUE(
      quiet.errors.ends_with("scenario.txt:4: expect console \"never\": not in the console output (at "
                             "8.010000 s)\n"))
      << quiet.errors;
  EXPECT_EQ(std::count(quiet.errors.begin(), quiet.errors.end(), '\n'), 1);
  EXPECT_EQ(quiet.console_text, loud.console_text);
}

// Under a terminal (a pseudo-terminal from script(1)) the progress line comes
// at most about ten times a wall second; with stderr in a file, never.
TEST(RunOptions, ProgressIsPacedByTheWallClockAndOnlyOnATerminal) {
  const fs::path dir = qor::test::run_directory("progress");
  fs::create_directories(dir);
  // Idle, the firmware runs far ahead of the wall clock: a progress line per
  // stretch of virtual time would come hundreds of times a second.
  std::ofstream(dir / "idle.scn") << "run 100s\n";
  // The inner quotes are single because the whole command is placed in double quotes for script(1)
  // below.
  const std::string sim =
      std::string("'") + QOR_SIM_PATH + "' --out '" + dir.string() + "' '" + (dir / "idle.scn").string() + "'";
  const auto start = std::chrono::steady_clock::now();
  // The simulator's own output is thrown away inside the terminal, which leaves stderr. script
  // copies what the terminal shows to its standard output, kept in the file tty, while its log
  // goes to /dev/null. With -e it returns the simulator's exit code.
  const std::string command = "script -qec \"" + sim + " > /dev/null\" /dev/null > '" + (dir / "tty").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string tty = read_all(dir / "tty");
  std::size_t updates = 0;
  for (std::size_t at = tty.find("s of virtual time"); at != std::string::npos;
       at = tty.find("s of virtual time", at + 1))
    ++updates;
  EXPECT_GE(updates, 1u) << tty;
  // The 2 leaves room for lines at the start and the end of a short run: half a second allows 7.
  // The measured time includes starting script, which only loosens the limit.
  EXPECT_LE(static_cast<double>(updates), 10 * wall + 2) << wall << " s of wall time";

  const auto file = run_qor_sim(QOR_SIM_PATH, "run 20s\n", "", "no-progress");
  EXPECT_EQ(file.errors.find("virtual time"), std::string::npos);
}

TEST(RunOptions, BothToolsTellTheirVersion) {
  for (const char* tool : {QOR_SIM_PATH, QOR_CARD_PATH}) {
    SCOPED_TRACE(tool);
    const fs::path out = qor::test::run_directory("version") / "out";
    fs::create_directories(out.parent_path());
    const std::string command = std::string("'") + tool + "' --version > '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    // Nothing ties the pattern to the end of the text, so more may follow the three numbers.
    EXPECT_TRUE(std::regex_search(read_all(out), std::regex("^qor-(sim|card) [0-9]+\\.[0-9]+\\.[0-9]+")))
        << read_all(out);
  }
}

TEST(RunOptions, HelpListsTheScenarioCommands) {
  const fs::path out = qor::test::run_directory("help") / "out";
  fs::create_directories(out.parent_path());
  ASSERT_EQ(std::system((std::string("'") + QOR_SIM_PATH + "' --help > '" + out.string() + "'").c_str()), 0);
  const std::string help = read_all(out);
  // The leading line break and two spaces make sure a form is found at the start of its own help
  // line, not in the middle of a description.
  for (const char* form :
       {"\n  run DURATION ", "\n  until console \"TEXT\"|/PATTERN/", "\n  type \"TEXT\"",
        "\n  expect screenshot FILE.png [tolerance N] [allow M]", "\n  drag X1 Y1 X2 Y2 for DURATION",
        "\n  until pin NAME high|low", "\n  fault display busy-stuck", "\n  include FILE"}) {
    EXPECT_NE(help.find(form), std::string::npos) << form;
  }
}

}  // namespace
