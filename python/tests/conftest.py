"""Shared by the package's tests: where the repository's test data lies and readers of the ffprobe
listings committed next to each file (tests/data/README.md describes them).

The package under test is the one in this source folder (python/mp4demux) unless
MP4DEMUX_TEST_INSTALLED is set, in which case the one Python finds is used; the library is found
as the package finds it (MP4DEMUX_LIBRARY, or the build tree).
"""

import glob
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(HERE)
REPO = os.path.dirname(PACKAGE_ROOT)
DATA = os.path.join(REPO, "tests", "data")

if not os.environ.get("MP4DEMUX_TEST_INSTALLED"):
    sys.path.insert(0, PACKAGE_ROOT)

TICKS = 27_000_000


def data_path(name):
    return os.path.join(DATA, name)


def ticks(units, timescale):
    """Track units to 27 MHz ticks as the library converts them (exact, truncated)."""
    return units * TICKS // timescale


class ProbePacket:
    __slots__ = ("stream", "pts", "dts", "duration", "size", "pos", "key", "discard")

    def __init__(self, row):
        def num(text):
            return None if text in ("", "N/A") else int(text)

        self.stream = int(row[0])
        self.pts, self.dts, self.duration = num(row[1]), num(row[2]), num(row[3])
        self.size = int(row[4])
        self.pos = num(row[5])
        self.key = "K" in row[6]
        self.discard = "D" in row[6]


def read_packets(name, suffix=".packets.csv"):
    """ffprobe's packet rows of a data file (edit lists ignored), in its listing order."""
    rows = []
    with open(data_path(name) + suffix, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if line:
                rows.append(ProbePacket(line.split(",")))
    return rows


class ProbeStream(dict):
    """One [STREAM] section: its key=value lines, plus the decoder configuration (extradata)."""

    extradata = b""

    def number(self, key):
        """The field as a number; None where ffprobe wrote N/A or nothing."""
        value = self.get(key, "N/A")
        if value == "N/A":
            return None
        return float(value) if "." in value else int(value)

    @property
    def track_id(self):
        return int(self["id"], 16)

    @property
    def timescale(self):
        return int(self["time_base"].split("/")[1])


def _hex_dump_line(line):
    # "00000000: 0164 000b ffe1 0019 6764 000b acd9 4284  .d......gd....B."
    groups = line[10:50].split()
    return bytes.fromhex("".join(groups))


def read_streams(name):
    """The [STREAM] sections of "<name>.streams.txt" in index order, and the [FORMAT] section."""
    streams, fmt = [], {}
    current, dump = None, None
    with open(data_path(name) + ".streams.txt", encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if dump is not None:
                if line:
                    dump.append(_hex_dump_line(line))
                    continue
                current.extradata = b"".join(dump)
                dump = None
                continue
            if line == "[STREAM]":
                current = ProbeStream()
            elif line == "[/STREAM]":
                streams.append(current)
                current = None
            elif line == "[FORMAT]":
                current = fmt
            elif line == "[/FORMAT]":
                current = None
            elif current is not None and "=" in line:
                key, value = line.split("=", 1)
                if key == "extradata" and isinstance(current, ProbeStream):
                    dump = []
                else:
                    current[key] = value
    return streams, fmt


def probe_stream_of(streams, track_id):
    for s in streams:
        if s.track_id == track_id:
            return s
    return None


def real_files():
    """Every media file with an ffprobe packet listing: the top level, split/ parts, ext/ and
    frag/ (the caller decides which must open)."""
    names = []
    for folder in ("", "split", "ext", "frag"):
        for listing in sorted(glob.glob(os.path.join(DATA, folder, "*.packets.csv"))):
            names.append(os.path.relpath(listing, DATA)[: -len(".packets.csv")])
    return names


@pytest.fixture
def mp4demux():
    import mp4demux as module

    return module


def annexb_units(stream):
    """The NAL units of an Annex B byte stream without their start codes (3 or 4 bytes; the zero
    byte in front of a 3-byte start code belongs to no unit, ISO/IEC 14496-10 B.2)."""
    starts = []
    i, n = 0, len(stream)
    while True:
        i = stream.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i + 3)
        i += 3
    units = []
    for k, start in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else n
        while k + 1 < len(starts) and end > start and stream[end - 1] == 0:
            end -= 1
        units.append(stream[start:end])
    return units


def length_prefixed_units(sample, length_size):
    """The NAL units of a sample as stored ('avcC'/'hvcC' length fields of length_size bytes)."""
    units, i = [], 0
    while i + length_size <= len(sample):
        n = int.from_bytes(sample[i : i + length_size], "big")
        i += length_size
        units.append(sample[i : i + n])
        i += n
    assert i == len(sample), "a NAL length runs past the sample"
    return units


# ---- a small MP4 writer for fixtures the committed files do not have ----------------------------

def box(kind, *parts):
    payload = b"".join(parts)
    return (8 + len(payload)).to_bytes(4, "big") + kind + payload


def full_box(kind, version, flags, *parts):
    return box(kind, bytes([version]) + flags.to_bytes(3, "big"), *parts)


def u32(*values):
    return b"".join(v.to_bytes(4, "big") for v in values)


def _descriptor(tag, payload):
    return bytes([tag, len(payload)]) + payload  # sizes below 128: one length byte


def aac_file(samples):
    """An MP4 file of one AAC-LC track (44.1 kHz mono, 1024 frames per sample) whose samples
    are the given byte strings, all in one chunk; the samples start at the returned offset."""
    matrix = u32(0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)
    n = len(samples)
    duration = n * 1024
    esds = full_box(b"esds", 0, 0, _descriptor(3, b"\x00\x01\x00" + _descriptor(
        4, b"\x40\x15" + b"\x00\x00\x00" + u32(128000, 128000) + _descriptor(5, b"\x12\x08")) + _descriptor(6, b"\x02")))
    mp4a = box(b"mp4a", b"\0" * 6, b"\x00\x01", b"\0" * 8, b"\x00\x01\x00\x10", b"\0" * 4,
               (44100 << 16).to_bytes(4, "big"), esds)

    def movie(chunk_offset):
        stbl = box(b"stbl",
                   full_box(b"stsd", 0, 0, u32(1), mp4a),
                   full_box(b"stts", 0, 0, u32(1, n, 1024)),
                   full_box(b"stsc", 0, 0, u32(1, 1, n, 1)),
                   full_box(b"stsz", 0, 0, u32(0, n), *(u32(len(s)) for s in samples)),
                   full_box(b"stco", 0, 0, u32(1, chunk_offset)))
        minf = box(b"minf", full_box(b"smhd", 0, 0, b"\0" * 4),
                   box(b"dinf", full_box(b"dref", 0, 0, u32(1), full_box(b"url ", 0, 1))), stbl)
        mdia = box(b"mdia", full_box(b"mdhd", 0, 0, u32(0, 0, 44100, duration), b"\x55\xc4\x00\x00"),
                   full_box(b"hdlr", 0, 0, u32(0), b"soun", b"\0" * 12, b"\0"), minf)
        tkhd = full_box(b"tkhd", 0, 3, u32(0, 0, 1, 0, duration * 1000 // 44100), b"\0" * 8,
                        b"\0\0\0\0\x01\x00\0\0", matrix, u32(0, 0))
        mvhd = full_box(b"mvhd", 0, 0, u32(0, 0, 1000, duration * 1000 // 44100, 0x10000), b"\x01\x00", b"\0" * 10,
                        matrix, b"\0" * 24, u32(2))
        return box(b"moov", mvhd, box(b"trak", tkhd, mdia))

    ftyp = box(b"ftyp", b"isom", u32(512), b"isommp41")
    head = len(ftyp) + len(movie(0)) + 8
    return ftyp + movie(head) + box(b"mdat", *samples), head
