// The image's build configuration in an ELF note, so that a simulator (or any
// tool reading the file) wires the board for the image without being told:
//   owner "QOR", type 1, descriptor "stack=dt link=qspi touch=gt911 panel=800x480"
// The section has no SHF_ALLOC flag: it is in the ELF file only, never in
// flash, so the .bin and .hex images are the same with or without it.

#include "Driver/touch_drivers.h"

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

#define QOR_NOTE_TEXT_(x) #x
#define QOR_NOTE_TEXT(x) QOR_NOTE_TEXT_(x)

// The touch selection by its QOR_TOUCH name: the preprocessor cannot pick a row
// of the list, so each row becomes an assembler condition on Touch_IC.
static_assert(touch_driver_rows(Touch_IC) == 1, "Touch_IC names no row of Driver/touch_drivers.h");
#define QOR_NOTE_TOUCH_ROW(enumerator, value, name, kind, binder, source) \
  ".if " QOR_NOTE_TEXT(Touch_IC) " == " #value "\n.ascii \"" #name "\"\n.endif\n"

// namesz, descsz, type, the owner's name and the descriptor, each padded to four bytes.
asm(".pushsection .note.qor.config, \"\", %note\n"
    ".balign 4\n"
    ".long 4\n"
    ".long 2f - 1f\n"
    ".long 1\n"
    ".asciz \"QOR\"\n"
    "1: .ascii \"stack=" QOR_NOTE_STACK " link=" QOR_NOTE_LINK " touch=\"\n" QOR_TOUCH_DRIVERS(QOR_NOTE_TOUCH_ROW)
    ".asciz \" panel=" QOR_NOTE_TEXT(WIDTH) "x" QOR_NOTE_TEXT(HEIGHT) "\"\n"
    "2: .balign 4\n"
    ".popsection\n");
