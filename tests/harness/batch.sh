#!/usr/bin/env bash
# Runs tests/harness/batch-cases.cpp's program through the runner that shares one process
# among a program's cases, and fails unless every case kept its own verdict: a crash and a
# hang fail the case they happened in, and the cases after them still run and pass, both
# in one process as long as it lasts and in a process for every few cases.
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

failures=0
# One run of the runner over the cases (extra arguments for it given), checked case by case.
check_run() {
  local label=$1 rc out case_rc got
  shift
  python3 "$tools/gtest-batch.py" --results "$results" --timeout 8 "$@" -- "$tools/wine-run.sh" "$program" \
    | tee "$results/runner.txt"
  rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ]; then
    echo "FAIL ($label): the runner itself failed with $rc"
    failures=$((failures + 1))
    return
  fi
  for i in "${!cases[@]}"; do
    out=$(sh "$tools/gtest-batch-result.sh" "$results" "$i")
    case_rc=$?
    got=fail
    [ "$case_rc" -eq 0 ] && got=pass
    [ "$case_rc" -eq 0 ] && grep -q "^gtest-batch: case skipped, and its program went on cleanly$" <<<"$out" && got=skip
    if [ "$got" != "${expected[$i]}" ] || ! grep -qE "${must_say[$i]}" <<<"$out"; then
      echo "FAIL ($label): ${cases[$i]}: reported $got, expected ${expected[$i]} with a line matching '${must_say[$i]}':"
      sed 's/^/  | /' <<<"$out"
      failures=$((failures + 1))
    else
      echo "ok   ($label) ${cases[$i]}: $got"
    fi
  done
  # Every process after the first ended on a crash, a hang, its results or its share of the
  # cases: the last one ended cleanly with a failure among its cases, which its ending
  # check accepts.
  if ! sh "$tools/gtest-batch-result.sh" "$results" ending >/dev/null; then
    echo "FAIL ($label): the program's ending was reported as failed:"
    sh "$tools/gtest-batch-result.sh" "$results" ending | sed 's/^/  | /'
    failures=$((failures + 1))
  fi
}

processes() {
  sed -n 's/^gtest-batch: [0-9]* cases in \([0-9]*\) process(es).*/\1/p' "$results/runner.txt"
}
check_run "one process as long as it lasts"
whole=$(processes)
check_run "three cases a process" --cases-per-process 3
# The crash, the hang and the suite's teardown end a process either way; three cases a
# process must start more than that.
split=$(processes)
if [ "${split:-0}" -le "${whole:-0}" ]; then
  echo "FAIL: with three cases a process the runner started ${split:-no} process(es), as many as one" \
    "process as long as it lasts (${whole:-no})"
  failures=$((failures + 1))
fi
# A result folder without a recorded case fails that case's test.
if sh "$tools/gtest-batch-result.sh" "$results" 99 >/dev/null; then
  echo "FAIL: a case without a recorded result passed"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || exit 1
echo "batch harness: every case kept its own verdict"
