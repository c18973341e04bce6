/*
 * Stores the AFIO registers behind a clock gate, so a gated access reads 0 or is dropped, and
 * decodes the EXTICR words into the port that feeds an EXTI line.
 */
#include "sim/mcu/afio.h"

namespace qor::sim {
namespace {

constexpr std::uint32_t kExticr1 = 0x08;

}  // namespace

Afio::Afio(ClockGate gate)
    : gate_(gate),
      regs_(this, kNever,
            {
                {0x00, "EVCR", 0, 0xFF},
                {0x04, "MAPR", 0, 0x001F'FFFF},
                {kExticr1, "EXTICR1", 0, 0xFFFF},
                {0x0C, "EXTICR2", 0, 0xFFFF},
                {0x10, "EXTICR3", 0, 0xFFFF},
                {0x14, "EXTICR4", 0, 0xFFFF},
                {0x1C, "MAPR2", 0, 0x07E0},
            }) {}

std::uint32_t Afio::peek(std::uint32_t offset, unsigned) const { return gate_.on() ? regs_.peek(offset) : 0; }

void Afio::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  if (gate_.on()) regs_.write(offset, value);
}

int Afio::exti_port(int line) const {
  // EXTICR[line / 4]: a four-bit port number per line.
  const auto number = static_cast<unsigned>(line);
  const Field port{"EXTI", 4 * (number % 4), 4};
  return static_cast<int>(port.get(regs_.at(kExticr1 + 4 * (number / 4))));
}

}  // namespace qor::sim
