#pragma once
// A stop asked for from outside the process (SIGINT, SIGTERM): the handler
// only notes the signal, and the clock ends the run at its next event, so
// every way of running the board (host firmware or the image on the core)
// stops between two events with its outputs intact.

#include <csignal>

namespace qor::sim {

// The signal that asked for the stop, 0 while none has. The simulator's only
// global: a signal handler can reach nothing but a lock-free object of static
// storage, so the board cannot own it.
extern volatile std::sig_atomic_t g_stop_signal;

// Exit status of a run ended by `signal`, as a shell reports it (130 for SIGINT).
constexpr int stop_signal_exit_code(int signal) { return 128 + signal; }

// Throws SimulationStop for the signal that came.
[[noreturn]] void stop_for_signal();

inline void stop_if_signalled() {
  if (g_stop_signal != 0) [[unlikely]]
    stop_for_signal();
}

// SIGINT and SIGTERM note themselves in g_stop_signal; a second one exits at once.
void install_stop_signal_handlers();

}  // namespace qor::sim
