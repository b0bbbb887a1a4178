// Open messages of the message store layer as DEROZ and the packer see
// them: the attribute list of a MsgHandle for the tags and the text lines,
// and the packer's message operations.
#include <algorithm>
#include <cstring>

#include "deroz.h"
#include "derozint.h"
#include "log.h"
#include "mtlpack.h"
#ifdef DEROZ_HAVE_STORE
#include "ms.h"
#endif

#ifdef DEROZ_HAVE_STORE
namespace {

// Adapts store messages to two tables of functions, one for reading and changing the attribute
// list in memory and one for the packer. Messages travel through both as void pointers and are
// turned back into a MsgHandle here. The list functions work directly on msg->attrs, while the
// packer's go through the store's own calls and give the caller copies. Nothing is in effect until
// mtlUseStoreMessages installs both tables.
const char kSrc[] = "\\dev\\deroz\\src\\mtlmsg.cpp";

MsgHandle msgOf(void* message) { return static_cast<MsgHandle>(message); }

// Cuts at 255 characters, the most a length byte can state. Adding, reading and removing an
// attachment share this cut, so an overlong name is shortened the same way in all three.
void toPStr(const std::string& text, uint8_t out[256]) {
  const size_t n = text.size() < 255 ? text.size() : 255;
  out[0] = uint8_t(n);
  std::memcpy(out + 1, text.data(), n);
}

// ---- the attribute list ---------------------------------------------------------------

StatusCode listCount(void* message, uint16_t* count) {
  MsgHandle msg = msgOf(message);
  *count = 0;
  if (!msg) return kMtlBadArgument;
  // A message whose header was not read yet has no attributes in memory.
  if (msg->flags & kMsgHeaderUnread)
    if (StatusCode st = msjReadMessageHeader(msg)) return logErrorAt(kSrc, __LINE__)(st, "read message header");
  if (msg->attrs.size() > 0xFFFF) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "too many attributes");
  *count = uint16_t(msg->attrs.size());
  return 0;
}

StatusCode listGet(void* message, uint16_t index, MtlAttrEntry* entry) {
  MsgHandle msg = msgOf(message);
  if (!msg || index >= msg->attrs.size()) return kMtlBadArgument;
  const MsgAttrEntry& e = msg->attrs[index];
  entry->attr = e.attr;
  entry->changed = e.changed;
  entry->value = e.value;
  return 0;
}

StatusCode listPut(void* message, uint16_t index, const MtlAttrEntry* entry) {
  MsgHandle msg = msgOf(message);
  if (!msg || index >= msg->attrs.size()) return kMtlBadArgument;
  MsgAttrEntry& e = msg->attrs[index];
  e.attr = entry->attr;
  // The mark on the entry is stored as passed. The message's own kMsgChanged flag is not touched
  // here; listMarkChanged sets it.
  e.changed = entry->changed;
  e.value = entry->value;
  return 0;
}

StatusCode listAppend(void* message, const MtlAttrEntry* entry) {
  MsgHandle msg = msgOf(message);
  if (!msg) return kMtlBadArgument;
  MsgAttrEntry e;
  e.attr = entry->attr;
  e.changed = entry->changed;
  e.value = entry->value;
  msg->attrs.push_back(e);
  return 0;
}

void listMarkChanged(void* message) {
  if (MsgHandle msg = msgOf(message)) msg->flags |= kMsgChanged;
}

StatusCode listGetRaw(void* message, uint16_t attr, AttrValue* out) {
  if (!message) return kMtlBadArgument;
  return msgGetRaw(msgOf(message), attr, out);
}

const MtlMsgAccess kAccess = {listCount, listGet, listPut, listAppend, listMarkChanged, listGetRaw};

// ---- the packer's operations ------------------------------------------------------------

StatusCode packGetRaw(void* message, AttrId id, AttrValue* out) {
  AttrValue raw;
  if (StatusCode st = msgGetRaw(msgOf(message), id, &raw)) return st;
  // The caller owns what it is handed.
  return valCopy(&raw, out);
}

StatusCode packSetReplace(void* message, AttrId id, const AttrValue* value) {
  // A null value is passed on as null, without a copy being made.
  if (!value) return msgSetReplace(msgOf(message), id, nullptr);
  AttrValue copy;
  if (StatusCode st = valCopy(value, &copy)) return logErrorAt(kSrc, __LINE__)(st, "attribute %u", unsigned(id));
  StatusCode st = msgSetReplace(msgOf(message), id, &copy);
  // The copy is freed only on failure; after a success it belongs to the message, and the caller
  // keeps its own value in either case.
  if (st) valFree(&copy);
  return st;
}

StatusCode packListAttributes(void* message, std::vector<AttrId>* out) {
  out->clear();
  FieldListIter it;
  if (StatusCode st = msgOpenFieldList(&it, msgOf(message))) return st;
  AttrNumber attr = 0;
  StatusCode st = 0;
  while ((st = msgFieldListNext(&it, &attr)) == 0) out->push_back(attr);
  // kMsEnd is the normal end of the walk and becomes 0. After a real error, out keeps the
  // attributes found so far.
  return st == kMsEnd ? 0 : st;
}

StatusCode packListAttachments(void* message, std::vector<std::string>* out) {
  out->clear();
  ListHandle list = nullptr;
  if (StatusCode st = msgListAttachments(msgOf(message), &list)) return st;
  uint16_t n = 0;
  // A successful call may still give no list, which counts as no attachments.
  StatusCode st = list ? lstCount(list, &n) : 0;
  for (uint16_t i = 0; st == 0 && i < n; ++i) {
    uint8_t name[260] = {};
    uint16_t full = 0;
    st = lstGetEx(list, i, name, sizeof name, &full);
    if (st == 0) out->emplace_back(reinterpret_cast<const char*>(name + 1), name[0]);
  }
  // Reached after a failed element too, so the list is released on every path that received one.
  if (list) memDisposeHandle(list);
  return st;
}

struct Feed {
  const std::vector<uint8_t>* data;
  size_t at;
};

// Called repeatedly by the store to pull the data. Each call hands over at most size bytes and
// moves the position on; 10000 bytes into a 4096-byte buffer go as 4096, 4096 and 1808, and then a
// count of 0 shows that nothing is left.
StatusCode produce(uintptr_t context, uint8_t* buffer, uint16_t size, uint16_t* count) {
  Feed* f = reinterpret_cast<Feed*>(context);
  const size_t left = f->data->size() - f->at;
  const size_t n = left < size ? left : size;
  if (n) std::memcpy(buffer, f->data->data() + f->at, n);
  f->at += n;
  *count = uint16_t(n);
  return 0;
}

StatusCode packAddAttachment(void* message, const std::string& name, const std::vector<uint8_t>& data) {
  uint8_t pname[256];
  toPStr(name, pname);
  // The feed lives on this stack frame and its address goes into the record, so it is valid only
  // until this function returns.
  Feed feed{&data, 0};
  AttachmentInfo record;
  record.size = uint32_t(data.size());
  record.context = reinterpret_cast<uintptr_t>(&feed);
  return msgWriteAttachment(msgOf(message), pname, produce, &record);
}

// The counterpart of produce: appends what the store pushes and always reports all of it as taken,
// so it never stops a read.
StatusCode consume(uintptr_t context, const uint8_t* bytes, uint16_t count, uint16_t* taken) {
  auto* out = reinterpret_cast<std::vector<uint8_t>*>(context);
  out->insert(out->end(), bytes, bytes + count);
  *taken = count;
  return 0;
}

StatusCode packReadAttachment(void* message, const std::string& name, std::vector<uint8_t>* out) {
  out->clear();
  uint8_t pname[256];
  toPStr(name, pname);
  AttachmentInfo record;
  return msgReadAttachment(msgOf(message), pname, consume, reinterpret_cast<uintptr_t>(out), &record);
}

// Removing an attachment's name from attribute 9 lets the store drop it.
StatusCode packRemoveAttachment(void* message, const std::string& name) {
  uint8_t pname[256];
  toPStr(name, pname);
  int32_t index = -1;
  StatusCode st = msgFindInList(msgOf(message), 9, pname, &index);
  // A name that is not in the list is no error, so removing twice is harmless.
  if (st == kMsNotFound) return 0;
  if (st) return st;
  return msgRemoveListElement(msgOf(message), 9, uint16_t(index));
}

StatusCode packMessageIdText(void* message, char out[17]) {
  std::memset(out, 0, 17);
  char text[64] = {};
  if (StatusCode st = mtl_MsgUid2Str(&msgOf(message)->id, text, sizeof text)) return st;
  const size_t n = std::strlen(text);
  // At most 16 characters are copied; the 17th byte stays 0 from the memset and ends the text.
  std::memcpy(out, text, n < 16 ? n : 16);
  return 0;
}

StatusCode packMessageRef(void* message, uint8_t out[26]) {
  MsgHandle msg = msgOf(message);
  size_t at = 0;
  auto put32 = [&](uint32_t v) {
    // Low byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01. The
    // two numbers take 8 of the 26 bytes and the id follows unchanged.
    for (int i = 0; i < 4; ++i) out[at++] = uint8_t(v >> (8 * i));
  };
  put32(msg->folder.id);
  put32(msg->folder.second);
  for (uint8_t b : msg->id.bytes) out[at++] = b;
  return 0;
}

// An embedded object of the message: the reference's attribute (bytes
// 26-27) and object number (bytes 28-29) name it to the store.
StatusCode packObjectRead(void* message, const uint8_t ref[32], std::vector<uint8_t>* out) {
  out->clear();
  MsgHandle msg = msgOf(message);
  const uint32_t attr = uint32_t(ref[26] | ref[27] << 8);
  const uint32_t number = uint32_t(ref[28] | ref[29] << 8);
  StreamHandle stream{};
  // The attribute goes in the high half of the id and the number in the low half: bytes 0A 00 03
  // 00 from offset 26 give attribute 10 and number 3, so 0x000A0003.
  if (StatusCode st = msOleOpenObject(msg, number | attr << 16, 0, &stream)) return st;
  uint32_t size = 0;
  StatusCode st = msOleGetObjectSize(msg, stream, &size);
  uint8_t buffer[4096];
  while (st == 0 && out->size() < size) {
    // Reads in pieces of at most 4096 bytes, using the length of out as the offset. An object of
    // 9000 bytes takes three full reads: 4096, 4096 and 808.
    const uint32_t want = std::min<uint32_t>(uint32_t(sizeof buffer), size - uint32_t(out->size()));
    uint32_t done = 0;
    st = msOleReadObject(msg, stream, uint32_t(out->size()), want, buffer, &done);
    // An object that ends before its size is damaged.
    if (st == 0 && done == 0) st = logErrorAt(kSrc, __LINE__)(kMtlObjectShort, "object %u", unsigned(number));
    if (st == 0) out->insert(out->end(), buffer, buffer + done);
  }
  StatusCode closed = msOleCloseObject(msg, stream);
  // The stream is closed after a failed read as well, and the read error takes precedence over the
  // close error.
  return st ? st : closed;
}

StatusCode packObjectCreate(void* message, const std::vector<uint8_t>& data, uint32_t* number) {
  MsgHandle msg = msgOf(message);
  StreamHandle stream{};
  uint16_t made = 0;
  if (StatusCode st = msOleCreateObject(msg, &stream, &made)) return st;
  uint32_t done = 0;
  // Empty data makes an object without a write; done stays 0 and matches the size in the next
  // test.
  StatusCode st = data.empty() ? 0 : msOleWriteObject(msg, stream, 0, uint32_t(data.size()), data.data(), &done);
  if (st == 0 && done != data.size()) st = logErrorAt(kSrc, __LINE__)(28, "object %u", unsigned(made));
  StatusCode closed = msOleCloseObject(msg, stream);
  if (st == 0) st = closed;
  if (st) {
    // A half-written object is deleted again, after its stream is closed, so a failure leaves no
    // stray object in the message.
    msOleDeleteObject(msg, 0, made);
    return st;
  }
  *number = made;
  return 0;
}

MtlMessageOps makePackOps() {
  // Filled member by member, so the table does not depend on the order in which the struct
  // declares them.
  MtlMessageOps ops;
  ops.getRaw = packGetRaw;
  ops.setReplace = packSetReplace;
  ops.listAttributes = packListAttributes;
  ops.listAttachments = packListAttachments;
  ops.addAttachment = packAddAttachment;
  ops.readAttachment = packReadAttachment;
  ops.removeAttachment = packRemoveAttachment;
  ops.messageIdText = packMessageIdText;
  ops.messageRef = packMessageRef;
  ops.objectRead = packObjectRead;
  ops.objectCreate = packObjectCreate;
  return ops;
}
const MtlMessageOps kPackOps = makePackOps();

}  // namespace

void mtlUseStoreMessages() {
  mtlSetMsgAccess(&kAccess);
  mtlSetMessageOps(&kPackOps);
}
#else
// Without the store layer in the build the seams keep their defaults.
void mtlUseStoreMessages() {}
#endif
