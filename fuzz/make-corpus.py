#!/usr/bin/env python3
"""Makes the seed corpus of the fuzz targets (fuzz/corpus/<target>/) from the media files of
tests/data. Each seed is the target's payload followed by the control bytes the target takes from
the end of its input (see the comment at the top of each fuzz_<target>.cpp):

  api          whole files + 20 control bytes (plain push, pull mode, conversions, seek, split lists, stream mode)
  conversions  whole files + 8 control bytes (16384-byte windows; 100- and 1-byte windows; 100-byte
               windows with a seek)
  boxes        the moov box of each file + 1 control byte (options 0 and 3)
  index        the moov box of each file + 1 control byte
  esparse      'esds' and 'avcC' payloads, the sequence parameter sets (with a start code) and the
               MPEG-4 Visual decoder-specific information found in the files + 1 control byte

Running it again rewrites the same files. Usage: fuzz/make-corpus.py
"""
import pathlib
import struct

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "data"
CORPUS = ROOT / "fuzz" / "corpus"

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts", b"dinf", b"udta"}


def media_files():
    files = []
    for pattern in ("*.mp4", "*.mov", "*.3gp", "*.m4a"):
        files.extend(sorted(DATA.glob(pattern)))
    return files


def boxes(data, start, end):
    """(type, payload start, box end) of the boxes between start and end."""
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            header = 16
        elif size == 0:
            size = end - pos
        if size < header or pos + size > end:
            return
        yield kind, pos + header, pos + size
        pos += size


def find_box(data, kind):
    for k, start, end in boxes(data, 0, len(data)):
        if k == kind:
            return data[start - 8:end]
    return None


def find_all(data, kind):
    """Every box of this type anywhere, found by its type code (the sample entries are not walked)."""
    out = []
    pos = data.find(kind)
    while pos >= 4:
        size = struct.unpack(">I", data[pos - 4:pos])[0]
        if 8 <= size <= len(data) - (pos - 4):
            out.append(data[pos + 4:pos - 4 + size])
        pos = data.find(kind, pos + 1)
    return out


def avcc_parameter_sets(payload):
    """The sequence parameter sets of an avcC payload, each with a 4-byte start code."""
    sets = []
    if len(payload) < 6:
        return sets
    count = payload[5] & 0x1F
    pos = 6
    for _ in range(count):
        if pos + 2 > len(payload):
            break
        n = struct.unpack(">H", payload[pos:pos + 2])[0]
        sets.append(b"\x00\x00\x00\x01" + payload[pos + 2:pos + 2 + n])
        pos += 2 + n
    return sets


def descriptor_length(data, pos):
    value = 0
    for _ in range(4):
        if pos >= len(data):
            break
        b = data[pos]
        pos += 1
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            break
    return value, pos


def esds_decoder_specific_info(payload):
    """DecoderSpecificInfo of an esds payload (after version and flags), or None."""
    pos = 4
    if pos >= len(payload) or payload[pos] != 3:
        return None
    _, pos = descriptor_length(payload, pos + 1)
    flags = payload[pos + 2] if pos + 2 < len(payload) else 0
    pos += 3
    if flags & 0x80:
        pos += 2
    if flags & 0x40 and pos < len(payload):
        pos += 1 + payload[pos]
    if flags & 0x20:
        pos += 2
    if pos >= len(payload) or payload[pos] != 4:
        return None
    _, pos = descriptor_length(payload, pos + 1)
    pos += 13
    if pos >= len(payload) or payload[pos] != 5:
        return None
    n, pos = descriptor_length(payload, pos + 1)
    return payload[pos:pos + n]


def api_control(**fields):
    c = bytearray(20)
    c[6] = 0x30   # push budget 64 + 16 * 48
    c[7] = 0xFF   # every stream
    c[10] = 0x7F  # no seek
    c[11] = 0x7F  # no sleep
    for k, v in fields.items():
        c[int(k[1:])] = v
    return bytes(c)


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def main():
    for target in ("api", "boxes", "index", "esparse", "conversions"):
        folder = CORPUS / target
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.iterdir():
            old.unlink()
    for path in media_files():
        data = path.read_bytes()
        stem = path.name.replace(".", "_")
        write("api", stem + "-push", data + api_control())
        write("api", stem + "-pull", data + api_control(c0=0x18))
        write("api", stem + "-convert-seek", data + api_control(c0=0x07, c8=5, c10=3))
        write("conversions", stem + "-16k", data + bytes([0, 0, 0, 0, 0, 0, 0x80, 0]))
        write("conversions", stem + "-100-1", data + bytes([0x0B, 0, 0, 0, 0, 0, 0x80, 0]))
        write("conversions", stem + "-100-seek", data + bytes([0x1B, 0, 0, 5, 0, 0, 3, 0]))
        moov = find_box(data, b"moov")
        if moov is not None:
            write("boxes", stem + "-moov-0", moov + b"\x00")
            write("boxes", stem + "-moov-3", moov + b"\x03")
            write("index", stem + "-moov", moov + b"\x01")
            for i, esds in enumerate(find_all(moov, b"esds")):
                write("esparse", f"{stem}-esds{i}", esds + b"\x00")
                dsi = esds_decoder_specific_info(esds)
                if dsi:
                    write("esparse", f"{stem}-dsi{i}", dsi + b"\x00")
            for i, avcc in enumerate(find_all(moov, b"avcC")):
                write("esparse", f"{stem}-avcC{i}", avcc + b"\x08")
                for j, sps in enumerate(avcc_parameter_sets(avcc)):
                    write("esparse", f"{stem}-sps{i}-{j}", sps + b"\x08")
    # Split list of two parts, the smallest file with two tracks.
    data = (DATA / "h264_aac.mp4").read_bytes()
    write("api", "h264_aac_mp4-split", data + api_control(c13=0x08))
    write("api", "h264_aac_mp4-split16", data + api_control(c13=0x08, c15=0x40))
    # Stream mode: every open fails.
    write("api", "amr_nb_3gp-stream-mode", (DATA / "amr_nb.3gp").read_bytes() + api_control(c15=0x80))


if __name__ == "__main__":
    main()
