#pragma once
// qor-sim's command line.

#include <optional>
#include <string>
#include <vector>

#include "sim/core/clock.h"
#include "sim/devices/sd_card/sd_card.h"
#include "sim/devices/touch/touch_controller.h"
#include "sim/front/board_layout.h"
#include "sim/front/sweep.h"

namespace qor::sim {

struct Options {
  std::optional<std::string> script;  // none: the built-in demo scenario
  std::string out_dir = ".";
  std::optional<std::string> console_log;
  std::optional<std::string> stats;
  std::optional<TouchModel> touch;       // none: what the build selects
  std::optional<std::string> vcd;        // value change dump of named pins
  std::string vcd_signals = "i2c,keys";  // its signal groups, comma-separated
  Ticks vcd_from = 0;                    // the part of the run the trace holds
  Ticks vcd_to = kNever;
  std::optional<std::string> link_log;
  std::optional<int> scale;                   // window scale; none: fit the screen
  std::optional<WindowLayout> window_layout;  // none: the board
  std::optional<std::string> card;            // raw SD image; none: the slot is empty
  std::optional<SdCardType> card_type;        // none: by the image's size
  std::optional<std::string> image;           // an ARM ELF image to run on the Cortex-M3 core instead of the host build
  std::optional<std::string> coverage;        // with an image: an LCOV tracefile of what it ran
  std::optional<int> gdb_port;                // serve the GDB remote protocol on 127.0.0.1 (0: any free port)
  std::optional<std::size_t> history;         // bytes for the debugger's history (0: none); none: the default
  std::optional<std::string> junit;           // a JUnit XML report of the run
  std::optional<Ticks> timeout;               // virtual time the whole run may take
  std::optional<double> wall_timeout;         // wall seconds the whole run may take
  std::optional<std::string> save_state;      // the whole run's state into this file at its end
  std::optional<std::string> load_state;      // the run starts from the state in this file
  std::optional<Ticks> check_replay;          // the drift check's interval
  SweepSettings sweep;                        // --sweep-out, --sweep-expect, --shard
  std::optional<std::string> sweep_option;    // the first of them given: the scenario needs a sweep
  // Switches last: grouped, they leave no padding between the wider fields.
  bool vcd_vectors = true;  // buses also as vectors
  bool realtime = false;
  bool window = false;           // implies realtime
  bool card_writeback = false;   // write the card's changes into the image at the end
  bool semihosting = false;      // serve the image's semihosting calls
  bool idle_skip = true;         // the core skips idle loops in whole passes
  bool gdb_wait = false;         // halt at the reset vector until a debugger continues
  bool fail_on_warning = false;  // a board warning fails the run
  bool quiet = false;            // no board diagnostics (nor progress) on stderr
  bool help = false;
  bool version = false;
};

// The firmware configuration an executable was built with.
struct BuildConfig {
  const char* stack = "dt";
  const char* link = "qspi";
  const char* touch = "gt911";
  const char* version = "";
  int panel_width = 800;  // the panel the stack drives
  int panel_height = 480;
  bool variant = false;  // one of the qor-sim-<stack>-<link>-<touch> executables, not qor-sim
};

// Parses argv. On an error returns false with a one-line message in `error`.
bool parse_options(int argc, char** argv, Options& options, std::string& error);
// The options, then the scenario commands.
std::string usage(const char* program);

}  // namespace qor::sim
