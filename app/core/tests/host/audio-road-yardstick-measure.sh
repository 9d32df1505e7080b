#!/usr/bin/env bash
# The long measurement of the program's audio road beside the bare passthrough
# (audio-road-yardstick.sh): once on the machine as it is, with the checks an idle machine
# must pass, then with busy loops on half the cores, started and ended by the measurement,
# where the program may lose no more than the passthrough and its delay must hold.
#   audio-road-yardstick-measure.sh path/to/sorvel.exe path/to/audio-road-reference.exe [SECONDS]
# SECONDS defaults to $SORVEL_AUDIO_ROAD_SECONDS, else 520 (four runs in all): the longest
# signal the program's headless run (at most 600 s) carries after its start, its renderer's
# settling and the delay. A short one checks the script.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${3:-${SORVEL_AUDIO_ROAD_SECONDS:-520}}
echo "== idle: $seconds s each, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
AUDIO_ROAD_IDLE=1 bash "$here/audio-road-yardstick.sh" "$1" "$2" "$seconds"
idle=$?
busy_loops=$(( $(nproc) / 2 ))
echo "== busy: $seconds s each beside $busy_loops busy loop(s), load before: $(cut -d' ' -f1-3 /proc/loadavg)"
AUDIO_ROAD_BUSY=$busy_loops bash "$here/audio-road-yardstick.sh" "$1" "$2" "$seconds"
busy=$?
echo "measurement: idle run exit $idle, busy run exit $busy"
[ "$idle" -eq 0 ] && [ "$busy" -eq 0 ]
