#pragma once
// One board with an image on its Cortex-M3 core for a fuzz target's whole
// process, put back to its power-on state before each input: building a
// board and its core's decoded-instruction memory costs far more than an
// input. The clock runs on from input to input.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/board/qor_board.h"
#include "sim/cortex_m3/elf_image.h"

namespace qor::fuzz {

class ImageBoard {
 public:
  // The program's bytes at the start of flash (its vector table first).
  explicit ImageBoard(const std::vector<std::uint8_t>& flash);

  // The board at power-on, with `code` in flash from `address` on (where the
  // last input's code was, its bytes are cleared first).
  sim::QorBoard& reset(std::uint32_t address = 0, const std::vector<std::uint8_t>& code = {});
  // Runs the image until `budget` of virtual time from now, or until it stops.
  sim::SimulationStop run_for(sim::Ticks budget, const char* reason);
  sim::QorBoard& board() { return board_; }
  sim::m3::CortexM3& core() { return *board_.core(); }

 private:
  void power_on();

  sim::QorBoard board_;
  bool display_touched_ = false;
  std::uint32_t code_address_ = 0;
  std::size_t code_size_ = 0;
};

// The vector table of a program whose stack starts at the top of SRAM, with
// every one of its `vectors` after the stack pointer pointing at `handler`.
std::vector<std::uint8_t> vector_table(int vectors, std::uint32_t handler);

}  // namespace qor::fuzz
