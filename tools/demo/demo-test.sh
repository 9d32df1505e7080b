#!/usr/bin/env bash
# The main job's verdicts both ways: the demonstration (demo.sh) run healthy ("none") must
# pass, and run with one fault injected at a time must fail with that fault's verdict. The
# runs are shorter than the main job's: each program runs only as long as its script needs.
#   demo-test.sh <build folder> <fault>...   (none, no-bleep-filter, no-vcam-registration,
#                                            zero-delay)
set -uo pipefail
build=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d /tmp/sorvel-demo-test.XXXXXX)
trap 'rm -rf "$out"' EXIT

failed=0
# fault, expected exit code, a line the verdicts must hold (extended regex)
cases=(
  "none|0|^PASSED: every promise held"
  "no-bleep-filter|1|^FAIL: the program did not end with exit code 0.*vorn_bleep_filter"
  "no-vcam-registration|1|^FAIL: the virtual camera showed no picture"
  "zero-delay|1|^FAIL: (picture delay -?[0-9]+ ms outside|[0-9]+ of [0-9]+ clicks did not reach the cable within 1 s of 5000 ms)"
)
for item in "${cases[@]}"; do
  IFS='|' read -r fault expected line <<<"$item"
  [[ " $* " == *" $fault "* ]] || continue
  echo "=== demo run, fault: $fault"
  DEMO_FAULT=$fault DEMO_SHORT=1 bash "$here/demo.sh" "$build" "$out/$fault" >"$out/$fault.txt" 2>&1
  rc=$?
  cat "$out/$fault.txt"
  if [ "$fault" = none ] && [ "$rc" -eq 1 ] && grep -qE '^FAILED \(timing\): ' "$out/$fault.txt"; then
    # Only timing checks of the real-time streams broke (their own lines are above): this
    # line keeps the verdict a timing one, so that tools/realtime-retry.sh may run it again.
    echo "FAIL (timing): the healthy run broke timing checks only"
    failed=1
  else
    if [ "$rc" -ne "$expected" ]; then
      echo "FAIL: the run with fault '$fault' exited with $rc, expected $expected"
      failed=1
    fi
    if ! grep -qE "$line" "$out/$fault.txt"; then
      echo "FAIL: the run with fault '$fault' lacks the verdict /$line/"
      failed=1
    fi
  fi
  if [ "$fault" = none ] && [ "$rc" -ne 0 ]; then
    # The run's folder goes with this script's end: what the program said of its audio road
    # (warnings, what it recognised and bleeped, its renderers' figures) goes into the output.
    echo "--- the healthy run's program log: warnings, recognition, bleeps and the cable's renderers"
    grep -E '^\[(W|E)\]|\[vorn-bleep\] (asr|bleep)|\[vorn-vmic' "$out/$fault/program-log.txt" 2>/dev/null |
      grep -vE '\] t=[0-9]+s ' || true
  fi
  if [ "$fault" = none ]; then
    for picture in cable-spectrogram.png vcam-before-delay.png vcam-first-picture.png vcam-flash.png report.md; do
      [ -s "$out/$fault/$picture" ] || { echo "FAIL: the healthy run wrote no $picture"; failed=1; }
    done
  fi
done
[ "$failed" = 0 ] && echo "demo verdicts: every run ($*) gave its verdict"
exit "$failed"
