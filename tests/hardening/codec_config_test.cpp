// Sample descriptions and codec configuration that lie: entry sizes, unknown or several entries,
// 'avcC' lengths, NAL lengths inside samples, SPS bit strings, descriptor lengths,
// AudioSpecificConfigs that no ADTS header can describe, AAC frames too long for one.
#include <gtest/gtest.h>

#include <algorithm>

#include "hardening/mutation_case.h"

namespace mp4demux::test {
namespace {

using Hook = MovieBuilder::Hook;

// An 'avc1' entry around `inner` (what follows the visual fields), with `entrySize` written as its
// size field when not negative.
Hook avc1(std::function<void(BoxWriter&)> inner, int64_t entrySize = -1, const char* format = "avc1") {
  return [=](BoxWriter& w, const TrackParts&) {
    w.open(format).zeros(6).u16(1).u16(0).u16(0).u32(0).u32(0).u32(0);
    w.u16(160).u16(120).u32(0x00480000).u32(0x00480000).u32(0).u16(1).zeros(32).u16(0x18).u16(0xFFFF);
    inner(w);
    if (entrySize >= 0) {
      w.closeWithSize(static_cast<uint64_t>(entrySize));
    } else {
      w.close();
    }
  };
}

void defaultAvcC(BoxWriter& w) { MovieBuilder::writeAvcC(w, MovieBuilder::sps(), MovieBuilder::pps()); }

// An avcC payload written byte for byte.
Hook avcCRaw(std::vector<uint8_t> payload) {
  return [=](BoxWriter& w, const TrackParts&) { w.open("avcC").raw(payload.data(), payload.size()).close(); };
}

Hook avcCWithSps(std::vector<uint8_t> sps) {
  return [=](BoxWriter& w, const TrackParts&) { MovieBuilder::writeAvcC(w, sps, MovieBuilder::pps()); };
}

Hook esdsRaw(std::vector<uint8_t> payload) {
  return [=](BoxWriter& w, const TrackParts&) { w.openFull("esds", 0, 0).raw(payload.data(), payload.size()).close(); };
}

Hook esdsWithAsc(std::vector<uint8_t> asc) {
  return [=](BoxWriter& w, const TrackParts&) { MovieBuilder::writeEsds(w, asc); };
}

class CodecConfigTest : public ::testing::TestWithParam<MutationCase> {};

TEST_P(CodecConfigTest, DocumentedResultBoundedWork) { runCase(GetParam()); }

const MutationCase kEntryCases[] = {
    // Entry sizes below 8 or past the payload: entries are found by their children, not their
    // sizes, so the movie demuxes as it would with the right size.
    {"entry_size_0", [](MovieBuilder& m) { m.replace("v/avc1", avc1(defaultAvcC, 0)); }, Expect::kSameAsBaseline},
    {"entry_size_1", [](MovieBuilder& m) { m.replace("v/avc1", avc1(defaultAvcC, 1)); }, Expect::kSameAsBaseline},
    {"entry_size_4", [](MovieBuilder& m) { m.replace("v/avc1", avc1(defaultAvcC, 4)); }, Expect::kSameAsBaseline},
    {"entry_size_past_payload", [](MovieBuilder& m) { m.replace("v/avc1", avc1(defaultAvcC, 0x7FFFFFFF)); }, Expect::kSameAsBaseline},
    {"stsd_payload_cut_in_fixed_fields",
     [](MovieBuilder& m) {
       m.replace("a/stsd", [](BoxWriter& w, const TrackParts&) {
         w.openFull("stsd", 0, 0).u32(1).u32(36).type("mp4a").zeros(6).u16(1).u16(0).close();
       });
     },
     Expect::kAny},
    {"stsd_shorter_than_header",
     [](MovieBuilder& m) { m.replace("a/stsd", [](BoxWriter& w, const TrackParts&) { w.header(10, "stsd").u32(0); }); },
     Expect::kAny},
    {"stsd_no_entries", [](MovieBuilder& m) { m.replace("v/stsd", [](BoxWriter& w, const TrackParts&) { fullBox(w, "stsd", {0}); }); }, Expect::kFails},
    // (An 'avcC' child would make any entry an 'avc1' one; without it the format is refused.)
    {"unknown_video_format", [](MovieBuilder& m) { m.replace("v/avc1", avc1([](BoxWriter&) {}, -1, "xvid")); }, Expect::kFails},
    {"unknown_format_with_avcC", [](MovieBuilder& m) { m.replace("v/avc1", avc1(defaultAvcC, -1, "xvid")); }, Expect::kSameAsBaseline},
    {"unknown_audio_format",
     [](MovieBuilder& m) {
       m.replace("a/mp4a", [](BoxWriter& w, const TrackParts&) { w.open("abcd").zeros(28).close(); });
     },
     Expect::kFails},
    {"two_video_entries",
     [](MovieBuilder& m) {
       m.replace("v/stsd", [](BoxWriter& w, const TrackParts& t) {
         w.openFull("stsd", 0, 0).u32(2);
         avc1(defaultAvcC)(w, t);
         avc1(defaultAvcC)(w, t);
         w.close();
       });
     },
     Expect::kSameAsBaseline},
    {"entry_count_beyond_entries",
     [](MovieBuilder& m) {
       m.replace("v/stsd", [](BoxWriter& w, const TrackParts& t) {
         w.openFull("stsd", 0, 0).u32(1000);
         avc1(defaultAvcC)(w, t);
         w.close();
       });
     },
     Expect::kSameAsBaseline},
    {"entry_without_children", [](MovieBuilder& m) { m.replace("v/avc1", avc1([](BoxWriter&) {})); }, Expect::kAny},
    {"child_header_size_0",
     [](MovieBuilder& m) { m.replace("v/avc1", avc1([](BoxWriter& w) { w.header(0, "avcC"); })); }, Expect::kFails},
    // 'avcC' whose set lengths run past the payload, with no sets, with a length size other than 4.
    {"avcC_sps_length_past_payload", [](MovieBuilder& m) { m.replace("v/avcC", avcCRaw({1, 66, 0, 30, 0xFF, 0xE1, 0, 200, 0x67, 66})); }, Expect::kAny},
    {"avcC_sps_length_ffff", [](MovieBuilder& m) { m.replace("v/avcC", avcCRaw({1, 66, 0, 30, 0xFF, 0xE1, 0xFF, 0xFF, 0x67})); }, Expect::kAny},
    {"avcC_pps_length_past_payload",
     [](MovieBuilder& m) { m.replace("v/avcC", avcCRaw({1, 66, 0, 30, 0xFF, 0xE1, 0, 2, 0x67, 66, 1, 0, 250, 0x68})); }, Expect::kAny},
    {"avcC_no_sets", [](MovieBuilder& m) { m.replace("v/avcC", avcCRaw({1, 66, 0, 30, 0xFF, 0xE0, 0})); }, Expect::kAny},
    {"avcC_empty", [](MovieBuilder& m) { m.replace("v/avcC", avcCRaw({})); }, Expect::kAny},
    {"avcC_seven_bytes", [](MovieBuilder& m) { m.replace("v/avcC", avcCRaw({1, 66, 0, 30, 0xFF, 0xE1, 0})); }, Expect::kAny},
    {"avcC_length_size_1",
     [](MovieBuilder& m) {
       m.replace("v/avcC", [](BoxWriter& w, const TrackParts&) {
         std::vector<uint8_t> sps = MovieBuilder::sps(), pps = MovieBuilder::pps();
         w.open("avcC").u8(1).u8(66).u8(0).u8(30).u8(0xFC).u8(0xE1).u16(static_cast<uint16_t>(sps.size()));
         w.raw(sps.data(), sps.size()).u8(1).u16(static_cast<uint16_t>(pps.size())).raw(pps.data(), pps.size()).close();
       });
     },
     Expect::kOpens},
    // NAL lengths inside the samples: 0, past the sample, wrapping when added to the position.
    {"nal_length_0", [](MovieBuilder& m) { m.video().samples[1] = {0, 0, 0, 0, 0x41, 1, 2, 3}; }, Expect::kOpens},
    {"nal_length_past_sample", [](MovieBuilder& m) { m.video().samples[1] = {0, 0, 1, 0, 0x41, 1, 2, 3}; }, Expect::kOpens},
    {"nal_length_wraps", [](MovieBuilder& m) { m.video().samples[2] = {0xFF, 0xFF, 0xFF, 0xFC, 0x41, 1, 2, 3}; }, Expect::kOpens},
    {"nal_length_all_ones", [](MovieBuilder& m) { m.video().samples[0] = {0xFF, 0xFF, 0xFF, 0xFF, 0x65, 1, 2, 3}; }, Expect::kOpens},
    {"nal_length_cut_field", [](MovieBuilder& m) { m.video().samples[4] = {0, 0}; }, Expect::kOpens},
    {"nal_two_then_garbage", [](MovieBuilder& m) { m.video().samples[3] = {0, 0, 0, 1, 0x65, 0, 0, 0, 1, 0x41, 0x80, 0, 0, 0}; }, Expect::kOpens},
    {"sample_empty", [](MovieBuilder& m) { m.video().samples[2] = {}; }, Expect::kOpens},
};

INSTANTIATE_TEST_SUITE_P(Entries, CodecConfigTest, ::testing::ValuesIn(kEntryCases),
                         [](const auto& info) { return std::string(info.param.name); });

const MutationCase kHeaderCases[] = {
    // SPS bit strings: ue(v) with 32 and more leading zeros, emulation bytes at the end, VUI cut.
    {"sps_ue_32_zeros", [](MovieBuilder& m) { m.replace("v/avcC", avcCWithSps({0x67, 66, 0, 30, 0, 0, 0, 0, 0x80, 0x40})); }, Expect::kOpens},
    {"sps_ue_all_zeros", [](MovieBuilder& m) { m.replace("v/avcC", avcCWithSps({0x67, 66, 0, 30, 0, 0, 3, 0, 0, 3, 0, 0, 3, 0})); }, Expect::kOpens},
    {"sps_ue_64_zeros_then_one",
     [](MovieBuilder& m) { m.replace("v/avcC", avcCWithSps({0x67, 66, 0, 30, 0, 0, 3, 0, 0, 3, 0, 0, 3, 0, 0, 3, 0x01, 0xFF, 0xFF, 0xFF, 0xFF})); },
     Expect::kOpens},
    {"sps_emulation_at_end", [](MovieBuilder& m) { m.replace("v/avcC", avcCWithSps({0x67, 66, 0, 30, 0xF4, 0, 0, 3})); }, Expect::kOpens},
    {"sps_emulation_only", [](MovieBuilder& m) { m.replace("v/avcC", avcCWithSps({0x67, 0, 0, 3})); }, Expect::kOpens},
    {"sps_vui_past_end",
     [](MovieBuilder& m) {
       std::vector<uint8_t> sps = MovieBuilder::sps();
       sps.resize(sps.size() - 6);
       m.replace("v/avcC", avcCWithSps(sps));
     },
     Expect::kOpens},
    {"sps_header_only", [](MovieBuilder& m) { m.replace("v/avcC", avcCWithSps({0x67})); }, Expect::kOpens},
    {"sps_poc_cycle_huge",
     [](MovieBuilder& m) {
       // pic_order_cnt_type 1 with num_ref_frames_in_pic_order_cnt_cycle of 2^31: the parse stops
       // at 129 values.
       m.replace("v/avcC", avcCWithSps({0x67, 66, 0, 30, 0xF8, 0x42, 0x00, 0x00, 0x00, 0x00, 0x20, 0xFF, 0xFF, 0xFF, 0xFF}));
     },
     Expect::kOpens},
    {"sps_hrd_cpb_huge",
     [](MovieBuilder& m) {
       m.replace("v/avcC", avcCWithSps({0x67, 66, 0, 30, 0xF4, 0x05, 0x01, 0xEC, 0xC1, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}));
     },
     Expect::kOpens},
    // Descriptors: 5-byte and cut lengths, longer than the box, no DecoderSpecificInfo.
    {"esds_five_byte_length",
     [](MovieBuilder& m) {
       m.replace("a/esds", esdsRaw({3, 0x80, 0x80, 0x80, 0x80, 0x22, 0, 2, 0, 4, 17, 0x40, 0x15, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 5, 2, 0x12, 8, 6, 1, 2}));
     },
     Expect::kAny},
    {"esds_cut_after_tag", [](MovieBuilder& m) { m.replace("a/esds", esdsRaw({3})); }, Expect::kAny},
    {"esds_cut_in_length", [](MovieBuilder& m) { m.replace("a/esds", esdsRaw({3, 0x80, 0x80})); }, Expect::kAny},
    {"esds_es_length_19", [](MovieBuilder& m) { m.replace("a/esds", esdsRaw({3, 19, 0, 2, 0, 4, 13, 0x40, 0x15, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0})); }, Expect::kFails},
    {"esds_dsi_longer_than_box",
     [](MovieBuilder& m) { m.replace("a/esds", esdsRaw({3, 25, 0, 2, 0, 4, 20, 0x40, 0x15, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 5, 0x7F, 0x12, 8})); },
     Expect::kAny},
    {"esds_dsi_length_max",
     [](MovieBuilder& m) {
       m.replace("a/esds", esdsRaw({3, 25, 0, 2, 0, 4, 20, 0x40, 0x15, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0x7F, 0x12, 8}));
     },
     Expect::kAny},
    {"esds_es_length_max",
     [](MovieBuilder& m) { m.replace("a/esds", esdsRaw({3, 0xFF, 0xFF, 0xFF, 0x7F, 0, 2, 0, 4, 20, 0x40, 0x15, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 5, 2, 0x12, 8})); },
     Expect::kAny},
    {"esds_no_dsi",
     [](MovieBuilder& m) { m.replace("a/esds", esdsRaw({3, 20, 0, 2, 0, 4, 13, 0x40, 0x15, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0})); },
     Expect::kAny},
    {"esds_flags_all_set",
     [](MovieBuilder& m) { m.replace("a/esds", esdsRaw({3, 25, 0, 2, 0xE0, 0, 3, 0, 4, 4, 13, 0x40, 0x15, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 5, 2, 0x12, 8})); },
     Expect::kAny},
    {"esds_other_tag_first", [](MovieBuilder& m) { m.replace("a/esds", esdsRaw({9, 0, 0, 4, 13, 0x40, 0x15, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 5, 2, 0x12, 8})); }, Expect::kAny},
};

INSTANTIATE_TEST_SUITE_P(Headers, CodecConfigTest, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// AudioSpecificConfigs that an ADTS header cannot carry (object type 31 or above 4, sampling
// index 13..15): whatever the library delivers, an ADTS header it writes must describe the frame
// that follows it, with the profile and sampling index of the configuration.
struct AscCase {
  const char* name;
  std::vector<uint8_t> asc;
  const char* knownBug = nullptr;  // a finding waiting for its fix
};

void PrintTo(const AscCase& c, std::ostream* os) { *os << c.name; }

class AdtsTest : public ::testing::TestWithParam<AscCase> {};

TEST_P(AdtsTest, NoAdtsHeaderThatCannotBeRight) {
  const AscCase& c = GetParam();
  if (c.knownBug != nullptr) GTEST_SKIP() << "KNOWN BUG: " << c.knownBug;
  MovieBuilder m;
  m.replace("a/esds", esdsWithAsc(c.asc));
  const RunResult r = runHost(m.build(), {}, c.name);
  ASSERT_EQ(r.open, 0) << c.name;
  ASSERT_EQ(r.bytes.size(), 2u);
  // A configuration shorter than two bytes reads as if padded with zeros.
  std::vector<uint8_t> asc = c.asc;
  asc.resize(std::max<size_t>(asc.size(), 2), 0);
  const uint32_t aot = asc[0] >> 3u;
  const uint32_t sfi = ((asc[0] & 7u) << 1) | (asc[1] >> 7u);
  const std::vector<uint8_t>& a = r.bytes[1];
  const std::vector<unit_info_struct>& units = r.units[1];
  size_t at = 0;
  for (size_t u = 0; u < units.size(); ++u) {
    const uint32_t len = units[u].length;
    ASSERT_LE(at + len, a.size());
    if (len == 7 && a[at] == 0xFF && (a[at + 1] & 0xF0) == 0xF0) {
      const uint32_t profile = a[at + 2] >> 6;
      const uint32_t index = (a[at + 2] >> 2) & 0xF;
      const uint32_t frame = ((a[at + 3] & 3u) << 11) | (uint32_t{a[at + 4]} << 3) | (a[at + 5] >> 5);
      EXPECT_TRUE(aot >= 1 && aot <= 4) << c.name << ": ADTS header for object type " << aot;
      EXPECT_EQ(profile + 1, aot) << c.name;
      EXPECT_LE(index, 12u) << c.name << ": reserved sampling index in an ADTS header";
      EXPECT_EQ(index, sfi) << c.name;
      ASSERT_LT(u + 1, units.size());
      EXPECT_EQ(frame, units[u + 1].length + 7) << c.name;
    }
    at += len;
  }
}

const AscCase kAscCases[] = {
    {"lc_44100_mono", {0x12, 0x08}},
    {"sampling_index_12", {0x16, 0x08}},
    {"sampling_index_13", {0x16, 0x88}},
    {"sampling_index_14", {0x17, 0x08}},
    {"sampling_index_15_explicit", {0x17, 0x80, 0x00, 0x00, 0x10}},
    {"object_type_5_sbr", {0x2A, 0x08}},
    {"object_type_29_ps", {0xEA, 0x08}},
    {"object_type_31_escape", {0xF8, 0x12, 0x08}},
    {"object_type_0", {0x02, 0x08}},
    {"one_byte", {0x12}},
    {"empty", {}},
};

INSTANTIATE_TEST_SUITE_P(Asc, AdtsTest, ::testing::ValuesIn(kAscCases), [](const auto& info) { return std::string(info.param.name); });

// AAC frames of 8185 bytes or more do not fit the 13-bit ADTS frame length (size + 7 <= 8191):
// a header written for them would announce a wrong length. Every header written announces the
// frame that follows it; the frames that fit get one.
TEST(HardeningAdts, FramesTooLongForAdtsGetNoWrongHeader) {
  for (size_t size : {size_t{8184}, size_t{8185}, size_t{9000}, size_t{20000}}) {
    MovieBuilder m;
    m.audio().samples[1] = std::vector<uint8_t>(size, 0x5A);
    const RunResult r = runHost(m.build(), {}, "aac frame " + std::to_string(size));
    ASSERT_EQ(r.open, 0);
    const std::vector<uint8_t>& a = r.bytes[1];
    const std::vector<unit_info_struct>& units = r.units[1];
    size_t at = 0;
    size_t headers = 0;
    for (size_t u = 0; u + 1 < units.size(); ++u) {
      const uint32_t len = units[u].length;
      if (len == 7 && a[at] == 0xFF && (a[at + 1] & 0xF0) == 0xF0) {
        const uint32_t frame = ((a[at + 3] & 3u) << 11) | (uint32_t{a[at + 4]} << 3) | (a[at + 5] >> 5);
        // The frame may arrive in pieces: its first piece has the time, the later ones none.
        uint64_t body = units[u + 1].length;
        for (size_t k = u + 2; k < units.size() && units[k].pts == -1; ++k) body += units[k].length;
        EXPECT_EQ(frame, body + 7) << "frame of " << size << " bytes";
        ++headers;
      }
      at += len;
    }
    EXPECT_EQ(headers, size <= 8184 ? 5u : 4u) << "frame of " << size << " bytes";
  }
}

}  // namespace
}  // namespace mp4demux::test
