#include "sim/front/png_writer.h"

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "host_files.h"

namespace qor::sim {
namespace {

// libdeflate's fastest level: screenshots are taken often and are mostly flat
// colour, which it packs about as well as zlib's fast levels at half the cost.
constexpr int kCompressionLevel = 1;

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint8_t kBitDepth = 8;
constexpr std::uint8_t kColourTypeRgb = 2;
constexpr std::uint8_t kFilterNone = 0;  // the filter byte that starts each row
constexpr std::size_t kIhdrLength = 13;

void put_be32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

// A chunk: length, type, data, and the CRC of type and data.
bool write_chunk(std::FILE* file, const char (&type)[5], const std::uint8_t* data, std::size_t length) {
  std::uint8_t head[8];
  put_be32(head, static_cast<std::uint32_t>(length));
  std::memcpy(head + 4, type, 4);
  const std::uint32_t type_crc = libdeflate_crc32(0, head + 4, 4);
  std::uint8_t crc[4];
  // libdeflate's CRC of no buffer is its start value, not the running one.
  put_be32(crc, length == 0 ? type_crc : libdeflate_crc32(type_crc, data, length));
  return std::fwrite(head, 1, sizeof head, file) == sizeof head &&
         (length == 0 || std::fwrite(data, 1, length, file) == length) &&
         std::fwrite(crc, 1, sizeof crc, file) == sizeof crc;
}

// No widened channel mixes bits of the pixel's two bytes (green takes its top
// bits from the high byte and its low ones from the low byte, apart), so a pixel
// widens as the OR of its bytes widened: two tables of 256 instead of the arithmetic.
constexpr std::array<std::uint32_t, 256> widened_bytes(unsigned shift) {
  std::array<std::uint32_t, 256> table{};
  for (unsigned byte = 0; byte < table.size(); ++byte)
    table[byte] = widen_rgb565(static_cast<std::uint16_t>(byte << shift));
  return table;
}
constexpr std::array<std::uint32_t, 256> kWidenedHigh = widened_bytes(8);
constexpr std::array<std::uint32_t, 256> kWidenedLow = widened_bytes(0);

constexpr bool tables_widen_every_pixel() {
  for (std::uint32_t pixel = 0; pixel <= 0xFFFF; ++pixel) {
    if ((kWidenedHigh[pixel >> 8] | kWidenedLow[pixel & 0xFF]) != widen_rgb565(static_cast<std::uint16_t>(pixel))) {
      return false;
    }
  }
  return true;
}
static_assert(tables_widen_every_pixel());

// The IHDR chunk's data of an 8-bit RGB picture.
std::array<std::uint8_t, kIhdrLength> rgb_header(int width, int height) {
  std::array<std::uint8_t, kIhdrLength> header{};
  put_be32(header.data(), static_cast<std::uint32_t>(width));
  put_be32(header.data() + 4, static_cast<std::uint32_t>(height));
  header[8] = kBitDepth;
  header[9] = kColourTypeRgb;  // compression, filter and interlace methods 0
  return header;
}

bool write_start(std::FILE* file, int width, int height) {
  const std::array<std::uint8_t, kIhdrLength> header = rgb_header(width, height);
  return std::fwrite(kPngSignature.data(), 1, kPngSignature.size(), file) == kPngSignature.size() &&
         write_chunk(file, "IHDR", header.data(), header.size());
}

// A streamed picture's IDAT chunks: one each time this much deflated data is ready.
constexpr std::size_t kStreamChunk = std::size_t{64} * 1024;

// Deflates the input `stream` holds; `out` keeps the deflated bytes not yet
// written, and each time it fills they go out as one IDAT chunk. Z_FINISH
// ends the stream and writes the rest.
bool deflate_into(z_stream& stream, int flush, std::vector<std::uint8_t>& out, std::FILE* file) {
  for (;;) {
    const int result = deflate(&stream, flush);
    if (result == Z_STREAM_ERROR) return false;
    const bool full = stream.avail_out == 0;
    const bool done = flush == Z_FINISH && result == Z_STREAM_END;
    if (full || done) {
      const std::size_t ready = out.size() - stream.avail_out;
      if (ready > 0 && !write_chunk(file, "IDAT", out.data(), ready)) return false;
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
    }
    if (done || (flush != Z_FINISH && !full)) return true;  // with room left, all input was taken
  }
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

}  // namespace

std::vector<std::uint8_t> rgb565_to_rgb888(const std::vector<std::uint16_t>& pixels) {
  std::vector<std::uint8_t> rgb(pixels.size() * 3);
  std::uint8_t* out = rgb.data();
  for (const std::uint16_t pixel : pixels) {
    const std::uint32_t wide = kWidenedHigh[pixel >> 8] | kWidenedLow[pixel & 0xFF];
    out[0] = static_cast<std::uint8_t>(wide >> 16);
    out[1] = static_cast<std::uint8_t>(wide >> 8);
    out[2] = static_cast<std::uint8_t>(wide);
    out += 3;
  }
  return rgb;
}

bool write_png(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb,
               std::string& error) {
  if (width <= 0 || height <= 0 || rgb.size() != static_cast<std::size_t>(width) * height * 3) {
    error = path + ": picture size does not match its pixels";
    return false;
  }
  // The image data: each row unfiltered behind its filter byte, deflated in one
  // go. Both buffers are written whole, so they are left uninitialised.
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  const std::size_t rows_size = (row_bytes + 1) * static_cast<std::size_t>(height);
  const auto rows = std::make_unique_for_overwrite<std::uint8_t[]>(rows_size);
  for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
    std::uint8_t* row = rows.get() + y * (row_bytes + 1);
    row[0] = kFilterNone;
    std::memcpy(row + 1, rgb.data() + y * row_bytes, row_bytes);
  }
  const std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(kCompressionLevel));
  if (!compressor) {
    error = path + ": out of memory for the PNG compressor";
    return false;
  }
  const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), rows_size);
  const auto packed = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
  const std::size_t packed_size =
      libdeflate_zlib_compress(compressor.get(), rows.get(), rows_size, packed.get(), bound);

  host::ReplacingFile file;
  if (!file.open(path, error)) return false;
  if (packed_size == 0 || !write_start(file.file(), width, height) ||
      !write_chunk(file.file(), "IDAT", packed.get(), packed_size) || !write_chunk(file.file(), "IEND", nullptr, 0)) {
    error = path + ": cannot write the picture: " + std::strerror(errno);
    return false;
  }
  return file.commit(error);
}

bool write_png_rows(const std::string& path, int width, int height, int band, const PngRows& rows, std::string& error) {
  if (width <= 0 || height <= 0 || band <= 0) {
    error = path + ": picture size does not match its pixels";
    return false;
  }
  z_stream stream{};
  if (deflateInit(&stream, kCompressionLevel) != Z_OK) {
    error = path + ": out of memory for the PNG compressor";
    return false;
  }
  const std::unique_ptr<z_stream, int (*)(z_stream*)> ended(&stream, deflateEnd);
  host::ReplacingFile file;
  if (!file.open(path, error)) return false;
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  std::vector<std::uint8_t> pixels(row_bytes * static_cast<std::size_t>(band));
  std::vector<std::uint8_t> out(kStreamChunk);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  std::uint8_t filter = kFilterNone;
  bool written = write_start(file.file(), width, height);
  for (int first = 0; written && first < height; first += band) {
    const int count = std::min(band, height - first);
    rows(first, count, pixels.data());
    // Each row behind its filter byte, straight from the band: no copy of the rows.
    for (int y = 0; written && y < count; ++y) {
      stream.next_in = &filter;
      stream.avail_in = 1;
      written = deflate_into(stream, Z_NO_FLUSH, out, file.file());
      stream.next_in = pixels.data() + static_cast<std::size_t>(y) * row_bytes;
      stream.avail_in = static_cast<uInt>(row_bytes);
      written = written && deflate_into(stream, Z_NO_FLUSH, out, file.file());
    }
  }
  written = written && deflate_into(stream, Z_FINISH, out, file.file()) && write_chunk(file.file(), "IEND", nullptr, 0);
  if (!written) {
    error = path + ": cannot write the picture: " + std::strerror(errno);
    return false;
  }
  return file.commit(error);
}

struct PngWriterThread::Job {
  std::string tag;
  std::string path;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // a whole picture, or empty for one made by `rows`
  int band = 0;
  PngRows rows;

  bool encode(std::string& error) const {
    return rows ? write_png_rows(path, width, height, band, rows, error) : write_png(path, width, height, rgb, error);
  }
};

struct PngWriterThread::State {
  std::mutex mutex;
  std::condition_variable queued;  // a job came, or the writer is to stop
  std::condition_variable idle;    // the queue ran empty
  std::deque<Job> jobs;
  bool busy = false;  // the thread holds a job it took off the queue
  bool stopping = false;
  std::vector<Failure> failures;
  std::thread thread;
};

PngWriterThread::PngWriterThread() : state_(std::make_unique<State>()), owner_(::getpid()) {
  state_->thread = std::thread([this] { serve(); });
}

PngWriterThread::~PngWriterThread() {
  if (forked()) {
    // The copy of the parent's thread handle names no thread here: joining it
    // would wait forever, destroying it would end the process.
    (void)state_.release();
    return;
  }
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->queued.notify_one();
  state_->thread.join();
}

bool PngWriterThread::forked() const { return ::getpid() != owner_; }

void PngWriterThread::write_here(const Job& job) {
  std::string error;
  if (!job.encode(error)) forked_failures_.push_back(Failure{job.tag, std::move(error)});
}

void PngWriterThread::write(std::string tag, std::string path, int width, int height, std::vector<std::uint8_t> rgb) {
  if (forked()) {
    write_here(Job{std::move(tag), std::move(path), width, height, std::move(rgb), 0, {}});
    return;
  }
  {
    const std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(Job{std::move(tag), std::move(path), width, height, std::move(rgb), 0, {}});
  }
  state_->queued.notify_one();
}

void PngWriterThread::write_rows(std::string tag, std::string path, int width, int height, int band, PngRows rows) {
  if (forked()) {
    write_here(Job{std::move(tag), std::move(path), width, height, {}, band, std::move(rows)});
    return;
  }
  {
    const std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(Job{std::move(tag), std::move(path), width, height, {}, band, std::move(rows)});
  }
  state_->queued.notify_one();
}

std::vector<PngWriterThread::Failure> PngWriterThread::finish() {
  if (forked()) return std::exchange(forked_failures_, {});
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [this] { return state_->jobs.empty() && !state_->busy; });
  return std::exchange(state_->failures, {});
}

void PngWriterThread::serve() {
  std::unique_lock lock(state_->mutex);
  for (;;) {
    // Every queued job is written before the thread stops.
    state_->queued.wait(lock, [this] { return state_->stopping || !state_->jobs.empty(); });
    if (state_->jobs.empty()) return;
    Job job = std::move(state_->jobs.front());
    state_->jobs.pop_front();
    state_->busy = true;
    lock.unlock();
    std::string error;
    const bool written = job.encode(error);
    lock.lock();
    state_->busy = false;
    if (!written) state_->failures.push_back(Failure{std::move(job.tag), std::move(error)});
    if (state_->jobs.empty()) state_->idle.notify_all();
  }
}

bool read_png(const std::string& path, int& width, int& height, std::vector<std::uint8_t>& rgb, std::string& error) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    error = path + ": " + image.message;
    return false;
  }
  image.format = PNG_FORMAT_RGB;
  rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
    error = path + ": " + image.message;
    png_image_free(&image);
    return false;
  }
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  return true;
}

}  // namespace qor::sim
