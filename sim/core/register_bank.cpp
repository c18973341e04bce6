#include "sim/core/register_bank.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace qor::sim {

RegisterBank::RegisterBank(void* owner, Ticks plain_stable, std::initializer_list<RegisterSpec> layout)
    : owner_(owner), plain_stable_(plain_stable), specs_(layout) {
  std::uint32_t end = 0;
  for (const RegisterSpec& spec : specs_) {
    if (spec.offset % 4 != 0 || spec.stride % 4 != 0 || spec.count == 0) {
      throw std::logic_error("register bank: " + std::string(spec.name) + " is off a word boundary");
    }
    for (unsigned element = 0; element < spec.count; ++element) {
      const std::uint32_t flags = spec.clear_on_one | spec.clear_on_zero;
      slots_.push_back(Slot{spec.reset, spec.writable & ~flags, spec.clear_on_one, spec.clear_on_zero, spec.peek,
                            spec.read, spec.write, &spec, static_cast<std::uint16_t>(element)});
      end = std::max(end, (spec.offset + element * spec.stride) / 4 + 1);
    }
  }
  index_.assign(end, -1);
  words_ = end;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const RegisterSpec& spec = *slots_[i].spec;
    const std::uint32_t word = (spec.offset + slots_[i].element * spec.stride) / 4;
    if (index_[word] >= 0) throw std::logic_error("register bank: two registers at " + std::string(spec.name));
    index_[word] = static_cast<std::int16_t>(i);
  }
}

void RegisterBank::missing(std::uint32_t offset) {
  throw std::logic_error("register bank: no register at offset " + std::to_string(offset));
}

ReadResult RegisterBank::read_other(std::uint32_t offset) { return read(offset); }

void RegisterBank::write_lanes(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const int index = find(offset & ~3u);
  if (index < 0) return;
  const unsigned shift = 8 * (offset & 3u);
  const std::uint32_t lanes = (size >= 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1u) << shift;
  write_index(index, (value << shift) & lanes, lanes);
}

void RegisterBank::reset() {
  for (Slot& s : slots_) s.value = s.spec->reset;
}

}  // namespace qor::sim
