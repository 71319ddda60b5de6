#!/usr/bin/env bash
# Makes the benchmark's input files with ffmpeg from synthetic sources (testsrc2, sine). Each kind of
# file is encoded once for one minute and then lengthened by looping it with stream copy, so the
# large files cost a remux, not an encode.
#
# Usage: bench/make-files.sh [--small] DIR
#   DIR must lie outside the repository (the files reach 1 GB).
#   --small  makes only DIR/small.mp4 (a few seconds, ~1000 samples) and DIR/small_frag.mp4 (the
#            same samples in 2-second fragments), quickly; for CI.
#
# Files (all H.264 with B-frames and a GOP of 50, plus AAC; moov at the end unless named moovfirst):
#   big_720p.mp4        ~1 GB, 1280x720 30 fps, ~10 Mbit/s (noise keeps the bitrate up)
#   mid_moovlast.mp4    ~150 MB, the same content, two minutes
#   mid_moovfirst.mp4   the same with the moov box in front (-movflags +faststart)
#   samples_10k.mp4     160x90 60 fps + AAC 48 kHz: ~10,000 samples
#   samples_100k.mp4    the same content: ~100,000 samples
#   samples_1m.mp4      the same content: at least 1,000,000 samples
#   samples_*_frag.mp4  each of the three above remuxed into 2-second fragments ('moof' + 'mdat',
#                       an empty moov, an 'mfra' at the end): the same samples, none in moov tables
#   samples_1m_fragkey.mp4  samples_1m.mp4 with a fragment at every keyframe (0.83 s)
# Every file's sample count (per stream and total, from ffprobe) is printed at the end.
set -euo pipefail

small=0
if [ "${1:-}" = "--small" ]; then
  small=1
  shift
fi
if [ $# -ne 1 ]; then
  echo "usage: $0 [--small] DIR" >&2
  exit 2
fi
command -v ffmpeg > /dev/null || { echo "ffmpeg is needed" >&2; exit 1; }
command -v ffprobe > /dev/null || { echo "ffprobe is needed" >&2; exit 1; }

# Checked before anything is made, so that a refused directory is not left behind.
dir=$(realpath -m "$1")
repo=$(realpath "$(dirname "$0")/..")
case "$dir/" in
  "$repo"/*) echo "$dir lies inside the repository; choose a directory outside it" >&2; exit 2 ;;
esac
mkdir -p "$dir"

ff=(ffmpeg -hide_banner -loglevel error -nostdin -y)
# ultrafast turns B-frames off; they are switched back on with a fixed pattern.
x264=(-c:v libx264 -preset ultrafast -bf 3 -x264-params b-adapt=0 -g 50 -keyint_min 50
      -sc_threshold 0 -pix_fmt yuv420p)

# Prints "name: stream counts..., total N samples, size". The packets are counted (a fragmented
# file's empty moov gives no frame counts).
count() {
  local f=$1 counts total
  counts=$(ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of csv=p=0 "$f")
  total=$(awk -F, '{s += $2} END {print s}' <<< "$counts")
  counts=$(tr '\n' ' ' <<< "$counts")
  printf '%-20s %12d bytes  %9d samples  (%s)\n' "$(basename "$f")" "$(stat -c %s "$f")" "$total" "$counts"
}

# One encoded minute of low-resolution 60 fps video with mono AAC (~107 samples per second).
low_source() {
  local out=$1 seconds=$2
  "${ff[@]}" -f lavfi -i "testsrc2=size=160x90:rate=60:duration=$seconds" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$seconds" \
    "${x264[@]}" -c:a aac -b:a 32k -ac 1 "$out"
}

# Writes the samples of file $1 to $2 with none in the moov tables: an empty moov, then fragments of 2 s
# (cut on time, not on keyframes: a keyframe every 50 frames at 60 fps would give 0.83 s), and the
# fragment index ('mfra') at the end.
fragment() {
  "${ff[@]}" -i "$1" -c copy -movflags empty_moov -frag_duration 2000000 "$2"
}

if [ $small -eq 1 ]; then
  low_source "$dir/small.mp4" 10
  fragment "$dir/small.mp4" "$dir/small_frag.mp4"
  count "$dir/small.mp4"
  count "$dir/small_frag.mp4"
  exit 0
fi

work="$dir/.sources"
mkdir -p "$work"

echo "encoding one minute of 720p (H.264 + AAC)..."
if [ ! -s "$work/minute_720p.mp4" ]; then
  "${ff[@]}" -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=60" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=60" \
    -vf "noise=alls=10:allf=t" "${x264[@]}" -b:v 10M -maxrate 12M -bufsize 20M \
    -c:a aac -b:a 128k -ac 2 "$work/minute_720p.tmp.mp4"
  mv "$work/minute_720p.tmp.mp4" "$work/minute_720p.mp4"
fi
echo "encoding one minute of 160x90 at 60 fps (H.264 + AAC)..."
if [ ! -s "$work/minute_low.mp4" ]; then
  low_source "$work/minute_low.tmp.mp4" 60
  mv "$work/minute_low.tmp.mp4" "$work/minute_low.mp4"
fi

# Enough whole loops of the 720p minute to pass 1 GB (-stream_loop N plays the input N + 1 times).
minute=$(stat -c %s "$work/minute_720p.mp4")
loops=$(( (1000000000 + minute - 1) / minute - 1 ))
echo "remuxing big_720p.mp4 ($((loops + 1)) minutes)..."
"${ff[@]}" -stream_loop "$loops" -i "$work/minute_720p.mp4" -c copy "$dir/big_720p.mp4"

echo "remuxing the mid-size files..."
"${ff[@]}" -stream_loop 1 -i "$work/minute_720p.mp4" -c copy "$dir/mid_moovlast.mp4"
"${ff[@]}" -stream_loop 1 -i "$work/minute_720p.mp4" -c copy -movflags +faststart "$dir/mid_moovfirst.mp4"

# The low-resolution content carries 60 video + 46.875 audio samples per second; the durations
# give about 10k, 100k and (at least) 1M samples.
echo "remuxing the scaling files..."
"${ff[@]}" -stream_loop -1 -i "$work/minute_low.mp4" -t 94 -c copy "$dir/samples_10k.mp4"
"${ff[@]}" -stream_loop -1 -i "$work/minute_low.mp4" -t 940 -c copy "$dir/samples_100k.mp4"
"${ff[@]}" -stream_loop -1 -i "$work/minute_low.mp4" -t 9400 -c copy "$dir/samples_1m.mp4"

echo "fragmenting the scaling files..."
for f in samples_10k samples_100k samples_1m; do
  fragment "$dir/$f.mp4" "$dir/${f}_frag.mp4"
done
# The usual recipe for fragmented files: a fragment at every video keyframe.
"${ff[@]}" -i "$dir/samples_1m.mp4" -c copy -movflags frag_keyframe+empty_moov "$dir/samples_1m_fragkey.mp4"

echo
for f in big_720p mid_moovlast mid_moovfirst samples_10k samples_100k samples_1m samples_10k_frag \
    samples_100k_frag samples_1m_frag samples_1m_fragkey; do
  count "$dir/$f.mp4"
done
