#!/bin/bash
# pelkonet end to end: a root, two users, mail between them, bad command lines.
set -u
BIN="$1"
T=$(mktemp -d "${TMPDIR:-/tmp}/pelkonetXXXXXX")
trap 'rm -rf "$T"' EXIT
export PELKO_ROOT="$T/net"
fail() { echo "FAIL: $*"; exit 1; }

"$BIN/pelkonet" create >/dev/null || fail "create"
"$BIN/pelkonet" add-user ann@sales@acme "Ann Example" || fail "add ann"
"$BIN/pelkonet" add-user bob@sales@acme || fail "add bob"
"$BIN/pelkonet" add-user bob@sales@acme 2>/dev/null && fail "second bob accepted"
"$BIN/pelkonet" directory | grep -q "user bob@sales@acme" || fail "directory"

ids=$("$BIN/pelkonet" deliver ann@sales@acme bob@sales@acme -s "Lunch" -t "At noon?") || fail "deliver to bob"
[ "$(echo "$ids" | wc -l)" = 1 ] || fail "one copy expected: $ids"
"$BIN/pelkonet" show bob | grep -q '"Lunch"' || fail "bob's mailbox"
"$BIN/pelkonet" message bob "$ids" | grep -q "At noon?" || fail "message text"
printf 'Yes.\n' > "$T/reply.txt"
"$BIN/pelkonet" deliver bob ann@sales@acme -s "Re: Lunch" -f "$T/reply.txt" >/dev/null || fail "reply"
"$BIN/pelkonet" show ann General | grep -q 'bob@sales@acme  "Re: Lunch"' || fail "ann's mailbox"

"$BIN/LOGIN" ann | grep -q "ann@sales@acme logged in" || fail "LOGIN"
"$BIN/LOGOUT" | grep -q "ann@sales@acme logged out" || fail "LOGOUT"
"$BIN/LOGIN" 2>/dev/null; [ $? = 2 ] || fail "LOGIN without a name"
"$BIN/LOGIN" nobody 2>/dev/null; [ $? = 1 ] || fail "LOGIN of an unknown user"

"$BIN/pelkonet" fault busy PkoSendMailMsg 2 || fail "fault"
"$BIN/pelkonet" faults | grep -q "busy PkoSendMailMsg 2" || fail "faults"
"$BIN/pelkonet" fault unreachable moon 2>/dev/null && fail "bad fault accepted"
"$BIN/pelkonet" clear-faults || fail "clear-faults"
mkdir "$T/store" && "$BIN/pelkonet" raise-ready "$T/store" && [ -f "$T/store/VAVUZO.SIG" ] || fail "raise-ready"

"$BIN/pelkonet" 2>/dev/null; [ $? = 2 ] || fail "no command"
"$BIN/pelkonet" frobnicate 2>&1 | grep -q "unknown command frobnicate" || fail "unknown command"
"$BIN/pelkonet" deliver ann 2>/dev/null; [ $? = 2 ] || fail "deliver without recipients"
"$BIN/pelkonet" deliver ann bob@sales@acme -s 2>/dev/null; [ $? = 2 ] || fail "option without value"
"$BIN/pelkonet" add-ncda x Name 2>/dev/null; [ $? = 2 ] || fail "bad class"
PELKO_ROOT="$T/none" "$BIN/pelkonet" add-user a@b@c 2>&1 | grep -q "no network root" || fail "missing root"
echo ok
