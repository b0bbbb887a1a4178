// Embedded objects that multi-part text values refer to: adoption when a
// value is stored, dropping when it is replaced, retargeting after a copy.
#include "log.h"
#include "msint.h"

namespace {

// Keeps the objects stored with a message in step with the references inside its multi-part text
// values. Each reference is a fixed-size record in a list whose handle lies in the value:
// objectRefs finds the list, and readObjectRef and writeObjectRef turn a record into an ObjectRef
// and back. adoptObjects copies in the objects a value refers to elsewhere, and dropObjects
// deletes those a replacement no longer names. The two msOle functions load the whole message
// first and then walk its attributes.
const char kSrc[] = "\\dev\\ms\\src\\msole.cpp";

uint32_t get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool sameMessage(const msint::ObjectRef& r, FolderRef folder, const MsgId& id) {
  return r.folder.id == folder.id && r.id.bytes == id.bytes;
}

// A loaded message returns at once. Otherwise the keys are put back only after a successful read,
// since the read gives what the store holds.
StatusCode loadAll(MsgHandle msg) {
  if (msg->flags & kMsgAllLoaded) return 0;
  StatusCode st = msjReadMessage(msg);
  if (st == 0) msint::keyRestoreMessage(msg);
  return st;
}

}  // namespace

namespace msint {

// Null means there is nothing to do for the callers. The type is tested before the payload is
// read, because the word at the front and the handle at byte 12 have this meaning only in a single
// multi-part text.
ListHandle objectRefs(const AttrValue& v) {
  if ((v.type & kValListBit) || (v.type & kValTypeBits) != kValMultiText) return nullptr;
  if (valGet16(v.payload.data()) < 3) return nullptr;
  return valGetHandle(v.payload.data() + 12);
}

// The folder takes bytes 0 to 7, the message id starts at 8, attr is at 26 and number at 28, low
// byte first: bytes 44 and 1 give 44 + 256 = 300. On failure out is left untouched.
StatusCode readObjectRef(ListHandle list, uint16_t index, ObjectRef* out) {
  uint8_t b[kObjectRefSize] = {};
  uint16_t full = 0;
  StatusCode st = lstGetEx(list, index, b, sizeof b, &full);
  if (st != 0) return st;
  if (full != kObjectRefSize) return logInternalErrorAt(kSrc, __LINE__)(139, "object reference of %u bytes", full);
  out->folder.id = get32(b);
  out->folder.second = get32(b + 4);
  for (size_t i = 0; i < kMsgIdSize; ++i) out->id.bytes[i] = b[8 + i];
  out->attr = static_cast<uint16_t>(b[26] | (b[27] << 8));
  out->number = static_cast<uint16_t>(b[28] | (b[29] << 8));
  return 0;
}

StatusCode writeObjectRef(ListHandle list, uint16_t index, const ObjectRef& ref) {
  // The buffer starts as zeros, so a byte that no field covers is written as zero.
  uint8_t b[kObjectRefSize] = {};
  put32(b, ref.folder.id);
  put32(b + 4, ref.folder.second);
  for (size_t i = 0; i < kMsgIdSize; ++i) b[8 + i] = ref.id.bytes[i];
  b[26] = static_cast<uint8_t>(ref.attr);
  b[27] = static_cast<uint8_t>(ref.attr >> 8);
  b[28] = static_cast<uint8_t>(ref.number);
  b[29] = static_cast<uint8_t>(ref.number >> 8);
  return lstReplace(list, index, b, kObjectRefSize);
}

// The value is const, but its list is reached through a handle, so the references are rewritten in
// place. An error stops the loop and leaves earlier entries rewritten; a further call skips those,
// as they already name this message and attribute.
StatusCode adoptObjects(MsgHandle msg, AttrNumber attr, const AttrValue& value) {
  ListHandle list = objectRefs(value);
  uint16_t n = 0;
  if (list == nullptr || lstCount(list, &n) != 0) return 0;
  for (uint16_t i = 0; i < n; ++i) {
    ObjectRef r;
    StatusCode st = readObjectRef(list, i, &r);
    if (st != 0) return st;
    if (sameMessage(r, msg->folder, msg->id) && r.attr == attr) continue;
    uint16_t number = 0;
    st = msjCopyObject(msg, r.folder, r.id, r.attr, r.number, &number);
    if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "copy object %u", r.number);
    r.folder = msg->folder;
    r.id = msg->id;
    r.attr = attr;
    r.number = number;
    st = writeObjectRef(list, i, r);
    if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "rewrite object reference");
    msg->flags |= kMsgObjectsChanged;
  }
  return 0;
}

// Without a new list m stays 0, no reference counts as kept, and each old object is deleted.
StatusCode dropObjects(MsgHandle msg, const AttrValue& old, const AttrValue& replacement) {
  ListHandle oldList = objectRefs(old);
  ListHandle newList = objectRefs(replacement);
  uint16_t n = 0, m = 0;
  if (oldList == nullptr || lstCount(oldList, &n) != 0) return 0;
  if (newList) lstCount(newList, &m);
  // Going backwards keeps the indexes still to be visited valid: deleting entry 2 of 4 moves entry
  // 3 down, while 0 and 1 stay. The signed index lets an empty list start at -1 and end at once.
  for (int i = n - 1; i >= 0; --i) {
    ObjectRef r;
    StatusCode st = readObjectRef(oldList, static_cast<uint16_t>(i), &r);
    if (st != 0) return st;
    bool kept = false;
    for (uint16_t j = 0; j < m && !kept; ++j) {
      ObjectRef k;
      if (readObjectRef(newList, j, &k) == 0)
        kept = k.folder.id == r.folder.id && k.id.bytes == r.id.bytes && k.number == r.number;
    }
    if (kept) continue;
    st = msjDeleteObject(msg, r.attr, r.number);
    if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "delete object %u", r.number);
    msg->flags |= kMsgObjectsChanged;
    lstDelete(oldList, i);
  }
  return 0;
}

}  // namespace msint

StatusCode msOleRetargetObjects(MsgHandle msg, FolderRef folder, MsgId id) {
  StatusCode st = loadAll(msg);
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "load message");
  // The loop goes by index and rereads the size because msgSetReplace works on the same message.
  for (size_t e = 0; e < msg->attrs.size(); ++e) {
    ListHandle refs = msint::objectRefs(msg->attrs[e].value);
    uint16_t n = 0;
    if (refs == nullptr || lstCount(refs, &n) != 0 || n == 0) continue;
    // The references are changed through a copy, which goes to msgSetReplace only if each one was
    // rewritten. Folder and id change; attr and number stay as they were.
    AttrValue copy;
    st = valCopy(&msg->attrs[e].value, &copy);
    if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "copy value");
    ListHandle list = msint::objectRefs(copy);
    for (uint16_t i = 0; st == 0 && i < n; ++i) {
      msint::ObjectRef r;
      st = msint::readObjectRef(list, i, &r);
      r.folder = folder;
      r.id = id;
      if (st == 0) st = msint::writeObjectRef(list, i, r);
    }
    if (st == 0) st = msgSetReplace(msg, msg->attrs[e].attr, &copy);
    if (st != 0) {
      valFree(&copy);
      return logErrorAt(kSrc, __LINE__)(st, "retarget objects");
    }
  }
  return 0;
}

// A reference alone is not enough: the object must also be found in the message. An entry that
// can't be read or looked up is passed over, and the first object found ends the search.
StatusCode msOleHasObjects(MsgHandle msg, uint8_t* out) {
  *out = 0;
  StatusCode st = loadAll(msg);
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "load message");
  for (const MsgAttrEntry& e : msg->attrs) {
    ListHandle refs = msint::objectRefs(e.value);
    uint16_t n = 0;
    if (refs == nullptr || lstCount(refs, &n) != 0) continue;
    for (uint16_t i = 0; i < n; ++i) {
      msint::ObjectRef r;
      uint8_t exists = 0;
      if (msint::readObjectRef(refs, i, &r) == 0 && msjObjectExists(msg, r.attr, r.number, &exists) == 0 &&
          exists) {
        *out = 1;
        return 0;
      }
    }
  }
  return 0;
}
