#!/usr/bin/env bash
# The synchroniser RIZADAD on a demo set-up: a laptop mail store and a
# network mailbox that a run synchronises both ways.
#
#   scripts/demo.sh BUILD_DIR [--no-answers]
#       makes the set-up afresh in BUILD_DIR/demo (or $TMPDIR/omail-demo when
#       BUILD_DIR is not writable), runs the synchroniser on it and shows both
#       stores afterwards (what `make run` does). --no-answers leaves the
#       scripted answers empty: the start box is cancelled, nothing runs.
#   scripts/demo.sh --setup-only DIR [BUILD_DIR]
#       makes the set-up afresh in DIR (programs from BUILD_DIR/bin, default
#       build) and runs nothing. Only what this script makes is removed first.
#   scripts/demo.sh --sync-only DIR [ARGUMENTS...]
#       runs one synchronisation on the set-up in DIR as it is now (made by
#       --setup-only, or a copy of one, or one that earlier runs changed):
#       RIZADAD with ARGUMENTS (default: the demo's own, see demo.args) and
#       the environment below; its exit status is the script's.
#   scripts/demo.sh --show DIR
#       shows both stores of the set-up in DIR (the network mailboxes, the
#       laptop store exported by the export tool into DIR/laptop.out).
#   scripts/demo.sh --dump DIR OUT
#       writes the stable dumps of both stores into the folder OUT: the
#       network mailboxes (ann.dump, bob.dump, carol.dump, by pelkonet dump)
#       and the laptop store (laptop.exp, by the export tool, its
#       "Export Date" line left out), for comparing two states of a set-up.
#
# A set-up folder DIR holds:
#   mail/        the laptop store, the user's mail directory, drive M: ($OMAIL
#                is M:\): OMAIL.INI, OMAIL.CFG, VAVUZO.CFG, the store's files
#   NETSTORE/    "Path of Network Message Store", D:\NETSTORE
#   DIALIN/      "Path of PC Dialin Directory", D:\DIALIN: LOGIN.EXE, LOGOUT.EXE
#   net/         the network root ($PELKO_ROOT): users ann, bob and carol of
#                demo@omail, the list team, directory-assistance names, the
#                mailboxes; ann is not logged in
#   prog/        the program directory, drive P:: copies of the built programs
#                and resource files, so what a run writes there stays here
#   files/       the attachments filed on the network (BUDGET.XLS, PHOTOS.ZIP)
#                and sent from the laptop (TRIP.TXT), to compare copies with
#   answers.txt  the scripted answers of the run's boxes ($OMAIL_ANSWERS)
#   demo.env     the environment of a run, one NAME=VALUE a line, ${DEMO}
#                standing for DIR's absolute path (so a copy of DIR runs too)
#   demo.args    the run's arguments, one a line
# The set-up folder itself is drive D: and the current directory of a run.
# A run needs exactly what demo.env names, run in DIR:
#   cd DIR && env $(sed "s|\${DEMO}|$PWD|g" demo.env) prog/RIZADAD $(cat demo.args)
# which is what --sync-only does.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd -P)"
fixtures="$here/../dev/wprog/test/fixtures/demo"
user="ann@demo@omail"

die() { echo "demo: $*" >&2; exit 2; }

# The environment of a run on the set-up in $1, exported into this shell.
demo_env() {
  local dir="$1" line
  [ -f "$dir/demo.env" ] || die "$dir is not a demo set-up (no demo.env)"
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    export "${line//\$\{DEMO\}/$dir}"
  done < "$dir/demo.env"
}

setup() {
  local demo="$1" build="$2" bin
  [ -x "$build/bin/RIZADAD" ] || die "$build/bin/RIZADAD is not built (run: make build)"
  bin="$(cd "$build/bin" && pwd -P)"
  [ -f "$bin/OMAILUTL.RSC" ] || die "$bin/OMAILUTL.RSC is missing (run: make build)"
  for p in pelkonet dizevare IMPORT EXPORT LOGIN LOGOUT; do
    [ -x "$bin/$p" ] || die "$bin/$p is not built (run: make build)"
  done
  command -v python3 > /dev/null || die "python3 is needed to make the demo's attachments"
  mkdir -p "$demo"
  demo="$(cd "$demo" && pwd -P)"
  rm -rf "$demo/mail" "$demo/net" "$demo/prog" "$demo/DIALIN" "$demo/NETSTORE" "$demo/files" \
         "$demo/answers.txt" "$demo/demo.env" "$demo/demo.args" "$demo/empty.qvd" "$demo/setup.out" \
         "$demo/laptop.out" "$demo/WIN.INI" "$demo/lpt1.prn"
  mkdir -p "$demo/mail" "$demo/prog" "$demo/DIALIN" "$demo/NETSTORE" "$demo/files"

  # The program directory: the built programs and resource files only. The
  # program finds itself by its real path, so these are copies, not links.
  for f in "$bin"/*; do
    [ -f "$f" ] || continue
    if [ -x "$f" ] || [[ "$f" == *.RSC ]]; then cp -p "$f" "$demo/prog/"; fi
  done
  cp -p "$demo/prog/LOGIN" "$demo/DIALIN/LOGIN.EXE"
  cp -p "$demo/prog/LOGOUT" "$demo/DIALIN/LOGOUT.EXE"

  # The environment of every program of the set-up. Drive letters: every
  # DOS name component is 8.3, so the long Linux folders are reached through
  # drives mapped at them. Windows' printer is a text printer on LPT1:,
  # whose pages land in a file.
  cat > "$demo/demo.env" <<'ENV'
OMAIL_DRIVES=D=${DEMO};M=${DEMO}/mail;P=${DEMO}/prog
OMAIL=M:\
OMAILUSER=ann@demo@omail
PELKO_ROOT=${DEMO}/net
OMAIL_ANSWERS=${DEMO}/answers.txt
WINDIR=${DEMO}
OMAIL_DEVICES=LPT1=${DEMO}/lpt1.prn
ENV
  # -S alone would make it a names-only run: the three transfer phases are
  # named with it.
  printf '%s\n' -D -1 -2 -3 -S -U "$user" > "$demo/demo.args"
  demo_env "$demo"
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

  # The user's mail directory says the messages are kept locally.
  printf 'PelkoMessageStore=N\r\n' > "$demo/mail/omail.ini"
  printf 'UserName=ann\r\n' > "$demo/mail/OMAIL.CFG"
  # The network store's directory says it is one, and whose.
  printf 'UserName=ann\r\nNetworkMessageStore=Y\r\n' > "$demo/NETSTORE/OMAIL.CFG"
  # An empty laptop store: the root file "folders" with no folders, the next
  # folder id 1, so that the import below gives the built-in folders their
  # ids 1 to 7.
  printf '\x06\x00ROOT\x00\x00\x00\x00\x12\x00\x00\x00\x01\x00\x00\x00' > "$demo/mail/folders"

  # The attachments, made afresh by the fixture script (fixed bytes).
  python3 "$fixtures/demo_files.py" "$demo/files"

  # The address books: the synchroniser opens them at start-up, so the demo
  # makes them first, private and public and both empty, with the directory
  # tool importing an empty QVD file (-! : no question before the new books).
  : > "$demo/empty.qvd"
  (cd "$demo" && env -u PELKO_ROOT prog/dizevare -T empty.qvd -B -! -U "$user" < /dev/null >> "$demo/setup.out" 2>&1) ||
    { cat "$demo/setup.out" >&2; die "the address books could not be made"; }
  rm -f "$demo/empty.qvd"

  # The network: the service's time zone is the mail core's (480 minutes
  # west), so times shown on both sides agree.
  local net="$demo/prog/pelkonet"
  {
    "$net" create
    "$net" set zone-minutes 480
    "$net" set zone-name PST
    "$net" set mail-revision 10
    "$net" add-user "$user" "Ann Demo"
    "$net" add-user bob@demo@omail "Bob Demo"
    "$net" add-user carol@demo@omail "Carol Demo"
    "$net" add-list team@demo@omail "$user" bob@demo@omail carol@demo@omail
    "$net" add-nick robert@demo@omail bob@demo@omail
    "$net" add-ncda 0 carol@demo@omail "Carol Demo"
    "$net" add-ncda 5 robert@demo@omail "Bob Demo"
    "$net" add-ncda 1 team@demo@omail "The demo team"
    # Ann's mailbox: three messages in General, one read message in Projects.
    "$net" deliver bob@demo@omail "$user" -s "Welcome back" -t $'Good to have you back in the office.\r\nBob'
    "$net" deliver carol@demo@omail "$user" -s "Budget figures" -t $'The figures are attached.\r\nCarol' \
      -a "BUDGET.XLS=$demo/files/BUDGET.XLS"
    "$net" deliver bob@demo@omail "$user" -s "Site photos" -t $'Photos of the site.\r\nBob' \
      -a "PHOTOS.ZIP=$demo/files/PHOTOS.ZIP"
    "$net" make-folder "$user" Projects
    local id
    id=$("$net" deliver carol@demo@omail "$user" -s "Project kickoff" -t $'The project starts on Monday.\r\nCarol')
    "$net" file "$user" "$id" Projects
  } >> "$demo/setup.out" 2>&1 || { cat "$demo/setup.out" >&2; die "the network could not be made"; }

  # The laptop store, filled by the import tool from the export file kept
  # beside the demo's fixtures.
  cp "$fixtures/laptop.exp" "$demo/LAPTOP.EXP"
  (cd "$demo" && env -u PELKO_ROOT prog/IMPORT LAPTOP.EXP -U "$user" < /dev/null >> "$demo/setup.out" 2>&1) ||
    { cat "$demo/setup.out" >&2; die "the laptop store could not be filled"; }
  rm -f "$demo/LAPTOP.EXP"

  # The synchroniser's settings: every folder both ways, both stores keep
  # their messages, the attachment limit on at 100000 bytes, automatic
  # login and logout, no review.
  cat > "$demo/mail/VAVUZO.CFG" <<'CFG'
Path of Network Message Store: D:\NETSTORE\
Path of Remote Message Store: M:\
Filter String:
Get New Mail Folder: General
Use Filter: No
Review Messages: No
Path of PC Dialin Directory: D:\DIALIN
Retrieve All Unread Messages: No
Retrieve All Network Folders: Yes
Network Folder: General
Retrieve NCDA Pattern: *
Retrieve NCDA Names: Yes
Retrieve NCDA Aliases: Yes
Retrieve NCDA Lists: Yes
Retrieve Only Unread: No
Output All Remote Folders: Yes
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

  # The boxes of a run: start, the summary's pause, completion. Any other box
  # takes the answer that changes nothing.
  printf 'OK\nOK\nOK\n' > "$demo/answers.txt"
}

sync_only() {
  local demo
  demo="$(cd "$1" && pwd -P)"
  shift
  demo_env "$demo"
  local args=("$@")
  if [ ${#args[@]} -eq 0 ]; then mapfile -t args < "$demo/demo.args"; fi
  local status=0
  (cd "$demo" && prog/RIZADAD "${args[@]}" < /dev/null) || status=$?
  return "$status"
}

# The laptop store exported by the export tool, all folders, attachments in
# the file.
export_laptop() {
  local demo="$1" out="$2"
  rm -f "$demo/EXPORTED.TMP"
  (cd "$demo" && env -u PELKO_ROOT prog/EXPORT D:\\EXPORTED.TMP -ALL -A1 -U "$user" < /dev/null > "$demo/export.out" 2>&1) ||
    { cat "$demo/export.out" >&2; return 1; }
  mv "$demo/EXPORTED.TMP" "$out"
}

show() {
  local demo
  demo="$(cd "$1" && pwd -P)"
  demo_env "$demo"
  for u in "$user" bob@demo@omail carol@demo@omail; do
    echo "demo: --- network mailbox of $u ---"
    prog_net "$demo" show "$u"
  done
  export_laptop "$demo" "$demo/laptop.out" || return 1
  echo "demo: --- laptop store (exported into $demo/laptop.out) ---"
  tr -d '\r' < "$demo/laptop.out" | grep -E '^(=+  FOLDER|Subject:|To:|Attachments:|Primary |Origin |Unsent:|Message Modified:|----- *\[No)' || true
}

prog_net() { local demo="$1"; shift; "$demo/prog/pelkonet" "$@"; }

dump() {
  local demo out
  demo="$(cd "$1" && pwd -P)"
  mkdir -p "$2"
  out="$(cd "$2" && pwd -P)"
  demo_env "$demo"
  for u in ann bob carol; do prog_net "$demo" dump "$u@demo@omail" > "$out/$u.dump"; done
  export_laptop "$demo" "$out/laptop.raw" || return 1
  grep -av '^Export Date: ' "$out/laptop.raw" > "$out/laptop.exp"
  rm -f "$out/laptop.raw"
}

case "${1:-}" in
  --setup-only)
    [ $# -ge 2 ] || die "usage: demo.sh --setup-only DIR [BUILD_DIR]"
    setup "$2" "${3:-build}"
    echo "demo: set-up made in $(cd "$2" && pwd -P)"
    exit 0 ;;
  --sync-only)
    [ $# -ge 2 ] || die "usage: demo.sh --sync-only DIR [ARGUMENTS...]"
    dir="$2"; shift 2
    status=0
    sync_only "$dir" "$@" || status=$?
    exit "$status" ;;
  --show)
    [ $# -eq 2 ] || die "usage: demo.sh --show DIR"
    show "$2"
    exit $? ;;
  --dump)
    [ $# -eq 3 ] || die "usage: demo.sh --dump DIR OUT"
    dump "$2" "$3"
    exit $? ;;
esac

build="${1:-build}"
answers=yes
[ "${2:-}" = "--no-answers" ] && answers=no
[ -x "$build/bin/RIZADAD" ] || die "$build/bin/RIZADAD is not built (run: make build)"
[ -f "$build/bin/OMAILUTL.RSC" ] || die "$(cd "$build/bin" && pwd -P)/OMAILUTL.RSC is missing (run: make build)"
demo="$build/demo"
if ! mkdir -p "$demo" 2>/dev/null || [ ! -w "$demo" ]; then
  demo="${TMPDIR:-/tmp}/omail-demo"
fi
setup "$demo" "$build"
demo="$(cd "$demo" && pwd -P)"
[ "$answers" = yes ] || : > "$demo/answers.txt"
echo "demo: set-up made in $demo: laptop store $demo/mail (M:\\), network root $demo/net"
status=0
sync_only "$demo" || status=$?
echo "demo: RIZADAD ended with status $status"
log="$demo/mail/VAVUZO.LOG"
if [ -f "$log" ]; then
  echo "demo: --- end of $log ---"
  tail -n 12 "$log" | tr -d '\r'
  show "$demo" || { echo "demo: the stores could not be shown" >&2; [ "$status" -ne 0 ] || status=1; }
elif [ "$answers" = yes ]; then
  echo "demo: no run log was written" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
