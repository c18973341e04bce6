#pragma once
// Pictures out of the simulator: RGB565 to RGB888 and PNG files (written
// with libdeflate or, band by band, zlib; read with libpng).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qor::sim {

// One pixel as 0x00RRGGBB, each channel widened to 8 bits by bit replication
// (0x1F -> 0xFF, 0x10 -> 0x84).
constexpr std::uint32_t widen_rgb565(std::uint16_t pixel) {
  const std::uint32_t r = (pixel >> 11) & 0x1Fu, g = (pixel >> 5) & 0x3Fu, b = pixel & 0x1Fu;
  return (((r << 3) | (r >> 2)) << 16) | (((g << 2) | (g >> 4)) << 8) | ((b << 3) | (b >> 2));
}

// Each pixel widened as widen_rgb565 does, three bytes a pixel.
std::vector<std::uint8_t> rgb565_to_rgb888(const std::vector<std::uint16_t>& pixels);

// Writes an 8-bit RGB PNG, replacing `path` only once it is complete; on
// failure returns false with a one-line reason.
bool write_png(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb,
               std::string& error);

// Fills `count` rows from row `first` on into `out`, width x 3 bytes each.
using PngRows = std::function<void(int first, int count, std::uint8_t* out)>;

// As write_png, for a picture made as it is written: `rows` gives it in bands
// of `band` rows and only one band is held, so a large picture (a contact
// sheet) costs its band, not its size. Deflated by zlib, which streams.
bool write_png_rows(const std::string& path, int width, int height, int band, const PngRows& rows, std::string& error);

// Writes PNG files on a thread of its own, in the order they were queued, so
// that encoding them costs the simulation nothing; the bytes are those
// write_png and write_png_rows give. Destroying the writer waits for every
// queued file, so each one is complete (or absent) when the run ends.
class PngWriterThread {
 public:
  PngWriterThread();
  ~PngWriterThread();
  PngWriterThread(const PngWriterThread&) = delete;
  PngWriterThread& operator=(const PngWriterThread&) = delete;

  // A write that failed: the tag it was queued with and write_png's reason.
  struct Failure {
    std::string tag;
    std::string reason;
  };
  void write(std::string tag, std::string path, int width, int height, std::vector<std::uint8_t> rgb);
  // `rows` must hold everything it reads: it runs on the writer's thread.
  void write_rows(std::string tag, std::string path, int width, int height, int band, PngRows rows);
  // Waits for every file queued so far; the writes that failed, in order.
  std::vector<Failure> finish();

 private:
  struct Job;
  void serve();
  // Whether this process is a copy forked after the writer started (a sweep's
  // worker): the thread lives on only in the parent, so the copy writes its
  // pictures itself, without touching the thread's queue or lock.
  bool forked() const;
  void write_here(const Job& job);

  struct State;
  std::unique_ptr<State> state_;
  pid_t owner_;
  std::vector<Failure> forked_failures_;
};

// Reads an 8-bit RGB or RGBA PNG as RGB; on failure returns false with a reason.
bool read_png(const std::string& path, int& width, int& height, std::vector<std::uint8_t>& rgb, std::string& error);

}  // namespace qor::sim
