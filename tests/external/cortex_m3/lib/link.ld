/* One image for both machines: code at 0 (our board's boot alias of flash,
   flash itself on the peer), data and stack in the 64 KB of SRAM both have. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}

ENTRY(Reset_Handler)

_stack_top = ORIGIN(RAM) + LENGTH(RAM);

SECTIONS
{
  .vectors : { KEEP(*(.vectors)) } > FLASH

  .text : ALIGN(4)
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  /* Code that runs from SRAM, copied there at start-up. */
  .ramcode : ALIGN(8)
  {
    _ramcode_start = .;
    *(.ramcode .ramcode.*)
    . = ALIGN(4);
    _ramcode_end = .;
  } > RAM AT > FLASH
  _ramcode_load = LOADADDR(.ramcode);

  .data : ALIGN(4)
  {
    _data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    _data_end = .;
  } > RAM AT > FLASH
  _data_load = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(4)
  {
    _bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    _bss_end = .;
  } > RAM

  /* 8 KB of main stack at the top of SRAM; programs put process stacks below it. */
  ASSERT(_bss_end <= _stack_top - 8192, "SRAM: data and bss overlap the main stack")

  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
