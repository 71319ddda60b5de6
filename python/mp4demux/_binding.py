"""ctypes view of include/mp4demux.h: the records with their exact layouts, the exports, the
library's location and the host callbacks that collect the library's messages.

Nothing here is public; the package's API is in __init__.py.
"""

import ctypes
import os
import platform
import struct
import sys

TICKS_PER_SECOND = 27_000_000

# mp4dmux_settings.extensions
EXT_TRACKS = 0x01
EXT_FRAGMENTS = 0x02
EXT_ALL = 0xFF

UNIT_INFO_ID = 0xD1000

# unit_info_struct.unit_flags
UNIT_SYNC = 0x01
UNIT_FIRST = 0x02
UNIT_LAST = 0x04
UNIT_INSERTED = 0x08
UNIT_CUT_SHORT = 0x10

# stream_info_struct.detail_flags
DETAIL_ENCRYPTED = 0x01
DETAIL_PCM_LITTLE_ENDIAN = 0x02
DETAIL_PCM_FLOAT = 0x04
DETAIL_TRACK_ENABLED = 0x08

_P = ctypes.c_void_p
_u8 = ctypes.c_uint8
_u16 = ctypes.c_uint16
_u32 = ctypes.c_uint32
_u64 = ctypes.c_uint64
_i32 = ctypes.c_int32
_i64 = ctypes.c_int64

POINTER_EXTRA = ctypes.sizeof(_P) - 4  # bytes a pointer adds beyond 32 bits


class Settings(ctypes.Structure):
    """mp4dmux_settings: natural alignment (116 bytes on 32-bit, 160 on 64-bit)."""

    _fields_ = [
        ("stream_mode", _i32),
        ("stream_seek", _P),
        ("stream_read", _P),
        ("stream_context", _P),
        ("use_file_callbacks", _i32),
        ("file_open", _P),
        ("file_open_w", _P),
        ("file_seek", _P),
        ("file_read", _P),
        ("file_close", _P),
        ("file_context", _P),
        ("file_size", _u64),
        ("stop_at_media_data", _u8),
        ("extensions", _u8),
        ("reserved", _u8 * 62),
    ]


class FileInfo(ctypes.Structure):
    """file_info_struct (96 bytes, packed)."""

    _pack_ = 1
    _fields_ = [
        ("num_streams", _i32),
        ("duration", ctypes.c_double),
        ("container_code", _i32),
        ("total_size", _u64),
        ("reserved", _u8 * 72),
    ]


class StreamInfo(ctypes.Structure):
    """stream_info_struct (80 bytes, packed)."""

    _pack_ = 1
    _fields_ = [
        ("stream_type", _i32),
        ("track_id", _u32),
        ("codec_fourcc", _u32),
        ("width", _u16),
        ("height", _u16),
        ("bits_per_sample", _u8),
        ("sample_rate", _u32),
        ("channels", _u8),
        ("frame_period", _u32),
        ("sample_count", _u64),
        ("duration", ctypes.c_double),
        ("timescale", _u32),
        ("language", ctypes.c_char * 4),
        ("config_size", _u32),
        ("detail_flags", _u8),
        ("profile", _u8),
        ("level", _u8),
        ("reserved0", _u8),
        ("avg_bitrate", _u32),
        ("presentation_start", _i64),
        ("reserved1", _u8 * 10),
    ]


class ParserSettings(ctypes.Structure):
    """mp4dmux_parser_settings (73 bytes, packed)."""

    _pack_ = 1
    _fields_ = [
        ("buffer_size", _u32),
        ("pull_mode", _u8),
        ("adts_headers", _u8),
        ("avc_start_codes", _u8),
        ("reserved0", _u8),
        ("reserved1", _u8),
        ("amr_file_header", _u8),
        ("reserved2", _u8 * 63),
    ]


class Bufstream(ctypes.Structure):
    """bufstream_struct: 14 pointer-sized words. In pull mode the library fills `info` with its
    pull routine and `owner` with its parser; the host only calls `info`."""

    _fields_ = [
        ("level", _P),
        ("request", _P),
        ("commit", _P),
        ("copy", _P),
        ("max_request", _P),
        ("info", _P),
        ("reserved6", _P),
        ("reserved7", _P),
        ("reserved8", _P),
        ("owner", _P),
        ("reserved10", _P),
        ("writer", ctypes.c_size_t),
        ("reserved12", _P),
        ("impl", _P),
    ]


class StreamSettings(ctypes.Structure):
    """mp4dmux_stream_settings (natural alignment)."""

    _fields_ = [("stream_number", _i32), ("info_bs", ctypes.POINTER(Bufstream))]


class UnitInfo(ctypes.Structure):
    """unit_info_struct (78 bytes on 32-bit, 82 on 64-bit, packed)."""

    _pack_ = 1
    _fields_ = [
        ("data", _P),
        ("length", _u32),
        ("flags", _u32),
        ("window_pos", _u64),
        ("chunk_pos", _u64),
        ("pts", _i64),
        ("bits_per_sample", _u8),
        ("channels", _u8),
        ("is_96k", _u8),
        ("sample_number", _u64),
        ("dts", _i64),
        ("sample_pos", _u64),
        ("sample_duration", _u32),
        ("unit_flags", _u8),
        ("reserved0", _u8),
        ("end_of_stream", _u8),
        ("pcm_length", _u32),
        ("reserved1", _u8 * 4),
    ]


class SeekInfo(ctypes.Structure):
    """seek_info_struct (49 bytes, packed)."""

    _pack_ = 1
    _fields_ = [
        ("parser_number", _i32),
        ("stream_number", _i32),
        ("sample_number", _u64),
        ("sync_display_index", _u32),
        ("sync_decode_index", _u32),
        ("sync_pts", _i64),
        ("target_display_index", _u32),
        ("target_decode_index", _u32),
        ("target_pts", _i64),
        ("seek_to_target", _u8),
    ]


class UnitRecord(ctypes.Structure):
    """mp4dmux_unit_record (56 bytes, packed): one whole unit of mp4DemuxReadUnits."""

    _pack_ = 1
    _fields_ = [
        ("offset", _u32),
        ("length", _u32),
        ("stream_number", _i32),
        ("sample_duration", _u32),
        ("sample_number", _u64),
        ("sample_pos", _u64),
        ("pts", _i64),
        ("dts", _i64),
        ("unit_flags", _u8),
        ("reserved", _u8 * 7),
    ]


# The sizes the header asserts. A record that differs would make every call read or write the
# wrong bytes, so the import fails instead.
RECORD_SIZES = {
    FileInfo: 96,
    StreamInfo: 80,
    ParserSettings: 73,
    SeekInfo: 49,
    UnitInfo: 78 + POINTER_EXTRA,
    Settings: 116 if POINTER_EXTRA == 0 else 160,
    Bufstream: 14 * ctypes.sizeof(_P),
    UnitRecord: 56,
}
for _record, _size in RECORD_SIZES.items():
    if ctypes.sizeof(_record) != _size:
        raise ImportError(
            "mp4demux: %s is %d bytes here, the library's is %d" % (_record.__name__, ctypes.sizeof(_record), _size)
        )


def _record_format(record, names):
    """A struct format that unpacks the named fields of a packed record, in the order given, with
    the offsets ctypes computed (so the format cannot drift from the checked layout)."""
    codes = {_u8: "B", _u16: "H", _u32: "I", _u64: "Q", _i32: "i", _i64: "q", _P: "I" if POINTER_EXTRA == 0 else "Q"}
    fields = dict((name, kind) for name, kind in record._fields_)
    placed = sorted((getattr(record, name).offset, name) for name in names)
    fmt, at = "<", 0
    order = []
    for offset, name in placed:
        if offset > at:
            fmt += "%dx" % (offset - at)
        fmt += codes[fields[name]]
        at = offset + ctypes.sizeof(fields[name])
        order.append(name)
    if ctypes.sizeof(record) > at:
        fmt += "%dx" % (ctypes.sizeof(record) - at)
    if order != list(names):
        raise ImportError("mp4demux: the unit fields must be named in record order")
    return struct.Struct(fmt)


# What the packet reader takes from each pulled unit, in record order.
UNIT_FIELDS = ("data", "length", "chunk_pos", "pts", "sample_number", "dts", "sample_pos", "sample_duration",
               "unit_flags", "end_of_stream")
UNIT_STRUCT = _record_format(UnitInfo, UNIT_FIELDS)

# What the batch reader takes from each record, in record order (all of it but the reserved bytes).
RECORD_FIELDS = ("offset", "length", "stream_number", "sample_duration", "sample_number", "sample_pos", "pts", "dts",
                 "unit_flags")
RECORD_STRUCT = _record_format(UnitRecord, RECORD_FIELDS)

# ---- the library ----------------------------------------------------------------------------------

_HERE = os.path.dirname(os.path.abspath(__file__))
_NAMES = ("libmp4demux.so.0", "libmp4demux.so")


def _candidates():
    """Where the library is looked for, in order: next to the package (a wheel puts it in the
    package folder; a CMake installation writes the path of the library it installed), then
    MP4DEMUX_LIBRARY, then the build tree of the repository this folder lies in."""
    for name in _NAMES:
        yield os.path.join(_HERE, name)
    try:
        from . import _installed  # written by the CMake installation

        yield os.path.normpath(os.path.join(_HERE, _installed.LIBRARY))
    except ImportError:
        pass
    env = os.environ.get("MP4DEMUX_LIBRARY")
    if env:
        yield env
    for name in _NAMES:
        yield os.path.normpath(os.path.join(_HERE, "..", "..", "build", "release", name))


def _load():
    tried = []
    for path in _candidates():
        tried.append(path)
        if os.path.isfile(path):
            return ctypes.CDLL(path), path
    raise ImportError(
        "mp4demux: libmp4demux.so not found; build it (cmake) or set MP4DEMUX_LIBRARY. Looked at: " + ", ".join(tried)
    )


lib, LIBRARY_PATH = _load()


def _export(name, restype, *argtypes):
    f = getattr(lib, name)
    f.restype = restype
    f.argtypes = list(argtypes)
    return f


_Inst = _P
GET_CALLBACK = ctypes.CFUNCTYPE(_P, ctypes.c_char_p)
mp4DemuxNew = _export("mp4DemuxNew", _P, GET_CALLBACK, _P, ctypes.POINTER(Settings))
mp4DemuxFree = _export("mp4DemuxFree", None, _Inst)
mp4DemuxOpen = _export("mp4DemuxOpen", ctypes.c_int, _Inst, _P, ctypes.c_char_p)
mp4DemuxClose = _export("mp4DemuxClose", None, _Inst)
mp4DemuxGetFileInfo = _export("mp4DemuxGetFileInfo", ctypes.c_int, _Inst, ctypes.POINTER(FileInfo))
mp4DemuxGetStreamInfo = _export("mp4DemuxGetStreamInfo", ctypes.c_int, _Inst, ctypes.POINTER(StreamInfo), _i32)
mp4DemuxNewParser = _export("mp4DemuxNewParser", ctypes.c_int, _Inst, ctypes.POINTER(ParserSettings))
mp4DemuxFreeParser = _export("mp4DemuxFreeParser", None, _Inst, _i32)
mp4DemuxAddStream = _export("mp4DemuxAddStream", ctypes.c_int, _Inst, _i32, ctypes.POINTER(StreamSettings))
mp4DemuxSeek = _export("mp4DemuxSeek", ctypes.c_int, _Inst, ctypes.POINTER(SeekInfo))
mp4DemuxGetStreamConfig = _export("mp4DemuxGetStreamConfig", _i32, _Inst, _i32, _P, _u32)

# Whole units of several streams per call (a library without it: the package pulls unit by unit).
try:
    mp4DemuxReadUnits = _export("mp4DemuxReadUnits", _i32, _Inst, _i32, _P, _u32, _P, _u32)
except AttributeError:
    mp4DemuxReadUnits = None

# The pull routine the library puts into a pull-mode bufstream. Declared without argument types:
# ctypes then passes the two byref() arguments and the three small ints as they are, which is the
# cheapest call it can make (this call is made once per unit).
PULL_ROUTINE = ctypes.CFUNCTYPE(ctypes.c_int)

# ---- messages -------------------------------------------------------------------------------------
#
# "err_printf_ex" and "wrn_printf_ex" are printf-style with C variable arguments, which a ctypes
# callback cannot declare. Failures (one per failing call) go to the C library's own sprintf, with
# the instance's message buffer as user data: exact text on every platform. The buffer is large
# enough for every message the library has: its texts are short and the longest argument is a
# file name, at most 32767 characters (three bytes each once converted from UTF-16).
#
# Warnings may come several per call, so they need a callback of our own. Where the calling
# convention passes variable integer and pointer arguments exactly as fixed ones (x86-64, x86 and
# ARM64 other than Apple's), the callback declares a few machine words after the format and takes
# from them what the format's conversions say; the library's warnings use only integer and string
# conversions. Elsewhere a warning is its format text, conversions left unfilled.

MESSAGE_BUFFER_SIZE = 1 << 18

_machine = platform.machine().lower()
if sys.platform != "darwin" and _machine in ("x86_64", "amd64", "aarch64", "arm64"):
    _WORD, _WORDS = _u64, 6
elif sys.platform != "darwin" and _machine in ("i386", "i486", "i586", "i686", "x86"):
    _WORD, _WORDS = _u32, 12
else:
    _WORD, _WORDS = None, 0
WARNINGS_FORMATTED = _WORD is not None and POINTER_EXTRA == (ctypes.sizeof(_WORD) - 4)

if WARNINGS_FORMATTED:
    PRINTF_CALLBACK = ctypes.CFUNCTYPE(None, _P, ctypes.c_char_p, *([_WORD] * _WORDS))
else:
    PRINTF_CALLBACK = ctypes.CFUNCTYPE(None, _P, ctypes.c_char_p)
MALLOC_CALLBACK = ctypes.CFUNCTYPE(_P, _P, ctypes.c_size_t)
FREE_CALLBACK = ctypes.CFUNCTYPE(None, _P, _P)


def format_message(fmt, words):
    """printf for the conversions the library's messages use (d i u x X c s p, with the length
    modifiers hh h l ll z j t), taking each argument from `words` (machine words as passed). A
    conversion it cannot fill is left as written."""
    out = []
    i, n = 0, len(fmt)
    word_bits = 64 if _WORD is _u64 else 32
    args = list(words)

    def take(bits):
        if bits > word_bits:  # a 64-bit value in two 32-bit words, low word first
            if len(args) < 2:
                return None
            low, high = args.pop(0), args.pop(0)
            return (high << 32) | low
        return args.pop(0) if args else None

    while i < n:
        c = fmt[i]
        if c != "%":
            out.append(c)
            i += 1
            continue
        start = i
        i += 1
        while i < n and fmt[i] in "-+ #0":
            i += 1
        while i < n and fmt[i].isdigit():
            i += 1
        if i < n and fmt[i] == ".":
            i += 1
            while i < n and fmt[i].isdigit():
                i += 1
        length = ""
        while i < n and fmt[i] in "hlzjt":
            length += fmt[i]
            i += 1
        if i >= n:
            out.append(fmt[start:])
            break
        conv = fmt[i]
        i += 1
        if conv == "%":
            out.append("%")
            continue
        if conv not in "diuxXcsp":
            out.append(fmt[start:i])
            continue
        bits = 64 if length in ("ll", "j") or (length in ("l", "z", "t") and word_bits == 64) else 32
        if conv in "sp":
            bits = word_bits
        value = take(bits)
        if value is None:
            out.append(fmt[start:i])
            continue
        if conv == "s":
            out.append(ctypes.string_at(value).decode("utf-8", "replace") if value else "(null)")
        elif conv == "p":
            out.append(hex(value))
        elif conv == "c":
            out.append(chr(value & 0xFF))
        else:
            width = 8 if length == "hh" else 16 if length == "h" else bits
            value &= (1 << width) - 1
            if conv in "di" and value >= 1 << (width - 1):
                value -= 1 << width
            out.append("%x" % value if conv == "x" else "%X" % value if conv == "X" else str(value))
    return "".join(out)


# The warnings of each instance, by the address of its message buffer (its user data).
_warning_sinks = {}


def _on_warning(user, fmt, *words):
    sink = _warning_sinks.get(user)
    if sink is None:
        return
    text = fmt.decode("utf-8", "replace") if fmt else ""
    sink.append(format_message(text, words) if WARNINGS_FORMATTED else text)


_warning_callback = PRINTF_CALLBACK(_on_warning)

try:
    _libc = ctypes.CDLL(None)
    _sprintf = ctypes.cast(_libc.sprintf, _P).value
except (OSError, AttributeError):  # no C library symbols in this process: errors come as warnings do
    _libc, _sprintf = None, None


def _on_error(user, fmt, *words):
    """Error callback where no sprintf is at hand: the text goes into the message buffer."""
    text = fmt.decode("utf-8", "replace") if fmt else ""
    text = format_message(text, words) if WARNINGS_FORMATTED else text
    data = text.encode("utf-8")[: MESSAGE_BUFFER_SIZE - 1] + b"\0"
    ctypes.memmove(user, data, len(data))


_error_callback = None if _sprintf else PRINTF_CALLBACK(_on_error)

# Test support: with counting on, new instances allocate through callbacks that count the blocks
# the library holds (the C library's malloc and free underneath).
_counting = False
_live_blocks = set()
if _libc is not None:
    _malloc = _libc.malloc
    _malloc.restype, _malloc.argtypes = _P, [ctypes.c_size_t]
    _free = _libc.free
    _free.restype, _free.argtypes = None, [_P]


def _on_malloc(user, size):
    p = _malloc(size)
    if p:
        _live_blocks.add(p)
    return p


def _on_free(user, p):
    if p:
        _live_blocks.discard(p)
        _free(p)


_malloc_callback = MALLOC_CALLBACK(_on_malloc)
_free_callback = FREE_CALLBACK(_on_free)


def count_allocations(on):
    """Instances made from now on allocate through counting callbacks (on) or the library's
    default (off)."""
    global _counting
    if on and _libc is None:
        raise RuntimeError("no C library allocator available")
    _counting = bool(on)


def live_blocks():
    """Blocks that counted instances have allocated and not released."""
    return len(_live_blocks)


def _lookup(name):
    if name == b"err_printf_ex":
        return _sprintf or ctypes.cast(_error_callback, _P).value
    if name == b"wrn_printf_ex":
        return ctypes.cast(_warning_callback, _P).value
    if _counting and name == b"malloc_ex":
        return ctypes.cast(_malloc_callback, _P).value
    if _counting and name == b"free_ex":
        return ctypes.cast(_free_callback, _P).value
    return None


get_callback = GET_CALLBACK(_lookup)


class Messages:
    """The message buffer of one instance (its user data) and the warnings it has received."""

    def __init__(self):
        self.buffer = ctypes.create_string_buffer(MESSAGE_BUFFER_SIZE)
        self.address = ctypes.addressof(self.buffer)
        self.warnings = []
        _warning_sinks[self.address] = self.warnings

    def clear_error(self):
        self.buffer[0] = b"\0"

    def error(self):
        """The last failure the library reported since clear_error(), or ""."""
        return self.buffer.value.decode("utf-8", "replace")

    def take_warnings(self):
        taken = self.warnings[:]
        del self.warnings[:]
        return taken

    def detach(self):
        _warning_sinks.pop(self.address, None)
