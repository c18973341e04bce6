// The demo card's pictures, drawn here so that the card is reproducible:
// gradients, grids, text-like labels, corner markers and fine detail.
#pragma once

#include <string>
#include <vector>

#include "picture.h"

struct DemoPicture {
  std::string path;  // on the card
  Picture picture;
};

std::vector<DemoPicture> demo_pictures();
