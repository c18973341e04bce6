/*
 * Turns bus cycles and pin changes into commands, pixels and read replies for the engine, and
 * drives the busy line from the outcome. The handlers share phase_: chip select or a command byte
 * opens a transaction, writes feed it according to the phase, and finish_transaction() runs or
 * reports it when chip select rises or, on the 8080 links, when the next command byte arrives. The
 * 8080 links tell commands from data by the D/C pin; the serial link sends a header instead and
 * ignores that pin. Listeners receive finished transactions and protocol errors.
 */
#include "sim/devices/display_module/display_module.h"

#include <cstdio>

#include "sim/core/name_table.h"

namespace qor::sim {
namespace {

constexpr int kChipSelectPin = kDisplayChipSelect.pin;
constexpr int kDcPin = kDisplayDc.pin;
constexpr int kResetPin = kDisplayReset.pin;
constexpr int kBusyPin = kDisplayBusy.pin;

constexpr std::uint8_t kCmdWram = CommandEngine::kCmdWram;
// The first header byte selects the payload: 0x02 announces parameters clocked one bit at a time,
// 0x12 announces pixels clocked four bits at a time.
constexpr std::uint8_t kHeaderCommand = 0x02;
constexpr std::uint8_t kHeaderPixels = 0x12;
constexpr unsigned kClocksPerPixel = 4;

// Self-test pattern: eight vertical colour bars.
constexpr std::uint16_t kSelfTestBars[8] = {0xFFFF, 0xFFE0, 0x07FF, 0x07E0, 0xF81F, 0xF800, 0x001F, 0x0000};

std::string hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
  return text;
}

// Scales each RGB565 channel separately; level must not exceed kBacklightFull, or a channel could
// spill into its neighbour. Division rounds down: 0xFFFF at level 50 gives 15, 31 and 15, packed
// as 0x7BEF.
std::uint16_t dim(std::uint16_t pixel, unsigned level) {
  const unsigned r = ((pixel >> 11) & 0x1Fu) * level / CommandEngine::kBacklightFull;
  const unsigned g = ((pixel >> 5) & 0x3Fu) * level / CommandEngine::kBacklightFull;
  const unsigned b = (pixel & 0x1Fu) * level / CommandEngine::kBacklightFull;
  return static_cast<std::uint16_t>((r << 11) | (g << 5) | b);
}

}  // namespace

std::optional<DisplayLink> parse_display_link(std::string_view name) {
  constexpr NamedValue<DisplayLink> kLinks[] = {
      {"fsmc8", DisplayLink::k8080Bits8}, {"fsmc16", DisplayLink::k8080Bits16}, {"qspi", DisplayLink::kSerial}};
  return value_of(kLinks, name);
}

const char* display_link_name(DisplayLink link) {
  switch (link) {
    case DisplayLink::k8080Bits8:
      return "fsmc8";
    case DisplayLink::k8080Bits16:
      return "fsmc16";
    default:
      return "qspi";
  }
}

// Gives one line without a newline. Codes and bytes are hex, the byte count decimal: command 0x51
// with the single byte 0x32 at 1.5 s becomes "1.500000 cmd 51 1 32".
std::string format_transaction(const DisplayTransaction& t) {
  char head[48];
  std::snprintf(head, sizeof head, "%.6f ", to_seconds(t.time));
  std::string line = head;
  char word[64];
  switch (t.kind) {
    case DisplayTransaction::Kind::kCommand:
    case DisplayTransaction::Kind::kRead:
      std::snprintf(word, sizeof word, "%s %02X %zu", t.kind == DisplayTransaction::Kind::kRead ? "read" : "cmd",
                    t.command, t.data.size());
      line += word;
      for (std::uint8_t byte : t.data) {
        std::snprintf(word, sizeof word, " %02X", byte);
        line += word;
      }
      break;
    case DisplayTransaction::Kind::kStream:
      std::snprintf(word, sizeof word, "stream %02X %d %d %d %d %llu %08X", t.command, t.window.x0, t.window.y0,
                    t.window.x1, t.window.y1, static_cast<unsigned long long>(t.pixels), t.hash);
      line += word;
      break;
    case DisplayTransaction::Kind::kError:
      line += "error " + t.error;
      break;
  }
  return line;
}

DisplayModule::DisplayModule(VirtualClock& clock, SimLog& log, Pins pins, DisplaySetup setup)
    : clock_(clock),
      log_(log),
      pins_(pins),
      busy_handle_(pins.c.attach(kBusyPin, "display module busy")),
      engine_(setup.width, setup.height) {
  // The callbacks capture this, so the module must stay at its address while they are registered.
  pins_.b.on_change(kChipSelectPin, [this](int, bool level) { on_chip_select(level); });
  pins_.b.on_change(kResetPin, [this](int, bool level) { on_reset_line(level); });
  // The callbacks report changes only, so the starting levels have to be sampled here. Both lines
  // are active low.
  selected_ = !pins_.b.level(kChipSelectPin);
  // Held in reset (and busy) until the board bring-up drives PB5 high.
  in_reset_ = !pins_.b.level(kResetPin);
  update_busy_pin();
}

// Half-received bytes and headers mean nothing on another link, so the decoder state is dropped.
// If the module is selected at this moment, the serial link ignores clocks until chip select falls
// again.
void DisplayModule::configure(DisplayLink link, int width, int height) {
  link_ = link;
  engine_.resize(width, height);
  phase_ = Phase::kIdle;
  serial_bits_ = 0;
  header_count_ = 0;
  have_high_byte_ = false;
}

void DisplayModule::hold_busy(bool held) {
  held_busy_ = held;
  update_busy_pin();
}

// Overlapping busy periods do not add up; the latest end wins. At tick 100 with busy_until_ at
// 500, a duration of 200 ends at 300 and changes nothing.
void DisplayModule::set_busy(Ticks duration) {
  if (duration == 0) return;
  const Ticks until = clock_.now() + duration;
  if (until > busy_until_) {
    busy_until_ = until;
    // At most one wake-up is pending, the one for the current busy_until_.
    if (busy_event_ != 0) clock_.cancel(busy_event_);
    busy_event_ = clock_.schedule_at(until, [this] {
      // The event has fired, so its handle is cleared first; a later set_busy() or reset() must
      // not cancel it.
      busy_event_ = 0;
      update_busy_pin();
    });
  }
  update_busy_pin();
}

// Combines the three reasons for being busy, so call it after changing any of them. busy_driven_
// remembers what the pin was last given, and begin_command() reads it to detect commands sent too
// early.
void DisplayModule::update_busy_pin() {
  const bool low = held_busy_ || in_reset_ || clock_.now() < busy_until_;
  if (low == busy_driven_) return;
  busy_driven_ = low;
  // Busy is an active-low output; when ready the module lets the line go.
  pins_.c.drive(kBusyPin, busy_handle_, low ? Drive::kLow : Drive::kNone);
}

void DisplayModule::on_reset_line(bool level) {
  if (!level) {
    in_reset_ = true;
    // A transaction cut off by reset is neither executed nor reported to listeners.
    phase_ = Phase::kIdle;
    update_busy_pin();
    return;
  }
  if (!in_reset_) return;
  in_reset_ = false;
  engine_.reset();
  phase_ = Phase::kIdle;
  serial_bits_ = 0;
  header_count_ = 0;
  have_high_byte_ = false;
  log_.note("display", "reset released");
  update_busy_pin();
}

void DisplayModule::on_chip_select(bool level) {
  // During reset only the level is tracked, so that selected_ is right once reset is released.
  if (in_reset_) {
    selected_ = !level;
    return;
  }
  if (!level) {
    selected_ = true;
    started_ = clock_.now();
    phase_ = link_ == DisplayLink::kSerial ? Phase::kHeader : Phase::kIdle;
    serial_bits_ = 0;
    serial_shift_ = 0;
    header_count_ = 0;
    return;
  }
  // The rising edge is what executes a pending command, so this must run before phase_ is cleared.
  if (selected_) finish_transaction();
  selected_ = false;
  phase_ = Phase::kIdle;
}

void DisplayModule::error(std::string message) {
  ++protocol_errors_;
  log_.warn("display", message);
  DisplayTransaction t;
  t.time = clock_.now();
  t.kind = DisplayTransaction::Kind::kError;
  t.error = std::move(message);
  emit(t);
}

void DisplayModule::emit(DisplayTransaction& transaction) {
  for (auto& listener : listeners_) listener(transaction);
}

// Refills the shared transaction_ to reuse its data buffer; a listener that keeps the contents
// must copy them before the next call.
void DisplayModule::emit_transaction(DisplayTransaction::Kind kind, const std::uint8_t* data, std::size_t length) {
  if (listeners_.empty()) return;
  DisplayTransaction& t = transaction_;
  t.time = started_;
  t.kind = kind;
  t.command = command_;
  t.data.assign(data, data + length);
  const bool stream = kind == DisplayTransaction::Kind::kStream;
  t.window = stream ? engine_.window() : PanelRect{};
  t.pixels = stream ? engine_.stream_pixels() : 0;
  t.hash = stream ? engine_.stream_hash() : 0;
  emit(t);
}

void DisplayModule::begin_command(std::uint8_t command) {
  // A serial transaction starts at chip select, an 8080 one at its command byte.
  if (link_ != DisplayLink::kSerial) started_ = clock_.now();
  command_ = command;
  param_count_ = 0;
  params_overflow_ = false;
  ++commands_;
  // The error is only reported; the command still goes ahead.
  if (busy_driven_) error("command " + hex2(command) + " sent while busy");
  if (command == kCmdWram) {
    // The stream's cost on the bus: its command byte or header, then the pixels.
    stream_writes_ += link_ == DisplayLink::kSerial ? 8u * header_.size() : 1u;
    engine_.open_stream();
    have_high_byte_ = false;
    phase_ = Phase::kStream;
  } else if (link_ != DisplayLink::kSerial && engine_.is_read(command)) {
    reply_ = engine_.reply(command);
    reply_next_ = 0;
    // The first read cycle returns a dummy zero, before the first reply byte.
    dummy_pending_ = true;
    phase_ = Phase::kReply;
  } else {
    phase_ = link_ == DisplayLink::kSerial ? Phase::kSerialParameters : Phase::kParameters;
  }
}

void DisplayModule::parameter(std::uint8_t byte) {
  if (param_count_ < params_.size()) {
    params_[param_count_++] = byte;
  } else {
    // The excess byte is not stored, but the flag makes finish_transaction() drop the whole
    // command instead of running it truncated.
    params_overflow_ = true;
  }
}

void DisplayModule::finish_transaction() {
  const Phase phase = phase_;
  // While the work below runs, listeners that call back into the module find no open transaction.
  phase_ = Phase::kDiscard;
  switch (phase) {
    case Phase::kSerialParameters:
      // Parameters arrive in whole bytes; a partial one invalidates the command, so nothing is
      // executed.
      if (serial_bits_ != 0) {
        error("chip select rose after " + std::to_string(serial_bits_) + " clocks of a parameter byte of command " +
              hex2(command_) + "; command dropped");
        break;
      }
      [[fallthrough]];
    case Phase::kParameters: {
      if (params_overflow_) {
        error("command " + hex2(command_) + " has more than " + std::to_string(params_.size()) +
              " parameter bytes; command dropped");
        break;
      }
      CommandResult result = engine_.execute(command_, params_.data(), param_count_);
      // Listeners see the command even when the engine rejects it, followed by the error.
      emit_transaction(DisplayTransaction::Kind::kCommand, params_.data(), param_count_);
      if (!result.error.empty()) error(result.error);
      set_busy(result.busy);
      break;
    }
    case Phase::kStream: {
      stream_ticks_ += clock_.now() - started_;
      stream_pixels_ += engine_.stream_pixels();
      if (link_ == DisplayLink::kSerial && serial_bits_ != 0) {
        error("chip select rose after " + std::to_string(serial_bits_) + " of " + std::to_string(kClocksPerPixel) +
              " clocks of a pixel");
      }
      if (link_ == DisplayLink::k8080Bits8 && have_high_byte_)
        error("pixel stream ended between the two bytes of a pixel");
      emit_transaction(DisplayTransaction::Kind::kStream, nullptr, 0);
      if (engine_.stream_dropped() != 0) {
        error(std::to_string(engine_.stream_dropped()) + " pixels streamed into an empty window");
      }
      break;
    }
    case Phase::kReply: {
      // Any read cycle clears dummy_pending_, so this means the host has started reading. Only the
      // bytes it fetched are reported: a dummy and three reads of an eight-byte reply give three.
      if (!dummy_pending_ || reply_next_ != 0) {
        emit_transaction(DisplayTransaction::Kind::kRead, reply_.bytes.data(), reply_next_);
      } else {
        // A read command sent as a write (the controller-clock start): no reply taken.
        phase_ = Phase::kParameters;
        // Recurses once, into the kParameters case. param_count_ is still 0, because a data write
        // in kReply would have moved the phase to kDiscard.
        finish_transaction();
      }
      break;
    }
    case Phase::kHeader:
      // Selecting and deselecting without a clock is no error. Two full bytes and three bits are
      // reported as 19 clocks.
      if (header_count_ != 0 || serial_bits_ != 0) {
        error("chip select rose inside a header, after " + std::to_string(header_count_ * 8 + serial_bits_) +
              " clocks");
      }
      break;
    case Phase::kIdle:
    case Phase::kDiscard:
      break;
  }
  phase_ = Phase::kIdle;
}

void DisplayModule::fsmc_write(std::uint16_t data, bool) {
  // Pixels of an open stream first: nearly every write is one. A stream is only
  // open while the module is selected and out of reset (chip select rising and
  // reset both end it), so the phase alone tells.
  if (phase_ == Phase::kStream) {
    if (link_ == DisplayLink::kSerial) {
      ++stream_writes_;
      // The high nibble comes first: F, 8, 0, 0 assembles 0xF800.
      serial_shift_ = (serial_shift_ << 4) | (data & 0x0Fu);
      if (++serial_bits_ < kClocksPerPixel) return;
      serial_bits_ = 0;
      const auto pixel = static_cast<std::uint16_t>(serial_shift_);
      serial_shift_ = 0;
      return stream_pixel(pixel);
    }
    // With D/C low the write is a command byte, which falls through to control_write() and ends
    // the stream.
    if (pins_.b.level(kDcPin)) {
      ++stream_writes_;
      if (link_ == DisplayLink::k8080Bits16) return stream_pixel(data);
      if (!have_high_byte_) {
        have_high_byte_ = true;
        high_byte_ = static_cast<std::uint8_t>(data);
        return;
      }
      have_high_byte_ = false;
      // The high byte comes first: 0xF8 then 0x1F gives 0xF81F.
      return stream_pixel(static_cast<std::uint16_t>((high_byte_ << 8) | (data & 0xFFu)));
    }
  }
  if (in_reset_ || !selected_) return;
  control_write(data);
}

void DisplayModule::stream_pixel(std::uint16_t pixel) {
  // Counts at once, while stream_pixels_ grows only when a stream finishes; pixels of a stream cut
  // off by reset appear only here.
  ++pixels_total_;
  engine_.pixel(pixel);
}

void DisplayModule::control_write(std::uint16_t data) {
  if (link_ == DisplayLink::kSerial) {
    serial_clock(static_cast<std::uint8_t>(data & 0x0Fu));
    return;
  }
  if (!pins_.b.level(kDcPin)) {
    // A command byte ends whatever the chip-select period carried before.
    if (phase_ != Phase::kIdle) finish_transaction();
    begin_command(static_cast<std::uint8_t>(data & 0xFFu));
    return;
  }
  switch (phase_) {
    case Phase::kParameters:
      parameter(static_cast<std::uint8_t>(data & 0xFFu));
      break;
    case Phase::kReply:
      error("data write during the reply of read command " + hex2(command_));
      // Discarding the rest reports a run of stray writes once, not per write.
      phase_ = Phase::kDiscard;
      break;
    case Phase::kIdle:
      error("data write " + hex2(data) + " with no command (pixels outside a stream?)");
      phase_ = Phase::kDiscard;
      break;
    default:
      break;
  }
}

bool DisplayModule::fsmc_read(std::uint16_t& data, bool) {
  if (in_reset_ || !selected_) return false;
  if (link_ == DisplayLink::kSerial) {
    error("read cycle on the serial link, which has no read path");
    return false;
  }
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
  error(phase_ == Phase::kReply ? "read past the reply of command " + hex2(command_)
                                : std::string("read with no reply pending"));
  return false;
}

// Answers as fsmc_read() would, but consumes no reply byte and raises no error. Keep the two in
// step.
bool DisplayModule::fsmc_peek(std::uint16_t& data, bool) const {
  if (in_reset_ || !selected_ || link_ == DisplayLink::kSerial || phase_ != Phase::kReply) return false;
  if (dummy_pending_) {
    data = 0;
    return true;
  }
  if (reply_next_ >= reply_.length) return false;
  data = reply_.bytes[reply_next_];
  return true;
}

// Unlike a pulse on the reset line, this also ends a running busy period. The link, listeners,
// statistics and a hold set by hold_busy() survive.
void DisplayModule::reset() {
  if (busy_event_ != 0) clock_.cancel(busy_event_);
  busy_event_ = 0;
  busy_until_ = 0;
  engine_.reset();
  phase_ = Phase::kIdle;
  param_count_ = 0;
  params_overflow_ = false;
  have_high_byte_ = false;
  reply_.length = 0;
  reply_next_ = 0;
  dummy_pending_ = false;
  serial_bits_ = 0;
  serial_shift_ = 0;
  header_count_ = 0;
  selected_ = !pins_.b.level(kChipSelectPin);
  in_reset_ = !pins_.b.level(kResetPin);
  update_busy_pin();
}

void DisplayModule::serial_clock(std::uint8_t io) {
  switch (phase_) {
    case Phase::kHeader:
    case Phase::kSerialParameters:
      serial_shift_ = (serial_shift_ << 1) | (io & 1u);
      if (++serial_bits_ < 8) return;
      serial_bits_ = 0;
      if (phase_ == Phase::kSerialParameters) {
        // serial_shift_ still holds bits of earlier bytes; the cast keeps the latest eight, first
        // bit highest.
        parameter(static_cast<std::uint8_t>(serial_shift_));
        return;
      }
      header_[header_count_++] = static_cast<std::uint8_t>(serial_shift_);
      // serial_header_done() leaves kHeader on every path, so header_count_ cannot run past the
      // array.
      if (header_count_ == header_.size()) serial_header_done();
      return;
    default:
      return;
  }
}

void DisplayModule::serial_header_done() {
  const std::uint8_t kind = header_[0];
  const std::uint8_t command = header_[2];
  // Pixel assembly uses the same shift register and must start empty.
  serial_shift_ = 0;
  if (header_[1] != 0 || header_[3] != 0 || (kind != kHeaderCommand && kind != kHeaderPixels)) {
    char text[96];
    std::snprintf(text, sizeof text, "bad header %02X %02X %02X %02X; transaction dropped", header_[0], header_[1],
                  header_[2], header_[3]);
    error(text);
    phase_ = Phase::kDiscard;
    return;
  }
  // The pixel header and kCmdWram require each other: 12 00 2C 00 opens a stream, while 12 with
  // another command, or 02 with 2C, is dropped until chip select rises.
  if ((kind == kHeaderPixels) != (command == kCmdWram)) {
    error(kind == kHeaderPixels
              ? "quad payload header for command " + hex2(command) + "; transaction dropped"
              : std::string("pixel stream command 0x2C with a single-line header; transaction dropped"));
    phase_ = Phase::kDiscard;
    return;
  }
  begin_command(command);
}

void DisplayModule::displayed(std::vector<std::uint16_t>& image) const {
  const int w = width(), h = height();
  if (engine_.self_test()) {
    image.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Since x is below w, the index stays within 0 to 7. At width 320 each bar is 40 pixels
        // wide, and x = 319 gives 7.
        image[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
            kSelfTestBars[x * 8 / w];
      }
    }
  } else {
    image = engine_.frame_buffer();
  }
  const unsigned level = engine_.backlight();
  if (level >= CommandEngine::kBacklightFull) return;
  // Dims only the caller's copy; the engine's frame buffer keeps full brightness.
  for (std::uint16_t& pixel : image) pixel = dim(pixel, level);
}

}  // namespace qor::sim
