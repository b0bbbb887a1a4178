#!/bin/bash
# The demo end to end: scripts/demo.sh on a scratch build folder whose bin/
# is the real program directory, then the stores checked after the first,
# second and third run. Usage: demo_test.sh SOURCE_DIR PROGRAM_DIR
set -u
SRC="$1"
BIN="$2"
T=$(mktemp -d "${TMPDIR:-/tmp}/wprogdemoXXXXXX")
trap 'rm -rf "$T"' EXIT
out=""
fail() { echo "FAIL: $*"; echo "$out"; exit 1; }
ln -s "$BIN" "$T/bin"
binBefore=$(ls "$BIN")
demo="$T/demo"
check="$SRC/dev/wprog/test/demo_check.py"

out=$(bash "$SRC/scripts/demo.sh" "$T" 2>&1)
rc=$?
[ "$rc" = 0 ] || fail "demo ended with $rc"
log="$demo/mail/VAVUZO.LOG"
[ -f "$log" ] || fail "no run log in the configuration directory"
# Each line as the monitor printed it, and the same line in the run log with CR LF.
for line in 'OrvaneMail(R) vavuzo Release 2.2' \
            'Path of NETWORK Message Store: "D:\NETSTORE\"' \
            'Network Attachment Size Filter 100000' \
            'Press ENTER to retrieve NCDA names and synchronize message stores:' \
            'Logging into Zorlan Pelko.' \
            'Connecting to message store: M:\' \
            'Connecting to message store: D:\NETSTORE\' \
            'Logging out of Zorlan Pelko.' \
            'Exiting Vavuzo!'; do
  echo "$out" | grep -qxF "$line" || fail "not on standard output: $line"
  grep -qxF "$line"$'\r' "$log" || fail "not in the run log with CR LF: $line"
done
[ "$(grep -c $'[^\r]$' "$log")" = 0 ] || fail "a run log line without CR LF"
echo "$out" | grep -q "Vavuzo failed" && fail "the run reported a failure"

# The demo user was logged in through the dial-in directory's LOGIN.EXE and out again.
echo "$out" | grep -qxF 'ann@demo@omail logged in to the network' || fail "LOGIN.EXE did not run"
echo "$out" | grep -qxF 'ann@demo@omail logged out of the network' || fail "LOGOUT.EXE did not run"
# The run wrote into its own program directory, never into the built one.
[ -f "$demo/prog/RIZADAD" ] && [ -f "$demo/prog/OMAILUTL.RSC" ] || fail "no program directory"
[ "$(ls "$BIN")" = "$binBefore" ] || fail "the built program directory changed"
# Both stores were shown after the run.
echo "$out" | grep -qF 'demo: --- network mailbox of ann@demo@omail ---' || fail "the network store was not shown"
echo "$out" | grep -qF 'demo: --- laptop store' || fail "the laptop store was not shown"

# What the first run moved, in both stores.
bash "$SRC/scripts/demo.sh" --dump "$demo" "$T/dump1" > /dev/null 2>&1 || fail "dump after the first run"
out=$(python3 "$check" first "$demo/files" "$T/dump1" "$demo/mail/ATTACH.LOG") || fail "after the first run"
cp "$demo/mail/ATTACH.LOG" "$T/attach1.log"

# A second run changes nothing in either store.
out=$(bash "$SRC/scripts/demo.sh" --sync-only "$demo" 2>&1) || fail "second run"
echo "$out" | grep -q "Vavuzo failed" && fail "the second run reported a failure"
bash "$SRC/scripts/demo.sh" --dump "$demo" "$T/dump2" > /dev/null 2>&1 || fail "dump after the second run"
for f in ann.dump bob.dump carol.dump laptop.exp; do
  cmp -s "$T/dump1/$f" "$T/dump2/$f" || { out=$(diff "$T/dump1/$f" "$T/dump2/$f" | head -40); fail "the second run changed $f"; }
done
cmp -s "$T/attach1.log" "$demo/mail/ATTACH.LOG" || fail "the second run changed ATTACH.LOG"

# A message delivered now is the only one the third run downloads.
"$demo/prog/pelkonet" -r "$demo/net" deliver bob@demo@omail ann@demo@omail -s "Late news" -t "One more thing." > /dev/null ||
  fail "deliver before the third run"
out=$(bash "$SRC/scripts/demo.sh" --sync-only "$demo" 2>&1) || fail "third run"
bash "$SRC/scripts/demo.sh" --dump "$demo" "$T/dump3" > /dev/null 2>&1 || fail "dump after the third run"
out=$(python3 "$check" third "$T/dump2" "$T/dump3" "Late news") || fail "after the third run"

# --setup-only makes a set-up that --sync-only runs, here a copy elsewhere.
bash "$SRC/scripts/demo.sh" --setup-only "$T/made" "$T" > /dev/null 2>&1 || fail "--setup-only"
[ ! -e "$T/made/mail/VAVUZO.LOG" ] || fail "--setup-only ran the program"
cp -a "$T/made" "$T/copy"
out=$(bash "$SRC/scripts/demo.sh" --sync-only "$T/copy" 2>&1) || fail "--sync-only on a copy of a set-up"
[ -f "$T/copy/mail/VAVUZO.LOG" ] && [ ! -e "$T/made/mail/VAVUZO.LOG" ] || fail "the copy's run used the original"

# A run starts afresh on the same folder, program directory included.
touch "$demo/prog/LEFTOVER"
out=$(bash "$SRC/scripts/demo.sh" "$T" 2>/dev/null) || fail "another demo"
[ ! -e "$demo/prog/LEFTOVER" ] || fail "old program directory kept"
[ ! -e "$demo/mail/VAVUZO.BAK" ] || fail "old mail directory kept"

# Without answers the start box is cancelled: nothing runs, status 2.
out=$(bash "$SRC/scripts/demo.sh" "$T" --no-answers 2>/dev/null)
[ $? = 2 ] || fail "a cancelled start did not end with 2"
[ ! -e "$demo/mail/VAVUZO.LOG" ] || fail "a cancelled start wrote a run log"

# Without the resource file the demo refuses to start and says so.
mkdir "$T/nores" "$T/nores/bin"
cp "$BIN/RIZADAD" "$T/nores/bin/"
out=$(bash "$SRC/scripts/demo.sh" "$T/nores" 2>&1)
[ $? = 2 ] || fail "missing resource file not refused"
echo "$out" | grep -q "OMAILUTL.RSC is missing" || fail "missing resource file message"
echo "PASS"
