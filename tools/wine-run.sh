#!/usr/bin/env bash
# The emulator through which ctest runs every Windows test program.
#   wine-run.sh program.exe [arguments...]
# Output goes through a file, not a pipe: Wine's helper processes inherit it and would
# keep a pipe open after the program ends. The file is copied to standard output as it
# grows, so that a program which ctest kills at its time-out leaves what it printed in
# the test log. A GoogleTest case counts as passed only when the program exits 0 *and*
# prints GoogleTest's closing line for that case, so a crash that Wine turns into exit
# code 0 cannot pass. It counts as skipped only when the program exits 0 after
# GoogleTest's closing line for one skipped case: ctest's skip pattern is the line
# printed below, not GoogleTest's own "[  SKIPPED ]", so a case that crashes after
# skipping is a failure.
set -u
out=$(mktemp /tmp/sorvel-wine-run.XXXXXX)
trap 'rm -f "$out"' EXIT
run_wine() {
  wine "$@" </dev/null >"$out" 2>&1 &
  local pid=$!
  tail -n +1 -s 0.1 --pid="$pid" -f "$out" | sed -u 's/\r//g'
  wait "$pid"
}
run_wine "$@"
rc=$?
# Test programs print from their first instruction on with unbuffered output, so a run
# that printed nothing at all never reached its main: Wine failed to start it (seen
# rarely under heavy load). That, and only that, is tried once more.
if [ "$rc" -ne 0 ] && [ ! -s "$out" ]; then
  echo "wine-run: the program printed nothing and exited with $rc; starting it once more"
  run_wine "$@"
  rc=$?
fi
# Wine kills (SIGKILL, status 137) a process whose Unix side is still ending one second
# after its last thread is gone; under load the graphics libraries' teardown can take that
# long. The program's own exit code is then the one it printed last (a test main's
# "test-main: exit code N", the program's "[I] sorvel exit=N"), provided nothing was
# reported after it (an unhandled exception in a DLL's detach, say).
if [ "$rc" -eq 137 ]; then
  reported=$(tr -d '\r' <"$out" | awk '
    /^(test-main: exit code |\[I\] sorvel exit=)-?[0-9]+$/ { code = $0; sub(/.*[ =]/, "", code); after = 0; next }
    /[Uu]nhandled|wine: / { after = 1 } END { if (code != "" && !after) print code }')
  if [ -n "$reported" ]; then
    echo "wine-run: Wine killed the program while it ended (status 137); its own exit code was $reported"
    [ -n "${SORVEL_ENDING_KILL_LOG:-}" ] && echo "$*" >>"$SORVEL_ENDING_KILL_LOG"
    rc=$reported
  fi
fi

case " $* " in
  *" --gtest_list_tests"*) exit "$rc" ;;
  *" --gtest_filter="*)
    if [ "$rc" -eq 0 ] && ! grep -qE '^\[  (PASSED  |SKIPPED )\] 1 test' <(tr -d '\r' <"$out"); then
      echo "wine-run: exit code 0 without GoogleTest's closing line: the program ended early" >&2
      exit 1
    fi
    if [ "$rc" -eq 0 ] && grep -qE '^\[  SKIPPED \] 1 test' <(tr -d '\r' <"$out"); then
      echo "wine-run: case skipped with exit code 0"
    fi
    ;;
esac
exit "$rc"
