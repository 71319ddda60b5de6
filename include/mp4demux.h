/* mp4demux: demultiplexer of MP4 files (ISO/IEC 14496-12 and 14496-14) behind a plain C interface.
 *
 * A host creates an instance with mp4DemuxNew, opens one file (or a .mzl list of consecutive parts)
 * with mp4DemuxOpen/mp4DemuxOpenW, reads file_info_struct and one stream_info_struct per stream,
 * creates parsers, adds the streams each parser delivers (each with a bufstream of its own) and
 * then calls mp4DemuxPush until it returns 0. Every call runs to completion on the caller's thread;
 * one instance must be used by one thread at a time. A host callback may call the library again, but
 * while a push or a pull runs the calls that would free or move what it uses are refused (closing or
 * freeing the instance, opening, pushing, pulling or seeking any parser, and freeing, sleeping or
 * changing the streams of the parser being fed).
 *
 * Results: the functions returning int give 0 for success and 1 for failure unless stated
 * otherwise. Every failure except a null instance is reported once, before the call returns,
 * through the host's "err_printf_ex" callback.
 *
 * All records are little-endian. Records without pointers have the same byte layout on every
 * platform. Records with pointers have the 32-bit layout on 32-bit hosts; on 64-bit hosts every
 * pointer takes 8 bytes (the packed unit_info_struct grows by 4, the naturally aligned records also
 * by their alignment padding). The layouts are checked at the end of this header. */
#ifndef MP4DEMUX_H
#define MP4DEMUX_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define MP4DEMUX_API __attribute__((visibility("default")))
#else
#define MP4DEMUX_API
#endif

/* The exports throw nothing; C++ hosts see that in the prototypes. */
#ifdef __cplusplus
#define MP4DEMUX_NOEXCEPT noexcept
#else
#define MP4DEMUX_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Host callbacks ------------------------------------------------------------------------- */

/* Looks a host callback up by name: "malloc_ex", "free_ex", "err_printf_ex", "wrn_printf_ex",
 * "inf_printf_ex". Returns the function cast to void *, or null when the host has none (the
 * library then allocates with malloc/free and discards messages). */
typedef void* (*mp4dmux_get_callback)(const char* name);
/* "malloc_ex": bytes from the host's allocator, or null. */
typedef void* (*mp4dmux_malloc_ex)(void* user_data, size_t bytes);
/* "free_ex": releases a block from malloc_ex. */
typedef void (*mp4dmux_free_ex)(void* user_data, void* p);
/* "err_printf_ex", "wrn_printf_ex" (a file that ends early; with the extensions, why a track is
 * skipped or a file refused), "inf_printf_ex" (never called). */
typedef void (*mp4dmux_printf_ex)(void* user_data, const char* format, ...);

/* Stream-mode callbacks: positions are 64-bit, split into low and high 32 bits. */
typedef int (*mp4dmux_stream_seek_fn)(void* stream_context, uint32_t pos_low, uint32_t pos_high);
typedef int (*mp4dmux_stream_read_fn)(void* stream_context, uint8_t* dst, uint32_t count);

/* Host file callbacks (use_file_callbacks). Open returns a handle other than 0, or -1; seek returns
 * 0 on success; read returns the bytes read (0 or less: nothing). */
typedef int (*mp4dmux_file_open_fn)(void* file_context, const char* name);
typedef int (*mp4dmux_file_open_w_fn)(void* file_context, const uint16_t* name);
typedef int (*mp4dmux_file_seek_fn)(void* file_context, int handle, uint32_t pos_low, uint32_t pos_high);
typedef int (*mp4dmux_file_read_fn)(void* file_context, int handle, uint8_t* dst, uint32_t count);
typedef void (*mp4dmux_file_close_fn)(void* file_context, int handle);

/* ---- mp4DemuxNew settings (116 bytes on 32-bit, 160 on 64-bit; natural alignment) -------------- */

typedef struct mp4dmux_settings {
  int32_t stream_mode;                /* non-zero: stream mode (opening a file then always fails) */
  mp4dmux_stream_seek_fn stream_seek; /* stream mode: 0 = success */
  mp4dmux_stream_read_fn stream_read; /* stream mode: bytes read */
  void* stream_context;               /* first argument of the stream callbacks */
  int32_t use_file_callbacks;         /* non-zero: files are read through the five callbacks below
                                         and every part's size is file_size */
  mp4dmux_file_open_fn file_open;
  mp4dmux_file_open_w_fn file_open_w;
  mp4dmux_file_seek_fn file_seek;
  mp4dmux_file_read_fn file_read;
  mp4dmux_file_close_fn file_close;
  void* file_context;         /* first argument of the file callbacks */
  uint64_t file_size;         /* size in bytes (stream mode, use_file_callbacks) */
  uint8_t stop_at_media_data; /* stop reading top-level boxes after the media data box */
  uint8_t extensions;         /* MP4DMUX_EXT_...: what the library reads beyond the core format;
                                 0 = the core format only */
  uint8_t reserved[62];       /* not read */
} mp4dmux_settings;

/* Extensions (mp4dmux_settings.extensions). */
#define MP4DMUX_EXT_TRACKS 0x01u    /* tracks of unknown or unsupported codecs are skipped instead of
                                       failing the open; refusals say why (wrn_printf_ex); files
                                       without samples open; stream and unit details are filled */
#define MP4DMUX_EXT_FRAGMENTS 0x02u /* fragmented files ('moof') */
#define MP4DMUX_EXT_ALL 0xFFu

#pragma pack(push, 1)

/* ---- Catalogue ------------------------------------------------------------------------------ */

/* Filled by mp4DemuxGetFileInfo (96 bytes, packed). */
typedef struct file_info_struct {
  int32_t num_streams;    /* streams of the first part */
  double duration;        /* seconds, summed over all parts */
  int32_t container_code; /* always 7 */
  uint64_t total_size;    /* bytes, summed over all parts */
  uint8_t reserved[72];
} file_info_struct;

/* stream_type codes. */
#define MP4DMUX_STREAM_MPEG4_VISUAL 1
#define MP4DMUX_STREAM_H263 2
#define MP4DMUX_STREAM_AVC 3  /* 'avc1' sample entry */
#define MP4DMUX_STREAM_H264 4 /* 'h264' sample entry */
#define MP4DMUX_STREAM_AVD1 5
#define MP4DMUX_STREAM_MJPEG2000 6
#define MP4DMUX_STREAM_MPEG2_VIDEO 7 /* MPEG-2 video carried in an 'mp4v' entry */
#define MP4DMUX_STREAM_AAC 33
#define MP4DMUX_STREAM_AMR 34
#define MP4DMUX_STREAM_MP3 35
#define MP4DMUX_STREAM_PCM 36 /* big-endian PCM ('twos') */
/* With MP4DMUX_EXT_TRACKS. */
#define MP4DMUX_STREAM_HEVC 8
#define MP4DMUX_STREAM_AV1 9
#define MP4DMUX_STREAM_VP9 10
#define MP4DMUX_STREAM_VP8 11
#define MP4DMUX_STREAM_MJPEG 12
#define MP4DMUX_STREAM_PNG 13
#define MP4DMUX_STREAM_PRORES 14
#define MP4DMUX_STREAM_AC3 37
#define MP4DMUX_STREAM_EAC3 38
#define MP4DMUX_STREAM_OPUS 39
#define MP4DMUX_STREAM_FLAC 40
#define MP4DMUX_STREAM_ALAC 41
#define MP4DMUX_STREAM_PCM_OTHER 42 /* every other PCM layout; detail_flags say which */
#define MP4DMUX_STREAM_G711 43
#define MP4DMUX_STREAM_TX3G 65 /* 3GPP timed text */
#define MP4DMUX_STREAM_WEBVTT 66
#define MP4DMUX_STREAM_TTML 67

/* stream_info_struct.detail_flags (MP4DMUX_EXT_TRACKS). */
#define MP4DMUX_DETAIL_ENCRYPTED 0x01u
#define MP4DMUX_DETAIL_PCM_LITTLE_ENDIAN 0x02u
#define MP4DMUX_DETAIL_PCM_FLOAT 0x04u
#define MP4DMUX_DETAIL_TRACK_ENABLED 0x08u

/* Filled by mp4DemuxGetStreamInfo (80 bytes, byte-packed: several fields are unaligned). The
 * fields marked "details" are filled with MP4DMUX_EXT_TRACKS only; without it they are 0. */
typedef struct stream_info_struct {
  int32_t stream_type;     /* MP4DMUX_STREAM_... */
  uint32_t track_id;       /* the track's id in the file */
  uint32_t codec_fourcc;   /* details: the sample entry type, first character in the high byte
                              (an encrypted entry's original format) */
  uint16_t width;          /* details: picture size (video) */
  uint16_t height;
  uint8_t bits_per_sample; /* PCM; with details every audio stream */
  uint32_t sample_rate;    /* Hz; PCM; with details every audio stream */
  uint8_t channels;        /* PCM; with details every audio stream */
  uint32_t frame_period;   /* average sample duration in 27 MHz ticks; 0 for audio */
  uint64_t sample_count;   /* summed over the parts */
  double duration;         /* seconds, summed over the parts */
  uint32_t timescale;      /* details: the media timescale */
  char language[4];        /* details: ISO 639-2/T code and a NUL; "und" when unset */
  uint32_t config_size;    /* details: bytes of the decoder configuration (mp4DemuxGetStreamConfig) */
  uint8_t detail_flags;    /* details: MP4DMUX_DETAIL_... */
  uint8_t profile;         /* details: as the codec's configuration carries it (AVC profile_idc,
                              AAC audio object type, ...) */
  uint8_t level;           /* details: AVC level_idc, ... */
  uint8_t reserved0;
  uint32_t avg_bitrate;    /* details: bit/s, the stream's bytes over its duration */
  int64_t presentation_start; /* details: 27 MHz ticks the edit list puts before the first sample
                                 (an empty edit positive, a media-time start negative) */
  uint8_t reserved1[10];
} stream_info_struct;

/* ---- Parsers -------------------------------------------------------------------------------- */

/* Given to mp4DemuxNewParser (73 bytes, packed). */
typedef struct mp4dmux_parser_settings {
  uint32_t buffer_size;    /* read buffer in bytes; 0 = 2 MiB */
  uint8_t pull_mode;       /* non-zero: the host pulls units through its bufstream's info entry;
                              one stream per parser */
  uint8_t adts_headers;    /* precede every AAC frame with an ADTS header */
  uint8_t avc_start_codes; /* AVC in start-code form, parameter sets before sync samples */
  uint8_t reserved0;
  uint8_t reserved1;
  uint8_t amr_file_header; /* start AMR streams with the AMR storage magic */
  uint8_t reserved2[63];
} mp4dmux_parser_settings;

#pragma pack(pop)

/* ---- Bufstream: the host's receiver of one stream (14 pointer-sized words) ------------------- */

typedef struct bufstream_struct bufstream_struct;
struct bufstream_struct {
  uint32_t (*level)(bufstream_struct* bs);                   /* free (writer) / stored (reader) bytes */
  uint8_t* (*request)(bufstream_struct* bs, uint32_t count); /* count contiguous bytes, or null */
  uint32_t (*commit)(bufstream_struct* bs, uint32_t count);  /* written (writer) / released (reader) */
  uint32_t (*copy)(bufstream_struct* bs, uint8_t* p, uint32_t count); /* bytes copied in / out */
  uint32_t (*max_request)(bufstream_struct* bs);
  /* Side information; id MP4DMUX_UNIT_INFO_ID with a unit_info_struct follows every delivered
   * unit. In pull mode the library puts its pull routine here: the host calls it to fetch the
   * next unit (0, or -1 on failure). The library does not restore the entry: once the stream is
   * removed or its parser released (or the file closed), the routine refuses every call with -1. */
  int (*info)(bufstream_struct* bs, uint32_t offset, uint32_t id, void* data, uint32_t size);
  void* reserved6;
  void (*reserved7)(bufstream_struct* bs);
  void* reserved8;
  void* owner; /* pull mode: the library stores its parser here */
  void* reserved10;
  uintptr_t writer; /* library tables: 1 on a writing side, 0 on a reading side */
  void* reserved12;
  void* impl; /* library tables: the object behind the table */
};

/* Given to mp4DemuxAddStream and mp4DemuxRemoveStream (natural alignment). */
typedef struct mp4dmux_stream_settings {
  int32_t stream_number;     /* 0 .. num_streams - 1 */
  bufstream_struct* info_bs; /* add only; must not be null */
} mp4dmux_stream_settings;

#define MP4DMUX_UNIT_INFO_ID 0xD1000u
#define MP4DMUX_PCM_UNIT_FLAGS 0x200001u

/* unit_info_struct.unit_flags (MP4DMUX_EXT_TRACKS). */
#define MP4DMUX_UNIT_SYNC 0x01u       /* the unit belongs to a sync sample */
#define MP4DMUX_UNIT_FIRST 0x02u      /* the first piece of its sample */
#define MP4DMUX_UNIT_LAST 0x04u       /* the last piece of its sample */
#define MP4DMUX_UNIT_INSERTED 0x08u   /* an inserted header (parameter sets, ADTS header, AMR magic) */
#define MP4DMUX_UNIT_CUT_SHORT 0x10u  /* the sample is cut short by the end of the file */

#pragma pack(push, 1)

/* Description of one delivered unit, passed to info() with MP4DMUX_UNIT_INFO_ID and
 * sizeof(unit_info_struct) (78 bytes on 32-bit, 82 on 64-bit; packed). */
typedef struct unit_info_struct {
  uint8_t* data;           /* pull mode: the unit's bytes, valid until the next pull; push: null */
  uint32_t length;         /* bytes of the unit (pull mode: of this piece) */
  uint32_t flags;          /* MP4DMUX_PCM_UNIT_FLAGS for timed PCM units, else 0 */
  uint64_t window_pos;     /* position over all parts of the data window being fed */
  uint64_t chunk_pos;      /* the same; pull mode advances it per piece */
  int64_t pts;             /* 27 MHz ticks; -1 = no time */
  uint8_t bits_per_sample; /* timed PCM units only */
  uint8_t channels;        /* timed PCM units only */
  uint8_t is_96k;          /* timed PCM units: 1 when the sample rate is 96000 */
  /* Details (MP4DMUX_EXT_TRACKS; 0 without it). */
  uint64_t sample_number;   /* decoding order over all parts; all ones for an inserted header */
  int64_t dts;              /* 27 MHz ticks, as pts */
  uint64_t sample_pos;      /* the sample's file position over all parts */
  uint32_t sample_duration; /* 27 MHz ticks */
  uint8_t unit_flags;       /* MP4DMUX_UNIT_... */
  uint8_t reserved0;
  uint8_t end_of_stream; /* pull mode: 1 once the parser has reached its end */
  uint32_t pcm_length;   /* timed PCM units: length again */
  uint8_t reserved1[4];
} unit_info_struct;

/* Given to mp4DemuxSeek (49 bytes, packed). Sample numbers count over all parts; times in 27 MHz
 * ticks from the start of the part that holds the sample. */
typedef struct seek_info_struct {
  int32_t parser_number;         /* in */
  int32_t stream_number;         /* in */
  uint64_t sample_number;        /* in: presentation order, 0-based */
  uint32_t sync_display_index;   /* out: the sync sample at or before it */
  uint32_t sync_decode_index;    /* out */
  int64_t sync_pts;              /* out */
  uint32_t target_display_index; /* out: the requested sample */
  uint32_t target_decode_index;  /* out */
  int64_t target_pts;            /* out */
  uint8_t seek_to_target;        /* in: 0 = resume at the sync sample, else at the sample itself */
} seek_info_struct;

/* One whole unit handed out by mp4DemuxReadUnits (56 bytes, packed): a sample with what the
 * conversions put in front of it, in one piece. */
typedef struct mp4dmux_unit_record {
  uint32_t offset;          /* of the unit's first byte in the caller's buffer */
  uint32_t length;          /* bytes: the inserted header, if any, and the sample */
  int32_t stream_number;    /* 0 .. num_streams - 1 */
  uint32_t sample_duration; /* 27 MHz ticks */
  uint64_t sample_number;   /* decoding order over all parts */
  uint64_t sample_pos;      /* the sample's file position over all parts */
  int64_t pts;              /* 27 MHz ticks; -1 = no time (as unit_info_struct) */
  int64_t dts;              /* 27 MHz ticks, as pts */
  uint8_t unit_flags;       /* MP4DMUX_UNIT_...: SYNC and CUT_SHORT as the sample's; FIRST | LAST
                               when the sample is whole (not cut by the end of the file);
                               INSERTED when a header is in front of it */
  uint8_t reserved[7];
} mp4dmux_unit_record;

#pragma pack(pop)

/* ---- Exports -------------------------------------------------------------------------------- */

/* Opaque instance. */
typedef struct mp4dmux_instance mp4dmux_instance;

/* Creates an instance; get_callback may be null. The settings are copied. Null on failure. */
MP4DEMUX_API mp4dmux_instance* mp4DemuxNew(mp4dmux_get_callback get_callback, void* user_data,
                                           const mp4dmux_settings* settings) MP4DEMUX_NOEXCEPT;
/* Closes whatever is open and releases the instance. */
MP4DEMUX_API void mp4DemuxFree(mp4dmux_instance* instance) MP4DEMUX_NOEXCEPT;
/* Opens an MP4 file, or a split list when the name ends in ".mzl" or ".MZL". reserved is not read.
 * The wide form takes a NUL-terminated UTF-16 name. */
MP4DEMUX_API int mp4DemuxOpen(mp4dmux_instance* instance, void* reserved,
                              const char* file_name) MP4DEMUX_NOEXCEPT;
MP4DEMUX_API int mp4DemuxOpenW(mp4dmux_instance* instance, void* reserved,
                               const uint16_t* file_name) MP4DEMUX_NOEXCEPT;
/* Releases parsers, streams and the open file. */
MP4DEMUX_API void mp4DemuxClose(mp4dmux_instance* instance) MP4DEMUX_NOEXCEPT;
MP4DEMUX_API int mp4DemuxGetFileInfo(mp4dmux_instance* instance, file_info_struct* info) MP4DEMUX_NOEXCEPT;
MP4DEMUX_API int mp4DemuxGetStreamInfo(mp4dmux_instance* instance, stream_info_struct* info,
                                       int32_t stream_number) MP4DEMUX_NOEXCEPT;
/* Returns a parser number 1..64, or 0 on failure. Every parser also takes one of the 32 parsers of each
 * part's engine, so at most 32 exist at a time: the 33rd fails ("Unable to create an mp4 parser"). */
MP4DEMUX_API int mp4DemuxNewParser(mp4dmux_instance* instance,
                                   const mp4dmux_parser_settings* settings) MP4DEMUX_NOEXCEPT;
MP4DEMUX_API void mp4DemuxFreeParser(mp4dmux_instance* instance, int32_t parser_number) MP4DEMUX_NOEXCEPT;
/* Routes a stream's units to settings->info_bs. */
MP4DEMUX_API int mp4DemuxAddStream(mp4dmux_instance* instance, int32_t parser_number,
                                   const mp4dmux_stream_settings* settings) MP4DEMUX_NOEXCEPT;
MP4DEMUX_API int mp4DemuxRemoveStream(mp4dmux_instance* instance, int32_t parser_number,
                                      const mp4dmux_stream_settings* settings) MP4DEMUX_NOEXCEPT;
/* Moves a parser to a sample; fills the out fields of the record. */
MP4DEMUX_API int mp4DemuxSeek(mp4dmux_instance* instance, seek_info_struct* seek_info) MP4DEMUX_NOEXCEPT;
/* Feeds the parser once: bytes consumed (> 0), 0 at the end, -1 on failure. */
MP4DEMUX_API int mp4DemuxPush(mp4dmux_instance* instance, int32_t parser_number) MP4DEMUX_NOEXCEPT;
/* A sleeping parser has given up its file handle and buffer; waking takes them back. */
MP4DEMUX_API int mp4DemuxWakeParser(mp4dmux_instance* instance, int32_t parser_number) MP4DEMUX_NOEXCEPT;
MP4DEMUX_API int mp4DemuxSleepParser(mp4dmux_instance* instance, int32_t parser_number) MP4DEMUX_NOEXCEPT;
/* The current part has grown (the size is used only with host-supplied sizes). */
MP4DEMUX_API int mp4DemuxUpdateFilesize(mp4dmux_instance* instance, int32_t parser_number,
                                        uint64_t new_size) MP4DEMUX_NOEXCEPT;
/* The next read positions the file first; a non-null context replaces stream_context. */
MP4DEMUX_API int mp4DemuxSetFirstSplitRead(mp4dmux_instance* instance, int32_t parser_number,
                                           void* context) MP4DEMUX_NOEXCEPT;
/* Batch reading (MP4DMUX_EXT_TRACKS): feeds a push-mode parser until max_records whole units of
 * its added streams are ready, the buffer is full or the parser is at its end, and hands them out
 * in file order: records[i] describes a unit whose bytes are buffer[offset, offset + length), the
 * units back to back. The library writes the array and the buffer only during the call; the
 * streams' bufstreams are not called.
 * Returns the number of records written (> 0), 0 at the parser's end, -1 on failure (nothing of
 * that call is handed out). The units that one feeding step makes beyond the array or the buffer
 * are kept by the library and handed out first by the next call; a unit larger than buffer_size
 * fails the call and stays kept, so a call with a larger buffer goes on. Pushes between reads
 * deliver the units after the kept ones. A seek drops every unit kept. Refused: without
 * MP4DMUX_EXT_TRACKS, on a pull-mode or sleeping parser, with records or buffer null or their
 * sizes 0, and from inside a push or pull. */
MP4DEMUX_API int32_t mp4DemuxReadUnits(mp4dmux_instance* instance, int32_t parser_number,
                                       mp4dmux_unit_record* records, uint32_t max_records, uint8_t* buffer,
                                       uint32_t buffer_size) MP4DEMUX_NOEXCEPT;
/* Copies a stream's decoder configuration as the file stores it (the 'avcC' record, the
 * AudioSpecificConfig, ...) into dst and returns its length. With dst null or capacity too small
 * nothing is copied and the length is returned; 0 when the stream has none. -1 on failure (bad
 * instance, no open file, bad stream number). Works with the extensions off too. */
MP4DEMUX_API int32_t mp4DemuxGetStreamConfig(mp4dmux_instance* instance, int32_t stream_number,
                                             uint8_t* dst, uint32_t capacity) MP4DEMUX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

/* ---- Layout checks -------------------------------------------------------------------------- */

#ifdef __cplusplus
#define MP4DMUX_CHECK(name, cond) static_assert(cond, #name)
#else
/* C99 has no static assertion: an array of negative size fails the build. */
#define MP4DMUX_CHECK(name, cond) typedef char mp4dmux_check_##name[(cond) ? 1 : -1]
#endif

#define MP4DMUX_PTR_EXTRA (sizeof(void*) - 4) /* bytes a pointer adds beyond 32 bits */

MP4DMUX_CHECK(file_info_size, sizeof(file_info_struct) == 96);
MP4DMUX_CHECK(file_info_duration, offsetof(file_info_struct, duration) == 4);
MP4DMUX_CHECK(file_info_container, offsetof(file_info_struct, container_code) == 12);
MP4DMUX_CHECK(file_info_total, offsetof(file_info_struct, total_size) == 16);
MP4DMUX_CHECK(file_info_reserved, offsetof(file_info_struct, reserved) == 24);

MP4DMUX_CHECK(stream_info_size, sizeof(stream_info_struct) == 80);
MP4DMUX_CHECK(stream_info_track, offsetof(stream_info_struct, track_id) == 4);
MP4DMUX_CHECK(stream_info_bits, offsetof(stream_info_struct, bits_per_sample) == 16);
MP4DMUX_CHECK(stream_info_rate, offsetof(stream_info_struct, sample_rate) == 17);
MP4DMUX_CHECK(stream_info_channels, offsetof(stream_info_struct, channels) == 21);
MP4DMUX_CHECK(stream_info_period, offsetof(stream_info_struct, frame_period) == 22);
MP4DMUX_CHECK(stream_info_count, offsetof(stream_info_struct, sample_count) == 26);
MP4DMUX_CHECK(stream_info_duration, offsetof(stream_info_struct, duration) == 34);
MP4DMUX_CHECK(stream_info_fourcc, offsetof(stream_info_struct, codec_fourcc) == 8);
MP4DMUX_CHECK(stream_info_width, offsetof(stream_info_struct, width) == 12);
MP4DMUX_CHECK(stream_info_height, offsetof(stream_info_struct, height) == 14);
MP4DMUX_CHECK(stream_info_timescale, offsetof(stream_info_struct, timescale) == 42);
MP4DMUX_CHECK(stream_info_language, offsetof(stream_info_struct, language) == 46);
MP4DMUX_CHECK(stream_info_config, offsetof(stream_info_struct, config_size) == 50);
MP4DMUX_CHECK(stream_info_flags, offsetof(stream_info_struct, detail_flags) == 54);
MP4DMUX_CHECK(stream_info_profile, offsetof(stream_info_struct, profile) == 55);
MP4DMUX_CHECK(stream_info_level, offsetof(stream_info_struct, level) == 56);
MP4DMUX_CHECK(stream_info_bitrate, offsetof(stream_info_struct, avg_bitrate) == 58);
MP4DMUX_CHECK(stream_info_start, offsetof(stream_info_struct, presentation_start) == 62);
MP4DMUX_CHECK(stream_info_reserved, offsetof(stream_info_struct, reserved1) == 70);

MP4DMUX_CHECK(parser_settings_size, sizeof(mp4dmux_parser_settings) == 73);
MP4DMUX_CHECK(parser_settings_pull, offsetof(mp4dmux_parser_settings, pull_mode) == 4);
MP4DMUX_CHECK(parser_settings_adts, offsetof(mp4dmux_parser_settings, adts_headers) == 5);
MP4DMUX_CHECK(parser_settings_avc, offsetof(mp4dmux_parser_settings, avc_start_codes) == 6);
MP4DMUX_CHECK(parser_settings_amr, offsetof(mp4dmux_parser_settings, amr_file_header) == 9);

MP4DMUX_CHECK(seek_info_size, sizeof(seek_info_struct) == 49);
MP4DMUX_CHECK(seek_info_stream, offsetof(seek_info_struct, stream_number) == 4);
MP4DMUX_CHECK(seek_info_sample, offsetof(seek_info_struct, sample_number) == 8);
MP4DMUX_CHECK(seek_info_sync_display, offsetof(seek_info_struct, sync_display_index) == 16);
MP4DMUX_CHECK(seek_info_sync_decode, offsetof(seek_info_struct, sync_decode_index) == 20);
MP4DMUX_CHECK(seek_info_sync_pts, offsetof(seek_info_struct, sync_pts) == 24);
MP4DMUX_CHECK(seek_info_target_display, offsetof(seek_info_struct, target_display_index) == 32);
MP4DMUX_CHECK(seek_info_target_decode, offsetof(seek_info_struct, target_decode_index) == 36);
MP4DMUX_CHECK(seek_info_target_pts, offsetof(seek_info_struct, target_pts) == 40);
MP4DMUX_CHECK(seek_info_to_target, offsetof(seek_info_struct, seek_to_target) == 48);

/* unit_info_struct: every field after the data pointer moves by the pointer's extra bytes. */
MP4DMUX_CHECK(unit_info_size, sizeof(unit_info_struct) == 78 + MP4DMUX_PTR_EXTRA);
MP4DMUX_CHECK(unit_info_length, offsetof(unit_info_struct, length) == 4 + MP4DMUX_PTR_EXTRA);
MP4DMUX_CHECK(unit_info_flags, offsetof(unit_info_struct, flags) == 8 + MP4DMUX_PTR_EXTRA);
MP4DMUX_CHECK(unit_info_window, offsetof(unit_info_struct, window_pos) == 12 + MP4DMUX_PTR_EXTRA);
MP4DMUX_CHECK(unit_info_chunk, offsetof(unit_info_struct, chunk_pos) == 20 + MP4DMUX_PTR_EXTRA);
MP4DMUX_CHECK(unit_info_pts, offsetof(unit_info_struct, pts) == 28 + MP4DMUX_PTR_EXTRA);
MP4DMUX_CHECK(unit_info_bits, offsetof(unit_info_struct, bits_per_sample) == 36 + MP4DMUX_PTR_EXTRA);
MP4DMUX_CHECK(unit_info_channels, offsetof(unit_info_struct, channels) == 37 + MP4DMUX_PTR_EXTRA);
MP4DMUX_CHECK(unit_info_96k, offsetof(unit_info_struct, is_96k) == 38 + MP4DMUX_PTR_EXTRA);
MP4DMUX_CHECK(unit_info_sample, offsetof(unit_info_struct, sample_number) == 39 + MP4DMUX_PTR_EXTRA);
MP4DMUX_CHECK(unit_info_dts, offsetof(unit_info_struct, dts) == 47 + MP4DMUX_PTR_EXTRA);
MP4DMUX_CHECK(unit_info_pos, offsetof(unit_info_struct, sample_pos) == 55 + MP4DMUX_PTR_EXTRA);
MP4DMUX_CHECK(unit_info_duration, offsetof(unit_info_struct, sample_duration) == 63 + MP4DMUX_PTR_EXTRA);
MP4DMUX_CHECK(unit_info_unit_flags, offsetof(unit_info_struct, unit_flags) == 67 + MP4DMUX_PTR_EXTRA);
MP4DMUX_CHECK(unit_info_eos, offsetof(unit_info_struct, end_of_stream) == 69 + MP4DMUX_PTR_EXTRA);
MP4DMUX_CHECK(unit_info_pcm, offsetof(unit_info_struct, pcm_length) == 70 + MP4DMUX_PTR_EXTRA);

MP4DMUX_CHECK(unit_record_size, sizeof(mp4dmux_unit_record) == 56);
MP4DMUX_CHECK(unit_record_stream, offsetof(mp4dmux_unit_record, stream_number) == 8);
MP4DMUX_CHECK(unit_record_sample, offsetof(mp4dmux_unit_record, sample_number) == 16);
MP4DMUX_CHECK(unit_record_pts, offsetof(mp4dmux_unit_record, pts) == 32);
MP4DMUX_CHECK(unit_record_flags, offsetof(mp4dmux_unit_record, unit_flags) == 48);

MP4DMUX_CHECK(bufstream_size, sizeof(bufstream_struct) == 14 * sizeof(void*));
MP4DMUX_CHECK(bufstream_copy, offsetof(bufstream_struct, copy) == 3 * sizeof(void*));
MP4DMUX_CHECK(bufstream_info, offsetof(bufstream_struct, info) == 5 * sizeof(void*));
MP4DMUX_CHECK(bufstream_owner, offsetof(bufstream_struct, owner) == 9 * sizeof(void*));
MP4DMUX_CHECK(bufstream_writer, offsetof(bufstream_struct, writer) == 11 * sizeof(void*));
MP4DMUX_CHECK(bufstream_impl, offsetof(bufstream_struct, impl) == 13 * sizeof(void*));

MP4DMUX_CHECK(stream_settings_bs, offsetof(mp4dmux_stream_settings, info_bs) == sizeof(void*));

/* mp4dmux_settings: the 32-bit layout is byte for byte the 116-byte record; on 64-bit every pointer
 * takes 8 bytes under natural alignment. */
#if UINTPTR_MAX == 0xFFFFFFFFu
MP4DMUX_CHECK(settings_size, sizeof(mp4dmux_settings) == 116);
MP4DMUX_CHECK(settings_seek, offsetof(mp4dmux_settings, stream_seek) == 4);
MP4DMUX_CHECK(settings_read, offsetof(mp4dmux_settings, stream_read) == 8);
MP4DMUX_CHECK(settings_stream_ctx, offsetof(mp4dmux_settings, stream_context) == 12);
MP4DMUX_CHECK(settings_use_cb, offsetof(mp4dmux_settings, use_file_callbacks) == 16);
MP4DMUX_CHECK(settings_open, offsetof(mp4dmux_settings, file_open) == 20);
MP4DMUX_CHECK(settings_open_w, offsetof(mp4dmux_settings, file_open_w) == 24);
MP4DMUX_CHECK(settings_fseek, offsetof(mp4dmux_settings, file_seek) == 28);
MP4DMUX_CHECK(settings_fread, offsetof(mp4dmux_settings, file_read) == 32);
MP4DMUX_CHECK(settings_fclose, offsetof(mp4dmux_settings, file_close) == 36);
MP4DMUX_CHECK(settings_file_ctx, offsetof(mp4dmux_settings, file_context) == 40);
MP4DMUX_CHECK(settings_size_field, offsetof(mp4dmux_settings, file_size) == 44);
MP4DMUX_CHECK(settings_stop, offsetof(mp4dmux_settings, stop_at_media_data) == 52);
MP4DMUX_CHECK(settings_extensions, offsetof(mp4dmux_settings, extensions) == 53);
MP4DMUX_CHECK(stream_settings_size, sizeof(mp4dmux_stream_settings) == 8);
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
MP4DMUX_CHECK(settings_size, sizeof(mp4dmux_settings) == 160);
MP4DMUX_CHECK(settings_seek, offsetof(mp4dmux_settings, stream_seek) == 8);
MP4DMUX_CHECK(settings_read, offsetof(mp4dmux_settings, stream_read) == 16);
MP4DMUX_CHECK(settings_stream_ctx, offsetof(mp4dmux_settings, stream_context) == 24);
MP4DMUX_CHECK(settings_use_cb, offsetof(mp4dmux_settings, use_file_callbacks) == 32);
MP4DMUX_CHECK(settings_open, offsetof(mp4dmux_settings, file_open) == 40);
MP4DMUX_CHECK(settings_open_w, offsetof(mp4dmux_settings, file_open_w) == 48);
MP4DMUX_CHECK(settings_fseek, offsetof(mp4dmux_settings, file_seek) == 56);
MP4DMUX_CHECK(settings_fread, offsetof(mp4dmux_settings, file_read) == 64);
MP4DMUX_CHECK(settings_fclose, offsetof(mp4dmux_settings, file_close) == 72);
MP4DMUX_CHECK(settings_file_ctx, offsetof(mp4dmux_settings, file_context) == 80);
MP4DMUX_CHECK(settings_size_field, offsetof(mp4dmux_settings, file_size) == 88);
MP4DMUX_CHECK(settings_stop, offsetof(mp4dmux_settings, stop_at_media_data) == 96);
MP4DMUX_CHECK(settings_extensions, offsetof(mp4dmux_settings, extensions) == 97);
MP4DMUX_CHECK(stream_settings_size, sizeof(mp4dmux_stream_settings) == 16);
#endif

#undef MP4DMUX_PTR_EXTRA
#undef MP4DMUX_CHECK

#endif /* MP4DEMUX_H */
