#include "sim/core/register_bank.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace qor::sim {

RegisterBank::RegisterBank(std::initializer_list<RegisterSpec> layout) : registers_(layout) {
  values_.resize(registers_.size());
  hooks_.resize(registers_.size());
  std::uint32_t end = 0;
  for (const RegisterSpec& spec : registers_) {
    if (spec.offset % 4 != 0) throw std::logic_error("register bank: a register off a word boundary");
    end = std::max(end, spec.offset / 4 + 1);
  }
  index_.assign(end, -1);
  for (std::size_t i = 0; i < registers_.size(); ++i) index_[registers_[i].offset / 4] = static_cast<std::int16_t>(i);
  reset();
}

void RegisterBank::missing(std::uint32_t offset) {
  throw std::logic_error("register bank: no register at offset " + std::to_string(offset));
}

void RegisterBank::write(int index, std::uint32_t written) {
  const RegisterSpec& layout = registers_[static_cast<std::size_t>(index)];
  std::uint32_t& reg = values_[static_cast<std::size_t>(index)];
  const std::uint32_t old_value = reg;
  // Flag bits are set by the model; a write can only clear them.
  const std::uint32_t flags = layout.clear_on_one | layout.clear_on_zero;
  const std::uint32_t plain = layout.writable & ~flags;
  std::uint32_t next = (old_value & ~plain) | (written & plain);
  next &= ~(written & layout.clear_on_one);
  next &= ~(~written & layout.clear_on_zero);
  reg = next;
  if (hooks_[static_cast<std::size_t>(index)]) hooks_[static_cast<std::size_t>(index)](old_value, reg, written);
}

void RegisterBank::on_write(std::uint32_t offset, WriteHook hook) {
  const int index = find(offset);
  if (index < 0) throw std::logic_error("register bank: hook on a missing register");
  hooks_[static_cast<std::size_t>(index)] = std::move(hook);
}

void RegisterBank::reset() {
  for (std::size_t i = 0; i < registers_.size(); ++i) values_[i] = registers_[i].reset;
}

}  // namespace qor::sim
