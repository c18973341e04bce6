#include "sim/core/stop_signal.h"

#include <unistd.h>

#include "sim/core/stop.h"

namespace qor::sim {

volatile std::sig_atomic_t g_stop_signal = 0;

namespace {

void on_stop_signal(int signal) {
  // The user asked twice: the run does not get to finish its event.
  if (g_stop_signal != 0) ::_exit(stop_signal_exit_code(signal));
  g_stop_signal = signal;
}

}  // namespace

void stop_for_signal() {
  const int signal = g_stop_signal;
  throw SimulationStop{stop_signal_exit_code(signal), signal == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM"};
}

void install_stop_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Restarted system calls: a write of a log interrupted by the first signal still completes.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM}) sigaction(signal, &action, nullptr);
}

}  // namespace qor::sim
