#!/usr/bin/env python3
"""Reads the demo's store dumps and says whether they hold what a run must
leave (demo_test.sh calls it).

  demo_check.py first FILES DUMPS ATTACH_LOG   after the first run
  demo_check.py third DUMPS2 DUMPS3 SUBJECT    the third run downloaded only SUBJECT

FILES holds the demo's attachments (BUDGET.XLS, PHOTOS.ZIP, TRIP.TXT);
DUMPS a folder written by "demo.sh --dump": the mailboxes' dumps
(pelkonet dump) and laptop.exp (the export tool's file, inline
attachments). Prints PASS, or FAIL lines and exits 1.
"""
import os
import re
import sys

FAILS = []


def check(ok, what):
    if not ok:
        FAILS.append(what)


def fnv(data: bytes) -> str:
    h = 14695981039346656037
    for b in data:
        h ^= b
        h = (h * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


# ---- the laptop store's export file -------------------------------------------------------

def read_export(path):
    """{folder: [message]}, a message {"attrs": {name: text}, "files": {name: bytes}}."""
    folders = {}
    msg = None
    att = None
    hexdigits = []
    last = None
    with open(path, "rb") as f:
        lines = f.read().replace(b"\r", b"").split(b"\n")
    for raw in lines:
        line = raw.decode("latin-1")
        if att is not None:
            if re.fullmatch(r"[0-9A-F]+", line):
                hexdigits.append(line)
                continue
            if line == "" and not hexdigits and att[1] == "start":
                att[1] = "body"
                continue
            msg["files"][att[0]] = bytes.fromhex("".join(hexdigits))
            att = None
            hexdigits = []
        m = re.match(r'=+  FOLDER "([^"]*)"', line)
        if m:
            last = folders.setdefault(m.group(1), [])
            msg = None
            continue
        if re.match(r"-+  MESSAGE \d+ of \d+", line):
            msg = {"attrs": {}, "files": {}}
            last.append(msg)
            continue
        m = re.match(r'-+  ATTACHMENT "([^"]*)"', line)
        if m and msg is not None:
            att = [m.group(1), "start"]
            continue
        m = re.match(r"([A-Za-z][A-Za-z ]*): ?(.*)", line)
        if m and msg is not None:
            msg["attrs"][m.group(1)] = m.group(2)
    if att is not None and msg is not None:
        msg["files"][att[0]] = bytes.fromhex("".join(hexdigits))
    return folders


def subjects(folder):
    return sorted(m["attrs"].get("Subject", "") for m in folder)


def find(folder, subject):
    hits = [m for m in folder if m["attrs"].get("Subject") == subject]
    return hits[0] if len(hits) == 1 else None


# ---- the network mailboxes' dumps ---------------------------------------------------------

def read_dump(path):
    """{folder: [message]}, a message {"subject": text, "parts": {number: digest}, "names": [...]}."""
    folders = {}
    cur = None
    msg = None
    with open(path, encoding="latin-1") as f:
        for line in f.read().split("\n"):
            m = re.match(r'folder "([^"]*)"', line)
            if m:
                cur = folders.setdefault(m.group(1), [])
                continue
            if line.startswith("drafts") or line.startswith("unlisted"):
                cur = folders.setdefault("(other)", [])
                continue
            if line.startswith("  message "):
                msg = {"subject": None, "parts": {}, "names": [], "fields": []}
                cur.append(msg)
                continue
            if line.startswith("    field ") and msg is not None:
                msg["fields"].append(line[len("    field "):])
            m = re.match(r"    field \+8S0001\[1\] '8' \"(.*)\"$", line)
            if m and msg is not None:
                msg["subject"] = m.group(1).replace("\\x00", "")
                continue
            m = re.match(r'    entry \d+ number \d+ class \d+ format \d+ name "(.*)" tag', line)
            if m and msg is not None:
                msg["names"].append(m.group(1))
                continue
            m = re.match(r"    part (\d+) bytes (\d+) digest ([0-9a-f]+)", line)
            if m and msg is not None:
                msg["parts"][int(m.group(1))] = m.group(3)
    return folders


def net_subjects(folder):
    return sorted(m["subject"] or "" for m in folder)


def first(files, dumps, attach_log):
    data = {n: open(os.path.join(files, n), "rb").read() for n in ("BUDGET.XLS", "PHOTOS.ZIP", "TRIP.TXT")}
    trip = fnv(data["TRIP.TXT"])
    for user in ("bob", "carol"):
        box = read_dump(os.path.join(dumps, user + ".dump"))
        general = box.get("General", [])
        check(net_subjects(general) == ["Trip report"], "%s's General holds %s" % (user, net_subjects(general)))
        if general:
            check(trip in general[0]["parts"].values(), "%s's Trip report lacks the attachment's bytes" % user)
    ann = read_dump(os.path.join(dumps, "ann.dump"))
    check(net_subjects(ann.get("General", [])) == ["Budget figures", "Site photos", "Trip report", "Welcome back"],
          "ann's General holds %s" % net_subjects(ann.get("General", [])))
    check(net_subjects(ann.get("Projects", [])) == ["Draft plan", "Project kickoff"],
          "ann's network Projects holds %s" % net_subjects(ann.get("Projects", [])))
    photos = [m for m in ann.get("General", []) if m["subject"] == "Site photos"]
    check(len(photos) == 1 and fnv(data["PHOTOS.ZIP"]) in photos[0]["parts"].values(),
          "Site photos lost its attachment on the network")
    # Tagged as skipped for its size: sync flag 2 and its attachment total.
    size = len(data["PHOTOS.ZIP"]).to_bytes(4, "little")
    shown = "".join(chr(b) if 0x20 <= b < 0x7F and b not in b'"\\' else "\\x%02X" % b for b in size)
    fields = photos[0]["fields"] if photos else []
    check("Message Synchronization Flags[1] '5' \"\\x02\\x00\\x00\\x00\"" in fields,
          "Site photos is not tagged as skipped: %s" % fields)
    check("Attachment Sizes[1] '5' \"%s\"" % shown in fields, "Site photos does not carry its size: %s" % fields)

    laptop = read_export(os.path.join(dumps, "laptop.exp"))
    check(laptop.get("Outbox", []) == [], "the laptop Outbox still holds %s" % subjects(laptop.get("Outbox", [])))
    inbox = laptop.get("Inbox", [])
    check(subjects(inbox) == ["Budget figures", "Trip report", "Welcome back"],
          "the laptop Inbox holds %s" % subjects(inbox))
    for subject, name in (("Budget figures", "BUDGET.XLS"), ("Trip report", "TRIP.TXT")):
        m = find(inbox, subject)
        check(m is not None and data[name] in m["files"].values(),
              "the laptop's %s lacks %s byte for byte" % (subject, name))
    for m in inbox:
        check(m["attrs"].get("Primary Folder Name", "") != "" and m["attrs"].get("Primary Message Id", "") != "",
              "the laptop's %s has no link to the network" % m["attrs"].get("Subject"))
    projects = laptop.get("Projects", [])
    check(subjects(projects) == ["Draft plan", "Project kickoff"], "the laptop Projects holds %s" % subjects(projects))
    draft = find(projects, "Draft plan")
    check(draft is not None and draft["attrs"].get("Primary Folder Name") == "Projects"
          and draft["attrs"].get("Primary Message Id", "") != "",
          "the laptop's Draft plan does not link to the network's Projects")
    if draft is not None:
        check(draft["attrs"].get("Message Modified", "FALSE") != "TRUE", "the laptop's Draft plan is still marked modified")

    with open(attach_log, "rb") as f:
        log = f.read().decode("latin-1").split("\r\n")
    entries = [l for l in log if l.startswith("Message not downloaded on ")]
    check(len(entries) == 1, "ATTACH.LOG holds %d entries" % len(entries))
    check("Subject: Site photos" in log, "ATTACH.LOG does not name Site photos")


def third(dumps2, dumps3, subject):
    before = read_export(os.path.join(dumps2, "laptop.exp"))
    after = read_export(os.path.join(dumps3, "laptop.exp"))
    for name in sorted(set(before) | set(after)):
        s2, s3 = subjects(before.get(name, [])), subjects(after.get(name, []))
        expect = sorted(s2 + [subject]) if name == "Inbox" else s2
        check(s3 == expect, "the laptop's %s holds %s after the third run, %s before" % (name, s3, s2))


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "first":
        first(*sys.argv[2:])
    elif len(sys.argv) == 5 and sys.argv[1] == "third":
        third(*sys.argv[2:])
    else:
        print(__doc__)
        return 2
    for f in FAILS:
        print("FAIL: " + f)
    if FAILS:
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
