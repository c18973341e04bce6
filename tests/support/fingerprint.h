#pragma once
// A 64-bit FNV-1a digest of everything a test run produced, for tests that pin
// a model's behaviour down to the bit: the failure prints the new digest.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qor::test {

class Fingerprint {
 public:
  // A value's eight bytes, low first.
  void add(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) hash_ = (hash_ ^ ((value >> (8 * i)) & 0xFFu)) * kPrime;
  }
  // Count first, so that adjacent runs cannot trade bytes.
  void add(const std::uint8_t* bytes, std::size_t count) {
    add(count);
    for (std::size_t i = 0; i < count; ++i) add(bytes[i]);
  }
  void add(const std::string& text) {
    add(text.size());
    for (const char c : text) add(static_cast<std::uint8_t>(c));
  }
  // Bytes as they stand, one FNV step each, with no count: the plain FNV-1a of a file.
  void add_plain(const std::string& bytes) {
    for (const char c : bytes) hash_ = (hash_ ^ static_cast<std::uint8_t>(c)) * kPrime;
  }
  std::uint64_t value() const { return hash_; }

 private:
  static constexpr std::uint64_t kPrime = 1099511628211ull;
  std::uint64_t hash_ = 14695981039346656037ull;
};

// A digest as it is written in a table of expected digests.
inline std::string digest_literal(std::uint64_t digest) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llxull", static_cast<unsigned long long>(digest));
  return text;
}

}  // namespace qor::test
