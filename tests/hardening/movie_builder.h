// A small valid movie, built byte by byte, that the hardening tests mutate: one H.264-like video
// track ('avc1' with an 'avcC' whose SPS announces 25 frames per second) and one AAC-LC track
// ('mp4a' with an 'esds'), five samples each, in four interleaved chunks:
//
//   ftyp | moov | mdat: [v1 v2 v3] [a1 a2 a3] [v4 v5] [a4 a5]
//
// Every box of the tree can be replaced by a hook that writes other bytes in its place; the hook
// gets the chunk offsets of the track, so a replaced table can still point at the real samples.
// The movie is built twice: the first pass measures the movie box so that the second one can put
// the real chunk offsets in (hooks must therefore write the same length on both passes).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/box_writer.h"

namespace mp4demux::test {

struct TrackParts {
  uint32_t trackId = 0;
  uint32_t timescale = 0;  // media header
  std::vector<std::vector<uint8_t>> samples;
  std::vector<uint32_t> samplesPerChunk;  // per chunk, in file order
  std::vector<uint64_t> chunkOffsets;     // filled by the build
};

class MovieBuilder {
 public:
  MovieBuilder();

  // Replaces the box at `path` ("v/stts", "a/esds", "moov/mvhd", "v/avcC", "mdat", ...; the
  // prefixes are "v/" and "a/" for the two tracks) by what the hook writes. The hook may write
  // nothing (the box is dropped) or several boxes.
  using Hook = std::function<void(BoxWriter&, const TrackParts&)>;
  MovieBuilder& replace(const std::string& path, Hook hook);
  // Writes extra bytes right after the box at `path` (inside the same parent).
  MovieBuilder& after(const std::string& path, Hook hook);

  // The video and audio tracks; tests may change their samples before build().
  TrackParts& video() { return video_; }
  TrackParts& audio() { return audio_; }

  std::vector<uint8_t> build();

  // When not 0, the media data box gets a 64-bit header declaring this size (the chunk offsets
  // follow the longer header).
  uint64_t mdatLargeSize = 0;

  // The pieces of the unmutated movie, for building expectations and mutated boxes.
  static std::vector<uint8_t> sps();  // NAL unit 0x67 ..., 25 fps VUI timing
  static std::vector<uint8_t> pps();  // NAL unit 0x68 ...
  static std::vector<uint8_t> audioSpecificConfig();  // 12 08: AAC LC, 44100 Hz, mono
  // The avcC payload for the given parameter sets (length size 4).
  static void writeAvcC(BoxWriter& w, const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps);
  // An esds whose DecoderSpecificInfo holds `asc`.
  static void writeEsds(BoxWriter& w, const std::vector<uint8_t>& asc, uint8_t objectType = 0x40);

  // The tables of the unmutated tracks.
  static constexpr uint32_t kVideoDelta = 1000;  // 40 ms at 25000 (the SPS frame rate)
  static constexpr uint32_t kAudioDelta = 1024;
  static const std::vector<uint32_t>& videoSyncSamples();  // {1, 4}
  // ctts of the video track: {count, offset} pairs.
  static const std::vector<uint32_t>& videoCompositionOffsets();

 private:
  void writeMovie(BoxWriter& w);
  void writeTrack(BoxWriter& w, TrackParts& t, bool isVideo);
  void writeSampleEntry(BoxWriter& w, const TrackParts& t, bool isVideo);
  void writeSampleTable(BoxWriter& w, TrackParts& t, bool isVideo);
  // Writes the box through its hook, or through `dflt`, then the `after` hook.
  void box(BoxWriter& w, const std::string& path, const TrackParts& t, const std::function<void()>& dflt);

  TrackParts video_;
  TrackParts audio_;
  std::map<std::string, Hook> replace_;
  std::map<std::string, Hook> after_;
};

}  // namespace mp4demux::test
