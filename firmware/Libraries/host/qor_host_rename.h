// Force-included into every firmware source of the host build. The firmware's
// main, printf, fputc and fgetc would clash with the host C library and the
// test framework: here they become qor_main, qor_printf, qor_fputc and
// qor_fgetc. qor_printf formats like printf and hands each character to the
// firmware's own fputc, which writes USART1 as on the target.
#pragma once

#undef _FORTIFY_SOURCE

// The C library's own declarations come first, under their real names.
#include <cstdio>

extern "C" int qor_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
extern "C" int qor_fputc(int ch, FILE* stream);
extern "C" int qor_fgetc(FILE* stream);

#define main qor_main
#define printf qor_printf
#define fputc qor_fputc
#define fgetc qor_fgetc
