// Opening: the file list, every part's engine (read through a short-lived header-reading parser)
// and the stream catalogue built from the tracks the engines report.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>
#include <new>

#include "api/instance.h"
#include "api/messages.h"
#include "engine/file_demuxer.h"
#include "esparse/codec_table.h"
#include "io/checked.h"
#include "io/fourcc.h"
#include "parsers/file_access.h"
#include "parsers/parser_context.h"

namespace mp4demux {
namespace {

// The catalogue's stream type of a track: its codec's row when the handler agrees; 0 for a track
// that is not a stream.
int32_t streamTypeOf(uint32_t handler, uint32_t codec) {
  const CodecRow* row = findCodecByCode(codec, handler);
  return row != nullptr ? row->streamType : 0;
}

template <typename Char>
size_t boundedLength(const Char* s, size_t limit) {
  size_t n = 0;
  while (n <= limit && s[n] != 0) ++n;
  return n;
}

// The name's extension, from its last '.', is exactly ".mzl" or ".MZL".
template <typename Char>
bool isSplitListName(const Char* name) {
  const Char* dot = nullptr;
  for (const Char* p = name; *p != 0; ++p)
    if (*p == '.') dot = p;
  if (dot == nullptr) return false;
  static constexpr char kLower[] = ".mzl";
  static constexpr char kUpper[] = ".MZL";
  bool lower = true;
  bool upper = true;
  for (size_t i = 0; i < 5; ++i) {
    const Char c = dot[i];
    lower = lower && c == static_cast<Char>(static_cast<unsigned char>(kLower[i]));
    upper = upper && c == static_cast<Char>(static_cast<unsigned char>(kUpper[i]));
    if (c == 0) break;
  }
  return lower || upper;
}

void destroyEngine(FileEntry& part) {
  if (part.engine_ == nullptr) return;
  static_cast<void>(part.engine_->close());
  delete part.engine_;
  part.engine_ = nullptr;
}

// The bytes of part `index`'s movie box, read through a header-reading parser of that part.
// kNotFound when the part has none that can serve (none at all, or one too large to be an
// initialisation segment); kReadFailed when it is there but could not be had (no reading state,
// a failed read), which fails the open rather than reading the later part without it.
Result readMovieBytes(DemuxInstance& inst, int32_t index, std::vector<uint8_t>& out) {
  const FileEntry& part = inst.files_[index];
  // A movie box is small beside its media; one beyond this is no initialisation segment.
  constexpr uint64_t kLargestInitialMovie = 64u << 20;
  if (part.movieSize_ < 8 || part.movieSize_ > kLargestInitialMovie) return Result::kNotFound;
  std::unique_ptr<ParserContext> parser(new (std::nothrow) ParserContext);
  if (!parser || setUpReadingState(inst, *parser, nullptr, index, true) != 0) return Result::kReadFailed;
  bool ok = false;
  FileListSource source;
  if (isOk(source.bind(parser.get()))) {
    out.resize(static_cast<size_t>(part.movieSize_));
    size_t done = 0;
    while (done < out.size()) {
      uint32_t got = 0;
      const uint32_t want = static_cast<uint32_t>(std::min<size_t>(out.size() - done, 1u << 20));
      if (!isOk(source.readAt(out.data() + done, want, part.movieOffset_ + done, &got)) || got == 0) break;
      done += got;
    }
    ok = done == out.size();
  }
  releaseReadingState(inst, *parser);
  return ok ? Result::kOk : Result::kReadFailed;
}

// Reads part `index`'s movie with its engine through a header-reading parser that lives only for
// this call: the first open, or (`refresh`) the read of a recording that has grown. Takes the media
// data range, duration and sample count into the part. 0 / 1.
int readPartMovie(DemuxInstance& inst, int32_t index, bool refresh) {
  FileEntry& part = inst.files_[index];
  // Media segments after an initialisation segment have no movie box of their own: they are read
  // with the first part's (the fragments extension).
  if (!refresh && index > 0 && inst.extensionsOn(MP4DMUX_EXT_FRAGMENTS)) {
    std::vector<uint8_t> movie;
    const Result got = readMovieBytes(inst, 0, movie);
    if (got != Result::kNotFound && (!isOk(got) || !isOk(part.engine_->setInitialMovie(movie)))) return 1;
  }
  std::unique_ptr<ParserContext> parser(new (std::nothrow) ParserContext);
  if (!parser || setUpReadingState(inst, *parser, nullptr, index, true) != 0) return 1;
  int result = 1;
  std::unique_ptr<FileListSource> source(new (std::nothrow) FileListSource);
  if (source && isOk(source->bind(parser.get()))) {
    OpenOptions openOptions;
    openOptions.keepAvcFrameRate = true;
    openOptions.avcConfigStartCodes = true;
    const Result read = refresh ? part.engine_->refresh(source.get(), &openOptions)
                                : part.engine_->open(source.get(), &openOptions);
    if (isOk(read)) {
      std::unique_ptr<MovieInfo> movie(new (std::nothrow) MovieInfo);
      // A failing movie query fails the open too: without its media data range the part cannot
      // be read.
      if (movie && isOk(part.engine_->getMovieInfo(movie.get()))) {
        // A declared size that runs past 2^64 only overstates the box, as any size beyond the end
        // of the file does: such a media data end lies beyond the part, whose size then limits the
        // reads. (Not all ones: that is the end of no media data at all, 0 + 0 - 1.)
        const std::optional<uint64_t> end = checkedAdd(movie->mediaDataOffset, movie->mediaDataSize);
        part.mediaDataEnd_ = end ? *end - 1 : std::numeric_limits<uint64_t>::max() - 1;
        part.mediaDataOffset_ = movie->mediaDataOffset;
        part.duration_ = movie->duration;
        part.samples_ = movie->totalSamples;
        part.withoutSamples_ = movie->totalSamples == 0 ? 1 : 0;
        part.movieOffset_ = movie->movieOffset;
        part.movieSize_ = movie->movieSize;
        result = 0;
      }
    }
  }
  source.reset();
  releaseReadingState(inst, *parser);
  return result;
}

// Creates, configures and opens part `index`'s engine. 0 / 1.
int openEngine(DemuxInstance& inst, int32_t index) {
  FileEntry& part = inst.files_[index];
  part.engine_ = new (std::nothrow) FileDemuxer();
  if (part.engine_ == nullptr) {
    inst.report(msg::kCreateDemuxer);
    return 1;
  }
  EngineSettings engineSettings;
  engineSettings.stopAtMediaData = inst.settings_.stop_at_media_data != 0;
  const HostCallbacks callbacks = inst.hostCallbacks();
  static_cast<void>(part.engine_->configure(&engineSettings, &callbacks));
  part.engine_->setExtensions(inst.settings_.extensions);
  const int result = readPartMovie(inst, index, false);
  // With the extensions the host learns why, before the message every refusal ends with.
  if (result != 0 && inst.extensionsOn(MP4DMUX_EXT_TRACKS) && part.engine_->refusal()[0] != 0)
    inst.warn("%s", part.engine_->refusal());
  if (result != 0) destroyEngine(part);
  return result;
}

// The stream detail fields of a catalogued track (the extensions).
void fillStreamDetails(StreamRecord& rec, const TrackInfo& track) {
  stream_info_struct& s = rec.info_;
  s.codec_fourcc = track.entryType;
  s.width = track.width;
  s.height = track.height;
  if (track.handlerType == fourcc("soun")) {
    s.bits_per_sample = static_cast<uint8_t>(track.sampleBits & 0xFF);
    s.sample_rate = saturatingToUint32(track.sampleRate);
    s.channels = track.channels;
  }
  s.timescale = track.mediaTimescale;
  std::memcpy(s.language, track.language, sizeof s.language);
  s.config_size = rec.storedConfig_ != nullptr ? rec.storedConfigSize_ : rec.configSize_;
  s.detail_flags = static_cast<uint8_t>((track.encrypted ? MP4DMUX_DETAIL_ENCRYPTED : 0) |
                                        (track.pcmLittleEndian ? MP4DMUX_DETAIL_PCM_LITTLE_ENDIAN : 0) |
                                        (track.pcmFloat ? MP4DMUX_DETAIL_PCM_FLOAT : 0) |
                                        (track.enabled ? MP4DMUX_DETAIL_TRACK_ENABLED : 0));
  s.profile = track.profile;
  s.level = track.level;
  s.presentation_start = track.presentationStart;
  rec.totalBytes_ = track.totalBytes;
}

// Bits per second of a stream's bytes over its duration, truncated; 0 without a duration.
uint32_t averageBitrate(uint64_t bytes, double seconds) {
  if (!(seconds > 0.0)) return 0;
  return saturatingToUint32(static_cast<double>(bytes) * 8.0 / seconds);
}

// Fills part `index`'s stream records from its engine. 0 / 1 (the caller reports).
int catalogueTracks(DemuxInstance& inst, int32_t index) {
  FileEntry& part = inst.files_[index];
  int32_t trackCount = 0;
  if (!isOk(part.engine_->getTrackCount(&trackCount)) || trackCount <= 0) return 1;
  int32_t k = 0;
  for (int32_t j = 0; j < trackCount; ++j) {
    TrackInfo track{};
    if (!isOk(part.engine_->getTrackInfo(j, &track))) return 1;
    // A part holds 64 streams; further tracks are ignored (their configuration is released).
    if (k >= kMaxStreams) {
      inst.release(track.config);
      continue;
    }
    StreamRecord& rec = part.streams_[k];
    rec.info_.track_id = track.trackId;
    rec.info_.frame_period = track.framePeriod;
    rec.info_.sample_count = track.sampleCount;
    rec.info_.duration = track.duration;
    inst.release(rec.config_);
    rec.config_ = nullptr;
    rec.configSize_ = 0;
    if (track.configSize != 0 && track.config != nullptr) {
      rec.config_ = static_cast<uint8_t*>(inst.allocate(track.configSize));
      if (rec.config_ == nullptr) {
        inst.report(msg::kDecoderConfig, static_cast<int>(track.configSize));
        inst.release(track.config);
        return 1;
      }
      std::memcpy(rec.config_, track.config, track.configSize);
      rec.configSize_ = track.configSize;
    }
    inst.release(track.config);
    inst.release(rec.storedConfig_);
    rec.storedConfig_ = nullptr;
    rec.storedConfigSize_ = 0;
    const std::span<const uint8_t> stored = part.engine_->storedConfig(j);
    if (!stored.empty()) {
      rec.storedConfig_ = static_cast<uint8_t*>(inst.allocate(stored.size()));
      if (rec.storedConfig_ == nullptr) {
        inst.report(msg::kDecoderConfig, static_cast<int>(stored.size()));
        return 1;
      }
      std::memcpy(rec.storedConfig_, stored.data(), stored.size());
      rec.storedConfigSize_ = static_cast<uint32_t>(stored.size());
    }
    const int32_t type = streamTypeOf(track.handlerType, track.codec);
    if (type == 0) continue;  // not a stream: the record is reused by the next track
    rec.info_.stream_type = type;
    if (inst.extensionsOn(MP4DMUX_EXT_TRACKS)) fillStreamDetails(rec, track);
    if (findCodecByCode(track.codec)->pcm) {
      rec.info_.bits_per_sample = static_cast<uint8_t>(track.sampleBits & 0xFF);
      rec.info_.sample_rate = saturatingToUint32(track.sampleRate);
      rec.info_.channels = track.channels;
    }
    ++k;
  }
  part.streamCount_ = k;
  return 0;
}

int allocateFileList(DemuxInstance& inst, int32_t entries) {
  inst.files_ = static_cast<FileEntry*>(inst.allocate(sizeof(FileEntry) * static_cast<size_t>(entries)));
  if (inst.files_ == nullptr) return 1;
  std::memset(inst.files_, 0, sizeof(FileEntry) * static_cast<size_t>(entries));
  inst.fileCapacity_ = entries;
  inst.fileCount_ = 0;
  return 0;
}

// Checks the name an open call was given and copies it, terminator included, into the instance's
// name buffer. 0 / 1 (reported).
template <typename Char>
int storeName(DemuxInstance& inst, const Char* name, Char* buffer) {
  if (name == nullptr || name[0] == 0) {
    inst.report(msg::kInvalidFilename);
    return 1;
  }
  const size_t length = boundedLength(name, kMaxNameLength);
  if (length > kMaxNameLength) {
    inst.report(msg::kFilenameLength);
    return 1;
  }
  std::memcpy(buffer, name, (length + 1) * sizeof(Char));
  return 0;
}

int openFile(DemuxInstance& inst) {
  if (inst.fileOpen_) {
    inst.report(msg::kAlreadyOpen);
    return 1;
  }
  std::memset(&inst.fileInfo_, 0, sizeof(inst.fileInfo_));
  std::memset(inst.streamInfo_, 0, sizeof(inst.streamInfo_));

  int built = 0;
  if (inst.streamMode()) {
    // One part covering the stream; the catalogue then refuses stream mode.
    if (allocateFileList(inst, 1) != 0) {
      inst.report(msg::kFileListMemory);
      return 1;
    }
    FileEntry& part = inst.files_[0];
    part.size_ = inst.settings_.file_size;
    part.end_ = part.size_ - 1;
    inst.fileCount_ = 1;
    inst.totalSize_ = part.size_;
  } else {
    const bool list =
        inst.wideName_ ? isSplitListName(inst.fileName_.wide) : isSplitListName(inst.fileName_.narrow);
    inst.splitList_ = list ? 1 : 0;
    if (list) {
      built = buildSplitList(inst);
    } else if (allocateFileList(inst, 1) != 0) {
      inst.report(msg::kFileListMemory);
      return 1;
    } else {
      const void* name = inst.wideName_ ? static_cast<const void*>(inst.fileName_.wide)
                                        : static_cast<const void*>(inst.fileName_.narrow);
      built = addPart(inst, name, inst.wideName_ != 0, true);
    }
  }
  if (built != 0) {
    releaseFileList(inst);
    return 1;
  }
  inst.fileInfo_.total_size = inst.totalSize_;
  if (buildCatalogue(inst) != 0) {
    releaseFileList(inst);
    return 1;
  }
  inst.fileOpen_ = 1;
  return 0;
}

}  // namespace

int buildCatalogue(DemuxInstance& inst) {
  if (inst.streamMode()) return 1;
  bool ok = inst.files_ != nullptr && inst.fileCount_ > 0;
  double duration = 0.0;
  for (int32_t i = 0; ok && i < inst.fileCount_; ++i) {
    ok = openEngine(inst, i) == 0 && catalogueTracks(inst, i) == 0;
    if (ok) duration += inst.files_[i].duration_;
  }
  if (ok) {
    inst.fileInfo_.duration = duration;
    inst.fileInfo_.container_code = kContainerCodeMp4;
    const FileEntry& first = inst.files_[0];
    inst.fileInfo_.num_streams = first.streamCount_;
    ok = first.streamCount_ != 0;
    if (!ok && inst.extensionsOn(MP4DMUX_EXT_TRACKS)) inst.warn("no track of the file can be read");
    for (int32_t k = 0; ok && k < first.streamCount_; ++k)
      std::memcpy(&inst.streamInfo_[k], &first.streams_[k].info_, sizeof(stream_info_struct));
  }
  if (!ok) {
    for (int32_t i = 0; i < inst.fileCount_; ++i) destroyEngine(inst.files_[i]);
    inst.report(msg::kUnknownFileType);
    return 1;
  }
  addPartTotals(inst);
  return 0;
}

void addPartTotals(DemuxInstance& inst) {
  // Later parts add to the stream at the same position with the same track id.
  for (int32_t i = 1; i < inst.fileCount_; ++i) {
    const FileEntry& part = inst.files_[i];
    for (int32_t k = 0; k < part.streamCount_ && k < inst.fileInfo_.num_streams; ++k) {
      stream_info_struct& total = inst.streamInfo_[k];
      const stream_info_struct& add = part.streams_[k].info_;
      if (add.track_id != total.track_id) continue;
      total.sample_count += add.sample_count;
      total.duration += add.duration;
    }
  }
  if (inst.extensionsOn(MP4DMUX_EXT_TRACKS)) {
    for (int32_t k = 0; k < inst.fileInfo_.num_streams; ++k) {
      uint64_t bytes = 0;
      for (int32_t i = 0; i < inst.fileCount_; ++i) {
        const FileEntry& part = inst.files_[i];
        if (k < part.streamCount_ && part.streams_[k].info_.track_id == inst.streamInfo_[k].track_id)
          bytes += part.streams_[k].totalBytes_;
      }
      inst.streamInfo_[k].avg_bitrate = averageBitrate(bytes, inst.streamInfo_[k].duration);
    }
  }
}

int refreshPart(DemuxInstance& inst, int32_t index) {
  FileEntry& part = inst.files_[index];
  if (part.engine_ == nullptr || !inst.extensionsOn(MP4DMUX_EXT_FRAGMENTS)) return 0;
  const uint32_t had = part.samples_;
  if (readPartMovie(inst, index, true) != 0 || catalogueTracks(inst, index) != 0) return 1;
  if (part.samples_ == had) return 0;
  // The catalogue again: the first part's records, then what the later parts add.
  double duration = 0.0;
  for (int32_t i = 0; i < inst.fileCount_; ++i) duration += inst.files_[i].duration_;
  inst.fileInfo_.duration = duration;
  const FileEntry& first = inst.files_[0];
  for (int32_t k = 0; k < inst.fileInfo_.num_streams && k < first.streamCount_; ++k)
    std::memcpy(&inst.streamInfo_[k], &first.streams_[k].info_, sizeof(stream_info_struct));
  addPartTotals(inst);
  return 0;
}

int addPart(DemuxInstance& inst, const void* name, bool wide, bool report) {
  const int32_t index = inst.fileCount_;
  if (inst.files_ == nullptr || index >= inst.fileCapacity_) return 1;
  const size_t units =
      wide ? wideLength(static_cast<const uint16_t*>(name)) : std::strlen(static_cast<const char*>(name));
  const size_t unitSize = wide ? sizeof(uint16_t) : sizeof(char);
  void* copy = inst.allocate((units + 1) * unitSize);
  if (copy == nullptr) {
    if (report) inst.report(msg::kFileNameMemory);
    return 1;
  }
  std::memcpy(copy, name, (units + 1) * unitSize);

  uint64_t size = 0;
  bool known = true;
  if (inst.useFileCallbacks()) {
    size = inst.settings_.file_size;
  } else {
    known = wide ? queryWideSize(static_cast<const uint16_t*>(copy), &size)
                 : queryNarrowSize(static_cast<const char*>(copy), &size);
  }
  FileEntry& part = inst.files_[index];
  const uint64_t start = index == 0 ? 0 : inst.files_[index - 1].end_ + 1;
  const std::optional<uint64_t> total = checkedAdd(inst.totalSize_, size);
  const std::optional<uint64_t> next = checkedAdd(start, size);
  if (!known || !total || !next) {
    if (report) {
      if (wide)
        inst.report(msg::kFileSizeWide);
      else
        inst.report(msg::kFileSizeNamed, static_cast<const char*>(copy));
    }
    inst.release(copy);
    return 1;
  }
  part.name_ = copy;
  part.wide_ = wide ? 1 : 0;
  part.size_ = size;
  part.start_ = start;
  part.end_ = *next - 1;
  inst.totalSize_ = *total;
  inst.fileCount_ = index + 1;
  return 0;
}

void releaseFileList(DemuxInstance& inst) {
  if (inst.files_ != nullptr) {
    for (int32_t i = 0; i < inst.fileCount_; ++i) {
      FileEntry& part = inst.files_[i];
      destroyEngine(part);
      // Every record, not only the catalogued ones: a trailing track that is not a stream leaves
      // its copy in the record after the last stream.
      for (StreamRecord& rec : part.streams_) {
        inst.release(rec.config_);
        rec.config_ = nullptr;
        inst.release(rec.storedConfig_);
        rec.storedConfig_ = nullptr;
      }
      inst.release(part.name_);
      part.name_ = nullptr;
    }
    inst.release(inst.files_);
  }
  inst.files_ = nullptr;
  inst.fileCount_ = 0;
  inst.fileCapacity_ = 0;
  inst.totalSize_ = 0;
  inst.fileOpen_ = 0;
}

int openNarrow(DemuxInstance& inst, const char* name) {
  if (inst.refusedInsideDelivery(msg::kOpenInDelivery)) return 1;
  // In stream mode no file is named: the name is not looked at.
  if (!inst.streamMode()) {
    if (storeName(inst, name, inst.fileName_.narrow) != 0) return 1;
    inst.wideName_ = 0;
  }
  return openFile(inst);
}

int openWide(DemuxInstance& inst, const uint16_t* name) {
  if (inst.refusedInsideDelivery(msg::kOpenInDelivery)) return 1;
  if (storeName(inst, name, inst.fileName_.wide) != 0) return 1;
  inst.wideName_ = 1;
  return openFile(inst);
}

}  // namespace mp4demux
