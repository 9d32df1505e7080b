#!/usr/bin/env bash
# Records the virtual cable's sink (PulseAudio sink CABLE) and the speakers' sink while the
# test program plays its pattern through the engine, then measures both recordings.
#   cable-recording.sh path/to/media-device-tests.exe
set -euo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
work=$(mktemp -d /tmp/sorvel-cable-recording.XXXXXX)
recorders=()
cleanup() {
  local pid
  for pid in "${recorders[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for sink in CABLE speakers; do
  parecord --device="$sink.monitor" --latency-msec=20 --raw --format=float32le --rate=48000 --channels=1 \
    "$work/$sink.raw" &
  recorders+=($!)
done
sleep 0.5

SORVEL_CABLE_RECORDING=1 bash "$root/tools/wine-run.sh" "$exe" \
  --gtest_filter=Recording.BusOnTheCableThenMonitoringOnTheSpeakers
sleep 0.5
for pid in "${recorders[@]}"; do
  kill -INT "$pid"
  wait "$pid" 2>/dev/null || true
done
recorders=()

echo "== cable"
python3 "$here/cable-check.py" cable "$work/CABLE.raw"
echo "== speakers"
python3 "$here/cable-check.py" speakers "$work/speakers.raw"
