// A mode-key press at any moment of a picture read leaves the picture intact
// and costs no transfer: the key interrupt's 50 ms wait may land between any
// two bus accesses of the card driver. The press is swept over every card
// command of the read, at offsets from the command's start through its
// response and the DMA set-up.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bmp.h"
#include "support/test_card.h"
#include "unit/pictures/viewer_board.h"

namespace {

using qor::sim::from_ms;
using qor::sim::from_us;
using qor::sim::Key;
using qor::sim::Ticks;

constexpr int kWidth = 800;
constexpr int kRows = 2;
// After the start of a command: in the command, in its response, just after
// the response (the controller and DMA set-up), and into the data.
constexpr Ticks kOffsets[] = {from_us(1), from_us(4), from_us(7), from_us(12)};
constexpr Ticks kPress = from_ms(80);

struct Read {
  std::vector<std::uint16_t> rows;
  std::vector<Ticks> command_times;                     // since the start of the read
  std::vector<std::pair<int, std::uint32_t>> commands;  // index and argument
};

// A fresh board that mounts the card, then shows the picture; with
// `press_after` set, the mode key goes down that long after the read starts.
Read show_picture(const std::string& image, const Ticks* press_after) {
  qor::test::SdBoard sd;
  qor::test::boot_viewer(sd, image);
  sd.take_commands();
  const Ticks start = sd.board().now();
  if (press_after != nullptr) {
    sd.board().clock().schedule_at(start + *press_after, [&sd] { sd.board().keys().press_for(Key::kMode, kPress); });
  }
  sd.run([] { LCD_SHOW_BMP2(kWidth, kRows, const_cast<char*>("/1.bmp")); });

  Read read;
  const auto& frame = sd.board().panel()->frame_buffer();
  read.rows.assign(frame.begin(), frame.begin() + kWidth * kRows);
  for (const auto& command : sd.board().sdio().commands()) {
    read.command_times.push_back(command.time - start);
    read.commands.emplace_back(command.index, command.argument);
  }
  return read;
}

std::size_t differing(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
  std::size_t count = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) count += a[i] != b[i] ? 1 : 0;
  return count;
}

TEST(KeyPressSweep, PictureIsIdenticalWhereverTheKeyInterruptLands) {
  const auto picture = qor::test::test_picture(kWidth, kRows, 11);
  const std::string image = qor::test::make_card("sweep", {{"/800480/1.bmp", picture.file_bytes()}});
  const Read quiet = show_picture(image, nullptr);
  ASSERT_EQ(differing(quiet.rows, picture.expected_rgb565()), 0u);
  ASSERT_GE(quiet.command_times.size(), 8u);

  int runs = 0;
  for (std::size_t command = 0; command < quiet.command_times.size(); ++command) {
    for (const Ticks offset : kOffsets) {
      const Ticks press_after = quiet.command_times[command] + offset;
      SCOPED_TRACE("press " + std::to_string(press_after / from_us(1)) + " us into the read (command " +
                   std::to_string(command) + ")");
      const Read pressed = show_picture(image, &press_after);
      EXPECT_EQ(differing(pressed.rows, quiet.rows), 0u) << "pixels differ";
      // Not one transfer failed and was tried again.
      EXPECT_EQ(pressed.commands, quiet.commands);
      ++runs;
    }
  }
  EXPECT_GT(runs, 0);
}

}  // namespace
