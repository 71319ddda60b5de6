// A parser's reading state over real files: buffer sizes, the FileListSource at the ends of a part
// and across parts, positioning inside the header reader's window, and the media-data limit of
// host parsers' refills.
#include "parsers/parser_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/instance.h"
#include "engine/file_demuxer.h"
#include "mp4demux.h"
#include "parsers/file_access.h"
#include "support/test_data.h"
#include "support/test_host.h"

namespace mp4demux::test {
namespace {

using Strings = std::vector<std::string>;

// An instance whose file list is made part by part with addPart, without engines.
class ReadingState : public ::testing::Test {
 protected:
  void makeList(const std::vector<std::string>& paths, bool useHostFiles, bool split = false) {
    settings_ = fileModeSettings();
    if (useHostFiles) files_.install(settings_, std::filesystem::file_size(paths.front()));
    handle_ = host_.create(settings_);
    ASSERT_NE(handle_, nullptr);
    inst_ = fromHandle(handle_);
    const size_t bytes = sizeof(FileEntry) * paths.size();
    inst_->files_ = static_cast<FileEntry*>(inst_->allocate(bytes));
    ASSERT_NE(inst_->files_, nullptr);
    std::memset(inst_->files_, 0, bytes);
    inst_->fileCapacity_ = static_cast<int32_t>(paths.size());
    for (const std::string& p : paths) ASSERT_EQ(addPart(*inst_, p.c_str(), false, true), 0);
    inst_->splitList_ = split ? 1 : 0;
    for (int32_t i = 0; i < inst_->fileCount_; ++i)
      inst_->files_[i].mediaDataEnd_ = inst_->files_[i].size_ - 1;
  }
  void TearDown() override {
    if (parserSetUp_) releaseReadingState(*inst_, parser_);
    if (handle_ != nullptr) {
      releaseFileList(*inst_);
      mp4DemuxFree(handle_);
    }
    EXPECT_EQ(host_.liveAllocations(), 0u);
    EXPECT_EQ(files_.openHandles(), 0u);
  }
  int setUp(bool headerReading, uint32_t bufferSize = 0, int32_t part = 0) {
    mp4dmux_parser_settings s{};
    s.buffer_size = bufferSize;
    const int r =
        setUpReadingState(*inst_, parser_, reinterpret_cast<const uint8_t*>(&s), part, headerReading);
    parserSetUp_ = r == 0;
    return r;
  }

  TestHost host_;
  HostFiles files_;
  mp4dmux_settings settings_{};
  mp4dmux_instance* handle_ = nullptr;
  DemuxInstance* inst_ = nullptr;
  ParserContext parser_{};
  bool parserSetUp_ = false;
};

TEST_F(ReadingState, BufferSizeSettingAndDefault) {
  makeList({dataPath("mpeg4.mp4")}, false);
  for (const auto& [setting, capacity] : {std::pair<uint32_t, uint32_t>{0, 2097152}, {65536, 65536}}) {
    ASSERT_EQ(setUp(false, setting), 0);
    ASSERT_NE(parser_.buffer_, nullptr);
    EXPECT_EQ(parser_.buffer_->capacity_, capacity);
    EXPECT_LT(parser_.buffer_->windowPosition_, 0);  // unknown after the part is opened
    EXPECT_EQ(parser_.buffered(), 0u);
    releaseReadingState(*inst_, parser_);
    parserSetUp_ = false;
  }
}

TEST_F(ReadingState, PartsFollowEachOtherInTheConcatenation) {
  const std::string a = dataPath("mpeg4.mp4");
  const std::string b = dataPath("mpeg2.mp4");
  makeList({a, b}, false, true);
  const uint64_t sizeA = std::filesystem::file_size(a);
  EXPECT_EQ(inst_->files_[0].start_, 0u);
  EXPECT_EQ(inst_->files_[0].end_, sizeA - 1);
  EXPECT_EQ(inst_->files_[1].start_, sizeA);
  EXPECT_EQ(inst_->files_[1].end_, sizeA + std::filesystem::file_size(b) - 1);
  EXPECT_EQ(inst_->totalSize_, sizeA + std::filesystem::file_size(b));
}

TEST_F(ReadingState, SourceReadsStopAtTheEndOfASingleFile) {
  const std::string path = dataPath("mpeg4.mp4");
  const std::vector<uint8_t> bytes = readFile(path);
  makeList({path}, false);
  ASSERT_EQ(setUp(true), 0);
  FileListSource source;
  ASSERT_EQ(source.bind(&parser_), Result::kOk);
  EXPECT_EQ(source.totalSize(), bytes.size());
  uint8_t out[8] = {};
  uint32_t got = 99;
  EXPECT_EQ(source.readAt(out, 8, bytes.size() - 4, &got), Result::kOk);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::memcmp(out, bytes.data() + bytes.size() - 4, 4), 0);
  EXPECT_EQ(source.readAt(out, 8, bytes.size(), &got), Result::kInvalidArgument);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(source.readAt(out, 0, 0, &got), Result::kInvalidArgument);
  EXPECT_EQ(source.readAt(out, 8, UINT64_MAX, &got), Result::kInvalidArgument);
  EXPECT_EQ(source.seekTo(16), Result::kOk);
  EXPECT_EQ(parser_.position_, 16u);
  FileListSource unbound;
  EXPECT_EQ(unbound.bind(nullptr), Result::kInvalidArgument);
  EXPECT_EQ(unbound.totalSize(), 0u);
  EXPECT_EQ(unbound.readAt(out, 8, 0, &got), Result::kInvalidArgument);
}

TEST_F(ReadingState, SourceReadsContinueIntoTheNextPartOfASplitList) {
  const std::string a = dataPath("mpeg4.mp4");
  const std::string b = dataPath("mpeg2.mp4");
  const std::vector<uint8_t> bytesA = readFile(a);
  const std::vector<uint8_t> bytesB = readFile(b);
  makeList({a, b}, false, true);
  ASSERT_EQ(setUp(true), 0);
  FileListSource source;
  ASSERT_EQ(source.bind(&parser_), Result::kOk);
  uint8_t out[8] = {};
  uint32_t got = 0;
  ASSERT_EQ(source.readAt(out, 8, bytesA.size() - 4, &got), Result::kOk);
  EXPECT_EQ(got, 8u);
  EXPECT_EQ(std::memcmp(out, bytesA.data() + bytesA.size() - 4, 4), 0);
  EXPECT_EQ(std::memcmp(out + 4, bytesB.data(), 4), 0);
  EXPECT_EQ(parser_.currentPart_, 1);
}

TEST_F(ReadingState, PositionOutsideTheSplitListIsReported) {
  makeList({dataPath("mpeg4.mp4"), dataPath("mpeg2.mp4")}, false, true);
  ASSERT_EQ(setUp(true), 0);
  EXPECT_EQ(reposition(parser_, inst_->totalSize_), 1);
  EXPECT_EQ(host_.errors(), Strings{"Unable to find position in file list"});
  EXPECT_EQ(parser_.error_, 1);
  // A reposition inside the list clears the mark again.
  EXPECT_EQ(reposition(parser_, inst_->files_[1].start_ + 8), 0);
  EXPECT_EQ(parser_.error_, 0);
  EXPECT_EQ(parser_.currentPart_, 1);
}

TEST_F(ReadingState, HeaderReaderPositioningInsideItsWindowTouchesNoFile) {
  const std::string path = dataPath("mpeg4.mp4");
  const uint64_t size = std::filesystem::file_size(path);
  makeList({path}, true);
  ASSERT_EQ(setUp(true), 0);
  FileListSource source;
  ASSERT_EQ(source.bind(&parser_), Result::kOk);
  uint8_t out[16];
  uint32_t got = 0;
  ASSERT_EQ(source.readAt(out, 16, 0, &got), Result::kOk);
  const uint64_t calls = files_.calls();
  // The whole file is in the window now; every position up to 4 bytes before its end is served
  // from the buffer.
  for (const uint64_t offset : {uint64_t{100}, uint64_t{0}, size / 2, size - 4}) {
    ASSERT_EQ(source.readAt(out, 4, offset, &got), Result::kOk);
    EXPECT_EQ(got, 4u);
  }
  EXPECT_EQ(files_.calls(), calls);
  // In the last 3 bytes the reader goes back to the file.
  ASSERT_EQ(source.readAt(out, 2, size - 3, &got), Result::kOk);
  EXPECT_GT(files_.seekCalls, 0u);
  EXPECT_GT(files_.calls(), calls);
}

TEST_F(ReadingState, HostParserRefillStopsAtTheEndOfTheMediaData) {
  // moov after mdat: the media data ends well before the file does.
  const std::string path = dataPath("h264_moovlast.mp4");
  makeList({path}, true);
  FileEntry& part = inst_->files_[0];
  part.mediaDataEnd_ = part.size_ / 2;
  ASSERT_EQ(setUp(false, 4096), 0);
  uint64_t total = 0;
  for (int pass = 0; pass < 100; ++pass) {
    ASSERT_EQ(refill(parser_, 0), 0);
    if (parser_.buffered() == 0) break;
    total += parser_.buffered();
    parser_.position_ += parser_.buffered();
    parser_.readPtr_ = parser_.endPtr_;
  }
  EXPECT_EQ(total, part.mediaDataEnd_ + 1);
  EXPECT_EQ(files_.highestByteRead, part.mediaDataEnd_ + 1);
  EXPECT_EQ(parser_.error_, 0);
}

TEST_F(ReadingState, RefillKeepsUnconsumedBytesAndSeeksWhenAsked) {
  const std::string path = dataPath("mpeg4.mp4");
  const std::vector<uint8_t> bytes = readFile(path);
  makeList({path}, true);
  ASSERT_EQ(setUp(false, 4096), 0);
  ASSERT_EQ(refill(parser_, 0), 0);
  ASSERT_EQ(parser_.buffered(), 4096u);
  // Consume all but 10 bytes, then refill keeping them: they move to the front, followed by the
  // next bytes of the file.
  parser_.readPtr_ += 4086;
  parser_.position_ += 4086;
  ASSERT_EQ(refill(parser_, 10), 0);
  EXPECT_EQ(parser_.buffer_->windowPosition_, 4086);
  EXPECT_EQ(std::memcmp(parser_.readPtr_, bytes.data() + 4086, 4096), 0);
  // The first-read seek mark positions the file before the next read.
  const uint64_t seeks = files_.seekCalls;
  parser_.buffer_->firstReadSeek_ = 1;
  parser_.readPtr_ = parser_.endPtr_;
  parser_.position_ = 100;
  ASSERT_EQ(refill(parser_, 0), 0);
  EXPECT_EQ(files_.seekCalls, seeks + 1);
  EXPECT_EQ(parser_.buffer_->firstReadSeek_, 0u);
  EXPECT_EQ(std::memcmp(parser_.readPtr_, bytes.data() + 100, 64), 0);
}

TEST_F(ReadingState, RefillAtTheLimitStillDescribesTheBytesItKeeps) {
  const std::string path = dataPath("mpeg4.mp4");
  const std::vector<uint8_t> bytes = readFile(path);
  makeList({path}, true);
  inst_->files_[0].mediaDataEnd_ = 5000;
  ASSERT_EQ(setUp(false, 4096), 0);
  ASSERT_EQ(refill(parser_, 0), 0);
  parser_.readPtr_ += 4000;
  parser_.position_ += 4000;
  ASSERT_EQ(refill(parser_, parser_.buffered()), 0);
  EXPECT_EQ(parser_.buffered(), 96u + 905u);  // up to the media data end
  parser_.readPtr_ += 900;
  parser_.position_ += 900;
  // Nothing more may be read; the 101 kept bytes move to the front of the data area.
  const uint64_t reads = files_.readCalls;
  ASSERT_EQ(refill(parser_, parser_.buffered()), 0);
  EXPECT_EQ(files_.readCalls, reads);
  EXPECT_EQ(parser_.buffered(), 101u);
  EXPECT_EQ(parser_.readPtr_, parser_.buffer_->data_);
  EXPECT_EQ(parser_.buffer_->windowPosition_, 4900);
  EXPECT_EQ(std::memcmp(parser_.buffer_->data_, bytes.data() + 4900, 101), 0);
}

TEST_F(ReadingState, FailedReadsSetTheErrorMark) {
  makeList({dataPath("mpeg4.mp4")}, true);
  ASSERT_EQ(setUp(false), 0);
  files_.failRead = true;
  EXPECT_EQ(refill(parser_, 0), 1);
  EXPECT_EQ(parser_.error_, 1);
  files_.failRead = false;
  files_.failSeek = true;
  EXPECT_EQ(reposition(parser_, 8), 1);
  EXPECT_EQ(parser_.error_, 1);
  EXPECT_TRUE(host_.errors().empty());  // reading failures carry no message
}

TEST_F(ReadingState, PartThatCannotBeOpenedIsReportedByName) {
  const std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / ("md_api_gone_" + std::to_string(::getpid()) + ".mp4");
  std::filesystem::copy_file(dataPath("mpeg4.mp4"), tmp, std::filesystem::copy_options::overwrite_existing);
  makeList({tmp.string()}, false);
  std::filesystem::remove(tmp);  // sized, but gone by the time it is opened
  EXPECT_EQ(setUp(false), 1);
  EXPECT_EQ(host_.errors(), Strings{"Unable to open file " + tmp.string()});
}

TEST_F(ReadingState, HostOpenFailureIsReported) {
  makeList({dataPath("mpeg4.mp4")}, true);
  files_.failOpen = true;
  EXPECT_EQ(setUp(true), 1);
  EXPECT_EQ(host_.errors(), Strings{"Unable to open input file"});
}

TEST_F(ReadingState, HostParserAtTheEndOfTheLastPartsMediaDataEnds) {
  makeList({dataPath("mpeg4.mp4"), dataPath("mpeg2.mp4")}, false, true);
  ASSERT_EQ(setUp(false), 0);
  parser_.position_ = inst_->files_[0].mediaDataEnd_;  // still inside the first file's media data
  changePartForHostParser(parser_);
  EXPECT_EQ(parser_.currentPart_, 0);
  EXPECT_EQ(parser_.end_, 0);
  ASSERT_EQ(reposition(parser_, inst_->files_[1].start_), 0);
  parser_.position_ = inst_->files_[1].end_ + 1;
  changePartForHostParser(parser_);
  EXPECT_EQ(parser_.end_, 1);
}

TEST_F(ReadingState, EnteringTheNextPartResetsItsEngineParserAndGoesToItsMediaData) {
  makeList({dataPath("mpeg4.mp4"), dataPath("mpeg2.mp4")}, false, true);
  FileEntry& next = inst_->files_[1];
  next.engine_ = new FileDemuxer();
  next.mediaDataOffset_ = 40;
  ASSERT_EQ(setUp(false), 0);
  parser_.engineParser_ = next.engine_->createParser(nullptr);
  ASSERT_EQ(parser_.engineParser_, 1);
  parser_.position_ = inst_->files_[0].mediaDataEnd_ + 1;
  changePartForHostParser(parser_);
  EXPECT_TRUE(host_.errors().empty());
  EXPECT_EQ(parser_.currentPart_, 1);
  EXPECT_EQ(parser_.position_, next.start_ + 40);
  EXPECT_EQ(parser_.buffer_->windowPosition_, 40);
}

TEST_F(ReadingState, EngineRefusingTheResetOfTheNextPartIsReported) {
  makeList({dataPath("mpeg4.mp4"), dataPath("mpeg2.mp4")}, false, true);
  inst_->files_[1].engine_ = new FileDemuxer();  // holds no parser, so it refuses the reset
  ASSERT_EQ(setUp(false), 0);
  parser_.engineParser_ = 1;
  parser_.position_ = inst_->files_[0].mediaDataEnd_ + 1;
  changePartForHostParser(parser_);
  EXPECT_EQ(host_.errors(), Strings{"Unable to reset parser"});
  EXPECT_EQ(parser_.currentPart_, 1);  // the part was entered; the change stops at the reset
  EXPECT_EQ(parser_.position_, inst_->files_[0].mediaDataEnd_ + 1);
}

// The catalogue of a list of parts: later parts add their counts and durations to the stream at the
// same position with the same track id.
TEST_F(ReadingState, LaterPartsAddToTheStreamsTheyShareWithTheFirst) {
  makeList({dataPath("h264_aac.mp4"), dataPath("h264_aac.mp4"), dataPath("mpeg4.mp4")}, false, true);
  ASSERT_EQ(buildCatalogue(*inst_), 0) << ::testing::PrintToString(host_.errors());
  const file_info_struct& info = inst_->fileInfo_;
  EXPECT_EQ(value(info.num_streams), 2);
  const double partDuration = inst_->files_[0].duration_;
  EXPECT_DOUBLE_EQ(value(info.duration), 2 * partDuration + inst_->files_[2].duration_);
  // Stream 0 (track 1) is in all three parts; stream 1 (track 2) only in the first two, since the
  // third part has no stream at position 1.
  EXPECT_EQ(value(inst_->streamInfo_[0].sample_count), 50u + 50u + 25u);
  EXPECT_EQ(value(inst_->streamInfo_[1].sample_count), 88u + 88u);
  EXPECT_DOUBLE_EQ(value(inst_->streamInfo_[1].duration),
                   2 * value(inst_->files_[0].streams_[1].info_.duration));
  // The parts' own records keep their own counts.
  EXPECT_EQ(value(inst_->files_[1].streams_[0].info_.sample_count), 50u);
  EXPECT_EQ(inst_->files_[2].streamCount_, 1);
}

TEST(Utf16Names, ConvertsToUtf8AndRefusesLoneSurrogates) {
  const std::vector<uint16_t> text = toUtf16("t\xC3\xABst_\xD1\x84\xF0\x9F\x8E\xB5.mp4");  // tëst_ф🎵.mp4
  const auto back = utf16ToUtf8(text.data());
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back.get(), "t\xC3\xABst_\xD1\x84\xF0\x9F\x8E\xB5.mp4");
  const uint16_t high[] = {'a', 0xD83C, 0};
  const uint16_t low[] = {0xDFB5, 'a', 0};
  const uint16_t swapped[] = {0xDFB5, 0xD83C, 0};
  EXPECT_EQ(utf16ToUtf8(high), nullptr);
  EXPECT_EQ(utf16ToUtf8(low), nullptr);
  EXPECT_EQ(utf16ToUtf8(swapped), nullptr);
}

}  // namespace
}  // namespace mp4demux::test
