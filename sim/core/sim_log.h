#pragma once
// The board's own diagnostics (contention, protocol errors, model warnings), with
// their virtual time. qor-sim prints them on stderr; tests can read them back.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/clock.h"

namespace qor::sim {

struct SimLogEntry {
  enum class Level : std::uint8_t { kNote, kWarning };
  Level level;
  Ticks time;
  std::string source;
  std::string message;
};

class SimLog {
 public:
  explicit SimLog(const VirtualClock& clock) : clock_(clock) {}

  // Something the firmware or a user should look at: contention, a protocol error.
  void warn(std::string_view source, std::string message) {
    add(SimLogEntry::Level::kWarning, source, std::move(message));
  }
  // An event worth a line in the log: a reset pulse, a card inserted.
  void note(std::string_view source, std::string message) {
    add(SimLogEntry::Level::kNote, source, std::move(message));
  }
  std::size_t warnings() const { return warnings_; }
  const std::vector<SimLogEntry>& entries() const { return entries_; }
  void set_sink(std::function<void(const SimLogEntry&)> sink) { sink_ = std::move(sink); }
  // While quiet nothing is logged: a debugger's replay of moments already logged.
  void set_quiet(bool quiet) { quiet_ = quiet; }

  static std::string format(const SimLogEntry& entry) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%12.6f] ", to_seconds(entry.time));
    return stamp + entry.source + ": " + entry.message;
  }

 private:
  void add(SimLogEntry::Level level, std::string_view source, std::string message) {
    if (quiet_) return;
    SimLogEntry entry{level, clock_.now(), std::string(source), std::move(message)};
    if (level == SimLogEntry::Level::kWarning) ++warnings_;
    if (sink_) sink_(entry);
    entries_.push_back(std::move(entry));
  }

  const VirtualClock& clock_;
  std::size_t warnings_ = 0;
  std::vector<SimLogEntry> entries_;
  std::function<void(const SimLogEntry&)> sink_;
  bool quiet_ = false;
};

}  // namespace qor::sim
