#pragma once
// The display module's resistive panel, as its controller reports it over the
// display link: 0xA1 reads the status (1 = a sample is ready), 0xA2 the
// position (X high, X low, Y high, Y low), and a write of 0xA3 acknowledges the
// sample. While a finger is down a new sample is ready every sample period
// after the last one was acknowledged; from virtual time only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sim/core/clock.h"
#include "sim/core/counters.h"
#include "sim/core/state_list.h"
#include "sim/devices/touch/touch_input.h"

namespace qor::sim {

class ResistivePanel : public TouchInput, public CounterSource, public EventOwner {
 public:
  static constexpr std::uint8_t kCmdStatus = 0xA1;
  static constexpr std::uint8_t kCmdPosition = 0xA2;
  static constexpr std::uint8_t kCmdAcknowledge = 0xA3;
  static constexpr Ticks kSamplePeriod = from_ms(10);

  explicit ResistivePanel(VirtualClock& clock) : clock_(clock), owner_(clock.add_owner("resistive_panel", *this)) {}
  ~ResistivePanel() override;

  // Command face, for the display module's command engine. reply() writes the
  // reply bytes of a read command into `out` (room for kMaxReply) and returns
  // their count, 0 for a command not its own.
  static constexpr std::size_t kMaxReply = 4;
  std::size_t reply(std::uint8_t command, std::span<std::uint8_t> out) const;
  // A write command with its data; false for a command not its own.
  bool write(std::uint8_t command, std::span<const std::uint8_t> data);

  // Board face: power-on state, no sample taken yet (a finger still down is sampled anew).
  void power_on();

  // Test face.
  void finger_down(int x, int y) override;
  void finger_move(int x, int y) override;
  void finger_up() override;
  bool sample_ready() const { return ready_; }
  std::uint64_t samples_taken() const { return samples_; }
  std::uint64_t acknowledges() const { return acks_; }
  Counters counters() const override { return {{"samples", samples_}, {"acknowledges", acks_}}; }

  void list_state(StateList& list) {
    list("down", down_)("x", x_)("y", y_)("ready", ready_)("sample", sample_)("armed", armed_)("event", event_);
    list("samples", samples_)("acknowledges", acks_);
  }
  // The sample period's end: a sample is taken.
  void on_clock_event(std::uint32_t kind, std::uint64_t arg) override;

 private:
  void arm();

  VirtualClock& clock_;
  VirtualClock::OwnerId owner_;
  bool down_ = false;
  int x_ = 0;
  int y_ = 0;
  bool ready_ = false;
  std::array<std::uint8_t, 4> sample_{};
  bool armed_ = false;
  VirtualClock::EventId event_ = 0;
  std::uint64_t samples_ = 0;
  std::uint64_t acks_ = 0;
};

}  // namespace qor::sim
