"""python -m mp4demux FILE...: the catalogue of each file, as the command-line tool's `info` shows it.

Exit status 0, or 1 when a file cannot be read (its reasons on stderr, naming the file), 2 on a
usage error.
"""

import argparse
import json
import sys

import mp4demux


def _rate(s):
    if s.type == "video":
        size = "%dx%d" % (s.width, s.height)
        return size + (", %.3f fps" % s.fps if s.fps else "")
    if s.type == "audio":
        text = "%d Hz, %d ch" % (s.sample_rate, s.channels)
        return text + (", %d bit" % s.bits if s.codec.startswith("pcm_") else "")
    return "-"


def _profile(s):
    if not s.profile and not s.level:
        return "-"
    return "%d/%d" % (s.profile, s.level)


def _text(f):
    lines = [
        "file        %s" % f.name,
        "size        %d bytes" % f.size,
        "duration    %.3f s" % f.duration,
        "fragmented  %s" % ("yes" if f.fragmented else "no"),
        "streams     %d" % len(f.streams),
    ]
    for w in f.warnings:
        lines.append("note        %s" % w)
    lines.append("")
    lines.append("%-3s %-8s %-12s %6s %9s %10s  %-4s %-9s %s" % ("#", "kind", "codec", "track", "samples", "duration",
                                                               "lang", "prof/lvl", "details"))
    for s in f.streams:
        lines.append("%-3d %-8s %-12s %6d %9d %9.3fs  %-4s %-9s %s" % (
            s.index, s.type, s.codec, s.track_id, s.sample_count, s.duration, s.language or "-", _profile(s),
            _rate(s)))
    return "\n".join(lines)


def _json(f):
    keys = ("index", "type", "codec", "fourcc", "track_id", "width", "height", "fps", "sample_rate", "channels",
            "bits", "language", "duration", "sample_count", "profile", "level", "timescale", "bitrate", "encrypted",
            "presentation_start")
    streams = []
    for s in f.streams:
        d = dict((k, getattr(s, k)) for k in keys)
        d["config"] = s.config.hex()
        streams.append(d)
    return {"file": f.name, "size": f.size, "duration": f.duration, "fragmented": f.fragmented,
            "warnings": list(f.warnings), "streams": streams}


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m mp4demux", description="The catalogue of MP4 files.")
    parser.add_argument("files", nargs="+", metavar="FILE")
    parser.add_argument("--json", action="store_true", help="the same as JSON")
    parser.add_argument("--version", action="version", version="mp4demux %s" % mp4demux.__version__)
    args = parser.parse_args(argv)
    status = 0
    reports = []
    for name in args.files:
        try:
            with mp4demux.open(name) as f:
                reports.append(_json(f) if args.json else _text(f))
        except mp4demux.Error as e:
            sys.stderr.write("mp4demux: %s\n" % e)
            status = 1
    if args.json:
        print(json.dumps(reports if len(args.files) > 1 else (reports[0] if reports else None), indent=2))
    elif reports:
        print("\n\n".join(reports))
    return status


if __name__ == "__main__":
    sys.exit(main())
