"""The chosen streams are read by one parser in batches of whole units (the library's
mp4DemuxReadUnits) until a seek or another choice of streams asks for one parser per stream; every
way between the two loses no packet and repeats none."""

import pytest

from conftest import data_path

# Files of two and three streams whose packets interleave.
FILES = ["h264_aac.mp4", "ext/h264_tx3g.mp4", "ext/h264_sowt.mov"]


def per_stream(packets):
    out = {}
    for index, sample, data in packets:
        out.setdefault(index, []).append((sample, data))
    return out


@pytest.mark.parametrize("name", FILES)
def test_changing_the_streams_midway_loses_and_repeats_nothing(mp4demux, name):
    with mp4demux.open(data_path(name)) as f:
        whole = [(p.stream.index, p.sample, p.data) for p in f.packets()]
        count = len(f.streams)
    assert count >= 2 and len(whole) > 20
    for copy in (True, False):
        with mp4demux.open(data_path(name)) as f:
            got = []
            # All streams through the batch reader, then the last stream alone, then all again:
            # each stream goes on from where it was.
            for streams, stop in ((None, 11), ([count - 1], 5), (None, None)):
                for k, p in enumerate(f.packets(streams=streams, copy=copy)):
                    got.append((p.stream.index, p.sample, bytes(p.data)))
                    if k == stop:
                        break
        assert per_stream(got) == per_stream(whole)
        # Until the change, file order.
        assert got[:12] == whole[:12]


def test_one_parser_reads_the_chosen_streams_until_a_seek(mp4demux):
    with mp4demux.open(data_path("h264_aac.mp4")) as f:
        first = [(p.stream.index, p.sample) for p in f.packets()]
        assert f._batch is not None and f._batch.indices == (0, 1) and not f._readers
        f.seek(0, sample=25)
        assert f._batch is None
        after = [(p.stream.index, p.sample) for p in f.packets()]
        assert set(f._readers) == {0, 1}
    assert after[0] == (0, 25) and len(after) < len(first)


def test_units_larger_than_the_batch_buffer_grow_it(mp4demux, monkeypatch):
    from mp4demux import _core

    with mp4demux.open(data_path("h264_aac.mp4")) as f:
        want = [(p.stream.index, p.sample, p.data) for p in f.packets()]
    # Every sync sample (1776 bytes with its parameter sets) and most others outgrow it.
    monkeypatch.setattr(_core, "_BATCH_BUFFER", 100)
    with mp4demux.open(data_path("h264_aac.mp4")) as f:
        got = [(p.stream.index, p.sample, p.data) for p in f.packets()]
        assert f._batch.size >= 1776
    assert got == want
