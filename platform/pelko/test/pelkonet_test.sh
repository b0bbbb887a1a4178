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

"$BIN/pelkonet" seed bob General 3 Batch || fail "seed"
[ "$("$BIN/pelkonet" show bob General | grep -c '"Batch ')" = 3 ] || fail "seeded messages"
"$BIN/pelkonet" seed bob NoSuchFolder 1 2>/dev/null; [ $? = 1 ] || fail "seed into a missing folder"
"$BIN/pelkonet" seed bob General many 2>/dev/null; [ $? = 2 ] || fail "seed without a count"
ids2=$("$BIN/pelkonet" deliver ann@sales@acme bob@sales@acme -s "After" -t "x") || fail "deliver after seed"
"$BIN/pelkonet" show bob | grep -q '"After"' || fail "a delivery after seeding"

"$BIN/LOGIN" ann | grep -q "ann@sales@acme logged in" || fail "LOGIN"
"$BIN/LOGOUT" | grep -q "ann@sales@acme logged out" || fail "LOGOUT"
"$BIN/LOGIN" 2>/dev/null; [ $? = 2 ] || fail "LOGIN without a name"
"$BIN/LOGIN" nobody 2>/dev/null; [ $? = 1 ] || fail "LOGIN of an unknown user"

"$BIN/pelkonet" add-list team@sales@acme ann@sales@acme || fail "add-list"
"$BIN/pelkonet" add-member team@sales@acme bob@sales@acme || fail "add-member"
"$BIN/pelkonet" directory | grep -q "list team@sales@acme: ann@sales@acme, bob@sales@acme" || fail "members"
"$BIN/pelkonet" add-member team@sales@acme bob@sales@acme 2>/dev/null; [ $? = 1 ] || fail "member twice"
"$BIN/pelkonet" remove-member team@sales@acme ann@sales@acme || fail "remove-member"
"$BIN/pelkonet" remove-list team@sales@acme || fail "remove-list"
"$BIN/pelkonet" directory | grep -q "team@sales@acme" && fail "list still there"

echo 'Hidden9' | "$BIN/pelkonet" password ann@sales@acme || fail "password"
grep -rq Hidden9 "$PELKO_ROOT" && fail "password stored in the clear"
echo 'much-too-long-password' | "$BIN/pelkonet" password ann@sales@acme 2>/dev/null; [ $? = 1 ] || fail "long password"
"$BIN/pelkonet" item ann@sales@acme 8001 00 2>/dev/null; [ $? = 2 ] || fail "raw password item"
"$BIN/pelkonet" item ann@sales@acme 0102 0a0b || fail "item"
"$BIN/pelkonet" item ann@sales@acme 0102 xyz 2>/dev/null; [ $? = 2 ] || fail "bad item bytes"

"$BIN/pelkonet" rights 'F:\MAIL' 2>&1 | grep -q "not mapped" || fail "unmapped drive"
"$BIN/pelkonet" set drive-F FS1:/VOL1 || fail "map drive"
"$BIN/pelkonet" set-rights 'F:\MAIL\ANN' ann@sales@acme=M '*@sales@acme=R' || fail "set-rights"
"$BIN/pelkonet" rights 'F:\MAIL\ANN' | grep -q "ann@sales@acme .* directory 041F file 041F type 1" || fail "rights"
"$BIN/pelkonet" rights 'f:/mail/ann' | grep -q "2 entries" || fail "rights count"
"$BIN/pelkonet" set-rights 'F:\MAIL\ANN' ann=Q 2>/dev/null; [ $? = 2 ] || fail "bad rights"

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
"$BIN/pelkonet" add-ncda -i 2>/dev/null; [ $? = 2 ] || fail "-i without a value"
"$BIN/pelkonet" add-ncda -i Carol@Ops@Acme 0 Helpdesk "the help desk" || fail "add-ncda -i"
grep -q "$(printf '0\tHelpdesk\tthe help desk\tCarol@Ops@Acme')" "$PELKO_ROOT/ncda.txt" || fail "inclusion entry"
"$BIN/pelkonet" add-service Fax@Gate@Net "fax gateway" || fail "add-service"
"$BIN/pelkonet" directory | grep -q "service Fax@Gate@Net  (fax gateway)" || fail "service listed"
"$BIN/pelkonet" add-service two@parts 2>/dev/null; [ $? = 1 ] || fail "add-service bad name"
PELKO_ROOT="$T/none" "$BIN/pelkonet" add-user a@b@c 2>&1 | grep -q "no network root" || fail "missing root"
# A lost or damaged counter: later deliveries never write over a message.
snapshot() { (cd "$PELKO_ROOT/mail" && find . -path '*/m/*' -type f | sort | xargs sha256sum); }
before=$(snapshot)
rm "$PELKO_ROOT/counter"
"$BIN/pelkonet" deliver ann bob@sales@acme -s "After loss" -t "x" >/dev/null || fail "deliver without a counter"
printf 'not a number' > "$PELKO_ROOT/counter"
"$BIN/pelkonet" deliver ann bob@sales@acme -s "After damage" -t "y" 2>"$T/err" >/dev/null || fail "deliver with a damaged counter"
grep -q "counter: damaged" "$T/err" || fail "damaged counter not reported: $(cat "$T/err")"
after=$(snapshot)
while read -r line; do
    echo "$after" | grep -qxF "$line" || fail "message changed or lost: $line"
done <<< "$before"
[ "$(echo "$after" | wc -l)" = $(( $(echo "$before" | wc -l) + 2 )) ] || fail "two new messages expected"

"$BIN/pelkonet" logout 2>&1 | grep -q "nobody is logged in" || fail "logout with nobody logged in"
"$BIN/pelkonet" -r 2>&1 | grep -q "option -r needs a value" || fail "-r without a value"
"$BIN/pelkonet" -r 2>/dev/null; [ $? = 2 ] || fail "-r without a value is a usage error"
"$BIN/pelkonet" set nonsense 1 2>&1 | grep -q "drive-X SERVICE:ROOT" || fail "set names its keys"
"$BIN/pelkonet" set 2>&1 | grep -q "mail-revision" || fail "set usage names its keys"
"$BIN/pelkonet" fault 2>&1 | grep -q "fail CALL RESULT \[COUNT\]" || fail "fault usage names the rules"
"$BIN/pelkonet" fault unreachable moon 2>&1 | grep -q "unreachable mail|ncda|server|naming" || fail "bad rule usage"
cp "$PELKO_ROOT/directory.txt" "$T/directory.good"
printf '\001\002\377garbage\n' > "$PELKO_ROOT/directory.txt"
out=$("$BIN/pelkonet" directory 2>&1); [ $? = 1 ] || fail "damaged directory accepted"
echo "$out" | grep -q "directory.txt: line 1" || fail "damaged directory not named: $out"
echo "$out" | grep -q "garbage" && fail "raw bytes printed: $out"
cp "$T/directory.good" "$PELKO_ROOT/directory.txt"
"$BIN/pelkonet" deliver ann bob@sales@acme -s "$(printf 'Bell\033[2J')" -t "z" >/dev/null || fail "deliver a control byte"
"$BIN/pelkonet" show bob | grep -qF 'Bell\x1B[2J' || fail "control byte shown raw"
echo ok
