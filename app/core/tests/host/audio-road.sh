#!/usr/bin/env bash
# The audio road on the PulseAudio test devices: a 440 Hz signal is played into the test
# microphone's sink; the test program captures the microphone twice, once through the bleep
# filter (5000 ms, one 500 ms window) and once without a filter, and plays both onto the
# cable through the virtual-microphone bus. One recording of the cable holds the undelayed
# copy and the delayed one (audio-road-check.py measures them).
#   audio-road.sh path/to/app-pipeline-tests.exe
set -euo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
work=$(mktemp -d /tmp/sorvel-audio-road.XXXXXX)
recorder=
program=
cleanup() {
  [ -n "$recorder" ] && kill "$recorder" 2>/dev/null || true
  [ -n "$program" ] && kill "$program" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$here/audio-road-check.py" make "$work/signal.wav"

parecord --device=CABLE.monitor --latency-msec=20 --raw --format=float32le --rate=48000 --channels=1 \
  "$work/cable.raw" &
recorder=$!

# The program creates this file once the road is built; the signal is played then. Its
# start under Wine takes from one to several seconds, and a signal played before its
# capture runs is never heard.
ready="$work/ready"
ready_windows=$(winepath -w "$ready" </dev/null 2>/dev/null | tail -n 1)
# Its output is also stamped with the host's time as it comes (program-times.txt), which
# places the renderer's endpoint stalls against the recording; the sound server's log over
# its run shows where the server ran out of the cable's streams.
python3 "$root/tools/renderer_log.py" server-begin "$work"
{
  rc=0
  SORVEL_AUDIO_ROAD=1 SORVEL_AUDIO_ROAD_READY="$ready_windows" bash "$root/tools/wine-run.sh" "$exe" \
    --gtest_filter=AudioRoad.MicrophoneThroughTheBleepFilterOntoTheCable || rc=$?
  echo "$rc" >"$work/program-rc.txt"
} | python3 "$root/tools/renderer_log.py" stamp "$work/program.txt" "$work/program-times.txt" &
program=$!
for _ in $(seq 600); do
  [ -e "$ready" ] && break
  kill -0 "$program" 2>/dev/null || break
  sleep 0.1
done
sleep 0.5
play_s=$(date +%s.%N)
paplay --latency-msec=20 --device=mic "$work/signal.wav"
set +e
wait "$program"
rc=$(cat "$work/program-rc.txt" 2>/dev/null || echo "none (the program's output was not read to its end)")
set -e
program=
python3 "$root/tools/renderer_log.py" server-end "$work"
grep -E "engine delay|onset at|road copy|Failure|Expected|Which|endpoint queue" "$work/program.txt" || true
if ! { [ "$rc" = 0 ] && grep -q '^\[  PASSED  \] 1 test' "$work/program.txt"; }; then
  # The filter's delay is measured on the capture thread's arrival clock, so a program that
  # ran to its end and failed only that comparison failed on the thread's scheduling.
  failures=$(grep -c ': Failure' "$work/program.txt" || true)
  delay_failures=$(grep -c 'The difference between delay_ms and 5000.0' "$work/program.txt" || true)
  if [ "$failures" -gt 0 ] && [ "$failures" -eq "$delay_failures" ] &&
     grep -q '^\[  FAILED  \] 1 test' "$work/program.txt"; then
    echo "FAIL (timing): the filter's delay measured inside the engine is off by more than 20 ms"
  else
    echo "FAIL: the test program failed (exit code $rc)"
  fi
  exit 1
fi
sleep 0.3
kill -INT "$recorder"
wait "$recorder" 2>/dev/null || true
recorder=

# The delayed copy's renderer must have logged its closing figures; the check reads them,
# and its endpoint's stalls, from the stamped output.
if ! grep -q "\[vorn-vmic: 'road_mic'\] endpoint queue: " "$work/program-times.txt"; then
  echo "FAIL: the delayed copy's renderer logged no queue figures"
  exit 1
fi
python3 "$here/audio-road-check.py" check "$work/cable.raw" "$work/program-times.txt" "$play_s" "$work"
