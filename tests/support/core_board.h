#pragma once
// A board that runs a small Thumb-2 program on its Cortex-M3 core: the program
// is assembled and linked with the cross toolchain at test time, so tests read
// as assembly. The image starts with its vector table at 0x0800_0000.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "sim/board/qor_board.h"
#include "sim/cortex_m3/elf_image.h"
#include "support/scratch_dir.h"

namespace qor::test {

class CoreBoard {
 public:
  // `body` is assembly after a vector table whose entries point at the labels
  // `reset` (required) and, when defined, `hard_fault`, `mem_fault`,
  // `bus_fault`, `usage_fault`, `svc`, `pendsv`, `systick`; each is declared
  // with `entry NAME` (a Thumb function label). The stack starts at the top of
  // SRAM; a missing handler's vector is 0, which faults as it would on the chip.
  explicit CoreBoard(const std::string& body) {
    const ScratchDir dir("core-test");
    std::ofstream(dir / "program.s") << kPrologue << body << "\n";
    const std::string command = "cd '" + dir.path().string() +
                                "' && arm-none-eabi-as -mcpu=cortex-m3 -mthumb -o program.o program.s 2> as.log &&"
                                " arm-none-eabi-ld -Ttext=0x08000000 -Tdata=0x20000000 -e reset -o program.elf"
                                " program.o 2>> as.log";
    if (std::system(command.c_str()) != 0) {
      std::ifstream log(dir / "as.log");
      error_ = std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    } else if (auto image = sim::m3::ElfImage::read((dir / "program.elf").string(), error_)) {
      if (!board_.load_image(*image, error_)) error_ = "load: " + error_;
    }
  }

  // Empty when the program assembled and loaded; else the assembler's or loader's messages.
  const std::string& error() const { return error_; }
  sim::QorBoard& board() { return board_; }
  sim::m3::CortexM3& core() { return *board_.core(); }

  // Runs from reset until virtual time `until` (or until something else stops the run).
  sim::SimulationStop run_until(sim::Ticks until) {
    board_.stop_at(until, 0, "test time reached");
    return board_.run_image();
  }

 private:
  static constexpr const char* kPrologue = R"(
    .syntax unified
    .cpu cortex-m3
    .thumb
    .weak hard_fault, mem_fault, bus_fault, usage_fault, svc, pendsv, systick
    .macro entry name
    .thumb_func
\name:
    .endm
    .section .text
    .word 0x20010000
    .word reset
    .word 0
    .word hard_fault
    .word mem_fault
    .word bus_fault
    .word usage_fault
    .word 0, 0, 0, 0
    .word svc
    .word 0, 0
    .word pendsv
    .word systick
)";

  sim::QorBoard board_;
  std::string error_;
};

}  // namespace qor::test
