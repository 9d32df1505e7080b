#!/usr/bin/env bash
# The whole audio road's delay measured on one clock, over five program starts: a sparse
# pattern of clicks is played once into a PulseAudio combine sink that feeds both the test
# microphone's sink and the cable sink, so the cable recording holds each click twice:
# directly, and through the road (test microphone -> capture source -> bleep filter
# 5000 ms -> bus -> renderer -> cable). The gap between the two copies is the road's delay
# (audio-road-check.py delay). Over the starts it must be 5000 ms plus a constant device
# latency, spread under 10 ms, and each start's renderer must report its queue within its
# bound.
#   audio-road-delay.sh path/to/app-pipeline-tests.exe
set -euo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
work=$(mktemp -d /tmp/sorvel-audio-road-delay.XXXXXX)
recorder=
program=
module=
cleanup() {
  [ -n "$recorder" ] && kill "$recorder" 2>/dev/null || true
  [ -n "$program" ] && kill "$program" 2>/dev/null || true
  [ -n "$module" ] && pactl unload-module "$module" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$here/audio-road-check.py" clicks "$work/clicks.wav"
module=$(pactl load-module module-combine-sink sink_name=clicks slaves=mic,CABLE)

ready_windows=$(winepath -w "$work" </dev/null 2>/dev/null | tail -n 1)
delays=()
for start in 1 2 3 4 5; do
  rm -f "$work/ready" "$work/done" "$work/cable.raw"
  parecord --device=CABLE.monitor --latency-msec=20 --raw --format=float32le --rate=48000 --channels=1 \
    "$work/cable.raw" &
  recorder=$!
  SORVEL_AUDIO_ROAD_DELAY=1 SORVEL_AUDIO_ROAD_READY="$ready_windows\\ready" \
    SORVEL_AUDIO_ROAD_DONE="$ready_windows\\done" bash "$root/tools/wine-run.sh" "$exe" \
    --gtest_filter=AudioRoad.DelayedCopyOnTheCableUntilTheHostIsDone >"$work/program.txt" &
  program=$!
  for _ in $(seq 600); do
    [ -e "$work/ready" ] && break
    kill -0 "$program" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -e "$work/ready" ]; then
    cat "$work/program.txt"
    echo "FAIL: start $start: the road was not built"
    exit 1
  fi
  # The renderer starts when the filter first lets audio out, 5 s after the road is built:
  # the delayed clicks come when its queue has been running for two seconds, not while the
  # endpoint takes its first fill.
  sleep 2.5
  paplay --latency-msec=20 --device=clicks "$work/clicks.wav"
  # The delayed copy of the pattern (3 s) arrives 5 s after the direct one.
  sleep 4
  # What PulseAudio holds of the program's own render stream (Wine's buffer behind the
  # endpoint, which the program cannot see) differs from start to start: shown per start.
  held=$(pactl list sink-inputs | tr -d '\t' | awk '/^Buffer Latency:/ { b = $3 } /application.name = "app-pipeline-tests.exe"/ { print b / 1000 " ms" }')
  echo "start $start: PulseAudio holds ${held:-?} of the program's render stream"
  sleep 2.5
  touch "$work/done"
  set +e
  wait "$program"
  rc=$?
  set -e
  program=
  sleep 0.3
  kill -INT "$recorder"
  wait "$recorder" 2>/dev/null || true
  recorder=
  if [ "$rc" -ne 0 ] || ! grep -q '^\[  PASSED  \] 1 test' "$work/program.txt"; then
    cat "$work/program.txt"
    echo "FAIL: start $start: the test program failed (exit code $rc)"
    exit 1
  fi
  queue=$(tr -d '\r' <"$work/program.txt" | grep -o "\[vorn-vmic: 'road_mic'\] endpoint queue: .*" || true)
  echo "start $start: ${queue:-no queue figures logged}"
  [ -n "$queue" ] || { echo "FAIL: start $start: the renderer logged no queue figures"; exit 1; }
  delay=$(python3 "$here/audio-road-check.py" delay "$work/cable.raw") || { echo "$delay"; exit 1; }
  echo "start $start: $delay"
  delays+=("$(sed -n 's/^road delay \([0-9.]*\) ms.*/\1/p' <<<"$delay")")
  python3 "$here/audio-road-check.py" queue "$queue"
done
python3 "$here/audio-road-check.py" spread "${delays[@]}"
