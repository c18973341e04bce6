#pragma once
// The smart display module on the board's display connector: chip select,
// data/command, the FSMC strobes and data lines, a busy output and a reset
// input (active low; busy stays low while the module is held in reset, and
// rises when reset is released). Its link decoder (8080 with 8 or 16 data
// lines, or the four-line serial link clocked by the write strobe) turns bus
// cycles into transactions; the module runs them on its controller, keeps the
// busy line, and counts protocol errors.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/counters.h"
#include "sim/core/sim_log.h"
#include "sim/core/state_list.h"
#include "sim/devices/display_module/command_engine.h"
#include "sim/devices/display_module/link_decoder.h"
#include "sim/devices/display_module/panel_view.h"
#include "sim/mcu/fsmc.h"
#include "sim/mcu/gpio.h"

namespace qor::sim {

enum class DisplayLink : std::uint8_t { k8080Bits8, k8080Bits16, kSerial };

// "fsmc8", "fsmc16", "qspi" (the build's link names); none for anything else.
std::optional<DisplayLink> parse_display_link(std::string_view name);
const char* display_link_name(DisplayLink link);

// One transaction as the module saw it, for the link log and tests.
struct DisplayTransaction {
  enum class Kind : std::uint8_t { kCommand, kStream, kRead, kError };
  Ticks time = 0;  // when it started
  Kind kind = Kind::kCommand;
  std::uint8_t command = 0;
  std::vector<std::uint8_t> data;  // parameters, or the reply bytes read
  PanelRect window;                // stream: the window
  std::uint64_t pixels = 0;        // stream: pixels received
  std::uint32_t hash = 0;          // stream: FNV-1a of the pixels, low byte first
  std::string error;               // error: what was wrong
};

// The link log line of a transaction (no line end).
std::string format_transaction(const DisplayTransaction& transaction);

// The panel at power-up.
struct DisplaySetup {
  int width = 800;
  int height = 480;
};

class DisplayModule : public FsmcTarget, public PanelView, public CounterSource, public EventOwner {
 public:
  // One of the module's own lines on the board (its data path is the FSMC's).
  struct Line {
    GpioPort& port;
    int pin;
  };
  struct Pins {
    Line chip_select;
    Line dc;
    Line reset;  // input, active low
    Line busy;   // output, low while busy
  };

  DisplayModule(VirtualClock& clock, SimLog& log, Pins pins, DisplaySetup setup = DisplaySetup{});
  ~DisplayModule() override { clock_.remove_owner(owner_); }
  DisplayModule(const DisplayModule&) = delete;
  DisplayModule& operator=(const DisplayModule&) = delete;

  // Bus face (FsmcTarget), through the link decoder in use. The board attaches
  // that decoder to the FSMC instead, and again whenever the link changes.
  FsmcTarget& bus_face() { return *decoder_; }
  void on_link_change(std::function<void()> listener) { link_listeners_.push_back(std::move(listener)); }
  void fsmc_write(std::uint16_t data, bool a23) override;
  bool fsmc_read(std::uint16_t& data, bool a23) override;
  // The reply byte the next read cycle would take (the dummy cycle's 0 first), left in place.
  bool fsmc_peek(std::uint16_t& data, bool a23) const override;

  // Panel face (PanelView).
  int width() const override { return engine_.width(); }
  int height() const override { return engine_.height(); }
  void displayed(std::vector<std::uint16_t>& image) const override;
  const std::vector<std::uint16_t>& frame_buffer() const override { return engine_.frame_buffer(); }
  PanelRect take_dirty() override { return engine_.take_dirty(); }

  // Configuration: the link and the panel size; resets the module.
  void configure(DisplayLink link, int width = 800, int height = 480);
  DisplayLink link() const { return link_; }
  // Power-on state: black frame buffer, default settings, no transaction or
  // busy time; chip select and reset as their lines stand. The link, an
  // injected busy fault and the counters of the run stay.
  void reset();

  // Test face.
  CommandEngine& engine() { return engine_; }
  std::uint64_t protocol_errors() const { return protocol_errors_; }
  std::uint64_t commands() const { return commands_; }
  std::uint64_t pixels() const { return pixels_total_; }
  // Pixel streams so far: bus writes (command byte or header included), pixels
  // completed and the time from their start to chip select rising.
  std::uint64_t stream_writes() const { return stream_writes_; }
  std::uint64_t stream_pixels() const { return stream_pixels_; }
  Ticks stream_time() const { return stream_ticks_; }
  Counters counters() const override {
    return {{"protocol_errors", protocol_errors_},
            {"commands", commands_},
            {"pixels", pixels_total_},
            {"stream_writes", stream_writes_},
            {"stream_pixels", stream_pixels_},
            {"stream_ns", stream_ticks_ * 1000 / kTicksPerUs}};
  }
  bool busy() const { return busy_driven_; }
  // Holds the busy line low (a module that never gets ready) until released.
  void hold_busy(bool held);
  using TransactionListener = std::function<void(const DisplayTransaction&)>;
  void add_transaction_listener(TransactionListener listener) { listeners_.push_back(std::move(listener)); }

  // The module, its controller and both link decoders, as state. The link
  // picks the decoder in use, so a restore attaches that one to the bus anew.
  void list_state(StateList& list);
  // The end of a busy time.
  void on_clock_event(std::uint32_t kind, std::uint64_t arg) override;

 private:
  friend class LinkDecoder;
  friend class Parallel8080Link;
  friend class QuadSerialLink;

  // What a command byte opens.
  enum class CommandKind : std::uint8_t { kWrite, kRead, kStream };

  void on_chip_select(bool level);
  void on_reset_line(bool level);
  void set_busy(Ticks duration);
  void update_busy_pin();
  void emit(DisplayTransaction& transaction);
  // A transaction that went through, for the listeners; filled only when there are any.
  void emit_transaction(DisplayTransaction::Kind kind, const std::uint8_t* data, std::size_t length);

  // The link decoders' face: the transaction they decode.
  bool listening() const { return selected_ && !in_reset_; }
  void start_transaction() { started_ = clock_.now(); }
  // A command byte; `header_writes` is what a stream's opening cost on the bus.
  // A link without a read path takes a read command as a write.
  CommandKind begin_command(std::uint8_t command, unsigned header_writes, bool can_read);
  std::uint8_t command() const { return command_; }
  CommandEngine::Reply reply() { return engine_.reply(command_); }
  void parameter(std::uint8_t byte);
  void stream_write() { ++stream_writes_; }
  // Out of line, so that the writes between pixels stay short.
  [[gnu::noinline]] void stream_pixel(std::uint16_t pixel);
  void finish_command();
  // `link_error`: what the link found wrong with the stream's end, or empty.
  void finish_stream(const std::string& link_error);
  void finish_read(const std::uint8_t* bytes, std::size_t taken);
  void error(std::string message);
  static std::string hex2(unsigned value);

  VirtualClock& clock_;
  VirtualClock::OwnerId owner_;
  SimLog& log_;
  Pins pins_;
  int busy_handle_;
  DisplayLink link_ = DisplayLink::kSerial;
  CommandEngine engine_;
  Parallel8080Link parallel_;
  QuadSerialLink serial_;
  LinkDecoder* decoder_ = &serial_;
  std::vector<std::function<void()>> link_listeners_;

  bool selected_ = false;
  bool in_reset_ = false;
  bool held_busy_ = false;
  bool busy_driven_ = false;
  Ticks busy_until_ = 0;
  VirtualClock::EventId busy_event_ = 0;

  std::uint8_t command_ = 0;
  Ticks started_ = 0;
  std::array<std::uint8_t, 512> params_{};
  std::size_t param_count_ = 0;
  bool params_overflow_ = false;

  std::uint64_t protocol_errors_ = 0;
  std::uint64_t commands_ = 0;
  std::uint64_t pixels_total_ = 0;
  std::uint64_t stream_writes_ = 0;
  std::uint64_t stream_pixels_ = 0;
  Ticks stream_ticks_ = 0;
  std::vector<TransactionListener> listeners_;
  DisplayTransaction transaction_;  // reused, so that a transaction allocates nothing once its data fit
};

}  // namespace qor::sim
