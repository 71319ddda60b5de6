// A host parser has one engine parser in every part of a split list, all with the same number. The
// exports keep the parts' engines in step (every parser is made and deleted in all of them), so
// parts that answer different numbers cannot come about through the public interface; here one
// part's engine gets an extra parser of its own to show the refusal and its clean-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/instance.h"
#include "engine/file_demuxer.h"
#include "parser_fixture.h"

namespace mp4demux::test {
namespace {

using Strings = std::vector<std::string>;

class EngineParserNumbersTest : public OpenFileTest, public ::testing::WithParamInterface<int> {};

TEST_P(EngineParserNumbersTest, MismatchIsRefusedAndUndone) {
  const int odd = GetParam();  // the part whose engine already has a parser
  openFile("split/h264_aac.mzl");
  DemuxInstance& inner = *fromHandle(instance_);
  ASSERT_EQ(inner.fileCount_, 2);
  FileDemuxer& engine = *inner.files_[odd].engine_;
  ASSERT_EQ(engine.createParser(nullptr), 1);
  const size_t live = host_.liveAllocations();

  EXPECT_EQ(newParser(), 0);
  EXPECT_EQ(errors(), Strings{"Mismatched parser number"});
  EXPECT_EQ(host_.liveAllocations(), live);
  // The refused call left no engine parser behind: the next free number of every part is the one
  // after what was there before it.
  for (int k = 0; k < inner.fileCount_; ++k) {
    const int32_t next = k == odd ? 2 : 1;
    EXPECT_EQ(inner.files_[k].engine_->createParser(nullptr), next) << "part " << k;
    EXPECT_EQ(inner.files_[k].engine_->deleteParser(next), Result::kOk);
  }
  ASSERT_EQ(engine.deleteParser(1), Result::kOk);

  host_.clearMessages();
  const int p = newParser();
  ASSERT_EQ(p, 1);
  CaptureBufstream bs;
  ASSERT_EQ(addStream(p, 1, bs), 0);
  EXPECT_EQ(pushToEnd(p), 0);
  EXPECT_EQ(bs.units.size(), 88u);  // the AAC samples of both parts
  EXPECT_TRUE(errors().empty());
}

INSTANTIATE_TEST_SUITE_P(OddPart, EngineParserNumbersTest, ::testing::Values(0, 1));

}  // namespace
}  // namespace mp4demux::test
