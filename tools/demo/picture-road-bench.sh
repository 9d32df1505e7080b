#!/usr/bin/env bash
# The main job's picture road at its bare cost, in a running test environment
# (tools/wine-env.sh); run by hand, not by ctest. In one run it measures
#   - the bare program (test-picture-road-bare.exe: the road's per-frame GPU work on plain
#     Direct3D 11, 640x480 YUY2 at 30 fps, nothing else), twice: with plain targets, and with
#     the states the engine draws its scene with (the scene cleared, the picture blended into
#     it through sRGB views), which cost the software rasteriser more per pixel, and
#   - sorvel.exe --pipeline with the test camera (640x480 YUY2 at 30 fps) through the scene
#     and the video delay to the virtual camera, with a capture application taking the
#     virtual camera's frames in another process,
# each as process CPU time per second of wall time over the same length of steady running,
# and prints both, their ratio, the virtual camera's lagged frames and the machine's load.
# The program's figure is its whole process (its audio threads too), printed also without
# its named audio threads; the threads that used most of each figure are listed under it.
#   picture-road-bench.sh <build folder> [seconds, default 30]
# PICTURE_BENCH_PERF=<file> records a call-graph profile (perf) of sorvel.exe's window into
# that file; PICTURE_BENCH_MAP_AFTER=1 runs the bare program with its read-back after the
# frame's work (the order that waits), for comparison.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/run/bin/64bit"
plugdata="$build/run/data/kiv-plugins/win-devcap"
work=$(mktemp -d /tmp/sorvel-picture-bench.XXXXXX)
# The program's default delay holds the picture back 5 s; the window starts after it and a
# margin for the start.
delay_s=5
settle_s=4
source "$here/demo-common.sh"
wine_quiet() { wine "$@" </dev/null >"$work/wine-tool.out" 2>&1; }
say() { echo "picture-bench: $*"; }

pids=()
registered=()
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  unregister_devices
  [ "${PICTURE_BENCH_KEEP:-0}" = 1 ] && echo "picture-bench: logs kept in $work" || rm -rf "$work"
}
trap cleanup EXIT


cpu_ticks() { awk '{ sub(/.*\) /, ""); split($0, f, " "); print f[12] + f[13] }' "/proc/$1/stat"; }

# Process CPU per second of wall time over the window, in % of one core; and the threads
# that used most of it, by name.
measure() { # pid, window seconds, label
  local tick t0 c0 t1 c1
  tick=$(getconf CLK_TCK)
  threads_at "$1" >"$work/$3-threads0.txt"
  t0=$(date +%s.%N); c0=$(cpu_ticks "$1")
  sleep "$2"
  t1=$(date +%s.%N); c1=$(cpu_ticks "$1")
  threads_at "$1" >"$work/$3-threads1.txt"
  awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v tick="$tick" \
    'BEGIN { printf "%.1f\n", (c1 - c0) / tick / (t1 - t0) * 100 }' >"$work/$3-cpu.txt"
  # Per-thread CPU in the window, summed by thread name.
  awk -v tick="$tick" -v wall="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" '
    NR == FNR { before[$1] = $3; next }
    { used[$2] += $3 - ($1 in before ? before[$1] : 0) }
    END { for (n in used) if (used[n] > 0) printf "%6.1f%%  %s\n", used[n] / tick / wall * 100, n }' \
    "$work/$3-threads0.txt" "$work/$3-threads1.txt" | sort -rn >"$work/$3-threads-all.txt"
  head -n 8 "$work/$3-threads-all.txt" >"$work/$3-threads.txt"
}
threads_at() { # pid: "tid name ticks" per thread, the name as the kernel gives it
  cat /proc/"$1"/task/*/stat 2>/dev/null | awk '{
    tid = $1; name = $0; sub(/^[^(]*\(/, "", name); sub(/\) .*/, "", name); gsub(/ /, "_", name)
    rest = $0; sub(/.*\) /, "", rest); split(rest, f, " "); print tid, name, f[12] + f[13] }'
}

load() { cut -d ' ' -f 1 /proc/loadavg; }

register_test_camera
register_vcam

# --- The bare program -----------------------------------------------------------------------
run_bare() { # label, extra arguments
  local label=$1 bare pid
  shift
  local bare_args=("$(( seconds + settle_s + 1 ))" "$@")
  [ "${PICTURE_BENCH_MAP_AFTER:-0}" = 1 ] && bare_args+=(--map-after)
  (cd "$bin" && exec wine "$bin/test-picture-road-bare.exe" "${bare_args[@]}" </dev/null >"$work/$label.txt" 2>&1) &
  bare=$!
  pids+=("$bare")
  pid=$(find_prefix_process 'test-picture-road-bare\.exe') || { say "the bare program did not start"; exit 1; }
  sleep "$settle_s"
  measure "$pid" "$seconds" "$label"
  wait "$bare" || { say "the bare program failed: $(tr -d '\r' <"$work/$label.txt" | tail -n 3)"; exit 1; }
  pids=()
}
load_bare=$(load)
run_bare bare
run_bare bare-engine --engine-states

# --- The program ----------------------------------------------------------------------------
load_program=$(load)
program_seconds=$(( delay_s + settle_s + seconds + 6 ))
(cd "$bin" && TESTCAM_CLOCK=1 exec wine "$bin/sorvel.exe" --pipeline "$program_seconds" </dev/null \
  >"$work/program.txt" 2>&1) &
program=$!
pids+=("$program")
pid=$(find_prefix_process 'sorvel\.exe --pipeline') || { say "sorvel.exe did not start"; exit 1; }
wait_for_line "$work/program.txt" 'PIPELINE READY' 180 "$program" ||
  { say "the pipeline did not become ready"; tr -d '\r' <"$work/program.txt" | tail -n 5; exit 1; }
wine "$bin/test-demo-camera-client.exe" "$(winpath "$work/client.txt")" "$(winpath "$work")" \
  "$(winpath "$work/stop-client")" </dev/null >"$work/client.out" 2>&1 &
client=$!
pids+=("$client")
sleep $(( delay_s + settle_s ))
if [ -n "${PICTURE_BENCH_PERF:-}" ]; then
  perf record -g -o "$PICTURE_BENCH_PERF" -p "$pid" -- sleep "$seconds" >"$work/perf.out" 2>&1 &
  perf_pid=$!
fi
window_start_ms=$(date +%s%3N)
measure "$pid" "$seconds" program
window_end_ms=$(date +%s%3N)
[ -n "${perf_pid:-}" ] && wait "$perf_pid"
touch "$work/stop-client"
wait "$client" || true
wait "$program" || say "sorvel.exe exited with $?"
pids=()

# --- Figures --------------------------------------------------------------------------------
bare_cpu=$(cat "$work/bare-cpu.txt")
bare_engine_cpu=$(cat "$work/bare-engine-cpu.txt")
program_cpu=$(cat "$work/program-cpu.txt")
# Lagged frames: camera pictures that reached the capture application later than the median
# delay by more than one frame, among those that arrived in the measured window.
lagged=$(tr -d '\r' <"$work/client.txt" 2>/dev/null |
  awk -v from="$window_start_ms" -v to="$window_end_ms" \
    '$1 == "frame" && $2 >= from && $2 < to { lag = ($2 - $3) % 4294967296; if (lag < 60000) print lag }' |
  sort -n | awk '
  { d[++n] = $1 }
  END {
    if (!n) { print "no camera pictures"; exit }
    m = n % 2 ? d[(n + 1) / 2] : (d[n / 2] + d[n / 2 + 1]) / 2
    for (i = 1; i <= n; i++) if (d[i] > m + 1000 / 30) late++
    printf "%d of %d (%.1f%%), median delay %.0f ms\n", late, n, late * 100 / n, m
  }')
echo "picture road, ${seconds} s of steady running each, load average $load_bare (bare) / $load_program (program)"
echo "  bare program (plain Direct3D 11):  ${bare_cpu}% of one core   $(tr -d '\r' <"$work/bare.txt" | grep '^bare frames' || true)"
sed 's/^/      /' "$work/bare-threads.txt"
echo "  bare program, the engine's states:  ${bare_engine_cpu}% of one core   $(tr -d '\r' <"$work/bare-engine.txt" | grep '^bare frames' || true)"
echo "  sorvel.exe --pipeline:             ${program_cpu}% of one core"
sed 's/^/      /' "$work/program-threads.txt"
awk -v p="$program_cpu" -v b="$bare_cpu" -v e="$bare_engine_cpu" 'BEGIN {
  printf "  ratio program / bare:              %.2f (plain targets), %.2f (the engine'"'"'s states)\n", (b > 0) ? p / b : 0, (e > 0) ? p / e : 0 }'
# The program also runs its audio road, which the bare program has none of: without the
# threads named for it (the microphone's capture, the engine's audio thread, the emulator's
# PulseAudio and device threads) the rest is near the picture road's own share (the cable's
# renderer and the recogniser run on unnamed threads and stay in it).
audio_cpu=$(awk '$2 ~ /^(winepulse|win-audcap|audio-io|wine_mmdevapi)/ { sub(/%/, "", $1); a += $1 } END { printf "%.1f", a }' \
  "$work/program-threads-all.txt")
awk -v p="$program_cpu" -v a="$audio_cpu" -v b="$bare_cpu" -v e="$bare_engine_cpu" 'BEGIN {
  r = p - a
  printf "  sorvel.exe without its audio threads: %.1f%% (audio %.1f%%); ratio %.2f (plain targets), %.2f (the engine'"'"'s states)\n", r, a, (b > 0) ? r / b : 0, (e > 0) ? r / e : 0 }'
echo "  virtual camera lagged frames:      $lagged"
echo "  load average at the end:           $(load)"
