/*
 * Turns a layout table into a flat list of slots and an index by word offset, which the inline
 * accessors use to find a register. The constructor makes the slots first, then fills the index,
 * and throws on a misaligned, empty or overlapping layout. An access that finds no slot changes no
 * register and is reported if a GuestErrors is attached.
 */
#include "sim/core/register_bank.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace qor::sim {

RegisterBank::RegisterBank(void* owner, Ticks plain_stable, std::initializer_list<RegisterInfo> layout)
    : owner_(owner), plain_stable_(plain_stable), infos_(layout) {
  std::uint32_t end = 0;
  for (const RegisterInfo& info : infos_) {
    if (info.offset % 4 != 0 || info.stride % 4 != 0 || info.count == 0) {
      throw std::logic_error("register bank: " + std::string(info.name) + " is off a word boundary");
    }
    for (unsigned element = 0; element < info.count; ++element) {
      const std::uint32_t flags = info.clear_on_one | info.clear_on_zero;
      // Each slot keeps a pointer into infos_, so that vector must not be changed after
      // construction.
      slots_.push_back(Slot{info.reset, info.writable & ~flags, info.clear_on_one, info.clear_on_zero, info.peek,
                            info.read, info.write, &info, static_cast<std::uint16_t>(element)});
      // The index needs one entry past the highest word: offset 16, stride 4 and count 3 end at
      // (16 + 8) / 4 + 1 = 7.
      end = std::max(end, (info.offset + element * info.stride) / 4 + 1);
    }
  }
  index_.assign(end, -1);
  words_ = end;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const RegisterInfo& info = *slots_[i].info;
    const std::uint32_t word = (info.offset + slots_[i].element * info.stride) / 4;
    if (index_[word] >= 0) throw std::logic_error("register bank: two registers at " + std::string(info.name));
    index_[word] = static_cast<std::int16_t>(i);
  }
}

void RegisterBank::missing(std::uint32_t offset) {
  throw std::logic_error("register bank: no register at offset " + std::to_string(offset));
}

ReadResult RegisterBank::read_other(std::uint32_t offset) { return read(offset); }

ReadResult RegisterBank::reserved_read(std::uint32_t offset) {
  if (guest_errors_ != nullptr) guest_errors_->reserved(device_, base_ + offset, false);
  return {0, plain_stable_};
}

void RegisterBank::reserved_write(std::uint32_t offset) {
  if (guest_errors_ != nullptr) guest_errors_->reserved(device_, base_ + offset, true);
}

void RegisterBank::write_lanes(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const int index = find(offset & ~3u);
  if (index < 0) return reserved_write(offset);
  const unsigned shift = 8 * (offset & 3u);
  // One byte at offset 2 gives shift 16 and lanes 0x00FF0000. Size 4 is handled apart because
  // shifting a 32-bit value by 32 is undefined.
  const std::uint32_t lanes = (size >= 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1u) << shift;
  write_index(index, (value << shift) & lanes, lanes);
}

void RegisterBank::reset() {
  // Values are stored directly, so no write hook runs.
  for (Slot& s : slots_) s.value = s.info->reset;
}

}  // namespace qor::sim
