// Fuzz target of qor-sim's command line: any arguments (durations, sizes,
// ports, signal groups, names) are taken or refused with a reason; no
// exception escapes (an out-of-range number) and nothing reads past argv.

#include <string>

#include "fuzz_target.h"
#include "sim/front/options.h"

// Input: the arguments after the program's name, each ended by a NUL byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words = {"qor-sim"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != 0) {
      word.push_back(static_cast<char>(data[i]));
      continue;
    }
    words.push_back(word);
    word.clear();
  }
  if (!word.empty()) words.push_back(word);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& arg : words) argv.push_back(arg.data());
  argv.push_back(nullptr);
  qor::sim::Options options;
  std::string error;
  if (!qor::sim::parse_options(static_cast<int>(words.size()), argv.data(), options, error) && error.empty()) {
    __builtin_trap();
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> qor_fuzz_seeds() {
  auto args = [](std::initializer_list<std::string> words) {
    std::vector<std::uint8_t> bytes;
    for (const std::string& word : words) {
      bytes.insert(bytes.end(), word.begin(), word.end());
      bytes.push_back(0);
    }
    return bytes;
  };
  return {
      args({"--out", "o", "--console-log", "c.log", "--stats", "s.json", "--link-log", "l.log", "--vcd", "t.vcd",
            "--vcd-signals", "i2c,keys", "s.scn"}),
      args({"--window", "--scale", "3", "--window-layout", "panel", "--touch", "gt911"}),
      args({"--card", "c.img", "--card-type", "sdhc", "--card-writeback"}),
      args({"--image", "q.elf", "--semihosting", "--idle-skip", "off", "--gdb", "65535", "--gdb-wait"}),
      args({"--gdb", "99999", "--scale", "0", "--vcd-signals", ",,", "--touch"}),
      args({"--realtime", "--help", "a.scn", "b.scn", "-", "--"}),
  };
}
