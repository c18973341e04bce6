#include "sim/mcu/afio.h"

namespace qor::sim {

Afio::Afio(ClockGate gate)
    : gate_(gate),
      regs_({
          {0x00, "EVCR", 0, 0xFF},
          {0x04, "MAPR", 0, 0x001F'FFFF},
          {0x08, "EXTICR1", 0, 0xFFFF},
          {0x0C, "EXTICR2", 0, 0xFFFF},
          {0x10, "EXTICR3", 0, 0xFFFF},
          {0x14, "EXTICR4", 0, 0xFFFF},
          {0x1C, "MAPR2", 0, 0x07E0},
      }) {}

std::uint32_t Afio::peek(std::uint32_t offset, unsigned) const {
  const int index = regs_.find(offset & ~3u);
  return gate_.on() && index >= 0 ? regs_.value(index) : 0;
}

void Afio::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  const int index = regs_.find(offset & ~3u);
  if (!gate_.on() || index < 0) return;
  regs_.write(index, value);
}

int Afio::exti_port(int line) const {
  const std::uint32_t exticr = regs_.at(0x08 + 4u * static_cast<std::uint32_t>(line / 4));
  return static_cast<int>((exticr >> (4 * (line % 4))) & 0xFu);
}

}  // namespace qor::sim
