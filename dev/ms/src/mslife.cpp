// Message life cycle: create, release (write or delete), delete, move,
// copy, send on a move to the Outbox, attachment bookkeeping, read receipts.
#include <cstdio>
#include <cstring>

#include "intl.h"
#include "log.h"
#include "msint.h"

namespace {

const char kSrc[] = "\\dev\\ms\\src\\mslife.cpp";

MsgLeavingHookFn gLeaving = nullptr;

// Callers ask here before a message is deleted or moved. Without a hook the answer is 0, leave
// granted; any other status makes them stop before the store is touched.
StatusCode leaving(FolderRef folder, MsgId id) { return gLeaving ? gLeaving(folder, id) : 0; }

bool isOutbox(FolderRef f) { return f.id == kFolderOutbox; }

// After a move or copy: stamp (111) and count copies (110) on the message
// under its new identity.
StatusCode stampNew(FolderRef target, MsgId id, bool stamp, bool count) {
  // With neither wish the message is not opened at all, so a plain move or copy costs no extra
  // read and write.
  if (!stamp && !count) return 0;
  MsgHandle m = nullptr;
  // The message is found under its new identity because the old handle may be gone after a move. A
  // failure from here on is returned although the move or copy itself has already been done.
  StatusCode st = msgGetHandle(&m, id, target);
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "open the moved or copied message");
  if (stamp) st = msgSetReplaceTrue(m, 111);
  if (st == 0 && count) {
    AttrValue v;
    // A message without a readable attribute 110 starts at 1; one that holds 2 gets 3.
    int32_t n = msgGet(m, 110, &v) == 0 ? valLongOf(v) + 1 : 1;
    valSetLong(&v, n);
    st = msgSetReplace(m, 110, &v);
  }
  // The replacements above marked the message changed, so closing the last reference writes them.
  // An error from setting them takes precedence over one from the close.
  StatusCode cs = msgClose(m);
  return st != 0 ? st : cs;
}

// A message waiting in the Outbox is handed to the transport instead.
// Success deletes it; a failure keeps it waiting (attribute 25) and writes it.
StatusCode sendInstead(MsgHandle msg, FolderRef target) {
  const MsHooks* h = msHooks();
  // For platform code 7 the hook takes over the whole job, and nothing below runs.
  if (h->platformCode() == 7) return h->moveStub(msg, target);
  StatusCode sent = h->send(msg);
  // Deleting uses up the caller's reference, as the failure branches below also do, so the handle
  // is finished for the caller either way.
  if (sent == 0) return msgDeleteSent(msg);
  msgSetReplaceTrue(msg, 25);
  // Keep mode writes the message without counting down or freeing, so the block is still valid
  // when the branches below give up the caller's reference.
  StatusCode st = msgReleaseEx(msg, kMsgReleaseKeep, nullptr);
  if (st == 0) {
    msgReleaseEx(msg, kMsgReleaseOne, nullptr);
  } else if (msg->useCount > 1) {
    // The write has just failed. The reference is dropped by hand because another holder still
    // needs the block.
    --msg->useCount;
  } else {
    msgFree(msg);  // the last holder: nothing may stay behind in the table
  }
  // The caller gets the send status even when the message was written successfully, so that it
  // does not take the message for moved.
  return logErrorAt(kSrc, __LINE__)(sent, "send instead of move");
}

// A move through the store with the message's key kept out of it: the key
// goes to the new identity.  `open` is the message when it is open (null:
// only the held key moves).  The store releases the message on success; a
// message held elsewhere stays open under its old identity and gets its
// key back.
template <typename Move>
StatusCode moveWithKey(FolderRef source, MsgId id, FolderRef target, MsgId* moved, Move move, MsgHandle open) {
  msint::KeySwap swap;
  // From here until keyShow the attribute list has only the empty text. The swap object wipes its
  // own copy on every return.
  if (open) msint::keyHide(open, &swap);
  AttrValue key;
  // Three cases: a key taken out of the open message wins; an attribute 32 removed in the open
  // message means no key, even if the table still has one; otherwise the held key of the old
  // identity is used.
  bool haveKey = swap.had ? (key = swap.key, true) : (!swap.removed && msint::keyLookup(source, id, &key));
  StatusCode st = move(moved);
  // The message is still where it was, so the open block gets its key back and the table entry for
  // the old identity is left alone.
  if (st != 0) {
    if (open) msint::keyShow(open, &swap);
    msint::wipeValue(&key);
    return st;
  }
  // Dropping comes before holding: if the new identity were equal to the old one, the reverse
  // order would drop the key just stored.
  msint::keyDrop(source, id);
  if (haveKey) msint::keyHold(target, *moved, key);
  msint::wipeValue(&key);
  if (open) {
    // Looked up again: the store may have freed the block.
    MsgHandle still = nullptr;
    if (msgCacheFind(source, id, &still) == 0) {
      // keyShow fills the key in only where the entry still is the empty text, so a value put
      // there in the meantime is not overwritten.
      msint::keyShow(still, &swap);
      --still->useCount;  // the lookup's reference
    }
  }
  return 0;
}

// A copy through the store with the message's key kept out of it; the copy
// has the same key.
StatusCode copyWithKey(MsgHandle msg, FolderRef target, MsgId* copy) {
  msint::KeySwap swap;
  msint::keyHide(msg, &swap);
  StatusCode st = msjCopyMessage(msg, target, copy);
  AttrValue key;
  // The source may be open without its key in the attribute list, so keyOf falls back on the held
  // one, unless attribute 32 was removed.
  if (st == 0 && msint::keyOf(msg, swap, &key)) {
    msint::keyHold(target, *copy, key);
    msint::wipeValue(&key);
  }
  // Done on success and failure alike, because the source stays open after a copy.
  msint::keyShow(msg, &swap);
  return st;
}

// Shared by both ways to create a message; `newFlag` is handed to the store with the request for
// an identity. `id` may be null, `out` may not. On failure both are left empty, and on success the
// caller has one reference.
StatusCode makeMessage(FolderRef folder, MsgHandle* out, MsgId* id, uint16_t newFlag) {
  if (id) *id = MsgId{};
  *out = nullptr;
  MsgId newId;
  StatusCode st = msjNewMessageId(folder, &newId, newFlag);
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "new message id");
  MsgHandle msg = nullptr;
  st = msgNewBlock(folder, &msg, newId);
  if (st != 0) return st;
  // msgNewBlock takes a given identity for a stored message and marks its header unread. Here
  // nothing is stored yet, so the flags are replaced; otherwise the first lookup of an absent
  // attribute would ask the store for the message.
  msg->flags = kMsgNew | kMsgAllLoaded;
  *out = msg;
  if (id) *id = newId;
  return 0;
}

// Turns `b` into a length-prefixed text so that intlCompareP can decide. `b` must not be longer
// than kPStrMax, as its length is not checked before the copy.
bool textEquals(const uint8_t* a, const char* b) {
  uint8_t p[kPStrMax + 1];
  size_t n = std::strlen(b);
  p[0] = static_cast<uint8_t>(n);
  std::memcpy(p + 1, b, n);
  return intlCompareP(a, p) == 0;
}

// Joins two texts and cuts the result to kPStrMax, with `a` going first. With la = 3 and lb = 4, n
// is 7 and all 4 bytes of `b` follow. When `a` alone fills the limit, na equals n and nothing of
// `b` is copied.
void setPStr(uint8_t* out, const uint8_t* a, size_t la, const uint8_t* b, size_t lb) {
  size_t n = la + lb > kPStrMax ? kPStrMax : la + lb;
  size_t na = la > n ? n : la;
  std::memcpy(out + 1, a, na);
  std::memcpy(out + 1 + na, b, n - na);
  out[0] = static_cast<uint8_t>(n);
}

}  // namespace

// There is one hook for the whole module: a later call replaces it, and null removes it.
void msgSetLeavingHook(MsgLeavingHookFn fn) { gLeaving = fn; }

// Adds the creation hook, the default tag and attribute 151 to a bare new message. Each step runs
// only if the one before it succeeded. Nothing is written to the store as a message until the last
// release.
StatusCode msgCreate(FolderRef folder, MsgHandle* out, MsgId* id) {
  StatusCode st = makeMessage(folder, out, id, 1);
  if (st != 0) return st;
  const MsHooks* h = msHooks();
  st = h->onMsgCreate(*out);
  if (st == 0) st = h->setDefaultTag(*out);
  if (st == 0) st = msgSetReplaceTrue(*out, 151);
  if (st != 0) {
    // Freed and not released, because releasing a block marked new would write the half-made
    // message.
    msgFree(*out);
    *out = nullptr;
    if (id) *id = MsgId{};
    return logErrorAt(kSrc, __LINE__)(st, "create message");
  }
  return 0;
}

// The bare variant: no creation hook, no default tag, no attribute 151, and a new-flag of 0 for
// the store.
StatusCode msgCreateInFolder(FolderRef folder, MsgHandle* out, MsgId* id) { return makeMessage(folder, out, id, 0); }

StatusCode msgClose(MsgHandle msg) { return msg ? msgReleaseEx(msg, kMsgReleaseOne, nullptr) : 0; }

// `id` is filled only when this call let go of the last reference and the write or delete
// succeeded. If other holders remain the result is 0 with an empty identity.
StatusCode msgRelease(MsgHandle msg, MsgId* id) {
  if (id) *id = MsgId{};
  if (msg == nullptr) return 0;
  MsgId out;
  StatusCode st = msgReleaseEx(msg, kMsgReleaseOne, &out);
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "release message");
  if (id) *id = out;
  return 0;
}

// Ends a reference and, with the last one, settles the message in the store. kMsgReleaseOne only
// counts down while others hold it; kMsgReleaseKeep writes or deletes but leaves the block
// allocated; any other mode frees the block whatever its use count.
StatusCode msgReleaseEx(MsgHandle msg, uint16_t mode, MsgId* id) {
  if (id) *id = MsgId{};
  if (msg == nullptr) return 0;
  if (mode == kMsgReleaseOne && msg->useCount > 1) {
    --msg->useCount;
    return 0;
  }
  StatusCode st = 0;
  if (msg->flags & kMsgDeleteOnRelease) {
    if (msg->flags & kMsgNew) {
      // A message still marked new has only its files discarded; no stored message is deleted for
      // it.
      st = msjDiscardMessageFiles(msg);
      if (st == kMsjLocked && msjLock() == 0) st = 0;  // the store keeps no side data
    } else {
      // A changed message is written before it is deleted, and a failed write stops the delete.
      // msgDeleteSent clears the changed mark to skip this write.
      if (msg->flags & kMsgChanged) st = msint::writeMessage(msg);
      if (st == 0) st = msjDeleteMessage(msg->folder, msg->id);
    }
    // The key goes only once the delete has succeeded, since a message that is still stored still
    // needs it.
    if (st == 0) msint::keyDrop(msg->folder, msg->id);
  } else {
    // The raw read looks at what is in memory or in the summary, so a release does not load a
    // message just to learn whether it waits.
    bool waiting = isOutbox(msg->folder) && msgGetBoolRaw(msg, 25);
    bool keep = waiting || (msg->flags2 & kMsgNoWrite);
    if (!keep && (msg->flags & (kMsgNew | kMsgChanged))) {
      // Attribute 10 is removed before the write when 20, 10 and 47 are all true and 25 is not.
      if (msgGetBool(msg, 20) && msgGetBool(msg, 10) && msgGetBool(msg, 47) && !msgGetBool(msg, 25))
        msgSet(msg, 10, nullptr);
      // Stamped before the write so that the stamp goes out with it.
      if (msHooks()->stampingOn()) msgSetReplaceTrue(msg, 111);
      st = msint::writeMessage(msg);
    }
  }
  // Only logged at this point: except in keep mode the block is freed even after a failed write or
  // delete, and the error is returned afterwards.
  if (st != 0) logErrorAt(kSrc, __LINE__)(st, "release: write or delete");
  if (st == 0 && id) *id = msg->id;
  if (mode == kMsgReleaseKeep) return st;
  StatusCode fs = msgFree(msg);
  return st != 0 ? st : fs;
}

// Destroys the block without writing and without looking at the use count, so handles that others
// still have become invalid. The status is the store's; the memory is given back in any case.
StatusCode msgFree(MsgHandle msg) {
  if (msg == nullptr) return 0;
  StatusCode st = msjFreeMessage(msg);
  if (st == kMsjLocked && msjLock() == 0) st = 0;  // the store keeps no per-message state
  for (MsgAttrEntry& e : msg->attrs) valFree(&e.value);
  msg->attrs.clear();
  // The slot must be cleared before the block is deleted, or msgCacheFind and msgTerm would follow
  // a dangling pointer.
  msint::messageTableRemove(msg);
  delete msg;
  return st;
}

// Marks the message and gives up one reference. While others hold it the call returns 0 and the
// real delete happens at the last release, so a store error can surface there instead.
StatusCode msgDelete(MsgHandle msg) {
  if (msg == nullptr) return 0;
  uint8_t before = msg->flags;
  msg->flags |= kMsgDeleteOnRelease;
  StatusCode st = leaving(msg->folder, msg->id);
  if (st != 0) {
    // Refused: the message stays, and so must it at its last release.
    msg->flags = before;
    return st;
  }
  return msgReleaseEx(msg, kMsgReleaseOne, nullptr);
}

StatusCode msgDeleteSent(MsgHandle msg) {
  if (msg == nullptr) return 0;
  // The message is about to vanish, so the release need not write its changes first.
  msg->flags &= uint8_t(~kMsgChanged);
  return msgDelete(msg);
}

StatusCode msgDeleteById(FolderRef folder, MsgId id) {
  StatusCode st = leaving(folder, id);
  if (st != 0) return st;
  if (msjIsNullId(id)) return 0;
  MsgHandle open = nullptr;
  // An open message is not deleted under its holders: it is marked, and their last release does
  // the work.
  if (msgCacheFind(folder, id, &open) == 0) {
    open->flags |= kMsgDeleteOnRelease;
    --open->useCount;  // the lookup's reference
    return 0;
  }
  st = msjDeleteMessage(folder, id);
  if (st == 0) msint::keyDrop(folder, id);
  return st;
}

// Uses up the caller's reference once the hook has agreed, whether the move succeeds or fails. If
// the hook refuses, the caller still has it.
StatusCode msgMove(MsgId* newId, FolderRef target, MsgHandle msg) {
  if (newId) *newId = MsgId{};
  StatusCode st = leaving(msg->folder, msg->id);
  if (st != 0) return st;
  if (isOutbox(target) && msgGetBool(msg, 25)) return sendInstead(msg, target);
  // Copied out now, because the block may be freed during the move while the old identity is still
  // needed for the key.
  const FolderRef from = msg->folder;
  const MsgId fromId = msg->id;
  MsgId moved;
  st = moveWithKey(from, fromId, target, &moved, [&](MsgId* out) { return msjMoveMessage(msg, target, out); },
                   msg);
  if (st != 0) {
    // The store releases the message only on success, so a failed move has to give the reference
    // back here. As the last one it also writes pending changes.
    msgReleaseEx(msg, kMsgReleaseOne, nullptr);
    return st;
  }
  if (newId) *newId = moved;
  // `newId` is already set, so a failed stamp is reported for a message that has in fact moved.
  return stampNew(target, moved, msHooks()->stampingOn(), false);
}

StatusCode msgMoveById(MsgId* newId, FolderRef target, FolderRef source, MsgId id) {
  if (newId) *newId = MsgId{};
  StatusCode st = leaving(source, id);
  if (st != 0) return st;
  // Only a move to the Outbox has to open the message, since attribute 25 decides between sending
  // and moving. sendInstead uses up the reference taken here.
  if (isOutbox(target)) {
    MsgHandle msg = nullptr;
    st = msgGetHandle(&msg, id, source);
    if (st != 0) return st;
    if (msgGetBool(msg, 25)) return sendInstead(msg, target);
    msgClose(msg);
  }
  // An open message goes with its key; the store must not see it.
  MsgHandle open = nullptr;
  // `open` is used below without a reference of its own; it is null when nobody has the message
  // open.
  if (msgCacheFind(source, id, &open) == 0) --open->useCount;  // the lookup's reference
  MsgId moved;
  st = moveWithKey(source, id, target, &moved, [&](MsgId* out) { return msjMoveMessageById(source, id, target, out); },
                   open);
  if (st != 0) return st;
  if (newId) *newId = moved;
  return stampNew(target, moved, msHooks()->stampingOn(), false);
}

StatusCode msgCopy(MsgId* newId, FolderRef target, MsgHandle msg) {
  if (newId) *newId = MsgId{};
  // A waiting message copied to the Outbox is sent and no copy is made, so `newId` stays empty.
  // The caller keeps its handle in every case.
  if (isOutbox(target) && msgGetBool(msg, 25)) {
    StatusCode st = msHooks()->send(msg);
    if (st == 0) {
      msgSetReplaceTrue(msg, 25);
      msint::keyDrop(msg->folder, msg->id);  // sent: the key is done with
    }
    return st;
  }
  MsgId copy;
  StatusCode st = copyWithKey(msg, target, &copy);
  if (st != 0) return st;
  if (newId) *newId = copy;
  return stampNew(target, copy, msHooks()->stampingOn(), msHooks()->copyCountingOn());
}

// A plain copy with its key: no sending, no stamp and no copy count.
StatusCode msgCopyRaw(MsgHandle msg, FolderRef target, MsgId* newId) { return copyWithKey(msg, target, newId); }

bool msgIsCarrierAttachment(const uint8_t* name) {
  static const char* const kCarriers[] = {"ATTRIBS.OVN", "*orvane*", "*packed*", "ENCRYPT.OVN", "*encryp*"};
  for (const char* c : kCarriers)
    if (textEquals(name, c)) return true;
  return false;
}

// Keeps attribute 24 equal to the number of attachments that are not carriers. msgSet calls it for
// attribute 9 before storing the names, so a refusal here leaves the old names in place.
StatusCode msgSetAttachments(MsgHandle msg, const AttrValue* names) {
  if (names == nullptr || (names->type & kValTypeBits) == kValEmpty) return msgSetReplace(msg, 24, nullptr);
  StoreInfo info;
  StatusCode st = msjGetStoreInfo(&info);
  if (st != 0) return logInternalErrorAt(kSrc, __LINE__)(st, "store information");
  uint16_t n = 0;
  // A value that is not a list, or a list without a handle, counts as no names and gives a count
  // of 0.
  MemHandle list = (names->type & kValListBit) ? valGetHandle(names->payload.data()) : nullptr;
  if (list) lstCount(list, &n);
  // The limit applies to the full number of names, carriers included.
  if (n > info.attachmentsPerMessage)
    return logInternalErrorAt(kSrc, __LINE__)(kMsTooManyAttachments, "%u attachments, %u allowed", n,
                                              info.attachmentsPerMessage);
  uint16_t carriers = 0;
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t buf[kPStrMax + 2] = {};
    uint16_t full = 0;
    // A name that cannot be read is counted as an ordinary attachment.
    if (lstGetEx(list, i, buf, sizeof buf, &full) == 0 && msgIsCarrierAttachment(buf)) ++carriers;
  }
  AttrValue count;
  // Five names of which two are carriers give 3.
  valSetLong(&count, n - carriers);
  return msgSetReplace(msg, 24, &count);
}

StatusCode msgGetAttachmentTime(MsgHandle msg, const uint8_t* name, TimeInterval* out) {
  return msjGetAttachmentTime(msg, name, out);
}
StatusCode msgSaveAttachmentByName(MsgHandle msg, const uint8_t* name, const char* targetPath) {
  return msjSaveAttachmentByName(msg, name, targetPath);
}
StatusCode msgSaveAttachment(MsgHandle msg, uint16_t index, const char* targetPath) {
  return msjSaveAttachment(msg, index, targetPath);
}
StatusCode msgGetAttachmentSize(MsgHandle msg, const uint8_t* name, uint32_t* out) {
  return msjGetAttachmentSize(msg, name, out);
}
bool msgAttachmentExists(MsgHandle msg, const uint8_t* name) {
  // The store's status is not passed on; the answer stays false unless the store sets it.
  bool yes = false;
  msjAttachmentExists(msg, name, &yes);
  return yes;
}
bool msgHasAttachments(MsgHandle msg) {
  bool yes = false;
  msjHasAttachments(msg, &yes);
  return yes;
}
StatusCode msgReadAttachment(MsgHandle msg, const uint8_t* name, AttachConsumerFn consumer, uintptr_t context,
                             AttachmentInfo* record) {
  return msjReadAttachment(msg, name, consumer, context, record);
}
StatusCode msgWriteAttachment(MsgHandle msg, const uint8_t* name, AttachProducerFn producer, AttachmentInfo* record) {
  return msjWriteAttachment(msg, name, producer, record);
}
StatusCode msgDiscardMessageFiles(MsgHandle msg) { return msjDiscardMessageFiles(msg); }
StatusCode msgCopyAttachments(MsgHandle source, MsgHandle target, uint16_t flag) {
  return msjCopyAttachments(source, target, flag);
}
StatusCode msgStoreNewAttachments(MsgHandle msg) { return msjStoreNewAttachments(msg); }
StatusCode msgEncrypt(MsgHandle msg, uint16_t word, const char* key, uint32_t flags1, uint32_t flags2) {
  return msjEncryptMessage(msg, word, key, flags1, flags2);
}

// The names are normalized inside the store's list, which then belongs to the caller. At the first
// failure the list is disposed of and `out` stays null, so a half-normalized list is never handed
// out.
StatusCode msgListAttachments(MsgHandle msg, ListHandle* out) {
  *out = nullptr;
  ListHandle list = nullptr;
  StatusCode st = msjListAttachments(msg, &list);
  if (st != 0) return st;
  uint16_t n = 0;
  st = lstCount(list, &n);
  for (uint16_t i = 0; st == 0 && i < n; ++i) {
    uint8_t name[kPStrMax + 2] = {};
    uint8_t norm[kPStrMax + 1] = {};
    uint16_t full = 0;
    st = lstGetEx(list, i, name, sizeof name, &full);
    if (st == 0) st = msHooks()->normalizePath(name, norm);
    if (st == 0) st = lstReplacePStr(list, i, norm);
  }
  if (st != 0) {
    memDisposeHandle(list);
    return logErrorAt(kSrc, __LINE__)(st, "list attachments");
  }
  *out = list;
  return 0;
}

// Builds a name from a stem and a number. The stem ends at the first dot or after 9 bytes:
// REPORT.TXT as the normalized name with number 7 gives REPORT.007, and LONGREPORT1.TXT gives
// LONGREPOR.007. On failure `out` is the empty text.
StatusCode msgMakeAttachmentName(uint8_t* out, uint16_t number, const uint8_t* name) {
  uint8_t norm[kPStrMax + 1] = {};
  out[0] = 0;
  StatusCode st = msHooks()->normalizePath(name, norm);
  if (st != 0) return st;
  size_t part = 0;
  while (part < norm[0] && part < 9 && norm[1 + part] != '.') ++part;
  char digits[8];
  // Three digits are a minimum: 1000 gives .1000, and the largest number, 65535, gives six
  // characters, which fit the buffer with the final zero.
  int nd = std::snprintf(digits, sizeof digits, ".%3.3d", number);
  setPStr(out, norm + 1, part, reinterpret_cast<const uint8_t*>(digits), static_cast<size_t>(nd));
  return 0;
}

// Acts only on the step from unread to read while attribute 10 is set. It compares the new value
// with the stored attribute 20, so it has to run before the new value is stored.
StatusCode msgCheckReadReceipt(MsgHandle msg, const AttrValue* newRead) {
  if (newRead == nullptr) return 0;
  bool next = msint::isTrue(*newRead);
  bool current = msgGetBool(msg, 20);
  if (next == current || !msgGetBool(msg, 10)) return 0;
  if (current) return 0;
  // If the hook fails, attribute 10 stays set and the request is not lost.
  StatusCode st = msHooks()->onMsgRead(msg);
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "read receipt");
  // A receipt is produced once.
  st = msgSetReplaceFalse(msg, 10);
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "clear receipt request");
  return 0;
}

// Builds a receipt as a new Inbox message, sends it and deletes it again. After the first failure
// the remaining steps are skipped through `st`, so that control still reaches the delete at the
// end.
StatusCode msgSendReadReceipt(MsgHandle msg) {
  const MsHooks* h = msHooks();
  uint16_t style = 0;
  StatusCode st = h->lineBreakStyle(&style);
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "transport options");
  bool listMode = style == 2;

  FolderRef inbox;
  inbox.id = kFolderInbox;
  MsgHandle r = nullptr;
  st = msgCreateInFolder(inbox, &r, nullptr);
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "create read receipt");
  msgSetReplaceTrue(r, 20);
  msgSetReplaceTrue(r, 25);

  // The receipt's address.
  AttrValue address;
  // Remembers which attribute supplied the address: the first present of 69, 17, 2 in list mode,
  // or of 17, 2 otherwise. 0 means none was found.
  int from = 0;
  if (listMode) {
    for (int a : {69, 17, 2})
      if (msgGetRaw(msg, static_cast<AttrNumber>(a), &address) == 0) {
        from = a;
        break;
      }
  } else {
    for (int a : {17, 2})
      if (msgGet(msg, static_cast<AttrNumber>(a), &address) == 0) {
        from = a;
        break;
      }
  }
  if (from == 0) st = logErrorAt(kSrc, __LINE__)(kMsNoReceiptAddress, "no address for a read receipt");
  if (st == 0 && from == 69) {
    // The value read still belongs to the original message. The receipt gets a copy, or both
    // messages would free the same handles.
    AttrValue copy;
    st = valCopy(&address, &copy);
    if (st == 0) st = msgSetReplace(r, 1, &copy);
  } else if (st == 0) {
    if (h->addrCheckName(address.payload.data()) != 0)
      st = logErrorAt(kSrc, __LINE__)(kMsNoReceiptAddress, "receipt address refused");
    AttrValue to;
    if (st == 0) st = msgGetOrCreateList(r, 1, &to);
    if (st == kMsNotFound) {  // no definition known: a list of address texts
      ListHandle list = nullptr;
      st = lstCreate(kValAddress, kLstVariable, 0, &list);
      if (st == 0) st = valSetList(&to, list);
      if (st == 0) st = msgSetReplace(r, 1, &to);
    }
    if (st == 0) st = lstInsertPStr(valGetHandle(to.payload.data()), -1, address.payload.data());
    // The list may already be stored in the receipt. Setting it again is harmless, because store()
    // does not free a value that shares its handle with the new one.
    if (st == 0) st = msgSetReplace(r, 1, &to);
  }
  AttrValue subject;
  bool hasSubject = st == 0 && msgGet(msg, 3, &subject) == 0;
  if (st == 0 && hasSubject) {
    uint8_t prefix[kPStrMax + 1] = {};
    h->receiptText(1, prefix);
    AttrValue v;
    uint8_t text[kPStrMax + 1];
    // Prefix and original subject together are cut to kPStrMax, at the cost of the subject's end.
    setPStr(text, prefix + 1, prefix[0], subject.payload.data() + 1, subject.payload[0]);
    valSetText(&v, text);
    st = msgSetReplace(r, 3, &v);
  }
  if (st == 0) {
    uint8_t user[kPStrMax + 1] = {};
    h->userName(user);
    AttrValue v;
    valSetText(&v, user, kValAddress);
    st = msgSetReplace(r, 2, &v);
    if (st == 0) st = msgSetReplace(r, 125, &v);
  }
  if (st == 0) {
    AttrValue v;
    valSetTime(&v, kValDateTime, h->now());
    st = msgSetReplace(r, 18, &v);
  }
  if (st == 0) {
    uint8_t body[kPStrMax + 1] = {};
    h->receiptText(2, body);
    AttrValue v;
    st = valSetLongText(&v, body + 1, body[0]);
    // Attribute 8 may be declared with another type, and msgSetReplace refuses a value whose type
    // differs from the declared one.
    if (st == 0) st = msgCoerceValue(8, &v);
    if (st == 0) st = msgSetReplace(r, 8, &v);
  }
  if (st == 0) {
    uint8_t text[kPStrMax + 1] = {};
    h->receiptText(4, text);
    AttrValue v;
    valSetText(&v, text);
    st = msgSetReplace(r, 19, &v);
  }
  // Attributes 16 and 129 are carried over when the original has them; their absence is no error.
  for (AttrNumber a : {AttrNumber(16), AttrNumber(129)}) {
    AttrValue v, copy;
    if (st == 0 && msgGet(msg, a, &v) == 0 && valCopy(&v, &copy) == 0) st = msgSetReplace(r, a, &copy);
  }

  bool keep = false;
  if (st == 0) {
    StatusCode sent = h->send(r);
    // Status 1232 gets one more try, with the original subject in place of the prefixed one.
    if (sent == 1232 && hasSubject) {
      AttrValue copy;
      if (valCopy(&subject, &copy) == 0) msgSetReplace(r, 3, &copy);
      sent = h->send(r);
    }
    if (sent != 0 && !h->isMessageError(sent)) {
      // The session failed (offline, say): the receipt waits in the Outbox
      // for the next send instead of being lost.
      FolderRef outbox;
      outbox.id = kFolderOutbox;
      MsgId kept;
      StatusCode wr = msint::writeMessage(r);
      // Once written the receipt is no longer new. Should the move below fail, the delete at the
      // end then removes the stored message and does not just discard files.
      if (wr == 0) r->flags &= static_cast<uint8_t>(~kMsgNew);
      if (wr == 0) wr = msjMoveMessage(r, outbox, &kept);
      if (wr == 0) {
        keep = true;
        r = nullptr;  // the store released it with the move
        logAt(kSrc, __LINE__)(1, "Read receipt", "kept in the Outbox for a later send (status %u)", sent);
      }
    }
    if (sent == 0 || keep) {
      // The receipt exists now: the request is done with.
      msgSet(msg, 17, nullptr);
      msgSetReplaceFalse(msg, 10);
    }
    st = keep ? 0 : sent;
  }
  if (r != nullptr) {
    // Reached after a sent receipt as well as a failed one. An error of the delete counts only if
    // nothing failed earlier.
    StatusCode ds = msgDelete(r);
    if (st == 0) st = ds;
  }
  if (st != 0) return logErrorAt(kSrc, __LINE__)(st, "send read receipt");
  return 0;
}
