// The fragment walker on the fragmented files of tests/data/frag (made by ffmpeg), against their
// ffprobe listings: every sample of every top-level 'moof', per stream in file order, with its
// position, size, sync flag, decode time and presentation time (decode time plus composition
// offset: ffprobe's pts with edit lists ignored). Samples of the 'moov' tables come first in a
// listing; they are not the walker's and are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boxes/container_boxes.h"
#include "boxes/fragment_boxes.h"
#include "boxes/fragment_view.h"
#include "boxes/header_boxes.h"
#include "boxes/sample_table_boxes.h"
#include "engine/fragment_samples.h"
#include "engine/fragment_walker.h"
#include "io/byte_stream.h"
#include "io/fourcc.h"
#include "support/test_data.h"

namespace mp4demux {
namespace {

struct FileTrack {
  uint32_t moovSamples = 0;  // samples of the 'moov' tables, listed before the fragments'
  std::vector<FragmentSample> samples;
  // The same fragments walked for spans only, as the open gathers them (the cut sample last).
  FragmentSampleList spans;
  std::vector<bool> lastOfFragment;  // per sample: the last of its track fragment
  bool cut = false;  // the last fragment's data ends inside `cutSample`
  FragmentSample cutSample;
};

struct WalkedFile {
  uint64_t fileSize = 0;
  uint32_t moofs = 0;  // whole ones, walked
  uint32_t plainMoofs = 0;  // of them, read from their bytes as the open reads them
  std::vector<FileTrack> tracks;
  std::vector<std::unique_ptr<MovieFragmentBox>> moofBoxes;  // the spans' records live in them
};

// Reads the file's top level with the box library: the 'moov' (with its 'mvex'), then every
// 'moof', which is walked at once; everything else is passed over. A 'moof' cut by the end of the
// file is not walked, and a last box of size 0 ends the walk.
WalkedFile walkFile(const char* name) {
  WalkedFile out;
  const std::vector<uint8_t> bytes = test::readFile(test::dataPath(name));
  out.fileSize = bytes.size();
  ByteStream s;
  EXPECT_EQ(s.openMemory(bytes.data(), bytes.size()), Result::kOk);
  s.setReadOptions(BoxReadOptions{.emptySampleTables = true, .fragments = true});

  std::unique_ptr<MovieBox> moov;
  std::vector<FragmentTrack> tracks;
  std::vector<FragmentTrack> spanTracks;  // the decode times of the spans-only walk
  FragmentWalker walker;
  FragmentWalker spanWalker;
  std::vector<std::unique_ptr<MovieFragmentBox>>& moofs = out.moofBoxes;
  while (s.bytesLeft() > 0) {
    const uint64_t at = s.position();
    BoxHeader h;
    if (h.read(s) != Result::kOk) break;  // also the size-0 'mdat' at the end
    if (h.type == fourcc("moov")) {
      moov = std::make_unique<MovieBox>(h);
      EXPECT_EQ(moov->read(s), Result::kOk);
      const MovieExtendsBox* mvex = moov->movieExtends();
      EXPECT_NE(mvex, nullptr);
      if (mvex == nullptr) return out;
      for (const TrackBox* trak : moov->tracks()) {
        const uint32_t id = trak->trackHeader()->trackId();
        const TrackExtendsBox* trex = mvex->forTrack(id);
        EXPECT_NE(trex, nullptr) << id;
        if (trex == nullptr) return out;
        // The fragments' times run on from the 'moov' samples.
        const SampleTableBox* stbl = trak->media()->mediaInformation()->sampleTable();
        uint64_t duration = 0;
        for (const TimeToSampleEntry& e : stbl->timeToSample()->entries()) {
          duration += uint64_t{e.sampleCount} * e.sampleDelta;
        }
        tracks.push_back(FragmentTrack::fromTrackExtends(*trex, duration));
        FileTrack ft;
        ft.moovSamples = stbl->sampleSize()->sampleCount();
        out.tracks.push_back(std::move(ft));
      }
    } else if (h.type == fourcc("moof")) {
      moofs.push_back(std::make_unique<MovieFragmentBox>(h));
      const MovieFragmentBox& moof = *moofs.back();
      const Result r = moofs.back()->read(s);
      if (r != Result::kOk) {
        EXPECT_EQ(r, Result::kEndOfData) << "moof at " << at;
        break;
      }
      EXPECT_FALSE(tracks.empty()) << "a 'moof' before the 'moov'";
      {
        // The open reads a 'moof' of the plain shape from its bytes: the same fields as the tree.
        const uint64_t payload = h.size() - h.bytesRead;
        std::vector<uint32_t> words((payload + 3) / 4);
        std::memcpy(words.data(), bytes.data() + at + h.bytesRead, payload);
        MovieFragmentView plain;
        MovieFragmentView tree;
        EXPECT_TRUE(tree.fromBox(moof));
        if (plain.readPlain(words.data(), payload)) {
          ++out.plainMoofs;
          EXPECT_TRUE(plain.sameAs(tree)) << "moof at " << at;
        } else {
          EXPECT_EQ(std::memcmp(words.data(), bytes.data() + at + h.bytesRead, payload), 0) << "moof at " << at;
        }
      }
      if (spanTracks.empty()) spanTracks = tracks;
      const FragmentPlace place{at, at + h.size(), out.fileSize};
      EXPECT_EQ(walker.walk(moof, place, tracks), Result::kOk) << "moof at " << at;
      // Without the samples made, the walk must decide the same and its spans say the same.
      EXPECT_EQ(spanWalker.walk(moof, place, spanTracks, false), Result::kOk) << "moof at " << at;
      EXPECT_EQ(spanWalker.sampleCount(), walker.sampleCount()) << "moof at " << at;
      const auto withSamples = walker.trackFragments();
      const auto withSpans = spanWalker.trackFragments();
      EXPECT_EQ(withSpans.size(), withSamples.size());
      for (size_t i = 0; i < std::min(withSpans.size(), withSamples.size()); ++i) {
        const TrackFragmentSamples& a = withSamples[i];
        const TrackFragmentSamples& b = withSpans[i];
        EXPECT_TRUE(b.samples.empty());
        EXPECT_EQ(b.problems, a.problems);
        EXPECT_EQ(b.trackIndex, a.trackIndex);
        EXPECT_EQ(b.startDecodeTime, a.startDecodeTime);
        EXPECT_EQ(b.endDecodeTime, a.endDecodeTime);
        EXPECT_EQ(b.droppedSamples, a.droppedSamples);
        if (b.trackIndex < 0) continue;
        FragmentSampleList& list = out.tracks[static_cast<size_t>(b.trackIndex)].spans;
        for (const FragmentRunSpan& span : b.spans) EXPECT_TRUE(list.append(span));
        if (b.problems & kFragmentPastFileEnd) {
          EXPECT_TRUE(list.append(b.firstCutSpan));
        }
      }
      for (size_t i = 0; i < tracks.size(); ++i) EXPECT_EQ(spanTracks[i].decodeTime, tracks[i].decodeTime);
      ++out.moofs;
      for (const TrackFragmentSamples& f : walker.trackFragments()) {
        EXPECT_EQ(f.problems & ~uint32_t{kFragmentPastFileEnd}, 0u) << "moof at " << at;
        EXPECT_GE(f.trackIndex, 0);
        if (f.trackIndex < 0) continue;
        FileTrack& ft = out.tracks[static_cast<size_t>(f.trackIndex)];
        EXPECT_FALSE(ft.cut) << "samples after a cut sample";
        ft.samples.insert(ft.samples.end(), f.samples.begin(), f.samples.end());
        for (size_t i = 0; i < f.samples.size(); ++i) ft.lastOfFragment.push_back(i + 1 == f.samples.size());
        if (f.problems & kFragmentPastFileEnd) {
          ft.cut = true;
          ft.cutSample = f.firstCut;
        }
      }
    } else {
      SkippedBox skipped(h);
      if (skipped.read(s) != Result::kOk) break;
    }
  }
  return out;
}

struct FileCase {
  const char* name;
  uint32_t moofs;
  bool cutInLastMdat;
  // What ffmpeg adds to the presentation times of a track with negative composition offsets (the
  // most negative offset, negated, so that no sample is presented before its decode time).
  int32_t ptsShift = 0;
};

class FragmentWalkerFileTest : public testing::TestWithParam<FileCase> {};

TEST_P(FragmentWalkerFileTest, EverySampleAsFfprobeListsIt) {
  const FileCase& c = GetParam();
  const std::string name = std::string("frag/") + c.name;
  const WalkedFile file = walkFile(name.c_str());
  EXPECT_EQ(file.moofs, c.moofs);
  // ffmpeg writes every 'moof' in the plain shape: the open reads them all from their bytes.
  EXPECT_EQ(file.plainMoofs, file.moofs);
  // What the spans give again, sample by sample, is what the walk made.
  for (const FileTrack& t : file.tracks) {
    std::vector<FragmentSample> expected = t.samples;
    if (t.cut) expected.push_back(t.cutSample);
    EXPECT_EQ(t.spans.size(), expected.size());
    FragmentSampleList::Cursor cursor(&t.spans);
    FragmentSample got;
    size_t k = 0;
    for (; cursor.next(got); ++k) {
      ASSERT_LT(k, expected.size());
      const FragmentSample& e = expected[k];
      ASSERT_TRUE(got.offset == e.offset && got.size == e.size && got.decodeTime == e.decodeTime &&
                  got.duration == e.duration && got.compositionOffset == e.compositionOffset &&
                  got.sampleFlags == e.sampleFlags && got.isSync == e.isSync && got.trackId == e.trackId)
          << "sample " << k << " of track " << e.trackId << ": offset " << got.offset << "/" << e.offset
          << " size " << got.size << "/" << e.size << " time " << got.decodeTime << "/" << e.decodeTime
          << " duration " << got.duration << "/" << e.duration << " offset " << got.compositionOffset << "/"
          << e.compositionOffset << " flags " << got.sampleFlags << "/" << e.sampleFlags;
    }
    EXPECT_EQ(k, expected.size());
    // The index's way through them gives the same.
    FragmentSampleList::Cursor lean(&t.spans);
    FragmentSampleList::Indexed i;
    for (k = 0; lean.next(i); ++k) {
      ASSERT_LT(k, expected.size());
      const FragmentSample& e = expected[k];
      ASSERT_TRUE(i.offset == e.offset && i.size == e.size && i.decodeTime == e.decodeTime &&
                  i.duration == e.duration && i.compositionOffset == e.compositionOffset && i.isSync == e.isSync)
          << "sample " << k << " of track " << e.trackId << " through the index's cursor";
    }
    EXPECT_EQ(k, expected.size());
  }
  const std::vector<test::FfprobePacket> packets = test::readPackets(name.c_str());
  ASSERT_FALSE(packets.empty());
  ASSERT_FALSE(file.tracks.empty());
  bool anyCut = false;
  for (size_t t = 0; t < file.tracks.size(); ++t) {
    SCOPED_TRACE(testing::Message() << "stream " << t);
    const FileTrack& ft = file.tracks[t];
    const std::vector<test::FfprobePacket> rows = test::packetsOfStream(packets, static_cast<int>(t));
    ASSERT_GE(rows.size(), ft.moovSamples);
    const size_t listed = rows.size() - ft.moovSamples;
    ASSERT_EQ(ft.samples.size() + (ft.cut ? 1 : 0), listed);
    int32_t minOffset = 0;
    for (const FragmentSample& s : ft.samples) minOffset = std::min(minOffset, s.compositionOffset);
    const int32_t shift = t == 0 ? c.ptsShift : 0;  // stream 0 is the video
    EXPECT_EQ(minOffset, -shift);
    for (size_t i = 0; i < ft.samples.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "fragment sample " << i);
      const FragmentSample& s = ft.samples[i];
      const test::FfprobePacket& p = rows[ft.moovSamples + i];
      ASSERT_TRUE(p.pos && p.dts && p.pts);
      EXPECT_EQ(s.offset, *p.pos);
      EXPECT_EQ(s.size, p.size);
      EXPECT_EQ(s.isSync, p.keyframe);
      EXPECT_EQ(static_cast<int64_t>(s.decodeTime), *p.dts);
      EXPECT_EQ(static_cast<int64_t>(s.decodeTime) + s.compositionOffset + shift, *p.pts);
      // ffprobe's audio packet durations come from the codec (1024 per AAC frame); the
      // container's are the steps between decode times inside a track fragment (the next
      // fragment starts at its own 'tfdt', which ffmpeg does not always write as the sum).
      if (!ft.lastOfFragment[i]) {
        EXPECT_EQ(static_cast<int64_t>(s.duration), *rows[ft.moovSamples + i + 1].dts - *p.dts);
      }
      EXPECT_EQ(s.trackId, static_cast<uint32_t>(t + 1));  // ffmpeg numbers its tracks from 1
      EXPECT_LE(s.offset + s.size, file.fileSize);
    }
    if (ft.cut) {
      // ffprobe lists the cut sample with what the file holds of it.
      anyCut = true;
      const test::FfprobePacket& p = rows.back();
      EXPECT_EQ(ft.cutSample.offset, *p.pos);
      EXPECT_EQ(file.fileSize - ft.cutSample.offset, p.size);
      EXPECT_GT(ft.cutSample.size, p.size);
      EXPECT_EQ(static_cast<int64_t>(ft.cutSample.decodeTime), *p.dts);
    }
  }
  EXPECT_EQ(anyCut, c.cutInLastMdat);
}

// The whole moofs of each file as tests/data/README.md describes it.
INSTANTIATE_TEST_SUITE_P(
    Frag, FragmentWalkerFileTest,
    testing::Values(FileCase{"frag_keyframe.mp4", 5, false}, FileCase{"frag_default_base.mp4", 5, false},
                    FileCase{"frag_every_frame.mp4", 70, false}, FileCase{"frag_duration.mp4", 4, false},
                    FileCase{"frag_keyframe_moov.mp4", 4, false}, FileCase{"frag_cmaf.mp4", 5, false, 512},
                    FileCase{"frag_negative_cts.mp4", 5, false, 512}, FileCase{"frag_interleave.mp4", 5, false},
                    FileCase{"dash_joined.mp4", 2, false}, FileCase{"frag_size0.mp4", 5, false},
                    FileCase{"frag_cut_mdat.mp4", 5, true}, FileCase{"frag_cut_moof.mp4", 4, false}),
    [](const testing::TestParamInfo<FileCase>& info) {
      std::string n = info.param.name;
      for (char& ch : n) {
        if (ch == '.') ch = '_';
      }
      return n;
    });

}  // namespace
}  // namespace mp4demux
