# Helpers that the main job's scripts (demo.sh, picture-road-bench.sh) share; sourced.

winpath() { winepath -w "$1" </dev/null 2>/dev/null | tail -n 1; }

wait_for_line() { # file, extended regex, seconds, pid that must stay alive
  local end=$(( $(date +%s) + $3 ))
  while [ "$(date +%s)" -lt "$end" ]; do
    tr -d '\r' <"$1" 2>/dev/null | grep -qE "$2" && return 0
    kill -0 "$4" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The Unix process of a program of this prefix whose command line matches (Wine runs each
# program as one); waits up to 10 s for it to appear.
find_prefix_process() { # extended regex of the command line
  local pid
  for _ in $(seq 100); do
    for pid in $(pgrep -f "$1" || true); do
      if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
        echo "$pid"
        return 0
      fi
    done
    sleep 0.1
  done
  return 1
}
