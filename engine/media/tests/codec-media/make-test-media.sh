#!/usr/bin/env bash
# Makes the encoded test media with the host's Debian ffmpeg (real x264, x265 and AV1
# encoders), and the keyframe flags ffprobe reads from each stream.
#   make-test-media.sh <folder>
set -euo pipefail
out=$1
mkdir -p "$out"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
src=(-f lavfi -i testsrc2=size=320x240:rate=30)

# H.264 High 4:2:0 8-bit, Annex-B in MPEG-TS, an IDR every 30 frames
ff "${src[@]}" -frames:v 90 -c:v libx264 -profile:v high -pix_fmt yuv420p -g 30 -bf 2 -f mpegts "$out/h264-high.ts"
# the same as a raw Annex-B stream, for the start-code benchmark
ff -i "$out/h264-high.ts" -c copy -f h264 "$out/h264-high.264"
# HEVC with an open GOP: an IDR first, CRA pictures after
ff "${src[@]}" -frames:v 90 -c:v libx265 -x265-params keyint=30:min-keyint=30:open-gop=1:log-level=error \
  -f mpegts "$out/hevc-cra.ts"
# AV1 OBUs
ff "${src[@]}" -frames:v 45 -c:v libaom-av1 -usage realtime -cpu-used 8 -g 15 "$out/av1.mkv"
# remux inputs: 100 video packets; HEVC; 5-channel PCM
ff "${src[@]}" -frames:v 100 -c:v libx264 -g 10 "$out/hundred.mkv"
ff "${src[@]}" -frames:v 30 -c:v libx265 -x265-params log-level=error "$out/hevc.mkv"
ff -f lavfi -i sine=frequency=440:duration=1 -ac 5 -c:a pcm_s16le "$out/five.mov"

# video and audio for the encoded output on real threads: x264 without B-frames (decoding
# order is presentation order) and AAC at 48 kHz, 1024 samples a frame
ff "${src[@]}" -f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 -frames:v 90 \
  -c:v libx264 -bf 0 -g 30 -pix_fmt yuv420p -c:a aac -ac 2 -ar 48000 -f mpegts "$out/av.ts"
for f in h264-high.ts hevc-cra.ts av1.mkv; do
  ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 "$out/$f" > "$out/$f.flags"
done
ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$out/hundred.mkv" > "$out/hundred.mkv.count"
