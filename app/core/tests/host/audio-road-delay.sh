#!/usr/bin/env bash
# The whole audio road's delay measured in one recording, over five program starts: a sparse
# pattern of clicks is played once into a PulseAudio combine sink that feeds both the test
# microphone's sink and the cable sink, so the cable recording holds each click twice:
# directly, and through the road (test microphone -> capture source -> bleep filter
# 5000 ms -> bus -> renderer -> cable). The gap between the two copies is the road's delay
# (audio-road-check.py delay). Over the starts it must be 5000 ms plus a constant device
# latency, spread under 10 ms, and each start's renderer must report its queue within its
# bound.
# Each program start is followed by a start of the reference road (audio-road-reference.exe:
# the same WASAPI streams joined by a bare 5000 ms delay line, no engine), measured the same
# way: its spread is what the endpoints alone add from start to start on this machine.
#   audio-road-delay.sh path/to/app-pipeline-tests.exe path/to/audio-road-reference.exe
set -euo pipefail
exe=$1
reference=$2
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
# The two sinks do not keep exactly one pace (a few hundred ppm apart at most), which moves
# the copies apart by well under a ms over one start's 2.4 s pattern; the combine sink's
# rate retuning, left on, moves the direct copy against the delayed one by milliseconds
# within a start (measured: 5 ms over the pattern), which the road did not do.
module=$(pactl load-module module-combine-sink sink_name=clicks slaves=mic,CABLE adjust_time=0)

ready_windows=$(winepath -w "$work" </dev/null 2>/dev/null | tail -n 1)
# The cable's own name, as the reference road looks endpoints up by name.
cable_name=$(pactl list sinks | tr -d '\t' | awk '/^Name: CABLE$/ { c = 1 } c && /^Description:/ { sub(/^Description: /, ""); print; exit }')

# One start of the program's road (program) or of the reference road (reference): records
# the cable while the clicks play and appends the measured delay to delays_<kind>.
measure_start() {
  local kind=$1 start=$2 rc
  rm -f "$work/ready" "$work/done" "$work/cable.raw"
  parecord --device=CABLE.monitor --latency-msec=20 --raw --format=float32le --rate=48000 --channels=1 \
    "$work/cable.raw" &
  recorder=$!
  if [ "$kind" = program ]; then
    SORVEL_AUDIO_ROAD_DELAY=1 SORVEL_AUDIO_ROAD_READY="$ready_windows\\ready" \
      SORVEL_AUDIO_ROAD_DONE="$ready_windows\\done" bash "$root/tools/wine-run.sh" "$exe" \
      --gtest_filter=AudioRoad.DelayedCopyOnTheCableUntilTheHostIsDone >"$work/program.txt" 2>&1 &
  else
    bash "$root/tools/wine-run.sh" "$reference" "Test Microphone" "$cable_name" "$ready_windows\\ready" \
      "$ready_windows\\done" >"$work/program.txt" 2>&1 &
  fi
  program=$!
  for _ in $(seq 600); do
    [ -e "$work/ready" ] && break
    kill -0 "$program" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -e "$work/ready" ]; then
    cat "$work/program.txt"
    echo "FAIL: $kind start $start: the road was not built"
    exit 1
  fi
  # The renderer starts when the filter first lets audio out, 5 s after the road is built:
  # the delayed clicks come when its queue has been running for two seconds, not while the
  # endpoint takes its first fill.
  sleep 2.5
  paplay --latency-msec=20 --device=clicks "$work/clicks.wav"
  # The delayed copy of the pattern (3 s) arrives 5 s after the direct one.
  sleep 4
  # What PulseAudio holds of the road's own render stream (behind the endpoint, which the
  # program cannot see) differs from start to start: shown per start.
  local app=app-pipeline-tests.exe
  [ "$kind" = program ] || app=audio-road-reference.exe
  local held
  held=$(pactl list sink-inputs | tr -d '\t' | awk -v app="application.name = \"$app\"" '/^Buffer Latency:/ { b = $3 } $0 == app { print b / 1000 " ms" }')
  echo "$kind start $start: PulseAudio holds ${held:-?} of the road's render stream"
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
  local queue
  if [ "$kind" = program ]; then
    if [ "$rc" -ne 0 ] || ! grep -q '^\[  PASSED  \] 1 test' "$work/program.txt"; then
      cat "$work/program.txt"
      echo "FAIL: start $start: the test program failed (exit code $rc)"
      exit 1
    fi
    queue=$(tr -d '\r' <"$work/program.txt" | grep -o "\[vorn-vmic: 'road_mic'\] endpoint queue: .*" || true)
    [ -n "$queue" ] || { echo "FAIL: start $start: the renderer logged no queue figures"; exit 1; }
  else
    queue=$(tr -d '\r' <"$work/program.txt" | grep -o "endpoint queue .*" || true)
    if [ "$rc" -ne 0 ] || [ -z "$queue" ]; then
      cat "$work/program.txt"
      echo "FAIL: reference start $start: the reference road failed (exit code $rc)"
      exit 1
    fi
  fi
  echo "$kind start $start: $queue"
  local delay
  # A start whose clicks moved within it still gives its mean delay; the program's starts
  # fail the run at the end, after every start has been measured.
  delay=$(python3 "$here/audio-road-check.py" delay "$work/cable.raw") || [ "$kind" = reference ] || failed=1
  echo "$delay" | sed "s/^/$kind start $start: /"
  grep -q '^road delay ' <<<"$delay" || { echo "FAIL: $kind start $start: no delay measured"; exit 1; }
  eval "delays_$kind+=(\"$(sed -n 's/^road delay \([0-9.]*\) ms.*/\1/p' <<<"$delay")\")"
  [ "$kind" = reference ] || python3 "$here/audio-road-check.py" queue "$queue" || failed=1
}

delays_program=()
delays_reference=()
failed=0
for start in 1 2 3 4 5; do
  measure_start program "$start"
  measure_start reference "$start"
done
echo "reference road (the same endpoints without the engine):"
{ python3 "$here/audio-road-check.py" spread "${delays_reference[@]}" || true; } | sed -n 1p
echo "the program's road:"
python3 "$here/audio-road-check.py" spread "${delays_program[@]}" || failed=1
exit "$failed"
