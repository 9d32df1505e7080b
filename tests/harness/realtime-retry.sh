#!/usr/bin/env bash
# Runs tools/realtime-retry.sh over a stand-in test whose attempts end as a table says, and
# fails unless each is run again exactly when it should be, with the right exit code.
#   realtime-retry.sh path/to/tools/realtime-retry.sh
set -u
retry=$1
dir=$(mktemp -d /tmp/sorvel-retry-test.XXXXXX)
trap 'rm -rf "$dir"' EXIT

# The stand-in: attempt k (counted in a file) ends as the k-th word of its outcomes:
# pass, timing (a timing failure), hard (a timing and another failure), skip, crash (a timing
# failure printed, then the process killed by a signal), exception (a timing failure printed,
# then Wine's exit status of an access violation, 0xC0000005's low byte).
cat >"$dir/attempt.sh" <<'STANDIN'
count=$(( $(cat "$1" 2>/dev/null || echo 0) + 1 ))
echo "$count" >"$1"
shift
outcome=${!count:-pass}
case $outcome in
  pass) echo "PASSED"; exit 0 ;;
  skip) exit 77 ;;
  timing) echo "FAIL (timing): attempt $count was late"; exit 1 ;;
  hard) echo "FAIL (timing): attempt $count was late"; echo "FAIL: attempt $count lost audio"; exit 1 ;;
  crash) echo "FAIL (timing): attempt $count was late"; kill -SEGV $$ ;;
  exception) echo "FAIL (timing): attempt $count was late"; exit 5 ;;
esac
STANDIN

failed=0
# attempts (empty: the default), outcomes, exit code, runs, retries logged. An attempt count
# that is not a positive whole number is refused (exit code 2) before anything runs.
cases=(
  "|pass|0|1|0"
  "|timing pass|0|2|1"
  "|timing timing pass|1|2|1"
  "|hard pass|1|1|0"
  "|skip|77|1|0"
  "3|timing timing pass|0|3|2"
  "3|timing timing timing pass|1|3|2"
  "3|timing hard pass|1|2|1"
  "|crash pass|139|1|0"
  "3|timing crash pass|139|2|1"
  "|exception pass|5|1|0"
  "0|pass|2|0|0"
  "-1|pass|2|0|0"
  "two|pass|2|0|0"
  "1.5|pass|2|0|0"
  " 3|pass|2|0|0"
)
for item in "${cases[@]}"; do
  IFS='|' read -r attempts outcomes want_rc want_runs want_logged <<<"$item"
  rm -f "$dir/count"
  : >"$dir/retries.txt"
  args=()
  [ -n "$attempts" ] && args=(--attempts "$attempts")
  if [ "$want_rc" = 2 ] &&
     ! bash "$retry" "${args[@]}" stand-in true 2>&1 | grep -q '^realtime-retry: --attempts takes a whole number'; then
    echo "FAIL: attempts '$attempts' is refused without the error that says why"
    failed=1
  fi
  # shellcheck disable=SC2086
  out=$(SORVEL_RETRY_LOG="$dir/retries.txt" bash "$retry" "${args[@]}" stand-in bash "$dir/attempt.sh" "$dir/count" $outcomes 2>&1)
  rc=$?
  runs=$(cat "$dir/count" 2>/dev/null || echo 0)
  logged=$(grep -c 'retried after a timing failure' "$dir/retries.txt")
  printed=$(grep -c '^realtime-retry: RETRY of stand-in: attempt [0-9]* failed' <<<"$out")
  if [ "$rc" != "$want_rc" ] || [ "$runs" != "$want_runs" ] || [ "$logged" != "$want_logged" ] ||
     [ "$printed" != "$want_logged" ]; then
    echo "FAIL: attempts '${attempts:-default}', outcomes '$outcomes': exit $rc (want $want_rc), $runs run(s)" \
         "(want $want_runs), $logged logged and $printed printed retries (want $want_logged)"
    echo "$out" | sed 's/^/  | /'
    failed=1
  else
    echo "ok: attempts '${attempts:-default}', outcomes '$outcomes': exit $rc, $runs run(s), $logged retries"
  fi
done
exit "$failed"
