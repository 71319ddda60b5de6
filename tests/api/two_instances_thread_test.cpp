// Two instances opening different files on two threads at the same time share nothing: each gets
// the catalogue of its own file (against ffprobe's listing), open after open. Run under
// ThreadSanitizer by scripts/test.sh (configuration tsan), which also reports any unsynchronised
// access to state the two would share.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "mp4demux.h"
#include "support/test_data.h"
#include "support/test_host.h"

namespace mp4demux::test {
namespace {

struct FileCase {
  const char* file;
  std::vector<int32_t> streamTypes;  // in track order, as the catalogue test pins them
};

// What one thread saw: the first difference from the expected catalogue, if any.
struct Outcome {
  int opens = 0;
  std::string firstProblem;
};

struct Expected {
  int32_t streams = 0;
  std::vector<int32_t> types;
  std::vector<uint32_t> trackIds;
  std::vector<uint64_t> sampleCounts;
};

Expected expectedFromFfprobe(const FileCase& c) {
  Expected e;
  const FfprobeStreams probe = readStreams(c.file);
  e.streams = static_cast<int32_t>(probe.streams.size());
  e.types = c.streamTypes;
  for (const FfprobeStream& s : probe.streams) {
    e.trackIds.push_back(static_cast<uint32_t>(std::stoul(s.field("id"), nullptr, 16)));
    e.sampleCounts.push_back(static_cast<uint64_t>(s.nbFrames.value_or(-1)));
  }
  return e;
}

// Opens `path` `rounds` times on a new instance each time and compares every catalogue with
// `expected`, and with the first one byte for byte.
void openRepeatedly(const std::string& path, const Expected& expected, int rounds, std::latch& start,
                    Outcome& out) {
  const mp4dmux_settings settings = fileModeSettings();
  std::vector<uint8_t> first;
  start.arrive_and_wait();
  for (int round = 0; round < rounds && out.firstProblem.empty(); ++round) {
    mp4dmux_instance* inst = mp4DemuxNew(nullptr, nullptr, &settings);
    if (inst == nullptr) {
      out.firstProblem = "no instance";
      break;
    }
    std::vector<uint8_t> records;
    auto problem = [&](const std::string& what) {
      out.firstProblem = path + ", open " + std::to_string(round) + ": " + what;
    };
    file_info_struct info{};
    if (mp4DemuxOpen(inst, nullptr, path.c_str()) != 0) {
      problem("open failed");
    } else if (mp4DemuxGetFileInfo(inst, &info) != 0 || value(info.num_streams) != expected.streams) {
      problem("file info");
    } else {
      for (int32_t i = 0; i < expected.streams; ++i) {
        stream_info_struct s{};
        if (mp4DemuxGetStreamInfo(inst, &s, i) != 0) {
          problem("stream info " + std::to_string(i));
          break;
        }
        const auto n = static_cast<size_t>(i);
        if (value(s.stream_type) != expected.types[n] || value(s.track_id) != expected.trackIds[n] ||
            value(s.sample_count) != expected.sampleCounts[n]) {
          problem("stream " + std::to_string(i) + " differs from ffprobe");
          break;
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(&s);
        records.insert(records.end(), bytes, bytes + sizeof s);
      }
      const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
      records.insert(records.end(), bytes, bytes + sizeof info);
    }
    mp4DemuxFree(inst);
    if (!out.firstProblem.empty()) break;
    if (round == 0) {
      first = records;
    } else if (records != first) {
      problem("catalogue differs from the first open");
      break;
    }
    ++out.opens;
  }
}

TEST(TwoInstancesOnTwoThreads, EachOpensItsOwnFileUndisturbed) {
  // An AVC file (its 'avcC' read with the open's box options) and a file of MPEG-4 Visual and PCM.
  const FileCase a{"h264_aac.mp4", {3, 33}};
  const FileCase b{"pcm_twos.mov", {1, 36}};
  const Expected expectedA = expectedFromFfprobe(a);
  const Expected expectedB = expectedFromFfprobe(b);
  ASSERT_EQ(expectedA.streams, 2);
  ASSERT_EQ(expectedB.streams, 2);
  const std::string pathA = dataPath(a.file);
  const std::string pathB = dataPath(b.file);

  constexpr int kRounds = 40;
  Outcome outA;
  Outcome outB;
  std::latch start(2);
  std::thread ta(openRepeatedly, std::cref(pathA), std::cref(expectedA), kRounds, std::ref(start), std::ref(outA));
  std::thread tb(openRepeatedly, std::cref(pathB), std::cref(expectedB), kRounds, std::ref(start), std::ref(outB));
  ta.join();
  tb.join();
  EXPECT_EQ(outA.firstProblem, "");
  EXPECT_EQ(outB.firstProblem, "");
  EXPECT_EQ(outA.opens, kRounds);
  EXPECT_EQ(outB.opens, kRounds);
}

}  // namespace
}  // namespace mp4demux::test
