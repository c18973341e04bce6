// A fuzz target under the normal test build: every kept fixture, the seeds,
// then a fixed number of seeded mutations of the seeds. Deterministic: the
// same inputs run on every machine, under the sanitizers of the build.
//
// Built once per target with QOR_FUZZ_SUITE (the test suite's name),
// QOR_FUZZ_FIXTURES (its fixture folder), QOR_FUZZ_RUNS and
// QOR_FUZZ_HEADER_BYTES (bytes at the start of an input mutations keep).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace {

constexpr std::uint64_t kSeed = 0x5EEDFA7u;
constexpr std::size_t kHeaderBytes = QOR_FUZZ_HEADER_BYTES;
// Half of the changes go to the start of an input, where headers and the
// first records sit.
constexpr std::size_t kHotBytes = 3000;
constexpr std::size_t kMaxInsert = 64;

struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

// Values on the edges parsers check: zero, one, signs, powers of two, all ones.
constexpr std::uint8_t kBytes[] = {0x00, 0x01, 0x02, 0x05, 0x0F, 0x10, 0x20, 0x2E, 0x40, 0x41, 0x7F, 0x80, 0xE5, 0xFF};
constexpr std::uint16_t kWords[] = {0, 1, 2, 0x0FF7, 0x0FF8, 0x0FFF, 0x7FFF, 0x8000, 0xFFF7, 0xFFF8, 0xFFFF, 512, 4096};
constexpr std::uint32_t kDwords[] = {0,          1,          2,          0x0FFFFFF7, 0x0FFFFFF8,
                                     0x0FFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x10000};

void put(std::vector<std::uint8_t>& data, std::size_t at, std::uint32_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes && at + i < data.size(); ++i)
    data[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void mutate(std::vector<std::uint8_t>& data, Rng& rng) {
  if (data.size() <= kHeaderBytes) {
    data.push_back(static_cast<std::uint8_t>(rng.next()));
    return;
  }
  const std::size_t body = data.size() - kHeaderBytes;
  const std::size_t span = rng.below(2) ? std::min(body, kHotBytes) : body;
  const std::size_t at = kHeaderBytes + rng.below(span);
  switch (rng.below(8)) {
    case 0:
      data[at] ^= static_cast<std::uint8_t>(1u << rng.below(8));
      break;
    case 1:
      data[at] = kBytes[rng.below(std::size(kBytes))];
      break;
    case 2:
      put(data, at, kWords[rng.below(std::size(kWords))], 2);
      break;
    case 3:
      put(data, at, kDwords[rng.below(std::size(kDwords))], 4);
      break;
    case 4: {
      // A 32-byte run copied elsewhere: duplicated or misplaced records.
      const std::size_t from = kHeaderBytes + rng.below(body);
      for (std::size_t i = 0; i < 32 && from + i < data.size() && at + i < data.size(); ++i)
        data[at + i] = data[from + i];
      break;
    }
    case 5: {
      std::vector<std::uint8_t> inserted(1 + rng.below(kMaxInsert));
      for (auto& byte : inserted) byte = static_cast<std::uint8_t>(rng.next());
      data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
      break;
    }
    case 6: {
      const std::size_t count = std::min(data.size() - at, 1 + rng.below(kMaxInsert));
      data.erase(data.begin() + static_cast<std::ptrdiff_t>(at),
                 data.begin() + static_cast<std::ptrdiff_t>(at + count));
      break;
    }
    default:
      data[at] = static_cast<std::uint8_t>(rng.next());
      break;
  }
}

void run(const std::vector<std::uint8_t>& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

TEST(QOR_FUZZ_SUITE, KeptFixturesReplayCleanly) {
  const std::filesystem::path folder = QOR_FUZZ_FIXTURES;
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
  std::vector<std::filesystem::path> fixtures;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".qfz") fixtures.push_back(entry.path());
  }
  std::sort(fixtures.begin(), fixtures.end());
  for (const auto& path : fixtures) {
    SCOPED_TRACE(path.filename().string());
    std::ifstream in(path, std::ios::binary);
    run(std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
}

TEST(QOR_FUZZ_SUITE, SeedsRunCleanly) {
  const auto seeds = qor_fuzz_seeds();
  ASSERT_FALSE(seeds.empty());
  for (const auto& seed : seeds) run(seed);
}

TEST(QOR_FUZZ_SUITE, SeededMutationsRunCleanly) {
  const auto seeds = qor_fuzz_seeds();
  ASSERT_FALSE(seeds.empty());
  Rng rng{kSeed};
  for (int i = 0; i < QOR_FUZZ_RUNS; ++i) {
    std::vector<std::uint8_t> input = seeds[rng.below(seeds.size())];
    const std::size_t changes = 1 + rng.below(8);
    for (std::size_t c = 0; c < changes; ++c) mutate(input, rng);
    run(input);
  }
}

}  // namespace
