/*
 * Runs a sweep's cases in forked workers and gathers their outcomes in the process that forked
 * them. SweepStep hands the plan to SweepRun, whose run() picks the shard's cases and lets
 * run_workers fork, feed and poll the workers. A worker returns out of run() into the simulation
 * with its first case set up; when that case stops, case_ended sends the outcome and, if the board
 * can be restored, goes on with the next case. The forking process ends in finish(), which writes
 * the results and throws the final SimulationStop. worker_fd_ tells the two sides apart: it is set
 * in a worker alone.
 */
#include "sim/front/sweep_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host_files.h"
#include "sim/core/stop_signal.h"

namespace qor::sim {
namespace {

// What the run's process sends a worker that has no case left for it.
constexpr std::uint64_t kNoMoreCases = UINT64_MAX;
constexpr double kProgressPerSecond = 10;

// MSG_NOSIGNAL turns a write to a closed peer into a false result, where SIGPIPE would otherwise
// end the process. Partial sends are continued until the whole block is out.
bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// The end of the stream also gives false, so a worker waiting for its next case notices when the
// run's process has closed its end or is gone.
bool read_all(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::string exit_text(int status) {
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + std::to_string(WTERMSIG(status));
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// A forked process shares its files' offsets with its parent and siblings:
// one worker's seek would move another's read of the card image. Each worker
// opens its regular files again, so that every offset is its own.
void own_file_offsets() {
  // With an error code the iterator does not throw when the directory cannot be opened; the loop
  // then has nothing to visit.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    struct stat status {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) continue;
    // Opening through /proc reaches the same file even if its path has since been renamed or
    // removed. This makes a new open file description with its own offset, starting at 0, which
    // dup2 then puts under the old number so that holders of the descriptor need not know.
    const int fresh = ::open(("/proc/self/fd/" + name).c_str(), flags & (O_ACCMODE | O_APPEND));
    if (fresh < 0) continue;
    // dup2 clears the close-on-exec flag of its target, so the flags are read before it and put
    // back after.
    const int descriptor_flags = ::fcntl(fd, F_GETFD);
    ::dup2(fresh, fd);
    ::fcntl(fd, F_SETFD, descriptor_flags);
    ::close(fresh);
  }
}

unsigned online_cpus() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

// Owns its plan but keeps a reference to the command table, which must outlive the step because
// cases are built from it during the run.
class SweepStep : public ScenarioStep {
 public:
  SweepStep(SweepPlan plan, const CommandTable& commands) : plan_(std::move(plan)), commands_(commands) {}
  void start(ScenarioRunner& runner) override {
    // The next line uses runner.sweep() unchecked, so it relies on fail() not returning.
    if (runner.sweep() == nullptr) runner.fail(*this, "sweep: this run cannot fork its cases");
    runner.sweep()->start(plan_, commands_, *this);
  }

 private:
  SweepPlan plan_;
  const CommandTable& commands_;
};

}  // namespace

std::unique_ptr<ScenarioStep> make_sweep_step(SweepPlan plan, const CommandTable& commands) {
  return std::make_unique<SweepStep>(std::move(plan), commands);
}

SweepRun::SweepRun(QorBoard& board, ScenarioRunner& runner, SweepSettings settings, std::function<void()> leave_outputs)
    : board_(board), runner_(runner), settings_(std::move(settings)), leave_outputs_(std::move(leave_outputs)) {}

SweepRun::~SweepRun() {
  if (worker_fd_ >= 0) ::close(worker_fd_);
}

void SweepRun::start(const SweepPlan& plan, const CommandTable& commands, ScenarioStep& step) {
  // A board that can be saved is saved between two instructions, where a restore can put it back.
  if (board_.save_refusal().empty()) {
    // The callback holds references to the plan, the commands and the step, so these must still be
    // alive when the boundary is reached.
    board_.at_instruction_boundary([this, &plan, &commands, &step] { run(plan, commands, step); });
  } else {
    run(plan, commands, step);
  }
}

// Comes back normally in a worker, which then simulates its case. In the forking process it leaves
// by an exception, from finish() at the latest.
void SweepRun::run(const SweepPlan& plan, const CommandTable& commands, ScenarioStep& step) {
  std::string error;
  // Only the image goes on from a restored board so far; the host build's workers run one case each.
  restorable_ = board_.core() != nullptr && board_.save_refusal().empty() && board_.save(snapshot_, error);
  plan_ = &plan;
  commands_ = &commands;
  std::vector<std::size_t> cases;
  // With 10 cases, shard 1 of 3 takes 1, 4 and 7, and runs becomes 0, 1, 4, 7. A shard number
  // beyond the last case leaves the list empty, and case 0 alone is run.
  for (std::size_t i = settings_.shard; i < plan.case_count(); i += settings_.shards) cases.push_back(i);
  // Every case is compared with the first one, which another shard may hold: then it runs here too, unwritten.
  std::vector<std::size_t> runs = cases;
  if (cases.empty() || cases.front() != 0) runs.insert(runs.begin(), 0);
  // More workers than cases would have nothing to do. runs holds at least case 0 by now.
  const unsigned jobs = std::min<std::size_t>(plan.jobs().value_or(online_cpus()), runs.size());
  // Registered before the first fork, so that the workers inherit it. begin_case switches
  // recording_ on and send_outcome switches it off, which keeps streams from outside a case out of
  // its outcome.
  board_.display().add_transaction_listener([this](const DisplayTransaction& transaction) {
    if (recording_ && transaction.kind == DisplayTransaction::Kind::kStream) {
      current_.streams.push_back(transaction.hash);
    }
  });
  std::vector<CaseOutcome> outcomes = run_workers(runs, jobs);
  if (worker_fd_ >= 0) return;  // a worker, with its first case set up
  finish(std::move(outcomes), cases, step);
}

// A slot with a negative pid has no process, and running holds the case a worker owes a record
// for. The loop hands out cases, waits for sockets to become readable and takes in records until
// no worker is left.
std::vector<CaseOutcome> SweepRun::run_workers(const std::vector<std::size_t>& cases, unsigned jobs) {
  std::vector<Worker> workers(jobs);
  std::vector<CaseOutcome> done;
  std::size_t next = 0;
  auto last_progress = std::chrono::steady_clock::now();
  bool progress_shown = false;
  for (;;) {
    for (Worker& worker : workers) {
      if (worker.running || next >= cases.size()) continue;
      // A worker that cannot restore the board runs one case, forked for it at the sweep's moment.
      if (worker.pid >= 0 && !can_restore()) continue;
      if (worker.pid < 0) {
        start_worker(worker, workers, cases[next]);
        // This is the new worker, which must leave the loop at once: handing out cases and polling
        // belong to the process that forked it.
        if (worker_fd_ >= 0) return {};
      } else {
        const std::uint64_t index = cases[next];
        // next is not advanced on this path, so the case stays unassigned and goes to another
        // slot, or to this one after a new fork.
        if (!write_all(worker.fd, &index, sizeof index)) continue;  // it has ended: its end is read below
      }
      worker.running = cases[next++];
    }
    // Built anew in each round because workers come and go. Those without a case are listed too,
    // so that their end is noticed and they are reaped.
    std::vector<pollfd> waits;
    for (const Worker& worker : workers) {
      if (worker.pid >= 0) waits.push_back(pollfd{worker.fd, POLLIN, 0});
    }
    if (waits.empty()) break;
    // An interrupted poll falls through to the check of the stop signal; no revents are set then,
    // so no worker is read by mistake.
    if (::poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) break;
    if (g_stop_signal != 0) {
      // The run's stop: the workers end too, and what they finished is kept.
      for (Worker& worker : workers) {
        if (worker.pid < 0) continue;
        ::kill(worker.pid, SIGTERM);
        ::close(worker.fd);
        ::waitpid(worker.pid, nullptr, 0);
        worker.pid = -1;
      }
      break;
    }
    for (Worker& worker : workers) {
      if (worker.pid < 0) continue;
      // Found by descriptor, since waits skips empty slots and its positions do not match those in
      // workers.
      const auto ready =
          std::find_if(waits.begin(), waits.end(), [&](const pollfd& wait) { return wait.fd == worker.fd; });
      if (ready == waits.end() || ready->revents == 0) continue;
      if (!take_records(worker, done)) worker_gone(worker, done);
      // Each worker is sent its next case right away; one that has none left ends.
      if (!worker.running && next >= cases.size() && worker.pid >= 0 && can_restore()) {
        // The worker reads this in case_ended and exits with 0; its closed socket then brings it
        // to worker_gone, with no case to report lost.
        const std::uint64_t none = kNoMoreCases;
        (void)write_all(worker.fd, &none, sizeof none);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // Redraws at most ten times a second, and only after poll has returned, so the line stands
    // still while no worker reports.
    if (settings_.progress && std::chrono::duration<double>(now - last_progress).count() >= 1 / kProgressPerSecond) {
      last_progress = now;
      progress_shown = true;
      std::fprintf(stderr, "\rqor-sim: sweep: %zu of %zu cases\033[K", done.size(), cases.size());
    }
  }
  if (progress_shown) std::fputs("\r\033[K", stderr);
  // Cases finish in whatever order the workers get to them; finish() and sweep_summary expect them
  // by index.
  std::sort(done.begin(), done.end(), [](const CaseOutcome& a, const CaseOutcome& b) { return a.index < b.index; });
  return done;
}

// Returns in both processes: in the worker with worker_fd_ set and its case begun, in the other
// with the slot filled in.
void SweepRun::start_worker(Worker& worker, std::vector<Worker>& all, std::size_t index) {
  int ends[2];
  // A socket pair carries both directions on one descriptor: case numbers to the worker, records
  // back.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw SimulationStop{1, std::string("sweep: cannot open a pipe to a worker: ") + std::strerror(errno)};
  }
  // Nothing buffered may be written twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    throw SimulationStop{1, std::string("sweep: cannot start a worker: ") + std::strerror(errno)};
  }
  if (pid == 0) {
    ::close(ends[0]);
    // These inherited copies would hold the siblings' sockets open, and a sibling would then miss
    // the end of its stream when the run's process closes its own end.
    for (const Worker& other : all) {
      if (other.pid >= 0) ::close(other.fd);
    }
    worker_fd_ = ends[1];
    own_file_offsets();
    leave_outputs_();
    board_.log().set_sink([](const SimLogEntry&) {});
    begin_case(index);
    return;
  }
  ::close(ends[1]);
  ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  // The slot may have served an earlier worker, whose leftover bytes must not be read as the start
  // of this one's record.
  worker.pid = pid;
  worker.fd = ends[0];
  worker.received.clear();
}

// Drains the non-blocking socket first, then decodes what is complete and leaves a partial record
// in received for the next call. False means the worker is to be given up: its stream has ended or
// failed, or a record was bad.
bool SweepRun::take_records(Worker& worker, std::vector<CaseOutcome>& done) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(worker.fd, buffer, sizeof buffer);
    if (got > 0) {
      worker.received.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // Noted before decoding, so a last record sent just before the worker's exit is still taken
    // in.
    const bool open = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    // Whole records: a length, then the outcome's bytes.
    while (worker.received.size() >= sizeof(std::uint64_t)) {
      std::uint64_t size = 0;
      std::memcpy(&size, worker.received.data(), sizeof size);
      // Subtracting the prefix from what was received cannot wrap, whereas adding it to a damaged,
      // huge size could.
      if (worker.received.size() - sizeof size < size) break;
      CaseOutcome outcome;
      // A record must be for the case the worker was given; with no case running the comparison
      // fails as well, so an unasked record is refused.
      if (!decode_outcome(std::string_view(worker.received).substr(sizeof size, size), outcome) ||
          outcome.index != worker.running) {
        return false;
      }
      worker.received.erase(0, sizeof size + size);
      done.push_back(std::move(outcome));
      worker.running.reset();
    }
    return open;
  }
}

void SweepRun::worker_gone(Worker& worker, std::vector<CaseOutcome>& done) {
  ::close(worker.fd);
  // The socket is closed before this wait, so a worker blocked on reading or writing gets an end
  // or an error and is not waited for in vain.
  int status = 0;
  while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
  }
  worker.pid = -1;
  worker.fd = -1;
  // With no case owed this is an ordinary end, such as that of a worker which ran its single case.
  if (!worker.running) return;
  // The case it ran never reported: that is its outcome.
  CaseOutcome lost;
  lost.index = *worker.running;
  lost.result = CaseOutcome::Result::kError;
  lost.command = "worker";
  lost.reason = "the worker running this case " + exit_text(status);
  done.push_back(std::move(lost));
  worker.running.reset();
}

void SweepRun::begin_case(std::size_t index) {
  current_ = CaseOutcome{};
  current_.index = index;
  // The marks remember how much console text and how many warnings came before the case, for
  // send_outcome to leave out.
  console_mark_ = board_.console().text().size();
  warnings_mark_ = board_.log().warnings();
  recording_ = true;
  runner_.run_case_steps(plan_->case_steps(index, *commands_));
  runner_.step_done();
}

// Does not return: each way out is _exit, which skips exit handlers and the flushing of stdio
// buffers that belong to the process it was forked from.
void SweepRun::case_ended(const SimulationStop& stop) {
  SimulationStop ended = stop;
  for (;;) {
    // A case cut off by a stop signal sends no record, so it cannot pass for a finished one.
    if (g_stop_signal != 0) ::_exit(stop_signal_exit_code(g_stop_signal));
    send_outcome(ended);
    std::uint64_t index = kNoMoreCases;
    std::string error;
    if (!restorable_ || !read_all(worker_fd_, &index, sizeof index) || index == kNoMoreCases) ::_exit(0);
    // A board that cannot be put back ends the worker: its case is reported lost.
    if (!board_.restore(snapshot_, error)) ::_exit(1);
    begin_case(index);
    // Runs the restored board until it stops again; that stop becomes the outcome of the case just
    // begun.
    ended = board_.resume_image();
  }
}

void SweepRun::send_outcome(const SimulationStop& stop) {
  recording_ = false;
  current_.time = board_.now();
  // The minimum keeps substr from throwing should the console text now be shorter than the mark;
  // the case's console is then empty.
  current_.console = board_.console().text().substr(std::min(console_mark_, board_.console().text().size()));
  // With a mark of 5 and a count of 7 the case has 2 warnings; a count below the mark gives 0
  // where the subtraction would wrap.
  current_.warnings = board_.log().warnings() - std::min(warnings_mark_, board_.log().warnings());
  if (board_.panel() != nullptr) current_.frame = pixel_hash(board_.panel()->frame_buffer());
  // A board whose firmware a stop has unwound (the host build's) has no end state to hash.
  std::string refusal;
  if (board_.save(end_state_, refusal)) {
    char hash[24];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(end_state_.hash));
    current_.state = hash;
  }
  // A failed line is looked at before the exit code, so it is reported as "fail" with its place
  // even when the stop carries a nonzero code.
  if (const auto& failure = runner_.failure()) {
    current_.result = CaseOutcome::Result::kFail;
    current_.where = failure->where;
    current_.command = failure->command;
    current_.reason = failure->reason;
  } else if (stop.exit_code != 0) {
    current_.result = CaseOutcome::Result::kError;
    current_.command = "stop";
    current_.reason = stop.reason;
  }
  const std::string record = encode_outcome(current_);
  // The length goes first because a stream socket keeps no message boundaries; take_records cuts
  // the records apart by it.
  const std::uint64_t size = record.size();
  if (!write_all(worker_fd_, &size, sizeof size) || !write_all(worker_fd_, record.data(), record.size())) {
    ::_exit(1);
  }
}

// Leaves by an exception in the end, even on success. Results are written before the stop signal
// and the missing cases are considered, so what did finish is kept.
void SweepRun::finish(std::vector<CaseOutcome> outcomes, const std::vector<std::size_t>& cases, ScenarioStep& step) {
  const auto reference =
      std::find_if(outcomes.begin(), outcomes.end(), [](const CaseOutcome& o) { return o.index == 0; });
  // A copy, because case 0 may be erased from outcomes just below while the summary and the
  // expectation still need it. If it never finished, an empty outcome takes its place.
  const CaseOutcome first = reference != outcomes.end() ? *reference : CaseOutcome{};
  // Only this shard's cases are written and counted.
  if (cases.empty() || cases.front() != 0) {
    outcomes.erase(std::remove_if(outcomes.begin(), outcomes.end(), [](const CaseOutcome& o) { return o.index == 0; }),
                   outcomes.end());
  }
  std::string error;
  if (settings_.out) {
    host::ReplacingFile file;
    bool written = file.open(*settings_.out, error);
    for (const CaseOutcome& outcome : outcomes) {
      // After one failed write the rest are skipped, and commit is not reached.
      written = written && std::fputs(outcome_json(outcome, *plan_).c_str(), file.file()) >= 0;
    }
    if (!written || !file.commit(error)) {
      throw SimulationStop{1, "--sweep-out: " + (error.empty() ? "cannot write " + *settings_.out : error)};
    }
  }
  const std::string summary = sweep_summary(outcomes, first, *plan_);
  std::fprintf(stderr, "qor-sim: %s", summary.c_str());
  if (g_stop_signal != 0) stop_for_signal();
  // A case lost with its worker has an outcome and is not missing. A shortfall comes from a loop
  // that ended early, for instance 7 outcomes for 10 cases give "3 cases did not run".
  if (outcomes.size() < cases.size()) {
    throw SimulationStop{1, "sweep: " + std::to_string(cases.size() - outcomes.size()) + " cases did not run"};
  }
  std::size_t unmet = 0;
  for (const CaseOutcome& outcome : outcomes) {
    // For kSame the yardstick is this process's own case 0, even when another shard holds it. For
    // kPass an error counts as unmet just like a failure, and with kNothing no case can miss.
    const bool met = settings_.expect == SweepSettings::Expect::kSame   ? outcome.same_outcome(first)
                     : settings_.expect == SweepSettings::Expect::kPass ? outcome.result == CaseOutcome::Result::kPass
                                                                        : true;
    unmet += met ? 0 : 1;
  }
  if (unmet > 0) {
    runner_.fail(step,
                 "--sweep-expect " + std::string(settings_.expect == SweepSettings::Expect::kSame ? "same" : "pass") +
                     ": " + std::to_string(unmet) + " of " + std::to_string(outcomes.size()) + " cases " +
                     (settings_.expect == SweepSettings::Expect::kSame ? "differ from the first" : "did not pass"));
  }
  throw SimulationStop{0, "sweep finished"};
}

}  // namespace qor::sim
