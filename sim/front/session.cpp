#include "sim/front/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_files.h"
#include "sim/core/stop_signal.h"
#include "sim/cortex_m3/semihosting.h"
#include "sim/debug/gdb_server.h"
#include "sim/front/realtime_pacer.h"
#include "sim/front/scenario.h"
#include "sim/front/stats.h"
#include "sim/front/window.h"
#include "sim/front/vcd_writer.h"

namespace qor::sim {
namespace {

constexpr Ticks kProgressInterval = from_ms(500);
constexpr int kExitBadArguments = 2;
constexpr int kExitFailed = 1;

// A scenario is read from a regular file or a pipe (`qor-sim <(...)`).
bool read_script(const std::string& path, std::string& text, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = "cannot read scenario " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
    error = "scenario " + path + (S_ISDIR(st.st_mode) ? " is a folder" : " is not a file");
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  if (!in && !in.eof()) {
    error = "cannot read scenario " + path + ": " + std::strerror(errno);
    return false;
  }
  text = content.str();
  return true;
}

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

// Writes each console line to a file with its virtual time in front.
class ConsoleLog {
 public:
  ConsoleLog(QorBoard& board, std::FILE* file) : board_(board), file_(file) {
    board_.console().on_byte([this](char byte) { put(byte); });
  }
  // Ends the last line; the file's owner puts it in place.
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

class ProgressLine {
 public:
  explicit ProgressLine(QorBoard& board) : board_(board) { arm(); }
  ~ProgressLine() { std::fputs("\r\033[K", stderr); }

 private:
  void arm() {
    board_.clock().schedule_in(kProgressInterval, [this] {
      std::fprintf(stderr, "\rqor-sim: %.1f s of virtual time\033[K", to_seconds(board_.now()));
      arm();
    });
  }
  QorBoard& board_;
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
                touch_model_name(touch_model_for_build(build.touch)));
    return 0;
  }
  // Everything the run reads or writes is checked here, before the firmware
  // runs: a bad output must not cost the user a whole run.
  auto refuse = [](const std::string& message) {
    std::fprintf(stderr, "qor-sim: %s\n", message.c_str());
    return kExitBadArguments;
  };

  // In a window the user drives the board; only a scenario given runs first.
  std::string script_text = options.window ? "" : kDemoScenario;
  std::string script_name = options.window ? "<none>" : "<demo>";
  if (options.script) {
    script_name = *options.script;
    if (!read_script(script_name, script_text, error)) return refuse(error);
  }
  std::optional<Scenario> scenario;
  try {
    scenario = Scenario::parse(script_text, script_name);
  } catch (const ScenarioError& bad) {
    return refuse(bad.message);
  }
  if (!check_out_dir(options.out_dir, error)) return refuse(error);

  std::vector<NamedFile> inputs;
  std::vector<NamedFile> outputs;
  if (options.script) inputs.push_back({"SCRIPT", *options.script});
  if (options.card) inputs.push_back({"--card", *options.card});
  if (options.image) inputs.push_back({"--image", *options.image});
  for (const auto& step : scenario->steps()) {
    if (!step->reads.empty()) inputs.push_back({step->where, step->reads, true});
    if (!step->writes.empty()) {
      outputs.push_back({step->where, (std::filesystem::path(options.out_dir) / step->writes).string(), true});
    }
  }
  const std::pair<const char*, const std::optional<std::string>&> output_options[] = {
      {"--console-log", options.console_log}, {"--link-log", options.link_log}, {"--stats", options.stats},
      {"--vcd", options.vcd}};
  for (const auto& [option, path] : output_options) {
    if (path) outputs.push_back({option, *path});
  }
  if (!outputs_are_distinct(inputs, outputs, error)) return refuse(error);
  for (const NamedFile& input : inputs) {
    if (!input.from_scenario) continue;
    // Opened once now so that a missing or read-only image shows before the run.
    if (!SdCardImage::open(input.path, error, options.card_writeback)) return refuse(input.source + ": " + error);
  }

  QorBoard board;
  // The display module speaks the build's link; the transmit-interface stack drives a 480 x 480 panel.
  DisplayLink link = DisplayLink::kSerial;
  if (parse_display_link(build.link, link)) {
    const bool square = std::string(build.stack) == "ti";
    board.display().configure(link, square ? 480 : 800, 480);
  }
  ScenarioRunner runner(board, std::move(*scenario), options.out_dir);

  std::unique_ptr<m3::Semihosting> semihosting;
  if (options.image) {
    std::string image_error;
    const std::optional<m3::ElfImage> image = m3::ElfImage::read(*options.image, image_error);
    if (!image || !board.load_image(*image, image_error)) {
      return refuse("--image " + *options.image + ": " + image_error);
    }
    board.core()->set_idle_skip(options.idle_skip);
    if (options.semihosting) {
      semihosting = std::make_unique<m3::Semihosting>(
          board.clock(), board.log(),
          [](m3::Semihosting::Stream stream, std::string_view text) {
            std::FILE* out = stream == m3::Semihosting::Stream::kStdout ? stdout : stderr;
            std::fwrite(text.data(), 1, text.size(), out);
            std::fflush(out);
          },
          [] { return std::getchar(); });
      board.core()->set_semihosting([&semihosting](m3::CortexM3& core, std::uint32_t operation, std::uint32_t argument) {
        return semihosting->call(core, operation, argument);
      });
    }
  }

  std::unique_ptr<debug::GdbServer> gdb;
  if (options.gdb_port) {
    gdb = std::make_unique<debug::GdbServer>(board, debug::GdbServerConfig{*options.gdb_port, options.gdb_wait});
    if (!gdb->listen(error)) return refuse("--gdb " + std::to_string(*options.gdb_port) + ": " + error);
  }

  if (options.card) {
    auto image = SdCardImage::open(*options.card, error, options.card_writeback);
    std::unique_ptr<SdCard> card;
    if (image) {
      const SdCardType type =
          options.card_type ? *parse_card_type(*options.card_type) : default_card_type(image->size());
      card = SdCard::create(std::move(image), type, board.clock(), board.log(), error);
    }
    if (!card) return refuse("--card " + *options.card + ": " + error);
    board.insert_card(std::move(card));
    board.set_card_writeback(options.card_writeback);
  }

  board.log().set_sink([](const SimLogEntry& entry) { std::fprintf(stderr, "%s\n", SimLog::format(entry).c_str()); });
  board.console().on_byte([](char byte) {
    std::fputc(byte, stdout);
    if (byte == '\n') std::fflush(stdout);
  });
  // Outputs are written under temporary names and put in place at the end.
  host::ReplacingFile console_file, link_file, stats_file;
  const std::pair<host::ReplacingFile&, const std::optional<std::string>&> opened_at_start[] = {
      {console_file, options.console_log}, {link_file, options.link_log}, {stats_file, options.stats}};
  for (const auto& [file, path] : opened_at_start) {
    if (path && !file.open(*path, error)) return refuse(error);
  }
  std::unique_ptr<ConsoleLog> console_log;
  if (console_file.is_open()) console_log = std::make_unique<ConsoleLog>(board, console_file.file());
  TouchModel touch_model = touch_model_for_build(build.touch);
  if (options.touch) parse_touch_model(*options.touch, touch_model);
  board.attach_touch(touch_model);
  std::unique_ptr<VcdWriter> vcd;
  if (options.vcd) {
    bool opened = false;
    vcd = std::make_unique<VcdWriter>(board, *options.vcd, options.vcd_signals, opened, error);
    if (!opened) return refuse(error);
  }
  if (link_file.is_open()) {
    std::FILE* file = link_file.file();
    board.display().add_transaction_listener([file](const DisplayTransaction& transaction) {
      std::fputs(format_transaction(transaction).c_str(), file);
      std::fputc('\n', file);
    });
  }
  // Before the window: its library leaves handlers that are already there alone.
  install_stop_signal_handlers();
  std::unique_ptr<RealtimePacer> pacer;
  if (options.realtime) pacer = std::make_unique<RealtimePacer>(board);
  std::unique_ptr<Window> window;
  bool scenario_finished = false;  // only a window's run goes on after its scenario
  if (options.window) {
    char firmware_name[128];
    std::snprintf(firmware_name, sizeof firmware_name, "stack %s, link %s, touch %s", build.stack, build.link,
                  build.touch);
    WindowLayout layout = WindowLayout::kBoard;
    if (options.window_layout) parse_window_layout(*options.window_layout, layout);
    window = Window::open(board, *pacer, WindowConfig{firmware_name, options.scale, options.out_dir, layout, build.stack},
                          error);
    if (!window) return refuse(error);
    const bool scripted = options.script.has_value();
    runner.set_at_end([&board, &scenario_finished, scripted] {
      scenario_finished = true;
      if (scripted) board.log().note("window", "scenario finished; the board is yours");
    });
  }
  if (gdb) {
    // Halted, the board runs no clock event: the window is drawn from the server's wait.
    if (window) gdb->on_halted([&window] { window->service(); });
    gdb->on_kill([&scenario_finished] {
      return scenario_finished ? SimulationStop{0, "killed by the debugger"}
                               : SimulationStop{1, "killed by the debugger before the scenario's end"};
    });
    std::fprintf(stderr, "qor-sim: gdb server on 127.0.0.1:%d (target remote :%d)%s\n", gdb->port(), gdb->port(),
                 options.gdb_wait ? "; the core waits at the reset vector for a debugger" : "");
  }
  std::unique_ptr<ProgressLine> progress;
  if (isatty(STDERR_FILENO) && !options.realtime) progress = std::make_unique<ProgressLine>(board);

  runner.begin();
  if (pacer) pacer->restart();
  const auto wall_start = std::chrono::steady_clock::now();
  const SimulationStop stop = gdb ? gdb->run() : options.image ? board.run_image() : board.run(firmware);
  const double wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  progress.reset();
  window.reset();
  std::fflush(stdout);
  if (pacer) {
    const RealtimePacer::Figures f = pacer->figures();
    std::fprintf(stderr,
                 "qor-sim: real time: %.3f s of virtual time in %.3f s of wall time (ratio %.4f), "
                 "worst lead %.2f ms, worst lag %.2f ms, %llu lags written off\n",
                 f.virtual_seconds, f.wall_seconds, f.wall_seconds > 0 ? f.virtual_seconds / f.wall_seconds : 0.0,
                 f.worst_lead_ms, f.worst_lag_ms, static_cast<unsigned long long>(f.rebases));
  }
  if (stop.exit_code != 0) {
    std::fprintf(stderr, "qor-sim: %s (at %.6f s)\n", stop.reason.c_str(), to_seconds(board.now()));
  }

  // Every output is finished, even when one of them fails; the first failure sets the status.
  int status = stop.exit_code;
  auto report = [&status](const std::string& message) {
    std::fprintf(stderr, "qor-sim: %s\n", message.c_str());
    if (status == 0) status = kExitFailed;
  };
  if (console_log) console_log->finish();
  for (host::ReplacingFile* file : {&console_file, &link_file}) {
    if (file->is_open() && !file->commit(error)) report(error);
  }
  if (vcd && !vcd->finish(error)) report(error);
  if (!board.write_back_card(error)) report("--card-writeback: " + error);
  if (stats_file.is_open()) {
    std::fputs(stats_json(board, wall_seconds).c_str(), stats_file.file());
    if (!stats_file.commit(error)) report(error);
  }
  return status;
}

}  // namespace qor::sim
