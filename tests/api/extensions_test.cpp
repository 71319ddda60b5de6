// The extensions switch: with it off every file reads as without it (the detail fields stay 0 and
// the deliveries are the same); with MP4DMUX_EXT_TRACKS tracks of other codecs are skipped with a
// reason, refusals say why, initialisation segments open, and the stream and unit details agree
// with ffprobe.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mp4demux.h"
#include "support/opened_file.h"
#include "support/test_data.h"
#include "support/test_host.h"

namespace mp4demux::test {
namespace {

// The detail fields of a stream record as bytes (everything the switch adds).
std::vector<uint8_t> streamDetails(const stream_info_struct& s) {
  const auto* p = reinterpret_cast<const uint8_t*>(&s);
  std::vector<uint8_t> out(p + offsetof(stream_info_struct, codec_fourcc), p + offsetof(stream_info_struct, bits_per_sample));
  out.insert(out.end(), p + offsetof(stream_info_struct, timescale), p + sizeof s);
  return out;
}

std::vector<uint8_t> unitDetails(const unit_info_struct& u) {
  const auto* p = reinterpret_cast<const uint8_t*>(&u);
  return std::vector<uint8_t>(p + offsetof(unit_info_struct, sample_number),
                              p + offsetof(unit_info_struct, end_of_stream));
}

const char* const kCoreFiles[] = {
    "h264_aac.mp4",  "h264_90k.mp4", "h264_30000.mov", "h264_moovlast.mp4", "mpeg4.mp4",  "mpeg2.mp4",
    "mpeg1.mp4",     "h263.3gp",     "mjpeg2000.mov",  "jpeg2000_mp4v.mp4", "mp3.mp4",    "mp3_22k.mp4",
    "aac_only.m4a",  "pcm_twos.mov", "amr_nb.3gp",     "amr_wb.3gp",
};

// With the switch at 0 nothing of the details appears; turning it on changes no delivered byte and
// no field of the core records, so a host written for the core format sees the same with it off.
TEST(Extensions, OffChangesNothingAndOnOnlyAddsDetails) {
  for (const char* name : kCoreFiles) {
    SCOPED_TRACE(name);
    OpenedFile off(dataPath(name), 0);
    OpenedFile on(dataPath(name), MP4DMUX_EXT_ALL);
    ASSERT_EQ(off.opened, 0);
    ASSERT_EQ(on.opened, 0);
    EXPECT_EQ(std::memcmp(&off.file, &on.file, sizeof off.file), 0);
    ASSERT_EQ(off.streams.size(), on.streams.size());
    for (size_t i = 0; i < off.streams.size(); ++i) {
      const stream_info_struct& a = off.streams[i];
      const stream_info_struct& b = on.streams[i];
      EXPECT_EQ(streamDetails(a), std::vector<uint8_t>(streamDetails(a).size(), 0)) << i;
      EXPECT_EQ(value(a.stream_type), value(b.stream_type));
      EXPECT_EQ(value(a.track_id), value(b.track_id));
      EXPECT_EQ(value(a.frame_period), value(b.frame_period));
      EXPECT_EQ(value(a.sample_count), value(b.sample_count));
      EXPECT_EQ(value(a.duration), value(b.duration));
      if (a.stream_type == MP4DMUX_STREAM_PCM) {
        EXPECT_EQ(value(a.sample_rate), value(b.sample_rate));
        EXPECT_EQ(value(a.channels), value(b.channels));
        EXPECT_EQ(value(a.bits_per_sample), value(b.bits_per_sample));
      } else {
        EXPECT_EQ(value(a.sample_rate), 0u);
      }
      EXPECT_NE(value(b.codec_fourcc), 0u);
      EXPECT_NE(value(b.timescale), 0u);
    }
    off.pushAll(true);
    on.pushAll(true);
    EXPECT_TRUE(off.host.warnings().empty());
    for (size_t i = 0; i < off.captures.size(); ++i) {
      SCOPED_TRACE(i);
      const CaptureBufstream& a = *off.captures[i];
      const CaptureBufstream& b = *on.captures[i];
      EXPECT_TRUE(a.bytes == b.bytes);
      ASSERT_EQ(a.units.size(), b.units.size());
      for (size_t k = 0; k < a.units.size(); ++k) {
        unit_info_struct x = a.units[k];
        unit_info_struct y = b.units[k];
        EXPECT_EQ(unitDetails(x), std::vector<uint8_t>(unitDetails(x).size(), 0)) << k;
        std::memset(&y.sample_number, 0, unitDetails(y).size());
        ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0) << k;
      }
    }
  }
}

int64_t ticks(int64_t units, int64_t timescale) { return units * 27000000 / timescale; }

// ffprobe names H.264 and AAC profiles; the record carries profile_idc and the object type.
uint8_t profileNumber(const std::string& codec, const std::string& name) {
  static const std::map<std::string, uint8_t> kH264 = {
      {"Baseline", 66}, {"Constrained Baseline", 66}, {"Main", 77}, {"Extended", 88}, {"High", 100},
      {"High 10", 110}, {"High 4:2:2", 122}, {"High 4:4:4 Predictive", 244}};
  static const std::map<std::string, uint8_t> kAac = {{"Main", 1}, {"LC", 2}, {"SSR", 3}, {"LTP", 4}, {"HE-AAC", 5}};
  const auto& table = codec == "h264" ? kH264 : kAac;
  const auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

// ffprobe gives the bibliographic ISO 639-2 codes where they differ; the record the terminology ones.
std::string terminologyCode(const std::string& code) {
  static const std::map<std::string, std::string> kBtoT = {
      {"ger", "deu"}, {"fre", "fra"}, {"dut", "nld"}, {"gre", "ell"}, {"ice", "isl"}, {"chi", "zho"}, {"cze", "ces"}};
  const auto it = kBtoT.find(code);
  return it == kBtoT.end() ? code : it->second;
}

// The first packet's presentation time with edits applied ("<file>.packets-edits.csv", written
// next to the ext/ files where edits change ffprobe's listing), less the library's own time of it:
// what the edit list puts before the first sample, in the stream's time base.
std::optional<int64_t> editStart(const std::string& name, int stream) {
  std::ifstream in(dataPath(name.c_str()) + ".packets-edits.csv");
  if (!in) return name.rfind("ext/", 0) == 0 ? std::optional<int64_t>(0) : std::nullopt;
  std::optional<int64_t> shown;
  std::string line;
  while (!shown && std::getline(in, line)) {
    int index = 0;
    long long pts = 0;
    if (std::sscanf(line.c_str(), "%d,%lld", &index, &pts) == 2 && index == stream) shown = pts;
  }
  const std::vector<FfprobePacket> media = packetsOfStream(readPackets(name.c_str()), stream);
  if (!shown || media.empty()) return std::nullopt;
  int64_t first = *media[0].pts;
  for (const FfprobePacket& p : media) first = std::min(first, *p.pts);
  return *shown - (*media[0].pts - first);
}

// Files whose every stream the core format reads, and one whose second track it does not.
const char* const kDetailFiles[] = {
    "h264_aac.mp4",         "ext/lang.mp4",     "ext/lang.mov", "ext/edit_aac.m4a", "ext/edit_bframes.mp4",
    "ext/edit_empty.mp4",   "ext/sar.mp4",      "pcm_twos.mov", "amr_wb.3gp",       "mpeg4.mp4",
    "ext/h264_opus.mp4",
};

TEST(Extensions, StreamDetailsAgreeWithFfprobe) {
  for (const char* name : kDetailFiles) {
    SCOPED_TRACE(name);
    OpenedFile f(dataPath(name), MP4DMUX_EXT_TRACKS);
    ASSERT_EQ(f.opened, 0) << ::testing::PrintToString(f.host.errors());
    const FfprobeStreams probe = readStreams(name);
    for (const stream_info_struct& s : f.streams) {
      SCOPED_TRACE(s.track_id);
      const FfprobeStream* p = nullptr;
      for (const FfprobeStream& c : probe.streams)
        if (std::stoul(c.field("id"), nullptr, 16) == s.track_id) p = &c;
      ASSERT_NE(p, nullptr);
      const uint32_t fourcc = static_cast<uint32_t>(p->codecTagString[0]) << 24 |
                              static_cast<uint32_t>(p->codecTagString[1]) << 16 |
                              static_cast<uint32_t>(p->codecTagString[2]) << 8 | static_cast<uint32_t>(p->codecTagString[3]);
      EXPECT_EQ(value(s.codec_fourcc), fourcc);
      EXPECT_EQ(value(s.timescale), static_cast<uint32_t>(p->timeBase.den));
      const std::string language = p->field("TAG:language").empty() ? "und" : terminologyCode(p->field("TAG:language"));
      EXPECT_EQ(std::string(s.language), language);
      // ffmpeg keeps the stored record as its extradata for these; others it rewrites (Opus, FLAC).
      const std::string c = p->codecName;
      if (c == "h264" || c == "aac" || c == "hevc" || c == "av1" || c == "mpeg4") {
        EXPECT_EQ(value(s.config_size), p->extradata.size());
      }
      EXPECT_EQ(value(s.detail_flags) & MP4DMUX_DETAIL_TRACK_ENABLED, MP4DMUX_DETAIL_TRACK_ENABLED);
      if (p->codecType == "video") {
        EXPECT_EQ(value(s.width), p->width);
        EXPECT_EQ(value(s.height), p->height);
      } else {
        EXPECT_EQ(value(s.sample_rate), static_cast<uint32_t>(p->sampleRate));
        EXPECT_EQ(value(s.channels), p->channels);
      }
      if (p->codecName == "h264" || p->codecName == "aac") {
        EXPECT_EQ(value(s.profile), profileNumber(p->codecName, p->field("profile")));
      }
      if (p->codecName == "h264") {
        EXPECT_EQ(std::to_string(s.level), p->field("level"));
      }
      // ffmpeg's stream bit rate: the stream's bytes x 8 over its duration, in whole bit/s.
      const std::string bitRate = p->field("bit_rate");
      if (!bitRate.empty() && bitRate != "N/A") {
        EXPECT_NEAR(value(s.avg_bitrate), std::stod(bitRate), 1.0);
      }
      // ffprobe applies edits in the media time base; the record is exact in 27 MHz ticks.
      const std::optional<int64_t> start = editStart(name, p->index);
      const int64_t tick = 27000000 / p->timeBase.den + 1;
      if (start) {
        EXPECT_NEAR(static_cast<double>(value(s.presentation_start)), static_cast<double>(ticks(*start, p->timeBase.den)),
                    static_cast<double>(tick));
      }
    }
  }
}

// Every unit's details against ffprobe's packet list: the sample it belongs to, its position,
// decode time, duration and key flag; pieces of one sample marked first and last.
TEST(Extensions, UnitDetailsAgreeWithFfprobe) {
  for (const char* name : {"h264_aac.mp4", "ext/edit_bframes.mp4", "pcm_twos.mov", "amr_nb.3gp"}) {
    SCOPED_TRACE(name);
    OpenedFile f(dataPath(name), MP4DMUX_EXT_TRACKS);
    ASSERT_EQ(f.opened, 0);
    f.pushAll();
    const FfprobeStreams probe = readStreams(name);
    const std::vector<FfprobePacket> packets = readPackets(name);
    for (size_t i = 0; i < f.captures.size(); ++i) {
      SCOPED_TRACE(i);
      const std::vector<FfprobePacket> want = packetsOfStream(packets, static_cast<int>(i));
      const int64_t tb = probe.streams[i].timeBase.den;
      const bool pcm = f.streams[i].stream_type == MP4DMUX_STREAM_PCM;
      size_t sample = 0;
      uint64_t bytes = 0;
      for (const unit_info_struct& u : f.captures[i]->units) {
        if (u.unit_flags & MP4DMUX_UNIT_INSERTED) {
          EXPECT_EQ(value(u.sample_number), UINT64_MAX);
          continue;
        }
        if (u.unit_flags & MP4DMUX_UNIT_FIRST) {
          ASSERT_LT(sample, want.size());
          EXPECT_EQ(bytes, 0u);
          EXPECT_EQ(value(u.sample_pos), *want[sample].pos);
          EXPECT_EQ(value(u.dts), ticks(*want[sample].dts, tb));
          EXPECT_EQ(value(u.sample_duration), static_cast<uint32_t>(ticks(*want[sample].duration, tb)));
          // PCM chunks are never sync; ffprobe marks every audio packet a key frame.
          if (!pcm) {
            EXPECT_EQ((u.unit_flags & MP4DMUX_UNIT_SYNC) != 0, want[sample].keyframe) << sample;
          }
        }
        EXPECT_EQ(value(u.sample_number), sample);
        bytes += u.length;
        if (u.unit_flags & MP4DMUX_UNIT_LAST) {
          EXPECT_EQ(bytes, want[sample].size) << sample;
          bytes = 0;
          ++sample;
        }
      }
      EXPECT_EQ(sample, want.size());
    }
  }
}

// Refusals say why (through wrn_printf_ex) before the message every refusal ends with; with the
// switch off only that message comes.
TEST(Extensions, RefusalsAndSkipsSayWhy) {
  const std::string dir = ::testing::TempDir();
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f != nullptr) {
      if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    return path;
  };
  const std::vector<uint8_t> moovLast = readFile(dataPath("h264_moovlast.mp4"));
  const std::vector<uint8_t> moovFirst = readFile(dataPath("h264_aac.mp4"));  // 'moov' at 32
  const std::string text = "this is not an MP4 file, only a few words of text\n";
  struct Case {
    const char* name;
    std::string path;
    uint8_t extensions;
    bool opens;
    std::vector<std::string> warnings;
  } const cases[] = {
      {"empty", write("empty.mp4", {}), MP4DMUX_EXT_TRACKS, false, {"the file is empty"}},
      {"text", write("text.mp4", std::vector<uint8_t>(text.begin(), text.end())), MP4DMUX_EXT_TRACKS, false,
       {"no 'moov' box (not an MP4 file, or cut before its movie box)"}},
      {"cut before its movie box", write("cut.mp4", std::vector<uint8_t>(moovLast.begin(), moovLast.begin() + 4000)),
       MP4DMUX_EXT_TRACKS, false, {"no 'moov' box (not an MP4 file, or cut before its movie box)"}},
      {"a track of another codec", dataPath("ext/h264_ima4.mov"), MP4DMUX_EXT_TRACKS, true,
       {"track 2 skipped: codec 'ima4' not supported"}},
      {"a known entry with an object type of another codec", dataPath("ext/h264_vorbis.mp4"), MP4DMUX_EXT_TRACKS, true,
       {"track 2 skipped: codec 'mp4a' (object type 0xDD) not supported"}},
      {"only tracks of other codecs", dataPath("ext/ima4_only.mov"), MP4DMUX_EXT_TRACKS, false,
       {"track 1 skipped: codec 'ima4' not supported", "no track of the file can be read"}},
      {"fragmented", dataPath("frag/frag_keyframe.mp4"), MP4DMUX_EXT_TRACKS, false,
       {"fragmented file ('moof'): needs MP4DMUX_EXT_FRAGMENTS"}},
      {"encrypted", dataPath("ext/h264_aac_cenc.mp4"), MP4DMUX_EXT_TRACKS, false,
       {"track 1 is encrypted ('encv', scheme 'cenc'): skipped", "track 2 is encrypted ('enca', scheme 'cenc'): skipped",
        "no track of the file can be read"}},
      {"cut inside its movie box", write("cutmoov.mp4", std::vector<uint8_t>(moovFirst.begin(), moovFirst.begin() + 2000)),
       MP4DMUX_EXT_TRACKS, false, {"a top-level box runs past the end of the file at offset 32"}},
      {"switch off", dataPath("ext/h264_ima4.mov"), 0, false, {}},
      {"switch off, empty", write("empty.mp4", {}), 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedFile f(c.path, c.extensions);
    EXPECT_EQ(f.opened == 0, c.opens);
    EXPECT_EQ(f.host.warnings(), c.warnings);
    if (!c.opens) {
      EXPECT_EQ(f.host.errors(), std::vector<std::string>{"Unknown file type"});
    }
  }
}

TEST(Extensions, InitialisationSegmentOpensWithoutSamples) {
  OpenedFile f(dataPath("ext/init_only.mp4"), MP4DMUX_EXT_TRACKS);
  ASSERT_EQ(f.opened, 0) << ::testing::PrintToString(f.host.warnings());
  const FfprobeStreams probe = readStreams("ext/init_only.mp4");
  ASSERT_EQ(f.streams.size(), probe.streams.size());
  for (size_t i = 0; i < f.streams.size(); ++i) {
    EXPECT_EQ(value(f.streams[i].sample_count), 0u);
    EXPECT_EQ(value(f.streams[i].config_size), probe.streams[i].extradata.size());
  }
  mp4dmux_parser_settings ps{};
  const int parser = mp4DemuxNewParser(f.inst, &ps);
  CaptureBufstream bs;
  ASSERT_EQ(addCapture(f.inst, parser, 0, bs), 0);
  EXPECT_EQ(mp4DemuxPush(f.inst, parser), 0);  // nothing to read
  EXPECT_TRUE(bs.bytes.empty());
  // Without the switch such a file is refused, as the core format does.
  OpenedFile off(dataPath("ext/init_only.mp4"), 0);
  EXPECT_EQ(off.opened, 1);
}

// The decoder configuration as the file stores it: ffprobe's extradata (the 'avcC' record, the
// AudioSpecificConfig), with the switch off too.
TEST(Extensions, StreamConfigIsTheStoredRecord) {
  for (uint8_t extensions : {uint8_t{0}, uint8_t{MP4DMUX_EXT_ALL}}) {
    OpenedFile f(dataPath("h264_aac.mp4"), extensions);
    ASSERT_EQ(f.opened, 0);
    const FfprobeStreams probe = readStreams("h264_aac.mp4");
    for (int32_t i = 0; i < 2; ++i) {
      const std::vector<uint8_t>& want = probe.streams[i].extradata;
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(mp4DemuxGetStreamConfig(f.inst, i, nullptr, 0), static_cast<int32_t>(want.size()));
      std::vector<uint8_t> small(want.size() - 1, 0xEE);
      EXPECT_EQ(mp4DemuxGetStreamConfig(f.inst, i, small.data(), static_cast<uint32_t>(small.size())),
                static_cast<int32_t>(want.size()));
      EXPECT_EQ(small, std::vector<uint8_t>(want.size() - 1, 0xEE));  // nothing copied
      std::vector<uint8_t> got(want.size() + 4, 0xEE);
      EXPECT_EQ(mp4DemuxGetStreamConfig(f.inst, i, got.data(), static_cast<uint32_t>(got.size())),
                static_cast<int32_t>(want.size()));
      EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + static_cast<long>(want.size())), want);
    }
    EXPECT_TRUE(f.host.errors().empty());
    EXPECT_EQ(mp4DemuxGetStreamConfig(f.inst, 2, nullptr, 0), -1);
    EXPECT_EQ(mp4DemuxGetStreamConfig(f.inst, -1, nullptr, 0), -1);
    EXPECT_EQ(f.host.errors().size(), 2u);
    mp4DemuxClose(f.inst);
    EXPECT_EQ(mp4DemuxGetStreamConfig(f.inst, 0, nullptr, 0), -1);
    EXPECT_EQ(f.host.errors().back(), "A file is not open");
  }
  EXPECT_EQ(mp4DemuxGetStreamConfig(nullptr, 0, nullptr, 0), -1);
}

}  // namespace
}  // namespace mp4demux::test
