#!/usr/bin/env bash
# Installs the real-browser test's driver (playwright-core, pinned by its lockfile) into
# <build>/ui-driver/node_modules. The browser is Debian's chromium (tools/install-packages.sh).
# The pinned version runs on Debian 12's own Node.js (18); a machine whose Node.js is older
# than the lockfile asks for is told so before anything is fetched.
# Safe to run again: nothing is fetched while the installed lockfile is the same.
#   tools/install-ui-driver.sh <build folder>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/retry.sh"
build=$1
source_dir="$root/app/core/ui/tests/standin/driver"
target="$build/ui-driver"
mkdir -p "$target"
if [ -d "$target/node_modules/playwright-core" ] && cmp -s "$source_dir/package-lock.json" "$target/package-lock.json"; then
  exit 0
fi
if ! command -v node >/dev/null; then
  echo "install-ui-driver: node is missing (Debian's nodejs package, or any Node.js on PATH)" >&2
  exit 1
fi
# The oldest Node.js major version that the pinned packages accept (their "engines" field).
needed=$(node -e '
  const lock = require(process.argv[1]);
  let major = 0;
  for (const p of Object.values(lock.packages || {})) {
    const m = /^>=\s*(\d+)/.exec((p.engines && p.engines.node) || "");
    if (m) major = Math.max(major, Number(m[1]));
  }
  console.log(major);' "$source_dir/package-lock.json")
have=$(node -p 'process.versions.node.split(".")[0]')
if [ "$have" -lt "$needed" ]; then
  echo "install-ui-driver: the pinned playwright-core needs Node.js $needed or later; this machine has $(node --version)" >&2
  exit 1
fi
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$target/"
(cd "$target" && retry_download "npm ci" npm ci --no-audit --no-fund --ignore-scripts </dev/null)
