#!/usr/bin/env bash
# The program's audio road beside the platform's yardstick, on the same endpoints in one
# test: a steady tone of SECONDS (default 60) is played into the test microphone and clicks
# into a sink feeding both the microphone and the cable, once while the program runs its
# whole pipeline (sorvel.exe --pipeline, 5000 ms delay) and once while a bare passthrough
# (audio-road-reference.exe --unbounded: the same WASAPI streams joined by a 5000 ms delay
# line that writes every sample) runs. Each run's cable recording is measured the same way
# (audio-road-check.py long): gaps, dips and splices of the tone, the ms it lost, and the
# spread of the clicks' delays within the run. The program must do no worse than the
# yardstick, and its renderer must drop nothing.
#   audio-road-yardstick.sh path/to/sorvel.exe path/to/audio-road-reference.exe [SECONDS]
# AUDIO_ROAD_BUSY=N runs N busy loops beside both runs (started and ended here);
# AUDIO_ROAD_IDLE=1 adds what an idle machine must show: no gap in the program's road, and
# its clicks within 2 ms either way of each other.
# AUDIO_ROAD_KEEP=folder keeps the recordings and logs there.
set -euo pipefail
exe=$1
reference=$2
seconds=${3:-60}
# The program runs until the delayed signal is through: its start, its renderer's settling
# (at most settle_s), the signal, the delay and a margin. Its headless mode runs at most
# 600 s and takes any longer count as its default of 15 s: a signal that does not fit is
# refused here rather than met by a program long gone.
settle_s=60
margin_s=20
headless_max_s=600
run_s=$(( ${seconds%.*} + settle_s + margin_s ))
if [ "$run_s" -gt "$headless_max_s" ]; then
  echo "FAIL: a ${seconds} s signal needs the program for ${run_s} s; its headless run lasts at most ${headless_max_s} s (signals up to $(( headless_max_s - settle_s - margin_s )) s)"
  exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
work=$(mktemp -d /tmp/sorvel-audio-road-yardstick.XXXXXX)
bin=$(dirname "$exe")
plugdata="$bin/../../data/kiv-plugins/win-devcap"
recorder=
program=
players=()
busy=()
module=
registered=()
saved=
settings=
# Output of Wine's tools goes through files: its helper processes would keep a pipe open.
wine_quiet() { wine "$@" </dev/null >"$work/wine-tool.out" 2>&1; }
source "$root/tools/demo/demo-common.sh"

stop_busy() {
  local pid
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  busy=()
}
cleanup() {
  set +e
  local pid
  for pid in $recorder $program "${players[@]}"; do kill "$pid" 2>/dev/null; done
  stop_busy
  [ -n "$module" ] && pactl unload-module "$module" >/dev/null 2>&1
  unregister_devices
  if [ -n "$settings" ]; then
    if [ -n "$saved" ]; then cp "$saved" "$settings"; else rm -f "$settings"; fi
  fi
  if [ -n "${AUDIO_ROAD_KEEP:-}" ]; then
    mkdir -p "$AUDIO_ROAD_KEEP" && cp "$work"/*.raw "$work"/*.clock "$work"/*.txt "$AUDIO_ROAD_KEEP"/ 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() { # seconds, pid that must stay alive, command...
  local end=$(( $(date +%s) + $1 )) pid=$2
  shift 2
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
}
has_line() { tr -d '\r' <"$1" 2>/dev/null | grep -qE "$2"; }

python3 "$here/audio-road-check.py" make-long "$work" "$seconds"
# No rate retuning: it would move the direct copy against the delayed one (see
# audio-road-delay.sh); the delays are taken on the host's clock (below) instead.
module=$(pactl load-module module-combine-sink sink_name=road_clicks slaves=mic,CABLE adjust_time=0)

# The program: its settings name the cable and the delay; its start needs the virtual
# camera registered, and the test camera gives it a picture to carry, as on a streamer's
# machine. What was there before comes back at the end.
use_program_settings '{"cableName":"CABLE Input (VB-Audio Virtual Cable)","delayMs":5000}'

# The tone goes into the microphone and the clicks into both sinks, each through a player
# opened before the road starts, which plays silence until the signal is due: a stream that
# starts on a null sink mid-run moves that sink's pace and the timing of its deliveries,
# which a real device does not do when somebody starts speaking. The players keep half a
# second queued: a host player that stalls on a loaded machine would put gaps into the
# signal itself, which both roads would then carry.
start_players() {
  rm -f "$work/play"
  python3 "$here/audio-road-check.py" feed "$work/tone.wav" mic "$work/play" &
  players+=($!)
  python3 "$here/audio-road-check.py" feed "$work/clicks.wav" road_clicks "$work/play" &
  players+=($!)
}
play_signal() {
  touch "$work/play"
  local pid
  for pid in "${players[@]}"; do wait "$pid"; done
  players=()
}
# The cable is recorded, and the microphone's sink beside it, each with the host's time of
# its blocks: the two sinks do not keep one pace, so the clicks' delays are taken on the
# host's clock (audio-road-check.py record, long).
start_recorder() { # cable recording X.raw; the microphone's goes to X-mic.raw
  local base=${1%.raw}
  python3 "$here/audio-road-check.py" record CABLE.monitor "$base.raw" "$base.clock" &
  recorder=$!
  python3 "$here/audio-road-check.py" record mic.monitor "$base-mic.raw" "$base-mic.clock" &
  recorder="$recorder $!"
}
stop_recorder() {
  local pid
  for pid in $recorder; do kill "$pid" 2>/dev/null || true; done
  for pid in $recorder; do wait "$pid" 2>/dev/null || true; done
  recorder=
}
# Waits for the run's program to end (its exit code in rc) and stops what ran beside it.
end_run() {
  set +e
  wait "$program"
  rc=$?
  set -e
  program=
  stop_busy
  stop_recorder
}
start_busy() {
  local n=${AUDIO_ROAD_BUSY:-0} i
  for i in $(seq "$n"); do
    sh -c 'while :; do :; done' &
    busy+=($!)
  done
  [ "$n" = 0 ] || echo "$n busy loop(s) run beside this run"
}

# 1. The program, for run_s (above).
start_recorder "$work/program.raw"
start_players
start_busy
bash "$root/tools/wine-run.sh" "$exe" --pipeline "$run_s" >"$work/program.txt" 2>&1 &
program=$!
# The delayed signal must meet a renderer that is already running, as a streamer's words
# meet it some while after the start: the signal plays once its first block is rendered.
if ! wait_for 180 "$program" has_line "$work/program.txt" "\[vorn-vmic: 'microphone'\] first audio block rendered"; then
  tr -d '\r' <"$work/program.txt" | grep -E '\[(E|W)\]|failed' | head -n 20 || true
  echo "FAIL: the program's microphone never reached the cable"
  exit 1
fi
# A start queues more than the level the renderer holds from then on and takes the excess
# out slowly: the signal is measured once that has passed, as the yardstick's is from its
# steady start. Settled is a correction within 150 ppm for five status lines in a row: every
# clock here is the host's, so the correction is then what the level's error asks for, under
# 1 ms of it. At 500 ppm the error was still up to 3.3 ms, which the renderer went on taking
# out through the signal (the clicks spread 5.5 and 6.7 ms in two idle runs, steadily
# earlier); the start takes some 25 s to come that close.
if waited=$(wait_for_settled_renderer "$work/program.txt" "$settle_s" "$program" 150 5); then
  echo "the program's renderer settled ${waited} s after its first block"
else
  echo "the program's renderer did not settle within ${settle_s} s after its first block"
fi
play_signal
end_run
tr -d '\r' <"$work/program.txt" | grep -E "\[vorn-vmic: 'microphone'\] (following|endpoint queue)|mic_queue" |
  sed -n '1p;$p' || true
if [ "$rc" -ne 0 ]; then
  tail -n 30 "$work/program.txt"
  echo "FAIL: sorvel.exe --pipeline exited with $rc"
  exit 1
fi
figures=$(tr -d '\r' <"$work/program.txt" | grep -o "\[vorn-vmic: 'microphone'\] endpoint queue: .*" || true)
dropped=$(sed -n 's/.* \([0-9]*\) block(s) of .* dropped.*/\1/p' <<<"$figures")
if [ -z "$dropped" ]; then
  echo "FAIL: the program's renderer logged no queue figures"
  exit 1
fi
echo "program: $figures"

# 2. The yardstick on the same endpoints.
rm -f "$work/ready" "$work/rendering" "$work/done"
start_recorder "$work/reference.raw"
start_players
start_busy
dir=$(winpath "$work")
cable_name=$(pactl list sinks | tr -d '\t' | awk '/^Name: CABLE$/ { c = 1 } c && /^Description:/ { sub(/^Description: /, ""); print; exit }')
bash "$root/tools/wine-run.sh" "$reference" --unbounded --rendering "$dir\\rendering" "Test Microphone" "$cable_name" \
  "$dir\\ready" "$dir\\done" >"$work/reference.txt" 2>&1 &
program=$!
# Its render stream starts with the first block out of the delay line, 5 s after the
# capture's; the signal plays once it runs, like the program's.
if ! wait_for 120 "$program" test -e "$work/rendering"; then
  cat "$work/reference.txt"
  echo "FAIL: the bare passthrough did not start rendering"
  exit 1
fi
play_signal
# What is still in the delay line when the signal ends comes out 5 s later.
wait_for 30 "$program" python3 "$here/audio-road-check.py" tone-over "$work/reference.raw" || true
touch "$work/done"
end_run
cat "$work/reference.txt"
if [ "$rc" -ne 0 ]; then
  echo "FAIL: the bare passthrough exited with $rc"
  exit 1
fi

python3 "$here/audio-road-check.py" long "$work/program.raw" "$work/reference.raw" "$seconds" "$dropped" \
  ${AUDIO_ROAD_IDLE:+idle}
