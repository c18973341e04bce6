#pragma once
// Volume mount at start-up.

#include <cstdint>

// Mounts volume 0; 1 when it was mounted at the first attempt, else 0.
uint8_t Filesystem_Mount(void);
