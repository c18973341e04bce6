#pragma once
// Files qor-sim reads whole (scenarios, pictures dropped on the window),
// checked for their kind and size before they are read: a folder, a device
// or an endless pipe is refused with a one-line reason, not read forever.

#include <cstdint>
#include <string>

namespace qor::sim {

struct InputKind {
  const char* what = "";    // "scenario", "picture": the start of every reason
  std::uint64_t limit = 0;  // bytes at most
  bool streams = false;     // a pipe or terminal is taken too (read up to the limit)
};

// The whole of `path` in `bytes`; false with a reason naming it.
bool read_input_file(const std::string& path, const InputKind& kind, std::string& bytes, std::string& error);
// Whether `path` is a regular file of at most kind.limit bytes; false with a reason.
bool check_input_file(const std::string& path, const InputKind& kind, std::string& error);

}  // namespace qor::sim
