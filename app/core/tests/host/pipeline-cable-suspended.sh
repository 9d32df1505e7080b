#!/usr/bin/env bash
# The program's headless pipeline with the cable's sink suspended for the whole run and a
# tone played into the test microphone: the cable's endpoint then takes audio far more
# slowly than its clock. The program must run on to its end, show the audio it loses in its
# status lines and closing figures, and keep its log readable
# (pipeline-cable-suspended-check.py).
#   pipeline-cable-suspended.sh path/to/sorvel.exe [SECONDS]
# Exits 77 (skipped) when the run tree cannot run the whole pipeline (pipeline-mode.sh
# checks what such a tree's start ends in).
set -euo pipefail
exe=$1
seconds=${2:-25}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
bin=$(dirname "$exe")
plugdata="$bin/../../data/kiv-plugins/win-devcap"
if [ ! -e "$bin/libkiv-d3d11.dll" ] || ! grep -aq dshow_input "$bin/../../kiv-plugins/64bit/win-devcap.dll" 2>/dev/null; then
  echo "SKIPPED: the run tree lacks the Direct3D 11 back end or the camera source type: the pipeline cannot start"
  exit 77
fi
work=$(mktemp -d /tmp/sorvel-pipeline-suspended.XXXXXX)
registered=()
player=
settings=
saved=
# Output of Wine's tools goes through files: its helper processes would keep a pipe open.
wine_quiet() { wine "$@" </dev/null >"$work/wine-tool.out" 2>&1; }
source "$root/tools/demo/demo-common.sh"

cleanup() {
  set +e
  [ -n "$player" ] && kill "$player" 2>/dev/null && wait "$player" 2>/dev/null
  pactl suspend-sink CABLE 0 >/dev/null 2>&1
  unregister_devices
  if [ -n "$settings" ]; then
    if [ -n "$saved" ]; then cp "$saved" "$settings"; else rm -f "$settings"; fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT

sink_state() { pactl list sinks short | awk '$2 == "CABLE" { print $NF }'; }

use_program_settings '{"cableName":"CABLE Input (VB-Audio Virtual Cable)"}'
log="$data/logs/app.log"

# A suspended sink renders nothing, whoever reads its monitor, until it is resumed.
pactl suspend-sink CABLE 1
echo "cable sink before the start: $(sink_state)"

# The tone lasts longer than the program's start and run; the player ends with it.
python3 "$here/audio-road-check.py" make-long "$work" "$((seconds + 60))"
touch "$work/play"
python3 "$here/audio-road-check.py" feed "$work/tone.wav" mic "$work/play" &
player=$!

before=0
[ -e "$log" ] && before=$(wc -l <"$log")
set +e
bash "$root/tools/wine-run.sh" "$exe" --pipeline "$seconds" >"$work/run.console"
rc=$?
set -e
tail -n +"$((before + 1))" "$log" >"$work/run.applog"
state=$(sink_state)
echo "== exit code $rc; cable sink at the end: $state"
grep -E "\[ctrl\] t=|vorn-vmic|sorvel exit" "$work/run.console" || true
if [ "$state" != SUSPENDED ]; then
  echo "FAIL: the cable's sink did not stay suspended for the run (state $state)"
  exit 1
fi
python3 "$here/pipeline-cable-suspended-check.py" "$seconds" "$rc" "$work/run.console" "$work/run.applog"
