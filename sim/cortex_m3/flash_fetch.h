#pragma once
// The instruction side of the flash interface: it reads 64-bit lines with
// FLASH_ACR.LATENCY wait states, and with the prefetch buffer on reads the
// next line while the current one executes. Plain data, like ArchState.

#include <cstdint>

#include "sim/core/clock.h"

namespace qor::sim::m3 {

struct FlashFetch {
  static constexpr std::uint32_t kNoLine = 0xFFFF'FFFF;

  unsigned latency = 0;
  bool prefetch = true;
  std::uint32_t current_line = kNoLine;  // flash line (8 bytes) being executed
  Ticks next_line_ready = 0;             // when the prefetched next line is in

  // The stall of moving execution into `line` at `now`: a prefetched next
  // line waits only for its read to finish, any other line for a fresh read.
  Ticks enter_line(std::uint32_t line, Ticks now, Ticks period) {
    Ticks stall = 0;
    if (line == current_line + 1 && prefetch) {
      stall = next_line_ready > now ? next_line_ready - now : 0;
    } else {
      stall = static_cast<Ticks>(latency) * period;
    }
    current_line = line;
    next_line_ready = now + stall + static_cast<Ticks>(1 + latency) * period;
    return stall;
  }
  // How long after `now` the prefetched line is in, 0 if it already is.
  Ticks lead_at(Ticks now) const { return next_line_ready > now ? next_line_ready - now : 0; }
  // Time skipped at `from` (idle-loop passes not executed) moves a read under way with it.
  void skip_time(Ticks from, Ticks skipped) {
    if (next_line_ready > from) next_line_ready += skipped;
  }
  // The next fetch reads its line afresh (after reset or a FLASH_ACR change).
  void forget_line() { current_line = kNoLine; }
};

}  // namespace qor::sim::m3
