# Sourced by the install scripts: runs a download (apt, npm) again when it fails, a bounded
# number of times, since a mirror or the registry may drop a connection now and then. Each
# failed attempt is printed; the last attempt's exit code is returned.
#   retry_download description command [arguments...]
retry_download() {
  local what=$1 attempt rc
  shift
  for attempt in 1 2 3 4; do
    "$@" && return 0
    rc=$?
    [ "$attempt" -eq 4 ] && break
    echo "retry: $what failed with $rc (attempt $attempt of 4); trying again in $((attempt * 5)) s" >&2
    sleep $((attempt * 5))
  done
  echo "retry: $what failed with $rc after 4 attempts" >&2
  return "$rc"
}
