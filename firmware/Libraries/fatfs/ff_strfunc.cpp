// String functions on open files: f_gets, f_putc, f_puts, f_printf.
// Bytes pass unchanged (GBK text, no line-end conversion).
#include <stdarg.h>
#include <string.h>

#include "ff.h"

namespace {

// Writes text to an open file through a small stack buffer, and reads lines back one byte at a
// time. Each output call fills its own PutBuff through putc_bfd and ends in finish, which writes
// the remainder and returns the character count or EOF. Nothing stays buffered between calls, so
// every f_putc costs an f_write of its own.
constexpr UINT kPutBufSize = 64;  // output is collected and written in chunks

struct PutBuff {
  FIL* fp;
  UINT idx;  // bytes in buf
  int nchr;  // characters put, -1 after a failed write
  BYTE buf[kPutBufSize];
};

// A short write counts as a failure just like an error code. The -1 sticks: from then on putc_bfd
// drops characters and finish returns EOF.
void flush(PutBuff* pb) {
  if (pb->nchr < 0 || !pb->idx) return;
  UINT bw;
  if (f_write(pb->fp, pb->buf, pb->idx, &bw) != FR_OK || bw != pb->idx) pb->nchr = -1;
  pb->idx = 0;
}

void putc_bfd(PutBuff* pb, TCHAR c) {
  if (pb->nchr < 0) return;
  // idx is below kPutBufSize here, because the 64th byte triggers a flush that resets it even on
  // failure.
  pb->buf[pb->idx++] = static_cast<BYTE>(c);
  pb->nchr++;
  if (pb->idx >= kPutBufSize) flush(pb);
}

int finish(PutBuff* pb) {
  flush(pb);
  return pb->nchr < 0 ? EOF : pb->nchr;
}

// width is a minimum in bytes, so longer text is not cut. Padding on the right is spaces whatever
// pad says, since trailing zeros would change a number.
void put_str(PutBuff* pb, const char* s, UINT len, UINT width, bool left, char pad) {
  if (!left)
    for (UINT j = len; j < width; j++) putc_bfd(pb, pad);
  for (UINT j = 0; j < len; j++) putc_bfd(pb, s[j]);
  if (left)
    for (UINT j = len; j < width; j++) putc_bfd(pb, ' ');
}

}  // namespace

TCHAR* f_gets(TCHAR* buff, int len, FIL* fp) {
  if (!buff || len < 1) return nullptr;
  int n = 0;
  TCHAR* p = buff;
  while (n < len - 1) {
    BYTE c;
    UINT rc;
    if (f_read(fp, &c, 1, &rc) != FR_OK || rc != 1) break;
    *p++ = static_cast<TCHAR>(c);
    n++;
    if (c == '\n') break;
  }
  *p = 0;
  // The newline stays in the line. Bytes read before an error or the end of the file are still
  // returned; nullptr means none were read, which includes len 1.
  return n ? buff : nullptr;
}

int f_putc(TCHAR c, FIL* fp) {
  PutBuff pb{fp, 0, 0, {}};
  putc_bfd(&pb, c);
  return finish(&pb);
}

int f_puts(const TCHAR* str, FIL* fp) {
  PutBuff pb{fp, 0, 0, {}};
  while (*str) putc_bfd(&pb, *str++);
  return finish(&pb);
}

// Formats as printf does for the conversions c s d u x X o b, with the flags
// '0' and '-', a width, and the size prefix 'l'.
int f_printf(FIL* fp, const TCHAR* fmt, ...) {
  PutBuff pb{fp, 0, 0, {}};
  va_list ap;
  va_start(ap, fmt);
  for (;;) {
    TCHAR c = *fmt++;
    if (!c) break;
    if (c != '%') {
      putc_bfd(&pb, c);
      continue;
    }
    bool left = false;
    char pad = ' ';
    c = *fmt++;
    if (c == '0') {
      pad = '0';
      c = *fmt++;
    } else if (c == '-') {
      left = true;
      c = *fmt++;
    }
    UINT width = 0;
    while (c >= '0' && c <= '9') {
      width = width * 10 + static_cast<UINT>(c - '0');
      c = *fmt++;
    }
    bool is_long = false;
    if (c == 'l' || c == 'L') {
      is_long = true;
      c = *fmt++;
    }
    // The format ended inside a conversion, as in "50%"; going on would read past its terminator.
    if (!c) break;
    UINT radix;
    bool is_signed = false;
    switch (c) {
      case 's': {
        const char* s = va_arg(ap, const char*);
        if (!s) s = "";
        put_str(&pb, s, static_cast<UINT>(strlen(s)), width, left, ' ');
        continue;
      }
      case 'c': {
        char ch = static_cast<char>(va_arg(ap, int));
        put_str(&pb, &ch, 1, width, left, ' ');
        continue;
      }
      case 'b':
        radix = 2;
        break;
      case 'o':
        radix = 8;
        break;
      case 'd':
      case 'D':
        radix = 10;
        is_signed = true;
        break;
      case 'u':
      case 'U':
        radix = 10;
        break;
      case 'x':
      case 'X':
        radix = 16;
        break;
      default:
        putc_bfd(&pb, c);
        continue;  // "%%" and unknown conversions print the character
    }
    unsigned long v;
    bool neg = false;
    if (is_long) {
      if (is_signed) {
        long sv = va_arg(ap, long);
        neg = sv < 0;
        v = neg ? 0UL - static_cast<unsigned long>(sv) : static_cast<unsigned long>(sv);
      } else {
        v = va_arg(ap, unsigned long);
      }
    } else if (is_signed) {
      int sv = va_arg(ap, int);
      neg = sv < 0;
      // For -5 with a 64-bit long, the subtraction from 0xFFFFFFFB gives 0xFFFFFFFF00000005, and
      // the mask below leaves 5.
      v = neg ? 0UL - static_cast<unsigned long>(static_cast<unsigned int>(sv)) : static_cast<unsigned long>(sv);
      if (neg) v &= 0xFFFFFFFFUL;
    } else {
      v = va_arg(ap, unsigned int);
    }
    // Filled from the end; 64 binary digits and a sign fit.
    char digits[72];
    UINT i = sizeof digits;
    do {
      UINT d = static_cast<UINT>(v % radix);
      digits[--i] = static_cast<char>(d < 10 ? '0' + d : (c == 'x' ? 'a' : 'A') + d - 10);
      v /= radix;
    } while (v);
    if (neg) {
      if (pad == '0' && !left) {
        putc_bfd(&pb, '-');  // sign goes before zero padding
        // The sign takes one column: -42 with "%05d" becomes '-' and then "0042".
        if (width) width--;
      } else {
        digits[--i] = '-';
      }
    }
    put_str(&pb, digits + i, static_cast<UINT>(sizeof digits - i), width, left, pad);
  }
  va_end(ap);
  return finish(&pb);
}
