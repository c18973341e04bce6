#include "sim/mcu/usart.h"

namespace qor::sim {
namespace {

constexpr std::uint32_t kSr = 0x00, kDr = 0x04, kBrr = 0x08, kCr1 = 0x0C, kCr2 = 0x10, kCr3 = 0x14, kGtpr = 0x18;
constexpr std::uint32_t kPe = 1u << 0, kFe = 1u << 1, kNe = 1u << 2, kOre = 1u << 3, kIdle = 1u << 4,
                        kRxne = 1u << 5, kTc = 1u << 6, kTxe = 1u << 7;
constexpr std::uint32_t kRe = 1u << 2, kTe = 1u << 3, kIdleie = 1u << 4, kRxneie = 1u << 5, kTcie = 1u << 6,
                        kTxeie = 1u << 7, kM = 1u << 12, kUe = 1u << 13;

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
      regs_({
          {kSr, "SR", kTxe | kTc, 0, 0, kRxne | kTc | (1u << 8) | (1u << 9)},
          {kDr, "DR", 0, 0},
          {kBrr, "BRR", 0, 0xFFFF},
          {kCr1, "CR1", 0, 0x3FFF},
          {kCr2, "CR2", 0, 0x7F7F},
          {kCr3, "CR3", 0, 0x07FF},
          {kGtpr, "GTPR", 0, 0xFFFF},
      }) {}

bool Usart::enabled() const { return gate_.on() && (regs_.at(kCr1) & kUe) != 0; }

Ticks Usart::frame_time() const {
  // One bit lasts BRR cycles of PCLK (baud = f_PCLK / (16 x USARTDIV) = f_PCLK / BRR).
  const std::uint32_t cr1 = regs_.at(kCr1);
  const unsigned data_bits = (cr1 & kM) ? 9 : 8;  // parity, when on, replaces the top data bit
  const unsigned half_bits = 2 * (1 + data_bits) + kStopHalfBits[(regs_.at(kCr2) >> 12) & 3u];
  const std::uint64_t brr = regs_.at(kBrr) == 0 ? 1 : regs_.at(kBrr);
  const Ticks pclk = name_ == "usart1" ? tree_.pclk2_period() : tree_.pclk1_period();
  return brr * pclk * half_bits / 2;
}

ReadResult Usart::read(std::uint32_t offset, unsigned) {
  if (!gate_.on()) return {0, 0};
  offset &= ~3u;
  std::uint32_t& sr = regs_.at(kSr);
  if (offset == kSr) {
    sr_read_with_tc_ = (sr & kTc) != 0;
    // TXE and TC move at the end of the frame on the wire.
    return {sr, shifting_ ? frame_end_ : Ticks{0}};
  }
  if (offset == kDr) {
    // Reading DR clears RXNE, and after an SR read the error flags.
    sr &= ~(kRxne | kOre | kFe | kNe | kPe | kIdle);
    update_irq_line();
    return {rdr_, 0};
  }
  return {Usart::peek(offset, 4), kNever};
}

std::uint32_t Usart::peek(std::uint32_t offset, unsigned) const {
  if (!gate_.on()) return 0;
  offset &= ~3u;
  if (offset == kDr) return rdr_;
  const int index = regs_.find(offset);
  return index < 0 ? 0u : regs_.value(index);
}

void Usart::reset() {
  for (VirtualClock::EventId* event : {&frame_event_, &receive_event_}) {
    if (*event != 0) clock_.cancel(*event);
    *event = 0;
  }
  regs_.reset();
  shifting_ = shifting_idle_ = tdr_full_ = sr_read_with_tc_ = receiving_ = false;
  shift_data_ = tdr_ = rdr_ = 0;
  rx_line_.clear();
  update_tx_pin();
  update_irq_line();
}

void Usart::write(std::uint32_t offset, std::uint32_t value, unsigned) {
  if (!gate_.on()) return;
  offset &= ~3u;
  std::uint32_t& sr = regs_.at(kSr);
  if (offset == kDr) {
    if (sr_read_with_tc_) sr &= ~kTc;  // SR read, then DR write: the documented TC clear
    sr_read_with_tc_ = false;
    if (!enabled() || (regs_.at(kCr1) & kTe) == 0) {
      log_.warn(name_, "data written while the transmitter is off: the byte is lost");
      return;
    }
    sr &= ~kTc;
    const std::uint16_t data = static_cast<std::uint16_t>(value & 0x1FFu);
    if (!shifting_) {
      start_frame(data, false);  // straight into the shift register: TXE stays set
    } else {
      tdr_ = data;
      tdr_full_ = true;
      sr &= ~kTxe;
    }
    update_irq_line();
    return;
  }
  const int index = regs_.find(offset);
  if (index < 0) return;
  const std::uint32_t old_cr1 = regs_.at(kCr1);
  regs_.write(index, value);
  if (offset == kCr1) {
    const std::uint32_t cr1 = regs_.at(kCr1);
    const bool te_on = (cr1 & kTe) && (cr1 & kUe);
    const bool was_on = (old_cr1 & kTe) && (old_cr1 & kUe);
    // Enabling the transmitter first sends one idle frame.
    if (te_on && !was_on && !shifting_) start_frame(0x1FF, true);
    update_tx_pin();
  }
  update_irq_line();
}

void Usart::start_frame(std::uint16_t data, bool idle_frame) {
  shifting_ = true;
  shifting_idle_ = idle_frame;
  shift_data_ = data;
  frame_end_ = clock_.now() + frame_time();
  frame_event_ = clock_.schedule_at(frame_end_, [this] {
    frame_event_ = 0;
    frame_done();
  });
}

void Usart::frame_done() {
  std::uint32_t& sr = regs_.at(kSr);
  if (!shifting_idle_) {
    ++bytes_sent_;
    if (sink_) sink_(static_cast<std::uint8_t>(shift_data_));
  }
  shifting_ = false;
  if (tdr_full_) {
    tdr_full_ = false;
    sr |= kTxe;
    start_frame(tdr_, false);
  } else {
    sr |= kTc;
  }
  update_irq_line();
}

void Usart::receive(std::uint8_t byte) {
  rx_line_.push_back(byte);
  if (!receiving_) start_receive();
}

void Usart::start_receive() {
  receiving_ = true;
  receive_event_ = clock_.schedule_in(frame_time(), [this] {
    receive_event_ = 0;
    std::uint32_t& sr = regs_.at(kSr);
    const std::uint8_t byte = rx_line_.front();
    rx_line_.pop_front();
    if (enabled() && (regs_.at(kCr1) & kRe)) {
      if (sr & kRxne) {
        sr |= kOre;  // the data register keeps the old byte
        ++overruns_;
      } else {
        rdr_ = byte;
        sr |= kRxne;
      }
    }
    receiving_ = false;
    if (!rx_line_.empty()) start_receive();
    update_irq_line();
  });
}

void Usart::update_irq_line() {
  const std::uint32_t sr = regs_.at(kSr);
  const std::uint32_t cr1 = regs_.at(kCr1);
  const bool request = ((cr1 & kTxeie) && (sr & kTxe)) || ((cr1 & kTcie) && (sr & kTc)) ||
                       ((cr1 & kRxneie) && (sr & (kRxne | kOre))) || ((cr1 & kIdleie) && (sr & kIdle));
  nvic_.set_line(irq_, request && enabled());
}

void Usart::update_tx_pin() {
  // The line idles high while the transmitter is on.
  if (enabled() && (regs_.at(kCr1) & kTe)) {
    tx_port_.set_alternate(tx_pin_, true);
  } else {
    tx_port_.release_alternate(tx_pin_);
  }
}

}  // namespace qor::sim
