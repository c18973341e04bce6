/*
 * Runs what the capacitive controllers share: sampling the fingers, the interrupt pulse, the reset
 * line and the boot time. A finger change arms a clock event, sample() runs at its end, and
 * latch_sample() has the chip model write its registers before INT is pulsed. If the host is
 * reading at that moment, the sample waits until the bus engine calls transaction_ended(). The end
 * of the file maps model names to models and builds them.
 */
#include "sim/devices/touch/touch_controller.h"

#include "sim/core/name_table.h"
#include "sim/devices/touch/cst826.h"
#include "sim/devices/touch/cst9220.h"
#include "sim/devices/touch/ft6336.h"
#include "sim/devices/touch/gt911.h"
#include "sim/devices/touch/icnt8952.h"

namespace qor::sim {

TouchController::TouchController(std::string name, VirtualClock& clock, TouchPins pins, int register_bytes)
    : clock_(clock),
      name_(std::move(name)),
      owner_(clock.add_owner("touch", *this)),
      pins_(pins),
      slave_(name_, clock, pins.port, pins.scl, pins.sda, register_bytes, *this),
      irq_handle_(pins.port.attach(pins.irq, name_ + " INT")) {
  in_reset_ = !pins_.port.level(pins_.reset);
  // A reset line that is already high gives no rising edge, so the boot time has to start here.
  if (!in_reset_) ready_at_ = clock_.now() + kBootTime;
  pins_.port.on_change(pins_.reset, PinListener::to<&TouchController::on_reset>(*this));
}

TouchController::~TouchController() { clock_.remove_owner(owner_); }

void TouchController::list_state(StateList& list) {
  list("in_reset", in_reset_)("ready_at", ready_at_)("fingers", fingers_)("sampling", sampling_);
  list("release_pending", release_pending_)("sample_deferred", sample_deferred_)("sample_event", sample_event_);
  list("irq_event", irq_event_)("reports", reports_);
  slave_.list_state(list);
  list_chip_state(list);
}

void TouchController::on_clock_event(std::uint32_t kind, std::uint64_t) {
  if (kind == kSample) {
    sample();
    return;
  }
  // Zero means that no pulse is under way, which lets pulse_irq() start the next one.
  irq_event_ = 0;
  pins_.port.drive(pins_.irq, irq_handle_, Drive::kNone);
}

void TouchController::power_on() {
  // Pending events are cancelled before their flags are cleared; a leftover one would fire into
  // the fresh state.
  if (sampling_) clock_.cancel(sample_event_);
  if (irq_event_ != 0) clock_.cancel(irq_event_);
  sampling_ = false;
  irq_event_ = 0;
  release_pending_ = false;
  sample_deferred_ = false;
  pins_.port.drive(pins_.irq, irq_handle_, Drive::kNone);
  slave_.reset();
  load_defaults();
  in_reset_ = !pins_.port.level(pins_.reset);
  ready_at_ = in_reset_ ? 0 : clock_.now() + kBootTime;
  // Fingers still held need a new event, since the old one was cancelled. This works only because
  // sampling_ was cleared above.
  if (touched_count() > 0) arm_sampling();
}

void TouchController::on_reset(bool level) {
  if (!level) {
    in_reset_ = true;
    reset_asserted();
    return;
  }
  // Without a low level before it, a rise is no release and must not restart the boot time.
  if (!in_reset_) return;
  in_reset_ = false;
  // INT is read at the very moment of release, because a chip may take its address from it.
  reset_released(pins_.port.level(pins_.irq));
  ready_at_ = clock_.now() + kBootTime;
}

// Down and move are the same call, so moving a lifted finger puts it down again.
void TouchController::set_finger(int id, int x, int y) {
  if (id < 0 || id >= kMaxFingers) return;
  fingers_[static_cast<std::size_t>(id)] = Finger{true, x, y};
  arm_sampling();
}

void TouchController::lift_finger(int id) {
  if (id < 0 || id >= kMaxFingers || !fingers_[static_cast<std::size_t>(id)].down) return;
  fingers_[static_cast<std::size_t>(id)].down = false;
  // Keeps sampling going after the last finger has lifted, so that the host gets a report of the
  // release.
  release_pending_ = true;
  arm_sampling();
}

int TouchController::touched_count() const {
  int count = 0;
  for (const Finger& finger : fingers_) count += finger.down ? 1 : 0;
  return count;
}

// At most one sample event is pending; further finger changes within the period are covered by it.
void TouchController::arm_sampling() {
  if (sampling_) return;
  sampling_ = true;
  sample_event_ = clock_.schedule_in(kReportPeriod, owner_, kSample);
}

void TouchController::sample() {
  sampling_ = false;
  // Samples due before the boot time is over are skipped, but the period goes on. With reset
  // released at 0 ms and a finger down at 12 ms, those at 22, 32 and 42 ms are dropped and the one
  // at 52 ms is latched.
  if (booted()) {
    if (slave_.being_read()) {
      sample_deferred_ = true;
    } else {
      latch_sample();
    }
  }
  if (touched_count() > 0 || release_pending_) arm_sampling();
}

void TouchController::transaction_ended() {
  if (!sample_deferred_) return;
  sample_deferred_ = false;
  // A reset during the read leaves the chip unbooted, and the deferred sample is dropped.
  if (booted()) latch_sample();
}

void TouchController::latch_sample() {
  // The registers are filled before INT falls, so a host that reacts to the pulse finds the new
  // report.
  take_sample(fingers_);
  ++reports_;
  pulse_irq();
  release_pending_ = false;
}

void TouchController::pulse_irq() {
  // Open-drain: harmless while the board still drives the line itself.
  if (irq_event_ != 0) return;
  pins_.port.drive(pins_.irq, irq_handle_, Drive::kOpenDrainLow);
  irq_event_ = clock_.schedule_in(kIrqPulse, owner_, kIrqEnd);
}

namespace {

constexpr NamedValue<TouchModel> kModelNames[] = {
    {"gt911", TouchModel::kGt911},          {"gt911-alt", TouchModel::kGt911Alt},  {"ft6336", TouchModel::kFt6336},
    {"ft6336-alt", TouchModel::kFt6336Alt}, {"cst826", TouchModel::kCst826},       {"cst9220", TouchModel::kCst9220},
    {"icnt8952", TouchModel::kIcnt8952},    {"resistive", TouchModel::kResistive}, {"none", TouchModel::kNone},
};

}  // namespace

std::optional<TouchModel> parse_touch_model(std::string_view name) { return value_of(kModelNames, name); }

std::string_view touch_model_name(TouchModel model) { return name_of(kModelNames, model, "none"); }

std::string touch_model_names() { return names_of(kModelNames); }

// Firmware builds say "rtp" for the resistive panel; a name that is not in the table gives kNone.
TouchModel touch_model_for_build(const std::string& touch) {
  if (touch == "rtp") return TouchModel::kResistive;
  // gt5688, gt1151: no driver, so no model either
  return parse_touch_model(touch).value_or(TouchModel::kNone);
}

std::unique_ptr<TouchController> make_touch_controller(TouchModel model, VirtualClock& clock, TouchPins pins) {
  switch (model) {
    case TouchModel::kGt911:
      return std::make_unique<Gt911>(clock, pins, Gt911::Strap::kFromIntLine);
    case TouchModel::kGt911Alt:
      return std::make_unique<Gt911>(clock, pins, Gt911::Strap::kAlternateOnly);
    case TouchModel::kFt6336:
      return std::make_unique<Ft6336>(clock, pins, Ft6336::kAddress);
    case TouchModel::kFt6336Alt:
      return std::make_unique<Ft6336>(clock, pins, Ft6336::kAlternateAddress);
    case TouchModel::kCst826:
      return std::make_unique<Cst826>(clock, pins);
    case TouchModel::kCst9220:
      return std::make_unique<Cst9220>(clock, pins);
    case TouchModel::kIcnt8952:
      return std::make_unique<Icnt8952>(clock, pins);
    // The resistive panel is no I2C device; ResistivePanel models it over the display link.
    case TouchModel::kResistive:
    case TouchModel::kNone:
      return nullptr;
  }
  return nullptr;
}

}  // namespace qor::sim
