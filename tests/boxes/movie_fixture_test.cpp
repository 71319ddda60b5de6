// The box tree of every real fixture, read the way the movie reader does (top-level headers,
// 'moov' as a MovieBox, everything else passed over), against ffprobe's stream listing: one
// track per stream in file order, the handler type of its codec_type, the media timescale of its
// time_base and the sample size table's count of its nb_frames.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "boxes/container_boxes.h"
#include "boxes/header_boxes.h"
#include "boxes/sample_description.h"
#include "boxes/sample_table_boxes.h"
#include "io/fourcc.h"

namespace mp4demux {
namespace {

std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// key=value lines of each [STREAM] section.
std::vector<std::map<std::string, std::string>> readStreams(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::map<std::string, std::string>> streams;
  std::string line;
  while (std::getline(f, line)) {
    if (line == "[STREAM]") {
      streams.emplace_back();
    } else if (const auto eq = line.find('='); eq != std::string::npos && !streams.empty()) {
      streams.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return streams;
}

TEST(MovieFixtureTest, BoxTreeAgreesWithFfprobe) {
  const char* const kFixtures[] = {"aac_only.m4a",      "amr_nb.3gp",    "amr_wb.3gp",    "h263.3gp",
                                   "h264_30000.mov",    "h264_90k.mp4",  "h264_aac.mp4",  "h264_moovlast.mp4",
                                   "mjpeg2000.mov",     "mp3.mp4",       "mp3_22k.mp4",   "mpeg2.mp4",
                                   "mpeg4.mp4",         "pcm_twos.mov"};
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    const std::string base = std::string(MD_TEST_DATA_DIR) + "/" + name;
    const std::vector<uint8_t> file = readAll(base);
    const auto streams = readStreams(base + ".streams.txt");
    ASSERT_FALSE(file.empty());
    ASSERT_FALSE(streams.empty());

    ByteStream s;
    ASSERT_EQ(s.openMemory(file.data(), file.size()), Result::kOk);
    std::unique_ptr<MovieBox> movie;
    while (s.bytesLeft() > 0) {
      BoxHeader h;
      ASSERT_EQ(h.read(s), Result::kOk);
      if (h.type == fourcc("moov")) {
        movie = std::make_unique<MovieBox>(h);
        ASSERT_EQ(movie->read(s), Result::kOk);
      } else {
        SkippedBox skipped(h);
        ASSERT_EQ(skipped.read(s), Result::kOk);
      }
    }
    ASSERT_NE(movie, nullptr);
    ASSERT_NE(movie->header(), nullptr);
    ASSERT_EQ(movie->tracks().size(), streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
      SCOPED_TRACE(i);
      const MediaBox* media = movie->tracks()[i]->media();
      ASSERT_NE(media, nullptr);
      const uint32_t handler = streams[i].at("codec_type") == "video" ? fourcc("vide") : fourcc("soun");
      EXPECT_EQ(media->handler()->handlerType(), handler);
      EXPECT_EQ("1/" + std::to_string(media->mediaHeader()->timescale()), streams[i].at("time_base"));
      const SampleTableBox* table = media->mediaInformation()->sampleTable();
      ASSERT_NE(table, nullptr);
      EXPECT_EQ(std::to_string(table->sampleSize()->sampleCount()), streams[i].at("nb_frames"));
      ASSERT_NE(table->chunkOffset(), nullptr);
      ASSERT_NE(table->sampleToChunk(), nullptr);
      EXPECT_FALSE(table->sampleToChunk()->runs().empty());
      EXPECT_EQ(table->sampleToChunk()->runs()[0].firstSample, 1u);
      // The sample entries were parsed with the kind of the media header.
      EXPECT_EQ(table->sampleDescription()->mediaKind(), handler);
    }
  }
}

}  // namespace
}  // namespace mp4demux
