// Writes a fuzz target's seeds into a corpus folder: seedN.qfz.
#include <cstdio>
#include <string>

#include "fuzz_target.h"

// Takes the seeds of the linked fuzz target and writes each byte for byte, numbered from
// seed0.qfz. The folder must already exist, since fopen creates none; the first failed write ends
// the program with status 1.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  int n = 0;
  for (const auto& seed : qor_fuzz_seeds()) {
    const std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++) + ".qfz";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    bool written = file != nullptr && std::fwrite(seed.data(), 1, seed.size(), file) == seed.size();
    if (file != nullptr && std::fclose(file) != 0) written = false;
    if (!written) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
      return 1;
    }
  }
  return 0;
}
