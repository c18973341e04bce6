// The core's memory: flash and SRAM of its own (the loader's, the
// debugger's and the DMA port's way in, without time), data accesses by
// instructions with their alignment rules, SRAM's bit-band alias, the system
// memory's identification and option bytes, and the bus for the rest.

#include <algorithm>
#include <cstring>

#include "sim/core/stop.h"
#include "sim/cortex_m3/core_text.h"
#include "sim/cortex_m3/cortex_m3.h"
#include "sim/cortex_m3/idle_loop.h"

namespace qor::sim::m3 {
namespace {

constexpr std::uint32_t kStir = 0xE000'EF00;
// Option bytes and device identification of system memory.
constexpr std::uint32_t kFlashSizeRegister = 0x1FFF'F7E0;
constexpr std::uint32_t kUniqueId = 0x1FFF'F7E8;
constexpr std::uint32_t kOptionBytes = 0x1FFF'F800;
constexpr std::uint16_t kFlashSizeKb = kFlashSize / 1024;
// An erased option byte area: RDP 0xA5 (no read protection), every other byte 0xFF, each with its complement.
constexpr std::uint16_t kOptionBytesValues[8] = {0x5AA5, 0x00FF, 0x00FF, 0x00FF, 0x00FF, 0x00FF, 0x00FF, 0x00FF};
// The identification word pattern of the virtual part (96 bits, fixed for determinism).
constexpr std::uint32_t kUniqueIdWords[3] = {0x514F'5200, 0x0000'0001, 0x1410'3630};

std::uint32_t load_le(const std::uint8_t* p, unsigned size) {
  switch (size) {
    case 1:
      return p[0];
    case 2:
      return static_cast<std::uint32_t>(p[0] | p[1] << 8);
    default: {
      std::uint32_t value;
      std::memcpy(&value, p, 4);
      return value;
    }
  }
}

void store_le(std::uint8_t* p, std::uint32_t value, unsigned size) {
  switch (size) {
    case 1:
      p[0] = static_cast<std::uint8_t>(value);
      break;
    case 2:
      p[0] = static_cast<std::uint8_t>(value);
      p[1] = static_cast<std::uint8_t>(value >> 8);
      break;
    default:
      std::memcpy(p, &value, 4);
      break;
  }
}

// SRAM powers up holding whatever its cells settle to, not zeros: a fixed
// pseudo-random pattern, so that firmware reading memory it never wrote sees
// garbage as on the chip, and the same garbage on every run.
std::vector<std::uint8_t> power_up_sram() {
  std::vector<std::uint8_t> sram(kSramSize);
  std::uint32_t state = 0x51A3'C0DEu;
  for (std::uint8_t& byte : sram) {
    state = state * 1'664'525u + 1'013'904'223u;  // a linear congruential generator
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return sram;
}

}  // namespace

// DMA reaches the core's SRAM (and reads flash) by target address.
class CortexM3::CorePort : public MemoryPort {
 public:
  explicit CorePort(CortexM3& core) : core_(core) {}
  bool read(std::uintptr_t address, void* data, unsigned bytes) override {
    const std::uintptr_t sram = address - kSramBase;
    if (address >= kSramBase && sram + bytes <= kSramSize) {
      std::memcpy(data, core_.sram_.data() + sram, bytes);
      return true;
    }
    const std::uintptr_t flash = address - kFlashBase;
    if (address >= kFlashBase && flash + bytes <= kFlashSize) {
      std::memcpy(data, core_.flash_.data() + flash, bytes);
      return true;
    }
    return false;
  }
  bool write(std::uintptr_t address, const void* data, unsigned bytes) override {
    const std::uintptr_t sram = address - kSramBase;
    if (address < kSramBase || sram + bytes > kSramSize) return false;
    std::memcpy(core_.sram_.data() + sram, data, bytes);
    core_.sram_written(static_cast<std::uint32_t>(sram), bytes);
    core_.idle_->memory_changed();
    return true;
  }

 private:
  CortexM3& core_;
};

CortexM3::CortexM3(Board board)
    : board_(board),
      flash_(kFlashSize, 0xFF),
      sram_(power_up_sram()),
      sram_code_lines_(kSramSize >> kCodeLineShift, 0),
      port_(std::make_unique<CorePort>(*this)),
      idle_(std::make_unique<IdleLoop>(*this)),
      sram_base_(sram_.data()),
      flash_base_(flash_.data()),
      sram_code_lines_base_(sram_code_lines_.data()) {
  board_.flash.attach_array(flash_.data(), kFlashSize,
                            [this](std::uint32_t offset, std::uint32_t size) { flash_changed(offset, size); });
  board_.flash.on_acr_change([this] {
    fetch_unit_.latency = board_.flash.latency();
    fetch_unit_.prefetch = board_.flash.prefetch();
    fetch_unit_.forget_line();
    deadline_ = 0;  // straight-line runs assume the line state they started with
  });
  board_.tree.on_change([this] {
    fold_cycles();
    period_ = board_.tree.hclk_period();
  });
  period_ = board_.tree.hclk_period();
  fetch_unit_.latency = board_.flash.latency();
  fetch_unit_.prefetch = board_.flash.prefetch();
}

CortexM3::~CortexM3() = default;

MemoryPort& CortexM3::memory_port() { return *port_; }

bool CortexM3::load(std::uint32_t address, const std::uint8_t* data, std::size_t size) {
  std::uint32_t flash_low = kFlashSize, flash_high = 0, sram_low = kSramSize, sram_high = 0;
  bool inside = true;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint32_t a = address + static_cast<std::uint32_t>(i);
    std::uint32_t offset = a - kFlashBase;
    if (offset < kFlashSize || (offset = a) < kFlashSize) {
      flash_[offset] = data[i];
      flash_low = std::min(flash_low, offset);
      flash_high = std::max(flash_high, offset + 1);
    } else if ((offset = a - kSramBase) < kSramSize) {
      sram_[offset] = data[i];
      sram_low = std::min(sram_low, offset);
      sram_high = std::max(sram_high, offset + 1);
    } else {
      inside = false;
    }
  }
  if (flash_low < flash_high) flash_changed(flash_low, flash_high - flash_low);
  if (sram_low < sram_high) sram_written(sram_low, sram_high - sram_low);
  return inside;
}

bool CortexM3::write_memory(std::uint32_t address, const void* data, std::size_t size) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  // A range inside SRAM (the board's power-up restore is all of it): one copy.
  const std::uint32_t sram_offset = address - kSramBase;
  if (size > 0 && sram_offset < kSramSize && size <= kSramSize - sram_offset) {
    std::memcpy(sram_.data() + sram_offset, in, size);
    sram_written(sram_offset, static_cast<unsigned>(size));
    idle_->memory_changed();
    return true;
  }
  std::uint8_t probe = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (!read_memory(address + static_cast<std::uint32_t>(i), &probe, 1)) return false;
  }
  load(address, in, size);
  idle_->memory_changed();
  return true;
}

bool CortexM3::read_memory(std::uint32_t address, void* data, std::size_t size) const {
  auto* out = static_cast<std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint32_t a = address + static_cast<std::uint32_t>(i);
    if (a - kFlashBase < kFlashSize) {
      out[i] = flash_[a - kFlashBase];
    } else if (a < kFlashSize) {
      out[i] = flash_[a];
    } else if (a - kSramBase < kSramSize) {
      out[i] = sram_[a - kSramBase];
    } else if (!system_memory_byte(a, out[i])) {
      return false;
    }
  }
  return true;
}

std::uint32_t CortexM3::read_other(std::uint32_t address, unsigned size, bool aligned_only) {
  if (watching_access_) check_watch(address, size, false);
  if ((address & (size - 1)) == 0) return read_slow(address, size);
  if (aligned_only || (board_.scb.ccr() & kCcrUnalignTrap)) unaligned(address);
  const bool memory =
      address - kSramBase < kSramSize - 4 || address - kFlashBase < kFlashSize - 4 || address < kFlashSize - 4;
  if (!memory) bus_error(address, false, "an unaligned access outside flash and SRAM");
  // The core splits it into aligned transfers: one cycle more, two for a word at an odd address.
  extra_cycles_ += size == 4 && (address & 1u) ? 2 : 1;
  std::uint32_t value = 0;
  for (unsigned i = 0; i < size; ++i) value |= read(address + i, 1, false) << (8 * i);
  return value;
}

void CortexM3::write_other(std::uint32_t address, std::uint32_t value, unsigned size, bool aligned_only) {
  if (watching_access_) check_watch(address, size, true);
  if ((address & (size - 1)) == 0) {
    write_slow(address, value, size);
    return;
  }
  if (aligned_only || (board_.scb.ccr() & kCcrUnalignTrap)) unaligned(address);
  const bool memory =
      address - kSramBase < kSramSize - 4 || address - kFlashBase < kFlashSize - 4 || address < kFlashSize - 4;
  if (!memory) bus_error(address, true, "an unaligned access outside flash and SRAM");
  extra_cycles_ += size == 4 && (address & 1u) ? 2 : 1;
  for (unsigned i = 0; i < size; ++i) write(address + i, (value >> (8 * i)) & 0xFFu, 1, false);
}

std::uint32_t CortexM3::read_slow(std::uint32_t address, unsigned size) {
  // SRAM comes this way only while watchpoints check every access.
  std::uint32_t offset = address - kSramBase;
  if (offset < kSramSize) return load_le(sram_.data() + offset, size);
  offset = address - kFlashBase;
  if (offset < kFlashSize || (offset = address) < kFlashSize) {
    // Data reads from flash go through the D-Code bus and wait for the array.
    extra_cycles_ += static_cast<int>(fetch_unit_.latency);
    return load_le(flash_.data() + offset, size);
  }
  offset = address - kSramBitbandBase;
  if (offset < kSramSize * 32) {
    const std::uint8_t byte = sram_[offset >> 5];
    return (byte >> ((offset >> 2) & 7u)) & 1u;
  }
  if (address - kSystemMemoryBase < kSystemMemorySize) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i) {
      std::uint8_t byte = 0;
      if (!system_memory_byte(address + i, byte)) {
        bus_error(address, false, "the system memory boot loader is not part of the virtual board");
      }
      value |= std::uint32_t{byte} << (8 * i);
    }
    return value;
  }
  check_privileged_access(address, false);
  return bus_read(address, size);
}

void CortexM3::write_slow(std::uint32_t address, std::uint32_t value, unsigned size) {
  std::uint32_t offset = address - kSramBase;
  if (offset < kSramSize) {
    std::uint8_t* p = sram_.data() + offset;
    if (load_le(p, size) != (value & (size == 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1u))) idle_->memory_changed();
    store_le(p, value, size);
    if (sram_code_lines_[offset >> kCodeLineShift]) sram_written(offset, size);
    return;
  }
  offset = address - kFlashBase;
  if (offset < kFlashSize || (offset = address) < kFlashSize) {
    std::string reason;
    if (!board_.flash.store(offset, value, size, reason)) bus_error(address, true, reason);
    idle_->memory_changed();
    return;
  }
  offset = address - kSramBitbandBase;
  if (offset < kSramSize * 32) {
    std::uint8_t& byte = sram_[offset >> 5];
    const std::uint8_t mask = static_cast<std::uint8_t>(1u << ((offset >> 2) & 7u));
    const std::uint8_t updated = (value & 1u) ? (byte | mask) : (byte & ~mask);
    if (updated != byte) idle_->memory_changed();
    byte = updated;
    if (sram_code_lines_[(offset >> 5) >> kCodeLineShift]) sram_written(offset >> 5, 1);
    return;
  }
  if (address - kSystemMemoryBase < kSystemMemorySize) {
    bus_error(address, true, "system memory is read-only");
  }
  check_privileged_access(address, true);
  bus_write(address, value, size);
}

void CortexM3::check_privileged_access(std::uint32_t address, bool is_write) {
  if (address < kPpbBase || address >= kPpbEnd || arch_.privileged()) return;
  if (is_write && address == kStir && (board_.scb.ccr() & kCcrUserSetPending)) return;
  bus_error(address, is_write, "the system control space needs privileged access");
}

std::uint32_t CortexM3::bus_read(std::uint32_t address, unsigned size) {
  VirtualClock& clock = board_.clock;
  sync_clock();
  const Ticks start = clock.now();
  ReadResult result;
  try {
    result = board_.bus.core_read(address, size);
  } catch (const BusError& error) {
    bus_error(address, false, error.reason);
  }
  now_ = clock.now();
  // The bus cycles include the instruction's data phase.
  extra_cycles_ -= 1;
  idle_->bus_read(start, result, address, size);
  deadline_ = std::min(deadline_, clock.next_event_time());
  if (board_.nvic.any_pending_enabled()) deadline_ = 0;
  return result.value;
}

void CortexM3::bus_write(std::uint32_t address, std::uint32_t value, unsigned size) {
  VirtualClock& clock = board_.clock;
  sync_clock();
  try {
    board_.bus.core_write(address, value, size);
  } catch (const BusError& error) {
    bus_error(address, true, error.reason);
  }
  now_ = clock.now();
  extra_cycles_ -= 1;
  idle_->memory_changed();
  deadline_ = std::min(deadline_, clock.next_event_time());
  if (board_.nvic.any_pending_enabled()) deadline_ = 0;
}

std::uint32_t CortexM3::code_index(std::uint32_t address) {
  std::uint32_t offset = address - kFlashBase;
  if (offset < kFlashSize || (offset = address) < kFlashSize) return offset;
  offset = address - kSramBase;
  return offset < kSramSize ? kFlashSize + offset : kNoCode;
}

Op* CortexM3::code_slot(std::uint32_t index, bool in_it) const {
  const auto& page = (in_it ? it_code_pages_ : code_pages_)[index >> kCodePageShift];
  return page ? &page->ops[(index >> 1) & (kCodePageSlots - 1)] : nullptr;
}

void CortexM3::drop_decoded(std::uint32_t first_index, std::uint32_t end_index) {
  // The instruction before may be a 32-bit one whose second halfword changed.
  const std::uint32_t first = (first_index >= 2 ? first_index - 2 : 0) & ~1u;
  for (std::uint32_t index = first; index < end_index; index += 2) {
    for (const bool in_it : {false, true}) {
      if (Op* op = code_slot(index, in_it)) op->exec = nullptr;
    }
  }
}

void CortexM3::sram_written(std::uint32_t offset, unsigned size) {
  // A store into SRAM that holds decoded code drops the decodes it may have changed.
  drop_decoded(kFlashSize + offset, kFlashSize + std::min(offset + size, kSramSize));
}

void CortexM3::flash_changed(std::uint32_t offset, std::uint32_t size) {
  drop_decoded(offset, std::min(offset + size, kFlashSize));
}

void CortexM3::unaligned(std::uint32_t address) {
  throw Fault{kExceptionUsageFault, kCfsrUnaligned, 0, false, "unaligned access to " + hex_word(address)};
}

void CortexM3::bus_error(std::uint32_t address, bool is_write, const std::string& detail) {
  throw Fault{kExceptionBusFault, kCfsrPreciseErr, address, true,
              std::string(is_write ? "write to " : "read from ") + hex_word(address) + ": " + detail};
}

bool CortexM3::system_memory_byte(std::uint32_t address, std::uint8_t& byte) {
  if (address - kOptionBytes < 16) {
    byte = static_cast<std::uint8_t>(kOptionBytesValues[(address - kOptionBytes) >> 1] >> (8 * (address & 1u)));
    return true;
  }
  if (address - kUniqueId < 12) {
    std::uint8_t id[12];
    std::memcpy(id, kUniqueIdWords, sizeof id);
    byte = id[address - kUniqueId];
    return true;
  }
  if (address - kFlashSizeRegister < 2) {
    byte = static_cast<std::uint8_t>(kFlashSizeKb >> (8 * (address - kFlashSizeRegister)));
    return true;
  }
  return false;
}

}  // namespace qor::sim::m3
