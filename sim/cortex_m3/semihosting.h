#pragma once
// ARM semihosting for bare-metal programs on the virtual board (BKPT 0xAB):
// the console through ":tt", character and string output, SYS_READC, the
// virtual clock, and SYS_EXIT / SYS_EXIT_EXTENDED, which end the run with the
// program's status. Programs get no access to host files: any other name
// fails to open.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sim/core/clock.h"
#include "sim/core/sim_log.h"

namespace qor::sim::m3 {

class CortexM3;

class Semihosting {
 public:
  enum class Stream { kStdout, kStderr };
  using Output = std::function<void(Stream stream, std::string_view text)>;
  // Returns the next console input byte, or -1 at the end of input.
  using Input = std::function<int()>;

  Semihosting(const VirtualClock& clock, SimLog& log, Output output, Input input);

  // One call: r0 = operation, r1 = argument; returns the new r0. SYS_EXIT
  // throws SimulationStop with the program's exit status.
  std::uint32_t call(CortexM3& core, std::uint32_t operation, std::uint32_t argument);

 private:
  enum Handle : std::uint32_t { kStdin = 1, kStdout = 2, kStderr = 3, kFeatures = 4 };

  std::uint32_t open(CortexM3& core, std::uint32_t block);
  std::uint32_t write(CortexM3& core, std::uint32_t block);
  std::uint32_t read(CortexM3& core, std::uint32_t block);
  std::string string_at(CortexM3& core, std::uint32_t address, std::uint32_t length);
  [[noreturn]] void exit(std::uint32_t reason, std::uint32_t subcode, bool extended);
  std::uint32_t word(CortexM3& core, std::uint32_t address);
  std::uint32_t fail(int error);

  const VirtualClock& clock_;
  SimLog& log_;
  Output output_;
  Input input_;
  int errno_ = 0;
  std::uint32_t features_position_ = 0;
};

}  // namespace qor::sim::m3
