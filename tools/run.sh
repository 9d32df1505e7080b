#!/usr/bin/env bash
# Installs everything, builds, and shows the program's main job working, headless under
# Wine: the live pipeline with the stand-ins this platform needs, a script played into the
# test microphone and the default output, the cable recorded and the virtual camera read by
# a capture application; then a table of what was measured, the pictures and report.md in
# a folder named in the last line. Exits non-zero when a promise does not hold.
#   tools/run.sh [--out FOLDER]     (default FOLDER: <build>/demo/<date and time>)
# The run's length is set by its script; a number of seconds is no longer taken.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORVEL_BUILD_DIR:-$root/build}
usage="usage: bash tools/run.sh [--out FOLDER]"

out=
while [ $# -gt 0 ]; do
  case $1 in
    --out)
      [ $# -ge 2 ] && [ -n "$2" ] || { echo "tools/run.sh: --out needs a folder" >&2; echo "$usage" >&2; exit 2; }
      out=$2
      shift 2
      ;;
    --out=*)
      out=${1#--out=}
      [ -n "$out" ] || { echo "tools/run.sh: --out needs a folder" >&2; echo "$usage" >&2; exit 2; }
      shift
      ;;
    -h | --help)
      echo "$usage"
      echo "Builds, runs the main job (a minute or two) and writes its table, report.md and"
      echo "pictures into FOLDER (default: <build>/demo/<date and time>)."
      exit 0
      ;;
    *)
      if [[ $1 =~ ^[0-9]+$ ]]; then
        echo "tools/run.sh: '$1' looks like a number of seconds; the run's length is set by its" >&2
        echo "script and is not taken any more. To name the output folder, use --out FOLDER." >&2
      else
        echo "tools/run.sh: unknown argument '$1'" >&2
      fi
      echo "$usage" >&2
      exit 2
      ;;
  esac
done
out=${out:-$build/demo/$(date +%Y%m%d-%H%M%S)}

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
