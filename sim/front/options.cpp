/*
 * Turns the command line into an Options record and builds the help text that describes it.
 * parse_options walks the arguments once from left to right, passes structured values to small
 * parsers, and checks how the options combine only after the last argument. The first problem ends
 * it with false and one reason in error. Options is filled in as the arguments are read, so after
 * a failure it holds a partial result. The duration helpers turn the ScenarioError thrown by
 * parse_duration into that same false with a reason.
 */
#include "sim/front/options.h"

#include <cstring>

#include "sim/debug/history.h"
#include "sim/front/scenario.h"
#include "sim/front/scenario_commands.h"
#include "sim/front/vcd_writer.h"

namespace qor::sim {
namespace {

// whole_number accepts two digits at most, so raising this limit to 100 or more means changing
// that check as well.
constexpr int kMaxScale = 16;
constexpr int kMaxPort = 65535;

// A short run of decimal digits as a number; anything else is 0.
int whole_number(const std::string& text) {
  // The length test comes before stoi, which therefore cannot overflow or throw. 0 can stand for a
  // refusal because the one caller takes nothing below 1: "07" gives 7, while "100", "-3" and "4x"
  // all give 0.
  const bool digits = !text.empty() && text.size() <= 2 && text.find_first_not_of("0123456789") == std::string::npos;
  return digits ? std::stoi(text) : 0;
}

// A time of the run for --vcd-from / --vcd-to, as a scenario's duration.
bool parse_trace_time(const std::string& option, const std::string& text, Ticks& time, std::string& error) {
  try {
    // The option's name goes along as the second argument, where a scenario would name what the
    // duration belongs to; the catch adds the offending text and the expected form.
    time = parse_duration(text, option);
  } catch (const ScenarioError& bad) {
    error = bad.message + " in '" + text + "' (expected a time of the run, as 2s or 500ms)";
    return false;
  }
  return true;
}

// V[,W]: two durations, the second in whole wall time.
bool parse_timeout(const std::string& text, Options& options, std::string& error) {
  const std::size_t comma = text.find(',');
  try {
    // Without a comma, find gives npos and substr takes the whole text. For "30s,2s" the comma is
    // at 3, so this parses "30s" and the wall part below parses "2s".
    const Ticks virtual_time = parse_duration(text.substr(0, comma), "--timeout");
    // Zero is refused for both times, since a run limited to no time could not do anything.
    if (virtual_time == 0) {
      error = "--timeout " + text + ": the virtual time must be above 0";
      return false;
    }
    // Stored before the wall part is looked at, so a bad wall time leaves the virtual one set; the
    // caller gives up on false and does not go on with it.
    options.timeout = virtual_time;
    if (comma != std::string::npos) {
      const Ticks wall = parse_duration(text.substr(comma + 1), "--timeout");
      if (wall == 0) {
        error = "--timeout " + text + ": the wall time must be above 0";
        return false;
      }
      // The wall limit is kept in seconds while the virtual one stays in Ticks, so the two must
      // not be compared directly.
      options.wall_timeout = to_seconds(wall);
    }
  } catch (const ScenarioError& bad) {
    error = bad.message + " in '" + text + "' (expected VIRTUAL[,WALL], as 30s,2s)";
    return false;
  }
  return true;
}

// The drift check's interval: a duration above 0.
bool parse_interval(const std::string& text, Options& options, std::string& error) {
  try {
    // The value is stored first and tested for zero afterwards, so a refused interval of 0 remains
    // in options when this returns false.
    options.check_replay = parse_duration(text, "--check-replay");
  } catch (const ScenarioError& bad) {
    error = bad.message;
    return false;
  }
  if (*options.check_replay == 0) {
    error = "--check-replay " + text + ": the interval must be above 0";
    return false;
  }
  return true;
}

// One line a command: its form, and what it does.
std::string scenario_command_list() {
  std::string list;
  for (const CommandHelp& command : scenario_commands().help()) {
    std::string line = "  " + std::string(command.form);
    constexpr std::size_t kColumn = 46;
    // Descriptions start at column 46. A form of 20 characters makes a line of 22 and gets 24
    // spaces; one that already fills 46 columns or more has its description moved to the next
    // line, indented by the same 46.
    line += line.size() < kColumn ? std::string(kColumn - line.size(), ' ') : "\n" + std::string(kColumn, ' ');
    list += line + std::string(command.about) + "\n";
  }
  return list;
}

}  // namespace

std::string usage(const char* program) {
  // Starting from a std::string makes every + below a string join; two plain literals could not be
  // added. The names of touch models and trace groups come from the same functions that
  // parse_options uses in its error messages, so the help and the errors list the same names. A
  // new option has to be added here by hand as well as in parse_options.
  return std::string("usage: ") + program +
         " [options] [SCRIPT]\n"
         "  SCRIPT                 scenario file; without it the built-in demo scenario runs\n"
         "  --out DIR              screenshots, dumps and logs go here (default: .)\n"
         "  --console-log FILE     console lines, each prefixed with its virtual time\n"
         "  --stats FILE           JSON statistics at exit\n"
         "  --touch MODEL          touch device on the board: " +
         touch_model_names() +
         "\n"
         "                         (default: the one the firmware build talks to)\n"
         "  --vcd FILE             value change dump of the pins in --vcd-signals\n"
         "  --vcd-signals LIST     comma-separated groups: " +
         vcd_group_names() +
         " (default: i2c,keys)\n"
         "  --vcd-from T           write the trace from this time of the run on (default: 0)\n"
         "  --vcd-to T             and up to this time (default: the end); the scenario's\n"
         "                         trace on|off [GROUPS] switch groups within that window\n"
         "  --vcd-wires-only       no bus vectors, only one-bit wires (libsigrok 0.5 reads no vectors)\n"
         "  --link-log FILE        one line per display transaction (format in README.md)\n"
         "  --realtime             pace virtual time to the wall clock\n"
         "  --window               the board in a window (implies --realtime): mouse = finger or\n"
         "                         a click on KEY1, KEY2, the card slot; m/F1 = KEY1, s/space = KEY2,\n"
         "                         p = panel screenshot, P = window screenshot, r = reset, 1/2/3 = speed\n"
         "                         real time/10x/as fast as it goes, Pause = pause, h = help, q = quit;\n"
         "                         a PNG or BMP dropped on it becomes step 3's (left half) or step 4's\n"
         "                         picture;\n"
         "                         a SCRIPT runs first (the built-in demo does not), then the board is yours\n"
         "  --window-layout L      board (the panel with keys, card slot, status and console) or\n"
         "                         panel (the panel alone); default: board\n"
         "  --scale N              window pixels per panel pixel, 1 to 16 (default: fit the screen)\n"
         "  --card IMAGE           raw SD card image in the slot (default: empty slot)\n"
         "  --card-type TYPE       sdsc1, sdsc2 or sdhc (default: sdhc above 2 GiB, else sdsc2)\n"
         "  --card-writeback       write the card's changes into IMAGE when the run ends\n"
         "  --image FILE.elf       run this ARM image on the board's Cortex-M3 core instead of the\n"
         "                         firmware built into this executable, on the board its configuration\n"
         "                         note names (without one, this executable's board)\n"
         "  --coverage FILE.info   with --image: an LCOV tracefile of the image's executed lines,\n"
         "                         functions and branch outcomes, through its DWARF line table\n"
         "  --semihosting          serve the image's ARM semihosting calls (BKPT 0xAB): console\n"
         "                         output on stdout, SYS_EXIT ends the run with the program's status;\n"
         "                         without SCRIPT the program runs until it exits\n"
         "  --idle-skip on|off     with --image: skip idle loops in whole passes (default on; off\n"
         "                         executes every pass, to check that skipping changes nothing)\n"
         "  --gdb PORT             with --image: a GDB server on 127.0.0.1:PORT for one debugger at a\n"
         "                         time (0: any free port, printed on stderr); virtual time stands still\n"
         "                         while the core is halted\n"
         "  --gdb-wait             with --gdb: the core waits at the reset vector until a debugger continues\n"
         "  --history SIZE|off     with --gdb: memory for the history GDB's reverse commands go through\n"
         "                         (default 256M; k, M, G), off for none\n"
         "  --junit FILE           a JUnit XML report: one test case for the scenario, its failure with\n"
         "                         file:line and the reason\n"
         "  --timeout V[,W]        end the run as failed after V of virtual time (and W of wall time),\n"
         "                         durations as in scenarios (30s, 500ms)\n"
         "  --fail-on-warning      a board warning (a protocol error, pin contention, a card warning)\n"
         "                         fails the run\n"
         "  --save-state FILE      the whole run's state (board and scenario) into FILE at its end\n"
         "  --load-state FILE      start the run from FILE's state (same executable and image); a\n"
         "                         scenario saved mid-way goes on after the line that saved it\n"
         "  --check-replay T       drift check: every T of virtual time save, run on, restore, run T\n"
         "                         again with the outputs muted, and stop if the states differ\n"
         "  --quiet                no board diagnostics and no progress on stderr\n"
         "  --sweep-out FILE       the scenario's sweep: one JSON line per case, in the order of the cases\n"
         "  --sweep-expect WHAT    same (every case gives the first case's outcome) or pass (every case\n"
         "                         passes); the exit status says whether it held\n"
         "  --shard I/N            run only the sweep's cases whose index is I modulo N\n"
         "  --version              the version and the firmware configuration\n"
         "  --help                 this text\n"
         "\n"
         "scenario commands (one a line; '#' starts a comment; durations take s, ms or us):\n" +
         scenario_command_list();
}

// Goes through argv from index 1, since argv[0] is the program. An argument that starts with a
// dash must match a known option, and at most one other argument is taken, as the scenario.
// Repeating an option that stores a single value replaces the earlier value. The checks after the
// loop see the finished record, so the order in which options were typed does not matter to them.
bool parse_options(int argc, char** argv, Options& options, std::string& error) {
  // Records that --idle-skip was typed, because the stored setting alone cannot show it:
  // "--idle-skip on" leaves the same value as the default.
  bool idle_skip_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the current option's value and moves i past it, so the loop does
    // not read it again as an option or a scenario. The argument is taken whatever it begins with.
    // Nothing is written to into when the command line ends first.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      into = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      // Only a flag is set and parsing goes on, so a later bad argument or combination still makes
      // the whole call fail.
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--junit") {
      if (!value(text)) return false;
      options.junit = text;
    } else if (arg == "--timeout") {
      if (!value(text)) return false;
      if (!parse_timeout(text, options, error)) return false;
    } else if (arg == "--save-state" || arg == "--load-state") {
      if (!value(text)) return false;
      (arg == "--save-state" ? options.save_state : options.load_state) = text;
    } else if (arg == "--check-replay") {
      if (!value(text)) return false;
      if (!parse_interval(text, options, error)) return false;
    } else if (arg == "--fail-on-warning") {
      options.fail_on_warning = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--sweep-out" || arg == "--sweep-expect" || arg == "--shard") {
      if (!value(text)) return false;
      // Keeps the name of the first sweep option on the command line; later ones do not replace
      // it.
      if (!options.sweep_option) options.sweep_option = arg;
      if (arg == "--sweep-out") {
        // --sweep-out takes its text as it is, while the other two are parsed, and their parsers
        // fill in the reason when they refuse it.
        options.sweep.out = text;
      } else if (!(arg == "--shard" ? parse_shard(text, options.sweep.shard, options.sweep.shards, error)
                                    : parse_sweep_expect(text, options.sweep.expect, error))) {
        return false;
      }
    } else if (arg == "--out") {
      if (!value(options.out_dir)) return false;
    } else if (arg == "--console-log") {
      if (!value(text)) return false;
      options.console_log = text;
    } else if (arg == "--stats") {
      if (!value(text)) return false;
      options.stats = text;
    } else if (arg == "--touch") {
      if (!value(text)) return false;
      // The parser returns an empty result for an unknown name, which is what the test below looks
      // for.
      options.touch = parse_touch_model(text);
      if (!options.touch) {
        error = "--touch " + text + ": unknown touch model (one of " + touch_model_names() + ")";
        return false;
      }
    } else if (arg == "--vcd") {
      if (!value(text)) return false;
      options.vcd = text;
    } else if (arg == "--vcd-signals") {
      if (!value(options.vcd_signals)) return false;
      std::string bad;
      // Checked here so that a misspelt group is named before anything runs; bad receives the part
      // that was not recognised.
      if (!vcd_groups_valid(options.vcd_signals, bad)) {
        error = "--vcd-signals " + options.vcd_signals + ": unknown group '" + bad + "' (groups: " + vcd_group_names() +
                ")";
        return false;
      }
    } else if (arg == "--vcd-from" || arg == "--vcd-to") {
      if (!value(text)) return false;
      // One branch serves both ends of the window: the option's name picks the field to fill, and
      // also goes into any message.
      if (!parse_trace_time(arg, text, arg == "--vcd-from" ? options.vcd_from : options.vcd_to, error)) return false;
    } else if (arg == "--vcd-wires-only") {
      options.vcd_vectors = false;
    } else if (arg == "--link-log") {
      if (!value(text)) return false;
      options.link_log = text;
    } else if (arg == "--realtime") {
      options.realtime = true;
    } else if (arg == "--window") {
      options.window = true;
      // The checks below rely on this: a test of realtime covers --window too.
      options.realtime = true;
    } else if (arg == "--scale") {
      if (!value(text)) return false;
      // Text that is not a number comes back as 0, so the range test refuses it together with a
      // real 0.
      const int scale = whole_number(text);
      if (scale < 1 || scale > kMaxScale) {
        error = "--scale: '" + text + "' is not a whole number from 1 to " + std::to_string(kMaxScale);
        return false;
      }
      options.scale = scale;
    } else if (arg == "--window-layout") {
      if (!value(text)) return false;
      options.window_layout = parse_window_layout(text);
      if (!options.window_layout) {
        error = "--window-layout " + text + ": expected board or panel";
        return false;
      }
    } else if (arg == "--card") {
      if (!value(text)) return false;
      options.card = text;
    } else if (arg == "--card-type") {
      if (!value(text)) return false;
      options.card_type = parse_card_type(text);
      if (!options.card_type) {
        error = "--card-type " + text + ": expected sdsc1, sdsc2 or sdhc";
        return false;
      }
    } else if (arg == "--card-writeback") {
      options.card_writeback = true;
    } else if (arg == "--coverage") {
      if (!value(text)) return false;
      options.coverage = text;
    } else if (arg == "--image") {
      if (!value(text)) return false;
      options.image = text;
    } else if (arg == "--semihosting") {
      options.semihosting = true;
    } else if (arg == "--idle-skip") {
      if (!value(text)) return false;
      if (text != "on" && text != "off") {
        error = "--idle-skip " + text + ": expected on or off";
        return false;
      }
      options.idle_skip = text == "on";
      // Set for "on" as well as "off", so that either one without --image is refused below.
      idle_skip_given = true;
    } else if (arg == "--gdb") {
      if (!value(text)) return false;
      // Five digits hold every port and keep stoi within int. "65536" and "99999" pass this test
      // and are refused by the comparison with kMaxPort; "0" is accepted.
      const bool digits =
          !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
      if (!digits || std::stoi(text) > kMaxPort) {
        error =
            "--gdb " + text + ": expected a port number from 0 to " + std::to_string(kMaxPort) + " (0: any free port)";
        return false;
      }
      options.gdb_port = std::stoi(text);
    } else if (arg == "--gdb-wait") {
      options.gdb_wait = true;
    } else if (arg == "--history") {
      if (!value(text)) return false;
      // Stays 0 for "off", because the && skips the size parser then; a history of 0 bytes is how
      // "off" is stored.
      std::size_t bytes = 0;
      if (text != "off" && !debug::parse_history_size(text, bytes)) {
        error = "--history " + text + ": expected a size such as 64M, 1G or 500000 (bytes), or off";
        return false;
      }
      options.history = bytes;
    } else if (!arg.empty() && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    } else if (options.script) {
      // By now the argument does not start with a dash, so a second one can only be another
      // scenario. Both names are shown, which helps when an option's value was split by a space.
      error = "more than one scenario given: " + *options.script + " and " + arg;
      return false;
    } else {
      options.script = arg;
    }
  }
  // When both options were given without --window, the message names --scale.
  if ((options.scale || options.window_layout) && !options.window) {
    error = std::string(options.scale ? "--scale" : "--window-layout") + " works only with --window";
    return false;
  }
  // Both options act on the ARM image, so they are refused without one rather than silently
  // ignored.
  if ((options.semihosting || idle_skip_given) && !options.image) {
    error = std::string(options.semihosting ? "--semihosting" : "--idle-skip") + " needs --image FILE.elf";
    return false;
  }
  if (options.coverage && !options.image) {
    error = "--coverage needs --image FILE.elf: it maps the image's code to its sources";
    return false;
  }
  if (options.gdb_port && !options.image) {
    error = "--gdb needs --image FILE.elf: the debugger drives the image on the board's core";
    return false;
  }
  // The check before this one has already tied --gdb to --image, so --gdb-wait needs no image test
  // of its own.
  if (options.gdb_wait && !options.gdb_port) {
    error = "--gdb-wait needs --gdb PORT";
    return false;
  }
  // --window is missing from this condition because it always sets realtime. The message tests
  // window first, so a user who typed --window reads that name and not --realtime.
  if (options.check_replay && (options.realtime || options.gdb_port || options.vcd)) {
    // Each of these follows the run as it goes, and would see it go back.
    error = std::string("--check-replay runs each interval twice; it cannot with ") + (options.window     ? "--window"
                                                                                       : options.realtime ? "--realtime"
                                                                                       : options.gdb_port ? "--gdb"
                                                                                                          : "--vcd");
    return false;
  }
  // A loaded state would start the run part way through, which does not fit a debugger that begins
  // at reset.
  if (options.load_state && options.gdb_port) {
    error = "--load-state cannot with --gdb: the debugger starts the image from reset";
    return false;
  }
  // "--history off" also counts as given, provided the field can tell a stored 0 from no value.
  if (options.history && !options.gdb_port) {
    error = "--history needs --gdb PORT: only a debugger goes back through it";
    return false;
  }
  // Equal times are refused too, since the window between them would be empty. This runs before
  // the test for --vcd, so a reversed window is reported first even when no trace file was named.
  if (options.vcd_to <= options.vcd_from) {
    error = "--vcd-to must lie after --vcd-from";
    return false;
  }
  // These three are judged by their values, not by whether they were typed: a start of 0, an end
  // of kNever and vectors left on count as untouched, so "--vcd-from 0s" passes without --vcd.
  if (!options.vcd && (options.vcd_from != 0 || options.vcd_to != kNever || !options.vcd_vectors)) {
    error = "--vcd-from, --vcd-to and --vcd-wires-only need --vcd FILE";
    return false;
  }
  // Type and write-back describe the image in the slot, so neither means anything with the slot
  // empty; with both given, the message names --card-type.
  if ((options.card_type || options.card_writeback) && !options.card) {
    error = std::string(options.card_type ? "--card-type" : "--card-writeback") + " needs --card IMAGE";
    return false;
  }
  return true;
}

}  // namespace qor::sim
