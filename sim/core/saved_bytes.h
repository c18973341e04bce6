#pragma once
// Plain values to and from saved bytes, in the host's own byte order: saved
// state is read back only by the same executable.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace qor::sim {

template <typename T>
void put_bytes(std::vector<std::uint8_t>& out, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

// False, `in` unchanged, when fewer bytes are left than the value takes.
template <typename T>
bool take_bytes(std::span<const std::uint8_t>& in, T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (in.size() < sizeof value) return false;
  std::memcpy(&value, in.data(), sizeof value);
  in = in.subspan(sizeof value);
  return true;
}

// Copies memory that holds the address sanitizer's red zones (the firmware's
// globals, the frames on its stack) as it is: a loop through volatile
// pointers stays a loop, never a checked memcpy. Fuzz builds leave it without
// coverage counters too: a board per input copies the globals every time.
#if defined(__clang__)
#define QOR_NO_COVERAGE no_sanitize("coverage"),
#else
#define QOR_NO_COVERAGE
#endif
__attribute__((QOR_NO_COVERAGE no_sanitize("address"))) inline void copy_unchecked(void* to, const void* from,
                                                                                   std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  // By words where both sides allow it (the firmware's side always does).
  if (reinterpret_cast<std::uintptr_t>(to) % 8 == 0 && reinterpret_cast<std::uintptr_t>(from) % 8 == 0) {
    auto* out = static_cast<volatile std::uint64_t*>(to);
    const auto* in = static_cast<const volatile std::uint64_t*>(from);
    for (std::size_t i = 0; i < size / 8; ++i) out[i] = in[i];
    return;
  }
  auto* out = static_cast<volatile unsigned char*>(to);
  const auto* in = static_cast<const volatile unsigned char*>(from);
  for (std::size_t i = 0; i < size; ++i) out[i] = in[i];
#else
  std::memcpy(to, from, size);
#endif
}
#undef QOR_NO_COVERAGE

}  // namespace qor::sim
