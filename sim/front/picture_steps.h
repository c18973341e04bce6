#pragma once
// Scenario commands that check the panel against what is expected. Each
// compares what `screenshot` would save at that moment, so a picture taken
// with `screenshot` is the reference:
//
//   expect screenshot FILE.png [tolerance N] [allow M]
//       the whole panel against FILE; a pixel differs when a channel is more than
//       N (0) away, and up to M (0) differing pixels pass. A failure names the
//       first differing pixel and writes NAME.actual.png and NAME.diff.png into --out.
//   expect pixel X Y RRGGBB              one pixel, exactly
//   expect region X Y W H FILE.png|HASH  a rectangle against a W x H picture, the same
//       rectangle of a panel-sized one, or the 16-hex-digit FNV-1a hash of its RGB bytes
//
// FILE is relative to the scenario's folder.

#include <cstdint>
#include <span>
#include <vector>

#include "sim/front/scenario.h"

namespace qor::sim {

std::span<const StepCommand> picture_steps();

// An RGB888 picture, or a rectangle of one: `stride` pixels a row.
struct PictureView {
  const std::uint8_t* rgb = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;

  const std::uint8_t* at(int x, int y) const {
    return rgb + (static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) + static_cast<std::size_t>(x)) * 3;
  }
};

struct PictureDifference {
  std::uint64_t pixels = 0;  // how many differ by more than the tolerance
  int first_x = -1;          // the first of them, row by row
  int first_y = -1;
};

// Compares two pictures of one size. `diff`, when given, receives a picture of
// the differences: differing pixels red, the others the actual one dimmed.
PictureDifference compare_pictures(const PictureView& actual, const PictureView& expected, int tolerance,
                                   std::vector<std::uint8_t>* diff);

// FNV-1a, 64 bits, over the picture's RGB bytes row by row.
std::uint64_t picture_hash(const PictureView& picture);

}  // namespace qor::sim
