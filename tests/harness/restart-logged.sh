#!/usr/bin/env bash
# Runs the wrapper ctest uses for every case over a stand-in for wine whose first start
# ends as a table says, and fails unless a program started once more is started again only
# after printing nothing, and every such restart is noted in the log that the test run's
# summary counts.
#   restart-logged.sh wine-run.sh
set -u
wrapper=$1
work=$(mktemp -d /tmp/sorvel-restart-logged.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The stand-in: start k (counted in a file) ends as the k-th word of STANDIN_STARTS:
# silent (prints nothing, exit code 1), fails (prints, exit code 1), passes (prints, 0).
cat >"$work/wine" <<'STANDIN'
#!/usr/bin/env bash
count=$(( $(cat "$STANDIN_COUNT" 2>/dev/null || echo 0) + 1 ))
echo "$count" >"$STANDIN_COUNT"
read -ra starts <<<"$STANDIN_STARTS"
case ${starts[count - 1]:-passes} in
  silent) exit 1 ;;
  fails) echo "a failure"; exit 1 ;;
  passes) echo "done"; exit 0 ;;
esac
STANDIN
chmod +x "$work/wine"

failures=0
# starts, exit code, starts made, restarts logged
cases=(
  "passes|0|1|0"
  "fails|1|1|0"
  "silent passes|0|2|1"
  "silent silent|1|2|1"
  "silent fails|1|2|1"
)
for c in "${cases[@]}"; do
  IFS='|' read -r starts want_rc want_starts want_logged <<<"$c"
  rm -f "$work/count"
  : >"$work/restarts.txt"
  out=$(PATH="$work:$PATH" STANDIN_STARTS="$starts" STANDIN_COUNT="$work/count" \
    SORVEL_RESTART_LOG="$work/restarts.txt" bash "$wrapper" program.exe 2>&1)
  rc=$?
  made=$(cat "$work/count")
  logged=$(grep -c '^wine-run: program.exe: printed nothing and exited with 1; started once more$' "$work/restarts.txt")
  if [ "$rc" -ne "$want_rc" ] || [ "$made" -ne "$want_starts" ] || [ "$logged" -ne "$want_logged" ] ||
     [ "$(wc -l <"$work/restarts.txt")" -ne "$want_logged" ]; then
    echo "FAIL: starts '$starts': exit code $rc (want $want_rc), $made start(s) (want $want_starts)," \
         "$logged restart(s) logged (want $want_logged)"
    echo "$out" | sed 's/^/  | /'
    sed 's/^/  log| /' "$work/restarts.txt"
    failures=$((failures + 1))
  else
    echo "ok: starts '$starts': exit code $rc, $made start(s), $logged restart(s) logged"
  fi
done
exit $((failures > 0))
