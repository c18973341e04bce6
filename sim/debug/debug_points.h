#pragma once
// The debugger's breakpoints and watchpoints as the history sees them: it
// looks for a breakpoint where a run starts and switches them all off for
// its own runs (a step back, a search for a writer).

#include <cstdint>

namespace qor::sim::debug {

class DebugPoints {
 public:
  virtual bool breakpoint_at(std::uint32_t address) const = 0;
  virtual void set_points_active(bool active) = 0;

 protected:
  ~DebugPoints() = default;
};

}  // namespace qor::sim::debug
