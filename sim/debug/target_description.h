#pragma once
// What GDB learns about the target: the register set (the M-profile feature
// and the system registers in a feature of their own) and the register
// numbers the p, P, g and G packets use.

#include <array>
#include <string_view>

namespace qor::sim::debug {

// Remote register numbers: r0..r12, sp, lr, pc are 0..15; 16..24 are not
// described (the historical FPA registers) and take no room in a g reply.
inline constexpr int kRegSp = 13;
inline constexpr int kRegPc = 15;
inline constexpr int kRegXpsr = 25;
inline constexpr int kRegMsp = 26;
inline constexpr int kRegPsp = 27;
inline constexpr int kRegPrimask = 28;
inline constexpr int kRegBasepri = 29;
inline constexpr int kRegFaultmask = 30;
inline constexpr int kRegControl = 31;

// The registers of a g reply, in their order: 23 of 32 bits each.
inline constexpr std::array<int, 23> kGRegisters = {
    0,          1,  2,  3,  4,  5,        6,       7,       8,           9,           10,
    11,         12, 13, 14, 15, kRegXpsr, kRegMsp, kRegPsp, kRegPrimask, kRegBasepri, kRegFaultmask,
    kRegControl};

// The whole target.xml.
std::string_view target_xml();

}  // namespace qor::sim::debug
