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

out=$(bash "$SRC/scripts/demo.sh" "$T" 2>/dev/null)
rc=$?
[ "$rc" = 0 ] || fail "demo ended with $rc"
log="$T/demo/mail/VAVUZO.LOG"
[ -f "$log" ] || fail "no run log in the configuration directory"
# Each line as the monitor printed it, and the same line in the run log with CR LF.
for line in 'OrvaneMail(R) vavuzo Release 2.2' \
            'Path of NETWORK Message Store: "D:\NET\"' \
            'Retrieve Folders in Network Store: None' \
            'Network Attachment Size Filter 100000' \
            'Press ENTER to synchronize message stores:' \
            'Logging into Zorlan Pelko.' \
            'Connecting to message store: M:\' \
            'Logging out of Zorlan Pelko.' \
            'Exiting Vavuzo!'; do
  echo "$out" | grep -qxF "$line" || fail "not on standard output: $line"
  grep -qxF "$line"$'\r' "$log" || fail "not in the run log with CR LF: $line"
done
[ "$(grep -c $'[^\r]$' "$log")" = 0 ] || fail "a run log line without CR LF"

# The demo user was logged in through the dial-in directory's LOGIN.EXE and out again.
echo "$out" | grep -qxF 'ann@demo@omail logged in to the network' || fail "LOGIN.EXE did not run"
echo "$out" | grep -qxF 'ann@demo@omail logged out of the network' || fail "LOGOUT.EXE did not run"
# The run wrote into its own program directory, never into the built one.
[ -f "$T/demo/prog/RIZADAD" ] && [ -f "$T/demo/prog/OMAILUTL.RSC" ] || fail "no program directory"
[ "$(ls "$BIN")" = "$binBefore" ] || fail "the built program directory changed"

# A second run starts afresh on the same folder, program directory included.
touch "$T/demo/prog/LEFTOVER"
out=$(bash "$SRC/scripts/demo.sh" "$T" 2>/dev/null) || fail "second run"
[ ! -e "$T/demo/prog/LEFTOVER" ] || fail "old program directory kept"
[ ! -e "$T/demo/mail/VAVUZO.BAK" ] || fail "old mail directory kept"

# Without answers the start box is cancelled: nothing runs, status 2.
out=$(bash "$SRC/scripts/demo.sh" "$T" --no-answers 2>/dev/null)
[ $? = 2 ] || fail "a cancelled start did not end with 2"
[ ! -e "$T/demo/mail/VAVUZO.LOG" ] || fail "a cancelled start wrote a run log"

# Without the resource file the demo refuses to start and says so.
mkdir "$T/nores" "$T/nores/bin"
cp "$BIN/RIZADAD" "$T/nores/bin/"
out=$(bash "$SRC/scripts/demo.sh" "$T/nores" 2>&1)
[ $? = 2 ] || fail "missing resource file not refused"
echo "$out" | grep -q "OMAILUTL.RSC is missing" || fail "missing resource file message"
echo "PASS"
