#pragma once
// What every fuzz target provides (its entry point for libFuzzer and the replay
// test, and the inputs it starts from), and the byte reader and writer its
// harness and seeds share.

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Valid inputs that reach the target's paths: the fuzzer's first corpus and the
// replay test's starting points.
std::vector<std::vector<std::uint8_t>> qor_fuzz_seeds();

namespace qor::fuzz {

// Reads an input front to back, little-endian; past its end every read is 0.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool done() const { return at_ >= size_; }
  std::size_t remaining() const { return done() ? 0 : size_ - at_; }
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  // A value below `n` (0 when n is 0).
  std::uint32_t below(std::uint32_t n);
  // Up to `n` bytes: fewer at the end of the input.
  std::vector<std::uint8_t> bytes(std::size_t n);

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Builds seeds in the form a ByteReader takes apart.
class ByteWriter {
 public:
  ByteWriter& u8(std::uint8_t value);
  ByteWriter& u16(std::uint16_t value);
  ByteWriter& u32(std::uint32_t value);
  ByteWriter& bytes(const std::vector<std::uint8_t>& values);
  const std::vector<std::uint8_t>& data() const { return data_; }

 private:
  std::vector<std::uint8_t> data_;
};

}  // namespace qor::fuzz
