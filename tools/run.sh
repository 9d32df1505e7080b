#!/usr/bin/env bash
# Installs everything, builds, and runs the program's main job headless under Wine:
#   tools/run.sh [seconds]
# The program runs its live pipeline for the given seconds (default 15) and logs its
# state once a second; the log is printed when it ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORVEL_BUILD_DIR:-$root/build}

bash "$root/tools/build.sh" "$build"
source "$root/tools/wine-env.sh"
wine_env_start

# The prefix is new and Wine has no camera: the virtual camera is registered as an install
# would register it (with its class key in the 32-bit view, which the camera plug-in
# checks), and the tests' capture filter stands in for a real camera.
bin="$build/run/bin/64bit"
for dll in "$bin/test-camera.dll" "$build/run/data/kiv-plugins/win-devcap/vorn-live-cam-virtualcam-module64.dll"; do
  [ -e "$dll" ] || continue
  wine regsvr32 /s "$(winepath -w "$dll" </dev/null 2>/dev/null | tail -n 1)" </dev/null >/dev/null 2>&1 ||
    echo "run: registering $(basename "$dll") failed" >&2
done
wine reg add 'HKCR\CLSID\{6E9FF9B7-038E-446E-9AC9-0E208F05C579}' /reg:32 /f </dev/null >/dev/null 2>&1 ||
  echo "run: the virtual camera's 32-bit class key could not be written" >&2

program="$bin/sorvel.exe"
set +e
(cd "$(dirname "$program")" && wine "$program" --pipeline "$@" </dev/null >"$WINE_ENV_DIR/sorvel.out" 2>&1)
rc=$?
set -e
tr -d '\r' <"$WINE_ENV_DIR/sorvel.out"
wine_env_stop
trap - EXIT
exit "$rc"
