#include "sim/front/panel_steps.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "sim/devices/display_module/font_renderer.h"
#include "sim/front/png_writer.h"

namespace qor::sim {
namespace {

// Contact sheet layout.
constexpr int kSheetColumns = 4;
constexpr int kSheetMargin = 8;
constexpr int kLabelHeight = 20;
constexpr std::uint8_t kSheetBackground = 0x30;
constexpr std::uint8_t kLabelInk = 0xFF;

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The file under the output directory; a name with folders gets them made.
std::string output_path(const ScenarioRunner& runner, const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(runner.out_dir()) / name;
  std::error_code ignored;  // a failure shows when the file is written
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  return path.string();
}

PanelView& panel_of(ScenarioRunner& runner, const ScenarioStep& step) {
  PanelView* panel = runner.board().panel();
  if (panel == nullptr) runner.fail(step, "no display module on this board");
  return *panel;
}

class ScreenshotStep : public ScenarioStep {
 public:
  explicit ScreenshotStep(std::string name) : name_(std::move(name)) {}
  void start(ScenarioRunner& runner) override {
    PanelView& panel = panel_of(runner, *this);
    std::vector<std::uint16_t> image;
    panel.displayed(image);
    ScenarioShot shot{name_, panel.width(), panel.height(), rgb565_to_rgb888(image)};
    std::string error;
    if (!write_png(output_path(runner, name_), shot.width, shot.height, shot.rgb, error)) {
      runner.fail(*this, "screenshot " + name_ + ": " + error);
    }
    runner.shots().push_back(std::move(shot));
    runner.step_done();
  }

 private:
  std::string name_;
};

class DumpStep : public ScenarioStep {
 public:
  explicit DumpStep(std::string name) : name_(std::move(name)) {}
  void start(ScenarioRunner& runner) override {
    const std::vector<std::uint16_t>& frame = panel_of(runner, *this).frame_buffer();
    std::vector<std::uint8_t> bytes;
    bytes.reserve(frame.size() * 2);
    for (std::uint16_t pixel : frame) {
      bytes.push_back(static_cast<std::uint8_t>(pixel & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(pixel >> 8));
    }
    const std::string path = output_path(runner, name_);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    const bool written = file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (file != nullptr && std::fclose(file) != 0) runner.fail(*this, "dump " + name_ + ": cannot write " + path);
    if (!written) runner.fail(*this, "dump " + name_ + ": cannot write " + path);
    runner.step_done();
  }

 private:
  std::string name_;
};

class ContactSheetStep : public ScenarioStep {
 public:
  explicit ContactSheetStep(std::string name) : name_(std::move(name)) {}
  void start(ScenarioRunner& runner) override {
    if (runner.shots().empty()) runner.fail(*this, "contact-sheet " + name_ + ": no screenshot taken yet");
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    std::string error;
    if (!make_contact_sheet(runner.shots(), width, height, rgb, error) ||
        !write_png(output_path(runner, name_), width, height, rgb, error)) {
      runner.fail(*this, "contact-sheet " + name_ + ": " + error);
    }
    runner.step_done();
  }

 private:
  std::string name_;
};

class BusyStuckStep : public ScenarioStep {
 public:
  void start(ScenarioRunner& runner) override {
    runner.board().display().hold_busy(true);
    runner.step_done();
  }
};

std::string file_name(const ScenarioLine& line, const char* form, const char* extension) {
  if (line.words.size() != 2) scenario_error(line.where, std::string("expected: ") + form);
  const std::string& name = line.words[1];
  if (!ends_with(name, extension)) {
    scenario_error(line.where, "'" + name + "': the file name must end in " + extension);
  }
  return name;
}

void draw_label(FontRenderer& fonts, const std::string& text, int x, int y, int sheet_width, int sheet_height,
                std::vector<std::uint8_t>& rgb) {
  const std::vector<char32_t> codes =
      fonts.decode_gbk(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (char32_t code : codes) {
    const Glyph& glyph = fonts.glyph(code);
    for (int row = 0; row < 16; ++row) {
      for (int column = 0; column < glyph.width; ++column) {
        if (((glyph.rows[static_cast<std::size_t>(row)] >> (15 - column)) & 1u) == 0) continue;
        const int px = x + column, py = y + row;
        if (px < 0 || py < 0 || px >= sheet_width || py >= sheet_height) continue;
        const std::size_t at = (static_cast<std::size_t>(py) * static_cast<std::size_t>(sheet_width) +
                                static_cast<std::size_t>(px)) * 3;
        rgb[at] = rgb[at + 1] = rgb[at + 2] = kLabelInk;
      }
    }
    x += glyph.width;
  }
}

}  // namespace

bool make_contact_sheet(const std::vector<ScenarioShot>& shots, int& width, int& height, std::vector<std::uint8_t>& rgb,
                        std::string& error) {
  FontRenderer fonts;
  if (!fonts.ensure_loaded(error)) return false;
  int cell_width = 0, cell_height = 0;
  for (const ScenarioShot& shot : shots) {
    cell_width = std::max(cell_width, shot.width / 2);
    cell_height = std::max(cell_height, shot.height / 2);
  }
  const int count = static_cast<int>(shots.size());
  const int columns = std::min(kSheetColumns, count);
  const int rows = (count + kSheetColumns - 1) / kSheetColumns;
  width = kSheetMargin + columns * (cell_width + kSheetMargin);
  height = kSheetMargin + rows * (cell_height + kLabelHeight + kSheetMargin);
  rgb.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, kSheetBackground);
  for (int i = 0; i < count; ++i) {
    const ScenarioShot& shot = shots[static_cast<std::size_t>(i)];
    const int left = kSheetMargin + (i % kSheetColumns) * (cell_width + kSheetMargin);
    const int top = kSheetMargin + (i / kSheetColumns) * (cell_height + kLabelHeight + kSheetMargin);
    // Half size: each sheet pixel takes the brightest of its 2 x 2 block per
    // channel, so that one-pixel lines on a dark screen stay visible.
    for (int y = 0; y < shot.height / 2; ++y) {
      for (int x = 0; x < shot.width / 2; ++x) {
        for (int channel = 0; channel < 3; ++channel) {
          std::uint8_t brightest = 0;
          for (int dy = 0; dy < 2; ++dy) {
            for (int dx = 0; dx < 2; ++dx) {
              brightest = std::max(brightest, shot.rgb[(static_cast<std::size_t>(2 * y + dy) * static_cast<std::size_t>(shot.width) +
                                                        static_cast<std::size_t>(2 * x + dx)) * 3 + static_cast<std::size_t>(channel)]);
            }
          }
          rgb[(static_cast<std::size_t>(top + y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(left + x)) * 3 +
              static_cast<std::size_t>(channel)] = brightest;
        }
      }
    }
    std::string label = shot.name;
    const std::size_t dot = label.rfind('.');
    if (dot != std::string::npos) label.resize(dot);
    draw_label(fonts, label, left, top + cell_height + 2, width, height, rgb);
  }
  return true;
}

std::unique_ptr<ScenarioStep> parse_screenshot(const ScenarioLine& line) {
  return std::make_unique<ScreenshotStep>(file_name(line, "screenshot NAME.png", ".png"));
}

std::unique_ptr<ScenarioStep> parse_dump(const ScenarioLine& line) {
  return std::make_unique<DumpStep>(file_name(line, "dump NAME.rgb565", ".rgb565"));
}

std::unique_ptr<ScenarioStep> parse_display_fault(const ScenarioLine& line) {
  if (line.words.size() != 3 || line.words[2] != "busy-stuck") {
    scenario_error(line.where, "expected: fault display busy-stuck");
  }
  return std::make_unique<BusyStuckStep>();
}

std::unique_ptr<ScenarioStep> parse_contact_sheet(const ScenarioLine& line) {
  return std::make_unique<ContactSheetStep>(file_name(line, "contact-sheet NAME.png", ".png"));
}

}  // namespace qor::sim
