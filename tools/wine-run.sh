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
#
# A program that cannot list its cases (--gtest_list_tests) when ctest starts becomes one
# failing case, "test-program-listing.<program>", instead of an error that would end the
# whole ctest run: its listing is replaced by that one case, and running the case lists
# the program's cases once more, prints what that gives, and fails.
set -u
out=$(mktemp /tmp/sorvel-wine-run.XXXXXX)
trap 'rm -f "$out"' EXIT
listing_suite=test-program-listing
# Below the listing's own bound (the TIMEOUT in cmake/SorvelGTestCases.cmake), so that
# a listing that hangs is ended here and reported as a case.
listing_timeout=45

run_wine() {
  wine "$@" </dev/null >"$out" 2>&1 &
  local pid=$!
  tail -n +1 -s 0.1 --pid="$pid" -f "$out" | sed -u 's/\r//g'
  wait "$pid"
}

# Wine kills (SIGKILL, status 137) a process whose Unix side is still ending one second
# after its last thread is gone; under load the graphics libraries' teardown can take that
# long. The program's own exit code is then the one it printed (a test main's
# "test-main: exit code N", the program's "[I] sorvel exit=N"), provided that line is the
# last thing it printed: a test main ends its process right after printing it, so anything
# after it (an abort's or a fatal error's message, an unhandled exception in a DLL's
# detach) means the program did not end cleanly. Prints that code, or nothing.
printed_exit_code() {
  tr -d '\r' <"$out" | awk '
    /^(test-main: exit code |\[I\] sorvel exit=)-?[0-9]+$/ { code = $0; sub(/.*[ =]/, "", code); next }
    /[^[:space:]]/ { code = "" }
    END { if (code != "") print code }'
}

# The listing, passed on as it is only when the program listed its cases and ended cleanly.
list_cases() {
  timeout -k 5 "$listing_timeout" wine "$@" </dev/null >"$out" 2>&1
  local rc=$?
  if [ "$rc" -eq 137 ]; then
    local reported
    reported=$(printed_exit_code)
    [ -n "$reported" ] && rc=$reported
  fi
  if [ "$rc" -eq 0 ]; then
    tr -d '\r' <"$out" | grep -v '^test-main: exit code '
    return 0
  fi
  local program
  program=$(basename "$1" .exe)
  {
    echo "wine-run: $1 could not list its test cases (exit code $rc$([ "$rc" -eq 124 ] && echo ", no answer within $listing_timeout s")); it is reported as the failing case $listing_suite.$program. Its output:"
    tr -d '\r' <"$out"
  } >&2
  printf '%s.\n  %s\n' "$listing_suite" "$program"
  return 0
}

case " $* " in
  *" --gtest_list_tests"*)
    list_cases "$@"
    exit 0
    ;;
  *" --gtest_filter=$listing_suite."*)
    echo "wine-run: $1 could not list its test cases when ctest started, so none of them ran. Listing them once more:"
    run_wine "$1" --gtest_list_tests
    echo "wine-run: that listing ended with exit code $?; the next ctest run lists the program's cases again"
    exit 1
    ;;
esac

run_wine "$@"
rc=$?
# Test programs print from their first instruction on with unbuffered output, so a run
# that printed nothing at all never reached its main: Wine failed to start it (seen
# rarely under heavy load). That, and only that, is tried once more, and noted in
# $SORVEL_RESTART_LOG when that is set (tools/test.sh counts the restarts there): a program
# whose own DLL fails to initialise ends the same way, and must not pass unseen.
if [ "$rc" -ne 0 ] && [ ! -s "$out" ]; then
  echo "wine-run: the program printed nothing and exited with $rc; starting it once more"
  [ -n "${SORVEL_RESTART_LOG:-}" ] &&
    echo "wine-run: $*: printed nothing and exited with $rc; started once more" >>"$SORVEL_RESTART_LOG"
  run_wine "$@"
  rc=$?
fi
if [ "$rc" -eq 137 ]; then
  reported=$(printed_exit_code)
  if [ -n "$reported" ]; then
    echo "wine-run: Wine killed the program while it ended (status 137); its own exit code was $reported"
    [ -n "${SORVEL_ENDING_KILL_LOG:-}" ] && echo "$*" >>"$SORVEL_ENDING_KILL_LOG"
    rc=$reported
  fi
fi

case " $* " in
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
