#pragma once
// The byte level of the GDB remote serial protocol: packets "$body#cs" with a
// two-digit checksum (the sum of the body's bytes modulo 256), the '+' and '-'
// acknowledgements, the interrupt byte 0x03 between packets, and the escaping
// of binary data ('}' then the byte XOR 0x20). Only bytes in, events out: the
// sockets and the commands live elsewhere.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace qor::sim::debug {

struct RspEvent {
  enum class Kind : std::uint8_t {
    kPacket,       // a whole packet with a good checksum: `body`
    kBadChecksum,  // a whole packet whose checksum does not match
    kTooLong,      // a good packet longer than the announced size: `size` bytes, body dropped
    kInterrupt,    // 0x03 outside a packet
    kAck,          // '+'
    kNak,          // '-': resend the last packet
  };
  Kind kind;
  std::string body;
  std::size_t size = 0;
};

class RspFramer {
 public:
  // Packets longer than `max_body` bytes are not kept (a kTooLong event instead).
  explicit RspFramer(std::size_t max_body) : max_body_(max_body) {}

  // Takes bytes as they arrive, in any pieces.
  void feed(std::string_view bytes);
  bool has_event() const { return !events_.empty(); }
  RspEvent take_event();

  // "$body#cs" for a body that needs no escaping (or is escaped already).
  static std::string frame(std::string_view body);
  // Binary data with '#', '$', '}' and '*' escaped, as qXfer replies and X packets carry it.
  static std::string escape_binary(std::string_view data);
  // Undoes escape_binary; false when the data ends inside an escape.
  static bool unescape_binary(std::string_view data, std::string& out);

 private:
  enum class State : std::uint8_t { kBetween, kBody, kChecksumHigh, kChecksumLow };

  void end_packet(unsigned checksum);

  std::size_t max_body_;
  State state_ = State::kBetween;
  std::string body_;
  std::size_t body_size_ = 0;  // counts past max_body_ too
  std::uint8_t sum_ = 0;
  unsigned checksum_high_ = 0;
  std::deque<RspEvent> events_;
};

// Hex text of bytes, two lower-case digits each, and back.
std::string to_hex(std::string_view bytes);
// False on an odd length or a character that is no hex digit.
bool from_hex(std::string_view hex, std::string& bytes);
// A hex number of at most 8 digits; false when `text` is empty, longer or not hex.
bool parse_hex32(std::string_view text, std::uint32_t& value);

}  // namespace qor::sim::debug
