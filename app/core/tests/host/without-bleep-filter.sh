#!/usr/bin/env bash
# Runs the controller's missing-bleep-filter case in a copy of the run tree that lacks the
# bleep filter plug-in (files linked, not copied), where it must pass rather than skip.
#   without-bleep-filter.sh path/to/app-pipeline-tests.exe
set -euo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
run=$(cd "$(dirname "$exe")/../.." && pwd)
work=$(mktemp -d /tmp/sorvel-no-bleep.XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin/64bit" "$work/kiv-plugins/64bit"
for f in "$run"/bin/64bit/*; do ln -s "$f" "$work/bin/64bit/"; done
for f in "$run"/kiv-plugins/64bit/*; do
  case "$(basename "$f")" in vorn-bleep-filter*) ;; *) ln -s "$f" "$work/kiv-plugins/64bit/" ;; esac
done
ln -s "$run/data" "$work/data"

case_name=PipelineController.WithoutTheBleepFilterTheMicrophoneNeverReachesTheBus
bash "$root/tools/wine-run.sh" "$work/bin/64bit/$(basename "$exe")" --gtest_filter="$case_name" >"$work/out.txt"
cat "$work/out.txt"
grep -q '^\[  PASSED  \] 1 test' "$work/out.txt" || { echo "the case did not run to a pass" >&2; exit 1; }
