// The fuzz target under the normal test build: every kept fixture, then a
// fixed number of seeded mutations of the seed cards. Deterministic: the same
// inputs run on every machine, under the sanitizers of the build.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <string>

#include "fat_fuzz.h"

namespace {

constexpr int kMutationRuns = 20000;
constexpr uint64_t kSeed = 0x5EEDFA7u;

struct Rng {
    uint64_t s;
    uint64_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    size_t below(size_t n) { return n ? (size_t)(next() % n) : 0; }
};

// Values that sit on the edges FAT parsing checks.
constexpr uint8_t kBytes[] = {0x00, 0x01, 0x02, 0x05, 0x0F, 0x10, 0x20, 0x2E, 0x40, 0x41, 0x7F, 0x80, 0xE5, 0xFF};
constexpr uint16_t kWords[] = {0, 1, 2, 0x0FF7, 0x0FF8, 0x0FFF, 0x7FFF, 0x8000, 0xFFF7, 0xFFF8, 0xFFFF, 512, 4096};
constexpr uint32_t kDwords[] = {0, 1, 2, 0x0FFFFFF7, 0x0FFFFFF8, 0x0FFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x10000};

void mutate(std::vector<uint8_t>& d, Rng& rng)
{
    if (d.size() < 8) return;
    // Half of the changes go to the first kilobytes: boot sector, FAT and root.
    const size_t span = rng.below(2) ? std::min<size_t>(d.size(), 3000) : d.size();
    const size_t at = 5 + rng.below(span - 5);
    switch (rng.below(6)) {
    case 0: d[at] ^= (uint8_t)(1u << rng.below(8)); break;
    case 1: d[at] = kBytes[rng.below(sizeof kBytes)]; break;
    case 2:
        if (at + 2 <= d.size()) {
            const uint16_t v = kWords[rng.below(sizeof kWords / 2)];
            d[at] = (uint8_t)v;
            d[at + 1] = (uint8_t)(v >> 8);
        }
        break;
    case 3:
        if (at + 4 <= d.size()) {
            const uint32_t v = kDwords[rng.below(sizeof kDwords / 4)];
            for (int i = 0; i < 4; i++) d[at + i] = (uint8_t)(v >> (8 * i));
        }
        break;
    case 4: {
        // Copy a 32-byte run elsewhere: duplicated or misplaced directory entries.
        const size_t from = 5 + rng.below(d.size() - 5);
        for (size_t i = 0; i < 32 && from + i < d.size() && at + i < d.size(); i++) d[at + i] = d[from + i];
        break;
    }
    default: d[at] = (uint8_t)rng.next(); break;
    }
}

TEST(FatFuzz, KeptFixturesReplayCleanly)
{
    DIR* dir = opendir(QOR_FAT_FIXTURES);
    ASSERT_NE(dir, nullptr) << QOR_FAT_FIXTURES;
    int n = 0;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() < 5 || name.substr(name.size() - 4) != ".qfz") continue;
        std::ifstream f(std::string(QOR_FAT_FIXTURES) + "/" + name, std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(name);
        LLVMFuzzerTestOneInput(data.data(), data.size());
        n++;
    }
    closedir(dir);
    EXPECT_GT(n, 0) << "no fixtures found";
}

TEST(FatFuzz, SeedCardsRunCleanly)
{
    const auto seeds = fatfuzz::seed_inputs();
    ASSERT_GE(seeds.size(), 8u);
    for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
}

TEST(FatFuzz, SeededMutationsRunCleanly)
{
    const auto seeds = fatfuzz::seed_inputs();
    Rng rng{kSeed};
    for (int run = 0; run < kMutationRuns; run++) {
        std::vector<uint8_t> d = seeds[rng.below(seeds.size())];
        const size_t changes = 1 + rng.below(8);
        for (size_t i = 0; i < changes; i++) mutate(d, rng);
        LLVMFuzzerTestOneInput(d.data(), d.size());
    }
}

} // namespace
