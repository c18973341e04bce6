/* Host builds: the firmware's writable globals (.data and .bss of the firmware
   archive and of the FAT module's objects) in one range of their own, between
   qor_firmware_state_start and qor_firmware_state_end, so that a test can put
   them back as they were before any board ran. Added to the default script. */
SECTIONS
{
  .qor_firmware_state : ALIGN(64)
  {
    qor_firmware_state_start = .;
    *libqor_fw_*.a:*(.data .data.rel .data.rel.local .bss COMMON)
    *qor_fatfs.dir/*(.data .data.rel .data.rel.local .bss COMMON)
    . = ALIGN(64);
    qor_firmware_state_end = .;
  }
}
INSERT AFTER .data;
