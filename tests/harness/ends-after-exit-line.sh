#!/usr/bin/env bash
# Runs, through the wrapper ctest uses for every case, a program that aborts right after
# printing a passing exit code, and a program on the shared test main whose static
# destructor would abort: the first must fail, the second pass without that destructor.
#   ends-after-exit-line.sh wine-run.sh abort-after-exit-line.exe ends-after-exit-line.exe
set -u
failures=0
out=$(bash "$1" "$2" --gtest_filter=Harness.AbortsAfterItsExitLine 2>&1)
rc=$?
echo "$out"
if [ "$rc" -eq 0 ]; then
  echo "FAIL: a program that aborted after printing exit code 0 passed"
  failures=$((failures + 1))
fi
out=$(bash "$1" "$3" --gtest_filter=Harness.PassesBeforeAStaticDestructorWouldAbort 2>&1)
rc=$?
echo "$out"
if [ "$rc" -ne 0 ] || grep -q "static destructor ran" <<<"$out"; then
  echo "FAIL: the test main did not end its process right after its exit-code line (exit code $rc)"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "an abort after the exit-code line fails; the test main ends right after that line"
exit $((failures > 0))
