#pragma once
// SDIO host controller: power and card clock, the command path (CPSM), the data
// path (DPSM) with its 32-word FIFO and DMA requests, the status flags and the
// interrupt. Timing follows SDIO_CK from CLKCR and the bus width.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/clock_tree.h"
#include "sim/core/counters.h"
#include "sim/core/register_bank.h"
#include "sim/core/sim_log.h"
#include "sim/mcu/dma.h"
#include "sim/mcu/gpio.h"
#include "sim/mcu/nvic.h"
#include "sim/mcu/rcc.h"
#include "sim/mcu/sd_bus_card.h"

namespace qor::sim {

// The controller's signals on the board: CK, CMD, D0..D3 (pins of ports C and D).
struct SdioPins {
  GpioPort* ck_port;
  int ck_pin;
  GpioPort* cmd_port;
  int cmd_pin;
  GpioPort* data_port;
  std::array<int, 4> data_pins;
};

class SdioController : public BusDevice, public DmaRequester, public CounterSource, public EventOwner {
 public:
  SdioController(int irq, VirtualClock& clock, const ClockTree& tree, ClockGate gate, Nvic& nvic, SimLog& log,
                 SdioPins pins, DmaController& dma, int dma_channel);

  // Bus face.
  std::string_view name() const override { return "sdio"; }
  ReadResult read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  // The FIFO's head word without popping it; the data path as last brought up
  // to date (words due since then move at the next access, not at a debugger's look).
  std::uint32_t peek(std::uint32_t offset, unsigned size) const override;
  RegisterBank* registers() override { return &regs_; }
  // Power-on state: power off, the command and data paths idle, the FIFO empty; the card stays in the slot.
  void reset();
  // The command log of the test face is a record of the run, not state.
  void list_state(StateList& list);
  void on_clock_event(std::uint32_t kind, std::uint64_t arg) override;

  // DMA face.
  void dma_sync() override { sync(); }
  void dma_channel_changed() override;
  Ticks dma_next_transfer() const override;

  // Slot face: the card whose contacts touch the lines (nullptr: empty slot).
  void attach_card(SdBusCard* card);

  // Trace face: the observer sees every token on the bus (nullptr: none).
  void set_bus_observer(SdBusObserver* observer) {
    observer_ = observer;
    host_block_open_ = false;
  }

  // Test face.
  struct CommandRecord {
    Ticks time{};
    std::uint8_t index{};
    std::uint32_t argument{};
    bool answered{};
    SdResponse response;  // as the card sent it, when answered
  };
  const std::vector<CommandRecord>& commands() const { return commands_; }
  void clear_commands() { commands_.clear(); }
  std::uint64_t card_clock_hz() const;
  unsigned bus_width() const;
  std::uint64_t bytes_received() const { return bytes_received_; }
  std::uint64_t bytes_sent() const { return bytes_sent_; }
  std::uint64_t data_errors() const { return data_errors_; }
  Counters counters() const override {
    return {{"commands", commands_.size()},
            {"bytes_received", bytes_received_},
            {"bytes_sent", bytes_sent_},
            {"data_errors", data_errors_}};
  }

 private:
  enum class Dpsm : std::uint8_t { kIdle, kWaitR, kReceive, kWaitS, kSend, kBusy };
  struct Block {
    std::vector<std::uint8_t> bytes;
    bool crc_ok = true;
    bool width_ok = true;
    Ticks start = 0;     // start bit
    Ticks first = 0;     // first data bit, one clock after the start bit
    Ticks per_word = 0;  // ticks per 32 bits on the lines
    std::size_t words = 0;
    std::size_t done = 0;  // words moved between the lines and the FIFO

    void list_state(StateList& list) {
      list("bytes", bytes)("crc_ok", crc_ok)("width_ok", width_ok)("start", start)("first", first);
      list("per_word", per_word)("words", words)("done", done);
    }
  };
  enum Event : std::uint32_t {
    kCommandReachedCard,
    kCommandTimeout,
    kResponseEnd,
    kDataTimeout,
    kReceiveBlockEnd,
    kSendBlockEnd,
    kBusyEnd,
    kWordChange,
  };
  void response_end();
  void data_timeout();

  bool powered() const;
  bool clock_running() const;
  Ticks ck_period() const;
  bool lines_connected() const;
  bool data_lines_connected(unsigned width, bool& partial) const;

  void start_command();
  void command_reached_card();
  void command_done(std::uint32_t flag);

  void start_data();
  void stop_data();
  void abort_data(std::uint32_t error);
  void try_start_receive();
  void receive_block_end();
  void try_start_send();
  void send_block_end();
  void busy_end();
  void arm_data_timeout();
  void cancel_data_events();
  void report_host_block(bool complete, const SdWriteResult& answer);

  // Moves the words due by now between the lines, the FIFO and the DMA channel.
  void sync();
  void serve_dma();
  Ticks word_time(std::size_t word) const;
  Ticks next_word_change() const;
  Ticks next_change() const;
  bool fifo_full() const { return fifo_count_ == kFifoWords; }
  void fifo_push(std::uint32_t word);
  std::uint32_t fifo_pop();

  // Register hooks.
  std::uint32_t status(std::uint32_t static_flags) const;
  ReadResult status_read(std::uint32_t stored);
  ReadResult counter_read(std::uint32_t stored);
  std::uint32_t fifo_head(std::uint32_t stored) const;
  ReadResult fifo_read(std::uint32_t stored);
  void fifo_written(unsigned word, const RegisterWrite& write);
  void icr_written(const RegisterWrite& write);
  void power_written(const RegisterWrite& write);
  void clkcr_written(const RegisterWrite& write);
  void cmd_written(const RegisterWrite& write);
  void data_settings_written(const RegisterWrite& write);
  void dctrl_written(const RegisterWrite& write);
  void settings_written(const RegisterWrite& write);
  void set_flags(std::uint32_t flags);
  void update_irq();
  void update_pins();

  static constexpr std::size_t kFifoWords = 32;

  int irq_;
  VirtualClock& clock_;
  const ClockTree& tree_;
  ClockGate gate_;
  Nvic& nvic_;
  SimLog& log_;
  VirtualClock::OwnerId owner_id_;
  SdioPins pins_;
  DmaController& dma_;
  int dma_channel_;
  SdBusCard* card_ = nullptr;
  SdBusObserver* observer_ = nullptr;

  RegisterBank regs_;
  // Registers the paths update as they run, in the bank.
  std::uint32_t& respcmd_;
  std::uint32_t& dcount_;
  std::uint32_t& sta_static_;  // STA's static flags; the rest is computed
  std::uint32_t& fifocnt_;
  bool data_configured_ = false;  // DTIMER or DLEN written since the data path last started

  // Command path.
  bool cmd_active_ = false;
  VirtualClock::EventId cmd_event_ = 0;
  Ticks cmd_event_at_ = kNever;
  std::uint32_t cmd_index_ = 0;
  std::uint32_t cmd_argument_ = 0;
  std::uint32_t cmd_waitresp_ = 0;
  SdResponse response_;       // the card's response on its way to the controller
  Ticks cmd_idle_until_ = 0;  // the CPSM idles eight clocks after each command or response (NCC, NRC)

  // Data path.
  Dpsm dpsm_ = Dpsm::kIdle;
  bool read_direction_ = false;
  std::uint32_t block_size_ = 0;
  Block block_;
  VirtualClock::EventId data_event_ = 0;
  VirtualClock::EventId timeout_event_ = 0;
  VirtualClock::EventId word_event_ = 0;
  Ticks data_event_at_ = kNever;
  Ticks timeout_at_ = kNever;
  Ticks ready_for_data_ = 0;      // earliest start bit of the next block
  bool host_block_open_ = false;  // a block going out that the observer has not seen whole
  std::array<std::uint32_t, kFifoWords> fifo_{};
  std::size_t fifo_head_ = 0;
  std::size_t fifo_count_ = 0;

  std::vector<CommandRecord> commands_;
  std::uint64_t bytes_received_ = 0;
  std::uint64_t bytes_sent_ = 0;
  std::uint64_t data_errors_ = 0;
  bool pins_driven_ = false;
};

}  // namespace qor::sim
