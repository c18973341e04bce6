#include "image_board.h"

#include <cstdlib>

#include "board_reset.h"
#include "fuzz_target.h"

namespace qor::fuzz {

ImageBoard::ImageBoard(const std::vector<std::uint8_t>& flash) {
  board_.log().set_sink([](const sim::SimLogEntry&) {});
  board_.display().add_transaction_listener([this](const sim::DisplayTransaction&) { display_touched_ = true; });
  sim::m3::ElfImage image;
  image.segments.push_back({sim::m3::kFlashBase, flash});
  std::string error;
  if (!board_.load_image(image, error)) std::abort();
}

sim::QorBoard& ImageBoard::reset(std::uint32_t address, const std::vector<std::uint8_t>& code) {
  if (code_size_ > 0) {
    const std::vector<std::uint8_t> cleared(code_size_, 0);
    (void)core().write_memory(code_address_, cleared.data(), cleared.size());
  }
  code_address_ = address;
  code_size_ = code.size();
  if (!code.empty() && !core().write_memory(address, code.data(), code.size())) std::abort();
  power_on();
  return board_;
}

// The board's power-on reset as QorBoard::power_on_reset() makes it, less its
// two costs that dwarf an input: the display module's frame is cleared only
// when an input reached the module, and SRAM keeps what the last input left
// (as SRAM does over a reset of the chip).
void ImageBoard::power_on() {
  reset_mcu_models(board_);
  if (display_touched_) board_.display().reset();
  display_touched_ = false;
  core().outside_state_changed();
  core().reset();
}

sim::SimulationStop ImageBoard::run_for(sim::Ticks budget, const char* reason) {
  const sim::VirtualClock::EventId bound = board_.clock().schedule_in(budget, [reason] {
    throw sim::SimulationStop{0, reason};
  });
  sim::SimulationStop stop = board_.run_image();
  // A run that stopped on its own leaves its bound for the next input to meet.
  board_.clock().cancel(bound);
  return stop;
}

std::vector<std::uint8_t> vector_table(int vectors, std::uint32_t handler) {
  ByteWriter table;
  table.u32(sim::m3::kSramBase + sim::m3::kSramSize);
  for (int vector = 1; vector < vectors; ++vector) table.u32(handler);
  return table.data();
}

}  // namespace qor::fuzz
