#!/usr/bin/env bash
# Runs the synchroniser RIZADAD on a demo mail set-up:
#   scripts/demo.sh BUILD_DIR [--no-answers]
#
# The set-up lives in BUILD_DIR/demo (or $TMPDIR/omail-demo when BUILD_DIR is
# not writable), made afresh on every run:
#   mail/        the user's mail directory, drive M: ($OMAIL is M:\)
#   net/         the network root ($PELKO_ROOT), with the demo user, not logged in
#   dial/        the PC dial-in directory, drive D:\DIAL: the network stand-in's
#                LOGIN and LOGOUT as LOGIN.EXE and LOGOUT.EXE
#   answers.txt  scripted answers of message boxes ($OMAIL_ANSWERS): OK to
#                start, OK after the configuration summary, OK at the end
#                (--no-answers leaves it empty: the start is cancelled)
#   prog/        the program directory, drive P:: a fresh copy of the programs
#                and resource files of BUILD_DIR/bin, so the files a run
#                writes there (the public rule database, ATTRIBS.C00) do not
#                carry over to the next demo and BUILD_DIR/bin stays as built
# The demo folder itself is drive D: and the current directory. The empty
# private and public address books are made first by the directory tool
# dizevare (its output in dizevare.out). RIZADAD runs
# with -D and -U: it shows the configuration of mail/VAVUZO.CFG, logs the demo
# user in through the dial-in directory, runs the phases that are built, logs
# out at the end and writes its run log mail/VAVUZO.LOG; the script shows its
# end.
set -euo pipefail
build="${1:-build}"
answers=yes
[ "${2:-}" = "--no-answers" ] && answers=no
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
rm -rf "$demo/mail" "$demo/net" "$demo/answers.txt" "$demo/prog" "$demo/dial" "$demo/empty.qvd" "$demo/dizevare.out"
mkdir -p "$demo/mail" "$demo/prog" "$demo/dial"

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
# Windows' printers: a text printer on LPT1:, whose pages land in a file.
export WINDIR="$demo"
export OMAIL_DEVICES="LPT1=$demo/lpt1.prn"
cat > "$demo/WIN.INI" <<'INI'
[windows]
device=Text Printer,TEXTPRN,LPT1:
NullPort=None
[devices]
Text Printer=TEXTPRN,LPT1:
[ports]
LPT1:=
FILE:=
INI
user="ann@demo@omail"
export OMAILUSER="$user"
# The user's mail directory says the messages are kept locally.
printf 'PelkoMessageStore=N\r\n' > "$demo/mail/omail.ini"
printf 'UserName=ann\r\n' > "$demo/mail/OMAIL.CFG"
# An empty local mailbox: the root file "folders" with no folders, the next
# folder id 8.
printf '\x06\x00ROOT\x00\x00\x00\x00\x12\x00\x00\x00\x08\x00\x00\x00' > "$demo/mail/folders"
# The synchroniser's settings, every key; no folder is selected until the
# network store is built.
cat > "$demo/mail/VAVUZO.CFG" <<'CFG'
Path of Network Message Store: D:\NET\
Path of Remote Message Store: M:\
Filter String:
Get New Mail Folder: General
Use Filter: No
Review Messages: No
Path of PC Dialin Directory: D:\DIAL
Retrieve All Unread Messages: No
Retrieve All Network Folders: No
Network Folder: General
Retrieve NCDA Pattern:
Retrieve NCDA Names: Yes
Retrieve NCDA Aliases: Yes
Retrieve NCDA Lists: Yes
Retrieve Only Unread: No
Output All Remote Folders: No
Remote Folder: Inbox
Save Remote Messages: Yes
Save Network Messages: Yes
Attachment Size Threshold: 100000
Automatic logout after transfers: No
Windows Vavuzo automatic login: Yes
Windows Vavuzo automatic logout: Yes
Use Attachment Limit Threshold: Yes
CFG
sed -i 's/$/\r/' "$demo/mail/VAVUZO.CFG"

# The address books: the synchroniser opens them at start-up, so the demo
# makes them first, private and public and both empty, with the directory
# tool importing an empty QVD file (-! : no question before the new books).
if [ ! -x "$bin/dizevare" ]; then
  echo "demo: $bin/dizevare is not built (run: make build)" >&2
  exit 2
fi
: > "$demo/empty.qvd"
if ! (cd "$demo" && env -u PELKO_ROOT "$bin/dizevare" -T empty.qvd -B -! -U "$user" < /dev/null > "$demo/dizevare.out"); then
  cat "$demo/dizevare.out" >&2
  echo "demo: the address books could not be made" >&2
  exit 2
fi
echo "demo: empty address books made in $demo/mail"

# The network: a root with the demo user, nobody logged in on this
# workstation: the run logs in through the dial-in directory's LOGIN.EXE.
if [ -x "$bin/pelkonet" ]; then
  export PELKO_ROOT="$demo/net"
  "$bin/pelkonet" create >/dev/null
  "$bin/pelkonet" add-user "$user" "Ann Demo" >/dev/null
  for p in LOGIN LOGOUT; do
    [ -x "$bin/$p" ] && cp -p "$bin/$p" "$demo/dial/$p.EXE"
  done
  echo "demo: network root $PELKO_ROOT, user $user not logged in"
else
  unset PELKO_ROOT || true
  echo "demo: pelkonet is not built: running without the network"
fi

# The boxes of the run: start, the summary's pause, completion. Any other box
# takes the answer that changes nothing.
if [ "$answers" = yes ]; then
  printf 'OK\nOK\nOK\n' > "$demo/answers.txt"
else
  : > "$demo/answers.txt"
fi
export OMAIL_ANSWERS="$demo/answers.txt"

echo "demo: mail directory $demo/mail (M:\\), program directory $bin (P:\\)"
status=0
(cd "$demo" && "$prog" -D -U "$user" < /dev/null) || status=$?
echo "demo: RIZADAD ended with status $status"
log="$demo/mail/VAVUZO.LOG"
if [ -f "$log" ]; then
  echo "demo: --- end of $log ---"
  tail -n 12 "$log" | tr -d '\r'
elif [ "$answers" = yes ]; then
  echo "demo: no run log was written" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
