"""What the stack analysis reads from a linked image: its sections, symbols and
memory contents (ELF32, little-endian ARM), the object file of every function
(from the linker map) and the frame sizes GCC wrote beside those objects
(-fcallgraph-info=su)."""

import bisect
import os
import re
import struct
from dataclasses import dataclass, field

from disassembly import split_top_level

PT_LOAD = 1
PF_X = 0x1
SHT_SYMTAB = 2
SHT_NOBITS = 8
SHF_WRITE = 0x1
SHF_ALLOC = 0x2
SHF_EXECINSTR = 0x4
STT_OBJECT = 1
STT_FUNC = 2
SHN_ABS = 0xFFF1


class ImageError(Exception):
    """The image or its side files cannot be read as the analysis needs them."""


@dataclass
class Section:
    name: str
    addr: int
    size: int
    flags: int
    data: bytes  # empty for NOBITS sections

    in_code_segment: bool = False  # loaded with the code, into flash

    @property
    def writable(self):
        # .init_array and its like are marked writable, but flash they are.
        return bool(self.flags & SHF_WRITE) and not self.in_code_segment

    def contains(self, addr):
        return self.addr <= addr < self.addr + self.size


@dataclass
class Function:
    name: str
    addr: int  # without the Thumb bit
    size: int
    frame: int | None = None  # bytes, from GCC's call-graph info
    frame_note: str = ""  # "dynamic" or "dynamic,bounded" when GCC says so
    object_path: str = ""
    aliases: list = field(default_factory=list)  # other symbols at the same address
    signature: str = ""  # as GCC names it in the call-graph info, "void f(u8)"


@dataclass
class DataObject:
    """A span of memory that pointers stay inside: a symbol of its own, or the
    rest of a section that no symbol covers."""
    name: str
    addr: int
    size: int
    section: Section

    @property
    def writable(self):
        return self.section.writable


@dataclass
class Image:
    path: str
    sections: list = field(default_factory=list)
    functions: dict = field(default_factory=dict)  # addr -> Function
    objects: list = field(default_factory=list)  # DataObject, sorted by addr
    absolutes: dict = field(default_factory=dict)  # linker-script symbols
    _object_starts: list = field(default_factory=list)

    def section_at(self, addr):
        for section in self.sections:
            if section.flags & SHF_ALLOC and section.contains(addr):
                return section
        return None

    def word(self, addr):
        """The initial 32-bit word at addr, or None where the image has no bytes."""
        section = self.section_at(addr)
        if section is None or not section.data or addr + 4 > section.addr + section.size:
            return None
        return struct.unpack_from("<I", section.data, addr - section.addr)[0]

    def is_read_only(self, addr):
        section = self.section_at(addr)
        return section is not None and not section.writable

    def function_at(self, value):
        """The function a Thumb code pointer value points at, if any."""
        if value & 1:
            return self.functions.get(value & ~1)
        return None

    def object_at(self, addr):
        index = bisect.bisect_right(self._object_starts, addr) - 1
        if index >= 0:
            candidate = self.objects[index]
            if candidate.addr <= addr < candidate.addr + max(candidate.size, 1):
                return candidate
        return None


def _string(table, offset):
    end = table.index(b"\0", offset)
    return table[offset:end].decode()


def read_image(path):
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as error:
        raise ImageError(f"{path}: {error.strerror}") from error
    if raw[:4] != b"\x7fELF" or raw[4] != 1 or raw[5] != 1:
        raise ImageError(f"{path}: not a 32-bit little-endian ELF file")
    (shoff,) = struct.unpack_from("<I", raw, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", raw, 0x2E)
    headers = [struct.unpack_from("<IIIIIIIIII", raw, shoff + i * shentsize) for i in range(shnum)]
    names = raw[headers[shstrndx][4]:headers[shstrndx][4] + headers[shstrndx][5]]

    (phoff,) = struct.unpack_from("<I", raw, 0x1C)
    phentsize, phnum = struct.unpack_from("<HH", raw, 0x2A)
    code_segments = []
    for i in range(phnum):
        kind, _, vaddr, _, _, memsz, flags, _ = struct.unpack_from("<IIIIIIII", raw, phoff + i * phentsize)
        if kind == PT_LOAD and flags & PF_X:
            code_segments.append((vaddr, vaddr + memsz))

    image = Image(path)
    for name_off, kind, flags, addr, offset, size, *_ in headers:
        data = b"" if kind == SHT_NOBITS else raw[offset:offset + size]
        section = Section(_string(names, name_off), addr, size, flags, data)
        section.in_code_segment = bool(flags & SHF_ALLOC) and any(lo <= addr < hi for lo, hi in code_segments)
        image.sections.append(section)

    symbols = []
    for index, (_, kind, _, _, offset, size, link, _, _, entsize) in enumerate(headers):
        if kind != SHT_SYMTAB:
            continue
        strings = raw[headers[link][4]:headers[link][4] + headers[link][5]]
        for pos in range(offset, offset + size, entsize):
            name_off, value, sym_size, info, _, shndx = struct.unpack_from("<IIIBBH", raw, pos)
            symbols.append((_string(strings, name_off), value, sym_size, info & 0xF, shndx))

    for name, value, size, kind, shndx in symbols:
        if shndx == SHN_ABS and name:
            image.absolutes[name] = value
        elif kind == STT_FUNC and value & 1:
            function = image.functions.setdefault(value & ~1, Function(name, value & ~1, size))
            if name != function.name:
                function.aliases.append(name)
            function.size = max(function.size, size)
    _size_unsized_functions(image)
    _collect_objects(image, symbols)
    return image


def _size_unsized_functions(image):
    """Start files define some functions without a size: they reach up to the
    next function or the end of their section."""
    starts = sorted(image.functions)
    for index, addr in enumerate(starts):
        function = image.functions[addr]
        if function.size:
            continue
        section = image.section_at(addr)
        end = section.addr + section.size if section else addr
        if index + 1 < len(starts):
            end = min(end, starts[index + 1])
        function.size = end - addr


def _collect_objects(image, symbols):
    """Data objects: sized OBJECT symbols in allocated, non-code sections; the
    spans between them become one object each. Code is no object: an address
    in it is a plain constant, and a load from it reads the image."""
    named = {}
    for name, value, size, kind, shndx in symbols:
        if kind == STT_OBJECT and size and 0 < shndx < len(image.sections):
            section = image.sections[shndx]
            if section.flags & SHF_ALLOC and not section.flags & SHF_EXECINSTR:
                named.setdefault(value, DataObject(name, value, size, section))
    objects = sorted(named.values(), key=lambda o: o.addr)
    for section in image.sections:
        if not section.flags & SHF_ALLOC or section.flags & SHF_EXECINSTR or section.size == 0:
            continue
        cursor = section.addr
        inside = [o for o in objects if o.section is section]
        for obj in inside + [None]:
            end = obj.addr if obj else section.addr + section.size
            if end > cursor:
                objects.append(DataObject(f"{section.name}+0x{cursor - section.addr:x}", cursor, end - cursor, section))
            if obj:
                cursor = max(cursor, obj.addr + obj.size)
    image.objects = sorted(objects, key=lambda o: o.addr)
    image._object_starts = [o.addr for o in image.objects]


_MAP_SECTION = re.compile(r"^ (\.text\S*)\s*$")
_MAP_PLACED = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
_MAP_ONE_LINE = re.compile(r"^ (\.text\S*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")


def code_origins(map_path):
    """(start, end, object path) of every code input section the linker placed."""
    try:
        with open(map_path) as f:
            lines = f.read().splitlines()
    except OSError as error:
        raise ImageError(f"{map_path}: {error.strerror}") from error
    origins = []
    pending = None
    for line in lines:
        m = _MAP_ONE_LINE.match(line)
        if m:
            pending = None
            start, size = int(m.group(2), 16), int(m.group(3), 16)
            if size:
                origins.append((start, start + size, m.group(4).strip()))
            continue
        m = _MAP_SECTION.match(line)
        if m:
            pending = m.group(1)
            continue
        m = _MAP_PLACED.match(line)
        if pending and m:
            start, size = int(m.group(1), 16), int(m.group(2), 16)
            if size and not m.group(3).startswith("0x"):
                origins.append((start, start + size, m.group(3).strip()))
        pending = None
    return origins


_CI_NODE = re.compile(r'^node: \{ title: "([^"]+)" label: "(.*)" \}$')
_CI_FRAME = re.compile(r"\\n(\d+) bytes \(([a-z,]+)\)$")


def read_call_graph_info(ci_path):
    """{assembler name: (frame bytes, qualifier, signature)} from one .ci file."""
    frames = {}
    with open(ci_path) as f:
        for line in f:
            m = _CI_NODE.match(line.strip())
            if not m:
                continue
            frame = _CI_FRAME.search(m.group(2))
            if frame:
                # Local functions carry their file as a prefix: "file.cpp:_ZL3fooi".
                name = m.group(1).rsplit(":", 1)[-1]
                frames[name] = (int(frame.group(1)), frame.group(2), m.group(2).split("\\n")[0])
    return frames


def is_library_object(path, build_root):
    """Archive members and objects from outside the build tree come with the
    toolchain (newlib, libgcc, the C++ runtime, start files)."""
    if "(" in path and path.endswith(")"):
        return True
    absolute = os.path.normpath(os.path.join(build_root, path))
    return not absolute.startswith(os.path.normpath(build_root) + os.sep)


def attach_frames(image, map_path, build_root):
    """Gives every firmware function its frame from the .ci file beside its
    object; library functions keep frame None (the caller estimates them)."""
    origins = code_origins(map_path)
    ci_cache = {}
    for function in image.functions.values():
        origin = next((o for o in origins if o[0] <= function.addr < o[1]), None)
        if origin is None:
            continue
        function.object_path = origin[2]
        if is_library_object(origin[2], build_root):
            continue
        obj = os.path.normpath(os.path.join(build_root, origin[2]))
        ci_path = os.path.splitext(obj)[0] + ".ci"
        if ci_path not in ci_cache:
            if not os.path.exists(ci_path):
                raise ImageError(f"{ci_path}: missing; build {origin[2]} with -fcallgraph-info=su")
            ci_cache[ci_path] = read_call_graph_info(ci_path)
        frames = ci_cache[ci_path]
        entry = next((frames[n] for n in [function.name] + function.aliases if n in frames), None)
        if entry is None:
            raise ImageError(f"{ci_path}: no frame size for {function.name}")
        function.frame, qualifier, function.signature = entry
        if qualifier != "static":
            function.frame_note = qualifier


# Parameter types that take one core register; anything else not a pointer,
# a reference or a 64-bit type may be a structure passed by value.
_WORD_TYPES = {
    "bool", "char", "signed char", "unsigned char", "short", "unsigned short", "short int",
    "short unsigned int", "int", "unsigned", "unsigned int", "long", "unsigned long", "long int",
    "long unsigned int", "u8", "u16", "u32", "int8", "int16", "int32", "uint8", "uint16", "uint32",
    "uint8_t", "uint16_t", "uint32_t", "int8_t", "int16_t", "int32_t", "size_t", "BYTE", "WORD",
    "DWORD", "UINT", "TCHAR", "WCHAR", "LBA_t", "FSIZE_t", "TCOLOR", "FRESULT", "DRESULT", "DSTATUS",
    "SD_Error", "FlagStatus", "ITStatus", "FunctionalState", "BitAction", "DISPLAY_INTERFACE_ENUM",
}
_DOUBLE_WORD_TYPES = {"long long", "unsigned long long", "long long int", "long long unsigned int",
                      "u64", "uint64", "int64", "uint64_t", "int64_t", "double", "QWORD"}


def parse_signature(signature):
    """(argument words or None when unknown, returns nothing) of a GCC label
    such as "void {anonymous}::configure(GPIO_TypeDef*, uint16_t)"."""
    if not signature.endswith(")"):
        return None, False
    depth, start = 0, None
    for index in range(len(signature) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(signature[index], 0)
        if depth == 0:
            start = index
            break
    if start is None:
        return None, False
    head, params = signature[:start], signature[start + 1:-1]
    name = head.split(" ")[-1]
    returns_nothing = head.startswith("void ") and "(" not in head and "*" not in head
    words = 1 if "::" in name and not name.startswith("{anonymous}::") else 0  # this
    for param in split_top_level(params, "(<[", ")>]"):
        kind = param.replace("const ", "").replace("volatile ", "").strip()
        if kind == "...":
            return None, returns_nothing
        if kind == "void":
            continue
        if kind.endswith(("*", "&")) or "(*)" in kind:
            words += 1
        elif kind in _DOUBLE_WORD_TYPES:
            words += 3  # two registers, aligned to an even one
        elif kind in _WORD_TYPES:
            words += 1
        else:
            return None, returns_nothing
    return words, returns_nothing
