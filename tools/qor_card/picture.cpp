/*
 * Turns a PNG or BMP image into the bytes of a 24-bit BMP at a requested size. Loading reads the
 * file into memory, picks a decoder by the leading bytes, and fills a Picture with RGB rows, top
 * row first, whatever order the source used. Scaling works on that form alone, and the encoder
 * flips rows and swaps channels back to BMP order. Failures in reading and decoding return false
 * with a message that starts with the path or name; scaling and encoding report no errors.
 */
#include "picture.h"

#include <png.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint16_t kBmpMagic = 0x4D42;  // "BM"
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr int32_t kPixelsPerMetre = 2835;  // 72 dpi

// The top byte is widened to unsigned before the shift, since a value of 0x80 or more would not
// fit in a signed int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x);
  v[at + 1] = static_cast<uint8_t>(x >> 8);
}
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  put16(v, at, static_cast<uint16_t>(x));
  put16(v, at + 2, static_cast<uint16_t>(x >> 16));
}

// Appends to data, so the caller passes an empty vector. On a read error data may hold part of the
// file.
bool read_whole(const std::string& path, std::vector<uint8_t>* data, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data->insert(data->end(), buf, buf + n);
  // fread returns 0 both at end of file and on failure; ferror tells them apart and has to be
  // asked before fclose.
  bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) *error = path + ": read error";
  return ok;
}

bool load_png(const std::string& path, const std::vector<uint8_t>& data, Picture* out, std::string* error) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) {
    *error = path + ": not a readable PNG (" + img.message + ")";
    return false;
  }
  // Sides are checked before any pixel memory is reserved. The image must be freed here because a
  // successful begin leaves libpng state allocated.
  if (img.width == 0 || img.height == 0 || img.width > kMaxPictureSide || img.height > kMaxPictureSide) {
    png_image_free(&img);
    *error = path + ": picture size " + std::to_string(img.width) + "x" + std::to_string(img.height) + " not supported";
    return false;
  }
  img.format = PNG_FORMAT_RGB;
  out->width = static_cast<int>(img.width);
  out->height = static_cast<int>(img.height);
  // PNG_IMAGE_SIZE works from the format as well as the sides, so format has to be set first.
  out->rgb.assign(PNG_IMAGE_SIZE(img), 0);
  // Transparent parts are put on white.
  png_color background = {255, 255, 255};
  if (!png_image_finish_read(&img, &background, out->rgb.data(), 0, nullptr)) {
    *error = path + ": PNG decoding failed (" + img.message + ")";
    png_image_free(&img);
    return false;
  }
  return true;
}

bool load_bmp(const std::string& path, const std::vector<uint8_t>& d, Picture* out, std::string* error) {
  // These 54 bytes cover every header field read below, so the fixed offsets need no further
  // checks.
  if (d.size() < kFileHeaderSize + kInfoHeaderSize) {
    *error = path + ": BMP too short";
    return false;
  }
  const uint32_t offset = le32(&d[10]);
  const uint32_t hsize = le32(&d[14]);
  if (hsize < kInfoHeaderSize) {
    *error = path + ": BMP header of " + std::to_string(hsize) + " bytes not supported";
    return false;
  }
  const int32_t w = static_cast<int32_t>(le32(&d[18]));
  const int32_t h_raw = static_cast<int32_t>(le32(&d[22]));
  const uint16_t bpp = le16(&d[28]);
  const uint32_t comp = le32(&d[30]);
  const bool top_down = h_raw < 0;
  // Widened before negating, because the lowest int32 value has no positive counterpart in 32
  // bits.
  const int64_t h = top_down ? -static_cast<int64_t>(h_raw) : h_raw;
  if (w <= 0 || h <= 0 || w > kMaxPictureSide || h > kMaxPictureSide) {
    *error = path + ": BMP size " + std::to_string(w) + "x" + std::to_string(h) + " not supported";
    return false;
  }
  if (!((bpp == 24 && comp == kBiRgb) || (bpp == 32 && (comp == kBiRgb || comp == kBiBitfields)))) {
    *error = path + ": only uncompressed 24- and 32-bit BMP files are supported (this one has " + std::to_string(bpp) +
             " bits, compression " + std::to_string(comp) + ")";
    return false;
  }
  const size_t bytes_pp = bpp / 8;
  // Rows in the file are padded to a multiple of 4 bytes: 5 pixels at 24 bits take 15 bytes and
  // occupy 16.
  const size_t stride = (static_cast<size_t>(w) * bytes_pp + 3) / 4 * 4;
  // The first test keeps the subtraction from wrapping below zero. Dividing by the stride counts
  // the whole rows present, the last one including its padding.
  if (offset > d.size() || (d.size() - offset) / stride < static_cast<size_t>(h)) {
    *error = path + ": BMP pixel data is shorter than its header says";
    return false;
  }
  out->width = w;
  out->height = static_cast<int>(h);
  out->rgb.assign(static_cast<size_t>(w) * h * 3, 0);
  for (int64_t y = 0; y < h; y++) {
    // Output row y comes from file row y when top-down, otherwise from h - 1 - y, so the Picture
    // is top row first either way.
    const uint8_t* row = &d[offset + stride * static_cast<size_t>(top_down ? y : h - 1 - y)];
    for (int32_t x = 0; x < w; x++) {
      const uint8_t* p = row + x * bytes_pp;
      out->set(x, static_cast<int>(y), p[2], p[1], p[0]);
    }
  }
  return true;
}

// Weights of source pixels for each destination pixel along one axis.
struct Tap {
  // Source index that w[0] applies to; w[k] belongs to first + k.
  int first{};
  std::vector<float> w;
};

// Each destination pixel covers the span a to b of the source, and each source pixel is weighted
// by its overlap with it. Shrinking 3 to 2 gives a scale of 1.5: pixel 0 spans 0 to 1.5, overlaps
// 1 and 0.5, and gets weights 2/3 and 1/3. src must be at least 1.
std::vector<Tap> taps(int src, int dst) {
  std::vector<Tap> out(dst);
  const double scale = static_cast<double>(src) / dst;
  for (int i = 0; i < dst; i++) {
    double a = i * scale, b = (i + 1) * scale;
    if (scale < 1.0) {
      // Enlarging: a one-pixel-wide box around the sample point (bilinear).
      const double c = (i + 0.5) * scale;
      a = c - 0.5;
      b = c + 0.5;
      // At the edges the box is moved inside the source and keeps its width of one. Enlarging 2 to
      // 4, pixel 0 would span -0.25 to 0.75 and becomes 0 to 1, a copy of source pixel 0; pixel 1
      // spans 0.25 to 1.25 and mixes 0.75 with 0.25.
      if (a < 0) {
        a = 0;
        b = 1;
      }
      if (b > src) {
        b = src;
        a = src - 1;
      }
    }
    const int first = static_cast<int>(a);
    // The small step back keeps a span ending exactly on a pixel border from taking in the next
    // pixel with no weight.
    const int last = std::min(src - 1, static_cast<int>(b - 1e-9));
    Tap t{first, {}};
    double sum = 0;
    for (int s = first; s <= last; s++) {
      const double cover = std::min<double>(b, s + 1) - std::max<double>(a, s);
      t.w.push_back(static_cast<float>(cover));
      sum += cover;
    }
    // Weights are made to total 1, so an area of one colour keeps its value.
    for (float& x : t.w) x = static_cast<float>(x / sum);
    out[i] = std::move(t);
  }
  return out;
}

}  // namespace

bool load_picture(const std::string& path, Picture* out, std::string* error) {
  std::vector<uint8_t> data;
  if (!read_whole(path, &data, error)) return false;
  return decode_picture(path, data, out, error);
}

bool decode_picture(const std::string& name, const std::vector<uint8_t>& data, Picture* out, std::string* error) {
  // The content decides the format, not the file extension; the size test comes first so that
  // short data is never read past its end.
  if (data.size() >= sizeof kPngSignature && !std::memcmp(data.data(), kPngSignature, sizeof kPngSignature))
    return load_png(name, data, out, error);
  if (data.size() >= 2 && le16(data.data()) == kBmpMagic) return load_bmp(name, data, out, error);
  *error = name + ": neither a PNG nor a BMP file";
  return false;
}

// Each axis is stretched on its own, so proportions change if the target's differ from the
// source's.
Picture scale_picture(const Picture& in, int width, int height) {
  if (in.width == width && in.height == height) return in;
  const std::vector<Tap> tx = taps(in.width, width), ty = taps(in.height, height);
  // Rows first, then columns.
  std::vector<float> mid(static_cast<size_t>(in.height) * width * 3);
  for (int y = 0; y < in.height; y++) {
    for (int x = 0; x < width; x++) {
      float acc[3] = {0, 0, 0};
      for (size_t k = 0; k < tx[x].w.size(); k++) {
        const uint8_t* p = &in.rgb[(static_cast<size_t>(y) * in.width + tx[x].first + k) * 3];
        for (int c = 0; c < 3; c++) acc[c] += tx[x].w[k] * static_cast<float>(p[c]);
      }
      for (int c = 0; c < 3; c++) mid[(static_cast<size_t>(y) * width + x) * 3 + c] = acc[c];
    }
  }
  Picture out;
  out.width = width;
  out.height = height;
  out.rgb.assign(static_cast<size_t>(width) * height * 3, 0);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      float acc[3] = {0, 0, 0};
      for (size_t k = 0; k < ty[y].w.size(); k++) {
        const float* p = &mid[(static_cast<size_t>(ty[y].first + k) * width + x) * 3];
        for (int c = 0; c < 3; c++) acc[c] += ty[y].w[k] * p[c];
      }
      for (int c = 0; c < 3; c++) {
        // Adding 0.5 makes the truncating cast round to nearest. Full white becomes 255.5, which
        // the clamp brings back to 255.
        const float v = acc[c] + 0.5f;
        out.rgb[(static_cast<size_t>(y) * width + x) * 3 + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return out;
}

std::vector<uint8_t> encode_firmware_bmp(const Picture& pic) {
  // load_bmp expects padded rows, so it rejects this output as too short unless the width is a
  // multiple of 4.
  const size_t row = static_cast<size_t>(pic.width) * 3;  // no padding: the viewer reads exactly width x 3 bytes
  const size_t pixels = row * pic.height;
  std::vector<uint8_t> out(kBmpPixelOffset + pixels, 0);
  // Header fields not written here keep the zero they were filled with.
  put16(out, 0, kBmpMagic);
  put32(out, 2, static_cast<uint32_t>(out.size()));
  put32(out, 10, kBmpPixelOffset);
  put32(out, 14, kInfoHeaderSize);
  put32(out, 18, static_cast<uint32_t>(pic.width));
  put32(out, 22, static_cast<uint32_t>(pic.height));  // positive: bottom-up
  put16(out, 26, 1);
  put16(out, 28, 24);
  put32(out, 30, kBiRgb);
  put32(out, 34, static_cast<uint32_t>(pixels));
  put32(out, 38, kPixelsPerMetre);
  put32(out, 42, kPixelsPerMetre);
  for (int y = 0; y < pic.height; y++) {
    uint8_t* dst = &out[kBmpPixelOffset + row * static_cast<size_t>(pic.height - 1 - y)];
    const uint8_t* src = &pic.rgb[row * static_cast<size_t>(y)];
    for (int x = 0; x < pic.width; x++) {
      dst[x * 3] = src[x * 3 + 2];  // blue, green, red
      dst[x * 3 + 1] = src[x * 3 + 1];
      dst[x * 3 + 2] = src[x * 3];
    }
  }
  return out;
}

// The output vector is replaced only after loading succeeds; on failure it keeps its previous
// content.
bool convert_to_firmware_bmp(const std::string& path, int width, int height, std::vector<uint8_t>* out,
                             std::string* error) {
  Picture pic;
  if (!load_picture(path, &pic, error)) return false;
  *out = encode_firmware_bmp(scale_picture(pic, width, height));
  return true;
}
