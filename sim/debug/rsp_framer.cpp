/*
 * Turns a byte stream from GDB into events, and reply bodies into framed packets. feed() runs a
 * four-state machine whose state, partial body and running sum survive between calls, so a packet
 * may be split at any byte. end_packet() judges a finished packet and queues the outcome; the
 * caller drains the queue with has_event() and take_event(). Escaping is a separate step on both
 * sides: packet bodies come out still escaped, and frame() expects its body escaped already. The
 * hex helpers at the end serve the packet contents.
 */
#include "sim/debug/rsp_framer.h"

namespace qor::sim::debug {
namespace {

constexpr char kPacketStart = '$';
constexpr char kChecksumMark = '#';
constexpr char kEscape = '}';
constexpr char kRunLength = '*';
constexpr char kInterruptByte = 0x03;
constexpr std::uint8_t kEscapeXor = 0x20;
constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void RspFramer::feed(std::string_view bytes) {
  for (const char c : bytes) {
    switch (state_) {
      case State::kBetween:
        if (c == kPacketStart) {
          state_ = State::kBody;
          body_.clear();
          body_size_ = 0;
          sum_ = 0;
        } else if (c == '+') {
          events_.push_back({RspEvent::Kind::kAck, {}});
        } else if (c == '-') {
          events_.push_back({RspEvent::Kind::kNak, {}});
        } else if (c == kInterruptByte) {
          events_.push_back({RspEvent::Kind::kInterrupt, {}});
        }
        // Anything else between packets is line noise.
        break;
      case State::kBody:
        if (c == kChecksumMark) {
          state_ = State::kChecksumHigh;
        } else if (c == kPacketStart) {
          // A new start inside a packet: the one before was cut off.
          body_.clear();
          body_size_ = 0;
          sum_ = 0;
        } else {
          // The sum covers the bytes as sent, escapes included, and also those past max_body_, so
          // an overlong packet can still be checked.
          sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
          // With max_body_ at 4 and a body of 6 bytes, body_ keeps 4 while body_size_ reaches 6.
          if (++body_size_ <= max_body_) body_ += c;
        }
        break;
      case State::kChecksumHigh:
        // A character that is no hex digit gives -1, which becomes a huge unsigned value and fails
        // the `< 16` test in the next state.
        checksum_high_ = static_cast<unsigned>(hex_value(c));
        state_ = State::kChecksumLow;
        break;
      case State::kChecksumLow: {
        const int low = hex_value(c);
        const bool valid = checksum_high_ < 16 && low >= 0;
        // 0x100 is more than the 8-bit sum_ can hold, so a malformed checksum never matches and
        // ends as kBadChecksum.
        end_packet(valid ? checksum_high_ * 16 + static_cast<unsigned>(low) : 0x100);
        break;
      }
    }
  }
}

void RspFramer::end_packet(unsigned checksum) {
  state_ = State::kBetween;
  // The checksum is compared before the length, because kTooLong stands for a packet that arrived
  // intact.
  if (checksum != sum_) {
    events_.push_back({RspEvent::Kind::kBadChecksum, {}, body_size_});
  } else if (body_size_ > max_body_) {
    events_.push_back({RspEvent::Kind::kTooLong, {}, body_size_});
  } else {
    events_.push_back({RspEvent::Kind::kPacket, std::move(body_), body_size_});
  }
  body_.clear();
}

// Needs has_event() to be true: front() on an empty deque is undefined.
RspEvent RspFramer::take_event() {
  RspEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

// The body `OK` sums to 0x4F + 0x4B = 0x9A and goes out as `$OK#9a`.
std::string RspFramer::frame(std::string_view body) {
  std::uint8_t sum = 0;
  for (const char c : body) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  std::string packet;
  packet.reserve(body.size() + 4);
  packet += kPacketStart;
  packet += body;
  packet += kChecksumMark;
  packet += kHexDigits[sum >> 4];
  packet += kHexDigits[sum & 0xF];
  return packet;
}

// '#' (0x23) becomes '}' and 0x03. '*' is escaped as well, since GDB takes it in a reply for a
// run-length mark.
std::string RspFramer::escape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (const char c : data) {
    if (c == kPacketStart || c == kChecksumMark || c == kEscape || c == kRunLength) {
      out += kEscape;
      out += static_cast<char>(static_cast<std::uint8_t>(c) ^ kEscapeXor);
    } else {
      out += c;
    }
  }
  return out;
}

// When this returns false, `out` holds what was decoded before the lone '}'.
bool RspFramer::unescape_binary(std::string_view data, std::string& out) {
  out.clear();
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != kEscape) {
      out += data[i];
      continue;
    }
    if (++i == data.size()) return false;
    out += static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ kEscapeXor);
  }
  return true;
}

std::string to_hex(std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // char may be signed; without the cast a byte of 0x80 or more would give a negative index.
    const auto byte = static_cast<std::uint8_t>(c);
    hex += kHexDigits[byte >> 4];
    hex += kHexDigits[byte & 0xF];
  }
  return hex;
}

// Digits of either case are taken, and empty text succeeds with no bytes. After a bad digit
// `bytes` keeps the pairs decoded before it.
bool from_hex(std::string_view hex, std::string& bytes) {
  bytes.clear();
  if (hex.size() % 2 != 0) return false;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_value(hex[i]);
    const int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>(high * 16 + low);
  }
  return true;
}

bool parse_hex32(std::string_view text, std::uint32_t& value) {
  // Eight digits fill 32 bits, so the loop cannot overflow. This return leaves `value` untouched;
  // after a bad digit it holds part of the number.
  if (text.empty() || text.size() > 8) return false;
  value = 0;
  for (const char c : text) {
    const int digit = hex_value(c);
    if (digit < 0) return false;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return true;
}

}  // namespace qor::sim::debug
