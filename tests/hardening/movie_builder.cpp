/*
 * Builds a two-track MP4 in memory and lets tests swap or extend individual boxes on the way. Each
 * box is written through box(), which looks its path up in the hook maps and falls back to a
 * default lambda; the lambdas nest, so the call tree mirrors the box tree. build() runs the
 * writers twice over the shared TrackParts: the first pass learns where the media data starts, the
 * second writes the real chunk offsets. Hooks and track edits must therefore be in place before
 * build().
 */
#include "hardening/movie_builder.h"

#include <algorithm>

#include "esparse/bit_writer.h"

namespace mp4demux::test {

namespace {

// Paths hold only this prefix and the box name, not the full tree position: the avcC deep inside
// the video track is just "v/avcC".
const char* prefixOf(bool isVideo) { return isVideo ? "v/" : "a/"; }

}  // namespace

// The sample count, the samplesPerChunk sums and the fixed ctts and stss tables agree on five
// samples. A test that changes the samples has to keep the others in step itself.
MovieBuilder::MovieBuilder() {
  video_.trackId = 1;
  video_.timescale = 25000;
  audio_.trackId = 2;
  audio_.timescale = 44100;
  for (uint8_t i = 0; i < 5; ++i) {
    // One NAL unit per sample behind a 4-byte length: IDR slices (type 5) at the sync samples
    // 1 and 4, non-IDR slices (type 1) elsewhere; 11 payload bytes that name the sample.
    const bool idr = i == 0 || i == 3;
    // The length 12 counts the NAL header byte plus the 11 payload bytes, so each sample takes 16
    // bytes in the file.
    std::vector<uint8_t> v = {0, 0, 0, 12, static_cast<uint8_t>(idr ? 0x65 : 0x41)};
    for (uint8_t k = 0; k < 11; ++k) v.push_back(static_cast<uint8_t>(0x10 * (i + 1) + k));
    video_.samples.push_back(v);
    // AAC frames of 8 + i bytes (their content is opaque to the demuxer).
    std::vector<uint8_t> a;
    // Sample i starts at 0xA0 + 0x10 * i, so the last one runs from 0xE0 to 0xEB. None of these
    // bytes occur in the video payloads, which stop at 0x5A.
    for (uint8_t k = 0; k < 8 + i; ++k) a.push_back(static_cast<uint8_t>(0xA0 + 0x10 * i + k));
    audio_.samples.push_back(a);
  }
  video_.samplesPerChunk = {3, 2};
  audio_.samplesPerChunk = {3, 2};
}

// A second hook for the same path overwrites the first. A path that no writer asks for, such as
// "a/ctts", is accepted here and then has no effect.
MovieBuilder& MovieBuilder::replace(const std::string& path, Hook hook) {
  replace_[path] = std::move(hook);
  return *this;
}

MovieBuilder& MovieBuilder::after(const std::string& path, Hook hook) {
  after_[path] = std::move(hook);
  return *this;
}

std::vector<uint8_t> MovieBuilder::sps() {
  // Baseline profile 66, level 3.0, 160x120, POC type 2, VUI with timing 1 / 50 (two ticks per
  // frame: 25 frames per second), ISO/IEC 14496-10 7.3.2.1.
  mp4demux::testing::BitWriter b;
  b.u(8, 0x67).u(8, 66).u(8, 0).u(8, 30).ue(0).ue(0).ue(2).ue(1).flag(false).ue(9).ue(7);
  b.flag(true).flag(true).flag(false);  // frame_mbs_only, direct_8x8, no cropping
  b.flag(true);                         // vui_parameters_present_flag
  b.flag(false).flag(false).flag(false).flag(false);
  b.flag(true).u(32, 1).u(32, 50).flag(true);  // timing: num_units_in_tick, time_scale, fixed
  b.flag(false).flag(false).flag(false).flag(false);
  b.trailing();
  return b.bytes();
}

std::vector<uint8_t> MovieBuilder::pps() { return {0x68, 0xCE, 0x38, 0x80}; }

// Read as bits, 00010 is object type 2 (AAC LC), 0100 is rate index 4 (44100 Hz) and 0001 is one
// channel.
std::vector<uint8_t> MovieBuilder::audioSpecificConfig() { return {0x12, 0x08}; }

const std::vector<uint32_t>& MovieBuilder::videoSyncSamples() {
  static const std::vector<uint32_t> sync = {1, 4};
  return sync;
}

// With decode times 0, 1000, 2000, 3000, 4000 the offsets give presentation times 1000, 3000,
// 2000, 4000, 5000. The run counts 1 + 1 + 1 + 2 cover all five samples.
const std::vector<uint32_t>& MovieBuilder::videoCompositionOffsets() {
  // Decode order I P B | I P, presentation I B P | I P: offsets 1, 2, 0 | 1, 1 frames.
  static const std::vector<uint32_t> ctts = {1, kVideoDelta, 1, 2 * kVideoDelta, 1, 0, 2, kVideoDelta};
  return ctts;
}

void MovieBuilder::writeAvcC(BoxWriter& w, const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
  w.open("avcC");
  // Profile and level are copied from bytes 1 and 3 of the SPS, 66 and 30 for sps(). Shorter sets,
  // even empty ones, give 0 here instead of a read past the end.
  w.u8(1).u8(sps.size() > 1 ? sps[1] : 0).u8(0).u8(sps.size() > 3 ? sps[3] : 0);
  w.u8(0xFF);  // reserved bits, lengthSizeMinusOne = 3
  // The low five bits of 0xE1 hold the SPS count, 1.
  w.u8(0xE1).u16(static_cast<uint16_t>(sps.size())).raw(sps.data(), sps.size());
  w.u8(1).u16(static_cast<uint16_t>(pps.size())).raw(pps.data(), pps.size());
  w.close();
}

void MovieBuilder::writeEsds(BoxWriter& w, const std::vector<uint8_t>& asc, uint8_t objectType) {
  const auto ascLen = static_cast<uint8_t>(asc.size());
  w.openFull("esds", 0, 0);
  // The length covers ES_ID and flags (3), the decoder config header and fields (2 + 13), the next
  // header (2), the config bytes and the SL descriptor (3): 25 for a two-byte config. Lengths are
  // written as a single byte, whose top bit would announce a further length byte, so asc may have
  // at most 104 bytes.
  w.u8(3).u8(static_cast<uint8_t>(3 + 15 + 2 + ascLen + 3)).u16(2).u8(0);  // ES_Descriptor: ES_ID, flags
  w.u8(4).u8(static_cast<uint8_t>(13 + 2 + ascLen));                       // DecoderConfigDescriptor
  w.u8(objectType).u8(0x15).u24(0).u32(128000).u32(128000);               // audio stream, buffer, rates
  w.u8(5).u8(ascLen).raw(asc.data(), asc.size());                          // DecoderSpecificInfo
  w.u8(6).u8(1).u8(2);                                                     // SLConfigDescriptor
  w.close();
}

// A replace hook runs instead of dflt, so hooks for boxes nested inside the replaced one are not
// called unless the hook writes them itself.
void MovieBuilder::box(BoxWriter& w, const std::string& path, const TrackParts& t,
                       const std::function<void()>& dflt) {
  auto r = replace_.find(path);
  if (r != replace_.end()) {
    r->second(w, t);
  } else {
    dflt();
  }
  // Looked up independently of the replacement, so extra bytes also follow a box that was replaced
  // or dropped.
  auto a = after_.find(path);
  if (a != after_.end()) a->second(w, t);
}

void MovieBuilder::writeSampleEntry(BoxWriter& w, const TrackParts& t, bool isVideo) {
  const std::string p = prefixOf(isVideo);
  if (isVideo) {
    box(w, p + "avc1", t, [&] {
      w.open("avc1").zeros(6).u16(1);                   // reserved, data_reference_index
      w.u16(0).u16(0).u32(0).u32(0).u32(0);             // pre_defined, reserved
      w.u16(160).u16(120).u32(0x00480000).u32(0x00480000);  // size, 72 dpi
      w.u32(0).u16(1).zeros(32).u16(0x18).u16(0xFFFF);  // frame count, compressor, depth
      // Written before avc1 is closed, which makes avcC its child and counts it in the size of
      // avc1.
      box(w, p + "avcC", t, [&] { writeAvcC(w, sps(), pps()); });
      w.close();
    });
  } else {
    box(w, p + "mp4a", t, [&] {
      w.open("mp4a").zeros(6).u16(1);
      w.u16(0).u16(0).u32(0);                   // version 0, revision, vendor
      w.u16(1).u16(16).u16(0).u16(0);            // channels, sample size, compression, packet
      // The unsigned literal matters: 44100 << 16 does not fit a signed 32-bit int.
      w.u32(44100u << 16);                       // rate 16.16
      box(w, p + "esds", t, [&] { writeEsds(w, audioSpecificConfig()); });
      w.close();
    });
  }
}

void MovieBuilder::writeSampleTable(BoxWriter& w, TrackParts& t, bool isVideo) {
  const std::string p = prefixOf(isVideo);
  // Both stts and stsz take their count from the sample list, so they follow a test's edits, while
  // ctts and stss stay as they are.
  const auto n = static_cast<uint32_t>(t.samples.size());
  box(w, p + "stbl", t, [&] {
    w.open("stbl");
    box(w, p + "stsd", t, [&] {
      w.openFull("stsd", 0, 0).u32(1);
      writeSampleEntry(w, t, isVideo);
      w.close();
    });
    box(w, p + "stts", t, [&] {
      w.openFull("stts", 0, 0).u32(1).u32(n).u32(isVideo ? kVideoDelta : kAudioDelta).close();
    });
    if (isVideo) {
      box(w, p + "ctts", t, [&] {
        const auto& c = videoCompositionOffsets();
        w.openFull("ctts", 0, 0).u32(static_cast<uint32_t>(c.size() / 2));
        for (uint32_t v : c) w.u32(v);
        w.close();
      });
      box(w, p + "stss", t, [&] {
        const auto& s = videoSyncSamples();
        w.openFull("stss", 0, 0).u32(static_cast<uint32_t>(s.size()));
        for (uint32_t v : s) w.u32(v);
        w.close();
      });
    }
    box(w, p + "stsc", t, [&] {
      // One run per chunk layout: (1, 3, 1), (2, 2, 1).
      w.openFull("stsc", 0, 0).u32(static_cast<uint32_t>(t.samplesPerChunk.size()));
      for (size_t k = 0; k < t.samplesPerChunk.size(); ++k)
        w.u32(static_cast<uint32_t>(k + 1)).u32(t.samplesPerChunk[k]).u32(1);
      w.close();
    });
    box(w, p + "stsz", t, [&] {
      // A common sample size of 0 means that a table with one size per sample follows.
      w.openFull("stsz", 0, 0).u32(0).u32(n);
      for (const auto& s : t.samples) w.u32(static_cast<uint32_t>(s.size()));
      w.close();
    });
    box(w, p + "stco", t, [&] {
      // The entry count must be the same on both passes, or moov would change length and every
      // offset would be off.
      w.openFull("stco", 0, 0).u32(static_cast<uint32_t>(t.chunkOffsets.size()));
      for (uint64_t o : t.chunkOffsets) w.u32(static_cast<uint32_t>(o));
      w.close();
    });
    w.close();
  });
}

void MovieBuilder::writeTrack(BoxWriter& w, TrackParts& t, bool isVideo) {
  const std::string p = prefixOf(isVideo);
  const auto n = static_cast<uint32_t>(t.samples.size());
  // In the track's own timescale: 5 * 1000 at 25000 is 200 ms for video, 5 * 1024 at 44100 is
  // about 116 ms for audio.
  const uint32_t duration = n * (isVideo ? kVideoDelta : kAudioDelta);
  box(w, p + "trak", t, [&] {
    w.open("trak");
    box(w, p + "tkhd", t, [&] {
      w.openFull("tkhd", 0, 3).u32(0).u32(0).u32(t.trackId).u32(0).u32(0);
      w.zeros(8).u16(0).u16(0).u16(isVideo ? 0 : 0x0100).u16(0);  // reserved, layer, group, volume
      w.table32({0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000});
      w.u32(isVideo ? 160u << 16 : 0).u32(isVideo ? 120u << 16 : 0).close();
    });
    box(w, p + "mdia", t, [&] {
      w.open("mdia");
      box(w, p + "mdhd", t, [&] {
        w.openFull("mdhd", 0, 0).u32(0).u32(0).u32(t.timescale).u32(duration).u16(0x55C4).u16(0).close();
      });
      box(w, p + "hdlr", t, [&] {
        w.openFull("hdlr", 0, 0).u32(0).type(isVideo ? "vide" : "soun").zeros(12).bytes({'h', 0}).close();
      });
      box(w, p + "minf", t, [&] {
        w.open("minf");
        // One path serves both tracks: "v/xmhd" stands for vmhd and "a/xmhd" for smhd.
        box(w, p + "xmhd", t, [&] {
          if (isVideo) {
            w.openFull("vmhd", 0, 1).zeros(8).close();
          } else {
            w.openFull("smhd", 0, 0).zeros(4).close();
          }
        });
        box(w, p + "dinf", t, [&] {
          w.open("dinf");
          box(w, p + "dref", t, [&] {
            w.openFull("dref", 0, 0).u32(1);
            w.openFull("url ", 0, 1).close();  // flag 1: the media is in this file
            w.close();
          });
          w.close();
        });
        writeSampleTable(w, t, isVideo);
        w.close();
      });
      w.close();
    });
    w.close();
  });
}

void MovieBuilder::writeMovie(BoxWriter& w) {
  box(w, "moov", video_, [&] {
    w.open("moov");
    box(w, "moov/mvhd", video_, [&] {
      // Timescale 1000 and duration 200 match the five 40 ms video frames. They are constants and
      // do not follow changed samples.
      w.openFull("mvhd", 0, 0).u32(0).u32(0).u32(1000).u32(200).u32(0x00010000).u16(0x0100).zeros(10);
      w.table32({0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000});
      w.zeros(24).u32(3).close();
    });
    writeTrack(w, video_, true);
    writeTrack(w, audio_, false);
    w.close();
  });
}

std::vector<uint8_t> MovieBuilder::build() {
  for (int pass = 0; pass < 2; ++pass) {
    BoxWriter w;
    box(w, "ftyp", video_, [&] { w.open("ftyp").type("isom").u32(0x200).type("isom").type("avc1").close(); });
    if (pass == 0) {
      // Zero placeholders, one per chunk, give stco its final length before the offsets are known.
      // Hooks see these zeros on the first pass. Resetting them here also lets build() be called
      // again.
      video_.chunkOffsets.assign(video_.samplesPerChunk.size(), 0);
      audio_.chunkOffsets.assign(audio_.samplesPerChunk.size(), 0);
    }
    writeMovie(w);
    // Media data: the chunks alternate between the tracks, video first.
    const uint64_t mdatStart = w.size();
    // A 64-bit header adds an 8-byte size after the usual size and type, giving 16.
    const uint64_t mdatHeader = mdatLargeSize != 0 ? 16 : 8;
    std::vector<uint8_t> payload;
    std::vector<uint64_t> vOffsets, aOffsets;
    size_t vi = 0, ai = 0;
    const size_t chunks = std::max(video_.samplesPerChunk.size(), audio_.samplesPerChunk.size());
    for (size_t c = 0; c < chunks; ++c) {
      if (c < video_.samplesPerChunk.size()) {
        // With the default samples and an 8-byte header the four chunks start at mdatStart + 8, +
        // 56, + 83 and + 115. An offset is pushed even if the samples have run out, which keeps
        // one per samplesPerChunk entry.
        vOffsets.push_back(mdatStart + mdatHeader + payload.size());
        // Samples beyond the sum of samplesPerChunk are still listed in stsz but do not reach the
        // payload.
        for (uint32_t k = 0; k < video_.samplesPerChunk[c] && vi < video_.samples.size(); ++k, ++vi)
          payload.insert(payload.end(), video_.samples[vi].begin(), video_.samples[vi].end());
      }
      if (c < audio_.samplesPerChunk.size()) {
        aOffsets.push_back(mdatStart + mdatHeader + payload.size());
        for (uint32_t k = 0; k < audio_.samplesPerChunk[c] && ai < audio_.samples.size(); ++k, ++ai)
          payload.insert(payload.end(), audio_.samples[ai].begin(), audio_.samples[ai].end());
      }
    }
    if (pass == 0) {
      video_.chunkOffsets = vOffsets;
      audio_.chunkOffsets = aOffsets;
      // Leaves before mdat is written, so an "mdat" hook runs only once and is free to choose its
      // length.
      continue;
    }
    box(w, "mdat", video_, [&] {
      if (mdatLargeSize != 0) {
        // A 32-bit size of 1 announces the 64-bit one. That value is written as given and not
        // compared with the payload, so a test can declare any size.
        w.header(1, "mdat").u64(mdatLargeSize).raw(payload.data(), payload.size());
      } else {
        w.open("mdat").raw(payload.data(), payload.size()).close();
      }
    });
    return w.bytes();
  }
  // Not reached, since the second pass returns from inside the loop.
  return {};
}

}  // namespace mp4demux::test
