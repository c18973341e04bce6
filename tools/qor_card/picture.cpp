/*
 * Turns PNG and BMP pictures, from a path or from bytes in memory, into top-down RGB pixels,
 * resamples them, and writes the headers and bottom-up rows of a 24-bit BMP. Both ways in look at
 * the leading bytes and pass PNG data to libpng and BMP data to a reader that works through a
 * small byte source, so one BMP decoder serves files and memory. The BMP reader checks the whole
 * header against the source's size before it allocates pixels, then fetches row by row. Failures
 * travel back as false with a message that begins with the picture's name. Conversion chains the
 * three stages: load, scale, encode.
 */
#include "picture.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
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
// The largest picture file worth reading: the biggest 32-bit BMP, with room for headers.
constexpr uint64_t kMaxPictureFileBytes = uint64_t{kMaxPictureSide} * kMaxPictureSide * 4 + (1u << 20);

// Assembles little-endian bytes whatever the host's order. The top byte is cast before its shift
// because a promoted int would overflow for values of 0x80 and up.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Writes in place without growing the vector, so v must already hold at + 2 bytes.
void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x);
  v[at + 1] = static_cast<uint8_t>(x >> 8);
}
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  put16(v, at, static_cast<uint16_t>(x));
  put16(v, at + 2, static_cast<uint16_t>(x >> 16));
}

// Where a picture's bytes come from: a file read only as far as its header
// says, or bytes in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // n bytes at offset; false when they are not all there.
  virtual bool read(uint64_t offset, size_t n, uint8_t* out) = 0;
};

// Keeps a reference to the caller's vector, which must outlive this object and not change size
// while it is read.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(const std::vector<uint8_t>& data) : data_(data) {}
  uint64_t size() const override { return data_.size(); }
  bool read(uint64_t offset, size_t n, uint8_t* out) override {
    // Comparing the remainder with n, rather than offset + n with the size, cannot overflow; the
    // first test keeps the subtraction from wrapping.
    if (offset > data_.size() || data_.size() - offset < n) return false;
    std::memcpy(out, data_.data() + offset, n);
    return true;
  }

 private:
  const std::vector<uint8_t>& data_;
};

// Borrows the descriptor and never closes it. In load_picture the FILE made from the same
// descriptor does the closing.
class FileSource : public ByteSource {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, size_t n, uint8_t* out) override {
    while (n > 0) {
      // pread leaves the descriptor's position alone. That matters because libpng later reads the
      // same file through a FILE and must start at byte 0, although the signature has been read
      // here already. One call may deliver less than asked, hence the loop.
      const ssize_t got = pread(fd_, out, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      // Zero means the file ended before n bytes arrived, for instance because it shrank after its
      // size was taken.
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
      offset += static_cast<uint64_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};

// Returns false so that a caller can set the message and leave in one statement. error must not be
// null.
bool fail(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

bool check_png_size(const std::string& name, png_image& img, std::string* error) {
  if (img.width != 0 && img.height != 0 && img.width <= kMaxPictureSide && img.height <= kMaxPictureSide) return true;
  // Beginning the read made libpng allocate state inside img, so refusing the picture here has to
  // release it.
  png_image_free(&img);
  return fail(error, name + ": picture size " + std::to_string(img.width) + "x" + std::to_string(img.height) +
                         " not supported");
}

// Decodes a PNG that png_image_begin_read_* has opened into img.
bool finish_png(const std::string& name, png_image& img, Picture* out, std::string* error) {
  if (!check_png_size(name, img, error)) return false;
  // The format must be set before PNG_IMAGE_SIZE, which works out the buffer size from it. At
  // three bytes per pixel and at most 16384 pixels a side, that is no more than 805306368 bytes.
  img.format = PNG_FORMAT_RGB;
  out->width = static_cast<int>(img.width);
  out->height = static_cast<int>(img.height);
  out->rgb.assign(PNG_IMAGE_SIZE(img), 0);
  // Transparent parts are put on white.
  png_color background = {255, 255, 255};
  // A row stride of 0 asks for tightly packed rows, top row first, which is the order Picture
  // keeps.
  if (!png_image_finish_read(&img, &background, out->rgb.data(), 0, nullptr)) {
    const std::string why = img.message;
    png_image_free(&img);
    return fail(error, name + ": PNG decoding failed (" + why + ")");
  }
  return true;
}

bool load_png_memory(const std::string& name, const std::vector<uint8_t>& data, Picture* out, std::string* error) {
  png_image img;
  // libpng's simplified interface expects a zeroed structure with its version filled in before the
  // first call.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size()))
    return fail(error, name + ": not a readable PNG (" + img.message + ")");
  return finish_png(name, img, out, error);
}

// From the file itself: libpng reads it as it decodes, up to the end of the picture.
bool load_png_file(const std::string& name, std::FILE* file, Picture* out, std::string* error) {
  // file must still stand at its first byte, since libpng checks the signature itself. It stays
  // open and belongs to the caller.
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&img, file))
    return fail(error, name + ": not a readable PNG (" + img.message + ")");
  return finish_png(name, img, out, error);
}

// One colour channel of a BI_BITFIELDS mask: where it sits and how wide it is.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  // Scales the channel to 0..255. Wider channels keep their top 8 bits; narrower ones are
  // stretched with rounding, so full scale reaches 255. With 5 bits, 16 becomes (16 * 255 + 15) /
  // 31 = 132 and 31 becomes 255. bits must not be 0, which make_channel ensures by refusing an
  // empty mask.
  uint8_t value(uint32_t pixel) const {
    const uint32_t v = (pixel & mask) >> shift;
    return static_cast<uint8_t>(bits >= 8 ? v >> (bits - 8) : (v * 255 + ((1u << bits) - 1) / 2) / ((1u << bits) - 1));
  }
};

bool make_channel(uint32_t mask, Channel* out) {
  if (mask == 0) return false;
  int shift = 0;
  while (!((mask >> shift) & 1)) shift++;
  const uint32_t run = mask >> shift;
  // Adding 1 to an unbroken run of ones clears them all, so any overlap reveals a gap. Mask 0x07E0
  // gives shift 5 and run 0x3F, and 0x3F & 0x40 is 0; a run of 0x5 gives 0x5 & 0x6 = 4 and is
  // refused.
  if (run & (run + 1)) return false;  // not one run of bits
  int bits = 0;
  while ((run >> bits) & 1) bits++;
  *out = Channel{mask, shift, bits};
  return true;
}

// What load_bmp needs to find and unpack the pixels. Once read_bmp_layout succeeds, width and
// height are positive and within kMaxPictureSide, the sign of the stored height survives in
// top_down, and stride counts the padding of each row.
struct BmpLayout {
  int32_t width = 0;
  int64_t height = 0;
  bool top_down = false;
  uint32_t offset = 0;
  size_t bytes_per_pixel = 0;
  size_t stride = 0;
  Channel red, green, blue;
};

constexpr size_t kHeaderBytes = 14 + 40;  // the file header and the smallest info header
constexpr size_t kMaskBytes = 12;         // red, green and blue masks after a 40-byte info header
constexpr uint32_t kMask555[3] = {0x7C00, 0x03E0, 0x001F};
constexpr uint32_t kMask888[3] = {0xFF0000, 0x00FF00, 0x0000FF};

bool read_bmp_layout(const std::string& name, ByteSource& src, BmpLayout* layout, std::string* error) {
  // Has room for the masks straight after the 54 header bytes, so they can be read later at the
  // same index they have in the file.
  uint8_t d[kHeaderBytes + kMaskBytes] = {};
  if (src.size() < kHeaderBytes || !src.read(0, kHeaderBytes, d)) return fail(error, name + ": BMP too short");
  const uint32_t offset = le32(&d[10]);
  const uint32_t hsize = le32(&d[14]);
  if (hsize < kInfoHeaderSize)
    return fail(error, name + ": BMP header of " + std::to_string(hsize) + " bytes not supported");
  const int32_t w = static_cast<int32_t>(le32(&d[18]));
  const int32_t h_raw = static_cast<int32_t>(le32(&d[22]));
  const uint16_t bpp = le16(&d[28]);
  const uint32_t comp = le32(&d[30]);
  layout->top_down = h_raw < 0;
  // Widened before negating, because the smallest 32-bit value has no positive counterpart in 32
  // bits.
  const int64_t h = layout->top_down ? -static_cast<int64_t>(h_raw) : h_raw;
  if (w <= 0 || h <= 0 || w > kMaxPictureSide || h > kMaxPictureSide)
    return fail(error, name + ": BMP size " + std::to_string(w) + "x" + std::to_string(h) + " not supported");
  const bool bitfields = comp == kBiBitfields && (bpp == 16 || bpp == 32);
  if (!((bpp == 24 && comp == kBiRgb) || ((bpp == 16 || bpp == 32) && (comp == kBiRgb || bitfields))))
    return fail(error, name + ": only uncompressed 16-, 24- and 32-bit BMP files are supported (this one has " +
                           std::to_string(bpp) + " bits, compression " + std::to_string(comp) + ")");
  // The masks follow a 40-byte info header; a larger header holds them.
  const uint64_t headers = uint64_t{kFileHeaderSize} + hsize + (bitfields && hsize == kInfoHeaderSize ? kMaskBytes : 0);
  if (offset < headers)
    return fail(error, name + ": BMP pixel offset " + std::to_string(offset) + " lies inside its " +
                           std::to_string(headers) + " bytes of headers");
  uint32_t masks[3] = {};
  if (bitfields) {
    if (!src.read(kHeaderBytes, kMaskBytes, d + kHeaderBytes)) return fail(error, name + ": BMP too short");
    for (int i = 0; i < 3; i++) masks[i] = le32(&d[kHeaderBytes + size_t{4} * i]);
  } else {
    // Without bit fields the channels have fixed places: five bits each in 16-bit pixels, one byte
    // each otherwise. The top byte of a 32-bit pixel is then ignored.
    for (int i = 0; i < 3; i++) masks[i] = bpp == 16 ? kMask555[i] : kMask888[i];
  }
  // A mask may only use bits the pixel really has; 0xFF0000 in a 16-bit file, for example, is
  // refused.
  const uint32_t pixel_bits = bpp == 32 ? 0xFFFFFFFF : bpp == 16 ? 0xFFFF : 0xFFFFFF;
  if (!make_channel(masks[0], &layout->red) || !make_channel(masks[1], &layout->green) ||
      !make_channel(masks[2], &layout->blue) || (masks[0] & masks[1]) || (masks[0] & masks[2]) ||
      (masks[1] & masks[2]) || ((masks[0] | masks[1] | masks[2]) & ~pixel_bits)) {
    char text[80];
    std::snprintf(text, sizeof text, "red 0x%X, green 0x%X, blue 0x%X", masks[0], masks[1], masks[2]);
    return fail(error, name + ": BMP colour masks (" + text + ") are not three separate runs of bits");
  }
  layout->width = w;
  layout->height = h;
  layout->offset = offset;
  layout->bytes_per_pixel = bpp / 8;
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 3 bytes take 15, stored as 16.
  layout->stride = (static_cast<size_t>(w) * layout->bytes_per_pixel + 3) / 4 * 4;
  // Counts the whole rows that fit after offset by dividing, which avoids a large product. The
  // offset test comes first so that the subtraction cannot wrap. The last row must have its
  // padding too.
  if (offset > src.size() || (src.size() - offset) / layout->stride < static_cast<uint64_t>(h))
    return fail(error, name + ": BMP pixel data is shorter than its header says");
  return true;
}

// Reads the rows the header describes, one at a time.
bool load_bmp(const std::string& name, ByteSource& src, Picture* out, std::string* error) {
  BmpLayout layout;
  if (!read_bmp_layout(name, src, &layout, error)) return false;
  const int64_t h = layout.height;
  out->width = layout.width;
  out->height = static_cast<int>(h);
  out->rgb.assign(static_cast<size_t>(layout.width) * h * 3, 0);
  std::vector<uint8_t> row(layout.stride);
  for (int64_t stored = 0; stored < h; stored++) {
    if (!src.read(layout.offset + layout.stride * static_cast<uint64_t>(stored), row.size(), row.data()))
      return fail(error, name + ": read error in the BMP pixel data");
    // Bottom-up files store the last row first: with h = 3, stored row 0 goes to y = 2.
    const int y = static_cast<int>(layout.top_down ? stored : h - 1 - stored);
    for (int32_t x = 0; x < layout.width; x++) {
      const uint8_t* p = &row[static_cast<size_t>(x) * layout.bytes_per_pixel];
      uint32_t pixel = 0;
      // The first byte becomes the lowest, so the blue, green, red bytes of a 24-bit pixel form
      // 0xRRGGBB, as kMask888 expects.
      for (size_t b = 0; b < layout.bytes_per_pixel; b++) pixel |= static_cast<uint32_t>(p[b]) << (8 * b);
      out->set(x, y, layout.red.value(pixel), layout.green.value(pixel), layout.blue.value(pixel));
    }
  }
  return true;
}

// Weights of source pixels for each destination pixel along one axis.
struct Tap {
  // Index of the first source pixel; w[k] belongs to pixel first + k.
  int first{};
  std::vector<float> w;
};

// Each destination pixel covers a stretch a..b of the source, and each source pixel weighs as much
// as it overlaps that stretch. Going from 5 to 2, pixel 0 covers 0..2.5 and gets weights 0.4, 0.4,
// 0.2. Both lengths must be at least 1.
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
      // At the edges the box is moved back inside, so the border pixel is used alone. Going from 2
      // to 4, pixel 0 would start at -0.25 and takes source 0 whole, while pixel 1 covers
      // 0.25..1.25 and mixes 0.75 and 0.25.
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
    // The small subtraction keeps a stretch that ends exactly on a pixel border from taking in the
    // next pixel with no weight: b = 2 ends at pixel 1.
    const int last = std::min(src - 1, static_cast<int>(b - 1e-9));
    Tap t{first, {}};
    double sum = 0;
    for (int s = first; s <= last; s++) {
      const double cover = std::min<double>(b, s + 1) - std::max<double>(a, s);
      t.w.push_back(static_cast<float>(cover));
      sum += cover;
    }
    // Weights are made to add up to 1, so an area of one colour keeps that colour.
    for (float& x : t.w) x = static_cast<float>(x / sum);
    out[i] = std::move(t);
  }
  return out;
}

}  // namespace

bool load_picture(const std::string& path, Picture* out, std::string* error, bool* unreadable) {
  if (unreadable) *unreadable = false;
  // For refusals made before the contents are looked at: a failed fdopen or fstat, something other
  // than a regular file, or a file that is too large. Errors from the decoders leave *unreadable
  // false.
  const auto refuse = [&](const std::string& text) {
    if (unreadable) *unreadable = true;
    return fail(error, path + ": " + text);
  };
  // O_NONBLOCK lets the open of a FIFO without a writer return at once instead of hanging; the
  // regular file test below then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(error, path + ": " + std::strerror(errno));
  std::FILE* file = fdopen(fd, "rb");
  if (!file) {
    ::close(fd);
    return refuse(std::strerror(errno));
  }
  // From here on the FILE owns fd, so fclose on every return path closes both. Closing fd
  // separately as well would close it twice.
  struct FileCloser {
    std::FILE* f;
    ~FileCloser() { std::fclose(f); }
  } closer{file};
  struct stat st {};
  // Asks the open descriptor rather than the path, so the checks apply to the very file that is
  // read.
  if (fstat(fd, &st) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file (a picture is read from a PNG or BMP file)");
  if (static_cast<uint64_t>(st.st_size) > kMaxPictureFileBytes)
    return refuse("a file of " + std::to_string(st.st_size) + " bytes is larger than any picture of at most " +
                  std::to_string(kMaxPictureSide) + "x" + std::to_string(kMaxPictureSide) + " pixels");
  FileSource src(fd, static_cast<uint64_t>(st.st_size));
  uint8_t magic[sizeof kPngSignature] = {};
  // A file under 8 bytes fails this read without being an error yet; the BMP test below reads its
  // own two bytes again.
  const bool long_enough = src.read(0, sizeof magic, magic);
  if (long_enough && !std::memcmp(magic, kPngSignature, sizeof kPngSignature))
    return load_png_file(path, file, out, error);
  if (src.size() >= 2 && src.read(0, 2, magic) && le16(magic) == kBmpMagic) return load_bmp(path, src, out, error);
  return fail(error, path + ": neither a PNG nor a BMP file");
}

// Tells the kinds apart by content, never by name. Each size test stands before the bytes it
// guards, so empty data reaches the final message.
bool decode_picture(const std::string& name, const std::vector<uint8_t>& data, Picture* out, std::string* error) {
  if (data.size() >= sizeof kPngSignature && !std::memcmp(data.data(), kPngSignature, sizeof kPngSignature))
    return load_png_memory(name, data, out, error);
  MemorySource src(data);
  if (data.size() >= 2 && le16(data.data()) == kBmpMagic) return load_bmp(name, src, out, error);
  *error = name + ": neither a PNG nor a BMP file";
  return false;
}

// header must hold at least kBmpPixelOffset bytes. The exact size test demands unpadded rows: 5x2
// needs 54 + 30 = 84 bytes, so a file padded to 86 does not match. Width and height are known to
// be positive before they are cast to unsigned.
bool is_firmware_bmp(const uint8_t* header, uint64_t file_size) {
  if (le16(header) != kBmpMagic) return false;
  const int32_t w = static_cast<int32_t>(le32(&header[18])), h = static_cast<int32_t>(le32(&header[22]));
  return le32(&header[10]) == kBmpPixelOffset && le32(&header[14]) == kInfoHeaderSize && le16(&header[28]) == 24 &&
         le32(&header[30]) == kBiRgb && w > 0 && h > 0 &&
         file_size == kBmpPixelOffset + static_cast<uint64_t>(w) * 3 * static_cast<uint64_t>(h);
}

// Resamples each axis on its own, which costs far fewer products than weighing a full rectangle
// for each pixel. width and height must be at least 1, as taps requires.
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
        // Adding a half makes the truncating cast round to nearest. The upper limit is needed
        // because white becomes 255.5 here.
        const float v = acc[c] + 0.5f;
        out.rgb[(static_cast<size_t>(y) * width + x) * 3 + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return out;
}

std::vector<uint8_t> encode_firmware_bmp(const Picture& pic) {
  const size_t row = static_cast<size_t>(pic.width) * 3;  // no padding: the viewer reads exactly width x 3 bytes
  const size_t pixels = row * pic.height;
  // Zero filling also sets the header fields not written below, among them the reserved words and
  // the colour counts.
  std::vector<uint8_t> out(kBmpPixelOffset + pixels, 0);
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
    // Picture keeps the top row first and the file the bottom row first, so row 0 lands in the
    // last slot.
    uint8_t* dst = &out[kBmpPixelOffset + row * static_cast<size_t>(pic.height - 1 - y)];
    const uint8_t* src = &pic.rgb[row * static_cast<size_t>(y)];
    for (int x = 0; x < pic.width; x++) {
      const size_t at = static_cast<size_t>(x) * 3;
      dst[at] = src[at + 2];  // blue, green, red
      dst[at + 1] = src[at + 1];
      dst[at + 2] = src[at];
    }
  }
  return out;
}

// *out is replaced only once loading has succeeded; on failure it keeps what it held.
bool convert_to_firmware_bmp(const std::string& path, int width, int height, std::vector<uint8_t>* out,
                             std::string* error, bool* unreadable) {
  Picture pic;
  if (!load_picture(path, &pic, error, unreadable)) return false;
  *out = encode_firmware_bmp(scale_picture(pic, width, height));
  return true;
}
