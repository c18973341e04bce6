#pragma once
// Guest accesses to a model's window where its register table has no
// register. Firmware that does this is wrong, so it is worth a diagnostic
// line; but a bad loop may do it a million times, so only the first few per
// model are logged and the rest are counted. (An address no window decodes
// already ends in a bus fault, reported where it is taken.)

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/core/sim_log.h"

namespace qor::sim {

class GuestErrors {
 public:
  explicit GuestErrors(SimLog& log) : log_(log) {}
  GuestErrors(const GuestErrors&) = delete;
  GuestErrors& operator=(const GuestErrors&) = delete;

  // An access to `address`, in the window of `device`, where its table has no register.
  void reserved(std::string_view device, std::uint32_t address, bool is_write);

  // Accesses reported so far, logged or not.
  std::uint64_t count() const { return count_; }
  // Lines logged for one model before the rest are only counted.
  static constexpr std::uint64_t kLoggedPerSource = 4;

 private:
  void report(std::string_view source, std::string what);

  SimLog& log_;
  std::uint64_t count_ = 0;
  // Reports by model, in the order the models first reported: a handful at most.
  std::vector<std::pair<std::string, std::uint64_t>> by_source_;
};

}  // namespace qor::sim
