#pragma once
// Registers described as data: one table per model gives each register its
// offset, reset value, the masks that say how each bit behaves, and the hooks
// for what the model computes or does on an access. Named fields stand for the
// bit ranges the model reads and writes.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/guest_errors.h"
#include "sim/core/state_list.h"

namespace qor::sim {

// A named bit range of a register.
struct Field {
  std::string_view name;
  unsigned shift;
  unsigned width = 1;

  constexpr std::uint32_t mask() const { return (width >= 32 ? 0xFFFF'FFFFu : (1u << width) - 1u) << shift; }
  constexpr std::uint32_t get(std::uint32_t reg) const { return (reg & mask()) >> shift; }
  constexpr bool in(std::uint32_t reg) const { return (reg & mask()) != 0; }
  constexpr std::uint32_t place(std::uint32_t value) const { return (value << shift) & mask(); }
  constexpr std::uint32_t with(std::uint32_t reg, std::uint32_t value) const { return (reg & ~mask()) | place(value); }
};

template <typename... Fields>
constexpr std::uint32_t mask_of(const Fields&... fields) {
  return (fields.mask() | ...);
}

// What a write did to a register: its value before and after the bit rules,
// the bits the bus wrote (shifted to their lanes) and the lanes it covered.
struct RegisterWrite {
  std::uint32_t old_value;
  std::uint32_t new_value;
  std::uint32_t written;
  std::uint32_t lanes;
  bool whole_word() const { return lanes == 0xFFFF'FFFFu; }
  // Calls `store(lane, byte)` for each byte lane the write covers: a word of byte registers.
  template <typename Store>
  void for_each_byte(Store store) const {
    for (unsigned lane = 0; lane < 4; ++lane) {
      if ((lanes >> (8 * lane)) & 0xFFu) store(lane, static_cast<std::uint8_t>(written >> (8 * lane)));
    }
  }
};

// A word of four byte registers, byte `lane` from `byte_of(lane)`.
template <typename ByteOf>
std::uint32_t word_of_bytes(ByteOf byte_of) {
  std::uint32_t word = 0;
  for (unsigned lane = 0; lane < 4; ++lane) word |= std::uint32_t{byte_of(lane)} << (8 * lane);
  return word;
}

// Hooks take the owning model and the register's element (its number in an
// array of like registers: a DMA channel, an NVIC word; 0 for a single one).
// peek: the value the register reads as, computed, without side effects.
// read: a read's value, side effects and stable_until (see ReadResult).
// write: what follows a write, after the bit rules stored the new value.
using PeekHook = std::uint32_t (*)(const void* owner, unsigned element, std::uint32_t stored);
using ReadHook = ReadResult (*)(void* owner, unsigned element, std::uint32_t stored);
using WriteHook = void (*)(void* owner, unsigned element, const RegisterWrite& write);

struct RegisterInfo {
  std::uint32_t offset;
  std::string_view name;
  std::uint32_t reset = 0;
  std::uint32_t writable = 0xFFFF'FFFF;  // bits a write stores
  std::uint32_t clear_on_one = 0;        // rc_w1: writing 1 clears the bit
  std::uint32_t clear_on_zero = 0;       // rc_w0: writing 0 clears, writing 1 keeps
  PeekHook peek = nullptr;
  ReadHook read = nullptr;
  WriteHook write = nullptr;
  // An array of like registers: `count` of them, `stride` bytes apart.
  std::uint16_t count = 1;
  std::uint16_t stride = 4;
};

namespace register_hooks {

template <typename Method>
struct Owner;
template <typename R, typename C, typename... A>
struct Owner<R (C::*)(A...)> {
  using type = C;
};
template <typename R, typename C, typename... A>
struct Owner<R (C::*)(A...) const> {
  using type = C;
};

// Calls the member with the element first where it takes one.
template <auto Method, typename Model, typename Arg>
decltype(auto) call(Model& model, unsigned element, const Arg& arg) {
  if constexpr (std::is_invocable_v<decltype(Method), Model&, unsigned, const Arg&>) {
    return (model.*Method)(element, arg);
  } else {
    (void)element;
    return (model.*Method)(arg);
  }
}

template <auto Method>
using Model = typename Owner<decltype(Method)>::type;

}  // namespace register_hooks

// Thunks from a model's member functions to table hooks. The member takes the
// stored value (peek, read) or the RegisterWrite (write), with the element
// before it where the register is an array.
template <auto Method>
constexpr PeekHook peek_hook() {
  return [](const void* owner, unsigned element, std::uint32_t stored) -> std::uint32_t {
    return register_hooks::call<Method>(*static_cast<const register_hooks::Model<Method>*>(owner), element, stored);
  };
}

template <auto Method>
constexpr ReadHook read_hook() {
  return [](void* owner, unsigned element, std::uint32_t stored) -> ReadResult {
    return register_hooks::call<Method>(*static_cast<register_hooks::Model<Method>*>(owner), element, stored);
  };
}

template <auto Method>
constexpr WriteHook write_hook() {
  return [](void* owner, unsigned element, const RegisterWrite& write) {
    register_hooks::call<Method>(*static_cast<register_hooks::Model<Method>*>(owner), element, write);
  };
}

class RegisterBank {
 public:
  // `owner` is the model whose members the hooks call; `plain_stable` is the
  // stable_until of a read of a register without a read hook, and of reserved space.
  RegisterBank(void* owner, Ticks plain_stable, std::initializer_list<RegisterInfo> layout);
  RegisterBank(const RegisterBank&) = delete;
  RegisterBank& operator=(const RegisterBank&) = delete;

  // Index of the register at `offset`, or -1 (reserved space): one table
  // look-up, since models find registers on every access.
  int find(std::uint32_t offset) const {
    const std::uint32_t word = offset >> 2;
    return word < words_ && (offset & 3u) == 0 ? index_[word] : -1;
  }
  // By offset; the register must exist.
  std::uint32_t& at(std::uint32_t offset) {
    const int index = find(offset);
    if (index < 0) [[unlikely]]
      missing(offset);
    return slot(index).value;
  }
  std::uint32_t at(std::uint32_t offset) const { return const_cast<RegisterBank&>(*this).at(offset); }

  // Where the guest's accesses to reserved space go: `device`, its window at `base`.
  void report_reserved_to(GuestErrors& errors, std::string_view device, std::uint32_t base) {
    guest_errors_ = &errors;
    device_ = device;
    base_ = base;
  }

  // A bus read of the word at `offset` (its low two bits ignored).
  ReadResult read(std::uint32_t offset) {
    const int index = find(offset & ~3u);
    if (index < 0) [[unlikely]]
      return reserved_read(offset);
    return read_index(index);
  }
  // The same, kept out of line: for a model whose polled registers take a
  // direct way, so that its read() stays short.
  [[gnu::noinline]] ReadResult read_other(std::uint32_t offset);
  // What a read would return, without its side effects; 0 in reserved space.
  std::uint32_t peek(std::uint32_t offset) const {
    const int index = find(offset & ~3u);
    return index < 0 ? 0u : peek_index(index);
  }

  // A bus write of the word at `offset`; writes to reserved space are ignored.
  void write(std::uint32_t offset, std::uint32_t written) {
    const int index = find(offset & ~3u);
    if (index >= 0) [[likely]] {
      write_index(index, written, 0xFFFF'FFFFu);
    } else {
      reserved_write(offset);
    }
  }
  // A write of `size` bytes at `offset`: only the byte lanes it covers change.
  void write_lanes(std::uint32_t offset, std::uint32_t value, unsigned size);
  void reset();
  // Each register's value, under its name: the bank's part of its model's state.
  void list_state(StateList& list) {
    for (Slot& s : slots_) list(s.info->name, s.value);
  }

  // The bytes of `word` a read of `size` bytes at `offset` returns.
  static std::uint32_t lane_value(std::uint32_t word, std::uint32_t offset, unsigned size) {
    const std::uint32_t mask = size >= 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1u;
    return (word >> (8 * (offset & 3u))) & mask;
  }

 private:
  // One register, with what an access needs of its description at hand.
  struct Slot {
    std::uint32_t value;
    std::uint32_t plain;  // writable bits that are no flags
    std::uint32_t clear_on_one;
    std::uint32_t clear_on_zero;
    PeekHook peek;
    ReadHook read;
    WriteHook write;
    const RegisterInfo* info;
    std::uint16_t element;
  };
  Slot& slot(int index) { return slots_[static_cast<std::size_t>(index)]; }
  const Slot& slot(int index) const { return slots_[static_cast<std::size_t>(index)]; }
  [[noreturn]] static void missing(std::uint32_t offset);
  // Reserved space reads as 0 and ignores writes; the access is reported.
  [[gnu::noinline]] ReadResult reserved_read(std::uint32_t offset);
  [[gnu::noinline]] void reserved_write(std::uint32_t offset);
  ReadResult read_index(int index) {
    Slot& s = slot(index);
    if (s.read != nullptr) return s.read(owner_, s.element, s.value);
    if (s.peek != nullptr) return {s.peek(owner_, s.element, s.value), plain_stable_};
    return {s.value, plain_stable_};
  }
  std::uint32_t peek_index(int index) const {
    const Slot& s = slot(index);
    return s.peek != nullptr ? s.peek(owner_, s.element, s.value) : s.value;
  }
  // Applies the register's bit rules to `written` within `lanes` and runs its hook.
  void write_index(int index, std::uint32_t written, std::uint32_t lanes) {
    Slot& s = slot(index);
    const std::uint32_t old_value = s.value;
    // Flag bits are set by the model; a write can only clear them.
    const std::uint32_t plain = s.plain & lanes;
    std::uint32_t next = (old_value & ~plain) | (written & plain);
    next &= ~(written & s.clear_on_one);
    next &= ~(~written & lanes & s.clear_on_zero);
    s.value = next;
    if (s.write != nullptr) s.write(owner_, s.element, RegisterWrite{old_value, next, written, lanes});
  }

  void* owner_;
  Ticks plain_stable_;
  std::vector<RegisterInfo> infos_;
  std::vector<Slot> slots_;
  std::vector<std::int16_t> index_;  // by word offset: the register's index, or -1
  std::uint32_t words_ = 0;          // index_.size()
  GuestErrors* guest_errors_ = nullptr;
  std::string_view device_;
  std::uint32_t base_ = 0;
};

}  // namespace qor::sim
