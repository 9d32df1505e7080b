#!/usr/bin/env bash
# Runs the program's headless mode for 3 seconds twice in the test environment: with
# settings.json naming a cable endpoint that does not exist, then naming the real cable
# ("CABLE Input (VB-Audio Virtual Cable)"). Checks each run's own outcome, its exit code,
# console lines and app.log in the data root (pipeline-mode-check.py).
#   pipeline-mode.sh path/to/sorvel.exe
set -euo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
work=$(mktemp -d /tmp/sorvel-pipeline-mode.XXXXXX)

# The data root is the prefix's roaming folder + "/Sorvel", as the program computes it.
source "$root/tools/demo/demo-common.sh"
find_data_root
mkdir -p "$data/logs"
settings="$data/settings.json"
log="$data/logs/app.log"

saved=
if [ -e "$settings" ]; then
  saved="$work/settings.saved"
  cp "$settings" "$saved"
fi
cleanup() {
  if [ -n "$saved" ]; then cp "$saved" "$settings"; else rm -f "$settings"; fi
  rm -rf "$work"
}
trap cleanup EXIT

# What a start reaches depends on what the run tree holds: without the Direct3D 11 back end
# the video reset fails; without the camera source type (the camera plug-in may carry only
# the virtual-camera output) the camera source; with all of them the
# pipeline runs, and both settings lead the bus to the cable (the first by its saved id,
# which names no endpoint, falling through to the endpoint named like a cable).
bin=$(dirname "$exe")
cable="CABLE Input (VB-Audio Virtual Cable)"
if [ ! -e "$bin/libkiv-d3d11.dll" ]; then
  started='failed:\[ctrl\] kiv_reset_video failed rc=-?\d+'
elif ! grep -aq dshow_input "$bin/../../kiv-plugins/64bit/win-devcap.dll" 2>/dev/null; then
  started='failed:\[ctrl\] source creation failed: cam=0 mic=1 sys=1'
else
  started="ran:$cable"
fi
echo "expected outcome of both runs: $started"

# A full run needs the virtual camera's registration (its class key in the 32-bit registry
# view too, or the camera plug-in leaves its output type out) and, to have a picture, the
# test camera when the run tree holds it. The prefix gets both for the runs; what this
# script registered is taken away again at the end.
plugdata="$bin/../../data/kiv-plugins/win-devcap"
vcam_clsid='{6E9FF9B7-038E-446E-9AC9-0E208F05C579}'
testcam_clsid='{5C2A7E41-93B6-4F0D-8E21-7A4C3B9D1E60}'
registered=()
has_key() { # key, registry view (32 or 64)
  wine reg query "HKCR\\CLSID\\$1" "/reg:$2" </dev/null >"$work/reg.out" 2>&1
}
regsvr() { # dll, [/u]
  local dll
  dll=$(winepath -w "$1" </dev/null 2>/dev/null | tail -n 1)
  wine regsvr32 /s ${2:-} "$dll" </dev/null >"$work/regsvr.out" 2>&1
}
prepare_prefix() {
  if [[ $started == ran:* ]]; then
    if [ -e "$bin/test-camera.dll" ] && ! has_key "$testcam_clsid" 64; then
      regsvr "$bin/test-camera.dll" && registered+=(testcam)
    fi
    if [ -e "$plugdata/vorn-live-cam-virtualcam-module64.dll" ] && ! has_key "$vcam_clsid" 64; then
      regsvr "$plugdata/vorn-live-cam-virtualcam-module64.dll" && registered+=(vcam)
    fi
    if ! has_key "$vcam_clsid" 32; then
      wine reg add "HKCR\\CLSID\\$vcam_clsid" /reg:32 /f </dev/null >"$work/reg.out" 2>&1 && registered+=(vcam32)
    fi
  fi
}
restore_prefix() {
  local what
  for what in "${registered[@]}"; do
    case $what in
      testcam) regsvr "$bin/test-camera.dll" /u ;;
      vcam) regsvr "$plugdata/vorn-live-cam-virtualcam-module64.dll" /u ;;
      vcam32) wine reg delete "HKCR\\CLSID\\$vcam_clsid" /reg:32 /f </dev/null >"$work/reg.out" 2>&1 ;;
    esac
  done
}
trap 'restore_prefix; cleanup' EXIT
prepare_prefix

run() { # name, expected outcome, settings JSON
  local name=$1
  local expected=$2
  printf '%s' "$3" >"$settings"
  local before=0
  [ -e "$log" ] && before=$(wc -l <"$log")
  set +e
  bash "$root/tools/wine-run.sh" "$exe" --pipeline 3 >"$work/$name.console"
  local rc=$?
  set -e
  tail -n +"$((before + 1))" "$log" >"$work/$name.applog"
  echo "== $name: exit code $rc"
  cat "$work/$name.console"
  python3 "$here/pipeline-mode-check.py" "$name" "$expected" "$rc" "$work/$name.console" "$work/$name.applog"
}

run no-cable "$started" '{"cableId":"{00000000-0000-0000-0000-000000000000}.{no-such-endpoint}","cableName":"No Such Cable (test)"}'
run cable "$started" '{"cableName":"CABLE Input (VB-Audio Virtual Cable)"}'
echo "pipeline mode: both runs checked"
