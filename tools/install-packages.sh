#!/usr/bin/env bash
# Installs every Debian package the cross build and the Wine test run need.
# Safe to run again: apt skips what is already there in under a second.
set -euo pipefail
source "$(dirname "$0")/retry.sh"

packages=(
  # cross toolchain (posix-thread variant)
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev mingw-w64-tools
  # 32-bit build of the virtual-camera module, for 32-bit applications
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-i686-dev
  cmake ninja-build ccache make pkg-config nasm dpkg-dev ca-certificates
  # ready-made dependencies
  libz-mingw-w64-dev uthash-dev googletest
  # build-time data: Unihan readings for the pinyin table, read by a Python script
  unicode-data python3
  # run-time for the tests
  wine wine64 libwine fonts-wine xvfb xauth pulseaudio pulseaudio-utils procps
  libgl1-mesa-dri libgl1 libosmesa6 libvulkan1 mesa-vulkan-drivers sox
  libxxf86vm1 libxrender1 libxfixes3 libdbus-1-3 libgnutls30 libgssapi-krb5-2 libkrb5-3
  libasound2-plugins libcups2
  # test media from real encoders (x264, x265, AV1) and ffprobe's reading of them
  ffmpeg
  # the browser of the window mode's real-browser test (driven by playwright-core from npm)
  chromium
)

export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  retry_download "apt-get update" apt-get update -qq
  retry_download "apt-get install" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
# The speech library comes as an npm package; the machine image may bring its own Node.js
# with npm, which Debian's npm package would conflict with.
if ! command -v npm >/dev/null; then
  retry_download "apt-get update" apt-get update -qq
  retry_download "apt-get install npm" apt-get install -y -qq --no-install-recommends npm </dev/null
fi
