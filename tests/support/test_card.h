#pragma once
// Card images for the tests, written by write_card_image into this process's
// scratch folder.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/card_image.h"
#include "support/scratch_dir.h"

namespace qor::test {

// The folder of the cards this process makes, removed when it exits.
inline const ScratchDir& card_folder() {
  static const ScratchDir folder("cards");
  return folder;
}

// The card image NAME.img of `size` bytes holding `files`; fails the test when it cannot be written.
inline std::string make_card(const std::string& name, const std::vector<CardFile>& files,
                             std::uint64_t size = std::uint64_t{4} << 20) {
  std::string image = (card_folder() / (name + ".img")).string();
  const std::string error = write_card_image(image, size, files);
  EXPECT_EQ(error, "") << "card " << name;
  return image;
}

}  // namespace qor::test
