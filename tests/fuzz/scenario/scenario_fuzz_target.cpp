// Fuzz target of the scenario parser: any text either becomes steps or is
// refused with one ScenarioError, a single printable line that starts with the
// file and line; no other exception (an out-of-range number) escapes it.

#include <string>

#include "fuzz_target.h"
#include "sim/front/scenario.h"

namespace {

// Given to the parser and then expected back at the start of each position and message, so both
// checks follow this one value.
const std::string kFileName = "fuzz.scn";

}  // namespace

// A broken rule ends in a trap, which the fuzzer records as a crash. Only ScenarioError is caught,
// so an exception of another type leaves the function and counts as a failure too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    qor::sim::Scenario scenario = qor::sim::Scenario::parse(text, kFileName);
    for (const auto& step : scenario.steps()) {
      // A search backwards from position 0 can match only there, so this is a prefix test.
      if (step->where.rfind(kFileName + ":", 0) != 0) __builtin_trap();
    }
  } catch (const qor::sim::ScenarioError& error) {
    if (error.message.rfind(kFileName + ":", 0) != 0) __builtin_trap();
    for (const char c : error.message) {
      // The cast matters where char is signed: byte 0xC3 would be -61 and trap as a control
      // character. As 195 it passes, while a newline (0x0A) traps.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
    }
  }
  return 0;
}

// Each string becomes one input, without a terminating zero. Valid scenarios stand beside
// malformed ones, so mutations start close to both outcomes.
std::vector<std::vector<std::uint8_t>> qor_fuzz_seeds() {
  const std::string lines[] = {
      qor::sim::kDemoScenario,
      "# every command once\n"
      "run 2.5s\nrun 100ms\nrun 7us\nrun 0.001s\n"
      "press step\npress mode for 100ms\npress step for 1.5s\n"
      "touch 5 5\ntouch 799 479 for 50ms\ntouch 4095 0\n"
      "until console \"key value 1 \\r\\n\" timeout 15s\nuntil console \"x = 30\"\n"
      "expect console \"CLEAR BLANK\\n\"\nexpect console \"\\x41\\t\\\\\\\"\"\n"
      "screenshot step01.png\ndump frame.rgb565\ncontact-sheet sheet.png\n"
      "card remove\ncard insert card.img\n"
      "fault sd timeout\nfault sd crc on CMD17\nfault sd busy on CMD41\nfault sd locked on CMD63\n"
      "fault display busy-stuck\nfault i2c stuck-low\nfault i2c release\n",
      "run 18446744073709551615us\nrun 99999999999999999999s\nrun .5ms\nrun 1.2.3s\n",
      "touch 00004 12 for 0us\ntouch 40960 1\nfault sd crc on CMD00064\n",
      "until console \"unterminated\nexpect console \"bad \\q escape\"\nexpect console \"\\x4\"\n",
      "  \t# only a comment\n\n\r\nrun 1s # trailing comment\r\n",
  };
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const std::string& text : lines) seeds.emplace_back(text.begin(), text.end());
  return seeds;
}
