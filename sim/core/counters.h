#pragma once
// What a model reports in the run's statistics: named counters in a fixed
// order. Each model knows its own; the board only lists the models by name.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qor::sim {

using Counters = std::vector<std::pair<std::string, std::uint64_t>>;

class CounterSource {
 public:
  // The counters as they stand now; read when the statistics are written.
  virtual Counters counters() const = 0;
  virtual ~CounterSource() = default;
};

}  // namespace qor::sim
