/*
 * Turns write strobes, read strobes and chip select edges into calls on the display module, once
 * for an 8080 bus and once for a serial link. Each link keeps a phase that decides what the next
 * cycle means: a command opens parameters, a pixel stream or a reply, and the end of the
 * transaction reports it through a finish call. On the 8080 link the DC pin sorts commands from
 * data and a new command byte closes the preceding one. On the serial link one chip select period
 * carries one header and its payload. After an error the link swallows data quietly until the
 * transaction ends.
 */
#include "sim/devices/display_module/link_decoder.h"

#include <cstdio>
#include <string>

#include "sim/devices/display_module/display_module.h"

namespace qor::sim {
namespace {

constexpr std::uint8_t kHeaderCommand = 0x02;
constexpr std::uint8_t kHeaderPixels = 0x12;
constexpr unsigned kClocksPerPixel = 4;

}  // namespace

bool LinkDecoder::fsmc_read(std::uint16_t& data, bool) { return module_.listening() && read(data); }

bool LinkDecoder::fsmc_peek(std::uint16_t& data, bool) const { return module_.listening() && peek(data); }

// --- 8080 ---

void Parallel8080Link::abandon() {
  // The module gets no finish call here, so a half-sent command or stream simply disappears.
  phase_ = Phase::kIdle;
  have_high_byte_ = false;
  reply_.length = 0;
  reply_next_ = 0;
  dummy_pending_ = false;
}

void Parallel8080Link::fsmc_write(std::uint16_t data, bool) {
  // Pixels of an open stream first: nearly every write is one.
  if (phase_ == Phase::kStream && dc_port_.level(dc_pin_)) {
    // Reported per strobe, not per pixel: on eight data lines two strobes make one pixel, so 0xF8
    // then 0x1F gives two stream writes and the single pixel 0xF81F.
    module_.stream_write();
    if (sixteen_bits_) return module_.stream_pixel(data);
    if (!have_high_byte_) {
      have_high_byte_ = true;
      high_byte_ = static_cast<std::uint8_t>(data);
      return;
    }
    have_high_byte_ = false;
    return module_.stream_pixel(static_cast<std::uint16_t>((high_byte_ << 8) | (data & 0xFFu)));
  }
  if (!module_.listening()) return;
  if (!dc_port_.level(dc_pin_)) {
    // A command byte ends whatever the chip-select period carried before.
    if (phase_ != Phase::kIdle) finish();
    command(static_cast<std::uint8_t>(data & 0xFFu));
    return;
  }
  data_write(data);
}

void Parallel8080Link::command(std::uint8_t command) {
  // An 8080 transaction starts at its command byte.
  module_.start_transaction();
  switch (module_.begin_command(command, 1, true)) {
    case DisplayModule::CommandKind::kStream:
      have_high_byte_ = false;
      phase_ = Phase::kStream;
      break;
    case DisplayModule::CommandKind::kRead:
      // The reply is copied when the command arrives, and all later reads and peeks are served
      // from this copy.
      reply_ = module_.reply();
      reply_next_ = 0;
      dummy_pending_ = true;
      phase_ = Phase::kReply;
      break;
    case DisplayModule::CommandKind::kWrite:
      phase_ = Phase::kParameters;
      break;
  }
}

void Parallel8080Link::data_write(std::uint16_t data) {
  switch (phase_) {
    case Phase::kParameters:
      module_.parameter(static_cast<std::uint8_t>(data & 0xFFu));
      break;
    case Phase::kReply:
      module_.error("data write during the reply of read command " + DisplayModule::hex2(module_.command()));
      // Moving to kDiscard keeps a run of stray data writes down to one error; the next command
      // byte or chip select edge ends it.
      phase_ = Phase::kDiscard;
      break;
    case Phase::kIdle:
      module_.error("data write " + DisplayModule::hex2(data) + " with no command (pixels outside a stream?)");
      phase_ = Phase::kDiscard;
      break;
    case Phase::kStream:
    case Phase::kDiscard:
      break;
  }
}

void Parallel8080Link::deselect() {
  finish();
  phase_ = Phase::kIdle;
}

void Parallel8080Link::finish() {
  const Phase phase = phase_;
  // While the module handles the finish call the link is already out of the finished phase, so a
  // nested data write or finish could not touch the closed command again.
  phase_ = Phase::kDiscard;
  switch (phase) {
    case Phase::kParameters:
      module_.finish_command();
      break;
    case Phase::kStream:
      module_.finish_stream(have_high_byte_ && !sixteen_bits_ ? "pixel stream ended between the two bytes of a pixel"
                                                              : "");
      break;
    case Phase::kReply:
      // Taking just the dummy cycle already counts as a read. The module is told how many bytes
      // were fetched, not how many were offered: a dummy and two bytes of a longer reply report 2.
      if (!dummy_pending_ || reply_next_ != 0) {
        module_.finish_read(reply_.bytes.data(), reply_next_);
      } else {
        // A read command sent as a write (the controller-clock start): no reply taken.
        module_.finish_command();
      }
      break;
    case Phase::kIdle:
    case Phase::kDiscard:
      break;
  }
  phase_ = Phase::kIdle;
}

// Serves one reply byte per strobe, also on sixteen data lines. A three-byte reply takes four
// strobes, and a fifth is an error that leaves the data lines undriven.
bool Parallel8080Link::read(std::uint16_t& data) {
  if (phase_ == Phase::kReply) {
    if (dummy_pending_) {
      dummy_pending_ = false;
      data = 0;
      return true;
    }
    if (reply_next_ < reply_.length) {
      data = reply_.bytes[reply_next_++];
      return true;
    }
  }
  module_.error(phase_ == Phase::kReply ? "read past the reply of command " + DisplayModule::hex2(module_.command())
                                        : std::string("read with no reply pending"));
  return false;
}

// Shows what read() would return next, but moves nothing on and reports no error.
bool Parallel8080Link::peek(std::uint16_t& data) const {
  if (phase_ != Phase::kReply) return false;
  if (dummy_pending_) {
    data = 0;
    return true;
  }
  if (reply_next_ >= reply_.length) return false;
  data = reply_.bytes[reply_next_];
  return true;
}

// --- quad serial ---

void QuadSerialLink::abandon() {
  phase_ = Phase::kIdle;
  bits_ = 0;
  shift_ = 0;
  header_count_ = 0;
}

void QuadSerialLink::select() {
  // A serial transaction starts at chip select, with its header.
  module_.start_transaction();
  phase_ = Phase::kHeader;
  // deselect() leaves partial bits and header bytes behind, so the counters must restart here or
  // the new header would be misaligned.
  bits_ = 0;
  shift_ = 0;
  header_count_ = 0;
}

void QuadSerialLink::fsmc_write(std::uint16_t data, bool) {
  if (phase_ == Phase::kStream) {
    module_.stream_write();
    // Nibbles arrive most significant first: F, 8, 1, F become 0xF81F on the fourth strobe.
    shift_ = (shift_ << 4) | (data & 0x0Fu);
    if (++bits_ < kClocksPerPixel) return;
    bits_ = 0;
    const auto pixel = static_cast<std::uint16_t>(shift_);
    shift_ = 0;
    return module_.stream_pixel(pixel);
  }
  if (!module_.listening()) return;
  clock_bit(static_cast<std::uint8_t>(data & 0x0Fu));
}

void QuadSerialLink::clock_bit(std::uint8_t io) {
  if (phase_ != Phase::kHeader && phase_ != Phase::kParameters) return;
  // Bits arrive most significant first. Older bits stay in shift_ above the current byte, and the
  // casts to eight bits below cut them off.
  shift_ = (shift_ << 1) | (io & 1u);
  if (++bits_ < 8) return;
  bits_ = 0;
  if (phase_ == Phase::kParameters) {
    module_.parameter(static_cast<std::uint8_t>(shift_));
    return;
  }
  header_[header_count_++] = static_cast<std::uint8_t>(shift_);
  // The fourth byte always leaves kHeader, so header_count_ cannot run past the array.
  if (header_count_ == header_.size()) header_done();
}

void QuadSerialLink::header_done() {
  const std::uint8_t kind = header_[0];
  const std::uint8_t command = header_[2];
  shift_ = 0;
  if (header_[1] != 0 || header_[3] != 0 || (kind != kHeaderCommand && kind != kHeaderPixels)) {
    char text[96];
    std::snprintf(text, sizeof text, "bad header %02X %02X %02X %02X; transaction dropped", header_[0], header_[1],
                  header_[2], header_[3]);
    module_.error(text);
    phase_ = Phase::kDiscard;
    return;
  }
  // The payload header and the pixel command must come together or not at all: 12 00 2C 00 opens a
  // stream, while 02 00 2C 00 is refused.
  if ((kind == kHeaderPixels) != (command == CommandEngine::kCmdWram)) {
    module_.error(kind == kHeaderPixels
                      ? "quad payload header for command " + DisplayModule::hex2(command) + "; transaction dropped"
                      : std::string("pixel stream command 0x2C with a single-line header; transaction dropped"));
    phase_ = Phase::kDiscard;
    return;
  }
  // The stream's cost on the bus: eight clocks per header byte, then the pixels.
  const bool stream = module_.begin_command(command, 8u * kHeaderBytes, false) == DisplayModule::CommandKind::kStream;
  // A read command also lands in kParameters, since this link cannot return a reply.
  phase_ = stream ? Phase::kStream : Phase::kParameters;
}

void QuadSerialLink::deselect() {
  const Phase phase = phase_;
  phase_ = Phase::kDiscard;
  switch (phase) {
    case Phase::kParameters:
      // A partial byte costs the whole command: finish_command is not called, even if earlier
      // parameters were complete.
      if (bits_ != 0) {
        module_.error("chip select rose after " + std::to_string(bits_) + " clocks of a parameter byte of command " +
                      DisplayModule::hex2(module_.command()) + "; command dropped");
        break;
      }
      module_.finish_command();
      break;
    case Phase::kStream:
      module_.finish_stream(bits_ != 0 ? "chip select rose after " + std::to_string(bits_) + " of " +
                                             std::to_string(kClocksPerPixel) + " clocks of a pixel"
                                       : "");
      break;
    case Phase::kHeader:
      // A select pulse without clocks is no error. Two header bytes and three bits are reported as
      // 19 clocks.
      if (header_count_ != 0 || bits_ != 0) {
        module_.error("chip select rose inside a header, after " + std::to_string(header_count_ * 8 + bits_) +
                      " clocks");
      }
      break;
    case Phase::kIdle:
    case Phase::kDiscard:
      break;
  }
  phase_ = Phase::kIdle;
}

bool QuadSerialLink::read(std::uint16_t&) {
  module_.error("read cycle on the serial link, which has no read path");
  return false;
}

}  // namespace qor::sim
