#pragma once
// The display module's link decoders: what its bus cycles mean on each link
// it can be strapped for. A decoder turns write strobes, read strobes and chip
// select edges into commands, parameters, pixels and replies for the module's
// command engine; each keeps its own transaction phase.

#include <array>
#include <cstddef>
#include <cstdint>

#include "sim/core/state_list.h"
#include "sim/devices/display_module/command_engine.h"
#include "sim/mcu/fsmc.h"
#include "sim/mcu/gpio.h"

namespace qor::sim {

class DisplayModule;

// The decoder in use is the module's face on the FSMC: the board attaches it
// to region 4 directly, so a pixel write takes one call.
class LinkDecoder : public FsmcTarget {
 public:
  explicit LinkDecoder(DisplayModule& module) : module_(module) {}
  ~LinkDecoder() override = default;
  LinkDecoder(const LinkDecoder&) = delete;
  LinkDecoder& operator=(const LinkDecoder&) = delete;

  // Bus face (FsmcTarget). A write strobe with the data lines' value: only
  // pixels of an open stream come here without the module being selected and
  // out of reset (a stream ends when either goes). A23 is the DC line's copy,
  // which the links read from the pin.
  void fsmc_write(std::uint16_t data, bool a23) override = 0;
  bool fsmc_read(std::uint16_t& data, bool) final;
  bool fsmc_peek(std::uint16_t& data, bool) const final;

  // Chip select fell (the module is out of reset).
  virtual void select() = 0;
  // Chip select rose: the transaction ends.
  virtual void deselect() = 0;
  // One read strobe while selected; false when nothing drives the data lines.
  virtual bool read(std::uint16_t& data) = 0;
  virtual bool peek(std::uint16_t& data) const = 0;
  // Forgets any transaction in progress (reset, a new link).
  virtual void abandon() = 0;

 protected:
  DisplayModule& module_;
};

// The 8080 bus with 8 or 16 data lines: DC low marks a command byte, DC high
// its parameters or pixels; a read command's reply follows one dummy cycle.
class Parallel8080Link final : public LinkDecoder {
 public:
  Parallel8080Link(DisplayModule& module, const GpioPort& dc_port, int dc_pin)
      : LinkDecoder(module), dc_port_(dc_port), dc_pin_(dc_pin) {}
  void set_width(bool sixteen_bits) { sixteen_bits_ = sixteen_bits; }
  // Fields named 8080_*, to sit beside the module's own.
  void list_state(StateList& list) {
    list("8080_sixteen_bits", sixteen_bits_)("8080_phase", phase_)("8080_have_high_byte", have_high_byte_);
    list("8080_high_byte", high_byte_)("8080_reply", reply_)("8080_reply_next", reply_next_);
    list("8080_dummy_pending", dummy_pending_);
  }

  void select() override { phase_ = Phase::kIdle; }
  void deselect() override;
  void fsmc_write(std::uint16_t data, bool a23) override;
  bool read(std::uint16_t& data) override;
  bool peek(std::uint16_t& data) const override;
  void abandon() override;

 private:
  enum class Phase : std::uint8_t {
    kIdle,        // nothing received since chip select
    kParameters,  // a command received, parameters follow
    kStream,      // a pixel stream is open
    kReply,       // a read command received, reads follow
    kDiscard,     // after an error, until chip select rises
  };
  void finish();
  void command(std::uint8_t command);
  void data_write(std::uint16_t data);

  const GpioPort& dc_port_;
  int dc_pin_;
  bool sixteen_bits_ = true;
  Phase phase_ = Phase::kIdle;
  // 8-bit stream: the high byte waiting for its low byte.
  bool have_high_byte_ = false;
  std::uint8_t high_byte_ = 0;
  // The reply being read: a dummy cycle first, then the bytes.
  CommandEngine::Reply reply_;
  std::size_t reply_next_ = 0;
  bool dummy_pending_ = false;
};

// The four-line serial link clocked by the write strobe: a four-byte header
// on IO0 (kind, 0, command, 0), then parameter bytes on IO0 or pixels as four
// nibbles on IO0..IO3. It has no read path.
class QuadSerialLink final : public LinkDecoder {
 public:
  explicit QuadSerialLink(DisplayModule& module) : LinkDecoder(module) {}

  void select() override;
  void deselect() override;
  void fsmc_write(std::uint16_t data, bool a23) override;
  bool read(std::uint16_t& data) override;
  bool peek(std::uint16_t&) const override { return false; }
  void abandon() override;

  static constexpr std::size_t kHeaderBytes = 4;
  // Fields named serial_*, to sit beside the module's own.
  void list_state(StateList& list) {
    list("serial_phase", phase_)("serial_bits", bits_)("serial_shift", shift_)("serial_header", header_);
    list("serial_header_count", header_count_);
  }

 private:
  enum class Phase : std::uint8_t {
    kIdle,        // deselected
    kHeader,      // header bytes
    kParameters,  // parameter bytes of a command
    kStream,      // pixels
    kDiscard,     // after an error, until chip select rises
  };
  void clock_bit(std::uint8_t io);
  void header_done();

  Phase phase_ = Phase::kIdle;
  unsigned bits_ = 0;  // bits of a byte, or nibbles of a pixel, clocked in so far
  std::uint32_t shift_ = 0;
  std::array<std::uint8_t, kHeaderBytes> header_{};
  unsigned header_count_ = 0;
};

}  // namespace qor::sim
