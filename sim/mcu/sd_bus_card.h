#pragma once
// The SD bus between the SDIO controller and a card: what travels on CMD and
// DAT0..DAT3, as whole tokens with their timing in card clocks, and an observer
// that sees each token where it lies on the lines.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/state_list.h"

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

// CRC16 (x^16 + x^12 + x^5 + 1) over `bits` bits, `bit(i)` giving bit i in line order.
template <typename BitAt>
std::uint16_t sd_crc16(std::size_t bits, BitAt bit) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < bits; ++i) {
    const unsigned top = (crc >> 15) & 1u;
    crc = static_cast<std::uint16_t>(crc << 1);
    if ((bit(i) ^ top) != 0) crc ^= 0x1021;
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
  Ticks busy_until = 0;         // R1b: the card holds DAT0 low after the response until then (absolute time)

  void list_state(StateList& list) {
    list("kind", kind)("bits", bits)("latency_clocks", latency_clocks)("busy_until", busy_until);
  }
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

// Sees every token on the bus where it lies on the lines, for a trace: times
// are those of start bits, `clock` is the card clock period then.
class SdBusObserver {
 public:
  virtual ~SdBusObserver() = default;
  // The host's command token; its CRC7 follows from the fields.
  virtual void host_command(Ticks start, Ticks clock, std::uint8_t index, std::uint32_t argument) = 0;
  // The card's response token, bit for bit as the card drives it.
  virtual void card_response(Ticks start, Ticks clock, const SdResponse& response) = 0;
  // A data block the card sends; its CRC16 is broken on the lines when !block.crc_ok.
  virtual void card_block(Ticks start, Ticks clock, const SdReadBlock& block) = 0;
  // The host starts a data block at `start`; its bytes are known once they have gone out.
  virtual void host_block_begins(Ticks start) = 0;
  // The block begun last: its bytes on `width` lines, `complete` with its CRC16 and end
  // bit or cut off after `bytes`, and the card's answer (a CRC status token and busy when accepted).
  virtual void host_block(Ticks start, Ticks clock, unsigned width, const std::vector<std::uint8_t>& bytes,
                          bool complete, const SdWriteResult& answer) = 0;
};

}  // namespace qor::sim
