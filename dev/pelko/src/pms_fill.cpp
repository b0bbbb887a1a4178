// Single attributes of network messages answered from the summaries the
// store holds already (the folder views' pages), so that a folder list need
// not open each message; 82 sends the caller to read the message itself.
#include <cstring>

#include "attr.h"
#include "intl.h"
#include "log.h"
#include "ms.h"
#include "pelkoint.h"
#include "pmsint.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pms_fill.cpp";

// Hands the code back after logging it, so that a failing path can log and return in one
// statement.
StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}

// Attributes refused for a record that holds a value for 150, even when the record carries a value
// of their own.
bool inTransitOnly(uint16_t attr) {
  for (uint16_t a : {14, 106, 1, 107, 68, 4, 108, 99})
    if (a == attr) return true;
  return false;
}

// The value brought to the attribute's type; 82 when it cannot be.
StatusCode toAttrType(uint16_t attr, AttrValue* v) {
  uint16_t type = 0;
  // An attribute whose type cannot be looked up keeps its value as it stands, and the result is
  // success.
  if (attrGetProperty(attr, kAttrPropType, &type) != 0) return 0;
  const TypeMask mask = valMask({AttrType(type & kValTypeBits)});
  StatusCode st = 0;
  if (type & kValListBit) {
    // For a list attribute, a list is coerced element by element, while a single value is coerced
    // first and only then wrapped, so the new list already has the right element type.
    st = (v->type & kValListBit) ? valCoerceList(mask, v) : valCoerce(mask, v);
    if (st == 0 && !(v->type & kValListBit)) st = valToList(v, 0);
  } else {
    // A list is not cut down to one of its elements for a single-valued attribute.
    if (v->type & kValListBit) return kPkoNotFound;
    st = valCoerce(mask, v);
  }
  // A failed coercion is logged but reported as 82, which makes the caller read the message
  // instead of failing.
  if (st) {
    logCode(st, __LINE__);
    return kPkoNotFound;
  }
  return 0;
}

}  // namespace

StatusCode pmsFillFromRecord(const std::vector<uint8_t>& record, uint16_t attr, AttrValue* out,
                             const std::vector<uint16_t>& columns) {
  // Attribute 0 succeeds at once and leaves out untouched.
  if (attr == 0) return 0;
  std::vector<NetSummaryElement> elements;
  if (StatusCode st = pmsSummaryToElements(record.data(), record.size(), nullptr, elements)) return st;
  // These point into elements, so that vector must not change while they are in use. If an
  // attribute occurs twice, the last element with a value counts.
  const AttrValue* seen20 = nullptr;
  const AttrValue* seen150 = nullptr;
  const AttrValue* seen154 = nullptr;
  const AttrValue* seen153 = nullptr;
  const NetSummaryElement* found = nullptr;
  for (const NetSummaryElement& e : elements) {
    if (e.attr == attr) {
      if (e.mark & 1) return kPkoNotFound;  // the summary does not hold its value
      found = &e;
    }
    if (e.mark & 1) continue;
    if (e.attr == 20) seen20 = &e.value;
    if (e.attr == 150) seen150 = &e.value;
    if (e.attr == 154) seen154 = &e.value;
    if (e.attr == 153) seen153 = &e.value;
  }
  AttrValue value;
  bool have = false;
  // With 150 present, 2 takes the value of 150, 18 that of 154 if there is one, and 19 a standard
  // text. An 18 without 154 falls through to its own value below.
  if (seen150) {
    if (attr == 19) {
      PStrByte text[256] = {};
      intlGetStdText(3, text);
      valSetText(&value, text, kValText);
      have = true;
    } else if (attr == 2) {
      value = *seen150;
      have = true;
    } else if (attr == 18 && seen154) {
      value = *seen154;
      have = true;
    } else if (inTransitOnly(attr)) {
      return kPkoNotFound;
    }
  }
  // A value of 2 or more in 153 overrides 29. With 153 = 2 and 29 = 1 the answer is 2; with 153 =
  // 1 it is the record's own 29.
  if (!have && attr == 29 && seen153 && (seen153->type & kValTypeBits) == kValLong && valLongOf(*seen153) >= 2) {
    value = *seen153;
    have = true;
  }
  if (!have && found) {
    value = found->value;
    have = true;
  }
  if (have) {
    // A null out only asks whether the record has an answer; no copy or conversion is tried.
    if (!out) return 0;
    AttrValue copy;
    // The record may hold attribute 9 as one text. It is split into names and rebuilt as a list,
    // since a plain coercion would make the whole text a single name.
    if (attr == 9 && !(value.type & kValListBit)) {
      std::vector<std::string> names;
      pmsTextToNameList(pmsenv::textOf(value), names);
      if (StatusCode st = pmsenv::makeAddressList(names, kValText2, &copy)) {
        logCode(st, __LINE__);
        return kPkoNotFound;
      }
    } else if (StatusCode st = valCopy(&value, &copy)) {
      return logCode(st, __LINE__);
    }
    if (StatusCode st = toAttrType(attr, &copy)) {
      // Only the copy is freed here. The caller's out is written after every step has succeeded,
      // so a failure leaves it as it was.
      valFree(&copy);
      return st;
    }
    *out = copy;
    return 0;
  }
  if (!out) return kPkoNotFound;
  // Answers for attributes the record does not carry: an absent 20 counts as true and an absent 29
  // as 1, while 144 is true only if the record holds a true 20.
  switch (attr) {
    case 144:
      if (!seen20 || seen20->type != kValBool || seen20->payload[0] == 0) return kPkoNotFound;
      valSetBool(out, true);
      return 0;
    case 19: {
      PStrByte text[256] = {};
      intlGetStdText(1, text);
      valSetText(out, text, kValText);
      return 0;
    }
    case 20:
      valSetBool(out, true);
      return 0;
    case 29:
      valSetLong(out, 1);
      return 0;
    default:
      break;
  }
  // A column of the view without a value in the record is a known blank: false for a Bool, empty
  // for a text. The whole type word is compared, so list attributes and other types give 82.
  for (uint16_t c : columns) {
    if (c != attr) continue;
    uint16_t type = 0;
    if (attrGetProperty(attr, kAttrPropType, &type) != 0) return kPkoNotFound;
    if (type == kValBool) {
      valSetBool(out, false);
      return 0;
    }
    if (type == kValText) {
      const PStrByte empty[1] = {0};
      valSetText(out, empty, kValText);
      return 0;
    }
    return kPkoNotFound;
  }
  return kPkoNotFound;
}

StatusCode pmsFillFromSummary(FolderRef folder, MsgId id, uint16_t attr, AttrValue* out) {
  FolderHandle open = nullptr;
  const StatusCode st = fdrCacheFind(folder, &open);
  // A folder that is not in the cache is no error: open stays null and only the message being
  // received can answer.
  if (st != 0 && st != kPkoNotFound) return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
  // The message being received answers from its own record first; then the
  // views, whose records are read while the folder is held.
  StatusCode result = kPkoNotFound;
  if (folder.id == 1 && folder.second == kPmsStoreKind) {
    std::vector<uint8_t> current;
    MsgId held;
    std::vector<NetSummaryElement> elements;
    if (pmsPendingCurrentCopy(&current) == 0 &&
        pmsSummaryToElements(current.data(), current.size(), &held, elements) == 0) {
      bool same = false;
      if (pmsCompareMsgIds(held, id, &same) == 0 && same) {
        // This path returns before the release at the end, so the folder must be let go here.
        if (open) fdrRelease(open);
        std::vector<uint16_t> columns;
        ListHandle list = nullptr;
        if (pmsFolderColumns(folder, &list) == 0 && list) {
          uint16_t n = 0;
          lstCount(list, &n);
          for (uint16_t i = 0; i < n; ++i) {
            uint8_t b[2] = {};
            // The list holds attribute numbers of two bytes, low byte first: 14 00 is attribute
            // 14. Entries that cannot be read are left out.
            if (lstGet(list, i, b) == 0) columns.push_back(uint16_t(b[0] | b[1] << 8));
          }
          memDisposeHandle(list);
        }
        return pmsFillFromRecord(current, attr, out, columns);
      }
    }
  }
  if (open) {
    if (PmsFolderObject* o = pmsFolderObject(open)) {
      for (void* v : o->views) {
        auto* view = static_cast<const PmsFolderView*>(v);
        if (!view) continue;
        // The first view with a record for the message decides, even if its answer is 82; later
        // views are not asked.
        if (const std::vector<uint8_t>* record = pmsSummaryRecordOf(view, id)) {
          result = pmsFillFromRecord(*record, attr, out, view->columns);
          break;
        }
      }
    }
    fdrRelease(open);
  }
  return result;
}
