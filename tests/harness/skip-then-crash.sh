#!/usr/bin/env bash
# Runs a program that prints a GoogleTest skip and then crashes through the wrapper ctest
# uses for every case, and fails unless the wrapper reports a failure without the skip line.
#   skip-then-crash.sh wine-run.sh program.exe
set -u
out=$(bash "$1" "$2" --gtest_filter=Harness.SkipsThenCrashes 2>&1)
rc=$?
echo "$out"
if [ "$rc" -eq 0 ]; then
  echo "FAIL: a case that crashed after skipping ended with exit code 0"
  exit 1
fi
if grep -q "wine-run: case skipped with exit code 0" <<<"$out"; then
  echo "FAIL: a case that crashed after skipping was reported as skipped"
  exit 1
fi
echo "crash after a skip: exit code $rc, reported as a failure"
