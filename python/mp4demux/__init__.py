"""mp4demux: the packets of MP4 files, read by libmp4demux.

    import mp4demux
    with mp4demux.open("movie.mp4") as f:
        for s in f.streams:
            print(s.index, s.type, s.codec)
        for p in f.packets():
            decoder.send(p.stream.index, p.data, p.pts)

See python/README.md for the whole interface.
"""

from ._binding import LIBRARY_PATH as library_path
from ._core import (
    ALL,
    FRAGMENTS,
    TICKS_PER_SECOND,
    TRACKS,
    Error,
    MediaFile,
    Packet,
    Stream,
    TruncationWarning,
    open,
)
from ._version import __version__

__all__ = [
    "ALL",
    "FRAGMENTS",
    "TICKS_PER_SECOND",
    "TRACKS",
    "Error",
    "MediaFile",
    "Packet",
    "Stream",
    "TruncationWarning",
    "library_path",
    "open",
    "__version__",
]
