#pragma once
// The board's parts as one list: each MCU peripheral with its bus window,
// clock gate and what it does when the clocks change or it is reset; and the
// models' counters for the statistics. The board's bus map, clock-tree and
// gate changes, RCC reset bits, power-on reset and statistics all loop over
// it, so a new peripheral is one row instead of a line in each of them.

#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "sim/board/memory_map.h"
#include "sim/core/bus.h"
#include "sim/core/counters.h"
#include "sim/core/guest_errors.h"
#include "sim/core/register_bank.h"
#include "sim/mcu/rcc.h"

namespace qor::sim {

// What a peripheral model does on the board's events: member functions of the
// model, none where it has nothing to do.
template <typename Model>
struct PeripheralHooks {
  void (Model::*reset)() = nullptr;          // power-on reset, and its RCC reset bit
  void (Model::*clock_changed)() = nullptr;  // the clock tree changed
  void (Model::*gate_changed)() = nullptr;   // an RCC enable bit changed
};

class PeripheralRegistry {
 public:
  // A peripheral whose bus face is the model itself.
  template <typename Model>
  void add(const PeripheralInfo& info, Model& model, PeripheralHooks<Model> hooks = {}) {
    add(info, model, static_cast<BusDevice&>(model), hooks);
    // The bus calls the model's own read and write, not through the vtable.
    if (typeid(model) == typeid(Model)) rows_.back().handlers = BusHandlers::direct<Model>();
  }
  // A peripheral whose window is a face of the model other than itself (the FSMC's bank 1).
  template <typename Model>
  void add(const PeripheralInfo& info, Model& model, BusDevice& window, PeripheralHooks<Model> hooks) {
    Row row{info,
            &window,
            BusHandlers::virtual_calls(),
            bound(model, hooks.reset),
            bound(model, hooks.clock_changed),
            bound(model, hooks.gate_changed)};
    rows_.push_back(std::move(row));
  }
  // A model's counters in the statistics, under `name`, after those added before.
  void add_counters(std::string name, const CounterSource& source) {
    counter_sources_.emplace_back(std::move(name), &source);
  }

  // Every window on the bus, in the order the rows were added; accesses to a
  // model's reserved registers go to `errors`.
  void map(Bus& bus, GuestErrors& errors) const;
  void clock_changed() const;
  void gate_changed() const;
  // The bits just set in APB1RSTR or APB2RSTR: those peripherals go to their reset state.
  void reset_bits(ClockBus bus, std::uint32_t mask) const;
  // Every peripheral with a reset, in the order the rows were added.
  void reset_all() const;
  std::vector<std::pair<std::string, Counters>> counters() const;

 private:
  struct Row {
    PeripheralInfo info;
    BusDevice* window;
    BusHandlers handlers;
    std::function<void()> reset;
    std::function<void()> clock_changed;
    std::function<void()> gate_changed;
  };
  template <typename Model>
  static std::function<void()> bound(Model& model, void (Model::*hook)()) {
    if (hook == nullptr) return {};
    return [&model, hook] { (model.*hook)(); };
  }

  std::vector<Row> rows_;
  std::vector<std::pair<std::string, const CounterSource*>> counter_sources_;
};

}  // namespace qor::sim
