#include "sim/front/session.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "Libraries/host/firmware_state.h"
#include "Libraries/host/fixed_addresses.h"
#include "host_files.h"
#include "sim/core/stop_signal.h"
#include "sim/cortex_m3/image_config_note.h"
#include "sim/cortex_m3/semihosting.h"
#include "sim/debug/board_history.h"
#include "sim/debug/gdb_server.h"
#include "sim/debug/live_inputs.h"
#include "sim/front/drift_check.h"
#include "sim/front/image_coverage.h"
#include "sim/front/junit_report.h"
#include "sim/front/log_file.h"
#include "sim/front/png_writer.h"
#include "sim/front/realtime_pacer.h"
#include "sim/front/scenario.h"
#include "sim/front/stats.h"
#include "sim/front/sweep_run.h"
#include "sim/front/trace_steps.h"
#include "sim/front/vcd_writer.h"
#include "sim/front/window.h"

namespace qor::sim {
namespace {

// How often the run looks at the wall clock (progress, the wall time-out), in virtual time.
constexpr Ticks kWallCheckInterval = from_ms(10);
// A terminal gets at most this many progress updates a second.
constexpr double kProgressPerSecond = 10;
// How often an interactive run takes what came on stdin to USART1.
constexpr Ticks kStdinPollInterval = from_ms(10);
// What a JUnit report keeps of the console and of the diagnostics: the end.
constexpr std::size_t kReportTextLimit = std::size_t{64} * 1024;
constexpr int kExitBadArguments = 2;
constexpr int kExitFailed = 1;

// The touch options of the firmware build, as an image's configuration note names them.
constexpr const char* kBuildTouches[] = {"gt911", "gt5688", "cst826", "ft6336", "icnt8952", "cst9220", "gt1151", "rtp"};

// The board an executable's own firmware build needs.
m3::ImageConfig wiring_of(const BuildConfig& build) {
  return m3::ImageConfig{build.stack, build.link, build.touch, build.panel_width, build.panel_height};
}

// A note the board cannot be wired for: one line naming the value.
bool check_wiring(const m3::ImageConfig& config, std::string& error) {
  const bool stack_known = config.stack == "dt" || config.stack == "ti";
  const bool link_known = config.link == "spi" || parse_display_link(config.link).has_value();
  const bool touch_known = std::any_of(std::begin(kBuildTouches), std::end(kBuildTouches),
                                       [&](const char* touch) { return config.touch == touch; });
  if (stack_known && link_known && touch_known) return true;
  error = "the image's configuration note names " +
          (!stack_known  ? "stack '" + config.stack + "' (dt or ti)"
           : !link_known ? "link '" + config.link + "' (qspi, fsmc8, fsmc16 or spi)"
                         : "touch '" + config.touch + "', which no firmware build has") +
          "; the board cannot be wired for it";
  return false;
}

// The window's reset, thrown out of its event to where the run starts the firmware.
struct BoardReset {};

// A file the run reads or writes, with the option or scenario line that named it.
struct NamedFile {
  std::string source;  // "--card", "scenario.txt:4", ...
  std::string path;
  bool from_scenario = false;
};

// No output may be an input or another output: writing it would destroy
// what the user gave, or what another output holds.
bool outputs_are_distinct(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs,
                          std::string& error) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const NamedFile& out = outputs[i];
    for (const NamedFile& in : inputs) {
      if (!host::same_file(out.path, in.path)) continue;
      error = out.source + " " + out.path + " is the same file as " + in.source + " " + in.path +
              "; refusing to overwrite it";
      return false;
    }
    for (std::size_t j = i + 1; j < outputs.size(); ++j) {
      const NamedFile& other = outputs[j];
      // A scenario may write one of its files again; it may not overwrite an option's.
      if (out.from_scenario && other.from_scenario) continue;
      if (!host::same_file(out.path, other.path)) continue;
      error = out.source + " " + out.path + " and " + other.source + " " + other.path + " are the same file";
      return false;
    }
  }
  return true;
}

bool check_out_dir(const std::string& dir, std::string& error) {
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  if (made) {
    error = "cannot create output directory " + dir + ": " + made.message();
    return false;
  }
  if (!std::filesystem::is_directory(dir, made)) {
    error = "--out " + dir + " is not a folder";
    return false;
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    error = "cannot write to output directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Writes each console line to a file with its virtual time in front;
// `replaying` says when the bytes are a replay's, written already.
class ConsoleLog {
 public:
  ConsoleLog(QorBoard& board, std::FILE* file, std::function<bool()> replaying) : board_(board), file_(file) {
    board_.console().on_byte([this, replaying = std::move(replaying)](char byte) {
      if (!replaying()) put(byte);
    });
  }
  // A run resumed from a state file goes on from its console, maybe in the middle of a line.
  void resume() { at_line_start_ = board_.console().at_line_start(); }
  // Ends the last line; the file's owner closes it.
  void finish() {
    if (file_ != nullptr && !at_line_start_) std::fputc('\n', file_);
    file_ = nullptr;
  }

 private:
  void put(char byte) {
    if (file_ == nullptr) return;
    if (at_line_start_) std::fprintf(file_, "[%11.6f] ", to_seconds(board_.now()));
    std::fputc(byte, file_);
    at_line_start_ = byte == '\n';
  }

  QorBoard& board_;
  std::FILE* file_;
  bool at_line_start_ = true;
};

// Looks at the wall clock every few milliseconds of virtual time: for the
// progress line on a terminal (at most ten updates a wall second, however fast
// virtual time runs) and for the run's wall-time limit.
class RunWatch {
 public:
  RunWatch(QorBoard& board, bool progress, std::optional<double> wall_limit)
      : board_(board), progress_(progress), wall_limit_(wall_limit) {}
  ~RunWatch() {
    if (printed_) std::fputs("\r\033[K", stderr);
  }
  RunWatch(const RunWatch&) = delete;
  RunWatch& operator=(const RunWatch&) = delete;

  // From the start of the run: the wall clock starts here.
  void start() {
    start_ = last_print_ = std::chrono::steady_clock::now();
    arm();
  }
  bool timed_out() const { return timed_out_; }

 private:
  void arm() {
    board_.clock().observe_in(kWallCheckInterval, [this] {
      check();
      arm();
    });
  }
  void check() {
    const auto now = std::chrono::steady_clock::now();
    if (wall_limit_ && std::chrono::duration<double>(now - start_).count() >= *wall_limit_) {
      timed_out_ = true;
      char reason[96];
      std::snprintf(reason, sizeof reason, "--timeout: the run took more than %g s of wall time", *wall_limit_);
      throw SimulationStop{kExitFailed, reason};
    }
    if (!progress_ || std::chrono::duration<double>(now - last_print_).count() < 1.0 / kProgressPerSecond) return;
    last_print_ = now;
    printed_ = true;
    std::fprintf(stderr, "\rqor-sim: %.1f s of virtual time\033[K", to_seconds(board_.now()));
  }

  QorBoard& board_;
  bool progress_;
  std::optional<double> wall_limit_;
  std::chrono::steady_clock::time_point start_, last_print_;
  bool printed_ = false;
  bool timed_out_ = false;
};

// What comes on stdin goes to USART1's receiver, as from a terminal on the
// console, until stdin ends.
class StdinFeed {
 public:
  StdinFeed(QorBoard& board, debug::LiveInputs& inputs) : board_(board), inputs_(inputs) { arm(); }

 private:
  void arm() {
    board_.clock().observe_in(kStdinPollInterval, [this] {
      if (take()) arm();
    });
  }
  // False once stdin has ended or failed.
  bool take() {
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) return true;
    char bytes[256];
    const ssize_t count = ::read(STDIN_FILENO, bytes, sizeof bytes);
    if (count <= 0) return count < 0 && (errno == EAGAIN || errno == EINTR);
    inputs_.console(std::string(bytes, static_cast<std::size_t>(count)));
    return true;
  }

  QorBoard& board_;
  debug::LiveInputs& inputs_;
};

// The end of `text`, at most `limit` bytes, with a note of what was cut.
std::string text_end(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  return "[" + std::to_string(text.size() - limit) + " bytes before]\n" + text.substr(text.size() - limit);
}

// Why a set-up step ends the run before it starts: one line for stderr.
struct SetupFailure {
  std::string message;
};
using Setup = std::optional<SetupFailure>;

// One run: its set-up steps, each checking what it opens, then the run and its outputs.
class Session {
 public:
  Session(const Options& options, const FirmwareEntry& firmware, const BuildConfig& build, char** argv)
      : options_(options), firmware_(firmware), build_(build), wiring_(wiring_of(build)), argv_(argv) {}

  // Everything the run reads or writes is checked here, before the firmware
  // runs: a bad output must not cost the user a whole run. Stops at the first failure.
  Setup set_up() {
    for (Setup (Session::*step)() :
         {&Session::read_scenario, &Session::check_files, &Session::read_wiring, &Session::make_board,
          &Session::load_image, &Session::start_gdb, &Session::insert_card, &Session::open_outputs,
          &Session::load_state, &Session::open_trace, &Session::open_window, &Session::arm_run}) {
      if (Setup failure = (this->*step)()) return failure;
    }
    return std::nullopt;
  }

  // Runs the board to its stop and finishes every output; the exit status.
  int run() {
    if (!options_.load_state) runner_->begin();
    if (drift_check_) drift_check_->start();
    if (pacer_) pacer_->restart();
    const auto wall_start = std::chrono::steady_clock::now();
    if (watch_) watch_->start();
    SimulationStop stop = run_board();
    // Every picture is on disk before the outputs that report on the run.
    if (std::optional<SimulationStop> failed = runner_->finish_pictures(stop.exit_code == 0)) stop = *failed;
    if (sweep_ && sweep_->in_worker()) sweep_->case_ended(stop);
    const double wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    // From here on a signal asks for nothing new: the outputs are being finished.
    note_stop_under_way();
    const bool wall_timeout = watch_ && watch_->timed_out();
    watch_.reset();
    window_.reset();
    std::fflush(stdout);
    if (pacer_) report_pacing();
    std::string error;
    if (options_.save_state && !save_state(*options_.save_state, error)) {
      const std::string failure = "--save-state " + *options_.save_state + ": " + error;
      if (stop.exit_code == 0) {
        stop = SimulationStop{kExitFailed, failure};
      } else {
        std::fprintf(stderr, "qor-sim: %s\n", failure.c_str());
      }
    }
    RunResult result = result_of(stop, wall_timeout || timed_out_);
    if (stop.exit_code == 0 && result.outcome != RunResult::Outcome::kPassed) {
      stop = SimulationStop{kExitFailed, result.reason};
    }
    if (stop.exit_code != 0) {
      std::fprintf(stderr, "qor-sim: %s (at %.6f s)\n", stop.reason.c_str(), to_seconds(board_.now()));
    }
    if (drift_check_) {
      std::fprintf(stderr, "qor-sim: --check-replay: %llu intervals of %g s run twice%s\n",
                   static_cast<unsigned long long>(drift_check_->intervals()), to_seconds(*options_.check_replay),
                   drift_check_->drifted() ? "" : ", the same state each time");
    }
    return finish_outputs(stop.exit_code, wall_seconds, result);
  }

  // The report of a run that could not start: one test case in error.
  static void report_setup_failure(const Options& options, const BuildConfig& build, const std::string& message) {
    if (!options.junit) return;
    // The failure may be that the report would overwrite another file: then there is none.
    for (const std::optional<std::string>& other : {options.script, options.card, options.image, options.stats,
                                                    options.console_log, options.link_log, options.vcd}) {
      if (other && host::same_file(*options.junit, *other)) return;
    }
    JunitCase report = junit_case(options, build, 0);
    report.outcome = JunitCase::Outcome::kError;
    report.type = "setup";
    report.message = message;
    std::string error;
    host::ReplacingFile file;
    if (!file.open(*options.junit, error) || std::fputs(junit_xml("qor-sim", {report}).c_str(), file.file()) < 0 ||
        !file.commit(error)) {
      std::fprintf(stderr, "qor-sim: %s\n", error.empty() ? ("cannot write " + *options.junit).c_str() : error.c_str());
    }
  }

 private:
  // In a window the user drives the board; only a scenario given runs first.
  // A semihosting program without a scenario runs until it exits.
  Setup read_scenario() {
    program_runs_to_exit_ = options_.image && options_.semihosting && !options_.script && !options_.window;
    const bool no_demo = options_.window || program_runs_to_exit_;
    std::string text = no_demo ? "" : kDemoScenario;
    std::string name = no_demo ? "<none>" : "<demo>";
    std::string error;
    if (options_.script) {
      name = *options_.script;
      if (!read_scenario_file(name, text, error)) return SetupFailure{error};
    }
    try {
      scenario_ = Scenario::parse(text, name);
      trace_windows_ = opens_trace_window(*scenario_);
      // The host build's state files hold its addresses: a scenario that saves one runs at fixed addresses.
      const auto& steps = scenario_->steps();
      if (!options_.image &&
          std::any_of(steps.begin(), steps.end(), [](const auto& step) { return step->command == "save-state"; })) {
        if (!host::run_at_fixed_addresses(argv_, error)) std::fprintf(stderr, "qor-sim: %s\n", error.c_str());
      }
    } catch (const ScenarioError& bad) {
      return SetupFailure{bad.message};
    }
    return check_sweep();
  }

  // A sweep's cases run in worker processes, which show, trace and debug nothing.
  Setup check_sweep() {
    has_sweep_ = std::any_of(scenario_->steps().begin(), scenario_->steps().end(),
                             [](const auto& step) { return step->command == "sweep"; });
    if (!has_sweep_) {
      if (options_.sweep_option) return SetupFailure{*options_.sweep_option + " needs a scenario with a sweep"};
      return std::nullopt;
    }
    const std::pair<const char*, bool> unfit[] = {{"--window", options_.window},
                                                  {"--realtime", options_.realtime},
                                                  {"--gdb", options_.gdb_port.has_value()},
                                                  {"--vcd", options_.vcd.has_value()},
                                                  {"--coverage", options_.coverage.has_value()}};
    for (const auto& [option, given] : unfit) {
      if (given)
        return SetupFailure{std::string(option) + " does not go with a sweep: its cases run in worker processes"};
    }
    return std::nullopt;
  }

  // In a sweep's worker: the run's outputs stay the run process's own.
  void leave_outputs() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (std::FILE* file : {stdout, console_file_.file(), link_file_.file()}) {
      if (file != nullptr && null >= 0) ::dup2(null, fileno(file));
    }
    if (null >= 0) ::close(null);
  }

  Setup check_files() {
    std::string error;
    if (!check_out_dir(options_.out_dir, error)) return SetupFailure{error};
    std::vector<NamedFile> inputs;
    std::vector<NamedFile> outputs;
    if (options_.script) inputs.push_back({"SCRIPT", *options_.script});
    if (options_.card) inputs.push_back({"--card", *options_.card});
    if (options_.image) inputs.push_back({"--image", *options_.image});
    if (options_.load_state) inputs.push_back({"--load-state", *options_.load_state});
    for (const auto& [where, path] : scenario_->included()) inputs.push_back({where, path});
    for (const auto& step : scenario_->steps()) {
      if (!step->golden.empty()) {
        // Read once now, so that a missing or broken picture shows before the run.
        int width = 0, height = 0;
        std::vector<std::uint8_t> rgb;
        if (!read_png(step->golden, width, height, rgb, error)) return SetupFailure{step->where + ": " + error};
        inputs.push_back({step->where, step->golden});
      }
      if (!step->reads.empty()) inputs.push_back({step->where, step->reads, true});
      if (!step->writes.empty()) {
        outputs.push_back({step->where, (std::filesystem::path(options_.out_dir) / step->writes).string(), true});
      }
    }
    const std::pair<const char*, const std::optional<std::string>&> output_options[] = {
        {"--console-log", options_.console_log},
        {"--link-log", options_.link_log},
        {"--stats", options_.stats},
        {"--vcd", options_.vcd},
        {"--junit", options_.junit},
        {"--coverage", options_.coverage},
        {"--save-state", options_.save_state},
        {"--sweep-out", options_.sweep.out}};
    for (const auto& [option, path] : output_options) {
      if (path) outputs.push_back({option, *path});
    }
    if (!outputs_are_distinct(inputs, outputs, error)) return SetupFailure{error};
    for (const NamedFile& input : inputs) {
      if (!input.from_scenario) continue;
      // Opened once now so that a missing or read-only image shows before the run.
      if (!SdCardImage::open(input.path, error, options_.card_writeback)) {
        return SetupFailure{input.source + ": " + error};
      }
    }
    return std::nullopt;
  }

  // An image is run on the board it was built for, as its configuration note
  // says; one without the note (a bare-metal program) on this executable's.
  Setup read_wiring() {
    if (!options_.image) return std::nullopt;
    std::optional<m3::ImageConfig> note;
    std::string error;
    if (!m3::read_image_config(*options_.image, note, error) || (note && !check_wiring(*note, error))) {
      return SetupFailure{"--image " + *options_.image + ": " + error};
    }
    if (!note || *note == wiring_) return std::nullopt;
    if (build_.variant) {
      std::fprintf(stderr,
                   "qor-sim: %s was built for %s, not for this executable's %s; the board is wired for the image\n",
                   options_.image->c_str(), note->describe().c_str(), wiring_.describe().c_str());
    }
    wiring_ = *note;
    return std::nullopt;
  }

  // The display module speaks the firmware's link on its panel.
  Setup make_board() {
    if (const std::optional<DisplayLink> link = parse_display_link(wiring_.link)) {
      board_.display().configure(*link, wiring_.panel_width, wiring_.panel_height);
    }
    runner_ = std::make_unique<ScenarioRunner>(board_, std::move(*scenario_), options_.out_dir);
    return std::nullopt;
  }

  Setup load_image() {
    if (!options_.image) return std::nullopt;
    std::string error;
    const std::optional<m3::ElfImage> image = m3::ElfImage::read(*options_.image, error);
    if (!image || !board_.load_image(*image, error)) return SetupFailure{"--image " + *options_.image + ": " + error};
    board_.core()->set_idle_skip(options_.idle_skip);
    if (options_.coverage) {
      coverage_ = ImageCoverage::read(*options_.image, error);
      if (!coverage_) return SetupFailure{"--coverage: " + error};
      board_.core()->set_coverage_map(coverage_->map().data());
    }
    if (!options_.semihosting) return std::nullopt;
    semihosting_ = std::make_unique<m3::Semihosting>(
        board_.clock(), board_.log(),
        [](m3::Semihosting::Stream stream, std::string_view text) {
          std::FILE* out = stream == m3::Semihosting::Stream::kStdout ? stdout : stderr;
          std::fwrite(text.data(), 1, text.size(), out);
          std::fflush(out);
        },
        [] { return std::getchar(); });
    board_.core()->set_semihosting([this](m3::CortexM3& core, std::uint32_t operation, std::uint32_t argument) {
      // The call may end the run inside its BKPT, before the core marks it.
      if (coverage_) coverage_->mark_ran(core.reg(15));
      return semihosting_->call(core, operation, argument);
    });
    return std::nullopt;
  }

  Setup start_gdb() {
    if (!options_.gdb_port) return std::nullopt;
    std::string error;
    gdb_ = std::make_unique<debug::GdbServer>(board_, debug::GdbServerConfig{*options_.gdb_port, options_.gdb_wait});
    if (!gdb_->listen(error)) return SetupFailure{"--gdb " + std::to_string(*options_.gdb_port) + ": " + error};
    const std::size_t bytes = options_.history.value_or(debug::HistoryPolicy::kDefaultMemory);
    if (bytes == 0) return std::nullopt;
    if (options_.vcd) {
      // A trace follows the pins as they change: a replay would write past edges again.
      std::fprintf(stderr, "qor-sim: --vcd with --gdb: no history is kept, GDB's reverse commands are off\n");
      return std::nullopt;
    }
    machine_ = std::make_unique<debug::BoardMachine>(board_, gdb_->points());
    machine_->on_restored([this](std::string& error) { return runner_->after_restore(error); });
    debug::HistoryPolicy policy;
    policy.memory = bytes;
    history_ = std::make_unique<debug::History>(*machine_, policy);
    gdb_->set_history(history_.get());
    typed_.set_history(history_.get());
    return std::nullopt;
  }

  // The run's card settings hold for every card put in, by --card or by the scenario.
  Setup insert_card() {
    board_.set_card_writeback(options_.card_writeback);
    board_.set_card_type(options_.card_type);
    std::string error;
    if (options_.card && !board_.insert_card_file(*options_.card, std::nullopt, error)) {
      return SetupFailure{"--card " + *options_.card + ": " + error};
    }
    return std::nullopt;
  }

  // The console on stdout, the simulator's log on stderr, and the logs,
  // written as the run goes; the stats are written at the end.
  Setup open_outputs() {
    if (!options_.quiet) {
      board_.log().set_sink(
          [](const SimLogEntry& entry) { std::fprintf(stderr, "%s\n", SimLog::format(entry).c_str()); });
    }
    board_.console().on_byte([this](char byte) {
      if (replaying()) return;
      std::fputc(byte, stdout);
      if (byte == '\n') std::fflush(stdout);
    });
    std::string error;
    const std::pair<LogFile&, const std::optional<std::string>&> logs[] = {{console_file_, options_.console_log},
                                                                           {link_file_, options_.link_log}};
    for (const auto& [file, path] : logs) {
      if (path && !file.open(*path, LogFile::Flush::kLines, error)) return SetupFailure{error};
    }
    // Tried now, written at the end: a killed run leaves no temporary file behind.
    for (const std::optional<std::string>& path : {options_.stats, options_.junit, options_.sweep.out}) {
      host::ReplacingFile probe;
      if (path && !probe.open(*path, error)) return SetupFailure{error};
    }
    if (console_file_.is_open())
      console_log_ = std::make_unique<ConsoleLog>(board_, console_file_.file(), [this] { return replaying(); });
    board_.attach_touch(options_.touch.value_or(touch_model_for_build(wiring_.touch)));
    if (link_file_.is_open()) {
      std::FILE* file = link_file_.file();
      board_.display().add_transaction_listener([this, file](const DisplayTransaction& transaction) {
        if (replaying()) return;
        std::fputs(format_transaction(transaction).c_str(), file);
        std::fputc('\n', file);
      });
    }
    return std::nullopt;
  }

  // The whole run from a state file: the board as it was, the scenario at its line.
  Setup load_state() {
    if (!options_.load_state) return std::nullopt;
    const std::string& path = *options_.load_state;
    Snapshot snapshot;
    std::string error;
    if (!read_snapshot_file(path, executable_build_id(), board_.image_identity(), snapshot, error)) {
      return SetupFailure{"--load-state " + path + ": " + error};
    }
    // The card the state was saved with goes back into the slot, unless --card names one.
    if (snapshot.card_present && !options_.card && !board_.insert_card_file(snapshot.card_path, std::nullopt, error)) {
      return SetupFailure{"--load-state " + path + ": its card " + snapshot.card_path + ": " + error};
    }
    // The host build's firmware goes on from the state: its memory record first.
    if (!options_.image) board_.load(firmware_);
    if (!board_.restore(snapshot, error) || !runner_->after_restore(error)) {
      return SetupFailure{"--load-state " + path + ": " + error};
    }
    if (console_log_) console_log_->resume();
    return std::nullopt;
  }

  // The trace starts from the pins as they are, after a state file too.
  Setup open_trace() {
    std::string error;
    if (options_.vcd) {
      bool opened = false;
      const VcdOptions trace{options_.vcd_signals, options_.vcd_from, options_.vcd_to, options_.vcd_vectors,
                             !trace_windows_};
      vcd_ = std::make_unique<VcdWriter>(board_, *options_.vcd, trace, opened, error);
      if (!opened) return SetupFailure{error};
      runner_->set_trace_switch([this](bool on, const std::string& groups, std::string& why) {
        return vcd_->set_recording(on, groups, why);
      });
    }
    return std::nullopt;
  }

  Setup open_window() {
    // Before the window: its library leaves handlers that are already there alone.
    install_stop_signal_handlers();
    set_before_forced_exit(host::remove_open_temporaries);
    if (options_.realtime) pacer_ = std::make_unique<RealtimePacer>(board_);
    if (!options_.window) return std::nullopt;
    char firmware_name[128];
    std::snprintf(firmware_name, sizeof firmware_name, "stack %s, link %s, touch %s", wiring_.stack.c_str(),
                  wiring_.link.c_str(), wiring_.touch.c_str());
    std::string error;
    window_ = Window::open(board_, *pacer_,
                           WindowConfig{firmware_name, options_.scale, options_.out_dir,
                                        options_.window_layout.value_or(WindowLayout::kBoard), wiring_.stack},
                           error);
    if (!window_) return SetupFailure{error};
    // Under a debugger the reset is its own (monitor reset halt).
    if (!gdb_) window_->on_reset([] { throw BoardReset{}; });
    if (history_) {
      window_->inputs().set_history(history_.get());
      history_->on_moved([this] { window_->show_moved(); });
    }
    const bool scripted = options_.script.has_value();
    runner_->set_at_end([this, scripted] {
      scenario_finished_ = true;
      if (scripted) board_.log().note("window", "scenario finished; the board is yours");
    });
    return std::nullopt;
  }

  Setup arm_run() {
    if (gdb_) {
      // Halted, the board runs no clock event: the window is drawn from the server's wait.
      if (window_) gdb_->on_halted([this] { window_->service(); });
      gdb_->on_kill([this] {
        return scenario_finished_ ? SimulationStop{0, "killed by the debugger"}
                                  : SimulationStop{1, "killed by the debugger before the scenario's end"};
      });
      std::fprintf(stderr, "qor-sim: gdb server on 127.0.0.1:%d (target remote :%d)%s\n", gdb_->port(), gdb_->port(),
                   options_.gdb_wait ? "; the core waits at the reset vector for a debugger" : "");
    }
    if (program_runs_to_exit_) {
      runner_->set_at_end([] {});
      // Without a debugger nothing can start a stopped core again: the run ends with the reason.
      if (!gdb_) board_.on_core_stop([](const std::string& reason) { throw SimulationStop{kExitFailed, reason}; });
    }
    const bool progress = isatty(STDERR_FILENO) && !options_.realtime && !options_.quiet;
    if (has_sweep_) {
      SweepSettings sweep = options_.sweep;
      sweep.progress = progress;
      sweep_ = std::make_unique<SweepRun>(board_, *runner_, sweep, [this] { leave_outputs(); });
      runner_->set_sweep(sweep_.get());
    }
    // A sweep's progress is its cases, which its own process shows.
    if ((progress && !has_sweep_) || options_.wall_timeout) {
      watch_ = std::make_unique<RunWatch>(board_, progress && !has_sweep_, options_.wall_timeout);
    }
    if (options_.timeout) {
      char reason[96];
      std::snprintf(reason, sizeof reason, "--timeout: the run took more than %g s of virtual time",
                    to_seconds(*options_.timeout));
      board_.clock().observe_at(*options_.timeout, [this, stop = std::string(reason)] {
        timed_out_ = true;
        if (!options_.save_state) throw SimulationStop{kExitFailed, stop};
        // Where the board can be taken whole, for the state file.
        at_whole_moment(
            board_,
            [stop] {
              throw SimulationStop{kExitFailed, stop};
            },
            true);
      });
    }
    runner_->set_state_saver([this](const std::string& path, std::string& error) { return save_state(path, error); });
    runner_->set_whole_at_end(options_.save_state.has_value());
    if (options_.check_replay) {
      drift_check_ = std::make_unique<DriftCheck>(board_, *runner_, *options_.check_replay, [this](bool muted) {
        muted_ = muted;
        runner_->set_muted(muted);
      });
    }
    // An interactive run hands the user's typing to the console, unless the image reads stdin itself.
    if (options_.realtime && !options_.semihosting) stdin_feed_ = std::make_unique<StdinFeed>(board_, typed_);
    return std::nullopt;
  }

  // The board with the scenario's position into `path`; false with why.
  bool save_state(const std::string& path, std::string& error) {
    Snapshot snapshot;
    return board_.save(snapshot, error, SnapshotUse::kFile) && write_snapshot_file(path, snapshot, error);
  }

  // Whether the board runs through moments already seen (the debugger's history, the drift
  // check's second run of an interval): the outputs have them already.
  bool replaying() const { return muted_ || (machine_ && machine_->replaying()); }

  // Runs the firmware until the run ends; a reset from the window starts it over
  // on the same board, with the scenario, the card and virtual time going on.
  SimulationStop run_board() {
    bool resume = options_.load_state.has_value();
    for (;;) {
      try {
        if (resume) return options_.image ? board_.resume_image() : board_.resume();
        return gdb_ ? gdb_->run() : options_.image ? board_.run_image() : board_.run(firmware_);
      } catch (const BoardReset&) {
        resume = false;
        board_.power_on_reset();
        // The host build's globals and heap as at power-up; the image's SRAM the board restored.
        if (!options_.image) host::reset_firmware_state();
      }
    }
  }

  // The stop, the scenario's failing step and the warnings, as the run's result.
  RunResult result_of(const SimulationStop& stop, bool timed_out) {
    RunResult result;
    if (stop.exit_code != 0) {
      result.reason = stop.reason;
      if (const auto& failure = runner_->failure()) {
        result.outcome = RunResult::Outcome::kFailed;
        result.kind = failure->command;
        result.step = failure;
      } else {
        result.outcome = RunResult::Outcome::kError;
        result.kind = timed_out ? "timeout" : "stop";
      }
      return result;
    }
    if (options_.fail_on_warning && board_.log().warnings() > 0) {
      const SimLogEntry* first = nullptr;
      for (const SimLogEntry& entry : board_.log().entries()) {
        if (entry.level == SimLogEntry::Level::kWarning) {
          first = &entry;
          break;
        }
      }
      result.outcome = RunResult::Outcome::kFailed;
      result.kind = "warning";
      result.reason =
          std::to_string(board_.log().warnings()) + " board warning" + (board_.log().warnings() == 1 ? "" : "s") +
          " (--fail-on-warning), the first: " + (first != nullptr ? SimLog::format(*first) : std::string("?"));
    }
    return result;
  }

  static JunitCase junit_case(const Options& options, const BuildConfig& build, double wall_seconds) {
    JunitCase report;
    report.classname = std::string("scenarios.") + build.stack + "-" + build.link + "-" + build.touch;
    report.name = options.script.value_or(options.window ? "<none>" : "<demo>");
    report.seconds = wall_seconds;
    return report;
  }

  std::string junit_report(double wall_seconds, const RunResult& result) {
    JunitCase report = junit_case(options_, build_, wall_seconds);
    char virtual_seconds[32];
    std::snprintf(virtual_seconds, sizeof virtual_seconds, "%.6f", to_seconds(board_.now()));
    report.properties = {{"virtual_time_s", virtual_seconds}};
    if (result.outcome != RunResult::Outcome::kPassed) {
      report.outcome =
          result.outcome == RunResult::Outcome::kFailed ? JunitCase::Outcome::kFailure : JunitCase::Outcome::kError;
      report.type = result.kind;
      report.message = result.reason;
    }
    report.system_out = text_end(board_.console().text(), kReportTextLimit);
    std::string diagnostics;
    for (const SimLogEntry& entry : board_.log().entries()) diagnostics += SimLog::format(entry) + "\n";
    report.system_err = text_end(diagnostics, kReportTextLimit);
    return junit_xml("qor-sim", {report});
  }

  void report_pacing() const {
    const RealtimePacer::Figures f = pacer_->figures();
    std::fprintf(stderr,
                 "qor-sim: real time: %.3f s of virtual time in %.3f s of wall time (ratio %.4f), "
                 "worst lead %.2f ms, worst lag %.2f ms, %llu lags written off\n",
                 f.virtual_seconds, f.wall_seconds, f.wall_seconds > 0 ? f.virtual_seconds / f.wall_seconds : 0.0,
                 f.worst_lead_ms, f.worst_lag_ms, static_cast<unsigned long long>(f.rebases));
  }

  // LCOV's test name: the scenario file's name, in the letters, digits and underscores it allows.
  std::string coverage_test_name() const {
    std::string name = options_.script ? std::filesystem::path(*options_.script).stem().string() : "demo";
    for (char& c : name) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
    }
    return name;
  }

  // Every output is finished, even when one of them fails; the first failure sets the status.
  int finish_outputs(int status, double wall_seconds, const RunResult& result) {
    std::string error;
    auto report = [&status](const std::string& message) {
      std::fprintf(stderr, "qor-sim: %s\n", message.c_str());
      if (status == 0) status = kExitFailed;
    };
    if (console_log_) console_log_->finish();
    for (LogFile* file : {&console_file_, &link_file_}) {
      if (!file->close(error)) report(error);
    }
    if (vcd_ && !vcd_->finish(error)) report(error);
    if (coverage_ && !coverage_->write(*options_.coverage, coverage_test_name(), error)) report(error);
    if (!board_.write_back_card(error)) report("--card-writeback: " + error);
    const std::pair<const std::optional<std::string>&, std::string> whole_files[] = {
        {options_.stats, options_.stats ? stats_json(board_, wall_seconds, result) : ""},
        {options_.junit, options_.junit ? junit_report(wall_seconds, result) : ""}};
    for (const auto& [path, text] : whole_files) {
      if (!path) continue;
      host::ReplacingFile file;
      if (file.open(*path, error) && std::fputs(text.c_str(), file.file()) >= 0 && file.commit(error)) continue;
      report(error.empty() ? "cannot write " + *path : error);
    }
    return status;
  }

  const Options& options_;
  const FirmwareEntry& firmware_;
  const BuildConfig& build_;
  m3::ImageConfig wiring_;  // the firmware's board: the build's, or the image's
  char** argv_;             // to run again at fixed addresses
  // Declared in the order of their use, so they go in the reverse one: the board last.
  QorBoard board_;
  debug::LiveInputs typed_{board_};  // stdin's bytes to the console
  std::optional<Scenario> scenario_;
  std::unique_ptr<ScenarioRunner> runner_;
  std::unique_ptr<m3::Semihosting> semihosting_;
  std::optional<ImageCoverage> coverage_;
  std::unique_ptr<debug::GdbServer> gdb_;
  std::unique_ptr<debug::BoardMachine> machine_;  // the history's view of the board
  std::unique_ptr<debug::History> history_;
  LogFile console_file_, link_file_;
  std::unique_ptr<ConsoleLog> console_log_;
  std::unique_ptr<VcdWriter> vcd_;
  bool trace_windows_ = false;  // the scenario opens trace windows: the trace starts closed
  std::unique_ptr<RealtimePacer> pacer_;
  std::unique_ptr<Window> window_;
  bool scenario_finished_ = false;     // only a window's run goes on after its scenario
  bool program_runs_to_exit_ = false;  // a semihosting program without a scenario
  bool timed_out_ = false;             // the virtual time-out ended the run
  bool muted_ = false;                 // the drift check runs an interval again: no output
  std::unique_ptr<DriftCheck> drift_check_;
  std::unique_ptr<RunWatch> watch_;
  std::unique_ptr<StdinFeed> stdin_feed_;
  bool has_sweep_ = false;
  std::unique_ptr<SweepRun> sweep_;
};

}  // namespace

int run_session(int argc, char** argv, const FirmwareEntry& firmware, const BuildConfig& build) {
  Options options;
  std::string error;
  if (!parse_options(argc, argv, options, error)) {
    std::fprintf(stderr, "qor-sim: %s\n%s", error.c_str(), usage(argv[0]).c_str());
    return kExitBadArguments;
  }
  if (options.help) {
    std::fputs(usage(argv[0]).c_str(), stdout);
    std::printf("firmware: stack %s, link %s, touch %s (default --touch %s)\n", build.stack, build.link, build.touch,
                std::string(touch_model_name(touch_model_for_build(build.touch))).c_str());
    return 0;
  }
  if (options.version) {
    std::printf("qor-sim %s (firmware: stack %s, link %s, touch %s)\n", build.version, build.stack, build.link,
                build.touch);
    return 0;
  }
  Session session(options, firmware, build, argv);
  if (const Setup failure = session.set_up()) {
    std::fprintf(stderr, "qor-sim: %s\n", failure->message.c_str());
    Session::report_setup_failure(options, build, failure->message);
    return kExitBadArguments;
  }
  return session.run();
}

}  // namespace qor::sim
