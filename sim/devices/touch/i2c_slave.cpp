/*
 * Decodes I2C from pin edges and turns it into register reads and writes on the chip behind it. An
 * SDA change while SCL is high is a start or a stop; otherwise on_scl() moves the state machine,
 * sampling on rising edges and changing state on falling ones. A received byte goes through
 * received_byte() as address, register pointer or data, and load_byte() fetches each byte to send.
 * Both step the same pointer, which a start or stop leaves alone.
 */
#include "sim/devices/touch/i2c_slave.h"

namespace qor::sim {

I2cSlave::I2cSlave(std::string name, VirtualClock& clock, GpioPort& port, int scl, int sda, int register_bytes,
                   I2cRegisterChip& chip)
    : name_(std::move(name)),
      clock_(clock),
      port_(port),
      scl_(scl),
      sda_(sda),
      handle_scl_(port.attach(scl, name_, true)),
      handle_sda_(port.attach(sda, name_, true)),
      register_bytes_(register_bytes),
      chip_(chip) {
  (void)handle_scl_;  // the slave never drives SCL: no clock stretching
  // The level must be known before the first SDA edge, as on_sda() uses it to tell a start or stop
  // from a data change.
  scl_level_ = port_.level(scl_);
  port_.on_change(scl_, PinListener::to<&I2cSlave::on_scl>(*this));
  port_.on_change(sda_, PinListener::to<&I2cSlave::on_sda>(*this));
}

// Returns the bus engine to idle; the log, the counters and the pointer width stay as they are.
void I2cSlave::reset() {
  if (in_record_) end_record(false);
  set_sda(false);
  state_ = State::kIdle;
  scl_level_ = port_.level(scl_);
  address_phase_ = reading_ = master_acked_ = being_read_ = false;
  bits_ = 0;
  shift_ = 0;
  pointer_bytes_seen_ = 0;
  pointer_ = 0;
}

void I2cSlave::list_state(StateList& list) {
  list("i2c_state", state_)("i2c_scl_level", scl_level_)("i2c_driving_low", driving_low_);
  list("i2c_address_phase", address_phase_)("i2c_being_read", being_read_)("i2c_reading", reading_);
  list("i2c_master_acked", master_acked_)("i2c_bits", bits_)("i2c_shift", shift_);
  list("i2c_pointer_bytes_seen", pointer_bytes_seen_)("i2c_pointer", pointer_)("i2c_register_bytes", register_bytes_);
  list("i2c_recording", recording_)("i2c_in_record", in_record_)("i2c_transactions", log_);
  list("i2c_transactions_seen", transactions_seen_)("i2c_bytes_read", bytes_read_)("i2c_bytes_written", bytes_written_);
}

void I2cSlave::set_sda(bool low) {
  if (low == driving_low_) return;
  driving_low_ = low;
  // The ACK is pulled low while SCL is high, which on_sda() would otherwise take for a start
  // condition.
  changing_sda_ = true;
  port_.drive(sda_, handle_sda_, low ? Drive::kOpenDrainLow : Drive::kNone);
  changing_sda_ = false;
}

void I2cSlave::on_sda(bool level) {
  // Only the master changes SDA while SCL is high: that is a start or a stop.
  if (changing_sda_ || !scl_level_) return;
  if (level) {
    stop_condition();
  } else {
    start_condition();
  }
}

void I2cSlave::start_condition() {
  if (in_record_) end_record(false);
  // A repeated start may come in the middle of any state, so SDA is let go and the bit count
  // begins anew.
  set_sda(false);
  state_ = State::kReceive;
  address_phase_ = true;
  bits_ = 0;
  shift_ = 0;
  ++transactions_seen_;
  if (recording_) {
    log_.push_back(I2cTransaction{clock_.now(), 0, false, {}, false});
    in_record_ = true;
  }
}

void I2cSlave::stop_condition() {
  if (in_record_) end_record(true);
  set_sda(false);
  state_ = State::kIdle;
  if (being_read_) {
    being_read_ = false;
    chip_.transaction_ended();
  }
}

void I2cSlave::end_record(bool by_stop) {
  log_.back().ended_by_stop = by_stop;
  in_record_ = false;
}

void I2cSlave::on_scl(bool level) {
  scl_level_ = level;
  if (level) {
    switch (state_) {
      case State::kReceive:
        shift_ = static_cast<std::uint8_t>(shift_ << 1 | (port_.level(sda_) ? 1 : 0));
        ++bits_;
        break;
      case State::kAck:
        // The master has turned SDA into an input by now; pulling it earlier,
        // while it may still drive the last bit high, would short the line.
        set_sda(true);
        break;
      case State::kMasterAck:
        master_acked_ = !port_.level(sda_);
        break;
      case State::kIdle:
      case State::kTransmit:
        break;
    }
    return;
  }

  switch (state_) {
    case State::kReceive:
      // Acting on the falling edge leaves the eighth bit its full clock; the ACK goes out on the
      // next rising edge.
      if (bits_ == 8) received_byte();
      break;
    case State::kAck:
      set_sda(false);
      bits_ = 0;
      shift_ = 0;
      if (reading_) {
        load_byte();
      } else {
        state_ = State::kReceive;
      }
      break;
    case State::kTransmit:
      if (++bits_ == 8) {
        set_sda(false);  // the master's ACK bit
        state_ = State::kMasterAck;
      } else {
        // Bit 7 is already out from load_byte(), so after the first clock bits_ is 1 and bit 6
        // follows. For 0xA5 that bit is 0 and SDA is pulled low.
        set_sda(((shift_ >> (7 - bits_)) & 1u) == 0);
      }
      break;
    case State::kMasterAck:
      if (master_acked_) {
        load_byte();
      } else {
        state_ = State::kIdle;  // a NACK ends the read; the stop follows
      }
      break;
    case State::kIdle:
      break;
  }
}

void I2cSlave::received_byte() {
  const std::uint8_t byte = shift_;
  if (address_phase_) {
    address_phase_ = false;
    if (in_record_) log_.back().address_byte = byte;
    if (!chip_.acknowledges(static_cast<std::uint8_t>(byte >> 1))) {
      // With no ACK given, SDA stays high, which the master reads as a NACK; the rest is ignored
      // until the next start.
      state_ = State::kIdle;
      return;
    }
    if (in_record_) log_.back().acknowledged = true;
    reading_ = (byte & 1u) != 0;
    being_read_ = reading_;
    pointer_bytes_seen_ = 0;
    state_ = State::kAck;
    return;
  }
  if (in_record_) log_.back().bytes.push_back(byte);
  if (pointer_bytes_seen_ < register_bytes_) {
    // With two bytes the old pointer is shifted out: 0x1234 becomes 0x3481 after 0x81, and 0x814E
    // after 0x4E.
    pointer_ = static_cast<std::uint16_t>(register_bytes_ == 1 ? byte : (pointer_ << 8 | byte));
    if (++pointer_bytes_seen_ == register_bytes_) chip_.pointer_set(pointer_);
    state_ = State::kAck;
    return;
  }
  if (!chip_.accepts_write(pointer_)) {
    // A refused byte gets no ACK, and the pointer stays on its register.
    state_ = State::kIdle;
    return;
  }
  chip_.write_register(pointer_, byte);
  ++bytes_written_;
  pointer_ = static_cast<std::uint16_t>(register_bytes_ == 1 ? (pointer_ + 1) & 0xFF : pointer_ + 1);
  state_ = State::kAck;
}

void I2cSlave::load_byte() {
  shift_ = chip_.read_register(pointer_);
  // Steps on as soon as the byte is fetched, whether or not the master takes another. One-byte
  // pointers wrap from 0xFF to 0x00.
  pointer_ = static_cast<std::uint16_t>(register_bytes_ == 1 ? (pointer_ + 1) & 0xFF : pointer_ + 1);
  ++bytes_read_;
  if (in_record_) log_.back().bytes.push_back(shift_);
  bits_ = 0;
  state_ = State::kTransmit;
  // SCL is low here, so the first bit is on the line before the next rising edge.
  set_sda((shift_ & 0x80u) == 0);
}

}  // namespace qor::sim
