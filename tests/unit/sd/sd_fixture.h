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
