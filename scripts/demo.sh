#!/usr/bin/env bash
# Runs RIZADAD on a demo mailbox directory: scripts/demo.sh BUILD_DIR
# The directory is BUILD_DIR/demo (or $TMPDIR/omail-demo when BUILD_DIR is
# not writable); its log file omail.log is shown afterwards.
set -euo pipefail
build="${1:-build}"
prog="$build/bin/RIZADAD"
if [ ! -x "$prog" ]; then
  echo "demo: $prog is not built (run: make build)" >&2
  exit 2
fi
prog="$(cd "$(dirname "$prog")" && pwd)/$(basename "$prog")"
demo="$build/demo"
if ! mkdir -p "$demo" 2>/dev/null || [ ! -w "$demo" ]; then
  demo="${TMPDIR:-/tmp}/omail-demo"
  mkdir -p "$demo"
fi
demo="$(cd "$demo" && pwd)"
rm -f "$demo/omail.log"
echo "demo: mailbox directory $demo"
# Message boxes take their answers from here; none are expected yet.
: > "$demo/answers.txt"
status=0
(cd "$demo" && OMAIL_ANSWERS="$demo/answers.txt" "$prog") || status=$?
echo "demo: RIZADAD ended with status $status"
if [ -f "$demo/omail.log" ]; then
  echo "demo: --- $demo/omail.log ---"
  cat "$demo/omail.log"
fi
exit "$status"
