#!/usr/bin/env bash
# Records the virtual cable's sink (PulseAudio sink CABLE) while the test program plays its
# tone pattern into the cable's endpoint, then measures the recording.
#   cable-recording.sh path/to/media-device-tests.exe
set -euo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
work=$(mktemp -d /tmp/sorvel-cable-recording.XXXXXX)
recorder=
cleanup() {
  [ -n "$recorder" ] && kill "$recorder" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

parecord --device=CABLE.monitor --latency-msec=20 --raw --format=float32le --rate=48000 --channels=1 \
  "$work/cable.raw" &
recorder=$!
sleep 0.5

SORVEL_CABLE_RECORDING=1 bash "$root/tools/wine-run.sh" "$exe" --gtest_filter=CableRecording.ToneThenMutedThenQuarterVolume
sleep 0.5
kill -INT "$recorder"
wait "$recorder" 2>/dev/null || true
recorder=

python3 "$here/cable-check.py" "$work/cable.raw"
