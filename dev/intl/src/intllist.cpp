// Word lists: text split at a separator into a list of PStr elements, and a
// list joined back into separated text.
#include <cstring>

#include "intlint.h"
#include "log.h"
#include "lst.h"

// Turns separated text into squeezed, length-prefixed words and builds text again from words with
// the separator between them. The list-splitting calls copy the handle's bytes, pass them to
// intlSplitWords and insert the words it finds; intlJoinListSep goes the other way, reading the
// elements by the list's type before intlJoinWords builds the text. Both directions get the
// separator from separatorBytes, where a null or empty one means intlListSeparator(). kIntlCut can
// arrive together with a usable result, so a caller has to look at the output as well as the
// status.
static const char kSrc[] = "\\dev\\intl\\src\\intllist.cpp";

using namespace intlint;

namespace {

void separatorBytes(const uint8_t* separator, uint8_t* first, uint8_t* second, bool* wide) {
  if (separator && separator[0] >= 1) {
    *first = separator[1];
    *second = separator[0] >= 2 ? separator[2] : 0;
  } else {
    *first = intlListSeparator();
    *second = 0;
  }
  *wide = separator && separator[0] >= 2;
}

// The word must not exceed 255 bytes, or the buffer and its length byte would overflow;
// intlSplitWords keeps to that. The stored word includes its length byte. One that is empty after
// squeezing is dropped, so "a,,b" yields two words.
void finishWord(std::vector<uint8_t>& word, std::vector<std::vector<uint8_t>>* words) {
  uint8_t p[256];
  p[0] = static_cast<uint8_t>(word.size());
  if (!word.empty()) std::memcpy(p + 1, word.data(), word.size());
  intlSqueezeSpacesP(p, p);
  if (p[0]) words->emplace_back(p, p + 1 + p[0]);
  word.clear();
}

}  // namespace

StatusCode intlSplitWords(const uint8_t* text, size_t length, const uint8_t* separator,
                          std::vector<std::vector<uint8_t>>* words) {
  uint8_t first, second;
  bool wide;
  separatorBytes(separator, &first, &second, &wide);
  StatusCode result = 0;
  std::vector<uint8_t> word;
  size_t i = 0;
  while (i < length) {
    uint8_t c = text[i];
    // The second separator byte counts only when the first is a lead byte. With ", " the text is
    // split at the comma, and the blank becomes the start of the next word, where squeezing
    // removes it.
    if (c == first) {
      if (!intlIsLeadByte(c)) {
        finishWord(word, words);
        ++i;
        continue;
      }
      if (wide && i + 1 < length && text[i + 1] == second) {
        finishWord(word, words);
        i += 2;
        continue;
      }
    }
    // A double-byte character is taken whole, so its second byte is not mistaken for a separator
    // and a cut does not leave half a pair.
    size_t take = (intlIsLeadByte(c) && i + 1 < length) ? 2 : 1;
    if (word.size() + take <= kPStrMax) {
      word.insert(word.end(), text + i, text + i + take);
    } else {
      result = kIntlCut;  // the word is cut at 255 bytes; splitting goes on
    }
    i += take;
  }
  // The last word has no separator behind it to finish it.
  finishWord(word, words);
  return result;
}

StatusCode intlSplitIntoSep(MemHandle text, ListHandle list, const uint8_t* separator) {
  if (StatusCode st = lstClear(list)) return st;
  std::vector<uint8_t> bytes;
  // The list is already cleared here, so a null handle gives an empty list and status 0.
  if (text) {
    uint8_t* p = memLockHandle(text);
    int32_t size = memGetHandleSizeLong(text);
    if (!p) return logErrorAt(kSrc, __LINE__)(memError(), nullptr);
    if (size > 0) bytes.assign(p, p + size);
    memUnlockHandle(text);
  }
  std::vector<std::vector<uint8_t>> words;
  StatusCode result = intlSplitWords(bytes.data(), bytes.size(), separator, &words);
  for (const std::vector<uint8_t>& w : words)
    if (StatusCode st = lstInsertPStr(list, -1, w.data())) return st;
  return result;
}

StatusCode intlSplitInto(MemHandle text, ListHandle list) { return intlSplitIntoSep(text, list, nullptr); }

StatusCode intlSplitListSep(MemHandle text, ListHandle* list, const uint8_t* separator) {
  *list = nullptr;
  ListHandle made = nullptr;
  if (StatusCode st = lstCreate(4, kLstVariable, 0, &made)) return st;
  StatusCode st = intlSplitIntoSep(text, made, separator);
  // A cut word still leaves a filled list, so kIntlCut is returned along with it. After another
  // failure the list is freed and *list stays null.
  if (st != 0 && st != kIntlCut) {
    memDisposeHandle(made);
    return st;
  }
  *list = made;
  return st;
}

StatusCode intlSplitList(MemHandle text, ListHandle* list) { return intlSplitListSep(text, list, nullptr); }

// The words carry no length byte here, unlike those from intlSplitWords. Joining stops before the
// first word that does not fit together with its separator: "ab" and "cd" with a maximum of 4 need
// 5 bytes, so out holds "ab" and the result is kIntlCut.
StatusCode intlJoinWords(const std::vector<std::vector<uint8_t>>& words, size_t maximum, const uint8_t* separator,
                         std::vector<uint8_t>* out) {
  uint8_t first, second;
  bool wide;
  separatorBytes(separator, &first, &second, &wide);
  out->clear();
  for (size_t k = 0; k < words.size(); ++k) {
    size_t add = words[k].size() + (k ? (wide ? 2 : 1) : 0);
    if (out->size() + add > maximum) return kIntlCut;
    if (k) {
      out->push_back(first);
      if (wide) out->push_back(second);
    }
    out->insert(out->end(), words[k].begin(), words[k].end());
  }
  return 0;
}

namespace {
// Converts elements of other list types to a PStr; while it is null, such lists fail with
// kLstBadType.
IntlElementTextFn gElementText = nullptr;
}  // namespace

void intlSetElementText(IntlElementTextFn fn) { gElementText = fn; }

StatusCode intlJoinListSep(ListHandle list, MemHandle* out, size_t maximum, const uint8_t* separator) {
  *out = nullptr;
  int16_t type = 0, size = 0;
  uint16_t count = 0;
  if (StatusCode st = lstInfo(list, &type, &size, &count)) return st;
  std::vector<std::vector<uint8_t>> words;
  for (uint16_t k = 0; k < count; ++k) {
    uint8_t element[258];
    uint16_t full = 0;
    if (StatusCode st = lstGetEx(list, k, element, sizeof element, &full)) return st;
    // Here kIntlCut comes with *out null; when intlJoinWords reaches the maximum, the shortened
    // text is still handed over.
    if (full > sizeof element) return logErrorAt(kSrc, __LINE__)(kIntlCut, "list element of %u bytes", full);
    // Text elements (types 4, 8, 9) hold a PStr; raw elements are their bytes.
    if (type == 4 || type == 8 || type == 9) {
      size_t n = full ? element[0] : 0;
      // The length byte is held to the bytes really stored: an element of 5 bytes that claims 9
      // gives 4.
      if (n + 1 > full) n = full ? full - 1u : 0;
      words.emplace_back(element + 1, element + 1 + n);
    } else if (type == kLstRawType) {
      words.emplace_back(element, element + full);
    } else if (gElementText) {
      uint8_t text[256];
      if (StatusCode st = gElementText(type, element, full, text)) return st;
      words.emplace_back(text + 1, text + 1 + text[0]);
    } else {
      return logErrorAt(kSrc, __LINE__)(kLstBadType, "list of type %d as text", type);
    }
  }
  std::vector<uint8_t> text;
  StatusCode result = intlJoinWords(words, maximum, separator, &text);
  // The size is passed on as int16_t, so it is checked before the cast.
  if (text.size() > static_cast<size_t>(kMemMaxHandleSize)) return logErrorAt(kSrc, __LINE__)(kIntlCut, nullptr);
  MemHandle h = nullptr;
  if (StatusCode st = memPtrToHand(text.data(), &h, static_cast<int16_t>(text.size()))) return st;
  *out = h;
  return result;
}

StatusCode intlJoinList(ListHandle list, MemHandle* out, size_t maximum) {
  return intlJoinListSep(list, out, maximum, nullptr);
}
