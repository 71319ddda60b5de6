#include "engine/track_accessors.h"

#include "boxes/container_boxes.h"
#include "boxes/header_boxes.h"
#include "boxes/sample_description.h"
#include "boxes/sample_table_boxes.h"
#include "esparse/codec_table.h"
#include "io/checked.h"
#include "io/fourcc.h"

namespace mp4demux {

namespace {

const SampleDescriptionBox* descriptionsOf(const TrackBox& trak) {
  const SampleTableBox* stbl = trackSampleTable(trak);
  return stbl ? stbl->sampleDescription() : nullptr;
}

}  // namespace

const SampleTableBox* trackSampleTable(const TrackBox& trak) {
  const MediaBox* mdia = trak.media();
  if (mdia == nullptr) return nullptr;
  const MediaInformationBox* minf = mdia->mediaInformation();
  return minf ? minf->sampleTable() : nullptr;
}

uint32_t trackHandlerType(const TrackBox& trak) {
  const MediaBox* mdia = trak.media();
  if (mdia == nullptr || mdia->handler() == nullptr) return kNoValue;
  return mdia->handler()->handlerType();
}

uint32_t trackIdOf(const TrackBox& trak) {
  const TrackHeaderBox* tkhd = trak.trackHeader();
  return tkhd ? tkhd->trackId() : kNoValue;
}

uint32_t trackSampleCount(const TrackBox& trak) {
  const SampleTableBox* stbl = trackSampleTable(trak);
  const SampleSizeBox* stsz = stbl ? stbl->sampleSize() : nullptr;
  return stsz ? stsz->sampleCount() : 0;
}

uint32_t trackChunkCount(const TrackBox& trak) {
  const SampleTableBox* stbl = trackSampleTable(trak);
  const ChunkOffsetBox* stco = stbl ? stbl->chunkOffset() : nullptr;
  if (stco == nullptr) return 0;
  // The entries actually held (the stored count once the box was read whole).
  const size_t held = stco->is64() ? stco->offsets64().size() : stco->offsets32().size();
  return static_cast<uint32_t>(held);
}

const SampleDescriptionEntry* trackSampleDescription(const TrackBox& trak, uint32_t n) {
  const SampleDescriptionBox* stsd = descriptionsOf(trak);
  return stsd ? stsd->entry(n) : nullptr;
}

std::span<const uint8_t> trackDecoderConfig(const TrackBox& trak) {
  const SampleDescriptionBox* stsd = descriptionsOf(trak);
  if (stsd == nullptr) return {};
  return stsd->configBytes();
}

std::span<const uint8_t> trackStoredConfig(const TrackBox& trak) {
  const SampleDescriptionBox* stsd = descriptionsOf(trak);
  return stsd != nullptr ? stsd->storedConfigBytes() : std::span<const uint8_t>{};
}

std::span<const uint8_t> trackConfigBox(const TrackBox& trak, uint32_t type) {
  const SampleDescriptionBox* stsd = descriptionsOf(trak);
  return stsd != nullptr ? stsd->findInFirstEntry(type) : std::span<const uint8_t>{};
}

std::span<const uint8_t> trackFirstEntryBytes(const TrackBox& trak) {
  const SampleDescriptionBox* stsd = descriptionsOf(trak);
  return stsd != nullptr ? stsd->firstEntry() : std::span<const uint8_t>{};
}

bool trackProtection(const TrackBox& trak, uint32_t* originalFormat, uint32_t* schemeType) {
  const SampleDescriptionBox* stsd = descriptionsOf(trak);
  if (stsd == nullptr) {
    *originalFormat = *schemeType = 0;
    return false;
  }
  return stsd->firstEntryProtection(originalFormat, schemeType);
}

uint32_t trackNalLengthSize(const TrackBox& trak) {
  const SampleDescriptionBox* stsd = descriptionsOf(trak);
  const AVCConfigurationBox* avcC = stsd != nullptr ? stsd->avcConfig() : nullptr;
  return avcC != nullptr ? avcC->nalLengthSize() : 4;
}

bool trackIsPcm(const TrackBox& trak, bool extensions) {
  const SampleDescriptionEntry* first = trackSampleDescription(trak, 1);
  return first != nullptr && isPcmFormat(first->format, extensions);
}

// The units of 'stts' and 'ctts' are the media header's timescale (ISO/IEC 14496-12 8.4.2.3), so
// that is the timescale of every track that is not PCM, AVC included: a frame rate taken from the
// parameter sets (which ffmpeg-written files do not match: 25 fps H.264 comes with timescale 12800
// and deltas of 512) would give wrong times. The first description's rate is taken for PCM tracks,
// whose chunks are timed by frames / sample rate, and for tracks whose media header is missing or
// says 0. Without any of them: 1 without a media header, 0 with one that says 0.
uint32_t trackTimescale(const TrackBox& trak, bool extensions) {
  const MediaBox* mdia = trak.media();
  if (mdia == nullptr) return 0;
  const SampleDescriptionEntry* first = trackSampleDescription(trak, 1);
  const uint32_t rate = first ? saturatingToUint32(static_cast<double>(first->rate)) : 0;
  const MediaHeaderBox* mdhd = mdia->mediaHeader();
  if (trackIsPcm(trak, extensions) && rate != 0) return rate;
  if (mdhd != nullptr && mdhd->timescale() != 0) return mdhd->timescale();
  if (rate != 0) return rate;
  return mdhd ? 0 : 1;
}

}  // namespace mp4demux
