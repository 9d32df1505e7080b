#!/usr/bin/env bash
# Runs a GoogleTest case that crashes through the wrapper ctest uses for every case, and
# fails unless the run fails and the test main printed the exception and the frames of
# the program's own module.
#   gtest-crash.sh wine-run.sh program.exe
set -u
out=$(bash "$1" "$2" --gtest_filter=Harness.CrashesTwoCallsDeep 2>&1)
rc=$?
echo "$out"
program=$(basename "$2")
if [ "$rc" -eq 0 ]; then
  echo "FAIL: a crashing case ended with exit code 0"
  exit 1
fi
if ! grep -q "^test-main: unhandled exception 0xc0000005 at " <<<"$out"; then
  echo "FAIL: no line naming the exception"
  exit 1
fi
frames=$(grep -c "^test-main:   #[0-9]* $program+0x" <<<"$out")
if [ "$frames" -lt 3 ]; then
  echo "FAIL: $frames frames in $program, expected the fault and the two calls above it"
  exit 1
fi
echo "crash in a test case: exit code $rc, $frames frames in $program printed"
