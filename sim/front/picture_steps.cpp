/*
 * Checks the panel against a reference picture, a single colour or a hash, and fails the scenario
 * step on a mismatch. The parse functions do all the checks that need only the text, while the
 * panel's real size is compared in start(), when the board is at hand. Each start() takes the
 * panel through screenshot_rgb(), the same pixels that `screenshot` saves, and looks at them
 * through a PictureView, which can also stand for a rectangle inside a larger picture.
 * compare_pictures() and picture_hash() do the pixel work. The code after a fail() call counts on
 * fail() not returning.
 */
#include "sim/front/picture_steps.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "sim/front/panel_steps.h"
#include "sim/front/png_writer.h"

namespace qor::sim {
namespace {

// Two 8-bit channels cannot differ by more than this, so at the maximum no pixel counts as
// different.
constexpr int kMaxTolerance = 255;
constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;
constexpr std::size_t kHashDigits = 16;
constexpr int kDimShift = 2;  // unchanged pixels of a diff picture at a quarter of their brightness

std::string colour_text(const std::uint8_t* rgb) {
  // Six digits and the final zero need 7 bytes.
  char text[8];
  std::snprintf(text, sizeof text, "%02X%02X%02X", rgb[0], rgb[1], rgb[2]);
  return text;
}

std::string hash_text(std::uint64_t hash) {
  char text[20];
  // Padded with zeros to kHashDigits digits, so a hash copied from a failure message is accepted
  // as the HASH of `expect region`.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string size_text(int width, int height) { return std::to_string(width) + " x " + std::to_string(height); }

// "1234 pixels differ; the first at (10, 20): expected 00FF00, got 000000",
// the place shown in panel coordinates (the pictures start at `left`, `top`).
std::string difference_text(const PictureDifference& difference, const PictureView& actual, const PictureView& expected,
                            int left = 0, int top = 0) {
  // The difference holds coordinates within the compared views. `left` and `top` only shift the
  // printed place; the colours are looked up with the unshifted ones.
  const int x = difference.first_x, y = difference.first_y;
  return std::to_string(difference.pixels) + (difference.pixels == 1 ? " pixel differs" : " pixels differ") +
         "; the first at (" + std::to_string(x + left) + ", " + std::to_string(y + top) + "): expected " +
         colour_text(expected.at(x, y)) + ", got " + colour_text(actual.at(x, y));
}

// A reference picture read from disk. It owns the pixels, so a view() of it is valid only as long
// as the Golden itself lives.
struct Golden {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  PictureView view() const { return {rgb.data(), width, height, width}; }
};

// Reads the path in step.golden, which the parse function sets after building the step. `what`
// opens the message, so that a picture that cannot be read is reported with the command that asked
// for it.
Golden read_golden(ScenarioRunner& runner, const ScenarioStep& step, const std::string& what) {
  Golden golden;
  std::string error;
  if (!read_png(step.golden, golden.width, golden.height, golden.rgb, error)) runner.fail(step, what + ": " + error);
  return golden;
}

// Compares the whole panel. A pixel counts as different when one of its channels is off by more
// than the tolerance, and the step fails only when more than `allowed` pixels are: with `allow
// 10`, 10 pass and 11 fail.
class ExpectScreenshotStep : public ScenarioStep {
 public:
  ExpectScreenshotStep(std::string shown, int tolerance, std::uint64_t allowed)
      : shown_(std::move(shown)), tolerance_(tolerance), allowed_(allowed) {}
  void start(ScenarioRunner& runner) override {
    PanelView& panel = panel_of(runner, *this);
    const std::vector<std::uint8_t> rgb = screenshot_rgb(panel);
    const PictureView actual{rgb.data(), panel.width(), panel.height(), panel.width()};
    const std::string what = "expect screenshot " + shown_;
    const Golden golden = read_golden(runner, *this, what);
    // Has to come before the comparison, which walks both pictures by the size of the actual one.
    // No diff picture can be made for unequal sizes, so only the actual picture is written.
    if (golden.width != actual.width || golden.height != actual.height) {
      const std::string written = write_outputs(runner, actual, nullptr);
      runner.fail(*this, what + ": it is " + size_text(golden.width, golden.height) + ", the panel " +
                             size_text(actual.width, actual.height) + written);
    }
    std::vector<std::uint8_t> diff;
    // The diff picture is filled on each comparison, but it reaches a file only when the step
    // fails.
    const PictureDifference difference = compare_pictures(actual, golden.view(), tolerance_, &diff);
    if (difference.pixels > allowed_) {
      const std::string written = write_outputs(runner, actual, &diff);
      runner.fail(*this, what + ": " + difference_text(difference, actual, golden.view()) + " (tolerance " +
                             std::to_string(tolerance_) + ", " + std::to_string(allowed_) + " allowed)" + written);
    }
    runner.step_done();
  }

 private:
  // NAME.actual.png and, with a picture of the differences, NAME.diff.png; "; wrote ..." for the message.
  std::string write_outputs(ScenarioRunner& runner, const PictureView& actual, const std::vector<std::uint8_t>* diff) {
    // `golden` is the step's path here, not the picture that start() holds under the same name.
    // For "ref/home.png" the files are home.actual.png and home.diff.png.
    const std::string stem = std::filesystem::path(golden).stem().string();
    std::string written, error;
    // Copies one unbroken block, which is right only for a view whose rows follow each other
    // without a gap, as those of the whole panel do.
    const std::vector<std::uint8_t> actual_rgb(
        actual.rgb, actual.rgb + static_cast<std::size_t>(actual.width) * static_cast<std::size_t>(actual.height) * 3);
    const std::pair<std::string, const std::vector<std::uint8_t>*> files[] = {{stem + ".actual.png", &actual_rgb},
                                                                              {stem + ".diff.png", diff}};
    for (const auto& [name, pixels] : files) {
      if (pixels == nullptr) continue;
      if (!write_png(output_path(runner, name), actual.width, actual.height, *pixels, error)) {
        // A failed write becomes part of the message instead of a failure of its own, so the
        // mismatch is still what gets reported.
        return "; cannot write " + name + ": " + error;
      }
      written += (written.empty() ? "; wrote " : " and ") + name;
    }
    return written;
  }

  std::string shown_;
  int tolerance_;
  std::uint64_t allowed_;
};

// Takes no tolerance. The panel's picture is expanded from RGB565, so the colour given has to be
// one that this conversion can produce.
class ExpectPixelStep : public ScenarioStep {
 public:
  ExpectPixelStep(int x, int y, std::uint32_t colour) : x_(x), y_(y), colour_(colour) {}
  void start(ScenarioRunner& runner) override {
    PanelView& panel = panel_of(runner, *this);
    // Only the upper bounds are tested, as the parser accepts digits only and a coordinate cannot
    // be negative.
    if (x_ >= panel.width() || y_ >= panel.height()) {
      runner.fail(*this, "expect pixel " + std::to_string(x_) + " " + std::to_string(y_) + ": outside the " +
                             size_text(panel.width(), panel.height()) + " panel");
    }
    const std::vector<std::uint8_t> rgb = screenshot_rgb(panel);
    const PictureView actual{rgb.data(), panel.width(), panel.height(), panel.width()};
    const std::uint8_t* got = actual.at(x_, y_);
    // The casts keep the low byte: 0x12AB34 splits into 12, AB and 34.
    const std::uint8_t wanted[3] = {static_cast<std::uint8_t>(colour_ >> 16), static_cast<std::uint8_t>(colour_ >> 8),
                                    static_cast<std::uint8_t>(colour_)};
    if (got[0] != wanted[0] || got[1] != wanted[1] || got[2] != wanted[2]) {
      runner.fail(*this, "expect pixel " + std::to_string(x_) + " " + std::to_string(y_) + ": expected " +
                             colour_text(wanted) + ", got " + colour_text(got));
    }
    runner.step_done();
  }

 private:
  int x_, y_;
  std::uint32_t colour_;
};

struct Rectangle {
  int x = 0, y = 0, width = 0, height = 0;
  std::string shown() const {
    return std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(width) + " " + std::to_string(height);
  }
};

// Checks a rectangle in one of two ways: with a hash given, only the hash is compared and no file
// is read; otherwise the pixels are compared exactly with a picture of either the region or the
// whole panel.
class ExpectRegionStep : public ScenarioStep {
 public:
  ExpectRegionStep(Rectangle region, std::string shown, std::optional<std::uint64_t> hash)
      : region_(region), shown_(std::move(shown)), hash_(hash) {}
  void start(ScenarioRunner& runner) override {
    PanelView& panel = panel_of(runner, *this);
    const std::string what = "expect region " + region_.shown() + " " + shown_;
    // The sums cannot overflow, as the parser limits them to 4095 + 4096. On a panel 800 wide, x =
    // 790 with a width of 20 reaches 810 and fails.
    if (region_.x + region_.width > panel.width() || region_.y + region_.height > panel.height()) {
      runner.fail(*this, what + ": outside the " + size_text(panel.width(), panel.height()) + " panel");
    }
    const std::vector<std::uint8_t> rgb = screenshot_rgb(panel);
    const PictureView whole{rgb.data(), panel.width(), panel.height(), panel.width()};
    // A view into the full picture: it starts at the region's corner and keeps the panel's width
    // as its stride, so no pixels are copied.
    const PictureView actual{whole.at(region_.x, region_.y), region_.width, region_.height, panel.width()};
    const std::uint64_t hash = picture_hash(actual);
    if (hash_) {
      if (hash != *hash_) runner.fail(*this, what + ": its hash is " + hash_text(hash));
      runner.step_done();
      return;
    }
    const Golden golden = read_golden(runner, *this, what);
    PictureView expected = golden.view();
    // A picture of the panel's size is cut to the same rectangle, so one full screenshot can serve
    // as the reference for several regions. This is tested first; when the region is the whole
    // panel both readings come to the same.
    if (golden.width == panel.width() && golden.height == panel.height()) {
      expected = PictureView{expected.at(region_.x, region_.y), region_.width, region_.height, golden.width};
    } else if (golden.width != region_.width || golden.height != region_.height) {
      runner.fail(*this, what + ": the picture is " + size_text(golden.width, golden.height) +
                             ", neither the region (" + size_text(region_.width, region_.height) + ") nor the panel (" +
                             size_text(panel.width(), panel.height()) + ")");
    }
    const PictureDifference difference = compare_pictures(actual, expected, 0, nullptr);
    if (difference.pixels > 0) {
      // The region's corner is passed on so that the message gives panel coordinates. The hash is
      // added for use as the reference in place of a picture.
      runner.fail(*this, what + ": " + difference_text(difference, actual, expected, region_.x, region_.y) +
                             "; its hash is " + hash_text(hash));
    }
    runner.step_done();
  }

 private:
  Rectangle region_;
  std::string shown_;
  std::optional<std::uint64_t> hash_;
};

int whole_number(const ScenarioLine& line, const std::string& text, const char* what, int max) {
  // Nine digits at most keep the value below the limit of int, so stoi cannot throw for overflow.
  // Signs, spaces and an empty word are refused.
  const bool digits = !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoi(text) > max) {
    scenario_error(line.where, "bad " + std::string(what) + " '" + text + "' (0 to " + std::to_string(max) + ")");
  }
  return std::stoi(text);
}

// Panel coordinates: the panel bounds them when the step runs.
constexpr int kCoordinateMax = 4095;

std::string golden_name(const ScenarioLine& line, const std::string& name) {
  // The length test refuses a bare ".png", which has no name before the extension.
  if (name.size() <= 4 || !name.ends_with(".png")) {
    scenario_error(line.where, "'" + name + "': the picture's name must end in .png");
  }
  return scenario_relative(line, name);
}

std::unique_ptr<ScenarioStep> parse_expect_screenshot(const ScenarioLine& line) {
  const char* form = "expected: expect screenshot FILE.png [tolerance N] [allow M]";
  if (line.words.size() < 3) scenario_error(line.where, form);
  int tolerance = 0;
  std::uint64_t allowed = 0;
  bool tolerance_given = false, allowed_given = false;
  // The options come in pairs from word 3 on, in either order and each at most once. In `expect
  // screenshot a.png allow 5 tolerance 2` the pairs start at words 3 and 5; a word left without
  // its value gets the form as the error.
  for (std::size_t i = 3; i < line.words.size(); i += 2) {
    if (i + 1 >= line.words.size()) scenario_error(line.where, form);
    const std::string& value = line.words[i + 1];
    if (line.words[i] == "tolerance" && !tolerance_given) {
      tolerance = whole_number(line, value, "tolerance", kMaxTolerance);
      tolerance_given = true;
    } else if (line.words[i] == "allow" && !allowed_given) {
      allowed = static_cast<std::uint64_t>(whole_number(line, value, "pixel count", 999'999'999));
      allowed_given = true;
    } else {
      scenario_error(line.where, form);
    }
  }
  // The step keeps the name as written for its messages, while `golden` holds the path that is
  // opened.
  auto step = std::make_unique<ExpectScreenshotStep>(line.words[2], tolerance, allowed);
  step->golden = golden_name(line, line.words[2]);
  return step;
}

std::unique_ptr<ScenarioStep> parse_expect_pixel(const ScenarioLine& line) {
  if (line.words.size() != 5) scenario_error(line.where, "expected: expect pixel X Y RRGGBB");
  const int x = whole_number(line, line.words[2], "coordinate", kCoordinateMax);
  const int y = whole_number(line, line.words[3], "coordinate", kCoordinateMax);
  const std::string& colour = line.words[4];
  if (colour.size() != 6 || colour.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    scenario_error(line.where, "bad colour '" + colour + "' (six hex digits, RRGGBB)");
  }
  return std::make_unique<ExpectPixelStep>(x, y, static_cast<std::uint32_t>(std::stoul(colour, nullptr, 16)));
}

std::unique_ptr<ScenarioStep> parse_expect_region(const ScenarioLine& line) {
  if (line.words.size() != 7) scenario_error(line.where, "expected: expect region X Y W H FILE.png|HASH");
  // A width or height may be one more than the largest coordinate: from x = 0 to 4095 there are
  // 4096 columns.
  Rectangle region{whole_number(line, line.words[2], "coordinate", kCoordinateMax),
                   whole_number(line, line.words[3], "coordinate", kCoordinateMax),
                   whole_number(line, line.words[4], "width", kCoordinateMax + 1),
                   whole_number(line, line.words[5], "height", kCoordinateMax + 1)};
  // whole_number() lets 0 through, so an empty region has to be refused here; it would compare no
  // pixels and match whatever the panel shows.
  if (region.width == 0 || region.height == 0) scenario_error(line.where, "expect region: the region is empty");
  const std::string& reference = line.words[6];
  // Sixteen hex digits are taken as a hash. A name ending in .png cannot be mistaken for one,
  // since it has a dot. The digits may be in either case, and 16 of them just fill 64 bits.
  if (reference.size() == kHashDigits && reference.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    return std::make_unique<ExpectRegionStep>(region, reference, std::stoull(reference, nullptr, 16));
  }
  if (!reference.ends_with(".png")) {
    scenario_error(line.where,
                   "'" + reference + "': a picture (.png) or a hash of " + std::to_string(kHashDigits) + " hex digits");
  }
  auto step = std::make_unique<ExpectRegionStep>(region, reference, std::nullopt);
  step->golden = golden_name(line, reference);
  return step;
}

constexpr StepCommand kPictureSteps[] = {
    {"expect screenshot", parse_expect_screenshot, "expect screenshot FILE.png [tolerance N] [allow M]",
     "the panel against a picture; per channel N, M pixels may differ"},
    {"expect pixel", parse_expect_pixel, "expect pixel X Y RRGGBB", "one pixel of the panel, exactly"},
    {"expect region", parse_expect_region, "expect region X Y W H FILE.png|HASH",
     "a rectangle of the panel against a picture or its hash"},
};

}  // namespace

// `expected` has to cover at least the size of `actual`, which alone sets the loops; the callers
// check this. Rows are found through at(), so either view may be part of a wider picture. The diff
// is packed to the width of `actual`: red where the pixels differ, the dimmed actual picture
// elsewhere.
PictureDifference compare_pictures(const PictureView& actual, const PictureView& expected, int tolerance,
                                   std::vector<std::uint8_t>* diff) {
  PictureDifference result;
  if (diff != nullptr)
    diff->resize(static_cast<std::size_t>(actual.width) * static_cast<std::size_t>(actual.height) * 3);
  std::uint8_t* out = diff != nullptr ? diff->data() : nullptr;
  for (int y = 0; y < actual.height; ++y) {
    const std::uint8_t* a = actual.at(0, y);
    const std::uint8_t* e = expected.at(0, y);
    for (int x = 0; x < actual.width; ++x, a += 3, e += 3) {
      // The bytes are promoted to int, so the subtraction can go below zero. With a tolerance of
      // 3, 100 against 103 still matches and 100 against 104 differs.
      const bool differs =
          std::abs(a[0] - e[0]) > tolerance || std::abs(a[1] - e[1]) > tolerance || std::abs(a[2] - e[2]) > tolerance;
      // The count is tested before it goes up, so the place is stored once, for the topmost
      // differing pixel and the leftmost in its row.
      if (differs && result.pixels++ == 0) {
        result.first_x = x;
        result.first_y = y;
      }
      if (out == nullptr) continue;
      if (differs) {
        *out++ = 0xFF;
        *out++ = 0;
        *out++ = 0;
      } else {
        // A channel of 200 becomes 50, so the red marks stand out.
        for (int channel = 0; channel < 3; ++channel) *out++ = static_cast<std::uint8_t>(a[channel] >> kDimShift);
      }
    }
  }
  return result;
}

// FNV-1a over the RGB bytes, row by row. Only the pixels inside the view count and not the stride,
// so a region hashes the same within the panel as in a picture of its own. The size is not mixed
// in, and a change to the byte order or the constants would make the hashes in existing scenarios
// fail.
std::uint64_t picture_hash(const PictureView& picture) {
  std::uint64_t hash = kFnvOffset;
  for (int y = 0; y < picture.height; ++y) {
    const std::uint8_t* row = picture.at(0, y);
    for (std::size_t i = 0; i < static_cast<std::size_t>(picture.width) * 3; ++i) hash = (hash ^ row[i]) * kFnvPrime;
  }
  return hash;
}

std::span<const StepCommand> picture_steps() { return kPictureSteps; }

}  // namespace qor::sim
