// The display module's resistive panel as its command engine asks it.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "sim/devices/touch/resistive_panel.h"

namespace {

using qor::sim::from_ms;
using qor::sim::ResistivePanel;

// The panel fills a buffer of the largest reply size and returns the length used; an empty vector
// means it gave no answer.
std::vector<std::uint8_t> reply(const ResistivePanel& panel, std::uint8_t command) {
  std::array<std::uint8_t, ResistivePanel::kMaxReply> bytes{};
  return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + panel.reply(command, bytes));
}

std::uint8_t status(const ResistivePanel& panel) {
  const std::vector<std::uint8_t> bytes = reply(panel, ResistivePanel::kCmdStatus);
  EXPECT_EQ(bytes.size(), 1u);
  // 0xFF is neither status the tests expect, so an empty reply fails the caller's check too,
  // without reading past the end.
  return bytes.empty() ? 0xFF : bytes[0];
}

constexpr std::uint8_t kAcknowledgeData[] = {0};

TEST(ResistivePanel, SampleEveryPeriodAfterTheAcknowledgeWhileTouched) {
  qor::sim::VirtualClock clock;
  ResistivePanel panel(clock);
  EXPECT_EQ(status(panel), 0);
  panel.finger_down(300, 200);
  clock.advance(from_ms(9));
  EXPECT_EQ(status(panel), 0) << "no sample before the first period";
  clock.advance(from_ms(1));
  EXPECT_EQ(status(panel), 1);
  EXPECT_EQ(reply(panel, ResistivePanel::kCmdPosition), (std::vector<std::uint8_t>{0x01, 0x2C, 0x00, 0xC8}));
  panel.finger_move(799, 479);
  // Three periods pass with a sample pending. None of them may add or replace one, which is why
  // the total at the end is 2.
  clock.advance(from_ms(30));
  EXPECT_EQ(status(panel), 1) << "the sample waits for its acknowledge";
  EXPECT_TRUE(panel.write(ResistivePanel::kCmdAcknowledge, kAcknowledgeData));
  EXPECT_EQ(status(panel), 0);
  // The next sample comes one period after the acknowledge and has the moved position: 0x031F =
  // 799, 0x01DF = 479.
  clock.advance(from_ms(10));
  EXPECT_EQ(status(panel), 1);
  EXPECT_EQ(reply(panel, ResistivePanel::kCmdPosition), (std::vector<std::uint8_t>{0x03, 0x1F, 0x01, 0xDF}));
  panel.finger_up();
  // The second sample is still pending after the lift, so it must be acknowledged before status 0
  // can show that no new one follows.
  EXPECT_TRUE(panel.write(ResistivePanel::kCmdAcknowledge, kAcknowledgeData));
  clock.advance(from_ms(50));
  EXPECT_EQ(status(panel), 0) << "no samples once the finger is up";
  EXPECT_EQ(panel.samples_taken(), 2u);
  EXPECT_EQ(panel.acknowledges(), 2u);
}

TEST(ResistivePanel, OtherCommandsAreNotItsOwn) {
  qor::sim::VirtualClock clock;
  ResistivePanel panel(clock);
  EXPECT_TRUE(reply(panel, 0x01).empty());
  constexpr std::uint8_t kBacklight[] = {50};
  // False tells the caller that the panel did not take the command.
  EXPECT_FALSE(panel.write(0x20, kBacklight));
}

}  // namespace
