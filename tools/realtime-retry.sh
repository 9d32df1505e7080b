#!/usr/bin/env bash
# Runs a test that measures real audio streams (PulseAudio through Wine, fed and recorded
# by host tools in real time) and runs it once more only when the first attempt failed on
# timing checks alone: the host's players and recorders are not real-time processes, and a
# stall of a few tens of milliseconds on a loaded machine shows up as a gap or a late edge
# that the code under test never made.
#
# The checks say what they are: a failed timing check prints a line starting with
# "FAIL (timing): " (or "FAILED (timing): "), every other failed check "FAIL: " (or
# "FAILED: "). The first attempt is retried when it failed, printed at least one timing
# failure and no other failure. A crash, a leak check, a count or a device list never is.
# Exit code 77 (skipped) is passed on at once.
#
# Each retry is printed into the test's output with the first attempt's failures, and
# recorded in $SORVEL_RETRY_LOG when that is set (tools/test.sh counts them there).
#   realtime-retry.sh name command [arguments...]
set -u
name=$1
shift
out=$(mktemp /tmp/sorvel-realtime-retry.XXXXXX)
trap 'rm -f "$out"' EXIT

# Through a file, not a pipe: Wine's helper processes could keep a pipe open.
"$@" >"$out" 2>&1
rc=$?
cat "$out"
if [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ]; then
  exit "$rc"
fi

timing=$(grep -E '^FAIL(ED)? \(timing\): ' "$out" || true)
other=$(grep -E '^FAIL(ED)?: ' "$out" || true)
if [ -z "$timing" ] || [ -n "$other" ]; then
  echo "realtime-retry: $name failed with $rc, not on timing checks alone: no retry"
  exit "$rc"
fi

echo "realtime-retry: RETRY of $name: the first attempt failed with $rc on timing checks only:"
sed 's/^/realtime-retry:   /' <<<"$timing"
if [ -n "${SORVEL_RETRY_LOG:-}" ]; then
  {
    echo "$name: retried after a timing failure of the first attempt (exit code $rc):"
    sed 's/^/  /' <<<"$timing"
  } >>"$SORVEL_RETRY_LOG"
fi
"$@"
