/*
 * Drives the peripherals through one table of rows: each pass goes through it in order, whether to
 * map windows on the bus or to pass on clock changes, gate changes and resets. A row's hooks are
 * optional, and empty ones are skipped.
 */
#include "sim/board/peripheral_registry.h"

namespace qor::sim {

void PeripheralRegistry::map(Bus& bus, GuestErrors& errors) const {
  for (const Row& row : rows_) {
    bus.map(row.info.base, row.info.size, *row.window, row.info.port, row.handlers);
    if (RegisterBank* bank = row.window->registers())
      bank->report_reserved_to(errors, row.window->name(), row.info.base);
  }
}

void PeripheralRegistry::clock_changed() const {
  for (const Row& row : rows_) {
    if (row.clock_changed) row.clock_changed();
  }
}

void PeripheralRegistry::gate_changed() const {
  for (const Row& row : rows_) {
    if (row.gate_changed) row.gate_changed();
  }
}

void PeripheralRegistry::reset_bits(ClockBus bus, std::uint32_t mask) const {
  // The AHB of this part has no reset register.
  if (bus == ClockBus::kAhb) return;
  for (const Row& row : rows_) {
    // The reset bit is matched through the clock gate, so a row without a gate, such as one built
    // from kExti, is reached only by reset_all. A mask with several bits resets every matching
    // row.
    if (row.reset && row.info.gate && row.info.gate->bus == bus && (row.info.gate->mask & mask) != 0) row.reset();
  }
}

void PeripheralRegistry::reset_all() const {
  for (const Row& row : rows_) {
    if (row.reset) row.reset();
  }
}

std::vector<std::pair<std::string, Counters>> PeripheralRegistry::counters() const {
  std::vector<std::pair<std::string, Counters>> all;
  for (const auto& [name, source] : counter_sources_) all.emplace_back(name, source->counters());
  return all;
}

}  // namespace qor::sim
