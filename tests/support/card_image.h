#pragma once
// Card images for tests, written in-process by qor-card's own code (its FAT
// module and file writer) in a shared library that keeps them to itself, so
// they never meet the firmware's FAT module linked into the same test.

#include <cstdint>
#include <string>
#include <vector>

#define QOR_TEST_CARD_API __attribute__((visibility("default")))

namespace qor::test {

struct CardFile {
  std::string path;  // on the card, e.g. "/800480/1.bmp"; folders are made as needed
  std::vector<std::uint8_t> bytes;
};

// Writes `image` as a card of `size` bytes formatted as `qor-card create`
// formats it, holding `folders` (each made with the folders on its way, e.g.
// "/480480") and `files`. Empty when done, else a one-line reason naming the
// image, folder or file that failed. Not reentrant.
QOR_TEST_CARD_API std::string write_card_image(const std::string& image, std::uint64_t size,
                                               const std::vector<CardFile>& files,
                                               const std::vector<std::string>& folders = {});

}  // namespace qor::test
