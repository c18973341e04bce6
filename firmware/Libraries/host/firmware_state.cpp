// The firmware's globals lie between two symbols of firmware_state.ld; the
// firmware archive's malloc, calloc and free are renamed to the functions
// below at build time, so every block it takes is known.

#include "firmware_state.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" unsigned char qor_firmware_state_start[];
extern "C" unsigned char qor_firmware_state_end[];

namespace qor::host {
namespace {

std::vector<void*>& heap_blocks() {
  static std::vector<void*> blocks;
  return blocks;
}

void* noted(void* block) {
  if (block != nullptr) heap_blocks().push_back(block);
  return block;
}

// The range holds the address sanitizer's red zones between globals, which a
// checked copy would report; a byte loop through volatile pointers stays a
// loop, never a checked memcpy. Fuzz builds leave it without coverage
// counters too: a board per input runs it on every input.
#if defined(__clang__)
#define QOR_NO_COVERAGE no_sanitize("coverage"),
#else
#define QOR_NO_COVERAGE
#endif
__attribute__((QOR_NO_COVERAGE no_sanitize("address"))) void copy_unchecked(volatile unsigned char* to,
                                                                            const volatile unsigned char* from,
                                                                            std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
}

std::size_t state_size() { return static_cast<std::size_t>(qor_firmware_state_end - qor_firmware_state_start); }

const std::vector<unsigned char>& power_on_state() {
  static const std::vector<unsigned char> state = [] {
    std::vector<unsigned char> bytes(state_size());
    copy_unchecked(bytes.data(), qor_firmware_state_start, bytes.size());
    return bytes;
  }();
  return state;
}

}  // namespace

void reset_firmware_state() {
  const std::vector<unsigned char>& state = power_on_state();
  for (void* block : heap_blocks()) std::free(block);
  heap_blocks().clear();
  copy_unchecked(qor_firmware_state_start, state.data(), state.size());
}

}  // namespace qor::host

extern "C" void* qor_firmware_malloc(std::size_t size) { return qor::host::noted(std::malloc(size)); }

extern "C" void* qor_firmware_calloc(std::size_t count, std::size_t size) {
  return qor::host::noted(std::calloc(count, size));
}

extern "C" void qor_firmware_free(void* block) {
  if (block == nullptr) return;
  std::vector<void*>& blocks = qor::host::heap_blocks();
  const auto found = std::find(blocks.begin(), blocks.end(), block);
  if (found == blocks.end()) {
    std::fprintf(stderr, "qor: the firmware freed %p, which it never allocated\n", block);
    std::abort();
  }
  blocks.erase(found);
  std::free(block);
}
