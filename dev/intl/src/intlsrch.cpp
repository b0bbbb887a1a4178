// Text search without regard to letter case: a skip-table substring search
// and a wildcard matcher that runs the pattern as a small automaton with a
// double-ended work queue; and the error-exit buffers.
//
// Compiled pattern: states 1..31 {character, next, other}; the character is
// a literal, the any-one mark, or the end mark (a branch to both
// successors). An any-run mark compiles to {any-one, s+1, s+1} and the
// branch {end, s+2, s}; the state before it is sent to the branch, so the
// run may be empty. The last state {end, 0, 0} leads to 0, the accepting state.
#include <cstring>
#include <new>

#include "intlint.h"
#include "log.h"

static const char kSrc[] = "\\dev\\intl\\src\\intlsrch.cpp";

using namespace intlint;

// ---- substring search ------------------------------------------------------------

int intlSearch(const uint8_t* text, size_t length, const uint8_t* pattern, size_t* offset) {
  if (offset) *offset = 0;
  const size_t m = pattern[0];
  if (m == 0 || m > length) return 0;
  const uint8_t* map = caseMap();
  uint8_t pat[256];
  size_t skip[256];
  for (size_t& s : skip) s = m;
  for (size_t i = 0; i < m; ++i) {
    pat[i] = map[pattern[1 + i]];
    skip[pat[i]] = m - 1 - i;
  }
  size_t e = m - 1;  // window end
  while (e < length) {
    size_t k = 0;
    while (k < m && map[text[e - k]] == pat[m - 1 - k]) ++k;
    if (k == m) {
      if (offset) *offset = e + 1 - m;
      return 1;
    }
    size_t p = e - k;
    size_t s = skip[map[text[p]]];
    e = p + (s > k + 1 ? s : k + 1);
  }
  return 0;
}

int intlSearchP(const uint8_t* text, const uint8_t* pattern) {
  size_t offset = 0;
  return intlSearch(text + 1, text[0], pattern, &offset);
}

// ---- wildcard patterns --------------------------------------------------------------

namespace {

struct Marks {
  bool loaded = false;
  uint8_t anyRun = '*';
  uint8_t anyOne = '?';
  uint8_t end = 0;
};
Marks gMarks;

constexpr int kStateLimit = 32;
constexpr uint8_t kStepMarker = 255;
constexpr size_t kRing = 255;

struct State {
  uint8_t ch;
  uint8_t next;
  uint8_t other;
};

struct Automaton {
  State states[kStateLimit]{};
  int start = 0;
};

StatusCode loadMarks() {
  if (gMarks.loaded) return 0;
  std::vector<uint8_t> data;
  if (StatusCode st = loadResource("HEXA", 1541, &data)) return logErrorAt(kSrc, __LINE__)(st, "HEXA 1541");
  if (data.size() < 7) return logErrorAt(kSrc, __LINE__)(kIntlBadResource, "HEXA 1541");
  gMarks.anyRun = data[1];
  gMarks.anyOne = data[4];
  gMarks.end = data[5];
  gMarks.loaded = data[0] != 0;
  return 0;
}

StatusCode compile(const uint8_t* pattern, Automaton* a) {
  uint8_t pat[256];
  size_t cap = kPStrMax;
  intlMapCase(pattern + 1, pattern[0], pat, &cap);
  size_t n = 0;
  while (n < cap && pat[n] != 0) ++n;  // the pattern text ends at its NUL
  int next = 1;
  bool first = true;
  auto put = [a](int s, uint8_t ch, int n1, int n2) -> bool {
    if (s >= kStateLimit || n1 >= kStateLimit || n2 >= kStateLimit) return false;
    a->states[s] = {ch, static_cast<uint8_t>(n1), static_cast<uint8_t>(n2)};
    return true;
  };
  for (size_t i = 0; i < n; ++i) {
    const int s = next;
    if (pat[i] == gMarks.anyRun) {
      if (!put(s, gMarks.anyOne, s + 1, s + 1) || !put(s + 1, gMarks.end, s + 2, s)) return kIntlCut;
      if (s > 1) a->states[s - 1].next = a->states[s - 1].other = static_cast<uint8_t>(s + 1);
      if (first) a->start = s + 1;
      next = s + 2;
    } else {
      if (!put(s, pat[i], s + 1, s + 1)) return kIntlCut;
      if (first) a->start = s;
      next = s + 1;
    }
    first = false;
  }
  if (!put(next, gMarks.end, 0, 0)) return kIntlCut;
  if (first) a->start = next;
  return 0;
}

// A circular double-ended queue of state numbers.
struct Queue {
  uint8_t ring[kRing];
  size_t head = kRing / 2, count = 0;
  bool pushHead(uint8_t v) {
    if (count == kRing) return false;
    head = (head + kRing - 1) % kRing;
    ring[head] = v;
    ++count;
    return true;
  }
  bool pushTail(uint8_t v) {
    if (count == kRing) return false;
    ring[(head + count) % kRing] = v;
    ++count;
    return true;
  }
  uint8_t popHead() {
    uint8_t v = ring[head];
    head = (head + 1) % kRing;
    --count;
    return v;
  }
};

// 0 when the automaton accepts a prefix of text[i..]; 82 when not; 103 when
// the queue overflows. At the end of the text the branch states are still
// followed, so a pattern that ends with the text is accepted.
StatusCode run(const Automaton& a, const uint8_t* text, size_t length, size_t i) {
  const uint8_t* map = caseMap();
  Queue q;
  q.pushTail(kStepMarker);
  uint32_t queuedNext = 0;  // states queued behind the latest step marker
  size_t j = i;
  int state = a.start;
  for (;;) {
    if (state == 0) return 0;
    if (state == kStepMarker) {
      if (q.count == 0 || j >= length) return kStatusNotFound;
      ++j;
      if (!q.pushTail(kStepMarker)) return kIntlCut;
      queuedNext = 0;
    } else {
      const State& s = a.states[state];
      if (s.ch == gMarks.end) {
        if (s.other != s.next && !q.pushHead(s.other)) return kIntlCut;
        if (!q.pushHead(s.next)) return kIntlCut;
      } else if (j < length && (s.ch == gMarks.anyOne || s.ch == map[text[j]])) {
        if (!(queuedNext & (1u << s.next))) {
          if (!q.pushTail(s.next)) return kIntlCut;
          queuedNext |= 1u << s.next;
        }
      }
    }
    if (q.count == 0) return kStatusNotFound;
    state = q.popHead();
  }
}

}  // namespace

namespace intlint {
void resetPatterns() { gMarks = Marks{}; }
}  // namespace intlint

StatusCode intlPatternSearch(const uint8_t* text, size_t length, const uint8_t* pattern, size_t* offset) {
  if (offset) *offset = 0;
  if (StatusCode st = loadMarks()) return st;
  Automaton a;
  if (StatusCode st = compile(pattern, &a)) return logErrorAt(kSrc, __LINE__)(st, "pattern of %u bytes", pattern[0]);
  for (size_t i = 0; i <= length; ++i) {
    StatusCode st = run(a, text, length, i);
    if (st == 0) {
      if (offset) *offset = i;
      return 0;
    }
    if (st != kStatusNotFound) return logErrorAt(kSrc, __LINE__)(st, "pattern queue full");
  }
  return logErrorAt(kSrc, __LINE__)(kStatusNotFound, nullptr);
}

// ---- error exits ------------------------------------------------------------------------

struct IntlCatchBuffer {
  uint8_t bytes[18]{};
};

namespace {
struct Thrown {
  StatusCode status;
  const IntlCatchBuffer* buffer;
};
}  // namespace

StatusCode intlNewCatchBuffer(IntlCatchBuffer** buffer, int16_t* word1, int16_t* word2) {
  if (word1) *word1 = 0;
  if (word2) *word2 = 0;
  *buffer = new (std::nothrow) IntlCatchBuffer;
  return *buffer ? 0 : logErrorAt(kSrc, __LINE__)(12, "catch buffer");
}

void intlDisposeCatchBuffer(IntlCatchBuffer* buffer) { delete buffer; }

void intlThrow(StatusCode status, IntlCatchBuffer* buffer) { throw Thrown{status, buffer}; }

StatusCode intlCatch(IntlCatchBuffer* buffer, StatusCode (*work)(void* context), void* context) {
  try {
    return work(context);
  } catch (const Thrown& t) {
    if (t.buffer != buffer) throw;  // meant for an outer catch point
    return t.status;
  }
}
