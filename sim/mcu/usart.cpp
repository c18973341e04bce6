/*
 * Models a serial port at the level of whole frames, with one clock event for the frame going out
 * and one for the byte coming in. A DR write fills the shift register or waits in tdr_; at the
 * frame's end frame_done hands the byte to sink_ and starts the waiting one. Incoming bytes queue
 * in rx_line_ and land one at a time in rdr_. Both directions report through the SR flags, and
 * update_irq_line must run after each change to them or to the enable bits.
 */
#include "sim/mcu/usart.h"

#include <algorithm>

namespace qor::sim {
namespace {

constexpr std::uint32_t kSr = 0x00, kDr = 0x04, kBrr = 0x08, kCr1 = 0x0C, kCr2 = 0x10, kCr3 = 0x14, kGtpr = 0x18;
// SR
constexpr Field kPe{"PE", 0}, kFe{"FE", 1}, kNe{"NE", 2}, kOre{"ORE", 3}, kIdle{"IDLE", 4}, kRxne{"RXNE", 5},
    kTc{"TC", 6}, kTxe{"TXE", 7}, kLbd{"LBD", 8}, kCts{"CTS", 9};
// CR1
constexpr Field kRe{"RE", 2}, kTe{"TE", 3}, kIdleie{"IDLEIE", 4}, kRxneie{"RXNEIE", 5}, kTcie{"TCIE", 6},
    kTxeie{"TXEIE", 7}, kM{"M", 12}, kUe{"UE", 13};
constexpr Field kStop{"STOP", 12, 2};  // CR2
constexpr Field kData{"DR", 0, 9};
constexpr std::uint16_t kIdleFrame = 0x1FF;

// A terminal's frame: start bit, eight data bits, one stop bit.
constexpr Ticks kTerminalFrameBits = 10;
// How far the receiver's bit time may be from the sender's and still frame each byte.
constexpr std::uint64_t kRateTolerancePerMille = 40;

// Stop bits in half bits, by CR2.STOP: 1, 0.5, 2, 1.5.
constexpr unsigned kStopHalfBits[4] = {2, 1, 4, 3};

}  // namespace

Usart::Usart(std::string_view name, int irq, VirtualClock& clock, const ClockTree& tree, ClockGate gate, Nvic& nvic,
             GpioPort& tx_port, int tx_pin, SimLog& log)
    : name_(name),
      irq_(irq),
      clock_(clock),
      tree_(tree),
      gate_(gate),
      nvic_(nvic),
      tx_port_(tx_port),
      tx_pin_(tx_pin),
      log_(log),
      owner_id_(clock.add_owner(name, *this)),
      regs_(this, kNever,
            {
                {.offset = kSr,
                 .name = "SR",
                 .reset = mask_of(kTxe, kTc),
                 .writable = 0,
                 .clear_on_zero = mask_of(kRxne, kTc, kLbd, kCts),
                 .read = read_hook<&Usart::sr_read>(),
                 .write = write_hook<&Usart::control_written>()},
                {.offset = kDr,
                 .name = "DR",
                 .writable = 0,
                 .peek = peek_hook<&Usart::dr_value>(),
                 .read = read_hook<&Usart::dr_read>(),
                 .write = write_hook<&Usart::dr_written>()},
                {.offset = kBrr, .name = "BRR", .writable = 0xFFFF, .write = write_hook<&Usart::control_written>()},
                {.offset = kCr1, .name = "CR1", .writable = 0x3FFF, .write = write_hook<&Usart::cr1_written>()},
                {.offset = kCr2, .name = "CR2", .writable = 0x7F7F, .write = write_hook<&Usart::control_written>()},
                {.offset = kCr3, .name = "CR3", .writable = 0x07FF, .write = write_hook<&Usart::control_written>()},
                {.offset = kGtpr, .name = "GTPR", .writable = 0xFFFF, .write = write_hook<&Usart::control_written>()},
            }) {}

bool Usart::enabled() const { return gate_.on() && kUe.in(regs_.at(kCr1)); }

// Counts in half bits so that 0.5 and 1.5 stop bits stay whole numbers. Eight data bits and one
// stop bit give 2 * 9 + 2 = 20 halves, or 10 bit times; nine data bits with 1.5 stop bits give 23,
// or 11.5.
Ticks Usart::frame_time() const {
  const std::uint32_t cr1 = regs_.at(kCr1);
  const unsigned data_bits = kM.in(cr1) ? 9 : 8;  // parity, when on, replaces the top data bit
  const unsigned half_bits = 2 * (1 + data_bits) + kStopHalfBits[kStop.get(regs_.at(kCr2))];
  return bit_time() * half_bits / 2;
}

Ticks Usart::bit_time() const {
  // One bit lasts BRR cycles of PCLK (baud = f_PCLK / (16 x USARTDIV) = f_PCLK / BRR).
  const std::uint64_t brr = regs_.at(kBrr) == 0 ? 1 : regs_.at(kBrr);
  return brr * (name_ == "usart1" ? tree_.pclk2_period() : tree_.pclk1_period());
}

ReadResult Usart::read(std::uint32_t offset, unsigned) {
  if (!gate_.on()) return {0, 0};
  return regs_.read(offset);
}

ReadResult Usart::sr_read(std::uint32_t stored) {
  // Remembers whether this latest read showed TC; dr_written uses the answer once and drops it.
  sr_read_with_tc_ = kTc.in(stored);
  // TXE and TC move at the end of the frame on the wire.
  return {stored, shifting_ ? frame_end_ : Ticks{0}};
}

ReadResult Usart::dr_read(std::uint32_t) {
  // Reading DR clears RXNE, and after an SR read the error flags.
  regs_.at(kSr) &= ~mask_of(kRxne, kOre, kFe, kNe, kPe, kIdle);
  // Dropping RXNE and ORE may end the interrupt request.
  update_irq_line();
  // rdr_ is not cleared, so reading again before another byte lands returns the same value.
  return {rdr_, 0};
}

std::uint32_t Usart::peek(std::uint32_t offset, unsigned) const { return gate_.on() ? regs_.peek(offset) : 0; }

void Usart::reset() {
  for (VirtualClock::EventId* event : {&frame_event_, &receive_event_}) {
    // Pending events have to go before the queue is cleared: byte_landed takes the front of
    // rx_line_ without checking that there is one.
    if (*event != 0) clock_.cancel(*event);
    *event = 0;
  }
  regs_.reset();
  // receiving_ must be cleared along with its event, or queue_byte would wait for a landing that
  // no longer comes.
  shifting_ = shifting_idle_ = tdr_full_ = sr_read_with_tc_ = receiving_ = false;
  shift_data_ = tdr_ = rdr_ = 0;
  rx_line_.clear();
  update_tx_pin();
  update_irq_line();
}

void Usart::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  if (gate_.on()) regs_.write(offset, value);
}

void Usart::dr_written(const RegisterWrite& write) {
  std::uint32_t& sr = regs_.at(kSr);
  if (sr_read_with_tc_) sr &= ~kTc.mask();  // SR read, then DR write: the documented TC clear
  sr_read_with_tc_ = false;
  // Nothing is kept for later: enabling the transmitter afterwards does not send this byte.
  if (!enabled() || !kTe.in(regs_.at(kCr1))) {
    log_.warn(name_, "data written while the transmitter is off: the byte is lost");
    return;
  }
  sr &= ~kTc.mask();
  const auto data = static_cast<std::uint16_t>(kData.get(write.written));
  if (!shifting_) {
    start_frame(data, false);  // straight into the shift register: TXE stays set
  } else {
    // Also taken while the idle frame is on the wire. There is one waiting place, so a further
    // write before the frame ends replaces this data.
    tdr_ = data;
    tdr_full_ = true;
    sr &= ~kTxe.mask();
  }
  update_irq_line();
}

void Usart::cr1_written(const RegisterWrite& write) {
  // The transmitter counts as on only with both TE and UE set, so setting either one last triggers
  // the idle frame.
  const bool te_on = kTe.in(write.new_value) && kUe.in(write.new_value);
  const bool was_on = kTe.in(write.old_value) && kUe.in(write.old_value);
  // Enabling the transmitter first sends one idle frame.
  if (te_on && !was_on && !shifting_) start_frame(kIdleFrame, true);
  update_tx_pin();
  update_irq_line();
}

void Usart::control_written(const RegisterWrite&) { update_irq_line(); }

void Usart::start_frame(std::uint16_t data, bool idle_frame) {
  shifting_ = true;
  shifting_idle_ = idle_frame;
  shift_data_ = data;
  // The length is fixed when the frame starts; a change to BRR, M or STOP during it applies from
  // the next frame.
  frame_end_ = clock_.now() + frame_time();
  frame_event_ = clock_.schedule_at(frame_end_, owner_id_, kFrameEnd);
}

void Usart::on_clock_event(std::uint32_t kind, std::uint64_t) {
  if (kind == kFrameEnd) {
    // Each id is cleared before its handler, which may schedule the next event and store a new id
    // there.
    frame_event_ = 0;
    frame_done();
  } else {
    receive_event_ = 0;
    byte_landed();
  }
}

void Usart::list_state(StateList& list) {
  regs_.list_state(list);
  list("shifting", shifting_)("shifting_idle", shifting_idle_)("shift_data", shift_data_)("tdr_full", tdr_full_);
  list("tdr", tdr_)("frame_end", frame_end_)("frame_event", frame_event_)("receive_event", receive_event_);
  list("sr_read_with_tc", sr_read_with_tc_)("rx_line", rx_line_)("line_free", line_free_)("receiving", receiving_);
  list("rdr", rdr_)("bytes_sent", bytes_sent_)("overruns", overruns_)("bytes_received", bytes_received_);
}

void Usart::frame_done() {
  std::uint32_t& sr = regs_.at(kSr);
  if (!shifting_idle_) {
    ++bytes_sent_;
    // The sink receives the low eight bits; the ninth bit of a 9-bit word is not passed on.
    if (sink_) sink_(static_cast<std::uint8_t>(shift_data_));
  }
  shifting_ = false;
  if (tdr_full_) {
    tdr_full_ = false;
    // Moving tdr_ to the shift register frees it, so TXE rises while TC stays down. The next frame
    // starts at the very end of this one, without a gap; TC rises only when nothing waits.
    sr |= kTxe.mask();
    start_frame(tdr_, false);
  } else {
    sr |= kTc.mask();
  }
  update_irq_line();
}

// A baud of 0 marks a byte sent at the receiver's own rate: it takes one frame_time() and is not
// checked for a rate mismatch.
void Usart::receive(std::uint8_t byte) { queue_byte({byte, 0, 0}); }

// Gives each byte its landing time at the sender's rate, whatever BRR says. line_free_ carries
// over between calls, so a second string follows the first instead of overlapping it. The result
// is the landing time of the last byte; `baud` must not be 0.
Ticks Usart::send_to_receiver(std::string_view bytes, std::uint32_t baud) {
  const Ticks frame = kTerminalFrameBits * kTicksPerSecond / baud;
  line_free_ = std::max(line_free_, clock_.now());
  for (const char byte : bytes) {
    line_free_ += frame;
    queue_byte({static_cast<std::uint8_t>(byte), baud, line_free_});
  }
  return line_free_;
}

// Only the front byte has an event; byte_landed starts the following one.
void Usart::queue_byte(const LineByte& byte) {
  rx_line_.push_back(byte);
  if (!receiving_) start_receive();
}

void Usart::start_receive() {
  receiving_ = true;
  const LineByte& next = rx_line_.front();
  // Needs a non-empty queue. A timed byte whose moment passed while an earlier one held the line
  // lands now, not in the past.
  receive_event_ = next.baud == 0 ? clock_.schedule_in(frame_time(), owner_id_, kByteLanded)
                                  : clock_.schedule_at(std::max(next.lands, clock_.now()), owner_id_, kByteLanded);
}

bool Usart::rate_matches(std::uint32_t baud) const {
  // The receiver samples each bit in its middle, 16 times oversampled: over a
  // ten-bit frame it follows a sender whose rate is within a few per cent.
  const Ticks receiver_bit = bit_time();
  const Ticks sender_bit = kTicksPerSecond / baud;
  const Ticks difference = receiver_bit > sender_bit ? receiver_bit - sender_bit : sender_bit - receiver_bit;
  // The limit is 4 per cent of the sender's bit: against 1000 ticks a receiver bit of 1040 still
  // passes and 1041 fails.
  return difference * 1000 <= sender_bit * kRateTolerancePerMille;
}

void Usart::byte_landed() {
  std::uint32_t& sr = regs_.at(kSr);
  // Copied, because the queue entry is gone after the pop.
  const LineByte byte = rx_line_.front();
  rx_line_.pop_front();
  // With the receiver off the byte is lost, but it has still used its time on the line and the
  // queue moves on.
  if (enabled() && kRe.in(regs_.at(kCr1))) {
    // Counts bytes that end in an overrun too, not just those stored in rdr_.
    ++bytes_received_;
    if (kRxne.in(sr)) {
      sr |= kOre.mask();  // the data register keeps the old byte
      ++overruns_;
    } else {
      rdr_ = byte.value;
      sr |= kRxne.mask();
      // A byte at the wrong rate is still stored with RXNE set; FE only marks it.
      if (byte.baud != 0 && !rate_matches(byte.baud)) sr |= kFe.mask();
    }
  }
  receiving_ = false;
  if (!rx_line_.empty()) start_receive();
  update_irq_line();
}

void Usart::update_irq_line() {
  const std::uint32_t sr = regs_.at(kSr);
  const std::uint32_t cr1 = regs_.at(kCr1);
  // RXNEIE covers ORE as well as RXNE. FE, NE and PE raise no request of their own here.
  const bool request = (kTxeie.in(cr1) && kTxe.in(sr)) || (kTcie.in(cr1) && kTc.in(sr)) ||
                       (kRxneie.in(cr1) && (kRxne.in(sr) || kOre.in(sr))) || (kIdleie.in(cr1) && kIdle.in(sr));
  // The line follows the flags as a level, and clearing UE or the clock gate lowers it whatever
  // they say.
  nvic_.set_line(irq_, request && enabled());
}

void Usart::update_tx_pin() {
  // The line idles high while the transmitter is on.
  if (enabled() && kTe.in(regs_.at(kCr1))) {
    tx_port_.set_alternate(tx_pin_, true);
  } else {
    tx_port_.release_alternate(tx_pin_);
  }
}

}  // namespace qor::sim
