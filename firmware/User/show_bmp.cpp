#include "User/show_bmp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Driver/Display_interface/lcd_cmd.h"
#include "Driver/Display_interface/lcd_init.h"
#include "User/picture/picture_file.h"
#include "ff.h"

u8* buff = nullptr;

namespace {

constexpr std::size_t kRowBufferBytes = 4096;
constexpr u32 kBytesPerPixel = 3;
// Widest picture whose row fits the row buffer.
constexpr u32 kMaxPictureWidth = kRowBufferBytes / kBytesPerPixel;
constexpr u32 kPixelDataOffset = 54;
// The formatted path, its line feed and its terminator.
constexpr std::size_t kPathChars = 50;
constexpr int kPictureFolderWidth = 200;
constexpr int kPictureFolderHeight = 200;
constexpr u8 kPictureModeData = 0x10;

bool name_given(const char* pth) {
  if (pth == nullptr) printf("picture refused: no file name\r\n");
  return pth != nullptr;
}

// Takes the row buffer on the first call, zeroed so that nothing stale from
// the heap ever reaches the panel. False (with a console line) when the heap is out.
bool row_buffer_ready() {
  if (buff == nullptr) {
    buff = static_cast<u8*>(std::malloc(kRowBufferBytes));
    if (buff == nullptr) {
      printf("no memory for the picture row buffer\r\n");
      return false;
    }
    std::memset(buff, 0, kRowBufferBytes);
  }
  return true;
}

// The refusals and their console lines are those of the device-table viewer.
bool size_fits(int width, int height) {
  if (width < 1 || height < 1 || static_cast<u32>(width) > kMaxPictureWidth) {
    printf("picture of %d x %d refused: width must be 1 to %d\r\n", width, height, static_cast<int>(kMaxPictureWidth));
    return false;
  }
  return true;
}

// False (with a console line) when the formatted path does not fit its 50 characters.
bool path_fits(int written) {
  if (written < 0 || static_cast<std::size_t>(written) >= kPathChars) {
    printf("picture path too long (%d of %d characters)\r\n", written, static_cast<int>(kPathChars) - 1);
    return false;
  }
  return true;
}

// Streams a width x height picture from `path` into the window already set and
// opened. Rows of the file run bottom-up; a missing file, the part of a row the
// file does not have, or a failed read is sent black, so the window always gets
// all its pixels. The first failure is reported.
void stream_rows(const char* path, int width, int height) {
  FIL file;
  const FRESULT opened = Filesystem_OpenPicture(&file, path);
  FRESULT failure = opened;
  const u32 row_bytes = static_cast<u32>(width) * kBytesPerPixel;
  for (int row = 0; row < height; ++row) {
    UINT got = 0;
    const u32 offset = kPixelDataOffset + row_bytes * static_cast<u32>(height - 1 - row);
    failure = Filesystem_ReadRow(&file, failure, offset, buff, row_bytes, &got);
    if (got < row_bytes) std::memset(buff + got, 0, row_bytes - got);
    for (u32 i = 0; i < row_bytes; i += kBytesPerPixel) {
      const u8 b = buff[i];
      const u8 g = buff[i + 1];
      const u8 r = buff[i + 2];
      const u16 rgb565 = static_cast<u16>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
      u8 pixel[2] = {static_cast<u8>(rgb565 >> 8), static_cast<u8>(rgb565 & 0xFF)};
      lcd_transmit.writepix(pixel, sizeof pixel);
    }
  }
  lcd_transmit.writeendsign();
  if (opened == FR_OK) f_close(&file);
}

}  // namespace

void LCD_SHOW_BMP(char* pth) {
  if (!name_given(pth) || !row_buffer_ready()) return;
  const int width = lcd_transmit.width;
  const int height = lcd_transmit.height;
  char fpath[kPathChars];
  if (!path_fits(std::snprintf(fpath, sizeof fpath, "/%d%d/%s\n", width, height, pth))) return;
  if (!size_fits(width, height)) return;
  printf("path = %s\r\n", fpath);
  printf("start show img\r\n");
  kv2z_set_display_window(0, 0, static_cast<u16>(width - 1), static_cast<u16>(height - 1));
  lcd_transmit.writestartsign();
  stream_rows(fpath, width, height);
}

void LCD_SHOW_BMP2(u16 pic_width, u16 pic_height, char* pth) {
  if (!name_given(pth) || !row_buffer_ready()) return;
  char fpath[kPathChars];
  if (!path_fits(std::snprintf(fpath, sizeof fpath, "/%d%d%s\n", kPictureFolderWidth, kPictureFolderHeight, pth))) {
    return;
  }
  if (!size_fits(pic_width, pic_height)) return;
  u8 mode = kPictureModeData;
  kv2z_sendcmddatas(CMD_PICTURE_MODE, &mode, 1);
  kv2z_set_display_window(0, 0, static_cast<u16>(pic_width - 1), static_cast<u16>(pic_height - 1));
  lcd_transmit.writestartsign();
  stream_rows(fpath, pic_width, pic_height);
}
