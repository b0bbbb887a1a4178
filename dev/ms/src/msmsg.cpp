// Message handles and their attributes: the message table, lazy loading,
// get and set with the special attributes, iteration.
#include <cstring>

#include "intl.h"
#include "log.h"
#include "msint.h"

namespace {

const char kSrc[] = "\\dev\\ms\\src\\msmsg.cpp";

std::vector<MsgHandle> gTable;
bool gTableMade = false;

// What store() does on top of setting: kP adopts and drops embedded objects, kM marks entry and
// message changed, kF stores even an equal value, kL loads the message to find the present value.
constexpr uint8_t kP = 0x01, kM = 0x02, kF = 0x04, kL = 0x08;  // setter flags

bool isListType(uint16_t type) { return (type & kValListBit) != 0; }

// Handle words a value owns (lists, long texts, raw data, multi-part slots).
std::vector<MemHandle> handlesOf(const AttrValue& v) {
  std::vector<MemHandle> out;
  uint16_t base = v.type & kValTypeBits;
  if (isListType(v.type) || base == kValLongText || base == kValRaw || base == kValRawList) {
    if (MemHandle h = valGetHandle(v.payload.data())) out.push_back(h);
  } else if (base == kValMultiText) {
    // The three slots of a multi-part value lie at payload offsets 4, 8 and 12; an empty slot is
    // left out.
    for (size_t off : {4u, 8u, 12u})
      if (MemHandle h = valGetHandle(v.payload.data() + off)) out.push_back(h);
  }
  return out;
}

// Tells store() whether old and new value have a list or text in common, as happens when a caller
// reads a value, edits its list and sets it again.
bool sharesHandles(const AttrValue& a, const AttrValue& b) {
  std::vector<MemHandle> ha = handlesOf(a), hb = handlesOf(b);
  for (MemHandle x : ha)
    for (MemHandle y : hb)
      if (x == y) return true;
  return false;
}

// A value equal to the stored one is not stored again; only plain values
// compare, and texts also by all tie-breaks so a change of case is kept.
bool sameValue(const AttrValue& stored, const AttrValue& value) {
  if (isListType(value.type) || isListType(stored.type)) return false;
  uint16_t t = value.type & kValTypeBits;
  if (t == kValLongText || t == kValRaw || t == kValAddress || t == kValRawList || t == kValMultiText) return false;
  if (stored.type != value.type) return false;
  if (valCompare(&stored, &value) != 0) return false;
  if (t == kValText) return intlCompareFlagsP(stored.payload.data(), value.payload.data(), true) == 0;
  return true;
}

// Gives a position and not a pointer, since the attribute list may be reallocated when an entry is
// added.
int findIndex(MsgHandle msg, AttrNumber attr) {
  for (size_t i = 0; i < msg->attrs.size(); ++i)
    if (msg->attrs[i].attr == attr) return static_cast<int>(i);
  return -1;
}

// Core of every setter.
StatusCode store(MsgHandle msg, AttrNumber attr, const AttrValue* value, uint8_t flags) {
  // A null value means removal. It is stored as an entry of empty type, not erased, so that the
  // change mark has a place and a write can see the removal.
  AttrValue empty;
  valSetEmpty(&empty);
  const AttrValue& v = value ? *value : empty;
  MsgAttrEntry found;
  size_t index = 0;
  StatusCode st = msgFind(msg, attr, &found, &index, (flags & kL) ? 1 : 0);
  // Not found is a normal case here; any other error ends the call before the message is altered.
  if (st != 0 && st != kMsNotFound) return st;
  bool stored = false;
  if (st == 0) {
    // An equal value leaves the entry unmarked, so the message is not written for nothing.
    if (!(flags & kF) && sameValue(msg->attrs[index].value, v)) return 0;
    if (flags & kP) {
      // Objects are copied in before the old value is touched, so a failure here leaves the
      // attribute as it was.
      st = msint::adoptObjects(msg, attr, v);
      if (st != 0) return st;
    }
    MsgAttrEntry& now = msg->attrs[index];
    // With a shared handle the old value must not be freed, because the new one still uses it.
    if (!sharesHandles(now.value, v)) {
      if (flags & kP) {
        st = msint::dropObjects(msg, now.value, v);
        if (st != 0) return st;
      }
      valFree(&now.value);
    }
    now.value = v;
    // Without kM the mark is cleared even if an earlier set had made it.
    now.changed = (flags & kM) ? 1 : 0;
    stored = true;
  } else {
    uint16_t t = v.type & kValTypeBits;
    // An absent attribute already reads as empty or false, so no entry is made and the message is
    // not marked changed.
    if (!isListType(v.type) && (t == kValEmpty || (t == kValBool && v.payload[0] == 0))) return 0;
    if (flags & kP) {
      st = msint::adoptObjects(msg, attr, v);
      if (st != 0) return st;
    }
    MsgAttrEntry e;
    e.attr = attr;
    e.changed = (flags & kM) ? 1 : 0;
    // The handles are taken over, not copied: after success they belong to the message and the
    // caller must not free them.
    e.value = v;
    msg->attrs.push_back(e);
    stored = true;
  }
  if ((flags & kM) && stored) msg->flags |= kMsgChanged;
  return 0;
}

// Declared-type check: 82 from the attribute manager means no definition
// is known, and then any type is taken.
bool typeMatches(AttrNumber attr, const AttrValue* value) {
  // A removal fits every attribute, whatever its declared type.
  if (value == nullptr || (value->type & kValTypeBits) == kValEmpty) return true;
  uint16_t declared = 0;
  if (msHooks()->attrDeclaredType(attr, &declared) != 0) return true;
  // The whole type word is compared, list bit included, so a single address does not pass for a
  // list of addresses.
  return declared == value->type;
}

// Store reads; a key held in memory goes back in place of the empty text
// the store has.
StatusCode readHeader(MsgHandle msg) {
  StatusCode st = msjReadMessageHeader(msg);
  if (st == 0) msint::keyRestoreMessage(msg);
  return st;
}
StatusCode readWhole(MsgHandle msg) {
  StatusCode st = msjReadMessage(msg);
  if (st == 0) msint::keyRestoreMessage(msg);
  return st;
}

// Leaves the iterator without a message, so further calls of msgFieldListNext go on returning
// kMsEnd.
void defaultEnd(FieldListIter* it) {
  it->msg = nullptr;
  it->next = 0;
}

}  // namespace

namespace msint {
std::vector<MsgHandle>& messageTable() { return gTable; }
bool messageTableMade() { return gTableMade; }
void messageTableAdd(MsgHandle msg) {
  for (MsgHandle& slot : gTable)
    if (slot == nullptr) {
      slot = msg;
      return;
    }
  // No free slot was found. With 5 slots in use the table grows to 10 and the message goes into
  // slot 5, the first new one.
  size_t at = gTable.size();
  gTable.resize(at + 5, nullptr);
  gTable[at] = msg;
}
void messageTableRemove(MsgHandle msg) {
  for (MsgHandle& slot : gTable)
    if (slot == msg) slot = nullptr;
}
void copyPStr(uint8_t* out, const uint8_t* in) {
  if (in == nullptr) {
    out[0] = 0;
    return;
  }
  // The first byte is the length, so a text of 3 characters takes 4 bytes.
  std::memcpy(out, in, static_cast<size_t>(in[0]) + 1);
}
}  // namespace msint

StatusCode msgTableCreate() {
  gTable.assign(5, nullptr);
  gTableMade = true;
  return 0;
}

// Counts blocks, not references: a message held three times counts once.
size_t msgOpenCount() {
  size_t n = 0;
  for (MsgHandle m : gTable)
    if (m) ++n;
  return n;
}

StatusCode msgTerm() {
  StatusCode first = 0;
  // The handles are collected first because each release clears a slot of the table being walked.
  std::vector<MsgHandle> open;
  for (MsgHandle m : gTable)
    if (m) open.push_back(m);
  for (MsgHandle m : open) {
    logAt(kSrc, __LINE__)(1, "Terminating message handling", "Message is still active in memory");
    // This mode disregards the use count but still writes or deletes as the flags demand. An error
    // does not stop the loop; the first one is returned.
    StatusCode st = msgReleaseEx(m, kMsgReleaseFree, nullptr);
    if (first == 0) first = st;
  }
  gTable.clear();
  gTableMade = false;
  return first;
}

// A hit adds a reference, which the caller must give back by msgClose or by counting down. Folders
// are compared by `id` alone, and identities by the store.
StatusCode msgCacheFind(FolderRef folder, MsgId id, MsgHandle* out) {
  *out = nullptr;
  for (MsgHandle m : gTable) {
    if (m == nullptr || m->folder.id != folder.id) continue;
    // Starts false, so a comparison that sets nothing counts as no match.
    bool same = false;
    msjCompareMsgIds(m->id, id, &same);
    if (same) {
      ++m->useCount;
      *out = m;
      return 0;
    }
  }
  return kMsNotFound;
}

// Makes a block with one reference. A null identity asks the store for a new one and marks the
// message new and fully loaded; a given one is taken for a stored message with its header unread.
StatusCode msgNewBlock(FolderRef folder, MsgHandle* out, MsgId id) {
  *out = nullptr;
  auto* msg = new MsgBlock{};
  bool isNew = false;
  if (msjIsNullId(id)) {
    StatusCode st = msjNewMessageId(folder, &id, 0);
    if (st != 0) {
      delete msg;
      return logErrorAt(kSrc, __LINE__)(st, "new message id");
    }
    isNew = true;
  }
  msg->id = id;
  msg->folder = folder;
  msg->flags = isNew ? (kMsgNew | kMsgAllLoaded) : kMsgHeaderUnread;
  msg->useCount = 1;
  StatusCode st = msjInitMessage(msg);
  // kMsjLocked does not prevent the block from being used.
  if (st != 0 && st != kMsjLocked) {
    delete msg;
    return logErrorAt(kSrc, __LINE__)(st, "init message");
  }
  // Entered last, so the failures above can simply delete a block that no lookup has seen.
  msint::messageTableAdd(msg);
  *out = msg;
  return 0;
}

// Returns an open message with one more reference, or opens it. The caller owes one msgClose in
// both cases.
StatusCode msgGetHandle(MsgHandle* out, MsgId id, FolderRef folder) {
  *out = nullptr;
  if (msjIsNullId(id)) return kMsNotFound;
  if (msgCacheFind(folder, id, out) == 0) return 0;
  MsgHandle msg = nullptr;
  StatusCode st = msgNewBlock(folder, &msg, id);
  if (st != 0) return st;
  // A summary is enough to open the message; its header then stays unread until msgFind needs it.
  // Only without a summary is the header read now, which also shows whether the message can be
  // read.
  st = msjFillFromSummary(folder, id, 0, nullptr);
  if (st == kMsNotFound) st = readHeader(msg);
  if (st != 0) {
    msgFree(msg);
    return st;
  }
  *out = msg;
  return 0;
}

// Finds an attribute and, if `load` is not 0, reads as much as it takes. At the longest, pass 0
// reads the header, pass 1 the whole message and pass 2 takes the last look. `out` shares its
// handles with the message, and `index` holds only until the attribute list changes.
StatusCode msgFind(MsgHandle msg, AttrNumber attr, MsgAttrEntry* out, size_t* index, uint8_t load) {
  if (msg == nullptr) return kMsBadArgument;
  for (int pass = 0; pass < 3; ++pass) {
    int i = findIndex(msg, attr);
    if (i >= 0) {
      // The key may have come into the table after the entry was read, so it is put back at every
      // lookup.
      if (attr == msint::kAttrKey) msint::keyRestore(msg, static_cast<size_t>(i));
      if (out) *out = msg->attrs[static_cast<size_t>(i)];
      if (index) *index = static_cast<size_t>(i);
      return 0;
    }
    bool headerUnread = (msg->flags & kMsgHeaderUnread) != 0;
    bool bodyUnread = !headerUnread && (msg->flags & kMsgBodyUnread) != 0;
    bool loaded = !headerUnread && !bodyUnread;
    bool summary = false;
    msjIsSummaryAttribute(attr, msg->folder, &summary);
    // While the header is unread the summary can answer without reading the message. The value is
    // added to the list, so the next lookup finds it in memory.
    if (summary && headerUnread && pass == 0) {
      AttrValue v;
      StatusCode st = msjFillFromSummary(msg->folder, msg->id, attr, &v);
      if (st == 0) {
        MsgAttrEntry e;
        e.attr = attr;
        e.value = v;
        msg->attrs.push_back(e);
        if (attr == msint::kAttrKey) msint::keyRestore(msg, msg->attrs.size() - 1);
        if (out) *out = msg->attrs.back();
        if (index) *index = msg->attrs.size() - 1;
        return 0;
      }
      if (st != kMsNotFound) return st;
    }
    if (loaded || load == 0) return kMsNotFound;
    // A summary attribute that is missing after the header read is not looked for in the body,
    // which saves reading it.
    if (summary && !headerUnread) return kMsNotFound;
    // A non-summary attribute needs the whole message: after a header read
    // that left the body unread the next pass reads the rest.
    StatusCode st = headerUnread ? readHeader(msg) : readWhole(msg);
    if (st != 0) return st;
  }
  return kMsNotFound;
}

// Uses the raw read, so the question by itself does not make the store read the message.
bool msgIsEncrypted(MsgHandle msg) { return msgGetBoolRaw(msg, 35); }

// Loads as needed and treats an entry of empty type as not found. The value given out shares its
// handles with the message: the caller must not free it, and needs valCopy to keep it.
StatusCode msgGet(MsgHandle msg, AttrNumber attr, AttrValue* out) {
  MsgAttrEntry e;
  StatusCode st = msgFind(msg, attr, &e, nullptr, 1);
  if (st == 0 && (e.value.type & kValTypeBits) == kValEmpty && !isListType(e.value.type)) st = kMsNotFound;
  if (st == kMsNotFound) {
    // On an encrypted message a missing sensitive attribute is reported as withheld, so callers
    // can tell it from one that was never set. Attribute 35 itself is exempt.
    if (attr != 35 && msgIsEncrypted(msg) && msHooks()->attrSensitive(attr)) return kMsWithheld;
    return st;
  }
  if (st != 0) return st;
  if (e.value.type == kValRawList) {
    // A list kept in raw form goes out, and stays, as a list of its
    // element type.
    int16_t elementType = 0, size = 0;
    uint16_t count = 0;
    MemHandle list = valGetHandle(e.value.payload.data());
    if (list && lstInfo(list, &elementType, &size, &count) == 0 && elementType >= 0 && elementType < kValTypeCount) {
      e.value.type = static_cast<uint16_t>(kValListBit | elementType);
      // The stored entry changes its type too, so later reads find an ordinary list. Its changed
      // mark is not touched.
      for (MsgAttrEntry& stored : msg->attrs)
        if (stored.attr == attr) stored.value.type = e.value.type;
    }
  }
  if ((e.value.type & kValTypeBits) == kValMultiText && !isListType(e.value.type)) {
    uint16_t slots = valGet16(e.value.payload.data());
    MemHandle slot2 = valGetHandle(e.value.payload.data() + 8);
    uint16_t format = 0;
    // The format word is worked out anew at each read and put only into the copy given out: 4 or 2
    // when there are fewer than two slots or the slot at offset 8 is empty, otherwise 0.
    if (slots < 2 || slot2 == nullptr) format = (msg->flags & kMsgAttr86Set) ? 4 : 2;
    valPut16(e.value.payload.data() + 2, format);
  }
  if (out) *out = e.value;
  return 0;
}

// Does not read the message itself: an attribute that is neither in memory nor in the summary is
// not found, though a full read might bring it.
StatusCode msgGetRaw(MsgHandle msg, AttrNumber attr, AttrValue* out) {
  MsgAttrEntry e;
  StatusCode st = msgFind(msg, attr, &e, nullptr, 0);
  if (st != 0) return st;
  if ((e.value.type & kValTypeBits) == kValEmpty && !isListType(e.value.type)) return kMsNotFound;
  if (out) *out = e.value;
  return 0;
}

// Any failure, a withheld value included, reads as false.
bool msgGetBool(MsgHandle msg, AttrNumber attr) {
  AttrValue v;
  return msgGet(msg, attr, &v) == 0 && v.payload[0] != 0;
}
bool msgGetBoolRaw(MsgHandle msg, AttrNumber attr) {
  AttrValue v;
  return msgGetRaw(msg, attr, &v) == 0 && v.payload[0] != 0;
}

// The full setter: it keeps dependent data in step, loads the present value to compare with, and
// adopts embedded objects. After success the message owns the value's handles.
StatusCode msgSet(MsgHandle msg, AttrNumber attr, const AttrValue* value) {
  if (msg == nullptr) return kMsBadArgument;
  if (attr == 86) msg->flags |= kMsgAttr86Set;
  // The count in attribute 24 is set first; too many names refuse the whole call.
  if (attr == 9) {
    StatusCode st = msgSetAttachments(msg, value);
    if (st != 0) return st;
  }
  StatusCode receipt = 0;
  // Must precede the store, since it compares with the value still in place. A failed receipt does
  // not prevent the set; its status is returned at the end.
  if (attr == 20) receipt = msgCheckReadReceipt(msg, value);
  if (!typeMatches(attr, value)) return logInternalErrorAt(kSrc, __LINE__)(kMsNotFound, "attribute %u type %u", attr,
                                                                           static_cast<unsigned>(value->type));
  if ((attr == 1 || attr == 4 || attr == 5) && value && value->type == (kValListBit | kValAddress)) {
    StatusCode st = msHooks()->addrCheckListLength(value);
    if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "address list of attribute %u", attr);
  }
  StatusCode st = store(msg, attr, value, kP | kM | kL);
  if (st != 0) return st;
  // Attribute 18 affects the message's place in its folder's order; a new message has no place
  // there yet.
  if (attr == 18 && !(msg->flags & kMsgNew)) {
    st = msjReorderMessage(msg);
    if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "reorder message");
  }
  return receipt;
}

StatusCode msgSetTrue(MsgHandle msg, AttrNumber attr) {
  AttrValue v;
  valSetBool(&v, true);
  return msgSet(msg, attr, &v);
}
StatusCode msgSetFalse(MsgHandle msg, AttrNumber attr) {
  AttrValue v;
  // On a message without the attribute this stores nothing, as store() treats absent and false
  // alike.
  valSetBool(&v, false);
  return msgSet(msg, attr, &v);
}

StatusCode msgSetReplace(MsgHandle msg, AttrNumber attr, const AttrValue* value) {
  if (msg == nullptr) return kMsBadArgument;
  if (!typeMatches(attr, value))
    return logInternalErrorAt(kSrc, __LINE__)(kMsWrongType, "attribute %u type %u", attr,
                                              static_cast<unsigned>(value->type));
  // Without kL the message is not read to find the old value, without kP embedded objects are not
  // handled, and with kF even an equal value marks the message changed.
  return store(msg, attr, value, kM | kF);
}

StatusCode msgSetReplaceUnchanged(MsgHandle msg, AttrNumber attr, const AttrValue* value) {
  if (msg == nullptr) return kMsBadArgument;
  if (!typeMatches(attr, value))
    return logInternalErrorAt(kSrc, __LINE__)(kMsWrongType, "attribute %u type %u", attr,
                                              static_cast<unsigned>(value->type));
  // Without kM the entry loses its changed mark, while the message's own changed flag stays as it
  // is.
  return store(msg, attr, value, kF);
}

StatusCode msgSetReplaceTrue(MsgHandle msg, AttrNumber attr) {
  AttrValue v;
  valSetBool(&v, true);
  return msgSetReplace(msg, attr, &v);
}
StatusCode msgSetReplaceFalse(MsgHandle msg, AttrNumber attr) {
  AttrValue v;
  valSetBool(&v, false);
  return msgSetReplace(msg, attr, &v);
}

// Removes the attribute for an empty list or a number below 1: 0 and -1 remove it, 1 is stored. A
// list whose count cannot be read is stored as given.
StatusCode msgSetReplaceOrRemove(MsgHandle msg, AttrNumber attr, const AttrValue* value) {
  bool remove = false;
  if (value && isListType(value->type)) {
    uint16_t n = 0;
    MemHandle list = valGetHandle(value->payload.data());
    remove = list == nullptr || (lstCount(list, &n) == 0 && n == 0);
  } else if (value && (value->type & kValTypeBits) == kValLong) {
    remove = valLongOf(*value) <= 0;
  }
  if (!remove) return msgSetReplace(msg, attr, value);
  StatusCode st = msgSetReplace(msg, attr, nullptr);
  if (st == 0 && value) {
    AttrValue owned = *value;
    valFree(&owned);  // taken over and not kept
  }
  return st;
}

StatusCode msgRemoveListElement(MsgHandle msg, AttrNumber attr, uint16_t index) {
  MsgAttrEntry e;
  size_t at = 0;
  StatusCode st = msgFind(msg, attr, &e, &at, 1);
  // Nothing to remove from counts as success, while an index beyond the end is a bad argument.
  if (st == kMsNotFound) return 0;
  if (st != 0) return st;
  if (!isListType(e.value.type)) return kMsBadArgument;
  MemHandle list = valGetHandle(e.value.payload.data());
  uint16_t n = 0;
  if (list == nullptr || lstCount(list, &n) != 0 || index >= n) return kMsBadArgument;
  st = lstDelete(list, index);
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "remove element %u", index);
  // `n` is the count before the delete, so 1 means the list is now empty and the attribute goes
  // with it.
  if (n == 1) return msgSetReplace(msg, attr, nullptr);
  // The list was edited in place, past store(), so entry and message have to be marked here or the
  // change would not be written.
  msg->attrs[at].changed = 1;
  msg->flags |= kMsgChanged;
  return 0;
}

StatusCode msgFindInList(MsgHandle msg, AttrNumber attr, const uint8_t* text, int32_t* index) {
  if (index) *index = -1;
  AttrValue v;
  StatusCode st = msgGet(msg, attr, &v);
  if (st != 0) return st;
  if (!isListType(v.type)) return kMsNotFound;
  MemHandle list = valGetHandle(v.payload.data());
  uint16_t n = 0;
  if (list == nullptr || lstCount(list, &n) != 0) return kMsNotFound;
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t buf[kPStrMax + 2] = {};
    uint16_t full = 0;
    // An element that cannot be read is passed over and does not end the search.
    if (lstGetEx(list, i, buf, sizeof buf, &full) != 0) continue;
    if (intlCompareP(buf, text) == 0) {
      if (index) *index = i;
      return 0;
    }
  }
  return kMsNotFound;
}

StatusCode msgGetOrCreateList(MsgHandle msg, AttrNumber attr, AttrValue* out) {
  StatusCode st = msgGet(msg, attr, out);
  // Success and errors other than not found, such as a withheld value, go straight back; only a
  // missing attribute leads to a new list.
  if (st != kMsNotFound) return st;
  uint16_t declared = 0;
  // Without a declared list type the element type is unknown. msgSendReadReceipt reacts to this
  // status by making a list itself.
  if (msHooks()->attrDeclaredType(attr, &declared) != 0 || !isListType(declared)) return kMsNotFound;
  AttrType element = declared & kValTypeBits;
  int16_t size = (element == kValText || element == kValText2 || element == kValAddress) ? kLstVariable
                                                                                         : valTypeSize(element);
  ListHandle list = nullptr;
  st = lstCreate(static_cast<int16_t>(element), size, 0, &list);
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "list for attribute %u", attr);
  AttrValue v;
  st = valSetList(&v, list);
  // From here the message owns the list and `out` refers to the same handle, so elements the
  // caller adds are in the message at once.
  if (st == 0) st = msgSetReplace(msg, attr, &v);
  if (st != 0) {
    memDisposeHandle(list);
    return st;
  }
  *out = v;
  return 0;
}

StatusCode msgCoerceValue(AttrNumber attr, AttrValue* value) {
  uint16_t declared = 0;
  if (value == nullptr || msHooks()->attrDeclaredType(attr, &declared) != 0 || declared == value->type) return 0;
  // The mask has one bit, that of the declared base type: type number 3 would give 8.
  TypeMask mask = TypeMask(1) << (declared & kValTypeBits);
  return isListType(declared) ? valCoerceList(mask, value) : valCoerce(mask, value);
}

// Reads the whole message first, so the walk covers all its attributes. The iterator takes no
// reference; the message must stay open while it is in use.
StatusCode msgOpenFieldList(FieldListIter* it, MsgHandle msg) {
  *it = FieldListIter{};
  if (!(msg->flags & kMsgAllLoaded)) {
    StatusCode st = readWhole(msg);
    if (st != 0) return st;
  }
  it->msg = msg;
  return 0;
}

StatusCode msgOpenLoadedFieldList(FieldListIter* it, MsgHandle msg) {
  *it = FieldListIter{};
  // Reads the header at most, so attributes found only in an unread body are not visited.
  if (msg->flags & kMsgHeaderUnread) {
    StatusCode st = readHeader(msg);
    if (st != 0) return st;
  }
  it->msg = msg;
  return 0;
}

StatusCode msgFieldListNext(FieldListIter* it, AttrNumber* attr) {
  // The size is checked at each step, so attributes added during the walk are visited too. Entries
  // of removed attributes come up as well.
  if (it->msg == nullptr || it->next >= it->msg->attrs.size()) {
    (it->onEnd ? it->onEnd : defaultEnd)(it);
    return kMsEnd;
  }
  *attr = it->msg->attrs[it->next++].attr;
  return 0;
}

bool msgCompareIds(MsgId a, MsgId b) {
  bool same = false;
  // A comparison that fails counts as different.
  return msjCompareMsgIds(a, b, &same) == 0 && same;
}

StatusCode msgGetId(MsgHandle msg, MsgId* out) {
  *out = msg->id;
  return 0;
}

// The handle still belongs to the value. For a multi-part value it is the first slot, at offset 4;
// types without such a text, and lists, give null.
MemHandle msgTextHandle(const AttrValue* value) {
  uint16_t t = value->type & kValTypeBits;
  if (isListType(value->type)) return nullptr;
  if (t == kValLongText) return valGetHandle(value->payload.data());
  if (t == kValMultiText) return valGetHandle(value->payload.data() + 4);
  return nullptr;
}

StatusCode msgClearChanged(MsgHandle msg) {
  // Both levels must be cleared: msgChangedAttributes checks the message flag first and then each
  // entry's mark.
  msg->flags &= static_cast<uint8_t>(~(kMsgChanged | kMsgObjectsChanged));
  for (MsgAttrEntry& e : msg->attrs) e.changed = 0;
  return 0;
}

// Gives out copies with handles of their own, which the caller frees with valFree. Removed
// attributes are included as empty values. If one copy fails, those already made are freed and
// `out` is empty.
StatusCode msgChangedAttributes(MsgHandle msg, std::vector<MsgAttrEntry>* out) {
  out->clear();
  if (!(msg->flags & kMsgChanged)) return 0;
  for (const MsgAttrEntry& e : msg->attrs) {
    if (!e.changed) continue;
    MsgAttrEntry copy;
    copy.attr = e.attr;
    copy.changed = 1;
    StatusCode st = valCopy(&e.value, &copy.value);
    if (st != 0) {
      for (MsgAttrEntry& c : *out) valFree(&c.value);
      out->clear();
      return logErrorAt(kSrc, __LINE__)(st, "copy attribute %u", e.attr);
    }
    out->push_back(copy);
  }
  return 0;
}

StatusCode msgDiscardChanges(MsgHandle msg) {
  // Nothing is undone in memory: msgReleaseEx sees the flag and skips the write, so the changes
  // vanish with the block. A pending delete is still carried out.
  msg->flags2 |= kMsgNoWrite;
  return 0;
}

void msCopyLong(const uint32_t* source, uint32_t* destination) { *destination = *source; }
void msLongToInterval(const uint32_t* source, TimeInterval* destination) { *destination = *source; }
