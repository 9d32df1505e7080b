#!/usr/bin/env bash
# Runs the test that writes a captioned H.264 stream (in MPEG-TS, for its timestamps), then decodes its captions with the
# host's Debian ffmpeg and looks for the caption text.
#   captions-decode.sh path/to/codec-media-tests.exe <media folder>
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
exe=$1
dir=$2
rm -f "$dir/captioned.ts"
SORVEL_CAPTIONED_STREAM="Z:$dir/captioned.ts" bash "$root/tools/wine-run.sh" "$exe" --gtest_filter=CaptionsOnRealStream.WritesACaptionedH264Stream
test -s "$dir/captioned.ts"
text=$(ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "movie=$dir/captioned.ts[out0+subcc]" \
  -map 0:s -f srt -)
echo "$text"
grep -q "HELLO FROM SORVEL" <<<"$text"
