#include "engine/track_context.h"

#include <cstring>
#include <new>

#include "esparse/codec_table.h"
#include "io/checked.h"
#include "io/fourcc.h"

namespace mp4demux {

TrackContext::TrackContext(uint64_t lowestOffset)
    : startPosition_(lowestOffset), pendingStartPosition_(lowestOffset) {}

TrackContext::~TrackContext() = default;

std::unique_ptr<TrackContext> TrackContext::create(uint32_t handlerType, uint64_t lowestOffset) {
  if (handlerType == fourcc("vide"))
    return std::unique_ptr<TrackContext>(new (std::nothrow) VideoTrackContext(lowestOffset));
  return std::unique_ptr<TrackContext>(new (std::nothrow) AudioTrackContext(lowestOffset));
}

std::unique_ptr<TrackContext> TrackContext::clone(const ParserOptions& options) const {
  std::unique_ptr<TrackContext> copy = makeEmpty();
  if (!copy) return nullptr;
  copy->startPosition_ = startPosition_;
  copy->timeBase_ = timeBase_;
  copy->pendingIndex_ = pendingIndex_;
  copy->pendingStartPosition_ = pendingStartPosition_;
  copy->pendingTimeBase_ = pendingTimeBase_;
  copy->nalLengthSize_ = nalLengthSize_;
  if (isError(copy->setInsertedConfig(insertedConfig_ ? std::span<const uint8_t>(insertedConfig_.get(), insertedConfigSize_)
                                                      : std::span<const uint8_t>{})))
    return nullptr;
  copy->index_ = index_;
  copy->info_ = info_;
  copy->useConversionsOf(options);
  copy->info_.config = nullptr;
  copy->info_.configSize = 0;
  copy->enabled_ = enabled_;
  // All copies of a track share one set of lookup tables, built by whichever seeks first.
  if (lookup()) copy->lookup_ = lookup_;
  if (isError(copy->setDecoderConfig(decoderConfig()))) return nullptr;
  return copy;
}

Result TrackContext::setDecoderConfig(std::span<const uint8_t> config) {
  config_.reset();
  info_.config = nullptr;
  info_.configSize = 0;
  if (config.empty()) return Result::kOk;
  const std::optional<uint32_t> size = checkedNarrow<uint32_t>(config.size());
  if (!size) return Result::kNoMemory;
  config_.reset(new (std::nothrow) uint8_t[*size]);
  if (!config_) return Result::kNoMemory;
  std::memcpy(config_.get(), config.data(), *size);
  info_.config = config_.get();
  info_.configSize = *size;
  return Result::kOk;
}

Result TrackContext::setStoredConfig(std::span<const uint8_t> record) {
  storedConfig_.reset();
  storedConfigSize_ = 0;
  if (record.empty()) return Result::kOk;
  const std::optional<uint32_t> size = checkedNarrow<uint32_t>(record.size());
  if (!size) return Result::kNoMemory;
  storedConfig_.reset(new (std::nothrow) uint8_t[*size]);
  if (!storedConfig_) return Result::kNoMemory;
  std::memcpy(storedConfig_.get(), record.data(), *size);
  storedConfigSize_ = *size;
  return Result::kOk;
}

Result TrackContext::setInsertedConfig(std::span<const uint8_t> bytes) {
  insertedConfig_.reset();
  insertedConfigSize_ = 0;
  if (bytes.empty()) return Result::kOk;
  const std::optional<uint32_t> size = checkedNarrow<uint32_t>(bytes.size());
  if (!size) return Result::kNoMemory;
  insertedConfig_.reset(new (std::nothrow) uint8_t[*size]);
  if (!insertedConfig_) return Result::kNoMemory;
  std::memcpy(insertedConfig_.get(), bytes.data(), *size);
  insertedConfigSize_ = *size;
  return Result::kOk;
}

void TrackContext::reset() {
  startPosition_ = 0;
  timeBase_ = 0;
  if (sink_) sink_->reset();
}

void TrackContext::commitSeek() {
  reset();
  startPosition_ = pendingStartPosition_;
  timeBase_ = pendingTimeBase_;
}

void TrackContext::useConversionsOf(const ParserOptions& options) {
  conversion_ = &conversionFor(info_.codec, options);
}

const Conversion& TrackContext::conversion() const {
  return conversion_ ? *conversion_ : conversionFor(0, ParserOptions{});
}

const SampleIndex& TrackContext::entries() const {
  static const SampleIndex kNone;
  return index_ != nullptr ? *index_ : kNone;
}

SeekLookup* TrackContext::lookup() const {
  const SampleIndex& all = entries();
  if (lookup_ && lookup_->isFor(all, info_.trackId)) return lookup_.get();
  lookup_ = SeekLookupRef(new (std::nothrow) SeekLookup(all, info_.trackId));
  return lookup_.get();
}

namespace {

// A search's answer as a result code and an out value.
template <typename T>
Result found(const std::optional<T>& v, T* out) {
  if (!v) return Result::kNotFound;
  *out = *v;
  return Result::kOk;
}

}  // namespace

Result TrackContext::findEntry(uint64_t k, uint32_t* entryIndex) const {
  SeekLookup* l = lookup();
  return found(l ? l->findEntry(k) : mp4demux::findEntryLinear(entries(), info_.trackId, k), entryIndex);
}

Result TrackContext::findEntryLinear(uint64_t k, uint32_t* entryIndex) const {
  return found(mp4demux::findEntryLinear(entries(), info_.trackId, k), entryIndex);
}

Result TrackContext::findStartEntry(uint32_t from, uint64_t position, uint32_t* entryIndex) const {
  SeekLookup* l = lookup();
  return found(l ? l->findOffsetBack(from, position) : findOffsetBackLinear(entries(), from, position),
               entryIndex);
}

Result TrackContext::findStartEntryLinear(uint32_t from, uint64_t position, uint32_t* entryIndex) const {
  return found(findOffsetBackLinear(entries(), from, position), entryIndex);
}

Result TrackContext::findPcmChunk(uint64_t frame, PcmChunk* chunk) const {
  SeekLookup* l = lookup();
  return found(l ? l->findPcmChunk(info_.sampleCount, frame)
                 : mp4demux::findPcmChunkLinear(entries(), info_.trackId, info_.sampleCount, frame),
               chunk);
}

Result TrackContext::findPcmChunkLinear(uint64_t frame, PcmChunk* chunk) const {
  return found(mp4demux::findPcmChunkLinear(entries(), info_.trackId, info_.sampleCount, frame), chunk);
}

Result TrackContext::locateAt(uint32_t entryIndex, SeekRequest& request) {
  const SampleEntry t = entries()[entryIndex];
  pendingStartPosition_ = t.offset;
  pendingIndex_ = entryIndex;
  // Times run on from the sample sought, which comes out at 0.
  pendingTimeBase_ = t.decodeTime == INT64_MIN ? INT64_MAX : -t.decodeTime;
  request.targetTime = request.syncTime = ticksFromUnits(t.decodeTime, info_.timescale);
  request.targetDisplayIndex = request.syncDisplayIndex = t.displayIndex;
  request.targetDecodeIndex = request.syncDecodeIndex = t.decodeIndex;
  request.targetOffset = request.syncOffset = t.offset;
  return Result::kOk;
}

namespace {

void clearOutputs(SeekRequest& r) {
  r.syncDisplayIndex = r.syncDecodeIndex = 0;
  r.targetDisplayIndex = r.targetDecodeIndex = 0;
  r.syncTime = r.targetTime = -1;
  r.syncOffset = r.targetOffset = 0;
}

}  // namespace

Result VideoTrackContext::locate(SeekRequest& request) {
  clearOutputs(request);
  uint32_t ti = 0;
  MD_RETURN_IF_ERROR(findEntry(request.sampleNumber, &ti));
  const SampleIndex& all = entries();
  const SampleEntry t = all[ti];
  if (t.syncOffset != 0) pendingStartPosition_ = t.syncOffset;
  const int64_t x = t.presentationTime();
  request.targetTime = ticksFromUnits(x, info_.timescale);
  request.targetDisplayIndex = t.displayIndex;
  request.targetDecodeIndex = t.decodeIndex;
  request.targetOffset = t.offset;

  // Back to the entry at the start position (any track: the index is sorted by offset).
  uint32_t si = 0;
  MD_RETURN_IF_ERROR(findStartEntry(ti, pendingStartPosition_, &si));
  const SampleEntry s = all[si];
  pendingIndex_ = si;
  pendingTimeBase_ = x == INT64_MIN ? INT64_MAX : -x;
  request.syncTime = ticksFromUnits(s.presentationTime(), info_.timescale);
  request.syncDisplayIndex = s.displayIndex;
  request.syncDecodeIndex = s.decodeIndex;
  request.syncOffset = s.offset;
  return Result::kOk;
}

std::unique_ptr<TrackContext> VideoTrackContext::makeEmpty() const {
  return std::unique_ptr<TrackContext>(new (std::nothrow) VideoTrackContext());
}

Result AudioTrackContext::locate(SeekRequest& request) {
  clearOutputs(request);
  const CodecRow* codec = findCodecByCode(info_.codec);
  if (codec != nullptr && codec->pcm) return locatePcm(request);
  uint32_t ti = 0;
  MD_RETURN_IF_ERROR(findEntry(request.sampleNumber, &ti));
  return locateAt(ti, request);
}

Result AudioTrackContext::locatePcm(SeekRequest& request) {
  // The chunk holding audio frame sampleNumber: the first whose running frame total exceeds it.
  PcmChunk chunk;
  MD_RETURN_IF_ERROR(findPcmChunk(request.sampleNumber, &chunk));
  uint32_t ti = 0;
  MD_RETURN_IF_ERROR(findEntry(chunk.chunk - 1, &ti));
  MD_RETURN_IF_ERROR(locateAt(ti, request));
  request.targetDisplayIndex = request.targetDecodeIndex = wrapToUint32(request.sampleNumber);
  request.syncDisplayIndex = request.syncDecodeIndex = wrapToUint32(chunk.framesBefore);
  return Result::kOk;
}

std::unique_ptr<TrackContext> AudioTrackContext::makeEmpty() const {
  return std::unique_ptr<TrackContext>(new (std::nothrow) AudioTrackContext());
}

bool TrackList::append(std::unique_ptr<TrackContext> track) {
  if (!track || size_ >= kMaxTracks) return false;
  tracks_[size_++] = std::move(track);
  return true;
}

void TrackList::clear() {
  for (uint32_t i = 0; i < size_; ++i) tracks_[i].reset();
  size_ = 0;
}

TrackContext* TrackList::findById(uint32_t trackId) const {
  for (uint32_t i = 0; i < size_; ++i)
    if (tracks_[i]->trackId() == trackId) return tracks_[i].get();
  return nullptr;
}

}  // namespace mp4demux
