#include "engine/movie_reader.h"

#include <algorithm>
#include <new>

#include "boxes/container_boxes.h"
#include "boxes/fragment_boxes.h"
#include "boxes/sample_table_boxes.h"
#include "boxes/header_boxes.h"
#include "boxes/sample_description.h"
#include "boxes/uuid_box.h"
#include "engine/file_demuxer.h"
#include "engine/fragment_walker.h"
#include "engine/sample_index.h"
#include "engine/track_accessors.h"
#include "engine/codec_config.h"
#include "engine/pcm_layout.h"
#include "engine/track_context.h"
#include "engine/track_details.h"
#include "esparse/codec_table.h"
#include "io/checked.h"
#include "io/fourcc.h"
#include "io/ticks.h"

namespace mp4demux {
namespace {

// A box that is read only to pass over it.
template <typename T>
Result passOver(ByteStream& s, const BoxHeader& header) {
  std::unique_ptr<T> box(new (std::nothrow) T(header));
  if (!box) return Result::kNoMemory;
  return box->read(s);
}


// The first fetch at a top-level box: its header and, often, all of a small box. After a 'moof',
// the next is taken to be about as large as the last one (the fragments of a file are alike),
// and one more fetch brings the rest of one that is not.
constexpr uint32_t kHeaderFetch = 4096;
constexpr uint32_t kSmallestHeaderFetch = 512;
constexpr uint32_t kLargestHeader = 16;  // a 64-bit size (a 'uuid' header is rarely next)
// A 'moof' up to this size is fetched whole and parsed from memory (its many small fields then
// cost no read from the file each).
constexpr uint64_t kLargestFragmentCopy = uint64_t{4} << 20;
// A box passed over at least this long is a jump, after which a small fetch is cheaper than a
// full read through it (over shorter ones a full read brings the boxes that follow as well).
constexpr uint64_t kFarJump = 16384;

uint32_t headerFetchAfter(uint64_t moofSize) {
  return static_cast<uint32_t>(std::clamp<uint64_t>(moofSize + moofSize / 8 + 64, kSmallestHeaderFetch, kHeaderFetch));
}

}  // namespace

MovieReader::MovieReader() = default;
MovieReader::~MovieReader() = default;

Result MovieReader::initialise(FileDemuxer* owner, ByteSource* source, SampleIndex* index,
                               const OpenOptions* openOptions, const HostCallbacks* cb) {
  if (!owner || !source || !index) return Result::kInvalidArgument;
  owner_ = owner;
  source_ = source;
  index_ = index;
  openOptions_ = openOptions ? *openOptions : OpenOptions{};
  callbacks_ = cb ? cb->withDefaults() : HostCallbacks{}.withDefaults();
  for (TrackPosition& p : positions_) p = TrackPosition{};
  stream_.reset(new (std::nothrow) ByteStream());
  if (!stream_) return Result::kNoMemory;
  MD_RETURN_IF_ERROR(stream_->openSource(source_));
  owner_->fileSize_ = stream_->bytesLeft();  // the whole file, before anything is read
  if (owner_->fileSize_ == 0) owner_->refuse("the file is empty");
  boxOptions_ = BoxReadOptions{};
  boxOptions_.keepAvcFrameRate = openOptions_.keepAvcFrameRate;
  boxOptions_.avcConfigStartCodes = openOptions_.avcConfigStartCodes;
  // Fragmented files come with empty sample tables.
  boxOptions_.emptySampleTables = owner_->extensionsOn(MP4DMUX_EXT_TRACKS | MP4DMUX_EXT_FRAGMENTS);
  boxOptions_.fragments = owner_->extensionsOn(MP4DMUX_EXT_FRAGMENTS);
  return Result::kOk;
}

Result MovieReader::readTopLevelBox() {
  if (!stream_) return Result::kInvalidArgument;
  // A header after a long jump (over a large media data box) needs a few bytes, not a full read:
  // in a fragmented file this fetch usually brings the whole 'moof' that follows. After short
  // boxes a full read brings the next ones too.
  source_->setFetchSize(jumpedFar_ ? headerFetch_ : 0, true);
  BoxHeader header;
  const Result r = header.read(*stream_, owner_->extensionsOn(MP4DMUX_EXT_FRAGMENTS));
  if (r == Result::kEndOfData) return r;
  if (isError(r)) return Result::kNoMemory;
  // A box that is parsed is fetched in one read of its size and the header after it.
  const uint64_t rest = header.sizeCoversHeader() ? header.size() - header.bytesRead : 0;
  jumpedFar_ = header.type != fourcc("moov") && header.type != fourcc("moof") && rest >= kFarJump;
  source_->setFetchSize(static_cast<uint32_t>(std::clamp<uint64_t>(rest + kLargestHeader, kSmallestHeaderFetch, UINT32_MAX)));
  switch (header.type) {
    case fourcc("moov"):
      return readMovieBox(header);
    case fourcc("mdat"):
      return readMediaDataBox(header);
    case fourcc("ftyp"):
      return passOver<FileTypeBox>(*stream_, header);
    case fourcc("free"):
    case fourcc("skip"):
      return passOver<FreeSpaceBox>(*stream_, header);
    case fourcc("uuid"):
      return passOver<UuidBox>(*stream_, header);
    case fourcc("moof"):
      ++fragmentsSeen_;
      headerFetch_ = headerFetchAfter(header.size());
      if (owner_->extensionsOn(MP4DMUX_EXT_FRAGMENTS)) return readMovieFragment(header);
      return passOver<SkippedBox>(*stream_, header);
    default:
      return passOver<SkippedBox>(*stream_, header);
  }
}

Result MovieReader::readMovieBox(const BoxHeader& header) {
  movie_.reset();  // a later movie box replaces an earlier one
  movieOffset_ = stream_->position() - header.bytesRead;
  movieSize_ = header.size();
  // The header has been read: what the box declares beyond the rest of the file is not there.
  movieCutAt_ = header.size() - header.bytesRead > stream_->bytesLeft()
                    ? std::optional<uint64_t>(stream_->position() - header.bytesRead)
                    : std::nullopt;
  std::unique_ptr<MovieBox> movie(new (std::nothrow) MovieBox(header));
  if (!movie) return Result::kNoMemory;
  stream_->setReadOptions(boxOptions_);
  const Result r = movie->read(*stream_);
  movie_ = std::move(movie);
  return r;
}

Result MovieReader::readMediaDataBox(const BoxHeader& header) {
  const uint64_t offset = stream_->position();  // the header has been consumed
  std::unique_ptr<MediaDataBox> box(new (std::nothrow) MediaDataBox(header));
  if (!box) return Result::kNoMemory;
  if (fragmentsSeen_ != 0 && owner_->extensionsOn(MP4DMUX_EXT_FRAGMENTS) && mediaDataSeen_) {
    // The fragments' samples lie in many media data boxes: the media data runs from the first to
    // the end of the last.
    const uint64_t end = checkedAdd(offset, box->payloadSize()).value_or(UINT64_MAX);
    mediaDataSize_ = end > mediaDataOffset_ ? end - mediaDataOffset_ : mediaDataSize_;
    const Result r = box->read(*stream_);
    return r;
  }
  mediaDataOffset_ = offset;
  mediaDataSize_ = box->payloadSize();
  const Result r = box->read(*stream_);
  mediaDataSeen_ = true;
  return r;
}

Result MovieReader::startFragments() {
  const std::vector<TrackBox*>& traks = movie_->tracks();
  const MovieExtendsBox* mvex = movie_->movieExtends();
  fragmentTracks_.clear();
  fragmentTrakIndex_.clear();
  fragmentSamples_.clear();
  fragmentSamples_.resize(std::min(traks.size(), kMaxTracks));
  for (size_t i = 0; i < traks.size() && i < kMaxTracks; ++i) {
    const TrackExtendsBox* trex = mvex != nullptr ? mvex->forTrack(trackIdOf(*traks[i])) : nullptr;
    if (trex == nullptr) continue;
    // The fragments' decode times run on from the samples of the track's tables.
    uint64_t tableDuration = 0;
    const SampleTableBox* stbl = trackSampleTable(*traks[i]);
    if (stbl != nullptr && stbl->timeToSample() != nullptr)
      for (const TimeToSampleEntry& e : stbl->timeToSample()->entries())
        tableDuration = checkedAdd(tableDuration, uint64_t{e.sampleCount} * e.sampleDelta).value_or(UINT64_MAX);
    fragmentTracks_.push_back(FragmentTrack::fromTrackExtends(*trex, tableDuration));
    fragmentTrakIndex_.push_back(i);
  }
  fragmentsStarted_ = true;
  return Result::kOk;
}

Result MovieReader::readFragmentBytes(const BoxHeader& header, uint64_t* bytes) {
  const uint64_t rest = header.sizeCoversHeader() ? header.size() - header.bytesRead : 0;
  if (rest == 0 || rest > stream_->bytesLeft() || rest > kLargestFragmentCopy) return Result::kInvalidArgument;
  if (rest > fragmentBytesSize_) {
    // Words, so that the records of a plain 'moof' can be read where they lie.
    const uint64_t words = (rest + 3) / 4;
    fragmentBytes_.reset(new (std::nothrow) uint32_t[static_cast<size_t>(words)]);
    fragmentBytesSize_ = fragmentBytes_ ? words * 4 : 0;
    if (!fragmentBytes_) return Result::kNoMemory;
  }
  stream_->saveState();
  const Result r = stream_->readBytes(reinterpret_cast<uint8_t*>(fragmentBytes_.get()), rest);
  if (r != Result::kOk) stream_->restoreState();
  *bytes = rest;
  return r;
}

Result MovieReader::readMovieFragment(const BoxHeader& header) {
  const uint64_t moofOffset = stream_->position() - header.bytesRead;
  // A whole 'moof' is read at once. Of the plain shape, its fields are taken from the bytes; any
  // other is parsed as a box tree from memory, and one that is not whole in the file or fails there
  // is read from the file as any box, to fail where it fails.
  uint64_t bytes = 0;
  Result r = readFragmentBytes(header, &bytes);
  const bool plain = r == Result::kOk && fragmentView_.readPlain(fragmentBytes_.get(), bytes);
  std::unique_ptr<MovieFragmentBox> moof;
  if (!plain && r == Result::kOk) {
    moof.reset(new (std::nothrow) MovieFragmentBox(header));
    if (!moof) return Result::kNoMemory;
    ByteStream memory;
    r = memory.openView(reinterpret_cast<const uint8_t*>(fragmentBytes_.get()), bytes);
    memory.setReadOptions(boxOptions_);
    if (r == Result::kOk) r = moof->read(memory);
    if (r != Result::kOk) stream_->restoreState();
  }
  if (!plain && r != Result::kOk) {
    moof.reset(new (std::nothrow) MovieFragmentBox(header));
    if (!moof) return Result::kNoMemory;
    r = moof->read(*stream_);
  }
  // A fragment before the movie box has no tracks to belong to; one that cannot be read (cut by
  // the end of a recording) ends the fragments read so far.
  if (!movie_ || r != Result::kOk) return isError(r) && r != Result::kTooLong ? r : Result::kOk;
  if (!fragmentsStarted_) MD_RETURN_IF_ERROR(startFragments());
  FragmentPlace place;
  place.moofOffset = moofOffset;
  place.moofEnd = checkedAdd(moofOffset, header.size()).value_or(UINT64_MAX);
  place.fileSize = owner_->fileSize_;
  if (moof && !fragmentView_.fromBox(*moof)) return Result::kNoMemory;
  MD_RETURN_IF_ERROR(fragmentWalker_.walk(fragmentView_, place, fragmentTracks_, false));
  bool kept = false;
  for (const TrackFragmentSamples& t : fragmentWalker_.trackFragments()) {
    if (t.trackIndex < 0 || static_cast<size_t>(t.trackIndex) >= fragmentTrakIndex_.size()) continue;
    FragmentSampleList& into = fragmentSamples_[fragmentTrakIndex_[static_cast<size_t>(t.trackIndex)]];
    for (const FragmentRunSpan& span : t.spans) {
      if (!into.append(span)) return Result::kNoMemory;
      kept = true;
    }
    // A recording cut inside a fragment's data: its first cut sample is delivered as far as the
    // file holds it (and reported at the end of pushing), as a sample of the tables would be.
    // Samples that begin past the end are not there yet (a recording still being written).
    if ((t.problems & kFragmentPastFileEnd) != 0 && t.firstCut.offset < owner_->fileSize_) {
      if (!into.append(t.firstCutSpan)) return Result::kNoMemory;
      kept = true;
    }
  }
  // The spans make their samples from the runs' records: they stay until the index is built, the
  // rest of the box goes now.
  if (kept && moof) moof->releaseRunRecords(fragmentRecords_);
  if (kept && plain) {
    // The records lie in the payload: it is kept, and the next 'moof' gets a buffer of its own.
    fragmentRecords_.push_back(std::move(fragmentBytes_));
    fragmentBytesSize_ = 0;
  }
  return Result::kOk;
}

Result MovieReader::readInitialMovie() {
  const std::span<const uint8_t> bytes = owner_->initialMovie();
  if (bytes.empty()) return Result::kOk;
  ByteStream s;
  MD_RETURN_IF_ERROR(s.openMemory(bytes.data(), bytes.size()));
  s.setReadOptions(boxOptions_);
  BoxHeader header;
  if (header.read(s) != Result::kOk || header.type != fourcc("moov")) return Result::kOk;
  std::unique_ptr<MovieBox> movie(new (std::nothrow) MovieBox(header));
  if (!movie) return Result::kNoMemory;
  if (movie->read(s) != Result::kOk) return Result::kOk;  // a damaged one is as none
  movie_ = std::move(movie);
  return Result::kOk;
}

Result MovieReader::readMovie(MovieInfo& info) {
  if (!stream_) return Result::kInvalidArgument;
  const bool tracksExtension = owner_->extensionsOn(MP4DMUX_EXT_TRACKS);
  MD_RETURN_IF_ERROR(readInitialMovie());
  for (;;) {
    const uint64_t at = stream_->position();
    const Result r = readTopLevelBox();
    if (isError(r)) {
      owner_->refuse("the top-level box at offset %llu cannot be read (%s)",
                     static_cast<unsigned long long>(at), resultName(r));
      return r;
    }
    if (r == Result::kEndOfData) break;
    // With this option a movie box after the first media data box is never read.
    if (owner_->stopAtMediaData() && mediaDataSeen_) break;
  }
  if (!movie_) {
    owner_->refuse("no 'moov' box (not an MP4 file, or cut before its movie box)");
    return Result::kNoMovie;
  }
  // A movie box cut by the end of the file lacks tables its tracks need; the core format reads
  // what there is, the extensions refuse it rather than open tracks without their samples.
  if (tracksExtension && movieCutAt_) {
    owner_->refuse("a top-level box runs past the end of the file at offset %llu",
                   static_cast<unsigned long long>(*movieCutAt_));
    return Result::kMalformed;
  }
  // Fragments hold the samples of a movie whose tables hold none: the core format cannot read it.
  const bool fragmentsUnread = fragmentsSeen_ != 0 && !owner_->extensionsOn(MP4DMUX_EXT_FRAGMENTS);
  indexOptions_ = IndexOptions{};
  indexOptions_.emptyAllowed = (tracksExtension || owner_->extensionsOn(MP4DMUX_EXT_FRAGMENTS)) && !fragmentsUnread;
  indexOptions_.extensions = tracksExtension;
  indexOptions_.fragments = fragmentSamples_;
  indexFileSize_ = owner_->fileSize_;
  Result last = deferIndex_ ? surveySampleIndex(*movie_, mediaDataOffset_, mediaDataSize_, info, positions_,
                                                indexFileSize_, indexOptions_)
                            : buildSampleIndex(*movie_, callbacks_, mediaDataOffset_, mediaDataSize_, *index_,
                                               info, positions_, indexFileSize_, indexOptions_);
  info.movieOffset = movieOffset_;
  info.movieSize = movieSize_;
  if (isError(last)) {
    if (fragmentsUnread && last == Result::kNoMovie)
      owner_->refuse("fragmented file ('moof'): needs MP4DMUX_EXT_FRAGMENTS");
    else if (last == Result::kNoMovie)
      owner_->refuse("the movie holds no samples");
    else
      owner_->refuse("the sample tables cannot be read (%s)", resultName(last));
    return last;
  }

  // The index, the summaries and the position records have room for kMaxTracks traks; traks
  // beyond them are not indexed and get no track context either.
  const std::vector<TrackBox*>& traks = movie_->tracks();
  for (size_t i = 0; i < traks.size() && i < kMaxTracks; ++i) {
    const TrackBox& trak = *traks[i];
    const uint32_t handler = trackHandlerType(trak);
    uint32_t originalFormat = 0;
    uint32_t scheme = 0;
    if (tracksExtension && (handler == fourcc("vide") || handler == fourcc("soun")) &&
        trackProtection(trak, &originalFormat, &scheme)) {
      // Encrypted samples would reach a decoder as noise: such a track is passed over.
      const SampleDescriptionEntry* entry = trackSampleDescription(trak, 1);
      callbacks_.warning(callbacks_.userData, "track %u is encrypted ('%s', scheme '%s'): skipped",
                         trackIdOf(trak), fourccText(entry != nullptr ? entry->sampleEntryType : 0).text,
                         fourccText(scheme).text);
      continue;
    }
    if (handler == fourcc("vide")) {
      last = videoTrack(trak, positions_[i], info.summaries[i]);
    } else if (handler == fourcc("soun")) {
      last = audioTrack(trak, positions_[i], info.summaries[i]);
    } else if (tracksExtension && isTextHandler(handler)) {
      last = textTrack(trak, handler, positions_[i], info.summaries[i]);
    } else {
      continue;  // 'odsm', 'sdsm' and others are indexed but get no track context
    }
    if (last == Result::kInvalidArgument) {
      const SampleDescriptionEntry* entry = trackSampleDescription(trak, 1);
      const FourccText format = fourccText(entry != nullptr ? entry->format : 0);
      if (!tracksExtension) {
        owner_->refuse("track %u: codec '%s' not supported", trackIdOf(trak), format.text);
        return last;
      }
      // A track of a codec the library does not read is passed over like a track of another
      // kind; the host is told why (with the object type where the entry is a generic one).
      if (entry != nullptr && (entry->format == fourcc("mp4a") || entry->format == fourcc("mp4v")) &&
          entry->objectTypeIndication != 0)
        callbacks_.warning(callbacks_.userData, "track %u skipped: codec '%s' (object type 0x%02X) not supported",
                           trackIdOf(trak), format.text, static_cast<unsigned>(entry->objectTypeIndication));
      else
        callbacks_.warning(callbacks_.userData, "track %u skipped: codec '%s' not supported",
                           trackIdOf(trak), format.text);
      last = Result::kOk;
      continue;
    }
    if (isError(last)) {
      owner_->refuse("track %u cannot be read (%s)", trackIdOf(trak), resultName(last));
      return last;
    }
  }
  if (tracksExtension && owner_->tracks_.size() == 0) {
    owner_->refuse("no track of the file can be read");
    return Result::kInvalidArgument;
  }
  // A file whose tables hold samples and whose fragments hold more opens with the tables' ones
  // only: the host is told what it does not get.
  if (!isError(last) && fragmentsUnread)
    callbacks_.warning(callbacks_.userData,
                       "the file's %u movie fragments ('moof') were not read: MP4DMUX_EXT_FRAGMENTS reads them",
                       fragmentsSeen_);
  return last;
}

Result MovieReader::buildIndex(const HostCallbacks& cb) {
  if (!movie_) return Result::kInvalidArgument;
  // The survey gave the summary and the positions already; the build gives the same again (the
  // positions are written over with equal values, the summary is let go).
  std::unique_ptr<MovieInfo> info(new (std::nothrow) MovieInfo);
  if (!info) return Result::kNoMemory;
  const Result r = buildSampleIndex(*movie_, cb, mediaDataOffset_, mediaDataSize_, *index_, *info, positions_,
                                    indexFileSize_, indexOptions_);
  // The open succeeded on the survey's result, which the build repeats: only memory can fail it.
  if (isError(r)) {
    releaseSampleIndex(*index_, cb);
    return r;
  }
  return Result::kOk;
}

void MovieReader::finishReading() {
  stream_.reset();
  fragmentBytes_.reset();
  fragmentBytesSize_ = 0;
}

Result MovieReader::startTrack(const TrackBox& trak, uint32_t handler,
                               const TrackPosition& position, const SampleDescriptionEntry** entry,
                               std::unique_ptr<TrackContext>* track) {
  *entry = trackSampleDescription(trak, 1);
  if (!*entry) return Result::kNoMemory;
  // Only the entries of the codec table become tracks, and only under their own handler.
  const CodecRow* codec = findCodec((*entry)->format, (*entry)->objectTypeIndication,
                                    owner_->extensionsOn(MP4DMUX_EXT_TRACKS), handler);
  if (codec == nullptr || codec->handler != handler) return Result::kInvalidArgument;
  *track = TrackContext::create(handler, position.lowestOffset);
  if (!*track) return Result::kNoMemory;
  TrackInfo& info = (*track)->mutableInfo();
  info.trackId = trackIdOf(trak);
  info.handlerType = handler;
  info.codec = codec->codec;
  return Result::kOk;
}

Result MovieReader::videoTrack(const TrackBox& trak, const TrackPosition& position,
                               const TrackSummary& summary) {
  const SampleDescriptionEntry* entry = nullptr;
  std::unique_ptr<TrackContext> track;
  MD_RETURN_IF_ERROR(startTrack(trak, fourcc("vide"), position, &entry, &track));
  TrackInfo& info = track->mutableInfo();
  info.sampleCount = summary.sampleCount;
  // The average of the exact total (a track without samples has none, rather than a division by
  // zero). Nested truncating divisions of non-negative integers equal the single one.
  if (summary.sampleCount != 0) {
    const uint64_t total = static_cast<uint64_t>(ticksFromUnits(
        static_cast<int64_t>(std::min<uint64_t>(summary.durationUnits, INT64_MAX)), summary.timescale));
    info.framePeriod = wrapToUint32(total / summary.sampleCount);
  }
  return handOver(std::move(track), trak, summary);
}

Result MovieReader::audioTrack(const TrackBox& trak, const TrackPosition& position,
                               const TrackSummary& summary) {
  const SampleDescriptionEntry* entry = nullptr;
  std::unique_ptr<TrackContext> track;
  MD_RETURN_IF_ERROR(startTrack(trak, fourcc("soun"), position, &entry, &track));
  TrackInfo& info = track->mutableInfo();
  info.channels = static_cast<uint8_t>(entry->channelCount & 0xFF);
  info.sampleRate = entry->rate;
  info.sampleBits = entry->sampleSize;
  switch (entry->format) {
    case fourcc("samr"):
    case fourcc("sawb"):
      // 3GPP TS 26.244: AMR is mono, 8 kHz narrow-band or 16 kHz wide-band, whatever the entry says.
      info.channels = 1;
      info.sampleRate = entry->format == fourcc("sawb") ? 16000.0 : 8000.0;
      info.sampleCount = trackSampleCount(trak);
      break;
    default:
      // PCM has one index entry per chunk.
      info.sampleCount = isPcmFormat(entry->format, owner_->extensionsOn(MP4DMUX_EXT_TRACKS))
                             ? trackChunkCount(trak)
                             : trackSampleCount(trak);
      break;
  }
  // The PCM layouts of the extensions: the sample fields as the layout gives them.
  if (entry->format != fourcc("twos") && isPcmFormat(entry->format, owner_->extensionsOn(MP4DMUX_EXT_TRACKS))) {
    const PcmLayout layout = pcmLayoutOf(trak, *entry);
    if (layout.sampleRate != 0) info.sampleRate = layout.sampleRate;
    info.channels = static_cast<uint8_t>(layout.channels & 0xFF);
    info.sampleBits = static_cast<uint16_t>(layout.bitsPerSample);
    info.pcmLittleEndian = layout.littleEndian;
    info.pcmFloat = layout.isFloat;
  }
  return handOver(std::move(track), trak, summary);
}

Result MovieReader::textTrack(const TrackBox& trak, uint32_t handler, const TrackPosition& position,
                              const TrackSummary& summary) {
  const SampleDescriptionEntry* entry = nullptr;
  std::unique_ptr<TrackContext> track;
  MD_RETURN_IF_ERROR(startTrack(trak, handler, position, &entry, &track));
  track->mutableInfo().sampleCount = summary.sampleCount;
  return handOver(std::move(track), trak, summary);
}

Result MovieReader::handOver(std::unique_ptr<TrackContext> track, const TrackBox& trak,
                             const TrackSummary& summary) {
  track->mutableInfo().timescale = summary.timescale;
  // The codecs of the extensions bring their configuration box as stored.
  const SampleDescriptionEntry* first = trackSampleDescription(trak, 1);
  const CodecRow* codec = first == nullptr ? nullptr
                                           : findCodec(first->format, first->objectTypeIndication,
                                                       owner_->extensionsOn(MP4DMUX_EXT_TRACKS),
                                                       track->info().handlerType);
  const bool stored = codec != nullptr && codec->extension && codec->configBox != 0 &&
                      codec->configBox != fourcc("esds");
  MD_RETURN_IF_ERROR(track->setDecoderConfig(stored ? trackConfigBox(trak, codec->configBox)
                                                    : trackDecoderConfig(trak)));
  MD_RETURN_IF_ERROR(track->setStoredConfig(trackStoredConfig(trak)));
  track->setNalLengthSize(trackNalLengthSize(trak));
  const SampleDescriptionEntry* entry = trackSampleDescription(trak, 1);
  if (entry != nullptr)
    fillTrackDetails(*movie_, trak, *entry, summary, track->decoderConfig(), track->mutableInfo());
  if (stored) MD_RETURN_IF_ERROR(applyCodecConfig(*codec, track->decoderConfig(), *track));
  track->setSampleIndex(index_);
  if (!owner_->tracks_.append(std::move(track))) return Result::kNoMemory;
  return Result::kOk;
}

}  // namespace mp4demux
