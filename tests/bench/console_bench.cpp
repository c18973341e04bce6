// What an `until console` costs while the console fills without the awaited
// text: each size of output in a fresh board, its bytes put in a line at a
// time, the wait timing out after the last one. Prints host time per byte;
// a linear wait prints the same figure for every size.
//
// usage: console_bench [BYTES...]   (default: 256 KiB, 512 KiB and 1 MiB)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/board/qor_board.h"
#include "sim/front/scenario.h"

namespace {

using qor::sim::from_us;

constexpr const char* kLine = "wait busy: the module has not released its busy line yet   \r\n";
constexpr qor::sim::Ticks kLinePeriod = from_us(100);

// Puts `bytes` of console output while `until console` waits for text that never comes; returns the wall seconds.
double wait_over(std::size_t bytes) {
  qor::sim::QorBoard board;
  qor::sim::ScenarioRunner runner(
      board, qor::sim::Scenario::parse("until console \"never printed\" timeout 1000s\n", "console_bench.scn"), ".");
  const std::string line = kLine;
  const std::size_t lines = (bytes + line.size() - 1) / line.size();
  for (std::size_t i = 0; i < lines; ++i) {
    board.clock().schedule_at(kLinePeriod * (i + 1), [&board, &line] {
      for (const char byte : line) board.console().put(static_cast<std::uint8_t>(byte));
    });
  }
  runner.begin();
  const auto start = std::chrono::steady_clock::now();
  try {
    board.clock().advance(kLinePeriod * (lines + 1));
  } catch (const qor::sim::SimulationStop& stop) {
    std::fprintf(stderr, "console_bench: the wait ended early: %s\n", stop.reason.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {256u << 10, 512u << 10, 1u << 20};
  for (const std::size_t bytes : sizes) {
    const double seconds = wait_over(bytes);
    std::printf("until console over %8zu bytes of output: %8.2f ms, %6.1f ns per byte\n", bytes, seconds * 1e3,
                bytes > 0 ? seconds * 1e9 / static_cast<double>(bytes) : 0.0);
  }
  return 0;
}
