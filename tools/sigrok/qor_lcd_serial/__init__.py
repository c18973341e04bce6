##
## This file is part of QOR.
##

'''
The serial link of the QOR board's display module: chip select, a clock and
four data lines (IO0..IO3).

Every transaction starts when chip select falls. A 32-clock header on IO0
(most significant bit first) carries four bytes: the kind (0x02 a command
with parameter bytes, 0x12 a pixel stream), 0x00, the command byte and 0x00.
A command's parameters follow on IO0, eight clocks a byte; a pixel stream's
RGB565 pixels on IO0..IO3, four clocks a pixel, high nibble first, IO3
carrying each nibble's top bit. The module samples at the rising clock edge.

Annotations: one line per transaction in the words of qor-sim's link log
("cmd 2A 4 00 00 03 1F", "stream 2C 384000 29DE0DC5": the pixel count and the
FNV-1a hash of the pixels, low byte first), and the header, bytes and pixel
runs beneath.
'''

from .pd import Decoder
