// Writing files onto a mounted FAT volume, folders and all: `qor-card put` and
// the demo card, and the simulator's pictures dropped onto its window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "ff.h"

struct CardWrite {
  FRESULT result = FR_OK;     // the first failing call's result
  bool full = false;          // the volume ran out of room
  bool partial_left = false;  // the failed file could not be removed again
  std::string where;          // the folder or file that failed, as given
  bool ok() const { return result == FR_OK && !full; }
  // What went wrong, for an error line after the name: "the card is full", "disk error", ...
  std::string problem() const;
};

// Whether the folders on the way to a file are made, or must be there already
// (FR_NO_PATH naming the first one missing).
enum class Folders { kMake, kMustExist };

// Hands out a file's bytes: true with the next chunk (at most 4 GiB - 1 bytes)
// in *data and *size, false at the end. It may throw to stop the write.
using NextChunk = std::function<bool(const uint8_t** data, size_t* size)>;

// Writes what `next` hands out as the file `card_path` ("0:/folder/name"). An
// existing file is rewritten in its own clusters and cut or grown to the new
// size, so a file of the same size keeps its place and its FAT chain. The
// entry follows every chunk, so a process killed half-way loses at most one
// chunk's clusters. A write that fails, or that `next` stops by throwing,
// removes its file again, clusters and entry (a throw goes on to the caller).
CardWrite put_file(const std::string& card_path, const NextChunk& next, Folders folders);
// The same for `size` bytes in memory.
CardWrite put_file(const std::string& card_path, const uint8_t* data, size_t size, Folders folders);

// The FAT module's result as a phrase, for error lines.
const char* fresult_text(FRESULT result);
