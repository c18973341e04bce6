#pragma once
// Inputs from outside the board (the window's keys and mouse, console
// typing) on their way to it: with a history they are recorded with their
// moment, so that going forward again after going back replays them; while
// the board stands in the past they are refused, the recorded ones being what
// happened there.

#include <string>

#include "sim/board/qor_board.h"
#include "sim/debug/history.h"

namespace qor::sim::debug {

// Puts one input on the board at once.
void apply_input(QorBoard& board, const LiveInput& input);

class LiveInputs {
 public:
  explicit LiveInputs(QorBoard& board) : board_(board) {}
  void set_history(History* history) { history_ = history; }

  void key(Key key, bool pressed);
  void finger_down(int x, int y);
  void finger_move(int x, int y);
  void finger_up();
  void console(const std::string& text);

 private:
  void put(const LiveInput& input);
  void finger(LiveInput::Kind kind, int x, int y);

  QorBoard& board_;
  History* history_ = nullptr;
  bool told_past_ = false;
};

}  // namespace qor::sim::debug
