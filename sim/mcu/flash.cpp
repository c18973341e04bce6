#include "sim/mcu/flash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace qor::sim {
namespace {

constexpr std::uint32_t kAcr = 0x00, kKeyr = 0x04, kSr = 0x0C, kCr = 0x10, kAr = 0x14, kWrpr = 0x20;
constexpr std::uint32_t kPrftbe = 1u << 4, kPrftbs = 1u << 5;
// SR: BSY, PGERR, WRPRTERR, EOP.
constexpr std::uint32_t kBsy = 1u << 0, kPgerr = 1u << 2, kWrprterr = 1u << 4, kEop = 1u << 5;
// CR: PG, PER, MER, STRT, LOCK.
constexpr std::uint32_t kPg = 1u << 0, kPer = 1u << 1, kMer = 1u << 2, kStrt = 1u << 6, kLock = 1u << 7;
constexpr std::uint32_t kKey1 = 0x4567'0123, kKey2 = 0xCDEF'89AB;
// Typical programming and erase times of the data sheet.
constexpr Ticks kProgramTime = from_us(52) + from_us(1) / 2;
constexpr Ticks kEraseTime = from_ms(20);
// WRPR: one bit per 4 KB (two pages) for the first 62 bits; bit 31 guards the rest. 0 = protected.
constexpr std::uint32_t kProtectionBlock = 2 * FlashInterface::kPageSize;

// Wait states the flash needs at a SYSCLK: 0 up to 24 MHz, 1 up to 48, 2 up to 72.
unsigned needed_latency(std::uint64_t sysclk_hz) { return sysclk_hz <= 24'000'000 ? 0 : sysclk_hz <= 48'000'000 ? 1 : 2; }

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

FlashInterface::FlashInterface(VirtualClock& clock, ClockTree& tree, SimLog& log)
    : clock_(clock),
      tree_(tree),
      log_(log),
      regs_({
          {kAcr, "ACR", 0x30, 0x1F},
          {kKeyr, "KEYR", 0, 0},
          {0x08, "OPTKEYR", 0, 0},
          {kSr, "SR", 0, 0, kPgerr | kWrprterr | kEop},
          {kCr, "CR", kLock, 0x12F7},
          {kAr, "AR", 0},
          {0x1C, "OBR", 0x03FF'FFFC, 0},
          {kWrpr, "WRPR", 0xFFFF'FFFF, 0},
      }) {
  regs_.on_write(kAcr, [this](std::uint32_t, std::uint32_t value, std::uint32_t) {
    // PRFTBS mirrors PRFTBE.
    regs_.at(kAcr) = (value & ~kPrftbs) | ((value & kPrftbe) ? kPrftbs : 0);
    check_latency();
    if (acr_listener_) acr_listener_();
  });
  regs_.on_write(kCr, [this](std::uint32_t old_value, std::uint32_t value, std::uint32_t) {
    control_written(old_value, value);
  });
  regs_.on_write(kKeyr, [this](std::uint32_t, std::uint32_t, std::uint32_t written) {
    const std::uint32_t expected = keys_seen_ == 0 ? kKey1 : kKey2;
    if (written != expected || key_error_) {
      key_error_ = true;
      log_.warn("flash", "FLASH_KEYR written with " + hex(written) + ": the FPEC stays locked until reset");
      return;
    }
    if (++keys_seen_ == 2) {
      regs_.at(kCr) &= ~kLock;
      keys_seen_ = 0;
    }
  });
  tree_.on_change([this] { check_latency(); });
}

bool FlashInterface::prefetch() const { return (regs_.at(kAcr) & kPrftbe) != 0; }

void FlashInterface::check_latency() {
  const unsigned needed = needed_latency(tree_.hz().sysclk_hz);
  if (latency() < needed && !warned_) {
    warned_ = true;
    log_.warn("flash", "SYSCLK " + std::to_string(tree_.hz().sysclk_hz) + " Hz with " + std::to_string(latency()) +
                           " wait states: the chip needs " + std::to_string(needed) + " and would misread flash");
  }
}

bool FlashInterface::locked() const { return (regs_.at(kCr) & kLock) != 0; }

void FlashInterface::control_written(std::uint32_t old_value, std::uint32_t value) {
  std::uint32_t& cr = regs_.at(kCr);
  if (old_value & kLock) {
    // A locked FPEC ignores every write to CR; only the key sequence unlocks it.
    cr = old_value;
    return;
  }
  if (!(value & kStrt)) return;
  cr &= ~kStrt;
  if (array_ == nullptr) return;
  if (value & kMer) {
    start_operation(kEraseTime, [this] {
      std::memset(array_, 0xFF, array_size_);
      changed_(0, array_size_);
    });
  } else if (value & kPer) {
    const std::uint32_t address = regs_.at(kAr);
    const std::uint32_t offset = (address & 0x00FF'FFFFu) & ~(kPageSize - 1);
    if (offset >= array_size_) {
      log_.warn("flash", "page erase of " + hex(address) + ": outside the flash array");
      return;
    }
    start_operation(kEraseTime, [this, offset] {
      std::memset(array_ + offset, 0xFF, kPageSize);
      changed_(offset, kPageSize);
    });
  }
}

void FlashInterface::start_operation(Ticks duration, std::function<void()> done) {
  regs_.at(kSr) |= kBsy;
  busy_until_ = clock_.now() + duration;
  operation_event_ = clock_.schedule_at(busy_until_, [this, done = std::move(done)] {
    operation_event_ = 0;
    done();
    std::uint32_t& sr = regs_.at(kSr);
    sr = (sr & ~kBsy) | kEop;
  });
}

void FlashInterface::attach_array(std::uint8_t* data, std::uint32_t size, Changed changed) {
  array_ = data;
  array_size_ = size;
  changed_ = std::move(changed);
}

bool FlashInterface::store(std::uint32_t offset, std::uint32_t value, unsigned size, std::string& reason) {
  const std::uint32_t cr = regs_.at(kCr);
  if (!(cr & kPg) || locked()) {
    reason = "a store to flash outside a programming sequence (FLASH_CR.PG is clear or the FPEC is locked)";
    return false;
  }
  if (size != 2) {
    reason = "flash is programmed in half-words only";
    return false;
  }
  if (regs_.at(kSr) & kBsy) {
    reason = "flash programming while the FPEC is busy";
    return false;
  }
  const std::uint32_t block = std::min<std::uint32_t>(offset / kProtectionBlock, 31);
  if (!((regs_.at(kWrpr) >> block) & 1u)) {
    regs_.at(kSr) |= kWrprterr;
    return true;
  }
  std::uint16_t current = 0;
  std::memcpy(&current, array_ + offset, 2);
  const auto halfword = static_cast<std::uint16_t>(value);
  // Only an erased half-word can be programmed (writing zero is always allowed).
  if (current != 0xFFFF && halfword != 0) {
    regs_.at(kSr) |= kPgerr;
    return true;
  }
  start_operation(kProgramTime, [this, offset, halfword] {
    std::memcpy(array_ + offset, &halfword, 2);
    changed_(offset, 2);
  });
  return true;
}

ReadResult FlashInterface::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t value = FlashInterface::peek(offset, size);
  if ((offset & ~3u) == kSr && (value & kBsy)) return {value, busy_until_};
  return {value, kNever};
}

std::uint32_t FlashInterface::peek(std::uint32_t offset, unsigned) const {
  const int index = regs_.find(offset & ~3u);
  return index < 0 ? 0 : regs_.value(index);
}

void FlashInterface::reset() {
  if (operation_event_ != 0) clock_.cancel(operation_event_);
  operation_event_ = 0;
  busy_until_ = 0;
  regs_.reset();
  keys_seen_ = 0;
  key_error_ = false;
  if (acr_listener_) acr_listener_();
}

void FlashInterface::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  const int index = regs_.find(offset & ~3u);
  if (index >= 0) regs_.write(index, value);
}

}  // namespace qor::sim
