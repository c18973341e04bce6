/*
 * Draws the test pictures for a demo card in memory, pixel by pixel, and pairs each with its path
 * on the card. Each generator starts from a black picture and paints its background pattern first,
 * then lines or a grid where it has them, then the label, and the corner markers last, so that
 * later layers cover earlier ones. Drawing goes through put(), which drops pixels outside the
 * picture.
 */
#include "demo_pictures.h"

#include <cmath>
#include <cstdint>

namespace {

struct Rgb {
  uint8_t r, g, b;
};

constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255}, kBlack{0, 0, 0},
    kYellow{255, 255, 0}, kCyan{0, 255, 255}, kMagenta{255, 0, 255}, kGrey{128, 128, 128};
// Pixels between grid lines; 800 and 480 are both multiples of it, so the cells come out whole.
constexpr int kGridStep = 40;
constexpr int kMarker = 16;
constexpr int kGlyphW = 5, kGlyphH = 7;

// 5x7 glyphs, one byte per row, bit 4 = leftmost column.
struct Glyph {
  char c;
  uint8_t rows[kGlyphH];
};
// A character without a glyph here, such as the space in the labels, draws nothing but still takes
// up its column in text().
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
};

Picture blank(int w, int h) {
  Picture p;
  p.width = w;
  p.height = h;
  // The cast comes first so that the product is worked out in size_t and not in int. Three zero
  // bytes per pixel make black.
  p.rgb.assign(static_cast<size_t>(w) * h * 3, 0);
  return p;
}

void put(Picture& p, int x, int y, Rgb c) {
  // The one place where coordinates are clipped, which lets the callers draw over an edge without
  // checks of their own.
  if (x >= 0 && y >= 0 && x < p.width && y < p.height) p.set(x, y, c.r, c.g, c.b);
}

void fill(Picture& p, int x0, int y0, int w, int h, Rgb c) {
  for (int y = y0; y < y0 + h; y++)
    for (int x = x0; x < x0 + w; x++) put(p, x, y, c);
}

// Text centred on (cx, cy), each glyph pixel a scale x scale block, on a dark plate.
void text(Picture& p, int cx, int cy, int scale, const char* s, Rgb c) {
  int n = 0;
  while (s[n]) n++;
  // Each glyph is followed by an empty column except the last. "200 #1" at scale 3 has 6
  // characters: 6 * 6 * 3 - 3 = 105 pixels wide and 21 high, on a plate of 117 by 33.
  const int w = n * (kGlyphW + 1) * scale - scale, h = kGlyphH * scale;
  const int x0 = cx - w / 2, y0 = cy - h / 2;
  fill(p, x0 - 2 * scale, y0 - 2 * scale, w + 4 * scale, h + 4 * scale, kBlack);
  for (int i = 0; i < n; i++) {
    for (const Glyph& g : kFont) {
      if (g.c != s[i]) continue;
      for (int row = 0; row < kGlyphH; row++)
        for (int col = 0; col < kGlyphW; col++)
          if (g.rows[row] & (0x10 >> col))
            fill(p, x0 + (i * (kGlyphW + 1) + col) * scale, y0 + row * scale, scale, scale, c);
    }
  }
}

void grid(Picture& p, Rgb c) {
  for (int y = 0; y < p.height; y++)
    for (int x = 0; x < p.width; x++)
      if (x % kGridStep == 0 || y % kGridStep == 0) put(p, x, y, c);
}

// Corner markers tell orientation at a glance: red top-left, green top-right,
// blue bottom-left, white bottom-right; a one-pixel frame marks the edge.
void corners(Picture& p) {
  // The frame is drawn before the markers, which cover its corners.
  for (int x = 0; x < p.width; x++) {
    put(p, x, 0, kWhite);
    put(p, x, p.height - 1, kWhite);
  }
  for (int y = 0; y < p.height; y++) {
    put(p, 0, y, kWhite);
    put(p, p.width - 1, y, kWhite);
  }
  fill(p, 0, 0, kMarker, kMarker, kRed);
  fill(p, p.width - kMarker, 0, kMarker, kMarker, kGreen);
  fill(p, 0, p.height - kMarker, kMarker, kMarker, kBlue);
  fill(p, p.width - kMarker, p.height - kMarker, kMarker, kMarker, kWhite);
}

// Turns a hue in degrees and a brightness from 0 to 1 into a fully saturated colour. 90 degrees at
// brightness 1 gives sector 1 and fraction 0.5, so red is 128, green 255 and blue 0.
Rgb hue(double h, double v) {
  // The remainder makes 360 degrees the same as 0; radial() can pass the full 360. h must not be
  // negative, or the sector falls below 0.
  h = std::fmod(h, 360.0) / 60.0;
  const int i = static_cast<int>(h);
  const double f = h - i;
  // Within a sector one channel stays at v, one stays at 0, and the third falls as q or rises as
  // t.
  const double q = v * (1 - f), t = v * f;
  double r, g, b;
  switch (i) {
    case 0:
      r = v, g = t, b = 0;
      break;
    case 1:
      r = q, g = v, b = 0;
      break;
    case 2:
      r = 0, g = v, b = t;
      break;
    case 3:
      r = 0, g = q, b = v;
      break;
    case 4:
      r = t, g = 0, b = v;
      break;
    default:
      r = v, g = 0, b = q;
      break;
  }
  return Rgb{static_cast<uint8_t>(std::lround(r * 255)), static_cast<uint8_t>(std::lround(g * 255)),
             static_cast<uint8_t>(std::lround(b * 255))};
}

Picture hue_field(int w, int h, const char* label) {
  // Hue runs once round the circle from left to right. Brightness falls from 1.0 in the top row to
  // 0.25 in the bottom one, so h must be more than 1.
  Picture p = blank(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) put(p, x, y, hue(360.0 * x / w, 1.0 - 0.75 * y / (h - 1)));
  grid(p, kGrey);
  text(p, w / 2, h / 2, w >= 800 ? 5 : 3, label, kWhite);
  corners(p);
  return p;
}

Picture bars_and_zone_plate(int w, int h, const char* label) {
  Picture p = blank(w, h);
  const Rgb bars[] = {kWhite, kYellow, kCyan, kGreen, kMagenta, kRed, kBlue, kBlack};
  // Each width is the distance between two rounded edges, so the bars meet without gaps even if w
  // is no multiple of 8: with w = 100 the first edges are 0, 12 and 25.
  for (int i = 0; i < 8; i++) fill(p, i * w / 8, 0, (i + 1) * w / 8 - i * w / 8, h / 2, bars[i]);
  // Zone plate: rings that get finer towards the edge, a test of fine detail.
  const double k = M_PI / (2.0 * w);
  // The rings are centred in the lower half. With this k the phase grows by a quarter turn per
  // pixel at the left and right edges, so a ring there is about four pixels wide and can still be
  // resolved.
  for (int y = h / 2; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const double dx = x - w / 2.0, dy = y - 3.0 * h / 4;
      // The cosine lies between -1 and 1, so the grey value stays within 0 to 255.
      const uint8_t v = static_cast<uint8_t>(127.5 + 127.5 * std::cos(k * (dx * dx + dy * dy)));
      put(p, x, y, Rgb{v, v, v});
    }
  }
  // One-pixel checkerboard
  for (int y = 0; y < 48; y++)
    for (int x = 0; x < 48; x++) put(p, w - 80 + x, h / 2 - 64 + y, ((x + y) & 1) ? kWhite : kBlack);
  text(p, w / 2, h / 4, w >= 800 ? 4 : 3, label, kWhite);
  corners(p);
  return p;
}

Picture radial(int w, int h, const char* label) {
  Picture p = blank(w, h);
  // rmax is the distance from the centre to a corner, so brightness goes from 1.0 in the middle to
  // 0.2 in the far corners.
  const double cx = w / 2.0, cy = h / 2.0, rmax = std::sqrt(cx * cx + cy * cy);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const double dx = x - cx, dy = y - cy;
      // atan2() gives -180 to 180 degrees; the shift makes it 0 to 360, as hue() needs.
      const double ang = std::atan2(dy, dx) * 180.0 / M_PI + 180.0;
      put(p, x, y, hue(ang, 1.0 - 0.8 * std::sqrt(dx * dx + dy * dy) / rmax));
    }
  }
  grid(p, kBlack);
  text(p, w / 2, h / 2, 4, label, kYellow);
  corners(p);
  return p;
}

Picture ramps(int w, int h, const char* label) {
  Picture p = blank(w, h);
  const int band = h / 4;
  for (int y = 0; y < h; y++) {
    // Four bands of h / 4 rows: red, green, blue and grey. The limit of 3 gives rows left over by
    // the division to the last band.
    const int which = std::min(3, y / band);
    for (int x = 0; x < w; x++) {
      // Dividing by w - 1 makes the ramp reach the full 255 in the last column, and needs w to be
      // more than 1.
      const uint8_t v = static_cast<uint8_t>(255 * x / (w - 1));
      const Rgb c = which == 0 ? Rgb{v, 0, 0} : which == 1 ? Rgb{0, v, 0} : which == 2 ? Rgb{0, 0, v} : Rgb{v, v, v};
      put(p, x, y, c);
    }
  }
  // Tick marks every 32 levels
  for (int i = 0; i <= 8; i++) fill(p, std::min(w - 2, i * (w - 1) / 8), 0, 2, h, kWhite);
  text(p, w / 2, h / 2, 3, label, kWhite);
  corners(p);
  return p;
}

Picture small_target(int w, int h, const char* label) {
  Picture p = blank(w, h);
  // Nested frames 10 pixels apart, magenta first and then in turn with cyan; a width of 200 gives
  // ten, at insets 0 to 90.
  for (int i = 0; i < w / 2; i += 10) {
    const Rgb c = (i / 10) % 2 ? kCyan : kMagenta;
    for (int x = i; x < w - i; x++) {
      put(p, x, i, c);
      put(p, x, h - 1 - i, c);
    }
    for (int y = i; y < h - i; y++) {
      put(p, i, y, c);
      put(p, w - 1 - i, y, c);
    }
  }
  // Both diagonals take one pixel per column, with the row scaled by h / w so that they run from
  // corner to corner in a picture that is not square too.
  for (int d = 0; d < w; d++) {
    put(p, d, d * h / w, kYellow);
    put(p, w - 1 - d, d * h / w, kYellow);
  }
  text(p, w / 2, h / 2, 3, label, kWhite);
  corners(p);
  return p;
}

}  // namespace

// The pictures are drawn anew on each call. Each folder name gives the width and height of the
// pictures in it, so a changed size needs a changed path and label.
std::vector<DemoPicture> demo_pictures() {
  return {
      {"/800480/1.bmp", hue_field(800, 480, "QOR 800X480 #1")},
      {"/800480/2.bmp", bars_and_zone_plate(800, 480, "QOR 800X480 #2")},
      {"/480480/1.bmp", radial(480, 480, "480X480 #1")},
      {"/480480/2.bmp", ramps(480, 480, "480X480 #2")},
      {"/200200/1.bmp", small_target(200, 200, "200 #1")},
  };
}
