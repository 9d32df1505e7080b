#!/usr/bin/env bash
# Registers (or unregisters) the virtual camera in the Wine prefix as an install does:
# regsvr32 of the 64-bit module, and the 32-bit module's registration in the 32-bit
# registry view. This Wine runs no 32-bit programs, so the keys the 32-bit module's
# DllRegisterServer writes there (its class key, its server with the threading model, and
# its entry in the video input category with the filter data the 64-bit registration
# wrote) are written with reg.exe.
#   register-vcam.sh register|unregister <folder of the modules>
set -uo pipefail
action=$1
modules=$2
clsid='{6E9FF9B7-038E-446E-9AC9-0E208F05C579}'
name='ZRL Live Camera'
class_key="HKCR\\CLSID\\$clsid"
instance_key="HKCR\\CLSID\\{860BB310-5D01-11d0-BD3B-00A0C911CE86}\\Instance\\$clsid"
out=$(mktemp /tmp/sorvel-register-vcam.XXXXXX)
trap 'rm -f "$out"' EXIT
# Output through a file: Wine's helper processes would keep a pipe open.
quiet() { "$@" </dev/null >"$out" 2>&1; }
winpath() { winepath -w "$1" </dev/null 2>/dev/null | tail -n 1; }
module64="$modules/vorn-live-cam-virtualcam-module64.dll"
module32="$modules/vorn-live-cam-virtualcam-module32.dll"

if [ "$action" = unregister ]; then
  quiet wine reg delete "$instance_key" /reg:32 /f
  quiet wine reg delete "$class_key" /reg:32 /f
  quiet wine regsvr32 /s /u "$(winpath "$module64")"
  exit 0
fi

[ -e "$module64" ] || { echo "register-vcam: $module64 is missing" >&2; exit 1; }
quiet wine regsvr32 /s "$(winpath "$module64")" || { echo "register-vcam: registering the 64-bit module failed" >&2; exit 1; }
if [ ! -e "$module32" ]; then
  echo "register-vcam: $module32 was not built (the 32-bit cross compiler is missing): 32-bit applications will not see the camera" >&2
  exit 0
fi
quiet wine reg query "$instance_key" /v FilterData /reg:64
filter_data=$(tr -d '\r' <"$out" | awk '$1 == "FilterData" && $2 == "REG_BINARY" { print $3 }')
failed=0
quiet wine reg add "$class_key" /ve /d "$name" /reg:32 /f || failed=1
quiet wine reg add "$class_key\\InprocServer32" /ve /d "$(winpath "$module32")" /reg:32 /f || failed=1
quiet wine reg add "$class_key\\InprocServer32" /v ThreadingModel /d Both /reg:32 /f || failed=1
quiet wine reg add "$instance_key" /v FriendlyName /d "$name" /reg:32 /f || failed=1
quiet wine reg add "$instance_key" /v CLSID /d "$clsid" /reg:32 /f || failed=1
if [ -n "$filter_data" ]; then
  quiet wine reg add "$instance_key" /v FilterData /t REG_BINARY /d "$filter_data" /reg:32 /f || failed=1
fi
[ "$failed" = 0 ] || { echo "register-vcam: the 32-bit registration could not be written" >&2; exit 1; }
exit 0
