// Printing a message through its form: the form's items that name an
// attribute are laid out on the page by their position rules, sorted by
// line, and each goes to the client's form-item printers. The client of
// this program prints nothing (-1), so the item is printed here as its
// attribute's name, ": " and its value wrapped within the item's columns.
//
// Print fields of a compiled form item (types 5 version 0, 8, 9 and 16,
// little-endian):
//   4 u8 print kind (0, 2, 4, 5 or 6)      5 u8 (unused)
//   6 four {u16 rule, i16 n}: first line, last line, first column, last column
//   attribute id at 32 (type 5), 34 (types 8 and 9) or 30 (type 16)
// Rules: 0 range start + n; 1 range end + n; 2 the highest last position of
// the items placed so far + n + 1; 3 s + (low byte of n x (end - s)) / (high
// byte of n, 0 taken as 1) with s the range start; 4 the same with s one past
// the highest last position; 5 n added to the item's first position (0 for a
// first position). Lines range from 1 to the bottom line, columns over the
// margin columns.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "itp.h"
#include "log.h"
#include "nmt.h"
#include "prnint.h"
#include "rule.h"
#include "stub.h"

static const char kSrc[] = "\\dev\\rule\\src\\prnmsg.cpp";

using prnint::job;

namespace {

constexpr uint16_t kAttrForm = 19;

struct FormItem {
  uint16_t attr = 0;
  uint8_t kind = 0;
  uint16_t index = 0;  // position in the definition
  int16_t first[2] = {0, 0}, last[2] = {0, 0};  // [0] line, [1] column
  uint16_t rules[4] = {0, 0, 0, 0};
  int16_t numbers[4] = {0, 0, 0, 0};
};

prnint::DefinitionFn gLoad = nullptr;
prnint::ReleaseFn gRelease = nullptr;

StatusCode loadFromRegistry(const std::string& name, const std::vector<uint8_t>** out) {
  return itpLoadDefinition(name, 0, true, out);
}

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

uint16_t attrOffset(uint8_t type, uint8_t version) {
  switch (type) {
    case 5: return version == 0 ? 32 : 0;
    case 8: case 9: return 34;
    case 16: return 30;
    default: return 0;
  }
}

// The items of a compiled block that print: each within the block's bytes.
void collect(const std::vector<uint8_t>& block, std::vector<FormItem>* items) {
  size_t at = 0;
  uint16_t index = 0;
  while (at + 4 <= block.size()) {
    const uint8_t* p = block.data() + at;
    const uint8_t type = p[0];
    const uint16_t length = le16(p + 2);
    if (type == 0 || length < 4 || at + length > block.size()) break;
    const uint16_t offset = attrOffset(type, p[1]);
    if (offset && offset + 2u <= length && length >= 22) {
      FormItem f;
      f.attr = le16(p + offset);
      f.kind = p[4];
      f.index = index;
      for (int k = 0; k < 4; ++k) {
        f.rules[k] = le16(p + 6 + 4 * k);
        f.numbers[k] = int16_t(le16(p + 8 + 4 * k));
      }
      items->push_back(f);
    }
    at += length;
    ++index;
  }
}

// The form of a message without a definition: its usual fields, one after
// the other over the full width, the text last.
void builtInForm(std::vector<FormItem>* items) {
  const uint16_t attrs[] = {2, 1, 4, 18, 3, 8};
  uint16_t index = 0;
  for (uint16_t a : attrs) {
    FormItem f;
    f.attr = a;
    f.index = index++;
    f.rules[0] = 2;  // after the items before it
    f.rules[1] = 5;
    f.rules[2] = 0;
    f.rules[3] = 1;
    items->push_back(f);
  }
}

int16_t place(uint16_t rule, int16_t n, int16_t start, int16_t end, int16_t highest, int16_t firstOfItem) {
  int v = 0;
  const uint16_t un = uint16_t(n);
  const int lo = un & 0xFF, hi = (un >> 8) ? (un >> 8) : 1;
  switch (rule) {
    case 0: v = start + n; break;
    case 1: v = end + n; break;
    case 2: v = highest + n + 1; break;
    case 3: v = start + lo * (end - start) / hi; break;
    case 4: {
      const int s = highest + 1;
      v = s + lo * (end - s) / hi;
      break;
    }
    case 5: v = n + firstOfItem; break;
    default: v = start; break;
  }
  return int16_t(std::clamp(v, int(start), int(end)));
}

void layOut(std::vector<FormItem>* items) {
  const PrnLayout& l = job().s.layout;
  const int16_t start[2] = {1, l.minColumn}, end[2] = {l.bottom, l.maxColumn};
  int16_t highest[2] = {0, int16_t(l.minColumn - 1)};
  for (FormItem& f : *items) {
    for (int d = 0; d < 2; ++d) {
      f.first[d] = place(f.rules[2 * d], f.numbers[2 * d], start[d], end[d], highest[d], 0);
      f.last[d] = place(f.rules[2 * d + 1], f.numbers[2 * d + 1], start[d], end[d], highest[d], f.first[d]);
      if (f.last[d] < f.first[d]) f.last[d] = f.first[d];
    }
    for (int d = 0; d < 2; ++d) highest[d] = std::max(highest[d], f.last[d]);
  }
  std::stable_sort(items->begin(), items->end(), [](const FormItem& a, const FormItem& b) {
    return a.first[0] != b.first[0] ? a.first[0] < b.first[0] : a.index < b.index;
  });
}

int16_t clientPrint(const FormItem& f) {
  stubPrintItemBegin(&f);
  switch (f.kind) {
    case 0: return stubPrintItemKind0(&f);
    case 2: return stubPrintItemKind2(&f);
    case 4: return stubPrintItemKind4(&f);
    case 5: return stubPrintItemKind5(&f);
    case 6: return stubPrintItemKind6(&f);
    default: return -1;
  }
}

// The item as its name, ": " and its value, from a fresh line.
StatusCode printField(const FormItem& f, AttrValue* value) {
  const PrnLayout& l = job().s.layout;
  if (l.column > l.left) {
    if (StatusCode st = prnNewLine()) return st;
  }
  prnSetMargins(f.first[1], f.last[1]);
  uint8_t name[256] = {};
  NameKind kind = 0;
  if (nmtGetName(f.attr, name, &kind) != 0) name[0] = 0;
  char shown[260];
  pstrToC(name, shown);
  std::strcat(shown, ": ");
  StatusCode st = prnPutText(shown);
  MemHandle h = nullptr;
  uint8_t* chars = nullptr;
  size_t n = 0;
  if (st == 0 && value->type != kValEmpty) st = rulValueText(value, true, &h, &chars, &n);
  if (st == 0 && n) st = prnPutTextWrapped(chars, n);
  if (h) memUnlockHandle(h);
  if (st == 0) st = prnNewLine();
  prnSetMargins(-1, -1);
  return st;
}

}  // namespace

void prnint::setDefinitionSource(DefinitionFn load, ReleaseFn release) {
  gLoad = load;
  gRelease = release;
}

StatusCode prnPrintMessage(MsgHandle message) {
  const prnint::DefinitionFn load = gLoad ? gLoad : loadFromRegistry;
  const prnint::ReleaseFn release = gRelease ? gRelease : itpReleaseDefinition;
  AttrValue form;
  StatusCode st = rulGetMessageAttr(message, kAttrForm, 0, &form);
  if (st) return st;
  std::string name;
  if (form.type == kValText || form.type == kValText2) name.assign(reinterpret_cast<const char*>(form.payload.data() + 1), form.payload[0]);
  valFree(&form);
  const std::vector<uint8_t>* definition = nullptr;
  st = name.empty() ? kItpNotFound : load(name, &definition);
  if (st == kItpNotFound) {
    uint8_t standard[256] = {};
    intlGetIndString(standard, 3000, 3);
    std::string fallback(reinterpret_cast<const char*>(standard + 1), standard[0]);
    st = fallback.empty() ? kItpNotFound : load(fallback, &definition);
  }
  std::vector<FormItem> items;
  if (st == 0 && definition) {
    collect(*definition, &items);
  } else if (st == kItpNotFound) {
    // No form at all: the message still prints with its usual fields.
    st = 0;
    builtInForm(&items);
  }
  if (st) return logErrorAt(kSrc, __LINE__)(st, "form '%s'", name.c_str());
  job().s.layout.formLine = job().s.layout.formColumn = 1;
  layOut(&items);
  StatusCode remembered = 0;
  int16_t previousLast = 0;
  for (const FormItem& f : items) {
    AttrValue value;
    StatusCode got = rulGetMessageAttr(message, f.attr, 0, &value);
    if (got == kPrnSensitive) {
      remembered = got;
      continue;
    }
    if (got) {
      st = got;
      break;
    }
    if (clientPrint(f) == 0) {
      valFree(&value);
      continue;
    }
    // A gap the form leaves between two items stays empty.
    if (previousLast && f.first[0] > previousLast + 1) {
      if (job().s.layout.column > job().s.layout.left) st = prnNewLine();
      for (int16_t i = int16_t(previousLast + 1); st == 0 && i < f.first[0]; ++i) st = prnNewLine();
    }
    if (st == 0) st = printField(f, &value);
    valFree(&value);
    previousLast = std::max(previousLast, f.last[0]);
    if (st) break;
  }
  if (st == 0 && job().s.layout.append != 2) st = prnNewPage();
  if (definition) release(definition);
  return st ? st : remembered;
}
