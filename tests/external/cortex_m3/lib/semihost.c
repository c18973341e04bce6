// Semihosting console: ":tt" opened in mode 4 so output is the host's stdout on
// both machines, written a line at a time with SYS_WRITE.
#include "test.h"

enum { SYS_OPEN = 0x01, SYS_WRITE = 0x05, SYS_EXIT_EXTENDED = 0x20 };
enum { ADP_STOPPED_APPLICATION_EXIT = 0x20026 };
enum { OPEN_MODE_WRITE = 4 };

// The operation goes in r0 and the argument pointer in r1, and the host's answer replaces r0. The
// memory clobber makes the compiler store the argument block and text before the breakpoint.
static int32_t semihost(uint32_t op, const void* arg) {
  register uint32_t r0 __asm__("r0") = op;
  register const void* r1 __asm__("r1") = arg;
  __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
  return (int32_t)r0;
}

static char line[128];
static uint32_t line_length;
static int32_t console = -1;

// The console is opened by the first flush that has text; a negative handle means not open, so a
// failed open is tried again next time.
static void flush(void) {
  if (line_length == 0) return;
  if (console < 0) {
    static const char name[] = ":tt";
    const uint32_t open_args[3] = {(uint32_t)name, OPEN_MODE_WRITE, sizeof name - 1};
    console = semihost(SYS_OPEN, open_args);
  }
  const uint32_t write_args[3] = {(uint32_t)console, (uint32_t)line, line_length};
  semihost(SYS_WRITE, write_args);
  line_length = 0;
}

static void out_char(char c) {
  line[line_length++] = c;
  // Flushing at 128 characters keeps the index in range; a longer line goes out in pieces.
  if (c == '\n' || line_length == sizeof line) flush();
}

void out_str(const char* s) {
  while (*s) out_char(*s++);
}

void out_hex(uint32_t value) {
  for (int shift = 28; shift >= 0; shift -= 4) out_char("0123456789abcdef"[(value >> shift) & 0xF]);
}

void out_dec(uint32_t value) {
  // Ten digits hold the largest value, 4294967295; they come out lowest first and are printed in
  // reverse.
  char digits[10];
  int count = 0;
  do {
    digits[count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value);
  while (count) out_char(digits[--count]);
}

void out_kv(const char* key, uint32_t value) {
  out_char(' ');
  out_str(key);
  out_char('=');
  out_hex(value);
}

void out_nl(void) { out_char('\n'); }

void out_line(const char* s) {
  out_str(s);
  out_nl();
}

void out_flags(uint32_t apsr) {
  static const char letters[] = "nzcvq";
  out_char(' ');
  for (int bit = 0; bit < 5; ++bit) {
    const char c = letters[bit];
    // Upper case means set: 0x60000000 prints as nZCvq.
    out_char((apsr >> (31 - bit)) & 1 ? (char)(c - 'a' + 'A') : c);
  }
}

void finish(int code) {
  // Sends an unfinished line before the program ends.
  flush();
  const uint32_t exit_args[2] = {ADP_STOPPED_APPLICATION_EXIT, (uint32_t)code};
  semihost(SYS_EXIT_EXTENDED, exit_args);
  for (;;) {
  }
}
