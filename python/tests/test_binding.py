"""The ctypes records against the public header's own layout assertions, and the formatting of the
library's warnings against the C library's printf."""

import ctypes
import os
import re

import pytest

from conftest import REPO

RECORDS = {
    "file_info_struct": "FileInfo",
    "stream_info_struct": "StreamInfo",
    "mp4dmux_parser_settings": "ParserSettings",
    "seek_info_struct": "SeekInfo",
    "unit_info_struct": "UnitInfo",
    "bufstream_struct": "Bufstream",
    "mp4dmux_stream_settings": "StreamSettings",
    "mp4dmux_settings": "Settings",
    "mp4dmux_unit_record": "UnitRecord",
}


def header_checks():
    """Every MP4DMUX_CHECK of include/mp4demux.h that applies to this pointer size, as
    (record, field or None for its size, expected value)."""
    pointer = ctypes.sizeof(ctypes.c_void_p)
    with open(os.path.join(REPO, "include", "mp4demux.h"), encoding="utf-8") as f:
        text = f.read()
    checks, active = [], True
    for line in text.splitlines():
        if line.startswith("#if UINTPTR_MAX == 0xFFFFFFFFu"):
            active = pointer == 4
        elif line.startswith("#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu"):
            active = pointer == 8
        elif line.startswith("#endif"):
            active = True
        m = re.match(r"MP4DMUX_CHECK\(\w+, (sizeof\((\w+)\)|offsetof\((\w+), (\w+)\)) == (.*)\);$", line)
        if not m or not active:
            continue
        expression = m.group(5).replace("MP4DMUX_PTR_EXTRA", str(pointer - 4)).replace("sizeof(void*)", str(pointer))
        assert re.fullmatch(r"[0-9 +*]+", expression), line
        value = eval(expression)  # digits, + and * only (checked above)
        if m.group(2):
            checks.append((m.group(2), None, value))
        else:
            checks.append((m.group(3), m.group(4), value))
    return checks


def test_every_record_has_the_headers_layout(mp4demux):
    from mp4demux import _binding as B

    checks = header_checks()
    assert len(checks) > 60, "the header's assertions were not found"
    seen = set()
    for record, field, value in checks:
        cls = getattr(B, RECORDS[record])
        seen.add(record)
        if field is None:
            assert ctypes.sizeof(cls) == value, record
        else:
            assert getattr(cls, field).offset == value, (record, field)
    assert seen == set(RECORDS)


def test_unit_struct_reads_the_fields_it_names(mp4demux):
    from mp4demux import _binding as B

    u = B.UnitInfo()
    for i, name in enumerate(B.UNIT_FIELDS):
        setattr(u, name, 1000 + i if name not in ("unit_flags", "end_of_stream") else 10 + i)
    assert B.UNIT_STRUCT.size == ctypes.sizeof(B.UnitInfo)
    assert B.UNIT_STRUCT.unpack_from(u) == tuple(
        1000 + i if name not in ("unit_flags", "end_of_stream") else 10 + i for i, name in enumerate(B.UNIT_FIELDS))


# (format, C arguments): the conversions the library's messages use, and a few around them.
FORMATS = [
    ("track %u skipped: codec '%s' not supported", (ctypes.c_uint(2), b"Opus")),
    ("stream %d: the file ends inside sample %llu (%llu of %u bytes); %llu samples are missing",
     (ctypes.c_int(1), ctypes.c_ulonglong(67), ctypes.c_ulonglong(17), ctypes.c_uint(93), ctypes.c_ulonglong(2**40))),
    ("%d %i %u", (ctypes.c_int(-5), ctypes.c_int(-2**31), ctypes.c_uint(2**32 - 1))),
    ("%x %X %c %%", (ctypes.c_uint(0xBEEF), ctypes.c_uint(0xCAFE), ctypes.c_int(ord("q")))),
    ("%lld %hd %hhu", (ctypes.c_longlong(-2**63), ctypes.c_int(70000), ctypes.c_int(300))),
    ("%s and %s", (b"", b"caf\xc3\xa9")),
    ("no conversion at all", ()),
]


@pytest.mark.parametrize("fmt,args", FORMATS)
def test_warning_text_is_what_printf_writes(mp4demux, fmt, args):
    from mp4demux import _binding as B

    if not B.WARNINGS_FORMATTED:
        pytest.skip("this platform's warnings are given as their format text")
    libc = ctypes.CDLL(None)
    out = ctypes.create_string_buffer(512)
    libc.snprintf(out, 512, fmt.encode(), *args)
    # The words a callee sees for these arguments: each in one machine word.
    keep = []
    words = []
    for a in args:
        if isinstance(a, bytes):
            buf = ctypes.create_string_buffer(a)
            keep.append(buf)
            words.append(ctypes.addressof(buf))
        else:
            v = a.value
            bits = 8 * ctypes.sizeof(a)
            words.append(v & (2**bits - 1) if bits <= 32 else v & (2**64 - 1))
    assert B.format_message(fmt, words) == out.value.decode("utf-8")


def test_a_conversion_without_argument_is_left_as_written(mp4demux):
    from mp4demux import _binding as B

    assert B.format_message("a %d b %f c %s", [7]) == "a 7 b %f c %s"
