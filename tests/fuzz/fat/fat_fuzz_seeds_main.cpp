// Writes the seed cards of the FAT fuzz target into a corpus folder.
#include <cstdio>
#include <string>

#include "fat_fuzz.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fat_fuzz_seeds CORPUS_DIR\n");
        return 2;
    }
    int n = 0;
    for (const auto& s : fatfuzz::seed_inputs()) {
        const std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++) + ".qfz";
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(s.data(), 1, s.size(), f) != s.size()) {
            std::fprintf(stderr, "fat_fuzz_seeds: cannot write %s\n", path.c_str());
            return 1;
        }
        std::fclose(f);
    }
    return 0;
}
