/*
 * Answers a program's semihosting requests inside the simulator. call dispatches on the operation
 * number and takes either a value or the address of an argument block in simulated memory, which
 * word reads field by field. Output and input go through the two callbacks given to the
 * constructor, and times come from the virtual clock. Apart from the console, only a built-in
 * feature file can be opened. fail keeps an error number that a later kErrno request returns, and
 * exit ends the run by throwing SimulationStop.
 */
#include "sim/cortex_m3/semihosting.h"

#include <cerrno>
#include <cstdio>

#include "sim/core/stop.h"
#include "sim/cortex_m3/cortex_m3.h"

namespace qor::sim::m3 {
namespace {

enum Operation : std::uint32_t {
  kOpen = 0x01,
  kClose = 0x02,
  kWriteC = 0x03,
  kWrite0 = 0x04,
  kWrite = 0x05,
  kRead = 0x06,
  kReadC = 0x07,
  kIsError = 0x08,
  kIsTty = 0x09,
  kSeek = 0x0A,
  kFlen = 0x0C,
  kClock = 0x10,
  kTime = 0x11,
  kErrno = 0x13,
  kGetCmdline = 0x15,
  kHeapInfo = 0x16,
  kExit = 0x18,
  kExitExtended = 0x20,
  kElapsed = 0x30,
  kTickFreq = 0x31,
};
constexpr std::uint32_t kApplicationExit = 0x20026;
constexpr std::uint32_t kFailure = 0xFFFF'FFFF;
constexpr std::uint32_t kMaxString = 64 * 1024;  // a longer string has lost its terminator
// ":semihosting-features": the magic and one feature byte (SYS_EXIT_EXTENDED, separate stdout and stderr).
constexpr char kFeatureFile[] = {'S', 'H', 'F', 'B', 0x03};
constexpr std::uint32_t kTicksPerMicrosecond = static_cast<std::uint32_t>(kTicksPerUs);

}  // namespace

Semihosting::Semihosting(const VirtualClock& clock, SimLog& log, Output output, Input input)
    : clock_(clock), log_(log), output_(std::move(output)), input_(std::move(input)) {}

// An unreadable argument block ends the whole simulation rather than failing the call.
std::uint32_t Semihosting::word(CortexM3& core, std::uint32_t address) {
  std::uint32_t value = 0;
  if (!core.read_memory(address, &value, 4)) {
    throw SimulationStop{1, "semihosting: the argument block at " + std::to_string(address) + " is not in memory"};
  }
  return value;
}

// Stops early at the first unreadable byte, so the result may be shorter than length; write
// reports the difference.
std::string Semihosting::string_at(CortexM3& core, std::uint32_t address, std::uint32_t length) {
  std::string text;
  for (std::uint32_t i = 0; i < length; ++i) {
    char c = 0;
    if (!core.read_memory(address + i, &c, 1)) break;
    text += c;
  }
  return text;
}

std::uint32_t Semihosting::fail(int error) {
  errno_ = error;
  return kFailure;
}

std::uint32_t Semihosting::call(CortexM3& core, std::uint32_t operation, std::uint32_t argument) {
  switch (operation) {
    case kOpen:
      return open(core, argument);
    case kClose: {
      const std::uint32_t handle = word(core, argument);
      return handle >= kStdin && handle <= kFeatures ? 0 : fail(EBADF);
    }
    case kWriteC: {
      char c = 0;
      core.read_memory(argument, &c, 1);
      output_(Stream::kStdout, std::string_view(&c, 1));
      return 0;
    }
    case kWrite0: {
      std::string text;
      char c = 0;
      // Ends at the zero byte, at unreadable memory or after 64 KiB, whichever comes first; what
      // was gathered until then is still printed.
      for (std::uint32_t i = 0; i < kMaxString && core.read_memory(argument + i, &c, 1) && c != 0; ++i) text += c;
      output_(Stream::kStdout, text);
      return 0;
    }
    case kWrite:
      return write(core, argument);
    case kRead:
      return read(core, argument);
    case kReadC:
      // A negative result, which read treats as end of input, turns into a large unsigned value:
      // -1 becomes 0xFFFFFFFF.
      return static_cast<std::uint32_t>(input_());
    case kIsError:
      return static_cast<std::int32_t>(word(core, argument)) < 0 ? 1 : 0;
    case kIsTty: {
      const std::uint32_t handle = word(core, argument);
      if (handle >= kStdin && handle <= kStderr) return 1;
      return handle == kFeatures ? 0 : fail(EBADF);
    }
    case kSeek: {
      if (word(core, argument) != kFeatures) return fail(EBADF);
      features_position_ = word(core, argument + 4);
      return 0;
    }
    case kFlen:
      return word(core, argument) == kFeatures ? sizeof kFeatureFile : 0;
    case kClock:
      return static_cast<std::uint32_t>(clock_.now() / (kTicksPerSecond / 100));
    case kTime:
      return static_cast<std::uint32_t>(clock_.now() / kTicksPerSecond);
    case kErrno:
      return static_cast<std::uint32_t>(errno_);
    case kGetCmdline: {
      // No command line: an empty string.
      const std::uint32_t buffer = word(core, argument);
      // Even an empty command line needs one byte in the buffer, for its terminator.
      if (word(core, argument + 4) == 0) return kFailure;
      core.write_memory(buffer, "", 1);
      core.write_memory(argument + 4, std::uint32_t{0});
      return 0;
    }
    case kHeapInfo: {
      const std::uint32_t block = word(core, argument);
      for (std::uint32_t i = 0; i < 4; ++i) core.write_memory(block + 4 * i, std::uint32_t{0});
      return 0;
    }
    case kExit:
      // No break is needed here or in the next case, as exit leaves by an exception.
      exit(argument, 0, false);
    case kExitExtended:
      exit(word(core, argument), word(core, argument + 4), true);
    case kElapsed: {
      // Counts in microseconds to match the 1'000'000 that kTickFreq returns; the 64-bit count is
      // stored low word first.
      const std::uint64_t microseconds = clock_.now() / kTicksPerMicrosecond;
      core.write_memory(argument, static_cast<std::uint32_t>(microseconds));
      core.write_memory(argument + 4, static_cast<std::uint32_t>(microseconds >> 32));
      return 0;
    }
    case kTickFreq:
      return 1'000'000;
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "operation 0x%02X is not supported", operation);
      log_.warn("semihosting", text);
      return fail(ENOSYS);
    }
  }
}

std::uint32_t Semihosting::open(CortexM3& core, std::uint32_t block) {
  const std::uint32_t name = word(core, block);
  const std::uint32_t mode = word(core, block + 4);
  const std::uint32_t length = word(core, block + 8);
  const std::string path = string_at(core, name, std::min(length, kMaxString));
  if (path == ":tt") {
    // The mode picks the console stream: 0 to 3 for input, 4 to 7 for standard output, above that
    // standard error.
    if (mode <= 3) return kStdin;
    return mode <= 7 ? kStdout : kStderr;
  }
  if (path == ":semihosting-features" && mode <= 1) {
    features_position_ = 0;
    return kFeatures;
  }
  log_.warn("semihosting", "SYS_OPEN of \"" + path + "\": programs on the virtual board cannot open host files");
  return fail(ENOENT);
}

std::uint32_t Semihosting::write(CortexM3& core, std::uint32_t block) {
  const std::uint32_t handle = word(core, block);
  const std::uint32_t buffer = word(core, block + 4);
  const std::uint32_t length = word(core, block + 8);
  if (handle != kStdout && handle != kStderr) {
    errno_ = EBADF;
    return length;  // nothing written
  }
  const std::string text = string_at(core, buffer, length);
  output_(handle == kStdout ? Stream::kStdout : Stream::kStderr, text);
  // Counts the bytes not written: 10 asked for with 6 readable gives 4, and 0 means all went out.
  return length - static_cast<std::uint32_t>(text.size());
}

// Returns how many bytes were not read: if 80 are asked for and the input is two letters and a
// newline, 3 are stored and 77 is returned. A bad handle stores none and returns the full length.
std::uint32_t Semihosting::read(CortexM3& core, std::uint32_t block) {
  const std::uint32_t handle = word(core, block);
  const std::uint32_t buffer = word(core, block + 4);
  const std::uint32_t length = word(core, block + 8);
  std::uint32_t done = 0;
  if (handle == kStdin) {
    for (; done < length; ++done) {
      const int c = input_();
      if (c < 0) break;
      const char byte = static_cast<char>(c);
      core.write_memory(buffer + done, &byte, 1);
      if (byte == '\n') {
        // The break skips the loop's own increment, so the newline is counted here.
        ++done;
        break;
      }
    }
  } else if (handle == kFeatures) {
    // The position outlives the call: after opening, two reads of 4 bytes get 4 and then the last
    // 1.
    for (; done < length && features_position_ < sizeof kFeatureFile; ++done, ++features_position_) {
      core.write_memory(buffer + done, &kFeatureFile[features_position_], 1);
    }
  } else {
    errno_ = EBADF;
  }
  return length - done;
}

void Semihosting::exit(std::uint32_t reason, std::uint32_t subcode, bool extended) {
  // An application exit gives 0, or with the extended form the low byte of subcode, so 0x102 gives
  // 2; any other reason gives 1.
  const int status = reason == kApplicationExit ? (extended ? static_cast<int>(subcode & 0xFFu) : 0) : 1;
  char text[96];
  std::snprintf(text, sizeof text, "semihosting: the program exited with status %d (reason 0x%05X)", status, reason);
  throw SimulationStop{status, text};
}

}  // namespace qor::sim::m3
