#include "engine/file_demuxer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "engine/movie_reader.h"
#include "engine/sample_index.h"
#include "esparse/codec_table.h"
#include "io/checked.h"
#include "io/fourcc.h"

namespace mp4demux {

DemuxParser::DemuxParser(FileDemuxer* owner, int32_t slot, const ParserOptions& options,
                         const SampleIndex* index)
    : options_(options), owner_(owner), slot_(slot), dispatcher_(index, &tracks_, options) {}

DemuxParser::~DemuxParser() = default;

FileDemuxer::FileDemuxer() : callbacks_(HostCallbacks{}.withDefaults()) {}

FileDemuxer::~FileDemuxer() { (void)close(); }

Result FileDemuxer::configure(const EngineSettings* settings, const HostCallbacks* cb) {
  if (settings) settings_ = *settings;
  if (cb) callbacks_ = cb->withDefaults();
  return Result::kOk;
}

Result FileDemuxer::setInitialMovie(std::span<const uint8_t> movieBox) {
  initialMovie_.reset();
  initialMovieSize_ = 0;
  if (movieBox.empty()) return Result::kOk;
  initialMovie_.reset(new (std::nothrow) uint8_t[movieBox.size()]);
  if (!initialMovie_) return Result::kNoMemory;
  std::memcpy(initialMovie_.get(), movieBox.data(), movieBox.size());
  initialMovieSize_ = movieBox.size();
  return Result::kOk;
}

void FileDemuxer::refuse(const char* format, ...) {
  if (refusal_[0] != 0) return;
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(refusal_, sizeof refusal_, format, args);
  va_end(args);
}

Result FileDemuxer::releaseParserTracks() {
  for (std::unique_ptr<DemuxParser>& p : parsers_)
    if (p) p->tracks().clear();
  return Result::kOk;
}

Result FileDemuxer::close() {
  // Parsers first: their dispatchers and track copies refer to the index and the tracks.
  for (std::unique_ptr<DemuxParser>& p : parsers_) p.reset();
  tracks_.clear();
  pendingIndex_.reset();
  releaseSampleIndex(index_, callbacks_);
  return Result::kOk;
}

Result FileDemuxer::ensureIndex() {
  if (!pendingIndex_) return Result::kOk;
  MD_RETURN_IF_ERROR(pendingIndex_->buildIndex(callbacks_));
  pendingIndex_.reset();  // the tables are not needed again
  return Result::kOk;
}

Result FileDemuxer::open(ByteSource* source, const OpenOptions* openOptions) {
  if (!source) return Result::kInvalidArgument;
  // A second open without close would leak the first file's index and tracks: start afresh.
  if (index_.owned != nullptr || tracks_.size() != 0 || pendingIndex_) (void)close();
  movieInfo_ = MovieInfo{};
  fileSize_ = 0;
  refusal_[0] = 0;
  std::unique_ptr<MovieReader> reader(new (std::nothrow) MovieReader());
  if (!reader) return Result::kNoMemory;
  MD_RETURN_IF_ERROR(reader->initialise(this, source, &index_, openOptions, &callbacks_));
  // Hosts that only read the catalogue never pay for the index; the open fails as the build would.
  reader->deferIndex();
  const Result r = reader->readMovie(movieInfo_);
  if (isError(r)) return r;
  reader->finishReading();
  pendingIndex_ = std::move(reader);
  return r;
}

namespace {

// Two entries of one sample, as the file places and times it (display numbers are settled per
// track over all its samples and may move as samples are added).
bool sameSample(const SampleEntry& a, const SampleEntry& b) {
  return a.offset == b.offset && a.syncOffset == b.syncOffset && a.decodeTime == b.decodeTime &&
         a.compOffset == b.compOffset && a.duration == b.duration && a.trackId == b.trackId &&
         a.decodeIndex == b.decodeIndex && a.size == b.size &&
         a.isSync == b.isSync;
}

}  // namespace

Result FileDemuxer::refresh(ByteSource* source, const OpenOptions* options) {
  if (!extensionsOn(MP4DMUX_EXT_FRAGMENTS)) return Result::kOk;
  std::unique_ptr<FileDemuxer> fresh(new (std::nothrow) FileDemuxer());
  if (!fresh) return Result::kNoMemory;
  fresh->settings_ = settings_;
  fresh->extensions_ = extensions_;
  // The reasons and skips were told at the open: the second read stays silent.
  fresh->callbacks_ = callbacks_;
  fresh->callbacks_.warning = silentMessage;
  MD_RETURN_IF_ERROR(ensureIndex());
  MD_RETURN_IF_ERROR(fresh->open(source, options));
  if (fresh->movieInfo_.totalSamples <= index_.count) return Result::kOk;
  MD_RETURN_IF_ERROR(fresh->ensureIndex());
  if (fresh->tracks_.size() != tracks_.size()) return Result::kInvalidArgument;
  for (uint32_t i = 0; i < index_.count; ++i)
    if (!sameSample(index_[i], fresh->index_[i])) return Result::kInvalidArgument;
  for (uint32_t i = 0; i < tracks_.size(); ++i)
    if (tracks_.at(i)->trackId() != fresh->tracks_.at(i)->trackId()) return Result::kInvalidArgument;
  // The fresh read's index is this object's from now on; the old entries go with the fresh one.
  std::swap(index_, fresh->index_);
  movieInfo_ = fresh->movieInfo_;
  fileSize_ = fresh->fileSize_;
  for (uint32_t i = 0; i < tracks_.size(); ++i) {
    TrackContext& t = *tracks_.at(i);
    t.mutableInfo().sampleCount = fresh->tracks_.at(i)->info().sampleCount;
    t.mutableInfo().framePeriod = fresh->tracks_.at(i)->info().framePeriod;
    t.mutableInfo().totalBytes = fresh->tracks_.at(i)->info().totalBytes;
    t.setSampleIndex(&index_);  // its seek tables are made again for the longer index
  }
  for (const std::unique_ptr<DemuxParser>& p : parsers_) {
    if (!p) continue;
    p->dispatcher().setFileSize(fileSize_);
    TrackList& copies = p->tracks();
    for (uint32_t i = 0; i < copies.size(); ++i) {
      TrackContext& c = *copies.at(i);
      const TrackContext* owner = tracks_.findById(c.trackId());
      if (owner != nullptr) c.mutableInfo().sampleCount = owner->info().sampleCount;
      c.setSampleIndex(&index_);
    }
  }
  return Result::kOk;
}

Result FileDemuxer::getTrackCount(int32_t* count) {
  if (!count) return Result::kInvalidArgument;
  *count = static_cast<int32_t>(tracks_.size());
  return Result::kOk;
}

Result FileDemuxer::getTrackInfo(int32_t index, TrackInfo* out) {
  if (!out || index < 0) return Result::kInvalidArgument;
  const TrackContext* track = tracks_.at(static_cast<uint32_t>(index));
  if (!track) return Result::kInvalidArgument;
  *out = track->info();
  if (out->configSize != 0) {
    void* copy = callbacks_.allocate(callbacks_.userData, out->configSize);
    if (!copy) {
      out->config = nullptr;
      return Result::kNoMemory;
    }
    std::memcpy(copy, track->decoderConfig().data(), out->configSize);
    out->config = static_cast<uint8_t*>(copy);
  }
  out->sampleCount = 0;
  out->duration = 0.0;
  const uint32_t summaries =
      movieInfo_.trackCount < kMaxTracks ? movieInfo_.trackCount : kMaxTracks;
  for (uint32_t i = 0; i < summaries; ++i) {
    const TrackSummary& s = movieInfo_.summaries[i];
    if (s.trackId != out->trackId) continue;
    out->sampleCount = s.sampleCount;  // the last match wins
    out->duration = s.duration;
  }
  return Result::kOk;
}

int32_t FileDemuxer::createParser(const ParserOptions* options) {
  int32_t slot = 0;
  while (slot < kMaxParsers && parsers_[slot]) ++slot;
  if (slot == kMaxParsers) return toInt(Result::kNoMemory);
  std::unique_ptr<DemuxParser> parser(
      new (std::nothrow) DemuxParser(this, slot, options ? *options : ParserOptions{}, &index_));
  if (!parser) return toInt(Result::kNoMemory);
  parser->dispatcher().setFileSize(fileSize_);
  for (uint32_t i = 0; i < tracks_.size(); ++i) {
    const TrackContext* track = tracks_.at(i);
    const uint32_t handler = track->info().handlerType;
    if (handler != fourcc("vide") && handler != fourcc("soun") && !isTextHandler(handler)) continue;
    if (!parser->tracks().append(track->clone(parser->options()))) return toInt(Result::kNoMemory);
  }
  parsers_[slot] = std::move(parser);
  return slot + 1;
}

DemuxParser* FileDemuxer::parserAt(int32_t n) const {
  if (n < 1 || n > kMaxParsers) return nullptr;
  return parsers_[n - 1].get();
}

Result FileDemuxer::deleteParser(int32_t n) {
  if (n < 1 || n > kMaxParsers) return Result::kInvalidArgument;
  parsers_[n - 1].reset();
  return Result::kOk;
}

Result FileDemuxer::resetParser(int32_t n) {
  DemuxParser* parser = parserAt(n);
  if (!parser) return Result::kInvalidArgument;
  parser->dispatcher().rewind();
  TrackList& tracks = parser->tracks();
  for (uint32_t i = 0; i < tracks.size(); ++i) tracks.at(i)->reset();
  return Result::kOk;
}

Result FileDemuxer::attachSink(int32_t n, uint32_t trackId, Sink* sink) {
  DemuxParser* parser = parserAt(n);
  if (!parser) return Result::kInvalidArgument;
  TrackContext* track = parser->tracks().findById(trackId);
  if (!track) return Result::kInvalidArgument;
  track->attachSink(sink);
  return Result::kOk;
}

Result FileDemuxer::feedData(int32_t n, uint64_t filePosition, uint8_t* data, uint32_t length,
                             uint32_t* consumed) {
  DemuxParser* parser = parserAt(n);
  if (!parser || !data || !consumed) return Result::kInvalidArgument;
  MD_RETURN_IF_ERROR(ensureIndex());
  return parser->dispatcher().feedData(filePosition, data, length, consumed);
}

Result FileDemuxer::seek(int32_t n, SeekRequest* request) {
  DemuxParser* parser = parserAt(n);
  if (!parser || !request) return Result::kInvalidArgument;
  TrackList& tracks = parser->tracks();
  TrackContext* located = tracks.findById(request->trackId);
  if (!located) return Result::kInvalidArgument;
  MD_RETURN_IF_ERROR(ensureIndex());
  const Result r = located->locate(*request);
  if (isError(r)) return r;
  for (uint32_t i = 0; i < tracks.size(); ++i) {
    TrackContext* t = tracks.at(i);
    if (t->enabled() && t->sink() && t->sink()->isActive()) t->commitSeek();
  }
  parser->dispatcher().setCurrentEntry(located->pendingIndex());
  return r;
}

std::span<const uint8_t> FileDemuxer::storedConfig(int32_t index) const {
  const TrackContext* track = index >= 0 ? tracks_.at(static_cast<uint32_t>(index)) : nullptr;
  return track != nullptr ? track->storedConfig() : std::span<const uint8_t>{};
}

Truncation FileDemuxer::truncation(uint32_t trackId) {
  Truncation t;
  // Most files are whole: then nothing is looked at.
  if (fileSize_ == 0 || movieInfo_.dataEnd <= fileSize_) return t;
  if (isError(ensureIndex())) return t;  // no index, nothing delivered: nothing to report
  for (uint32_t i = 0; i < index_.count; ++i) {
    if (index_.trackId(i) != trackId) continue;
    const SampleEntry e = index_[i];
    const uint64_t end = checkedAdd(e.offset, uint64_t{e.size}).value_or(UINT64_MAX);
    if (end <= fileSize_) continue;
    if (t.missing == 0 || e.decodeIndex < t.firstSample) {
      t.firstSample = e.decodeIndex;
      t.size = e.size;
      t.present = e.offset < fileSize_ ? fileSize_ - e.offset : 0;
    }
    ++t.missing;
  }
  return t;
}

Result FileDemuxer::getMovieInfo(MovieInfo* out) {
  if (!out) return Result::kInvalidArgument;
  *out = movieInfo_;
  return Result::kOk;
}

}  // namespace mp4demux
