#pragma once
// DMA controller (DMA2 of the high-density part): per channel CCR, CNDTR, CPAR,
// CMAR, the ISR/IFCR flags and the interrupt lines. Peripheral requests are
// served word by word through the requester's calls; memory is reached
// through a memory port (host memory, or the Cortex-M3 core's SRAM).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/counters.h"
#include "sim/core/memory_port.h"
#include "sim/core/register_bank.h"
#include "sim/core/sim_log.h"
#include "sim/core/state_list.h"
#include "sim/mcu/nvic.h"
#include "sim/mcu/rcc.h"

namespace qor::sim {

// A peripheral that raises requests on one channel.
class DmaRequester {
 public:
  virtual ~DmaRequester() = default;
  // Bring the peripheral's data movement up to the current time.
  virtual void dma_sync() = 0;
  // The channel was enabled, disabled or reprogrammed: serve what is pending.
  virtual void dma_channel_changed() = 0;
  // No item moves on the channel before this time (a lower bound).
  virtual Ticks dma_next_transfer() const = 0;
};

class DmaController : public BusDevice, public CounterSource {
 public:
  static constexpr int kChannels = 5;

  // irqs[c] is the NVIC line of channel c + 1.
  DmaController(std::string_view name, std::array<int, kChannels> irqs, ClockGate gate, Nvic& nvic, SimLog& log);

  // Bus face.
  std::string_view name() const override { return name_; }
  ReadResult read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void write_address(std::uint32_t offset, std::uintptr_t address) override;
  std::uintptr_t read_address(std::uint32_t offset) override;
  // The registers as the controller last brought them up to date: a requester's
  // items due since then move at the next access, not at a debugger's look.
  std::uint32_t peek(std::uint32_t offset, unsigned size) const override;
  RegisterBank* registers() override { return &regs_; }

  // Board face: where CMAR addresses point (host memory unless set).
  void set_memory(MemoryPort& memory) { memory_ = &memory; }
  // Power-on state: every channel disabled and cleared, no flags; the requesters stay attached.
  void reset();
  // The requesters are wiring: the board attaches them.
  void list_state(StateList& list);

  // Peripheral face (channel numbers 1..5).
  void attach(int channel, DmaRequester& requester);
  // Items the channel still moves in this direction (0 when disabled, in error or the other way).
  std::uint32_t ready_items(int channel, bool to_memory) const;
  // Peripheral to memory: stores up to `count` items; returns how many it took.
  std::size_t to_memory(int channel, const std::uint32_t* items, std::size_t count);
  // Memory to peripheral: loads up to `count` items; returns how many it gave.
  std::size_t from_memory(int channel, std::uint32_t* items, std::size_t count);

  // Test face.
  std::uint64_t items_moved() const { return items_moved_; }
  Counters counters() const override { return {{"items_moved", items_moved_}}; }

 private:
  struct Channel {
    std::uint32_t* ccr = nullptr;    // in the bank
    std::uint32_t* cndtr = nullptr;  // in the bank: the programmed count (reload value in circular mode)
    std::uint32_t remaining = 0;
    std::uintptr_t cmar = 0;    // a host pointer may not fit the bank's word
    std::uintptr_t memory = 0;  // current memory address
    DmaRequester* requester = nullptr;
  };

  bool enabled(const Channel& channel) const;
  void item_done(int index);
  void transfer_error(int index, const char* direction);
  void set_flags(int index, std::uint32_t flags);
  void update_irq_lines();
  void sync_requesters();
  Channel* channel_at(std::uint32_t offset, std::uint32_t& reg);
  void set_memory_address(Channel& channel, std::uintptr_t address);
  Ticks counters_stable_until() const;

  // Register hooks; `c` is the channel index 0..4.
  ReadResult isr_read(std::uint32_t stored);
  void ifcr_written(const RegisterWrite& write);
  void ccr_written(unsigned c, const RegisterWrite& write);
  std::uint32_t cndtr_value(unsigned c, std::uint32_t stored) const;
  ReadResult cndtr_read(unsigned c, std::uint32_t stored);
  void cndtr_written(unsigned c, const RegisterWrite& write);
  void cpar_written(unsigned c, const RegisterWrite& write);
  std::uint32_t cmar_value(unsigned c, std::uint32_t stored) const;
  void cmar_written(unsigned c, const RegisterWrite& write);

  std::string_view name_;
  std::array<int, kChannels> irqs_;
  ClockGate gate_;
  Nvic& nvic_;
  SimLog& log_;
  HostMemoryPort host_memory_;
  MemoryPort* memory_ = &host_memory_;
  RegisterBank regs_;
  std::uint32_t& isr_;
  std::array<Channel, kChannels> channels_{};
  std::uint64_t items_moved_ = 0;
};

}  // namespace qor::sim
