#pragma once
// A sweep's run: at the `sweep` line the run's own process forks worker
// processes, which run the cases and send back what each gave; the run's
// process writes them in the order of the cases (--sweep-out), prints the
// summary, and ends the run with the sweep's status.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/qor_board.h"
#include "sim/front/scenario.h"
#include "sim/front/sweep.h"
#include "sim/front/sweep_outcome.h"

namespace qor::sim {

// The step a scenario's first `sweep` line becomes.
std::unique_ptr<ScenarioStep> make_sweep_step(SweepPlan plan, const CommandTable& commands);

class SweepRun {
 public:
  // `leave_outputs` runs in every worker as it starts: the run's own outputs
  // (stdout, logs) are the run's process's, and a worker writes none of them.
  SweepRun(QorBoard& board, ScenarioRunner& runner, SweepSettings settings, std::function<void()> leave_outputs);
  ~SweepRun();
  SweepRun(const SweepRun&) = delete;
  SweepRun& operator=(const SweepRun&) = delete;

  // The `sweep` line is reached. In the run's process: runs every case of this
  // shard in workers and ends the run (a SimulationStop, or the step's failure
  // when --sweep-expect is not met). In a worker: sets its case up and returns.
  void start(const SweepPlan& plan, const CommandTable& commands, ScenarioStep& step);
  bool in_worker() const { return worker_fd_ >= 0; }
  // In a worker, once its case's run has ended with `stop`: sends the case's
  // outcome, then runs the next case it is given or ends the process.
  [[noreturn]] void case_ended(const SimulationStop& stop);

 private:
  struct Worker {
    pid_t pid = -1;
    int fd = -1;
    std::optional<std::size_t> running;  // the case handed to it
    std::string received;
  };

  // Whether a worker can put the board back to the sweep's moment and run another case.
  bool can_restore() const { return restorable_; }
  void run(const SweepPlan& plan, const CommandTable& commands, ScenarioStep& step);
  std::vector<CaseOutcome> run_workers(const std::vector<std::size_t>& cases, unsigned jobs);
  void start_worker(Worker& worker, std::vector<Worker>& all, std::size_t index);
  bool take_records(Worker& worker, std::vector<CaseOutcome>& done);
  void worker_gone(Worker& worker, std::vector<CaseOutcome>& done);
  void begin_case(std::size_t index);
  void send_outcome(const SimulationStop& stop);
  void finish(std::vector<CaseOutcome> outcomes, const std::vector<std::size_t>& cases, ScenarioStep& step);

  QorBoard& board_;
  ScenarioRunner& runner_;
  SweepSettings settings_;
  std::function<void()> leave_outputs_;
  const SweepPlan* plan_ = nullptr;
  const CommandTable* commands_ = nullptr;
  // In a worker: its end of the pipe, and the case it runs.
  int worker_fd_ = -1;
  CaseOutcome current_;
  bool recording_ = false;
  std::size_t console_mark_ = 0;
  std::size_t warnings_mark_ = 0;
  // The board at the sweep's moment, when it can be saved: each worker's further cases start from it.
  Snapshot snapshot_;
  bool restorable_ = false;
  Snapshot end_state_;  // a case's end, saved for its state hash
};

}  // namespace qor::sim
