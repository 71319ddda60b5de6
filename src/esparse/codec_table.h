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
  kHevcStartCodes,    // with `avc_start_codes`: as AVC, the VPS, SPS and PPS before sync samples
  kAv1Obus,           // with `avc_start_codes`: a temporal delimiter before every sample, the
                      // configuration OBUs before sync samples (a low-overhead OBU stream)
  kFlacStream,        // with `avc_start_codes`: the "fLaC" marker and metadata blocks first
};

inline constexpr int16_t kAnyObject = -1;

struct CodecRow {
  uint32_t format;      // sample entry type
  int16_t objectType;   // 'mp4v'/'mp4a' objectTypeIndication (0: no descriptor); kAnyObject: any
  uint32_t handler;     // 'vide' or 'soun'
  uint32_t codec;       // the engine's codec code (TrackInfo::codec)
  int32_t streamType;   // MP4DMUX_STREAM_...
  uint32_t configBox;   // the configuration box it is described by; 0: none
  ConversionKind conversion;
  bool pcm;             // indexed and delivered per chunk
  const char* name;     // as the tool shows it
  const char* suffix;   // of an extracted stream in its delivered form
  bool extension = false;  // read only with MP4DMUX_EXT_TRACKS
  bool coreOnly = false;   // read only without it (a wider rule the extensions narrow)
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
    {fourcc("mp4v"), 0x6C, fourcc("vide"), fourcc("jpeg"), MP4DMUX_STREAM_MJPEG, fourcc("esds"), ConversionKind::kNone, false, "Motion JPEG", ".mjpeg", true},
    {fourcc("mp4v"), 0x6D, fourcc("vide"), fourcc("png "), MP4DMUX_STREAM_PNG, fourcc("esds"), ConversionKind::kNone, false, "PNG", ".png", true},
    {fourcc("mp4v"), kAnyObject, fourcc("vide"), fourcc("mp4 "), MP4DMUX_STREAM_MPEG4_VISUAL, fourcc("esds"), ConversionKind::kConfigBeforeSync, false, "MPEG-4 Visual", ".m4v"},
    {fourcc("avc1"), kAnyObject, fourcc("vide"), fourcc("avc "), MP4DMUX_STREAM_AVC, fourcc("avcC"), ConversionKind::kAvcStartCodes, false, "H.264", ".h264"},
    {fourcc("h264"), kAnyObject, fourcc("vide"), fourcc("h264"), MP4DMUX_STREAM_H264, 0, ConversionKind::kNone, false, "H.264", ".h264"},
    {fourcc("s263"), kAnyObject, fourcc("vide"), fourcc("h263"), MP4DMUX_STREAM_H263, fourcc("d263"), ConversionKind::kNone, false, "H.263", ".263"},
    {fourcc("mj2c"), kAnyObject, fourcc("vide"), fourcc("jp2c"), MP4DMUX_STREAM_MJPEG2000, fourcc("jp2h"), ConversionKind::kNone, false, "Motion JPEG 2000", ".j2k"},
    {fourcc("mjp2"), kAnyObject, fourcc("vide"), fourcc("jp2c"), MP4DMUX_STREAM_MJPEG2000, fourcc("jp2h"), ConversionKind::kNone, false, "Motion JPEG 2000", ".j2k"},
    // MPEG-2 (0x69) and MPEG-1 (0x6B) audio in 'mp4a' are MP3; every other object type is AAC.
    {fourcc("mp4a"), 0x69, fourcc("soun"), fourcc("mp3 "), MP4DMUX_STREAM_MP3, fourcc("esds"), ConversionKind::kNone, false, "MP3", ".mp3"},
    {fourcc("mp4a"), 0x6B, fourcc("soun"), fourcc("mp3 "), MP4DMUX_STREAM_MP3, fourcc("esds"), ConversionKind::kNone, false, "MP3", ".mp3"},
    {fourcc("mp4a"), 0xA5, fourcc("soun"), fourcc("ac-3"), MP4DMUX_STREAM_AC3, fourcc("esds"), ConversionKind::kNone, false, "AC-3", ".ac3", true},
    {fourcc("mp4a"), 0xA6, fourcc("soun"), fourcc("ec-3"), MP4DMUX_STREAM_EAC3, fourcc("esds"), ConversionKind::kNone, false, "E-AC-3", ".eac3", true},
    {fourcc("mp4a"), 0xAD, fourcc("soun"), fourcc("Opus"), MP4DMUX_STREAM_OPUS, fourcc("esds"), ConversionKind::kNone, false, "Opus", ".opus", true},
    // Every other object type is AAC in the core format; the extensions read AAC as MPEG-4 Audio
    // (0x40) or MPEG-2 AAC (0x66 to 0x68), or an entry without a descriptor, and skip the rest.
    {fourcc("mp4a"), kAnyObject, fourcc("soun"), fourcc("aac "), MP4DMUX_STREAM_AAC, fourcc("esds"), ConversionKind::kAdtsHeaders, false, "AAC", ".aac", false, true},
    {fourcc("mp4a"), 0x40, fourcc("soun"), fourcc("aac "), MP4DMUX_STREAM_AAC, fourcc("esds"), ConversionKind::kAdtsHeaders, false, "AAC", ".aac", true},
    {fourcc("mp4a"), 0x66, fourcc("soun"), fourcc("aac "), MP4DMUX_STREAM_AAC, fourcc("esds"), ConversionKind::kAdtsHeaders, false, "AAC", ".aac", true},
    {fourcc("mp4a"), 0x67, fourcc("soun"), fourcc("aac "), MP4DMUX_STREAM_AAC, fourcc("esds"), ConversionKind::kAdtsHeaders, false, "AAC", ".aac", true},
    {fourcc("mp4a"), 0x68, fourcc("soun"), fourcc("aac "), MP4DMUX_STREAM_AAC, fourcc("esds"), ConversionKind::kAdtsHeaders, false, "AAC", ".aac", true},
    {fourcc("mp4a"), 0, fourcc("soun"), fourcc("aac "), MP4DMUX_STREAM_AAC, fourcc("esds"), ConversionKind::kAdtsHeaders, false, "AAC", ".aac", true},
    {fourcc("samr"), kAnyObject, fourcc("soun"), fourcc("amr "), MP4DMUX_STREAM_AMR, fourcc("damr"), ConversionKind::kAmrMagic, false, "AMR-NB", ".amr"},
    {fourcc("sawb"), kAnyObject, fourcc("soun"), fourcc("amr "), MP4DMUX_STREAM_AMR, fourcc("damr"), ConversionKind::kAmrMagic, false, "AMR-WB", ".awb"},
    {fourcc("twos"), kAnyObject, fourcc("soun"), fourcc("twos"), MP4DMUX_STREAM_PCM, 0, ConversionKind::kNone, true, "PCM big-endian", ".pcm"},
    // The codecs of today's files, with the extensions.
    {fourcc("hvc1"), kAnyObject, fourcc("vide"), fourcc("hevc"), MP4DMUX_STREAM_HEVC, fourcc("hvcC"), ConversionKind::kHevcStartCodes, false, "HEVC", ".hevc", true},
    {fourcc("hev1"), kAnyObject, fourcc("vide"), fourcc("hevc"), MP4DMUX_STREAM_HEVC, fourcc("hvcC"), ConversionKind::kHevcStartCodes, false, "HEVC", ".hevc", true},
    {fourcc("av01"), kAnyObject, fourcc("vide"), fourcc("av01"), MP4DMUX_STREAM_AV1, fourcc("av1C"), ConversionKind::kAv1Obus, false, "AV1", ".obu", true},
    {fourcc("vp09"), kAnyObject, fourcc("vide"), fourcc("vp09"), MP4DMUX_STREAM_VP9, fourcc("vpcC"), ConversionKind::kNone, false, "VP9", ".vp9", true},
    {fourcc("vp08"), kAnyObject, fourcc("vide"), fourcc("vp08"), MP4DMUX_STREAM_VP8, fourcc("vpcC"), ConversionKind::kNone, false, "VP8", ".vp8", true},
    {fourcc("jpeg"), kAnyObject, fourcc("vide"), fourcc("jpeg"), MP4DMUX_STREAM_MJPEG, 0, ConversionKind::kNone, false, "Motion JPEG", ".mjpeg", true},
    {fourcc("mjpa"), kAnyObject, fourcc("vide"), fourcc("jpeg"), MP4DMUX_STREAM_MJPEG, 0, ConversionKind::kNone, false, "Motion JPEG", ".mjpeg", true},
    {fourcc("mjpb"), kAnyObject, fourcc("vide"), fourcc("jpeg"), MP4DMUX_STREAM_MJPEG, 0, ConversionKind::kNone, false, "Motion JPEG", ".mjpeg", true},
    {fourcc("png "), kAnyObject, fourcc("vide"), fourcc("png "), MP4DMUX_STREAM_PNG, 0, ConversionKind::kNone, false, "PNG", ".png", true},
    {fourcc("apch"), kAnyObject, fourcc("vide"), fourcc("prrs"), MP4DMUX_STREAM_PRORES, 0, ConversionKind::kNone, false, "ProRes", ".prores", true},
    {fourcc("apcn"), kAnyObject, fourcc("vide"), fourcc("prrs"), MP4DMUX_STREAM_PRORES, 0, ConversionKind::kNone, false, "ProRes", ".prores", true},
    {fourcc("apcs"), kAnyObject, fourcc("vide"), fourcc("prrs"), MP4DMUX_STREAM_PRORES, 0, ConversionKind::kNone, false, "ProRes", ".prores", true},
    {fourcc("apco"), kAnyObject, fourcc("vide"), fourcc("prrs"), MP4DMUX_STREAM_PRORES, 0, ConversionKind::kNone, false, "ProRes", ".prores", true},
    {fourcc("ap4h"), kAnyObject, fourcc("vide"), fourcc("prrs"), MP4DMUX_STREAM_PRORES, 0, ConversionKind::kNone, false, "ProRes", ".prores", true},
    {fourcc("ap4x"), kAnyObject, fourcc("vide"), fourcc("prrs"), MP4DMUX_STREAM_PRORES, 0, ConversionKind::kNone, false, "ProRes", ".prores", true},
    {fourcc("ac-3"), kAnyObject, fourcc("soun"), fourcc("ac-3"), MP4DMUX_STREAM_AC3, fourcc("dac3"), ConversionKind::kNone, false, "AC-3", ".ac3", true},
    {fourcc("ec-3"), kAnyObject, fourcc("soun"), fourcc("ec-3"), MP4DMUX_STREAM_EAC3, fourcc("dec3"), ConversionKind::kNone, false, "E-AC-3", ".eac3", true},
    {fourcc("Opus"), kAnyObject, fourcc("soun"), fourcc("Opus"), MP4DMUX_STREAM_OPUS, fourcc("dOps"), ConversionKind::kNone, false, "Opus", ".opus", true},
    {fourcc("fLaC"), kAnyObject, fourcc("soun"), fourcc("fLaC"), MP4DMUX_STREAM_FLAC, fourcc("dfLa"), ConversionKind::kFlacStream, false, "FLAC", ".flac", true},
    {fourcc("alac"), kAnyObject, fourcc("soun"), fourcc("alac"), MP4DMUX_STREAM_ALAC, fourcc("alac"), ConversionKind::kNone, false, "ALAC", ".alac", true},
    {fourcc("sowt"), kAnyObject, fourcc("soun"), fourcc("lpcm"), MP4DMUX_STREAM_PCM_OTHER, 0, ConversionKind::kNone, true, "PCM", ".pcm", true},
    {fourcc("lpcm"), kAnyObject, fourcc("soun"), fourcc("lpcm"), MP4DMUX_STREAM_PCM_OTHER, 0, ConversionKind::kNone, true, "PCM", ".pcm", true},
    {fourcc("in24"), kAnyObject, fourcc("soun"), fourcc("lpcm"), MP4DMUX_STREAM_PCM_OTHER, 0, ConversionKind::kNone, true, "PCM", ".pcm", true},
    {fourcc("in32"), kAnyObject, fourcc("soun"), fourcc("lpcm"), MP4DMUX_STREAM_PCM_OTHER, 0, ConversionKind::kNone, true, "PCM", ".pcm", true},
    {fourcc("fl32"), kAnyObject, fourcc("soun"), fourcc("lpcm"), MP4DMUX_STREAM_PCM_OTHER, 0, ConversionKind::kNone, true, "PCM", ".pcm", true},
    {fourcc("fl64"), kAnyObject, fourcc("soun"), fourcc("lpcm"), MP4DMUX_STREAM_PCM_OTHER, 0, ConversionKind::kNone, true, "PCM", ".pcm", true},
    {fourcc("raw "), kAnyObject, fourcc("soun"), fourcc("lpcm"), MP4DMUX_STREAM_PCM_OTHER, 0, ConversionKind::kNone, true, "PCM", ".pcm", true},
    {fourcc("ipcm"), kAnyObject, fourcc("soun"), fourcc("lpcm"), MP4DMUX_STREAM_PCM_OTHER, fourcc("pcmC"), ConversionKind::kNone, true, "PCM", ".pcm", true},
    {fourcc("fpcm"), kAnyObject, fourcc("soun"), fourcc("lpcm"), MP4DMUX_STREAM_PCM_OTHER, fourcc("pcmC"), ConversionKind::kNone, true, "PCM", ".pcm", true},
    {fourcc("alaw"), kAnyObject, fourcc("soun"), fourcc("g711"), MP4DMUX_STREAM_G711, 0, ConversionKind::kNone, true, "G.711 A-law", ".alaw", true},
    {fourcc("ulaw"), kAnyObject, fourcc("soun"), fourcc("g711"), MP4DMUX_STREAM_G711, 0, ConversionKind::kNone, true, "G.711 mu-law", ".ulaw", true},
    {fourcc("tx3g"), kAnyObject, fourcc("text"), fourcc("tx3g"), MP4DMUX_STREAM_TX3G, 0, ConversionKind::kNone, false, "3GPP timed text", ".tx3g", true},
    {fourcc("tx3g"), kAnyObject, fourcc("sbtl"), fourcc("tx3g"), MP4DMUX_STREAM_TX3G, 0, ConversionKind::kNone, false, "3GPP timed text", ".tx3g", true},
    {fourcc("wvtt"), kAnyObject, fourcc("text"), fourcc("wvtt"), MP4DMUX_STREAM_WEBVTT, fourcc("vttC"), ConversionKind::kNone, false, "WebVTT", ".vtt", true},
    {fourcc("stpp"), kAnyObject, fourcc("subt"), fourcc("stpp"), MP4DMUX_STREAM_TTML, 0, ConversionKind::kNone, false, "TTML", ".ttml", true},
};

// The row of a sample entry under a track's handler, or null when the library does not read it
// (`extensions`: whether MP4DMUX_EXT_TRACKS is on). A row for another handler still answers, so
// that a caller can tell an entry in the wrong kind of track from an unknown one.
constexpr const CodecRow* findCodec(uint32_t format, uint8_t objectType, bool extensions,
                                    uint32_t handler = 0) {
  const CodecRow* other = nullptr;
  for (const CodecRow& row : kCodecTable) {
    if (row.format != format || (row.extension && !extensions) || (row.coreOnly && extensions)) continue;
    if (row.objectType != kAnyObject && row.objectType != objectType) continue;
    if (handler == 0 || row.handler == handler) return &row;
    if (other == nullptr) other = &row;
  }
  return other;
}

// The first row of an engine codec code (names, conversions) under `handler` (0: any), or null.
constexpr const CodecRow* findCodecByCode(uint32_t codec, uint32_t handler = 0) {
  for (const CodecRow& row : kCodecTable)
    if (row.codec == codec && (handler == 0 || row.handler == handler)) return &row;
  return nullptr;
}

// Handlers of timed-text tracks (with the extensions).
constexpr bool isTextHandler(uint32_t handler) {
  return handler == fourcc("text") || handler == fourcc("sbtl") || handler == fourcc("subt");
}

// The first row of a catalogue stream type, or null.
constexpr const CodecRow* findCodecByStreamType(int32_t streamType) {
  for (const CodecRow& row : kCodecTable)
    if (row.streamType == streamType) return &row;
  return nullptr;
}

// Whether a sample entry is delivered per chunk (PCM).
constexpr bool isPcmFormat(uint32_t format, bool extensions) {
  const CodecRow* row = findCodec(format, 0, extensions);
  return row != nullptr && row->pcm;
}

}  // namespace mp4demux
