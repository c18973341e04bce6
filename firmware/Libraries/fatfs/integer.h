// Integer types of the FAT module's API, fixed width on every build.
#ifndef QOR_FF_INTEGER_H
#define QOR_FF_INTEGER_H

#include <stdint.h>

typedef int16_t SHORT;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint16_t WCHAR;
typedef int32_t LONG;
typedef uint32_t DWORD;
typedef unsigned int UINT;  // at least 32 bits on both builds
typedef int INT;

#endif
