// Built-ins on messages and folders: the message at a position, message and
// unread counts, the names of a set of folders, and attachment sizes.
#include <cstring>

#include "rulmsgint.h"
#include "ruleint.h"

using rulint::gCurrent;

namespace {

// These built-ins answer questions about the current message held in gCurrent or about a folder or
// message taken from the rule stack. Optional arguments fall back on the current message and its
// folder. The functions open message, folder and list handles on the way and release them before
// they report a failed step. The attachment size adds up named attachments first and, when the
// total is wanted, also the objects embedded in the message's fields.
constexpr uint16_t kAttrAttachments = 9;
constexpr int16_t kFolderSetKeywords = 274;  // 1 every, 2 built-in, 3 others, 4 the message's own
// Given when the attachment number asked for is larger than the number of attachments in the list.
constexpr StatusCode kPastLastAttachment = 34;

bool noFolder(const FolderRef& f) { return f.id == 0 && f.second == 0; }

StatusCode folderCounter(uint16_t argc, AttrValue* result, bool unread) {
  (void)argc;
  valSetEmpty(result);
  FolderRef ref;
  StatusCode st = rulPopFolderRef(&ref, nullptr);
  FolderInfo info;
  if (st == 0) st = fdrGetInfo(ref, &info);
  // A folder that cannot be found, whether while popping the reference or while reading its data,
  // counts as 0 messages. Other failures are passed on.
  if (st == kValNotFound) {
    valSetLong(result, 0);
    return 0;
  }
  if (st) return st;
  valSetLong(result, unread ? info.unreadCount : info.messageCount);
  return 0;
}

// Sizes of the embedded objects that a multi-part text's third part lists:
// 30-byte references of a folder reference (8), a MsgId (18), the holding
// attribute (u16) and the object's number (u16).
StatusCode embeddedBytes(const AttrValue& v, uint32_t* total) {
  if (v.type != kValMultiText || valGet16(v.payload.data()) <= 2) return 0;
  // The part handles start at byte 4 and take 4 bytes each, so the third one lies at byte 12. The
  // test above makes sure that at least three parts exist.
  ListHandle objects = valGetHandle(v.payload.data() + 4 + 2 * 4);
  if (!objects) return 0;
  uint16_t n = 0;
  if (StatusCode st = lstCount(objects, &n)) return st;
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t e[64] = {};
    uint16_t full = 0;
    if (StatusCode st = lstGetEx(objects, i, e, sizeof e, &full)) return st;
    FolderRef folder;
    folder.id = valGet32(e);
    folder.second = valGet32(e + 4);
    MsgId id;
    std::memcpy(id.bytes.data(), e + 8, kMsgIdSize);
    // The object id has the attribute in its upper 16 bits and the number in the lower: attribute
    // 5 with number 2 gives 0x00050002.
    const uint32_t object = uint32_t(valGet16(e + 28)) | uint32_t(valGet16(e + 26)) << 16;
    MsgHandle m = nullptr;
    if (StatusCode st = msgGetHandle(&m, id, folder)) return st;
    StreamHandle s = 0;
    StatusCode st = msOleOpenObject(m, object, 0, &s);
    if (st == 0) {
      uint32_t size = 0;
      st = msOleGetObjectSize(m, s, &size);
      if (st == 0) *total += size;
      // The object and the message are closed even after a failure, but a failed close is reported
      // only if nothing failed before it. The first error is the one the caller sees.
      const StatusCode closed = msOleCloseObject(m, s);
      if (st == 0) st = closed;
    }
    const StatusCode released = msgClose(m);
    if (st == 0) st = released;
    if (st) return st;
  }
  return 0;
}

}  // namespace

StatusCode rulBiMessageCount(uint16_t argc, AttrValue* result) { return folderCounter(argc, result, false); }
StatusCode rulBiUnreadCount(uint16_t argc, AttrValue* result) { return folderCounter(argc, result, true); }

StatusCode rulBiMessageAt(uint16_t argc, AttrValue* result) {
  valSetEmpty(result);
  if (argc > 2) return kRulWrongArgCount;
  int16_t position = 1;
  if (argc == 2) {
    if (StatusCode st = rulPopLong(&position)) return st;
    if (position < 1) return kRulBadArgument;
  }
  FolderRef folder;
  FolderHandle handle = nullptr;
  if (argc >= 1) {
    if (StatusCode st = rulPopFolderRef(&folder, &handle)) return st;
  }
  // Without a folder argument, or when the popped reference brings no open folder, the folder of
  // the current message is used.
  if (!handle) {
    if (!gCurrent || !gCurrent->message) return kRulNoCurrentMessage;
    folder = gCurrent->current.folder;
  }
  MsgId id;
  StatusCode st = rulMessageAtIndex(&folder, handle, position, &id);
  // Released before the status is tested, so that a failed lookup does not leave the folder open.
  if (handle) fdrRelease(handle);
  if (st) return st;
  rulint::messageRef(folder, id, result);
  return 0;
}

StatusCode rulBiFolders(uint16_t argc, AttrValue* result) {
  valSetEmpty(result);
  if (argc > 2) return kRulWrongArgCount;
  // This stays zero when there is neither a message argument nor a current message; keyword 4 then
  // gives an empty result.
  FolderRef folder;
  if (argc == 2) {
    AttrValue message;
    StatusCode st = rulPop(&message);
    if (st == 0) st = valToMessageRef(&message, nullptr);
    if (st == 0) {
      RuleMessageIdentity identity;
      rulint::identityOfRef(message, &identity);
      folder = identity.folder;
    }
    valFree(&message);
    if (st) return st;
  } else if (gCurrent && gCurrent->message) {
    folder = gCurrent->current.folder;
  }
  int index = 1;
  if (argc >= 1) {
    AttrValue keyword;
    StatusCode st = rulPopText(&keyword, true);
    // The position of the keyword in the string list selects the set. In the loop below only 2 and
    // 3 leave folders out, so other values than 4 list them all.
    if (st == 0) index = intlFindIndString(keyword.payload.data(), kFolderSetKeywords);
    valFree(&keyword);
    if (st) return st;
  }
  if (index == 4) {
    if (noFolder(folder)) return 0;
    AttrValue name;
    // The folder's name is obtained by building a folder reference value and converting it to
    // text.
    name.type = kValFolderRef;
    valPut32(name.payload.data(), folder.id);
    valPut32(name.payload.data() + 4, folder.second);
    if (StatusCode st = valToText(&name)) {
      valFree(&name);
      return st;
    }
    *result = name;
    return 0;
  }
  ListHandle all = nullptr;
  if (StatusCode st = fdrListFolders(&all, 0)) return st;
  ListHandle names = nullptr;
  StatusCode st = lstCreate(kValText, kLstVariable, 0, &names);
  uint16_t n = 0;
  if (st == 0) st = lstCount(all, &n);
  for (uint16_t i = 0; st == 0 && i < n; ++i) {
    uint8_t e[16] = {};
    uint16_t full = 0;
    st = lstGetEx(all, i, e, sizeof e, &full);
    if (st) break;
    FolderRef ref;
    ref.id = valGet32(e);
    ref.second = valGet32(e + 4);
    // Folder ids 1 to 7 are the built-in ones.
    const bool builtIn = ref.id >= 1 && ref.id <= 7;
    if ((index == 2 && !builtIn) || (index == 3 && builtIn)) continue;
    uint8_t name[256] = {};
    st = fdrGetNameById(ref, name);
    int32_t at = 0;
    // Each name is inserted at its sorted place, so the result is in ascending order whatever
    // order the folders are listed in.
    if (st == 0) st = lstInsertSortedPStr(names, kLstAscending, name, &at);
  }
  memDisposeHandle(all);
  if (st == 0) st = valSetList(result, names);
  if (st) {
    memDisposeHandle(names);
    valSetEmpty(result);
  }
  return st;
}

StatusCode rulBiAttachmentSize(uint16_t argc, AttrValue* result) {
  valSetEmpty(result);
  if (!gCurrent || !gCurrent->message) return kRulNoCurrentMessage;
  int32_t index = -1;
  if (argc >= 1) {
    int16_t number = 0;
    if (StatusCode st = rulPopLong(&number)) return st;
    if (number < 1) return kRulBadArgument;
    // Numbers count from 1 for the user and from 0 in the list, so 1 becomes 0. The -1 of an
    // omitted argument asks for the total.
    index = number - 1;
  }
  uint32_t total = 0;
  if (StatusCode st = rulAttachmentBytes(gCurrent->message, index, &total)) return st;
  valSetLong(result, int32_t(total));
  return 0;
}

StatusCode rulAttachmentBytes(MsgHandle message, int32_t index, uint32_t* total) {
  *total = 0;
  const bool all = index < 0;
  AttrValue list;
  StatusCode st = msgGet(message, kAttrAttachments, &list);
  if (st == 0 && (list.type & kValListBit)) {
    ListHandle names = valGetHandle(list.payload.data());
    uint16_t c = 0;
    st = lstCount(names, &c);
    // The number of entries that must exist: for index 2 it is 3, so a list of two gives
    // kPastLastAttachment. For the total it is the list's own count, which passes.
    const int32_t w = all ? c : index + 1;
    if (st == 0 && c < w) st = kPastLastAttachment;
    for (int32_t i = 0; st == 0 && i < w; ++i) {
      if (!all && i != index) continue;
      uint8_t name[258] = {};
      uint16_t full = 0;
      st = lstGetEx(names, i, name, sizeof name, &full);
      uint32_t size = 0;
      if (st == 0) st = msgGetAttachmentSize(message, name, &size);
      if (st == 0) *total += size;
    }
    if (st) return st;
  } else if (st == kStatusNotFound || st == 0) {
    // A message without an attachment list is an error only when one attachment was asked for; the
    // total may still find embedded objects.
    if (!all) return kStatusNotFound;
  } else {
    return st;
  }
  // Embedded objects have no attachment number, so they count only towards the total.
  if (!all) return 0;
  FieldListIter it;
  if (StatusCode open = msgOpenFieldList(&it, message)) return open;
  AttrNumber attr = 0;
  for (;;) {
    st = msgFieldListNext(&it, &attr);
    if (st == kMsEnd) {
      st = 0;
      break;
    }
    if (st) break;
    AttrValue v;
    st = msgGet(message, attr, &v);
    // A listed field whose value is not found adds nothing and does not end the walk.
    if (st == kStatusNotFound) {
      st = 0;
      continue;
    }
    if (st == 0) st = embeddedBytes(v, total);
    if (st) break;
  }
  // Reached after the normal end and after an error alike, so the iterator's own cleanup runs in
  // both cases.
  if (it.onEnd) it.onEnd(&it);
  return st;
}
