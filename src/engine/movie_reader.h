// The reader that FileDemuxer::open uses: walks the top-level boxes of a file, keeps the movie
// box, notes where the media data lies, has the sample index built (or its tables surveyed, the
// index built later) and hands one TrackContext per video and audio track to its owner. It owns its
// ByteStream and the box tree, both gone when it is destroyed; the owner, the source and the index
// are not owned. An open that surveys keeps the reader, without its stream, until the index is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "boxes/box.h"
#include "engine/engine_types.h"
#include "engine/index_store.h"
#include "engine/fragment_samples.h"
#include "engine/fragment_walker.h"
#include "engine/sample_index.h"
#include "io/byte_source.h"
#include "io/byte_stream.h"
#include "io/result.h"

namespace mp4demux {

class FileDemuxer;
class MovieBox;
class MovieFragmentBox;
class TrackContext;
class TrackBox;
struct SampleDescriptionEntry;

class MovieReader {
 public:
  MovieReader();
  ~MovieReader();
  MovieReader(const MovieReader&) = delete;
  MovieReader& operator=(const MovieReader&) = delete;

  // owner, source and index are required (kInvalidArgument); openOptions (null: every option off)
  // and cb may be null.
  Result initialise(FileDemuxer* owner, ByteSource* source, SampleIndex* index,
                    const OpenOptions* openOptions, const HostCallbacks* cb);
  Result readMovie(MovieInfo& info);
  // From now on readMovie surveys the tables instead of building the index: the movie, its
  // tracks and the open's result are the same, and buildIndex() makes the index later.
  void deferIndex() { deferIndex_ = true; }
  // After a readMovie that surveyed: builds the index the open would have built, allocated
  // through `cb`. kOk, or kNoMemory when it cannot be allocated (the index is then released).
  // The file is not read again.
  Result buildIndex(const HostCallbacks& cb);
  // Lets go of what only reading the file needed (the stream and its buffer); the box tree stays.
  void finishReading();
  // One top-level box; kEndOfData at the end of the file.
  Result readTopLevelBox();

  uint64_t mediaDataOffset() const { return mediaDataOffset_; }
  uint64_t mediaDataSize() const { return mediaDataSize_; }
  bool mediaDataSeen() const { return mediaDataSeen_; }
  const MovieBox* movie() const { return movie_.get(); }

 private:
  Result readMovieBox(const BoxHeader& header);
  Result readMediaDataBox(const BoxHeader& header);
  Result readMovieFragment(const BoxHeader& header);
  // Reads the payload of a whole 'moof' into fragmentBytes_ with one read; anything but kOk
  // leaves the stream where it was.
  Result readFragmentBytes(const BoxHeader& header, uint64_t* bytes);
  // The owner's initial movie box (a list's initialisation segment), read first when there is one.
  Result readInitialMovie();
  Result startFragments();
  // The common start of a video or audio track: its first sample description, which must have
  // one of `formats`, and a new TrackContext with track id, handler type and codec filled in.
  Result startTrack(const TrackBox& trak, uint32_t handler, const TrackPosition& position,
                    const SampleDescriptionEntry** entry, std::unique_ptr<TrackContext>* track);
  Result videoTrack(const TrackBox& trak, const TrackPosition& position,
                    const TrackSummary& summary);
  Result audioTrack(const TrackBox& trak, const TrackPosition& position,
                    const TrackSummary& summary);
  // Timed text (the extensions): every sample is its own seek point, as audio.
  Result textTrack(const TrackBox& trak, uint32_t handler, const TrackPosition& position,
                   const TrackSummary& summary);
  Result handOver(std::unique_ptr<TrackContext> track, const TrackBox& trak,
                  const TrackSummary& summary);

  OpenOptions openOptions_;
  std::unique_ptr<ByteStream> stream_;
  std::unique_ptr<MovieBox> movie_;
  SampleIndex* index_ = nullptr;
  FileDemuxer* owner_ = nullptr;
  ByteSource* source_ = nullptr;
  uint64_t mediaDataOffset_ = 0;
  uint64_t mediaDataSize_ = 0;
  bool mediaDataSeen_ = false;
  uint64_t movieOffset_ = 0;
  uint64_t movieSize_ = 0;
  uint32_t fragmentsSeen_ = 0;  // top-level 'moof' boxes met
  uint32_t headerFetch_ = 4096;  // bytes fetched for a top-level box header after a jump
  bool jumpedFar_ = false;       // the last top-level box passed over was a long one
  // The fragments (with MP4DMUX_EXT_FRAGMENTS): the tracks as the walk sees them, the trak each
  // belongs to, and every fragment sample of every trak in decode order.
  bool fragmentsStarted_ = false;
  std::vector<FragmentTrack> fragmentTracks_;
  std::vector<size_t> fragmentTrakIndex_;
  std::vector<FragmentSampleList> fragmentSamples_;
  // The payload of the 'moof' being read, reused until the records of a plain one are kept in it.
  std::unique_ptr<uint32_t[]> fragmentBytes_;
  uint64_t fragmentBytesSize_ = 0;  // bytes it can hold
  MovieFragmentView fragmentView_;  // of the 'moof' being read
  FragmentWalker fragmentWalker_;  // one for all 'moof' boxes, so that its store is reused
  std::vector<std::unique_ptr<uint32_t[]>> fragmentRecords_;  // the runs' records the lists use
  std::optional<uint64_t> movieCutAt_;  // offset of the movie box when the file ends inside it
  bool deferIndex_ = false;
  IndexOptions indexOptions_;  // of the open's survey or build, for a build after the survey
  uint64_t indexFileSize_ = 0;
  TrackPosition positions_[kMaxTracks];  // one per trak in file order, filled by the survey or build
  BoxReadOptions boxOptions_{};  // this reader's own, given to its stream
  HostCallbacks callbacks_;
};

}  // namespace mp4demux
