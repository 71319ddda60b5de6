"""Names of the library's stream types: the kind of stream and the codec as ffprobe names it."""

# stream_type: (kind, codec). Codes below 33 are video, 33 to 64 audio, 65 and above timed text.
_TYPES = {
    1: "mpeg4",
    2: "h263",
    3: "h264",
    4: "h264",
    5: "avd1",
    6: "jpeg2000",
    7: "mpeg2video",
    8: "hevc",
    9: "av1",
    10: "vp9",
    11: "vp8",
    12: "mjpeg",
    13: "png",
    14: "prores",
    33: "aac",
    34: "amr_nb",
    35: "mp3",
    36: "pcm_s16be",
    37: "ac3",
    38: "eac3",
    39: "opus",
    40: "flac",
    41: "alac",
    42: "pcm",
    43: "g711",
    65: "mov_text",
    66: "webvtt",
    67: "ttml",
}

_LITTLE_ENDIAN = 0x02
_FLOAT = 0x04


def stream_kind(stream_type):
    if stream_type < 33:
        return "video"
    if stream_type < 65:
        return "audio"
    return "subtitle"


def fourcc_text(code):
    """The four characters of a sample entry code (first character in the high byte)."""
    if not code:
        return ""
    return bytes((code >> s) & 0xFF for s in (24, 16, 8, 0)).decode("latin-1")


def _pcm(fourcc, flags, bits):
    if fourcc == "alaw":
        return "pcm_alaw"
    if fourcc == "ulaw":
        return "pcm_mulaw"
    if fourcc == "raw " and bits <= 8:
        return "pcm_u8"
    if bits == 8:
        return "pcm_s8"
    if flags & _FLOAT:
        kind = "f"
    else:
        kind = "s"
    little = bool(flags & _LITTLE_ENDIAN) or fourcc == "sowt"
    return "pcm_%s%d%s" % (kind, bits or 16, "le" if little else "be")


def codec_name(stream_type, fourcc_code, flags, bits, sample_rate):
    fourcc = fourcc_text(fourcc_code)
    name = _TYPES.get(stream_type)
    if stream_type == 34:
        # AMR: the narrow-band entry 'samr' (8 kHz), the wide-band 'sawb' (16 kHz).
        wide = fourcc == "sawb" or (not fourcc and sample_rate == 16000)
        return "amr_wb" if wide else "amr_nb"
    if stream_type == 36:
        # 'twos': signed big-endian at any width
        if bits == 8:
            return "pcm_s8"
        return "pcm_s%dbe" % (bits or 16)
    if stream_type in (42, 43):
        return _pcm(fourcc, flags, bits)
    if name is None:
        return fourcc.strip().lower() or "unknown"
    return name
