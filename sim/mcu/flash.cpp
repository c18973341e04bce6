#include "sim/mcu/flash.h"

#include <string>

namespace qor::sim {
namespace {

constexpr std::uint32_t kAcr = 0x00;
constexpr std::uint32_t kPrftbe = 1u << 4, kPrftbs = 1u << 5;

// Wait states the flash needs at a SYSCLK: 0 up to 24 MHz, 1 up to 48, 2 up to 72.
unsigned needed_latency(std::uint64_t sysclk_hz) { return sysclk_hz <= 24'000'000 ? 0 : sysclk_hz <= 48'000'000 ? 1 : 2; }

}  // namespace

FlashInterface::FlashInterface(ClockTree& tree, SimLog& log)
    : tree_(tree),
      log_(log),
      regs_({
          {kAcr, "ACR", 0x30, 0x1F},
          {0x04, "KEYR", 0, 0},
          {0x08, "OPTKEYR", 0, 0},
          {0x0C, "SR", 0, 0, 0x34},
          {0x10, "CR", 0x80, 0x1277},
          {0x14, "AR", 0},
          {0x1C, "OBR", 0x03FF'FFFC, 0},
          {0x20, "WRPR", 0xFFFF'FFFF, 0},
      }) {
  regs_.on_write(kAcr, [this](std::uint32_t, std::uint32_t value, std::uint32_t) {
    // PRFTBS mirrors PRFTBE.
    regs_.at(kAcr) = (value & ~kPrftbs) | ((value & kPrftbe) ? kPrftbs : 0);
    check_latency();
  });
  tree_.on_change([this] { check_latency(); });
}

void FlashInterface::check_latency() {
  const unsigned needed = needed_latency(tree_.hz().sysclk_hz);
  if (latency() < needed && !warned_) {
    warned_ = true;
    log_.warn("flash", "SYSCLK " + std::to_string(tree_.hz().sysclk_hz) + " Hz with " + std::to_string(latency()) +
                           " wait states: the chip needs " + std::to_string(needed) + " and would misread flash");
  }
}

ReadResult FlashInterface::read(std::uint32_t offset, unsigned) {
  const int index = regs_.find(offset & ~3u);
  return {index < 0 ? 0u : regs_.value(index), kNever};
}

void FlashInterface::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  const int index = regs_.find(offset & ~3u);
  if (index >= 0) regs_.write(index, value);
}

}  // namespace qor::sim
