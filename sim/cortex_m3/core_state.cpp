// The core's state list and what a restore re-derives.

#include "sim/cortex_m3/cortex_m3.h"

namespace qor::sim::m3 {

void CortexM3::list_state(StateList& list) {
  list.bytes("sram", sram_.data(), sram_.size());
  list("r", arch_.r)("pc", arch_.pc)("other_sp", arch_.other_sp)("n", arch_.n)("z", arch_.z)("c", arch_.c);
  list("v", arch_.v)("q", arch_.q)("it", arch_.it)("thumb", arch_.thumb)("ipsr", arch_.ipsr);
  list("primask", arch_.primask)("faultmask", arch_.faultmask)("basepri", arch_.basepri)("npriv", arch_.npriv);
  list("spsel", arch_.spsel)("using_psp", arch_.using_psp);
  list("exclusive", exclusive_)("exclusive_address", exclusive_address_)("event_register", event_register_);
  list("pend_events_seen", pend_events_seen_)("sleeping", sleeping_)("sleep_on_event", sleep_on_event_);
  list("stop_reason", stop_reason_);
  // Load/store pipelining looks at the instruction before: its destination and timing.
  list("previous_rd", previous_.rd)("previous_timing", previous_.timing)("previous_opcode", previous_.opcode);
  list("now", now_)("period", period_);
  list("fetch_latency", fetch_unit_.latency)("fetch_prefetch", fetch_unit_.prefetch);
  list("fetch_line", fetch_unit_.current_line)("fetch_next_line_ready", fetch_unit_.next_line_ready);
  // Idle-loop skips are a way of running, not state: their counts stay out.
  list("instructions", stats_.instructions)("sleep_cycles", stats_.sleep_cycles);
  list("hard_faults", stats_.hard_faults)("bus_faults", stats_.bus_faults)("usage_faults", stats_.usage_faults);
  list("mem_manage_faults", stats_.mem_manage_faults)("lockups", stats_.lockups);
  list("folded_cycles", folded_cycles_)("cycles_mark", cycles_mark_)("asleep_ticks", asleep_ticks_);
  list("asleep_mark", asleep_mark_);
  if (!list.restoring()) return;
  // Decoded code and the idle watch are derived: looked at afresh.
  halt_requested_ = false;
  state_restored();
}

}  // namespace qor::sim::m3
