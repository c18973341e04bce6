// The host build's printf: formatted output through the firmware's fputc.

#include <cstdarg>
#include <cstdio>
#include <vector>

// Formats into a stack buffer first and, from 256 characters up, again into a heap buffer with
// room for the terminator. The first pass uses up args, hence the copy. A formatting error prints
// nothing and returns the negative length.
extern "C" int qor_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char small[256];
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return length;
  }
  std::vector<char> large;
  const char* text = small;
  if (static_cast<std::size_t>(length) >= sizeof small) {
    large.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(large.data(), large.size(), format, again);
    text = large.data();
  }
  va_end(again);
  for (int i = 0; i < length; ++i) fputc(static_cast<unsigned char>(text[i]), stdout);
  return length;
}
