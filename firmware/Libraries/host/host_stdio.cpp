// The host build's printf: formatted output through the firmware's fputc.
// A long text is formatted into a block of the firmware's own heap: the
// firmware may be saved while it writes the text out, and its heap is saved
// with it.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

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
  char* large = nullptr;
  const char* text = small;
  if (static_cast<std::size_t>(length) >= sizeof small) {
    const std::size_t size = static_cast<std::size_t>(length) + 1;
    large = static_cast<char*>(std::malloc(size));
    if (large == nullptr) {
      va_end(again);
      return -1;
    }
    std::vsnprintf(large, size, format, again);
    text = large;
  }
  va_end(again);
  for (int i = 0; i < length; ++i) fputc(static_cast<unsigned char>(text[i]), stdout);
  std::free(large);
  return length;
}
