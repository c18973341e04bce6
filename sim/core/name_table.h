#pragma once
// Names of an enum's values, for command lines and scenarios: one table per
// enum, read both ways.
//
//   constexpr NamedValue<Key> kKeys[] = {{"step", Key::kStep}, {"mode", Key::kMode}};
//   std::optional<Key> key = value_of(kKeys, "step");

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qor::sim {

template <typename Enum>
struct NamedValue {
  std::string_view name;
  Enum value;
};

// The value of `name`, or none when the table does not have it (names are exact, case and all).
template <typename Enum, std::size_t N>
constexpr std::optional<Enum> value_of(const NamedValue<Enum> (&table)[N], std::string_view name) {
  for (const NamedValue<Enum>& entry : table) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

// The first name of `value`, or `fallback` when the table has none.
template <typename Enum, std::size_t N>
constexpr std::string_view name_of(const NamedValue<Enum> (&table)[N], Enum value, std::string_view fallback = {}) {
  for (const NamedValue<Enum>& entry : table) {
    if (entry.value == value) return entry.name;
  }
  return fallback;
}

// Every name in table order, `separator` between them.
template <typename Enum, std::size_t N>
std::string names_of(const NamedValue<Enum> (&table)[N], std::string_view separator = " ") {
  std::string names;
  for (const NamedValue<Enum>& entry : table) {
    if (!names.empty()) names += separator;
    names += entry.name;
  }
  return names;
}

}  // namespace qor::sim
