// extract on the codecs of today's files: HEVC in Annex B form, AV1 as an OBU stream, FLAC as a
// FLAC file, AC-3 and E-AC-3 frames as they are, each against the stream ffmpeg writes from the
// same file; the samples as stored with --raw on every file of tests/data/ext; the suffixes; and
// AAC that ADTS cannot carry (xHE-AAC and every object type above 4), refused with the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/tool_run.h"
#include "support/box_writer.h"
#include "support/test_data.h"

namespace {

using mp4demux::test::annexBUnits;
using mp4demux::test::BoxWriter;
using mp4demux::test::dataPath;
using mp4demux::test::FfprobePacket;
using mp4demux::test::packetsOfStream;
using mp4demux::test::readFile;
using mp4demux::test::readPackets;
using mp4demux::test::readStreams;
using namespace mp4demux::test::cli;

std::vector<uint8_t> extracted(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"extract"};
  all.insert(all.end(), args.begin(), args.end());
  all.insert(all.end(), {"-o", "-"});
  const ToolRun r = tool(all);
  EXPECT_EQ(r.status, 0) << r.err;
  return bytesOf(r.out);
}

// ffmpeg's hevc_mp4toannexb output: the VPS, SPS and PPS of 'hvcC' before every sync sample (IDR
// and CRA), the in-band ones of 'hev1' kept after them. Start code lengths may differ: units compare.
TEST(CliExtractCodecs, HevcIsAnnexBWithItsParameterSets) {
  for (const char* name : {"hevc_hvc1", "hevc_hev1"}) {
    SCOPED_TRACE(name);
    const std::string file = dataPath((std::string("ext/") + name + ".mp4").c_str());
    const std::vector<uint8_t> out = extracted({file, "-s", "0"});
    const auto units = annexBUnits(out);
    const auto reference = annexBUnits(readFile(dataPath((std::string("ext/") + name + ".hevc").c_str())));
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(units.size(), reference.size());
    EXPECT_TRUE(units == reference);
    // The option that names the form gives the same bytes.
    EXPECT_EQ(extracted({file, "-s", "0", "--annexb"}), out);
  }
}

// The frames of AC-3 and E-AC-3 stand alone: the samples, one after the other, are what ffmpeg's
// ac3 and eac3 muxers write.
TEST(CliExtractCodecs, Ac3AndEac3AreTheirFrames) {
  EXPECT_EQ(extracted({dataPath("ext/h264_ac3.mp4"), "-s", "1"}), readFile(dataPath("ext/h264_ac3.ac3")));
  EXPECT_EQ(extracted({dataPath("ext/eac3.mp4"), "-s", "0"}), readFile(dataPath("ext/eac3.eac3")));
}

// A FLAC file's metadata blocks (each METADATA_BLOCK_HEADER: a last-block flag
// and 7-bit type, 24-bit length) and the bytes after the last one (the frames).
struct FlacFile {
  std::vector<std::vector<uint8_t>> blocks;  // each with its 4-byte header
  std::vector<uint8_t> frames;
};

FlacFile splitFlac(const std::vector<uint8_t>& f) {
  FlacFile out;
  EXPECT_GE(f.size(), 4u);
  if (f.size() < 4 || std::memcmp(f.data(), "fLaC", 4) != 0) return out;
  size_t at = 4;
  for (bool last = false; !last && at + 4 <= f.size();) {
    last = (f[at] & 0x80) != 0;
    const size_t length = size_t{f[at + 1]} << 16 | size_t{f[at + 2]} << 8 | f[at + 3];
    if (at + 4 + length > f.size()) break;
    out.blocks.emplace_back(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + 4 + length));
    at += 4 + length;
  }
  out.frames.assign(f.begin() + static_cast<long>(at), f.end());
  return out;
}

// The FLAC file starts with "fLaC" and the STREAMINFO of 'dfLa'; ffmpeg's muxer adds a
// VORBIS_COMMENT and PADDING, so the STREAMINFO (but for its last-block flag) and the frames compare.
TEST(CliExtractCodecs, FlacIsAFlacFile) {
  const std::vector<uint8_t> out = extracted({dataPath("ext/flac.mp4"), "-s", "0"});
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "fLaC");
  const FlacFile ours = splitFlac(out);
  const FlacFile reference = splitFlac(readFile(dataPath("ext/flac.flac")));
  ASSERT_FALSE(ours.blocks.empty());
  ASSERT_FALSE(reference.blocks.empty());
  auto withoutLastFlag = [](std::vector<uint8_t> block) {
    block[0] &= 0x7F;
    return block;
  };
  EXPECT_EQ(ours.blocks[0][0] & 0x7F, 0);  // STREAMINFO
  EXPECT_EQ(withoutLastFlag(ours.blocks[0]), withoutLastFlag(reference.blocks[0]));
  EXPECT_FALSE(ours.frames.empty());
  EXPECT_EQ(ours.frames, reference.frames);
}

// The OBUs of a low-overhead stream (AV1 5.3: obu_header, then a leb128 size when
// obu_has_size_field is set; every OBU here has one).
struct Obu {
  int type = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const Obu&) const = default;
};

std::vector<Obu> obusOf(const std::vector<uint8_t>& s) {
  std::vector<Obu> out;
  for (size_t at = 0; at < s.size();) {
    const uint8_t header = s[at];
    const bool extension = (header & 0x04) != 0;
    EXPECT_NE(header & 0x02, 0) << "an OBU without a size at " << at;
    if (!(header & 0x02)) break;
    size_t p = at + 1 + (extension ? 1 : 0);
    uint64_t size = 0;
    for (int i = 0; i < 8 && p < s.size(); ++i) {
      const uint8_t b = s[p++];
      size |= uint64_t{b & 0x7Fu} << (7 * i);
      if (!(b & 0x80)) break;
    }
    if (p + size > s.size()) {
      ADD_FAILURE() << "an OBU runs past the stream at " << at;
      break;
    }
    out.push_back({(header >> 3) & 0x0F, std::vector<uint8_t>(s.begin() + static_cast<long>(at),
                                                               s.begin() + static_cast<long>(p + size))});
    at = p + size;
  }
  return out;
}

// ffmpeg's obu muxer writes a temporal delimiter before each sample and the samples unchanged; the
// library also puts the sequence header of 'av1C' after the delimiter of every sync sample. So the
// streams are the same OBUs but for one sequence header after the delimiter of each key frame.
TEST(CliExtractCodecs, Av1IsAnObuStream) {
  constexpr int kTemporalDelimiter = 2, kSequenceHeader = 1;
  const std::vector<Obu> ours = obusOf(extracted({dataPath("ext/av1.mp4"), "-s", "0"}));
  const std::vector<Obu> reference = obusOf(readFile(dataPath("ext/av1.obu")));
  ASSERT_FALSE(reference.empty());
  size_t keys = 0;
  for (const FfprobePacket& p : readPackets("ext/av1.mp4")) keys += p.keyframe ? 1 : 0;
  // Temporal units: each from its delimiter to the next.
  auto units = [](const std::vector<Obu>& obus) {
    std::vector<std::vector<Obu>> out;
    for (const Obu& o : obus) {
      if (o.type == kTemporalDelimiter || out.empty()) out.emplace_back();
      out.back().push_back(o);
    }
    return out;
  };
  const auto ourUnits = units(ours), referenceUnits = units(reference);
  ASSERT_EQ(ourUnits.size(), referenceUnits.size());
  size_t inserted = 0;
  for (size_t u = 0; u < ourUnits.size(); ++u) {
    SCOPED_TRACE(u);
    ASSERT_EQ(ourUnits[u].front().type, kTemporalDelimiter);
    if (ourUnits[u] == referenceUnits[u]) continue;
    ASSERT_GE(ourUnits[u].size(), 2u);
    EXPECT_EQ(ourUnits[u][1].type, kSequenceHeader);
    std::vector<Obu> without = ourUnits[u];
    without.erase(without.begin() + 1);
    EXPECT_TRUE(without == referenceUnits[u]);
    ++inserted;
  }
  EXPECT_EQ(inserted, keys);
}

// The bytes of a stream's samples as the file stores them, from ffprobe's positions and sizes.
std::vector<uint8_t> storedBytes(const std::vector<uint8_t>& file, const std::vector<FfprobePacket>& packets) {
  std::vector<uint8_t> out;
  for (const FfprobePacket& p : packets) {
    const uint64_t pos = p.pos.value_or(0);
    EXPECT_LE(pos + p.size, file.size());
    if (pos + p.size > file.size()) break;
    out.insert(out.end(), file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(pos + p.size));
  }
  return out;
}

// --raw on every stream the library reads of every file in tests/data/ext: the stored samples.
TEST(CliExtractCodecs, RawIsTheStoredSamplesOfEveryCodec) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(dataPath("ext/hevc_hvc1.mp4")).parent_path();
  size_t checked = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string file = entry.path().filename().string();
    const std::string suffix = ".packets.csv";
    if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    if (fs::file_size(entry.path()) == 0) continue;  // an initialisation segment
    const std::string name = "ext/" + file.substr(0, file.size() - suffix.size());
    const ToolRun info = tool({"info", dataPath(name.c_str()), "--json"});
    if (info.status != 0) continue;  // refused as a whole: see the info tests
    const auto probe = readStreams(name.c_str());
    const auto packets = readPackets(name.c_str());
    const std::vector<uint8_t> bytes = readFile(dataPath(name.c_str()));
    const auto streams = jsonLines(info.out, "index");
    for (size_t s = 0; s < streams.size(); ++s) {
      SCOPED_TRACE(name + " stream " + std::to_string(s));
      int index = -1;
      for (const auto& p : probe.streams) {
        if (std::stoul(p.field("id"), nullptr, 16) == std::stoul(jsonValue(streams[s], "track_id"))) index = p.index;
      }
      ASSERT_GE(index, 0);
      const ToolRun r = tool({"extract", dataPath(name.c_str()), "-s", std::to_string(s), "--raw", "-o", "-"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(bytesOf(r.out), storedBytes(bytes, packetsOfStream(packets, index)));
      ++checked;
    }
  }
  EXPECT_GE(checked, 50u);
}

// The name of an extracted stream ends in its format's usual suffix, and in .raw where --raw
// gives something else than the default form.
TEST(CliExtractCodecs, SuffixesNameTheForm) {
  namespace fs = std::filesystem;
  const std::string folder = scratchDir() + "/codec-names";
  fs::create_directories(folder);
  struct Case {
    const char* file;
    const char* stream;
    const char* written;
    const char* writtenRaw;
  };
  const Case cases[] = {
      {"hevc_hvc1.mp4", "0", "hevc_hvc1.hevc", "hevc_hvc1.hevc.raw"},
      {"av1.mp4", "0", "av1.obu", "av1.obu.raw"},
      {"flac.mp4", "0", "flac.flac", "flac.flac.raw"},
      {"h264_ac3.mp4", "1", "h264_ac3.ac3", "h264_ac3.ac3"},
      {"eac3.mp4", "0", "eac3.eac3", "eac3.eac3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string copy = folder + "/" + c.file;
    fs::copy_file(dataPath((std::string("ext/") + c.file).c_str()), copy, fs::copy_options::overwrite_existing);
    for (const bool raw : {false, true}) {
      std::vector<std::string> args = {"extract", copy, "-s", c.stream};
      if (raw) args.push_back("--raw");
      const ToolRun r = tool(args);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string written = folder + "/" + (raw ? c.writtenRaw : c.written);
      EXPECT_TRUE(fs::exists(written)) << written;
      fs::remove(written);
    }
  }
}

// An AAC track (MPEG-4 Audio, objectTypeIndication 0x40) whose AudioSpecificConfig is `asc`, with
// three samples of 4 bytes, written box by box.
std::vector<uint8_t> aacFile(const std::vector<uint8_t>& asc) {
  auto build = [&](uint32_t dataOffset) {
    BoxWriter w;
    w.open("ftyp").type("isom").u32(0).type("isom").close();
    w.open("moov");
    w.openFull("mvhd", 0, 0).u32(0).u32(0).u32(1000).u32(70).u32(0x00010000).u16(0x0100).zeros(10);
    w.table32({0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000}).zeros(24).u32(2).close();
    w.open("trak");
    w.openFull("tkhd", 0, 3).u32(0).u32(0).u32(1).u32(0).u32(70).zeros(8).u16(0).u16(0).u16(0x0100).u16(0);
    w.table32({0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000}).u32(0).u32(0).close();
    w.open("mdia");
    w.openFull("mdhd", 0, 0).u32(0).u32(0).u32(44100).u32(3 * 1024).u16(0x55c4).u16(0).close();
    w.openFull("hdlr", 0, 0).u32(0).type("soun").zeros(12).u8(0).close();
    w.open("minf");
    w.openFull("smhd", 0, 0).u32(0).close();
    w.open("dinf").openFull("dref", 0, 0).u32(1).openFull("url ", 0, 1).close().close().close();
    w.open("stbl");
    w.openFull("stsd", 0, 0).u32(1);
    w.open("mp4a").zeros(6).u16(1).zeros(8).u16(1).u16(16).u16(0).u16(0).u32(44100u << 16);
    const auto n = static_cast<uint8_t>(asc.size());
    // ES_Descriptor (ISO/IEC 14496-1 7.2.6.5): ES_ID 1, no flags; DecoderConfigDescriptor: MPEG-4
    // Audio (0x40), audio stream (0x15), no buffer size or rates; DecoderSpecificInfo: the
    // AudioSpecificConfig; SLConfigDescriptor predefined 2.
    w.openFull("esds", 0, 0).bytes({0x03, static_cast<uint8_t>(3 + 2 + 13 + 2 + n + 3), 0x00, 0x01, 0x00});
    w.bytes({0x04, static_cast<uint8_t>(13 + 2 + n), 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    w.bytes({0x05, n});
    w.raw(asc.data(), asc.size());
    w.bytes({0x06, 0x01, 0x02});
    w.close().close().close();
    w.openFull("stts", 0, 0).u32(1).u32(3).u32(1024).close();
    w.openFull("stsc", 0, 0).u32(1).u32(1).u32(3).u32(1).close();
    w.openFull("stsz", 0, 0).u32(4).u32(3).close();
    w.openFull("stco", 0, 0).u32(1).u32(dataOffset).close();
    w.close().close().close().close().close();
    const auto mdatStart = static_cast<uint32_t>(w.size());
    w.open("mdat").bytes({0x21, 0x10, 0x04, 0x60, 0x21, 0x10, 0x04, 0x61, 0x21, 0x10, 0x04, 0x62}).close();
    return std::pair{w.bytes(), mdatStart + 8};
  };
  return build(build(0).second).first;
}

// ADTS's profile field has two bits: object types 1 to 4. Those are written with a header before
// each frame, and HE-AAC signalled first (5) with its core's (LC at the core's frequency, as ffmpeg's
// ADTS muxer writes it); every other type (xHE-AAC's 42 through the escape) is refused as a usage
// error before any file is written, since only --raw can give such a stream. The
// AudioSpecificConfigs: type (5 bits, 31 = escape + 6 bits), frequency index 4 or 7, one channel.
TEST(CliExtractCodecs, AdtsForTheObjectTypesItCanDescribe) {
  struct Case {
    int objectType;
    std::vector<uint8_t> asc;
    int adtsProfile;     // the object type in the header (0: refused)
    int frequencyIndex;  // in the header
  };
  const Case cases[] = {
      {1, {0x0A, 0x08}, 1, 4},              // AAC Main, 44.1 kHz
      {2, {0x12, 0x08}, 2, 4},              // AAC LC, 44.1 kHz
      {5, {0x2B, 0x8A, 0x08, 0x00}, 2, 7},  // SBR over an AAC LC core at 22.05 kHz, 44.1 kHz out
      {42, {0xF9, 0x48, 0x20}, 0, 0},       // USAC through the escape: 31, then 42 - 32
  };
  const std::vector<uint8_t> stored = {0x21, 0x10, 0x04, 0x60, 0x21, 0x10, 0x04, 0x61, 0x21, 0x10, 0x04, 0x62};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objectType);
    const std::string file = scratchDir() + "/aot" + std::to_string(c.objectType) + ".mp4";
    writeBytes(file, aacFile(c.asc));
    const ToolRun info = tool({"info", file, "--json"});
    ASSERT_EQ(info.status, 0) << info.err;
    ASSERT_EQ(jsonValue(jsonLines(info.out, "index").at(0), "profile"), std::to_string(c.objectType));
    const std::string out = scratchDir() + "/aot" + std::to_string(c.objectType) + ".aac";
    std::filesystem::remove(out);
    const ToolRun r = tool({"extract", file, "-s", "0", "-o", out});
    if (c.adtsProfile != 0) {
      ASSERT_EQ(r.status, 0) << r.err;
      const std::vector<uint8_t> adts = readFile(out);
      ASSERT_EQ(adts.size(), 3 * (7 + 4u));
      for (size_t f = 0; f < 3; ++f) {
        const uint8_t* h = adts.data() + f * 11;
        EXPECT_EQ(h[0], 0xFF);
        EXPECT_EQ(h[1] & 0xF6, 0xF0);                  // syncword, MPEG-4, layer 0
        EXPECT_EQ((h[2] >> 6) + 1, c.adtsProfile);     // profile: the object type less one
        EXPECT_EQ((h[2] >> 2) & 0xF, c.frequencyIndex);
        EXPECT_TRUE(std::equal(h + 7, h + 11, stored.begin() + static_cast<long>(f * 4)));
      }
    } else {
      EXPECT_EQ(r.status, 2);
      const std::string what =
          c.objectType == 42 ? "xHE-AAC (audio object type 42)" : "AAC of audio object type " + std::to_string(c.objectType);
      EXPECT_EQ(linesOf(r.err).at(0), "mp4demux: stream 0 is " + what +
                                          ", which ADTS cannot carry (object types 1 to 4 only); --raw writes its "
                                          "samples as stored");
      EXPECT_FALSE(std::filesystem::exists(out));
      const ToolRun raw = tool({"extract", file, "-s", "0", "--raw", "-o", "-"});
      ASSERT_EQ(raw.status, 0) << raw.err;
      EXPECT_EQ(bytesOf(raw.out), stored);
    }
  }
}

// Options that name a form apply to the codecs that have it.
TEST(CliExtractCodecs, FormOptionsMustFitTheStream) {
  struct Case {
    const char* file;
    const char* option;
    const char* message;
  };
  const Case cases[] = {
      {"ext/av1.mp4", "--annexb", "--annexb applies to H.264 and HEVC streams only; stream 0 is AV1"},
      {"ext/flac.mp4", "--annexb", "--annexb applies to H.264 and HEVC streams only; stream 0 is FLAC"},
      {"ext/hevc_hvc1.mp4", "--adts", "--adts applies to AAC streams only; stream 0 is HEVC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const ToolRun r = tool({"extract", dataPath(c.file), "-s", "0", c.option, "-o", "-"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(linesOf(r.err).at(0), std::string("mp4demux: ") + c.message);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
