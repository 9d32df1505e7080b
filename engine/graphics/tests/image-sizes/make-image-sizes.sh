#!/usr/bin/env bash
# Makes image-sizes.pack: images of every size from 1x1 to 64x4 in the formats that our own
# test writers do not produce, encoded by the host's Debian ffmpeg: lossy WebP (4:2:0) and
# JPEG with 4:2:0 and 4:2:2 chroma. One ffmpeg run per kind crops a test picture to every
# size. The pack is a run of entries: file name, a NUL, the data's length (32-bit
# little-endian), the data.
#   make-image-sizes.sh [pack-file]     (default: image-sizes.pack beside this script)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pack=${1:-$here/image-sizes.pack}
work=$(mktemp -d /tmp/image-sizes.XXXXXX)
trap 'rm -rf "$work"' EXIT

# kind (its extension first), pixel format of the encoder's input, encoder options...
make_kind() {
  local kind=$1 pix_fmt=$2
  shift 2
  local graph="[0:v]format=rgba,split=256" maps=() i w h
  for i in $(seq 0 255); do graph+="[s$i]"; done
  graph+=";"
  i=0
  for h in 1 2 3 4; do
    for w in $(seq 1 64); do
      graph+="[s$i]crop=$w:$h:0:0,format=$pix_fmt[o$i];"
      maps+=(-map "[o$i]" -frames:v 1 "$@" "$work/$kind-${w}x$h.${kind%%-*}")
      i=$((i + 1))
    done
  done
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=64x4:rate=1" \
    -filter_complex "${graph%;}" "${maps[@]}"
}

make_kind webp-lossy yuv420p -c:v libwebp -lossless 0 -quality 70
make_kind jpg-420 yuvj420p -c:v mjpeg -q:v 3
make_kind jpg-422 yuvj422p -c:v mjpeg -q:v 3

python3 - "$work" "$pack" <<'PY'
import os, struct, sys
folder, pack = sys.argv[1], sys.argv[2]
names = sorted(os.listdir(folder))
assert len(names) == 768, f"{len(names)} images made, expected 768"
with open(pack, "wb") as out:
    for name in names:
        data = open(os.path.join(folder, name), "rb").read()
        out.write(name.encode("ascii") + b"\0" + struct.pack("<I", len(data)) + data)
PY
