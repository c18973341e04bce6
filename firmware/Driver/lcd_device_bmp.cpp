// The picture viewer of the device-table stack: 24-bit bottom-up BMP files from
// the SD card, streamed row by row to the module as RGB565.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Driver/lcd_device.h"
#include "Libraries/fatfs/ff.h"
#include "User/picture/picture_file.h"

u8* buff = nullptr;

namespace {

constexpr std::size_t kRowBufferSize = 4096;
constexpr int kPixelDataOffset = 54;  // 14-byte file header and 40-byte information header
constexpr int kBytesPerPixel = 3;
// One row must fit the row buffer.
constexpr int kMaxPictureWidth = static_cast<int>(kRowBufferSize / kBytesPerPixel);
// The formatted path, its line feed and its terminator.
constexpr std::size_t kPathSize = 50;

// The shared row buffer, taken on first use, zeroed, and kept.
bool row_buffer() {
  if (buff == nullptr) {
    buff = static_cast<u8*>(std::malloc(kRowBufferSize));
    if (buff == nullptr) {
      printf("no memory for the picture row buffer\r\n");
      return false;
    }
    std::memset(buff, 0, kRowBufferSize);
  }
  return true;
}

bool picture_fits(int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxPictureWidth) {
    printf("picture of %d x %d refused: width must be 1 to %d\r\n", width, height, kMaxPictureWidth);
    return false;
  }
  return true;
}

u16 rgb565(const u8* bgr) { return static_cast<u16>(((bgr[2] >> 3) << 11) | ((bgr[1] >> 2) << 5) | (bgr[0] >> 3)); }

// Where in the row buffer a row starting at file offset `offset` goes: at the
// same position modulo 4, so that the whole sectors inside the row land on word
// boundaries and reach the buffer as one DMA transfer (the card driver moves
// words; an unaligned destination costs one transfer per sector).
std::size_t row_placement(DWORD offset, UINT row_bytes) {
  const std::size_t placement = offset % 4;
  return placement + row_bytes <= kRowBufferSize ? placement : 0;
}

// Streams `height` rows of `width` pixels into the open window, top row first:
// the file keeps them bottom-up. Bytes a read does not deliver (missing or
// short file, a failed read) are sent black; the first failure is reported.
void stream_rows(FIL* file, FRESULT failure, int width, int height) {
  const UINT row_bytes = static_cast<UINT>(width * kBytesPerPixel);
  for (int row = 0; row < height; ++row) {
    const DWORD offset = static_cast<DWORD>(kPixelDataOffset) + row_bytes * static_cast<DWORD>(height - 1 - row);
    u8* const pixels = buff + row_placement(offset, row_bytes);
    UINT got = 0;
    failure = Filesystem_ReadRow(file, failure, offset, pixels, row_bytes, &got);
    if (got < row_bytes) std::memset(pixels + got, 0, row_bytes - got);
    for (int column = 0; column < width; ++column)
      lcd_device.writeonepix(rgb565(pixels + static_cast<std::ptrdiff_t>(column) * kBytesPerPixel));
  }
}

void show(const char* path, int width, int height) {
  lcd_device.setcursor(0, 0, static_cast<u16>(width - 1), static_cast<u16>(height - 1));
  lcd_device.sendstartsign();
  FIL file;
  std::memset(&file, 0, sizeof file);
  const FRESULT opened = Filesystem_OpenPicture(&file, path);
  stream_rows(&file, opened, width, height);
  lcd_device.sendendsign();
  f_close(&file);
}

bool path_fits(int length) {
  if (length < 0 || static_cast<std::size_t>(length) >= kPathSize) {
    printf("picture path too long (%d of %d characters)\r\n", length, static_cast<int>(kPathSize) - 1);
    return false;
  }
  return true;
}

}  // namespace

void LCD_SHOW_BMP(char* pth) {
  if (!row_buffer()) return;
  char fpath[kPathSize];
  const int width = lcd_device.width;
  const int height = lcd_device.height;
  if (!path_fits(std::snprintf(fpath, sizeof fpath, "/%d%d/%s\n", width, height, pth))) return;
  if (!picture_fits(width, height)) return;
  printf("path = %s\r\n", fpath);
  WAIT_BUSY_SIGN;
  printf("start show img\r\n");
  show(fpath, width, height);
}

void LCD_SHOW_BMP2(u16 pic_width, u16 pic_height, char* pth) {
  if (!row_buffer()) return;
  char fpath[kPathSize];
  if (!path_fits(std::snprintf(fpath, sizeof fpath, "/%d%d%s\n", WIDTH, HEIGHT, pth))) return;
  if (!picture_fits(pic_width, pic_height)) return;
  WAIT_BUSY_SIGN;
  show(fpath, pic_width, pic_height);
}
