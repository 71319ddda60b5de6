// The other sample entry kinds with hostile contents: PCM ('twos') chunk tables, AMR with 'damr',
// MPEG-4 Visual configurations, H.263 'd263', Motion JPEG 2000 'jp2h'; and the smaller boxes
// around the tables ('iods', 'tref', 'hdlr', 'ftyp', header versions).
#include <gtest/gtest.h>

#include "hardening/mutation_case.h"

namespace mp4demux::test {
namespace {

using Hook = MovieBuilder::Hook;

// An audio entry of `format` with the given channel count, sample size and 16.16 rate, followed
// by whatever `inner` writes.
Hook audioEntry(const char* format, uint16_t channels, uint16_t bits, uint32_t rate1616,
                std::function<void(BoxWriter&)> inner = [](BoxWriter&) {}) {
  // The lambda captures by value because it outlives this call: a case only registers the hook,
  // and the entry is written later. `format` is copied as a pointer, so pass a string literal or
  // something else that lives until the build.
  return [=](BoxWriter& w, const TrackParts&) {
    // The fixed part of a version 0 sound entry is 28 bytes after the box header: reserved bytes,
    // data reference index 1, version, revision, vendor, channels, bits, compression id, packet
    // size and rate. The rate keeps its integer part in the upper 16 bits, so 8000 Hz is passed as
    // 8000u << 16 = 0x1F400000. The unsigned literal matters for 44100, whose shifted value no
    // longer fits a signed 32-bit int.
    w.open(format).zeros(6).u16(1).u16(0).u16(0).u32(0).u16(channels).u16(bits).u16(0).u16(0).u32(rate1616);
    // The extra boxes go in before the close so that they lie inside the entry, where a parser
    // looks for them after the fixed fields.
    inner(w);
    w.close();
  };
}

// A video entry of 160x120 pixels with the 78 fixed bytes of a visual sample entry, followed by
// the boxes that `inner` writes. Only those inner boxes are hostile in the rows below, so a
// different outcome between two rows of one format comes from them.
Hook visualEntry(const char* format, std::function<void(BoxWriter&)> inner) {
  return [=](BoxWriter& w, const TrackParts&) {
    // Reserved bytes and data reference index 1, then 16 zero bytes for the version, revision,
    // vendor and quality fields.
    w.open(format).zeros(6).u16(1).u16(0).u16(0).u32(0).u32(0).u32(0);
    // Width and height, 72 dpi both ways as 16.16 numbers, a zero data size, one frame per sample,
    // an empty 32-byte compressor name, depth 24, and 0xFFFF (-1) for no colour table.
    w.u16(160).u16(120).u32(0x00480000).u32(0x00480000).u32(0).u16(1).zeros(32).u16(0x18).u16(0xFFFF);
    inner(w);
    w.close();
  };
}

// A 'twos' track: stereo 16-bit PCM at 8000 Hz, with the chunk runs given (one run per chunk by
// default, as the builder writes).
void pcm(MovieBuilder& m, uint16_t channels = 2, uint16_t bits = 16, uint32_t rate = 8000u << 16) {
  // Only the sample entry and the media header change here. The chunk, size and time tables stay
  // as the builder writes them unless the row replaces them too.
  m.replace("a/mp4a", audioEntry("twos", channels, bits, rate));
  m.replace("a/xmhd", [](BoxWriter& w, const TrackParts&) { w.openFull("smhd", 0, 0).zeros(4).close(); });
}

// Writes the sample-to-chunk table from {first chunk, samples per chunk, description index}
// triples. The count is taken from the list, so count and table agree and only the values can lie;
// an empty list gives a well-formed table with no runs.
Hook runs(std::vector<std::array<uint32_t, 3>> list) {
  return [=](BoxWriter& w, const TrackParts&) {
    w.openFull("stsc", 0, 0).u32(static_cast<uint32_t>(list.size()));
    for (const auto& r : list) w.u32(r[0]).u32(r[1]).u32(r[2]);
    w.close();
  };
}

// An esds for a visual entry, with objectTypeIndication 0x20 (MPEG-4 Visual) and `dsi`.
void visualEsds(BoxWriter& w, const std::vector<uint8_t>& dsi, uint8_t objectType = 0x20) {
  // The descriptor lengths below are each written as one byte, so they are all computed from this
  // 8-bit size.
  const auto n = static_cast<uint8_t>(dsi.size());
  w.openFull("esds", 0, 0);
  // The outer length is the sum of what follows: 3 bytes of id and flags, 2 + 13 for the decoder
  // config, 2 + n for the configuration and 3 for the last descriptor. With the 28 bytes of
  // visualConfig that is 51. Change any field below and this sum has to change with it.
  w.u8(3).u8(static_cast<uint8_t>(3 + 15 + 2 + n + 3)).u16(1).u8(0);
  // 13 counts the object type, the stream type byte, the 24-bit buffer size and two 32-bit bit
  // rates; with 28 configuration bytes the length is 43. 0x11 is stream type 4 (visual) shifted
  // left by two, with the reserved low bit set.
  w.u8(4).u8(static_cast<uint8_t>(13 + 2 + n)).u8(objectType).u8(0x11).u24(0).u32(0).u32(0);
  w.u8(5).u8(n).raw(dsi.data(), dsi.size());
  w.u8(6).u8(1).u8(2);
  w.close();
}

// A minimal MPEG-4 Visual configuration: visual object sequence, visual object, video object,
// video object layer start codes (ISO/IEC 14496-2 6.2).
std::vector<uint8_t> visualConfig() {
  // The four start codes begin at offsets 0, 5, 10 and 14, and 10 bytes follow the last one. The
  // row that cuts the configuration depends on these positions.
  return {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0, 0, 0, 1, 0x20, 0x00, 0x84, 0x40, 0xFA, 0x28, 0x50, 0x20, 0xF0, 0xA3, 0x1F};
}

// One fixture serves the three tables below. Each is instantiated under its own prefix, so a new
// row needs no new test body.
class OtherCodecTest : public ::testing::TestWithParam<MutationCase> {};

// The result is dropped on purpose, since runCase has already checked it against the row and
// compared push mode with pull mode.
TEST_P(OtherCodecTest, DocumentedResultBoundedWork) { runCase(GetParam()); }

// The largest 32-bit value. As a count of 4-byte entries it asks for 17179869180 bytes, which a
// 32-bit product cannot hold.
constexpr uint32_t kHuge = 0xFFFFFFFFu;

// The rows aim at the arithmetic on PCM frames. Plain stereo 16-bit gives 2 * 16 / 8 = 4 bytes a
// frame; zero channels or bits make that 0, a bad divisor. 0xFFFF channels of 0xFFFF bits multiply
// to 4294836225, beyond a signed 32-bit int, and 0x40000000 samples of 4 bytes are exactly 2^32,
// which wraps to 0 in 32 bits. Chunk numbers start at 1, so a first chunk of 0 names no chunk.
const MutationCase kPcmCases[] = {
    {"pcm_plain", [](MovieBuilder& m) { pcm(m); }, Expect::kOpens},
    {"pcm_spc_0", [](MovieBuilder& m) { pcm(m); m.replace("a/stsc", runs({{1, 0, 1}})); }, Expect::kAny},
    {"pcm_spc_0_runs", [](MovieBuilder& m) { pcm(m); m.replace("a/stsc", runs({{1, 0, 1}, {2, 0, 1}})); }, Expect::kAny},
    {"pcm_spc_huge", [](MovieBuilder& m) { pcm(m); m.replace("a/stsc", runs({{1, kHuge, 1}, {2, 0x40000000, 1}})); }, Expect::kAny},
    {"pcm_decreasing_runs", [](MovieBuilder& m) { pcm(m); m.replace("a/stsc", runs({{2, 3, 1}, {1, 2, 1}})); }, Expect::kAny},
    {"pcm_first_chunk_0", [](MovieBuilder& m) { pcm(m); m.replace("a/stsc", runs({{0, 3, 1}})); }, Expect::kAny},
    {"pcm_no_runs", [](MovieBuilder& m) { pcm(m); m.replace("a/stsc", runs({})); }, Expect::kAny},
    {"pcm_channels_0", [](MovieBuilder& m) { pcm(m, 0); }, Expect::kAny},
    {"pcm_bits_0", [](MovieBuilder& m) { pcm(m, 2, 0); }, Expect::kAny},
    {"pcm_huge_frame", [](MovieBuilder& m) { pcm(m, 0xFFFF, 0xFFFF); }, Expect::kAny},
    {"pcm_rate_0", [](MovieBuilder& m) { pcm(m, 2, 16, 0); }, Expect::kAny},
    {"pcm_chunks_huge_count",
     [](MovieBuilder& m) {
       pcm(m);
       // The count promises billions of offsets, but the box holds a single one.
       m.replace("a/stco", [](BoxWriter& w, const TrackParts&) { w.openFull("stco", 0, 0).u32(kHuge).u32(100).close(); });
     },
     Expect::kAny},
    {"pcm_chunk_beyond_file",
     [](MovieBuilder& m) {
       pcm(m);
       // A 'co64' takes the place of the 'stco'. The first offset is 2^64 - 4, so adding a size of
       // 4 or more wraps past zero; the second has only the top bit set and turns negative if held
       // in a signed 64-bit integer.
       m.replace("a/stco", [](BoxWriter& w, const TrackParts&) { w.openFull("co64", 0, 0).u32(2).u64(~0ull - 3).u64(1ull << 63).close(); });
     },
     Expect::kAny},
};

// The row name becomes the test name, so names must be unique within a table and use only letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Pcm, OtherCodecTest, ::testing::ValuesIn(kPcmCases), [](const auto& info) { return std::string(info.param.name); });

// `open` and `close` give a box its true size, while `header` writes whatever size it is told,
// which is how these rows lie. A size below 8 does not even cover the box header, 0 means up to
// the end, and 1 announces a 64-bit size. In the 64-bit row that size is 0x100000020, which looks
// like a plausible 32 if cut to its low half.
const MutationCase kEntryCases[] = {
    // AMR with configuration boxes below their header or larger than the entry.
    {"amr_plain", [](MovieBuilder& m) { m.replace("a/mp4a", audioEntry("samr", 1, 16, 8000u << 16, [](BoxWriter& w) { w.open("damr").zeros(9).close(); })); }, Expect::kOpens},
    {"amr_damr_size_4", [](MovieBuilder& m) { m.replace("a/mp4a", audioEntry("samr", 1, 16, 8000u << 16, [](BoxWriter& w) { w.header(4, "damr").zeros(9); })); }, Expect::kAny},
    {"amr_damr_size_8", [](MovieBuilder& m) { m.replace("a/mp4a", audioEntry("sawb", 1, 16, 16000u << 16, [](BoxWriter& w) { w.header(8, "damr"); })); }, Expect::kAny},
    {"amr_damr_past_entry", [](MovieBuilder& m) { m.replace("a/mp4a", audioEntry("samr", 1, 16, 8000u << 16, [](BoxWriter& w) { w.header(0x7FFFFFFF, "damr").zeros(9); })); }, Expect::kAny},
    {"amr_damr_large64", [](MovieBuilder& m) { m.replace("a/mp4a", audioEntry("samr", 1, 16, 8000u << 16, [](BoxWriter& w) { w.header(1, "damr").u64(0x100000020ull).zeros(9); })); }, Expect::kAny},
    // H.263 with a 'd263' that lies.
    {"h263_plain", [](MovieBuilder& m) { m.replace("v/avc1", visualEntry("s263", [](BoxWriter& w) { w.open("d263").zeros(7).close(); })); }, Expect::kOpens},
    {"h263_d263_size_2", [](MovieBuilder& m) { m.replace("v/avc1", visualEntry("s263", [](BoxWriter& w) { w.header(2, "d263").zeros(7); })); }, Expect::kAny},
    {"h263_d263_past_entry", [](MovieBuilder& m) { m.replace("v/avc1", visualEntry("s263", [](BoxWriter& w) { w.header(0xFFFFFFF0, "d263").zeros(7); })); }, Expect::kAny},
    // MPEG-4 Visual configurations: none, cut, all start codes, too short for the first word.
    {"mp4v_plain", [](MovieBuilder& m) { m.replace("v/avc1", visualEntry("mp4v", [](BoxWriter& w) { visualEsds(w, visualConfig()); })); }, Expect::kOpens},
    {"mp4v_empty_dsi", [](MovieBuilder& m) { m.replace("v/avc1", visualEntry("mp4v", [](BoxWriter& w) { visualEsds(w, {}); })); }, Expect::kAny},
    {"mp4v_three_byte_dsi", [](MovieBuilder& m) { m.replace("v/avc1", visualEntry("mp4v", [](BoxWriter& w) { visualEsds(w, {0, 0, 1}); })); }, Expect::kAny},
    {"mp4v_start_codes_only",
     [](MovieBuilder& m) {
       m.replace("v/avc1", visualEntry("mp4v", [](BoxWriter& w) {
         std::vector<uint8_t> d;
         // 120 bytes in which a start code prefix begins at every third byte, so a scan finds a
         // new one at each step and no payload between them.
         for (int i = 0; i < 40; ++i) d.insert(d.end(), {0, 0, 1});
         visualEsds(w, d);
       }));
     },
     Expect::kAny},
    {"mp4v_vol_cut",
     [](MovieBuilder& m) {
       m.replace("v/avc1", visualEntry("mp4v", [](BoxWriter& w) {
         std::vector<uint8_t> d = visualConfig();
         // Keeps the last start code, which ends at offset 17, and one byte after it, so the layer
         // header stops almost at once.
         d.resize(19);
         visualEsds(w, d);
       }));
     },
     Expect::kAny},
    {"mp4v_mpeg2", [](MovieBuilder& m) { m.replace("v/avc1", visualEntry("mp4v", [](BoxWriter& w) { visualEsds(w, {0, 0, 1, 0xB3}, 0x61); })); }, Expect::kAny},
    // Motion JPEG 2000: 'jp2h' with an 'ihdr' that is cut, below its header, or not first.
    {"mjp2_plain",
     [](MovieBuilder& m) {
       // The 'ihdr' payload is 14 bytes, with height before width; 120 and 160 agree with the
       // visual entry around it.
       m.replace("v/avc1", visualEntry("mjp2", [](BoxWriter& w) { w.open("jp2h").open("ihdr").u32(120).u32(160).u16(3).u8(7).u8(7).u8(0).u8(0).close().close(); }));
     },
     Expect::kOpens},
    {"mjp2_ihdr_size_4",
     [](MovieBuilder& m) { m.replace("v/avc1", visualEntry("mjp2", [](BoxWriter& w) { w.open("jp2h").header(4, "ihdr").zeros(14).close(); })); }, Expect::kAny},
    {"mjp2_ihdr_size_0",
     [](MovieBuilder& m) { m.replace("v/avc1", visualEntry("mjp2", [](BoxWriter& w) { w.open("jp2h").header(0, "ihdr").zeros(14).close(); })); }, Expect::kAny},
    {"mjp2_jp2h_past_entry",
     [](MovieBuilder& m) { m.replace("v/avc1", visualEntry("mjp2", [](BoxWriter& w) { w.header(0x7FFFFFF0, "jp2h").header(22, "ihdr").zeros(14); })); }, Expect::kAny},
    {"mjp2_many_ihdr",
     [](MovieBuilder& m) {
       m.replace("v/avc1", visualEntry("mjp2", [](BoxWriter& w) {
         w.open("jp2h");
         // Each box is 22 bytes, so 22000 bytes of equal children have to be walked.
         for (int i = 0; i < 1000; ++i) w.open("ihdr").zeros(14).close();
         w.close();
       }));
     },
     Expect::kAny},
    // 'pasp' makes the next box read as an 'esds', whatever it is; 'chan' is passed over.
    {"pasp_then_garbage",
     [](MovieBuilder& m) {
       // Read as an 'esds', this box has only enough bytes for version and flags; the entry ends
       // where the first descriptor would start.
       m.replace("a/mp4a", audioEntry("mp4a", 1, 16, 44100u << 16, [](BoxWriter& w) { w.open("pasp").u32(1).u32(1).close().header(12, "btrt").u32(0xFFFFFFFF); }));
     },
     Expect::kAny},
    {"pasp_at_end", [](MovieBuilder& m) { m.replace("a/mp4a", audioEntry("mp4a", 1, 16, 44100u << 16, [](BoxWriter& w) { w.open("pasp").u32(1).u32(1).close(); })); }, Expect::kAny},
    {"pasp_size_huge",
     [](MovieBuilder& m) { m.replace("a/mp4a", audioEntry("mp4a", 1, 16, 44100u << 16, [](BoxWriter& w) { w.header(0xFFFFFFFF, "pasp").u32(1); })); }, Expect::kAny},
    {"chan_size_huge",
     [](MovieBuilder& m) { m.replace("a/mp4a", audioEntry("twos", 2, 16, 8000u << 16, [](BoxWriter& w) { w.header(0xFFFFFFF8, "chan").u32(1); })); }, Expect::kAny},
    {"chan_size_3",
     [](MovieBuilder& m) { m.replace("a/mp4a", audioEntry("twos", 2, 16, 8000u << 16, [](BoxWriter& w) { w.header(3, "chan").u32(1); })); }, Expect::kAny},
    {"sound_v1_cut", [](MovieBuilder& m) { m.replace("a/mp4a", [](BoxWriter& w, const TrackParts&) { w.open("mp4a").zeros(6).u16(1).u16(1).u16(0).u32(0).u16(2).u16(16).u16(0).u16(0).u32(44100u << 16).u32(1).close(); }); }, Expect::kAny},
};

INSTANTIATE_TEST_SUITE_P(Entries, OtherCodecTest, ::testing::ValuesIn(kEntryCases), [](const auto& info) { return std::string(info.param.name); });

// `after` adds a box behind the named one, and a `replace` whose hook writes nothing removes it.
// Rows that expect the baseline carry damage in data that delivery does not need; the comparison
// covers the delivered bytes, not durations or other file information. In the row with the huge
// 'ftyp', the declared size swallows the rest of the file, movie box included.
const MutationCase kSmallBoxCases[] = {
    {"iods_huge_lengths", [](MovieBuilder& m) { m.after("moov/mvhd", [](BoxWriter& w, const TrackParts&) { w.openFull("iods", 0, 0).bytes({0x10, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0x4F, 0xFF, 0xFF, 0xFF, 0xFF}).close(); }); }, Expect::kSameAsBaseline},
    {"iods_cut", [](MovieBuilder& m) { m.after("moov/mvhd", [](BoxWriter& w, const TrackParts&) { w.openFull("iods", 0, 0).bytes({0x10, 0x80}).close(); }); }, Expect::kAny},
    {"iods_below_header", [](MovieBuilder& m) { m.after("moov/mvhd", [](BoxWriter& w, const TrackParts&) { w.header(9, "iods").u32(0); }); }, Expect::kAny},
    {"tref_huge", [](MovieBuilder& m) { m.after("v/tkhd", [](BoxWriter& w, const TrackParts&) { w.open("tref").header(0x7FFFFFF0, "mpod").u32(1).close(); }); }, Expect::kAny},
    {"tref_child_size_5", [](MovieBuilder& m) { m.after("a/tkhd", [](BoxWriter& w, const TrackParts&) { w.open("tref").header(5, "sync").u32(1).close(); }); }, Expect::kAny},
    {"tref_many", [](MovieBuilder& m) {
       m.after("a/tkhd", [](BoxWriter& w, const TrackParts&) {
         w.open("tref");
         // 5000 references of 12 bytes each, 60000 bytes in all, yet every one is well formed, so
         // the output must not change.
         for (int i = 0; i < 5000; ++i) w.open("sync").u32(1).close();
         w.close();
       });
     }, Expect::kSameAsBaseline},
    {"hdlr_cut", [](MovieBuilder& m) { m.replace("v/hdlr", [](BoxWriter& w, const TrackParts&) { w.openFull("hdlr", 0, 0).u32(0).close(); }); }, Expect::kAny},
    {"hdlr_name_huge", [](MovieBuilder& m) { m.replace("a/hdlr", [](BoxWriter& w, const TrackParts&) { w.header(0x00FFFFFF, "hdlr").u32(0).u32(0).type("soun"); }); }, Expect::kAny},
    {"no_hdlr", [](MovieBuilder& m) { m.replace("v/hdlr", [](BoxWriter&, const TrackParts&) {}); }, Expect::kAny},
    {"no_tkhd", [](MovieBuilder& m) { m.replace("a/tkhd", [](BoxWriter&, const TrackParts&) {}); }, Expect::kAny},
    {"no_stsd", [](MovieBuilder& m) { m.replace("v/stsd", [](BoxWriter&, const TrackParts&) {}); }, Expect::kAny},
    {"no_media_header", [](MovieBuilder& m) { m.replace("a/xmhd", [](BoxWriter&, const TrackParts&) {}); }, Expect::kAny},
    {"nmhd_for_video", [](MovieBuilder& m) { m.replace("v/xmhd", [](BoxWriter& w, const TrackParts&) { w.openFull("nmhd", 0, 0).close(); }); }, Expect::kAny},
    {"smhd_for_video", [](MovieBuilder& m) { m.replace("v/xmhd", [](BoxWriter& w, const TrackParts&) { w.openFull("smhd", 0, 0).zeros(4).close(); }); }, Expect::kAny},
    {"media_header_twice", [](MovieBuilder& m) { m.after("v/stbl", [](BoxWriter& w, const TrackParts&) { w.openFull("smhd", 0, 0).zeros(4).close(); }); }, Expect::kAny},
    {"stbl_twice", [](MovieBuilder& m) { m.after("a/stbl", [](BoxWriter& w, const TrackParts&) { w.open("stbl").close(); }); }, Expect::kAny},
    {"ftyp_huge_brands", [](MovieBuilder& m) { m.replace("ftyp", [](BoxWriter& w, const TrackParts&) { w.header(0x7FFFFFFF, "ftyp").type("isom").u32(0); }); }, Expect::kFails},
    {"ftyp_size_9", [](MovieBuilder& m) { m.replace("ftyp", [](BoxWriter& w, const TrackParts&) { w.header(9, "ftyp").type("isom").u32(0).type("isom"); }); }, Expect::kAny},
    {"mvhd_v1_cut", [](MovieBuilder& m) { m.replace("moov/mvhd", [](BoxWriter& w, const TrackParts&) { w.openFull("mvhd", 1, 0).u64(0).close(); }); }, Expect::kAny},
    {"tkhd_v1_cut", [](MovieBuilder& m) { m.replace("v/tkhd", [](BoxWriter& w, const TrackParts&) { w.openFull("tkhd", 1, 0).u64(0).u64(0).close(); }); }, Expect::kAny},
    {"mdhd_v1_huge_duration", [](MovieBuilder& m) { m.replace("a/mdhd", [](BoxWriter& w, const TrackParts&) { w.openFull("mdhd", 1, 0).u64(0).u64(0).u32(1).u64(~0ull).u16(0).u16(0).close(); }); }, Expect::kOpens},
    {"two_moov", [](MovieBuilder& m) { m.after("mdat", [](BoxWriter& w, const TrackParts&) { w.open("moov").close(); }); }, Expect::kFails},
    // Track ids the catalogue and the attachments match on: 0, all ones (duplicates: below).
    {"track_id_0", [](MovieBuilder& m) { m.video().trackId = 0; }, Expect::kAny},
    {"track_id_all_ones", [](MovieBuilder& m) { m.audio().trackId = 0xFFFFFFFFu; }, Expect::kAny},
    {"mvhd_timescale_0",
     [](MovieBuilder& m) {
       m.replace("moov/mvhd", [](BoxWriter& w, const TrackParts&) {
         // The timescale is 0 and the duration all ones, so any conversion of the movie duration
         // would divide by zero. The remaining fields are ordinary values, which leaves the
         // timescale and duration as the only oddities.
         w.openFull("mvhd", 0, 0).u32(0).u32(0).u32(0).u32(0xFFFFFFFFu).u32(0x00010000).u16(0x0100).zeros(10);
         w.table32({0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000}).zeros(24).u32(3).close();
       });
     },
     Expect::kSameAsBaseline},
    {"dref_entry_size_0", [](MovieBuilder& m) { m.replace("v/dref", [](BoxWriter& w, const TrackParts&) { w.openFull("dref", 0, 0).u32(2).header(0, "url ").u32(1).close(); }); }, Expect::kAny},
    {"dref_entry_huge", [](MovieBuilder& m) { m.replace("v/dref", [](BoxWriter& w, const TrackParts&) { w.openFull("dref", 0, 0).u32(1).header(0x7FFFFFFF, "url ").u32(1).close(); }); }, Expect::kAny},
    {"dref_entries_tiny", [](MovieBuilder& m) {
       m.replace("a/dref", [](BoxWriter& w, const TrackParts&) {
         w.openFull("dref", 0, 0).u32(100000);
         // Each header takes 8 bytes but declares 2, so a walk by declared size lands inside the
         // same header instead of on the next one. The count of 100000 is also far above the 3000
         // present.
         for (int i = 0; i < 3000; ++i) w.header(2, "url ");
         w.close();
       });
     }, Expect::kAny},
};

INSTANTIATE_TEST_SUITE_P(SmallBoxes, OtherCodecTest, ::testing::ValuesIn(kSmallBoxCases), [](const auto& info) { return std::string(info.param.name); });

// Two tracks with the same id (video and audio both 1). Whatever the library makes of it, a stream
// it catalogues delivers its own track's data: never another track's bytes, never nothing while
// its track's samples are read.
TEST(HardeningTrackIds, DuplicateIdsNeverMixStreams) {
  MovieBuilder m;
  // The video track keeps the builder's id. Setting the audio id to the same number creates the
  // clash.
  m.audio().trackId = 1;
  const std::vector<uint8_t> file = m.build();
  const RunResult r = runHost(file, {}, "duplicate track ids");
  // Refusing the file is an accepted outcome, but only with the documented message. There are no
  // streams to compare then, so the test ends here.
  if (r.open == 1) {
    EXPECT_TRUE(r.hasError("Unknown file type"));
    return;
  }
  for (size_t i = 0; i < r.streams.size(); ++i) {
    const int type = r.streams[i].stream_type;
    // The baseline holds video at index 0 and audio at 1. The type picks the index because this
    // file may yield fewer streams or another order: if only audio were catalogued, stream 0 would
    // have to match baseline entry 1. Whatever is not AVC counts as audio.
    const size_t kind = type == MP4DMUX_STREAM_AVC ? 0 : 1;
    EXPECT_EQ(r.bytes[i], baselineRun().bytes[kind]) << "stream " << i << " of type " << type;
  }
  const PullResult pulled = runPull(file, "duplicate track ids pulled");
  // The pulled result is matched to the stream types of the push run by index, so both modes are
  // expected to list streams in the same order. The second bound keeps the index inside the pulled
  // list when it is shorter.
  for (size_t i = 0; i < r.streams.size() && i < pulled.bytes.size(); ++i) {
    const size_t kind = r.streams[i].stream_type == MP4DMUX_STREAM_AVC ? 0 : 1;
    EXPECT_EQ(pulled.bytes[i], baselineRun().bytes[kind]) << "pulled stream " << i;
  }
}

}  // namespace
}  // namespace mp4demux::test
