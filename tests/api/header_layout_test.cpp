// The host-visible records as a C++ host sees them: the byte offsets hosts rely on.
#include <gtest/gtest.h>

#include <cstddef>

#include "mp4demux.h"

namespace {

constexpr size_t kExtra = sizeof(void*) - 4;  // what a pointer adds beyond 32 bits

struct Offset {
  const char* field;
  size_t actual;
  size_t expected;
};

TEST(HeaderLayout, PackedRecordsKeepTheirByteOffsetsOnEveryPlatform) {
  const Offset offsets[] = {
      {"file_info_struct.duration", offsetof(file_info_struct, duration), 4},
      {"file_info_struct.container_code", offsetof(file_info_struct, container_code), 12},
      {"file_info_struct.total_size", offsetof(file_info_struct, total_size), 16},
      {"stream_info_struct.track_id", offsetof(stream_info_struct, track_id), 4},
      {"stream_info_struct.bits_per_sample", offsetof(stream_info_struct, bits_per_sample), 16},
      {"stream_info_struct.sample_rate", offsetof(stream_info_struct, sample_rate), 17},
      {"stream_info_struct.channels", offsetof(stream_info_struct, channels), 21},
      {"stream_info_struct.frame_period", offsetof(stream_info_struct, frame_period), 22},
      {"stream_info_struct.sample_count", offsetof(stream_info_struct, sample_count), 26},
      {"stream_info_struct.duration", offsetof(stream_info_struct, duration), 34},
      {"mp4dmux_parser_settings.pull_mode", offsetof(mp4dmux_parser_settings, pull_mode), 4},
      {"mp4dmux_parser_settings.adts_headers", offsetof(mp4dmux_parser_settings, adts_headers), 5},
      {"mp4dmux_parser_settings.avc_start_codes", offsetof(mp4dmux_parser_settings, avc_start_codes), 6},
      {"mp4dmux_parser_settings.amr_file_header", offsetof(mp4dmux_parser_settings, amr_file_header), 9},
      {"seek_info_struct.sample_number", offsetof(seek_info_struct, sample_number), 8},
      {"seek_info_struct.sync_pts", offsetof(seek_info_struct, sync_pts), 24},
      {"seek_info_struct.target_display_index", offsetof(seek_info_struct, target_display_index), 32},
      {"seek_info_struct.target_pts", offsetof(seek_info_struct, target_pts), 40},
      {"seek_info_struct.seek_to_target", offsetof(seek_info_struct, seek_to_target), 48},
      {"unit_info_struct.length", offsetof(unit_info_struct, length), 4 + kExtra},
      {"unit_info_struct.window_pos", offsetof(unit_info_struct, window_pos), 12 + kExtra},
      {"unit_info_struct.pts", offsetof(unit_info_struct, pts), 28 + kExtra},
      {"unit_info_struct.is_96k", offsetof(unit_info_struct, is_96k), 38 + kExtra},
      {"unit_info_struct.end_of_stream", offsetof(unit_info_struct, end_of_stream), 69 + kExtra},
      {"unit_info_struct.pcm_length", offsetof(unit_info_struct, pcm_length), 70 + kExtra},
  };
  for (const Offset& o : offsets) EXPECT_EQ(o.actual, o.expected) << o.field;
  EXPECT_EQ(sizeof(file_info_struct), 96u);
  EXPECT_EQ(sizeof(stream_info_struct), 80u);
  EXPECT_EQ(sizeof(mp4dmux_parser_settings), 73u);
  EXPECT_EQ(sizeof(seek_info_struct), 49u);
  EXPECT_EQ(sizeof(unit_info_struct), 78u + kExtra);
}

TEST(HeaderLayout, PointerRecordsUseOneWordPerPointer) {
  EXPECT_EQ(sizeof(bufstream_struct), 14 * sizeof(void*));
  EXPECT_EQ(offsetof(bufstream_struct, copy), 3 * sizeof(void*));
  EXPECT_EQ(offsetof(bufstream_struct, info), 5 * sizeof(void*));
  EXPECT_EQ(offsetof(bufstream_struct, owner), 9 * sizeof(void*));
  EXPECT_EQ(offsetof(bufstream_struct, impl), 13 * sizeof(void*));
  EXPECT_EQ(offsetof(mp4dmux_stream_settings, info_bs), sizeof(void*));
  if (sizeof(void*) == 4) {
    // Byte for byte the 116-byte record of 32-bit hosts.
    EXPECT_EQ(sizeof(mp4dmux_settings), 116u);
    EXPECT_EQ(offsetof(mp4dmux_settings, file_context), 40u);
    EXPECT_EQ(offsetof(mp4dmux_settings, file_size), 44u);
    EXPECT_EQ(offsetof(mp4dmux_settings, stop_at_media_data), 52u);
  } else {
    EXPECT_EQ(sizeof(mp4dmux_settings), 160u);
    EXPECT_EQ(offsetof(mp4dmux_settings, file_context), 80u);
    EXPECT_EQ(offsetof(mp4dmux_settings, file_size), 88u);
    EXPECT_EQ(offsetof(mp4dmux_settings, stop_at_media_data), 96u);
  }
}

TEST(HeaderLayout, UnalignedFieldsReadBackAsWritten) {
  // A host that read the record as an aligned structure would see other bytes here.
  stream_info_struct s{};
  s.sample_rate = 0x11223344u;
  s.sample_count = 0x0102030405060708ull;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&s);
  EXPECT_EQ(bytes[17], 0x44);
  EXPECT_EQ(bytes[20], 0x11);
  EXPECT_EQ(bytes[26], 0x08);
  EXPECT_EQ(bytes[33], 0x01);
}

}  // namespace
