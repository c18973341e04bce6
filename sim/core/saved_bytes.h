#pragma once
// Plain values to and from saved bytes, in the host's own byte order: saved
// state is read back only by the same executable.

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

}  // namespace qor::sim
