#include "sim/board/sram_bus_window.h"

namespace qor::sim {

ReadResult SramBusWindow::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t value = SramBusWindow::peek(offset, size);
  clock_.advance(tree_.hclk_period());
  // A value that may change at any time: polls of it are never skipped.
  return {value, 0};
}

void SramBusWindow::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  core_.memory_port().write(m3::kSramBase + offset, &value, size);
}

std::uint32_t SramBusWindow::peek(std::uint32_t offset, unsigned size) const {
  std::uint32_t value = 0;
  core_.read_memory(m3::kSramBase + offset, &value, size);
  return value;
}

}  // namespace qor::sim
