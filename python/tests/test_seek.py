"""Seeking, against ffprobe's packet listings: where each stream starts again after a seek to every
sample (by number and by time, to the sync sample before it or to the sample itself), and that
the packets from there are the ones ffprobe lists, with the times they have without a seek."""

import os

import pytest

from conftest import data_path, probe_stream_of, read_packets, read_streams, ticks


class Expected:
    """One stream's samples from ffprobe: decode order, times as the library counts them."""

    def __init__(self, name, stream):
        probe, _ = read_streams(name)
        p = probe_stream_of(probe, stream.track_id)
        rows = [r for r in read_packets(name) if r.stream == int(p["index"])]
        tb = p.timescale
        first = min(r.pts for r in rows)
        self.pts = [ticks(r.pts - first, tb) for r in rows]
        self.dts = [ticks(r.dts, tb) for r in rows]
        self.pos = [r.pos for r in rows]
        self.size = [r.size for r in rows]
        self.config = stream.config
        self.key = [r.key for r in rows]
        self.by_display = sorted(range(len(rows)), key=lambda i: self.pts[i])

    def start(self, decode_index):
        """The decode index where delivery starts for a sample: its sync sample."""
        while not self.key[decode_index]:
            decode_index -= 1
        return decode_index

    def last_at_or_before(self, t):
        shown = [d for d in self.by_display if self.pts[d] <= t]
        return self.by_display.index(shown[-1]) if shown else 0

    def check_from(self, packets, start, shown_from):
        """packets are this stream's after a seek: every sample from decode index start, those
        presented before shown_from without a pts."""
        assert [p.sample for p in packets] == list(range(start, len(self.pts)))
        for p in packets:
            n = p.sample
            # (MPEG-4 Visual: the configuration the library puts in front of the first sample)
            inserted = len(p.data) - self.size[n]
            assert inserted in (0, len(self.config)), n
            assert (p.pos, p.key, p.dts_ticks) == (self.pos[n], self.key[n], self.dts[n]), n
            assert p.pts_ticks == (self.pts[n] if self.pts[n] >= shown_from else None), n


SEEK_FILES = ["ext/edit_bframes.mp4", "h264_aac.mp4", "mpeg4.mp4", "ext/hevc_hvc1.mp4", "h264_30000.mov"]


@pytest.mark.parametrize("name", SEEK_FILES)
@pytest.mark.parametrize("exact", [False, True])
def test_seek_to_every_sample(mp4demux, name, exact):
    with mp4demux.open(data_path(name), annexb=False, adts=False) as f:
        video = f.streams[0]
        want = Expected(name, video)
        others = [(s, Expected(name, s)) for s in f.streams[1:]]
        for k in range(video.sample_count):
            target = want.by_display[k]
            start = target if exact else want.start(target)
            moved_to = want.pts[target] if exact else want.pts[start]
            assert f.seek(0, sample=k, exact=exact) == moved_to / 27e6
            packets = list(f.packets())
            assert [p.pos for p in packets] == sorted(p.pos for p in packets)
            want.check_from([p for p in packets if p.stream is video], start, want.pts[target if exact else start])
            for s, other in others:
                # Audio: its last sample presented at or before the time moved to.
                n = other.by_display[other.last_at_or_before(moved_to)]
                other.check_from([p for p in packets if p.stream is s], n, other.pts[n])


@pytest.mark.parametrize("name", ["h264_aac.mp4", "ext/edit_bframes.mp4"])
def test_seek_by_time(mp4demux, name):
    with mp4demux.open(data_path(name), annexb=False, adts=False) as f:
        want = Expected(name, f.streams[0])
        end = want.pts[want.by_display[-1]]
        for t in [0, 1, end // 3, end // 2 + 1, end - 1, end, end + 10**6]:
            k = want.last_at_or_before(t)
            start = want.start(want.by_display[k])
            assert f.seek(f.streams[0], time=t / 27e6) == want.pts[start] / 27e6
            first = next(p for p in f.packets() if p.stream.index == 0)
            assert first.sample == start and first.key


def test_seek_in_pcm_counts_frames(mp4demux):
    # 'twos' PCM: the stream's samples are audio frames, its packets chunks (ffprobe's rows).
    with mp4demux.open(data_path("pcm_twos.mov")) as f:
        pcm = f.streams[1]
        want = Expected("pcm_twos.mov", pcm)
        frames = [size // (pcm.channels * pcm.bits // 8) for size in want.size]
        assert sum(frames) == pcm.sample_count
        chunk_start = 0
        for chunk, count in enumerate(frames):
            for k in (chunk_start, chunk_start + count // 2, chunk_start + count - 1):
                assert f.seek(1, sample=k) == want.pts[chunk] / 27e6
                got = [p for p in f.packets() if p.stream is pcm]
                want.check_from(got, chunk, 0)
            chunk_start += count


def test_seek_in_a_split_list_counts_over_the_parts(mp4demux):
    first = read_packets("split/h264_aac_seg1.mp4")
    second = read_packets("split/h264_aac_seg2.mp4")
    part_size = os.path.getsize(data_path("split/h264_aac_seg1.mp4"))
    rows = [r for r in first if r.stream == 0] + [r for r in second if r.stream == 0]
    positions = [r.pos for r in first if r.stream == 0] + [part_size + r.pos for r in second if r.stream == 0]
    with mp4demux.open(data_path("split/h264_aac.mzl"), annexb=False, adts=False) as f:
        for k in (0, 10, 30, 49):
            f.seek(0, sample=k)
            video = [p for p in f.packets() if p.stream.index == 0]
            start = max(i for i in range(k + 1) if rows[i].key)
            assert [p.sample for p in video] == list(range(start, len(rows)))
            assert [p.pos for p in video] == positions[start:]
        with pytest.raises(ValueError, match="split list"):
            f.seek(0, time=1.0)


def test_seek_refusals(mp4demux):
    with mp4demux.open(data_path("h264_aac.mp4")) as f:
        count = f.streams[0].sample_count
        for args, kw in [((0,), {}), ((0,), {"sample": 1, "time": 1.0}), ((0,), {"sample": count}),
                         ((0,), {"sample": -1}), ((2,), {"sample": 0}), ((True,), {"sample": 0})]:
            with pytest.raises(ValueError):
                f.seek(*args, **kw)
        # A refused seek leaves the packets where they were.
        assert next(iter(f.packets())).sample == 0


def test_seek_ends_the_iteration_before_it(mp4demux):
    with mp4demux.open(data_path("h264_aac.mp4")) as f:
        it = f.packets()
        next(it)
        f.seek(0, sample=30)
        with pytest.raises(StopIteration):
            next(it)
        assert next(iter(f.packets())).sample == 25
