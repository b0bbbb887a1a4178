#!/usr/bin/env python3
"""Writes res/xlat.rsrc: the character-set translation tables and their map.

Run from anywhere (Python 3, standard library only):

    python3 res/tools/make_xlat.py            # writes res/xlat.rsrc
    python3 res/tools/make_xlat.py -o FILE    # writes FILE instead
    python3 res/tools/make_xlat.py --check    # fails when res/xlat.rsrc is stale

The build compiles the written fragment into the product resource file like
every other res/*.rsrc file; run this again after changing the sets below.

Every ordered pair of the sets in SETS gets one 256-byte "HEXA" table and one
row of the map "HEXA" 1600 (le16 from-set, le16 to-set, le16 table id):

- bytes 0-13 are 0. The translator copies source bytes below 14 unchanged and
  reads table bytes 1-13 as two-byte expansion slots; these tables use no
  expansions, so every translation keeps the text's length.
- bytes 14-127 map to themselves.
- a byte 128-255 maps to the byte of the target set that holds the same
  character. When the target lacks it (or the byte holds no character in the
  source set) it gets a fixed stand-in: the base letter when the character's
  canonical decomposition starts with an ASCII letter (e acute -> e), '-' for
  a horizontal box-drawing line, '|' for a vertical one, '+' for the other box
  drawing pieces, '#' for shades and blocks, '?' for anything else.

The ids of the first ten pairs are the ones the product file has always used;
new pairs take the next free ids.
"""
import argparse
import os
import sys
import unicodedata

# Character-set number -> Python codec.
SETS = {
    437: 'cp437',
    850: 'cp850',
    860: 'cp860',
    863: 'cp863',
    865: 'cp865',
    8859: 'latin-1',
    1252: 'cp1252',
}
NAMES = {437: 'code page 437', 850: 'code page 850', 860: 'code page 860', 863: 'code page 863',
         865: 'code page 865', 8859: 'ISO 8859-1', 1252: 'Windows 1252'}

MAP_ID = 1600
# Pairs whose table ids are fixed by earlier product files.
KEPT_IDS = {
    (850, 8859): 1601, (8859, 850): 1602, (850, 1252): 1603, (1252, 850): 1604,
    (437, 8859): 1605, (8859, 437): 1606, (437, 1252): 1607, (1252, 437): 1608,
    (850, 437): 1609, (437, 850): 1610,
}
FIRST_NEW_ID = 1611


def decode(b, cs):
    try:
        return bytes([b]).decode(SETS[cs])
    except UnicodeDecodeError:
        return None


def encode(ch, cs):
    try:
        e = ch.encode(SETS[cs])
    except UnicodeEncodeError:
        return None
    return e[0] if len(e) == 1 else None


def stand_in(ch):
    if ch is None:
        return ord('?')
    base = unicodedata.normalize('NFD', ch)[0]
    if base.isascii() and base.isalpha():
        return ord(base)
    cp = ord(ch)
    if 0x2500 <= cp <= 0x257F:  # box drawing
        name = unicodedata.name(ch, '')
        pieces = name.replace('BOX DRAWINGS ', '').split()
        if pieces and pieces[-1] == 'HORIZONTAL' and 'AND' not in pieces:
            return ord('-')
        if pieces and pieces[-1] == 'VERTICAL' and 'AND' not in pieces:
            return ord('|')
        return ord('+')
    if 0x2580 <= cp <= 0x259F:  # block elements and shades
        return ord('#')
    return ord('?')


def table(src, dst):
    t = [0] * 14 + list(range(14, 128))
    for b in range(128, 256):
        ch = decode(b, src)
        e = encode(ch, dst) if ch is not None else None
        t.append(stand_in(ch) if e is None else e)
    # A byte below 14 in the upper part would name an expansion slot.
    assert all(v >= 14 for v in t[14:]), (src, dst)
    return t


def pairs():
    order = list(KEPT_IDS)
    order += [(f, t) for f in SETS for t in SETS if f != t and (f, t) not in KEPT_IDS]
    ids = dict(KEPT_IDS)
    next_id = FIRST_NEW_ID
    for p in order:
        if p not in ids:
            ids[p] = next_id
            next_id += 1
    return [(f, t, ids[(f, t)]) for f, t in order]


def render():
    out = [
        '# Character-set translation tables and their map.',
        '# Written by res/tools/make_xlat.py from the code pages; do not edit by',
        '# hand, change the script and run it again.',
        '#',
        '# Bytes below 14 are copied by the translator and table bytes 1-13 are',
        '# expansion slots: none is used, so translations keep their length.',
        '# A character the target set lacks has a fixed stand-in: its base letter,',
        "# '-', '|' or '+' for box drawing, '#' for shades and blocks, else '?'.",
        '',
    ]
    rows = pairs()
    for f, t, rid in rows:
        out.append('resource "HEXA" %d {   # %s to %s' % (rid, NAMES[f], NAMES[t]))
        data = table(f, t)
        for r in range(16):
            out.append('    hex ' + ' '.join('%02X' % v for v in data[r * 16:r * 16 + 16]))
        out.append('}')
    out.append('')
    out.append('resource "HEXA" %d {   # translation map: from-set, to-set, table id' % MAP_ID)
    for f, t, rid in rows:
        out.append('    le16 %d %d %d' % (f, t, rid))
    out.append('}')
    return '\n'.join(out) + '\n'


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(os.path.dirname(here), 'xlat.rsrc')
    ap = argparse.ArgumentParser(description='Write the translation tables fragment.')
    ap.add_argument('-o', '--output', default=default)
    ap.add_argument('--check', action='store_true', help='compare with the file instead of writing it')
    args = ap.parse_args()
    text = render()
    if args.check:
        try:
            with open(args.output, encoding='ascii') as fh:
                same = fh.read() == text
        except OSError:
            same = False
        if not same:
            print('%s is not what make_xlat.py writes' % args.output, file=sys.stderr)
            return 1
        return 0
    with open(args.output + '.tmp', 'w', encoding='ascii', newline='\n') as fh:
        fh.write(text)
    os.replace(args.output + '.tmp', args.output)
    return 0


if __name__ == '__main__':
    sys.exit(main())
