// The value change dump: the layout that PulseView, GTKWave and sigrok read,
// one board instant per stamp, bus vectors and windows.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/front/vcd_writer.h"
#include "support/scratch_dir.h"

namespace {

using qor::sim::Drive;
using qor::sim::Ticks;
using qor::sim::VcdOptions;

// Drives SCL on a simulated board while a VcdWriter records it, then reads the finished dump back
// as text and checks its stamps, levels and names. The fixture moves the clock and the line,
// finish closes the file, and read_dump splits it into a header string and body lines tagged with
// their stamp, so a test can ask what was written at one nanosecond. Reading comes after finish,
// because the closing stamp is among those compared. The last two tests check only how group names
// are accepted or refused and read no dump.
struct Dump {
  std::string header;
  // Body lines, each with the stamp it falls under.
  std::vector<std::pair<long long, std::string>> body;

  // The lines at `stamp`.
  std::vector<std::string> at(long long stamp) const {
    std::vector<std::string> lines;
    for (const auto& [time, line] : body) {
      // Lines come back in file order. A stamp with no lines and a stamp that never occurs both
      // give an empty list; only stamps tells them apart.
      if (time == stamp) lines.push_back(line);
    }
    return lines;
  }
  std::vector<long long> stamps;  // in order, the closing one last
  // The identifier of the variable called `name`.
  std::string id(const std::string& name) const {
    std::istringstream lines(header);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string var, kind, width, id, found;
      // A vector is declared with a range after its name, as in lcd_io [3:0]. The words split at
      // the blank, so the lookup takes lcd_io alone.
      if (words >> var >> kind >> width >> id >> found && var == "$var" && found == name) return id;
    }
    // ADD_FAILURE marks the test as failed but does not end it, so the caller goes on with a
    // placeholder identifier.
    ADD_FAILURE() << "no variable " << name;
    return "?";
  }
};

Dump read_dump(const std::string& path) {
  std::ifstream in(path);
  Dump dump;
  bool body = false;
  // Starting at -1 lets a first stamp of 0 pass the rising check, and tags lines ahead of the
  // first stamp so that at(0) does not return them.
  long long stamp = -1;
  for (std::string line; std::getline(in, line);) {
    if (!body) {
      dump.header += line + "\n";
      // The closing line itself still goes into the header; the body begins with the line after
      // it.
      body = line == "$enddefinitions $end";
    } else if (line[0] == '#') {
      const long long next = std::stoll(line.substr(1));
      EXPECT_GT(next, stamp) << "stamps rise";
      stamp = next;
      dump.stamps.push_back(stamp);
    } else {
      dump.body.emplace_back(stamp, line);
    }
  }
  return dump;
}

class VcdWriterTest : public ::testing::Test {
 protected:
  // A folder of each test's own: the dump is written in place as it goes, so
  // tests run in parallel processes must not share one file.
  qor::test::ScratchDir scratch{"vcd-writer"};
  // Members are built in the order they are declared: path needs scratch, and scl needs board.
  std::string path = (scratch / "trace.vcd").string();
  qor::sim::QorBoard board;
  int scl = board.gpio('B').attach(10, "test");

  // The board counts 576 steps per microsecond and the division rounds down, so 5035 ns becomes
  // step 2900. The target must not lie before the board's present time, since the difference is
  // what the clock advances by.
  void advance_to_ns(std::uint64_t ns) { board.clock().advance(ns * 576 / 1000 - board.now()); }
  // High means letting go of the line, not driving it: the pull-up then raises it.
  void drive_scl(bool high) { board.gpio('B').drive(10, scl, high ? Drive::kNone : Drive::kLow); }
};

TEST_F(VcdWriterTest, OneScopePerGroupPinsInCommentsUniqueNames) {
  bool ok = false;
  std::string error;
  qor::sim::VcdWriter writer(board, path, {.groups = "i2c,keys,display,sd"}, ok, error);
  ASSERT_TRUE(ok) << error;
  ASSERT_TRUE(writer.finish(error)) << error;
  const Dump dump = read_dump(path);

  EXPECT_NE(dump.header.find("$timescale 1 ns $end"), std::string::npos);
  std::vector<std::string> scopes;
  std::set<std::string> names;
  std::set<std::string> ids;
  std::istringstream lines(dump.header);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string keyword, a, b, c, d;
    // On a $scope line b is the scope's name. On a $var line a to d are kind, width, identifier
    // and name.
    words >> keyword >> a >> b >> c >> d;
    if (keyword == "$scope") scopes.push_back(b);
    if (keyword == "$var") {
      // One set serves all scopes, so a name may not recur even in another group; Dump::id relies
      // on this, as it looks at names without their scope.
      EXPECT_TRUE(names.insert(d).second) << "name twice: " << d;
      EXPECT_TRUE(ids.insert(c).second) << "identifier twice: " << c;
      EXPECT_EQ(c.find('#'), std::string::npos) << c;
    }
  }
  EXPECT_EQ(scopes, (std::vector<std::string>{"i2c", "keys", "display", "sd"}));
  // An unconfigured module speaks the serial link: its data lines are also a vector.
  const struct {
    const char* line;
  } expected[] = {{"$comment scl on PB10 $end"},
                  {"$comment lcd_cs on PB0 $end"},
                  {"$comment sd_clk on PC12 $end"},
                  {"$comment sd_cmd on PD2 $end"},
                  {"$comment sd_dat3 on PC11 $end"},
                  {"lcd_io [3:0] $end"},
                  {"sd_dat [3:0] $end"}};
  for (const auto& want : expected) EXPECT_NE(dump.header.find(want.line), std::string::npos) << want.line;
  // Every signal's level opens the body, the idle SD data lines high.
  ASSERT_FALSE(dump.body.empty());
  EXPECT_EQ(dump.body.front().second, "$dumpvars");
  const std::vector<std::string> first = dump.at(0);
  // A vector's value is written as b, its bits, a blank and the identifier, while a single line's
  // value stands directly against its identifier, as in "0" + id.
  EXPECT_EQ(std::count(first.begin(), first.end(), "b1111 " + dump.id("sd_dat")), 1);
  EXPECT_EQ(first.size(), names.size() + 2);  // and $dumpvars, $end
}

TEST_F(VcdWriterTest, OneInstantIsOneStampAndAPulseWithinItVanishes) {
  bool ok = false;
  std::string error;
  qor::sim::VcdWriter writer(board, path, {.groups = "i2c"}, ok, error);
  ASSERT_TRUE(ok) << error;
  advance_to_ns(5035);
  drive_scl(false);
  drive_scl(true);  // back high through the pull-up in the same instant: no edge
  // Step 2901 is 5036.46 ns, which the dump rounds down to 5036. A step is longer than a
  // nanosecond, so neighbouring steps never share a stamp.
  board.clock().advance(1);
  drive_scl(false);
  board.clock().advance(1);  // one board step later (1.74 ns): a stamp of its own
  // Three changes within step 2902 leave the line high. Compared with the low of step 2901 that is
  // one change, so one line is expected at 5038.
  drive_scl(true);
  drive_scl(false);
  drive_scl(true);
  // Nothing changes in these 100 steps; they put the closing stamp at step 3002, which is 5211.8
  // ns and is written as 5211.
  board.clock().advance(100);
  ASSERT_TRUE(writer.finish(error)) << error;

  const Dump dump = read_dump(path);
  const std::string id = dump.id("scl");
  // 5035 ns falls in board step 2900 (5034.7 ns): nothing; one and two steps on, 5036.5 and 5038.2 ns.
  EXPECT_EQ(dump.stamps, (std::vector<long long>{0, 5036, 5038, 5211}));
  EXPECT_EQ(dump.at(5036), (std::vector<std::string>{"0" + id}));
  EXPECT_EQ(dump.at(5038), (std::vector<std::string>{"1" + id}));
}

// All times here are whole microseconds, 576 steps each, so they convert without rounding and the
// stamps equal the times passed to advance_to_ns.
TEST_F(VcdWriterTest, WindowFromToHoldsItsLevelsAndMarksTheRestUnknown) {
  bool ok = false;
  std::string error;
  const Ticks from = qor::sim::from_us(10);
  const Ticks to = qor::sim::from_us(20);
  qor::sim::VcdWriter writer(board, path, {.groups = "i2c,keys", .from = from, .to = to}, ok, error);
  ASSERT_TRUE(ok) << error;
  advance_to_ns(5000);
  drive_scl(false);  // before the window: only its level at 10 us shows
  advance_to_ns(15000);
  drive_scl(true);
  advance_to_ns(25000);
  drive_scl(false);  // after it: not written
  ASSERT_TRUE(writer.finish(error)) << error;

  const Dump dump = read_dump(path);
  const std::string id = dump.id("scl");
  // The first stamp is the window's start, not 0, and the closing stamp is the time of finish,
  // even though the window ended 5 us earlier.
  EXPECT_EQ(dump.stamps, (std::vector<long long>{10000, 15000, 20000, 25000}));
  const std::vector<std::string> start = dump.at(10000);
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(start.front(), "$dumpvars");
  EXPECT_NE(std::find(start.begin(), start.end(), "0" + id), start.end());
  EXPECT_EQ(dump.at(15000), (std::vector<std::string>{"1" + id}));
  const std::vector<std::string> end = dump.at(20000);
  // The six are the four I2C lines and two keys, each set to x once.
  EXPECT_EQ(end.size(), 6u) << "every signal unknown";
  EXPECT_NE(std::find(end.begin(), end.end(), "x" + id), end.end());
  EXPECT_TRUE(dump.at(25000).empty()) << "the closing stamp alone";
}

// With start_on false nothing is stamped until a group is switched on, so the dump opens at 2000.
// The fall at 1000 gets no stamp of its own, but its result, SCL low, shows in the opening levels.
TEST_F(VcdWriterTest, GroupsSwitchOffAndOnAlone) {
  bool ok = false;
  std::string error;
  qor::sim::VcdWriter writer(board, path, {.groups = "keys,i2c", .start_on = false}, ok, error);
  ASSERT_TRUE(ok) << error;
  advance_to_ns(1000);
  drive_scl(false);
  advance_to_ns(2000);
  ASSERT_TRUE(writer.set_recording(true, "i2c", error)) << error;
  advance_to_ns(3000);
  drive_scl(true);
  advance_to_ns(4000);
  ASSERT_TRUE(writer.set_recording(false, "", error)) << error;
  advance_to_ns(5000);
  drive_scl(false);
  ASSERT_TRUE(writer.finish(error)) << error;

  const Dump dump = read_dump(path);
  const std::string scl_id = dump.id("scl");
  const std::string key_id = dump.id("key_mode");
  EXPECT_EQ(dump.stamps, (std::vector<long long>{2000, 3000, 4000, 5000}));
  const std::vector<std::string> opened = dump.at(2000);
  EXPECT_NE(std::find(opened.begin(), opened.end(), "0" + scl_id), opened.end());
  EXPECT_NE(std::find(opened.begin(), opened.end(), "x" + key_id), opened.end()) << "keys still off";
  EXPECT_EQ(dump.at(3000), (std::vector<std::string>{"1" + scl_id}));
  const std::vector<std::string> closed = dump.at(4000);
  // Only signals that change to unknown are written: the keys have been x since the opening, so
  // they add no line here.
  EXPECT_EQ(closed.size(), 4u) << "the four I2C lines unknown, the keys already were";
}

TEST_F(VcdWriterTest, SwitchesNameGroupsOfTheTrace) {
  bool ok = false;
  std::string error;
  qor::sim::VcdWriter writer(board, path, {.groups = "i2c"}, ok, error);
  ASSERT_TRUE(ok) << error;
  const struct {
    const char* groups;
    // Two different refusals: sd is a known group that this writer was not opened with, while spi
    // is no group at all. One bad name refuses the list, although i2c beside it is in the trace.
    const char* error;
  } cases[] = {{"sd", "group 'sd' is not in the trace (--vcd-signals)"},
               {"i2c,spi", "unknown group 'spi' (groups: i2c keys display sd)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groups);
    std::string why;
    EXPECT_FALSE(writer.set_recording(false, c.groups, why));
    EXPECT_EQ(why, c.error);
  }
  ASSERT_TRUE(writer.finish(error)) << error;
}

TEST(VcdWriter, GroupListsAreChecked) {
  struct Case {
    const char* list;
    bool valid;
    const char* bad;
  };
  // Names are compared whole: sdio is refused although it begins with the valid sd, and the name
  // reported is the offending entry, not the full list.
  const Case cases[] = {{"i2c", true, ""}, {"keys,i2c", true, ""}, {"i2c,sdio", false, "sdio"}, {"", false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    std::string bad;
    EXPECT_EQ(qor::sim::vcd_groups_valid(c.list, bad), c.valid);
    if (!c.valid) {
      EXPECT_EQ(bad, c.bad);
    }
  }
}

}  // namespace
