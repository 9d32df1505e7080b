#!/usr/bin/env bash
# Registers the cases of two programs the way ctest does when it starts, over a stand-in for
# wine: one program lists its cases, the other cannot. The one that cannot becomes the single
# failing case test-program-listing.<program>, the other program's cases still run through
# the shared run and pass, and the failed listing is not kept (the next run lists it again).
#   batch-listing.sh source-folder
set -u
src=$1
work=$(mktemp -d /tmp/sorvel-batch-listing.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/tests"
# The stand-in: "good.exe" lists two cases and runs whichever are asked for; any other
# program fails before it prints anything.
cat >"$work/bin/wine" <<'STANDIN'
#!/usr/bin/env bash
[ "$(basename "$1")" = good.exe ] || exit 53
shift
if [ "${1:-}" = --gtest_list_tests ]; then
  printf 'Good.\n  First\n  Second\ntest-main: exit code 0\n'
  exit 0
fi
filter=${GTEST_FILTER:-}
for a in "$@"; do case $a in --gtest_filter=*) filter=${a#--gtest_filter=} ;; esac; done
n=0
for c in Good.First Good.Second; do
  case ":$filter:" in *":$c:"* | *":Good.*:"* | ::) ;; *) continue ;; esac
  printf '[ RUN      ] %s\n[       OK ] %s (0 ms)\n' "$c" "$c"
  n=$((n + 1))
done
printf '[==========] %d tests from 1 test suite ran. (0 ms total)\n[  PASSED  ] %d tests.\ntest-main: exit code 0\n' "$n" "$n"
STANDIN
chmod +x "$work/bin/wine"
touch "$work/bin/good.exe" "$work/bin/broken.exe"

for program in good broken; do
  cat >"$work/tests/$program-cases.cmake" <<CASES
set(_name $program)
set(_program [==[$work/bin/$program.exe]==])
set(_emulator [==[$src/tools/wine-run.sh]==])
set(_tools [==[$src/tools]==])
set(_workdir [==[$work]==])
set(_timeout 30)
set(_batch ON)
set(_own_process "")
set(_results [==[$work/tests/$program-cases]==])
set(_properties "")
set(_locks "")
set(_skip_pattern "wine-run: case skipped with exit code 0")
set(_batch_skip_pattern "gtest-batch: case skipped, and its program went on cleanly")
include([==[$src/cmake/SorvelGTestCases.cmake]==])
CASES
  echo "include([==[$work/tests/$program-cases.cmake]==])" >>"$work/tests/CTestTestfile.cmake"
done

failures=0
out=$(cd "$work/tests" && PATH="$work/bin:$PATH" ctest --no-tests=error --output-on-failure 2>&1)
for want in "Good\.First \.+ +Passed" "Good\.Second \.+ +Passed" "test-program-listing\.broken \.+\*\*\*Failed" \
    "could not list its test cases" "1 tests failed out of 5"; do
  if ! grep -qE "$want" <<<"$out"; then
    echo "FAIL: the run shows no line matching '$want'"
    failures=$((failures + 1))
  fi
done
# Only the failing case, nothing else of the broken program, and every other test passes.
if [ "$(grep -cE '\*\*\*Failed|Not Run|Timeout' <<<"$out")" -ne 1 ]; then
  echo "FAIL: another test than the failed listing's case did not pass"
  failures=$((failures + 1))
fi
if [ -e "$work/tests/broken-cases/listing.txt" ]; then
  echo "FAIL: the failed listing was kept for the next run"
  failures=$((failures + 1))
fi
if [ "$failures" -ne 0 ]; then
  echo "$out"
  exit 1
fi
echo "a program that cannot list its cases is one failing case; the other program's cases ran and passed"
