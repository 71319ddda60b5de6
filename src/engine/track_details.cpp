#include "engine/track_details.h"

#include <algorithm>
#include <cstring>

#include "boxes/container_boxes.h"
#include "boxes/header_boxes.h"
#include "boxes/sample_description.h"
#include "esparse/codec_table.h"
#include "io/fourcc.h"
#include "io/ticks.h"

namespace mp4demux {
namespace {

// QuickTime's Macintosh language codes 0..48 (QuickTime File Format, "Language code values"), as
// ISO 639-2/T codes.
constexpr const char* kMacLanguages[] = {
    "eng", "fra", "deu", "ita", "nld", "swe", "spa", "dan", "por", "nor", "heb", "jpn", "ara",
    "fin", "ell", "isl", "mlt", "tur", "hrv", "zho", "urd", "hin", "tha", "kor", "lit", "pol",
    "hun", "est", "lav", "sme", "fao", "fas", "rus", "zho", "nld", "gle", "sqi", "ron", "ces",
    "slk", "slv", "yid", "srp", "mkd", "bul", "ukr", "bel", "uzb", "kaz",
};

void setLanguage(char out[4], const char* code) {
  std::memcpy(out, code, 3);
  out[3] = 0;
}

// An AudioSpecificConfig's audio object type (ISO/IEC 14496-3 1.6.2.1), with the escape of 31.
uint8_t audioObjectType(std::span<const uint8_t> asc) {
  if (asc.empty()) return 0;
  const uint32_t type = asc[0] >> 3;
  if (type != 31) return static_cast<uint8_t>(type);
  if (asc.size() < 2) return 0;
  return static_cast<uint8_t>(32 + (((asc[0] & 0x07) << 3) | (asc[1] >> 5)));
}

// The first sequence parameter set of an AVC configuration in start-code form: profile_idc and
// level_idc follow its NAL header (ISO/IEC 14496-10 7.3.2.1.1).
void avcProfile(std::span<const uint8_t> annexB, TrackInfo& info) {
  for (size_t i = 0; i + 7 < annexB.size(); ++i) {
    if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 0 && annexB[i + 3] == 1 &&
        (annexB[i + 4] & 0x1F) == 7) {
      info.profile = annexB[i + 5];
      info.level = annexB[i + 7];
      return;
    }
  }
}

// MPEG-4 Visual: the profile_and_level_indication of the visual object sequence header
// (ISO/IEC 14496-2 6.2.2), split as its table groups it: profile in the high, level in the low
// four bits.
void visualProfile(std::span<const uint8_t> config, TrackInfo& info) {
  for (size_t i = 0; i + 4 < config.size(); ++i) {
    if (config[i] == 0 && config[i + 1] == 0 && config[i + 2] == 1 && config[i + 3] == 0xB0) {
      info.profile = config[i + 4] >> 4;
      info.level = config[i + 4] & 0x0F;
      return;
    }
  }
}

// A non-negative count of units of one clock in another's 27 MHz ticks, saturating.
int64_t ticksOf(uint64_t units, uint32_t timescale) {
  return ticksFromUnits(static_cast<int64_t>(std::min<uint64_t>(units, INT64_MAX)), timescale);
}

}  // namespace

void languageCode(uint16_t field, char out[4]) {
  setLanguage(out, "und");
  if (field < 0x400) {
    if (field < std::size(kMacLanguages)) setLanguage(out, kMacLanguages[field]);
    return;
  }
  if (field == 0x7FFF) return;  // QuickTime's "unspecified"
  char code[4];
  for (int k = 0; k < 3; ++k) {
    const uint32_t letter = (field >> (10 - 5 * k)) & 0x1F;
    if (letter < 1 || letter > 26) return;
    code[k] = static_cast<char>(0x60 + letter);
  }
  setLanguage(out, code);
}

int64_t presentationStart(const MovieBox& movie, const TrackBox& trak, uint32_t mediaTimescale,
                          int64_t initialDelay) {
  const EditBox* edts = trak.edit();
  const EditListBox* elst = edts != nullptr ? edts->editList() : nullptr;
  if (elst == nullptr || elst->entries().empty()) return 0;
  const MovieHeaderBox* mvhd = movie.header();
  const uint32_t movieTimescale = mvhd != nullptr ? mvhd->timescale() : 0;
  const bool wide = elst->version() == 1;
  int64_t start = 0;
  for (const EditListEntry& e : elst->entries()) {
    const int64_t mediaTime = wide ? static_cast<int64_t>(e.mediaTime64)
                                   : static_cast<int64_t>(static_cast<int32_t>(e.mediaTime32));
    const uint64_t duration = wide ? e.segmentDuration64 : e.segmentDuration32;
    if (mediaTime == -1) {
      // An empty edit: nothing is presented for its duration (movie timescale).
      start += ticksOf(duration, movieTimescale);
      continue;
    }
    // The first edit with media: presentation starts at its media time, on the timeline from
    // which the index has already taken the composition delay.
    start -= ticksFromUnits(mediaTime - initialDelay, mediaTimescale);
    break;
  }
  return start;
}

void fillTrackDetails(const MovieBox& movie, const TrackBox& trak, const SampleDescriptionEntry& entry,
                      const TrackSummary& summary, std::span<const uint8_t> config, TrackInfo& info) {
  info.entryType = entry.sampleEntryType;
  const TrackHeaderBox* tkhd = trak.trackHeader();
  info.enabled = tkhd != nullptr && (tkhd->flags() & 0x000001) != 0;
  const MediaBox* mdia = trak.media();
  const MediaHeaderBox* mdhd = mdia != nullptr ? mdia->mediaHeader() : nullptr;
  info.mediaTimescale = mdhd != nullptr ? mdhd->timescale() : 0;
  languageCode(mdhd != nullptr ? mdhd->language() : 0x7FFF, info.language);
  info.totalBytes = summary.totalBytes;
  info.presentationStart = presentationStart(movie, trak, info.mediaTimescale, summary.initialDelay);
  if (info.handlerType == fourcc("vide")) {
    info.width = entry.width;
    info.height = entry.height;
  }
  switch (info.codec) {
    case fourcc("avc "):
      avcProfile(config, info);
      break;
    case fourcc("mp4 "):
      visualProfile(config, info);
      break;
    case fourcc("aac "):
      info.profile = audioObjectType(config);
      break;
    default:
      break;
  }
}

}  // namespace mp4demux
