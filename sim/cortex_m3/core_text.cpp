/*
 * Turns the core's fault and exception values into short words for diagnostic lines. Each function
 * builds and returns a new string from its arguments alone and changes no core state.
 */
#include "sim/cortex_m3/core_text.h"

#include <cstdio>
#include <iterator>
#include <string_view>

#include "sim/cortex_m3/arch.h"

namespace qor::sim::m3 {

std::string hex_word(std::uint32_t value) {
  // The prefix, eight digits and the terminator need 11 bytes, so every 32-bit value fits.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string exception_name(int exception) {
  // Reserved numbers such as 7 have an empty name too, so they also give "IRQ".
  const std::string_view name = system_exception_name(exception);
  return name.empty() ? "IRQ" : std::string(name);
}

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
  // A HardFault carries HFSR bits and other faults CFSR bits, so both ends must come from the same
  // table.
  const Name* begin = fault.exception == kExceptionHardFault ? std::begin(kHfsr) : std::begin(kCfsr);
  const Name* end = fault.exception == kExceptionHardFault ? std::end(kHfsr) : std::end(kCfsr);
  for (const Name* n = begin; n != end; ++n) {
    if (!(fault.status & n->bit)) continue;
    // Names follow table order: IBUSERR and UNSTKERR together give "IBUSERR UNSTKERR".
    if (!text.empty()) text += ' ';
    text += n->name;
  }
  if (fault.address_valid) text += " at " + hex_word(fault.address);
  return text;
}

}  // namespace qor::sim::m3
