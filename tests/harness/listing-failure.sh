#!/usr/bin/env bash
# Runs the wrapper ctest uses for every case over a stand-in for wine, as GoogleTest's
# discovery does when ctest starts (--gtest_list_tests): a program that lists its cases
# passes the listing on without the test main's exit-code line; one that cannot list them
# becomes a single case named after it, which fails when run, and the listing itself ends
# with exit code 0 so that the rest of the ctest run goes on.
#   listing-failure.sh wine-run.sh
set -u
wrapper=$1
work=$(mktemp -d /tmp/sorvel-listing-failure.XXXXXX)
trap 'rm -rf "$work"' EXIT
cat >"$work/wine" <<'STANDIN'
#!/usr/bin/env bash
printf '%b' "$STANDIN_OUTPUT"
[ "$STANDIN_EXIT" = kill ] && kill -KILL $$
exit "$STANDIN_EXIT"
STANDIN
chmod +x "$work/wine"

failures=0
listing='Suite.\n  First\n  Second\n'
# exit code of the program | what it printed | the listing the discovery must see
cases=(
  "0|${listing}test-main: exit code 0\n|${listing}"
  "kill|${listing}test-main: exit code 0\n|${listing}"
  "53||test-program-listing.\n  probe-tests\n"
  "5|err:module:import_dll Library missing.dll not found\n|test-program-listing.\n  probe-tests\n"
  "kill|Suite.\n  First\n|test-program-listing.\n  probe-tests\n"
)
for c in "${cases[@]}"; do
  IFS='|' read -r code printed expected <<<"$c"
  out=$(PATH="$work:$PATH" STANDIN_OUTPUT="$printed" STANDIN_EXIT="$code" \
    bash "$wrapper" probe-tests.exe --gtest_list_tests 2>/dev/null)
  rc=$?
  if [ "$rc" -ne 0 ] || [ "$out" != "$(printf '%b' "$expected" | sed '/^$/d')" ]; then
    echo "FAIL: program exit $code, printed '$printed': listing exit code $rc, listed:"
    echo "$out"
    failures=$((failures + 1))
  fi
done

out=$(PATH="$work:$PATH" STANDIN_OUTPUT="Suite.\n  First\n" STANDIN_EXIT=0 \
  bash "$wrapper" probe-tests.exe --gtest_filter=test-program-listing.probe-tests --gtest_also_run_disabled_tests 2>&1)
rc=$?
if [ "$rc" -eq 0 ] || ! grep -q "could not list its test cases" <<<"$out"; then
  echo "FAIL: the case standing for a failed listing ended with $rc:"
  echo "$out"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "all ${#cases[@]} listings and the failing case behaved as expected"
exit $((failures > 0))
