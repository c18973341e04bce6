// Fuzz target of the semihosting service: calls with any operation and any
// argument, their parameter blocks and strings in SRAM or pointing anywhere
// (into flash, past SRAM's end, at address wrap-around). Each call returns a
// value or ends the run with SYS_EXIT's SimulationStop; no call writes more
// than the longest run of readable memory (flash), whatever length it names.

#include <string>

#include "fuzz_target.h"
#include "image_board.h"
#include "sim/core/stop.h"
#include "sim/cortex_m3/semihosting.h"

namespace {

using qor::fuzz::ByteReader;
using qor::fuzz::ByteWriter;

constexpr std::uint32_t kOperations = 0x40;  // every defined call lies below
constexpr int kMaxCalls = 32;
constexpr std::size_t kMaxCallOutput = qor::sim::m3::kFlashSize;

enum Step : std::uint8_t { kCall, kPoke, kSteps };

}  // namespace

// Input: steps, each a kind byte: a call (operation byte, argument word; an
// argument below 0x10000 lands in SRAM) or a poke (SRAM offset, length, bytes).
// Console input is the rest of the input, byte by byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qor::fuzz::ImageBoard image({0x00, 0x00, 0x01, 0x20, 0x09, 0x00, 0x00, 0x08, 0xFE, 0xE7});
  qor::sim::QorBoard& board = image.reset();
  qor::sim::m3::CortexM3& core = image.core();
  ByteReader in(data, size);
  std::size_t output = 0;
  qor::sim::m3::Semihosting host(
      board.clock(), board.log(),
      [&output](qor::sim::m3::Semihosting::Stream, std::string_view text) { output += text.size(); },
      [&in] { return in.done() ? -1 : static_cast<int>(in.u8()); });
  try {
    for (int n = 0; n < kMaxCalls && !in.done(); ++n) {
      if (in.u8() % kSteps == kPoke) {
        const std::uint32_t offset = in.u16();
        const std::vector<std::uint8_t> bytes = in.bytes(in.u8());
        (void)core.write_memory(qor::sim::m3::kSramBase + offset, bytes.data(), bytes.size());
        continue;
      }
      const std::uint32_t operation = in.u8() % kOperations;
      std::uint32_t argument = in.u32();
      if (argument < 0x10000u) argument += qor::sim::m3::kSramBase;
      output = 0;
      (void)host.call(core, operation, argument);
      if (output > kMaxCallOutput) __builtin_trap();
    }
  } catch (const qor::sim::SimulationStop& stop) {
    if (stop.reason.empty()) __builtin_trap();
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> qor_fuzz_seeds() {
  auto poke = [](ByteWriter& seed, std::uint16_t offset, const std::vector<std::uint8_t>& bytes) {
    seed.u8(kPoke).u16(offset).u8(static_cast<std::uint8_t>(bytes.size())).bytes(bytes);
  };
  auto call = [](ByteWriter& seed, std::uint8_t operation, std::uint32_t argument) {
    seed.u8(kCall).u8(operation).u32(argument);
  };
  std::vector<std::vector<std::uint8_t>> seeds;
  {
    // SYS_OPEN ":tt" for writing, SYS_WRITE "hi" to it, SYS_WRITEC, SYS_WRITE0, SYS_CLOSE.
    ByteWriter seed;
    poke(seed, 0x100, {':', 't', 't', 0});
    poke(seed, 0x10, {0x00, 0x01, 0x00, 0x20, 4, 0, 0, 0, 3, 0, 0, 0});  // name, mode "w", length
    call(seed, 0x01, 0x10);
    poke(seed, 0x200, {'h', 'i', '\n', 0});
    poke(seed, 0x20, {1, 0, 0, 0, 0x00, 0x02, 0x00, 0x20, 3, 0, 0, 0});  // handle, buffer, length
    call(seed, 0x05, 0x20);
    call(seed, 0x03, 0x200);
    call(seed, 0x04, 0x200);
    poke(seed, 0x30, {1, 0, 0, 0});
    call(seed, 0x02, 0x30);
    seeds.push_back(seed.data());
  }
  {
    // SYS_READ from stdin, SYS_READC, SYS_ISTTY, SYS_FLEN, SYS_SEEK, SYS_CLOCK, SYS_TIME, SYS_ERRNO.
    ByteWriter seed;
    poke(seed, 0x20, {1, 0, 0, 0, 0x00, 0x03, 0x00, 0x20, 8, 0, 0, 0});
    call(seed, 0x06, 0x20);
    call(seed, 0x07, 0);
    call(seed, 0x09, 0x20);
    call(seed, 0x0C, 0x20);
    call(seed, 0x0A, 0x20);
    for (const std::uint8_t operation : {0x10, 0x11, 0x13, 0x30, 0x31}) call(seed, operation, 0x40);
    seed.bytes({'a', 'b', 'c', '\n'});
    seeds.push_back(seed.data());
  }
  {
    // SYS_GET_CMDLINE, SYS_HEAPINFO, a feature-file open, then SYS_EXIT_EXTENDED.
    ByteWriter seed;
    poke(seed, 0x40, {0x00, 0x04, 0x00, 0x20, 0x40, 0, 0, 0});
    call(seed, 0x15, 0x40);
    poke(seed, 0x50, {0x00, 0x05, 0x00, 0x20});
    call(seed, 0x16, 0x50);
    poke(seed, 0x100,
         {':', 's', 'e', 'm', 'i', 'h', 'o', 's', 't', 'i', 'n', 'g', '-', 'f', 'e', 'a', 't', 'u', 'r', 'e', 's', 0});
    poke(seed, 0x10, {0x00, 0x01, 0x00, 0x20, 0, 0, 0, 0, 21, 0, 0, 0});
    call(seed, 0x01, 0x10);
    poke(seed, 0x60, {0x26, 0x00, 0x02, 0x00, 3, 0, 0, 0});
    call(seed, 0x20, 0x60);
    seeds.push_back(seed.data());
  }
  {
    // Blocks at the end of SRAM and beyond, and strings with no terminator.
    ByteWriter seed;
    call(seed, 0x04, 0xFFFC);
    call(seed, 0x05, 0xFFF8);
    call(seed, 0x01, 0x2000FFFCu);
    call(seed, 0x04, 0xFFFFFFFFu);
    call(seed, 0x18, 0x20026);
    seeds.push_back(seed.data());
  }
  return seeds;
}
