##
## This file is part of QOR.
##

import sigrokdecode as srd

KIND_COMMAND = 0x02
KIND_PIXELS = 0x12
HEADER_CLOCKS = 32
FNV_OFFSET = 2166136261
FNV_PRIME = 16777619

class Decoder(srd.Decoder):
    api_version = 3
    id = 'qor_lcd_serial'
    name = 'QOR LCD serial'
    longname = 'QOR display module serial link'
    desc = 'Four-line serial link of the QOR display module: commands and pixel streams.'
    license = 'gplv2+'
    inputs = ['logic']
    outputs = []
    tags = ['Display']
    channels = (
        {'id': 'cs', 'name': 'CS', 'desc': 'Chip select (low active)'},
        {'id': 'clk', 'name': 'CLK', 'desc': 'Clock'},
        {'id': 'io0', 'name': 'IO0', 'desc': 'Data line 0'},
        {'id': 'io1', 'name': 'IO1', 'desc': 'Data line 1'},
        {'id': 'io2', 'name': 'IO2', 'desc': 'Data line 2'},
        {'id': 'io3', 'name': 'IO3', 'desc': 'Data line 3'},
    )
    optional_channels = ()
    options = ()
    annotations = (
        ('transaction', 'Transaction'),
        ('header', 'Header'),
        ('byte', 'Parameter byte'),
        ('pixels', 'Pixels'),
        ('error', 'Error'),
    )
    annotation_rows = (
        ('transactions', 'Transactions', (0,)),
        ('fields', 'Fields', (1, 2, 3)),
        ('errors', 'Errors', (4,)),
    )

    def __init__(self):
        self.reset()

    def reset(self):
        self.clocks = []  # (sample, IO3..IO0 as a nibble) at each rising clock edge

    def start(self):
        self.out_ann = self.register(srd.OUTPUT_ANN)

    def put_ann(self, start, end, index, texts):
        self.put(start, end, self.out_ann, [index, texts])

    def single_line_bytes(self, clocks):
        '''Bytes on IO0, most significant bit first; None if IO1..IO3 are not low.'''
        if any(nibble & 0xE for _, nibble in clocks):
            return None
        return [sum((clocks[i + bit][1] & 1) << (7 - bit) for bit in range(8))
                for i in range(0, len(clocks) - 7, 8)]

    def transaction(self, start, end):
        clocks = self.clocks
        if len(clocks) < HEADER_CLOCKS:
            self.put_ann(start, end, 4, ['%d clocks, shorter than a header' % len(clocks), 'Short'])
            return
        header = self.single_line_bytes(clocks[:HEADER_CLOCKS])
        if header is None or header[1] != 0 or header[3] != 0 or header[0] not in (KIND_COMMAND, KIND_PIXELS):
            self.put_ann(start, end, 4, ['Bad header', 'Bad'])
            return
        kind, command = header[0], header[2]
        header_end = clocks[HEADER_CLOCKS][0] if len(clocks) > HEADER_CLOCKS else end
        self.put_ann(clocks[0][0], header_end, 1,
                     ['%s %02X' % ('Command' if kind == KIND_COMMAND else 'Pixels', command), '%02X' % command])
        payload = clocks[HEADER_CLOCKS:]
        if kind == KIND_COMMAND:
            self.command(end, command, payload)
        else:
            self.pixels(start, end, command, payload)

    def command(self, end, command, payload):
        values = self.single_line_bytes(payload)
        if values is None or len(payload) % 8:
            self.put_ann(payload[0][0], end, 4, ['Parameters not whole bytes on IO0', 'Bad bytes'])
            return
        for i, value in enumerate(values):
            last = (i + 1) * 8
            byte_end = payload[last][0] if last < len(payload) else end
            self.put_ann(payload[i * 8][0], byte_end, 2, ['%02X' % value])
        text = 'cmd %02X %d' % (command, len(values)) + ''.join(' %02X' % v for v in values)
        self.put_ann(self.begin, end, 0, [text, 'cmd %02X' % command])

    def pixels(self, start, end, command, payload):
        if len(payload) % 4:
            self.put_ann(start, end, 4, ['%d pixel clocks, not whole pixels' % len(payload), 'Bad pixels'])
            return
        value = FNV_OFFSET
        for i in range(0, len(payload), 4):
            pixel = (payload[i][1] << 12) | (payload[i + 1][1] << 8) | (payload[i + 2][1] << 4) | payload[i + 3][1]
            for byte in (pixel & 0xFF, pixel >> 8):
                value = ((value ^ byte) * FNV_PRIME) & 0xFFFFFFFF
        count = len(payload) // 4
        if count:
            self.put_ann(payload[0][0], end, 3, ['%d pixels' % count])
        self.put_ann(self.begin, end, 0,
                     ['stream %02X %d %08X' % (command, count, value), 'stream %02X' % command])

    def decode(self):
        # Channel indices: cs, clk, io0..io3.
        self.wait({0: 'h'})
        while True:
            self.wait({0: 'f'})
            self.begin = self.samplenum
            self.reset()
            while True:
                pins = self.wait([{1: 'r'}, {0: 'r'}])
                if self.matched[1]:
                    break
                self.clocks.append((self.samplenum, pins[2] | pins[3] << 1 | pins[4] << 2 | pins[5] << 3))
            self.transaction(self.begin, self.samplenum)
