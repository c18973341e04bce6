#pragma once
// An I2C slave at the pin level: it watches SCL and SDA as the GPIO resolves
// them, detects start and stop, matches its address, acknowledges, and shifts
// read data out open-drain. Register chips sit behind it with an
// auto-incrementing register pointer of one or two address bytes; the pointer
// survives a stop, so a write of the address followed by a separate read works.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/state_list.h"
#include "sim/mcu/gpio.h"

namespace qor::sim {

// What the engine asks of the chip behind it.
class I2cRegisterChip {
 public:
  virtual ~I2cRegisterChip() = default;
  // Whether the chip answers at this 7-bit address now.
  virtual bool acknowledges(std::uint8_t address) const = 0;
  // The register's value as the next byte the chip sends.
  virtual std::uint8_t read_register(std::uint16_t reg) = 0;
  virtual void write_register(std::uint16_t reg, std::uint8_t value) = 0;
  // Whether a written data byte is acknowledged (all are, unless the chip says not).
  virtual bool accepts_write(std::uint16_t) const { return true; }
  // The register address of a write has been received.
  virtual void pointer_set(std::uint16_t) {}
  // A read of the chip has ended with a stop; the chip may change its
  // registers again (a controller's report buffer is released).
  virtual void transaction_ended() {}
};

// One transaction as the slave saw it, for tests and the log.
struct I2cTransaction {
  Ticks start = 0;
  std::uint8_t address_byte = 0;    // as on the wire, read bit included
  bool acknowledged = false;        // the address byte
  std::vector<std::uint8_t> bytes;  // written by the master, or sent by the slave
  bool ended_by_stop = false;       // false: a repeated start ended it
  bool operator==(const I2cTransaction&) const = default;
  void list_state(StateList& list) {
    list("start", start)("address_byte", address_byte)("acknowledged", acknowledged)("bytes", bytes);
    list("ended_by_stop", ended_by_stop);
  }
};

class I2cSlave {
 public:
  I2cSlave(std::string name, VirtualClock& clock, GpioPort& port, int scl, int sda, int register_bytes,
           I2cRegisterChip& chip);
  I2cSlave(const I2cSlave&) = delete;
  I2cSlave& operator=(const I2cSlave&) = delete;

  // Test face.
  void record_transactions(bool on) { recording_ = on; }
  const std::vector<I2cTransaction>& transactions() const { return log_; }
  // Also drops the transaction in progress: its remaining bytes go unrecorded.
  void clear_transactions() {
    log_.clear();
    in_record_ = false;
  }
  std::uint16_t pointer() const { return pointer_; }
  // Whether a read of this chip is under way: from the address byte of a read
  // transaction to its stop (a repeated start does not end it).
  bool being_read() const { return being_read_; }
  std::uint64_t transactions_seen() const { return transactions_seen_; }
  std::uint64_t bytes_read() const { return bytes_read_; }
  std::uint64_t bytes_written() const { return bytes_written_; }
  // Register address bytes, 1 or 2 (a chip that can switch, or a test slave).
  void set_register_bytes(int bytes) { register_bytes_ = bytes; }
  // Power-on state: idle, SDA released, the register pointer at 0.
  void reset();

  // The bus engine's phase, pointer and record (fields named i2c_*, to sit
  // beside the chip's own); its drives are the GPIO's state.
  void list_state(StateList& list);

 private:
  enum class State : std::uint8_t {
    kIdle,       // between transactions, or not addressed: waits for a start
    kReceive,    // shifting in the address or a written byte
    kAck,        // the ninth clock of a received byte, acknowledged
    kTransmit,   // shifting a byte out
    kMasterAck,  // the ninth clock of a sent byte: the master's ACK or NACK
  };

  void on_scl(bool level);
  void on_sda(bool level);
  void received_byte();
  void load_byte();
  void set_sda(bool low);
  void start_condition();
  void stop_condition();
  void end_record(bool by_stop);

  std::string name_;
  VirtualClock& clock_;
  GpioPort& port_;
  int scl_;
  int sda_;
  int handle_scl_;
  int handle_sda_;
  int register_bytes_;
  I2cRegisterChip& chip_;

  State state_ = State::kIdle;
  bool scl_level_ = true;
  bool driving_low_ = false;
  bool changing_sda_ = false;
  bool address_phase_ = false;
  bool being_read_ = false;
  bool reading_ = false;
  bool master_acked_ = false;
  int bits_ = 0;
  std::uint8_t shift_ = 0;
  int pointer_bytes_seen_ = 0;
  std::uint16_t pointer_ = 0;

  bool recording_ = false;
  bool in_record_ = false;
  std::vector<I2cTransaction> log_;
  std::uint64_t transactions_seen_ = 0;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t bytes_written_ = 0;
};

}  // namespace qor::sim
