// Folder search: a condition compiled once, run in criteria mode so that
// its comparisons become the store's search criteria, then run again per
// message for whatever the store could not settle; the search statement
// and the message-arrival event.
//
// A criteria value (type 27) keeps the store's criteria object in the
// first 8 payload bytes (the address, little-endian); the run frees it with
// the store when the value is dropped.
#include <cstring>
#include <vector>

#include "rulrunint.h"

using rulint::gCurrent;

// ---- criteria values -----------------------------------------------------------------

void rulSetCriteriaValue(AttrValue* v, CriteriaHandle criteria) {
  *v = AttrValue{};
  // A null handle is a valid criteria value: rulRunOnFolder stores one to say that every message
  // matches.
  v->type = kValCriteria;
  const uint64_t word = uint64_t(reinterpret_cast<uintptr_t>(criteria));
  for (int i = 0; i < 8; ++i) v->payload[size_t(i)] = uint8_t(word >> (8 * i));
}

// Null comes back both for a value of another type and for a criteria value holding no object, so
// a caller that must tell them apart checks the type first.
CriteriaHandle rulCriteriaOf(const AttrValue& v) {
  if (v.type != kValCriteria) return nullptr;
  uint64_t word = 0;
  // Reads from the highest byte down to undo the order of rulSetCriteriaValue: bytes 34 12 00 and
  // on, in hex, give the word 0x1234.
  for (int i = 7; i >= 0; --i) word = (word << 8) | v.payload[size_t(i)];
  return reinterpret_cast<CriteriaHandle>(uintptr_t(word));
}

StatusCode rulFreeRunValue(AttrValue* v) {
  if (v->type == kValCriteria) {
    CriteriaHandle c = rulCriteriaOf(*v);
    // Emptied before the object is freed, so the value cannot lead to a second free of the same
    // object.
    valSetEmpty(v);
    return c ? msFreeSearchCriteria(c) : 0;
  }
  return valFree(v);
}

namespace {

// Variables are pushed as kValAttrRef too, so the type alone does not settle it and the kind kept
// with the name decides. A failed name lookup counts as not an attribute.
bool namesAttribute(const AttrValue& v) {
  if (v.type != kValAttrRef) return false;
  NameKind kind = 0;
  return nmtGetName(valGet16(v.payload.data()), nullptr, &kind) == 0 && kind == kNmtAttrName;
}

StatusCode newCriterion(uint16_t op, const AttrValue& attr, const AttrValue& value, CriteriaHandle* out) {
  *out = nullptr;
  StatusCode st = msNewSearchCriterion(op, &attr, &value, out, 0);
  // Callers free whatever handle is not null on their error paths, so a failure must leave null
  // here.
  if (st) *out = nullptr;
  return st;
}

// The operator that holds exactly when op does not: `not ([Size] < 5)` becomes Size >= 5.
uint8_t negation(uint8_t op) {
  switch (op) {
    case opEqual: return opNotEqual;
    case opNotEqual: return opEqual;
    case opLess: return opGreaterEqual;
    case opGreaterEqual: return opLess;
    case opLessEqual: return opGreater;
    case opGreater: return opLessEqual;
    default: return op;
  }
}

// `5 < [Size]` is Size > 5: with the attribute on the right the ordering
// operators turn round.
uint8_t mirrored(uint8_t op) {
  // Equal and not equal read the same from both sides and fall through to the default unchanged.
  switch (op) {
    case opLess: return opGreater;
    case opGreater: return opLess;
    case opLessEqual: return opGreaterEqual;
    case opGreaterEqual: return opLessEqual;
    default: return op;
  }
}

}  // namespace

// Turns one comparison into a store criterion. It needs an attribute on one side and a value on
// the other, and consumes both operands however it ends.
StatusCode rulCriteriaBinary(uint8_t op, AttrValue* out, RuleCodeRecord* code) {
  valSetEmpty(out);
  AttrValue right, left;
  // The right operand was pushed last, so it comes off first. Both are popped raw because
  // namesAttribute needs the reference itself, not the attribute's value.
  if (StatusCode st = rulPopRaw(&right)) return st;
  if (StatusCode st = rulPopRaw(&left)) {
    rulFreeRunValue(&right);
    return st;
  }
  AttrValue attr, value;
  // If both sides name attributes, the right one becomes the criterion's attribute and the left
  // one is resolved to a value. From here attr and value stand for the two operands, and they
  // alone are freed.
  const bool attributeRight = namesAttribute(right);
  if (attributeRight) {
    attr = right;
    value = left;
  } else {
    attr = left;
    value = right;
  }
  StatusCode st = rulResolveAttrValue(&value);
  if (st == 0 && !namesAttribute(attr)) st = kRulNotAttribute;
  if (st) {
    rulFreeRunValue(&attr);
    rulFreeRunValue(&value);
    return st;
  }
  uint8_t written = op;
  // The peek reads the program's bytes, so it is made only while the code is locked.
  if (op >= opEqual && op <= opGreaterEqual && code && code->base) {
    const uint8_t* end = rulCodeEnd(code);
    if (rulPeekNextOp(true, code->ip, end) == opNot) {
      // The not is consumed: the loop steps on from it.
      StatusCode at = 0;
      // Steps over this instruction with the same marker rule as the peek, which puts ip exactly
      // on the not. The main loop copies ip back and then advances by the length of the not, so
      // the not is not applied a second time.
      code->ip += rulInstrLength(code->ip, end, true, &at);
      written = negation(op);
    }
  }
  // Negation comes first, then the mirroring. For `not (5 < [Size])`, less becomes
  // greater-or-equal, then less-or-equal, giving Size <= 5.
  if (attributeRight) written = mirrored(written);
  CriteriaHandle c = nullptr;
  st = newCriterion(written, attr, value, &c);
  rulFreeRunValue(&attr);
  rulFreeRunValue(&value);
  if (st) return st;
  rulSetCriteriaValue(out, c);
  return 0;
}

StatusCode rulCriteriaLogical(uint8_t op, AttrValue* left, AttrValue* right, AttrValue* out) {
  valSetEmpty(out);
  // An operand that is no criteria object cannot be joined. kRulEndEmpty ends the run with status
  // 0 and no result, and rulRunOnFolder then evaluates the condition message by message.
  if ((op != opAnd && op != opOr) || left->type != kValCriteria || right->type != kValCriteria) {
    rulFreeRunValue(left);
    rulFreeRunValue(right);
    return kRulEndEmpty;
  }
  CriteriaHandle c = nullptr;
  StatusCode st = msCombineSearchCriteria(op, rulCriteriaOf(*left), rulCriteriaOf(*right), &c);
  // After a failed join the two parts still belong to this method and are freed here.
  if (st) {
    rulFreeRunValue(left);
    rulFreeRunValue(right);
    return st;
  }
  // The joined criteria own both parts now.
  valSetEmpty(left);
  valSetEmpty(right);
  rulSetCriteriaValue(out, c);
  return 0;
}

// A not directly after a comparison is already folded in by rulCriteriaBinary, so this serves
// other operands, such as the result of an and or an or.
StatusCode rulCriteriaNot(AttrValue* operand, AttrValue* out) {
  valSetEmpty(out);
  if (operand->type != kValCriteria) {
    rulFreeRunValue(operand);
    return kRulEndEmpty;
  }
  CriteriaHandle c = nullptr;
  StatusCode st = msCombineSearchCriteria(opNot, rulCriteriaOf(*operand), nullptr, &c);
  if (st) {
    rulFreeRunValue(operand);
    return st;
  }
  valSetEmpty(operand);
  rulSetCriteriaValue(out, c);
  return 0;
}

// Builds two criteria and joins them: Size between 10 and 20 becomes Size <= 20 and Size >= 10.
// The operands were pushed as tested value, low, high and come off in reverse.
StatusCode rulCriteriaBetween(AttrValue* out) {
  valSetEmpty(out);
  AttrValue high, low, tested;
  if (StatusCode st = rulPop(&high)) return st;
  if (StatusCode st = rulPop(&low)) {
    valFree(&high);
    return st;
  }
  StatusCode st = rulPopRaw(&tested);
  if (st == 0 && !namesAttribute(tested)) st = kRulNotAttribute;
  CriteriaHandle upper = nullptr, lower = nullptr, joined = nullptr;
  if (st == 0) st = newCriterion(opLessEqual, tested, high, &upper);
  if (st == 0) st = newCriterion(opGreaterEqual, tested, low, &lower);
  if (st == 0) {
    st = msCombineSearchCriteria(opBetween, upper, lower, &joined);
    // Status 74 from the between join leads to a second try with a plain and over the same two
    // parts, which asks for the same range.
    if (st == 74) st = msCombineSearchCriteria(opAnd, upper, lower, &joined);
  }
  // Once joined, the parts belong to the joined object, so they are freed only on failure.
  // Whichever was not built is still null.
  if (st) {
    if (upper) msFreeSearchCriteria(upper);
    if (lower) msFreeSearchCriteria(lower);
  } else {
    rulSetCriteriaValue(out, joined);
  }
  rulFreeRunValue(&high);
  rulFreeRunValue(&low);
  // Popped raw, this may be a criteria object when the condition is not an attribute test, which
  // valFree alone would not give back to the store.
  rulFreeRunValue(&tested);
  return st;
}

StatusCode rulCriteriaPresence(NameId attr, RuleCodeRecord* code, AttrValue* out) {
  // The attribute is not equal to empty.
  AttrValue ref, empty;
  ref.type = kValAttrRef;
  valPut16(ref.payload.data(), attr);
  valSetEmpty(&empty);
  // The reference goes first so that it is popped as the left operand, with empty on the right. If
  // the second push fails, the run's clean-up takes the first value off the stack.
  if (rulPushValue(&ref) || rulPushValue(&empty)) return kRulCannotPush;
  // The code record is passed on so that a not following the built-in can be folded in, as after a
  // comparison.
  return rulCriteriaBinary(opNotEqual, out, code);
}

// ---- the form criterion ---------------------------------------------------------------

StatusCode rulAddFormCriterion(uint8_t filter, const uint8_t* formName, AttrValue* criteria) {
  // Filter 0 asks for no form test, 1 for messages of the named form, and 2 also accepts messages
  // whose form is empty.
  if (filter == 0) return 0;
  static const uint8_t kForm[] = "\x04" "Form";
  NameId id = 0;
  // Looks the name up without adding it. On failure the caller's criteria stay as they were, and
  // rulRunOnFolder falls back to reading each message.
  if (StatusCode st = nmtLookup(kForm, kNmtAttrName, kNmtLookupOnly, 0, &id)) return st;
  AttrValue attr, name, empty;
  attr.type = kValAttrRef;
  valPut16(attr.payload.data(), id);
  valSetText(&name, formName ? formName : reinterpret_cast<const uint8_t*>("\0"));
  valSetEmpty(&empty);
  CriteriaHandle form = nullptr, none = nullptr, joined = nullptr;
  StatusCode st = newCriterion(opEqual, attr, name, &form);
  if (st == 0 && filter == 2) {
    st = newCriterion(opEqual, attr, empty, &none);
    if (st == 0) st = msCombineSearchCriteria(opOr, form, none, &joined);
    // The joined object now owns both parts. Pointing form at it and clearing none keeps the error
    // path below from freeing a part twice.
    if (st == 0) {
      form = joined;
      none = nullptr;
    }
  }
  // Null here means the condition matches everything, and then the form criterion stands alone.
  CriteriaHandle existing = rulCriteriaOf(*criteria);
  if (st == 0 && existing) {
    st = msCombineSearchCriteria(opAnd, existing, form, &joined);
    if (st == 0) form = joined;
  }
  if (st) {
    if (form) msFreeSearchCriteria(form);
    if (none) msFreeSearchCriteria(none);
    return st;
  }
  // Overwrites the old value without freeing it: its object is either null or owned by the new
  // joined one.
  rulSetCriteriaValue(criteria, form);
  return 0;
}

// ---- one folder ---------------------------------------------------------------------------

namespace {

// The message passes the form filter (the current message is open).
StatusCode formPasses(uint8_t filter, const uint8_t* formName, bool* passes) {
  *passes = true;
  if (filter == 0) return 0;
  AttrValue form;
  StatusCode st = msgGet(gCurrent->message, 19, &form);
  // A message without a form attribute passes only under filter 2, the same rule as the or with
  // empty in rulAddFormCriterion.
  if (st == kStatusNotFound) {
    *passes = filter == 2;
    return 0;
  }
  if (st) return st;
  AttrValue text;
  // valToText converts in place, so it works on a copy.
  if ((st = valCopy(&form, &text)) != 0) return st;
  // Text that was cut is still compared. Any other conversion failure makes the message fail the
  // filter without ending the scan.
  st = valToText(&text);
  *passes = (st == 0 || st == kValCut) && intlCompareP(text.payload.data(), formName) == 0;
  valFree(&text);
  return 0;
}

// The per-message verdict: true matches; 148 (cannot be read) skips.
StatusCode verdict(AttrValue* result, bool* match, bool* skip) {
  *match = false;
  *skip = false;
  // A condition that is only an attribute leaves a reference.
  if (result->type == kValAttrRef) {
    // The reference is resolved against the current message, so the verdict must be taken before
    // that message is released.
    if (StatusCode st = rulResolveAttrValue(result)) return st;
    if (result->type != kValBool && valToBool(result) != 0) return 79;
  }
  if (result->type == kValBool) {
    *match = result->payload[0] != 0;
    return 0;
  }
  if (result->type == kRulErrorValue) {
    const StatusCode code = valGet16(result->payload.data());
    if (code == 148) {
      *skip = true;
      return 0;
    }
    // Any other error code ends the folder's scan. A code of 0 becomes 79 so that an error value
    // cannot pass for success.
    return code ? code : StatusCode(79);
  }
  // This includes an empty result, left by a run that produced no value.
  return 79;
}

}  // namespace

// Runs the condition once in criteria mode to narrow the folder through the store, then, where
// evaluate is set, once more in normal mode for each message left. On success the caller owns the
// list in ids, which is null when nothing matched.
StatusCode rulRunOnFolder(FolderRef folder, FolderHandle handle, uint8_t filter, const uint8_t* formName,
                          MemHandle code, uint16_t* count, ListHandle* ids) {
  *count = 0;
  *ids = nullptr;
  RuleEngineContext* c = gCurrent;
  if (!c) return kRulNoCurrentMessage;
  const uint16_t savedMode = c->criteriaMode;
  // rulRun reads this flag at its start and clears it while it runs, so programs started from
  // within are not in criteria mode.
  c->criteriaMode = 1;
  AttrValue criteria;
  // The status can be ignored: a failed run leaves an error value, which is neither boolean nor
  // criteria, so the folder is read in full and each message is tested.
  rulRun(code, 4, &criteria);
  c->criteriaMode = savedMode;

  uint8_t evaluate = 1;
  OrderHandle order = nullptr;
  ListHandle order_ids = nullptr;
  bool opened = false;
  // A constant true becomes the null criteria object. A constant false is left alone and goes
  // through the per-message path, where it matches nothing.
  if (criteria.type == kValBool && criteria.payload[0]) rulSetCriteriaValue(&criteria, nullptr);
  if (criteria.type == kValCriteria) {
    StatusCode st = rulAddFormCriterion(filter, formName, &criteria);
    CriteriaHandle object = rulCriteriaOf(criteria);
    if (st == 0 && !object) {
      // Everything matches: no message needs opening.
      if (fdrOpenOrder(&order, handle, 0, 0, &order_ids) == 0) {
        opened = true;
        evaluate = 0;
      }
    } else if (st == 0) {
      // The store sets evaluate to tell whether the messages it lists still need the per-message
      // test. If the search order cannot be opened, the plain order below takes over.
      st = fdrOpenSearchOrder(&order, handle, 0, 0, object, &evaluate, &order_ids);
      if (st == 0) opened = true;
      else evaluate = 1;
    }
  }
  rulFreeRunValue(&criteria);
  if (!opened) {
    evaluate = 1;
    if (StatusCode st = fdrOpenOrder(&order, handle, 0, 0, &order_ids)) return st;
  }
  uint16_t total = 0;
  lstCount(order_ids, &total);
  const bool started = !rulProgressBegin(3, 0, total, false);
  StatusCode st = 0;
  ListHandle found = nullptr;
  uint16_t n = 0;
  for (uint16_t i = 0; i < total && st == 0; ++i) {
    RuleMessageIdentity identity;
    identity.folder = folder;
    // An order's elements may be longer than the id they begin with (the
    // network store's are 29 bytes): only the id is taken.
    if ((st = lstGetEx(order_ids, i, identity.id.bytes.data(), uint16_t(kMsgIdSize), nullptr)) != 0) break;
    bool match = true;
    if (evaluate) {
      if ((st = rulProgressStep(3, 1)) != 0) break;
      st = rulOpenMessageRef(&identity);
      // A message removed since the order was read is passed over.
      if (st == kStatusNotFound || st == kValNotFound || st == kRulNoSuchMessage) {
        st = 0;
        continue;
      }
      if (st) break;
      bool passes = true;
      // A failing status also goes through continue: the message is released first, then the
      // loop's own test on st ends the scan.
      if ((st = formPasses(filter, formName, &passes)) != 0 || !passes) {
        rulReleaseCurrentMessage();
        continue;
      }
      AttrValue result;
      rulRun(code, 4, &result);
      bool skip = false;
      st = verdict(&result, &match, &skip);
      rulFreeRunValue(&result);
      // Released only after the verdict, which may still read an attribute of this message.
      rulReleaseCurrentMessage();
      if (st || skip) continue;
    }
    if (!match) continue;
    // The list is created at the first match, so a folder without matches costs no allocation.
    if (!found && (st = lstCreate(kLstRawType, int16_t(kMsgIdSize), 0, &found)) != 0) break;
    if ((st = lstInsert(found, -1, identity.id.bytes.data(), uint16_t(kMsgIdSize))) != 0) break;
    // Cannot wrap, since n is at most total, itself a 16-bit count.
    ++n;
  }
  fdrCloseOrder(order);
  if (started) rulProgressEnd(3);
  if (st) {
    memDisposeHandle(found);
    return st;
  }
  *count = n;
  *ids = found;
  return 0;
}

// ---- the search ---------------------------------------------------------------------------

namespace {

// Chooses the filter for rulAddFormCriterion and formPasses. Asking for the standard form gives 2,
// so messages that carry no form at all are found too.
uint8_t formFilter(const uint8_t* formName) {
  if (!formName || formName[0] == 0) return 0;
  uint8_t standard[256] = {};
  intlGetStdText(1, standard);
  return intlCompareP(formName, standard) == 0 ? 2 : 1;
}

StatusCode searchOne(FolderRef folder, uint8_t filter, const uint8_t* formName, MemHandle code,
                     std::vector<SearchResultEntry>* entries, uint32_t* total) {
  FolderHandle handle = nullptr;
  if (StatusCode st = fdrGetHandle(folder, &handle)) return st;
  uint16_t n = 0;
  ListHandle ids = nullptr;
  StatusCode st = rulRunOnFolder(folder, handle, filter, formName, code, &n, &ids);
  st = rulCloseFolderKeepError(st, handle);
  if (st) {
    memDisposeHandle(ids);
    return st;
  }
  if (n) {
    // The entry takes over the id list. Folders without matches get no entry.
    entries->push_back(SearchResultEntry{folder, ids});
    *total += n;
  } else {
    memDisposeHandle(ids);
  }
  return 0;
}

}  // namespace

// Compiles the condition once and uses that code for every folder searched. A reference with both
// parts zero means all folders. The reported count stops at 65535: 70000 matches are reported as
// 65535, while the entries keep them all.
StatusCode rulSearchFolders(const uint8_t* formName, FolderRef folder, MemHandle criteria, uint16_t* count,
                            SearchResult** out) {
  *count = 0;
  *out = nullptr;
  MemHandle code = nullptr;
  RuleCompileResult compiled;
  if (StatusCode st = rulCompile(criteria, &code, &compiled)) return st;
  const uint8_t filter = formFilter(formName);
  std::vector<SearchResultEntry> entries;
  uint32_t total = 0;
  StatusCode st = 0;
  if (folder.id != 0 || folder.second != 0) {
    FolderInfo info;
    // Serves only as a check that the folder exists; the details read are not used.
    st = fdrGetInfo(folder, &info);
    // A single folder's matches count as every folder's do.
    if (st == 0) st = searchOne(folder, filter, formName, code, &entries, &total);
  } else {
    ListHandle folders = nullptr;
    st = fdrListFolders(&folders, 0);
    uint16_t n = 0;
    if (st == 0) lstCount(folders, &n);
    for (uint16_t i = 0; st == 0 && i < n; ++i) {
      uint8_t element[22 + 256] = {};
      uint16_t full = 0;
      if ((st = lstGetEx(folders, i, element, sizeof element, &full)) != 0) break;
      // The folder reference is the first 8 bytes of the element; the rest is not needed here.
      FolderRef ref;
      ref.id = valGet32(element);
      ref.second = valGet32(element + 4);
      st = searchOne(ref, filter, formName, code, &entries, &total);
    }
    memDisposeHandle(folders);
  }
  memDisposeHandle(code);
  SearchResult* result = nullptr;
  if (st == 0) st = rulNewSearchResult(uint16_t(entries.size()), &result);
  if (st) {
    // Until the result exists, the id lists belong to the entries and must be freed with them,
    // including those of folders searched before a failure.
    for (SearchResultEntry& e : entries) memDisposeHandle(e.ids);
    return st;
  }
  for (size_t i = 0; i < entries.size(); ++i) result->entries[i] = entries[i];
  // An empty entry closes the array, so the result must have room for one more than the count
  // given to rulNewSearchResult.
  result->entries[entries.size()] = SearchResultEntry{};
  *count = total > 0xFFFF ? 0xFFFF : uint16_t(total);
  *out = result;
  return 0;
}

StatusCode rulStmtSearch(AttrValue* formName, AttrValue* folderValue, AttrValue* criteria) {
  StatusCode st = rulValueToPlainText(formName);
  FolderRef folder;
  if (st == 0 && folderValue->type != kValEmpty) {
    st = valToFolderRef(folderValue, nullptr);
    if (st == 0) {
      folder.id = valGet32(folderValue->payload.data());
      folder.second = valGet32(folderValue->payload.data() + 4);
    }
  }
  if (st == 0) st = valToLongText(criteria);
  uint16_t count = 0;
  SearchResult* result = nullptr;
  if (st == 0) {
    st = rulSearchFolders(formName->payload.data(), folder, valGetHandle(criteria->payload.data()), &count, &result);
    // Set after a failed search too: rulSearchFolders clears the count first, so it reads 0 then.
    // If an argument could not be converted, the earlier count stays.
    if (gCurrent) gCurrent->foundCount = count;
  }
  // The arguments are freed here on every path, and not sooner, because the search reads the form
  // name and the condition's text from them.
  valFree(formName);
  valFree(folderValue);
  valFree(criteria);
  if (st) return st;
  return rulSetFound(result, count);
}

StatusCode rulPostMessageEvent(const MsgId* id, FolderRef folder, bool skipOutgoing) {
  // Skipping the outbox counts as success, and no event is posted.
  if (skipOutgoing && folder.id == kFolderOutbox) return 0;
  EventRecord e;
  e.typeWord = 2;
  evtPutU32(&e, kEvtOffFolder, folder.id);
  evtPutU32(&e, kEvtOffFolder2, folder.second);
  std::memcpy(e.data + kEvtOffMsgId, id->bytes.data(), kMsgIdSize);
  return evtPost(&e);
}

// Adapts a raw 18-byte id and a one-part folder id to rulPostMessageEvent, leaving the folder's
// second part at its default and posting for the outbox as well.
StatusCode rulPostMessageEventHook(const uint8_t messageId[18], uint32_t folderId) {
  MsgId id;
  std::memcpy(id.bytes.data(), messageId, kMsgIdSize);
  FolderRef folder;
  folder.id = folderId;
  return rulPostMessageEvent(&id, folder, false);
}
