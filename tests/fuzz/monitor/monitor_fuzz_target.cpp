// Fuzz target of the monitor commands: any lines, one command each, run on a
// board with an image on its core. Each answers with text whose lines all end
// in '\n', a refusal says so, and none throws but the reset's own stop.

#include <string>

#include "fuzz_target.h"
#include "image_board.h"
#include "sim/debug/monitor_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A reset vector at a `b .` loop.
  static qor::fuzz::ImageBoard image({0x00, 0x00, 0x01, 0x20, 0x09, 0x00, 0x00, 0x08, 0xFE, 0xE7, 0xFE, 0xE7});
  qor::sim::debug::MonitorCommands monitor(image.reset());
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const qor::sim::debug::MonitorResult result = monitor.run(std::string_view(text).substr(start, end - start));
    if (!result.output.empty() && result.output.back() != '\n') __builtin_trap();
    if (!result.ok && result.output.empty()) __builtin_trap();
    start = end + 1;
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> qor_fuzz_seeds() {
  const std::string scripts[] = {
      "help\ntime\nstats\nstep-irq\nstep-irq on\nstep-irq off\nreset\ntime\n",
      "  time  \nstep-irq maybe\nstep-irq on off\nhelp me\n\n\t\nTIME\n",
      std::string("stats\0time", 10),
  };
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const std::string& script : scripts) seeds.emplace_back(script.begin(), script.end());
  return seeds;
}
