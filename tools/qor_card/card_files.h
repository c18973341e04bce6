// Writing files onto a mounted FAT volume, folders and all: `qor-card put` and
// the demo card, and the simulator's pictures dropped onto its window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ff.h"

struct CardWrite {
    FRESULT result = FR_OK; // the first failing call's result
    bool full = false;      // the volume ran out of room (the file is then removed)
    std::string where;      // the folder or file that failed, as given
    bool ok() const { return result == FR_OK && !full; }
};

// Whether the folders on the way to a file are made, or must be there already
// (FR_NO_PATH naming the first one missing).
enum class Folders { kMake, kMustExist };

// Writes `size` bytes as the file `card_path` ("0:/folder/name"). An existing
// file is rewritten in its own clusters and cut or grown to the new size, so a
// file of the same size keeps its place and its FAT chain.
CardWrite put_file(const std::string& card_path, const uint8_t* data, size_t size, Folders folders);

// The FAT module's result as a phrase, for error lines.
const char* fresult_text(FRESULT result);
