#pragma once
// The SD bus between the SDIO controller and a card: what travels on CMD and
// DAT0..DAT3, as whole tokens with their timing in card clocks.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/core/clock.h"

namespace qor::sim {

// CRC7 (x^7 + x^3 + 1) over `bits` bits of `data`, most significant bit first.
inline std::uint8_t sd_crc7(const std::uint8_t* data, std::size_t bits) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < bits; ++i) {
    const unsigned in = (data[i / 8] >> (7 - i % 8)) & 1u;
    const unsigned top = (crc >> 6) & 1u;
    crc = static_cast<std::uint8_t>((crc << 1) & 0x7F);
    if ((in ^ top) != 0) crc ^= 0x09;
  }
  return crc;
}

// A response token as the card drives it on CMD.
struct SdResponse {
  enum class Kind : std::uint8_t { kNone, kShort, kLong };
  Kind kind = Kind::kNone;
  // Short: bytes 0..5 are the 48 bits (start, direction, index, payload, CRC7, end).
  // Long: bytes 0..16 are the 136 bits (start, direction, 111111, register bits 127..1, end).
  std::uint8_t bits[17] = {};
  unsigned latency_clocks = 2;  // NCR: command end bit to response start bit
};

// One data block the card sends on DAT lines.
struct SdReadBlock {
  std::vector<std::uint8_t> bytes;
  bool crc_ok = true;
  unsigned access_clocks = 2;  // from the previous end (command end or block end) to the start bit
  unsigned width = 1;          // data lines the card drives
};

// What the card answers after a block written to it.
struct SdWriteResult {
  bool accepted = false;  // CRC status token 010; false: no token or 101
  Ticks busy_until = 0;   // DAT0 held low until then (absolute time)
};

class SdBusCard {
 public:
  virtual ~SdBusCard() = default;
  // A command token's end bit has reached the card; `clock_hz` is the card clock.
  virtual SdResponse command(std::uint8_t index, std::uint32_t argument, std::uint64_t clock_hz) = 0;
  // The host's data path waits for a start bit: the card's next block, or false when it sends none.
  virtual bool read_block(SdReadBlock& block, std::uint64_t clock_hz) = 0;
  // A whole block with its CRC has arrived from the host on `width` lines.
  virtual SdWriteResult write_block(const std::uint8_t* bytes, std::size_t size, unsigned width) = 0;
};

}  // namespace qor::sim
