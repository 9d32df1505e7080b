#!/usr/bin/env bash
# Runs tests/harness/batch-cases.cpp's program through the runner that shares one process
# among a program's cases, and fails unless every case kept its own verdict: a crash and a
# hang fail the case they happened in, and the cases after them still run and pass.
#   batch.sh tools-folder program.exe
set -u
tools=$1
program=$2
results=$(mktemp -d /tmp/sorvel-batch-harness.XXXXXX)
trap 'rm -rf "$results"' EXIT
cases=(HarnessBatch.PassesFirst HarnessBatch.Fails HarnessBatch.Skips HarnessBatch.LeavesALineUnfinished HarnessBatch.Crashes
  HarnessBatch.PassesAfterTheCrash HarnessBatch.Hangs HarnessBatch.PassesAfterTheHang
  HarnessBatchTeardown.SkipsThenItsSuiteCrashes Values/HarnessBatchParam.PassesUnlessThree/0
  Values/HarnessBatchParam.PassesUnlessThree/1 HarnessBatchLast.Passes)
# What each case's test must report: pass, fail or skip, and a line its output must hold.
expected=(pass fail skip pass fail pass fail pass fail pass fail pass)
must_say=("OK \] HarnessBatch.PassesFirst" "the failure this case is made of" "skipped on purpose"
  "unfinished\[       OK \] HarnessBatch.LeavesALineUnfinished" "while this case ran" "OK \] HarnessBatch.PassesAfterTheCrash" "did not end within 8 s"
  "OK \] HarnessBatch.PassesAfterTheHang" "after this case, before the next one started"
  "OK \] Values/HarnessBatchParam" "GetParam\(\) = 3" "OK \] HarnessBatchLast.Passes")
printf '%s\n' "${cases[@]}" >"$results/cases.txt"

python3 "$tools/gtest-batch.py" --results "$results" --timeout 8 -- "$tools/wine-run.sh" "$program"
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "FAIL: the runner itself failed with $rc"
  exit 1
fi
failures=0
for i in "${!cases[@]}"; do
  out=$(sh "$tools/gtest-batch-result.sh" "$results" "$i")
  case_rc=$?
  got=fail
  [ "$case_rc" -eq 0 ] && got=pass
  [ "$case_rc" -eq 0 ] && grep -q "^gtest-batch: case skipped, and its program went on cleanly$" <<<"$out" && got=skip
  if [ "$got" != "${expected[$i]}" ] || ! grep -qE "${must_say[$i]}" <<<"$out"; then
    echo "FAIL: ${cases[$i]}: reported $got, expected ${expected[$i]} with a line matching '${must_say[$i]}':"
    sed 's/^/  | /' <<<"$out"
    failures=$((failures + 1))
  else
    echo "ok   ${cases[$i]}: $got"
  fi
done
# Every process after the first ended on a crash, a hang or its results: the last one
# ended cleanly with a failure among its cases, which its ending check accepts.
if ! sh "$tools/gtest-batch-result.sh" "$results" ending >/dev/null; then
  echo "FAIL: the program's ending was reported as failed:"
  sh "$tools/gtest-batch-result.sh" "$results" ending | sed 's/^/  | /'
  failures=$((failures + 1))
fi
# A result folder without a recorded case fails that case's test.
if sh "$tools/gtest-batch-result.sh" "$results" 99 >/dev/null; then
  echo "FAIL: a case without a recorded result passed"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || exit 1
echo "batch harness: every case kept its own verdict"
