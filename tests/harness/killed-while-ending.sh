#!/usr/bin/env bash
# Runs the wrapper ctest uses for every case over a stand-in for wine that prints what a
# program printed and then dies of SIGKILL, as Wine's server kills a process still ending
# one second after its last thread is gone. Only a program that reported its exit code as
# the last thing it printed is counted by that code: a message after it (an abort, a
# fatal error, std::terminate, an unhandled exception) means it did not end cleanly.
#   killed-while-ending.sh wine-run.sh
set -u
wrapper=$1
work=$(mktemp -d /tmp/sorvel-killed-while-ending.XXXXXX)
trap 'rm -rf "$work"' EXIT
cat >"$work/wine" <<'STANDIN'
#!/usr/bin/env bash
printf '%b' "$STANDIN_OUTPUT"
kill -KILL $$
STANDIN
chmod +x "$work/wine"

failures=0
# expected exit code | what the program printed before the kill
cases=(
  "0|[  PASSED  ] 1 test.\ntest-main: exit code 0\n"
  "1|[  FAILED  ] 1 test.\ntest-main: exit code 1\n"
  "0|[I] sorvel exit=0\n"
  "137|test-main: exit code 0\nwine: Unhandled page fault on read access\n"
  "137|[ RUN      ] Case.Runs\n"
  "137|[  PASSED  ] 1 test.\ntest-main: exit code 0\nterminate called without an active exception\n"
  "137|[  PASSED  ] 1 test.\ntest-main: exit code 0\nCrashed in the crash handler\n"
  "137|[I] sorvel exit=0\n[E] fatal: out of memory\n"
)
for c in "${cases[@]}"; do
  expected=${c%%|*}
  printed=${c#*|}
  : >"$work/kills.txt"
  out=$(PATH="$work:$PATH" STANDIN_OUTPUT="$printed" SORVEL_ENDING_KILL_LOG="$work/kills.txt" \
    bash "$wrapper" program.exe 2>&1)
  rc=$?
  counted=$(wc -l <"$work/kills.txt")
  want_counted=$([ "$expected" -ne 137 ] && echo 1 || echo 0)
  if [ "$rc" -ne "$expected" ] || [ "$counted" -ne "$want_counted" ]; then
    echo "FAIL: printed '$printed': exit code $rc (expected $expected), counted $counted times"
    echo "$out"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "all ${#cases[@]} cases counted as expected"
exit $((failures > 0))
