/*
 * Models the flash programming controller in virtual time: unlocking, page and mass erase,
 * half-word programming, and a check of the wait states against SYSCLK. Two key writes clear LOCK;
 * after that a CR write with STRT begins an erase, and store() with PG set begins a program. Both
 * go through start_operation, which sets BSY and schedules an event, and on_clock_event changes
 * the array when that event fires. Until then the array keeps its old contents. attach_array has
 * to come before store(), which reads the array directly.
 */
#include "sim/mcu/flash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace qor::sim {
namespace {

constexpr std::uint32_t kAcr = 0x00, kKeyr = 0x04, kSr = 0x0C, kCr = 0x10, kAr = 0x14, kWrpr = 0x20;
constexpr Field kLatency{"LATENCY", 0, 3}, kPrftbe{"PRFTBE", 4}, kPrftbs{"PRFTBS", 5};
constexpr Field kBsy{"BSY", 0}, kPgerr{"PGERR", 2}, kWrprterr{"WRPRTERR", 4}, kEop{"EOP", 5};
constexpr Field kPg{"PG", 0}, kPer{"PER", 1}, kMer{"MER", 2}, kStrt{"STRT", 6}, kLock{"LOCK", 7};
constexpr std::uint32_t kArrayOffset = 0x00FF'FFFF;  // FAR's offset into the flash array
constexpr std::uint32_t kKey1 = 0x4567'0123, kKey2 = 0xCDEF'89AB;
// Typical programming and erase times of the data sheet.
constexpr Ticks kProgramTime = from_us(52) + from_us(1) / 2;
// Page erase and mass erase both take this time.
constexpr Ticks kEraseTime = from_ms(20);
// WRPR: one bit per 4 KB (two pages) for the first 62 bits; bit 31 guards the rest. 0 = protected.
constexpr std::uint32_t kProtectionBlock = 2 * FlashInterface::kPageSize;

// Wait states the flash needs at a SYSCLK: 0 up to 24 MHz, 1 up to 48, 2 up to 72.
unsigned needed_latency(std::uint64_t sysclk_hz) {
  // The limits are inclusive: exactly 48 MHz needs 1 wait state, and anything above it gets 2.
  return sysclk_hz <= 24'000'000 ? 0 : sysclk_hz <= 48'000'000 ? 1 : 2;
}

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
      owner_id_(clock.add_owner("flash", *this)),
      regs_(this, kNever,
            {
                {.offset = kAcr,
                 .name = "ACR",
                 .reset = 0x30,
                 .writable = 0x1F,
                 .write = write_hook<&FlashInterface::acr_written>()},
                {.offset = kKeyr, .name = "KEYR", .writable = 0, .write = write_hook<&FlashInterface::key_written>()},
                {.offset = 0x08, .name = "OPTKEYR", .writable = 0},
                {.offset = kSr,
                 .name = "SR",
                 .writable = 0,
                 .clear_on_one = mask_of(kPgerr, kWrprterr, kEop),
                 .read = read_hook<&FlashInterface::sr_read>()},
                {.offset = kCr,
                 .name = "CR",
                 .reset = kLock.mask(),
                 .writable = 0x12F7,
                 .write = write_hook<&FlashInterface::control_written>()},
                {.offset = kAr, .name = "AR"},
                {.offset = 0x1C, .name = "OBR", .reset = 0x03FF'FFFC, .writable = 0},
                {.offset = kWrpr, .name = "WRPR", .reset = 0xFFFF'FFFF, .writable = 0},
            }) {
  // A faster SYSCLK can make the present wait states too few without any ACR write, so clock
  // changes are checked as well.
  tree_.on_change([this] { check_latency(); });
}

void FlashInterface::acr_written(const RegisterWrite& write) {
  // PRFTBS mirrors PRFTBE.
  regs_.at(kAcr) = kPrftbs.with(write.new_value, kPrftbe.get(write.new_value));
  check_latency();
  if (acr_listener_) acr_listener_();
}

// Expects kKey1, then kKey2. One wrong value latches key_error_, and from then on even correct
// keys are refused until reset() clears it.
void FlashInterface::key_written(const RegisterWrite& write) {
  const std::uint32_t expected = keys_seen_ == 0 ? kKey1 : kKey2;
  if (write.written != expected || key_error_) {
    key_error_ = true;
    log_.warn("flash", "FLASH_KEYR written with " + hex(write.written) + ": the FPEC stays locked until reset");
    return;
  }
  if (++keys_seen_ == 2) {
    regs_.at(kCr) &= ~kLock.mask();
    // Starting the count again lets software unlock once more after it has set LOCK itself.
    keys_seen_ = 0;
  }
}

bool FlashInterface::prefetch() const { return kPrftbe.in(regs_.at(kAcr)); }

unsigned FlashInterface::latency() const { return kLatency.get(regs_.at(kAcr)); }

void FlashInterface::check_latency() {
  const unsigned needed = needed_latency(tree_.hz().sysclk_hz);
  // warned_ keeps this to one message, however often the clock or ACR changes later. At 72 MHz
  // with 1 wait state, needed is 2 and the warning goes out.
  if (latency() < needed && !warned_) {
    warned_ = true;
    log_.warn("flash", "SYSCLK " + std::to_string(tree_.hz().sysclk_hz) + " Hz with " + std::to_string(latency()) +
                           " wait states: the chip needs " + std::to_string(needed) + " and would misread flash");
  }
}

bool FlashInterface::locked() const { return kLock.in(regs_.at(kCr)); }

void FlashInterface::control_written(const RegisterWrite& write) {
  const std::uint32_t old_value = write.old_value;
  const std::uint32_t value = write.new_value;
  std::uint32_t& cr = regs_.at(kCr);
  // The old value decides, since the bank has already stored the new one: a write that clears LOCK
  // must not unlock, and a write that sets LOCK together with STRT still starts its operation.
  if (kLock.in(old_value)) {
    // A locked FPEC ignores every write to CR; only the key sequence unlocks it.
    cr = old_value;
    return;
  }
  if (!kStrt.in(value)) return;
  // STRT reads back as 0 at once; software follows the operation through BSY and EOP in SR.
  cr &= ~kStrt.mask();
  if (array_ == nullptr) return;
  // MER wins when both MER and PER are set.
  if (kMer.in(value)) {
    start_operation(kEraseTime, kMassErase);
  } else if (kPer.in(value)) {
    const std::uint32_t address = regs_.at(kAr);
    // Drops the base address and rounds down to the page: 0x0800'1234 gives offset 0x1234, and
    // with 2048-byte pages the erase starts at 0x1000.
    const std::uint32_t offset = (address & kArrayOffset) & ~(kPageSize - 1);
    if (offset >= array_size_) {
      log_.warn("flash", "page erase of " + hex(address) + ": outside the flash array");
      return;
    }
    start_operation(kEraseTime, kPageErase, offset);
  }
}

// Packs the offset above the low 16 bits and the half-word into them, the layout on_clock_event
// unpacks: offset 0x1000 with 0xABCD travels as 0x1000'ABCD. busy_until_ is kept because sr_read
// reports it as the time BSY changes.
void FlashInterface::start_operation(Ticks duration, Operation operation, std::uint32_t offset,
                                     std::uint16_t halfword) {
  regs_.at(kSr) |= kBsy.mask();
  busy_until_ = clock_.now() + duration;
  operation_event_ =
      clock_.schedule_at(busy_until_, owner_id_, operation, std::uint64_t{offset} << 16 | std::uint64_t{halfword});
}

void FlashInterface::on_clock_event(std::uint32_t kind, std::uint64_t arg) {
  // The event has fired, so its id is dropped first; a later reset() must not try to cancel it.
  operation_event_ = 0;
  const auto offset = static_cast<std::uint32_t>(arg >> 16);
  const auto halfword = static_cast<std::uint16_t>(arg);
  switch (kind) {
    case kMassErase:
      std::memset(array_, 0xFF, array_size_);
      // Called after the bytes are written, so the listener finds the new contents. changed_ has
      // to hold a callable, because an empty std::function throws when called.
      changed_(0, array_size_);
      break;
    case kPageErase:
      std::memset(array_ + offset, 0xFF, kPageSize);
      changed_(offset, kPageSize);
      break;
    default:
      std::memcpy(array_ + offset, &halfword, 2);
      changed_(offset, 2);
      break;
  }
  ++operations_done_;
  std::uint32_t& sr = regs_.at(kSr);
  // BSY falls and EOP rises in the same step. EOP then stays set until software writes 1 to it.
  sr = (sr & ~kBsy.mask()) | kEop.mask();
}

void FlashInterface::list_state(StateList& list) {
  regs_.list_state(list);
  list("warned", warned_)("keys_seen", keys_seen_)("key_error", key_error_)("busy_until", busy_until_);
  list("operation_event", operation_event_)("operations_done", operations_done_);
}

// Keeps the bare pointer without owning it. The memory has to outlive any scheduled operation,
// since the event writes to it later.
void FlashInterface::attach_array(std::uint8_t* data, std::uint32_t size, Changed changed) {
  array_ = data;
  array_size_ = size;
  changed_ = std::move(changed);
}

// There are two ways to fail. False with a reason means a bus error; true with WRPRTERR or PGERR
// set in SR means the store was accepted by the bus but programmed nothing. The offset must leave
// two bytes inside the array.
bool FlashInterface::store(std::uint32_t offset, std::uint32_t value, unsigned size, std::string& reason) {
  const std::uint32_t cr = regs_.at(kCr);
  if (!kPg.in(cr) || locked()) {
    reason = "a store to flash outside a programming sequence (FLASH_CR.PG is clear or the FPEC is locked)";
    return false;
  }
  if (size != 2) {
    reason = "flash is programmed in half-words only";
    return false;
  }
  if (kBsy.in(regs_.at(kSr))) {
    reason = "flash programming while the FPEC is busy";
    return false;
  }
  // Offset 0x5000 is in block 5. Offset 0x2'0000 would be block 32 and is held at 31, the bit that
  // guards all the rest.
  const std::uint32_t block = std::min<std::uint32_t>(offset / kProtectionBlock, 31);
  if (!((regs_.at(kWrpr) >> block) & 1u)) {
    regs_.at(kSr) |= kWrprterr.mask();
    return true;
  }
  std::uint16_t current = 0;
  std::memcpy(&current, array_ + offset, 2);
  const auto halfword = static_cast<std::uint16_t>(value);
  // Only an erased half-word can be programmed (writing zero is always allowed).
  if (current != 0xFFFF && halfword != 0) {
    regs_.at(kSr) |= kPgerr.mask();
    return true;
  }
  // The array takes the half-word only when the event fires, 52.5 us later.
  start_operation(kProgramTime, kProgram, offset, halfword);
  return true;
}

ReadResult FlashInterface::read(std::uint32_t offset, unsigned) { return regs_.read(offset); }

ReadResult FlashInterface::sr_read(std::uint32_t stored) {
  // BSY clears when the operation under way ends.
  return {stored, kBsy.in(stored) ? busy_until_ : kNever};
}

std::uint32_t FlashInterface::peek(std::uint32_t offset, unsigned) const { return regs_.peek(offset); }

void FlashInterface::reset() {
  // Without the cancel, the abandoned operation would still alter the array and set EOP after the
  // reset. Bytes already erased or programmed stay as they are, and so does operations_done_.
  if (operation_event_ != 0) clock_.cancel(operation_event_);
  operation_event_ = 0;
  busy_until_ = 0;
  regs_.reset();
  keys_seen_ = 0;
  key_error_ = false;
  // ACR is back at its reset value, so whoever depends on wait states or prefetch has to hear of
  // it.
  if (acr_listener_) acr_listener_();
}

void FlashInterface::write(std::uint32_t offset, std::uint32_t value, unsigned) { regs_.write(offset, value); }

}  // namespace qor::sim
