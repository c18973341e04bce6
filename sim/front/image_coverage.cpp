/*
 * Turns the execution marks of a firmware image into an lcov tracefile. `read` walks the ELF's
 * DWARF line rows over its flash bytes and builds one list of instructions in address order, each
 * with its source file and line. While the firmware runs, marks gather in `map_`, one byte per
 * flash halfword; `mark_ran` adds the plain "ran" bit. `tracefile` then joins the list with the
 * marks, file by file, and `write` puts that text on disk. An address must lie in flash to index
 * the map, so each one is filtered before it is stored.
 */
#include "sim/front/image_coverage.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "host_files.h"
#include "sim/cortex_m3/cortex_m3.h"

namespace qor::sim {
namespace {

constexpr std::uint32_t kFlashStart = m3::kFlashBase;
constexpr std::uint32_t kFlashEnd = m3::kFlashBase + m3::kFlashSize;

bool in_flash(std::uint64_t address) { return address >= kFlashStart && address < kFlashEnd; }

// The flash bytes the image loads, zero where it loads none.
std::vector<std::uint8_t> flash_bytes(Elf* elf) {
  std::vector<std::uint8_t> flash(m3::kFlashSize, 0);
  Elf_Scn* section = nullptr;
  while ((section = elf_nextscn(elf, section)) != nullptr) {
    GElf_Shdr header;
    // Debug sections lack SHF_ALLOC and .bss is not PROGBITS, so neither gets in. The test uses
    // the run address: data linked to run in RAM is skipped too.
    if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_PROGBITS ||
        (header.sh_flags & SHF_ALLOC) == 0 || !in_flash(header.sh_addr)) {
      continue;
    }
    const Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr || data->d_buf == nullptr) continue;
    const std::size_t offset = header.sh_addr - kFlashStart;
    // in_flash held for the section's start, so the subtraction cannot wrap; a section running
    // past the end of flash is cut there.
    const std::size_t size = std::min<std::size_t>(data->d_size, flash.size() - offset);
    std::memcpy(flash.data() + offset, data->d_buf, size);
  }
  return flash;
}

// Both lists end up sorted by address, which the binary search over `mapping` in `read` depends
// on.
struct Symbols {
  std::vector<ImageCoverage::Function> functions;
  std::vector<std::pair<std::uint32_t, bool>> mapping;  // address, data follows ($d) or code ($t)
};

Symbols symbols(Elf* elf) {
  Symbols found;
  Elf_Scn* section = nullptr;
  while ((section = elf_nextscn(elf, section)) != nullptr) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    // A zero entry size would make the loop bound below divide by zero.
    if (data == nullptr || header.sh_entsize == 0) continue;
    for (std::size_t i = 0; i < header.sh_size / header.sh_entsize; ++i) {
      GElf_Sym symbol;
      if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) continue;
      const char* name = elf_strptr(elf, header.sh_link, symbol.st_name);
      // A Thumb function's symbol has bit 0 set; clearing it gives the address of its first
      // instruction, so 0x101 becomes 0x100.
      const std::uint32_t address = static_cast<std::uint32_t>(symbol.st_value) & ~1u;
      if (name == nullptr || !in_flash(address)) continue;
      // Mapping symbols may carry a suffix, as in "$d.3"; a name such as "$data" is not one.
      if (name[0] == '$' && (name[1] == 'd' || name[1] == 't') && (name[2] == '\0' || name[2] == '.')) {
        found.mapping.emplace_back(address, name[1] == 'd');
      } else if (GELF_ST_TYPE(symbol.st_info) == STT_FUNC && name[0] != '\0') {
        found.functions.push_back({name, address});
      }
    }
  }
  // Pairs sort false before true, so where $t and $d share an address, $d comes last and wins the
  // lookup in `read`.
  std::sort(found.mapping.begin(), found.mapping.end());
  std::sort(found.functions.begin(), found.functions.end(), [](const auto& a, const auto& b) {
    return a.address != b.address ? a.address < b.address : a.name < b.name;
  });
  return found;
}

// A Thumb-2 instruction's size from its first halfword.
std::uint8_t instruction_size(std::uint16_t first) { return (first >> 11) >= 0x1D ? 4 : 2; }

// B<cond> (16 and 32 bits), CBZ and CBNZ: the branches with two outcomes.
bool conditional_branch(std::uint16_t first, std::uint16_t second) {
  if ((first & 0xF000u) == 0xD000u) return ((first >> 8) & 0xFu) < 0xEu;  // 1110 is UDF, 1111 SVC
  // The mask leaves bits 11 and 9 free, so first bytes 0xB1, 0xB3, 0xB9 and 0xBB all match: bit 11
  // tells CBNZ from CBZ, bit 9 belongs to the offset.
  if ((first & 0xF500u) == 0xB100u) return true;                          // CBZ, CBNZ
  // 11110 S cond imm6 : 10 J1 0 J2 imm11, cond not 111x.
  return (first & 0xF800u) == 0xF000u && (second & 0xD000u) == 0x8000u && ((first >> 6) & 0xEu) != 0xEu;
}

struct LineRow {
  std::uint64_t address;
  std::string file;
  int line;
  bool end;
};

// Every row of every unit's line table, the file names made absolute.
bool line_rows(Dwarf* dwarf, std::vector<std::vector<LineRow>>& sequences, std::string& error) {
  Dwarf_Off offset = 0;
  Dwarf_Off next = 0;
  std::size_t header_size = 0;
  while (dwarf_nextcu(dwarf, offset, &next, &header_size, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die unit;
    Dwarf_Lines* lines = nullptr;
    std::size_t count = 0;
    if (dwarf_offdie(dwarf, offset + header_size, &unit) != nullptr && dwarf_getsrclines(&unit, &lines, &count) == 0) {
      Dwarf_Attribute attribute;
      const char* directory = dwarf_formstring(dwarf_attr(&unit, DW_AT_comp_dir, &attribute));
      std::vector<LineRow> sequence;
      for (std::size_t i = 0; i < count; ++i) {
        Dwarf_Line* line = dwarf_onesrcline(lines, i);
        Dwarf_Addr address = 0;
        int number = 0;
        bool end = false;
        const char* file = dwarf_linesrc(line, nullptr, nullptr);
        // A row that cannot be read is dropped, and the row before it then reaches to the next one
        // kept.
        if (dwarf_lineaddr(line, &address) != 0 || dwarf_lineno(line, &number) != 0 ||
            dwarf_lineendsequence(line, &end) != 0 || file == nullptr) {
          continue;
        }
        std::filesystem::path path(file);
        // Normalizing makes "/a/b/../c.cpp" and "/a/c.cpp" one key, so a file reached by two
        // spellings gets one record. It works on the text alone and does not resolve symbolic
        // links.
        if (path.is_relative() && directory != nullptr) path = std::filesystem::path(directory) / path;
        sequence.push_back({address, path.lexically_normal().string(), number, end});
        // Only a sequence closed by its end row is kept, so the last row always supplies an end
        // address. The clear puts the moved-from vector into a known empty state.
        if (end) sequences.push_back(std::move(sequence)), sequence.clear();
      }
    }
    offset = next;
  }
  if (sequences.empty()) {
    error = "no DWARF line table (build the image with -g)";
    return false;
  }
  return true;
}

struct FileRecord {
  std::map<int, bool> lines;  // line, ran
  // line -> each conditional branch in address order: ran, jumped, fell through
  std::map<int, std::vector<std::uint8_t>> branches;
  std::vector<std::pair<int, std::pair<std::string, bool>>> functions;  // line, name, entered
};

}  // namespace

std::optional<ImageCoverage> ImageCoverage::read(const std::string& elf_path, std::string& error) {
  // libelf requires this call before its other functions are used.
  elf_version(EV_CURRENT);
  const int descriptor = ::open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    error = "cannot read " + elf_path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  Dwarf* dwarf = dwarf_begin(descriptor, DWARF_C_READ);
  if (dwarf == nullptr) {
    ::close(descriptor);
    error = elf_path + ": no DWARF data (" + dwarf_errmsg(-1) + "; build the image with -g)";
    return std::nullopt;
  }
  std::vector<std::vector<LineRow>> sequences;
  const bool read = line_rows(dwarf, sequences, error);
  // The ELF handle belongs to `dwarf`, so flash bytes and symbols must be read before dwarf_end
  // releases it.
  Elf* elf = dwarf_getelf(dwarf);
  const std::vector<std::uint8_t> flash = read ? flash_bytes(elf) : std::vector<std::uint8_t>{};
  Symbols found = read ? symbols(elf) : Symbols{};
  dwarf_end(dwarf);
  ::close(descriptor);
  if (!read) {
    error = elf_path + ": " + error;
    return std::nullopt;
  }

  // Finds the last mapping symbol at or before the address. With $t at 0x100 and $d at 0x120,
  // 0x11E is code and 0x120 is data; an address before the first symbol counts as code.
  auto is_data = [&found](std::uint32_t address) {
    auto after = std::upper_bound(found.mapping.begin(), found.mapping.end(), std::make_pair(address, true));
    return after != found.mapping.begin() && std::prev(after)->second;
  };
  ImageCoverage coverage;
  // Keyed by address: an instruction covered by several sequences is listed once, with the line of
  // the last one walked, and the result comes out sorted.
  std::map<std::uint32_t, Instruction> walked;
  for (const std::vector<LineRow>& sequence : sequences) {
    // A row covers the bytes up to the next row's address. Of two rows at one address the first
    // covers nothing, so the second names the line.
    for (std::size_t i = 0; i + 1 < sequence.size(); ++i) {
      const LineRow& row = sequence[i];
      for (std::uint64_t at = row.address; at < sequence[i + 1].address && in_flash(at);) {
        const auto address = static_cast<std::uint32_t>(at);
        // Literal pools lie between instructions; decoding them would invent instructions and lose
        // step with the real ones.
        if (is_data(address)) {
          at += 2;
          continue;
        }
        const std::size_t offset = address - kFlashStart;
        // Halfwords are little-endian: bytes 0x01 0xD1 give 0xD101, a 16-bit conditional branch.
        const auto first = static_cast<std::uint16_t>(flash[offset] | flash[offset + 1] << 8);
        const std::uint8_t size = instruction_size(first);
        const auto second = size == 4 && offset + 3 < flash.size()
                                ? static_cast<std::uint16_t>(flash[offset + 2] | flash[offset + 3] << 8)
                                : std::uint16_t{0};
        walked[address] = Instruction{address, size, conditional_branch(first, second), row.file, row.line};
        at += size;
      }
    }
  }
  for (auto& [address, instruction] : walked) coverage.instructions_.push_back(std::move(instruction));
  coverage.functions_ = std::move(found.functions);
  // Thumb instructions start on even addresses, so one byte per halfword is enough.
  coverage.map_.assign(m3::kFlashSize / 2, 0);
  return coverage;
}

void ImageCoverage::mark_ran(std::uint32_t address) {
  constexpr std::uint8_t kRan = 4;  // neither outcome
  // Or-ing keeps the outcome bits already there. Offset 0x104 lands in entry 0x82.
  if (in_flash(address)) map_[(address - kFlashStart) >> 1] |= kRan;
}

std::string ImageCoverage::tracefile(const std::string& test) const {
  std::map<std::string, FileRecord> files;
  auto ran = [this](std::uint32_t address) { return map_[(address - kFlashStart) >> 1]; };
  for (const Instruction& instruction : instructions_) {
    FileRecord& record = files[instruction.file];
    const std::uint8_t marks = ran(instruction.address);
    // A line counts as run once any of its instructions has run.
    record.lines[instruction.line] = record.lines[instruction.line] || marks != 0;
    // The list is in address order, so a branch's position here, its block number below, is the
    // same for every run of one image.
    if (instruction.conditional_branch) record.branches[instruction.line].push_back(marks);
  }
  for (const Function& function : functions_) {
    // A function with no instruction at its exact address has no known source line and is left
    // out.
    const auto at = std::lower_bound(instructions_.begin(), instructions_.end(), function.address,
                                     [](const Instruction& i, std::uint32_t address) { return i.address < address; });
    if (at == instructions_.end() || at->address != function.address) continue;
    files[at->file].functions.push_back({at->line, {function.name, ran(function.address) != 0}});
  }

  std::string out;
  for (auto& [file, record] : files) {
    out += "TN:" + test + "\nSF:" + file + "\n";
    std::sort(record.functions.begin(), record.functions.end());
    std::size_t entered = 0;
    for (const auto& [line, function] : record.functions)
      out += "FN:" + std::to_string(line) + "," + function.first + "\n";
    for (const auto& [line, function] : record.functions) {
      out += "FNDA:" + std::string(function.second ? "1" : "0") + "," + function.first + "\n";
      entered += function.second ? 1 : 0;
    }
    out += "FNF:" + std::to_string(record.functions.size()) + "\nFNH:" + std::to_string(entered) + "\n";
    std::size_t outcomes = 0;
    std::size_t taken = 0;
    for (const auto& [line, branches] : record.branches) {
      for (std::size_t block = 0; block < branches.size(); ++block) {
        const std::uint8_t marks = branches[block];
        // Branch 0 is the jump and branch 1 the fall-through. A branch that only ever jumped gives
        // "1" and "0"; one never reached gives "-" for both, which lcov tells apart from an
        // outcome not taken.
        const std::uint8_t outcome_marks[] = {m3::CortexM3::kJumped, m3::CortexM3::kFellThrough};
        for (std::size_t branch = 0; branch < 2; ++branch) {
          const bool hit = (marks & outcome_marks[branch]) != 0;
          out += "BRDA:" + std::to_string(line) + "," + std::to_string(block) + "," + std::to_string(branch) + "," +
                 (marks == 0 ? "-"
                  : hit      ? "1"
                             : "0") +
                 "\n";
          ++outcomes;
          taken += hit ? 1 : 0;
        }
      }
    }
    out += "BRF:" + std::to_string(outcomes) + "\nBRH:" + std::to_string(taken) + "\n";
    std::size_t hit_lines = 0;
    for (const auto& [line, hit] : record.lines) {
      out += "DA:" + std::to_string(line) + "," + (hit ? "1" : "0") + "\n";
      hit_lines += hit ? 1 : 0;
    }
    out += "LF:" + std::to_string(record.lines.size()) + "\nLH:" + std::to_string(hit_lines) + "\nend_of_record\n";
  }
  return out;
}

bool ImageCoverage::write(const std::string& path, const std::string& test, std::string& error) const {
  host::ReplacingFile file;
  if (!file.open(path, error)) return false;
  const std::string text = tracefile(test);
  // A short write returns before `commit`, which is reached only when fwrite has accepted the
  // whole text.
  if (std::fwrite(text.data(), 1, text.size(), file.file()) != text.size()) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return file.commit(error);
}

}  // namespace qor::sim
