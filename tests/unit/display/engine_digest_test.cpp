// The display controller's drawing, pinned down: one fixed command sequence
// (text in the three fonts, opaque and transparent, GBK and malformed bytes,
// wrapping and clipping; lines of several widths, points, circles, rectangles;
// streams into a window partly off the panel and into an empty one) in each
// rotation, on a small panel. Each frame buffer, every result (busy time and
// error), the changed areas and the stream figures go into one digest, which
// must not change when the engine is made faster. When a change is meant to
// alter the drawing, the failure prints the new digest to put in kCases.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/devices/display_module/command_engine.h"
#include "support/fingerprint.h"

namespace {

using qor::sim::CommandEngine;
using qor::test::Fingerprint;

constexpr int kWidth = 96;
constexpr int kHeight = 64;

void run(CommandEngine& engine, Fingerprint& print, std::vector<std::uint8_t> bytes) {
  const std::uint8_t command = bytes.front();
  const qor::sim::CommandResult result = engine.execute(command, bytes.data() + 1, bytes.size() - 1);
  print.add(command);
  print.add(result.busy);
  print.add(result.error);
  const qor::sim::PanelRect dirty = engine.take_dirty();
  for (const int edge : {dirty.x0, dirty.y0, dirty.x1, dirty.y1}) print.add(static_cast<std::uint32_t>(edge));
}

void stream(CommandEngine& engine, Fingerprint& print, std::uint16_t x0, std::uint16_t x1, std::uint16_t y0,
            std::uint16_t y1, int pixels) {
  run(engine, print, {0x2A, std::uint8_t(x0 >> 8), std::uint8_t(x0), std::uint8_t(x1 >> 8), std::uint8_t(x1)});
  run(engine, print, {0x2B, std::uint8_t(y0 >> 8), std::uint8_t(y0), std::uint8_t(y1 >> 8), std::uint8_t(y1)});
  engine.open_stream();
  for (int i = 0; i < pixels; ++i) engine.pixel(static_cast<std::uint16_t>(i * 2654435761u >> 16));
  print.add(engine.stream_pixels());
  print.add(engine.stream_hash());
  print.add(engine.stream_dropped());
}

std::uint64_t draw_everything(std::uint8_t rotation) {
  CommandEngine engine(kWidth, kHeight);
  Fingerprint print;
  run(engine, print, {0xAD, rotation});
  // Spacing 1, line spacing 2, opaque, red on blue.
  run(engine, print, {0x75, 0, 1, 0, 2, 0x00, 0xF8, 0x00, 0x00, 0x1F});
  // "Ab", a line break, "gq", two GBK characters, a lone 0x80, then more to wrap.
  run(engine, print, {0x81, 0,    2,    0,    3,   'A', 'b', '\n', 'g', 'q', 0xD6, 0xD0,
                      0xCE, 0xC4, 0x80, '\r', 'x', 'y', 'z', 'W',  'W', 'W', 'W',  'W'});
  // Transparent, green.
  run(engine, print, {0x75, 0, 0, 0, 0, 0x10, 0x07, 0xE0, 0xFF, 0xFF});
  run(engine, print, {0x82, 0, 40, 0, 20, 'W', 'y', 0xD6, 0xD0});
  run(engine, print, {0x83, 0, 70, 0, 50, 'Z', 0xD6, 0xD0, '!'});
  run(engine, print, {0x83, 0, 0, 0, 200, 'Q'});  // below the panel
  run(engine, print, {0xB0, 0, 1, 0, 1, 0, 90, 0, 60, 3, 0xFF, 0xE0});
  run(engine, print, {0xB0, 0, 7, 0, 9, 0, 7, 0, 9, 1, 0x12, 0x34});
  run(engine, print, {0xB0, 0, 0, 0, 62, 0, 200, 0, 0, 4, 0x07, 0xFF});
  run(engine, print, {0xB0, 0, 95, 0, 2, 0, 3, 0, 63, 2, 0xF8, 0x1F});
  run(engine, print, {0xB1, 0, 48, 0, 32, 0, 30, 0xAA, 0x55});
  run(engine, print, {0xB1, 0, 5, 0, 5, 0, 0, 0x55, 0xAA});
  run(engine, print, {0xB1, 0, 90, 0, 10, 0, 70, 0x0F, 0xF0});
  run(engine, print, {0xB2, 0, 10, 0, 10, 0, 85, 0, 55, 0x7B, 0xEF});
  run(engine, print, {0xB2, 0, 85, 0, 5, 0, 5, 0, 60, 0x84, 0x10});
  stream(engine, print, 80, 100, 50, 70, 21 * 21 + 5);
  stream(engine, print, 3, 12, 4, 9, 60);
  stream(engine, print, 9, 3, 0, 5, 7);  // an empty window
  run(engine, print, {0x12, 2});         // a bad self-test state
  run(engine, print, {0x20, 150});
  for (const std::uint16_t pixel : engine.frame_buffer()) print.add(pixel);
  return print.value();
}

struct Case {
  const char* name;
  std::uint8_t rotation;
  std::uint64_t digest;
};

constexpr Case kCases[] = {
    {"Upright", 0, 0x84f0dc22c094b3ceull},
    {"Quarter", 1, 0x227512242a8b9bc6ull},
    {"Half", 2, 0x486c956857ab27abull},
    {"ThreeQuarters", 3, 0x02d9695b0a0cf6c6ull},
};

class EngineDigest : public testing::TestWithParam<Case> {};

TEST_P(EngineDigest, DrawingIsUnchanged) {
  const std::uint64_t got = draw_everything(GetParam().rotation);
  EXPECT_EQ(got, GetParam().digest) << "digest now " << qor::test::digest_literal(got);
}

INSTANTIATE_TEST_SUITE_P(Rotations, EngineDigest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
