// newlib hooks of the target image: console output through fputc, console
// input through fgetc, and a heap bounded by the linker script's heap area.

#include <sys/stat.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>

extern "C" {
extern char _heap_start;  // from the linker script
extern char _heap_end;

void* _sbrk(std::ptrdiff_t increment) {
  static char* brk = &_heap_start;
  if (increment > &_heap_end - brk || increment < &_heap_start - brk) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
  }
  char* previous = brk;
  brk += increment;
  return previous;
}

int _write(int, const char* data, int length) {
  for (int i = 0; i < length; ++i) fputc(data[i], stdout);
  return length;
}

int _read(int, char* data, int length) {
  if (length <= 0) return 0;
  data[0] = static_cast<char>(fgetc(stdin));
  return 1;
}

int _close(int) { return -1; }
int _lseek(int, int, int) { return 0; }
int _isatty(int) { return 1; }
int _fstat(int, struct stat* status) {
  status->st_mode = S_IFCHR;
  return 0;
}
int _getpid() { return 1; }
int _kill(int, int) {
  errno = EINVAL;
  return -1;
}
void _exit(int) {
  for (;;) {
  }
}
}
