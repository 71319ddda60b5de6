#!/usr/bin/env bash
# Makes the configuration-record fixtures of tests/data/configs/: the payload (after the 8-byte box
# header) of each codec's configuration box, cut out of a real file made with ffmpeg, together with
# the ffprobe listing of the file it came from. The media files themselves are not kept.
#
# Usage: tests/data/configs/make-configs.sh      (needs ffmpeg, ffprobe and python3 on PATH)
#
# Records of the files already in tests/data/ext/ are cut from those committed files (their listings
# are the ones in ext/). Every other record comes from a file made here in a scratch folder, with the
# same bit-exact flags as scripts/make-test-data.sh; its listing is written here as
# "<file>.streams.txt". A few AudioSpecificConfigs ffmpeg's encoder never writes (SBR and PS signalled,
# object type 42, an explicit sampling frequency) are written into a copy of a real AAC file, whose
# ffprobe output is then the oracle; where ffprobe cannot open the stream (no decoder for it), its log
# line for the stream is kept as "<file>.ffprobe.txt". README.md lists every fixture.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ext=$here/../ext
for tool in ffmpeg ffprobe python3; do
  command -v "$tool" > /dev/null || { echo "make-configs: $tool is needed" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ff() { ffmpeg -hide_banner -nostdin -loglevel error -y "$@"; }
exact=(-fflags +bitexact -map_metadata -1 -threads 1)
vexact=(-flags:v +bitexact)
aexact=(-flags:a +bitexact)
probe() { # media file -> <name>.streams.txt here
  ffprobe -v error -ignore_editlist 1 -show_data -show_streams -show_format "$1" |
    sed "s|^filename=.*|filename=$(basename "$1")|" > "$here/$(basename "$1").streams.txt"
}

# The payload of the first box of a type inside a sample entry (or the 'esds' DecoderSpecificInfo
# with "asc"), found by walking the box tree: moov/trak/mdia/minf/stbl/stsd/<entry>/<box>.
cat > "$work/cut.py" << 'EOF'
import struct, sys

CONTAINERS = {b'moov', b'trak', b'mdia', b'minf', b'stbl'}
VISUAL = {b'hvc1', b'hev1', b'av01', b'vp09', b'avc1'}

def boxes(d, start, end):
    i = start
    while i + 8 <= end:
        size, typ = struct.unpack('>I4s', d[i:i + 8])
        head = 8
        if size == 1:
            size, head = struct.unpack('>Q', d[i + 8:i + 16])[0], 16
        if size < head or i + size > end:
            raise SystemExit('bad box at %d' % i)
        yield typ, i + head, i + size
        i += size

def entries(d, start, end):
    for typ, body, stop in boxes(d, start, end):
        if typ in CONTAINERS:
            yield from entries(d, body, stop)
        elif typ == b'stsd':
            for e, ebody, estop in boxes(d, body + 8, stop):
                if e in VISUAL:
                    first = ebody + 78
                else:
                    version = struct.unpack('>H', d[ebody + 8:ebody + 10])[0]
                    first = ebody + 28 + {0: 0, 1: 16, 2: 36}[version]
                yield e, first, estop

def asc(esds):
    # ES_Descriptor (3), DecoderConfigDescriptor (4), DecoderSpecificInfo (5), each with an
    # expandable size (ISO/IEC 14496-1 8.3.3).
    i = 4
    def size(i):
        n = 0
        for _ in range(4):
            b = esds[i]; i += 1; n = n << 7 | b & 0x7F
            if not b & 0x80:
                break
        return n, i
    assert esds[i] == 3; n, i = size(i + 1); i += 3
    assert esds[i] == 4; n, i = size(i + 1); i += 13
    assert esds[i] == 5; n, i = size(i + 1)
    return esds[i:i + n]

src, box, out = sys.argv[1], sys.argv[2], sys.argv[3]
d = open(src, 'rb').read()
for entry, first, stop in entries(d, 0, len(d)):
    for typ, body, end in boxes(d, first, stop):
        if typ == (b'esds' if box == 'asc' else box.encode()):
            payload = d[body:end]
            open(out, 'wb').write(asc(payload) if box == 'asc' else payload)
            sys.exit(0)
raise SystemExit('make-configs: no %s in %s' % (box, src))
EOF

# A copy of an AAC file (moov after mdat, so no chunk offset moves) whose DecoderSpecificInfo is
# replaced by the given bytes; every box around it grows or shrinks with it.
cat > "$work/patch.py" << 'EOF'
import struct, sys
src, dst, new = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
d = bytearray(open(src, 'rb').read())
assert d.find(b'moov') > d.find(b'mdat'), 'moov must follow mdat'
e = d.find(b'esds') - 4
p = d[e + 8:e + struct.unpack('>I', d[e:e + 4])[0]]
# ffmpeg writes every descriptor size in 4 bytes: 03 size ES_ID flags 04 size (13 bytes) 05 size
assert p[4] == 3 and p[12] == 4 and p[30] == 5, p.hex()
tail = p[36 + p[35]:]
size = lambda n: bytes([0x80, 0x80, 0x80, n])
dsi = b'\x05' + size(len(new)) + new
dcd = b'\x04' + size(13 + len(dsi)) + p[17:30] + dsi
es = b'\x03' + size(3 + len(dcd) + len(tail)) + p[9:12] + dcd + tail
delta = len(es) + 4 - len(p)
for path in (b'moov', b'trak', b'mdia', b'minf', b'stbl', b'stsd', b'mp4a', b'esds'):
    o = d.find(path) - 4
    struct.pack_into('>I', d, o, struct.unpack('>I', d[o:o + 4])[0] + delta)
d[e + 8:e + 8 + len(p)] = p[:4] + es
open(dst, 'wb').write(d)
EOF

cut() { python3 "$work/cut.py" "$@"; }

# --- Records of the committed ext/ files ---------------------------------------------------------
cut "$ext/hevc_hvc1.mp4" hvcC "$here/hevc_hvc1.hvcC"
cut "$ext/av1.mp4" av1C "$here/av1.av1C"
cut "$ext/vp9.mp4" vpcC "$here/vp9.vpcC"
cut "$ext/h264_opus.mp4" dOps "$here/h264_opus.dOps"
cut "$ext/flac.mp4" dfLa "$here/flac.dfLa"
cut "$ext/h264_ac3.mp4" dac3 "$here/h264_ac3.dac3"
cut "$ext/eac3.mp4" dec3 "$here/eac3.dec3"
cut "$ext/alac.m4a" alac "$here/alac.alac"
cut "$ext/edit_aac.m4a" asc "$here/edit_aac.asc"

cd "$work"
six() { # rate seconds: six tones, 5.1
  local e="" i
  for i in 1 2 3 4 5 6; do e+="|0.3*sin(2*PI*$((i * 110))*t)"; done
  echo "aevalsrc=exprs=${e#|}:channel_layout=5.1:sample_rate=$1:duration=$2"
}
layout() { # layout channels rate seconds
  local e="" i
  for ((i = 1; i <= $2; i++)); do e+="|0.3*sin(2*PI*$((i * 110))*t)"; done
  echo "aevalsrc=exprs=${e#|}:channel_layout=$1:sample_rate=$3:duration=$4"
}
stereo() { echo "aevalsrc=exprs=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*660*t):sample_rate=$1:duration=$2"; }
mono() { echo "sine=frequency=440:sample_rate=$1:duration=$2"; }
keep() { # file box record-name
  probe "$1"
  cut "$1" "$2" "$here/$3"
}

# --- HEVC: 10 bits with a conformance window (90 rows coded as 96), and 4:2:2 -------------------
x265="pools=none:frame-threads=1:keyint=12:min-keyint=12:scenecut=0:bframes=2:info=0:log-level=error"
ff -f lavfi -i testsrc=size=200x90:rate=25:duration=0.2 "${exact[@]}" -c:v libx265 -preset medium \
  -crf 32 -pix_fmt yuv420p10le -x265-params "$x265" "${vexact[@]}" -tag:v hvc1 hevc_main10.mp4
keep hevc_main10.mp4 hvcC hevc_main10.hvcC
ff -ignore_editlist 1 -i hevc_main10.mp4 -c copy -bsf:v hevc_mp4toannexb -f hevc hevc_main10.hevc
head -c 400 hevc_main10.hevc > "$here/hevc_main10.hevc.head"
ff -f lavfi -i testsrc=size=136x76:rate=25:duration=0.2 "${exact[@]}" -c:v libx265 -preset medium \
  -crf 32 -pix_fmt yuv422p10le -x265-params "$x265" "${vexact[@]}" -tag:v hvc1 hevc_422.mp4
keep hevc_422.mp4 hvcC hevc_422.hvcC

# --- AV1 (libaom real-time): 10 bits at an odd size, 4:4:4 (profile 1), 12 bits (profile 2), 4:0:0
aom=(-c:v libaom-av1 -usage realtime -cpu-used 8 -row-mt 0 -tiles 1x1 -g 12 -crf 50 -b:v 0 "${vexact[@]}")
ff -f lavfi -i testsrc=size=130x74:rate=25:duration=0.2 "${exact[@]}" "${aom[@]}" -pix_fmt yuv420p10le av1_10bit.mp4
keep av1_10bit.mp4 av1C av1_10bit.av1C
for fmt in yuv444p:444 yuv420p12le:12bit gray:mono; do
  ff -f lavfi -i testsrc=size=96x64:rate=25:duration=0.2 "${exact[@]}" "${aom[@]}" -pix_fmt "${fmt%%:*}" \
    "av1_${fmt##*:}.mp4"
  keep "av1_${fmt##*:}.mp4" av1C "av1_${fmt##*:}.av1C"
done

# --- VP9: profile 2 (10 bits), profile 1 (4:4:4) with colour fields and full range ---------------
vpx=(-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 0 -lag-in-frames 0 -g 12 -crf 45 -b:v 0 "${vexact[@]}")
ff -f lavfi -i testsrc=size=96x64:rate=25:duration=0.2 "${exact[@]}" "${vpx[@]}" -pix_fmt yuv420p10le vp9_10bit.mp4
keep vp9_10bit.mp4 vpcC vp9_10bit.vpcC
ff -f lavfi -i testsrc=size=96x64:rate=25:duration=0.2 "${exact[@]}" "${vpx[@]}" -pix_fmt yuv444p \
  -color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range pc vp9_444.mp4
keep vp9_444.mp4 vpcC vp9_444.vpcC

# --- Opus: 5.1 (channel mapping family 1 with its table), mono from a 16 kHz input --------------
ff -f lavfi -i "$(six 48000 0.2)" "${exact[@]}" -c:a libopus -b:a 96k "${aexact[@]}" opus_51.mp4
keep opus_51.mp4 dOps opus_51.dOps
ff -f lavfi -i "$(mono 16000 0.2)" "${exact[@]}" -c:a libopus -b:a 24k "${aexact[@]}" opus_mono16k.mp4
keep opus_mono16k.mp4 dOps opus_mono16k.dOps

# --- AC-3 5.1 and stereo 44.1 kHz, E-AC-3 5.1 ----------------------------------------------------
ff -f lavfi -i "$(six 48000 0.2)" "${exact[@]}" -c:a ac3 -b:a 384k "${aexact[@]}" ac3_51.mp4
keep ac3_51.mp4 dac3 ac3_51.dac3
ff -f lavfi -i "$(stereo 44100 0.2)" "${exact[@]}" -c:a ac3 -b:a 192k "${aexact[@]}" ac3_44k.mp4
keep ac3_44k.mp4 dac3 ac3_44k.dac3
ff -f lavfi -i "$(six 48000 0.2)" "${exact[@]}" -c:a eac3 -b:a 384k "${aexact[@]}" eac3_51.mp4
keep eac3_51.mp4 dec3 eac3_51.dec3

# --- FLAC: 24 bits stereo 48 kHz, 16 bits 5.1 ----------------------------------------------------
ff -f lavfi -i "$(stereo 48000 0.2)" "${exact[@]}" -c:a flac -sample_fmt s32 "${aexact[@]}" -strict -2 flac_24bit.mp4
keep flac_24bit.mp4 dfLa flac_24bit.dfLa
ff -f lavfi -i "$(six 48000 0.2)" "${exact[@]}" -c:a flac -sample_fmt s16 "${aexact[@]}" -strict -2 flac_51.mp4
keep flac_51.mp4 dfLa flac_51.dfLa

# --- ALAC: 24 bits stereo 48 kHz, 16 bits 5.1 ----------------------------------------------------
ff -f lavfi -i "$(stereo 48000 0.2)" "${exact[@]}" -c:a alac -sample_fmt s32p "${aexact[@]}" alac_24bit.m4a
keep alac_24bit.m4a alac alac_24bit.alac
ff -f lavfi -i "$(six 48000 0.2)" "${exact[@]}" -c:a alac -sample_fmt s16p "${aexact[@]}" alac_51.m4a
keep alac_51.m4a alac alac_51.alac

# --- AAC: channel configurations 6 and 7, program config elements (quad, 6.1, 2.1), 96 kHz, 7350 Hz
ff -f lavfi -i "$(six 48000 0.2)" "${exact[@]}" -c:a aac -b:a 192k "${aexact[@]}" aac_51.mp4
keep aac_51.mp4 asc aac_51.asc
for l in 7.1:8 quad:4 6.1:7 2.1:3; do
  ff -f lavfi -i "$(layout "${l%%:*}" "${l##*:}" 48000 0.2)" "${exact[@]}" -c:a aac "${aexact[@]}" "aac_${l%%:*}.mp4"
  keep "aac_${l%%:*}.mp4" asc "aac_${l%%:*}.asc"
done
ff -f lavfi -i "$(mono 96000 0.2)" "${exact[@]}" -c:a aac "${aexact[@]}" aac_96k.mp4
keep aac_96k.mp4 asc aac_96k.asc
ff -f lavfi -i "$(mono 7350 0.5)" "${exact[@]}" -c:a aac "${aexact[@]}" aac_7350.mp4
keep aac_7350.mp4 asc aac_7350.asc

# --- AAC with configurations ffmpeg's encoder does not write, patched into a 24 kHz LC file -------
ff -f lavfi -i "$(stereo 24000 0.5)" "${exact[@]}" -c:a aac "${aexact[@]}" lc24k_stereo.mp4
ff -f lavfi -i "$(mono 24000 0.5)" "${exact[@]}" -c:a aac "${aexact[@]}" lc24k_mono.mp4
# name, source, AudioSpecificConfig (bit fields in the README)
for p in aac_he:lc24k_stereo:2b118800 aac_hev2:lc24k_mono:eb098800 \
  aac_he_compat:lc24k_stereo:131056e598 aac_hev2_compat:lc24k_mono:130856e59d4880 \
  aac_xhe:lc24k_stereo:f94640 aac_esc_rate:lc24k_mono:1780562208; do
  IFS=: read -r name src bytes <<< "$p"
  python3 "$work/patch.py" "$src.mp4" "$name.mp4" "$bytes"
  cut "$name.mp4" asc "$here/$name.asc"
  if ffprobe -v error -show_streams "$name.mp4" > /dev/null 2>&1; then
    probe "$name.mp4"
  else
    # No decoder for it: the demuxer's reading of the configuration is the line it prints.
    { ffprobe -hide_banner "$name.mp4" 2>&1 || true; } | grep -E '^ +Stream #0:0' | sed 's/^ *//' \
      > "$here/$name.mp4.ffprobe.txt"
  fi
done
echo "make-configs: done"
