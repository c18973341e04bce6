/*
 * Reads fuzz input as little-endian numbers and builds seeds in the same layout. Reading past the
 * end gives zeros, so a target can run on after its input is used up.
 */
#include "fuzz_target.h"

namespace qor::fuzz {

std::uint8_t ByteReader::u8() { return done() ? 0 : data_[at_++]; }

std::uint16_t ByteReader::u16() {
  // Read in its own statement because the operands of | have no fixed order; bytes 34 12 give
  // 0x1234.
  const std::uint16_t low = u8();
  return static_cast<std::uint16_t>(low | (u8() << 8));
}

std::uint32_t ByteReader::u32() {
  const std::uint32_t low = u16();
  return low | (static_cast<std::uint32_t>(u16()) << 16);
}

// Takes four bytes, or none when n is 0.
std::uint32_t ByteReader::below(std::uint32_t n) { return n == 0 ? 0 : u32() % n; }

std::vector<std::uint8_t> ByteReader::bytes(std::size_t n) {
  // The result may be shorter than n, so callers must check or pad it.
  const std::size_t take = n < remaining() ? n : remaining();
  std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + take);
  at_ += take;
  return out;
}

ByteWriter& ByteWriter::u8(std::uint8_t value) {
  data_.push_back(value);
  return *this;
}

ByteWriter& ByteWriter::u16(std::uint16_t value) {
  u8(static_cast<std::uint8_t>(value));
  return u8(static_cast<std::uint8_t>(value >> 8));
}

ByteWriter& ByteWriter::u32(std::uint32_t value) {
  u16(static_cast<std::uint16_t>(value));
  return u16(static_cast<std::uint16_t>(value >> 16));
}

ByteWriter& ByteWriter::bytes(const std::vector<std::uint8_t>& values) {
  data_.insert(data_.end(), values.begin(), values.end());
  return *this;
}

}  // namespace qor::fuzz
