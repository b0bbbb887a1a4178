// The attachment size limit of the download: the total size of a network
// message's attachments and embedded objects against "Attachment Size
// Threshold", and ATTACH.LOG in the configuration directory, where each
// message left behind for its size gets an entry of five CR LF lines.
#include <cstdio>
#include <cstring>
#include <string>

#include "fil.h"
#include "lst.h"
#include "mem.h"
#include "ms.h"
#include "tm.h"
#include "val.h"
#include "vavuzo.h"

namespace {

constexpr AttrNumber kAttrSender = 2, kAttrSubject = 3, kAttrDate = 18, kAttrSizes = 160;
// An embedded-object reference: folder reference, MsgId, attribute, number.
constexpr uint16_t kObjectRefSize = 30;

std::string pstrText(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// The sum of the attachments' sizes; false on any failure.
bool attachmentTotal(MsgHandle msg, uint32_t* total) {
  ListHandle names = nullptr;
  StatusCode st = msgListAttachments(msg, &names);
  if (st == kMsNotFound || (st == 0 && !names)) return true;
  if (st) return false;
  uint16_t n = 0;
  bool ok = lstCount(names, &n) == 0;
  for (uint16_t i = 0; ok && i < n; ++i) {
    uint8_t name[258] = {};
    uint16_t full = 0;
    uint32_t size = 0;
    ok = lstGetEx(names, i, name, sizeof name, &full) == 0 && msgGetAttachmentSize(msg, name, &size) == 0;
    *total += size;
  }
  memDisposeHandle(names);
  return ok;
}

// The size of one embedded object, its message opened and released again.
bool objectSize(const uint8_t* ref, uint32_t* size) {
  FolderRef folder;
  folder.id = valGet32(ref);
  folder.second = valGet32(ref + 4);
  MsgId id;
  std::memcpy(id.bytes.data(), ref + 8, kMsgIdSize);
  const uint16_t number = valGet16(ref + 28);
  MsgHandle holder = nullptr;
  if (msgGetHandle(&holder, id, folder)) return false;
  StreamHandle object = 0;
  bool ok = msOleOpenObject(holder, number, 0, &object) == 0;
  if (ok) {
    ok = msOleGetObjectSize(holder, object, size) == 0;
    if (msOleCloseObject(holder, object)) ok = false;
  }
  msgClose(holder);
  return ok;
}

// The sum of the embedded objects named by the message's multi-part values.
bool objectTotal(MsgHandle msg, uint32_t* total) {
  FieldListIter it;
  if (msgOpenFieldList(&it, msg)) return false;
  bool ok = true;
  AttrNumber attr = 0;
  while (ok && msgFieldListNext(&it, &attr) == 0) {
    AttrValue v;
    if (vavuzoReadRaw(msg, attr, &v)) continue;
    if ((v.type & kValListBit) || (v.type & kValTypeBits) != kValMultiText || valGet16(v.payload.data()) < 3) continue;
    ListHandle refs = valGetHandle(v.payload.data() + 12);
    uint16_t n = 0;
    if (!refs || lstCount(refs, &n) || n == 0) continue;
    for (uint16_t i = 0; ok && i < n; ++i) {
      uint8_t ref[kObjectRefSize] = {};
      uint16_t full = 0;
      uint32_t size = 0;
      ok = lstGetEx(refs, i, ref, sizeof ref, &full) == 0 && full == kObjectRefSize && objectSize(ref, &size);
      *total += size;
    }
  }
  if (it.onEnd) it.onEnd(&it);
  return ok;
}

// A text attribute as shown in the log and the review: empty when absent.
std::string textAttr(MsgHandle msg, AttrNumber attr) {
  AttrValue v;
  if (msgGet(msg, attr, &v)) return std::string();
  if (!(v.type & kValListBit) &&
      ((v.type & kValTypeBits) == kValText || (v.type & kValTypeBits) == kValText2 || (v.type & kValTypeBits) == kValAddress))
    return pstrText(v.payload.data());
  return std::string();
}

std::string logPath() { return std::string(vavuzoRun().options.configDir) + "ATTACH.LOG"; }

void appendLog(MsgHandle msg, const char* folderName, uint32_t total, int32_t threshold) {
  const std::string path = logPath();
  TimeValue now = 0;
  tmNow(&now);
  uint8_t date[256] = {}, time[256] = {};
  tmFormatDate(now, 0, date);
  tmFormatTime(now, false, time);
  char line[1400];
  std::string entry;
  std::snprintf(line, sizeof line, "Message not downloaded on %s at %s, %lu byte attachments > %lu byte maximum.\r\n",
                pstrText(date).c_str(), pstrText(time).c_str(), static_cast<unsigned long>(total),
                static_cast<unsigned long>(static_cast<uint32_t>(threshold)));
  entry += line;
  std::snprintf(line, sizeof line, "Folder: %s\r\n", folderName ? folderName : "");
  entry += line;
  std::snprintf(line, sizeof line, "Subject: %s\r\n", textAttr(msg, kAttrSubject).c_str());
  entry += line;
  std::snprintf(line, sizeof line, "From: %s\r\n", textAttr(msg, kAttrSender).c_str());
  entry += line;
  std::snprintf(line, sizeof line, "Date/Time: %s\r\n", vavuzoDateText(msg).c_str());
  entry += line;
  FileNumber f = 0;
  // The log is a courtesy: a failure to write it is not reported.
  if (filOpen(path.c_str(), "a", "", &f)) return;
  filWriteExact(&f, entry.data(), static_cast<uint16_t>(entry.size()));
  filClose(&f);
}

}  // namespace

std::string vavuzoDateText(MsgHandle msg) {
  AttrValue v, copy;
  if (msgGet(msg, kAttrDate, &v) || valCopy(&v, &copy)) return std::string();
  std::string text;
  if (valCoerce(valMask({kValText}), &copy) == 0 && copy.type == kValText) text = pstrText(copy.payload.data());
  valFree(&copy);
  return text;
}

std::string vavuzoTextAttr(MsgHandle msg, AttrNumber attr) { return textAttr(msg, attr); }

bool vavuzoMeasureSkip(MsgHandle msg, int32_t* totalOut, bool* logIt) {
  if (totalOut) *totalOut = 0;
  *logIt = false;
  const int32_t threshold = vavuzoAttachmentLimit();
  if (threshold == -1) return false;
  uint32_t total = 0;
  AttrValue recorded;
  const StatusCode st = vavuzoReadRaw(msg, kAttrSizes, &recorded);
  if (st && st != kMsNotFound) return false;
  if (st == 0 && !(recorded.type & kValListBit) && (recorded.type & kValTypeBits) == kValLong) {
    total = static_cast<uint32_t>(valLongOf(recorded));
  } else {
    if (!attachmentTotal(msg, &total)) return false;
    const uint32_t attachments = total;
    const bool attachmentsTooLarge = attachments > static_cast<uint32_t>(threshold);
    if (!objectTotal(msg, &total)) {
      // The attachments alone are over the limit: the message stays too
      // large, and their total is what a later re-examine compares.
      if (attachmentsTooLarge && totalOut) *totalOut = static_cast<int32_t>(attachments);
      return attachmentsTooLarge;
    }
  }
  if (totalOut) *totalOut = static_cast<int32_t>(total);
  if (total == 0 || total <= static_cast<uint32_t>(threshold)) return false;
  *logIt = true;
  return true;
}

void vavuzoAppendSkipLog(MsgHandle msg, const char* folderName, int32_t total) {
  appendLog(msg, folderName, static_cast<uint32_t>(total), vavuzoAttachmentLimit());
}

uint32_t vavuzoSkipLogSize() {
  uint32_t size = 0;
  FileNumber f = 0;
  if (filOpen(logPath().c_str(), "r", "", &f)) return 0;
  if (filSize(&f, &size)) size = 0;
  filClose(&f);
  return size;
}

bool vavuzoLogSkipped(MsgHandle msg, const char* folderName, int32_t* totalOut) {
  int32_t total = 0;
  bool logIt = false;
  const bool tooLarge = vavuzoMeasureSkip(msg, &total, &logIt);
  if (totalOut) *totalOut = total;
  if (logIt) vavuzoAppendSkipLog(msg, folderName, total);
  return tooLarge;
}
