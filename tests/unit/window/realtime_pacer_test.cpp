// The real-time pacer leaves out the wall time a debugger holds the core: the
// board goes on in step with the wall clock from where it stood, with no lag
// to write off and no slow stretch to report.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sim/board/qor_board.h"
#include "sim/front/realtime_pacer.h"

namespace {

using qor::sim::from_ms;

TEST(RealtimePacer, WallTimeWhileHaltedIsNeitherLagNorSlowness) {
  qor::sim::QorBoard board;
  qor::sim::RealtimePacer pacer(board);
  board.clock().advance_to(from_ms(20));
  board.set_halted(true);
  // Far longer than any lag the pacer lets pass before writing it off.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  board.set_halted(false);
  board.clock().advance_to(from_ms(40));
  const qor::sim::RealtimePacer::Figures figures = pacer.figures();
  EXPECT_LT(figures.worst_lag_ms, 300.0);
}

}  // namespace
