// Encryption keys (attribute 32) kept in memory only.  A message file never
// holds a key: every write, move or copy goes to the store with the key
// replaced by an empty text (encryption asked, key held here), and the key
// comes back from this table when the message is read.  The table is
// keyed by folder reference and message identity; an entry's bytes are
// overwritten before it is dropped.  After a restart the keys are gone and
// the messages keep only the empty text.
#include <iterator>
#include <list>

#include "msint.h"

namespace {

struct HeldKeyEntry {
  FolderRef folder;
  MsgId id;
  AttrValue key;  // an inline text: no handles
};

// Nodes never move, so no copy of a key is left behind by a reallocation.
std::list<HeldKeyEntry> gKeys;

void wipeBytes(void* buffer, size_t size) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(buffer);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

bool sameMessage(const HeldKeyEntry& e, FolderRef folder, const MsgId& id) {
  return e.folder.id == folder.id && e.folder.second == folder.second && e.id.bytes == id.bytes;
}

std::list<HeldKeyEntry>::iterator findEntry(FolderRef folder, const MsgId& id) {
  for (auto it = gKeys.begin(); it != gKeys.end(); ++it)
    if (sameMessage(*it, folder, id)) return it;
  return gKeys.end();
}

void dropEntry(std::list<HeldKeyEntry>::iterator it) {
  wipeBytes(it->key.payload.data(), it->key.payload.size());
  gKeys.erase(it);
}

int keyIndex(MsgHandle msg) {
  for (size_t i = 0; i < msg->attrs.size(); ++i)
    if (msg->attrs[i].attr == msint::kAttrKey) return static_cast<int>(i);
  return -1;
}

}  // namespace

namespace msint {

bool isKeyText(const AttrValue& v) {
  if (v.type & kValListBit) return false;
  uint16_t t = v.type & kValTypeBits;
  return t == kValText || t == kValText2 || t == kValAddress;
}

bool isKeyMarker(const AttrValue& v) { return isKeyText(v) && v.payload[0] == 0; }

void wipeValue(AttrValue* v) { wipeBytes(v->payload.data(), v->payload.size()); }

void keyHold(FolderRef folder, MsgId id, const AttrValue& key) {
  auto it = findEntry(folder, id);
  if (it == gKeys.end()) {
    gKeys.emplace_back();
    it = std::prev(gKeys.end());
    it->folder = folder;
    it->id = id;
  }
  it->key = key;
}

bool keyLookup(FolderRef folder, MsgId id, AttrValue* out) {
  auto it = findEntry(folder, id);
  if (it == gKeys.end()) return false;
  *out = it->key;
  return true;
}

void keyDrop(FolderRef folder, MsgId id) {
  auto it = findEntry(folder, id);
  if (it != gKeys.end()) dropEntry(it);
}

void keyDropFolder(FolderId folder) {
  for (auto it = gKeys.begin(); it != gKeys.end();) {
    auto next = std::next(it);
    if (it->folder.id == folder) dropEntry(it);
    it = next;
  }
}

void keyClear() {
  while (!gKeys.empty()) dropEntry(gKeys.begin());
}

size_t keyCount() { return gKeys.size(); }

void keyRestore(MsgHandle msg, size_t index) {
  if (index >= msg->attrs.size()) return;
  MsgAttrEntry& e = msg->attrs[index];
  if (e.attr != kAttrKey || !isKeyMarker(e.value)) return;
  AttrValue key;
  if (!keyLookup(msg->folder, msg->id, &key)) return;
  e.value = key;  // as read: the entry's changed mark stays as it is
  wipeValue(&key);
}

void keyRestoreMessage(MsgHandle msg) {
  int i = keyIndex(msg);
  if (i >= 0) keyRestore(msg, static_cast<size_t>(i));
}

KeySwap::~KeySwap() {
  wipeValue(&key);
  had = false;
}

void keyHide(MsgHandle msg, KeySwap* swap) {
  int i = keyIndex(msg);
  if (i < 0) return;
  MsgAttrEntry& e = msg->attrs[static_cast<size_t>(i)];
  if ((e.value.type & kValTypeBits) == kValEmpty && !(e.value.type & kValListBit)) {
    swap->removed = true;
    return;
  }
  if (!isKeyText(e.value) || e.value.payload[0] == 0) return;
  swap->had = true;
  swap->key = e.value;
  AttrValue marker;
  marker.type = e.value.type;  // payload all zero: an empty text
  wipeValue(&e.value);
  e.value = marker;
}

void keyShow(MsgHandle msg, KeySwap* swap) {
  if (!swap->had) return;
  int i = keyIndex(msg);
  if (i < 0) return;
  MsgAttrEntry& e = msg->attrs[static_cast<size_t>(i)];
  if (isKeyMarker(e.value)) e.value = swap->key;
}

bool keyOf(MsgHandle msg, const KeySwap& swap, AttrValue* out) {
  if (swap.had) {
    *out = swap.key;
    return true;
  }
  if (swap.removed) return false;
  return keyLookup(msg->folder, msg->id, out);
}

StatusCode writeMessage(MsgHandle msg) {
  KeySwap swap;
  keyHide(msg, &swap);
  StatusCode st = msjWriteMessage(msg);
  if (st == 0) {
    if (swap.had) {
      keyHold(msg->folder, msg->id, swap.key);
    } else if (swap.removed) {
      keyDrop(msg->folder, msg->id);
    }
  }
  keyShow(msg, &swap);
  keyRestoreMessage(msg);  // the store may have read the rest of the message for the write
  return st;
}

}  // namespace msint

size_t msKeyHeldCount() { return msint::keyCount(); }
