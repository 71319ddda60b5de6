"""Every real file of tests/data (the top level, split/ parts and ext/) against ffprobe's listings:
the catalogue, and every packet of every stream (size, position, key flag, sample number, decode
time exact in 27 MHz ticks, presentation time as the library counts it, duration) with the bytes
as stored in the file. frag/ is left to the library's own tests until it reads fragments."""

import os

import pytest

from conftest import data_path, probe_stream_of, read_packets, read_streams, real_files, ticks

FILES = [n for n in real_files() if not n.startswith("frag/")]

# Files the library refuses, each with its reason (the last message before "Unknown file type").
REFUSED = {
    "ext/h264_aac_cenc.mp4": "no track of the file can be read",
    "ext/ima4_only.mov": "no track of the file can be read",
}

# ffprobe 5.1 names some codecs and kinds otherwise than the library's stream types do:
# MPEG-1 video in 'mp4v' has the library's MPEG-2 stream type; TTML is a "data" stream there.
CODEC_ALIASES = {("mpeg1video", "mpeg2video"), ("unknown", "ttml")}
KIND_ALIASES = {("data", "subtitle")}

# Codecs whose ffmpeg extradata is the record as the file stores it. For the others ffmpeg
# rebuilds it (OpusHead from 'dOps', STREAMINFO from 'dfLa', the whole 'alac' box, the MPEG-2
# sequence header from the first picture, the tx3g entry fields) or keeps none (AC-3, VP9, AMR).
STORED_CONFIG = {"h264", "hevc", "aac", "mpeg4", "av1"}

# ISO 639-2: ffprobe gives the bibliographic codes where they differ, the library the
# terminology ones.
BIBLIOGRAPHIC = {"ger": "deu", "fre": "fra", "dut": "nld", "gre": "ell", "ice": "isl", "chi": "zho", "cze": "ces"}

# Where the library's catalogue and ffprobe differ for a known reason in the library, by (file,
# stream index, field): the test expects the difference, so a fix shows up as a failure here.
KNOWN_DIFFERENCES = {
    # The sample entry says two channels; the MP3 frames are mono (ffmpeg reads the frames).
    ("mp3_22k.mp4", 0, "channels"): (2, 1),
}


def open_or_refusal(mp4demux, name, **kw):
    path = data_path(name)
    if name in REFUSED:
        with pytest.raises(mp4demux.Error) as e:
            mp4demux.open(path, **kw)
        assert e.value.message == "Unknown file type"
        assert e.value.reasons[-1] == REFUSED[name]
        return None
    return mp4demux.open(path, **kw)


def expect_field(name, index, field, got, want):
    known = KNOWN_DIFFERENCES.get((name, index, field))
    if known is not None:
        assert (got, want) == known, "the known difference changed: %s" % (known,)
    else:
        assert got == want, field


@pytest.mark.parametrize("name", FILES)
def test_catalogue_matches_ffprobe(mp4demux, name):
    f = open_or_refusal(mp4demux, name)
    if f is None:
        return
    with f:
        probe, fmt = read_streams(name)
        assert f.size == os.path.getsize(data_path(name)) == int(fmt["size"])
        assert f.fragmented is False  # none of these has a 'moof'
        assert f.streams, "a file that opens has streams"
        for s in f.streams:
            p = probe_stream_of(probe, s.track_id)
            assert p is not None, "stream %d: no track %d in ffprobe's listing" % (s.index, s.track_id)
            assert s.codec == p["codec_name"] or (p["codec_name"], s.codec) in CODEC_ALIASES
            assert s.type == p["codec_type"] or (p["codec_type"], s.type) in KIND_ALIASES
            assert s.fourcc == p["codec_tag_string"]
            assert s.timescale == p.timescale
            if p.number("nb_frames") is not None and not s.codec.startswith("pcm_"):
                assert s.sample_count == p.number("nb_frames")
            language = p.get("TAG:language", "und")
            assert s.language == BIBLIOGRAPHIC.get(language, language)
            if s.codec in STORED_CONFIG:
                assert s.config == p.extradata
            if s.type == "video":
                assert (s.width, s.height) == (int(p["width"]), int(p["height"]))
                num, den = (int(x) for x in p["avg_frame_rate"].split("/"))
                if den:
                    assert s.fps == pytest.approx(num / den, rel=1e-4)
                else:  # no samples: no frame rate
                    assert s.fps is None
            elif s.type == "audio":
                expect_field(name, s.index, "sample_rate", s.sample_rate, int(p["sample_rate"]))
                expect_field(name, s.index, "channels", s.channels, int(p["channels"]))
                if s.codec.startswith("pcm_"):
                    assert s.bits == int(p["bits_per_sample"])
            if s.type != "subtitle":  # ffmpeg gives timed text durations of its own making
                assert s.duration == pytest.approx(float(p["duration"]), abs=1e-3)


def pcm_rows_per_packet(packets, rows):
    """ffmpeg lists a PCM chunk of more than 1024 frames as several rows of at most 1024: the
    rows that make up each of the library's packets (one per chunk)."""
    groups, k = [], 0
    for p in packets:
        end = p.pos + len(p.data)
        group = []
        while k < len(rows) and rows[k].pos < end:
            group.append(rows[k])
            k += 1
        groups.append(group)
    assert k == len(rows), "rows left over past the last chunk"
    return groups


def check_stream_packets(f, stream, packets, rows, probe_stream, file_bytes):
    tb = probe_stream.timescale
    first_pts = min(r.pts for r in rows)
    if stream.codec.startswith("pcm_"):
        groups = pcm_rows_per_packet(packets, rows)
    else:
        assert len(packets) == len(rows), "stream %d: packet count" % stream.index
        groups = [[r] for r in rows]
    for n, (p, group) in enumerate(zip(packets, groups)):
        where = "stream %d packet %d" % (stream.index, n)
        head = group[0]
        size = sum(r.size for r in group)
        assert p.sample == n, where
        assert p.stream is stream
        assert p.pos == head.pos, where
        # Chunks are contiguous runs of rows.
        assert all(a.pos + a.size == b.pos for a, b in zip(group, group[1:])), where
        stored = file_bytes[p.pos : p.pos + size]
        data = bytes(p.data)
        # Samples as stored; the library puts an MPEG-4 Visual stream's configuration in front
        # of its first sample (an inserted header belongs to the sample after it).
        assert data[len(data) - size :] == stored, where
        assert data[: len(data) - size] in (b"", stream.config), where
        assert p.key == all(r.key for r in group), where
        assert p.dts_ticks == ticks(head.dts, tb), where
        assert p.pts_ticks == ticks(head.pts - first_pts, tb), where
        assert p.dts == p.dts_ticks / 27e6 and p.pts == p.pts_ticks / 27e6
        if stream.type != "subtitle":
            assert p.duration_ticks == ticks(sum(r.duration for r in group), tb), where


@pytest.mark.parametrize("name", FILES)
def test_packets_match_ffprobe(mp4demux, name):
    f = open_or_refusal(mp4demux, name, annexb=False, adts=False)
    if f is None:
        return
    with f:
        probe, _fmt = read_streams(name)
        rows = read_packets(name)
        with open(data_path(name), "rb") as fh:
            file_bytes = fh.read()
        packets = list(f.packets())
        # File order: by position over all streams.
        assert [p.pos for p in packets] == sorted(p.pos for p in packets)
        for s in f.streams:
            p = probe_stream_of(probe, s.track_id)
            mine = [k for k in packets if k.stream is s]
            theirs = [r for r in rows if r.stream == int(p["index"])]
            if not theirs:
                assert not mine
                continue
            check_stream_packets(f, s, mine, theirs, p, file_bytes)


@pytest.mark.parametrize("extensions", [0, 0x02])
def test_without_unit_details_the_packets_are_the_delivered_units(mp4demux, extensions):
    # Without MP4DMUX_EXT_TRACKS the library marks no sample boundaries: each unit it delivers is
    # a packet (here every sample is one unit: small samples, no conversion) with its pts only.
    name = "h264_aac.mp4"
    probe, _ = read_streams(name)
    rows = read_packets(name)
    with open(data_path(name), "rb") as fh:
        file_bytes = fh.read()
    with mp4demux.open(data_path(name), annexb=False, adts=False, extensions=extensions) as f:
        assert f.streams[0].timescale == 0  # no details either
        packets = list(f.packets())
    for index in (0, 1):
        mine = [p for p in packets if p.stream.index == index]
        theirs = [r for r in rows if r.stream == index]
        first = min(r.pts for r in theirs)
        tb = probe[index].timescale
        assert [bytes(p.data) for p in mine] == [file_bytes[r.pos : r.pos + r.size] for r in theirs]
        assert [p.pts_ticks for p in mine] == [ticks(r.pts - first, tb) for r in theirs]
        assert all(p.dts_ticks is None and p.duration_ticks is None and p.key is None and p.sample is None
                   for p in mine)


@pytest.mark.parametrize("name", [n for n in real_files() if n.startswith("frag/")])
def test_fragmented_files_say_so_and_give_every_sample(mp4demux, name):
    # Every sample ffprobe lists (positions and sizes), fragments included (their times and durations are the 'trun''s,
    # which ffmpeg's listing does not always follow); without the fragments extension none is read.
    rows = read_packets(name)
    with open(data_path(name), "rb") as fh:
        has_fragments = b"moof" in fh.read()  # mdat_size0.mp4 is the one with tables only
    with mp4demux.open(data_path(name), annexb=False, adts=False) as f:
        assert f.fragmented is has_fragments
        got = sorted((p.pos, p.size) for p in f.packets())
    assert got == sorted((r.pos, r.size) for r in rows)
    try:
        with mp4demux.open(data_path(name), extensions=mp4demux.TRACKS) as f:
            assert f.fragmented is False
    except mp4demux.Error:
        pass  # every sample is in fragments: refused without the extension
