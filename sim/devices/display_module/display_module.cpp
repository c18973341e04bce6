/*
 * Runs the display module between its board pins and its command engine. Chip select falling
 * stamps a start time and wakes the link decoder, which reports back through begin_command, then
 * parameter or stream_pixel, and closes with one of the finish calls. A finished command is
 * executed on the engine, reported to the transaction listeners and turned into busy time. The
 * busy pin is derived from three causes, a test hold, the reset line and a timed period, so code
 * that changes one of them must call update_busy_pin afterwards.
 */
#include "sim/devices/display_module/display_module.h"

#include <cstdio>

#include "sim/core/name_table.h"

namespace qor::sim {
namespace {

// Self-test pattern: eight vertical colour bars.
constexpr std::uint16_t kSelfTestBars[8] = {0xFFFF, 0xFFE0, 0x07FF, 0x07E0, 0xF81F, 0xF800, 0x001F, 0x0000};

// Scales the three RGB565 channels separately, rounding down: 0xFFFF at level 50 gives 15, 31 and
// 15, packed as 0x7BEF. The level must not exceed kBacklightFull, or a channel could spill into
// its neighbour's bits.
std::uint16_t dim(std::uint16_t pixel, unsigned level) {
  const unsigned r = ((pixel >> 11) & 0x1Fu) * level / CommandEngine::kBacklightFull;
  const unsigned g = ((pixel >> 5) & 0x3Fu) * level / CommandEngine::kBacklightFull;
  const unsigned b = (pixel & 0x1Fu) * level / CommandEngine::kBacklightFull;
  return static_cast<std::uint16_t>((r << 11) | (g << 5) | b);
}

}  // namespace

std::string DisplayModule::hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
  return text;
}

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

// A command 0x2A with data 01 02 started at half a second becomes "0.500000 cmd 2A 2 01 02", the
// byte count in decimal before the bytes.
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
      owner_(clock.add_owner("display", *this)),
      log_(log),
      pins_(pins),
      busy_handle_(pins.busy.port.attach(pins.busy.pin, "display module busy")),
      engine_(setup.width, setup.height),
      parallel_(*this, pins.dc.port, pins.dc.pin),
      serial_(*this) {
  pins_.chip_select.port.on_change(pins_.chip_select.pin, PinListener::to<&DisplayModule::on_chip_select>(*this));
  pins_.reset.port.on_change(pins_.reset.pin, PinListener::to<&DisplayModule::on_reset_line>(*this));
  // Chip select is active low; reading its level here lets a module built with the line already
  // low begin as selected.
  selected_ = !pins_.chip_select.port.level(pins_.chip_select.pin);
  // Held in reset (and busy) until the board bring-up drives the reset line high.
  in_reset_ = !pins_.reset.port.level(pins_.reset.pin);
  update_busy_pin();
}

void DisplayModule::configure(DisplayLink link, int width, int height) {
  link_ = link;
  engine_.resize(width, height);
  // The outgoing decoder is abandoned here and the incoming one below, so a switch in
  // mid-transaction leaves neither with half of it.
  decoder_->abandon();
  if (link == DisplayLink::kSerial) {
    decoder_ = &serial_;
  } else {
    parallel_.set_width(link == DisplayLink::k8080Bits16);
    decoder_ = &parallel_;
  }
  decoder_->abandon();
  // Told last, so that a listener calling bus_face() gets the new decoder.
  for (const auto& listener : link_listeners_) listener();
}

void DisplayModule::hold_busy(bool held) {
  held_busy_ = held;
  update_busy_pin();
}

// A new busy time can lengthen the running one but not shorten it. With the clock at 100 and
// busy_until_ at 150, a duration of 30 would end at 130 and moves nothing, while 80 moves the end
// to 180 and replaces the pending event.
void DisplayModule::set_busy(Ticks duration) {
  if (duration == 0) return;
  const Ticks until = clock_.now() + duration;
  if (until > busy_until_) {
    busy_until_ = until;
    if (busy_event_ != 0) clock_.cancel(busy_event_);
    busy_event_ = clock_.schedule_at(until, owner_, 0);
  }
  update_busy_pin();
}

// The event is due at busy_until_, where the strict comparison in update_busy_pin no longer holds,
// so the line is let go unless a hold or reset keeps it low. Id 0 means that no event is pending.
void DisplayModule::on_clock_event(std::uint32_t, std::uint64_t) {
  busy_event_ = 0;
  update_busy_pin();
}

void DisplayModule::list_state(StateList& list) {
  // Kept because a restore overwrites link_, and the decoder pointer, which is not listed, must
  // follow it when it changes.
  const DisplayLink link = link_;
  list("link", link_)("selected", selected_)("in_reset", in_reset_)("held_busy", held_busy_);
  list("busy_driven", busy_driven_)("busy_until", busy_until_)("busy_event", busy_event_)("command", command_);
  list("started", started_)("params", params_)("param_count", param_count_)("params_overflow", params_overflow_);
  list("protocol_errors", protocol_errors_)("commands", commands_)("pixels_total", pixels_total_);
  list("stream_writes", stream_writes_)("streamed_pixels", stream_pixels_)("stream_ticks", stream_ticks_);
  engine_.list_state(list);
  parallel_.list_state(list);
  serial_.list_state(list);
  if (!list.restoring() || link_ == link) return;
  decoder_ = link_ == DisplayLink::kSerial ? static_cast<LinkDecoder*>(&serial_) : &parallel_;
  for (const auto& listener : link_listeners_) listener();
}

void DisplayModule::update_busy_pin() {
  const bool low = held_busy_ || in_reset_ || clock_.now() < busy_until_;
  // busy_driven_ mirrors what the pin was last told, so the port is driven only on a change.
  if (low == busy_driven_) return;
  busy_driven_ = low;
  // Busy is an active-low output; when ready the module lets the line go.
  pins_.busy.port.drive(pins_.busy.pin, busy_handle_, low ? Drive::kLow : Drive::kNone);
}

void DisplayModule::on_reset_line(bool level) {
  if (!level) {
    in_reset_ = true;
    decoder_->abandon();
    update_busy_pin();
    return;
  }
  // A high level without a low before it must not wipe the frame buffer.
  if (!in_reset_) return;
  in_reset_ = false;
  engine_.reset();
  decoder_->abandon();
  log_.note("display", "reset released");
  update_busy_pin();
}

void DisplayModule::on_chip_select(bool level) {
  if (in_reset_) {
    // During reset the line is only tracked: the decoder hears of no selection and no start time
    // is taken.
    selected_ = !level;
    return;
  }
  if (!level) {
    selected_ = true;
    started_ = clock_.now();
    decoder_->select();
    return;
  }
  // Deselect runs while selected_ is still true, so listening() holds while the decoder closes its
  // transaction.
  if (selected_) decoder_->deselect();
  selected_ = false;
}

void DisplayModule::error(std::string message) {
  ++protocol_errors_;
  log_.warn("display", message);
  // A local transaction leaves the shared transaction_ untouched. Its time is the moment of the
  // error, not the start of the transaction.
  DisplayTransaction t;
  t.time = clock_.now();
  t.kind = DisplayTransaction::Kind::kError;
  t.error = std::move(message);
  emit(t);
}

void DisplayModule::emit(DisplayTransaction& transaction) {
  for (auto& listener : listeners_) listener(transaction);
}

void DisplayModule::emit_transaction(DisplayTransaction::Kind kind, const std::uint8_t* data, std::size_t length) {
  if (listeners_.empty()) return;
  // Listeners get a reference to this reused object, so one that keeps a transaction must copy it.
  // Reuse is also why the stream fields are cleared for the other kinds.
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

DisplayModule::CommandKind DisplayModule::begin_command(std::uint8_t command, unsigned header_writes, bool can_read) {
  command_ = command;
  param_count_ = 0;
  params_overflow_ = false;
  ++commands_;
  // Counted as an error, but the command still goes ahead. busy_driven_ covers an injected hold as
  // well as timed busy.
  if (busy_driven_) error("command " + hex2(command) + " sent while busy");
  if (command == CommandEngine::kCmdWram) {
    stream_writes_ += header_writes;
    engine_.open_stream();
    return CommandKind::kStream;
  }
  return can_read && engine_.is_read(command) ? CommandKind::kRead : CommandKind::kWrite;
}

void DisplayModule::parameter(std::uint8_t byte) {
  if (param_count_ < params_.size()) {
    params_[param_count_++] = byte;
  } else {
    params_overflow_ = true;
  }
}

void DisplayModule::finish_command() {
  // An overlong command never reaches the engine, emits only the error and starts no busy time,
  // though begin_command has already counted it.
  if (params_overflow_) {
    error("command " + hex2(command_) + " has more than " + std::to_string(params_.size()) +
          " parameter bytes; command dropped");
    return;
  }
  CommandResult result = engine_.execute(command_, params_.data(), param_count_);
  // Emitted after execution, so listeners see the engine with the command applied, and before any
  // error it caused.
  emit_transaction(DisplayTransaction::Kind::kCommand, params_.data(), param_count_);
  if (!result.error.empty()) error(result.error);
  set_busy(result.busy);
}

void DisplayModule::finish_stream(const std::string& link_error) {
  stream_ticks_ += clock_.now() - started_;
  stream_pixels_ += engine_.stream_pixels();
  if (!link_error.empty()) error(link_error);
  // The pixel count includes those dropped by an empty window, since the engine counts a pixel
  // before it checks the window.
  emit_transaction(DisplayTransaction::Kind::kStream, nullptr, 0);
  if (engine_.stream_dropped() != 0) {
    error(std::to_string(engine_.stream_dropped()) + " pixels streamed into an empty window");
  }
}

void DisplayModule::finish_read(const std::uint8_t* bytes, std::size_t taken) {
  emit_transaction(DisplayTransaction::Kind::kRead, bytes, taken);
}

void DisplayModule::stream_pixel(std::uint16_t pixel) {
  // Counted on arrival, whereas stream_pixels_ grows only in finish_stream, so the two differ
  // while a stream is open.
  ++pixels_total_;
  engine_.pixel(pixel);
}

void DisplayModule::fsmc_write(std::uint16_t data, bool a23) { decoder_->fsmc_write(data, a23); }

bool DisplayModule::fsmc_read(std::uint16_t& data, bool a23) { return decoder_->fsmc_read(data, a23); }

bool DisplayModule::fsmc_peek(std::uint16_t& data, bool a23) const { return decoder_->fsmc_peek(data, a23); }

void DisplayModule::reset() {
  // The pending event goes first, or it would still fire for a busy time that no longer exists.
  if (busy_event_ != 0) clock_.cancel(busy_event_);
  busy_event_ = 0;
  busy_until_ = 0;
  engine_.reset();
  decoder_->abandon();
  param_count_ = 0;
  params_overflow_ = false;
  selected_ = !pins_.chip_select.port.level(pins_.chip_select.pin);
  in_reset_ = !pins_.reset.port.level(pins_.reset.pin);
  update_busy_pin();
}

void DisplayModule::displayed(std::vector<std::uint16_t>& image) const {
  const int w = width(), h = height();
  if (engine_.self_test()) {
    image.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Integer division splits the width into eight bars: at width 800, x = 99 gives bar 0, x =
        // 100 bar 1 and x = 799 bar 7.
        image[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
            kSelfTestBars[x * 8 / w];
      }
    }
  } else {
    image = engine_.frame_buffer();
  }
  const unsigned level = engine_.backlight();
  if (level >= CommandEngine::kBacklightFull) return;
  // Dims the caller's image only; the frame buffer keeps its full colours.
  for (std::uint16_t& pixel : image) pixel = dim(pixel, level);
}

}  // namespace qor::sim
