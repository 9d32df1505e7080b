#!/usr/bin/env bash
# The main job's demonstration, in a running test environment (tools/wine-env.sh): the
# program's headless pipeline with the stand-ins this platform needs, a script played into
# the test microphone and the default output while it runs, the cable recorded, the
# virtual camera's frames taken by a capture application in another process; then the
# verdicts (demo-check.py check), the pictures and report.md in the output folder.
#   demo.sh <build folder> <output folder>
# DEMO_FAULT injects one fault, for the test that checks the verdicts both ways:
#   no-bleep-filter       the run tree lacks the bleep filter plug-in
#   no-vcam-registration  the virtual camera is not registered in the prefix
#   zero-delay            the program's delay is set to 0 ms (the promise stays 5000 ms)
# Exit code 0 when every promise held, 1 when one did not.
set -euo pipefail
build=$(cd "$1" && pwd)
out=$2
fault=${DEMO_FAULT:-none}
here=$(cd "$(dirname "$0")" && pwd)
delay_ms=5000
program_delay_ms=$delay_ms
[ "$fault" = zero-delay ] && program_delay_ms=0

mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d /tmp/sorvel-demo.XXXXXX)
mkdir -p "$work/frames"
run="$build/run"
bin="$run/bin/64bit"
plugdata="$run/data/kiv-plugins/win-devcap"
say() { echo "demo: $*"; }
source "$here/demo-common.sh"
# Output of Wine's tools goes through files: its helper processes would keep a pipe open.
wine_quiet() { wine "$@" </dev/null >"$work/wine-tool.out" 2>&1; }

program=
client=
recorders=()
sampler=
module=
registered=()
saved_root=
data=
cleanup() {
  set +e
  for pid in $program $client $sampler "${recorders[@]}"; do
    kill "$pid" 2>/dev/null
  done
  [ -n "$module" ] && pactl unload-module "$module" >/dev/null 2>&1
  unregister_devices
  restore_data_root
  # DEMO_KEEP_WORK=1 keeps the recordings and logs, for looking into a verdict.
  if [ "${DEMO_KEEP_WORK:-0}" = 1 ]; then echo "demo: recordings and logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# --- The prefix: devices registered as an install registers them ---------------------------
register_devices() {
  # Wine has no camera: the tests' capture filter stands in for one.
  register_test_camera || say "registering the test camera failed"
  [ "$fault" = no-vcam-registration ] && { say "fault: the virtual camera is left unregistered"; return 0; }
  register_vcam
}

# --- The data root: speech model, word list, settings; what was there comes back after ---
data_items=(settings.json plugin_config/vorn-bleep-filter/vorn-bleep-words.txt
  plugin_config/vorn-bleep-filter/vorn-bleep-models)
prepare_data_root() {
  saved_root="$work/saved-root"
  local item
  for item in "${data_items[@]}"; do
    if [ -e "$data/$item" ]; then
      mkdir -p "$(dirname "$saved_root/$item")"
      mv "$data/$item" "$saved_root/$item"
    fi
  done
  local filter="$data/plugin_config/vorn-bleep-filter"
  mkdir -p "$filter/vorn-bleep-models/demo-tones"
  printf '{"delayMs":%d}\n' "$program_delay_ms" >"$data/settings.json"
  printf '# Sorvel demonstration word list: one listed word\n%s\n' \
    "$(python3 "$here/demo-check.py" listed-word)" \
    >"$filter/vorn-bleep-words.txt"
  local model_args=("$(winpath "$filter/vorn-bleep-models/demo-tones")" "$(winpath "$work/script/tokens.txt")")
  if ! wine "$bin/test-demo-model.exe" "${model_args[@]}" </dev/null >"$work/model.out" 2>&1; then
    # The writer prints a line on every way out, so a run that printed nothing never reached
    # its main: Wine failed to start it (seen rarely under heavy load). That alone is tried
    # once more, and noted where the test run counts such restarts.
    local written=false
    if [ ! -s "$work/model.out" ]; then
      say "the model writer printed nothing and failed; starting it once more"
      if [ -n "${SORVEL_RESTART_LOG:-}" ]; then
        echo "demo: test-demo-model.exe printed nothing and failed; started once more" >>"$SORVEL_RESTART_LOG"
      fi
      wine "$bin/test-demo-model.exe" "${model_args[@]}" </dev/null >"$work/model.out" 2>&1 && written=true
    fi
    if [ "$written" != true ]; then
      cat "$work/model.out"
      say "the speech model could not be written"
      return 1
    fi
  fi
}
restore_data_root() {
  [ -n "$saved_root" ] || return 0
  local item
  for item in "${data_items[@]}"; do
    rm -rf "${data:?}/$item"
    [ -e "$saved_root/$item" ] && mv "$saved_root/$item" "$data/$item"
  done
  saved_root=
}

# --- The run tree: the build's, or a linked copy without the bleep filter ------------------
program_tree() {
  if [ "$fault" != no-bleep-filter ]; then
    echo "$run"
    return
  fi
  local tree="$work/tree"
  mkdir -p "$tree/bin/64bit" "$tree/kiv-plugins/64bit"
  local f
  for f in "$run"/bin/64bit/*; do ln -s "$f" "$tree/bin/64bit/"; done
  for f in "$run"/kiv-plugins/64bit/*; do
    case "$(basename "$f")" in vorn-bleep-filter*) ;; *) ln -s "$f" "$tree/kiv-plugins/64bit/" ;; esac
  done
  ln -s "$run/data" "$tree/data"
  echo "$tree"
}

# CPU seconds, resident and peak memory (KiB) of the program's process, once a second.
sample_usage() { # pid
  local tick
  tick=$(getconf CLK_TCK)
  while kill -0 "$1" 2>/dev/null; do
    awk -v now="$(date +%s.%N)" -v tick="$tick" -v rss="$(awk '/^VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null)" \
      -v peak="$(awk '/^VmHWM/ { print $2 }' "/proc/$1/status" 2>/dev/null)" \
      '{ sub(/.*\) /, ""); split($0, f, " "); if (rss != "") printf "%.2f %.2f %s %s\n", now, (f[12] + f[13]) / tick, rss, peak }' \
      "/proc/$1/stat" 2>/dev/null >>"$work/usage.txt" || true
    sleep 1
  done
}

now_ms() { date +%s%3N; }

# --- The run ----------------------------------------------------------------------------
mkdir -p "$work/script"
python3 "$here/demo-check.py" make "$work/script"
find_data_root
register_devices
prepare_data_root
tree=$(program_tree)
[ "$fault" = no-bleep-filter ] && say "fault: the run tree lacks the bleep filter plug-in"
[ "$fault" = zero-delay ] && say "fault: the program's delay is set to 0 ms"
say "speech model: the tests' synthetic tone model (each token said by the onset of its own tone; no trained model"
say "  is packaged for this platform), written into $data/plugin_config/vorn-bleep-filter/vorn-bleep-models"
say "word list: one listed word, $(tail -n 1 "$data/plugin_config/vorn-bleep-filter/vorn-bleep-words.txt")"

# Both recordings hold the marker, played into both sinks at once: it aligns them.
parecord --device=mic.monitor --latency-msec=20 --raw --format=float32le --rate=48000 --channels=1 "$work/mic.raw" &
recorders+=($!)
parecord --device=CABLE.monitor --latency-msec=20 --raw --format=float32le --rate=48000 --channels=1 \
  "$work/cable.raw" &
recorders+=($!)
play_marker() {
  module=$(pactl load-module module-combine-sink sink_name=demo_marker slaves=mic,CABLE adjust_time=0)
  paplay --latency-msec=20 --device=demo_marker "$work/script/marker.wav"
  # Not left on the cable's sink while the program plays there.
  pactl unload-module "$module" >/dev/null 2>&1 || true
  module=
}
sleep 0.5
play_marker

# The program: the test camera writes its sending time into each frame and flashes at the
# times the clicks are played.
flash_every=3000
# Long enough for the recogniser to load, the script and its delayed copy; the test's runs
# (DEMO_SHORT=1) keep a smaller margin.
# The script waits up to settle_s for the cable's renderer to settle after its start.
settle_s=20
margin=$(( settle_s + 25 ))
[ "${DEMO_SHORT:-0}" = 1 ] && margin=$(( settle_s + 18 ))
program_seconds=$(( program_delay_ms / 1000 + margin ))
# The capture application's Windows paths and the click times, found now: each look-up
# starts a Wine process, which on a loaded machine takes seconds that the script must not
# wait for once the program runs (its run length is fixed at its start).
client_args=("$(winpath "$work/client.txt")" "$(winpath "$work/frames")" "$(winpath "$work/stop-client")")
mapfile -t clicks_ms <"$work/script/clicks-ms.txt"
# The program's log file (its lines stamped with the time) grows by this run's lines, which
# place the renderer's endpoint stalls against the script; a new file (rotated) is all this run's.
app_log="$data/logs/app.log"
app_log_id=$(stat -c '%i %s' "$app_log" 2>/dev/null || echo "none 0")
# The sound server's log over the program's run shows where the server ran out of the
# cable's stream, which Wine's endpoint position does not show.
python3 "$here/../renderer_log.py" server-begin "$work"
say "starting sorvel.exe --pipeline $program_seconds (delay $program_delay_ms ms)"
(cd "$tree/bin/64bit" && TESTCAM_CLOCK=1 TESTCAM_FLASH_EVERY_MS=$flash_every \
  exec wine "$tree/bin/64bit/sorvel.exe" --pipeline "$program_seconds" </dev/null >"$work/program.txt" 2>&1) &
program=$!
if pid=$(find_prefix_process 'sorvel\.exe --pipeline'); then
  sample_usage "$pid" &
  sampler=$!
fi

if wait_for_line "$work/program.txt" 'PIPELINE READY' 180 "$program"; then
  ready_ms=$(now_ms)
  say "pipeline ready; the capture application opens the virtual camera"
  wine "$bin/test-demo-camera-client.exe" "${client_args[@]}" </dev/null >"$work/client.out" 2>&1 &
  client=$!
  wait_for_line "$work/program.txt" 'asr status: (running|model|dll)' 60 "$program" || true
  say "recogniser: $(tr -d '\r' <"$work/program.txt" | grep -o 'asr status: .*' | tail -n 1 || echo 'no status')"
  # The script's sound is measured against the picture: it plays once the renderer holds
  # the level it keeps for the rest of the run.
  if waited=$(wait_for_settled_renderer "$work/program.txt" "$settle_s" "$program"); then
    say "the cable's renderer settled ${waited} s after the recogniser's status"
  else
    say "the cable's renderer did not settle within ${settle_s} s; the script plays now"
  fi
  # The camera flashes at every multiple of flash_every ms of the wall clock; the clicks
  # come flash_every ms apart, so the script starts when its first click lands on one.
  # Shell arithmetic only from here to the script: a program started now (Python through
  # its version manager, Wine) takes seconds on a loaded machine.
  start=$(( ($(now_ms) + 500 + clicks_ms[0]) / flash_every * flash_every + flash_every - clicks_ms[0] ))
  for click in "${clicks_ms[@]}"; do echo $(( start + click )); done >"$work/flashes.txt"
  say "the script starts $(( start - ready_ms )) ms after the pipeline became ready (the program runs $program_seconds s)"
  while [ "$(now_ms)" -lt "$start" ]; do sleep 0.005; done
  # The players keep 250 ms queued: with 20 ms the sound server ran out of the script's
  # stream on a loaded machine and played silence into the microphone, which stretched
  # the script (the check measures each sound where the microphone has it all the same).
  paplay --latency-msec=250 --device=mic "$work/script/mic.wav" &
  player=$!
  paplay --latency-msec=250 --device=speakers "$work/script/playback.wav"
  wait "$player"
  echo "script played" >"$work/played.txt"
  say "script played; waiting for its delayed copy and the program's end"
else
  say "the pipeline did not become ready:"
  tr -d '\r' <"$work/program.txt" | grep -E '\[(E|W)\]|failed' | head -n 10 || true
fi
set +e
wait "$program"
program_rc=$?
set -e
program=
python3 "$here/../renderer_log.py" server-end "$work"
say "sorvel.exe exited with $program_rc"
# Judged by the check with the exit code the program logged: a crash while it ends fails.
echo "$program_rc" >"$work/program-exit.txt"
read -r app_log_inode app_log_size <<<"$app_log_id"
if [ "$(stat -c %i "$app_log" 2>/dev/null)" = "$app_log_inode" ]; then
  tail -c +"$(( app_log_size + 1 ))" "$app_log" | tr -d '\r' >"$work/app-log.txt"
else
  tr -d '\r' <"$app_log" >"$work/app-log.txt" 2>/dev/null || true
fi
if [ -n "$client" ]; then
  touch "$work/stop-client"
  wait "$client" || say "the capture application: $(tr -d '\r' <"$work/client.out" | tail -n 1)"
  client=
fi
[ -n "$sampler" ] && { wait "$sampler" 2>/dev/null || true; sampler=; }
play_marker
sleep 0.3
for pid in "${recorders[@]}"; do kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
recorders=()
tr -d '\r' <"$work/program.txt" >"$work/program.clean" && mv "$work/program.clean" "$work/program.txt"
cp "$work/program.txt" "$out/program-log.txt"

set +e
python3 "$here/demo-check.py" check "$work" "$out" "$delay_ms" | tee "$out/verdicts.txt"
rc=${PIPESTATUS[0]}
set -e
echo "pictures and report: $out"
exit "$rc"
