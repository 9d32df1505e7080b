# Helpers that the scripts running the program's pipeline in a test environment share
# (demo.sh, picture-road-bench.sh, the audio road and pipeline-mode tests); sourced, not
# run. The device and data-root helpers use the caller's `work` (its scratch folder), `bin`
# (the run tree's bin/64bit), `plugdata` (the folder of the virtual camera's modules),
# `wine_quiet` and `registered=()`.

winpath() { winepath -w "$1" </dev/null 2>/dev/null | tail -n 1; }

wait_for_line() { # file, extended regex, seconds, pid that must stay alive
  local end=$(( $(date +%s) + $3 ))
  while [ "$(date +%s)" -lt "$end" ]; do
    tr -d '\r' <"$1" 2>/dev/null | grep -qE "$2" && return 0
    kill -0 "$4" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The Unix process of a program of this prefix whose command line matches (Wine runs each
# program as one); waits up to 10 s for it to appear.
find_prefix_process() { # extended regex of the command line
  local pid
  for _ in $(seq 100); do
    for pid in $(pgrep -f "$1" || true); do
      if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
        echo "$pid"
        return 0
      fi
    done
    sleep 0.1
  done
  return 1
}

demo_tools=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The program's data root in this prefix (%APPDATA%\Sorvel), as a Unix path, into `data`.
find_data_root() {
  wine cmd /c 'echo %APPDATA%' </dev/null >"$work/appdata.txt" 2>/dev/null
  local appdata
  appdata=$(tr -d '\r' <"$work/appdata.txt" | tail -n 1)
  winepath -u "$appdata" </dev/null >"$work/appdata-unix.txt" 2>/dev/null
  data="$(tail -n 1 "$work/appdata-unix.txt")/Sorvel"
}

# The devices a streamer's machine has and Wine lacks, registered as an install registers
# them: the tests' capture filter as the camera, and the virtual camera. What was
# registered is undone by unregister_devices.
register_test_camera() {
  wine_quiet regsvr32 /s "$(winpath "$bin/test-camera.dll")" &&
    registered+=(testcam)
}
register_vcam() {
  bash "$demo_tools/register-vcam.sh" register "$plugdata" && registered+=(vcam)
}
unregister_devices() {
  local what
  for what in "${registered[@]}"; do
    case $what in
      testcam) wine_quiet regsvr32 /s /u "$(winpath "$bin/test-camera.dll")" ;;
      vcam) bash "$demo_tools/register-vcam.sh" unregister "$plugdata" >/dev/null 2>&1 ;;
    esac
  done
  registered=()
}

# The program's settings for a run: what was in the data root's settings file is kept in
# $work/settings.saved (and `saved` names it; the caller puts it back), json takes its
# place, and the devices are registered as an install registers them.
use_program_settings() { # json
  find_data_root
  mkdir -p "$data/logs"
  settings="$data/settings.json"
  if [ -e "$settings" ]; then
    saved="$work/settings.saved"
    cp "$settings" "$saved"
  fi
  printf '%s' "$1" >"$settings"
  if [ -e "$bin/test-camera.dll" ]; then register_test_camera; fi
  register_vcam
}

# Waits (at most SECONDS) until the cable's renderer has settled after its start: its first
# block rendered, a few status lines since, and its resampling correction within PPM (default
# 1500, 0.15 %) in each of its last LINES status lines (default 1). A start queues more than
# the level the renderer then holds, and the renderer takes the excess out slowly, as an
# inaudible pitch change; sound measured before that is later than it will be for the rest of
# the run. A single line within the bound can mislead: the correction goes back to the clocks'
# difference (0 here) after an excess was left out, until the renderer has seen a whole window
# of the level again, and then rises to take out what it finds (a run taken as settled on such
# a line 3 s after its first block drained 17 ms more through its signal); so the lines are
# counted from the renderer's latest warning (a stall, an excess left out). Prints the seconds
# waited; returns 1 when the renderer did not settle in time (the caller goes on and says so).
wait_for_settled_renderer() { # program output, seconds, pid that must stay alive[, ppm[, lines]]
  local end=$(( $(date +%s) + $2 )) bound=${4:-1500} need=${5:-1} start
  start=$(date +%s)
  while [ "$(date +%s)" -lt "$end" ]; do
    if tr -d '\r' <"$1" 2>/dev/null | awk -v bound="$bound" -v need="$need" '
        /first audio block rendered/ { started = 1; lines = 0; within = 0; next }
        /\[W\] \[vorn-vmic: .microphone.\]/ { within = 0; next }
        started && /mic_corr=/ {
          lines++
          corr = $0; sub(/.*mic_corr=/, "", corr); sub(/ppm.*/, "", corr); corr += 0
          within = corr <= bound && corr >= -bound ? within + 1 : 0
        }
        END { exit lines >= 4 && within >= need ? 0 : 1 }'; then
      echo $(( $(date +%s) - start ))
      return 0
    fi
    kill -0 "$3" 2>/dev/null || break
    sleep 0.2
  done
  echo $(( $(date +%s) - start ))
  return 1
}
