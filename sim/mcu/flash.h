#pragma once
// Flash interface (FPEC): the access control register (wait states, prefetch)
// and the programming registers. When the board runs the ARM image, the flash
// array is the core's; stores into it arrive here and program half-words,
// erase pages or the whole array, as the unlock and control sequence allows.

#include <cstdint>
#include <functional>
#include <string>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/clock_tree.h"
#include "sim/core/register_bank.h"
#include "sim/core/sim_log.h"

namespace qor::sim {

class FlashInterface : public BusDevice, public EventOwner {
 public:
  static constexpr std::uint32_t kPageSize = 2048;  // high-density line

  FlashInterface(VirtualClock& clock, ClockTree& tree, SimLog& log);

  // Bus face.
  std::string_view name() const override { return "flash"; }
  ReadResult read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset, unsigned size) const override;
  RegisterBank* registers() override { return &regs_; }
  // Power-on state: no wait states, locked, an operation in progress abandoned.
  void reset();
  void list_state(StateList& list);
  void on_clock_event(std::uint32_t kind, std::uint64_t arg) override;

  unsigned latency() const;
  bool prefetch() const;
  void on_acr_change(std::function<void()> listener) { acr_listener_ = std::move(listener); }

  // Core face: the array the core executes from, and what changed in it.
  using Changed = std::function<void(std::uint32_t offset, std::uint32_t size)>;
  void attach_array(std::uint8_t* data, std::uint32_t size, Changed changed);
  // A store by the core into the array: programs a half-word while CR.PG is
  // set. Returns false with the reason when the FPEC refuses it (a bus error).
  bool store(std::uint32_t offset, std::uint32_t value, unsigned size, std::string& reason);
  // Erase and program operations completed since power-up: while none has,
  // the array still holds what was loaded into it.
  std::uint64_t operations_done() const { return operations_done_; }

 private:
  void check_latency();
  bool locked() const;
  void acr_written(const RegisterWrite& write);
  void key_written(const RegisterWrite& write);
  void control_written(const RegisterWrite& write);
  ReadResult sr_read(std::uint32_t stored);
  // What an operation under way does when it ends; the argument packs its offset and half-word.
  enum Operation : std::uint32_t { kMassErase, kPageErase, kProgram };
  void start_operation(Ticks duration, Operation operation, std::uint32_t offset = 0, std::uint16_t halfword = 0);

  VirtualClock& clock_;
  ClockTree& tree_;
  SimLog& log_;
  VirtualClock::OwnerId owner_id_;
  RegisterBank regs_;
  bool warned_ = false;
  std::function<void()> acr_listener_;
  std::uint8_t* array_ = nullptr;
  std::uint32_t array_size_ = 0;
  Changed changed_;
  unsigned keys_seen_ = 0;  // KEYR writes of the unlock sequence so far
  bool key_error_ = false;  // a wrong key locks the FPEC until reset
  Ticks busy_until_ = 0;
  VirtualClock::EventId operation_event_ = 0;
  std::uint64_t operations_done_ = 0;
};

}  // namespace qor::sim
