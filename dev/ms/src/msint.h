// Private to the store layer: the message table and shared helpers.
#pragma once

#include <vector>

#include "ms.h"

namespace msint {

// Open messages; a free slot is null.  Grows by 5 slots.
std::vector<MsgHandle>& messageTable();
bool messageTableMade();
// Takes the block into the first free slot.
void messageTableAdd(MsgHandle msg);
void messageTableRemove(MsgHandle msg);

// A value of type 1 whose first payload byte is not 0.
inline bool isTrue(const AttrValue& v) { return (v.type & kValTypeBits) == kValBool && v.payload[0] != 0; }
// Copies a PStr into a 256-byte buffer.
void copyPStr(uint8_t* out, const uint8_t* in);

}  // namespace msint

namespace msint {

// Embedded-object references of a multi-part value (slot 3 list), 30 bytes
// each: u32 FolderId, u32 second part, 18-byte MsgId, u16 attribute, u16
// object number.
inline constexpr uint16_t kObjectRefSize = 30;
struct ObjectRef {
  FolderRef folder;
  MsgId id;
  uint16_t attr = 0;
  uint16_t number = 0;
};
// The reference list of a multi-part value with three slots, or none.
ListHandle objectRefs(const AttrValue& v);
StatusCode readObjectRef(ListHandle list, uint16_t index, ObjectRef* out);
StatusCode writeObjectRef(ListHandle list, uint16_t index, const ObjectRef& ref);
// Copies into the message every object the value names elsewhere, and
// rewrites the references to name the message under `attr`.
StatusCode adoptObjects(MsgHandle msg, AttrNumber attr, const AttrValue& value);
// Deletes the objects of `old` that `replacement` no longer names.
StatusCode dropObjects(MsgHandle msg, const AttrValue& old, const AttrValue& replacement);

}  // namespace msint

namespace msint {

// Encryption keys (attribute 32), held in memory only: the store is given
// an empty text in their place.
inline constexpr AttrNumber kAttrKey = 32;
bool isKeyText(const AttrValue& v);
bool isKeyMarker(const AttrValue& v);  // an empty text: the key is held here
void wipeValue(AttrValue* v);
void keyHold(FolderRef folder, MsgId id, const AttrValue& key);
bool keyLookup(FolderRef folder, MsgId id, AttrValue* out);  // a copy; the caller wipes it
void keyDrop(FolderRef folder, MsgId id);
void keyDropFolder(FolderId folder);
void keyClear();
size_t keyCount();
// Puts the held key into entry `index` when that is attribute 32 read as
// the empty text.
void keyRestore(MsgHandle msg, size_t index);
void keyRestoreMessage(MsgHandle msg);  // the same, wherever attribute 32 is

// A message's key, taken out of its attribute list while a store operation
// sees the message.
struct KeySwap {
  bool had = false;      // a key was taken out
  bool removed = false;  // the message has attribute 32 removed
  AttrValue key;
  KeySwap() = default;
  KeySwap(const KeySwap&) = delete;
  KeySwap& operator=(const KeySwap&) = delete;
  ~KeySwap();
};
void keyHide(MsgHandle msg, KeySwap* swap);
// Gives the message its key back (after a failure, or when it stays open).
void keyShow(MsgHandle msg, KeySwap* swap);
// The key that goes with the message: the one taken out, or the held one.
bool keyOf(MsgHandle msg, const KeySwap& swap, AttrValue* out);
// The store's WriteMessage with the key held here.
StatusCode writeMessage(MsgHandle msg);

}  // namespace msint
