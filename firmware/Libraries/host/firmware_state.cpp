// The firmware's globals lie between two symbols of firmware_state.ld; the
// firmware archive's malloc, calloc and free are renamed to the functions
// below at build time, so every block it takes comes from the heap range here
// and is known.

#include "firmware_state.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/core/saved_bytes.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

extern "C" unsigned char qor_firmware_state_start[];
extern "C" unsigned char qor_firmware_state_end[];

namespace qor::host {
namespace {

using sim::put_bytes;
using sim::take_bytes;

constexpr std::uint32_t kSavedTag = 0x51484550;  // "QHEP"
// Blocks start on this boundary, with at least this much unused room between
// them: the address sanitizer reports an access that runs off a block.
constexpr std::size_t kAlignment = 16;
constexpr std::size_t kRedZone = 32;

struct HeapBlock {
  std::uint64_t offset;  // from kHeapBase
  std::uint64_t size;    // as asked for
};

// The live blocks, in address order. Not among the firmware's globals: the
// heap's own record, saved and put back with the blocks' contents.
std::vector<HeapBlock>& heap_blocks() {
  static std::vector<HeapBlock> blocks;
  return blocks;
}

unsigned char* heap_at(std::uint64_t offset) { return reinterpret_cast<unsigned char*>(kHeapBase + offset); }

void poison(std::uint64_t offset, std::uint64_t size) {
#if defined(__SANITIZE_ADDRESS__)
  __asan_poison_memory_region(heap_at(offset), size);
#else
  (void)offset;
  (void)size;
#endif
}

void unpoison(std::uint64_t offset, std::uint64_t size) {
#if defined(__SANITIZE_ADDRESS__)
  __asan_unpoison_memory_region(heap_at(offset), size);
#else
  (void)offset;
  (void)size;
#endif
}

// Maps the heap at its fixed place the first time it is needed, all of it poisoned.
void map_heap() {
  static const bool mapped = [] {
    void* base = reinterpret_cast<void*>(kHeapBase);
    void* got = mmap(base, kHeapSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got != base) {
      std::fprintf(stderr, "qor: cannot map the firmware's heap at %#lx\n", static_cast<unsigned long>(kHeapBase));
      std::abort();
    }
    poison(0, kHeapSize);
    return true;
  }();
  (void)mapped;
}

std::uint64_t round_up(std::uint64_t value) { return (value + kAlignment - 1) / kAlignment * kAlignment; }

void* allocate(std::size_t size) {
  map_heap();
  std::vector<HeapBlock>& blocks = heap_blocks();
  const std::uint64_t room = round_up(size == 0 ? 1 : size);
  // First fit: the lowest gap with room for the block and a red zone on each side.
  std::uint64_t offset = kRedZone;
  auto next = blocks.begin();
  for (; next != blocks.end(); ++next) {
    if (offset + room + kRedZone <= next->offset) break;
    offset = round_up(next->offset + next->size) + kRedZone;
  }
  if (offset + room + kRedZone > kHeapSize) return nullptr;
  blocks.insert(next, HeapBlock{offset, size});
  unpoison(offset, size);
  return heap_at(offset);
}

void release_all() {
  for (const HeapBlock& block : heap_blocks()) poison(block.offset, block.size);
  heap_blocks().clear();
}

std::size_t state_size() { return static_cast<std::size_t>(qor_firmware_state_end - qor_firmware_state_start); }

const std::vector<unsigned char>& power_on_state() {
  static const std::vector<unsigned char> state = [] {
    std::vector<unsigned char> bytes(state_size());
    sim::copy_unchecked(bytes.data(), qor_firmware_state_start, bytes.size());
    return bytes;
  }();
  return state;
}

}  // namespace

void reset_firmware_state() {
  const std::vector<unsigned char>& state = power_on_state();
  release_all();
  sim::copy_unchecked(qor_firmware_state_start, state.data(), state.size());
}

void save_firmware_memory(std::vector<std::uint8_t>& out) {
  put_bytes(out, kSavedTag);
  put_bytes(out, reinterpret_cast<std::uint64_t>(qor_firmware_state_start));
  put_bytes(out, static_cast<std::uint64_t>(state_size()));
  std::size_t at = out.size();
  out.resize(at + state_size());
  sim::copy_unchecked(out.data() + at, qor_firmware_state_start, state_size());
  const std::vector<HeapBlock>& blocks = heap_blocks();
  put_bytes(out, static_cast<std::uint64_t>(blocks.size()));
  for (const HeapBlock& block : blocks) {
    put_bytes(out, block);
    at = out.size();
    out.resize(at + block.size);
    std::memcpy(out.data() + at, heap_at(block.offset), block.size);
  }
}

bool restore_firmware_memory(std::span<const std::uint8_t>& in, std::string& error, bool apply) {
  std::span<const std::uint8_t> rest = in;
  std::uint32_t tag = 0;
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  if (!take_bytes(rest, tag) || tag != kSavedTag || !take_bytes(rest, start) || !take_bytes(rest, size)) {
    error = "the firmware's saved memory is damaged";
    return false;
  }
  if (start != reinterpret_cast<std::uint64_t>(qor_firmware_state_start) || size != state_size()) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "the firmware's saved globals (%llu bytes at %#llx) are not this process's (%zu bytes at %p)",
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(start), state_size(),
                  static_cast<void*>(qor_firmware_state_start));
    error = text;
    return false;
  }
  if (rest.size() < size) {
    error = "the firmware's saved globals are cut short";
    return false;
  }
  const std::span<const std::uint8_t> globals = rest.first(size);
  rest = rest.subspan(size);
  std::uint64_t count = 0;
  if (!take_bytes(rest, count) || count > rest.size() / sizeof(HeapBlock)) {
    error = "the firmware's saved heap is damaged";
    return false;
  }
  std::vector<HeapBlock> blocks;
  std::vector<std::span<const std::uint8_t>> contents;
  std::uint64_t free_from = kRedZone;
  for (std::uint64_t i = 0; i < count; ++i) {
    HeapBlock block{};
    take_bytes(rest, block);
    // In address order, apart, inside the heap, as the allocator leaves them.
    if (block.offset < free_from || block.offset % kAlignment != 0 || block.size > kHeapSize ||
        block.offset + block.size + kRedZone > kHeapSize || rest.size() < block.size) {
      error = "the firmware's saved heap block " + std::to_string(i) + " does not fit this heap";
      return false;
    }
    contents.push_back(rest.first(block.size));
    rest = rest.subspan(block.size);
    free_from = round_up(block.offset + block.size) + kRedZone;
    blocks.push_back(block);
  }
  in = rest;
  if (!apply) return true;
  map_heap();
  release_all();
  sim::copy_unchecked(qor_firmware_state_start, globals.data(), globals.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    unpoison(blocks[i].offset, blocks[i].size);
    std::memcpy(heap_at(blocks[i].offset), contents[i].data(), contents[i].size());
  }
  heap_blocks() = std::move(blocks);
  return true;
}

}  // namespace qor::host

extern "C" void* qor_firmware_malloc(std::size_t size) { return qor::host::allocate(size); }

extern "C" void* qor_firmware_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > qor::host::kHeapSize / size) return nullptr;
  void* block = qor::host::allocate(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

extern "C" void qor_firmware_free(void* block) {
  if (block == nullptr) return;
  std::vector<qor::host::HeapBlock>& blocks = qor::host::heap_blocks();
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const auto found = std::find_if(blocks.begin(), blocks.end(), [address](const qor::host::HeapBlock& b) {
    return qor::host::kHeapBase + b.offset == address;
  });
  if (found == blocks.end()) {
    std::fprintf(stderr, "qor: the firmware freed %p, which it never allocated\n", block);
    std::abort();
  }
  qor::host::poison(found->offset, found->size);
  blocks.erase(found);
}
