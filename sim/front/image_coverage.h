#pragma once
// Coverage of an ARM image run on the core, as an LCOV tracefile: the
// executed source lines, the functions entered, and both outcomes of every
// conditional branch (B<cond>, CBZ, CBNZ). The core marks each flash
// halfword it executes (CortexM3::set_coverage_map); the marks are mapped to
// source lines through the ELF's DWARF line table (elfutils' libdw), to
// functions through its symbols, and the ARM mapping symbols ($t, $d) keep
// literal pools out of the instruction walk. Counts are 0 or 1 a run: a
// line ran or not (lcov -a then adds runs up).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qor::sim {

class ImageCoverage {
 public:
  // Reads the line table, symbols and flash contents of `elf_path`; none
  // with a reason when the file has no DWARF line table or cannot be read.
  static std::optional<ImageCoverage> read(const std::string& elf_path, std::string& error);

  // One byte a flash halfword, for the core to mark.
  std::vector<std::uint8_t>& map() { return map_; }
  // Marks the instruction at `address` as run, without an outcome (one the
  // run ends in, which the core does not get to mark).
  void mark_ran(std::uint32_t address);
  // The tracefile of the marks so far, test name `test`.
  std::string tracefile(const std::string& test) const;
  // Writes it to `path` (under a temporary name until complete); false with a reason.
  bool write(const std::string& path, const std::string& test, std::string& error) const;

  // One instruction of the walk: where it is and what it maps to.
  struct Instruction {
    std::uint32_t address = 0;
    std::uint8_t size = 0;
    bool conditional_branch = false;
    std::string file;
    int line = 0;
  };
  struct Function {
    std::string name;
    std::uint32_t address = 0;
  };

 private:
  std::vector<Instruction> instructions_;  // by address
  std::vector<Function> functions_;
  std::vector<std::uint8_t> map_;
};

}  // namespace qor::sim
