"""copy=False: each packet's data is a read-only view of the library's buffer, valid until the next
packet is asked for and released then (any use raises ValueError); the bytes are those copy=True
gives. Samples the library hands over in pieces (more than 65537 bytes) or behind an inserted
header come joined either way."""

import os

import pytest

from conftest import aac_file, data_path


@pytest.fixture(scope="module")
def large_samples(tmp_path_factory):
    # Sizes around the library's pull pieces (65537 bytes) and its fifo (1 MiB), and beyond.
    sizes = [100, 65536, 65537, 65538, 200000, 1048576, 1048577, 3000000, 30]
    samples = [os.urandom(n) for n in sizes]
    data, _start = aac_file(samples)
    path = tmp_path_factory.mktemp("large") / "large.m4a"
    path.write_bytes(data)
    return str(path), samples


def test_large_samples_are_joined_whole(mp4demux, large_samples):
    path, samples = large_samples
    for copy in (True, False):
        with mp4demux.open(path, adts=False) as f:
            got = [(p.sample, bytes(p.data)) for p in f.packets(copy=copy)]
        assert got == list(enumerate(samples))


@pytest.mark.parametrize("name,kw", [("h264_aac.mp4", {}), ("h264_aac.mp4", {"annexb": False, "adts": False}),
                                     ("mpeg4.mp4", {}), ("pcm_twos.mov", {})])
def test_views_hold_the_copied_bytes_until_the_next_packet(mp4demux, name, kw):
    with mp4demux.open(data_path(name), **kw) as f:
        copies = list(f.packets())
    with mp4demux.open(data_path(name), **kw) as f:
        it = f.packets(copy=False)
        previous = None
        n = 0
        for p, c in zip(it, copies):
            assert isinstance(p.data, memoryview) and p.data.readonly
            assert isinstance(c.data, bytes)
            assert p.stream.index == c.stream.index and p[2:] == c[2:]
            assert p.data == c.data and len(p.data) == p.size == len(c.data)
            if previous is not None:
                for use in (len, bytes, lambda v: v[0], lambda v: v.tobytes()):
                    with pytest.raises(ValueError):
                        use(previous)
            previous = p.data
            n += 1
        assert n == len(copies)
        # The view of the last packet goes when the iteration ends.
        with pytest.raises(StopIteration):
            next(it)
        with pytest.raises(ValueError):
            len(previous)


def test_close_and_seek_release_the_view_handed_out(mp4demux):
    with mp4demux.open(data_path("h264_aac.mp4")) as f:
        first = next(f.packets()).data
    for end in ("close", "seek", "packets"):
        f = mp4demux.open(data_path("h264_aac.mp4"))
        p = next(f.packets(copy=False))
        assert p.data == first
        getattr(f, end)(*((0,) if end == "seek" else ()), **({"sample": 0} if end == "seek" else {}))
        with pytest.raises(ValueError):
            bytes(p.data)
        f.close()


def test_switching_between_copies_and_views_keeps_every_packet(mp4demux):
    with mp4demux.open(data_path("h264_aac.mp4")) as f:
        whole = [(p.stream.index, p.sample, p.data) for p in f.packets()]
    with mp4demux.open(data_path("h264_aac.mp4")) as f:
        got = []
        for copy in (False, True, False, True):
            for k, p in enumerate(f.packets(copy=copy)):
                got.append((p.stream.index, p.sample, bytes(p.data)))
                if k == 20:
                    break
        for p in f.packets(copy=False):
            got.append((p.stream.index, p.sample, bytes(p.data)))
    assert got == whole
