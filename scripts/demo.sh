#!/usr/bin/env bash
# Runs RIZADAD on a demo mail set-up: scripts/demo.sh BUILD_DIR
#
# The set-up lives in BUILD_DIR/demo (or $TMPDIR/omail-demo when BUILD_DIR is
# not writable), made afresh on every run:
#   mail/        the user's mail directory, drive M: ($OMAIL is M:\)
#   net/         the network root ($PELKO_ROOT), with the demo user logged in
#   answers.txt  scripted answers of message boxes ($OMAIL_ANSWERS)
#   prog/        the program directory, drive P:: a fresh copy of the programs
#                and resource files of BUILD_DIR/bin, so the files a run
#                writes there (the public rule database, ATTRIBS.C00) do not
#                carry over to the next demo and BUILD_DIR/bin stays as built
# The demo folder itself is drive D: and the current directory. RIZADAD brings
# the mail core up and down; the script then shows the end of omail.log.
set -euo pipefail
build="${1:-build}"
prog="$build/bin/RIZADAD"
if [ ! -x "$prog" ]; then
  echo "demo: $prog is not built (run: make build)" >&2
  exit 2
fi
bin="$(cd "$(dirname "$prog")" && pwd -P)"
if [ ! -f "$bin/OMAILUTL.RSC" ]; then
  echo "demo: $bin/OMAILUTL.RSC is missing (run: make build)" >&2
  exit 2
fi
demo="$build/demo"
if ! mkdir -p "$demo" 2>/dev/null || [ ! -w "$demo" ]; then
  demo="${TMPDIR:-/tmp}/omail-demo"
  mkdir -p "$demo"
fi
demo="$(cd "$demo" && pwd -P)"
# Only what this script makes is removed.
rm -rf "$demo/mail" "$demo/net" "$demo/answers.txt" "$demo/prog"
mkdir -p "$demo/mail" "$demo/prog"

# The program directory: the built programs and resource files only. The
# program finds itself by its real path, so these are copies, not links.
for f in "$bin"/*; do
  [ -f "$f" ] || continue
  if [ -x "$f" ] || [[ "$f" == *.RSC ]]; then
    cp -p "$f" "$demo/prog/"
  fi
done
bin="$demo/prog"
prog="$bin/RIZADAD"

# Drive letters: every DOS name component is 8.3, so the long Linux folders
# are reached through drives mapped at them.
export OMAIL_DRIVES="D=$demo;M=$demo/mail;P=$bin"
export OMAIL="M:\\"
user="ann@demo@omail"
export OMAILUSER="$user"
# The user's mail directory says the messages are kept locally.
printf 'PelkoMessageStore=N\r\n' > "$demo/mail/omail.ini"
printf 'UserName=ann\r\n' > "$demo/mail/OMAIL.CFG"

# The network: a root with the demo user, this workstation logged in.
if [ -x "$bin/pelkonet" ]; then
  export PELKO_ROOT="$demo/net"
  "$bin/pelkonet" create >/dev/null
  "$bin/pelkonet" add-user "$user" "Ann Demo" >/dev/null
  "$bin/pelkonet" login "$user" >/dev/null
  echo "demo: network root $PELKO_ROOT, user $user logged in"
else
  unset PELKO_ROOT || true
  echo "demo: pelkonet is not built: running without the network"
fi

# No message box is expected; any that comes takes the answer that changes nothing.
: > "$demo/answers.txt"
export OMAIL_ANSWERS="$demo/answers.txt"

echo "demo: mail directory $demo/mail (M:\\), program directory $bin (P:\\)"
status=0
(cd "$demo" && "$prog" < /dev/null) || status=$?
echo "demo: RIZADAD ended with status $status"
log="$demo/mail/omail.log"
if [ -f "$log" ]; then
  echo "demo: --- end of $log ---"
  tail -n 20 "$log"
else
  echo "demo: no log file was written" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
