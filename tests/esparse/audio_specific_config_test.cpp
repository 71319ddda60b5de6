// MPEG-4's audio configuration record read in full, built bit by bit: object type
// and frequency escapes, both forms of SBR and PS signalling, every channel configuration
// value, program config elements, and the fields of GASpecificConfig that decide where a sync
// extension starts. The real records are checked against ffprobe in config_fixtures_test.cpp.
#include "esparse/audio_specific_config.h"

#include <gtest/gtest.h>

#include <vector>

#include "config_test_util.h"
#include "esparse/bit_writer.h"

namespace mp4demux {
namespace {

using test::ExactBlock;
using BitWriter = ::mp4demux::testing::BitWriter;

BitWriter& objectType(BitWriter& w, uint32_t type) {
  return type >= 32 ? w.u(5, 31).u(6, type - 32) : w.u(5, type);
}
// GASpecificConfig of a core coder without PCE: frameLengthFlag, dependsOnCoreCoder, extensionFlag 0.
BitWriter& plainGa(BitWriter& w) { return w.u(3, 0); }
// The backward-compatible SBR extension: 0x2B7, object type 5, sbrPresentFlag, frequency index.
BitWriter& sbrExtension(BitWriter& w, bool present, uint32_t index) {
  w.u(11, 0x2B7).u(5, 5).flag(present);
  if (present) w.u(4, index);
  return w;
}

struct Case {
  const char* what;
  std::vector<uint8_t> bytes;
  bool valid;
  uint32_t rate;
  uint8_t channels;
  uint8_t profile;
  int8_t sbr;
  int8_t ps;
};

std::vector<uint8_t> build(auto&& write) {
  BitWriter w;
  write(w);
  return w.align().bytes();
}

TEST(AudioSpecificConfigParse, EscapesAndSignalling) {
  const Case cases[] = {
      {"LC stereo 44.1 kHz", build([](BitWriter& w) { plainGa(w.u(5, 2).u(4, 4).u(4, 2)); }), true, 44100, 2, 2, -1, -1},
      {"object type 39 through the escape", build([](BitWriter& w) { objectType(w, 39).u(4, 3).u(4, 1).u(8, 0); }),
       true, 48000, 1, 39, -1, -1},
      {"object type 42 through the escape", build([](BitWriter& w) { objectType(w, 42).u(4, 8).u(4, 2); }), true,
       16000, 2, 42, -1, -1},
      {"explicit frequency", build([](BitWriter& w) { plainGa(w.u(5, 2).u(4, 15).u(24, 37800).u(4, 1)); }), true,
       37800, 1, 2, -1, -1},
      {"index 12: 7350 Hz", build([](BitWriter& w) { plainGa(w.u(5, 2).u(4, 12).u(4, 1)); }), true, 7350, 1, 2, -1, -1},
      {"index 13 is reserved", build([](BitWriter& w) { plainGa(w.u(5, 2).u(4, 13).u(4, 1)); }), false, 0, 0, 0, 0, 0},
      {"index 14 is reserved", build([](BitWriter& w) { plainGa(w.u(5, 2).u(4, 14).u(4, 1)); }), false, 0, 0, 0, 0, 0},
      {"escaped frequency 0", build([](BitWriter& w) { plainGa(w.u(5, 2).u(4, 15).u(24, 0).u(4, 1)); }), false, 0, 0, 0, 0, 0},
      {"object type 0", build([](BitWriter& w) { w.u(5, 0).u(4, 4).u(4, 2).u(3, 0); }), false, 0, 0, 0, 0, 0},
      {"one byte", {0x12}, false, 0, 0, 0, 0, 0},
      {"explicit frequency cut", {0x17, 0x80, 0x56}, false, 0, 0, 0, 0, 0},
      // Hierarchical: 5 or 29 first, the extension frequency, then the core's object type.
      {"SBR first", build([](BitWriter& w) { plainGa(w.u(5, 5).u(4, 6).u(4, 2).u(4, 3).u(5, 2)); }), true, 48000, 2, 5, 1,
       -1},
      {"SBR first with an escaped extension frequency",
       build([](BitWriter& w) { plainGa(w.u(5, 5).u(4, 6).u(4, 2).u(4, 15).u(24, 44100).u(5, 2)); }), true, 44100, 2, 5,
       1, -1},
      {"PS first: a mono core gives stereo", build([](BitWriter& w) { plainGa(w.u(5, 29).u(4, 6).u(4, 1).u(4, 3).u(5, 2)); }),
       true, 48000, 2, 29, 1, 1},
      {"SBR first, extension frequency reserved",
       build([](BitWriter& w) { plainGa(w.u(5, 5).u(4, 6).u(4, 2).u(4, 13).u(5, 2)); }), false, 0, 0, 0, 0, 0},
      {"SBR first, cut before the core's type", {0x2B, 0x11}, false, 0, 0, 0, 0, 0},
      // Backward-compatible: the sync extensions after GASpecificConfig.
      {"sync extension, SBR absent",
       build([](BitWriter& w) { sbrExtension(plainGa(w.u(5, 2).u(4, 6).u(4, 2)), false, 0); }), true, 24000, 2, 2, 0, -1},
      {"sync extension, SBR present",
       build([](BitWriter& w) { sbrExtension(plainGa(w.u(5, 2).u(4, 6).u(4, 2)), true, 3); }), true, 48000, 2, 2, 1, -1},
      {"sync extensions, SBR and PS",
       build([](BitWriter& w) { sbrExtension(plainGa(w.u(5, 2).u(4, 6).u(4, 1)), true, 3).u(11, 0x548).flag(true); }),
       true, 48000, 2, 2, 1, 1},
      {"sync extensions, PS signalled absent",
       build([](BitWriter& w) { sbrExtension(plainGa(w.u(5, 2).u(4, 6).u(4, 1)), true, 3).u(11, 0x548).flag(false); }),
       true, 48000, 1, 2, 1, 0},
      {"sync extension cut inside", build([](BitWriter& w) { plainGa(w.u(5, 2).u(4, 6).u(4, 2)).u(11, 0x2B7).u(5, 5); }),
       false, 0, 0, 0, 0, 0},
      {"another sync word is not an extension", build([](BitWriter& w) { plainGa(w.u(5, 2).u(4, 6).u(4, 2)).u(16, 0x1234); }),
       true, 24000, 2, 2, -1, -1},
      {"fewer than 16 bits left: no extension read",
       build([](BitWriter& w) { plainGa(w.u(5, 2).u(4, 6).u(4, 2)).u(11, 0x2B7).u(4, 0); }), true, 24000, 2, 2, -1, -1},
      {"ER BSAC sync extension", build([](BitWriter& w) {
         plainGa(w.u(5, 2).u(4, 6).u(4, 2)).u(11, 0x2B7).u(5, 22).flag(true).u(4, 3).u(4, 2);
       }),
       true, 48000, 2, 2, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExactBlock block(c.bytes);
    AudioSpecificConfig config;
    ASSERT_EQ(parseAudioSpecificConfig(block.span(), config), c.valid);
    EXPECT_EQ(config.details.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(config.details.sampleRate, c.rate);
    EXPECT_EQ(config.details.channels, c.channels);
    EXPECT_EQ(config.details.profile, c.profile);
    EXPECT_EQ(config.sbrPresent, c.sbr);
    EXPECT_EQ(config.psPresent, c.ps);
  }
}

TEST(AudioSpecificConfigParse, ChannelConfigurations) {
  const uint8_t channels[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 24, 8, 0};
  for (uint32_t configuration = 1; configuration < 16; ++configuration) {
    SCOPED_TRACE(configuration);
    AudioSpecificConfig config;
    ASSERT_TRUE(parseAudioSpecificConfig(build([&](BitWriter& w) { plainGa(w.u(5, 2).u(4, 3).u(4, configuration)); }),
                                         config));
    EXPECT_EQ(config.channelConfiguration, configuration);
    EXPECT_EQ(config.details.channels, channels[configuration]);
  }
}

// program_config_element() with every optional element: front C + L/R, side L/R, back single, one LFE,
// an associated data element, two coupling channels, the three mixdowns, a 3-byte comment.
BitWriter& pce(BitWriter& w, bool cutComment = false) {
  w.u(4, 0).u(2, 1).u(4, 3);
  w.u(4, 2).u(4, 1).u(4, 1).u(2, 1).u(3, 1).u(4, 2);
  w.flag(true).u(4, 1).flag(true).u(4, 2).flag(true).u(2, 1).flag(true);
  w.flag(false).u(4, 0).flag(true).u(4, 0);  // front: SCE, CPE
  w.flag(true).u(4, 1);                      // side: CPE
  w.flag(false).u(4, 1);                     // back: SCE
  w.u(4, 0);                                 // LFE
  w.u(4, 0);                                 // associated data
  w.flag(false).u(4, 0).flag(true).u(4, 1);  // coupling channels
  w.align();  // relative to the start of the AudioSpecificConfig, which these cases start on a byte
  w.u(8, 3).u(8, 'a').u(8, 'b');
  if (!cutComment) w.u(8, 'c');
  return w;
}

TEST(AudioSpecificConfigParse, ProgramConfigElementAndWhatFollowsIt) {
  const Case cases[] = {
      // 1 + 2 + 2 + 1 channels + 1 LFE; the SBR extension after the comment is found.
      {"PCE, then a sync extension", build([](BitWriter& w) {
         sbrExtension(pce(w.u(5, 2).u(4, 6).u(4, 0).u(3, 0)), true, 3);
       }),
       true, 48000, 7, 2, 1, -1},
      {"PCE alone", build([](BitWriter& w) { pce(w.u(5, 2).u(4, 6).u(4, 0).u(3, 0)); }), true, 24000, 7, 2, -1, -1},
      {"PCE with its comment cut", build([](BitWriter& w) { pce(w.u(5, 2).u(4, 6).u(4, 0).u(3, 0), true); }), false, 0, 0,
       0, 0, 0},
      {"PCE cut in its elements", {0x13, 0x00, 0x04, 0x4C}, false, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExactBlock block(c.bytes);
    AudioSpecificConfig config;
    ASSERT_EQ(parseAudioSpecificConfig(block.span(), config), c.valid);
    if (!c.valid) continue;
    EXPECT_TRUE(config.programConfigElement);
    EXPECT_EQ(config.details.sampleRate, c.rate);
    EXPECT_EQ(config.details.channels, c.channels);
    EXPECT_EQ(config.sbrPresent, c.sbr);
  }
}

// The GASpecificConfig fields that move the start of the sync extension, each followed by an SBR
// extension that must be found.
TEST(AudioSpecificConfigParse, GaSpecificConfigFieldsBeforeTheExtension) {
  struct GaCase {
    const char* what;
    uint32_t type;
    bool dependsOnCore;
    bool extensionFlag;
    int epConfig;  // -1: the type has none
    bool sbrFound;
  };
  const GaCase cases[] = {
      {"core coder delay", 2, true, false, -1, true},
      {"scalable: layerNr", 6, false, false, -1, true},
      {"ER AAC LC: resilience flags, epConfig 0", 17, false, true, 0, true},
      {"ER AAC LC: epConfig 1", 17, false, true, 1, true},
      {"ER BSAC: subframes and layer length", 22, false, true, 0, true},
      {"ER scalable: layerNr and resilience flags", 20, true, true, 0, true},
      // ErrorProtectionSpecificConfig is not read: neither is anything after it.
      {"ER AAC LC: epConfig 2", 17, false, false, 2, false},
      {"ER AAC LC: epConfig 3", 17, false, false, 3, false},
  };
  for (const GaCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> bytes = build([&](BitWriter& w) {
      w.u(5, c.type).u(4, 6).u(4, 2).flag(false).flag(c.dependsOnCore);
      if (c.dependsOnCore) w.u(14, 0x3FFF);
      w.flag(c.extensionFlag);
      if (c.type == 6 || c.type == 20) w.u(3, 7);
      if (c.extensionFlag) {
        if (c.type == 22) w.u(5, 0x1F).u(11, 0x7FF);
        if (c.type == 17 || c.type == 20) w.u(3, 7);
        w.flag(false);
      }
      if (c.epConfig >= 0) w.u(2, static_cast<uint32_t>(c.epConfig));
      if (c.epConfig == 3) w.flag(true);
      sbrExtension(w, true, 3);
    });
    const ExactBlock block(bytes);
    AudioSpecificConfig config;
    ASSERT_TRUE(parseAudioSpecificConfig(block.span(), config));
    EXPECT_EQ(config.details.sampleRate, c.sbrFound ? 48000u : 24000u);
    EXPECT_EQ(config.sbrPresent, c.sbrFound ? 1 : -1);
    EXPECT_EQ(config.coreObjectType, c.type);
  }
}

}  // namespace
}  // namespace mp4demux
