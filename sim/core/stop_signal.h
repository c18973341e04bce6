#pragma once
// A stop asked for from outside the process (SIGINT, SIGTERM): the handler
// only notes the signal, and the clock ends the run at its next event, so
// every way of running the board (host firmware or the image on the core)
// stops between two events with its outputs intact.
//
// A stop, once under way, is one request however many signals follow: tools
// such as timeout signal both the process and its group, so two come at once.
// Only a signal that comes once the stop has had kStopGrace to finish ends the
// process at once; the logs, written as the run goes, keep what they hold,
// and set_before_forced_exit() removes the temporary files of whole-file outputs.

#include <chrono>
#include <csignal>

namespace qor::sim {

// The signal that asked for the stop, 0 while none has. With the stop's start
// and the forced exit's clean-up (stop_signal.cpp), the simulator's only
// globals: a signal handler can reach nothing but lock-free objects of static
// storage, so the board cannot own them.
extern volatile std::sig_atomic_t g_stop_signal;

// How long a stop under way (the run's end, its outputs, the card's
// write-back) may take before a further signal cuts it short.
inline constexpr std::chrono::seconds kStopGrace{3};

// Exit status of a run ended by `signal`, as a shell reports it (130 for SIGINT).
constexpr int stop_signal_exit_code(int signal) { return 128 + signal; }

// Throws SimulationStop for the signal that came.
[[noreturn]] void stop_for_signal();

inline void stop_if_signalled() {
  if (g_stop_signal != 0) [[unlikely]]
    stop_for_signal();
}

// The run has ended and its outputs are being written: a stop is under way
// from now on, if no signal started one before.
void note_stop_under_way();

// What a forced exit runs first, from the signal handler: async-signal-safe
// (it removes the temporary files of whole-file outputs).
void set_before_forced_exit(void (*cleanup)());

// SIGINT and SIGTERM note themselves in g_stop_signal; see above for more.
void install_stop_signal_handlers();

}  // namespace qor::sim
