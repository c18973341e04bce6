/*
 * Holds the XML text that tells GDB which registers the target has, how wide they are and under
 * which numbers it may ask for them. It has to agree with kGRegisters and the kReg constants: the
 * same 23 registers in the same order, or GDB would read a g reply into the wrong ones.
 */
#include "sim/debug/target_description.h"

namespace qor::sim::debug {

// xpsr keeps its historical number 25; every register is 32 bits wide so that
// each p reply is eight hex digits.
std::string_view target_xml() {
  // A register without a regnum takes the number after the one before it, so r1 to pc become 1 to
  // 15, while xpsr has to state its jump to 25. The text starts right behind the opening bracket
  // because an XML declaration must come first in its document. The view refers to a literal and
  // stays valid for the whole run.
  return R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0" type="uint32" group="general"/>
    <reg name="r1" bitsize="32" type="uint32" group="general"/>
    <reg name="r2" bitsize="32" type="uint32" group="general"/>
    <reg name="r3" bitsize="32" type="uint32" group="general"/>
    <reg name="r4" bitsize="32" type="uint32" group="general"/>
    <reg name="r5" bitsize="32" type="uint32" group="general"/>
    <reg name="r6" bitsize="32" type="uint32" group="general"/>
    <reg name="r7" bitsize="32" type="uint32" group="general"/>
    <reg name="r8" bitsize="32" type="uint32" group="general"/>
    <reg name="r9" bitsize="32" type="uint32" group="general"/>
    <reg name="r10" bitsize="32" type="uint32" group="general"/>
    <reg name="r11" bitsize="32" type="uint32" group="general"/>
    <reg name="r12" bitsize="32" type="uint32" group="general"/>
    <reg name="sp" bitsize="32" type="data_ptr" group="general"/>
    <reg name="lr" bitsize="32" type="uint32" group="general"/>
    <reg name="pc" bitsize="32" type="code_ptr" group="general"/>
    <reg name="xpsr" bitsize="32" regnum="25" type="uint32" group="general"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" regnum="26" type="data_ptr" group="system"/>
    <reg name="psp" bitsize="32" regnum="27" type="data_ptr" group="system"/>
    <reg name="primask" bitsize="32" regnum="28" type="uint32" group="system"/>
    <reg name="basepri" bitsize="32" regnum="29" type="uint32" group="system"/>
    <reg name="faultmask" bitsize="32" regnum="30" type="uint32" group="system"/>
    <reg name="control" bitsize="32" regnum="31" type="uint32" group="system"/>
  </feature>
</target>
)";
}

}  // namespace qor::sim::debug
