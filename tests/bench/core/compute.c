// A compute-bound program for the Cortex-M3 core's speed: table-driven CRC-32
// over a 4 KB buffer, a sieve of primes and a small matrix product, with no
// I/O until the result is printed through semihosting.
#include "test.h"

static uint32_t crc_table[256];
static uint8_t data[4096];
static uint8_t sieve[8192];
static int32_t a[16][16], b[16][16], c[16][16];

static uint32_t crc_rounds(int rounds) {
  uint32_t crc = 0xFFFFFFFFu;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < (int)sizeof data; ++i) crc = crc_table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  }
  return ~crc;
}

static uint32_t primes(void) {
  uint32_t count = 0;
  for (int i = 2; i < (int)sizeof sieve; ++i) sieve[i] = 1;
  for (int i = 2; i < (int)sizeof sieve; ++i) {
    if (!sieve[i]) continue;
    ++count;
    for (int j = i * 2; j < (int)sizeof sieve; j += i) sieve[j] = 0;
  }
  return count;
}

static int32_t matrix(void) {
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) {
      a[i][j] = i * 3 - j;
      b[i][j] = j * 5 + i;
    }
  }
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) {
      int32_t sum = 0;
      for (int k = 0; k < 16; ++k) sum += a[i][k] * b[k][j];
      c[i][j] = sum;
    }
  }
  return c[7][9];
}

int main(void) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t v = i;
    for (int k = 0; k < 8; ++k) v = (v & 1u) ? 0xEDB88320u ^ (v >> 1) : v >> 1;
    crc_table[i] = v;
  }
  for (int i = 0; i < (int)sizeof data; ++i) data[i] = (uint8_t)(i * 7 + 3);
  uint32_t sum = 0;
  for (int pass = 0; pass < 20; ++pass) sum += crc_rounds(100) + primes() + (uint32_t)matrix();
  out_str("compute result ");
  out_hex(sum);
  out_nl();
  return 0;
}
