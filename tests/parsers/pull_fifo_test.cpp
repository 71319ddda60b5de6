// The pull fifo ring and its two tables, checked against a plain byte queue.
#include "parsers/pull_fifo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace mp4demux {
namespace {

// The sizes are small so that the tests can try every offset and fill level. A ring of 16 holds at
// most 15 bytes, and a pad of 4 guarantees contiguous reads of up to 5.
constexpr uint32_t kRing = 16;
constexpr uint32_t kPad = 4;

// The destructor releases the fifo even when a failed ASSERT leaves the test early. ring()
// dereferences the object without a check, so creation must have succeeded.
struct FifoHolder {
  PullFifoObject* object = createPullFifo(kRing, kPad);
  ~FifoHolder() { destroyPullFifo(object); }
  PullFifo& ring() { return *object->ring_; }
};

// Consecutive values make a lost, repeated or swapped byte visible. They wrap after 255, which is
// harmless for the short runs used here.
std::vector<uint8_t> counting(uint32_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// Moves the (empty) ring's read and write index to ring offset k. Traffic cannot leave an empty
// ring there (emptying it moves both to the ring start), so the indexes are set directly.
void emptyAt(PullFifo& f, uint32_t k) {
  // Moving the indexes of a ring that holds data would lose it. A failed ASSERT here leaves only
  // this helper, not the calling test.
  ASSERT_EQ(f.stored(), 0u);
  ASSERT_LT(k, kRing);
  f.read_ = f.write_ = f.low_ + k;
}

TEST(PullFifoRing, LastFreeByteIsNeverFilled) {
  FifoHolder h;
  PullFifo& f = h.ring();
  EXPECT_EQ(f.freeBytes(), kRing - 1);
  const std::vector<uint8_t> in = counting(kRing, 1);
  // Equal read and write indexes mean empty, so a sixteenth byte would make a full ring look
  // empty. copyIn takes what fits, 15 of 16, whereas writeRequest below gives all or nothing.
  EXPECT_EQ(f.copyIn(in.data(), kRing), kRing - 1);
  EXPECT_EQ(f.stored(), kRing - 1);
  EXPECT_EQ(f.freeBytes(), 0u);
  EXPECT_EQ(f.copyIn(in.data(), 1), 0u);
  EXPECT_EQ(f.writeRequest(1), nullptr);
  std::vector<uint8_t> out(kRing - 1);
  EXPECT_EQ(f.copyOut(out.data(), kRing - 1), kRing - 1);
  EXPECT_EQ(0, std::memcmp(out.data(), in.data(), kRing - 1));
  EXPECT_EQ(f.stored(), 0u);
}

TEST(PullFifoRing, FullRingAtEveryOffsetNeverReadsEmpty) {
  // Each start offset puts the wrap elsewhere. With k = 5 the write index runs through 15 bytes to
  // offset 4, just behind the read index; one byte more would make them equal and stored() would
  // drop to 0.
  for (uint32_t k = 0; k < kRing; ++k) {
    FifoHolder h;
    PullFifo& f = h.ring();
    emptyAt(f, k);
    const std::vector<uint8_t> in = counting(kRing - 1, static_cast<uint8_t>(k));
    ASSERT_EQ(f.copyIn(in.data(), kRing - 1), kRing - 1) << k;
    EXPECT_EQ(f.stored(), kRing - 1) << k;
    EXPECT_EQ(f.copyIn(in.data(), 1), 0u) << k;
  }
}

TEST(PullFifoRing, ReleaseAndCopyOutCountOnlyStoredBytes) {
  FifoHolder h;
  PullFifo& f = h.ring();
  const std::vector<uint8_t> in = counting(5, 10);
  ASSERT_EQ(f.copyIn(in.data(), 5), 5u);
  std::vector<uint8_t> out(8, 0);
  EXPECT_EQ(f.copyOut(out.data(), 6), 0u);  // fewer stored than asked: nothing taken
  EXPECT_EQ(f.stored(), 5u);
  EXPECT_EQ(f.copyOut(out.data(), 2), 2u);
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out[1], 11);
  // release is trimmed to what is stored, here 3 of 100, unlike copyOut, which takes the full
  // amount or nothing.
  EXPECT_EQ(f.release(100), 3u);
  EXPECT_EQ(f.release(1), 0u);
}

// Every request of up to pad + 1 bytes is served contiguously whenever that many bytes are
// stored, wherever the stored bytes begin and however they wrap.
TEST(PullFifoRing, ReadRequestUpToPadPlusOneIsAlwaysServed) {
  // A request of n bytes that wraps has at most n - 1 of them in the tail, so for n = 5 at most 4,
  // which fit in the pad. At k = 14, 2 tail bytes go in front of the 3 at the ring start.
  for (uint32_t k = 0; k < kRing; ++k) {
    for (uint32_t storedBytes = 1; storedBytes < kRing; ++storedBytes) {
      for (uint32_t n = 1; n <= kPad + 1 && n <= storedBytes; ++n) {
        FifoHolder h;
        PullFifo& f = h.ring();
        emptyAt(f, k);
        const std::vector<uint8_t> in = counting(storedBytes, 0x40);
        ASSERT_EQ(f.copyIn(in.data(), storedBytes), storedBytes);
        const uint8_t* area = f.readRequest(n);
        ASSERT_NE(area, nullptr) << "offset " << k << " stored " << storedBytes << " n " << n;
        EXPECT_EQ(0, std::memcmp(area, in.data(), n));
        // Looking at bytes must not consume them; only release moves the read index.
        EXPECT_EQ(f.stored(), storedBytes);
        EXPECT_EQ(f.release(n), n);
        // What remains still reads back in order.
        std::vector<uint8_t> rest(storedBytes - n);
        if (!rest.empty()) {
          // Single bytes never wrap, so this check does not depend on joining. A longer copyOut
          // may be refused although enough bytes are stored.
          for (uint32_t i = 0; i < rest.size(); ++i) ASSERT_EQ(f.copyOut(&rest[i], 1), 1u);
          EXPECT_EQ(0, std::memcmp(rest.data(), in.data() + n, rest.size()));
        }
      }
    }
  }
}

TEST(PullFifoRing, EmptiedRingStartsAgainAtItsStartUnlessAWriteIsPending) {
  FifoHolder h;
  PullFifo& f = h.ring();
  const std::vector<uint8_t> in = counting(9, 0x20);
  ASSERT_EQ(f.copyIn(in.data(), 9), 9u);
  EXPECT_EQ(f.release(5), 5u);
  EXPECT_EQ(f.read_, f.low_ + 5);  // still holding 4 bytes: nothing moves
  EXPECT_EQ(f.release(4), 4u);
  // Once the last byte has left, both indexes return to the start, which gives the next request
  // the longest contiguous area.
  EXPECT_EQ(f.read_, f.low_);
  EXPECT_EQ(f.write_, f.low_);
  // A write area handed out before the ring ran empty stays where it was given.
  ASSERT_EQ(f.copyIn(in.data(), 3), 3u);
  uint8_t* area = f.writeRequest(2);
  ASSERT_EQ(area, f.data_ + f.low_ + 3);
  EXPECT_EQ(f.release(3), 3u);
  // The caller still holds the area at low_ + 3. If the write index went back to the start, the
  // commit would count bytes at a place where none were written.
  EXPECT_EQ(f.write_, f.low_ + 3);
  std::memcpy(area, in.data() + 3, 2);
  EXPECT_EQ(f.writeCommit(2), 2u);
  uint8_t out[2] = {};
  ASSERT_EQ(f.copyOut(out, 2), 2u);
  EXPECT_EQ(0, std::memcmp(out, in.data() + 3, 2));
}

TEST(PullFifoRing, ReadRequestRefusesWhatIsNotStoredOrCannotBeJoined) {
  FifoHolder h;
  PullFifo& f = h.ring();
  emptyAt(f, kRing - 6);  // 6 bytes of tail, more than the pad of 4
  const std::vector<uint8_t> in = counting(10, 0);
  ASSERT_EQ(f.copyIn(in.data(), 10), 10u);
  EXPECT_EQ(f.readRequest(11), nullptr);
  EXPECT_EQ(f.readRequest(7), nullptr);  // wraps, and the tail does not fit in the pad
  // The 10 bytes lie as 6 in the tail and 4 at the ring start, so a request for 6 is contiguous
  // without the pad.
  EXPECT_NE(f.readRequest(6), nullptr);
  EXPECT_EQ(f.stored(), 10u);
}

TEST(PullFifoRing, WriteRequestBeginningInThePadLandsAcrossTheWrap) {
  FifoHolder h;
  PullFifo& f = h.ring();
  emptyAt(f, kRing - 3);  // 3 bytes of tail
  uint8_t* area = f.writeRequest(7);
  ASSERT_NE(area, nullptr);
  // The area starts 3 bytes before the ring start: 3 bytes fall in the pad and 4 in the ring
  // itself, so the caller sees 7 in a row. After the commit, the 3 must read back from the tail
  // ahead of the 4.
  EXPECT_EQ(area, f.data_ + kPad - 3);
  const std::vector<uint8_t> in = counting(7, 0x70);
  std::memcpy(area, in.data(), 7);
  EXPECT_EQ(f.writeCommit(7), 7u);
  EXPECT_EQ(f.stored(), 7u);
  std::vector<uint8_t> out(7);
  for (uint32_t i = 0; i < 7; ++i) ASSERT_EQ(f.copyOut(&out[i], 1), 1u);
  EXPECT_EQ(out, in);
}

TEST(PullFifoRing, PartialCommitOfAPadAreaKeepsOrder) {
  // With 3 bytes of tail, commits of 1 and 2 end inside the tail, 3 fills it exactly and 5 puts 2
  // bytes at the ring start.
  for (uint32_t committed : {1u, 2u, 3u, 5u}) {
    FifoHolder h;
    PullFifo& f = h.ring();
    emptyAt(f, kRing - 3);
    uint8_t* area = f.writeRequest(6);
    ASSERT_NE(area, nullptr);
    const std::vector<uint8_t> in = counting(6, 0x20);
    std::memcpy(area, in.data(), 6);
    EXPECT_EQ(f.writeCommit(committed), committed);
    EXPECT_EQ(f.stored(), committed);
    std::vector<uint8_t> out(committed);
    for (uint32_t i = 0; i < committed; ++i) ASSERT_EQ(f.copyOut(&out[i], 1), 1u);
    EXPECT_EQ(0, std::memcmp(out.data(), in.data(), committed)) << committed;
  }
}

TEST(PullFifoRing, CommitNeedsARequestAndNeverExceedsIt) {
  FifoHolder h;
  PullFifo& f = h.ring();
  // Without a request there is nothing to commit. A commit of 10 is cut to the 3 requested and
  // also ends the request, so the next one counts nothing.
  EXPECT_EQ(f.writeCommit(4), 0u);
  ASSERT_NE(f.writeRequest(3), nullptr);
  EXPECT_EQ(f.writeCommit(10), 3u);
  EXPECT_EQ(f.writeCommit(1), 0u);
  EXPECT_EQ(f.stored(), 3u);
}

// Random traffic over both sides against a plain queue: contents, counts and the full/empty
// boundary must always agree.
TEST(PullFifoRing, RandomTrafficMatchesAQueue) {
  FifoHolder h;
  PullFifo& f = h.ring();
  std::deque<uint8_t> model;
  // The fixed seed repeats the same sequence in every run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  uint8_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    // n runs from 1 to 7. Up to 5 a read must succeed whenever enough bytes are stored; 6 and 7
    // may be refused where they wrap.
    const uint32_t n = rng() % (kPad + 3) + 1;
    switch (rng() % 4) {
      case 0: {
        std::vector<uint8_t> in(n);
        for (auto& b : in) b = next++;
        const uint32_t m = f.copyIn(in.data(), n);
        ASSERT_EQ(m, std::min<uint32_t>(n, kRing - 1 - static_cast<uint32_t>(model.size())));
        model.insert(model.end(), in.begin(), in.begin() + m);
        // Values that did not fit are given back so that the stream stays consecutive. If 3 of 5
        // bytes went in, next steps back by 2.
        next = static_cast<uint8_t>(next - (n - m));
        break;
      }
      case 1: {
        uint8_t* area = f.writeRequest(n);
        if (model.size() + n > kRing - 1) {
          ASSERT_EQ(area, nullptr);
          break;
        }
        if (area == nullptr) break;  // free, but neither contiguous nor joinable through the pad
        const uint32_t c = rng() % n + 1;
        // The whole area is filled but only c bytes are committed. next moves on by c alone, so
        // the uncommitted values are used again by a later write.
        for (uint32_t i = 0; i < n; ++i) area[i] = static_cast<uint8_t>(next + i);
        ASSERT_EQ(f.writeCommit(c), c);
        for (uint32_t i = 0; i < c; ++i) model.push_back(next++);
        break;
      }
      case 2: {
        const uint8_t* area = f.readRequest(n);
        if (n <= kPad + 1) {
          ASSERT_EQ(area != nullptr, model.size() >= n);
        }
        if (area == nullptr) break;
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(area[i], model[i]);
        // r runs from 0 to n + 1, so the release may be smaller or larger than the area just read.
        // It is limited only by what is stored.
        const uint32_t r = rng() % (n + 2);
        const uint32_t m = f.release(r);
        ASSERT_EQ(m, std::min<uint32_t>(r, static_cast<uint32_t>(model.size())));
        model.erase(model.begin(), model.begin() + m);
        break;
      }
      default: {
        std::vector<uint8_t> out(n);
        const uint32_t m = f.copyOut(out.data(), n);
        if (model.size() >= n && n <= kPad + 1) {
          ASSERT_EQ(m, n);
        }
        // For 6 or 7 bytes a refusal is allowed even when enough are stored, but a copy must never
        // be partial.
        if (m != 0) {
          ASSERT_EQ(m, n);
          for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], model[i]);
          model.erase(model.begin(), model.begin() + n);
        } else {
          ASSERT_EQ(m, 0u);
        }
      }
    }
    // Checked after every step, including refused ones, so a wrong count shows at the operation
    // that caused it.
    ASSERT_EQ(f.stored(), model.size());
    ASSERT_EQ(f.freeBytes(), kRing - 1 - model.size());
  }
}

// Both tables lead through impl to one object, so what the writer puts in is seen at once by the
// reader. Only the writer field tells the sides apart.
TEST(PullFifoTables, WordsOfBothSides) {
  FifoHolder h;
  bufstream_struct& w = h.object->writer_;
  bufstream_struct& r = h.object->reader_;
  EXPECT_EQ(w.impl, h.object);
  EXPECT_EQ(r.impl, h.object);
  EXPECT_EQ(w.writer, 1u);
  EXPECT_EQ(r.writer, 0u);
  EXPECT_EQ(w.max_request(&w), kPad);
  EXPECT_EQ(r.max_request(&r), kPad);
  EXPECT_EQ(w.owner, nullptr);
  ASSERT_NE(w.reserved7, nullptr);
  w.reserved7(&w);
  EXPECT_EQ(w.info(&w, 0, 0xD1000, nullptr, 0), 0);
  EXPECT_EQ(r.info(&r, 0, 0xD1000, nullptr, 0), 0);
  EXPECT_EQ(fifoRing(&w), h.object->ring_);
  EXPECT_EQ(fifoRing(&r), h.object->ring_);

  uint8_t in[5] = {1, 2, 3, 4, 5};
  // level means free bytes on the writer's side and stored bytes on the reader's. After 5 bytes go
  // in, the first drops from 15 to 10 and the second shows 5.
  EXPECT_EQ(w.level(&w), kRing - 1);
  EXPECT_EQ(w.copy(&w, in, 5), 5u);
  EXPECT_EQ(w.level(&w), kRing - 6);
  EXPECT_EQ(r.level(&r), 5u);
  uint8_t* area = w.request(&w, 2);
  ASSERT_NE(area, nullptr);
  area[0] = 6;
  area[1] = 7;
  EXPECT_EQ(w.commit(&w, 2), 2u);
  // 7 is more than max_request, which is only the guaranteed size. It is served here because the
  // bytes lie in one piece from the ring start.
  const uint8_t* got = r.request(&r, 7);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got[6], 7);
  // On the reader's side commit releases bytes. With 1, 2 and 3 gone, the copy below gets 4 to 7
  // and empties the ring.
  EXPECT_EQ(r.commit(&r, 3), 3u);
  uint8_t out[4] = {};
  EXPECT_EQ(r.copy(&r, out, 4), 4u);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[3], 7);
  EXPECT_EQ(r.level(&r), 0u);
}

TEST(PullFifoTables, CreateRefusesUnusableSizes) {
  // A ring of 1 could never hold a byte, because one always stays free. In the third case ring
  // plus pad is 0x1000000F0, which does not fit in 32 bits and would wrap to a tiny block of 0xF0
  // bytes.
  EXPECT_EQ(createPullFifo(1, 4), nullptr);
  EXPECT_EQ(createPullFifo(16, 0), nullptr);
  EXPECT_EQ(createPullFifo(0xFFFFFFF0u, 0x100u), nullptr);
  PullFifoObject* big = createPullFifo(kStreamFifoRing, kStreamFifoPad);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->ring_->blockSize_, kStreamFifoRing + kStreamFifoPad);
  destroyPullFifo(big);
  destroyPullFifo(nullptr);
}

}  // namespace
}  // namespace mp4demux
