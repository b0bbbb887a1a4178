#!/bin/bash
# The demo end to end: scripts/demo.sh on a scratch build folder whose bin/
# is the real program directory. Usage: demo_test.sh SOURCE_DIR PROGRAM_DIR
set -u
SRC="$1"
BIN="$2"
T=$(mktemp -d "${TMPDIR:-/tmp}/wprogdemoXXXXXX")
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*"; echo "$out"; exit 1; }
ln -s "$BIN" "$T/bin"
binBefore=$(ls "$BIN")

out=$(bash "$SRC/scripts/demo.sh" "$T" 2>&1)
rc=$?
[ "$rc" = 0 ] || fail "demo ended with $rc"
echo "$out" | grep -q "RIZADAD: mail core up (level 12)" || fail "core not up"
echo "$out" | grep -q "RIZADAD: user mail directory M:\\\\" || fail "mail directory"
echo "$out" | grep -q "RIZADAD: network user ann@demo@omail" || fail "network user"
echo "$out" | grep -q "RIZADAD: mail core down" || fail "core not down"
log="$T/demo/mail/omail.log"
[ -f "$log" ] || fail "no log in the mail directory"
grep -q "Opening log file:" "$log" || fail "log not opened"
grep -q "\*\*\* Logging Terminated \*\*\*" "$log" || fail "log not closed"
echo "$out" | grep -q "Logging Terminated" || fail "log tail not shown"

# The run wrote into its own program directory, never into the built one.
[ -f "$T/demo/prog/RIZADAD" ] && [ -f "$T/demo/prog/OMAILUTL.RSC" ] || fail "no program directory"
[ "$(ls "$BIN")" = "$binBefore" ] || fail "the built program directory changed"

# A second run starts afresh on the same folder, program directory included.
touch "$T/demo/prog/ATTRIBS.C00" "$T/demo/prog/LEFTOVER"
out=$(bash "$SRC/scripts/demo.sh" "$T" 2>&1) || fail "second run"
[ "$(grep -c 'Opening log file:' "$log")" = 1 ] || fail "old log kept"
[ ! -e "$T/demo/prog/LEFTOVER" ] || fail "old program directory kept"
[ -s "$T/demo/prog/ATTRIBS.C00" ] || fail "attribute table not written afresh"

# Without the resource file the start-up stops at it and says so.
mkdir "$T/nores" "$T/nores/bin"
cp "$BIN/RIZADAD" "$T/nores/bin/"
out=$(bash "$SRC/scripts/demo.sh" "$T/nores" 2>&1)
[ $? = 2 ] || fail "missing resource file not refused"
echo "$out" | grep -q "OMAILUTL.RSC is missing" || fail "missing resource file message"
echo "PASS"
