"""Failures: mp4demux.Error with the library's messages (its reasons, then the failure), the
system's reason where the system has one, a warning for a file that ends early, ValueError for a
closed file as Python's files do."""

import errno
import os
import warnings

import pytest

from conftest import data_path, read_packets


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def refusal(mp4demux, path, **kw):
    with pytest.raises(mp4demux.Error) as e:
        mp4demux.open(path, **kw)
    return e.value


def test_refusals_carry_the_librarys_reasons(mp4demux, tmp_path):
    with open(data_path("h264_moovlast.mp4"), "rb") as f:
        moov_last = f.read()
    cases = [
        # (path, extensions, the reasons, the failure)
        (write(tmp_path, "empty.mp4", b""), mp4demux.ALL, ["the file is empty"], "Unknown file type"),
        (write(tmp_path, "text.mp4", b"only a few words of text, not an MP4 file\n"), mp4demux.ALL,
         ["no 'moov' box (not an MP4 file, or cut before its movie box)"], "Unknown file type"),
        (write(tmp_path, "cut.mp4", moov_last[:4000]), mp4demux.ALL,
         ["no 'moov' box (not an MP4 file, or cut before its movie box)"], "Unknown file type"),
        (data_path("ext/ima4_only.mov"), mp4demux.ALL,
         ["track 1 skipped: codec 'ima4' not supported", "no track of the file can be read"], "Unknown file type"),
        (data_path("ext/h264_aac_cenc.mp4"), mp4demux.ALL,
         ["track 1 is encrypted ('encv', scheme 'cenc'): skipped", "track 2 is encrypted ('enca', scheme 'cenc'): skipped",
          "no track of the file can be read"], "Unknown file type"),
        (data_path("frag/frag_keyframe.mp4"), mp4demux.TRACKS,
         ["fragmented file ('moof'): needs MP4DMUX_EXT_FRAGMENTS"], "Unknown file type"),
        # Without the extensions the library says only what the core format says.
        (data_path("ext/h264_ima4.mov"), 0, [], "Unknown file type"),
    ]
    for path, extensions, reasons, message in cases:
        e = refusal(mp4demux, path, extensions=extensions)
        assert (e.reasons, e.message, e.path, e.errno) == (reasons, message, path, None), path
        assert str(e) == "%s: %s" % (path, "; ".join(reasons + [message]))


def test_system_reasons_come_first(mp4demux, tmp_path):
    missing = str(tmp_path / "missing.mp4")
    e = refusal(mp4demux, missing)
    assert e.errno == errno.ENOENT
    assert e.reasons[0] == os.strerror(errno.ENOENT)
    assert e.message == "Unable to get the file size of file %s" % missing  # the library's, with its argument
    e = refusal(mp4demux, str(tmp_path))
    assert e.errno == errno.EISDIR and e.reasons[0] == os.strerror(errno.EISDIR)
    if os.geteuid() != 0:  # root reads anything
        locked = write(tmp_path, "locked.mp4", b"\0" * 64)
        os.chmod(locked, 0)
        e = refusal(mp4demux, locked)
        assert e.errno == errno.EACCES


def test_a_skipped_track_is_told_and_the_rest_opens(mp4demux):
    with mp4demux.open(data_path("ext/h264_ima4.mov")) as f:
        assert f.warnings == ["track 2 skipped: codec 'ima4' not supported"]
        assert [s.codec for s in f.streams] == ["h264"]


def test_a_file_that_ends_early_warns_and_gives_what_there_is(mp4demux, tmp_path):
    with open(data_path("h264_aac.mp4"), "rb") as f:
        whole = f.read()
    cut = 20000
    path = write(tmp_path, "cut.mp4", whole[:cut])
    rows = read_packets("h264_aac.mp4")
    expected = []
    for stream in (0, 1):
        mine = [r for r in rows if r.stream == stream]
        inside = [n for n, r in enumerate(mine) if r.pos < cut < r.pos + r.size]
        after = [n for n, r in enumerate(mine) if r.pos >= cut]
        if inside:
            n = inside[0]
            expected.append("stream %d: the file ends inside sample %d (%d of %d bytes); %d samples are missing" % (
                stream, n, cut - mine[n].pos, mine[n].size, len(mine) - n))
        elif after:
            expected.append("stream %d: the file ends before sample %d; %d samples are missing" % (
                stream, after[0], len(mine) - after[0]))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with mp4demux.open(path, annexb=False, adts=False) as f:
            packets = list(f.packets())
            assert sorted(f.warnings) == sorted(expected)
    assert sorted(str(w.message) for w in caught) == sorted("%s: %s" % (path, t) for t in expected)
    assert all(w.category is mp4demux.TruncationWarning for w in caught)
    # Every sample that lies before the cut, and what there is of each one cut short.
    want = sorted((r.pos, min(r.size, cut - r.pos)) for r in rows if r.pos < cut)
    assert [(p.pos, len(p.data)) for p in packets] == want
    for p in packets:
        assert bytes(p.data) == whole[p.pos : p.pos + len(p.data)]


def test_a_closed_file_refuses_as_pythons_files_do(mp4demux):
    f = mp4demux.open(data_path("h264_aac.mp4"))
    it = f.packets()
    next(it)
    f.close()
    assert f.closed
    f.close()  # again: nothing
    for call in (lambda: f.packets(), lambda: f.seek(0, sample=0), lambda: f.fragmented, lambda: iter(f),
                 lambda: f.__enter__()):
        with pytest.raises(ValueError, match="closed file"):
            call()
    # The iteration running at the close ends with it.
    with pytest.raises(StopIteration):
        next(it)
    # What was read at the open stays readable.
    assert [s.codec for s in f.streams] == ["h264", "aac"]


def test_bad_stream_choices_are_refused(mp4demux):
    with mp4demux.open(data_path("h264_aac.mp4")) as f:
        for streams in ([2], [-1], ["0"], [0.0]):
            with pytest.raises(ValueError):
                f.packets(streams=streams)
        assert [p.stream.index for p in f.packets(streams=f.streams[1])][:3] == [1, 1, 1]
