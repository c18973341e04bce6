#include "sim/core/stop_signal.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "sim/core/stop.h"

namespace qor::sim {

volatile std::sig_atomic_t g_stop_signal = 0;

namespace {

// When the stop under way began, in nanoseconds of the monotonic clock; 0 while none is.
std::atomic<std::int64_t> g_stop_began{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// Run before a forced exit: what removes the temporary files of the outputs.
std::atomic<void (*)()> g_before_forced_exit{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free);

constexpr std::int64_t kGraceNs = std::chrono::nanoseconds(kStopGrace).count();

// clock_gettime is async-signal-safe.
std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The first caller starts the stop; returns when it began.
std::int64_t stop_began(std::int64_t now) {
  std::int64_t began = 0;
  return g_stop_began.compare_exchange_strong(began, now) ? now : began;
}

void on_stop_signal(int signal) {
  if (g_stop_signal == 0) g_stop_signal = signal;
  const std::int64_t now = monotonic_ns();
  if (now - stop_began(now) < kGraceNs) return;
  // The stop has had its time: end now, leaving no half-written output behind.
  if (void (*cleanup)() = g_before_forced_exit.load()) cleanup();
  ::_exit(stop_signal_exit_code(signal));
}

}  // namespace

void stop_for_signal() {
  const int signal = g_stop_signal;
  throw SimulationStop{stop_signal_exit_code(signal), signal == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM"};
}

void set_before_forced_exit(void (*cleanup)()) { g_before_forced_exit.store(cleanup); }

void note_stop_under_way() { stop_began(monotonic_ns()); }

void install_stop_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Restarted system calls: a write of a log interrupted by a signal still completes.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM}) sigaction(signal, &action, nullptr);
}

}  // namespace qor::sim
