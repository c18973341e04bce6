// qor-sim's debugger options: a port from 0 to 65535, only with --image, and
// --gdb-wait and --history only with --gdb; each mistake is one line naming the option.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/front/options.h"

namespace {

// One command line and what parsing it must give. A row with an empty `error` has to parse, and
// then `port`, `wait` and `history` are checked; a row with an error has to fail, and its other
// fields are not looked at.
struct Case {
  const char* name;
  std::vector<const char*> args;
  const char* error;  // empty: accepted
  int port;
  bool wait;
  // The -1 keeps an absent option apart from 0, which `--history off` gives.
  long long history = -1;  // the bytes --history gave; -1: not given
};

// The rows with 0, 65535 and 65536 hold both ends of the port range: the last is the first value
// refused. 64M stands for 64 << 20, or 67108864 bytes.
const Case kCases[] = {
    {"PortAndWait", {"--image", "a.elf", "--gdb", "3333", "--gdb-wait"}, "", 3333, true},
    {"AnyFreePort", {"--image", "a.elf", "--gdb", "0"}, "", 0, false},
    {"HighestPort", {"--gdb", "65535", "--image", "a.elf"}, "", 65535, false},
    {"PortTooLarge",
     {"--image", "a.elf", "--gdb", "65536"},
     "--gdb 65536: expected a port number from 0 to 65535",
     0,
     false},
    {"PortNotANumber",
     {"--image", "a.elf", "--gdb", "localhost:3333"},
     "--gdb localhost:3333: expected a port",
     0,
     false},
    {"PortMissing", {"--image", "a.elf", "--gdb"}, "--gdb needs a value", 0, false},
    {"NoImage", {"--gdb", "3333"}, "--gdb needs --image FILE.elf", 0, false},
    {"WaitWithoutGdb", {"--image", "a.elf", "--gdb-wait"}, "--gdb-wait needs --gdb PORT", 0, false},
    {"HistorySize", {"--image", "a.elf", "--gdb", "0", "--history", "64M"}, "", 0, false, 64ll << 20},
    {"HistoryOff", {"--image", "a.elf", "--gdb", "0", "--history", "off"}, "", 0, false, 0},
    {"HistoryNotASize",
     {"--image", "a.elf", "--gdb", "0", "--history", "lots"},
     "--history lots: expected a size such as 64M",
     0,
     false},
    {"HistoryWithoutGdb", {"--image", "a.elf", "--history", "1G"}, "--history needs --gdb PORT", 0, false},
};

class GdbOptions : public testing::TestWithParam<Case> {};

TEST_P(GdbOptions, ParseOrNameTheMistake) {
  // The parser takes argv as main would get it, so the program's name goes in first and counts
  // toward argc.
  std::vector<char*> argv{const_cast<char*>("qor-sim")};
  for (const char* arg : GetParam().args) argv.push_back(const_cast<char*>(arg));
  qor::sim::Options options;
  std::string error;
  const bool parsed = qor::sim::parse_options(static_cast<int>(argv.size()), argv.data(), options, error);
  const std::string expected = GetParam().error;
  if (expected.empty()) {
    ASSERT_TRUE(parsed) << error;
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(options.gdb_port.has_value());
    EXPECT_EQ(*options.gdb_port, GetParam().port);
    EXPECT_EQ(options.gdb_wait, GetParam().wait);
    EXPECT_EQ(options.history ? static_cast<long long>(*options.history) : -1, GetParam().history);
  } else {
    EXPECT_FALSE(parsed);
    // Only the start of the message is compared, so a row may give a shorter text: `--gdb
    // localhost:3333: expected a port` also matches a message that goes on after it.
    EXPECT_EQ(error.substr(0, expected.size()), expected);
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(CommandLine, GdbOptions, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
