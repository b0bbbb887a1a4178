// A network message whose text part is too long for a text attribute (32760
// bytes or more) keeps its text in the attachment "orvane.txt": the text
// part is copied there, the names, times and count of the attachments
// (attributes 9, 15 and 24) grow by it, and the text part then holds only
// the note that points to the attachment (text 17 of list 923).
#include <string>
#include <vector>

#include "intl.h"
#include "log.h"
#include "lst.h"
#include "ms.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "tm.h"
#include "val.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pms_txat.cpp";

constexpr uint16_t kAttrText = 8, kAttrNames = 9, kAttrTimes = 15, kAttrCount = 24, kAttrOwn = 27;
constexpr int32_t kLargestText = 32760;
constexpr size_t kMostAttachments = 9;
constexpr int16_t kDeliveryTexts = 923;
constexpr int kPlaceholderText = 17;
const char kTextPartName[] = "orvane.txt";

StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

const MsgAttrEntry* entryOf(MsgHandle msg, uint16_t attr) {
  for (const MsgAttrEntry& e : msg->attrs)
    if (e.attr == attr) return (e.value.type & kValTypeBits) == kValEmpty ? nullptr : &e;
  return nullptr;
}

// The elements of a list attribute (none when absent or not a list).
StatusCode elementsOf(MsgHandle msg, uint16_t attr, std::vector<AttrValue>& out) {
  out.clear();
  const MsgAttrEntry* e = entryOf(msg, attr);
  if (!e || !(e->value.type & kValListBit)) return 0;
  return pmsenv::listElements(e->value, out);
}

// A list attribute set again with one element more, not marked changed.
StatusCode appendUnchanged(MsgHandle msg, uint16_t attr, AttrType type, const AttrValue& item) {
  std::vector<AttrValue> items;
  if (StatusCode st = elementsOf(msg, attr, items)) return st;
  items.push_back(item);
  const bool text = type == kValText || type == kValText2;
  ListHandle list = nullptr;
  if (StatusCode st = lstCreate(int16_t(type), text ? kLstVariable : valTypeSize(type), 0, &list)) return st;
  StatusCode st = 0;
  for (const AttrValue& v : items) {
    st = text ? lstInsertPStr(list, -1, v.payload.data())
              : lstInsert(list, -1, v.payload.data(), uint16_t(valTypeSize(type)));
    if (st) break;
  }
  AttrValue value;
  if (st == 0) st = valSetList(&value, list);
  if (st) {
    memDisposeHandle(list);
    return st;
  }
  value.type = uint16_t(kValListBit | type);
  if ((st = msgSetReplaceUnchanged(msg, attr, &value))) valFree(&value);
  return st;
}

StatusCode closeStream(StreamHandle* stream, StatusCode st) {
  if (*stream == kPmsNoStream) return st;
  const StatusCode closed = pmsPartClose(stream);
  *stream = kPmsNoStream;
  if (st == 0 && closed) return internal(closed, __LINE__);
  return st;
}

}  // namespace

StatusCode pmsTextToAttachment(MsgHandle msg, uint16_t mode) {
  // The product's own messages never carry a text too long for it, and a
  // message not yet stored has no text part on the server.
  if (mode == 2) {
    const MsgAttrEntry* own = entryOf(msg, kAttrOwn);
    if ((own && (own->value.type & kValTypeBits) == kValBool && pmsBoolOf(own->value)) || (msg->flags & kMsgNew))
      return 0;
  }
  PStrByte shortName[256] = {};
  if (StatusCode st = pmsFolderGetNames(msg->folder, nullptr, shortName)) return internal(st, __LINE__);
  const std::string folder = pelkoint::fromPStr(shortName);
  StreamHandle text = kPmsNoStream;
  if (StatusCode st = pmsStreamOpen(folder.c_str(), msg->id.bytes.data(), 0, 1, &text)) {
    closeStream(&text, st);
    return internal(st, __LINE__);
  }
  if (mode == 2) {
    int32_t size = 0;
    if (StatusCode st = pmsStreamSize(&text, &size)) return closeStream(&text, internal(st, __LINE__));
    if (size < kLargestText) return closeStream(&text, 0);
  }
  ListHandle names = nullptr;
  if (StatusCode st = pmsListAttachments(msg, &names)) return closeStream(&text, internal(st, __LINE__));
  uint16_t count = 0;
  lstCount(names, &count);
  memDisposeHandle(names);
  if (count > kMostAttachments) return closeStream(&text, logCode(kPmsFull, __LINE__));

  TimeInterval now = 0;
  if (StatusCode st = tmNowValue(&now)) return closeStream(&text, internal(st, __LINE__));
  PStrByte name[256] = {};
  pelkoint::toPStr(kTextPartName, name);
  AttachmentInfo record;
  record.dateTime = now;
  record.context = reinterpret_cast<uintptr_t>(&text);
  StatusCode st = pmsWriteAttachment(msg, name, pmsTextPartProducer, &record);
  if (st) st = internal(st, __LINE__);
  if ((st = closeStream(&text, st))) return st;

  AttrValue item;
  valSetText(&item, name, kValText);
  if ((st = appendUnchanged(msg, kAttrNames, kValText2, item))) return internal(st, __LINE__);
  AttrValue when;
  valSetTime(&when, kValDateTime, now);
  if ((st = appendUnchanged(msg, kAttrTimes, kValDateTime, when))) return internal(st, __LINE__);
  const MsgAttrEntry* e24 = entryOf(msg, kAttrCount);
  AttrValue counted;
  valSetLong(&counted, (e24 && (e24->value.type & kValTypeBits) == kValLong ? valLongOf(e24->value) : 0) + 1);
  if ((st = msgSetReplaceUnchanged(msg, kAttrCount, &counted))) return internal(st, __LINE__);

  const PkoSessionState& s = pkoState();
  std::string id = pmsMsgIdText(msg->id);
  if ((st = pmsStoreEnvelope(msg, s.session, s.savedLogin, folder, id))) return st;

  PStrByte note[256] = {};
  intlGetIndString(note, kDeliveryTexts, kPlaceholderText);
  StreamHandle out = kPmsNoStream;
  st = pmsStreamOpen(folder.c_str(), msg->id.bytes.data(), 0, 2, &out);
  uint16_t written = 0;
  if (st == 0 && note[0]) st = pmsStreamWrite(&out, note + 1, note[0], &written);
  if (st == 0 && written != note[0]) st = logCode(kPmsShortWrite, __LINE__);
  if (st) st = internal(st, __LINE__);
  if ((st = closeStream(&out, st))) return st;

  if (mode != 2) return 0;
  AttrValue body;
  if ((st = valSetLongText(&body, note + 1, note[0]))) return internal(st, __LINE__);
  if ((st = valCoerce(valMask({kValMultiText}), &body)) || (st = msgSetReplace(msg, kAttrText, &body))) {
    valFree(&body);
    return internal(st, __LINE__);
  }
  // The list as the server now holds it, "orvane.txt" included.
  if ((st = pmsAttachListSave(msg))) return internal(st, __LINE__);
  if ((st = pmsAttachListLoad(msg))) return internal(st, __LINE__);
  return 0;
}
