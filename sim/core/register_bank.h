#pragma once
// Registers described as data: offset, reset value and the masks that say how
// each bit behaves. A model keeps its plain registers here and adds hooks only
// for the side effects of its own.

#include <cstdint>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace qor::sim {

struct RegisterSpec {
  std::uint32_t offset;
  std::string_view name;
  std::uint32_t reset = 0;
  std::uint32_t writable = 0xFFFF'FFFF;  // bits a write stores
  std::uint32_t clear_on_one = 0;        // rc_w1: writing 1 clears the bit
  std::uint32_t clear_on_zero = 0;       // rc_w0: writing 0 clears, writing 1 keeps
};

class RegisterBank {
 public:
  using WriteHook = std::function<void(std::uint32_t old_value, std::uint32_t new_value, std::uint32_t written)>;

  RegisterBank(std::initializer_list<RegisterSpec> layout);

  // Index of the register at `offset`, or -1 (reserved space): one table
  // look-up, since models find registers on every access.
  int find(std::uint32_t offset) const {
    const std::uint32_t word = offset >> 2;
    return word < index_.size() && (offset & 3u) == 0 ? index_[word] : -1;
  }
  std::uint32_t& value(int index) { return values_[static_cast<std::size_t>(index)]; }
  std::uint32_t value(int index) const { return values_[static_cast<std::size_t>(index)]; }
  // By offset; the register must exist.
  std::uint32_t& at(std::uint32_t offset) {
    const int index = find(offset);
    if (index < 0) [[unlikely]] missing(offset);
    return value(index);
  }
  std::uint32_t at(std::uint32_t offset) const { return const_cast<RegisterBank&>(*this).at(offset); }
  const RegisterSpec& layout(int index) const { return registers_[static_cast<std::size_t>(index)]; }

  // Applies a bus write with the register's bit rules and runs its hook.
  void write(int index, std::uint32_t written);
  void on_write(std::uint32_t offset, WriteHook hook);
  void reset();

 private:
  [[noreturn]] static void missing(std::uint32_t offset);

  std::vector<RegisterSpec> registers_;
  std::vector<std::uint32_t> values_;
  std::vector<WriteHook> hooks_;
  std::vector<std::int16_t> index_;  // by word offset: the register's index, or -1
};

}  // namespace qor::sim
