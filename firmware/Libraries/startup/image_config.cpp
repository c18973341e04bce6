// The image's build configuration in an ELF note, so that a simulator (or any
// tool reading the file) wires the board for the image without being told:
//   owner "QOR", type 1, descriptor "stack=dt link=qspi touch=gt911 panel=800x480"
// The section has no SHF_ALLOC flag: it is in the ELF file only, never in
// flash, so the .bin and .hex images are the same with or without it.

#if defined(QOR_STACK_TI)
#include "Driver/Display_interface/lcd_init.h"
#define QOR_NOTE_STACK "ti"
#if INTERFACE_8080_16B
#define QOR_NOTE_LINK "fsmc16"
#elif INTERFACE_8080_8B
#define QOR_NOTE_LINK "fsmc8"
#elif INTERFACE_QSPI
#define QOR_NOTE_LINK "qspi"
#else
#define QOR_NOTE_LINK "spi"
#endif
#else
#include "User/sys_config.h"
#define QOR_NOTE_STACK "dt"
#if STM32_QSPI
#define QOR_NOTE_LINK "qspi"
#elif STM32_FSMC_16
#define QOR_NOTE_LINK "fsmc16"
#elif STM32_FSMC_8
#define QOR_NOTE_LINK "fsmc8"
#else
#define QOR_NOTE_LINK "spi"
#endif
#endif

// TOUCH_DRIVER_IC values by the names the build options use.
#if Touch_IC == 0
#define QOR_NOTE_TOUCH "gt911"
#elif Touch_IC == 1
#define QOR_NOTE_TOUCH "gt5688"
#elif Touch_IC == 2
#define QOR_NOTE_TOUCH "cst826"
#elif Touch_IC == 3
#define QOR_NOTE_TOUCH "ft6336"
#elif Touch_IC == 4
#define QOR_NOTE_TOUCH "icnt8952"
#elif Touch_IC == 5
#define QOR_NOTE_TOUCH "cst9220"
#elif Touch_IC == 6
#define QOR_NOTE_TOUCH "gt1151"
#elif Touch_IC == 7
#define QOR_NOTE_TOUCH "rtp"
#else
#error "Touch_IC has no name for the configuration note"
#endif

#define QOR_NOTE_TEXT_(x) #x
#define QOR_NOTE_TEXT(x) QOR_NOTE_TEXT_(x)
#define QOR_NOTE_DESCRIPTOR                                               \
  "stack=" QOR_NOTE_STACK " link=" QOR_NOTE_LINK " touch=" QOR_NOTE_TOUCH \
  " panel=" QOR_NOTE_TEXT(WIDTH) "x" QOR_NOTE_TEXT(HEIGHT)

// namesz, descsz, type, the owner's name and the descriptor, each padded to four bytes.
asm(".pushsection .note.qor.config, \"\", %note\n"
    ".balign 4\n"
    ".long 4\n"
    ".long 2f - 1f\n"
    ".long 1\n"
    ".asciz \"QOR\"\n"
    "1: .asciz \"" QOR_NOTE_DESCRIPTOR
    "\"\n"
    "2: .balign 4\n"
    ".popsection\n");
