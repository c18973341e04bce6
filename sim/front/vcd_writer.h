#pragma once
// Value change dump of named board signals, for PulseView, GTKWave and
// sigrok-cli. One-bit wires, every value at time 0. Time stamps are 100 ns
// steps for the slow groups (the bit-banged buses, the keys: a decoder does
// not need gigabytes for a trace of several seconds) and 1 ns steps as soon as
// a fast group is traced: an FSMC cycle is a few HCLK of 13.9 ns and the card
// clock runs at up to 36 MHz, and 1 ns is finer than the board's time step
// (1/576 MHz), so no two edges ever share a stamp that did not share a time.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/qor_board.h"
#include "sim/front/log_file.h"
#include "sim/front/trace_sd_bus.h"
#include "sim/front/trace_timeline.h"

namespace qor::sim {

// Whether every comma-separated group in `list` exists; the first bad one in `bad`.
bool vcd_groups_valid(const std::string& list, std::string& bad);
std::string vcd_group_names();

class VcdWriter {
 public:
  // Opens `path` and records the signals of `groups` from now on, written
  // as they change (a reader can follow the file; LogFile::kFlushPeriod at
  // most behind); false in `ok` with a reason in `error` when the file cannot
  // be written. The display group traces the lines of the link the display
  // module is configured for.
  VcdWriter(QorBoard& board, const std::string& path, const std::string& groups, bool& ok, std::string& error);
  // Without finish() the dump ends where the run left it, with no closing time stamp.
  ~VcdWriter();
  // Writes the closing time stamp and closes the file; later changes are
  // dropped. False with a reason when the file cannot be written.
  bool finish(std::string& error);
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

 private:
  struct Signal {
    std::string id;
    bool level;
  };

  void add_signal_level(bool level);
  void pin_change(std::size_t signal, bool level);
  void write(Ticks time, std::size_t signal, bool level);
  std::uint64_t stamp(Ticks time) const;

  QorBoard& board_;
  LogFile output_;
  std::FILE* file_ = nullptr;  // output_'s file while recording
  bool fine_ = false;          // 1 ns stamps rather than 100 ns
  std::vector<Signal> signals_;
  std::uint64_t last_stamp_ = 0;
  TraceTimeline timeline_;
  std::unique_ptr<SdBusTrace> sd_bus_;
  // Pin listeners cannot be taken off the ports: they look here first.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qor::sim
