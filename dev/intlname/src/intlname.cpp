// Splitting a personal name into its parts.
#include "intlname.h"

#include <cstring>
#include <string>

#include "intl.h"
#include "log.h"
#include "rsc.h"

namespace {
// Splits a name held as a PStr by marking its words first and copying them last. The first split
// loads the rule list through gSource into gRules, where it stays until the source is set again.
// The text is then cut into words that refer to it by offset, rule phrases mark suffixes and
// particles, and the last name is found by walking back from the final word or the one before the
// separator. The output fields are filled only after the last step that can fail, so a failed
// split leaves them empty.
const char kSrc[] = "\\dev\\intlname\\src\\intlname.cpp";

struct Rule {
  uint8_t flags;
  std::string word;
};
using Phrase = std::vector<Rule>;

// A separator or abbreviation of 0 switches that mark off, and a longest of 0 keeps the phrases
// from being tried at all, since a stored word has at least one byte.
struct Rules {
  bool loaded = false;
  uint8_t separator = 0, abbreviation = 0, longest = 0;
  std::vector<Phrase> phrases;
};

struct Word {
  size_t start = 0, length = 0;
  bool separatorFollows = false, suffix = false, particle = false, lastName = false;
};

StatusCode defaultSource(std::vector<uint8_t>* block) { return rscCopyResource("STR#", 1541, block); }
IntlNameRulesFn gSource = defaultSource;
Rules gRules;

// Builds the list in a local and stores it only at the end, so a failing source leaves nothing
// kept and the next split asks again.
StatusCode loadRules() {
  if (gRules.loaded) return 0;
  std::vector<uint8_t> block;
  StatusCode st = gSource(&block);
  if (st) return logErrorAt(kSrc, __LINE__)(st, "name rules");
  Rules r;
  size_t count = block.size() >= 2 ? static_cast<size_t>(block[0] << 8 | block[1]) : 0;
  size_t at = 2;
  Phrase open;
  for (size_t i = 0; i < count && at < block.size(); ++i) {
    size_t n = block[at];
    if (at + 1 + n > block.size()) break;  // a damaged list ends here
    const uint8_t* e = &block[at + 1];
    at += 1 + n;
    if (i == 0) {
      if (n >= 1) r.separator = e[0];
      if (n >= 2) r.abbreviation = e[1];
      if (n >= 3) r.longest = e[2];
      continue;
    }
    if (n < 2) continue;
    open.push_back({e[0], std::string(reinterpret_cast<const char*>(e + 1), n - 1)});
    if (!(e[0] & 0x40)) {
      r.phrases.push_back(open);
      open.clear();
    }
  }
  if (!open.empty()) r.phrases.push_back(open);  // a phrase left open at the end of the list
  r.loaded = true;
  gRules = r;
  return 0;
}

// The case of the word's first character picks the flag that must be set, so "van" with flags 0x81
// does not match "Van". The first characters are compared by intlCompareN, the remaining bytes
// exactly.
bool entryMatches(const Rule& rule, const uint8_t* text, const Word& w) {
  if (rule.word.size() != w.length || w.length == 0) return false;
  const uint8_t* p = text + w.start;
  bool upper = intlIsUpper(p);
  if (!(rule.flags & (upper ? 0x02 : 0x01))) return false;
  const uint8_t* r = reinterpret_cast<const uint8_t*>(rule.word.data());
  if (intlCompareN(p, r, 1, 1, nullptr) != 0) return false;
  return std::memcmp(p + 1, r + 1, w.length - 1) == 0;
}

void appendWord(uint8_t* field, const uint8_t* text, const Word& w) {
  uint8_t blank = intlBlankChar();
  if (field[0]) pstrAppendBytesMax(field, &blank, 1, kPStrMax);
  pstrAppendBytesMax(field, text + w.start, w.length, kPStrMax);
}

}  // namespace

void intlSetNameRulesSource(IntlNameRulesFn fn) {
  gSource = fn ? fn : defaultSource;
  gRules = Rules{};
}

StatusCode intlSplitPersonalName(const uint8_t* name, uint8_t* first, uint8_t* middle, uint8_t* last,
                                 uint8_t* suffix) {
  // Emptied before the argument check, so even a call refused with 22 leaves no old text in the
  // outputs it did pass.
  for (uint8_t* f : {first, middle, last, suffix})
    if (f) f[0] = 0;
  if (!name || !first || !middle || !last || !suffix) return 22;
  if (StatusCode st = loadRules()) return st;
  const Rules& rules = gRules;
  const uint8_t* text = name + 1;
  size_t length = name[0];

  // 1. Words.
  std::vector<Word> words;
  bool separatorSeen = false;
  Word cur;
  cur.start = 0;
  auto endWord = [&](size_t next) -> StatusCode {
    if (cur.length) {
      if (words.size() >= static_cast<size_t>(kIntlNameMaxWords))
        return logErrorAt(kSrc, __LINE__)(kIntlNameTooManyWords, nullptr);
      words.push_back(cur);
    }
    cur = Word{};
    cur.start = next;
    return 0;
  };
  // Runs one step past the text with a blank standing in, which ends the last word without reading
  // beyond the name.
  for (size_t i = 0; i <= length; ++i) {
    uint8_t c = i < length ? text[i] : ' ';
    if (i == length || intlIsSpace(&c)) {
      if (StatusCode st = endWord(i + 1)) return st;
    } else if (rules.separator && c == rules.separator) {
      if (separatorSeen) return logErrorAt(kSrc, __LINE__)(kIntlNameCannotSplit, "two separators");
      separatorSeen = true;
      if (cur.length) {
        cur.separatorFollows = true;
      } else if (!words.empty()) {
        // In "Berg , Anna" the blank has already ended the word, so the mark goes to the last one
        // stored.
        words.back().separatorFollows = true;
      }
      if (StatusCode st = endWord(i + 1)) return st;
    } else if (rules.abbreviation && c == rules.abbreviation) {
      ++cur.length;
      if (StatusCode st = endWord(i + 1)) return st;
    } else {
      ++cur.length;
    }
  }
  if (words.empty()) return logErrorAt(kSrc, __LINE__)(kIntlNameEmpty, nullptr);
  size_t p = words.size() - 1;
  bool separatorUsed = false;
  for (size_t k = 0; k < words.size(); ++k) {
    if (words[k].separatorFollows) {
      p = k;
      separatorUsed = true;
      break;
    }
  }

  // 2. Rules: the longest matching phrase at each position marks its words.
  for (size_t s = 0; s < words.size();) {
    size_t step = 1;
    if (words[s].length <= rules.longest) {
      const Phrase* best = nullptr;
      for (const Phrase& ph : rules.phrases) {
        if (s + ph.size() > words.size()) continue;
        bool all = true;
        for (size_t j = 0; j < ph.size() && all; ++j) all = entryMatches(ph[j], text, words[s + j]);
        if (all && (!best || ph.size() > best->size())) best = &ph;
      }
      if (best) {
        // The last entry's flags decide for the whole phrase; 0x80 on an earlier word has no
        // effect.
        bool particle = (best->back().flags & 0x80) != 0;
        for (size_t j = 0; j < best->size(); ++j) (particle ? words[s + j].particle : words[s + j].suffix) = true;
        step = best->size();
      }
    }
    s += step;
  }

  // 3. The last name: its core and the particles before it.
  size_t k = p + 1;
  while (k > 0 && words[k - 1].suffix) --k;
  if (k == 0) return logErrorAt(kSrc, __LINE__)(kIntlNameCannotSplit, "only suffixes");
  size_t core = k - 1;
  // The core loses its particle mark so that step 4 cannot take it as the first name.
  words[core].particle = false;
  words[core].lastName = true;
  for (size_t j = core; j > 0; --j) {
    Word& w = words[j - 1];
    if (w.particle) {
      w.lastName = true;
      continue;
    }
    if (separatorUsed) return logErrorAt(kSrc, __LINE__)(kIntlNameCannotSplit, "words before the last name");
    break;
  }

  // 4. Nothing left for the first name: the first particle becomes it.
  bool remaining = false;
  for (const Word& w : words) remaining = remaining || (!w.suffix && !w.lastName);
  if (!remaining) {
    // "van Berg" becomes first name "van" and last name "Berg"; "Berg" alone has no particle and
    // keeps an empty first name.
    for (Word& w : words) {
      if (w.particle) {
        w.particle = false;
        w.lastName = false;
        break;
      }
    }
  }

  // 5. Fields in word order.
  bool firstTaken = false;
  for (const Word& w : words) {
    if (w.suffix) appendWord(suffix, text, w);
    else if (w.lastName) appendWord(last, text, w);
    else if (!firstTaken) {
      appendWord(first, text, w);
      firstTaken = true;
    } else {
      appendWord(middle, text, w);
    }
  }
  return 0;
}
