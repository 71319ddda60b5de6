#!/usr/bin/env bash
# Makes the small media files under tests/data/ and the bundled sample under samples/ from ffmpeg's
# synthetic sources, together with the ffprobe listings and the reference elementary streams the tests
# compare against. Tests never run ffmpeg; this script records how every committed file was made.
#
# Usage: scripts/make-test-data.sh            (needs ffmpeg, ffprobe, xxd and iconv on PATH)
#        scripts/make-test-data.sh split      (only the split recordings and lists of tests/data/split/,
#                                              made from the committed h264_aac.mp4 and aac_only.m4a)
#        scripts/make-test-data.sh ext        (only tests/data/ext/: more codecs, languages, edit
#                                              lists, encryption, an initialisation segment)
#        scripts/make-test-data.sh frag       (only tests/data/frag/: fragmented files)
# The first form does not make ext/ and frag/; each of those modes rewrites its whole folder.
# tests/data/README.md describes the files of ext/ and frag/.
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

# --- Helpers of the extension and fragment sets ------------------------------------------------------
# Fails unless this ffmpeg has every named encoder.
need_encoders() { # encoder...
  local encoder
  for encoder in "$@"; do
    [[ $encoders == *" $encoder "* ]] ||
      { echo "make-test-data: this ffmpeg has no $encoder encoder" >&2; exit 1; }
  done
}

# probe(), and for a file with an edit list ('edts' holding 'elst') also the packets with the edit
# lists applied ("<file>.packets-edits.csv", same columns): the presentation times a host sees once
# edits are honoured. Written only where it differs from the first listing (ffmpeg gives most tracks
# an edit list that starts at media time 0 and changes nothing).
# Extra ffprobe options (a decryption key) go after the name.
probe_edits() { # file name inside $data, ffprobe options...
  local name=$1
  shift
  (
    cd "$data"
    ffprobe -v error "$@" -ignore_editlist 1 -show_data -show_streams -show_format "$name" \
      > "$name.streams.txt"
    ffprobe -v error "$@" -ignore_editlist 1 \
      -show_entries packet=stream_index,pts,dts,duration,size,pos,flags -of csv=p=0 "$name" \
      > "$name.packets.csv"
    rm -f "$name.packets-edits.csv"
    if [[ $(xxd -p "$name" | tr -d '\n') =~ 65647473........656c7374 ]]; then
      # A packet with side data (the skip-samples record edits give the first audio packet) gets an
      # empty eighth column and an empty line after it: dropped, so both listings have the same form.
      ffprobe -v error "$@" -show_entries packet=stream_index,pts,dts,duration,size,pos,flags \
        -of csv=p=0 "$name" | sed -e 's/,$//' -e '/^$/d' > "$work/edits.csv"
      cmp -s "$work/edits.csv" "$name.packets.csv" || cp "$work/edits.csv" "$name.packets-edits.csv"
    fi
  )
}

# The top-level boxes of a file, one line each: offset, size (the 64-bit one where size is 1), type.
top_boxes() { # file
  local file=$1 length offset=0 size type
  length=$(stat -c %s "$file")
  while ((offset + 8 <= length)); do
    size=$((16#$(xxd -s "$offset" -l 4 -p "$file")))
    type=$(xxd -s $((offset + 4)) -l 4 -p "$file" | xxd -r -p)
    ((size == 1)) && size=$((16#$(xxd -s $((offset + 8)) -l 8 -p "$file")))
    ((size == 0)) && size=$((length - offset))
    ((size >= 8)) || { echo "make-test-data: $file: box of size $size at $offset" >&2; exit 1; }
    echo "$offset $size $type"
    offset=$((offset + size))
  done
}

# A copy of a file whose last top-level box is 'mdat' with a 32-bit size, that size set to 0 (the box
# runs to the end of the file, ISO/IEC 14496-12 4.2): what a recorder leaves when it stops before
# rewriting the size. ffmpeg never writes this, so the bytes are patched.
zero_last_mdat() { # source copy
  local offset size type
  read -r offset size type < <(top_boxes "$1" | tail -n 1)
  [[ $type == mdat && $(xxd -s "$offset" -l 4 -p "$1") != 00000001 &&
    $((offset + size)) == $(stat -c %s "$1") ]] ||
    { echo "make-test-data: $1 does not end with a 32-bit 'mdat' (last box '$type')" >&2; exit 1; }
  cp "$1" "$2"
  printf '\0\0\0\0' | dd of="$2" bs=1 seek="$offset" conv=notrunc status=none
}

# The H.264 companion of the extension files: 160x120, 25 fps, a keyframe every 12 frames (sync
# samples 1, 13 and 25 in a second), two B-frames.
x264_short="threads=1:keyint=12:min-keyint=12:scenecut=0:bframes=2"
h264_short=(-c:v libx264 -preset medium -crf 30 -pix_fmt yuv420p -g 12 -bf 2 -x264-params "$x264_short"
  "${vexact[@]}")
# Two channels with a different tone in each, so that a swapped or mis-strided layout shows.
stereo() { # rate seconds
  echo "aevalsrc=exprs=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*660*t):sample_rate=$1:duration=$2"
}

# --- Tracks, details and codecs beyond the core set (tests/data/ext/) ----------------------------
make_ext() {
  need_encoders libx264 libx265 libaom-av1 libvpx-vp9 libopus libvorbis ac3 eac3 flac alac aac \
    mjpeg png prores_ks mpeg4 adpcm_ima_qt mov_text ttml pcm_s16le pcm_s24le pcm_s24be pcm_s32le \
    pcm_f32le pcm_f32be pcm_f64le pcm_u8 pcm_alaw pcm_mulaw
  local ext=$data/ext f
  rm -rf "$ext"
  mkdir -p "$ext"
  cd "$ext"

  # H.264 + Opus ('Opus' entry with 'dOps'), stereo 48 kHz. Opus pre-skip gives an edit list.
  ff -f lavfi -i "$(video 160x120 25 1)" -f lavfi -i "$(stereo 48000 1)" "${exact[@]}" \
    -map 0:v -map 1:a "${h264_short[@]}" -c:a libopus -b:a 32k "${aexact[@]}" \
    -movflags +faststart h264_opus.mp4
  expect h264_opus.mp4 0 h264 avc1
  expect h264_opus.mp4 1 opus Opus
  expect_bytes h264_opus.mp4 '644f7073' "a 'dOps' box"

  # H.264 + AC-3 ('ac-3' entry with 'dac3'), stereo 48 kHz 96 kbit/s.
  ff -f lavfi -i "$(video 160x120 25 1)" -f lavfi -i "$(stereo 48000 1)" "${exact[@]}" \
    -map 0:v -map 1:a "${h264_short[@]}" -c:a ac3 -b:a 96k "${aexact[@]}" \
    -movflags +faststart h264_ac3.mp4
  expect h264_ac3.mp4 0 h264 avc1
  expect h264_ac3.mp4 1 ac3 ac-3
  expect_bytes h264_ac3.mp4 '64616333' "a 'dac3' box"
  ff -ignore_editlist 1 -i h264_ac3.mp4 -map 0:a -c copy -f ac3 h264_ac3.ac3

  # H.264 + 16-bit little-endian PCM in QuickTime: 'sowt', version 0 sound description.
  ff -f lavfi -i "$(video 160x120 25 1)" -f lavfi -i "$(stereo 8000 1)" "${exact[@]}" \
    -map 0:v -map 1:a "${h264_short[@]}" -c:a pcm_s16le "${aexact[@]}" \
    -movflags +faststart -f mov h264_sowt.mov
  expect h264_sowt.mov 0 h264 avc1
  expect h264_sowt.mov 1 pcm_s16le sowt

  # Tracks the library has no reader for, beside a known H.264 track: IMA ADPCM ('ima4', a QuickTime
  # entry) and Vorbis in MP4 (a known 'mp4a' entry, objectTypeIndication 0xDD).
  ff -f lavfi -i "$(video 160x120 25 1)" -f lavfi -i "$(tone 440 22050 1)" "${exact[@]}" \
    -map 0:v -map 1:a "${h264_short[@]}" -c:a adpcm_ima_qt "${aexact[@]}" \
    -movflags +faststart -f mov h264_ima4.mov
  expect h264_ima4.mov 0 h264 avc1
  expect h264_ima4.mov 1 adpcm_ima_qt ima4
  # Its audio alone: a file with no track of a codec the library reads.
  ff -i h264_ima4.mov "${exact[@]}" -map 0:a -c copy ima4_only.mov
  expect ima4_only.mov 0 adpcm_ima_qt ima4
  ff -f lavfi -i "$(video 160x120 25 1)" -f lavfi -i "$(tone 440 22050 1)" "${exact[@]}" \
    -map 0:v -map 1:a "${h264_short[@]}" -c:a libvorbis -q:a 0 "${aexact[@]}" -strict -2 \
    -movflags +faststart h264_vorbis.mp4
  expect h264_vorbis.mp4 0 h264 avc1
  expect h264_vorbis.mp4 1 vorbis mp4a
  expect_bytes h264_vorbis.mp4 '04........dd15' "objectTypeIndication 0xDD"

  # An initialisation segment: the movie box of a fragmented file (with 'mvex'), tracks without a
  # sample, then an empty 'mfra'.
  ff -f lavfi -i "$(video 160x120 25 1)" -f lavfi -i "$(tone 440 44100 1)" "${exact[@]}" \
    -map 0:v -map 1:a "${h264_short[@]}" -c:a aac -b:a 64k -ac 1 "${aexact[@]}" \
    -frames:v 0 -frames:a 0 -movflags frag_keyframe+empty_moov init_only.mp4
  expect init_only.mp4 0 h264 avc1
  expect init_only.mp4 1 aac mp4a
  expect_bytes init_only.mp4 '6d766578' "an 'mvex' box"

  # Common encryption, AES-CTR ('cenc'), every track, test key and key id. The entries become 'encv'
  # and 'enca' with a 'sinf' naming the original format; 'senc', 'saiz' and 'saio' sit in 'stbl'.
  ff -f lavfi -i "$(video 160x120 25 1)" -f lavfi -i "$(tone 440 44100 1)" "${exact[@]}" \
    -map 0:v -map 1:a "${h264_short[@]}" -c:a aac -b:a 64k -ac 1 "${aexact[@]}" \
    -encryption_scheme cenc-aes-ctr -encryption_key 00112233445566778899aabbccddeeff \
    -encryption_kid 00112233445566778899aabbccddeeff -movflags +faststart h264_aac_cenc.mp4
  # ffprobe decodes a little of each stream; without the key that is noise on stderr.
  expect h264_aac_cenc.mp4 0 h264 avc1 2> >(grep '^make-test-data' >&2)
  expect h264_aac_cenc.mp4 1 aac mp4a 2> >(grep '^make-test-data' >&2)
  expect_bytes h264_aac_cenc.mp4 '656e6376' "an 'encv' entry"
  expect_bytes h264_aac_cenc.mp4 '656e6361' "an 'enca' entry"
  expect_bytes h264_aac_cenc.mp4 '7363686d0000000063656e6300010000' "a 'schm' of scheme 'cenc'"

  # Languages. In MP4 the media header holds the packed ISO 639-2/T code; ffmpeg's mov muxer writes
  # a Macintosh language code instead (English 0, French 1, Japanese 11).
  ff -f lavfi -i "$(video 160x120 25 0.5)" -f lavfi -i "$(tone 440 44100 0.5)" "${exact[@]}" \
    -map 0:v -map 1:a "${h264_short[@]}" -c:a aac -b:a 64k -ac 1 "${aexact[@]}" \
    -metadata:s:v:0 language=eng -metadata:s:a:0 language=fra -movflags +faststart lang.mp4
  expect_bytes lang.mp4 '6d64686400000000.{32}15c7' "the packed language 'eng'"
  expect_bytes lang.mp4 '6d64686400000000.{32}1a41' "the packed language 'fra'"
  ff -f lavfi -i "$(video 160x120 25 0.5)" -f lavfi -i "$(tone 440 44100 0.5)" "${exact[@]}" \
    -map 0:v -map 1:a "${h264_short[@]}" -c:a aac -b:a 64k -ac 1 "${aexact[@]}" \
    -metadata:s:v:0 language=jpn -metadata:s:a:0 language=fra -movflags +faststart -f mov lang.mov
  expect_bytes lang.mov '6d64686400000000.{32}000b' "the Macintosh language code 11 (Japanese)"
  expect_bytes lang.mov '6d64686400000000.{32}0001' "the Macintosh language code 1 (French)"

  # Edit lists. B-frames: the video's edit starts at media time 1024 (two frames of 512) to cancel
  # the composition delay.
  ff -f lavfi -i "$(video 160x120 25 1)" "${exact[@]}" "${h264_short[@]}" -movflags +faststart \
    edit_bframes.mp4
  expect_bytes edit_bframes.mp4 '656c73740000000000000001.{8}00000400' "an edit from media time 1024"
  # AAC priming: the encoder's 1024 samples of delay, skipped by an edit from media time 1024.
  ff -f lavfi -i "$(tone 440 44100 1)" "${exact[@]}" -c:a aac -b:a 64k -ac 1 "${aexact[@]}" \
    -movflags +faststart edit_aac.m4a
  expect_bytes edit_aac.m4a '656c73740000000000000001.{8}00000400' "an edit from media time 1024"
  # An empty edit: the audio starts 0.5 s late (-itsoffset), so its edit list is an empty edit of
  # 476 ms (0.5 s less the priming) and then 1024 ms of media from time 0: ffmpeg keeps the priming
  # here. The video has no B-frames and no shift.
  ff -f lavfi -i "$(video 160x120 25 1)" -itsoffset 0.5 -f lavfi -i "$(tone 440 44100 1)" \
    "${exact[@]}" -map 0:v -map 1:a -c:v libx264 -preset medium -crf 30 -pix_fmt yuv420p -g 12 \
    -bf 0 -x264-params "threads=1:keyint=12:min-keyint=12:scenecut=0:bframes=0" "${vexact[@]}" \
    -c:a aac -b:a 64k -ac 1 "${aexact[@]}" -movflags +faststart edit_empty.mp4
  expect_bytes edit_empty.mp4 '656c73740000000000000002000001dcffffffff000100000000040000000000' \
    "an empty edit of 476 ms, then media from time 0"

  # Non-square pixels: 4:3 sample aspect ratio in a 'pasp' box (and in the SPS's VUI).
  ff -f lavfi -i "$(video 160x120 25 0.5)" "${exact[@]}" -vf setsar=4/3 "${h264_short[@]}" \
    -movflags +faststart sar.mp4
  expect_bytes sar.mp4 '706173700000000400000003' "a 'pasp' of 4:3"

  # HEVC in 'hvc1' (parameter sets only in 'hvcC') and in 'hev1' (x265 repeats them before every
  # keyframe in the samples too). x265 without its version SEI, one thread, fixed GOP of 12, open GOP
  # (sync samples after the first are CRA pictures).
  local x265="pools=none:frame-threads=1:keyint=12:min-keyint=12:scenecut=0:bframes=2:info=0"
  x265+=":log-level=error"
  ff -f lavfi -i "$(video 160x120 25 1)" "${exact[@]}" -c:v libx265 -preset medium -crf 32 \
    -pix_fmt yuv420p -x265-params "$x265" "${vexact[@]}" -tag:v hvc1 -movflags +faststart \
    hevc_hvc1.mp4
  expect hevc_hvc1.mp4 0 hevc hvc1
  ff -f lavfi -i "$(video 160x120 25 1)" "${exact[@]}" -c:v libx265 -preset medium -crf 32 \
    -pix_fmt yuv420p -x265-params "$x265:repeat-headers=1" "${vexact[@]}" -tag:v hev1 \
    -movflags +faststart hevc_hev1.mp4
  expect hevc_hev1.mp4 0 hevc hev1
  expect_bytes hevc_hvc1.mp4 '68766343' "an 'hvcC' box"
  for f in hvc1 hev1; do
    ff -ignore_editlist 1 -i "hevc_$f.mp4" -c copy -bsf:v hevc_mp4toannexb -f hevc "hevc_$f.hevc"
  done

  # AV1 ('av01' with 'av1C'), libaom real-time mode, 128x72, one tile, one thread; and its
  # low-overhead OBU stream as ffmpeg writes it (a temporal delimiter before each sample; the samples
  # carry their own sequence header at key frames).
  ff -f lavfi -i "$(video 128x72 25 1)" "${exact[@]}" -c:v libaom-av1 -usage realtime -cpu-used 8 \
    -row-mt 0 -tiles 1x1 -g 12 -crf 50 -b:v 0 -pix_fmt yuv420p "${vexact[@]}" -movflags +faststart \
    av1.mp4
  expect av1.mp4 0 av1 av01
  expect_bytes av1.mp4 '61763143' "an 'av1C' box"
  ff -ignore_editlist 1 -i av1.mp4 -c copy -f obu av1.obu

  # VP9 ('vp09' with 'vpcC'), real-time, profile 0.
  ff -f lavfi -i "$(video 128x72 25 1)" "${exact[@]}" -c:v libvpx-vp9 -deadline realtime \
    -cpu-used 8 -row-mt 0 -lag-in-frames 0 -g 12 -crf 45 -b:v 0 -pix_fmt yuv420p "${vexact[@]}" \
    -movflags +faststart vp9.mp4
  expect vp9.mp4 0 vp9 vp09
  expect_bytes vp9.mp4 '76706343' "a 'vpcC' box"

  # Still-picture codecs in QuickTime: Motion JPEG ('jpeg'), PNG ('png '), ProRes 422 Proxy ('apco')
  # and ProRes 4444 ('ap4h').
  ff -f lavfi -i "$(video 160x120 5 1)" "${exact[@]}" -c:v mjpeg -q:v 10 -pix_fmt yuvj420p \
    "${vexact[@]}" -movflags +faststart -f mov mjpeg.mov
  expect mjpeg.mov 0 mjpeg jpeg
  ff -f lavfi -i "$(video 128x72 5 0.6)" "${exact[@]}" -c:v png -pix_fmt rgb24 "${vexact[@]}" \
    -movflags +faststart -f mov png.mov
  expect png.mov 0 png 'png '
  ff -f lavfi -i "$(video 128x72 25 0.08)" "${exact[@]}" -c:v prores_ks -profile:v 0 \
    -pix_fmt yuv422p10le "${vexact[@]}" -movflags +faststart -f mov prores_apco.mov
  expect prores_apco.mov 0 prores apco
  ff -f lavfi -i "$(video 128x72 25 0.08)" "${exact[@]}" -c:v prores_ks -profile:v 4 \
    -pix_fmt yuv444p10le "${vexact[@]}" -movflags +faststart -f mov prores_ap4h.mov
  expect prores_ap4h.mov 0 prores ap4h

  # E-AC-3 ('ec-3' with 'dec3'), audio only, and its frames as ffmpeg copies them out.
  ff -f lavfi -i "$(stereo 48000 1)" "${exact[@]}" -c:a eac3 -b:a 64k "${aexact[@]}" \
    -movflags +faststart eac3.mp4
  expect eac3.mp4 0 eac3 ec-3
  expect_bytes eac3.mp4 '64656333' "a 'dec3' box"
  ff -ignore_editlist 1 -i eac3.mp4 -c copy -f eac3 eac3.eac3

  # FLAC in MP4 ('fLaC' with 'dfLa'; ffmpeg calls it experimental), mono 16 kHz, and the FLAC file
  # ffmpeg makes of it (its muxer adds a VORBIS_COMMENT and 8192 bytes of PADDING after STREAMINFO).
  ff -f lavfi -i "$(tone 440 16000 1)" "${exact[@]}" -c:a flac "${aexact[@]}" -strict -2 \
    -movflags +faststart flac.mp4
  expect flac.mp4 0 flac fLaC
  expect_bytes flac.mp4 '64664c61' "a 'dfLa' box"
  ff -ignore_editlist 1 -i flac.mp4 "${exact[@]}" -c copy -f flac flac.flac

  # ALAC ('alac' with its 'alac' configuration box), 16 bits, stereo 16 kHz, two samples of 4096.
  ff -f lavfi -i "$(stereo 16000 0.5)" "${exact[@]}" -c:a alac -sample_fmt s16p "${aexact[@]}" \
    -movflags +faststart alac.m4a
  expect alac.m4a 0 alac alac
  expect_bytes alac.m4a '00000024616c616300000000' "an 'alac' configuration box of 36 bytes"

  # PCM layouts in QuickTime, stereo 8 kHz, 0.25 s (2000 frames). A small MPEG-4 Visual track at
  # 10 fps makes every 1024-frame packet its own chunk, so each chunk is one row of the packet list
  # (ffmpeg would split a longer chunk into rows of 1024 frames). Samples wider than 16 bits get a
  # version 1 sound description with a 'wave' box whose 'enda' says the byte order (1: little
  # endian); 8 and 16 bits and G.711 get version 0 without one.
  local pcm entry enda
  for pcm in s16le:sowt:- s24le:in24:1 s24be:in24:0 s32le:in32:1 f32le:fl32:1 f32be:fl32:0 \
    f64le:fl64:1 u8:raw:- alaw:alaw:- mulaw:ulaw:-; do
    IFS=: read -r pcm entry enda <<< "$pcm"
    [[ $entry == raw ]] && entry='raw '
    ff -f lavfi -i "$(video 128x72 10 0.3)" -f lavfi -i "$(stereo 8000 0.25)" "${exact[@]}" \
      -map 0:v -map 1:a -c:v mpeg4 -q:v 31 -g 10 -bf 0 "${vexact[@]}" -c:a "pcm_$pcm" "${aexact[@]}" \
      -movflags +faststart -f mov "pcm_$pcm.mov"
    expect "pcm_$pcm.mov" 1 "pcm_$pcm" "$entry"
    if [[ $enda == - ]]; then
      [[ ! $(xxd -p "pcm_$pcm.mov" | tr -d '\n') =~ 656e6461 ]] ||
        { echo "make-test-data: pcm_$pcm.mov has an 'enda' box" >&2; exit 1; }
    else
      expect_bytes "pcm_$pcm.mov" "0000000a656e6461000$enda" "an 'enda' of $enda"
    fi
  done
  # A rate above 65535 Hz does not fit the 16.16 rate of a version 0/1 sound description: ffmpeg
  # writes 'lpcm' in a version 2 description (the rate as a 64-bit float). 24-bit little-endian,
  # 96 kHz, 0.04 s.
  ff -f lavfi -i "$(video 128x72 25 0.04)" -f lavfi -i "$(stereo 96000 0.04)" "${exact[@]}" \
    -map 0:v -map 1:a -c:v mpeg4 -q:v 31 "${vexact[@]}" -c:a pcm_s24le "${aexact[@]}" \
    -movflags +faststart -f mov pcm_lpcm96k.mov
  expect pcm_lpcm96k.mov 1 pcm_s24le lpcm
  expect_bytes pcm_lpcm96k.mov '6c70636d.{16}0002.{44}40f770000000000000000002' \
    "a version 2 'lpcm' entry of 96000 Hz, 2 channels"

  # Timed text. The subtitles of a small SubRip file as 3GPP text ('tx3g', handler 'sbtl') in MP4 and
  # in QuickTime (where ffmpeg writes it only when told the tag; its own choice there is a QuickTime
  # 'text' entry with handler 'text'); and as TTML in MP4 ('stpp', handler 'subt').
  printf '1\n00:00:00,000 --> 00:00:00,400\nHello\n\n2\n00:00:00,600 --> 00:00:00,900\nWorld\n\n' \
    > "$work/text.srt"
  ff -f lavfi -i "$(video 160x120 25 1)" -i "$work/text.srt" "${exact[@]}" -map 0:v -map 1:s \
    "${h264_short[@]}" -c:s mov_text -movflags +faststart h264_tx3g.mp4
  expect h264_tx3g.mp4 1 mov_text tx3g
  expect_bytes h264_tx3g.mp4 '68646c7200000000000000007362746c' "handler 'sbtl'"
  ff -f lavfi -i "$(video 160x120 25 1)" -i "$work/text.srt" "${exact[@]}" -map 0:v -map 1:s \
    "${h264_short[@]}" -c:s mov_text -tag:s tx3g -movflags +faststart -f mov h264_tx3g.mov
  expect h264_tx3g.mov 1 mov_text tx3g
  expect_bytes h264_tx3g.mov '68646c72000000006d686c727362746c' "handler 'sbtl'"
  ff -f lavfi -i "$(video 160x120 25 1)" -i "$work/text.srt" "${exact[@]}" -map 0:v -map 1:s \
    "${h264_short[@]}" -c:s mov_text -movflags +faststart -f mov h264_text.mov
  expect h264_text.mov 1 mov_text text
  expect_bytes h264_text.mov '68646c72000000006d686c7274657874' "handler 'text'"
  ff -f lavfi -i "$(video 160x120 25 1)" -i "$work/text.srt" "${exact[@]}" -map 0:v -map 1:s \
    "${h264_short[@]}" -c:s ttml -movflags +faststart h264_stpp.mp4
  # ffprobe 5.1 reads the track but names no codec for 'stpp'.
  expect h264_stpp.mp4 1 unknown stpp

  # AAC in QuickTime, audio only: a version 1 sound description with 'esds' inside 'wave'.
  ff -f lavfi -i "$(tone 440 44100 0.5)" "${exact[@]}" -c:a aac -b:a 64k -ac 1 "${aexact[@]}" \
    -movflags +faststart -f mov aac_wave.mov
  expect aac_wave.mov 0 aac mp4a
  expect_bytes aac_wave.mov '77617665000000..66726d61' "a 'wave' box in the audio sample entry"

  for f in *.mp4 *.mov *.m4a; do
    if [[ $f == h264_aac_cenc.mp4 ]]; then
      # With the key ffprobe reads the streams as they are meant; sizes and positions are the same.
      probe_edits "ext/$f" -decryption_key 00112233445566778899aabbccddeeff
    else
      probe_edits "ext/$f"
    fi
  done
}

# --- Fragmented files (tests/data/frag/) -----------------------------------------------------------
make_frag() {
  need_encoders libx264 aac
  local frag=$data/frag f offset size type
  rm -rf "$frag"
  mkdir -p "$frag/dash"
  cd "$frag"

  # The source of every fragmented file: 2 s of H.264 160x120 25 fps with a keyframe every 10 frames
  # and always two B-frames (b-adapt off, so every fragment has reordered frames: per-sample
  # composition offsets), and AAC-LC mono 44.1 kHz at 32 kbit/s.
  local venc=(-c:v libx264 -preset medium -crf 30 -pix_fmt yuv420p -g 10 -bf 2
    -x264-params "threads=1:keyint=10:min-keyint=10:scenecut=0:bframes=2:b-adapt=0" "${vexact[@]}")
  local aenc=(-c:a aac -b:a 32k -ac 1 "${aexact[@]}")
  local src=(-f lavfi -i "$(video 160x120 25 2)" -f lavfi -i "$(tone 440 44100 2)" "${exact[@]}"
    -map 0:v -map 1:a "${venc[@]}" "${aenc[@]}")

  # A fragment at every video keyframe (5 fragments, each a 'moof' with one 'traf' per track and its
  # 'mdat'), an empty movie box, an 'mfra' at the end. tfhd carries an explicit base data offset.
  ff "${src[@]}" -movflags frag_keyframe+empty_moov frag_keyframe.mp4
  # The same with the base data offset left out and default-base-is-moof set in tfhd.
  ff "${src[@]}" -movflags frag_keyframe+empty_moov+default_base_moof frag_default_base.mp4
  expect_bytes frag_default_base.mp4 '74666864000200' "a 'tfhd' with default-base-is-moof"
  # A fragment per video frame, 1 s.
  ff -f lavfi -i "$(video 160x120 25 1)" -f lavfi -i "$(tone 440 44100 1)" "${exact[@]}" \
    -map 0:v -map 1:a "${venc[@]}" "${aenc[@]}" -movflags frag_every_frame+empty_moov \
    frag_every_frame.mp4
  # Fragments of 0.5 s without an empty movie box: the samples of the first fragment are in the
  # 'moov' tables, the rest in 'moof' boxes.
  ff "${src[@]}" -frag_duration 500000 frag_duration.mp4
  # frag_keyframe alone keeps the first fragment in 'moov' the same way.
  ff "${src[@]}" -movflags frag_keyframe frag_keyframe_moov.mp4
  # CMAF: tfhd with a sample description index and default-base-is-moof, version 1 'trun' (negative
  # composition offsets).
  ff "${src[@]}" -movflags +cmaf frag_cmaf.mp4
  expect_bytes frag_cmaf.mp4 '7472756e01' "a version 1 'trun'"
  # Negative composition offsets: version 1 'trun', the first picture shown at its decode time.
  ff "${src[@]}" -movflags frag_keyframe+empty_moov+negative_cts_offsets frag_negative_cts.mp4
  expect_bytes frag_negative_cts.mp4 '7472756e01000a05' "a version 1 'trun' with composition offsets"
  # Samples of the two tracks interleaved one by one inside each 'mdat': each 'traf' then needs a
  # 'trun' per run of contiguous samples.
  ff "${src[@]}" -movflags frag_keyframe+empty_moov -frag_interleave 1 frag_interleave.mp4
  local hex
  hex=$(xxd -p frag_interleave.mp4 | tr -d '\n')
  (($(grep -o 7472756e <<< "$hex" | wc -l) > 2 * $(grep -o 74726166 <<< "$hex" | wc -l))) ||
    { echo "make-test-data: frag_interleave.mp4 has no more than two 'trun' per 'traf'" >&2; exit 1; }

  # The dash muxer, video only, two segments of 1 s: the initialisation segment and the media
  # segments ('styp', 'sidx', 'moof', 'mdat') as separate files, then the three joined, and a split
  # list of them. The manifest (it holds no sample data) is not kept.
  # shellcheck disable=SC2016 # $Number$ is the dash muxer's template, not a shell expansion
  ff -f lavfi -i "$(video 160x120 25 2)" "${exact[@]}" "${venc[@]}" -f dash -seg_duration 1 \
    -use_template 1 -use_timeline 0 -init_seg_name init.mp4 -media_seg_name 'seg-$Number$.m4s' \
    dash/manifest.mpd
  rm dash/manifest.mpd
  [[ -f dash/seg-1.m4s && -f dash/seg-2.m4s && ! -e dash/seg-3.m4s ]] ||
    { echo "make-test-data: the dash muxer did not write two media segments" >&2; exit 1; }
  cat dash/init.mp4 dash/seg-1.m4s dash/seg-2.m4s > dash_joined.mp4
  printf 'XMP4\ninit.mp4;\nseg-1.m4s;\nseg-2.m4s;\n' > dash/dash.mzl

  # A last 'mdat' of size 0 (running to the end of the file): a non-fragmented file with its movie
  # box in front, and a fragmented one without 'mfra' (+skip_trailer), both patched.
  ff "${src[@]}" -movflags +faststart "$work/faststart.mp4"
  zero_last_mdat "$work/faststart.mp4" mdat_size0.mp4
  ff "${src[@]}" -movflags frag_keyframe+empty_moov+skip_trailer "$work/notrailer.mp4"
  zero_last_mdat "$work/notrailer.mp4" frag_size0.mp4

  # Cut inside the last fragment: in the middle of its 'mdat', and in the middle of its 'moof'.
  read -r offset size type < <(top_boxes frag_keyframe.mp4 | grep ' mdat$' | tail -n 1)
  head -c $((offset + size / 2)) frag_keyframe.mp4 > frag_cut_mdat.mp4
  read -r offset size type < <(top_boxes frag_keyframe.mp4 | grep ' moof$' | tail -n 1)
  head -c $((offset + size / 2)) frag_keyframe.mp4 > frag_cut_moof.mp4

  for f in frag_*.mp4 mdat_size0.mp4 dash_joined.mp4; do
    expect "$f" 0 h264 avc1
    if [[ $f == frag_cut_* ]]; then
      probe_edits "frag/$f" 2> /dev/null # ffprobe says "partial file"; the listing is what it read
    else
      probe_edits "frag/$f"
    fi
  done
  expect dash/init.mp4 0 h264 avc1
  probe_edits frag/dash/init.mp4
}

cd "$data"

if [[ ${1:-} == split ]]; then
  make_split
  exit 0
fi
if [[ ${1:-} == ext ]]; then
  make_ext
  exit 0
fi
if [[ ${1:-} == frag ]]; then
  make_frag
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
