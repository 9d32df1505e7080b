#!/usr/bin/env bash
# Runs a test that measures real audio streams (PulseAudio through Wine, fed and recorded
# by host tools in real time) and runs it once more when the first attempt fails: the
# host's players and recorders are not real-time processes, and a stall of a few tens of
# milliseconds on a loaded machine shows up as a gap that the code under test never made.
# A fault in the code fails both attempts. Exit code 77 (skipped) is passed on at once.
#   realtime-retry.sh command [arguments...]
set -u
"$@"
rc=$?
if [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ]; then
  exit "$rc"
fi
echo "realtime-retry: first attempt failed with $rc; running it once more"
"$@"
