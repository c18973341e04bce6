// The value change dump: the layout that PulseView, GTKWave and sigrok read.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/front/vcd_writer.h"

namespace {

using qor::sim::Drive;

// Gives the lines without their newlines, and an empty list when the file cannot be read.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(VcdWriter, ScalarWiresValuesAtZeroAndRisingTimeStamps) {
  const std::string path = ::testing::TempDir() + "touch_vcd_writer_test.vcd";
  qor::sim::QorBoard board;
  board.clock().advance(qor::sim::from_us(3));  // the writer may start after power-up
  bool ok = false;
  std::string error;
  qor::sim::VcdWriter writer(board, path, "i2c,keys", ok, error);
  ASSERT_TRUE(ok) << error;
  auto& port = board.gpio('B');
  // The number attach returns names this driver in the drive calls below. Pin 10 of port B is the
  // wire dumped as scl.
  const int scl = port.attach(10, "test");
  board.clock().advance(qor::sim::from_us(2) + 20);  // 5.035 us: stamp 50 (100 ns steps, rounded down)
  port.drive(10, scl, Drive::kLow);
  port.drive(10, scl, Drive::kNone);  // back high through the pull-up, same stamp
  // The board now stands at 6.035 us, so the last change gets stamp 60: stamps count from the
  // board's time zero, not from the writer's start at 3 us.
  board.clock().advance(qor::sim::from_us(1));
  port.drive(10, scl, Drive::kLow);
  ASSERT_TRUE(writer.finish(error)) << error;

  const auto lines = lines_of(path);
  std::string text;
  // The newlines go back in so that one search can span two lines, as the one for the time 0
  // marker does.
  for (const auto& l : lines) text += l + "\n";
  EXPECT_NE(text.find("$timescale 100 ns $end"), std::string::npos);
  for (const char* name : {"scl", "sda", "touch_reset", "touch_int", "key_mode", "key_step"}) {
    EXPECT_NE(text.find(std::string(" ") + name + " $end"), std::string::npos) << name;
  }
  EXPECT_EQ(text.find("$var wire 1 ! scl $end"), text.find("$var wire 1 !")) << "one-bit wires";
  // Time 0 carries every signal's value.
  const auto zero = text.find("#0\n$dumpvars\n");
  ASSERT_NE(zero, std::string::npos);
  // The marker is 13 characters long, so the values start right after it and run up to the $end
  // that closes the block.
  const auto end = text.find("$end", zero + 13);
  std::istringstream values(text.substr(zero + 13, end - zero - 13));
  int count = 0;
  for (std::string v; std::getline(values, v);) {
    EXPECT_TRUE(v[0] == '0' || v[0] == '1') << v;
    ++count;
  }
  // One value for each of the six names looked up above.
  EXPECT_EQ(count, 6);
  // Stamps never go back; the changes land on 50 and 60.
  long long last = -1;
  std::vector<long long> stamps;
  for (const auto& l : lines) {
    if (l.empty() || l[0] != '#') continue;
    const long long t = std::stoll(l.substr(1));
    // Strictly greater: the two changes at 5.035 us have to share a single #50 line.
    EXPECT_GT(t, last);
    last = t;
    stamps.push_back(t);
  }
  EXPECT_EQ(stamps, (std::vector<long long>{0, 50, 60}));
  std::remove(path.c_str());
}

TEST(VcdWriter, GroupListsAreChecked) {
  struct Case {
    const char* list;
    bool valid;
    const char* bad;
  };
  // Groups may come in any order. An unknown one is handed back by name, while an empty list is
  // refused with no name to give.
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
