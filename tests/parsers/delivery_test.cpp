// End to end through the C interface: every stream of the committed files pushed to the end must
// arrive byte for byte as the references made with ffmpeg (or as the samples at the offsets
// ffprobe lists), at the default buffer of 2 MiB, at 65536 bytes and at the smallest useful
// buffer of one window (16384 bytes, smaller than every file, so refills cut through samples);
// one parser per stream and one parser for all streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parser_fixture.h"

namespace mp4demux::test {
namespace {

enum class Reference {
  kRawSamples,  // the samples at ffprobe's offsets, back to back
  kFile,        // a reference file made by ffmpeg, compared byte for byte
  kAnnexBUnits, // an Annex B reference, compared NAL unit by NAL unit (start code lengths differ)
  kConfigAtSync, // raw samples with ffprobe's extradata (the decoder configuration) before each
                 // sync sample, as MPEG-4 Visual is delivered
};

std::vector<uint8_t> samplesWithConfigAtSync(const char* file, int stream) {
  const std::vector<uint8_t> bytes = readFile(dataPath(file));
  const FfprobeStreams streams = readStreams(file);
  if (static_cast<size_t>(stream) >= streams.streams.size()) return {};
  const std::vector<uint8_t>& config = streams.streams[stream].extradata;
  std::vector<uint8_t> out;
  for (const FfprobePacket& p : packetsOfStream(readPackets(file), stream)) {
    if (!p.pos || *p.pos + p.size > bytes.size()) return {};
    if (p.keyframe) out.insert(out.end(), config.begin(), config.end());
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(*p.pos),
               bytes.begin() + static_cast<std::ptrdiff_t>(*p.pos + p.size));
  }
  return out;
}

struct DeliveryCase {
  const char* file;
  int stream;
  ParserOptions options;
  Reference reference;
  const char* referenceFile;
};

ParserOptions withAvc() {
  ParserOptions o;
  o.avcStartCodes = true;
  return o;
}
ParserOptions withAdts() {
  ParserOptions o;
  o.adts = true;
  return o;
}
ParserOptions withAmr() {
  ParserOptions o;
  o.amrHeader = true;
  return o;
}

const DeliveryCase kCases[] = {
    {"h264_aac.mp4", 0, {}, Reference::kRawSamples, nullptr},
    {"h264_aac.mp4", 1, {}, Reference::kRawSamples, nullptr},
    // ffmpeg's h264_mp4toannexb: parameter sets before every IDR picture, as the library does.
    {"h264_aac.mp4", 0, withAvc(), Reference::kAnnexBUnits, "h264_aac.annexb.h264"},
    // ffmpeg's ADTS muxer: 7-byte headers without CRC.
    {"h264_aac.mp4", 1, withAdts(), Reference::kFile, "h264_aac.adts.aac"},
    {"aac_only.m4a", 0, withAdts(), Reference::kFile, "aac_only.adts.aac"},
    {"pcm_twos.mov", 1, {}, Reference::kFile, "pcm_twos.s16be"},
    {"mpeg4.mp4", 0, {}, Reference::kConfigAtSync, nullptr},
    {"amr_nb.3gp", 0, withAmr(), Reference::kFile, "amr_nb.amr"},
    {"amr_wb.3gp", 0, withAmr(), Reference::kFile, "amr_wb.amr"},
    {"mp3.mp4", 0, {}, Reference::kRawSamples, nullptr},
    {"h264_moovlast.mp4", 0, {}, Reference::kRawSamples, nullptr},
    {"h263.3gp", 0, {}, Reference::kRawSamples, nullptr},
    {"mjpeg2000.mov", 0, {}, Reference::kRawSamples, nullptr},
};

class DeliveryTest : public OpenFileTest,
                     public ::testing::WithParamInterface<std::tuple<DeliveryCase, uint32_t>> {};

void expectMatchesReference(const DeliveryCase& c, const std::vector<uint8_t>& got) {
  switch (c.reference) {
    case Reference::kRawSamples: {
      const std::vector<uint8_t> want = rawSamples(c.file, c.stream);
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
      break;
    }
    case Reference::kConfigAtSync: {
      const std::vector<uint8_t> want = samplesWithConfigAtSync(c.file, c.stream);
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
      break;
    }
    case Reference::kFile: {
      const std::vector<uint8_t> want = readFile(dataPath(c.referenceFile));
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
      break;
    }
    case Reference::kAnnexBUnits: {
      const std::vector<uint8_t> want = readFile(dataPath(c.referenceFile));
      const auto wantUnits = annexBUnits(want);
      const auto gotUnits = annexBUnits(got);
      ASSERT_FALSE(wantUnits.empty());
      EXPECT_EQ(gotUnits.size(), wantUnits.size());
      EXPECT_TRUE(gotUnits == wantUnits);
      break;
    }
  }
}

TEST_P(DeliveryTest, StreamArrivesAsTheReference) {
  const auto& [c, bufferSize] = GetParam();
  openFile(c.file);
  ParserOptions o = c.options;
  o.bufferSize = bufferSize;
  const int parser = newParser(o);
  ASSERT_GT(parser, 0) << ::testing::PrintToString(errors());
  CaptureBufstream bs;
  ASSERT_EQ(addStream(parser, c.stream, bs), 0);
  EXPECT_EQ(pushToEnd(parser), 0);
  EXPECT_EQ(mp4DemuxPush(instance_, parser), 0);  // stays at the end
  EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
  expectMatchesReference(c, bs.bytes);

  // One description per copy, each telling the length of its piece.
  ASSERT_EQ(bs.units.size(), bs.copyCalls);
  uint64_t total = 0;
  for (size_t i = 0; i < bs.units.size(); ++i) {
    EXPECT_EQ(bs.infoIds[i], MP4DMUX_UNIT_INFO_ID);
    EXPECT_EQ(bs.infoSizes[i], sizeof(unit_info_struct));
    const unit_info_struct u = bs.units[i];
    const uint8_t* data = u.data;
    const uint64_t windowPos = u.window_pos, chunkPos = u.chunk_pos;
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(windowPos, chunkPos);
    total += bs.units[i].length;
  }
  EXPECT_EQ(total, bs.bytes.size());
  mp4DemuxFreeParser(instance_, parser);
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<DeliveryCase, uint32_t>>& info) {
  const auto& [c, size] = info.param;
  std::string name = c.file;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name + "_s" + std::to_string(c.stream) + "_" + std::to_string(info.index) + "_b" +
         std::to_string(size);
}

INSTANTIATE_TEST_SUITE_P(Files, DeliveryTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(0u, 65536u, 16384u)),
                         caseName);

// One parser with every stream gives each stream the same bytes as a parser of its own.
TEST_F(OpenFileTest, OneParserForAllStreamsDeliversEachAsAlone) {
  openFile("h264_aac.mp4");
  ASSERT_EQ(fileInfo_.num_streams, 2);
  const int all = newParser();
  const int video = newParser();
  const int audio = newParser();
  ASSERT_EQ(all, 1);
  ASSERT_EQ(video, 2);
  ASSERT_EQ(audio, 3);
  CaptureBufstream allVideo, allAudio, onlyVideo, onlyAudio;
  ASSERT_EQ(addStream(all, 0, allVideo), 0);
  ASSERT_EQ(addStream(all, 1, allAudio), 0);
  ASSERT_EQ(addStream(video, 0, onlyVideo), 0);
  ASSERT_EQ(addStream(audio, 1, onlyAudio), 0);
  EXPECT_EQ(pushToEnd(all), 0);
  EXPECT_EQ(pushToEnd(video), 0);
  EXPECT_EQ(pushToEnd(audio), 0);
  EXPECT_TRUE(allVideo.bytes == rawSamples("h264_aac.mp4", 0));
  EXPECT_TRUE(allAudio.bytes == rawSamples("h264_aac.mp4", 1));
  EXPECT_TRUE(allVideo.bytes == onlyVideo.bytes);
  EXPECT_TRUE(allAudio.bytes == onlyAudio.bytes);
  ASSERT_EQ(allVideo.units.size(), onlyVideo.units.size());
  for (size_t i = 0; i < allVideo.units.size(); ++i)
    EXPECT_EQ(int64_t{allVideo.units[i].pts}, int64_t{onlyVideo.units[i].pts}) << i;
}

}  // namespace
}  // namespace mp4demux::test
