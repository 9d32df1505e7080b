#!/usr/bin/env bash
# Installs a build into a scratch folder and checks that only the product arrived: the
# program as the one executable, no test or benchmark program, fixture or stand-in.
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
for needed in bin/64bit/kiv.dll kiv-plugins/64bit/vorn-bleep-filter.dll kiv-plugins/64bit/win-audcap.dll; do
  [ -e "$prefix/$needed" ] || { echo "FAIL: $needed missing"; rc=1; }
done
[ "$rc" -eq 0 ] && echo "installed: $(cd "$prefix" && find . -type f | wc -l) files, one program"
exit "$rc"
