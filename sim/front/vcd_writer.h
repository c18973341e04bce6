#pragma once
// Value change dump of named board pins, for PulseView, GTKWave and
// sigrok-cli. One-bit wires, every value at time 0, time stamps in 100 ns
// steps (fine enough for the bit-banged buses, coarse enough that a decoder
// does not need gigabytes for a trace of several seconds).

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host_files.h"
#include "sim/board/qor_board.h"

namespace qor::sim {

// Whether every comma-separated group in `list` exists; the first bad one in `bad`.
bool vcd_groups_valid(const std::string& list, std::string& bad);
std::string vcd_group_names();

class VcdWriter {
 public:
  // Opens `path` (under a temporary name until finish()) and records the pins
  // of `groups` from now on; false in `ok` with a reason in `error` when the
  // file cannot be written.
  VcdWriter(QorBoard& board, const std::string& path, const std::string& groups, bool& ok, std::string& error);
  // Without finish() the dump is dropped and `path` stays as it was.
  ~VcdWriter() = default;
  // Writes the closing time stamp and puts the file in place; later changes
  // are dropped. False with a reason when the file cannot be written.
  bool finish(std::string& error);
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

 private:
  void change(std::size_t signal, bool level);
  std::uint64_t stamp() const;

  QorBoard& board_;
  host::ReplacingFile output_;
  std::FILE* file_ = nullptr;  // output_'s file while recording
  std::vector<std::string> ids_;
  std::uint64_t last_stamp_ = 0;
};

}  // namespace qor::sim
