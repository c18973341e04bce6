// The PNG writer against independent readers: every chunk's CRC and the image
// data as zlib computes and inflates them, the pixels as libpng reads them
// back, and the RGB565 widening by bit replication.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/front/png_writer.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// Takes a written PNG apart without the writer's own code and compares each layer with the pixels
// that went in. A written file is read whole, split into chunks with their checksums recomputed,
// and its image data inflated and compared row by row; the reader under test then decodes the same
// file. The writer thread is held against direct writes of the same pictures, byte for byte, so
// its files may only be read after `finish()` or its destructor. The picture generators are
// deterministic, so an expected picture is recomputed from its seed instead of being kept.
struct Chunk {
  std::string type;
  std::vector<std::uint8_t> data;
  bool crc_ok = false;
};

// Big-endian read; the caller must have four bytes at `p`. The casts come before the shifts
// because a byte promotes to a signed int, which a value of 0x80 or more shifted by 24 would
// overflow. 00 00 03 20 gives 800.
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The file's chunks after the signature; a truncated chunk ends the list with type "truncated".
std::vector<Chunk> chunks_of(const std::string& bytes) {
  std::vector<Chunk> chunks;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::string signature = "\x89PNG\r\n\x1A\n";
  // A missing or empty file ends here too: `compare` on a short string just reports a difference,
  // and the caller sees one oddly named chunk instead of three.
  if (bytes.compare(0, signature.size(), signature) != 0) return {Chunk{"no signature", {}, false}};
  for (std::size_t at = signature.size(); at < bytes.size();) {
    // 12 is the length, type and CRC fields of 4 bytes each. The first test must come first: it
    // keeps `be32` inside the buffer and the second subtraction from wrapping below zero.
    if (bytes.size() - at < 12 || bytes.size() - at - 12 < be32(p + at)) {
      chunks.push_back({"truncated", {}, false});
      break;
    }
    const std::uint32_t length = be32(p + at);
    Chunk chunk{bytes.substr(at + 4, 4), std::vector<std::uint8_t>(p + at + 8, p + at + 8 + length), false};
    // The CRC covers type and data but not the length field, so it starts at `at + 4` and runs for
    // `length + 4` bytes.
    const auto crc = static_cast<std::uint32_t>(crc32(0, p + at + 4, length + 4));
    chunk.crc_ok = crc == be32(p + at + 8 + length);
    chunks.push_back(std::move(chunk));
    at += 12 + length;
  }
  return chunks;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

class PngWriter : public testing::Test {
 protected:
  const qor::test::ScratchDir dir_{"png-test"};
};

TEST_F(PngWriter, ChunksImageDataAndPixelsAsIndependentReadersSeeThem) {
  struct Case {
    const char* name;
    int width, height;
  };
  const Case cases[] = {{"one pixel", 1, 1}, {"odd rows", 3, 2}, {"the panel", 800, 480}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t row_bytes = static_cast<std::size_t>(c.width) * 3;
    std::vector<std::uint8_t> rgb(row_bytes * static_cast<std::size_t>(c.height));
    // Flat bands and a noisy part: both the matches and the literals of the compressor.
    for (std::size_t i = 0; i < rgb.size(); ++i) {
      // Only the low 8 bits of the shifted product are kept. The one-pixel case has 3 bytes per
      // row, of which 3 / 2 = 1 is flat, so its pixel is 40 9E 3C.
      rgb[i] = i % row_bytes < row_bytes / 2 ? 0x40 : static_cast<std::uint8_t>(i * 2654435761u >> 24);
    }
    const fs::path path = dir_ / "shot.png";
    std::string error;
    ASSERT_TRUE(qor::sim::write_png(path.string(), c.width, c.height, rgb, error)) << error;

    const std::vector<Chunk> chunks = chunks_of(read_file(path));
    // Exactly three chunks means a single IDAT, which is why `chunks[1]` can be inflated below as
    // a complete zlib stream. It also guards the fixed indexes that follow.
    ASSERT_EQ(chunks.size(), 3u);
    const char* types[] = {"IHDR", "IDAT", "IEND"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(chunks[i].type, types[i]);
      EXPECT_TRUE(chunks[i].crc_ok) << chunks[i].type;
    }
    const std::vector<std::uint8_t>& ihdr = chunks[0].data;
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(be32(ihdr.data()), static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(be32(ihdr.data() + 4), static_cast<std::uint32_t>(c.height));
    // The five bytes after width and height: 8 bits per channel, colour type 2 (RGB without alpha
    // or palette), then compression, filter and interlace methods 0.
    EXPECT_EQ(std::vector<std::uint8_t>(ihdr.begin() + 8, ihdr.end()), (std::vector<std::uint8_t>{8, 2, 0, 0, 0}));
    EXPECT_TRUE(chunks[2].data.empty());

    // Each row unfiltered behind filter byte 0.
    std::vector<std::uint8_t> rows((row_bytes + 1) * static_cast<std::size_t>(c.height));
    // In and out: the buffer's capacity before the call, the inflated length after it. Too much
    // data makes `uncompress` fail, too little shows in the length check after it.
    uLongf rows_length = rows.size();
    ASSERT_EQ(uncompress(rows.data(), &rows_length, chunks[1].data.data(), chunks[1].data.size()), Z_OK);
    ASSERT_EQ(rows_length, rows.size());
    for (std::size_t y = 0; y < static_cast<std::size_t>(c.height); ++y) {
      ASSERT_EQ(rows[y * (row_bytes + 1)], 0) << "row " << y;
      // Rows in the file are one byte longer than in `rgb`. At width 3, row 1 starts at byte 10 in
      // `rows`, its pixels at 11, and the same pixels at byte 9 in `rgb`.
      ASSERT_TRUE(std::equal(rgb.begin() + static_cast<std::ptrdiff_t>(y * row_bytes),
                             rgb.begin() + static_cast<std::ptrdiff_t>((y + 1) * row_bytes),
                             rows.begin() + static_cast<std::ptrdiff_t>(y * (row_bytes + 1) + 1)))
          << "row " << y;
    }

    int width = 0, height = 0;
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(qor::sim::read_png(path.string(), width, height, back, error)) << error;
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(back, rgb);
  }
}

TEST_F(PngWriter, RefusesAWrongSizeAndNamesAFileItCannotWrite) {
  std::string error;
  // 2 x 2 pixels need 12 bytes; 11 is one short. The refusal must come before the file is created,
  // as the `exists` check shows.
  EXPECT_FALSE(qor::sim::write_png((dir_ / "a.png").string(), 2, 2, std::vector<std::uint8_t>(11), error));
  EXPECT_EQ(error, (dir_ / "a.png").string() + ": picture size does not match its pixels");
  EXPECT_FALSE(fs::exists(dir_ / "a.png"));
  const std::string unwritable = (dir_ / "no such folder" / "b.png").string();
  // Emptied so that the text checked next can only come from the second call.
  error.clear();
  EXPECT_FALSE(qor::sim::write_png(unwritable, 1, 1, std::vector<std::uint8_t>(3), error));
  EXPECT_NE(error.find(unwritable), std::string::npos) << error;
}

// A picture whose bytes differ from pixel to pixel, so a mix-up between files shows.
std::vector<std::uint8_t> pattern(int width, int height, unsigned seed) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  // Wraps at 256. The seeds 0, 1, 2 and 9 start at 0, 31, 62 and 23, so no two of those pictures
  // are equal.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7 + seed * 31);
  return rgb;
}

TEST_F(PngWriter, WriterThreadGivesTheBytesOfTheDirectWritesAndNamesItsFailures) {
  // 48 rows are no multiple of 10: bands of 10 leave a last one of 8.
  constexpr int kWidth = 64, kHeight = 48, kBand = 10;
  std::string error;
  std::vector<std::string> direct;
  for (unsigned i = 0; i < 3; ++i) {
    const fs::path path = dir_ / ("direct" + std::to_string(i) + ".png");
    ASSERT_TRUE(qor::sim::write_png(path.string(), kWidth, kHeight, pattern(kWidth, kHeight, i), error)) << error;
    direct.push_back(read_file(path));
  }
  const std::vector<std::uint8_t> whole = pattern(kWidth, kHeight, 9);
  // Holds `whole` by reference, and the queued sheet may call it from the writer's thread. `whole`
  // is declared before `writer`, so it outlives it even when an assertion leaves the test early.
  const qor::sim::PngRows rows = [&whole](int first, int count, std::uint8_t* out) {
    std::copy_n(whole.begin() + static_cast<std::ptrdiff_t>(first) * kWidth * 3,
                static_cast<std::ptrdiff_t>(count) * kWidth * 3, out);
  };
  ASSERT_TRUE(qor::sim::write_png_rows((dir_ / "rows.png").string(), kWidth, kHeight, kBand, rows, error)) << error;
  const std::string unwritable = (dir_ / "no such folder" / "x.png").string();

  qor::sim::PngWriterThread writer;
  for (unsigned i = 0; i < 3; ++i) {
    writer.write("shot " + std::to_string(i), (dir_ / ("queued" + std::to_string(i) + ".png")).string(), kWidth,
                 kHeight, pattern(kWidth, kHeight, i));
  }
  // Queued ahead of the sheet, so a failed file must not keep the later ones from being written.
  writer.write("lost", unwritable, 1, 1, std::vector<std::uint8_t>(3));
  writer.write_rows("sheet", (dir_ / "queued-rows.png").string(), kWidth, kHeight, kBand, rows);
  const std::vector<qor::sim::PngWriterThread::Failure> failures = writer.finish();

  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(read_file(dir_ / ("queued" + std::to_string(i) + ".png")), direct[i]);
  EXPECT_EQ(read_file(dir_ / "queued-rows.png"), read_file(dir_ / "rows.png"));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].tag, "lost");
  EXPECT_NE(failures[0].reason.find(unwritable), std::string::npos) << failures[0].reason;
  EXPECT_TRUE(writer.finish().empty());  // each failure is handed over once
}

TEST_F(PngWriter, WriterThreadCompletesEveryQueuedFileWhenDestroyed) {
  constexpr int kSide = 400;
  {
    // The inner scope destroys the writer right after queueing, with no `finish()`; four pictures
    // of 480,000 bytes make it likely that work is still pending then.
    qor::sim::PngWriterThread writer;
    for (unsigned i = 0; i < 4; ++i) {
      writer.write("", (dir_ / ("late" + std::to_string(i) + ".png")).string(), kSide, kSide, pattern(kSide, kSide, i));
    }
  }
  for (unsigned i = 0; i < 4; ++i) {
    int width = 0, height = 0;
    std::vector<std::uint8_t> back;
    std::string error;
    ASSERT_TRUE(qor::sim::read_png((dir_ / ("late" + std::to_string(i) + ".png")).string(), width, height, back, error))
        << error;
    EXPECT_EQ(back, pattern(kSide, kSide, i));
  }
}

// A sweep's worker is forked while the parent's writer thread runs: the copy
// has no thread behind its queue, so it must write and finish on its own.
TEST_F(PngWriter, WriterInAForkedCopyWritesItsOwnFilesAndEnds) {
  constexpr int kSide = 64;
  const fs::path in_child = dir_ / "child.png";
  const std::string unwritable = (dir_ / "missing" / "child.png").string();
  qor::sim::PngWriterThread writer;
  writer.write("parent", (dir_ / "parent.png").string(), kSide, kSide, pattern(kSide, kSide, 1));
  // Drains the queue before the fork, so the child's copy holds no job of the parent's.
  ASSERT_TRUE(writer.finish().empty());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    writer.write("child", in_child.string(), kSide, kSide, pattern(kSide, kSide, 2));
    writer.write("lost", unwritable, 1, 1, std::vector<std::uint8_t>(3));
    const auto failures = writer.finish();
    // An assertion failing in the child would not reach the parent's test result, so the outcome
    // travels as the exit status.
    const int status = failures.size() == 1 && failures[0].tag == "lost" ? 0 : 2;
    writer.~PngWriterThread();  // what the worker's exit runs; it must not wait for the parent's thread
    ::_exit(status);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status means something only after a normal exit; a child killed by a signal fails
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  int width = 0, height = 0;
  std::vector<std::uint8_t> back;
  std::string error;
  ASSERT_TRUE(qor::sim::read_png(in_child.string(), width, height, back, error)) << error;
  EXPECT_EQ(back, pattern(kSide, kSide, 2));
}

TEST(Rgb565, EachChannelWidenedByBitReplication) {
  // The top bits of a channel refill its low ones, so full scale reaches 255 and not 248. 0x8410
  // has red 16, green 32, blue 16: 16 << 3 | 16 >> 2 = 0x84 and 32 << 2 | 32 >> 4 = 0x82. In
  // 0x0841 the refill is zero and each channel gives 0x08.
  const std::vector<std::uint16_t> pixels = {0x0000, 0xFFFF, 0xF800, 0x07E0, 0x001F, 0x8410, 0x0841};
  const std::vector<std::uint8_t> expected = {
      0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF,
      0x00, 0x00, 0x00, 0xFF, 0x84, 0x82, 0x84, 0x08, 0x08, 0x08,
  };
  EXPECT_EQ(qor::sim::rgb565_to_rgb888(pixels), expected);
}

}  // namespace
