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

program="$build/run/bin/64bit/sorvel.exe"
set +e
(cd "$(dirname "$program")" && wine "$program" --pipeline "$@" </dev/null >"$WINE_ENV_DIR/sorvel.out" 2>&1)
rc=$?
set -e
tr -d '\r' <"$WINE_ENV_DIR/sorvel.out"
wine_env_stop
trap - EXIT
exit "$rc"
