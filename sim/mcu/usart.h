#pragma once
// USART in asynchronous mode: transmit and receive timing from BRR and PCLK,
// TXE, TC, RXNE and ORE as the hardware moves them, and the TX pin's idle level.

#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/clock_tree.h"
#include "sim/core/counters.h"
#include "sim/core/register_bank.h"
#include "sim/core/sim_log.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/nvic.h"
#include "sim/mcu/rcc.h"

namespace qor::sim {

class Usart : public BusDevice, public CounterSource, public EventOwner {
 public:
  using TransmitSink = std::function<void(std::uint8_t byte)>;

  Usart(std::string_view name, int irq, VirtualClock& clock, const ClockTree& tree, ClockGate gate, Nvic& nvic,
        GpioPort& tx_port, int tx_pin, SimLog& log);

  std::string_view name() const override { return name_; }
  ReadResult read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t peek(std::uint32_t offset, unsigned size) const override;
  RegisterBank* registers() override { return &regs_; }
  // Power-on state: disabled, the frames on the wire and bytes on their way in lost.
  void reset();
  void list_state(StateList& list);
  void on_clock_event(std::uint32_t kind, std::uint64_t arg) override;

  // Test face.
  void on_transmit(TransmitSink sink) { sink_ = std::move(sink); }
  // A byte arrives on RX; it lands in the data register one frame later.
  void receive(std::uint8_t byte);
  // A terminal sends `bytes` to RX at `baud`, 8N1, back to back after what it
  // sent before; each lands when its stop bit ends. A receiver set to a rate
  // too far from `baud` takes each frame with a framing error. Returns when
  // the last byte lands.
  Ticks send_to_receiver(std::string_view bytes, std::uint32_t baud);
  // Length of one frame at the current settings (start, data, parity, stop bits).
  Ticks frame_time() const;
  std::uint64_t bytes_sent() const { return bytes_sent_; }
  std::uint64_t overruns() const { return overruns_; }
  std::uint64_t bytes_received() const { return bytes_received_; }
  Counters counters() const override {
    return {{"bytes_sent", bytes_sent_}, {"bytes_received", bytes_received_}, {"overruns", overruns_}};
  }

 private:
  bool enabled() const;
  Ticks bit_time() const;
  void start_frame(std::uint16_t data, bool idle_frame);
  void frame_done();
  struct LineByte {
    std::uint8_t value;
    std::uint32_t baud;  // the sender's rate; 0: the receiver's own
    Ticks lands;         // when its stop bit ends, for a sender's byte

    void list_state(StateList& list) { list("value", value)("baud", baud)("lands", lands); }
  };
  enum Event : std::uint32_t { kFrameEnd, kByteLanded };
  void queue_byte(const LineByte& byte);
  void start_receive();
  void byte_landed();
  bool rate_matches(std::uint32_t baud) const;
  void update_irq_line();
  void update_tx_pin();
  ReadResult sr_read(std::uint32_t stored);
  std::uint32_t dr_value(std::uint32_t) const { return rdr_; }
  ReadResult dr_read(std::uint32_t stored);
  void dr_written(const RegisterWrite& write);
  void cr1_written(const RegisterWrite& write);
  void control_written(const RegisterWrite& write);

  std::string_view name_;
  int irq_;
  VirtualClock& clock_;
  const ClockTree& tree_;
  ClockGate gate_;
  Nvic& nvic_;
  GpioPort& tx_port_;
  int tx_pin_;
  SimLog& log_;
  VirtualClock::OwnerId owner_id_;
  RegisterBank regs_;
  TransmitSink sink_;

  bool shifting_ = false;       // a frame is on the wire
  bool shifting_idle_ = false;  // ... and it is the idle preamble after TE
  std::uint16_t shift_data_ = 0;
  bool tdr_full_ = false;
  std::uint16_t tdr_ = 0;
  Ticks frame_end_ = 0;
  VirtualClock::EventId frame_event_ = 0;
  VirtualClock::EventId receive_event_ = 0;
  bool sr_read_with_tc_ = false;  // first half of the TC clear sequence
  std::deque<LineByte> rx_line_;
  Ticks line_free_ = 0;  // when the terminal's last byte ends
  bool receiving_ = false;
  std::uint16_t rdr_ = 0;
  std::uint64_t bytes_sent_ = 0;
  std::uint64_t overruns_ = 0;
  std::uint64_t bytes_received_ = 0;  // frames the enabled receiver took in, overrun or not
};

}  // namespace qor::sim
