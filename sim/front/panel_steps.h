#pragma once
// Scenario commands that capture the display module's panel:
//
//   screenshot NAME.png       the panel as displayed, RGB888
//   dump NAME.rgb565          the raw frame buffer, 16-bit little-endian, row by row
//   contact-sheet NAME.png    every screenshot of this run on one sheet, labelled
//   fault display busy-stuck  the display module holds its busy line low from now on
//
// Names are relative to the output directory (--out) and stay inside it.

#include <span>
#include <string>
#include <vector>

#include "sim/devices/display_module/font_renderer.h"
#include "sim/front/scenario.h"

namespace qor::sim {

// The commands above but `fault`, and the display's fault by its second word.
std::span<const StepCommand> panel_steps();
std::span<const StepCommand> panel_faults();

// The file `name` under the output directory, its folders made there.
std::string output_path(const ScenarioRunner& runner, const std::string& name);
// The board's display module, or a failure of `step` when it has none.
PanelView& panel_of(ScenarioRunner& runner, const ScenarioStep& step);
// The panel as `screenshot` saves it: RGB888, row by row.
std::vector<std::uint8_t> screenshot_rgb(const PanelView& panel);

// The half-size copy of a screenshot (RGB888, `width` x `height`) that a contact sheet shows.
ScenarioShot half_size_shot(const std::string& name, int width, int height, const std::vector<std::uint8_t>& rgb);

// Lays out `shots` (half-size copies) on one sheet, four to a row, each with
// its name (without the extension) below it.
class ContactSheet {
 public:
  explicit ContactSheet(const std::vector<ScenarioShot>& shots);
  int width() const { return width_; }
  int height() const { return height_; }
  // Rows [first, first + count) of the sheet, RGB888, into `out`.
  void rows(int first, int count, std::uint8_t* out) const;
  // The rows of one row of shots: a sheet is written a band at a time.
  int band() const { return cell_height_ + kLabelHeight + kMargin; }

  static constexpr int kColumns = 4;
  static constexpr int kMargin = 8;
  static constexpr int kLabelHeight = 20;

 private:
  const std::vector<ScenarioShot>& shots_;
  const FontRenderer fonts_{};
  int cell_width_ = 0;
  int cell_height_ = 0;
  int width_ = 0;
  int height_ = 0;
};

// The whole sheet at once (RGB888).
void make_contact_sheet(const std::vector<ScenarioShot>& shots, int& width, int& height,
                        std::vector<std::uint8_t>& rgb);

}  // namespace qor::sim
