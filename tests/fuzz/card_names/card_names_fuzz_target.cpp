// Fuzz target of qor-card's names. Byte 0 picks the way in, the rest is text:
// - bit 0 clear: a path as a user types it, for an existing entry (bit 1
//   clear) or a new one. What converts is a card path the FAT module's own
//   parser reads as meant: no "." or "..", no name it would shorten, no byte
//   it would take for a separator or an end (a new name); and each of its
//   names, shown as ls shows it, converts back to the same bytes.
// - bit 0 set: a card name as stored (GBK bytes, no '/'): shown as ls shows
//   it, it converts back to itself, and the shown form holds no control byte.

#include <string>
#include <vector>

#include "card_names.h"
#include "fuzz_target.h"

namespace {

using card_names::Use;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The shown form of a stored name must lead back to it.
void check_round_trip(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return;
  const std::string shown = card_names::shown(name);
  for (unsigned char c : shown)
    if (is_control(c)) __builtin_trap();
  std::string back, error;
  if (!card_names::to_card("/" + shown, Use::kExisting, &back, &error) || back != "0:/" + name) __builtin_trap();
}

std::vector<std::string> names_of(const std::string& card_path) {
  std::vector<std::string> names;
  std::string name;
  for (std::size_t at = 3; at <= card_path.size(); at++) {
    if (at == card_path.size() || card_path[at] == '/') {
      names.push_back(name);
      name.clear();
    } else {
      name += card_path[at];
    }
  }
  return names;
}

void check_path(const std::string& typed, Use use) {
  std::string card_path, error;
  bool escaped = false;
  if (!card_names::to_card(typed, use, &card_path, &error, &escaped)) {
    if (error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
    for (unsigned char c : error)
      if (is_control(c)) __builtin_trap();
    return;
  }
  if (card_path.rfind("0:/", 0) != 0) __builtin_trap();
  if (card_path == "0:/") return;
  for (const std::string& name : names_of(card_path)) {
    if (name.empty() || name == "." || name == "..") __builtin_trap();
    for (unsigned char c : name)
      if (c == 0 || c == '/' || (use == Use::kNew && (is_control(c) || c == '\\'))) __builtin_trap();
    const char last = name.back();
    if (use == Use::kNew && (last == '.' || last == ' ')) __builtin_trap();
    check_round_trip(name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(data + 1, data + size);
  if (data[0] & 1) {
    if (text.find('/') != std::string::npos || text.find('\0') != std::string::npos) return 0;
    check_round_trip(text);
    if (card_names::shown_host(text).find_first_of("\x01\x07\x0A\x1B\x7F") != std::string::npos) __builtin_trap();
    return 0;
  }
  check_path(text, data[0] & 2 ? Use::kNew : Use::kExisting);
  return 0;
}

std::vector<std::vector<std::uint8_t>> qor_fuzz_seeds() {
  const std::vector<std::pair<std::uint8_t, std::string>> inputs = {
      {0, "/800480/1.bmp"},
      {2, "/800480/1.bmp"},
      {0, "/dir/B\\x07LL.TXT"},
      {0, "/\xE4\xB8\xAD\xE6\x96\x87/a long name.txt"},
      {2, "/NAME."},
      {2, "/a\\b"},
      {2, "/q/../z.txt"},
      {0, "/x\\x2E"},
      {1, "B\aLL.TXT"},
      {1, "\xD6\xD0\xCE\xC4.bmp"},
      {1,
       "\x81"
       "0.TXT"},
      {1, "name. "},
      {1, "back\\slash"},
  };
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const auto& [mode, text] : inputs) {
    std::vector<std::uint8_t> seed{mode};
    seed.insert(seed.end(), text.begin(), text.end());
    seeds.push_back(seed);
  }
  return seeds;
}
