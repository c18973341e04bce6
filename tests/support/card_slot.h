#pragma once
// Cards put into a board's slot.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "sim/board/qor_board.h"
#include "sim/devices/sd_card/sd_card.h"
#include "sim/devices/sd_card/sd_card_image.h"

namespace qor::test {

// A card over `image` in the board's slot, as a card of `type`; null (and a failed test) when it cannot be made.
inline sim::SdCard* insert_card(sim::QorBoard& board, std::unique_ptr<sim::SdCardImage> image, sim::SdCardType type) {
  std::string error;
  auto card = sim::SdCard::create(std::move(image), type, board.clock(), board.log(), error);
  EXPECT_NE(card, nullptr) << error;
  if (card == nullptr) return nullptr;
  board.insert_card(std::move(card));
  return board.sd_card();
}

// The card image file at `path` in the board's slot, as a card of `type`.
inline void insert_card(sim::QorBoard& board, const std::string& path, sim::SdCardType type = sim::SdCardType::kSdsc2) {
  std::string error;
  auto image = sim::SdCardImage::open(path, error);
  ASSERT_NE(image, nullptr) << error;
  insert_card(board, std::move(image), type);
}

}  // namespace qor::test
