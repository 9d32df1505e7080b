#!/usr/bin/env bash
# Installs everything, builds, and shows the program's main job working, headless under
# Wine: the live pipeline with the stand-ins this platform needs, a script played into the
# test microphone and the default output, the cable recorded and the virtual camera read by
# a capture application; then a table of what was measured, the pictures and report.md in
# a folder named in the last line. Exits non-zero when a promise does not hold.
#   tools/run.sh [output folder]     (default: <build>/demo/<date and time>)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORVEL_BUILD_DIR:-$root/build}
out=${1:-$build/demo/$(date +%Y%m%d-%H%M%S)}

bash "$root/tools/build.sh" "$build"
source "$root/tools/wine-env.sh"
wine_env_start

set +e
bash "$root/tools/demo/demo.sh" "$build" "$out"
rc=$?
set -e
wine_env_stop
trap - EXIT
exit "$rc"
