#pragma once
// The board's own commands behind GDB's `monitor`: reset (halt, run), halt,
// resume, time, stats, step-irq, history, who-wrote, goto and help, with the names probe servers give
// the first four. Each returns the text GDB prints.

#include <string>
#include <string_view>

#include "sim/board/qor_board.h"
#include "sim/debug/history.h"

namespace qor::sim::debug {

struct MonitorResult {
  std::string output;   // lines, each ending in '\n'
  bool ok = true;       // false: an unknown command or a bad argument (the output says which)
  bool resume = false;  // the core runs on after the reply, while GDB believes it halted
};

class MonitorCommands {
 public:
  explicit MonitorCommands(QorBoard& board) : board_(board) {}

  // Runs one command line (the text after `monitor`).
  MonitorResult run(std::string_view line);
  // Whether a single step lets a pending interrupt in (`monitor step-irq on`); off by default.
  bool step_takes_interrupts() const { return step_irq_; }
  // The board's history, for `history` and `who-wrote`; none without one.
  void set_history(History* history) { history_ = history; }

 private:
  MonitorResult reset(std::string_view mode);
  // Not const: they share a table with the commands that change the board.
  MonitorResult halt();
  MonitorResult resume();
  MonitorResult time();
  MonitorResult stats();
  MonitorResult step_irq(std::string_view argument);
  MonitorResult help();
  MonitorResult history();
  MonitorResult who_wrote(std::string_view arguments);
  MonitorResult go_to(std::string_view argument);

  QorBoard& board_;
  bool step_irq_ = false;
  History* history_ = nullptr;
};

}  // namespace qor::sim::debug
