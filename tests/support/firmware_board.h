#pragma once
// A fresh virtual board with the firmware of this test binary loaded: tests call
// firmware functions directly and look at what reached the models. Each board
// starts the firmware's globals and heap as at power-on, so one process can run
// many boards in turn (never two at once: they would share those globals).

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "Libraries/host/firmware_state.h"
#include "Libraries/startup/system_stm32f10x.h"
#include "sim/board/qor_board.h"

extern "C" void (*const g_pfnVectors[])();
int qor_main();

namespace qor::test {

class FirmwareBoard {
 public:
  FirmwareBoard() {
    board_.load(entry());
    // The display module speaks the link this binary's firmware was built for.
#if defined(STM32_FSMC_16) && STM32_FSMC_16
    board_.display().configure(sim::DisplayLink::k8080Bits16);
#elif defined(STM32_FSMC_8) && STM32_FSMC_8
    board_.display().configure(sim::DisplayLink::k8080Bits8);
#endif
  }

  sim::QorBoard& board() { return board_; }
  sim::QorBoard* operator->() { return &board_; }

  // Runs `body` as firmware code; a SimulationStop raised inside (a scheduled
  // stop, a bus fault) ends it. Returns the stop's reason, or "" if body returned.
  std::string firmware(const std::function<void()>& body) {
    try {
      body();
    } catch (const sim::SimulationStop& stop) {
      return stop.reason.empty() ? "stopped" : stop.reason;
    }
    return "";
  }

  // Runs main from reset until virtual time `until`.
  sim::SimulationStop run_main_until(sim::Ticks until) {
    board_.stop_at(until, 0, "test time reached");
    return board_.run(entry());
  }

  // This binary's firmware, with the record of its memory.
  static sim::FirmwareEntry entry() {
    return sim::FirmwareEntry{
        g_pfnVectors, SystemInit, qor_main, {host::save_firmware_memory, host::restore_firmware_memory}};
  }

  double seconds() const { return sim::to_seconds(board_.now()); }

 private:
  static bool& board_alive() {
    static bool alive = false;
    return alive;
  }

  // Runs before the board is built, so that nothing of the last board's
  // firmware is left when this one's models come up.
  struct PowerOn {
    PowerOn() {
      if (board_alive()) {
        std::fputs("FirmwareBoard: a second board while one is alive; they would share the firmware's globals\n",
                   stderr);
        std::abort();
      }
      board_alive() = true;
      host::reset_firmware_state();
    }
    ~PowerOn() { board_alive() = false; }
    PowerOn(const PowerOn&) = delete;
    PowerOn& operator=(const PowerOn&) = delete;
  };

  PowerOn power_on_;
  sim::QorBoard board_;
};

}  // namespace qor::test
