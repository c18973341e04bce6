// qor-card check: the consistency of a card's FAT volume, read sector by
// sector on its own (not through the FAT module's walks, which stop at the
// first problem): chains that loop, cross or leave the volume, chains longer
// or shorter than their files' sizes, lost clusters, FAT copies that differ,
// FSInfo counts and place, long-name parts without their 8.3 entry or with
// its wrong checksum, "." and ".." entries that name the wrong folder. Memory
// grows with the number of entries, not with the depth of the folders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ff.h"

struct CardCheck {
  std::vector<std::string> problems;  // one line each, "PATH: what is wrong" or a volume-wide line
  uint32_t files = 0;
  uint32_t folders = 0;
  uint32_t clusters = 0;       // data clusters of the volume
  uint32_t used_clusters = 0;  // those in a file's or folder's chain
};

// Checks the volume mounted in fs (drive 0); false with a reason when a sector cannot be read.
bool check_card(const FATFS& fs, CardCheck* result, std::string* error);
