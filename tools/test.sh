#!/usr/bin/env bash
# Installs everything, builds, and runs every test under Wine in a headless environment.
#   tools/test.sh [ctest arguments...]
# SORVEL_BUILD_DIR selects the build folder (default: build); SORVEL_RUN_MEASUREMENTS=1 also
# runs the measurements labelled "measurement", whose checks do not hold yet.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORVEL_BUILD_DIR:-$root/build}
started=$(date +%s)

bash "$root/tools/build.sh" "$build"
bash "$root/tools/install-ui-driver.sh" "$build"
echo "build finished after $(( $(date +%s) - started )) s"

source "$root/tools/wine-env.sh"
wine_env_start

log="$build/ctest-output.txt"
# Tests of real audio streams note here each retry after a timing failure.
export SORVEL_RETRY_LOG="$build/realtime-retries.txt"
: >"$SORVEL_RETRY_LOG"
# Test programs that Wine killed while they ended, counted by their own exit code.
export SORVEL_ENDING_KILL_LOG="$build/killed-while-ending.txt"
: >"$SORVEL_ENDING_KILL_LOG"
# Programs started once more because their first start never reached their main (Wine's
# failure to start a process, or a DLL that failed to initialise): wine-run.sh and the
# shader gate's children.
export SORVEL_RESTART_LOG="$build/restarts.txt"
: >"$SORVEL_RESTART_LOG"
# The shader gate compiles in as many child processes at once as this run may use
# processors (nproc, which follows taskset).
export SORVEL_SHADER_GATE_JOBS=${SORVEL_SHADER_GATE_JOBS:-$(nproc)}
set +e
# Measurements whose checks are known not to hold yet run only on request.
skip=(-LE measurement)
[ "${SORVEL_RUN_MEASUREMENTS:-0}" = 1 ] && skip=()
(cd "$build" && ctest --output-on-failure --no-tests=error -j"$(nproc)" "${skip[@]}" "$@" </dev/null) 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
set -e
wine_env_stop
trap - EXIT

# Trust the runner's closing line as well as its exit code: a run that ended without
# one (a crash of ctest itself, a killed run) is a failure too.
closing=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
if [ -z "$closing" ]; then
  echo "test run ended without ctest's closing line" >&2
  exit 1
fi
retries=$(grep -c 'retried after a timing failure' "$SORVEL_RETRY_LOG" || true)
if [ "$retries" -gt 0 ]; then
  echo "realtime retries: $retries (a test run again after a timing failure of the attempt before):"
  cat "$SORVEL_RETRY_LOG"
else
  echo "realtime retries: 0"
fi
restarts=$(wc -l <"$SORVEL_RESTART_LOG")
echo "programs started once more after a start that never reached their main: $restarts"
if [ "$restarts" -gt 0 ]; then sed 's/^/  /' "$SORVEL_RESTART_LOG"; fi
kills=$(wc -l <"$SORVEL_ENDING_KILL_LOG")
echo "killed by Wine while ending, counted by their own exit code: $kills"
echo "tests finished after $(( $(date +%s) - started )) s"
exit "$rc"
