"""Nothing stays behind over many opens: no block the library allocated through the host, no
Python object (tracemalloc), no file descriptor, no growth of the C heap (which holds what the
library allocates without the host: its engine objects and pull fifos)."""

import ctypes
import gc
import os
import sys
import tracemalloc

import pytest

from conftest import data_path


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def c_heap_in_use():
    """Bytes of the C heap in use (glibc's mallinfo2: small blocks plus mapped ones), or None."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        return None
    mallinfo2.restype = _Mallinfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def workout(mp4demux, rounds):
    """Opens, reads, seeks and fails in the ways a host would."""
    for k in range(rounds):
        with mp4demux.open(data_path("h264_aac.mp4")) as f:
            for n, p in enumerate(f.packets(copy=bool(k % 2))):
                if n == 40:
                    break
            f.seek(0, sample=30)
            sum(len(p.data) for p in f.packets(streams=[1]))
        f = mp4demux.open(data_path("ext/edit_bframes.mp4"), annexb=False)
        p = next(f.packets(copy=False))  # the iteration left unfinished, the file not closed
        del f, p
        for bad in ("ext/ima4_only.mov", "README.md", "no such file.mp4"):
            with pytest.raises(mp4demux.Error):
                mp4demux.open(data_path(bad))


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="counts /proc/self/fd")
def test_many_opens_leave_nothing_behind(mp4demux):
    from mp4demux import _binding as B

    B.count_allocations(True)
    try:
        workout(mp4demux, 5)  # first use: caches, interned strings, ctypes types
        gc.collect()
        assert B.live_blocks() == 0
        fds = open_descriptors()
        heap = c_heap_in_use()
        tracemalloc.start()
        before = tracemalloc.take_snapshot()
        workout(mp4demux, 150)
        gc.collect()
        after = tracemalloc.take_snapshot()
        tracemalloc.stop()
        assert B.live_blocks() == 0
        assert open_descriptors() == fds
        growth = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
        assert growth < 64 * 1024, "Python objects kept: %d bytes" % growth
        if heap is not None:
            assert c_heap_in_use() - heap < 1024 * 1024
    finally:
        B.count_allocations(False)


def test_counting_sees_the_librarys_blocks(mp4demux):
    # The counter itself: an open file holds blocks, its close gives them back.
    from mp4demux import _binding as B

    B.count_allocations(True)
    try:
        f = mp4demux.open(data_path("h264_aac.mp4"))
        held = B.live_blocks()
        next(f.packets())
        assert held > 0 and B.live_blocks() > held  # the parsers' buffers
        f.close()
        assert B.live_blocks() == 0
    finally:
        B.count_allocations(False)
