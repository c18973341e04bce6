#include "sim/cortex_m3/cortex_m3.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/core/stop.h"
#include "sim/cortex_m3/disassembler.h"
#include "sim/cortex_m3/executor.h"
#include "sim/cortex_m3/idle_loop.h"

namespace qor::sim::m3 {
namespace {

constexpr std::uint32_t kXpsrThumb = 1u << 24;
constexpr std::uint32_t kXpsrRealigned = 1u << 9;
constexpr std::uint32_t kFrameWords = 8;
constexpr std::uint32_t kExcReturnHandler = 0xFFFF'FFF1;
constexpr std::uint32_t kExcReturnThreadMsp = 0xFFFF'FFF9;
constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFF'FFFD;
// Exception entry to the first handler instruction, return to the interrupted
// code, and a tail-chain, in cycles with zero wait states.
constexpr int kEntryCycles = 12;
constexpr int kReturnCycles = 10;
constexpr int kTailChainCycles = 6;
constexpr std::uint32_t kFlashLineShift = 3;  // the flash interface reads 64-bit lines
constexpr std::uint32_t kCodeLineShift = 5;   // SRAM code invalidation granule
// Regions where instruction fetches fault with MemManage IACCVIOL (execute never).
constexpr std::uint32_t kPeripheralRegion = 0x4000'0000, kPeripheralRegionEnd = 0x6000'0000;
constexpr std::uint32_t kSystemRegion = 0xA000'0000;
constexpr std::uint32_t kPpbBase = 0xE000'0000, kPpbEnd = 0xE010'0000;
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

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

const char* exception_name(int exception) {
  switch (exception) {
    case kExceptionNmi:
      return "NMI";
    case kExceptionHardFault:
      return "HardFault";
    case kExceptionMemManage:
      return "MemManage";
    case kExceptionBusFault:
      return "BusFault";
    case kExceptionUsageFault:
      return "UsageFault";
    case kExceptionSvCall:
      return "SVCall";
    case kExceptionDebugMonitor:
      return "DebugMonitor";
    case kExceptionPendSv:
      return "PendSV";
    case kExceptionSysTick:
      return "SysTick";
    default:
      return "IRQ";
  }
}

// The status bits of a fault in words, for the diagnostic line.
std::string fault_status_text(const Fault& fault) {
  struct Name {
    std::uint32_t bit;
    const char* name;
  };
  static constexpr Name kCfsr[] = {{kCfsrIaccViol, "IACCVIOL"},     {kCfsrMStkErr, "MSTKERR"},
                                   {kCfsrIBusErr, "IBUSERR"},       {kCfsrPreciseErr, "PRECISERR"},
                                   {kCfsrUnstkErr, "UNSTKERR"},     {kCfsrStkErr, "STKERR"},
                                   {kCfsrUndefInstr, "UNDEFINSTR"}, {kCfsrInvState, "INVSTATE"},
                                   {kCfsrInvPc, "INVPC"},           {kCfsrNoCp, "NOCP"},
                                   {kCfsrUnaligned, "UNALIGNED"},   {kCfsrDivByZero, "DIVBYZERO"}};
  static constexpr Name kHfsr[] = {{kHfsrVectTbl, "VECTTBL"}, {kHfsrForced, "FORCED"}, {kHfsrDebugEvt, "DEBUGEVT"}};
  std::string text;
  const Name* begin = fault.exception == kExceptionHardFault ? std::begin(kHfsr) : std::begin(kCfsr);
  const Name* end = fault.exception == kExceptionHardFault ? std::end(kHfsr) : std::end(kCfsr);
  for (const Name* n = begin; n != end; ++n) {
    if (!(fault.status & n->bit)) continue;
    if (!text.empty()) text += ' ';
    text += n->name;
  }
  if (fault.address_valid) text += " at " + hex(fault.address);
  return text;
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
      flash_ops_(kFlashSize / 2),
      sram_ops_(kSramSize / 2),
      flash_it_ops_(kFlashSize / 2),
      sram_it_ops_(kSramSize / 2),
      sram_code_lines_(kSramSize >> kCodeLineShift, 0),
      port_(std::make_unique<CorePort>(*this)),
      idle_(std::make_unique<IdleLoop>(*this)),
      flash_ops_base_(flash_ops_.data()),
      sram_base_(sram_.data()),
      sram_code_lines_base_(sram_code_lines_.data()) {
  board_.flash.attach_array(flash_.data(), kFlashSize,
                            [this](std::uint32_t offset, std::uint32_t size) { flash_changed(offset, size); });
  board_.flash.on_acr_change([this] {
    flash_latency_ = board_.flash.latency();
    prefetch_ = board_.flash.prefetch();
    current_line_ = 0xFFFF'FFFF;
  });
  board_.tree.on_change([this] {
    fold_cycles();
    period_ = board_.tree.hclk_period();
  });
  period_ = board_.tree.hclk_period();
  flash_latency_ = board_.flash.latency();
  prefetch_ = board_.flash.prefetch();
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
  std::uint8_t probe = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (!read_memory(address + static_cast<std::uint32_t>(i), &probe, 1)) return false;
  }
  load(address, in, size);
  idle_->memory_changed();
  return true;
}

void CortexM3::outside_state_changed() {
  idle_->memory_changed();
  deadline_ = 0;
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

void CortexM3::reset() {
  r_ = {};
  n_ = z_ = c_ = v_ = q_ = false;
  it_ = 0;
  ipsr_ = 0;
  primask_ = faultmask_ = false;
  basepri_ = 0;
  npriv_ = spsel_ = using_psp_ = false;
  exclusive_ = false;
  event_register_ = false;
  sleeping_ = false;
  stop_reason_.clear();
  previous_ = &kNoInstruction;
  current_line_ = 0xFFFF'FFFF;
  std::uint32_t sp = 0, entry = 0;
  read_memory(0, &sp, 4);
  read_memory(4, &entry, 4);
  r_[13] = sp & ~3u;
  other_sp_ = 0;
  r_[14] = 0xFFFF'FFFF;
  thumb_ = (entry & 1u) != 0;
  pc_ = entry & ~1u;
  now_ = board_.clock.now();
  deadline_ = 0;
  cycles_mark_ = now_;
  asleep_mark_ = asleep_ticks_;
}

void CortexM3::fold_cycles() {
  folded_cycles_ += (now_ - cycles_mark_ - (asleep_ticks_ - asleep_mark_)) / period_;
  cycles_mark_ = now_;
  asleep_mark_ = asleep_ticks_;
}

CoreStats CortexM3::stats() const {
  CoreStats s = stats_;
  s.cycles = folded_cycles_ + (now_ - cycles_mark_ - (asleep_ticks_ - asleep_mark_)) / period_;
  return s;
}

// ---- the run loop ----

void CortexM3::run() {
  for (;;) {
    try {
      run_slice();
    } catch (const Fault& fault) {
      take_fault(fault);
    }
  }
}

void CortexM3::run_slice() {
  for (;;) {
    if (now_ >= deadline_) [[unlikely]]
      service();
    if (it_ != 0) [[unlikely]] {
      step_in_it_block(fetch(pc_, true));
      continue;
    }
    execute(fetch_fast());
  }
}

void CortexM3::sync_clock() {
  if (now_ > board_.clock.now()) board_.clock.advance_to(now_);  // due events run here; they may end the run
  now_ = board_.clock.now();
}

void CortexM3::service() {
  VirtualClock& clock = board_.clock;
  for (;;) {
    sync_clock();
    if (halt_requested_) {
      halt_requested_ = false;
      throw DebugBreak{{DebugEvent::kHaltRequest}};
    }
    if (!stop_reason_.empty()) {
      if (debugger_attached_) throw DebugBreak{{DebugEvent::kStopped}};
      // A stopped core executes nothing; the board's time goes on.
      const Ticks next = clock.next_event_time();
      if (next == kNever) throw SimulationStop{1, stop_reason_};
      asleep_ticks_ += next - now_;
      now_ = next;
      continue;
    }
    if (sleeping_) {
      int priority = 0;
      const int pending = board_.nvic.highest_pending(priority);
      // A pending exception wakes the core if it could pre-empt with PRIMASK clear.
      const bool wake = (pending != 0 && board_.nvic.group_priority(priority) < execution_priority_without(-1)) ||
                        (sleep_on_event_ && event_pending());
      if (!wake) {
        const Ticks next = clock.next_event_time();
        if (next == kNever) {
          throw SimulationStop{1, "the core sleeps at PC " + hex(pc_) + " with nothing left that could wake it"};
        }
        stats_.sleep_cycles += (next - now_) / period_;
        asleep_ticks_ += next - now_;
        now_ = next;
        continue;
      }
      sleeping_ = false;
      if (sleep_on_event_) consume_event();
    }
    check_pending();
    break;
  }
  deadline_ = clock.next_event_time();
  // With EPSR.T clear the next instruction faults; every PC write that clears it
  // sets the deadline, so the check costs nothing on the way of each instruction.
  if (!thumb_) throw Fault{kExceptionUsageFault, kCfsrInvState, 0, false, "execution with EPSR.T = 0 at " + hex(pc_)};
  if (board_.nvic.any_pending_enabled()) {
    int priority = 0;
    if (board_.nvic.highest_pending(priority) != 0 && board_.nvic.group_priority(priority) < execution_priority()) {
      deadline_ = 0;  // another one is due at the next boundary (after the handler's first instruction)
    }
  }
}

// The instruction at PC outside an IT block: the common case, code in flash
// already decoded, without a call.
[[gnu::always_inline]] inline Op& CortexM3::fetch_fast() {
  std::uint32_t offset = pc_ - kFlashBase;
  if (offset >= kFlashSize) offset = pc_;  // the boot alias at 0
  if (offset < kFlashSize) [[likely]] {
    if (flash_latency_ != 0 && (offset >> kFlashLineShift) != current_line_) flash_line(offset >> kFlashLineShift);
    Op& op = flash_ops_base_[offset >> 1];
    if (op.exec != nullptr) [[likely]] {
      // A 32-bit instruction in the last halfword of a line needs the next line too.
      if ((offset & 6u) == 6u && op.size == 4 && flash_latency_ != 0) flash_line((offset + 2) >> kFlashLineShift);
      return op;
    }
  }
  return fetch(pc_, false);
}

[[gnu::always_inline]] inline void CortexM3::execute(Op& op) {
  r_[15] = pc_ + 4;
  next_pc_ = pc_ + op.size;
  if (watching_idle_) [[unlikely]]
    idle_->instruction(op, false);
  op.exec(*this, op);
  now_ += static_cast<Ticks>(op.cycles + extra_cycles_) * period_;
  extra_cycles_ = 0;
  previous_ = &op;
  pc_ = next_pc_;
  ++stats_.instructions;
}

void CortexM3::step() {
  if (it_ != 0) {
    step_in_it_block(fetch(pc_, true));
  } else {
    execute(fetch_fast());
  }
}

void CortexM3::step_in_it_block(Op& op) {
  const std::uint8_t state = it_;
  // After each instruction the block's mask shifts; a mask of x000 ends it.
  const std::uint8_t next =
      (state & 0x07u) == 0 ? 0 : static_cast<std::uint8_t>((state & 0xE0u) | ((state << 1) & 0x1Fu));
  r_[15] = pc_ + 4;
  next_pc_ = pc_ + op.size;
  it_touched_ = false;
  int cycles = 1;  // an instruction whose condition fails still takes a cycle
  if (watching_idle_) idle_->instruction(op, true);
  if (condition_passed(state >> 4) || op.opcode == Opcode::kBkpt || op.exec == &breakpoint_hit) {
    op.exec(*this, op);
    cycles = op.cycles + extra_cycles_;
  }
  extra_cycles_ = 0;
  if (!it_touched_) it_ = next;
  now_ += static_cast<Ticks>(cycles) * period_;
  previous_ = &op;
  pc_ = next_pc_;
  ++stats_.instructions;
}

Op& CortexM3::fetch(std::uint32_t pc, bool in_it) {
  std::uint32_t offset = pc - kFlashBase;
  if (offset < kFlashSize || (offset = pc) < kFlashSize) {
    if (flash_latency_ != 0) {
      if ((offset >> kFlashLineShift) != current_line_) flash_line(offset >> kFlashLineShift);
    }
    Op& op = (in_it ? flash_it_ops_ : flash_ops_)[offset >> 1];
    if (op.exec == nullptr) [[unlikely]]
      return decode_at(op, pc, in_it);
    if (op.size == 4 && flash_latency_ != 0 && ((offset + 2) >> kFlashLineShift) != current_line_) {
      flash_line((offset + 2) >> kFlashLineShift);
    }
    return op;
  }
  offset = pc - kSramBase;
  if (offset < kSramSize) {
    Op& op = (in_it ? sram_it_ops_ : sram_ops_)[offset >> 1];
    if (op.exec == nullptr) [[unlikely]]
      return decode_at(op, pc, in_it);
    return op;
  }
  fetch_fault(pc);
}

Op& CortexM3::decode_at(Op& slot, std::uint32_t pc, bool in_it) {
  std::uint16_t hw1 = 0, hw2 = 0;
  if (!read_memory(pc, &hw1, 2)) fetch_fault(pc);
  if (is_wide(hw1) && !read_memory(pc + 2, &hw2, 2)) fetch_fault(pc + 2);
  slot = decode(hw1, hw2, in_it);
  bind(slot);
  describe_register_use(slot);
  if (!breakpoints_.empty() && is_breakpoint(pc)) slot.exec = &breakpoint_hit;
  const std::uint32_t sram = pc - kSramBase;
  if (sram < kSramSize) {
    sram_code_lines_[sram >> kCodeLineShift] = 1;
    sram_code_lines_[std::min(sram + 2, kSramSize - 1) >> kCodeLineShift] = 1;
  }
  if (slot.size == 4 && flash_latency_ != 0) {
    const std::uint32_t offset = pc - kFlashBase < kFlashSize ? pc - kFlashBase : pc;
    if (offset < kFlashSize && ((offset + 2) >> kFlashLineShift) != current_line_) {
      flash_line((offset + 2) >> kFlashLineShift);
    }
  }
  return slot;
}

// The flash interface reads 64-bit lines. With the prefetch buffer on, the
// next line is read while the current one executes; a jump elsewhere waits
// for a fresh read of LATENCY cycles beyond the normal fetch.
void CortexM3::flash_line(std::uint32_t line) {
  Ticks stall = 0;
  if (line == current_line_ + 1 && prefetch_) {
    stall = next_line_ready_ > now_ ? next_line_ready_ - now_ : 0;
  } else {
    stall = static_cast<Ticks>(flash_latency_) * period_;
  }
  now_ += stall;
  current_line_ = line;
  next_line_ready_ = now_ + static_cast<Ticks>(1 + flash_latency_) * period_;
}

void CortexM3::fetch_fault(std::uint32_t pc) {
  const bool never_execute = (pc >= kPeripheralRegion && pc < kPeripheralRegionEnd) || pc >= kSystemRegion;
  if (never_execute) {
    throw Fault{kExceptionMemManage, kCfsrIaccViol, 0, false, "instruction fetch from " + hex(pc) + " (execute never)"};
  }
  throw Fault{kExceptionBusFault, kCfsrIBusErr, 0, false, "instruction fetch from " + hex(pc) + " (no memory there)"};
}

// ---- memory ----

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
    extra_cycles_ += static_cast<int>(flash_latency_);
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
  if (address < kPpbBase || address >= kPpbEnd || privileged()) return;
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

void CortexM3::sram_written(std::uint32_t offset, unsigned size) {
  // A store into SRAM that holds decoded code drops the decodes it may have changed.
  const std::uint32_t first = offset >= 2 ? offset - 2 : 0;
  const std::uint32_t last = std::min(offset + size, kSramSize);
  for (std::uint32_t a = first & ~1u; a < last; a += 2) {
    sram_ops_[a >> 1].exec = nullptr;
    sram_it_ops_[a >> 1].exec = nullptr;
  }
}

void CortexM3::flash_changed(std::uint32_t offset, std::uint32_t size) {
  const std::uint32_t first = offset >= 2 ? offset - 2 : 0;
  const std::uint32_t last = std::min(offset + size, kFlashSize);
  for (std::uint32_t a = first & ~1u; a < last; a += 2) {
    flash_ops_[a >> 1].exec = nullptr;
    flash_it_ops_[a >> 1].exec = nullptr;
  }
}

void CortexM3::unaligned(std::uint32_t address) {
  throw Fault{kExceptionUsageFault, kCfsrUnaligned, 0, false, "unaligned access to " + hex(address)};
}

void CortexM3::bus_error(std::uint32_t address, bool is_write, const std::string& detail) {
  throw Fault{kExceptionBusFault, kCfsrPreciseErr, address, true,
              std::string(is_write ? "write to " : "read from ") + hex(address) + ": " + detail};
}

// ---- registers ----

void CortexM3::switch_stack(bool use_psp) {
  if (use_psp != using_psp_) std::swap(r_[13], other_sp_);
  using_psp_ = use_psp;
}

void CortexM3::write_pc_branch(std::uint32_t target) {
  next_pc_ = target & ~1u;
  extra_cycles_ += kBranchRefill;
}

void CortexM3::write_pc_interworking(std::uint32_t target) {
  if (ipsr_ != 0 && (target & 0xF000'0000u) == 0xF000'0000u) {
    exception_return(target);
    return;
  }
  thumb_ = (target & 1u) != 0;
  if (!thumb_) deadline_ = 0;
  next_pc_ = target & ~1u;
  extra_cycles_ += kBranchRefill;
}

std::uint32_t CortexM3::apsr() const {
  return (n_ ? 1u << 31 : 0) | (z_ ? 1u << 30 : 0) | (c_ ? 1u << 29 : 0) | (v_ ? 1u << 28 : 0) | (q_ ? 1u << 27 : 0);
}

void CortexM3::set_apsr(std::uint32_t value) {
  n_ = (value >> 31) & 1u;
  z_ = (value >> 30) & 1u;
  c_ = (value >> 29) & 1u;
  v_ = (value >> 28) & 1u;
  q_ = (value >> 27) & 1u;
}

std::uint32_t CortexM3::xpsr() const {
  // IT[1:0] sit in bits 26:25, IT[7:2] in bits 15:10.
  const std::uint32_t it = (std::uint32_t{it_} & 3u) << 25 | (std::uint32_t{it_} >> 2) << 10;
  return apsr() | it | (thumb_ ? kXpsrThumb : 0) | ipsr_;
}

// ---- exceptions ----

int CortexM3::execution_priority_without(int) const {
  int priority = board_.nvic.active_group_priority();
  if (basepri_ != 0) priority = std::min(priority, board_.nvic.group_priority(basepri_));
  if (faultmask_) priority = std::min(priority, -1);
  return priority;
}

int CortexM3::execution_priority() const {
  int priority = execution_priority_without(-1);
  if (primask_) priority = std::min(priority, 0);
  return priority;
}

void CortexM3::check_pending() {
  if (!board_.nvic.any_pending_enabled()) return;
  int priority = 0;
  const int exception = board_.nvic.highest_pending(priority);
  if (exception == 0 || board_.nvic.group_priority(priority) >= execution_priority()) return;
  now_ += static_cast<Ticks>(kEntryCycles) * period_;
  enter_exception(exception, pc_);
}

void CortexM3::push_frame(std::uint32_t return_address) {
  const std::uint32_t sp = r_[13];
  const bool realign = (board_.scb.ccr() & kCcrStackAlign) && (sp & 4u);
  const std::uint32_t frame = (sp - kFrameWords * 4 - (realign ? 4 : 0)) & ~3u;
  const std::uint32_t words[kFrameWords] = {r_[0],  r_[1],  r_[2],          r_[3],
                                            r_[12], r_[14], return_address, xpsr() | (realign ? kXpsrRealigned : 0)};
  const bool watched = watching_access_;
  watching_access_ = false;  // a debugger's watchpoints see the program's accesses, not the stacking
  try {
    for (std::uint32_t i = 0; i < kFrameWords; ++i) write(frame + 4 * i, words[i], 4, true);
  } catch (...) {
    watching_access_ = watched;
    throw;
  }
  watching_access_ = watched;
  r_[13] = frame;
}

int CortexM3::fault_target(int exception) {
  const int now = execution_priority();
  if (exception != kExceptionHardFault && board_.nvic.fault_enabled(exception) &&
      board_.nvic.group_priority(board_.nvic.priority_of(exception)) < now) {
    return exception;
  }
  // A configurable fault that is disabled or cannot pre-empt escalates; at
  // priority -1 or -2 nothing can be taken and the core locks up.
  if (now <= -1) return 0;
  if (exception != kExceptionHardFault) board_.scb.record_hard_fault(kHfsrForced);
  return kExceptionHardFault;
}

void CortexM3::enter_exception(int exception, std::uint32_t return_address) {
  const std::uint32_t exc_return =
      ipsr_ != 0 ? kExcReturnHandler : (using_psp_ ? kExcReturnThreadPsp : kExcReturnThreadMsp);
  try {
    push_frame(return_address);
  } catch (const Fault& fault) {
    // A failed stacking leaves the exception pending and takes a BusFault
    // (STKERR) on the partial frame instead.
    board_.nvic.set_pending(exception, true);
    board_.scb.record_fault(kCfsrStkErr);
    ++stats_.bus_faults;
    const Fault stacking{kExceptionBusFault, kCfsrStkErr, 0, false,
                         "stacking for " + std::string(exception_name(exception)) + ": " + fault.detail};
    const int target = fault_target(kExceptionBusFault);
    if (target == 0) {
      lockup("a fault while stacking at priority " + std::to_string(execution_priority()));
      return;
    }
    if (target == kExceptionHardFault) ++stats_.hard_faults;
    report_fault(stacking, target, pc_);
    r_[14] = exc_return;
    enter_handler(target);
    return;
  }
  r_[14] = exc_return;
  enter_handler(exception);
}

void CortexM3::enter_handler(int exception) {
  std::uint32_t vector = 0;
  const std::uint32_t vector_address = board_.scb.vtor() + 4u * static_cast<std::uint32_t>(exception);
  if (!read_memory(vector_address, &vector, 4)) {
    board_.scb.record_hard_fault(kHfsrVectTbl);
    if (exception == kExceptionHardFault || execution_priority() <= -1 ||
        !read_memory(board_.scb.vtor() + 4u * kExceptionHardFault, &vector, 4)) {
      lockup("the vector of " + std::string(exception_name(exception)) + " at " + hex(vector_address) +
             " cannot be read");
      return;
    }
    exception = kExceptionHardFault;
  }
  if (vector_address - kFlashBase < kFlashSize || vector_address < kFlashSize) {
    now_ += static_cast<Ticks>(flash_latency_) * period_;
  }
  board_.nvic.activate(exception);
  ipsr_ = static_cast<std::uint32_t>(exception);
  switch_stack(false);
  spsel_ = false;
  it_ = 0;
  it_touched_ = true;
  thumb_ = (vector & 1u) != 0;
  pc_ = next_pc_ = vector & ~1u;
  if (!thumb_) deadline_ = 0;
  exclusive_ = false;
  event_register_ = true;
  previous_ = &kNoInstruction;
  idle_->disturbed();
  deadline_ = 0;
}

void CortexM3::invalid_return(std::uint32_t exc_return, const std::string& why) {
  // The returning exception is deactivated and a UsageFault (INVPC) entered
  // on the frame still on the stack, with LR holding the refused value.
  const int returning = static_cast<int>(ipsr_);
  if (board_.nvic.is_active(returning)) board_.nvic.deactivate(returning);
  const Fault fault{kExceptionUsageFault, kCfsrInvPc, 0, false,
                    "exception return with " + hex(exc_return) + ": " + why};
  board_.scb.record_fault(kCfsrInvPc);
  ++stats_.usage_faults;
  const int target = fault_target(kExceptionUsageFault);
  if (target == 0) {
    lockup("UsageFault (INVPC) at priority " + std::to_string(execution_priority()) + ": " + fault.detail);
    return;
  }
  if (target == kExceptionHardFault) ++stats_.hard_faults;
  report_fault(fault, target, pc_);
  r_[14] = exc_return;
  extra_cycles_ += kTailChainCycles;
  enter_handler(target);
}

void CortexM3::exception_return(std::uint32_t exc_return) {
  const unsigned kind = exc_return & 0xFu;
  const int returning = static_cast<int>(ipsr_);
  if ((exc_return & 0x0FFF'FFF0u) != 0x0FFF'FFF0u || (kind != 1 && kind != 9 && kind != 0xD)) {
    invalid_return(exc_return, "not a valid EXC_RETURN");
    return;
  }
  if (!board_.nvic.is_active(returning)) {
    invalid_return(exc_return, std::string(exception_name(returning)) + " is not active");
    return;
  }
  const bool to_thread = kind != 1;
  const int others = board_.nvic.active_count() - 1;
  if (to_thread && others > 0 && !(board_.scb.ccr() & kCcrNonBaseThreadEnable)) {
    invalid_return(exc_return, "return to Thread mode with other exceptions active");
    return;
  }
  if (!to_thread && others == 0) {
    invalid_return(exc_return, "return to Handler mode with no other exception active");
    return;
  }

  board_.nvic.deactivate(returning);
  if (returning != kExceptionNmi) faultmask_ = false;
  exclusive_ = false;
  event_register_ = true;
  idle_->disturbed();
  deadline_ = 0;

  // Tail-chain: an exception that pre-empts the context being returned to is
  // entered at once, on the frame already stacked. Its cycles include the
  // fetch of the new handler: no branch refill on top.
  if (board_.nvic.any_pending_enabled()) {
    int priority = 0;
    const int pending = board_.nvic.highest_pending(priority);
    if (pending != 0 && board_.nvic.group_priority(priority) < execution_priority()) {
      extra_cycles_ += kTailChainCycles;
      r_[14] = exc_return;
      enter_handler(pending);
      return;
    }
  }

  extra_cycles_ += kBranchRefill;
  const bool psp = kind == 0xD;
  // The frame is on the stack EXC_RETURN names; switch to it before unstacking.
  ipsr_ = to_thread ? 0 : ipsr_;
  switch_stack(psp);
  spsel_ = psp;
  const std::uint32_t frame = r_[13];
  std::uint32_t words[kFrameWords];
  const bool watched = watching_access_;
  watching_access_ = false;
  try {
    for (std::uint32_t i = 0; i < kFrameWords; ++i) words[i] = read(frame + 4 * i, 4, true);
  } catch (const Fault& fault) {
    watching_access_ = watched;
    throw Fault{kExceptionBusFault, kCfsrUnstkErr, 0, false, "unstacking: " + fault.detail};
  }
  watching_access_ = watched;
  r_[0] = words[0];
  r_[1] = words[1];
  r_[2] = words[2];
  r_[3] = words[3];
  r_[12] = words[4];
  r_[14] = words[5];
  const std::uint32_t stacked_psr = words[7];
  set_apsr(stacked_psr);
  it_ = static_cast<std::uint8_t>(((stacked_psr >> 25) & 3u) | (((stacked_psr >> 10) & 0x3Fu) << 2));
  it_touched_ = true;
  thumb_ = (stacked_psr & kXpsrThumb) != 0;
  if (!thumb_) deadline_ = 0;
  ipsr_ = to_thread ? 0 : (stacked_psr & 0x1FFu);
  const bool realigned = (stacked_psr & kXpsrRealigned) && (board_.scb.ccr() & kCcrStackAlign);
  r_[13] = frame + kFrameWords * 4 + (realigned ? 4 : 0);
  next_pc_ = words[6] & ~1u;
  extra_cycles_ += kReturnCycles;
  if (to_thread && (board_.scb.scr() & kScrSleepOnExit)) {
    sleeping_ = true;
    sleep_on_event_ = false;
  }
}

void CortexM3::take_fault(const Fault& fault) {
  const std::uint32_t faulting_pc = pc_;
  const std::string instruction = instruction_text(faulting_pc);
  extra_cycles_ = 0;  // the faulting instruction does not complete
  board_.scb.record_fault(fault.exception == kExceptionHardFault ? 0 : fault.status);
  if (fault.exception == kExceptionHardFault) board_.scb.record_hard_fault(fault.status);
  if (fault.address_valid) board_.scb.record_bus_fault_address(fault.address);
  switch (fault.exception) {
    case kExceptionBusFault:
      ++stats_.bus_faults;
      break;
    case kExceptionUsageFault:
      ++stats_.usage_faults;
      break;
    case kExceptionMemManage:
      ++stats_.mem_manage_faults;
      break;
    default:
      break;
  }
  const int target = fault_target(fault.exception);
  if (target == 0) {
    report_fault(fault, 0, faulting_pc, instruction);
    lockup(std::string(exception_name(fault.exception)) + " (" + fault_status_text(fault) + ") at priority " +
           std::to_string(execution_priority()) + ": " + fault.detail);
    return;
  }
  if (target == kExceptionHardFault) ++stats_.hard_faults;
  now_ += static_cast<Ticks>(kEntryCycles) * period_;
  enter_exception(target, faulting_pc);
  if (stop_reason_.empty()) report_fault(fault, target, faulting_pc, instruction);
}

void CortexM3::raise_synchronous(int exception, std::uint32_t return_address) {
  // SVC and the like: taken at once if they can pre-empt, else a HardFault.
  int target = exception;
  if (board_.nvic.group_priority(board_.nvic.priority_of(exception)) >= execution_priority()) {
    if (execution_priority() <= -1) {
      lockup(std::string(exception_name(exception)) + " at priority " + std::to_string(execution_priority()));
      return;
    }
    target = kExceptionHardFault;
    board_.scb.record_hard_fault(kHfsrForced);
    ++stats_.hard_faults;
    report_fault(Fault{kExceptionHardFault, kHfsrForced, 0, false,
                       std::string(exception_name(exception)) + " that cannot pre-empt"},
                 target, pc_, instruction_text(pc_));
  }
  extra_cycles_ += kEntryCycles - 1;
  enter_exception(target, return_address);
}

void CortexM3::report_fault(const Fault& fault, int taken_as, std::uint32_t pc, const std::string& instruction) {
  std::string line = std::string(exception_name(fault.exception)) + " (" + fault_status_text(fault) + ") at PC " +
                     hex(pc) + instruction + ": " + fault.detail;
  if (taken_as != 0 && taken_as != fault.exception) line += "; taken as " + std::string(exception_name(taken_as));
  if (taken_as != 0) line += "; frame " + frame_text(r_[13]);
  board_.log.warn("core", line);
}

std::string CortexM3::instruction_text(std::uint32_t pc) const {
  std::uint16_t hw1 = 0, hw2 = 0;
  if (!read_memory(pc, &hw1, 2) || (is_wide(hw1) && !read_memory(pc + 2, &hw2, 2))) return "";
  const std::uint8_t condition = it_ != 0 ? static_cast<std::uint8_t>(it_ >> 4) : kOutsideItBlock;
  return " (" + disassemble(decode(hw1, hw2, it_ != 0), pc, condition) + ")";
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

std::string CortexM3::frame_text(std::uint32_t frame) const {
  static constexpr const char* kNames[kFrameWords] = {"r0", "r1", "r2", "r3", "r12", "lr", "pc", "xpsr"};
  std::string text;
  for (std::uint32_t i = 0; i < kFrameWords; ++i) {
    std::uint32_t word = 0;
    const bool readable = read_memory(frame + 4 * i, &word, 4);
    if (i != 0) text += ' ';
    text += kNames[i];
    text += '=';
    text += readable ? hex(word) : "?";
  }
  return text;
}

void CortexM3::lockup(const std::string& reason) {
  ++stats_.lockups;
  halt("core locked up: " + reason);
}

void CortexM3::halt(const std::string& reason) {
  stop_reason_ = reason;
  board_.log.warn("core", reason);
  deadline_ = 0;
  if (stop_listener_) stop_listener_(reason);
}

void CortexM3::supervisor_call(const Op&) {
  if (it_ != 0) {
    it_ = (it_ & 0x07u) == 0 ? 0 : static_cast<std::uint8_t>((it_ & 0xE0u) | ((it_ << 1) & 0x1Fu));
  }
  raise_synchronous(kExceptionSvCall, next_pc_);
}

void CortexM3::breakpoint(const Op& op) {
  constexpr std::uint32_t kSemihostingImmediate = 0xAB;
  if (op.imm == kSemihostingImmediate && semihosting_) {
    // The host sees the board at the core's time (SYS_CLOCK, and the time of an exit).
    sync_clock();
    r_[0] = semihosting_(*this, r_[0], r_[1]);
    return;
  }
  if (debugger_attached_) throw DebugBreak{{DebugEvent::kBreakpointInstruction}};
  halt("BKPT #" + std::to_string(op.imm) + " at PC " + hex(pc_) + " with no debugger attached; the core halts");
  next_pc_ = pc_;
}

bool CortexM3::event_pending() const {
  return event_register_ || ((board_.scb.scr() & kScrSevOnPend) && board_.nvic.pend_events() != pend_events_seen_);
}

void CortexM3::consume_event() {
  event_register_ = false;
  pend_events_seen_ = board_.nvic.pend_events();
}

void CortexM3::sleep(bool wait_for_event) {
  if (wait_for_event && event_pending()) {
    consume_event();
    return;
  }
  sleeping_ = true;
  sleep_on_event_ = wait_for_event;
  deadline_ = 0;
  idle_->disturbed();
}

// ---- debug face ----

DebugStop CortexM3::debug_run(bool single_step, bool step_takes_interrupts) {
  halt_requested_ = false;
  if (single_step) return debug_step(step_takes_interrupts);
  if (is_breakpoint(pc_) && stop_reason_.empty()) {
    const DebugStop first = debug_step(false);
    if (first.event != DebugEvent::kStep) return first;
  }
  for (;;) {
    try {
      try {
        run_slice();
      } catch (const Fault& fault) {
        take_fault(fault);
      }
    } catch (const DebugBreak& stop) {
      // The board stands at the core's time while the debugger looks at it.
      sync_clock();
      return stop.stop;
    }
  }
}

DebugStop CortexM3::debug_step(bool take_interrupts) {
  Op* patched = nullptr;
  try {
    try {
      sync_clock();
      if (!stop_reason_.empty()) return {DebugEvent::kStopped};
      if (sleeping_) {
        // A step over WFI or WFE waits for what wakes the core.
        deadline_ = 0;
        service();
        if (take_interrupts || sleeping_) return {DebugEvent::kStep};
      } else if (take_interrupts) {
        const std::uint32_t before = pc_;
        check_pending();
        if (pc_ != before) return {DebugEvent::kStep};  // stopped at the handler's first instruction
      }
      // At a breakpoint the real instruction runs once.
      patched = is_breakpoint(pc_) ? slot_at(pc_, it_ != 0) : nullptr;
      if (patched != nullptr) bind(*patched);
      step();
    } catch (const Fault& fault) {
      take_fault(fault);  // the exception entry is this step's effect
    }
  } catch (const DebugBreak& stop) {
    if (patched != nullptr) patched->exec = &breakpoint_hit;
    sync_clock();
    return stop.stop;
  }
  if (patched != nullptr) patched->exec = &breakpoint_hit;
  sync_clock();
  return {DebugEvent::kStep};
}

Op* CortexM3::slot_at(std::uint32_t address, bool in_it) {
  std::uint32_t offset = address - kFlashBase;
  if (offset < kFlashSize || (offset = address) < kFlashSize) {
    Op& op = (in_it ? flash_it_ops_ : flash_ops_)[offset >> 1];
    return op.exec != nullptr ? &op : nullptr;
  }
  offset = address - kSramBase;
  if (offset < kSramSize) {
    Op& op = (in_it ? sram_it_ops_ : sram_ops_)[offset >> 1];
    return op.exec != nullptr ? &op : nullptr;
  }
  return nullptr;
}

bool CortexM3::is_breakpoint(std::uint32_t address) const {
  return std::find(breakpoints_.begin(), breakpoints_.end(), address & ~1u) != breakpoints_.end();
}

void CortexM3::breakpoint_hit(CortexM3&, const Op&) { throw DebugBreak{{DebugEvent::kBreakpoint}}; }

void CortexM3::add_breakpoint(std::uint32_t address) {
  address &= ~1u;
  if (is_breakpoint(address)) return;
  breakpoints_.push_back(address);
  // The slots are patched when next decoded.
  for (const bool in_it : {false, true}) {
    if (Op* op = slot_at(address, in_it)) op->exec = nullptr;
  }
}

void CortexM3::remove_breakpoint(std::uint32_t address) {
  address &= ~1u;
  const auto at = std::find(breakpoints_.begin(), breakpoints_.end(), address);
  if (at == breakpoints_.end()) return;
  breakpoints_.erase(at);
  for (const bool in_it : {false, true}) {
    if (Op* op = slot_at(address, in_it)) bind(*op);
  }
}

void CortexM3::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  watchpoints_.push_back(Watchpoint{address, length == 0 ? 1 : length, kind});
  update_fast_limits();
}

void CortexM3::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  const auto at = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint& w) {
    return w.address == address && w.length == (length == 0 ? 1 : length) && w.kind == kind;
  });
  if (at != watchpoints_.end()) watchpoints_.erase(at);
  update_fast_limits();
}

void CortexM3::update_fast_limits() {
  watching_access_ = !watchpoints_.empty();
  sram_read_limit_ = watching_access_ ? 0 : kSramSize;
  sram_write_limit_ = watching_access_ || slow_stores_ ? 0 : kSramSize;
}

void CortexM3::check_watch(std::uint32_t address, unsigned size, bool is_write) {
  const auto wanted = static_cast<std::uint8_t>(is_write ? WatchKind::kWrite : WatchKind::kRead);
  for (const Watchpoint& w : watchpoints_) {
    if ((static_cast<std::uint8_t>(w.kind) & wanted) && address < w.address + w.length && w.address < address + size) {
      throw DebugBreak{{DebugEvent::kWatchpoint, w.address, w.kind}};
    }
  }
}

void CortexM3::set_reg(int n, std::uint32_t value) {
  if (n == 15) {
    pc_ = value & ~1u;
  } else if (n == 13) {
    r_[13] = value & ~3u;
  } else {
    r_[static_cast<std::size_t>(n)] = value;
  }
  deadline_ = 0;
}

void CortexM3::set_xpsr(std::uint32_t value) {
  set_apsr(value);
  it_ = static_cast<std::uint8_t>(((value >> 25) & 3u) | (((value >> 10) & 0x3Fu) << 2));
  thumb_ = (value & kXpsrThumb) != 0;
  deadline_ = 0;
}

void CortexM3::set_msp(std::uint32_t value) { (using_psp_ ? other_sp_ : r_[13]) = value & ~3u; }

void CortexM3::set_psp(std::uint32_t value) { (using_psp_ ? r_[13] : other_sp_) = value & ~3u; }

void CortexM3::set_control(std::uint32_t value) {
  npriv_ = (value & 1u) != 0;
  spsel_ = (value & 2u) != 0;
  if (ipsr_ == 0) switch_stack(spsel_);
}

}  // namespace qor::sim::m3
