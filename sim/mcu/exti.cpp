/*
 * Turns pin edges and software triggers into pending bits and drives the NVIC request lines from
 * them. Edges come in through pin_changed and software triggers through swier_written; both set
 * bits in PR, and update_irq_lines then puts PR & IMR on the vectors' lines. Code that changes PR
 * or IMR has to call update_irq_lines afterwards, or the NVIC keeps the old levels. With the clock
 * gate off, reads give 0 and writes are dropped.
 */
#include "sim/mcu/exti.h"

namespace qor::sim {
namespace {

constexpr std::uint32_t kImr = 0x00, kEmr = 0x04, kRtsr = 0x08, kFtsr = 0x0C, kSwier = 0x10, kPr = 0x14;
constexpr std::uint32_t kLines = 0x7FFFF;  // 19 lines

struct IrqGroup {
  int irq;
  std::uint32_t lines;
};
// Lines 0..4 have a vector each; 5..9 and 10..15 share one.
constexpr IrqGroup kIrqGroups[] = {
    {6, 1u << 0}, {7, 1u << 1}, {8, 1u << 2}, {9, 1u << 3}, {10, 1u << 4}, {23, 0x03E0}, {40, 0xFC00},
};

}  // namespace

Exti::Exti(ClockGate gate, Afio& afio, Nvic& nvic, const std::array<GpioPort*, 7>& ports)
    : gate_(gate),
      afio_(afio),
      nvic_(nvic),
      regs_(this, kNever,
            {
                {.offset = kImr, .name = "IMR", .writable = kLines, .write = write_hook<&Exti::lines_written>()},
                {.offset = kEmr, .name = "EMR", .writable = kLines, .write = write_hook<&Exti::lines_written>()},
                {.offset = kRtsr, .name = "RTSR", .writable = kLines, .write = write_hook<&Exti::lines_written>()},
                {.offset = kFtsr, .name = "FTSR", .writable = kLines, .write = write_hook<&Exti::lines_written>()},
                {.offset = kSwier, .name = "SWIER", .writable = kLines, .write = write_hook<&Exti::swier_written>()},
                {.offset = kPr,
                 .name = "PR",
                 .writable = 0,
                 .clear_on_one = kLines,
                 .write = write_hook<&Exti::pr_written>()},
            }) {
  for (int port = 0; port < 7; ++port) {
    PortTap& tap = taps_[static_cast<std::size_t>(port)];
    tap = PortTap{this, port};
    ports[static_cast<std::size_t>(port)]->on_any_change(PinListener::to<&PortTap::changed>(tap));
  }
}

void Exti::pin_changed(int port, int pin, bool level) {
  // Most pins have no trigger: look at the edge before the port selection.
  const std::uint32_t line = 1u << pin;
  const std::uint32_t trigger = level ? regs_.at(kRtsr) : regs_.at(kFtsr);
  if ((trigger & line) == 0 || afio_.exti_port(pin) != port) return;
  ++edges_;
  // PR is set even when IMR masks the line; the request goes out once software sets the IMR bit.
  regs_.at(kPr) |= line;
  update_irq_lines();
}

ReadResult Exti::read(std::uint32_t offset, unsigned) {
  // PR changes with pin edges that arrive at clock events.
  if (!gate_.on() || regs_.find(offset & ~3u) < 0) return {0, 0};
  return regs_.read(offset);
}

std::uint32_t Exti::peek(std::uint32_t offset, unsigned) const { return gate_.on() ? regs_.peek(offset) : 0; }

void Exti::reset() {
  regs_.reset();
  update_irq_lines();
}

void Exti::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  if (gate_.on()) regs_.write(offset, value);
}

void Exti::lines_written(const RegisterWrite&) { update_irq_lines(); }

void Exti::swier_written(const RegisterWrite& write) {
  // A 0 -> 1 write sets the pending bit of an unmasked line.
  const std::uint32_t rising = write.written & ~write.old_value & kLines;
  // A bit already 1 in SWIER is not rising, so it pends nothing again until a PR write has cleared
  // it.
  regs_.at(kPr) |= rising & regs_.at(kImr);
  update_irq_lines();
}

void Exti::pr_written(const RegisterWrite& write) {
  // Clearing a pending bit clears its software trigger too.
  regs_.at(kSwier) &= ~(write.written & kLines);
  update_irq_lines();
}

void Exti::update_irq_lines() {
  const std::uint32_t requests = regs_.at(kPr) & regs_.at(kImr);
  for (const IrqGroup& group : kIrqGroups) nvic_.set_line(group.irq, (requests & group.lines) != 0);
}

}  // namespace qor::sim
