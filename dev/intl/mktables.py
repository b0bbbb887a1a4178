#!/usr/bin/env python3
"""Development-time generator of the character tables in res/intl.rsrc and of
the keyboard-layer tables in platform/win/src/winkbd.cpp.

    python3 dev/intl/mktables.py rsrc   # CHAR 1536 and the translation tables
    python3 dev/intl/mktables.py kbd    # C++ arrays of the keyboard layer

A character the target set lacks gets one fixed stand-in (best fit): its base
letter when it has one, a plain ASCII look-alike for quotes, dashes and box
drawing, else '?'. The output is pasted into the sources by hand; the tests
check the tables against Python's codecs, not against this script.
"""
import sys
import unicodedata

SETS = {850: 'cp850', 437: 'cp437', 1252: 'cp1252', 8859: 'latin-1'}
LOOKALIKE = {
    '\u201a': ',', '\u201e': '"', '\u2026': '.', '\u2020': '+', '\u2021': '+',
    '\u02c6': '^', '\u2030': '%', '\u2039': '<', '\u203a': '>', '\u2018': "'",
    '\u2019': "'", '\u201c': '"', '\u201d': '"', '\u2022': '\u00b7', '\u2013': '-',
    '\u2014': '-', '\u02dc': '~', '\u2122': 'T', '\u0152': 'O', '\u0153': 'o',
    '\u20ac': '\u00a4', '\u2017': '_', '\u00a0': ' ',
}


def decode(b, cs):
    try:
        return bytes([b]).decode(SETS[cs])
    except UnicodeDecodeError:
        return None


def encode(u, cs):
    try:
        e = u.encode(SETS[cs])
        return e[0] if len(e) == 1 else None
    except UnicodeEncodeError:
        return None


def bestfit(u, cs):
    if u is None:
        return ord('?')
    e = encode(u, cs)
    if e is not None:
        return e
    for cand in (LOOKALIKE.get(u), unicodedata.normalize('NFKD', u)[:1]):
        if cand:
            e = encode(cand, cs)
            if e is not None and e >= 32:
                return e
    name = unicodedata.name(u, '')
    if name.startswith('BOX DRAWINGS'):
        parts = name.split()
        if 'HORIZONTAL' in parts and 'VERTICAL' not in parts and 'UP' not in parts and 'DOWN' not in parts:
            return ord('-')
        if 'VERTICAL' in parts and 'HORIZONTAL' not in parts and 'LEFT' not in parts and 'RIGHT' not in parts:
            return ord('|')
        return ord('+')
    if 'SHADE' in name or 'BLOCK' in name or 'SQUARE' in name:
        return ord('#')
    return ord('?')


def table(src, dst):
    t = [0] * 256
    for b in range(256):
        if b < 14:
            continue  # below 14 the translator copies the byte; the slots hold expansions
        if b < 32 or b == 127:
            t[b] = b
            continue
        t[b] = bestfit(decode(b, src), dst)
    return t


def hexrows(t):
    return '\n'.join('    hex ' + ' '.join('%02X' % x for x in t[i:i + 16]) for i in range(0, 256, 16))


BASE = {'Æ': 'A', 'æ': 'A', 'Ø': 'O', 'ø': 'O', 'Ð': 'D', 'ð': 'D', 'Þ': 'T', 'þ': 'T',
        'ß': 'S', 'ı': 'I', 'ª': 'A', 'º': 'O', 'µ': 'M', 'ƒ': 'F'}


def chartable():
    chars = [decode(b, 850) for b in range(256)]
    case = list(range(256))
    cls = [0] * 256
    for b, u in enumerate(chars):
        up = u.upper()
        if len(up) == 1 and up != u:
            e = encode(up, 850)
            if e is not None:
                case[b] = e
        if u in ' \t\r\n\f\v' or b == 0xFF:
            kind = 0
        elif u.isalpha():
            kind = 1
        elif '0' <= u <= '9':
            kind = 2
        else:
            kind = 3
        bits = kind
        if b >= 32 and b != 127 and b != 0xFF:
            bits |= 0x04
        if u.isupper():
            bits |= 0x40
        cls[b] = bits
    fold = case[:]
    # Weights: controls, then blanks and symbols in byte order, digits, letters by
    # base letter (upper case w, lower case w + 1).
    weight = [0] * 256
    w = 0
    for b in range(256):
        if cls[b] & 3 in (0, 3):
            weight[b] = w
            w += 1
    for b in range(256):
        if cls[b] & 3 == 2:
            weight[b] = w
            w += 1
    for letter in 'ABCDEFGHIJKLMNOPQRSTUVWXYZ':
        for b in range(256):
            u = chars[b]
            if cls[b] & 3 != 1:
                continue
            base = BASE.get(u) or unicodedata.normalize('NFKD', u)[:1].upper()
            if base == letter:
                weight[b] = w + (0 if u.isupper() else 1)
        w += 2
    assert w <= 256, w
    return case, weight, cls, fold


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else 'rsrc'
    if what == 'rsrc':
        case, weight, cls, fold = chartable()
        print('resource "CHAR" 1536 {')
        print('    u16 0')
        for name, t in (('case map', case), ('sort weights', weight), ('class bits', cls), ('fold map', fold)):
            print('    # ' + name)
            print(hexrows(t))
        print('}')
        ids = 1601
        rows = []
        for src, dst in ((850, 8859), (8859, 850), (850, 1252), (1252, 850), (437, 8859), (8859, 437),
                         (437, 1252), (1252, 437), (850, 437), (437, 850)):
            print('resource "HEXA" %d {   # %d to %d' % (ids, src, dst))
            print(hexrows(table(src, dst)))
            print('}')
            rows.append((src, dst, ids))
            ids += 1
        print('resource "HEXA" 1600 {   # translation map: from-set, to-set, table id')
        for r in rows:
            print('    le16 %d %d %d' % r)
        print('}')
    else:
        for src, dst, name in ((1252, 850, 'kAnsiTo850'), (850, 1252, 'k850ToAnsi'),
                               (1252, 437, 'kAnsiTo437'), (437, 1252, 'k437ToAnsi')):
            t = table(src, dst)
            for b in range(14):
                t[b] = b
            print('const uint8_t %s[256] = {' % name)
            for i in range(0, 256, 16):
                print('    ' + ', '.join('0x%02X' % x for x in t[i:i + 16]) + ',')
            print('};')


if __name__ == '__main__':
    main()
