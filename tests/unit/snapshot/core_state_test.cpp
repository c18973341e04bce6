// The image on the core saved mid-run: restored, it runs on to the same
// state as the run that never stopped, by time and by instruction count.

#include <gtest/gtest.h>

#include <string>

#include "sim/board/qor_board.h"
#include "support/core_board.h"

namespace {

using qor::sim::from_us;
using qor::sim::Snapshot;

// A SysTick interrupt counts into SRAM while the main loop stores a running sum.
constexpr const char* kProgram = R"(
    entry reset
    ldr r0, =0xE000E010
    ldr r1, =799
    str r1, [r0, #4]
    movs r1, #7
    str r1, [r0]
    ldr r4, =0x20000100
    movs r5, #0
loop:
    adds r5, r5, #3
    str r5, [r4]
    b loop
    entry systick
    ldr r2, =0x20000104
    ldr r3, [r2]
    adds r3, #1
    str r3, [r2]
    bx lr
    .ltorg
)";

// A failed save is reported with its error text but does not stop the calling test, since the
// helper returns a value and cannot use ASSERT.
Snapshot save(qor::sim::QorBoard& board) {
  Snapshot snapshot;
  std::string error;
  EXPECT_TRUE(board.save_listed(snapshot, error)) << error;
  return snapshot;
}

// Reads through the core's own view of memory. The word starts at zero, so it has a defined value
// before the read.
std::uint32_t word_at(qor::sim::m3::CortexM3& core, std::uint32_t address) {
  std::uint32_t word = 0;
  core.read_memory(address, &word, 4);
  return word;
}

TEST(CoreState, ARestoredImageRunsOnToTheSameStateByTime) {
  qor::test::CoreBoard program(kProgram);
  ASSERT_EQ(program.error(), "");
  qor::sim::QorBoard& board = program.board();
  program.core().reset();
  // An empty result means that the run reached its time limit; a value would mean that it stopped
  // for some other reason.
  ASSERT_FALSE(board.run_image_until(from_us(333)).has_value());
  const Snapshot middle = save(board);
  ASSERT_FALSE(board.run_image_until(from_us(1000)).has_value());
  const Snapshot end = save(board);
  // This is the word that the SysTick handler counts up. The reload value of 799 gives one
  // interrupt per 800 counts of the timer.
  const std::uint32_t ticks = word_at(program.core(), 0x2000'0104);
  EXPECT_GT(ticks, 5u);

  std::string error;
  ASSERT_TRUE(board.restore(middle, error)) << error;
  // A lower count shows that SRAM really went back. Without this, a restore that did nothing could
  // still pass the comparisons below.
  EXPECT_LT(word_at(program.core(), 0x2000'0104), ticks);
  // The limit is an absolute time, not a length. The restored run starts at 333 us and covers only
  // the remaining 667 us, so both runs end at the same moment.
  ASSERT_FALSE(board.run_image_until(from_us(1000)).has_value());
  const Snapshot again = save(board);
  EXPECT_EQ(board.state_diff(end, again), std::vector<std::string>{});
  EXPECT_EQ(again.hash, end.hash);
  EXPECT_EQ(word_at(program.core(), 0x2000'0104), ticks);
}

TEST(CoreState, ARestoredImageRunsToTheSameInstructionCount) {
  qor::test::CoreBoard program(kProgram);
  ASSERT_EQ(program.error(), "");
  qor::sim::QorBoard& board = program.board();
  program.core().reset();
  ASSERT_FALSE(board.run_image_until_instruction(500).has_value());
  EXPECT_EQ(board.retired_instructions(), 500u);
  const Snapshot at_500 = save(board);
  // The target counts from the start of the image, so this runs 1000 more instructions after the
  // 500 already retired.
  ASSERT_FALSE(board.run_image_until_instruction(1500).has_value());
  const Snapshot at_1500 = save(board);

  std::string error;
  ASSERT_TRUE(board.restore(at_500, error)) << error;
  EXPECT_EQ(board.retired_instructions(), 500u);
  // Running on for a short time moves the core away from the saved point. The second restore has
  // to undo that, which also shows that one snapshot can be restored more than once.
  ASSERT_FALSE(board.run_image_until(board.now() + from_us(2)).has_value());
  ASSERT_TRUE(board.restore(at_500, error)) << error;
  ASSERT_FALSE(board.run_image_until_instruction(1500).has_value());
  EXPECT_EQ(save(board).hash, at_1500.hash);
}

TEST(CoreState, AStateOfAnotherImageIsRefused) {
  qor::test::CoreBoard first(kProgram);
  // The added word leaves the instructions as they are but changes the image's contents, which is
  // enough to give it another identity.
  qor::test::CoreBoard second(std::string(kProgram) + "\n    .word 0x12345678\n");
  // The joined text is empty only if both programs were assembled without an error.
  ASSERT_EQ(first.error() + second.error(), "");
  first.core().reset();
  ASSERT_FALSE(first.board().run_image_until(from_us(50)).has_value());
  const Snapshot saved = save(first.board());
  std::string error;
  EXPECT_FALSE(second.board().restore(saved, error));
  EXPECT_EQ(error, "the state is of image " + first.board().image_identity() + "; this board runs " +
                       second.board().image_identity());
}

}  // namespace
