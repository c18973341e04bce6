// A memory- and branch-heavy program: bitwise CRC-32 over a buffer, a
// quicksort of pseudo-random words and binary searches into the sorted array,
// with no I/O until the result is printed through semihosting.
#include "test.h"

#define WORDS 4096

static uint32_t values[WORDS];

static uint32_t crc32(const uint8_t* p, uint32_t n, uint32_t crc) {
  crc = ~crc;
  while (n--) {
    crc ^= *p++;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

static void quicksort(uint32_t* a, int low, int high) {
  while (low < high) {
    const uint32_t pivot = a[(low + high) / 2];
    int i = low, j = high;
    while (i <= j) {
      while (a[i] < pivot) ++i;
      while (a[j] > pivot) --j;
      if (i <= j) {
        const uint32_t t = a[i];
        a[i++] = a[j];
        a[j--] = t;
      }
    }
    // The smaller side recursively, the larger one in this loop: a bounded stack.
    if (j - low < high - i) {
      quicksort(a, low, j);
      low = i;
    } else {
      quicksort(a, i, high);
      high = j;
    }
  }
}

static int search(const uint32_t* a, int n, uint32_t key) {
  int low = 0, high = n - 1;
  while (low <= high) {
    const int mid = (low + high) >> 1;
    if (a[mid] == key) return mid;
    if (a[mid] < key) {
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return -1;
}

int main(void) {
  uint32_t sum = 0, seed = 12345u;
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < WORDS; ++i) {
      seed = seed * 1664525u + 1013904223u;
      values[i] = seed;
    }
    sum = crc32((const uint8_t*)values, sizeof values, sum);
    quicksort(values, 0, WORDS - 1);
    for (int i = 0; i < WORDS; i += 3) sum += (uint32_t)search(values, WORDS, values[i]);
    for (int i = 0; i < 512; ++i) sum += (uint32_t)search(values, WORDS, seed + (uint32_t)i);
  }
  out_str("sort result ");
  out_hex(sum);
  out_nl();
  return 0;
}
