// Files onto the FAT volume of a card image that a running firmware holds
// mounted: the simulator's window puts dropped pictures on the card in its slot.
// The library has a FAT module of its own with every symbol hidden, so it never
// meets the firmware's module linked into the same program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sector_device.h"

// Writes `data` as `path` ("/800480/1.bmp", GBK) on the volume of `device`,
// into folders that are there already: the running firmware reads the card
// through the directory sector it cached last, and a folder made now would
// change that sector behind its back. A file rewritten or made inside a folder
// leaves the root directory as it is. A write that fails removes its file
// again. False with a one-line reason. Not reentrant.
QOR_CARD_API bool put_card_file(SectorDevice& device, const std::string& path, const std::vector<uint8_t>& data,
                                std::string& error);
