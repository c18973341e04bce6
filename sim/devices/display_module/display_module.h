#pragma once
// The smart display module on the board's display connector: chip select PB0,
// data/command PB1, the FSMC strobes and data lines, busy output PC6 and reset
// input PB5 (active low; busy stays low while the module is held in reset,
// and rises when reset is released). It decodes the link it is configured for (8080 with 8 or 16 data
// lines, or the four-line serial link clocked by the write strobe), runs the
// commands on its controller, keeps the busy line, and counts protocol errors.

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
#include "sim/devices/display_module/command_engine.h"
#include "sim/devices/display_module/panel_view.h"
#include "sim/mcu/fsmc.h"
#include "sim/mcu/gpio.h"

namespace qor::sim {

// The module's own lines on the board (its data path is the FSMC's).
struct DisplayPin {
  char port;
  int pin;
};
inline constexpr DisplayPin kDisplayChipSelect{'B', 0};
inline constexpr DisplayPin kDisplayDc{'B', 1};
inline constexpr DisplayPin kDisplayReset{'B', 5};  // input, active low
inline constexpr DisplayPin kDisplayBusy{'C', 6};   // output, low while busy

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

class DisplayModule : public FsmcTarget, public PanelView, public CounterSource {
 public:
  struct Pins {
    GpioPort& b;  // PB0 CS, PB1 DC, PB5 reset
    GpioPort& c;  // PC6 busy
  };

  DisplayModule(VirtualClock& clock, SimLog& log, Pins pins, DisplaySetup setup = DisplaySetup{});

  // Bus face (FsmcTarget).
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

 private:
  enum class Phase : std::uint8_t {
    kIdle,        // deselected, or selected with nothing received
    kParameters,  // 8080: a command received, parameters follow
    kStream,      // a pixel stream is open
    kReply,       // 8080: a read command received, reads follow
    kHeader,      // serial: header bytes
    kSerialParameters,
    kDiscard,  // after an error, until chip select rises
  };

  void on_chip_select(bool level);
  void on_reset_line(bool level);
  void begin_command(std::uint8_t command);
  void finish_transaction();
  void parameter(std::uint8_t byte);
  void error(std::string message);
  void set_busy(Ticks duration);
  void update_busy_pin();
  void emit(DisplayTransaction& transaction);
  // A transaction that went through, for the listeners; filled only when there are any.
  void emit_transaction(DisplayTransaction::Kind kind, const std::uint8_t* data, std::size_t length);
  // Writes that are not pixels of an open stream.
  void control_write(std::uint16_t data);
  // Out of line, so that the writes between pixels stay short.
  [[gnu::noinline]] void stream_pixel(std::uint16_t pixel);
  void serial_clock(std::uint8_t io);
  void serial_header_done();

  VirtualClock& clock_;
  SimLog& log_;
  Pins pins_;
  int busy_handle_;
  DisplayLink link_ = DisplayLink::kSerial;
  CommandEngine engine_;

  bool selected_ = false;
  bool in_reset_ = false;
  bool held_busy_ = false;
  bool busy_driven_ = false;
  Ticks busy_until_ = 0;
  VirtualClock::EventId busy_event_ = 0;

  Phase phase_ = Phase::kIdle;
  std::uint8_t command_ = 0;
  Ticks started_ = 0;
  std::array<std::uint8_t, 512> params_{};
  std::size_t param_count_ = 0;
  bool params_overflow_ = false;
  // 8080 8-bit stream: the high byte waiting for its low byte.
  bool have_high_byte_ = false;
  std::uint8_t high_byte_ = 0;
  // Reply being read (8080): a dummy cycle first, then the bytes.
  CommandEngine::Reply reply_;
  std::size_t reply_next_ = 0;
  bool dummy_pending_ = false;
  // Serial link: bits or nibbles of the byte or pixel being clocked in.
  unsigned serial_bits_ = 0;
  std::uint32_t serial_shift_ = 0;
  std::array<std::uint8_t, 4> header_{};
  unsigned header_count_ = 0;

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
