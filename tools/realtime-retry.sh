#!/usr/bin/env bash
# Runs a test that measures real audio streams (PulseAudio through Wine, fed and recorded
# by host tools in real time) and runs it again only when an attempt failed on timing
# checks alone: the host's players and recorders are not real-time processes, and a
# stall of a few tens of milliseconds on a loaded machine shows up as a gap or a late edge
# that the code under test never made.
#
# The checks say what they are: a failed timing check prints a line starting with
# "FAIL (timing): " (or "FAILED (timing): "), every other failed check "FAIL: " (or
# "FAILED: "). An attempt is retried when it failed, printed at least one timing failure and
# no other failure, and ended with exit code 1, the code of a failed check: any other code
# (a signal, an exception's code, a time-out, a usage error) is a crash or a fault of the
# harness, and the timing lines printed before it say nothing of why it ended. A crash, a
# leak check, a count or a device list is never retried. Exit code 77 (skipped) is passed
# on at once.
#
# Each retry is printed into the test's output with the failures of the attempt before it,
# and recorded in $SORVEL_RETRY_LOG when that is set (tools/test.sh counts them there).
# --attempts N runs it up to N times (default 2), for a test whose run is long enough that
# the platform's stalls often fall into it.
#   realtime-retry.sh [--attempts N] name command [arguments...]
set -u
usage() {
  echo "realtime-retry: $1; usage: realtime-retry.sh [--attempts N] name command [arguments...]" >&2
  exit 2
}
attempts=2
if [ "${1:-}" = --attempts ]; then
  [ $# -ge 2 ] || usage "--attempts needs a number"
  # A positive whole number: anything else would retry without end or never run.
  [[ $2 =~ ^[1-9][0-9]{0,2}$ ]] || usage "--attempts takes a whole number from 1 to 999, not '$2'"
  attempts=$2
  shift 2
fi
[ $# -ge 2 ] || usage "a name and a command are needed"
name=$1
shift
out=$(mktemp /tmp/sorvel-realtime-retry.XXXXXX)
trap 'rm -f "$out"' EXIT

attempt=1
while :; do
  # Through a file, not a pipe: Wine's helper processes could keep a pipe open.
  "$@" >"$out" 2>&1
  rc=$?
  cat "$out"
  if [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ]; then
    exit "$rc"
  fi

  timing=$(grep -E '^FAIL(ED)? \(timing\): ' "$out" || true)
  other=$(grep -E '^FAIL(ED)?: ' "$out" || true)
  if [ "$rc" -ne 1 ]; then
    echo "realtime-retry: $name ended with exit code $rc, not a failed check's 1 (a crash?): no retry"
    exit "$rc"
  fi
  if [ -z "$timing" ] || [ -n "$other" ]; then
    echo "realtime-retry: $name failed with $rc, not on timing checks alone: no retry"
    exit "$rc"
  fi
  if [ "$attempt" -ge "$attempts" ]; then
    echo "realtime-retry: $name failed on timing checks in each of its $attempts attempts"
    exit "$rc"
  fi

  echo "realtime-retry: RETRY of $name: attempt $attempt failed with $rc on timing checks only:"
  sed 's/^/realtime-retry:   /' <<<"$timing"
  if [ -n "${SORVEL_RETRY_LOG:-}" ]; then
    {
      echo "$name: retried after a timing failure of attempt $attempt (exit code $rc):"
      sed 's/^/  /' <<<"$timing"
    } >>"$SORVEL_RETRY_LOG"
  fi
  attempt=$(( attempt + 1 ))
done
