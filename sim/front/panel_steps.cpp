/*
 * Turns scenario lines into steps that capture the panel and put the result under the output
 * directory. A parse function checks the words and builds a step; its start() later reads the
 * panel, then ends with step_done() or reports through fail(). Screenshots and contact sheets meet
 * in runner.shots(): a screenshot leaves a half-size copy there while a sheet is still ahead, so
 * it has to run before the sheet that shows it. A muted runner still goes through the steps, but
 * no files are written. ContactSheet fixes its layout once and then draws whichever rows it is
 * asked for.
 */
#include "sim/front/panel_steps.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "host_files.h"
#include "sim/devices/display_module/font_renderer.h"
#include "sim/front/png_writer.h"

namespace qor::sim {
namespace {

// Contact sheet colours.
constexpr std::uint8_t kSheetBackground = 0x30;
constexpr std::uint8_t kLabelInk = 0xFF;

// Each pixel of the half-size copy takes the brightest of its 2 x 2 block per
// channel, so that one-pixel lines on a dark screen stay visible.
std::vector<std::uint8_t> half_size(int width, int height, const std::vector<std::uint8_t>& rgb) {
  // Integer division drops the last column or row of an odd size: 801 x 481 gives 400 x 240.
  // row_bytes keeps the full width, so an odd column is skipped rather than shifting the rows
  // after it.
  const std::size_t half_width = static_cast<std::size_t>(width / 2);
  const std::size_t half_height = static_cast<std::size_t>(height / 2);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  std::vector<std::uint8_t> half(half_width * half_height * 3);
  std::uint8_t* out = half.data();
  for (std::size_t y = 0; y < half_height; ++y) {
    // Output row y reads source rows 2y and 2y + 1; a step of 6 bytes moves both pointers one
    // 2-pixel block to the right.
    const std::uint8_t* top = rgb.data() + 2 * y * row_bytes;
    const std::uint8_t* bottom = top + row_bytes;
    for (std::size_t x = 0; x < half_width; ++x, top += 6, bottom += 6) {
      // The channels are picked independently, so colours can mix: a red and a blue pixel beside
      // two black ones give (255, 0, 255).
      for (std::size_t channel = 0; channel < 3; ++channel) {
        *out++ = std::max(std::max(top[channel], top[channel + 3]), std::max(bottom[channel], bottom[channel + 3]));
      }
    }
  }
  return half;
}

// The half-size copy is kept even when the runner is muted, so that a sheet further on can still
// show this shot; only the file is left out.
class ScreenshotStep : public ScenarioStep {
 public:
  explicit ScreenshotStep(std::string name) : name_(std::move(name)) {}
  void start(ScenarioRunner& runner) override {
    PanelView& panel = panel_of(runner, *this);
    std::vector<std::uint8_t> rgb = screenshot_rgb(panel);
    // Memory keeps only what a contact sheet still needs; the writer has the full-size picture.
    if (runner.contact_sheet_ahead())
      runner.shots().push_back(half_size_shot(name_, panel.width(), panel.height(), rgb));
    if (!runner.muted()) {
      // rgb is moved away here, so the half-size copy has to be made before this call.
      runner.write_picture(*this, "screenshot " + name_, output_path(runner, name_), panel.width(), panel.height(),
                           std::move(rgb));
    }
    runner.step_done();
  }

 private:
  std::string name_;
};

// Saves the 16-bit values as they stand in the frame buffer, without the conversion to RGB888.
// panel_of() comes before the muted check, so a board without a panel fails the step even when
// nothing would be written.
class DumpStep : public ScenarioStep {
 public:
  explicit DumpStep(std::string name) : name_(std::move(name)) {}
  void start(ScenarioRunner& runner) override {
    const std::vector<std::uint16_t>& frame = panel_of(runner, *this).frame_buffer();
    if (runner.muted()) return runner.step_done();
    std::vector<std::uint8_t> bytes(frame.size() * 2);
    for (std::size_t i = 0; i < frame.size(); ++i) {
      // Low byte first, whatever the host's byte order: 0xF81F becomes 1F F8.
      bytes[2 * i] = static_cast<std::uint8_t>(frame[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(frame[i] >> 8);
    }
    host::ReplacingFile file;
    std::string error;
    // The order matters: fwrite needs the opened file, and commit() is reached only once all the
    // bytes went in, so a short write is not committed. A short write leaves `error` empty, which
    // is why the message below can fall back to naming the target.
    if (!file.open(output_path(runner, name_), error) ||
        std::fwrite(bytes.data(), 1, bytes.size(), file.file()) != bytes.size() || !file.commit(error)) {
      runner.fail(*this, "dump " + name_ + ": " + (error.empty() ? "cannot write " + file.target() : error));
    }
    runner.step_done();
  }

 private:
  std::string name_;
};

// Needs at least one shot, and checks that before the muted test, so a sheet with nothing to show
// fails in a muted run too.
class ContactSheetStep : public ScenarioStep {
 public:
  explicit ContactSheetStep(std::string name) : name_(std::move(name)) {}
  bool uses_shots() const override { return true; }
  void start(ScenarioRunner& runner) override {
    if (runner.shots().empty()) runner.fail(*this, "contact-sheet " + name_ + ": no screenshot taken yet");
    if (runner.muted()) return runner.step_done();
    // Written a row of shots at a time: the sheet itself is never held whole.
    // The writer's thread lays it out from a copy of the shots.
    struct Sheet {
      // ContactSheet keeps a reference to the vector it is given, so `shots` has to be declared
      // before `sheet`: members are initialised in that order. Do not copy a Sheet, as the copy's
      // layout would still refer to the first one's shots.
      explicit Sheet(std::vector<ScenarioShot> taken) : shots(std::move(taken)) {}
      std::vector<ScenarioShot> shots;
      ContactSheet sheet{shots};
    };
    auto sheet = std::make_shared<const Sheet>(runner.shots());
    const int width = sheet->sheet.width(), height = sheet->sheet.height(), band = sheet->sheet.band();
    // The callback holds the shared pointer by value, which keeps the shots and the layout alive
    // after this step has ended.
    runner.write_picture_rows(
        *this, "contact-sheet " + name_, output_path(runner, name_), width, height, band,
        [sheet](int first, int count, std::uint8_t* out) { sheet->sheet.rows(first, count, out); });
    runner.step_done();
  }

 private:
  std::string name_;
};

// Sets the hold and finishes at once; the state stays with the display module, not with the step.
class BusyStuckStep : public ScenarioStep {
 public:
  void start(ScenarioRunner& runner) override {
    runner.board().display().hold_busy(true);
    runner.step_done();
  }
};

std::string file_name(const ScenarioLine& line, const char* form, const char* extension) {
  if (line.words.size() != 2) scenario_error(line.where, std::string("expected: ") + form);
  return output_name(line.words[1], extension, line.where);
}

// A step that writes `name` under --out, declared for the checks at start.
template <typename Step>
std::unique_ptr<ScenarioStep> writing_step(const std::string& name) {
  auto step = std::make_unique<Step>(name);
  step->writes = name;
  return step;
}

// The label's ink in rows [first, first + count) of a sheet `sheet_width` wide, into `out` (those rows).
void draw_label(const FontRenderer& fonts, const std::string& text, int x, int y, int sheet_width, int first, int count,
                std::uint8_t* out) {
  std::vector<char32_t> codes;
  fonts.decode_gbk(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), codes);
  for (char32_t code : codes) {
    const Glyph& glyph = fonts.glyph(code);
    for (int row = 0; row < 16; ++row) {
      const int py = y + row;
      if (py < first || py >= first + count) continue;
      for (int column = 0; column < glyph.width; ++column) {
        // Bit 15 is the leftmost pixel, so a glyph 8 pixels wide uses bits 15 to 8.
        if (((glyph.rows[static_cast<std::size_t>(row)] >> (15 - column)) & 1u) == 0) continue;
        const int px = x + column;
        if (px < 0 || px >= sheet_width) continue;
        // `out` begins at row `first`, not at the top of the sheet: with first = 240, sheet row
        // 250 is row 10 of the buffer.
        const std::size_t at = (static_cast<std::size_t>(py - first) * static_cast<std::size_t>(sheet_width) +
                                static_cast<std::size_t>(px)) *
                               3;
        out[at] = out[at + 1] = out[at + 2] = kLabelInk;
      }
    }
    x += glyph.width;
  }
}

}  // namespace

std::string output_path(const ScenarioRunner& runner, const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(runner.out_dir()) / name;
  std::error_code ignored;  // a failure shows when the file is written
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  return path.string();
}

// The dereference relies on fail() not returning.
PanelView& panel_of(ScenarioRunner& runner, const ScenarioStep& step) {
  PanelView* panel = runner.board().panel();
  if (panel == nullptr) runner.fail(step, "no display module on this board");
  return *panel;
}

std::vector<std::uint8_t> screenshot_rgb(const PanelView& panel) {
  std::vector<std::uint16_t> image;
  panel.displayed(image);
  return rgb565_to_rgb888(image);
}

ScenarioShot half_size_shot(const std::string& name, int width, int height, const std::vector<std::uint8_t>& rgb) {
  return ScenarioShot{name, width / 2, height / 2, half_size(width, height, rgb)};
}

// The largest width and height among the shots set the cell, so shots of unequal size still fit.
// Five shots of 400 x 240 take four columns and (5 + 3) / 4 = 2 rows; a band is 240 + 20 + 8 = 268
// rows, so the sheet is 8 + 4 x 408 = 1640 wide and 8 + 2 x 268 = 544 high.
ContactSheet::ContactSheet(const std::vector<ScenarioShot>& shots) : shots_(shots) {
  for (const ScenarioShot& shot : shots) {
    cell_width_ = std::max(cell_width_, shot.width);
    cell_height_ = std::max(cell_height_, shot.height);
  }
  const int count = static_cast<int>(shots.size());
  const int columns = std::min(kColumns, count);
  const int rows = (count + kColumns - 1) / kColumns;
  width_ = kMargin + columns * (cell_width_ + kMargin);
  // band() reads cell_height_, so this has to come after the loop over the shots.
  height_ = kMargin + rows * (band());
}

// Each call clears its rows and draws the shots that touch them, clipped to the range. No state is
// kept between calls, so the bands may be asked for in any order.
void ContactSheet::rows(int first, int count, std::uint8_t* out) const {
  const std::size_t sheet_row_bytes = static_cast<std::size_t>(width_) * 3;
  std::fill_n(out, sheet_row_bytes * static_cast<std::size_t>(count), kSheetBackground);
  for (std::size_t i = 0; i < shots_.size(); ++i) {
    const ScenarioShot& shot = shots_[i];
    // With cells of 400 x 240, shot 5 is in column 1 of row 1: left = 8 + 408 = 416, top = 8 + 268
    // = 276.
    const int left = kMargin + static_cast<int>(i % kColumns) * (cell_width_ + kMargin);
    const int top = kMargin + static_cast<int>(i / kColumns) * band();
    // The test takes in the whole band and not just the picture, since a range may hold only the
    // label's rows.
    if (top >= first + count || top + band() <= first) continue;
    const std::size_t row_bytes = static_cast<std::size_t>(shot.width) * 3;
    for (int y = std::max(first, top); y < std::min(first + count, top + shot.height); ++y) {
      std::copy_n(shot.rgb.data() + static_cast<std::size_t>(y - top) * row_bytes, row_bytes,
                  out + static_cast<std::size_t>(y - first) * sheet_row_bytes + static_cast<std::size_t>(left) * 3);
    }
    std::string label = shot.name;
    // Only the last dot counts: "a.b.png" is labelled "a.b".
    const std::size_t dot = label.rfind('.');
    if (dot != std::string::npos) label.resize(dot);
    // Placed by the cell's height, not the shot's own, so the labels of one row line up. The gap
    // of 2 and the 16 glyph rows stay within the 20 of kLabelHeight.
    draw_label(fonts_, label, left, top + cell_height_ + 2, width_, first, count, out);
  }
}

void make_contact_sheet(const std::vector<ScenarioShot>& shots, int& width, int& height,
                        std::vector<std::uint8_t>& rgb) {
  const ContactSheet sheet(shots);
  width = sheet.width();
  height = sheet.height();
  rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  // Goes through the same rows() as the banded writing, so both ways give the same pixels.
  sheet.rows(0, height, rgb.data());
}

namespace {

std::unique_ptr<ScenarioStep> parse_screenshot(const ScenarioLine& line) {
  return writing_step<ScreenshotStep>(file_name(line, "screenshot NAME.png", ".png"));
}

std::unique_ptr<ScenarioStep> parse_dump(const ScenarioLine& line) {
  return writing_step<DumpStep>(file_name(line, "dump NAME.rgb565", ".rgb565"));
}

std::unique_ptr<ScenarioStep> parse_display_fault(const ScenarioLine& line) {
  if (line.words.size() != 3 || line.words[2] != "busy-stuck") {
    scenario_error(line.where, "expected: fault display busy-stuck");
  }
  return std::make_unique<BusyStuckStep>();
}

std::unique_ptr<ScenarioStep> parse_contact_sheet(const ScenarioLine& line) {
  return writing_step<ContactSheetStep>(file_name(line, "contact-sheet NAME.png", ".png"));
}

// The spans returned below point into these tables, which last as long as the program.
constexpr StepCommand kPanelSteps[] = {
    {"screenshot", parse_screenshot, "screenshot NAME.png", "the panel as displayed, RGB888, into --out"},
    {"dump", parse_dump, "dump NAME.rgb565", "the raw frame buffer, 16-bit little-endian, row by row"},
    {"contact-sheet", parse_contact_sheet, "contact-sheet NAME.png", "every screenshot of this run on one sheet"},
};

constexpr StepCommand kPanelFaults[] = {
    {"display", parse_display_fault, "fault display busy-stuck", "the display module holds its busy line low"},
};

}  // namespace

std::span<const StepCommand> panel_steps() { return kPanelSteps; }
std::span<const StepCommand> panel_faults() { return kPanelFaults; }

}  // namespace qor::sim
