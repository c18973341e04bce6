##
## This file is part of QOR.
##

from sdcard_sd.pd import Decoder as SdModeDecoder

class Decoder(SdModeDecoder):
    id = 'qor_sdcard_sd'
    name = 'SD card (SD mode), repeated CMD55'
    longname = 'SD card (SD mode) with ACMD55 handled as CMD55'
    desc = 'sdcard_sd, going on after a CMD55 sent twice in a row.'

    def handle_acmd55(self):
        self.handle_cmd55()
