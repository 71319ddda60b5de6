"""The package against the C command-line tool built with the library: the same packets as its
`packets --media-times` and the same catalogue as its `info --json` on every real file; and
`python -m mp4demux` itself. The tool is looked for next to the library (the build tree's
tools/, or bin/ of an installation) or at MP4DEMUX_TOOL; without it those comparisons skip."""

import csv
import io
import json
import os
import subprocess
import sys

import pytest

from conftest import PACKAGE_ROOT, data_path, probe_stream_of, read_streams, real_files

FILES = [n for n in real_files() if not n.startswith("frag/")]


def find_tool():
    import mp4demux

    here = os.path.dirname(mp4demux.library_path)
    for path in (os.environ.get("MP4DEMUX_TOOL"), os.path.join(here, "tools", "mp4demux"),
                 os.path.join(here, "..", "bin", "mp4demux")):
        if path and os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def run_tool(*args):
    tool = find_tool()
    if tool is None:
        pytest.skip("no mp4demux tool next to the library (set MP4DEMUX_TOOL)")
    return subprocess.run([tool] + list(args), capture_output=True, text=True)


def opens(mp4demux, name):
    try:
        mp4demux.open(data_path(name)).close()
        return True
    except mp4demux.Error:
        return False


@pytest.mark.parametrize("name", FILES)
def test_packets_are_the_tools(mp4demux, name):
    if not opens(mp4demux, name):
        return  # test_files checks the refusals
    r = run_tool("packets", data_path(name), "--csv", "--media-times")
    if "packets" in r.stderr and r.returncode == 2:
        pytest.skip("this tool has no packets command")
    assert r.returncode == 0, r.stderr
    rows = list(csv.DictReader(io.StringIO(r.stdout)))
    with mp4demux.open(data_path(name), annexb=False, adts=False) as f:
        packets = list(f.packets())
        with open(data_path(name), "rb") as fh:
            file_bytes = fh.read()
    assert len(packets) == len(rows)
    for p, row in zip(packets, rows):
        size = int(row["size"])
        assert (p.stream.index, p.sample, p.pos, p.dts_ticks, p.pts_ticks, p.duration_ticks) == (
            int(row["stream"]), int(row["sample"]), int(row["pos"]), int(row["dts"]), int(row["pts"]),
            int(row["duration"])), row
        # The tool gives a PCM chunk the library's sync flag (none); the package marks every
        # PCM packet a key packet, as ffprobe does (test_files compares with ffprobe).
        assert p.key == (row["key"] == "1") or p.stream.codec.startswith("pcm_"), row
        # The tool lists the samples as stored; the package keeps what the library puts in front.
        assert bytes(p.data[len(p.data) - size :]) == file_bytes[p.pos : p.pos + size]
        assert len(p.data) - size in (0, len(p.stream.config))


CATALOGUE_KEYS = [("type", "kind"), ("track_id", "track_id"), ("sample_count", "sample_count"),
                  ("timescale", "timescale"), ("bitrate", "bitrate"), ("language", "language"),
                  ("profile", "profile"), ("level", "level"), ("encrypted", "encrypted"), ("width", "width"),
                  ("height", "height"), ("sample_rate", "sample_rate"), ("channels", "channels")]


KIND_NAMES = {("subtitle", "text")}  # the tool calls timed text "text"


def package_cli(*args):
    env = dict(os.environ)
    if not os.environ.get("MP4DEMUX_TEST_INSTALLED"):
        env["PYTHONPATH"] = PACKAGE_ROOT + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run([sys.executable, "-m", "mp4demux"] + list(args), capture_output=True, text=True, env=env)


@pytest.mark.parametrize("name", [n for n in FILES if not n.startswith("split/")])
def test_catalogue_is_the_tools(mp4demux, name):
    if not opens(mp4demux, name):
        return
    r = run_tool("info", data_path(name), "--json")
    assert r.returncode == 0, r.stderr
    theirs = json.loads(r.stdout)
    mine = package_cli(data_path(name), "--json")
    assert mine.returncode == 0, mine.stderr
    mine = json.loads(mine.stdout)
    # ("fragmented": the tool reads the boxes itself and says so for a file with 'mvex'; the
    # package says whether the library read fragments.)
    assert mine["size"] == theirs["size"]
    assert mine["duration"] == pytest.approx(theirs["duration"], abs=1e-6)
    assert len(mine["streams"]) == len(theirs["streams"])
    for a, b in zip(mine["streams"], theirs["streams"]):
        for ours, tools in CATALOGUE_KEYS:
            if tools in b:
                assert a[ours] == b[tools] or (a[ours], b[tools]) in KIND_NAMES, (ours, a[ours], b[tools])
        assert a["duration"] == pytest.approx(b["duration"], abs=1e-6)
        if "config_size" in b:
            assert len(a["config"]) // 2 == b["config_size"]


def test_package_cli_prints_the_catalogue():
    r = package_cli(data_path("h264_aac.mp4"))
    assert r.returncode == 0 and r.stderr == ""
    probe, _ = read_streams("h264_aac.mp4")
    lines = r.stdout.splitlines()
    assert lines[0] == "file        " + data_path("h264_aac.mp4")
    assert lines[1] == "size        %s bytes" % os.path.getsize(data_path("h264_aac.mp4"))
    rows = [line.split() for line in lines if line[:1].isdigit()]
    assert len(rows) == len(probe)
    for row in rows:
        p = probe_stream_of(probe, int(row[3]))
        assert (row[1], row[2], int(row[4])) == (p["codec_type"], p["codec_name"], int(p["nb_frames"]))


def test_package_cli_reports_each_failure_and_exits_1(tmp_path):
    missing = str(tmp_path / "missing.mp4")
    r = package_cli(data_path("h264_aac.mp4"), missing, data_path("README.md"))
    assert r.returncode == 1
    errors = r.stderr.splitlines()
    assert errors == [
        "mp4demux: %s: No such file or directory; Unable to get the file size of file %s" % (missing, missing),
        "mp4demux: %s: no 'moov' box (not an MP4 file, or cut before its movie box); Unknown file type"
        % data_path("README.md"),
    ]
    assert r.stdout.startswith("file        " + data_path("h264_aac.mp4"))
    assert package_cli().returncode == 2
