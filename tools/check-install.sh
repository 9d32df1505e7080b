#!/usr/bin/env bash
# Installs a build into a scratch folder and checks that only the product arrived: the
# program as the one executable, no test or benchmark program, fixture or stand-in (under
# a test name, under a real component's name, or as a copy of a test library), and nothing
# a test run writes.
#   check-install.sh build-dir
set -u
build=$1
prefix=$(mktemp -d /tmp/sorvel-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
if ! cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1; then
  cat "$prefix.log"
  rm -f "$prefix.log"
  echo "FAIL: cmake --install failed"
  exit 1
fi
rm -f "$prefix.log"
rc=0
exes=$(cd "$prefix" && find . -iname '*.exe' | sort)
if [ "$exes" != "./bin/64bit/sorvel.exe" ]; then
  echo "FAIL: executables installed: ${exes:-none} (only ./bin/64bit/sorvel.exe belongs to the product)"
  rc=1
fi
strays=$(cd "$prefix" && find . \( -iname '*test*' -o -iname '*bench*' -o -iname '*probe*' -o -iname '*standin*' \) | sort)
if [ -n "$strays" ]; then
  echo "FAIL: test files installed:"
  echo "$strays"
  rc=1
fi
# Components the product takes from the system and never ships: a file of that name is a
# test's stand-in for the real one.
for name in EmbeddedBrowserWebView.dll; do
  found=$(cd "$prefix" && find . -iname "$name" | sort)
  [ -n "$found" ] && { echo "FAIL: a stand-in under a real component's name installed: $found"; rc=1; }
done
# A test library under the name of a product file: its bytes are those of a library that
# a test target built into a test-only place of the run tree.
test_libraries=$(cd "$build/run" 2>/dev/null && find . -iname '*.dll' \( -path '*/test-*' -o -iname 'libkiv-test*' \) \
  -type f -exec sha256sum {} + | cut -d' ' -f1 | sort -u)
if [ -n "$test_libraries" ]; then
  copies=$(cd "$prefix" && find . -iname '*.dll' -type f -exec sha256sum {} + |
    awk 'NR == FNR { test[$1] = 1; next } ($1 in test) { print $2 }' <(echo "$test_libraries") - | sort)
  [ -n "$copies" ] && { echo "FAIL: copies of test libraries installed:"; echo "$copies"; rc=1; }
fi
# The program folders hold programs and libraries only: anything else there (a picture, a
# log, a recording) is what a test left behind.
leftovers=$(cd "$prefix" && find ./bin ./kiv-plugins -type f ! -iname '*.dll' ! -iname '*.exe' 2>/dev/null | sort)
if [ -n "$leftovers" ]; then
  echo "FAIL: files other than programs and libraries in the program folders (left by tests?):"
  echo "$leftovers"
  rc=1
fi
for needed in bin/64bit/kiv.dll kiv-plugins/64bit/vorn-bleep-filter.dll kiv-plugins/64bit/win-audcap.dll; do
  [ -e "$prefix/$needed" ] || { echo "FAIL: $needed missing"; rc=1; }
done
[ "$rc" -eq 0 ] && echo "installed: $(cd "$prefix" && find . -type f | wc -l) files, one program"
exit "$rc"
