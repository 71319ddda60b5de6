#!/usr/bin/env bash
# Makes the small media files under tests/data/ and the bundled sample under samples/ from ffmpeg's
# synthetic sources, together with the ffprobe listings and the reference elementary streams the tests
# compare against. Tests never run ffmpeg; this script records how every committed file was made.
#
# Usage: scripts/make-test-data.sh            (needs ffmpeg, ffprobe, xxd and iconv on PATH)
#        scripts/make-test-data.sh split      (only the split recordings and lists of tests/data/split/,
#                                              made from the committed h264_aac.mp4 and aac_only.m4a)
#
# Running it again rewrites the same files. Output is bit-exact for a given ffmpeg/x264/LAME build
# (bitexact flags, no metadata, one thread, fixed sources); another build may encode differently, so
# regenerate the listings together with the media files, never one without the other.
# Tested with Debian 12's ffmpeg 5.1.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
data=$root/tests/data
samples=$root/samples

for tool in ffmpeg ffprobe xxd iconv; do
  command -v "$tool" > /dev/null || { echo "make-test-data: $tool is needed" >&2; exit 1; }
done
encoders=$(ffmpeg -hide_banner -encoders 2> /dev/null)
for encoder in libx264 libmp3lame aac mpeg4 mpeg2video h263 jpeg2000 pcm_s16be; do
  [[ $encoders == *" $encoder "* ]] ||
    { echo "make-test-data: this ffmpeg has no $encoder encoder" >&2; exit 1; }
done

mkdir -p "$data" "$samples"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every encode: bit-exact muxer and encoders (no version strings), no metadata, one thread (the MPEG
# video encoders cut one slice per thread, so the thread count would change the bitstream).
ff() { ffmpeg -hide_banner -nostdin -loglevel error -y "$@"; }
exact=(-fflags +bitexact -map_metadata -1 -threads 1)
vexact=(-flags:v +bitexact)
aexact=(-flags:a +bitexact)

# Synthetic sources: lavfi graphs with fixed parameters (no random generators are involved).
video() { # size rate seconds [source]
  echo "${4:-testsrc}=size=$1:rate=$2:duration=$3"
}
tone() { # frequency rate seconds
  echo "sine=frequency=$1:sample_rate=$2:duration=$3"
}

# x264 settings: a fixed GOP (keyframe every 25 frames, no scene cuts) so that the sync samples are
# known, two B-frames, one thread (x264's multi-threaded lookahead is not deterministic).
x264_common="threads=1:keyint=25:min-keyint=25:scenecut=0:bframes=2"

# The listings made next to each file. Both ignore edit lists, as the library does: times are media
# times from the track's first sample. The packet column order is fixed by ffprobe's field order
# (stream_index, pts, dts, duration, size, pos, flags) and is the order of -show_entries below.
probe() { # file name inside $data
  (
    cd "$data"
    ffprobe -v error -ignore_editlist 1 -show_data -show_streams -show_format "$1" > "$1.streams.txt"
    ffprobe -v error -ignore_editlist 1 -show_entries packet=stream_index,pts,dts,duration,size,pos,flags \
      -of csv=p=0 "$1" > "$1.packets.csv"
  )
}

# Fails unless stream N of the file has the given codec and sample entry four-character code.
expect() { # file stream codec_name codec_tag_string
  local got
  got=$(ffprobe -v error -select_streams "$2" -show_entries stream=codec_name,codec_tag_string \
    -of csv=p=0 "$1")
  got=${got%%$'\n'*} got=${got%%,} # side data (MPEG-2's CPB properties) adds an empty column
  [[ $got == "$3,$4" ]] || { echo "make-test-data: $1 stream $2 is '$got', wanted '$3,$4'" >&2; exit 1; }
}

# Fails unless the file's bytes contain the given hex pattern (a grep -E pattern over the hex text).
expect_bytes() { # file pattern what
  [[ $(xxd -p "$1" | tr -d '\n') =~ $2 ]] ||
    { echo "make-test-data: $1 lacks $3" >&2; exit 1; }
}

# Raw AMR storage format (RFC 4867 section 5): the magic, then frames of one table-of-contents byte
# (F=0, frame type, Q=1) and the class-ordered speech bits. The payload is filler from a fixed linear
# congruential generator: the library never decodes AMR, it only has to carry the frames. Every tenth
# frame uses a second mode so that the sample sizes vary.
amr_file() { # out magic-hex main-toc main-bytes other-toc other-bytes frames
  local out=$1 hex=$2 seed=1 i j n toc byte
  for ((i = 0; i < $7; i++)); do
    if ((i % 10 == 9)); then toc=$5 n=$6; else toc=$3 n=$4; fi
    hex+=$toc
    for ((j = 0; j < n; j++)); do
      seed=$(((seed * 1103515245 + 12345) & 0x7fffffff))
      printf -v byte %02x $(((seed >> 16) & 255))
      hex+=$byte
    done
  done
  printf %s "$hex" | xxd -r -p > "$out"
}

# --- Split recordings (tests/data/split/) ---------------------------------------------------------
# Consecutive parts of one recording, each a complete MP4 file, cut from the committed files without
# re-encoding, and the .mzl lists that name them. Edit lists are ignored on input so that the parts
# hold every sample of the source (50 video and 88 audio samples for h264_aac.mp4, 72 for
# aac_only.m4a); -reset_timestamps gives every part times from its own start.
make_split() {
  local split=$data/split seg
  mkdir -p "$split"
  seg=(-f segment -reset_timestamps 1 -segment_start_number 1 -segment_format mp4
    -segment_format_options movflags=+faststart)
  # Two parts of one GOP each: the cut at 1 s falls on the second keyframe.
  ff -ignore_editlist 1 -i "$data/h264_aac.mp4" "${exact[@]}" -map 0 -c copy "${seg[@]}" \
    -segment_time 1 "$split/h264_aac_seg%d.mp4"
  # Audio only, three parts (24, 23 and 25 samples).
  ff -ignore_editlist 1 -i "$data/aac_only.m4a" "${exact[@]}" -map 0 -c copy "${seg[@]}" \
    -segment_times 0.5,1 "$split/aac_only_seg%d.m4a"
  [[ -f $split/h264_aac_seg2.mp4 && ! -e $split/h264_aac_seg3.mp4 &&
    -f $split/aac_only_seg3.m4a && ! -e $split/aac_only_seg4.m4a ]] ||
    { echo "make-test-data: the split recordings did not come out in 2 and 3 parts" >&2; exit 1; }
  local f
  for f in h264_aac_seg1.mp4 h264_aac_seg2.mp4 aac_only_seg1.m4a aac_only_seg2.m4a \
    aac_only_seg3.m4a; do
    probe "split/$f"
  done

  # The lists. A header line beginning with "XMP4" (the rest of it is ignored), then one part name per
  # line ended by ';' (whatever follows the last ';' on a line is dropped, line end included). Names
  # without a folder are found next to the list.
  local two='XMP4\nh264_aac_seg1.mp4;\nh264_aac_seg2.mp4;\n'
  printf "$two" > "$split/h264_aac.mzl"
  # Windows line ends and text after the terminator.
  printf 'XMP4 two parts\r\nh264_aac_seg1.mp4; first\r\nh264_aac_seg2.mp4;\r\n' \
    > "$split/h264_aac_crlf.mzl"
  # UTF-16LE without a byte-order mark (iconv's UTF-16LE writes none), and the same with one, which
  # is not a list.
  printf "$two" | iconv -f UTF-8 -t UTF-16LE > "$split/h264_aac_utf16.mzl"
  { printf '\xff\xfe'; printf "$two" | iconv -f UTF-8 -t UTF-16LE; } > "$split/h264_aac_bom.mzl"
  [[ $(head -c 4 "$split/h264_aac_utf16.mzl" | xxd -p) == 58004d00 ]] ||
    { echo "make-test-data: h264_aac_utf16.mzl does not start with UTF-16LE \"XM\"" >&2; exit 1; }
  # Three audio parts; the upper-case extension is a list too.
  printf 'XMP4\naac_only_seg1.m4a;\naac_only_seg2.m4a;\naac_only_seg3.m4a;\n' \
    > "$split/aac_only.MZL"
  # Broken lists: only the header; a part line without ';' (its line end stays in the name); a
  # first line that is not "XMP4" in either encoding.
  printf 'XMP4\n' > "$split/header_only.mzl"
  printf 'XMP4\nh264_aac_seg1.mp4\n' > "$split/no_terminator.mzl"
  printf 'MP4X\nh264_aac_seg1.mp4;\n' > "$split/not_a_list.mzl"
}

cd "$data"

if [[ ${1:-} == split ]]; then
  make_split
  exit 0
fi

# --- H.264 + AAC, the main file ------------------------------------------------------------------
# 160x120, 25 fps, 2 s (two GOPs of 25), two slices per picture so that every sample carries two NAL
# units. x264's SEI (its version and options, in the first sample) is dropped so that the bitstream
# filter's output below can be compared unit for unit. Timescale 12800, ffmpeg's default for 25 fps.
# AAC-LC mono 44.1 kHz. moov in front (+faststart).
ff -f lavfi -i "$(video 160x120 25 2)" -f lavfi -i "$(tone 440 44100 2)" "${exact[@]}" \
  -map 0:v -map 1:a \
  -c:v libx264 -preset medium -crf 28 -pix_fmt yuv420p -g 25 -bf 2 -x264-params "$x264_common:slices=2" \
  -bsf:v filter_units=remove_types=6 "${vexact[@]}" \
  -c:a aac -b:a 64k -ac 1 "${aexact[@]}" \
  -movflags +faststart h264_aac.mp4
expect h264_aac.mp4 0 h264 avc1
expect h264_aac.mp4 1 aac mp4a
probe h264_aac.mp4

# Start-code form of the video samples. ffmpeg's filter puts the SPS and PPS (from avcC) before the
# first slice of every IDR picture, with 4-byte start codes for them and for the first NAL unit of a
# sample and 3-byte ones for the other NAL units.
ff -ignore_editlist 1 -i h264_aac.mp4 -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 \
  h264_aac.annexb.h264
# ADTS framing of the AAC samples: 7-byte headers without CRC built from the AudioSpecificConfig.
ff -ignore_editlist 1 -i h264_aac.mp4 -map 0:a -c copy -f adts h264_aac.adts.aac

# --- H.264 with other time scales and layouts ---------------------------------------------------
# Timescale 90000; keeps x264's SEI, so its first sample holds SEI + IDR.
ff -f lavfi -i "$(video 160x120 25 2)" "${exact[@]}" \
  -c:v libx264 -preset medium -crf 28 -pix_fmt yuv420p -g 25 -bf 2 -x264-params "$x264_common" \
  "${vexact[@]}" -video_track_timescale 90000 -movflags +faststart h264_90k.mp4
expect h264_90k.mp4 0 h264 avc1
probe h264_90k.mp4

# 29.97 fps (30000/1001) in QuickTime form, timescale 30000, with AAC stereo 48 kHz: ffmpeg's mov
# muxer writes the audio as a version 1 sound description whose 'esds' sits inside a 'wave' box.
ff -f lavfi -i "$(video 160x120 30000/1001 1)" -f lavfi -i "$(tone 880 48000 1)" "${exact[@]}" \
  -map 0:v -map 1:a \
  -c:v libx264 -preset medium -crf 28 -pix_fmt yuv420p -g 15 -bf 2 \
  -x264-params "threads=1:keyint=15:min-keyint=15:scenecut=0:bframes=2" "${vexact[@]}" \
  -c:a aac -b:a 64k -ac 2 "${aexact[@]}" \
  -video_track_timescale 30000 -movflags +faststart -f mov h264_30000.mov
expect h264_30000.mov 0 h264 avc1
expect h264_30000.mov 1 aac mp4a
expect_bytes h264_30000.mov '77617665000000..66726d61' "a 'wave' box in the audio sample entry"
probe h264_30000.mov

# moov after mdat (no faststart): 1 s of the main file's settings.
ff -f lavfi -i "$(video 160x120 25 1)" -f lavfi -i "$(tone 440 44100 1)" "${exact[@]}" \
  -map 0:v -map 1:a \
  -c:v libx264 -preset medium -crf 28 -pix_fmt yuv420p -g 25 -bf 2 -x264-params "$x264_common" \
  "${vexact[@]}" -c:a aac -b:a 64k -ac 1 "${aexact[@]}" h264_moovlast.mp4
expect h264_moovlast.mp4 0 h264 avc1
probe h264_moovlast.mp4

# --- MPEG-4 Visual, MPEG-2 video, H.263, Motion JPEG 2000 ----------------------------------------
# MPEG-4 Visual (objectTypeIndication 0x20) with B-frames; its VOS/VO/VOL headers are only in the
# esds DecoderSpecificInfo (global header), not in the samples.
ff -f lavfi -i "$(video 160x120 25 1)" "${exact[@]}" -c:v mpeg4 -q:v 5 -g 12 -bf 1 "${vexact[@]}" \
  -movflags +faststart mpeg4.mp4
expect mpeg4.mp4 0 mpeg4 mp4v
expect_bytes mpeg4.mp4 '04808080..20' "objectTypeIndication 0x20"
probe mpeg4.mp4
# The decoder configuration before every keyframe, then the sample: what the library delivers.
ff -ignore_editlist 1 -i mpeg4.mp4 -c copy -bsf:v dump_extra=freq=keyframe -f m4v mpeg4.m4v

# MPEG-2 video in 'mp4v', objectTypeIndication 0x61 (13818-2 Main); sequence headers are in band.
ff -f lavfi -i "$(video 160x120 25 1)" "${exact[@]}" -c:v mpeg2video -q:v 5 -g 12 -bf 2 "${vexact[@]}" \
  -movflags +faststart mpeg2.mp4
expect mpeg2.mp4 0 mpeg2video mp4v
expect_bytes mpeg2.mp4 '04808080..61' "objectTypeIndication 0x61"
probe mpeg2.mp4
ff -ignore_editlist 1 -i mpeg2.mp4 -c copy -f mpeg2video mpeg2.m2v

# H.263 baseline in 's263' with 'd263', QCIF at 15 fps.
ff -f lavfi -i "$(video 176x144 15 1)" "${exact[@]}" -c:v h263 -q:v 5 -g 15 "${vexact[@]}" \
  -movflags +faststart h263.3gp
expect h263.3gp 0 h263 s263
expect_bytes h263.3gp '64323633' "a 'd263' box"
probe h263.3gp
ff -ignore_editlist 1 -i h263.3gp -c copy -f h263 h263.h263

# Motion JPEG 2000: the mov muxer writes 'mjp2' entries (the mp4 muxer would put JPEG 2000 into an
# 'mp4v' entry instead). Every sample is a complete JP2 file (ffmpeg's default "jp2" format); 10 fps
# and a coarse quantiser keep it small.
ff -f lavfi -i "$(video 160x120 10 1)" "${exact[@]}" -c:v jpeg2000 -pix_fmt yuv420p -q:v 60 \
  "${vexact[@]}" -movflags +faststart -f mov mjpeg2000.mov
expect mjpeg2000.mov 0 jpeg2000 mjp2
probe mjpeg2000.mov

# --- MP3, AAC, PCM -------------------------------------------------------------------------------
# MP3 in 'mp4a': 44.1 kHz gives objectTypeIndication 0x6B (11172-3), 22.05 kHz gives 0x69 (13818-3).
ff -f lavfi -i "$(tone 440 44100 1.5)" "${exact[@]}" -c:a libmp3lame -b:a 64k -ac 2 "${aexact[@]}" \
  -movflags +faststart mp3.mp4
expect mp3.mp4 0 mp3 mp4a
expect_bytes mp3.mp4 '04808080..6b' "objectTypeIndication 0x6B"
probe mp3.mp4
ff -ignore_editlist 1 -i mp3.mp4 -c copy -id3v2_version 0 -write_xing 0 -write_id3v1 0 -f mp3 mp3.mp3

ff -f lavfi -i "$(tone 440 22050 1)" "${exact[@]}" -c:a libmp3lame -b:a 32k -ac 1 "${aexact[@]}" \
  -movflags +faststart mp3_22k.mp4
expect mp3_22k.mp4 0 mp3 mp4a
expect_bytes mp3_22k.mp4 '04808080..69' "objectTypeIndication 0x69"
probe mp3_22k.mp4

# AAC-LC stereo 48 kHz, audio only.
ff -f lavfi -i "$(tone 1000 48000 1.5)" "${exact[@]}" -c:a aac -b:a 96k -ac 2 "${aexact[@]}" \
  -movflags +faststart aac_only.m4a
expect aac_only.m4a 0 aac mp4a
probe aac_only.m4a
ff -ignore_editlist 1 -i aac_only.m4a -c copy -f adts aac_only.adts.aac

# 16-bit big-endian PCM ('twos', version 0 sound description), stereo 8 kHz with a different tone per
# channel, interleaved with a small MPEG-4 Visual track so that the audio is split into several
# chunks (a single-track file would be one chunk).
ff -f lavfi -i "$(video 160x120 10 1)" \
  -f lavfi -i "aevalsrc=exprs=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*660*t):sample_rate=8000:duration=1" \
  "${exact[@]}" -map 0:v -map 1:a -c:v mpeg4 -q:v 8 -g 10 -bf 0 "${vexact[@]}" \
  -c:a pcm_s16be "${aexact[@]}" -movflags +faststart -f mov pcm_twos.mov
expect pcm_twos.mov 1 pcm_s16be twos
expect_bytes pcm_twos.mov '74776f73000000000000000100000000000000000002001000000000' \
  "a version 0 'twos' entry with 2 channels of 16 bits"
probe pcm_twos.mov
ff -ignore_editlist 1 -i pcm_twos.mov -map 0:a -c copy -f s16be pcm_twos.s16be

# --- AMR -----------------------------------------------------------------------------------------
# This ffmpeg has no AMR encoder: write raw AMR files and let ffmpeg's 3GP muxer carry them, one frame
# per sample. The muxer writes a 'damr' box only into the 'samr' entry; its 'sawb' entry has none.
# Narrow-band: 100 frames (2 s) of mode 7 (12.2 kbit/s, TOC 0x3C + 31 bytes), every tenth frame mode 4
# (7.4 kbit/s, TOC 0x24 + 19 bytes); sizes from 3GPP TS 26.101 table A.1 (244 and 148 bits).
amr_file amr_nb.amr 2321414d520a 3c 31 24 19 100
# Wide-band: 100 frames of mode 8 (23.85 kbit/s, TOC 0x44 + 60 bytes), every tenth frame mode 2
# (12.65 kbit/s, TOC 0x14 + 32 bytes); sizes from 3GPP TS 26.201 table 2 (477 and 253 bits).
amr_file amr_wb.amr 2321414d522d57420a 44 60 14 32 100
for kind in nb wb; do
  ff -i "amr_$kind.amr" -c copy "${exact[@]}" -movflags +faststart "amr_$kind.3gp"
  # The 3GP must hold exactly the frames of the raw file: remux it back and compare.
  ff -i "amr_$kind.3gp" -c copy -f "amr" "$work/back.amr"
  cmp -s "amr_$kind.amr" "$work/back.amr" ||
    { echo "make-test-data: amr_$kind.3gp does not carry amr_$kind.amr unchanged" >&2; exit 1; }
  probe "amr_$kind.3gp"
done
expect amr_nb.3gp 0 amr_nb samr
expect amr_wb.3gp 0 amr_wb sawb

# --- The README's sample -------------------------------------------------------------------------
# 5 s of 320x240 H.264 (two B-frames, keyframe every second) and AAC-LC mono 44.1 kHz, moov in front.
ff -f lavfi -i "$(video 320x240 25 5 testsrc2)" -f lavfi -i "$(tone 440 44100 5)" "${exact[@]}" \
  -map 0:v -map 1:a \
  -c:v libx264 -preset medium -crf 30 -pix_fmt yuv420p -g 25 -bf 2 -x264-params "$x264_common" \
  "${vexact[@]}" -c:a aac -b:a 64k -ac 1 "${aexact[@]}" \
  -movflags +faststart "$samples/sample.mp4"
expect "$samples/sample.mp4" 0 h264 avc1
expect "$samples/sample.mp4" 1 aac mp4a

make_split

du -sh "$data" "$samples/sample.mp4"
