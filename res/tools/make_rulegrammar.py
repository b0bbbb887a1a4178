#!/usr/bin/env python3
"""Builds the rule language's parser tables from res/rulegrammar.txt.

Python 3, standard library only:

    python3 res/tools/make_rulegrammar.py           # writes the outputs
    python3 res/tools/make_rulegrammar.py --check   # fails when they are stale

Outputs:
- res/rulegram.rsrc: "HEXA" 256 (the LALR(1) tables), "HEXA" 270 (empty),
  "STR#" 258 (the keyword list), "HEXA" 257 (the lister's opcode descriptors
  and keywords, layout before lister_table);
- dev/rule/src/rulgram.h: the action numbers the parser switches on, the
  keyword token codes and the numbers of the lister's context forms.

A grammar with a conflict is refused, and so is one where a reduction that
runs an action could have to wait for a token whose reading writes code (a
literal, a call frame, a comment): the action's code would land after it.

HEXA 256 layout, 16-bit words in machine (little-endian) order:
  word 0       n, the position of the seven sub-table offsets
  words 1-6    thresholds: D (states below it have reductions), S (states
               below it have shift lists; S and up are immediate reductions),
               B (an immediate state s reduces by rule s - B), the last rule
               with an action, the rule count, the offset of the action table
  words n..n+6 offsets of the seven sub-tables, in words from word n
  action table one pair {action, argument} per rule, at word n + its offset
Sub-tables: 1 default reductions (rule, or ~x: a lookahead list at x in 2);
2 lookahead lists {token, rule}, a negative token ending the list with the
default rule; 3 shift lists (tokens descending going up from the start, a
negative word after the last, the complemented targets going down from the
word before the start); 4 shift-list starts per state below S; 5 goto lists
(the complemented default target at the start, from-states descending going
up and ended by a negative word, complemented targets going down); 6
goto-list starts per rule; 7 rule lengths.
"""
import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
GRAMMAR = os.path.join(ROOT, 'res', 'rulegrammar.txt')
OUT_RSRC = os.path.join(ROOT, 'res', 'rulegram.rsrc')
OUT_HEADER = os.path.join(ROOT, 'dev', 'rule', 'src', 'rulgram.h')
KEYWORD_BASE = 269
END = '$end'


class GrammarError(Exception):
    pass


def parse(text):
    keywords, tokens, effects, start = [], {}, set(), None
    rules = []  # (lhs, [symbols], action, arg)
    body = []
    for line in text.splitlines():
        line = line.split('#', 1)[0].strip() if not line.strip().startswith("'#") else line.strip()
        if not line:
            continue
        if line.startswith('%keywords'):
            keywords += line.split()[1:]
        elif line.startswith('%token'):
            parts = line.split()[1:]
            for name, code in zip(parts[::2], parts[1::2]):
                tokens[name] = int(code)
        elif line.startswith('%effect'):
            effects |= set(line.split()[1:])
        elif line.startswith('%start'):
            start = line.split()[1]
        else:
            body.append(line)
    src = ' '.join(body)
    for stmt in src.split(' ;'):
        stmt = stmt.strip()
        if not stmt:
            continue
        if ':' not in stmt:
            raise GrammarError('rule without ":": ' + stmt)
        lhs, rhs = stmt.split(' :', 1) if ' :' in stmt else stmt.split(':', 1)
        lhs = lhs.strip()
        for alt in rhs.split(' |'):
            syms, action, arg = [], None, 0
            for w in re.findall(r"'[^']*'|@\w+(?:\([\d,]+\))?|\S+", alt):
                if w.startswith('@'):
                    m = re.match(r'@(\w+)(?:\(([\d,]+)\))?', w)
                    action = m.group(1)
                    # @a(x,y): the opcode x with y in the high byte (a level).
                    args = [int(x) for x in (m.group(2) or '0').split(',')]
                    arg = args[0] | (args[1] << 8 if len(args) > 1 else 0)
                else:
                    syms.append(w)
            rules.append((lhs, syms, action, arg))
    if start is None:
        raise GrammarError('no %start')
    kwcode = {w: KEYWORD_BASE + i + 1 for i, w in enumerate(keywords)}
    nonterms = []
    for lhs, _, _, _ in rules:
        if lhs not in nonterms:
            nonterms.append(lhs)

    def term_code(sym):
        if sym.startswith("'"):
            word = sym[1:-1]
            if word in kwcode:
                return kwcode[word]
            if len(word) == 1:
                return ord(word)
            raise GrammarError('unknown keyword ' + sym)
        if sym in tokens:
            return tokens[sym]
        raise GrammarError('unknown symbol ' + sym)

    norm = [('$accept', [start, END], None, 0)]
    for lhs, syms, action, arg in rules:
        out = []
        for s in syms:
            if s in nonterms:
                out.append(s)
            else:
                out.append(term_code(s))
        norm.append((lhs, out, action, arg))
    effect_codes = {tokens[e] for e in effects}
    return keywords, norm, nonterms, effect_codes, tokens


def build(rules, nonterms):
    nts = set(nonterms) | {'$accept'}
    by_lhs = {}
    for i, (lhs, rhs, _, _) in enumerate(rules):
        by_lhs.setdefault(lhs, []).append(i)
    terms = sorted({s for _, rhs, _, _ in rules for s in rhs if s not in nts and s != END} | {0})

    def code(s):
        return 0 if s == END else s
    rules = [(l, [code(s) if s not in nts else s for s in r], a, g) for l, r, a, g in rules]

    nullable = set()
    changed = True
    while changed:
        changed = False
        for lhs, rhs, _, _ in rules:
            if lhs not in nullable and all(s in nullable for s in rhs):
                nullable.add(lhs)
                changed = True
    first = {n: set() for n in nts}
    changed = True
    while changed:
        changed = False
        for lhs, rhs, _, _ in rules:
            for s in rhs:
                add = first[s] if s in nts else {s}
                if not add <= first[lhs]:
                    first[lhs] |= add
                    changed = True
                if s not in nullable:
                    break

    def first_seq(seq, la):
        out = set()
        for s in seq:
            if s in nts:
                out |= first[s]
                if s not in nullable:
                    return out
            else:
                out.add(s)
                return out
        out.add(la)
        return out

    def closure0(items):
        out = set(items)
        todo = list(items)
        while todo:
            r, d = todo.pop()
            rhs = rules[r][1]
            if d < len(rhs) and rhs[d] in nts:
                for r2 in by_lhs[rhs[d]]:
                    if (r2, 0) not in out:
                        out.add((r2, 0))
                        todo.append((r2, 0))
        return out

    def symbols_after(items):
        syms = []
        for r, d in sorted(items):
            rhs = rules[r][1]
            if d < len(rhs) and rhs[d] not in syms:
                syms.append(rhs[d])
        return syms

    kernels = [frozenset({(0, 0)})]
    index = {kernels[0]: 0}
    gotos = {}
    access = [None]
    i = 0
    while i < len(kernels):
        cl = closure0(kernels[i])
        for x in symbols_after(cl):
            k = frozenset((r, d + 1) for r, d in cl if d < len(rules[r][1]) and rules[r][1][d] == x)
            if k not in index:
                index[k] = len(kernels)
                kernels.append(k)
                access.append(x)
            gotos[(i, x)] = index[k]
        i += 1

    def closure1(items):
        out = set(items)
        todo = list(items)
        while todo:
            r, d, la = todo.pop()
            rhs = rules[r][1]
            if d < len(rhs) and rhs[d] in nts:
                for b in first_seq(rhs[d + 1:], la):
                    for r2 in by_lhs[rhs[d]]:
                        it = (r2, 0, b)
                        if it not in out:
                            out.add(it)
                            todo.append(it)
        return out

    HASH = -99
    la = {(s, it): set() for s, k in enumerate(kernels) for it in k}
    la[(0, (0, 0))].add(0)
    prop = {}
    for s, k in enumerate(kernels):
        for it in k:
            for r, d, b in closure1({(it[0], it[1], HASH)}):
                rhs = rules[r][1]
                if d < len(rhs):
                    t = gotos[(s, rhs[d])]
                    target = (t, (r, d + 1))
                    if b == HASH:
                        prop.setdefault((s, it), set()).add(target)
                    else:
                        la[target].add(b)
    changed = True
    while changed:
        changed = False
        for src, targets in prop.items():
            for t in targets:
                if not la[src] <= la[t]:
                    la[t] |= la[src]
                    changed = True

    states = []
    for s, k in enumerate(kernels):
        items = set()
        for it in k:
            for b in la[(s, it)]:
                items.add((it[0], it[1], b))
        cl = closure1(items)
        shifts, reduces = {}, {}
        for r, d, b in cl:
            rhs = rules[r][1]
            if d < len(rhs):
                if rhs[d] not in nts:
                    shifts[rhs[d]] = gotos[(s, rhs[d])]
            else:
                reduces.setdefault(b, set()).add(r)
        for b, rs in reduces.items():
            if len(rs) > 1:
                raise GrammarError('reduce/reduce conflict in state %d on %s: rules %s' % (s, b, sorted(rs)))
            if b in shifts:
                raise GrammarError('shift/reduce conflict in state %d on %s: rule %s' % (s, b, sorted(rs)))
        nt_gotos = {x: gotos[(s, x)] for x in symbols_after(closure0(k)) if x in nts}
        states.append({'shifts': shifts, 'reduces': {b: next(iter(rs)) for b, rs in reduces.items()},
                       'gotos': nt_gotos, 'access': access[s]})
    return rules, states, nts


def check_effects(rules, states, effects):
    for s, st in enumerate(states):
        immediate = not st['shifts'] and not st['gotos'] and len(set(st['reduces'].values())) == 1
        reached_by_shift = st['access'] is not None and not isinstance(st['access'], str)
        if immediate and reached_by_shift:
            continue
        for b, r in st['reduces'].items():
            if rules[r][2] and b in effects:
                raise GrammarError('state %d: the action of rule %d (%s) may wait for token %d, whose '
                                   'reading writes code first' % (s, r, rules[r][0], b))


def layout(rules, states, nonterms):
    n_rules = len(rules)
    # A state whose every item is complete with one rule reduces without a
    # token: it needs no number of its own (no shifts, no gotos).
    immediate = [not st['shifts'] and not st['gotos'] and len(set(st['reduces'].values())) == 1 and s != 0
                 for s, st in enumerate(states)]
    with_red = [s for s, st in enumerate(states) if not immediate[s] and st['reduces']]
    shift_only = [s for s, st in enumerate(states) if not immediate[s] and not st['reduces']]
    if 0 in shift_only:
        shift_only.remove(0)
        with_red.insert(0, 0)  # state 0 first: it starts the parse
        states[0]['reduces'] = states[0]['reduces']
    order = with_red + shift_only
    if order[0] != 0:
        order.remove(0)
        order.insert(0, 0)
    D = len(with_red)
    S = len(order)
    B = S
    number = {old: new for new, old in enumerate(order)}

    def target(old):
        if immediate[old]:
            return B + next(iter(states[old]['reduces'].values()))
        return number[old]

    # 1 and 2: default reductions and lookahead lists.
    t1, t2 = [], []
    for old in order[:D]:
        red = states[old]['reduces']
        rules_used = {}
        for b, r in red.items():
            rules_used[r] = rules_used.get(r, 0) + 1
        if len(rules_used) <= 1:
            t1.append(next(iter(rules_used)) if rules_used else 0)
            continue
        default = max(sorted(rules_used), key=lambda r: rules_used[r])
        t1.append(~len(t2))
        for b in sorted(red):
            if red[b] != default:
                t2 += [b, red[b]]
        t2 += [-1, default]
    if not t2:
        t2 = [-1, 0]
    # 3 and 4: shift lists.
    t3, t4 = [-1], []
    for old in order:
        sh = states[old]['shifts']
        if not sh:
            t4.append(0)
            continue
        toks = sorted(sh, reverse=True)
        targets = [~target(sh[t]) for t in toks]
        block = list(reversed(targets))
        start = len(t3) + len(block)
        t3 += block + toks + [-1]
        t4.append(start)
    # 5 and 6: goto lists per left-hand symbol.
    t5, starts = [], {}
    for nt in nonterms:
        pairs = {}
        for old in order:
            g = states[old]['gotos'].get(nt)
            if g is not None:
                pairs[number[old]] = target(g)
        if not pairs:
            continue
        counts = {}
        for v in pairs.values():
            counts[v] = counts.get(v, 0) + 1
        default = max(sorted(counts), key=lambda v: counts[v])
        rest = sorted((f for f in pairs if pairs[f] != default), reverse=True)
        block = list(reversed([~pairs[f] for f in rest]))
        start = len(t5) + len(block)
        t5 += block + [~default] + rest + [-1]
        starts[nt] = start
    t6 = [starts.get(lhs, 0) for lhs, _, _, _ in rules]
    t7 = [len(rhs) for _, rhs, _, _ in rules]
    return D, S, B, [t1, t2, t3, t4, t5, t6, t7]


def action_ids(rules):
    names = sorted({a for _, _, a, _ in rules if a})
    return {n: i + 1 for i, n in enumerate(names)}


def emit(keywords, rules, D, S, B, tables, actions):
    n = 8
    words = [n, D, S, B, 0, len(rules), 0, 0]
    offsets, body = [], []
    at = 7
    for t in tables:
        offsets.append(at)
        body += t
        at += len(t)
    act_offset = at
    act = []
    last_action = 0
    for i, (_, _, a, g) in enumerate(rules):
        act += [actions.get(a, 0), g]
        if a:
            last_action = i
    words[4] = last_action
    words[6] = act_offset
    allw = words + offsets + body + act
    for w in allw:
        if not -32768 <= w <= 32767:
            raise GrammarError('table word out of range: %d' % w)
    out = ['# Written by res/tools/make_rulegrammar.py from res/rulegrammar.txt: do not edit.',
           '# Parser tables of rules and scripts (layout in the tool).', 'resource "HEXA" 256 {']
    for i in range(0, len(allw), 16):
        out.append('    le16 ' + ' '.join(str(w & 0xFFFF) for w in allw[i:i + 16]))
    out.append('}')
    out.append('# The second table set stays empty: the compiler always selects 256.')
    out.append('resource "HEXA" 270 { le16 0 }')
    out.append('# Keywords of the rule language: keyword n is token 269 + n.')
    out.append('resource "STR#" 258 {')
    for i, w in enumerate(keywords):
        out.append('    %d: "%s"' % (i + 1, w))
    out.append('}')
    rsrc = '\n'.join(out) + '\n'

    h = ['// Written by res/tools/make_rulegrammar.py from res/rulegrammar.txt: do not edit.',
         '// The parser\'s action numbers (HEXA 256 carries one per rule) and the',
         '// keyword tokens.', '#pragma once', '', '#include <cstdint>', '',
         'enum RulGramAction : uint16_t {', '  kActNone = 0,']
    for name, i in sorted(actions.items(), key=lambda p: p[1]):
        h.append('  kAct%s%s = %d,' % (name[0].upper(), name[1:], i))
    h.append('};')
    h.append('')
    h.append('inline constexpr uint16_t kRulKeywordCount = %d;' % len(keywords))
    h.append('// The lister\'s context forms: descriptors after the 176 opcodes\' ones.')
    for i, f in enumerate(LISTER_FORMS):
        h.append('inline constexpr uint16_t kRulListForm%s = %d;' % (f[0].upper() + f[1:], 176 + i))
    h.append('inline constexpr uint16_t kRulListDescriptors = %d;' % (176 + len(LISTER_FORMS)))
    for i, w in enumerate(keywords):
        h.append('inline constexpr uint16_t kTok%s = %d;' % (w[0].upper() + w[1:], KEYWORD_BASE + i + 1))
    header = '\n'.join(h) + '\n'
    return rsrc, header


# The lister's table, "HEXA" 257: an 11-byte descriptor per opcode and per
# context form, then the lister's keywords. Layout:
#   word 0 (little-endian)  n: the descriptors begin at word n
#   word 1 (little-endian)  byte offset of the keyword list
#   176 x 11 bytes          the opcodes' descriptors
#   6 x 11 bytes            the forms that an opcode lists as by its context
#                           (LISTER_FORMS, numbered from 176)
#   keyword list            big-endian u16 count, then length-prefixed texts
# Descriptor: flags, values taken, 9 template bytes. Flags: 0x01 template
# bytes are keyword numbers (else characters), 0x02 the blank before a
# character is taken back, 0x04 the statement separator stands between the
# counted operands, 0x08 not listed, 0x20 the byte operand gives the operand
# count, 0x40 the 16-bit operand gives it, 0x80 the instruction ends a
# statement. Template bytes: a keyword number, 255 an operand, 120 the named
# constant's words, 254 the end (left out when the template fills all nine).
# An omitted operand (op 1) lists as nothing, and so does the text before it.
#
# Most descriptors come from the first rule that writes the opcode with @op,
# @opLevel, @unemitOp, @countMark, @constant or @logic: the rule's terminals
# become keywords (adjacent words join into one keyword), its value symbols
# operands. The statements with their own actions (control structures,
# declarations, calls, launch, remote MHS, loop exits, comments) take their
# keywords from their rules below. Keywords that steer lines keep fixed
# numbers: 28 then, 32 else, 35 end, 49 entry, 88 do, 110 repeat, 117 until.
LISTER_FIXED = {28: 'then', 32: 'else', 35: 'end', 49: 'entry', 88: 'do', 110: 'repeat', 117: 'until'}
LISTER_CONST = 120
TEMPLATED = {'op', 'opLevel', 'unemitOp', 'countMark', 'constant', 'logic'}
VALUE_TOKENS = {257, 258, 259, 260, 261, 268}
TWO_CHAR = {263: '<>', 264: '<=', 265: '>='}
F_KEYWORDS, F_NOBLANK, F_SEPARATOR, F_HIDDEN, F_COUNT8, F_COUNT16, F_STATEMENT = 1, 2, 4, 8, 0x20, 0x40, 0x80
# Context forms: op 76 heading a while loop or ending a repeat loop, the
# for-each kinds 1 to 3 (op 144 itself is kind 0), the head of a repeat loop.
LISTER_FORMS = ['while', 'until', 'forFolder', 'forList', 'forNumber', 'repeat']
# Launch option words by the option value they give, and the opcodes of it.
OPTION_OPS = {1: 105, 16: 106, 2: 157, 32: 158, 4: 155, 64: 156}


def lister_table(keywords, rules, nonterms, tokens):
    by_lhs = {}
    for lhs, syms, action, arg in rules[1:]:
        by_lhs.setdefault(lhs, []).append((syms, action, arg))

    def word(code):
        if code in TWO_CHAR:
            return TWO_CHAR[code]
        if code > KEYWORD_BASE:
            return keywords[code - KEYWORD_BASE - 1]
        return chr(code)

    def optional(nt):
        # A nonterminal of an empty alternative with @op(1) and one other of
        # leading terminals and a value: its terminals and an operand.
        alts = by_lhs.get(nt, [])
        if len(alts) != 2:
            return None
        empty = [a for a in alts if not a[0]]
        full = [a for a in alts if a[0]]
        if len(empty) != 1 or empty[0][1:] != ('op', 1) or not full:
            return None
        syms = full[0][0]
        if not syms or isinstance(syms[-1], int) and syms[-1] not in VALUE_TOKENS:
            return None
        if any(not isinstance(x, int) for x in syms[:-1]):
            return None
        return [('kw', word(x)) for x in syms[:-1]] + [('slot',)]

    def join(items):
        # Adjacent punctuation is one keyword (":" "=" lists as ":="), and so
        # are adjacent words, except the keywords that steer lines.
        merged = []
        for it in items:
            prev = merged[-1] if merged else None
            if prev and it[0] == 'kw' and prev[0] == 'kw':
                a, b = prev[1], it[1]
                punct = (not a[0].isalpha() and not b[0].isalpha() and a not in ',()' and b not in ',()')
                words = (a[0].isalpha() and b[0].isalpha() and a not in LISTER_FIXED.values()
                         and b not in LISTER_FIXED.values())
                if punct or words:
                    merged[-1] = ('kw', a + ('' if punct else ' ') + b)
                    continue
            merged.append(it)
        return merged

    def expand(syms):
        items = []
        for x in syms:
            if isinstance(x, int):
                items.append(('slot',) if x in VALUE_TOKENS else ('kw', word(x)))
                continue
            group = optional(x)
            alts = by_lhs.get(x, [])
            if group is not None:
                items += group
            elif len(alts) == 1 and any(isinstance(y, int) for y in alts[0][0]):
                items += expand(alts[0][0])
                if alts[0][1:] == ('op', 1):
                    items.append(('slot',))
            else:
                items.append(('slot',))
        return join(items)

    def terminals(syms):
        return [('kw', word(x)) for x in syms if isinstance(x, int) and x not in VALUE_TOKENS]

    def rule_of(action, arg=None, lhs=None):
        for l, syms, a, g in rules[1:]:
            if a == action and (arg is None or g == arg) and (lhs is None or l == lhs):
                return syms
        raise GrammarError('no rule with @%s' % action)

    found = {}   # op or form -> (flags, items)
    for lhs, syms, action, arg in rules[1:]:
        if action not in TEMPLATED or not syms:
            continue
        op = arg & 0xFF
        if action == 'constant':
            op = 174 if arg == 1 else 173
            items = [('kw', word(x)) for x in syms if isinstance(x, int)] + [('const',)]
        else:
            items = expand(syms)
        if op == 1 or op in found:
            continue
        found[op] = (F_KEYWORDS | (F_STATEMENT if lhs == 'stmt' else 0), items)

    slot = ('slot',)
    kw = lambda w: ('kw', w)
    # An omitted operand lists as nothing; the jumps, loop steps and loop
    # leaves are the structures' own machinery.
    found[1] = (F_KEYWORDS, [])
    for op in (73, 74, 75, 79, 140, 143, 145, 150, 151, 152):
        found[op] = (F_HIDDEN, [])
    # The program's condition part and its statement list.
    found[35] = (F_KEYWORDS, [kw('when'), slot, kw('do')])
    for op, count in ((36, F_COUNT8), (146, F_COUNT16)):
        found[op] = (F_KEYWORDS | F_SEPARATOR | count, [slot, slot])
    # if head then statements [else statements] end; while head do ... end.
    ifhead = rule_of('ifStart')
    found[76] = (F_KEYWORDS, terminals(ifhead)[:1] + [slot] + terminals(ifhead)[1:])
    for op, count in ((139, F_COUNT8), (147, F_COUNT16)):
        found[op] = (F_KEYWORDS | F_SEPARATOR | count, [slot, slot, kw('else')])
    for op, count in ((80, F_COUNT8), (148, F_COUNT16), (141, F_COUNT8), (149, F_COUNT16)):
        found[op] = (F_KEYWORDS | F_SEPARATOR | F_STATEMENT | count, [slot, slot, kw('end')])
    forms = {}
    forms['while'] = (F_KEYWORDS, [kw('while'), slot, kw('do')])
    forms['until'] = (F_KEYWORDS, [kw('until'), slot])
    forms['repeat'] = (F_KEYWORDS, [kw('repeat')])
    # repeat statements until head: the head, the statements and the until
    # part are its operands (the lister counts them).
    found[165] = (F_KEYWORDS | F_SEPARATOR | F_STATEMENT | F_COUNT16, [slot, slot])
    # The for-each heads by kind, from their rules.
    heads = [syms for l, syms, a, g in rules[1:] if l == 'forhead']
    for kind, syms in enumerate(heads):
        items = []
        for x in syms:
            if isinstance(x, int):
                items.append(slot if x in VALUE_TOKENS else kw(word(x)))
            elif x == 'step':
                items += optional(x)
            else:
                items.append(slot)
        items = join(items)
        entry = (F_KEYWORDS, items)
        if kind == 0:
            found[144] = entry
        else:
            forms[['forFolder', 'forList', 'forNumber'][kind - 1]] = entry
    found[166] = (F_KEYWORDS | F_STATEMENT, join(terminals(rule_of('leave'))))
    found[70] = (F_KEYWORDS, join(terminals(rule_of('entry'))))
    # A comment: "--" and its text, without blanks.
    found[34] = (F_NOBLANK | F_STATEMENT, [('chars', '-'), ('chars', '-')])
    # Declarations: the keyword and the names, separated by commas.
    for l, syms, a, g in rules[1:]:
        if a == 'declare' and g not in found:
            found[g] = (F_KEYWORDS | F_STATEMENT | F_COUNT8, join(terminals(syms)) + [slot])
    # Calls: the built-in's name comes from its number; an add-in call names
    # its library and function.
    found[63] = (F_KEYWORDS | F_COUNT8, [kw('('), slot, kw(')')])
    addin = rule_of('addInStart')
    found[142] = (F_KEYWORDS | F_COUNT8, [kw(word(addin[0])), slot, slot, kw('('), slot, kw(')')])
    # Launch: program, second argument, options (three in the extended layout).
    for l, syms, a, g in rules[1:]:
        if a != 'launch':
            continue
        words = join(terminals([x for x in syms if isinstance(x, int)]))
        comma = kw(',')
        short = {0: 114, 1: 115}.get(g)
        ext = {0: 153, 1: 154, 2: 168}[g]
        if short == 114:
            found.setdefault(114, (F_KEYWORDS | F_STATEMENT, words + [slot, comma, slot, slot]))
        elif short == 115:
            found.setdefault(115, (F_KEYWORDS | F_STATEMENT, words + [slot, slot]))
        found.setdefault(ext, (F_KEYWORDS | F_STATEMENT, words + [slot, comma, slot, slot, slot, slot]))
    for l, syms, a, g in rules[1:]:
        if l == 'option' and g in OPTION_OPS:
            found[OPTION_OPS[g]] = (F_KEYWORDS, terminals(syms))
    # Remote MHS: pairs "a : b" separated by commas (the lister counts them).
    found[172] = (F_KEYWORDS | F_STATEMENT | F_COUNT8, join(terminals(rule_of('mhs'))) + [slot])

    entries = [found.get(op) for op in range(176)] + [forms[f] for f in LISTER_FORMS]
    texts = []
    for e in entries:
        for it in (e[1] if e else []):
            if it[0] == 'kw' and it[1] not in texts and it[1] not in LISTER_FIXED.values():
                texts.append(it[1])
    size = max(max(LISTER_FIXED) + 1, LISTER_CONST + 1)
    table = [None] * size
    for k, w in LISTER_FIXED.items():
        table[k] = w
    table[LISTER_CONST] = ''
    free = [i for i in range(len(table)) if table[i] is None]
    for w in texts:
        if free:
            table[free.pop(0)] = w
        else:
            table.append(w)
    for i in free:
        table[i] = ''
    if len(table) >= 250:
        raise GrammarError('too many lister keywords')
    number = {w: i for i, w in enumerate(table) if w}

    lines = []
    for index, e in enumerate(entries):
        name = 'op %d' % index if index < 176 else LISTER_FORMS[index - 176]
        if e is None:
            lines.append('    u8 0 0 254 254 254 254 254 254 254 254 254')
            continue
        flags, items = e
        tpl, taken = [], 0
        for it in items:
            if it[0] == 'kw':
                tpl.append(number[it[1]])
            elif it[0] == 'chars':
                tpl.append(ord(it[1]))
            elif it[0] == 'slot':
                tpl.append(255)
                taken += 1
            else:
                tpl.append(LISTER_CONST)
        if len(tpl) < 9:
            tpl.append(254)
        if len(tpl) > 9:
            raise GrammarError('%s: its template needs %d bytes (9 at most)' % (name, len(tpl)))
        tpl += [254] * (9 - len(tpl))
        lines.append('    u8 %d %d %s   # %s' % (flags, taken, ' '.join(map(str, tpl)), name))
    offset = 4 + len(entries) * 11
    out = ['# The lister\'s opcode descriptors and keywords (layout in the tool).',
           'resource "HEXA" 257 {', '    le16 2 %d' % offset] + lines
    out.append('    u16 %d' % len(table))
    for i in range(0, len(table), 8):
        out.append('    ' + ' '.join('pstr "%s"' % w.replace('"', '\\"') for w in table[i:i + 8]))
    out.append('}')
    return '\n'.join(out) + '\n'


def generate(text):
    keywords, rules, nonterms, effects, tokens = parse(text)
    descriptors = lister_table(keywords, rules, nonterms, tokens)
    rules, states, _ = build(rules, nonterms)
    check_effects(rules, states, effects)
    D, S, B, tables = layout(rules, states, nonterms)
    rsrc, header = emit(keywords, rules, D, S, B, tables, action_ids(rules))
    return rsrc + descriptors, header


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--check', action='store_true')
    ap.add_argument('--grammar', default=GRAMMAR)
    ap.add_argument('--rsrc', default=OUT_RSRC)
    ap.add_argument('--header', default=OUT_HEADER)
    args = ap.parse_args()
    with open(args.grammar, encoding='ascii') as f:
        text = f.read()
    try:
        rsrc, header = generate(text)
    except GrammarError as e:
        print('make_rulegrammar: %s' % e, file=sys.stderr)
        return 1
    stale = []
    for path, data in ((args.rsrc, rsrc), (args.header, header)):
        old = None
        if os.path.exists(path):
            with open(path, encoding='ascii') as f:
                old = f.read()
        if args.check:
            if old != data:
                stale.append(path)
        elif old != data:
            with open(path, 'w', encoding='ascii', newline='\n') as f:
                f.write(data)
    if stale:
        print('make_rulegrammar: stale: %s (run res/tools/make_rulegrammar.py)' % ', '.join(stale),
              file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
