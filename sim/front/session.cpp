#include "sim/front/session.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/cortex_m3/semihosting.h"
#include "sim/front/realtime_pacer.h"
#include "sim/front/scenario.h"
#include "sim/front/stats.h"
#include "sim/front/window.h"
#include "sim/front/vcd_writer.h"

namespace qor::sim {
namespace {

constexpr Ticks kProgressInterval = from_ms(500);

bool read_file(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  text = content.str();
  return true;
}

// Writes each console line to a file with its virtual time in front.
class ConsoleLog {
 public:
  ConsoleLog(QorBoard& board, std::FILE* file) : board_(board), file_(file) {
    board_.console().on_byte([this](char byte) { put(byte); });
  }
  ~ConsoleLog() {
    if (!at_line_start_) std::fputc('\n', file_);
    std::fclose(file_);
  }

 private:
  void put(char byte) {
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
    return 2;
  }
  if (options.help) {
    std::fputs(usage(argv[0]).c_str(), stdout);
    std::printf("firmware: stack %s, link %s, touch %s (default --touch %s)\n", build.stack, build.link, build.touch,
                touch_model_name(touch_model_for_build(build.touch)));
    return 0;
  }

  // In a window the user drives the board; only a scenario given runs first.
  std::string script_text = options.window ? "" : kDemoScenario;
  std::string script_name = options.window ? "<none>" : "<demo>";
  if (options.script) {
    script_name = *options.script;
    if (!read_file(script_name, script_text)) {
      std::fprintf(stderr, "qor-sim: cannot read scenario %s\n", script_name.c_str());
      return 2;
    }
  }
  std::error_code made;
  std::filesystem::create_directories(options.out_dir, made);
  if (made) {
    std::fprintf(stderr, "qor-sim: cannot create output directory %s: %s\n", options.out_dir.c_str(),
                 made.message().c_str());
    return 2;
  }

  QorBoard board;
  // The display module speaks the build's link; the transmit-interface stack drives a 480 x 480 panel.
  DisplayLink link = DisplayLink::kSerial;
  if (parse_display_link(build.link, link)) {
    const bool square = std::string(build.stack) == "ti";
    board.display().configure(link, square ? 480 : 800, 480);
  }
  std::unique_ptr<ScenarioRunner> runner;
  try {
    runner = std::make_unique<ScenarioRunner>(board, Scenario::parse(script_text, script_name), options.out_dir);
  } catch (const ScenarioError& bad) {
    std::fprintf(stderr, "qor-sim: %s\n", bad.message.c_str());
    return 2;
  }

  std::unique_ptr<m3::Semihosting> semihosting;
  if (options.image) {
    std::string image_error;
    const std::optional<m3::ElfImage> image = m3::ElfImage::read(*options.image, image_error);
    if (!image || !board.load_image(*image, image_error)) {
      std::fprintf(stderr, "qor-sim: --image %s: %s\n", options.image->c_str(), image_error.c_str());
      return 2;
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

  if (options.card) {
    std::string card_error;
    auto image = SdCardImage::open(*options.card, card_error);
    std::unique_ptr<SdCard> card;
    if (image) {
      const SdCardType type =
          options.card_type ? *parse_card_type(*options.card_type) : default_card_type(image->size());
      card = SdCard::create(std::move(image), type, board.clock(), board.log(), card_error);
    }
    if (!card) {
      std::fprintf(stderr, "qor-sim: --card %s: %s\n", options.card->c_str(), card_error.c_str());
      return 2;
    }
    board.insert_card(std::move(card));
    board.set_card_writeback(options.card_writeback);
  }

  board.log().set_sink([](const SimLogEntry& entry) { std::fprintf(stderr, "%s\n", SimLog::format(entry).c_str()); });
  board.console().on_byte([](char byte) {
    std::fputc(byte, stdout);
    if (byte == '\n') std::fflush(stdout);
  });
  std::unique_ptr<ConsoleLog> console_log;
  if (options.console_log) {
    std::FILE* file = std::fopen(options.console_log->c_str(), "w");
    if (file == nullptr) {
      std::fprintf(stderr, "qor-sim: cannot write console log %s\n", options.console_log->c_str());
      return 2;
    }
    console_log = std::make_unique<ConsoleLog>(board, file);
  }
  TouchModel touch_model = touch_model_for_build(build.touch);
  if (options.touch) parse_touch_model(*options.touch, touch_model);
  board.attach_touch(touch_model);
  std::unique_ptr<VcdWriter> vcd;
  if (options.vcd) {
    bool opened = false;
    vcd = std::make_unique<VcdWriter>(board, *options.vcd, options.vcd_signals, opened);
    if (!opened) {
      std::fprintf(stderr, "qor-sim: cannot write value change dump %s: %s\n", options.vcd->c_str(),
                   std::strerror(errno));
      return 2;
    }
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> link_log(nullptr, std::fclose);
  if (options.link_log) {
    link_log.reset(std::fopen(options.link_log->c_str(), "w"));
    if (!link_log) {
      std::fprintf(stderr, "qor-sim: cannot write link log %s\n", options.link_log->c_str());
      return 2;
    }
    std::FILE* file = link_log.get();
    board.display().add_transaction_listener([file](const DisplayTransaction& transaction) {
      std::fputs(format_transaction(transaction).c_str(), file);
      std::fputc('\n', file);
    });
  }
  std::unique_ptr<RealtimePacer> pacer;
  if (options.realtime) pacer = std::make_unique<RealtimePacer>(board);
  std::unique_ptr<Window> window;
  if (options.window) {
    char firmware_name[128];
    std::snprintf(firmware_name, sizeof firmware_name, "stack %s, link %s, touch %s", build.stack, build.link,
                  build.touch);
    WindowLayout layout = WindowLayout::kBoard;
    if (options.window_layout) parse_window_layout(*options.window_layout, layout);
    window = Window::open(board, *pacer, WindowConfig{firmware_name, options.scale, options.out_dir, layout, build.stack},
                          error);
    if (!window) {
      std::fprintf(stderr, "qor-sim: %s\n", error.c_str());
      return 2;
    }
    const bool scripted = options.script.has_value();
    runner->set_at_end([&board, scripted] {
      if (scripted) board.log().note("window", "scenario finished; the board is yours");
    });
  }
  std::unique_ptr<ProgressLine> progress;
  if (isatty(STDERR_FILENO) && !options.realtime) progress = std::make_unique<ProgressLine>(board);

  runner->begin();
  if (pacer) pacer->restart();
  const auto wall_start = std::chrono::steady_clock::now();
  const SimulationStop stop = options.image ? board.run_image() : board.run(firmware);
  const double wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  progress.reset();
  window.reset();
  const bool trace_written = !vcd || vcd->finish();
  if (!trace_written) {
    std::fprintf(stderr, "qor-sim: cannot write value change dump %s: %s\n", options.vcd->c_str(), std::strerror(errno));
  }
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
  std::string writeback_error;
  if (!board.write_back_card(writeback_error)) {
    std::fprintf(stderr, "qor-sim: --card-writeback: %s\n", writeback_error.c_str());
    return 1;
  }
  if (options.stats) {
    std::ofstream out(*options.stats);
    out << stats_json(board, wall_seconds);
    if (!out) {
      std::fprintf(stderr, "qor-sim: cannot write stats %s\n", options.stats->c_str());
      return 1;
    }
  }
  return stop.exit_code != 0 || trace_written ? stop.exit_code : 1;
}

}  // namespace qor::sim
