#!/usr/bin/env bash
# Builds the Windows x64 dependencies (jansson, speexdsp, FFmpeg) from Debian's source
# packages and fetches the speech library's npm package, into a cache folder outside
# the checkout. The folder is keyed by a hash of this script and the toolchain file, so
# a second run on the same machine reuses it.
#
# Prints the prefix path on its last line of standard output.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
source "$here/retry.sh"
cache_root=${SORVEL_DEPS_CACHE:-/var/cache/sorvel-deps}
sherpa_version=1.13.8
jobs=$(nproc)

key=$(cat "$0" "$root/cmake/mingw-w64-x86_64.cmake" | sha256sum | cut -c1-16)
prefix="$cache_root/$key"
if [ -f "$prefix/.complete" ]; then
  echo "deps: reusing $prefix" >&2
  echo "$prefix"
  exit 0
fi

log() { echo "deps: $*" >&2; }
work=$(mktemp -d "$cache_root.work.XXXXXX" 2>/dev/null || { mkdir -p "$cache_root"; mktemp -d "$cache_root/work.XXXXXX"; })
trap 'rm -rf "$work"' EXIT
mkdir -p "$cache_root"
rm -rf "$prefix.partial"
stage="$prefix.partial"
mkdir -p "$stage"/{include,lib,bin,sherpa-onnx}
started=$(date +%s)

# --- Debian source packages through a private source list --------------------------
# The machine's own list names the mirrors; copy its entries with Types: deb-src so
# that no mirror host is written into the repository.
apt_dir="$work/apt"
mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,sources.list.d}
: > "$apt_dir/sources.list"
src_conf=/etc/apt/sources.list.d/debian.sources
if [ -f "$src_conf" ]; then
  sed -E 's/^Types:.*/Types: deb-src/' "$src_conf" > "$apt_dir/sources.list.d/src.sources"
else
  grep -E '^deb ' /etc/apt/sources.list | sed -E 's/^deb /deb-src /' > "$apt_dir/sources.list"
fi
apt_opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list"
          -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists"
          -o "Dir::Cache=$apt_dir/cache"
          -o "APT::Get::List-Cleanup=0")
log "fetching source packages"
retry_download "apt-get update (sources)" apt-get "${apt_opts[@]}" -qq update
(cd "$work" && retry_download "apt-get source" apt-get "${apt_opts[@]}" -qq source --download-only jansson speexdsp ffmpeg </dev/null >/dev/null)
for dsc in "$work"/*.dsc; do
  (cd "$work" && dpkg-source --no-check -x "$dsc" >/dev/null)
done

toolchain="$root/cmake/mingw-w64-x86_64.cmake"
export CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix

# --- jansson --------------------------------------------------------------------------
log "building jansson"
jsrc=$(find "$work" -maxdepth 1 -type d -name 'jansson-*' | head -1)
cmake -S "$jsrc" -B "$work/jansson-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
  -DJANSSON_BUILD_DOCS=OFF -DJANSSON_EXAMPLES=OFF -DJANSSON_WITHOUT_TESTS=ON \
  -DJANSSON_BUILD_SHARED_LIBS=OFF -DUSE_URANDOM=OFF >/dev/null
cmake --build "$work/jansson-build" --target install >/dev/null

# --- speexdsp -------------------------------------------------------------------------
log "building speexdsp"
ssrc=$(find "$work" -maxdepth 1 -type d -name 'speexdsp-*' | head -1)
(cd "$ssrc" && ./configure --host=x86_64-w64-mingw32 --prefix="$stage" --enable-static \
   --disable-shared --disable-examples >/dev/null && make -j"$jobs" >/dev/null && make install >/dev/null)

# --- FFmpeg ---------------------------------------------------------------------------
# Only what the engine uses: camera stream decoding (MJPEG, H.264, HEVC), still images
# (PNG, JPEG, BMP, TGA, WebP, TIFF, GIF, read from files and from memory), remuxing of
# recordings between the usual containers, scaling and resampling; the compressed audio
# of capture cards (AAC, AC-3, MPEG audio). The MJPEG encoder serves the tests' camera only.
log "building FFmpeg"
fsrc=$(find "$work" -maxdepth 1 -type d -name 'ffmpeg-*' | head -1)
(cd "$fsrc" && ./configure --prefix="$stage" --target-os=mingw32 --arch=x86_64 --enable-cross-compile \
   --cross-prefix=x86_64-w64-mingw32- --cc="$CC" --cxx="$CXX" \
   --disable-autodetect --enable-w32threads --enable-zlib --enable-static --disable-shared \
   --disable-programs --disable-doc --disable-network --disable-debug --disable-everything \
   --disable-avdevice --disable-avfilter --disable-postproc \
   --enable-decoder=mjpeg,h264,hevc,png,bmp,targa,webp,tiff,gif,rawvideo,aac,ac3,mp2 \
   --enable-encoder=mjpeg \
   --enable-parser=h264,hevc,mjpeg,png,aac,av1 \
   --enable-demuxer=mov,matroska,flv,mpegts,gif,image2,image_png_pipe,image_jpeg_pipe,image_bmp_pipe,image_webp_pipe,image_tiff_pipe,image_gif_pipe \
   --enable-muxer=mp4,mov,matroska,flv,mpegts \
   --enable-bsf=h264_mp4toannexb,hevc_mp4toannexb,aac_adtstoasc,extract_extradata \
   --enable-protocol=file >/dev/null)
make -C "$fsrc" -j"$jobs" >/dev/null 2>&1 || make -C "$fsrc" -j1 >&2
make -C "$fsrc" install >/dev/null

# --- speech library (npm package with prebuilt Windows DLLs) -------------------------
log "fetching sherpa-onnx-win-x64@$sherpa_version"
(cd "$work" && retry_download "npm pack" npm pack --silent "sherpa-onnx-win-x64@$sherpa_version" >/dev/null)
mkdir -p "$work/sherpa" && tar -xzf "$work"/sherpa-onnx-win-x64-*.tgz -C "$work/sherpa"
find "$work/sherpa" -name '*.dll' -exec cp {} "$stage/sherpa-onnx/" \;
for dll in sherpa-onnx-c-api.dll onnxruntime.dll; do
  [ -f "$stage/sherpa-onnx/$dll" ] || { echo "deps: $dll missing from the npm package" >&2; exit 1; }
done

rm -rf "$prefix"
mv "$stage" "$prefix"
touch "$prefix/.complete"
log "built in $(( $(date +%s) - started )) s into $prefix"
echo "$prefix"
