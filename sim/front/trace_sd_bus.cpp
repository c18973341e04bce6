#include "sim/front/trace_sd_bus.h"

#include <algorithm>

namespace qor::sim {
namespace {

constexpr std::size_t kClock = 0, kCmd = 1, kDat0 = 2;

constexpr std::size_t kCommandBits = 48;
constexpr std::size_t kShortResponseBits = 48;
constexpr std::size_t kLongResponseBits = 136;
constexpr std::size_t kIdleCycles = 8;         // the host keeps clocking for NCC / NRC
constexpr std::size_t kBusyAfterResponse = 2;  // R1b: cycles from the end bit to DAT0 going low
constexpr std::size_t kCrcStatusGap = 2;       // NCRC: cycles from a block's end bit to the CRC status
// CRC status token of an accepted block: start bit, 010, end bit; then busy.
constexpr std::uint8_t kCrcStatusAccepted[] = {0, 0, 1, 0, 1};
constexpr std::size_t kCrcStatusCycles = kCrcStatusGap + sizeof kCrcStatusAccepted;

// The first cycle of the clock's grid at or after `time`.
Ticks on_grid(Ticks time, Ticks clock) { return (time + clock - 1) / clock * clock; }

std::vector<std::uint8_t> bits_of(const std::uint8_t* bytes, std::size_t count) {
  std::vector<std::uint8_t> bits(count);
  for (std::size_t i = 0; i < count; ++i) bits[i] = (bytes[i / 8] >> (7 - i % 8)) & 1u;
  return bits;
}

}  // namespace

void SdBusTrace::host_command(Ticks start, Ticks clock, std::uint8_t index, std::uint32_t argument) {
  // Start bit 0, transmission bit 1 (host), index, argument, CRC7, end bit.
  std::uint8_t token[6] = {static_cast<std::uint8_t>(0x40u | (index & 0x3Fu)),
                           static_cast<std::uint8_t>(argument >> 24),
                           static_cast<std::uint8_t>(argument >> 16),
                           static_cast<std::uint8_t>(argument >> 8),
                           static_cast<std::uint8_t>(argument),
                           0};
  token[5] = static_cast<std::uint8_t>((sd_crc7(token, 40) << 1) | 1u);
  const Ticks first = on_grid(start, clock);
  put_bits(kCmd, first, clock, bits_of(token, kCommandBits));
  clock_run(first, kCommandBits, clock);
}

void SdBusTrace::card_response(Ticks start, Ticks clock, const SdResponse& response) {
  const std::size_t length = response.kind == SdResponse::Kind::kLong ? kLongResponseBits : kShortResponseBits;
  const Ticks first = on_grid(start, clock);
  put_bits(kCmd, first, clock, bits_of(response.bits, length));
  clock_run(first, length, clock);
  if (response.busy_until != 0) busy(first + (length - 1 + kBusyAfterResponse) * clock, response.busy_until);
}

void SdBusTrace::card_block(Ticks start, Ticks clock, const SdReadBlock& block) {
  const Ticks first = on_grid(start, clock);
  clock_run(first, data_block(first, clock, block.width, block.bytes, block.crc_ok, true), clock);
}

void SdBusTrace::host_block_begins(Ticks start) { timeline_.hold(start); }

void SdBusTrace::host_block(Ticks start, Ticks clock, unsigned width, const std::vector<std::uint8_t>& bytes,
                            bool complete, const SdWriteResult& answer) {
  const Ticks first = on_grid(start, clock);
  std::size_t cycles = data_block(first, clock, width, bytes, true, complete);
  if (complete && answer.accepted) {
    const Bits status(std::begin(kCrcStatusAccepted), std::end(kCrcStatusAccepted));
    put_bits(kDat0, first + (cycles + kCrcStatusGap) * clock, clock, status);
    cycles += kCrcStatusCycles;
    busy(first + cycles * clock, answer.busy_until);
  }
  clock_run(first, cycles, clock);
  timeline_.release();
}

void SdBusTrace::clock_run(Ticks first, std::size_t cycles, Ticks clock) {
  if (first < clock_runs_until_ && clock != run_clock_) {
    // The clock changed while the last run still goes on: from this token
    // on the new rate takes over, from a low level. (Runs at one rate
    // overlap on one grid, as the command and data paths share the clock.)
    timeline_.drop(first_ + kClock, first);
    timeline_.add(first, first_ + kClock, false);
    clock_runs_until_ = first;
  }
  clock_runs_until_ = std::max(clock_runs_until_, first + (cycles + kIdleCycles) * clock);
  run_clock_ = clock;
  for (std::size_t i = 0; i < cycles + kIdleCycles; ++i) {
    const Ticks cycle = first + i * clock;
    timeline_.add(cycle + clock / 2, first_ + kClock, true);
    timeline_.add(cycle + clock, first_ + kClock, false);
  }
}

void SdBusTrace::put_bits(std::size_t line, Ticks first, Ticks clock, const Bits& bits) {
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (i == 0 || bits[i] != bits[i - 1]) timeline_.add(first + i * clock, first_ + line, bits[i] != 0);
  }
}

std::size_t SdBusTrace::data_block(Ticks first, Ticks clock, unsigned width, const std::vector<std::uint8_t>& bytes,
                                   bool crc_ok, bool complete) {
  const unsigned lines = width >= 4 ? 4 : 1;
  const std::size_t per_line = bytes.size() * 8 / lines;
  std::size_t cycles = 0;
  for (unsigned line = 0; line < lines; ++line) {
    // One line: every bit, most significant first. Four: each byte's high
    // nibble, then its low one, DAT3 carrying the nibble's top bit.
    auto bit = [&](std::size_t i) -> unsigned {
      if (lines == 1) return (bytes[i / 8] >> (7 - i % 8)) & 1u;
      return (bytes[i / 2] >> ((i % 2 == 0 ? 4 : 0) + line)) & 1u;
    };
    Bits bits;
    bits.reserve(per_line + 18);
    bits.push_back(0);
    for (std::size_t i = 0; i < per_line; ++i) bits.push_back(static_cast<std::uint8_t>(bit(i)));
    if (complete) {
      std::uint16_t crc = sd_crc16(per_line, bit);
      if (!crc_ok && line == 0) crc ^= 1u;
      for (int b = 15; b >= 0; --b) bits.push_back((crc >> b) & 1u);
      bits.push_back(1);  // end bit
    } else {
      bits.push_back(1);  // cut off: the host lets go and the pull-up takes the line
    }
    put_bits(kDat0 + line, first, clock, bits);
    cycles = bits.size();
  }
  return cycles;
}

void SdBusTrace::busy(Ticks from, Ticks until) {
  if (until <= from) return;
  if (from < busy_until_) {
    // Still busy from before: DAT0 stays low for the longer of the two.
    if (until <= busy_until_) return;
    timeline_.add(busy_until_, first_ + kDat0, false);
  } else {
    timeline_.add(from, first_ + kDat0, false);
  }
  busy_until_ = until;
  if (until != kNever) timeline_.add(until, first_ + kDat0, true);
}

}  // namespace qor::sim
