// Placeholder for the volume mount until the FAT module and SD driver land.
#include "User/picture/picture.h"

uint8_t Filesystem_Mount(void) { return 0; }
