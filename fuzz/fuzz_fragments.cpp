// Fuzz target: the fragment boxes and the fragment walker. The payload is a sequence of top-level
// boxes; every 'mvex' is read (the last one gives the tracks' defaults) and every 'moof' is read
// and walked, with file sizes, positions, sample limits and extra tracks chosen by the control
// bytes.
//
// Control bytes (the last 16 of the input):
//   c0  bits 0-1 file size: 0 the payload's size, 1 the 'moof''s end + c1 x 256 + c2, 2 the
//       64-bit value c8..c15, 3 2^64-1
//       bit 2    tracks 1 to 3 without a 'trex' get defaults made from c8..c15
//       bit 3    the 'mvex' is ignored
//       bits 4-5 sample limit: 0 2^16, 1 c3, 2 0, 3 2^20
//       bit 6    the 'moof' positions are moved to just below 2^64 (less c4..c7)
//   c4..c7  otherwise added to every 'moof' position (big-endian)
//   c8..c15 64-bit value for the file size and the made-up defaults
//
// Checks beyond the sanitizers: every sample ends within the file size and lies outside its
// 'moof'; the walk never produces more than the sample limit; declared = produced + dropped per
// track fragment; no run holds more records than the input has bytes for; every sample's times
// lie inside its fragment's; each track's decode time ends where its last fragment does; a
// second walk of the same box gives the same samples; a 'moof' the open would read straight from
// its bytes (the plain shape) reads whole as a tree with the same fields, and one it would not is
// left untouched.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "boxes/box.h"
#include "boxes/fragment_boxes.h"
#include "boxes/fragment_view.h"
#include "engine/fragment_walker.h"
#include "fuzz_support.h"
#include "io/byte_stream.h"
#include "io/checked.h"
#include "io/fourcc.h"

namespace mp4demux {
namespace {

uint64_t bigEndian(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

struct Controls {
  uint8_t c0 = 0;
  uint64_t extra = 0;
  uint64_t limitSmall = 0;
  uint64_t shift = 0;
  uint64_t value = 0;
};

std::vector<FragmentTrack> tracksFor(const MovieExtendsBox* mvex, const Controls& c) {
  std::vector<FragmentTrack> tracks;
  if (mvex != nullptr && (c.c0 & 8) == 0) {
    for (const TrackExtendsBox* trex : mvex->trackExtends()) {
      MD_FUZZ_CHECK(trex != nullptr, "null 'trex' in the list");
      const TrackExtendsBox* found = mvex->forTrack(trex->trackId());
      MD_FUZZ_CHECK(found != nullptr && found->trackId() == trex->trackId(), "forTrack misses a listed 'trex'");
      tracks.push_back(FragmentTrack::fromTrackExtends(*trex, c.value >> 40));
    }
  }
  if (c.c0 & 4) {
    for (uint32_t id = 1; id <= 3; ++id) {
      FragmentTrack t;
      t.trackId = id;
      t.defaultSampleDescriptionIndex = id;
      t.defaultSampleDuration = static_cast<uint32_t>(c.value >> (8 * id));
      t.defaultSampleSize = static_cast<uint32_t>(c.value >> (4 * id)) & 0xFFFF;
      t.defaultSampleFlags = static_cast<uint32_t>(c.value);
      t.decodeTime = c.value << id;
      tracks.push_back(t);
    }
  }
  return tracks;
}

void checkWalk(const MovieFragmentBox& moof, const FragmentPlace& place, const std::vector<FragmentTrack>& before,
               const std::vector<FragmentTrack>& after, const FragmentWalker& walker, size_t payloadSize) {
  MD_FUZZ_CHECK(walker.sampleCount() <= place.sampleLimit, "%llu samples beyond the limit %llu",
                static_cast<unsigned long long>(walker.sampleCount()),
                static_cast<unsigned long long>(place.sampleLimit));
  MD_FUZZ_CHECK(walker.trackFragments().size() == moof.trackFragments().size(), "%zu records for %zu 'traf'",
                walker.trackFragments().size(), moof.trackFragments().size());
  uint64_t total = 0;
  std::vector<std::optional<uint64_t>> lastEnd(before.size());
  for (const TrackFragmentSamples& f : walker.trackFragments()) {
    const TrackFragmentBox& traf = *moof.trackFragments()[f.trafIndex];
    uint64_t declared = 0;
    for (const TrackRunBox* run : traf.runs()) {
      declared += run->sampleCount();
      if (run->recordWidth() != 0 && run->hasRecords()) {
        const uint64_t bytes = uint64_t{run->sampleCount()} * run->recordWidth() * 4;
        MD_FUZZ_CHECK(bytes <= payloadSize, "a 'trun' holds %llu record bytes of a %zu-byte input",
                      static_cast<unsigned long long>(bytes), payloadSize);
      }
    }
    MD_FUZZ_CHECK(f.declaredSamples == declared, "declared %llu of %llu",
                  static_cast<unsigned long long>(f.declaredSamples), static_cast<unsigned long long>(declared));
    MD_FUZZ_CHECK(f.samples.size() + f.droppedSamples == f.declaredSamples,
                  "%zu samples + %llu dropped != %llu declared", f.samples.size(),
                  static_cast<unsigned long long>(f.droppedSamples),
                  static_cast<unsigned long long>(f.declaredSamples));
    total += f.samples.size();
    if (f.trackIndex < 0) {
      MD_FUZZ_CHECK(f.samples.empty(), "samples of a fragment without a track");
      continue;
    }
    MD_FUZZ_CHECK(static_cast<size_t>(f.trackIndex) < before.size(), "track index %d of %zu", f.trackIndex,
                  before.size());
    MD_FUZZ_CHECK(before[static_cast<size_t>(f.trackIndex)].trackId == f.trackId, "track index names another id");
    lastEnd[static_cast<size_t>(f.trackIndex)] = f.endDecodeTime;
    MD_FUZZ_CHECK(f.endDecodeTime >= f.startDecodeTime, "a fragment that ends before it starts");
    uint64_t previous = f.startDecodeTime;
    for (const FragmentSample& s : f.samples) {
      MD_FUZZ_CHECK(s.trackId == f.trackId, "a sample of another track");
      const std::optional<uint64_t> end = checkedAdd<uint64_t>(s.offset, s.size);
      MD_FUZZ_CHECK(end && *end <= place.fileSize, "sample at %llu of %u bytes past the file size %llu",
                    static_cast<unsigned long long>(s.offset), s.size,
                    static_cast<unsigned long long>(place.fileSize));
      MD_FUZZ_CHECK(s.size == 0 || *end <= place.moofOffset || s.offset >= place.moofEnd,
                    "sample at %llu inside its 'moof' (%llu..%llu)", static_cast<unsigned long long>(s.offset),
                    static_cast<unsigned long long>(place.moofOffset),
                    static_cast<unsigned long long>(place.moofEnd));
      MD_FUZZ_CHECK(s.decodeTime >= previous, "decode times go backwards");
      const std::optional<uint64_t> endTime = checkedAdd<uint64_t>(s.decodeTime, s.duration);
      MD_FUZZ_CHECK(endTime && *endTime <= f.endDecodeTime, "a sample that ends after its fragment");
      MD_FUZZ_CHECK(s.isSync == ((s.sampleFlags & kSampleIsNonSync) == 0), "sync flag against the flags");
      previous = s.decodeTime;
    }
    if (f.problems & kFragmentPastFileEnd) {
      const std::optional<uint64_t> end = checkedAdd<uint64_t>(f.firstCut.offset, f.firstCut.size);
      MD_FUZZ_CHECK(!end || *end > place.fileSize, "a cut sample that fits");
    }
  }
  MD_FUZZ_CHECK(total == walker.sampleCount(), "%llu samples in the fragments, %llu counted",
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(walker.sampleCount()));
  for (size_t i = 0; i < before.size(); ++i) {
    const uint64_t want = lastEnd[i].value_or(before[i].decodeTime);
    // Tracks that share an id: only the first is ever walked.
    MD_FUZZ_CHECK(after[i].decodeTime == want || lastEnd[i] == std::nullopt,
                  "track %zu ends at %llu, its last fragment at %llu", i,
                  static_cast<unsigned long long>(after[i].decodeTime), static_cast<unsigned long long>(want));
    if (!lastEnd[i]) MD_FUZZ_CHECK(after[i].decodeTime == before[i].decodeTime, "an unwalked track's time moved");
  }
}

}  // namespace
}  // namespace mp4demux

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mp4demux;
  const fuzz::Split in(data, size, 16);
  Controls c;
  c.c0 = in.control[0];
  c.extra = uint64_t{in.control[1]} * 256 + in.control[2];
  c.limitSmall = in.control[3];
  c.shift = bigEndian(in.control + 4, 4);
  c.value = bigEndian(in.control + 8, 8);

  ByteStream s;
  if (in.payloadSize == 0 || isError(s.openMemory(in.payload, in.payloadSize))) return 0;
  s.setReadOptions(BoxReadOptions{.fragments = true});

  std::unique_ptr<MovieExtendsBox> mvex;
  for (int boxes = 0; boxes < 10000; ++boxes) {
    const uint64_t at = s.position();
    BoxHeader h;
    if (h.read(s) != Result::kOk) break;
    Result r = Result::kOk;
    if (h.type == fourcc("mvex")) {
      std::unique_ptr<MovieExtendsBox> box(new (std::nothrow) MovieExtendsBox(h));
      if (!box) return 0;
      r = box->read(s);
      if (const MovieExtendsHeaderBox* mehd = box->header()) {
        volatile uint64_t duration = mehd->fragmentDuration();
        (void)duration;
      }
      if (!isError(r)) mvex = std::move(box);
    } else if (h.type == fourcc("moof")) {
      MovieFragmentBox moof(h);
      r = moof.read(s);
      if (const MovieFragmentHeaderBox* mfhd = moof.header()) {
        volatile uint32_t sequence = mfhd->sequenceNumber();
        (void)sequence;
      }
      // The open's plain read of the same bytes: where it takes them, the tree reads them whole
      // and has the same fields; where it does not, it leaves them as they were.
      if (h.sizeCoversHeader() && h.size() <= in.payloadSize - at) {
        const uint64_t bytes = h.size() - h.bytesRead;
        std::vector<uint32_t> words((bytes + 3) / 4);
        if (bytes != 0) std::memcpy(words.data(), in.payload + at + h.bytesRead, bytes);
        MovieFragmentView plain;
        if (plain.readPlain(words.data(), bytes)) {
          MD_FUZZ_CHECK(r == Result::kOk, "a plain 'moof' reads as a tree with %d", toInt(r));
          MovieFragmentView tree;
          MD_FUZZ_CHECK(tree.fromBox(moof), "no view of the tree");
          MD_FUZZ_CHECK(plain.sameAs(tree), "a plain 'moof' has other fields than its tree");
        } else {
          MD_FUZZ_CHECK(bytes == 0 || std::memcmp(words.data(), in.payload + at + h.bytesRead, bytes) == 0,
                        "a refused plain read changed the bytes");
        }
      }
      if (!isError(r)) {
        FragmentPlace place;
        const uint64_t shift = (c.c0 & 0x40) ? std::numeric_limits<uint64_t>::max() - in.payloadSize - c.shift : c.shift;
        place.moofOffset = at + shift;
        const uint64_t length = h.sizeCoversHeader() ? std::min<uint64_t>(h.size(), in.payloadSize) : 8;
        place.moofEnd = checkedAdd(place.moofOffset, length).value_or(std::numeric_limits<uint64_t>::max());
        switch (c.c0 & 3) {
          case 0: place.fileSize = in.payloadSize + shift; break;
          case 1: place.fileSize = checkedAdd(place.moofEnd, c.extra).value_or(place.moofEnd); break;
          case 2: place.fileSize = c.value; break;
          default: place.fileSize = std::numeric_limits<uint64_t>::max(); break;
        }
        switch ((c.c0 >> 4) & 3) {
          case 0: place.sampleLimit = 1u << 16; break;
          case 1: place.sampleLimit = c.limitSmall; break;
          case 2: place.sampleLimit = 0; break;
          default: place.sampleLimit = 1u << 20; break;
        }
        std::vector<FragmentTrack> tracks = tracksFor(mvex.get(), c);
        const std::vector<FragmentTrack> before = tracks;
        FragmentWalker walker;
        const Result w = walker.walk(moof, place, tracks);
        if (w == Result::kOk) {
          checkWalk(moof, place, before, tracks, walker, in.payloadSize);
          // The same walk again: the same samples.
          std::vector<FragmentTrack> again = before;
          FragmentWalker second;
          MD_FUZZ_CHECK(second.walk(moof, place, again) == Result::kOk, "a second walk fails");
          MD_FUZZ_CHECK(second.sampleCount() == walker.sampleCount(), "a second walk gives other samples");
          for (size_t i = 0; i < walker.trackFragments().size(); ++i) {
            const auto& a = walker.trackFragments()[i].samples;
            const auto& b = second.trackFragments()[i].samples;
            MD_FUZZ_CHECK(a.size() == b.size(), "a second walk gives other samples in fragment %zu", i);
            for (size_t k = 0; k < a.size(); ++k) {
              MD_FUZZ_CHECK(a[k].offset == b[k].offset && a[k].size == b[k].size &&
                                a[k].decodeTime == b[k].decodeTime && a[k].duration == b[k].duration &&
                                a[k].compositionOffset == b[k].compositionOffset &&
                                a[k].sampleFlags == b[k].sampleFlags,
                            "a second walk gives another sample %zu in fragment %zu", k, i);
            }
          }
        } else {
          MD_FUZZ_CHECK(w == Result::kNoMemory || w == Result::kInvalidArgument, "walk gave %d", toInt(w));
          MD_FUZZ_CHECK(walker.trackFragments().empty() && walker.sampleCount() == 0, "a failed walk left samples");
          for (size_t i = 0; i < tracks.size(); ++i) {
            MD_FUZZ_CHECK(tracks[i].decodeTime == before[i].decodeTime, "a failed walk moved a decode time");
          }
        }
      }
    } else {
      SkippedBox skipped(h);
      r = skipped.read(s);
    }
    if (r != Result::kOk) break;
  }
  return 0;
}
