#pragma once
// System control block of the Cortex-M3 (0xE000_ED00..0xE000_EF03): CPUID,
// ICSR, VTOR, AIRCR, SCR, CCR, the system handler priorities and SHCSR (kept
// in the NVIC's exception state), the fault status and address registers,
// the debug control registers and STIR.

#include <cstdint>
#include <functional>

#include "sim/core/bus.h"
#include "sim/core/interrupts.h"
#include "sim/core/register_bank.h"
#include "sim/core/state_list.h"
#include "sim/mcu/nvic.h"

namespace qor::sim {

// CCR bits.
inline constexpr std::uint32_t kCcrNonBaseThreadEnable = 1u << 0;
inline constexpr std::uint32_t kCcrUserSetPending = 1u << 1;
inline constexpr std::uint32_t kCcrUnalignTrap = 1u << 3;
inline constexpr std::uint32_t kCcrDivByZeroTrap = 1u << 4;
inline constexpr std::uint32_t kCcrBusFaultIgnore = 1u << 8;
inline constexpr std::uint32_t kCcrStackAlign = 1u << 9;
// SCR bits.
inline constexpr std::uint32_t kScrSleepOnExit = 1u << 1;
inline constexpr std::uint32_t kScrSevOnPend = 1u << 4;
// CFSR bits: MemManage (7:0), BusFault (15:8), UsageFault (31:16).
inline constexpr std::uint32_t kCfsrIaccViol = 1u << 0;
inline constexpr std::uint32_t kCfsrMStkErr = 1u << 4;
inline constexpr std::uint32_t kCfsrIBusErr = 1u << 8;
inline constexpr std::uint32_t kCfsrPreciseErr = 1u << 9;
inline constexpr std::uint32_t kCfsrUnstkErr = 1u << 11;
inline constexpr std::uint32_t kCfsrStkErr = 1u << 12;
inline constexpr std::uint32_t kCfsrBfarValid = 1u << 15;
inline constexpr std::uint32_t kCfsrUndefInstr = 1u << 16;
inline constexpr std::uint32_t kCfsrInvState = 1u << 17;
inline constexpr std::uint32_t kCfsrInvPc = 1u << 18;
inline constexpr std::uint32_t kCfsrNoCp = 1u << 19;
inline constexpr std::uint32_t kCfsrUnaligned = 1u << 24;
inline constexpr std::uint32_t kCfsrDivByZero = 1u << 25;
// HFSR bits.
inline constexpr std::uint32_t kHfsrVectTbl = 1u << 1;
inline constexpr std::uint32_t kHfsrForced = 1u << 30;
inline constexpr std::uint32_t kHfsrDebugEvt = 1u << 31;
// DEMCR.TRCENA: the DWT and ITM are enabled.
inline constexpr std::uint32_t kDemcrTraceEnable = 1u << 24;

class Scb : public BusDevice {
 public:
  // The window starts at 0xE000_ED00; STIR is at offset 0x200.
  static constexpr std::uint32_t kBase = 0xE000'ED00;
  static constexpr std::uint32_t kWindow = 0x204;

  explicit Scb(Nvic& nvic);

  // Bus face.
  std::string_view name() const override { return "scb"; }
  ReadResult read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset, unsigned size) const override;
  RegisterBank* registers() override { return &regs_; }

  // Board face: the CPU whose IPSR ICSR shows, and what a reset request through AIRCR does.
  void set_execution_state(const ExecutionState* cpu) { cpu_ = cpu; }
  void on_reset_request(std::function<void(bool system)> handler) { reset_request_ = std::move(handler); }
  void reset();
  void list_state(StateList& list) { regs_.list_state(list); }

  // Core face.
  std::uint32_t vtor() const { return vtor_; }
  std::uint32_t ccr() const { return ccr_; }
  std::uint32_t scr() const { return scr_; }
  std::uint32_t demcr() const { return demcr_; }
  std::uint32_t cfsr() const { return cfsr_; }
  std::uint32_t hfsr() const { return hfsr_; }
  std::uint32_t bfar() const { return bfar_; }
  std::uint32_t mmfar() const { return mmfar_; }
  void record_fault(std::uint32_t cfsr_bits) { cfsr_ |= cfsr_bits; }
  void record_bus_fault_address(std::uint32_t address) {
    bfar_ = address;
    cfsr_ |= kCfsrBfarValid;
  }
  void record_hard_fault(std::uint32_t hfsr_bits) { hfsr_ |= hfsr_bits; }
  // Watchers of DEMCR (the DWT follows TRCENA).
  void on_demcr_change(std::function<void()> listener) { demcr_listener_ = std::move(listener); }

 private:
  void write_shcsr(std::uint32_t value);
  // Register hooks.
  std::uint32_t icsr(std::uint32_t stored) const;
  ReadResult icsr_read(std::uint32_t stored);
  void icsr_written(const RegisterWrite& write);
  std::uint32_t aircr(std::uint32_t stored) const;
  void aircr_written(const RegisterWrite& write);
  std::uint32_t shpr(unsigned word, std::uint32_t stored) const;
  void shpr_written(unsigned word, const RegisterWrite& write);
  std::uint32_t shcsr(std::uint32_t stored) const;
  ReadResult shcsr_read(std::uint32_t stored);
  void shcsr_written(const RegisterWrite& write);
  ReadResult fault_status_read(std::uint32_t stored);
  std::uint32_t dhcsr(std::uint32_t stored) const;
  void dhcsr_written(const RegisterWrite& write);
  void demcr_written(const RegisterWrite& write);
  void stir_written(const RegisterWrite& write);

  Nvic& nvic_;
  const ExecutionState* cpu_ = nullptr;
  std::function<void(bool)> reset_request_;
  std::function<void()> demcr_listener_;
  RegisterBank regs_;
  // The registers the core reads and the fault logic sets, in the bank.
  std::uint32_t& vtor_;
  std::uint32_t& scr_;
  std::uint32_t& ccr_;  // r1p1: STKALIGN off after reset
  std::uint32_t& cfsr_;
  std::uint32_t& hfsr_;
  std::uint32_t& mmfar_;
  std::uint32_t& bfar_;
  std::uint32_t& demcr_;
};

}  // namespace qor::sim
