#!/usr/bin/env bash
# Installs the real-browser test's driver (playwright-core, pinned by its lockfile) into
# <build>/ui-driver/node_modules. The browser is Debian's chromium (tools/install-packages.sh).
# Safe to run again: nothing is fetched while the installed lockfile is the same.
#   tools/install-ui-driver.sh <build folder>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
source_dir="$root/app/core/ui/tests/standin/driver"
target="$build/ui-driver"
mkdir -p "$target"
if [ -d "$target/node_modules/playwright-core" ] && cmp -s "$source_dir/package-lock.json" "$target/package-lock.json"; then
  exit 0
fi
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$target/"
(cd "$target" && npm ci --no-audit --no-fund --ignore-scripts </dev/null)
