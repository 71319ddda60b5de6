// Parser numbers, the limits of the slots and of the engines, and complete release on every
// failure of mp4DemuxNewParser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/instance.h"
#include "parser_fixture.h"
#include "parsers/parser_context.h"
#include "parsers/pull_fifo.h"

namespace mp4demux::test {
namespace {

using Strings = std::vector<std::string>;

// Every test on this fixture begins with the file open and no parser made. The base class frees
// the instance in TearDown and then requires zero live host allocations, so each test also checks
// for leaks. inner() reaches the object behind the handle, which lets tests read its bookkeeping
// or set it directly.
class ParserSlotsTest : public OpenFileTest {
 protected:
  void SetUp() override { openFile("h264_aac.mp4"); }
  DemuxInstance& inner() { return *fromHandle(instance_); }
};

// Parser numbers start at 1, so 0 means that no parser was made. Without a file, creation reports
// an error while freeing reports nothing. The test has its own host and must free the instance
// itself before it counts allocations.
TEST(ParserSlotsNoFile, NewParserNeedsAnOpenFileFreeParserIsSilent) {
  TestHost host;
  const mp4dmux_settings settings = fileModeSettings();
  mp4dmux_instance* instance = host.create(settings);
  ASSERT_NE(instance, nullptr);
  const mp4dmux_parser_settings ps = parserSettings();
  EXPECT_EQ(mp4DemuxNewParser(instance, &ps), 0);
  EXPECT_EQ(host.errors(), Strings{"A file is not open"});
  host.clearMessages();
  mp4DemuxFreeParser(instance, 1);
  EXPECT_TRUE(host.errors().empty());
  mp4DemuxFree(instance);
  EXPECT_EQ(host.liveAllocations(), 0u);
}

// The value for failure depends on the export: 0 where a parser number is returned, -1 for a push,
// whose 0 means the end, and 1 elsewhere. The host never creates an instance and serves only to
// count callbacks.
TEST(ParserSlotsNoFile, NullInstanceCallsNoCallback) {
  TestHost host;
  const mp4dmux_parser_settings ps = parserSettings();
  mp4dmux_stream_settings ss{};
  seek_info_struct seek{};
  EXPECT_EQ(mp4DemuxNewParser(nullptr, &ps), 0);
  mp4DemuxFreeParser(nullptr, 1);
  EXPECT_EQ(mp4DemuxAddStream(nullptr, 1, &ss), 1);
  EXPECT_EQ(mp4DemuxRemoveStream(nullptr, 1, &ss), 1);
  EXPECT_EQ(mp4DemuxSeek(nullptr, &seek), 1);
  EXPECT_EQ(mp4DemuxPush(nullptr, 1), -1);
  EXPECT_EQ(mp4DemuxWakeParser(nullptr, 1), 1);
  EXPECT_EQ(mp4DemuxSleepParser(nullptr, 1), 1);
  EXPECT_EQ(mp4DemuxUpdateFilesize(nullptr, 1, 10), 1);
  EXPECT_EQ(mp4DemuxSetFirstSplitRead(nullptr, 1, nullptr), 1);
  EXPECT_EQ(host.callbackCalls(), 0u);
}

// Freeing 2 while 1 and 3 live leaves a hole, which the next call fills before number 4 is handed
// out. The count then equals the four occupied slots.
TEST_F(ParserSlotsTest, NumbersAreTheLowestFreeSlots) {
  EXPECT_EQ(newParser(), 1);
  EXPECT_EQ(newParser(), 2);
  EXPECT_EQ(newParser(), 3);
  mp4DemuxFreeParser(instance_, 2);
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(newParser(), 2);
  EXPECT_EQ(newParser(), 4);
  EXPECT_EQ(inner().parserCount_, 4);
}

TEST_F(ParserSlotsTest, NullSettingsLeaveNoParser) {
  // The count is taken after the file was opened, so the comparison below covers only what the
  // refused call itself left behind.
  const size_t before = host_.liveAllocations();
  EXPECT_EQ(mp4DemuxNewParser(instance_, nullptr), 0);
  EXPECT_EQ(errors(), Strings{"Invalid mp4dmux_parser_settings parameter"});
  EXPECT_EQ(host_.liveAllocations(), before);
  EXPECT_EQ(inner().parserCount_, 0);
  EXPECT_EQ(newParser(), 1);
}

TEST_F(ParserSlotsTest, FreeParserRefusesBadNumbers) {
  ASSERT_EQ(newParser(), 1);
  // 0 and -1 lie below the range and 65 above the 64 slots, while 2 is in range but its slot is
  // empty. All four give the same message and leave parser 1 in place.
  for (int32_t number : {0, 65, 2, -1}) {
    host_.clearMessages();
    mp4DemuxFreeParser(instance_, number);
    EXPECT_EQ(errors(), Strings{"Invalid parser number"}) << number;
  }
  EXPECT_EQ(inner().parserCount_, 1);
}

TEST_F(ParserSlotsTest, ParserNumberChecksOfEveryExport) {
  ASSERT_EQ(newParser(), 1);
  CaptureBufstream bs;
  mp4dmux_stream_settings ss{};
  ss.info_bs = bs.bs();
  seek_info_struct seek{};
  for (int32_t number : {0, 2, 64, 65}) {
    host_.clearMessages();
    EXPECT_EQ(mp4DemuxAddStream(instance_, number, &ss), 1);
    EXPECT_EQ(mp4DemuxRemoveStream(instance_, number, &ss), 1);
    EXPECT_EQ(mp4DemuxPush(instance_, number), -1);
    EXPECT_EQ(mp4DemuxSleepParser(instance_, number), 1);
    EXPECT_EQ(mp4DemuxWakeParser(instance_, number), 1);
    EXPECT_EQ(mp4DemuxUpdateFilesize(instance_, number, 100), 1);
    EXPECT_EQ(mp4DemuxSetFirstSplitRead(instance_, number, nullptr), 1);
    seek.parser_number = number;
    EXPECT_EQ(mp4DemuxSeek(instance_, &seek), 1);
    // Each of the eight calls must add exactly one message. A call that stayed silent or reported
    // twice would change the length of the list.
    EXPECT_EQ(errors(), Strings(8, "Invalid parser number")) << number;
  }
}

// Closing frees parser 1 but keeps the instance, so the handle stays usable. Number 1 is then
// stale as well, yet the message names the missing file: the check for an open file comes before
// the check of the number.
TEST_F(ParserSlotsTest, ExportsAfterCloseReportNoOpenFile) {
  ASSERT_EQ(newParser(), 1);
  mp4DemuxClose(instance_);
  EXPECT_EQ(host_.liveAllocations(), 1u);  // only the instance itself
  CaptureBufstream bs;
  mp4dmux_stream_settings ss{};
  ss.info_bs = bs.bs();
  seek_info_struct seek{};
  seek.parser_number = 1;
  EXPECT_EQ(mp4DemuxAddStream(instance_, 1, &ss), 1);
  EXPECT_EQ(mp4DemuxRemoveStream(instance_, 1, &ss), 1);
  EXPECT_EQ(mp4DemuxPush(instance_, 1), -1);
  EXPECT_EQ(mp4DemuxSleepParser(instance_, 1), 1);
  EXPECT_EQ(mp4DemuxWakeParser(instance_, 1), 1);
  EXPECT_EQ(mp4DemuxUpdateFilesize(instance_, 1, 100), 1);
  EXPECT_EQ(mp4DemuxSetFirstSplitRead(instance_, 1, nullptr), 1);
  EXPECT_EQ(mp4DemuxSeek(instance_, &seek), 1);
  EXPECT_EQ(errors(), Strings(8, "A file is not open"));
}

// Each engine takes 32 parsers: the 33rd host parser is refused and the others keep working.
TEST_F(ParserSlotsTest, ThirtyThirdParserIsRefusedByTheEngine) {
  for (int k = 1; k <= 32; ++k) ASSERT_EQ(newParser(), k);
  // Taken with 32 parsers alive, so the refused call has to give back everything it allocated
  // before the engine turned it down.
  const size_t before = host_.liveAllocations();
  EXPECT_EQ(newParser(), 0);
  EXPECT_EQ(errors(), Strings{"Unable to create an mp4 parser"});
  EXPECT_EQ(host_.liveAllocations(), before);
  EXPECT_EQ(inner().parserCount_, 32);
  CaptureBufstream bs;
  // The last accepted parser delivers a whole stream, compared with bytes read straight from the
  // file, to show that the refusal did not disturb it.
  ASSERT_EQ(addStream(32, 1, bs), 0);
  EXPECT_EQ(pushToEnd(32), 0);
  EXPECT_TRUE(bs.bytes == rawSamples("h264_aac.mp4", 1));
  // Freeing must return the place in the engine as well as the slot. If only the slot came back,
  // the next call would be refused again.
  mp4DemuxFreeParser(instance_, 7);
  EXPECT_EQ(newParser(), 7);
}

// The 64-parser and free-slot rows cannot be reached through one engine's limit of 32; the
// instance's own bookkeeping is set to those states directly.
TEST_F(ParserSlotsTest, SlotLimitsOfTheInstance) {
  // Only the count is raised and the slots stay empty, so this refusal can come only from the
  // check of the count. The second half does the reverse, with a count of 0 and every slot taken.
  inner().parserCount_ = 64;
  EXPECT_EQ(newParser(), 0);
  EXPECT_EQ(errors(), Strings{"The maximum (64) number or parsers have been created"});
  inner().parserCount_ = 0;

  host_.clearMessages();
  // This pointer is only a non-null mark for a taken slot. It does not point to a ParserContext
  // and must never be dereferenced.
  ParserContext* occupied = reinterpret_cast<ParserContext*>(&inner());
  for (auto& slot : inner().parsers_) slot = occupied;
  EXPECT_EQ(newParser(), 0);
  EXPECT_EQ(errors(), Strings{"No free parser slot could be found"});
  // The marks have to go before anything treats a slot as a real parser, including the release of
  // the instance in TearDown.
  for (auto& slot : inner().parsers_) slot = nullptr;
  EXPECT_EQ(newParser(), 1);
}

// Every allocation of the set-up fails in turn: each failure reports its messages, leaves
// nothing behind and no parser; the next call succeeds.
TEST_F(ParserSlotsTest, AllocationFailuresReleaseEverything) {
  // The messages contain the size of each structure. Building them with sizeof keeps the expected
  // text right when a member is added or the platform differs.
  const std::string record =
      "Unable to allocate " + std::to_string(sizeof(ParserContext)) + " bytes for parser";
  const std::string bufferRecord =
      "Unable to allocate " + std::to_string(sizeof(BitstreamBuffer)) + " bytes for parser buffer";
  // Entry n - 1 belongs to the failure of allocation n: the context, then the buffer object, then
  // its data. The last two bring a second message, because the failed creation of the buffer is
  // reported too.
  const std::vector<Strings> expected = {
      {record},
      {bufferRecord, "Unable to create a bitstream buffer"},
      {"Unable to allocate 65536 bytes for file buffer", "Unable to create a bitstream buffer"},
  };
  for (size_t n = 1; n <= expected.size(); ++n) {
    host_.clearMessages();
    const size_t before = host_.liveAllocations();
    // Counting starts anew here, so n = 2 lets the context through and fails the buffer object,
    // and the context must then be released.
    host_.failAllocation(n);
    ParserOptions o;
    // The size is set explicitly because the third expected message names 65536 bytes.
    o.bufferSize = 65536;
    EXPECT_EQ(newParser(o), 0) << n;
    EXPECT_EQ(errors(), expected[n - 1]) << n;
    EXPECT_EQ(host_.liveAllocations(), before) << n;
    EXPECT_EQ(inner().parserCount_, 0);
  }
  host_.failAllocation(0);
  EXPECT_EQ(newParser(), 1);
}

// A failure after the engine parsers were made deletes them again: the next parser gets the same
// engine parser number.
TEST_F(ParserSlotsTest, LateFailureDeletesTheEngineParsers) {
  ASSERT_EQ(newParser(), 1);
  const int32_t first = inner().parsers_[0]->engineParser_;
  const uint32_t track = inner().streamInfo_[1].track_id;
  inner().streamInfo_[1].track_id = 999;  // a track no engine knows
  const size_t before = host_.liveAllocations();
  EXPECT_EQ(newParser(), 0);
  EXPECT_EQ(errors(), Strings{"Unable to attach dummy deliverer to stream 1"});
  EXPECT_EQ(host_.liveAllocations(), before);
  // The real track id must be back before the next call, which attaches the dummy to this stream
  // again.
  inner().streamInfo_[1].track_id = track;
  ASSERT_EQ(newParser(), 2);
  // The failed call had already taken engine parser first + 1. Had it been left behind, this
  // parser would get a higher number.
  EXPECT_EQ(inner().parsers_[1]->engineParser_, first + 1);
  mp4DemuxFreeParser(instance_, 1);
  ASSERT_EQ(newParser(), 1);
  EXPECT_EQ(inner().parsers_[0]->engineParser_, first);
}

TEST_F(ParserSlotsTest, NewParserStandsAtTheStartWithTheDummyOnEveryStream) {
  ParserOptions o;
  o.bufferSize = 65536;
  ASSERT_EQ(newParser(o), 1);
  // Parser number 1 lives in slot index 0. The file has two streams, so entries 0 and 1 hold the
  // dummy and entry 2 stays null.
  const ParserContext& p = *inner().parsers_[0];
  EXPECT_EQ(p.slotIndex_, 0);
  EXPECT_EQ(p.position_, 0u);
  EXPECT_EQ(p.buffered(), 0u);
  EXPECT_EQ(p.buffer_->capacity_, 65536u);
  EXPECT_EQ(p.addedStreams_, 0);
  EXPECT_EQ(p.streams_[0].deliverer_, inner().dummy_);
  EXPECT_EQ(p.streams_[1].deliverer_, inner().dummy_);
  EXPECT_EQ(p.streams_[2].deliverer_, nullptr);
  EXPECT_EQ(p.streamFifo_, nullptr);
  // Attached to nothing: the whole file is consumed without a delivery.
  uint64_t consumed = 0;
  // The loop ends on 0 and on a negative result alike. The extra push after it tells the two apart
  // and shows that the end can be asked for again.
  for (int r; (r = mp4DemuxPush(instance_, 1)) > 0;) consumed += static_cast<uint64_t>(r);
  EXPECT_EQ(mp4DemuxPush(instance_, 1), 0);
  EXPECT_GT(consumed, 0u);
  EXPECT_TRUE(errors().empty());
}

TEST_F(ParserSlotsTest, PullModeParserOwnsTwoFifos) {
  ParserOptions o;
  o.pull = true;
  ASSERT_EQ(newParser(o), 1);
  const ParserContext& p = *inner().parsers_[0];
  ASSERT_NE(p.streamFifo_, nullptr);
  ASSERT_NE(p.unitsFifo_, nullptr);
  EXPECT_EQ(p.streamFifo_->ring_->ringSize(), 1048576u);
  EXPECT_EQ(p.streamFifo_->ring_->low_, 65536u);
  EXPECT_EQ(p.unitsFifo_->ring_->ringSize(), 65536u);
  // low_ is where the ring begins, right behind the pad. A pad of one unit_info_struct means that
  // a whole record can be read in one piece even where it wraps.
  EXPECT_EQ(p.unitsFifo_->ring_->low_, sizeof(unit_info_struct));
  mp4DemuxFreeParser(instance_, 1);  // the fifos go with it (the sanitizer checks the C heap)
  EXPECT_EQ(inner().parserCount_, 0);
}

// One parser is in push mode and one in pull mode, both have a stream added and the first has
// already read data, so closing meets parsers in use. The single allocation left is the instance.
TEST_F(ParserSlotsTest, CloseReleasesEveryParserAndStream) {
  CaptureBufstream a, b;
  ASSERT_EQ(newParser(), 1);
  ParserOptions pull;
  pull.pull = true;
  ASSERT_EQ(newParser(pull), 2);
  ASSERT_EQ(addStream(1, 0, a), 0);
  ASSERT_EQ(addStream(2, 1, b), 0);
  ASSERT_GT(mp4DemuxPush(instance_, 1), 0);
  mp4DemuxClose(instance_);
  EXPECT_EQ(host_.liveAllocations(), 1u);
  EXPECT_EQ(inner().parserCount_, 0);
  // The instance opens again and hands out number 1 again.
  ASSERT_EQ(mp4DemuxOpen(instance_, nullptr, path_.c_str()), 0);
  EXPECT_EQ(newParser(), 1);
}

}  // namespace
}  // namespace mp4demux::test
