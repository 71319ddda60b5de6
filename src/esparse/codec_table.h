// The codec table: the one place where the library says which sample entries it reads and what
// they become. Each row maps a sample entry type (and, for 'mp4v' and 'mp4a', the
// objectTypeIndication of its elementary stream descriptor, ISO/IEC 14496-1 Table 5) to the
// track's handler, the engine's codec code, the catalogue's stream type, the configuration box,
// the stream-form conversion, and the name and file suffix the tool shows. The movie reader, the
// catalogue, the dispatcher's conversions and the tool all read it. Adding a codec is a row here,
// its configuration parser beside the others in this folder, and, where it has one, its conversion.
#pragma once

#include <cstdint>

#include "io/fourcc.h"
#include "mp4demux.h"

namespace mp4demux {

// How a codec's samples can be turned into a stream form a decoder reads on its own.
enum class ConversionKind : uint8_t {
  kNone,              // delivered as stored
  kConfigBeforeSync,  // the decoder configuration before every sync sample, always (MPEG-4 Visual)
  kAvcStartCodes,     // with `avc_start_codes`: start codes, parameter sets before sync samples
  kAdtsHeaders,       // with `adts_headers`: an ADTS header before every frame
  kAmrMagic,          // with `amr_file_header`: the storage magic before the first sample
};

struct CodecRow {
  uint32_t format;      // sample entry type
  uint8_t objectType;   // 'mp4v'/'mp4a' objectTypeIndication; 0: any
  uint32_t handler;     // 'vide' or 'soun'
  uint32_t codec;       // the engine's codec code (TrackInfo::codec)
  int32_t streamType;   // MP4DMUX_STREAM_...
  uint32_t configBox;   // the configuration box it is described by; 0: none
  ConversionKind conversion;
  bool pcm;             // indexed and delivered per chunk
  const char* name;     // as the tool shows it
  const char* suffix;   // of an extracted stream in its delivered form
};

// Rows with an object type come before the row of the same entry that takes any.
inline constexpr CodecRow kCodecTable[] = {
    // MPEG-2 video of every profile (0x60-0x65) and MPEG-1 video (0x6A) carried in 'mp4v'.
    {fourcc("mp4v"), 0x60, fourcc("vide"), fourcc("mpg2"), MP4DMUX_STREAM_MPEG2_VIDEO, fourcc("esds"), ConversionKind::kNone, false, "MPEG-2 video", ".m2v"},
    {fourcc("mp4v"), 0x61, fourcc("vide"), fourcc("mpg2"), MP4DMUX_STREAM_MPEG2_VIDEO, fourcc("esds"), ConversionKind::kNone, false, "MPEG-2 video", ".m2v"},
    {fourcc("mp4v"), 0x62, fourcc("vide"), fourcc("mpg2"), MP4DMUX_STREAM_MPEG2_VIDEO, fourcc("esds"), ConversionKind::kNone, false, "MPEG-2 video", ".m2v"},
    {fourcc("mp4v"), 0x63, fourcc("vide"), fourcc("mpg2"), MP4DMUX_STREAM_MPEG2_VIDEO, fourcc("esds"), ConversionKind::kNone, false, "MPEG-2 video", ".m2v"},
    {fourcc("mp4v"), 0x64, fourcc("vide"), fourcc("mpg2"), MP4DMUX_STREAM_MPEG2_VIDEO, fourcc("esds"), ConversionKind::kNone, false, "MPEG-2 video", ".m2v"},
    {fourcc("mp4v"), 0x65, fourcc("vide"), fourcc("mpg2"), MP4DMUX_STREAM_MPEG2_VIDEO, fourcc("esds"), ConversionKind::kNone, false, "MPEG-2 video", ".m2v"},
    {fourcc("mp4v"), 0x6A, fourcc("vide"), fourcc("mpg2"), MP4DMUX_STREAM_MPEG2_VIDEO, fourcc("esds"), ConversionKind::kNone, false, "MPEG-1 video", ".m1v"},
    // JPEG 2000 in 'mp4v' (0x6E), as ffmpeg writes it.
    {fourcc("mp4v"), 0x6E, fourcc("vide"), fourcc("jp2c"), MP4DMUX_STREAM_MJPEG2000, fourcc("esds"), ConversionKind::kNone, false, "JPEG 2000", ".j2k"},
    {fourcc("mp4v"), 0, fourcc("vide"), fourcc("mp4 "), MP4DMUX_STREAM_MPEG4_VISUAL, fourcc("esds"), ConversionKind::kConfigBeforeSync, false, "MPEG-4 Visual", ".m4v"},
    {fourcc("avc1"), 0, fourcc("vide"), fourcc("avc "), MP4DMUX_STREAM_AVC, fourcc("avcC"), ConversionKind::kAvcStartCodes, false, "H.264", ".h264"},
    {fourcc("h264"), 0, fourcc("vide"), fourcc("h264"), MP4DMUX_STREAM_H264, 0, ConversionKind::kNone, false, "H.264", ".h264"},
    {fourcc("s263"), 0, fourcc("vide"), fourcc("h263"), MP4DMUX_STREAM_H263, fourcc("d263"), ConversionKind::kNone, false, "H.263", ".263"},
    {fourcc("mj2c"), 0, fourcc("vide"), fourcc("jp2c"), MP4DMUX_STREAM_MJPEG2000, fourcc("jp2h"), ConversionKind::kNone, false, "Motion JPEG 2000", ".j2k"},
    {fourcc("mjp2"), 0, fourcc("vide"), fourcc("jp2c"), MP4DMUX_STREAM_MJPEG2000, fourcc("jp2h"), ConversionKind::kNone, false, "Motion JPEG 2000", ".j2k"},
    // MPEG-2 (0x69) and MPEG-1 (0x6B) audio in 'mp4a' are MP3; every other object type is AAC.
    {fourcc("mp4a"), 0x69, fourcc("soun"), fourcc("mp3 "), MP4DMUX_STREAM_MP3, fourcc("esds"), ConversionKind::kNone, false, "MP3", ".mp3"},
    {fourcc("mp4a"), 0x6B, fourcc("soun"), fourcc("mp3 "), MP4DMUX_STREAM_MP3, fourcc("esds"), ConversionKind::kNone, false, "MP3", ".mp3"},
    {fourcc("mp4a"), 0, fourcc("soun"), fourcc("aac "), MP4DMUX_STREAM_AAC, fourcc("esds"), ConversionKind::kAdtsHeaders, false, "AAC", ".aac"},
    {fourcc("samr"), 0, fourcc("soun"), fourcc("amr "), MP4DMUX_STREAM_AMR, fourcc("damr"), ConversionKind::kAmrMagic, false, "AMR-NB", ".amr"},
    {fourcc("sawb"), 0, fourcc("soun"), fourcc("amr "), MP4DMUX_STREAM_AMR, fourcc("damr"), ConversionKind::kAmrMagic, false, "AMR-WB", ".awb"},
    {fourcc("twos"), 0, fourcc("soun"), fourcc("twos"), MP4DMUX_STREAM_PCM, 0, ConversionKind::kNone, true, "PCM s16be", ".pcm"},
};

// The row of a sample entry, or null when the library does not read it.
constexpr const CodecRow* findCodec(uint32_t format, uint8_t objectType) {
  for (const CodecRow& row : kCodecTable) {
    if (row.format != format) continue;
    if (row.objectType == 0 || row.objectType == objectType) return &row;
  }
  return nullptr;
}

// The first row of an engine codec code (names, conversions), or null.
constexpr const CodecRow* findCodecByCode(uint32_t codec) {
  for (const CodecRow& row : kCodecTable)
    if (row.codec == codec) return &row;
  return nullptr;
}

// The first row of a catalogue stream type, or null.
constexpr const CodecRow* findCodecByStreamType(int32_t streamType) {
  for (const CodecRow& row : kCodecTable)
    if (row.streamType == streamType) return &row;
  return nullptr;
}

// Whether a sample entry is delivered per chunk (PCM).
constexpr bool isPcmFormat(uint32_t format) {
  const CodecRow* row = findCodec(format, 0);
  return row != nullptr && row->pcm;
}

}  // namespace mp4demux
