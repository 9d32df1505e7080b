#!/usr/bin/env bash
# Runs one case of a test program in a copy of the run tree that lacks the named plug-ins
# (files linked, not copied), where it must pass rather than skip: the cases of a missing
# plug-in skip in the full run tree.
#   without-plugins.sh path/to/test-program.exe case plug-in...
set -euo pipefail
exe=$1
case_name=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
run=$(cd "$(dirname "$exe")/../.." && pwd)
work=$(mktemp -d /tmp/sorvel-without-plugins.XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin/64bit" "$work/kiv-plugins/64bit"
for f in "$run"/bin/64bit/*; do ln -s "$f" "$work/bin/64bit/"; done
for f in "$run"/kiv-plugins/64bit/*; do
  left_out=0
  for plugin in "$@"; do
    [ "$(basename "$f")" = "$plugin.dll" ] && left_out=1
  done
  [ "$left_out" -eq 1 ] || ln -s "$f" "$work/kiv-plugins/64bit/"
done
for plugin in "$@"; do
  [ -e "$run/kiv-plugins/64bit/$plugin.dll" ] || { echo "no plug-in $plugin.dll in $run/kiv-plugins/64bit" >&2; exit 1; }
done
ln -s "$run/data" "$work/data"

bash "$root/tools/wine-run.sh" "$work/bin/64bit/$(basename "$exe")" --gtest_filter="$case_name" >"$work/out.txt"
cat "$work/out.txt"
grep -q '^\[  PASSED  \] 1 test' "$work/out.txt" || { echo "the case did not run to a pass" >&2; exit 1; }
