/*
 * Presents the core's system control registers as one bank, part storage and part view. VTOR, SCR,
 * CCR, DEMCR and the fault registers live in the bank, where the core reads them and records
 * faults through references. ICSR, SHCSR, SHPR and the priority grouping in AIRCR are views: reads
 * are composed from the NVIC's exception state and writes are decoded into NVIC calls. The CPU
 * state, the reset handler and the DEMCR listener are attached later, and each may be absent.
 */
#include "sim/mcu/scb.h"

namespace qor::sim {
namespace {

// Offsets within the window at 0xE000_ED00.
constexpr std::uint32_t kCpuid = 0x00, kIcsr = 0x04, kVtor = 0x08, kAircr = 0x0C, kScr = 0x10, kCcr = 0x14,
                        kShpr = 0x18, kShcsr = 0x24, kCfsr = 0x28, kHfsr = 0x2C, kDfsr = 0x30, kMmfar = 0x34,
                        kBfar = 0x38, kDhcsr = 0xF0, kDcrdr = 0xF8, kDemcr = 0xFC, kStir = 0x200;
// Three words hold 12 priority bytes, for exceptions 4 to 15.
constexpr std::uint16_t kShprCount = 3;
constexpr std::uint32_t kCpuidValue = 0x411F'C231;  // Cortex-M3 r1p1
// AIRCR
constexpr Field kVectKey{"VECTKEY", 16, 16}, kPrigroup{"PRIGROUP", 8, 3}, kVectReset{"VECTRESET", 0},
    kSysResetReq{"SYSRESETREQ", 2};
// The key read back differs from the key a write needs, so writing a value read from AIRCR back
// unchanged has no effect.
constexpr std::uint32_t kVectKeyWrite = 0x05FA, kVectKeyRead = 0xFA05;
constexpr Field kIntid{"INTID", 0, 9};                // STIR
constexpr Field kDbgKey{"DBGKEY", 16, 16};            // DHCSR, on a write
// The low seven bits are dropped, so the table is aligned to 128 bytes: writing 0x0800'4010 stores
// 0x0800'4000.
constexpr std::uint32_t kVtorWritable = 0x3FFF'FF80;  // TBLOFF, bit 29 selects the SRAM region
constexpr std::uint32_t kScrWritable = 0x16;
// Bits 0, 1, 3, 4, 8 and 9, the ones the kCcr constants in the header name.
constexpr std::uint32_t kCcrWritable = 0x31B;
constexpr std::uint32_t kDemcrWritable = 0x010F'07F1;
constexpr std::uint32_t kDhcsrKey = 0xA05F;
constexpr std::uint32_t kDhcsrControl = 0x2F;  // C_DEBUGEN, C_HALT, C_STEP, C_MASKINTS, C_SNAPSTALL
// ORed into each DHCSR read and never stored.
constexpr std::uint32_t kDhcsrRegisterReady = 1u << 16;

// ICSR bits.
constexpr Field kNmiPendSet{"NMIPENDSET", 31}, kPendSvSet{"PENDSVSET", 28}, kPendSvClear{"PENDSVCLR", 27},
    kPendStSet{"PENDSTSET", 26}, kPendStClear{"PENDSTCLR", 25}, kIsrPending{"ISRPENDING", 22},
    kVectPending{"VECTPENDING", 12, 9}, kRetToBase{"RETTOBASE", 11}, kVectActive{"VECTACTIVE", 0, 9};

// SHCSR: which exception's active, pending or enable state each bit shows.
struct ShcsrBit {
  unsigned bit;
  int exception;
  enum Kind { kActive, kPending, kEnable } kind;
};
// Both shcsr and write_shcsr walk this table, so reading and writing agree on every bit. Bits not
// listed read as 0 and are ignored on a write.
constexpr ShcsrBit kShcsrBits[] = {
    {0, kExceptionMemManage, ShcsrBit::kActive},    {1, kExceptionBusFault, ShcsrBit::kActive},
    {3, kExceptionUsageFault, ShcsrBit::kActive},   {7, kExceptionSvCall, ShcsrBit::kActive},
    {8, kExceptionDebugMonitor, ShcsrBit::kActive}, {10, kExceptionPendSv, ShcsrBit::kActive},
    {11, kExceptionSysTick, ShcsrBit::kActive},     {12, kExceptionUsageFault, ShcsrBit::kPending},
    {13, kExceptionMemManage, ShcsrBit::kPending},  {14, kExceptionBusFault, ShcsrBit::kPending},
    {15, kExceptionSvCall, ShcsrBit::kPending},     {16, kExceptionMemManage, ShcsrBit::kEnable},
    {17, kExceptionBusFault, ShcsrBit::kEnable},    {18, kExceptionUsageFault, ShcsrBit::kEnable},
};

// System exceptions with a priority byte in SHPR1-3.
bool has_priority(int exception) {
  // The gaps between exceptions 4 and 15 (7 to 10 and 13) have no priority: their SHPR bytes read
  // as 0 and ignore writes.
  return (exception >= kExceptionMemManage && exception <= kExceptionUsageFault) || exception == kExceptionSvCall ||
         exception == kExceptionDebugMonitor || exception == kExceptionPendSv || exception == kExceptionSysTick;
}

}  // namespace

// The references at the end bind to words inside regs_, so regs_ must stay declared before them.
// Registers with writable = 0 take no plain store; their effect comes from a write hook or from
// clear_on_one.
Scb::Scb(Nvic& nvic)
    : nvic_(nvic),
      regs_(this, kNever,
            {
                {.offset = kCpuid, .name = "CPUID", .reset = kCpuidValue, .writable = 0},
                {.offset = kIcsr,
                 .name = "ICSR",
                 .writable = 0,
                 .peek = peek_hook<&Scb::icsr>(),
                 .read = read_hook<&Scb::icsr_read>(),
                 .write = write_hook<&Scb::icsr_written>()},
                {.offset = kVtor, .name = "VTOR", .writable = kVtorWritable},
                {.offset = kAircr,
                 .name = "AIRCR",
                 .writable = 0,
                 .peek = peek_hook<&Scb::aircr>(),
                 .write = write_hook<&Scb::aircr_written>()},
                {.offset = kScr, .name = "SCR", .writable = kScrWritable},
                {.offset = kCcr, .name = "CCR", .writable = kCcrWritable},
                // One priority byte per system exception from MemManage (4) on.
                {.offset = kShpr,
                 .name = "SHPR",
                 .writable = 0,
                 .peek = peek_hook<&Scb::shpr>(),
                 .write = write_hook<&Scb::shpr_written>(),
                 .count = kShprCount},
                {.offset = kShcsr,
                 .name = "SHCSR",
                 .writable = 0,
                 .peek = peek_hook<&Scb::shcsr>(),
                 .read = read_hook<&Scb::shcsr_read>(),
                 .write = write_hook<&Scb::shcsr_written>()},
                {.offset = kCfsr,
                 .name = "CFSR",
                 .writable = 0,
                 .clear_on_one = 0xFFFF'FFFF,
                 .read = read_hook<&Scb::fault_status_read>()},
                {.offset = kHfsr,
                 .name = "HFSR",
                 .writable = 0,
                 .clear_on_one = 0xFFFF'FFFF,
                 .read = read_hook<&Scb::fault_status_read>()},
                {.offset = kDfsr, .name = "DFSR", .writable = 0, .clear_on_one = 0xFFFF'FFFF},
                {.offset = kMmfar, .name = "MMFAR"},
                {.offset = kBfar, .name = "BFAR"},
                {.offset = kDhcsr,
                 .name = "DHCSR",
                 .writable = 0,
                 .peek = peek_hook<&Scb::dhcsr>(),
                 .write = write_hook<&Scb::dhcsr_written>()},
                {.offset = kDcrdr, .name = "DCRDR"},
                {.offset = kDemcr,
                 .name = "DEMCR",
                 .writable = kDemcrWritable,
                 .write = write_hook<&Scb::demcr_written>()},
                {.offset = kStir, .name = "STIR", .writable = 0, .write = write_hook<&Scb::stir_written>()},
            }),
      vtor_(regs_.at(kVtor)),
      scr_(regs_.at(kScr)),
      ccr_(regs_.at(kCcr)),
      cfsr_(regs_.at(kCfsr)),
      hfsr_(regs_.at(kHfsr)),
      mmfar_(regs_.at(kMmfar)),
      bfar_(regs_.at(kBfar)),
      demcr_(regs_.at(kDemcr)) {}

void Scb::reset() {
  regs_.reset();
  // Reset changes DEMCR without passing through its write hook, so the listener has to be told
  // here. The NVIC's own state is not reset by this method.
  if (demcr_listener_) demcr_listener_();
}

// Composed afresh on each call, so it can't lag behind the NVIC. The stored word is ignored.
std::uint32_t Scb::icsr(std::uint32_t) const {
  // Before a CPU is attached this reads as thread mode, exception 0.
  const int current = cpu_ != nullptr ? cpu_->current_exception() : 0;
  int priority = 0;
  const std::uint32_t pending = static_cast<std::uint32_t>(nvic_.highest_pending(priority));
  std::uint32_t value = kVectActive.place(static_cast<std::uint32_t>(current)) | kVectPending.place(pending);
  // RETTOBASE is shown only inside a handler with no other exception active; with two nested
  // handlers active_count is 2 and the bit stays clear.
  if (current != 0 && nvic_.active_count() <= 1) value |= kRetToBase.mask();
  for (int irq = 0; irq < kIrqCount; ++irq) {
    // Takes an IRQ number, whereas is_pending below takes an exception number. Only external
    // interrupts count here, so a pending SysTick alone leaves ISRPENDING clear.
    if (nvic_.pending(irq)) {
      value |= kIsrPending.mask();
      break;
    }
  }
  // The set bits double as pending flags on a read; the matching clear bits read as 0.
  if (nvic_.is_pending(kExceptionSysTick)) value |= kPendStSet.mask();
  if (nvic_.is_pending(kExceptionPendSv)) value |= kPendSvSet.mask();
  if (nvic_.is_pending(kExceptionNmi)) value |= kNmiPendSet.mask();
  return value;
}

std::uint32_t Scb::shcsr(std::uint32_t) const {
  std::uint32_t value = 0;
  for (const ShcsrBit& b : kShcsrBits) {
    const bool on = b.kind == ShcsrBit::kActive    ? nvic_.is_active(b.exception)
                    : b.kind == ShcsrBit::kPending ? nvic_.is_pending(b.exception)
                                                   : nvic_.fault_enabled(b.exception);
    if (on) value |= 1u << b.bit;
  }
  return value;
}

// Applies every listed bit, zeros included: a 0 clears the active, pending or enable state.
// Callers must therefore pass a complete register value, not just the bytes written.
void Scb::write_shcsr(std::uint32_t value) {
  for (const ShcsrBit& b : kShcsrBits) {
    const bool on = (value >> b.bit) & 1u;
    switch (b.kind) {
      case ShcsrBit::kActive:
        nvic_.set_active(b.exception, on);
        break;
      case ShcsrBit::kPending:
        nvic_.set_pending(b.exception, on);
        break;
      case ShcsrBit::kEnable:
        nvic_.set_fault_enabled(b.exception, on);
        break;
    }
  }
}

// Acts only on ones, so zeros leave pending states alone. Clear comes after set and wins when both
// are written: 0x1800'0000 leaves PendSV not pending. NMI can be set but not cleared here.
void Scb::icsr_written(const RegisterWrite& write) {
  const std::uint32_t value = write.written;
  if (kNmiPendSet.in(value)) nvic_.set_pending(kExceptionNmi, true);
  if (kPendSvSet.in(value)) nvic_.set_pending(kExceptionPendSv, true);
  if (kPendSvClear.in(value)) nvic_.set_pending(kExceptionPendSv, false);
  if (kPendStSet.in(value)) nvic_.set_pending(kExceptionSysTick, true);
  if (kPendStClear.in(value)) nvic_.set_pending(kExceptionSysTick, false);
}

// Gives 0 as the time of change, as the RCC's cr_read does when it has no event to announce.
// Exception state can move without any write to this block.
ReadResult Scb::icsr_read(std::uint32_t stored) { return {icsr(stored), 0}; }

ReadResult Scb::shcsr_read(std::uint32_t stored) { return {shcsr(stored), 0}; }

// Faults are recorded straight into the stored word, outside any bus write, so here too no time of
// change is given.
ReadResult Scb::fault_status_read(std::uint32_t stored) { return {stored, 0}; }

// Fills the lanes not written from the current state before applying it. With 0x0001'0001 showing,
// a zero byte written to the lowest lane gives 0x0001'0000, so the MemManage enable survives.
void Scb::shcsr_written(const RegisterWrite& write) { write_shcsr((shcsr(0) & ~write.lanes) | write.written); }

std::uint32_t Scb::aircr(std::uint32_t) const {
  return kVectKey.place(kVectKeyRead) | kPrigroup.place(nvic_.priority_grouping());
}

void Scb::aircr_written(const RegisterWrite& write) {
  // Only a word write with the key counts.
  if (!write.whole_word() || kVectKey.get(write.written) != kVectKeyWrite) return;
  // Every keyed write sets the grouping, even one meant as a reset request: 0x05FA'0004 asks for a
  // system reset and also sets PRIGROUP to 0.
  nvic_.set_priority_grouping(kPrigroup.get(write.written));
  const bool system = kSysResetReq.in(write.written);
  // If both reset bits are set, the handler is told it is a system reset. Without a handler the
  // request has no effect.
  if ((system || kVectReset.in(write.written)) && reset_request_) reset_request_(system);
}

// Byte lane n of word w belongs to exception 4 + 4 * w + n: word 1, lane 3 is 11 (SVCall) and word
// 2, lane 3 is 15 (SysTick).
std::uint32_t Scb::shpr(unsigned word, std::uint32_t) const {
  return word_of_bytes([&](unsigned lane) -> std::uint8_t {
    const int exception = kExceptionMemManage + static_cast<int>(4 * word + lane);
    return has_priority(exception) ? nvic_.system_priority(exception) : 0;
  });
}

void Scb::shpr_written(unsigned word, const RegisterWrite& write) {
  write.for_each_byte([&](unsigned lane, std::uint8_t priority) {
    const int exception = kExceptionMemManage + static_cast<int>(4 * word + lane);
    // Drops bytes for reserved slots, such as word 0, lane 3, which would be exception 7.
    if (has_priority(exception)) nvic_.set_system_priority(exception, priority);
  });
}

// Register transfers always look finished, so a poll of this bit ends at once.
std::uint32_t Scb::dhcsr(std::uint32_t stored) const { return stored | kDhcsrRegisterReady; }

void Scb::dhcsr_written(const RegisterWrite& write) {
  // The key itself is not kept: 0xA05F'0003 stores 0x3. A narrower write or a wrong key leaves the
  // control bits as they were.
  if (write.whole_word() && kDbgKey.get(write.written) == kDhcsrKey) regs_.at(kDhcsr) = write.written & kDhcsrControl;
}

void Scb::demcr_written(const RegisterWrite&) {
  // The listener gets no value and reads the new one through demcr().
  if (demcr_listener_) demcr_listener_();
}

void Scb::stir_written(const RegisterWrite& write) {
  const auto irq = static_cast<int>(kIntid.get(write.written));
  // INTID is an IRQ number and is converted to an exception number first. The field reaches 511,
  // so numbers past the last IRQ are ignored.
  if (irq < kIrqCount) nvic_.set_pending(exception_of_irq(irq), true);
}

// The bank answers with the whole word and lane_value picks the bytes asked for. A byte read at
// 0x1A takes lane 2 of the first SHPR word, the priority of exception 6 (UsageFault).
ReadResult Scb::read(std::uint32_t offset, unsigned size) {
  ReadResult result = regs_.read(offset);
  result.value = RegisterBank::lane_value(result.value, offset, size);
  return result;
}

std::uint32_t Scb::peek(std::uint32_t offset, unsigned size) const {
  return RegisterBank::lane_value(regs_.peek(offset), offset, size);
}

// Goes through write_lanes so that hooks learn which bytes were written; AIRCR, DHCSR and SHCSR
// depend on that.
void Scb::write(std::uint32_t offset, std::uint32_t value, unsigned size) { regs_.write_lanes(offset, value, size); }

}  // namespace qor::sim
