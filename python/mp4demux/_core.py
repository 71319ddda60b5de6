"""The open file, its streams and its packets."""

import builtins
import collections
import ctypes
import errno as _errno
import heapq
import os
import re
import warnings as _warnings
import weakref

from . import _binding as B
from ._codecs import codec_name, fourcc_text, stream_kind

TICKS_PER_SECOND = B.TICKS_PER_SECOND
ALL = B.EXT_ALL
TRACKS = B.EXT_TRACKS
FRAGMENTS = B.EXT_FRAGMENTS

_TICKS = float(TICKS_PER_SECOND)  # seconds = ticks / _TICKS (correctly rounded)
_CLOSED = "I/O operation on closed file."
_FIRST_LAST = B.UNIT_FIRST | B.UNIT_LAST
_SINGLE_MASK = B.UNIT_FIRST | B.UNIT_LAST | B.UNIT_INSERTED
_END = (1 << 64, 1 << 30)  # sorts after every (position, stream index)
_MAX_PARSERS = 32  # each part's engine has 32 parsers


class Error(Exception):
    """A failure the library reported. str() gives the file and the library's messages (its
    reasons first, then the failure itself); the parts are in .path, .reasons and .message, and
    .errno is the system's error number where the system gave the reason."""

    def __init__(self, path, message, reasons=(), errno=None):
        self.path = path
        self.message = message
        self.reasons = list(reasons)
        self.errno = errno
        text = "; ".join(self.reasons + [message] if message else self.reasons) or "failed"
        Exception.__init__(self, "%s: %s" % (path, text) if path else text)


class TruncationWarning(UserWarning):
    """The file ends before all of a stream's samples (the library says which are missing)."""


_PacketBase = collections.namedtuple(
    "_PacketBase", ("stream", "data", "pts_ticks", "dts_ticks", "duration_ticks", "key", "pos", "sample")
)


class Packet(_PacketBase):
    """One sample of one stream, as a named tuple.

    stream: the Stream; data: bytes, or with copy=False a read-only memoryview that is released
    (any use raises ValueError) once the next packet is asked for; pts_ticks, dts_ticks,
    duration_ticks: 27 MHz integers, with pts, dts and duration the same in seconds; key: a sync
    sample; pos: the sample's position in the file (over all parts of a split list); sample: the
    sample's number in decoding order (0-based).
    """

    __slots__ = ()

    @property
    def pts(self):
        t = self[2]
        return None if t is None else t / _TICKS

    @property
    def dts(self):
        t = self[3]
        return None if t is None else t / _TICKS

    @property
    def duration(self):
        t = self[4]
        return None if t is None else t / _TICKS

    @property
    def size(self):
        return len(self[1])

    def __repr__(self):
        data = self[1]
        size = len(data) if not isinstance(data, memoryview) or _view_alive(data) else "released"
        return "<Packet stream=%d sample=%s pos=%s size=%s pts=%s%s>" % (
            self[0].index,
            self[7],
            self[6],
            size,
            "%.6f" % self.pts if self[2] is not None else None,
            " key" if self[5] else "",
        )


def _view_alive(view):
    try:
        return view.nbytes >= 0
    except ValueError:
        return False


_new_packet = tuple.__new__


class Stream:
    """One stream of the catalogue. Every attribute is a plain value read at the open.

    index: the stream number; type: "video", "audio" or "subtitle"; codec: the codec's name
    (as ffprobe names it); fourcc: the sample entry's code; track_id; width, height (video);
    fps: frames per second from the average sample duration (video; None otherwise);
    sample_rate, channels, bits (audio); language (ISO 639-2/T, "und" when unset); duration in
    seconds; sample_count (for PCM: audio frames, while its packets are chunks); config: the
    decoder configuration as stored ('avcC', AudioSpecificConfig, ...), b"" if none; profile,
    level (as the configuration carries them: AVC profile_idc/level_idc, AAC object type, ...);
    timescale (the media's); bitrate (bit/s); encrypted; presentation_start (seconds the edit
    list puts before the first sample).
    """

    __slots__ = ("index", "type", "codec", "fourcc", "stream_type", "track_id", "width", "height", "fps",
                 "frame_period", "sample_rate", "channels", "bits", "language", "duration", "sample_count", "config",
                 "profile", "level", "timescale", "bitrate", "encrypted", "presentation_start", "_pcm")

    def __init__(self, index, info, config):
        self.index = index
        self.stream_type = info.stream_type
        self.type = stream_kind(info.stream_type)
        self.codec = codec_name(info.stream_type, info.codec_fourcc, info.detail_flags, info.bits_per_sample,
                                info.sample_rate)
        self.fourcc = fourcc_text(info.codec_fourcc)
        self.track_id = info.track_id
        self.width = info.width
        self.height = info.height
        self.frame_period = info.frame_period
        self.fps = TICKS_PER_SECOND / info.frame_period if info.frame_period else None
        self.sample_rate = info.sample_rate
        self.channels = info.channels
        self.bits = info.bits_per_sample
        self.language = info.language.decode("ascii", "replace")
        self.duration = info.duration
        self.sample_count = info.sample_count
        self.config = config
        self.profile = info.profile
        self.level = info.level
        self.timescale = info.timescale
        self.bitrate = info.avg_bitrate
        self.encrypted = bool(info.detail_flags & B.DETAIL_ENCRYPTED)
        self.presentation_start = info.presentation_start / _TICKS
        # PCM chunks stand alone: every one is a key packet, though no sample table marks them.
        self._pcm = self.codec.startswith("pcm_")

    def __repr__(self):
        if self.type == "video":
            what = "%dx%d" % (self.width, self.height)
            if self.fps:
                what += " %.3f fps" % self.fps
        elif self.type == "audio":
            what = "%d Hz %d ch" % (self.sample_rate, self.channels)
        else:
            what = self.type
        return "<Stream %d %s %s %s, %d samples>" % (self.index, self.type, self.codec, what, self.sample_count)


try:
    _from_memory = ctypes.pythonapi.PyMemoryView_FromMemory
    _from_memory.restype = ctypes.py_object
    _from_memory.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t, ctypes.c_int]

    def _memory_view(address, size):
        """A read-only memoryview of size bytes at address."""
        return _from_memory(address, size, 0x100)  # PyBUF_READ

except AttributeError:  # an interpreter without CPython's C API: a view of a ctypes array instead

    def _memory_view(address, size):
        return memoryview((ctypes.c_char * size).from_address(address)).cast("B").toreadonly()


# Pulled units lie in the library's fifo, one block per parser. A view over the neighbourhood of
# the first unit serves every later one by slicing, which costs far less than making a view or a
# copy through ctypes for each unit; a packet's view never reaches outside its unit, and a unit
# outside the neighbourhood gets a new one around itself.
_WINDOW_HALF = 8 << 20


# Batch reading: one push-mode parser serves every chosen stream, and each call of the library
# hands out this many whole units at most, their bytes in a buffer of this size (grown when a
# unit does not fit). The buffer is small enough to stay in the caches between the library's
# writes and the packet loop's reads.
_BATCH_RECORDS = 4096
_BATCH_BUFFER = 1 << 20
_RECORD_SIZE = ctypes.sizeof(B.UnitRecord)
_SMALL_UNIT = 4096
_TOO_LARGE = re.compile(r"unit of (\d+) bytes does not fit")


class _Batch:
    """The chosen streams read through one parser, in batches of whole units: the records of the
    last batch not handed out yet (rows, an iterator over them), the buffer holding their bytes and
    where the last packet handed out lay in the file."""

    __slots__ = ("indices", "parser", "tables", "adds", "records", "records_view", "buffer", "size", "window",
                 "rows", "count", "used", "done", "last_pos", "stream_of", "key_of", "no_pcm")

    def __init__(self, indices, streams):
        self.indices = indices
        self.parser = 0
        # The library wants a table for every stream it delivers; a batch read never calls it.
        self.tables = [B.Bufstream() for _ in indices]
        self.adds = [B.StreamSettings(i, ctypes.pointer(t)) for i, t in zip(indices, self.tables)]
        self.records = (B.UnitRecord * _BATCH_RECORDS)()
        self.records_view = memoryview(self.records).cast("B")
        self.buffer = None
        self.size = 0
        self.window = None
        self.rows = None
        self.count = 0
        self.used = 0
        self.done = False
        self.last_pos = None
        self.stream_of = tuple(streams)
        self.key_of = tuple(1 if s._pcm else 0 for s in streams)
        self.no_pcm = not any(streams[i]._pcm for i in indices)
        self.allocate(_BATCH_BUFFER)

    def allocate(self, size):
        self.buffer = ctypes.create_string_buffer(size)
        self.size = size
        self.window = _memory_view(ctypes.addressof(self.buffer), size)


class _Reader:
    """One stream's pull-mode parser, its table, the packet it holds ready and how its times
    are counted."""

    __slots__ = ("stream", "index", "parser", "table", "settings", "pull", "args", "record", "pending", "done", "lo",
                 "hi", "window", "key_or", "timescale", "shifted", "offset_units", "offset_ticks",
                 "next_dts", "hot", "__weakref__")

    def __init__(self, stream):
        self.stream = stream
        self.index = stream.index
        self.parser = 0
        self.table = B.Bufstream()
        self.settings = B.StreamSettings(stream.index, ctypes.pointer(self.table))
        self.record = B.UnitInfo()
        self.pull = None
        self.args = None
        self.pending = None
        self.done = False
        self.lo = self.hi = 0
        self.window = None
        self.key_or = 1 if stream._pcm else 0
        # After a seek the library counts times from the sample sought to, and gives the samples
        # presented before it no time (pts and dts -1). Those times are turned back into the ones
        # the packets have without a seek: exactly, through the track's units, where the
        # timescale is known.
        self.timescale = stream.timescale
        self.shifted = False
        self.offset_units = 0
        self.offset_ticks = 0
        self.next_dts = None  # after a seek: the decode time of the next sample, relative, in units
        self.hot = None  # what the packet loop takes from the reader at once (see set_hot)

    def set_hot(self):
        self.hot = (self.stream, self.key_or, self.pull, self.args, self.record, self.shifted)

    def view(self, address, length):
        """The view of a unit's bytes (see _WINDOW_HALF)."""
        if not length:
            return memoryview(b"")  # (an empty unit's address may be anything)
        if address < self.lo or address + length > self.hi:
            self.lo = max(address - _WINDOW_HALF, 1)
            self.hi = address + max(length, _WINDOW_HALF)
            self.window = _memory_view(self.lo, self.hi - self.lo)
        a = address - self.lo
        return self.window[a : a + length]

    def units(self, ticks):
        """Track units from 27 MHz ticks the library truncated from them."""
        return (ticks * self.timescale * 2 + TICKS_PER_SECOND) // (2 * TICKS_PER_SECOND)

    def absolute(self, ticks):
        """A time counted from the sample sought to, as counted without the seek."""
        if self.timescale:
            return (self.units(ticks) + self.offset_units) * TICKS_PER_SECOND // self.timescale
        return ticks + self.offset_ticks

    def unshift(self, pkt):
        """A packet read after a seek with the times it has without the seek. A sample without
        a time (presented before the one sought to) keeps no pts; its decode time is the
        previous sample's plus that one's duration, as decode times are built (ISO/IEC 14496-12
        8.6.1.2)."""
        pts, dts, duration = pkt[2], pkt[3], pkt[4]
        if not self.timescale:
            return pkt._replace(pts_ticks=None if pts == -1 else pts + self.offset_ticks, dts_ticks=None)
        if pts == -1:
            pts, rel = None, self.next_dts
        else:
            pts, rel = self.absolute(pts), self.units(dts)
        if rel is None:
            self.next_dts = None
            return pkt._replace(pts_ticks=pts, dts_ticks=None)
        self.next_dts = rel + self.units(duration)
        dts = (rel + self.offset_units) * TICKS_PER_SECOND // self.timescale
        return pkt._replace(pts_ticks=pts, dts_ticks=dts)


def _has_fragments(path):
    """True when one of the file's top-level boxes is a 'moof' (box headers only are read)."""
    try:
        with builtins.open(path, "rb") as fh:
            size = os.fstat(fh.fileno()).st_size
            at = 0
            while at + 8 <= size:
                fh.seek(at)
                head = fh.read(16)
                length = int.from_bytes(head[:4], "big")
                if head[4:8] == b"moof":
                    return True
                if length == 1 and len(head) == 16:
                    length = int.from_bytes(head[8:16], "big")
                elif length == 0:
                    return False  # the last box, to the end of the file
                if length < 8:
                    return False
                at += length
    except OSError:
        return False
    return False


class MediaFile:
    """An open MP4 file: its catalogue, its packets, seeking. Made by mp4demux.open(); a context
    manager; one thread at a time."""

    def __init__(self, path, annexb=True, adts=True, extensions=ALL):
        self._inst = None
        self._readers = {}
        self._batch = None
        self._iterator = None
        self._handed = None  # the view of the last packet an ended iteration handed out
        self._seek_to = None
        self.name = path
        self._path_text = os.fsdecode(path)
        self.annexb = bool(annexb)
        self.adts = bool(adts)
        self.extensions = int(extensions) & 0xFF
        self._details = bool(self.extensions & B.EXT_TRACKS)
        self._split = self._path_text[-4:] in (".mzl", ".MZL")
        self._messages = B.Messages()
        self.warnings = []
        settings = B.Settings()
        settings.extensions = self.extensions
        inst = B.mp4DemuxNew(B.get_callback, self._messages.address, ctypes.byref(settings))
        if not inst:
            self._messages.detach()
            raise MemoryError("mp4demux: unable to create an instance")
        self._inst = inst
        try:
            self._open(os.fsencode(path))
        except BaseException:
            self.close()
            raise

    def _fail(self, what=None):
        """An Error from what the library said since the last clear_error()."""
        reasons = self._messages.take_warnings()
        self.warnings.extend(reasons)
        return Error(self._path_text, self._messages.error() or what or "the library refused", reasons)

    def _open(self, path):
        m = self._messages
        m.clear_error()
        if B.mp4DemuxOpen(self._inst, None, path) != 0:
            raise self._open_error(path)
        self.warnings.extend(m.take_warnings())
        info = B.FileInfo()
        if B.mp4DemuxGetFileInfo(self._inst, ctypes.byref(info)) != 0:
            raise self._fail()
        self.duration = info.duration
        self.size = info.total_size
        streams = []
        for i in range(info.num_streams):
            s = B.StreamInfo()
            if B.mp4DemuxGetStreamInfo(self._inst, ctypes.byref(s), i) != 0:
                raise self._fail()
            streams.append(Stream(i, s, self._config(i)))
        self.streams = tuple(streams)
        # The library reads a file's fragments with MP4DMUX_EXT_FRAGMENTS; whether the file has any
        # is in its top-level boxes (for a split list, in its parts: not looked at).
        self._fragmented = bool(self.extensions & B.EXT_FRAGMENTS) and not self._split and _has_fragments(path)

    def _open_error(self, path):
        """The library's refusal, with the system's reason in front where the system has one."""
        err = self._fail()
        try:
            if os.path.isdir(path):
                raise OSError(_errno.EISDIR, os.strerror(_errno.EISDIR))
            with builtins.open(path, "rb"):
                pass
        except OSError as e:
            if e.errno is not None:
                return Error(err.path, err.message, [e.strerror] + err.reasons, e.errno)
        return err

    def _config(self, i):
        n = B.mp4DemuxGetStreamConfig(self._inst, i, None, 0)
        if n <= 0:
            return b""
        buf = ctypes.create_string_buffer(n)
        if B.mp4DemuxGetStreamConfig(self._inst, i, buf, n) != n:
            raise self._fail()
        return buf.raw

    # ---- the Python file object's manners ----

    @property
    def closed(self):
        return self._inst is None

    @property
    def fragmented(self):
        """Whether the library read movie fragments ('moof') of the file: it has some and the
        fragments extension is on. False for split lists."""
        self._check()
        return self._fragmented

    def _check(self):
        if self._inst is None:
            raise ValueError(_CLOSED)

    def close(self):
        """Releases the file (idempotent). A packet iteration in progress ends; the view of the
        last packet handed out is released."""
        if self._inst is None:
            return
        self._end_iteration()
        for r in self._readers.values():
            self._drop_pending(r)
        self._readers = {}
        self._batch = None
        inst, self._inst = self._inst, None
        B.mp4DemuxFree(inst)
        self._messages.detach()

    def __enter__(self):
        self._check()
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def __iter__(self):
        return self.packets()

    def __repr__(self):
        state = "closed" if self._inst is None else "%d streams" % len(self.streams)
        return "<mp4demux.MediaFile %r, %s>" % (self._path_text, state)

    # ---- readers ----

    def _reader(self, index):
        r = self._readers.get(index)
        if r is not None:
            return r
        if len(self._readers) >= _MAX_PARSERS:
            raise Error(self._path_text, "at most %d streams can be read at a time" % _MAX_PARSERS)
        stream = self.streams[index]
        r = _Reader(stream)
        ps = B.ParserSettings()
        ps.pull_mode = 1
        ps.avc_start_codes = 1 if self.annexb else 0
        ps.adts_headers = 1 if self.adts else 0
        self._messages.clear_error()
        r.parser = B.mp4DemuxNewParser(self._inst, ctypes.byref(ps))
        if r.parser == 0:
            raise self._fail()
        if B.mp4DemuxAddStream(self._inst, r.parser, ctypes.byref(r.settings)) != 0:
            B.mp4DemuxFreeParser(self._inst, r.parser)
            raise self._fail()
        r.pull = B.PULL_ROUTINE(r.table.info)
        r.args = (ctypes.byref(r.table), 0, B.UNIT_INFO_ID, ctypes.byref(r.record), ctypes.sizeof(B.UnitInfo))
        r.set_hot()
        self._readers[index] = r
        if self._seek_to is not None:
            self._align(r, *self._seek_to)
        return r

    def _stream_index(self, stream):
        if isinstance(stream, Stream):
            stream = stream.index
        if not isinstance(stream, int) or isinstance(stream, bool) or not 0 <= stream < len(self.streams):
            raise ValueError("no stream %r in %s (it has %d)" % (stream, self._path_text, len(self.streams)))
        return stream

    def _end_iteration(self):
        """Ends the packet iteration in progress and releases the view it handed out last."""
        it = self._iterator() if self._iterator is not None else None
        self._iterator = None
        if it is not None:
            it.close()
        view, self._handed = self._handed, None
        if view is not None:
            view.release()

    @staticmethod
    def _drop_pending(r):
        p = r.pending
        r.pending = None
        if p is not None and isinstance(p[1], memoryview):
            p[1].release()

    def _pull_failed(self, r):
        if self._inst is None:
            return ValueError(_CLOSED)
        return self._fail("stream %d: the library delivered no further unit" % r.index)

    def _report_warnings(self, stacklevel=3):
        for w in self._messages.take_warnings():
            self.warnings.append(w)
            _warnings.warn("%s: %s" % (self._path_text, w), TruncationWarning, stacklevel=stacklevel)

    # ---- packets ----

    def packets(self, streams=None, copy=True):
        """The packets of the chosen streams (default: all), one per sample, in file order,
        from where each stream is (the start, or where seek() put it). With copy=False each
        packet's data is a memoryview of the library's buffer, released (any use raises
        ValueError) when the next packet is asked for; bytes() it to keep it. Only one iteration
        runs at a time: a new packets(), seek() or close() ends the one before.
        """
        self._check()
        self._end_iteration()
        if streams is None:
            chosen = list(range(len(self.streams)))
        else:
            if isinstance(streams, (int, Stream)):
                streams = [streams]
            chosen = sorted(set(self._stream_index(s) for s in streams))
        batch = self._batch_for(tuple(chosen))
        if batch is not None:
            it = self._batch_packets(batch, bool(copy))
            self._iterator = weakref.ref(it)
            return it
        readers = [self._reader(i) for i in chosen]
        it = self._packets(readers, bool(copy)) if self._details else self._units(readers, bool(copy))
        self._iterator = weakref.ref(it)
        return it

    def _batch_for(self, chosen):
        """The batch reader of these streams, made if need be; None where the streams are read
        one parser each: without the unit details, after a seek (each stream starts again at a
        sample of its own, which one parser cannot do), or once another choice of streams has
        been read (the streams read so far go on from where they are)."""
        if not self._details or B.mp4DemuxReadUnits is None or self._seek_to is not None or not chosen:
            self._leave_batch()
            return None
        b = self._batch
        if b is not None and b.indices == chosen:
            return b
        if b is not None or self._readers:
            self._leave_batch()
            return None
        b = _Batch(chosen, self.streams)
        ps = B.ParserSettings()
        ps.avc_start_codes = 1 if self.annexb else 0
        ps.adts_headers = 1 if self.adts else 0
        self._messages.clear_error()
        b.parser = B.mp4DemuxNewParser(self._inst, ctypes.byref(ps))
        if b.parser == 0:
            raise self._fail()
        for add in b.adds:
            if B.mp4DemuxAddStream(self._inst, b.parser, ctypes.byref(add)) != 0:
                err = self._fail()
                B.mp4DemuxFreeParser(self._inst, b.parser)
                raise err
        self._batch = b
        return b

    def _drop_batch(self):
        b, self._batch = self._batch, None
        if b is not None and self._inst is not None:
            B.mp4DemuxFreeParser(self._inst, b.parser)

    def _leave_batch(self):
        """Goes over from the batch reader to one parser per stream: each stream the batch read
        goes on after the last packet handed out (the packets come in file order, so that is
        every packet further into the file)."""
        b = self._batch
        if b is None:
            return
        self._drop_batch()
        for i in b.indices:
            r = self._reader(i)
            if b.done and b.rows is None:
                r.done = True
                continue
            if b.last_pos is None:
                continue
            while True:
                pkt = self._next_packet(r, True)
                if pkt is None or pkt[6] > b.last_pos:
                    r.pending = pkt
                    break

    def _fill(self, b):
        """The records of the next batch (an iterator of tuples), or None at the end."""
        while True:
            self._messages.clear_error()
            n = B.mp4DemuxReadUnits(self._inst, b.parser, b.records, _BATCH_RECORDS, b.buffer, b.size)
            if n > 0:
                last = b.records[n - 1]
                b.count = n
                b.used = last.offset + last.length  # the units lie in the buffer in order
                return B.RECORD_STRUCT.iter_unpack(b.records_view[: n * _RECORD_SIZE])
            if n == 0:
                b.done = True
                self._report_warnings(4)  # the frame iterating the packets
                return None
            if self._inst is None:
                raise ValueError(_CLOSED)
            m = _TOO_LARGE.search(self._messages.error())
            if m is None:
                raise self._fail()
            # The unit stays queued: it comes with the next call, into a buffer it fits.
            b.allocate(max(2 * b.size, int(m.group(1))))

    def _batch_packets(self, b, copy):
        """The packets of the batch reader's streams in file order, batch after batch."""
        streams, keyed = b.stream_of, b.key_of
        new, packet_type = _new_packet, Packet
        release = not copy
        handed = None
        pos = None
        rows = b.rows
        try:
            while True:
                if rows is None:
                    if b.done:
                        return
                    rows = b.rows = self._fill(b)
                    if rows is None:
                        return
                window = b.window
                if release:
                    for offset, length, st, dur, number, pos, pts, dts, flags in rows:
                        data = handed = window[offset : offset + length]
                        yield new(packet_type, (streams[st], data, pts, dts, dur, (flags | keyed[st]) & 1 != 0, pos,
                                                number))
                        handed = None
                        data.release()
                elif b.used < b.count * _SMALL_UNIT:
                    # Small units: slices of one copy of the batch's bytes cost less than a copy
                    # out of the library's buffer for each.
                    whole = window[: b.used].tobytes()
                    if b.no_pcm:
                        for offset, length, st, dur, number, pos, pts, dts, flags in rows:
                            yield new(packet_type, (streams[st], whole[offset : offset + length], pts, dts, dur,
                                                    flags & 1 == 1, pos, number))
                        rows = b.rows = None
                        continue
                    for offset, length, st, dur, number, pos, pts, dts, flags in rows:
                        yield new(packet_type, (streams[st], whole[offset : offset + length], pts, dts, dur,
                                                (flags | keyed[st]) & 1 != 0, pos, number))
                else:
                    for offset, length, st, dur, number, pos, pts, dts, flags in rows:
                        yield new(packet_type, (streams[st], window[offset : offset + length].tobytes(), pts, dts,
                                                dur, (flags | keyed[st]) & 1 != 0, pos, number))
                rows = b.rows = None
        finally:
            if pos is not None:
                b.last_pos = pos
            # A view handed out stays valid until the file is used again.
            if handed is not None:
                self._handed = handed

    def _read_packet(self, r, copy, unit=None):
        """The next sample of r as a packet with its times as the library gives them (None at
        the end), from the unit already unpacked if given. A sample that comes in pieces (the
        library cuts samples where its read windows end) or behind an inserted header is copied
        together: each piece's bytes are gone with the next pull."""
        pull, args, unpack, record = r.pull, r.args, B.UNIT_STRUCT.unpack_from, r.record
        lo, hi, window = r.lo, r.hi, r.window
        joined = None
        first = None
        while True:
            if unit is None:
                if pull(*args) != 0:
                    raise self._pull_failed(r)
                unit = unpack(record)
            ptr, length, _cpos, pts, number, dts, pos, dur, flags, eos = unit
            unit = None
            if eos:
                r.done = True
                self._report_warnings()
                if first is None:
                    return None
                break  # the file ends inside the sample: what there is of it
            if ptr < lo or ptr + length > hi:
                piece = r.view(ptr, length)
                lo, hi, window = r.lo, r.hi, r.window
            else:
                piece = window[ptr - lo : ptr - lo + length]
            if joined is None and flags & _SINGLE_MASK == _FIRST_LAST:
                # Whole: as the fast way hands it out.
                data = piece.tobytes() if copy else piece
                key = (flags | r.key_or) & B.UNIT_SYNC != 0
                return _new_packet(Packet, (r.stream, data, pts, dts, dur, key, pos, number))
            if joined is None:
                joined = bytearray(piece)
            else:
                joined += piece
            if flags & B.UNIT_INSERTED:
                continue  # a header the library puts in front of the next sample
            if flags & B.UNIT_FIRST or first is None:
                first = (pts, number, dts, pos, dur, flags)
            if flags & B.UNIT_LAST:
                break
        data = bytes(joined) if copy else memoryview(joined).toreadonly()
        pts, number, dts, pos, dur, flags = first
        key = (flags | r.key_or) & B.UNIT_SYNC != 0
        return _new_packet(Packet, (r.stream, data, pts, dts, dur, key, pos, number))

    def _next_packet(self, r, copy, unit=None):
        """The next packet of r (None at its end) with its data as copy asks and its times as
        without a seek."""
        pkt = self._read_packet(r, copy, unit)
        if pkt is not None and r.shifted:
            pkt = r.unshift(pkt)
        return pkt

    @staticmethod
    def _match_copy(readers, copy):
        """Packets held ready by an earlier iteration get data of the kind this one asks for."""

        def matched(p):
            is_view = isinstance(p[1], memoryview)
            if copy and is_view:
                data = p[1].tobytes()
                p[1].release()
                return p._replace(data=data)
            if not copy and not is_view:
                return p._replace(data=memoryview(p[1]))
            return p

        for r in readers:
            if r.pending is not None:
                r.pending = matched(r.pending)

    def _packets(self, readers, copy):
        """The packets in file order. A stream's parser is pulled only once its packet before
        has been handed out (a view is valid until its parser is pulled again)."""
        self._match_copy(readers, copy)
        for r in readers:
            if r.pending is None and not r.done:
                r.pending = self._next_packet(r, copy)
        # The readers waiting, by the position of the packet each holds (stream index on equal
        # positions); the first one's bounds the run of packets the current reader gives
        # without comparing with the others. With two streams, whose packets alternate in most
        # files, the one waiting is kept as it is instead of in a heap.
        heap = [(r.pending[6], r.index, r) for r in readers if r.pending is not None]
        if not heap:
            return
        heapq.heapify(heap)
        _pos, index, r = heapq.heappop(heap)
        other = heap.pop() if len(heap) == 1 else None
        # Everything the loop uses per packet, as locals.
        unpack = B.UNIT_STRUCT.unpack_from
        next_packet = self._next_packet
        pushpop, pop = heapq.heappushpop, heapq.heappop
        new, packet_type = _new_packet, Packet
        first_last = _FIRST_LAST
        release = not copy
        handed = None
        try:
            while True:
                if other is not None:
                    limit, limit_index = other[0], other[1]
                elif heap:
                    top = heap[0]
                    limit, limit_index = top[0], top[1]
                else:
                    limit, limit_index = _END
                pkt, r.pending = r.pending, None
                if release:
                    handed = pkt[1]
                yield pkt
                if release:
                    handed = None
                    pkt[1].release()
                stream, key_or, pull, args, record, shifted = r.hot
                lo, hi, window = r.lo, r.hi, r.window
                # After a seek every packet takes the general way (its times are converted back).
                single_mask = 0 if shifted else _SINGLE_MASK
                while True:
                    if pull(*args) != 0:
                        raise self._pull_failed(r)
                    ptr, length, cpos, pts, number, dts, pos, dur, flags, eos = unpack(record)
                    if flags & single_mask == first_last:
                        # A sample in one piece: its bytes straight from the fifo.
                        if ptr < lo or ptr + length > hi:
                            data = r.view(ptr, length)
                            lo, hi, window = r.lo, r.hi, r.window
                        else:
                            data = window[ptr - lo : ptr - lo + length]
                        if copy:
                            data = data.tobytes()
                        pkt = new(packet_type, (stream, data, pts, dts, dur, (flags | key_or) & 1 != 0, pos, number))
                    else:
                        pkt = next_packet(r, copy, (ptr, length, cpos, pts, number, dts, pos, dur, flags, eos))
                        lo, hi, window = r.lo, r.hi, r.window
                        if pkt is None:
                            if other is not None:
                                _pos, index, r = other
                                other = None
                            elif heap:
                                _pos, index, r = pop(heap)
                            else:
                                return
                            break
                        pos = pkt[6]
                    if pos < limit or (pos == limit and index < limit_index):
                        if release:
                            handed = pkt[1]
                        yield pkt
                        if release:
                            handed = None
                            pkt[1].release()
                    else:
                        r.pending = pkt
                        if other is not None:
                            other, (_pos, index, r) = (pos, index, r), other
                        else:
                            _pos, index, r = pushpop(heap, (pos, index, r))
                        break
        finally:
            # A view handed out stays valid until the file is used again.
            if handed is not None:
                self._handed = handed

    def _units(self, readers, copy):
        """Without the unit details (extensions without TRACKS) the library does not say where
        a sample starts or ends: each delivered unit is a packet with the library's chunk_pos
        as its position, its pts, and nothing else."""
        unpack = B.UNIT_STRUCT.unpack_from
        self._match_copy(readers, copy)

        def fetch(r):
            if r.pull(*r.args) != 0:
                raise self._pull_failed(r)
            ptr, length, cpos, pts, _n, _d, _p, _dur, _f, eos = unpack(r.record)
            if eos:
                r.done = True
                self._report_warnings()
                return None
            data = r.view(ptr, length).tobytes() if length else b""
            data = data if copy else memoryview(data)
            pkt = _new_packet(Packet, (r.stream, data, pts, None, None, None, cpos, None))
            if r.shifted:
                return r.unshift(pkt)
            return pkt._replace(pts_ticks=None) if pts == -1 else pkt

        while True:
            for r in readers:
                if r.pending is None and not r.done:
                    r.pending = fetch(r)
            live = [r for r in readers if r.pending is not None]
            if not live:
                return
            r = min(live, key=lambda r: (r.pending[6], r.index))
            pkt, r.pending = r.pending, None
            try:
                yield pkt
            except GeneratorExit:
                if not copy:
                    self._handed = pkt[1]
                raise
            if not copy:
                pkt[1].release()

    # ---- seeking ----

    def seek(self, stream, sample=None, time=None, exact=False):
        """Moves to a sample of stream (its number in presentation order, 0-based) or to the
        last sample presented at or before time (seconds): to the sync sample at or before it,
        or with exact=True to the sample itself. Every other stream moves to its last sample
        presented at or before the time moved to (its sync sample before that, without exact).
        packets() then continues from there, with the times the packets have without a seek.
        Returns the time moved to, in seconds.

        Pictures presented before the sync sample but decoded after it (the leading pictures
        of an open group) have no pts after a seek to that sync sample. In a split list times
        restart with each part: there a seek takes a sample only, and the packets after it carry
        the library's times, counted from the sample sought to.
        """
        self._check()
        index = self._stream_index(stream)
        if (sample is None) == (time is None):
            raise ValueError("seek() needs one of sample and time")
        if time is not None and self._split:
            raise ValueError("times restart with each part of a split list: seek by sample")
        self._end_iteration()
        # Every stream starts again from the sample the seek gives it: nothing of a batch is kept.
        self._drop_batch()
        r = self._reader(index)
        if time is not None:
            sample = self._sample_at(r, int(round(float(time) * TICKS_PER_SECOND)))
        sample = int(sample)
        if not 0 <= sample < self.streams[index].sample_count:
            raise ValueError(
                "stream %d has no sample %d (it has %d)" % (index, sample, self.streams[index].sample_count)
            )
        ticks = self._seek(r, sample, exact)
        self._seek_to = (ticks, bool(exact))
        for other in self._readers.values():
            if other is not r:
                self._align(other, ticks, exact)
        return ticks / _TICKS

    def _library_seek(self, r, sample, to_target):
        self._drop_pending(r)
        r.done = False
        info = B.SeekInfo()
        info.parser_number = r.parser
        info.stream_number = r.index
        info.sample_number = sample
        info.seek_to_target = 1 if to_target else 0
        self._messages.clear_error()
        if B.mp4DemuxSeek(self._inst, ctypes.byref(info)) != 0:
            raise self._fail()
        return info

    def _seek(self, r, sample, exact):
        """Moves r to sample (or its sync sample); the time moved to, in ticks."""
        info = self._library_seek(r, sample, exact)
        if not exact and info.sync_display_index != info.target_display_index:
            # Asked for the sync sample itself the library reads from the same place, with every
            # sample from there on timed (asked for a later one, it leaves those before it
            # without a time).
            info = self._library_seek(r, info.sync_display_index, True)
        if self._split:
            r.shifted = False  # the library's times, as the docstring of seek() says
            r.set_hot()
            return info.target_pts
        r.shifted = True
        r.set_hot()
        r.offset_ticks = info.target_pts
        r.offset_units = r.units(info.target_pts) if r.timescale else 0
        r.next_dts = None
        return info.target_pts

    def _sample_at(self, r, ticks):
        """The last sample in presentation order whose time is at or before ticks (the first
        sample when all come later), found by asking the library for the times of samples."""
        count = self.streams[r.index].sample_count
        lo, hi = 0, count - 1
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if self._library_seek(r, mid, True).target_pts <= ticks:
                lo = mid
            else:
                hi = mid - 1
        return lo

    def _align(self, r, ticks, exact):
        """Moves another stream to where a seek to ticks puts it."""
        if self.streams[r.index].sample_count == 0:
            self._drop_pending(r)
            r.done = True
            return
        if self._split:
            # Without times that compare across parts, the other streams start from the start.
            self._library_seek(r, 0, True)
            r.shifted = False
            r.set_hot()
            return
        self._seek(r, self._sample_at(r, ticks), exact)


def open(path, *, annexb=True, adts=True, extensions=ALL):  # noqa: A001 - the package's entry point
    """Opens an MP4 file (or a .mzl split list) and reads its catalogue.

    annexb: AVC (and the codecs the library converts alike) in start-code form, parameter sets
    before each sync sample, as decoders take them; False: the samples as stored. adts: an ADTS
    header before every AAC frame. extensions: the library's MP4DMUX_EXT_* flags (default: all);
    without TRACKS the packets are the library's delivery units and lack the sample details.
    Raises mp4demux.Error when the file cannot be read.
    """
    return MediaFile(path, annexb=annexb, adts=adts, extensions=extensions)
