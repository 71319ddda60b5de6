#!/usr/bin/env python3
"""Benchmark of the Python package against PyAV (Debian's python3-av), in the same run, on the same
files, doing the same work: open the file, iterate every packet and take len() of its data, close.

    MP4DEMUX_LIBRARY=build/release/libmp4demux.so /usr/bin/python3 bench/python_bench.py \\
        [--rounds N] [--quick] [--markdown] [--c-bench build/release/bench/mp4demux_bench] FILE...

Rows per file (each figure the median of its rounds; every row runs once per round, so that a
change of load falls on all rows alike):
  packets, raw samples (copy=True)    annexb=False, adts=False: the samples as stored, as PyAV's
                                      demux() gives them; data as bytes
  packets, raw samples (copy=False)   the same with memoryviews of the library's buffer
  packets, start codes + ADTS         the defaults (annexb=True, adts=True), copy=True
  video stream only (copy=False)      packets(streams=[video]); PyAV: demux(video=0)
  PyAV                                container.demux(), len() of each packet
The file with the most packets is the "1M-sample file" of the targets, the largest the "1 GB file".
With --c-bench, the C benchmark's pull row (video stream only, every byte read) is run on the
largest file in the same rounds and set against the video-only row.

Every number is measured; nothing about time is asserted. The exit status is 1 when the two sides
deliver different packets (count or bytes, raw samples against PyAV's) or a call fails, 2 on a
usage error. --quick runs every row once (for CI).
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import mp4demux  # noqa: E402

try:
    import av
except ImportError:  # the mp4demux rows still run
    av = None


def md_run(path, copy, streams=None, **kw):
    start = time.perf_counter()
    n = size = 0
    with mp4demux.open(path, **kw) as f:
        for p in f.packets(streams=streams, copy=copy):
            size += len(p.data)
            n += 1
    return time.perf_counter() - start, n, size


def av_run(path, video_only=False):
    start = time.perf_counter()
    n = size = 0
    with av.open(path) as c:
        for p in (c.demux(video=0) if video_only else c.demux()):
            if p.size == 0 and p.dts is None:
                continue  # the flush packet demux() gives at the end of each stream
            size += p.size
            n += 1
    return time.perf_counter() - start, n, size


def c_pull(bench, path):
    """The C benchmark's pull row on path: MB/s."""
    r = subprocess.run([bench, "--only", "pull", "--no-libav", "--quick", path], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s failed: %s" % (bench, r.stderr.strip()))
    m = re.search(r"video stream only, pull \(MB/s\)\s+([0-9.]+)", r.stdout)
    if not m:
        raise RuntimeError("no pull row in the output of %s" % bench)
    return float(m.group(1))


def video_stream(path):
    with mp4demux.open(path) as f:
        for s in f.streams:
            if s.type == "video":
                return s.index
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("files", nargs="+", metavar="FILE")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="every row once")
    ap.add_argument("--markdown", action="store_true", help="the tables as Markdown")
    ap.add_argument("--c-bench", metavar="PATH", help="mp4demux_bench, for the C pull row")
    ap.add_argument("--no-pyav", action="store_true")
    args = ap.parse_args()
    rounds = 1 if args.quick else max(1, args.rounds)
    use_av = av is not None and not args.no_pyav
    print("python %s, mp4demux %s (%s), PyAV %s; %d round(s), load average %.2f at the start" % (
        sys.version.split()[0], mp4demux.__version__, mp4demux.library_path, av.__version__ if use_av else "missing",
        rounds, os.getloadavg()[0]))

    results = {}
    status = 0
    for path in args.files:
        video = video_stream(path)
        rows = [
            ("raw samples, copy=True", lambda: md_run(path, True, annexb=False, adts=False)),
            ("raw samples, copy=False", lambda: md_run(path, False, annexb=False, adts=False)),
            ("start codes + ADTS, copy=True", lambda: md_run(path, True)),
        ]
        if video is not None:
            rows.append(("video only, copy=False", lambda: md_run(path, False, [video], annexb=False, adts=False)))
        if use_av:
            rows.append(("PyAV demux()", lambda: av_run(path)))
            if video is not None:
                rows.append(("PyAV demux(video=0)", lambda: av_run(path, True)))
        if args.c_bench and video is not None:
            rows.append(("C pull, video only", lambda: (None, None, c_pull(args.c_bench, path))))
        times = dict((name, []) for name, _ in rows)
        counts = {}
        for _ in range(rounds):
            for name, run in rows:
                t, n, size = run()
                times[name].append(t if t is not None else size)
                counts[name] = (n, size)
        results[path] = (times, counts, os.path.getsize(path))
        if use_av:
            mine, theirs = counts["raw samples, copy=True"], counts["PyAV demux()"]
            same = mine == theirs
            print("%s: mp4demux %d packets, %d bytes; PyAV %d packets, %d bytes (%s)" % (
                os.path.basename(path), mine[0], mine[1], theirs[0], theirs[1], "same" if same else "DIFFERENT"))
            if not same:
                status = 1

    def figure(path, name):
        times, counts, size = results[path]
        if name not in times:
            return None
        if name.startswith("C pull"):
            mbps = statistics.median(times[name])
            return {"mbps": mbps, "pps": None}
        t = statistics.median(times[name])
        return {"pps": counts[name][0] / t, "mbps": size / t / 1e6, "ns": t / counts[name][0] * 1e9}

    line = "| %s | %s | %s | %s | %s | %s |" if args.markdown else "%-22s %-32s %12s %10s %10s %s"
    header = ("file", "row", "packets/s", "ns/packet", "MB/s", "vs PyAV")
    print()
    print(line % header)
    if args.markdown:
        print("|---|---|--:|--:|--:|---|")
    for path in args.files:
        times = results[path][0]
        base = figure(path, "PyAV demux()")
        base_video = figure(path, "PyAV demux(video=0)")
        for name in times:
            f = figure(path, name)
            ref = base_video if "video" in name and not name.startswith("PyAV") else base
            if name.startswith("PyAV") or name.startswith("C pull") or ref is None:
                ratio = ""
            else:
                ratio = "%.2fx packets/s, %.2fx MB/s" % (f["pps"] / ref["pps"], f["mbps"] / ref["mbps"])
            print(line % (os.path.basename(path), name, "%.0f" % f["pps"] if f["pps"] else "",
                          "%.0f" % f["ns"] if f.get("ns") else "", "%.0f" % f["mbps"], ratio))

    if len(args.files) and use_av:
        most = max(args.files, key=lambda p: results[p][1]["raw samples, copy=True"][0])
        largest = max(args.files, key=lambda p: results[p][2])
        print()
        print("targets:")
        pps = figure(most, "raw samples, copy=True")["pps"] / figure(most, "PyAV demux()")["pps"]
        print("  packets/s >= 5x PyAV [%s]: %.2fx %s" % (os.path.basename(most), pps, "met" if pps >= 5 else "MISSED"))
        mb = figure(largest, "raw samples, copy=False")["mbps"] / figure(largest, "PyAV demux()")["mbps"]
        print("  MB/s, copy=False >= 2x PyAV [%s]: %.2fx %s" % (os.path.basename(largest), mb,
                                                                 "met" if mb >= 2 else "MISSED"))
        c = figure(largest, "C pull, video only")
        v = figure(largest, "video only, copy=False")
        if c and v:
            ratio = c["mbps"] / v["mbps"]
            print("  video only, copy=False within 1.5x of the C pull mode [%s]: C is %.2fx faster %s" % (
                os.path.basename(largest), ratio, "met" if ratio <= 1.5 else "MISSED"))
    return status


if __name__ == "__main__":
    sys.exit(main())
