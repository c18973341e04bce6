/*
 * Words a stray register access as one line of text, counts it both overall and by source, and
 * passes only the first few lines from each source to the log.
 */
#include "sim/core/guest_errors.h"

#include <algorithm>
#include <cstdio>

namespace qor::sim {
namespace {

std::string access(std::uint32_t address, bool is_write) {
  char text[48];
  std::snprintf(text, sizeof text, "%s 0x%08X", is_write ? "write to" : "read from", address);
  return text;
}

}  // namespace

void GuestErrors::reserved(std::string_view device, std::uint32_t address, bool is_write) {
  report(device, "guest " + access(address, is_write) + ", reserved space of " + std::string(device));
}

void GuestErrors::report(std::string_view source, std::string what) {
  ++count_;
  auto it =
      std::find_if(by_source_.begin(), by_source_.end(), [&](const auto& entry) { return entry.first == source; });
  if (it == by_source_.end()) {
    by_source_.emplace_back(std::string(source), 0);
    it = by_source_.end() - 1;
  }
  // The count includes this report. With kLoggedPerSource at 4, reports 1 to 3 are logged as they
  // are, the 4th carries the closing notice, and later ones only raise the counts.
  const std::uint64_t seen = ++it->second;
  if (seen < kLoggedPerSource) {
    log_.warn("board", std::move(what));
  } else if (seen == kLoggedPerSource) {
    log_.warn("board", std::move(what) + "; more of these from " + std::string(source) + " are counted, not logged");
  }
}

}  // namespace qor::sim
