"""The default stream forms (annexb=True, adts=True): each stream's packets joined give what
ffmpeg writes for it (tests/support/README.md lists these reference files), and every packet is the
sample it was in the stored form plus what the conversion adds to that sample alone."""

import pytest

from conftest import annexb_units, data_path, length_prefixed_units

# (file, stream, reference, how to compare)
REFERENCES = [
    ("h264_aac.mp4", 0, "h264_aac.annexb.h264", "units"),
    ("h264_aac.mp4", 1, "h264_aac.adts.aac", "bytes"),
    ("aac_only.m4a", 0, "aac_only.adts.aac", "bytes"),
    ("mpeg4.mp4", 0, "mpeg4.m4v", "bytes"),
    ("mpeg2.mp4", 0, "mpeg2.m2v", "bytes"),
    ("mpeg1.mp4", 0, "mpeg1.m1v", "bytes"),
    ("h263.3gp", 0, "h263.h263", "bytes"),
    ("mp3.mp4", 0, "mp3.mp3", "bytes"),
    ("pcm_twos.mov", 1, "pcm_twos.s16be", "bytes"),
    ("ext/hevc_hvc1.mp4", 0, "ext/hevc_hvc1.hevc", "units"),
    ("ext/hevc_hev1.mp4", 0, "ext/hevc_hev1.hevc", "units"),
    ("ext/h264_ac3.mp4", 1, "ext/h264_ac3.ac3", "bytes"),
    ("ext/eac3.mp4", 0, "ext/eac3.eac3", "bytes"),
]


@pytest.mark.parametrize("name,index,reference,how", REFERENCES)
def test_joined_packets_are_the_reference_stream(mp4demux, name, index, reference, how):
    with mp4demux.open(data_path(name)) as f:
        joined = b"".join(p.data for p in f.packets(streams=[index]))
    with open(data_path(reference), "rb") as fh:
        want = fh.read()
    if how == "units":  # ffmpeg writes 3-byte start codes where the library writes 4
        assert annexb_units(joined) == annexb_units(want)
    else:
        assert joined == want


def raw_and_converted(mp4demux, name):
    with mp4demux.open(data_path(name), annexb=False, adts=False) as f:
        raw = list(f.packets())
    with mp4demux.open(data_path(name)) as f:
        converted = list(f.packets())
    assert len(raw) == len(converted)
    return raw, converted


@pytest.mark.parametrize("name", ["h264_aac.mp4", "h264_moovlast.mp4", "ext/hevc_hvc1.mp4", "ext/sar.mp4"])
def test_start_codes_and_parameter_sets_belong_to_their_sample(mp4demux, name):
    raw, converted = raw_and_converted(mp4demux, name)
    for r, c in zip(raw, converted):
        assert (r.stream.index, r.sample, r.pos, r.pts_ticks, r.dts_ticks, r.duration_ticks, r.key) == (
            c.stream.index, c.sample, c.pos, c.pts_ticks, c.dts_ticks, c.duration_ticks, c.key)
        if r.stream.codec not in ("h264", "hevc"):
            continue
        config = r.stream.config
        length_size = (config[4] if r.stream.codec == "h264" else config[21]) % 4 + 1
        stored = length_prefixed_units(r.data, length_size)
        units = annexb_units(c.data)
        assert c.data.startswith(b"\x00\x00\x00\x01")
        if r.key:
            # The parameter sets of the configuration, then the sample's own units.
            assert units[len(units) - len(stored):] == stored
            kinds = [u[0] & 0x1F if r.stream.codec == "h264" else u[0] >> 1 & 0x3F for u in units[: len(units) - len(stored)]]
            assert kinds == ([7, 8] if r.stream.codec == "h264" else [32, 33, 34])
        else:
            assert units == stored


def test_adts_header_belongs_to_its_frame(mp4demux):
    raw, converted = raw_and_converted(mp4demux, "h264_aac.mp4")
    audio = [(r, c) for r, c in zip(raw, converted) if r.stream.codec == "aac"]
    assert audio
    for r, c in audio:
        header = c.data[:7]
        assert c.data[7:] == r.data
        assert header[0] == 0xFF and header[1] & 0xF6 == 0xF0  # syncword, layer 0
        assert (header[3] & 0x03) << 11 | header[4] << 3 | header[5] >> 5 == len(c.data)  # frame length
