// Fuzz target of the device-table picture viewer reading a fuzzed card image
// through the FAT module: the viewer's own code (paths, size checks, row
// offsets, the row buffer, short and missing files) over a RAM disk, with the
// display table bound to a recorder. Whatever the card holds, an accepted
// picture opens one window of its size, streams exactly its pixels and closes
// the stream; a refused one sends nothing.

#include <cstring>

#include "Driver/lcd_device.h"
#include "fat_fuzz.h"
#include "ff.h"
#include "fuzz_target.h"
#include "ram_disk.h"

// The display table the viewer calls, bound to the recorder below.
LCD_DEVICE lcd_device;

// The module this harness stands in for is never busy.
void wait_busy_sign(void) {}

// Console output goes nowhere.
extern "C" int qor_fputc(int ch, FILE*) { return ch; }

namespace {

using qor::fuzz::ByteReader;
using qor::fuzz::ByteWriter;

constexpr int kWidestAccepted = 1365;  // 4096-byte row buffer / 3
constexpr unsigned kWidthRange = 1400;
constexpr unsigned kHeightRange = 24;
constexpr std::uint8_t kShowPanelPicture = 0x01;

struct Recorder {
  unsigned windows = 0;
  u16 x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  unsigned starts = 0;
  unsigned ends = 0;
  std::uint64_t pixels = 0;
  std::uint64_t pixels_between_marks = 0;
};
Recorder recorder;

void bind_recorder(int width, int height) {
  recorder = Recorder{};
  lcd_device = LCD_DEVICE{};
  lcd_device.writeonepix = [](u32) {
    ++recorder.pixels;
    if (recorder.starts == recorder.ends + 1) ++recorder.pixels_between_marks;
  };
  lcd_device.setcursor = [](u16 x, u16 y, u16 w, u16 h) {
    ++recorder.windows;
    recorder.x0 = x;
    recorder.y0 = y;
    recorder.x1 = w;
    recorder.y1 = h;
  };
  lcd_device.sendstartsign = [] { ++recorder.starts; };
  lcd_device.sendendsign = [] { ++recorder.ends; };
  lcd_device.width = width;
  lcd_device.height = height;
}

void check(int width, int height) {
  const bool accepted = width >= 1 && width <= kWidestAccepted && height >= 1;
  if (!accepted) {
    if (recorder.windows != 0 || recorder.starts != 0 || recorder.pixels != 0) __builtin_trap();
    return;
  }
  const std::uint64_t expected = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (recorder.windows != 1 || recorder.x0 != 0 || recorder.y0 != 0 || recorder.x1 != width - 1 ||
      recorder.y1 != height - 1 || recorder.starts != 1 || recorder.ends != 1 || recorder.pixels != expected ||
      recorder.pixels_between_marks != expected) {
    __builtin_trap();
  }
}

}  // namespace

// Input: bytes 0..1 the picture width (taken modulo 1400), byte 2 its height
// (modulo 24), byte 3 which viewer call (bit 0: the panel-sized one), then a
// card in the FAT target's sparse form.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const int width = static_cast<int>(in.u16() % kWidthRange);
  const int height = static_cast<int>(in.u8() % kHeightRange);
  const bool panel_picture = (in.u8() & kShowPanelPicture) != 0;
  const std::size_t header = size < 4 ? size : 4;
  fatfuzz::load_drive(data + header, size - header);
  bind_recorder(panel_picture ? width : 800, panel_picture ? height : 480);
  FATFS fs{};
  f_mount(&fs, "0:", 1);
  if (panel_picture) {
    LCD_SHOW_BMP(const_cast<char*>("2.bmp"));
  } else {
    LCD_SHOW_BMP2(static_cast<u16>(width), static_cast<u16>(height), const_cast<char*>("/1.bmp"));
  }
  check(width, height);
  f_mount(nullptr, "0:", 0);
  return 0;
}

std::vector<std::vector<std::uint8_t>> qor_fuzz_seeds() {
  // A 24-bit bottom-up BMP of the viewer's layout, its pixel data at offset 54.
  auto bmp = [](int width, int height, std::size_t keep_rows) {
    std::vector<std::uint8_t> file(54, 0);
    file[0] = 'B';
    file[1] = 'M';
    file[10] = 54;
    file[14] = 40;
    file[18] = static_cast<std::uint8_t>(width);
    file[19] = static_cast<std::uint8_t>(width >> 8);
    file[22] = static_cast<std::uint8_t>(height);
    file[26] = 1;
    file[28] = 24;
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * 3 * keep_rows; ++i) {
      file.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    }
    return file;
  };
  auto put = [](const char* path, const std::vector<std::uint8_t>& bytes) {
    FIL file;
    if (f_open(&file, path, FA_WRITE | FA_CREATE_ALWAYS) != FR_OK) return;
    UINT written = 0;
    f_write(&file, bytes.data(), static_cast<UINT>(bytes.size()), &written);
    f_close(&file);
  };
  struct Card {
    std::uint32_t sectors;
    BYTE sfd;
    std::uint16_t width;
    std::uint8_t height;
    std::uint8_t call;
    std::size_t rows;
  };
  const Card cards[] = {
      {4096, 1, 40, 8, 0, 8},                    // a whole picture from /800480/1.bmp
      {8192, 0, 800, 4, 0, 4},                   // full width, four rows, partitioned card
      {4096, 1, 64, 16, kShowPanelPicture, 16},  // the panel-sized call: /6416/2.bmp
      {4096, 1, 37, 6, 0, 3},                    // a file that ends half-way
      {4096, 1, 1365, 2, 0, 2},                  // the widest row the buffer holds
  };
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const Card& card : cards) {
    ramdisk::reset(0, 512, card.sectors);
    FATFS fs{};
    f_mount(&fs, "0:", 0);
    if (f_mkfs("0:", card.sfd, 0) != FR_OK || f_mount(&fs, "0:", 1) != FR_OK) continue;
    f_mkdir("/800480");
    put("/800480/1.bmp", bmp(card.width, card.height, card.rows));
    f_mkdir("/6416");
    put("/6416/2.bmp", bmp(64, 16, 16));
    f_mount(nullptr, "0:", 0);
    ByteWriter seed;
    seed.u16(card.width).u8(card.height).u8(card.call).bytes(fatfuzz::capture_drive(0));
    seeds.push_back(seed.data());
  }
  return seeds;
}
