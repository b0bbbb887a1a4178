// Engine start-up and shut-down, engine contexts, the three scopes of rule
// variables with the special numbers, the engine's message boxes and the
// small services of the context.
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "attr.h"
#include "log.h"
#include "rsc.h"
#include "rulddeint.h"
#include "ruleint.h"
#include "stub.h"
#include "win.h"

// Holds the running state of the rule engine and the services built on it. rulInit loads two
// resources, makes the main context and starts DDE; rulShutdown takes these down again. Reads and
// writes of variables send the special numbers to replaceable functions, the seams, or to the DDE
// time-out, while other numbers are looked up in the local, context and global lists through a
// slot cache. That cache depends on a generation counter, which has to move whenever a list gains
// or loses elements. Message boxes fetch their texts from resources, format them and stay silent
// while the current context is quiet.
static const char kSrc[] = "\\dev\\rule\\src\\rulctx.cpp";

namespace rulint {
// Null before rulInit, and again once the current context is freed; the variable lookup then sees
// the globals alone.
RuleEngineContext* gCurrent = nullptr;
RuleEngineContext* gMain = nullptr;
// Created by the first declaration of a global and kept outside the contexts, so switching or
// freeing a context leaves the globals alone.
ListHandle gGlobals = nullptr;
}  // namespace rulint

using rulint::gCurrent;
using rulint::gGlobals;
using rulint::gMain;

namespace {

uint8_t gPunctuation[6] = {};
// Kept beside the bytes because a resource that fills all six leaves no terminating zero.
size_t gPunctuationCount = 0;
// rulInit fills at most the first four bytes, so the fifth stays zero.
uint8_t gLineEnd[5] = {};  // PStr of at most 3 characters (4 bytes)
int32_t gDdeTimeout = kRulDdeTimeoutStart;
std::set<std::string> gNotBuiltLogged;

constexpr uint16_t kElement = uint16_t(2 + kRulSlotBytes);  // 262

// ---- defaults of the seams -------------------------------------------------------------
void loopFramesDefault(void* frames) { rulLoopFreeAll(frames); }
StatusCode analyzeDefault(MemHandle code, uint16_t options, MemHandle* text, MemHandle* map) {
  return rulAnalyzeForTrace(code, options, text, map);
}
void locationDefault(uint8_t* out) { out[0] = 0; }
StatusCode attrTypeDefault(uint16_t attr, uint16_t* type) { return attrGetProperty(attr, kAttrPropType, type); }
// The message id is not used by this default. The folder's two numbers are packed into 8 bytes,
// and folder must not be null.
StatusCode objectRequestDefault(const FolderRef* folder, const MsgId*, uint16_t request) {
  uint8_t ref[8];
  valPut32(ref, folder->id);
  valPut32(ref + 4, folder->second);
  return stubClientObjectRequest(ref, request);
}
void showStatusDefault(const uint8_t* text) { stubShowStatus(text); }
void showProgressDefault(const uint8_t* text, int32_t done, int32_t total) { stubShowProgress(text, done, total); }
void hideProgressDefault() { stubHideProgress(); }
bool pollDefault() { return stubPollUi(); }
bool cancelledDefault(uint16_t) { return stubIsCancelled(); }
bool noDialogs() { return false; }

RulSeams gSeams;

// Fills just the members that are null, so a caller of rulSetSeams may replace one function and
// leave the rest empty. The engine calls seams without testing them, so a member added to RulSeams
// needs its default here.
void fill(RulSeams& s) {
  if (!s.clipboardGetText) s.clipboardGetText = rulClipboardGetText;
  if (!s.clipboardSetText) s.clipboardSetText = rulClipboardSetText;
  if (!s.getCurrentDir) s.getCurrentDir = rulGetCurrentDir;
  if (!s.setCurrentDir) s.setCurrentDir = rulSetCurrentDir;
  if (!s.freeLoopFrames) s.freeLoopFrames = loopFramesDefault;
  if (!s.analyze) s.analyze = analyzeDefault;
  if (!s.describeLocation) s.describeLocation = locationDefault;
  if (!s.attrType) s.attrType = attrTypeDefault;
  if (!s.clientObjectRequest) s.clientObjectRequest = objectRequestDefault;
  if (!s.showStatus) s.showStatus = showStatusDefault;
  if (!s.showProgress) s.showProgress = showProgressDefault;
  if (!s.hideProgress) s.hideProgress = hideProgressDefault;
  if (!s.pollUi) s.pollUi = pollDefault;
  if (!s.isCancelled) s.isCancelled = cancelledDefault;
  if (!s.hasDialogs) s.hasDialogs = noDialogs;
  if (!s.saveSelection) s.saveSelection = rdbSaveSelection;
  if (!s.restoreSelection) s.restoreSelection = rdbRestoreSelection;
}

bool gFilled = false;

// Orders a list by variable number, which is stored low byte first as packVariable writes it.
// Searching and inserting must share this order, or variables would no longer be found.
int compareNumber(ListHandle, const uint8_t* element, const void* key) {
  const uint16_t a = uint16_t(element[0] | (element[1] << 8));
  const uint16_t b = *static_cast<const uint16_t*>(key);
  return a < b ? -1 : a > b ? 1 : 0;
}

// Where a variable was last found: the list (0 local, 1 context, 2 global)
// and its index, kept while the three lists of the search are the same
// handles and no element was added to or removed from any variable list
// (every such change moves gVarGeneration on). A slot found is still
// checked against the element's number before it is used.
struct VarSlot {
  uint16_t number = 0;
  uint8_t which = 0;
  // Needed because a cleared slot would otherwise pass for a find of variable 0 at index 0 of the
  // local list.
  bool used = false;
  int32_t index = 0;
};
// A number has one possible slot, its remainder by 64: 5 and 69 share slot 5, and the one found
// last displaces the other. A clash costs a search and gives no wrong result.
constexpr size_t kVarSlots = 64;
struct VarSlots {
  uint32_t generation = 0;
  ListHandle lists[3] = {};
  VarSlot slot[kVarSlots];
};
VarSlots gVarSlots;
// Starts one ahead of the cache's own generation of 0, so the first lookup empties the cache and
// takes over the current lists.
uint32_t gVarGeneration = 1;

// To be called for any insertion, and when a list is created or freed. Comparing handles is not
// enough for the last two, as a new list may get the handle of one just freed.
void forgetVarSlots() { ++gVarGeneration; }

// The slot cache for these lists, emptied when it was kept for others.
VarSlots& varSlotsFor(const ListHandle* lists) {
  VarSlots& c = gVarSlots;
  // Any difference drops all the slots, because an index means something just within the list it
  // was found in. Switching contexts thus empties the cache without a call of its own.
  if (c.generation != gVarGeneration || c.lists[0] != lists[0] || c.lists[1] != lists[1] || c.lists[2] != lists[2]) {
    for (VarSlot& v : c.slot) v.used = false;
    c.generation = gVarGeneration;
    for (int i = 0; i < 3; ++i) c.lists[i] = lists[i];
  }
  return c;
}

StatusCode newVariableList(ListHandle* list) {
  forgetVarSlots();
  return lstCreate(kLstRawType, int16_t(kElement), 0, list);
}

// DDE time-out: a long, values below 1000 (negative ones too) raised.
StatusCode setDdeTimeout(AttrValue* value) {
  // No value, or an empty one, sets the least time-out and not the starting one.
  if (!value || value->type == kValEmpty) {
    gDdeTimeout = kRulDdeTimeoutLeast;
    return 0;
  }
  StatusCode st = valToLong(value);
  // A value that cannot be made a long leaves the old time-out in force.
  if (st == 0) {
    const int32_t v = valLongOf(*value);
    gDdeTimeout = v < kRulDdeTimeoutLeast ? kRulDdeTimeoutLeast : v;
  }
  return st;
}

}  // namespace

namespace rulint {

// The defaults are filled in on first use, so the seams work before rulInit. The reference is to
// the one shared table, and a later rulSetSeams shows through it.
const RulSeams& seams() {
  if (!gFilled) {
    fill(gSeams);
    gFilled = true;
  }
  return gSeams;
}

// The insertion reports whether the name is new, so a routine called in a loop is logged once; the
// status is returned each time.
StatusCode notBuilt(const char* routine) {
  if (gNotBuiltLogged.insert(routine).second) logAt(kSrc, __LINE__)(1, "Rules", "%s: not built yet", routine);
  return kRulNotBuilt;
}

StatusCode loadResource(const char* type, int16_t id, std::vector<uint8_t>* out) {
  return rscCopyResource(type, id, out);
}

// Gives a PStr, empty when the resource is missing or has no bytes. out needs room for 256 bytes.
void getString(int16_t id, uint8_t* out) {
  out[0] = 0;
  std::vector<uint8_t> bytes;
  if (loadResource("STR ", id, &bytes) != 0 || bytes.empty()) return;
  size_t n = bytes[0];
  // The length byte is not taken on trust: a resource of 5 bytes that claims 10 characters gives
  // 4.
  if (n > bytes.size() - 1) n = bytes.size() - 1;
  out[0] = uint8_t(n);
  std::memcpy(out + 1, bytes.data() + 1, n);
}

void messageString(int16_t n, char* out, size_t capacity) {
  if (capacity) out[0] = 0;
  intlGetIndCString(out, capacity, 280, n);
}

// The layout is number, type word and payload at offsets 0, 2 and 4. The payload is copied as raw
// bytes, so a handle in it is then held by both the value and the element, and just one of them
// may free it.
void packVariable(uint16_t number, const AttrValue& value, uint8_t* element) {
  element[0] = uint8_t(number & 0xFF);
  element[1] = uint8_t(number >> 8);
  element[2] = uint8_t(value.type & 0xFF);
  element[3] = uint8_t(value.type >> 8);
  std::memcpy(element + 4, value.payload.data(), kValPayloadMax);
}

// The reverse of packVariable, with the same rule: the value borrows the handles that the stored
// element owns. number may be null when the caller knows it already.
void unpackVariable(const uint8_t* element, uint16_t* number, AttrValue* value) {
  if (number) *number = uint16_t(element[0] | (element[1] << 8));
  value->type = uint16_t(element[2] | (element[3] << 8));
  std::memcpy(value->payload.data(), element + 4, kValPayloadMax);
}

void resetForTest() {
  gDdeTimeout = kRulDdeTimeoutStart;
  gNotBuiltLogged.clear();
}

}  // namespace rulint

// Null brings back all the defaults. The old table is replaced and not merged, so functions set by
// an earlier call are gone unless they are given again.
void rulSetSeams(const RulSeams* seams) {
  gSeams = seams ? *seams : RulSeams{};
  fill(gSeams);
  gFilled = true;
}

// ---- start-up ---------------------------------------------------------------------------

StatusCode rulInit() {
  // The line end's maximum is 4 although its array has 5 bytes, which keeps the last byte zero.
  struct Row {
    const char* type;
    int16_t id;
    uint8_t* target;
    size_t maximum;
  } rows[] = {{"CSTR", 277, gPunctuation, sizeof gPunctuation}, {"STR ", 278, gLineEnd, 4}};
  for (const Row& r : rows) {
    std::vector<uint8_t> bytes;
    if (StatusCode st = rulint::loadResource(r.type, r.id, &bytes)) return st;
    // Cleared first, so that a shorter resource on a second start leaves no bytes of the earlier
    // one behind.
    std::memset(r.target, 0, r.maximum);
    // Longer resources are cut: 9 bytes of punctuation keep their first 6, and the count becomes
    // 6.
    const size_t n = bytes.size() < r.maximum ? bytes.size() : r.maximum;
    std::memcpy(r.target, bytes.data(), n);
    if (r.target == gPunctuation) gPunctuationCount = n;
    rscReleaseResource(r.type, r.id);
  }
  // A line end longer than the 4 bytes holds only what came.
  if (gLineEnd[0] > 3) gLineEnd[0] = 3;
  gDdeTimeout = kRulDdeTimeoutStart;
  RuleEngineContext* main = nullptr;
  if (StatusCode st = rulNewContext(0, &main)) return st;
  // Set before DDE is started, so that rulShutdown can still free the context when one of the two
  // DDE calls fails.
  gMain = main;
  gCurrent = main;
  if (StatusCode st = ddeClientInit()) return st;
  return ddeServerStart();
}

// Add-ins and DDE go first, while the context and its variables still exist; then the main
// context, and the globals last. Contexts made by other callers of rulNewContext are left to them.
StatusCode rulShutdown() {
  rulUnloadAddIns();
  ddeServerStop();
  ddeClientTerm();
  if (gMain) rulFreeContext(gMain);
  gMain = nullptr;
  gCurrent = nullptr;
  StatusCode st = gGlobals ? rulFreeVariables(gGlobals) : 0;
  gGlobals = nullptr;
  return st;
}

// The bytes need not end in a zero, so a caller has to go by the count.
const uint8_t* rulPunctuation(size_t* count) {
  if (count) *count = gPunctuationCount;
  return gPunctuation;
}
const uint8_t* rulLineEnd() { return gLineEnd; }

// ---- contexts ---------------------------------------------------------------------------

StatusCode rulNewContext(uint16_t tag, RuleEngineContext** out) {
  *out = nullptr;
  auto* c = new (std::nothrow) RuleEngineContext{};
  if (!c) return 12;
  // A new context gets its context list at once, while the local list stays null until a local is
  // declared. If the list fails, the half-made context is deleted and *out stays null.
  if (StatusCode st = newVariableList(&c->contextVariables)) {
    delete c;
    return st;
  }
  c->tag = tag;
  *out = c;
  return 0;
}

// Frees what the context owns and then the context; null is accepted. The caller's own pointer is
// dead afterwards.
StatusCode rulFreeContext(RuleEngineContext* context) {
  if (!context) return 0;
  if (context->contextVariables) rulFreeVariables(context->contextVariables);
  if (context->localVariables) rulFreeVariables(context->localVariables);
  if (context->loopFrames) rulint::seams().freeLoopFrames(context->loopFrames);
  if (context->selection) rulFreeSearchResult(context->selection);
  memDisposeHandle(context->listingText);
  memDisposeHandle(context->listingMap);
  // The shared pointers are cleared before the delete, so that later lookups find no context
  // instead of a freed one.
  if (context == gCurrent) gCurrent = nullptr;
  if (context == gMain) gMain = nullptr;
  delete context;
  return 0;
}

// Either side may be null. The old selection is saved while its context is still current, and the
// new one is restored after the change. The previous context is returned so that the caller can
// switch back to it.
RuleEngineContext* rulSwitchContext(RuleEngineContext* context) {
  RuleEngineContext* previous = gCurrent;
  const RulSeams& s = rulint::seams();
  if (previous) s.saveSelection(&previous->savedSelection);
  gCurrent = context;
  if (context) s.restoreSelection(&context->savedSelection);
  return previous;
}

RuleEngineContext* rulCurrentContext() { return gCurrent; }
RuleEngineContext* rulMainContext() { return gMain; }

// ---- variables ------------------------------------------------------------------------------

namespace {

// A value that owns no handle or object: copying its bytes copies it and
// dropping them frees it (valCopy and valFree do nothing more for it).
bool plainValue(uint16_t type) {
  // The list bit decides first, whatever the base type in the rest of the word.
  if (type & kValListBit) return false;
  // A new type that owns a handle must be added to these cases. Otherwise rulGetVariable would
  // give out the stored handle itself, and rulSetVariable would overwrite it without freeing it.
  switch (type) {
    case kValLongText: case kValRaw: case kValRawList: case kValIndirect: case kValMultiText: case kValCriteria:
      return false;
    default: return true;
  }
}

uint16_t elementType(const uint8_t* element) { return uint16_t(element[2] | (element[3] << 8)); }

// The stored element of a variable (number, type word, payload; its first
// `bytes` bytes only when fewer are asked for), the list that holds it and
// its index; the local list first, then the context's, then the globals.
StatusCode findElement(uint16_t number, uint8_t* element, ListHandle* list, int32_t* index,
                       uint16_t bytes = kElement) {
  // The order of this array is the scope rule: a local 70 hides a context or global 70.
  ListHandle lists[3] = {gCurrent ? gCurrent->localVariables : nullptr,
                         gCurrent ? gCurrent->contextVariables : nullptr, gGlobals};
  VarSlots& cache = varSlotsFor(lists);
  VarSlot& slot = cache.slot[number % kVarSlots];
  if (slot.used && slot.number == number) {
    ListHandle l = lists[slot.which];
    // The number is read back from the element, so a stale index leads to a fresh search and not
    // to another variable's value.
    if (lstGetEx(l, slot.index, element, bytes, nullptr) == 0 && uint16_t(element[0] | (element[1] << 8)) == number) {
      *list = l;
      *index = slot.index;
      return 0;
    }
    slot.used = false;
  }
  for (uint8_t which = 0; which < 3; ++which) {
    ListHandle l = lists[which];
    // A scope in which nothing was declared may have no list yet.
    if (!l) continue;
    int32_t at = 0;
    if (lstSearch(l, compareNumber, &number, true, true, &at, nullptr) != 0) continue;
    // An element that was found but cannot be read ends the lookup. Going on could return a
    // variable of the same number that this one hides.
    if (StatusCode st = lstGetEx(l, at, element, bytes, nullptr)) return st;
    *list = l;
    *index = at;
    slot.number = number;
    slot.which = which;
    slot.index = at;
    slot.used = true;
    return 0;
  }
  return kStatusNotFound;
}

}  // namespace

// Gives the stored value itself and not a copy: handles in out still belong to the list, so the
// caller must not free them. list and index are set on success alone.
StatusCode rulFindVariable(uint16_t number, AttrValue* out, ListHandle* list, int32_t* index) {
  uint8_t element[kElement];
  ListHandle l = nullptr;
  int32_t at = 0;
  StatusCode st = findElement(number, element, &l, &at);
  if (st) {
    if (out) valSetEmpty(out);
    return st;
  }
  if (out) rulint::unpackVariable(element, nullptr, out);
  if (list) *list = l;
  if (index) *index = at;
  return 0;
}

StatusCode rulGetVariable(uint16_t number, AttrValue* out) {
  const RulSeams& s = rulint::seams();
  // The special numbers are answered before the lists are looked at, so a variable declared under
  // one of them is never read here.
  switch (number) {
    case kRulVarClipboard: return s.clipboardGetText(out);
    case kRulVarCurrentDir: return s.getCurrentDir(out);
    case kRulVarDdeTimeout: valSetLong(out, gDdeTimeout); return 0;
    default: break;
  }
  uint8_t element[kElement];
  ListHandle list = nullptr;
  int32_t index = 0;
  StatusCode st = findElement(number, element, &list, &index);
  // An undeclared variable reads as empty with status 0, so a caller cannot tell it from a
  // declared one that is empty.
  if (st == kStatusNotFound) {
    valSetEmpty(out);
    return 0;
  }
  if (st) {
    valSetEmpty(out);
    return st;
  }
  if (plainValue(elementType(element))) {
    // Its bytes are the copy.
    rulint::unpackVariable(element, nullptr, out);
    return 0;
  }
  // Borrows the list's handles for the copy and must not be freed; out gets a copy of its own,
  // which the caller frees.
  AttrValue stored;
  rulint::unpackVariable(element, nullptr, &stored);
  st = valCopy(&stored, out);
  if (st) valSetEmpty(out);
  return st;
}

// Takes the value over whether or not it succeeds: it is moved into a list or freed, and the
// caller must not use its contents again. A null value stores an empty one. A variable is replaced
// in the scope where it is found, and an unknown number is created in the current context's list.
StatusCode rulSetVariable(uint16_t number, AttrValue* value) {
  const RulSeams& s = rulint::seams();
  StatusCode st = 0;
  bool special = true;
  switch (number) {
    case kRulVarClipboard: st = s.clipboardSetText(value); break;
    case kRulVarCurrentDir: st = s.setCurrentDir(value); break;
    case kRulVarDdeTimeout: st = setDdeTimeout(value); break;
    default: special = false;
  }
  if (special) {
    if (value) valFree(value);
    return st;
  }
  // The old value's number and type word; the rest only when it owns a
  // handle to free.
  uint8_t old[kElement];
  ListHandle list = nullptr;
  int32_t index = 0;
  // Four bytes hold the number and the type word, enough to decide whether the old payload
  // matters.
  st = findElement(number, old, &list, &index, 4);
  if (st && st != kStatusNotFound) {
    if (value) valFree(value);
    return st;
  }
  uint8_t element[kElement];
  if (value) {
    rulint::packVariable(number, *value, element);
  } else {
    AttrValue given;
    valSetEmpty(&given);
    rulint::packVariable(number, given, element);
  }
  if (st == 0) {
    const bool plainOld = plainValue(elementType(old));
    if (!plainOld) {
      // The whole old element must be read before it is replaced, since its handle is stored
      // nowhere else.
      if (StatusCode r = lstGetEx(list, index, old, kElement, nullptr)) {
        if (value) valFree(value);
        return r;
      }
    }
    // The number and index stay the same, so the cached slots remain good and the generation is
    // not moved.
    StatusCode r = lstReplace(list, index, element, kElement);
    if (r) {
      if (value) valFree(value);
      return r;
    }
    // The old value is freed after the replacement has succeeded. Freed earlier, it would leave a
    // dead handle in the list if the replacement failed.
    if (!plainOld) {
      AttrValue was;
      rulint::unpackVariable(old, nullptr, &was);
      valFree(&was);
    }
  } else {
    // Without a current context there is no list to create the variable in.
    if (!gCurrent) {
      if (value) valFree(value);
      return 22;
    }
    if (!gCurrent->contextVariables) {
      if (StatusCode made = newVariableList(&gCurrent->contextVariables)) {
        if (value) valFree(value);
        return made;
      }
    }
    int32_t at = 0;
    // The search is made for its position, not its result: at is where the number belongs, which
    // keeps the list in order.
    lstSearch(gCurrent->contextVariables, compareNumber, &number, true, true, &at, nullptr);
    // An insertion shifts the indexes behind it. With 9 at index 0, inserting 5 moves it to index
    // 1, and a slot kept for 9 would be wrong.
    forgetVarSlots();
    if (StatusCode ins = lstInsert(gCurrent->contextVariables, at, element, kElement)) {
      if (value) valFree(value);
      return ins;
    }
  }
  // The list owns the payload now, so the value is emptied and not freed.
  if (value) valSetEmpty(value);
  return 0;
}

StatusCode rulDeclareVariables(uint16_t scope, uint16_t count) {
  ListHandle* list = nullptr;
  if (scope == kRulGlobal) list = &gGlobals;
  else if (gCurrent && scope == kRulLocal) list = &gCurrent->localVariables;
  else if (gCurrent && scope == kRulContext) list = &gCurrent->contextVariables;
  if (!list) return 22;
  StatusCode first = 0;
  if (!*list) first = newVariableList(list);
  // The references are popped from the stack one by one. After an error the loop goes on popping
  // and freeing, so that the remaining references do not stay on the stack; a failed pop ends it.
  // The first error is the one returned.
  for (uint16_t k = 0; k < count; ++k) {
    AttrValue ref;
    if (StatusCode st = rulPopRaw(&ref)) return first ? first : st;
    if (first) {
      valFree(&ref);
      continue;
    }
    if (ref.type != kValAttrRef) {
      valFree(&ref);
      first = kRulBadProgram;
      continue;
    }
    uint16_t number = valGet16(ref.payload.data());
    int32_t at = 0;
    // A number already in this scope keeps its value, so declaring it again does not clear it.
    // Other scopes are not looked at, which lets a local hide a global of the same number.
    if (lstSearch(*list, compareNumber, &number, true, true, &at, nullptr) == 0) continue;
    AttrValue empty;
    valSetEmpty(&empty);
    uint8_t element[kElement];
    rulint::packVariable(number, empty, element);
    forgetVarSlots();
    if (StatusCode st = lstInsert(*list, at, element, kElement)) first = st;
  }
  return first;
}

// Frees the values first and then the list, going on past a bad element and returning the first
// error. The caller has to clear its own copy of the handle.
StatusCode rulFreeVariables(ListHandle list) {
  if (!list) return 0;
  forgetVarSlots();
  uint16_t count = 0;
  StatusCode first = lstCount(list, &count);
  // The index is signed, so an empty list starts at -1 and skips the loop.
  for (int32_t i = int32_t(count) - 1; i >= 0; --i) {
    uint8_t element[kElement];
    if (StatusCode st = lstGet(list, i, element)) {
      if (!first) first = st;
      continue;
    }
    AttrValue v;
    rulint::unpackVariable(element, nullptr, &v);
    if (StatusCode st = valFree(&v); st && !first) first = st;
  }
  memDisposeHandle(list);
  return first;
}

int32_t rulDdeTimeout() { return gDdeTimeout; }

// ---- boxes ------------------------------------------------------------------------------------

void rulFormatMessage(char* out, size_t capacity, const char* format, RulBoxArgs args) {
  // The text is built in a string of any length and cut to capacity at the end, so long arguments
  // cannot overrun out. Arguments are matched to the format in order and checked by kind.
  if (!capacity) return;
  std::string r;
  const RulBoxArg* next = args.begin();
  for (const char* p = format; *p;) {
    if (*p != '%') {
      r += *p++;
      continue;
    }
    if (p[1] == '%') {
      r += '%';
      p += 2;
      continue;
    }
    // %[flags][width][l](s|d|u|x)
    const char* q = p + 1;
    bool left = false, zero = false;
    // Blank and plus are accepted as flags but have no effect.
    while (*q == '-' || *q == '0' || *q == ' ' || *q == '+') {
      left = left || *q == '-';
      zero = zero || *q == '0';
      ++q;
    }
    size_t width = 0;
    while (*q >= '0' && *q <= '9') {
      // The width stops growing once it has reached 100, though the digits are still passed over:
      // %5000d gives a width of 500. This keeps a bad format from overflowing the number or asking
      // for huge padding.
      if (width < 100) width = width * 10 + size_t(*q - '0');
      ++q;
    }
    bool isLong = false;
    if (*q == 'l') {
      isLong = true;
      ++q;
    }
    const char conv = *q;
    const bool numeric = conv == 'd' || conv == 'u' || conv == 'x';
    const bool text = conv == 's' && !isLong;
    const bool have = next != args.end();
    // The argument is not used up in this case: a number that meets %s stays in line for the next
    // %d.
    if ((!numeric && !text) || !have || (text && !next->text) || (numeric && next->text)) {
      // Not one of ours, or no argument of its kind: shown as it stands.
      r.append(p, size_t((conv ? q + 1 : q) - p));
      // A format may end in the middle of a conversion, as in "50%". The step then stops on the
      // terminating zero, where the loop ends, and not behind it.
      p = conv ? q + 1 : q;
      continue;
    }
    std::string piece;
    if (text) {
      piece = next->text;
    } else if (conv == 'd') {
      piece = std::to_string(next->number);
    } else if (conv == 'u') {
      // Shown as unsigned 32 bits: -1 gives 4294967295.
      piece = std::to_string(uint32_t(next->number));
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(uint32_t(next->number)));
      piece = hex;
    }
    if (piece.size() < width) {
      const size_t pad = width - piece.size();
      if (left) {
        piece.append(pad, ' ');
      } else if (zero && numeric) {
        // Zeros go behind the sign: %05d with -42 gives -0042. A minus flag was handled before, so
        // it wins over the zero flag.
        const size_t sign = piece[0] == '-' ? 1 : 0;
        piece.insert(sign, pad, '0');
      } else {
        piece.insert(0, pad, ' ');
      }
    }
    r += piece;
    ++next;
    p = q + 1;
  }
  std::snprintf(out, capacity, "%s", r.c_str());
}

namespace {

enum BoxKind { kBoxError, kBoxInfo, kBoxQuestion };

int16_t showBox(BoxKind kind, int16_t message, RulBoxArgs args) {
  char lead[256], body[256], caption[256], format[256];
  rulint::messageString(kind == kBoxError ? 32 : 33, lead, sizeof lead);
  rulint::messageString(message, format, sizeof format);
  rulint::messageString(kind == kBoxError ? 53 : 52, caption, sizeof caption);
  const int32_t pending = shlSubCode();
  // An error box called without arguments gets the pending sub code as its one argument, so a %d
  // in the message shows it. Arguments given by the caller take precedence.
  if (kind == kBoxError && pending != 0 && args.size() == 0) {
    rulFormatMessage(body, sizeof body, format, {RulBoxArg(pending)});
  } else {
    rulFormatMessage(body, sizeof body, format, args);
  }
  // Cleared even when the message did not show it, so that a later, unrelated error box does not
  // report an old code.
  if (kind == kBoxError && pending != 0) shlSetSubCode(0);
  std::string text = std::string(lead) + body;
  const uint16_t style = kind == kBoxError      ? uint16_t(win::MB_ICONHAND | win::MB_OK)
                         : kind == kBoxQuestion ? uint16_t(win::MB_ICONQUESTION | win::MB_YESNO)
                                                : uint16_t(win::MB_ICONQUESTION | win::MB_OK);
  // Entering and leaving must pair around the box, so no return may be put between them.
  rulUiEnter();
  const int16_t answer = win::MessageBox(0, text.c_str(), caption, style);
  rulUiLeave();
  return answer;
}

// Without a current context the engine is not quiet, so errors during start-up can still be shown.
bool quiet() { return gCurrent && gCurrent->quiet == 1; }

}  // namespace

// In a quiet context showBox is not reached, so a pending sub code stays set.
void rulShowError(int16_t message, RulBoxArgs args) {
  if (!quiet()) showBox(kBoxError, message, args);
}

void rulShowInfo(int16_t message, RulBoxArgs args) {
  if (!quiet()) showBox(kBoxInfo, message, args);
}

bool rulAskYesNo(int16_t message, RulBoxArgs args) {
  // A quiet context answers no, so nothing that needs consent goes ahead unasked.
  if (quiet()) return false;
  return showBox(kBoxQuestion, message, args) == win::IDYES;
}

// Shows the text as given, with no lead text and no formatting, so a percent sign in it is
// harmless; null is shown as an empty box.
void rulShowWarning(const char* text) {
  if (quiet()) return;
  char caption[256];
  rulint::messageString(52, caption, sizeof caption);
  rulUiEnter();
  win::MessageBox(0, text ? text : "", caption, uint16_t(win::MB_ICONEXCLAMATION | win::MB_OK));
  rulUiLeave();
}

// ---- listing, releases, the user interface ---------------------------------------------

StatusCode rulFreeListing() {
  if (!gCurrent) return 0;
  memDisposeHandle(gCurrent->listingText);
  memDisposeHandle(gCurrent->listingMap);
  // Cleared because rulFreeContext and the next rulLoadListing dispose of these fields again.
  gCurrent->listingText = nullptr;
  gCurrent->listingMap = nullptr;
  return 0;
}

// The old listing goes before the new one is made, so after a failure the context has none at all.
StatusCode rulLoadListing(MemHandle code) {
  rulFreeListing();
  if (!gCurrent) return 22;
  MemHandle text = nullptr, map = nullptr;
  StatusCode st = rulint::seams().analyze(code, 32, &text, &map);
  if (st) {
    // A failed analysis may have made one of the two handles, so both are disposed of.
    memDisposeHandle(text);
    memDisposeHandle(map);
    return st;
  }
  gCurrent->listingText = text;
  gCurrent->listingMap = map;
  return 0;
}

// Releases the folder even when an earlier step failed, but returns that earlier error. The
// release's own status counts when first is 0.
StatusCode rulCloseFolderKeepError(StatusCode first, FolderHandle folder) {
  StatusCode st = folder ? fdrRelease(folder) : 0;
  return first ? first : st;
}

StatusCode rulCloseMessageKeepError(StatusCode first, MsgHandle message) {
  StatusCode st = message ? msgClose(message) : 0;
  return first ? first : st;
}

bool rulPollUi() { return rulint::seams().pollUi(); }
void rulUiEnter() { stubUiEnter(); }
void rulUiLeave() { stubUiLeave(); }
void rulImportExportHook1(void*, void*, void*) {}
void rulImportExportHook2(void*, void*, void*) {}
void rulImportExportHook3() {}
void rulImportExportHook4(void*) {}
int16_t rulImportExportCancelled() { return -1; }
