#pragma once
// Nested vectored interrupt controller and system control block: enables,
// pending and active state, priorities, the priority grouping in AIRCR, VTOR.

#include <array>
#include <cstdint>

#include "sim/core/bus.h"
#include "sim/core/cpu.h"

namespace qor::sim {

class Nvic : public BusDevice, public InterruptController {
 public:
  // Bus face.
  std::string_view name() const override { return "nvic"; }
  ReadResult read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  // Peripheral face: the level of an interrupt request line. A level that is
  // still high when its handler ends makes the interrupt pending again.
  void set_line(int irq, bool level);

  // CPU face.
  int highest_pending(std::uint8_t& priority) const override;
  void activate(int irq) override;
  void deactivate(int irq) override;
  unsigned priority_grouping() const override { return prigroup_; }

  // The SCB sets the grouping from AIRCR.
  void set_priority_grouping(unsigned prigroup) { prigroup_ = prigroup & 7u; }

  bool pending(int irq) const { return bit(pending_, irq); }
  bool enabled(int irq) const { return bit(enabled_, irq); }
  std::uint8_t priority(int irq) const { return priority_[static_cast<std::size_t>(irq)]; }

 private:
  using Bits = std::array<std::uint32_t, 2>;
  void refresh() { pending_enabled_ = ((pending_[0] & enabled_[0]) | (pending_[1] & enabled_[1])) != 0; }
  static bool bit(const Bits& bits, int irq) { return (bits[irq >> 5] >> (irq & 31)) & 1u; }
  static void set_bit(Bits& bits, int irq, bool on) {
    if (on) {
      bits[irq >> 5] |= 1u << (irq & 31);
    } else {
      bits[irq >> 5] &= ~(1u << (irq & 31));
    }
  }

  Bits enabled_{};
  Bits pending_{};
  Bits active_{};
  Bits line_{};
  std::array<std::uint8_t, kIrqCount> priority_{};
  unsigned prigroup_ = 0;
};

class Scb : public BusDevice {
 public:
  Scb(Nvic& nvic, const NativeCpu& cpu) : nvic_(nvic), cpu_(cpu) {}

  std::string_view name() const override { return "scb"; }
  ReadResult read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  std::uint32_t vtor() const { return vtor_; }

 private:
  Nvic& nvic_;
  const NativeCpu& cpu_;
  std::uint32_t vtor_ = 0;
  std::uint32_t aircr_prigroup_ = 0;
  std::uint32_t scr_ = 0;
  std::uint32_t ccr_ = 0x200;  // STKALIGN
  std::array<std::uint8_t, 12> shp_{};
  std::uint32_t shcsr_ = 0;
};

}  // namespace qor::sim
