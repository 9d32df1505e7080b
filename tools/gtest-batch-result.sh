#!/bin/sh
# The ctest test of one case that tools/gtest-batch.py ran: prints the case's output and
# ends with its verdict. A case without a recorded verdict fails. Shell built-ins only:
# this runs once per case, and a process start is what the shared run saves.
#   gtest-batch-result.sh results-folder key     (key: the case's number, or "ending")
if [ ! -f "$1/$2.rc" ] || [ ! -f "$1/$2.log" ]; then
  echo "gtest-batch: no result recorded for this case: its program's run did not record one"
  exit 1
fi
read -r rc <"$1/$2.rc"
while IFS= read -r line || [ -n "$line" ]; do
  printf '%s\n' "$line"
done <"$1/$2.log"
exit "$rc"
