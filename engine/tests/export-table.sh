#!/bin/bash
# Compares the export table of kiv.dll with the checked-in list of the engine's public API:
# fails on any exported name the list lacks and on any listed name the library does not export.
# Usage: export-table.sh OBJDUMP KIV_DLL LIST
set -euo pipefail
objdump=$1 dll=$2 list=$3
export LC_ALL=C

actual=$(mktemp) expected=$(mktemp)
trap 'rm -f "$actual" "$expected"' EXIT

# The name pointer table: one "[ordinal] name" line per exported name, up to a blank line.
# awk reads to the end, so objdump never writes into a closed pipe.
"$objdump" -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
	on && /^[[:space:]]*$/ { on = 0 }
	on && /^[[:space:]]*\[/ { print $NF }' | sort > "$actual"
if [ ! -s "$actual" ]; then
	echo "no export table read from $dll" >&2
	exit 1
fi

grep -v '^[[:space:]]*$' "$list" > "$expected"
if ! sort -c "$expected" 2>/dev/null || [ -n "$(uniq -d "$expected")" ]; then
	echo "$list must stay sorted (LC_ALL=C), one name per line, no repeats" >&2
	exit 1
fi

extra=$(comm -23 "$actual" "$expected")
missing=$(comm -13 "$actual" "$expected")
status=0
if [ -n "$extra" ]; then
	echo "kiv.dll exports names outside the public API ($(wc -l <<<"$extra")):"
	sed 's/^/  + /' <<<"$extra"
	status=1
fi
if [ -n "$missing" ]; then
	echo "kiv.dll no longer exports listed names ($(wc -l <<<"$missing")):"
	sed 's/^/  - /' <<<"$missing"
	status=1
fi
[ $status -eq 0 ] && echo "kiv.dll exports the $(wc -l <"$actual") names of the public API"
exit $status
