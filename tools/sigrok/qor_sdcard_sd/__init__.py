##
## This file is part of QOR.
##

'''
sigrok's SD card (SD mode) decoder, able to go on after a CMD55 that follows
a CMD55.

The SD start-up sends a CMD55 on its own (only an SD card answers it), then
CMD55 again to begin the ACMD41 loop. A CMD55 right after a CMD55 is
application command 55, which has the meaning of CMD55 itself.
The installed sdcard_sd keeps its application-command mode across such a
CMD55 but has no handler for it, and stops there with a traceback. This
decoder is that one with the handler added; channels, options and
annotations are the same.
'''

from .pd import Decoder
