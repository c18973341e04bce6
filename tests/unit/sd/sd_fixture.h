#pragma once
// A fresh board with the firmware's console and time base running, and a card in the slot.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BSP/time/time.h"
#include "BSP/uart/uart.h"
#include "Driver/sdio/bsp_sdio_sdcard.h"
#include "support/card_slot.h"
#include "support/firmware_board.h"

#include <ostream>

inline void PrintTo(SD_Error error, std::ostream* out) { *out << "SD_Error " << static_cast<int>(error); }
inline void PrintTo(SDTransferState state, std::ostream* out) { *out << "SDTransferState " << static_cast<int>(state); }

namespace qor::test {

// The next `count` data blocks the card sends carry a broken CRC16.
inline void break_data_blocks(sim::SdCard& card, unsigned count) {
  for (unsigned n = 0; n < count; ++n) card.inject_data_crc_error(n);
}

// Watches the bus for commands that reach a card not yet selected (idle,
// ready, identification, stand-by) faster than the 400 kHz that such a card
// is only required to take.
class IdentificationClockWatch : public sim::SdBusObserver {
 public:
  explicit IdentificationClockWatch(sim::QorBoard& board) : board_(board) { board.sdio().set_bus_observer(this); }
  ~IdentificationClockWatch() override { board_.sdio().set_bus_observer(nullptr); }
  IdentificationClockWatch(const IdentificationClockWatch&) = delete;
  IdentificationClockWatch& operator=(const IdentificationClockWatch&) = delete;

  // "CMDn at HHH Hz in state S" for each such command so far.
  const std::vector<std::string>& too_fast() const { return too_fast_; }
  // Commands that reached a card so far.
  std::size_t commands() const { return commands_; }

  void host_command(sim::Ticks, sim::Ticks clock, std::uint8_t index, std::uint32_t) override {
    const sim::SdCard* card = board_.sd_card();
    if (card == nullptr) return;
    ++commands_;
    using State = sim::SdCard::State;
    const State state = card->state();
    const bool unselected =
        state == State::kIdle || state == State::kReady || state == State::kIdent || state == State::kStby;
    if (unselected && clock < sim::period_of(kIdentificationMaxHz)) {
      too_fast_.push_back("CMD" + std::to_string(index) + " at " + std::to_string(sim::kTicksPerSecond / clock) +
                          " Hz in state " + std::to_string(static_cast<int>(state)));
    }
  }
  void card_response(sim::Ticks, sim::Ticks, const sim::SdResponse&) override {}
  void card_block(sim::Ticks, sim::Ticks, const sim::SdReadBlock&) override {}
  void host_block_begins(sim::Ticks) override {}
  void host_block(sim::Ticks, sim::Ticks, unsigned, const std::vector<std::uint8_t>&, bool,
                  const sim::SdWriteResult&) override {}

 private:
  static constexpr std::uint64_t kIdentificationMaxHz = 400'000;
  sim::QorBoard& board_;
  std::vector<std::string> too_fast_;
  std::size_t commands_ = 0;
};

class SdBoard {
 public:
  SdBoard() {
    fw_.firmware([] {
      SystemInit();
      USART_Config();
      TIM2_Init();
    });
  }

  FirmwareBoard& fw() { return fw_; }
  sim::QorBoard& board() { return fw_.board(); }

  // A card over an in-memory image of `size` bytes (reads of unwritten blocks give zeros).
  sim::SdCard* insert(sim::SdCardType type, std::uint64_t size) {
    return insert(sim::SdCardImage::in_memory(size), type);
  }
  sim::SdCard* insert(std::unique_ptr<sim::SdCardImage> image, sim::SdCardType type) {
    return insert_card(board(), std::move(image), type);
  }

  // Runs firmware code; a simulation stop inside fails the test.
  template <typename Body>
  void run(Body body) {
    const std::string stop = fw_.firmware(body);
    EXPECT_EQ(stop, "");
  }

  SD_Error init() {
    SD_Error result = SD_ERROR;
    run([&] { result = SD_Init(); });
    return result;
  }

  // Command indexes the controller sent since the last call.
  std::vector<int> take_commands() {
    std::vector<int> indexes;
    for (const auto& record : board().sdio().commands()) indexes.push_back(record.index);
    board().sdio().clear_commands();
    return indexes;
  }
  std::vector<std::uint32_t> take_arguments(int index) {
    std::vector<std::uint32_t> arguments;
    for (const auto& record : board().sdio().commands()) {
      if (record.index == index) arguments.push_back(record.argument);
    }
    return arguments;
  }

 private:
  FirmwareBoard fw_;
};

}  // namespace qor::test
