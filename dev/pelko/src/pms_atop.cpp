// The attachment operations of the network store: an attachment is a named
// body part of the message on the server or, until it is stored, the local
// file the local user named. Data moves in chunks of 4096 bytes.
#include <algorithm>
#include <cstring>

#include "cip.h"
#include "fil.h"
#include "fstr.h"
#include "intl.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "ms.h"
#include "pelkoint.h"
#include "pmsint.h"
#include "tm.h"
#include "val.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pms_att.cpp";

StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

// The two lists run in parallel: element i of attribute 15 is the time of name i in attribute 9.
constexpr uint16_t kAttrNames = 9, kAttrTimes = 15;
// Passed on as a uint16_t, so it must stay below 65536. A read that returns less than this marks
// the end of the data.
constexpr size_t kChunk = 4096;

// An entry whose value is of the empty type counts as absent. The pointer leads into the message's
// attribute vector and must not be kept across a change of the attributes.
const MsgAttrEntry* entryOf(MsgHandle msg, uint16_t attr) {
  for (const MsgAttrEntry& e : msg->attrs)
    if (e.attr == attr) return (e.value.type & kValTypeBits) == kValEmpty ? nullptr : &e;
  return nullptr;
}
// An absent attribute and one that cannot be read as a list both give an empty vector. The texts
// are copies, so a loop over them is not disturbed when the attributes change.
std::vector<std::string> textsOf(MsgHandle msg, uint16_t attr) {
  std::vector<std::string> out;
  const MsgAttrEntry* e = entryOf(msg, attr);
  std::vector<AttrValue> el;
  if (e && pmsenv::listElements(e->value, el) == 0)
    for (const AttrValue& v : el) out.push_back(pmsenv::textOf(v));
  return out;
}
bool samePrimary(const std::string& a, const std::string& b) {
  PStrByte pa[256], pb[256];
  pelkoint::toPStr(a, pa);
  pelkoint::toPStr(b, pb);
  return intlCompareAbs(pa, pb) == 0;
}
std::string normalised(const std::string& name) {
  PStrByte out[256] = {};
  mtlNormalizePath(name.c_str(), out);
  return pelkoint::fromPStr(out);
}
TimeInterval now() {
  TimeInterval t = 0;
  tmNowValue(&t);
  return t;
}

// The received message's time of the attachment: attribute 15's element at
// the name's index in attribute 9.
bool timeFromAttr15(MsgHandle msg, const std::string& name, TimeInterval* out) {
  const MsgAttrEntry* e15 = entryOf(msg, kAttrTimes);
  if (!e15) return false;
  const std::vector<std::string> names = textsOf(msg, kAttrNames);
  const std::string wanted = normalised(name);
  size_t index = names.size();
  // The size of the list serves as the mark for not found, and the first matching name wins.
  for (size_t i = 0; i < names.size() && index == names.size(); ++i)
    if (samePrimary(normalised(names[i]), wanted)) index = i;
  if (index == names.size()) return false;
  std::vector<AttrValue> times;
  // The times list may be shorter than the names list: index 2 with two times gives false, and the
  // caller turns to the current time.
  if (pmsenv::listElements(e15->value, times) || index >= times.size()) return false;
  // The time is held low byte first: bytes 01 02 00 00 give 0x0201, or 513.
  const uint8_t* p = times[index].payload.data();
  *out = TimeInterval(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
  return true;
}

}  // namespace

// Takes the time from the first source that applies: the local file for an attachment not yet
// stored, the descriptor's tag for a message created here, attribute 15 for any other message. A
// stored attachment without a time there gets the current time, so the call still succeeds.
StatusCode pmsGetAttachmentTime(MsgHandle msg, const uint8_t* name, TimeInterval* out) {
  *out = 0;
  if (!name) return logCode(kPmsBadArgument, __LINE__);
  bool stored = false;
  if (StatusCode st = pmsAttachLocate(msg, name, &stored)) return st;
  const std::string text = pelkoint::fromPStr(name);
  if (!stored) {
    TimeValue t = 0;
    if (StatusCode st = filGetPathTime(text.c_str(), &t)) return internal(st, __LINE__);
    *out = TimeInterval(t);
    return 0;
  }
  bool here = false;
  pmsMsgCreatedHere(msg, &here);
  if (here) {
    PmsPartInfo info;
    if (StatusCode st = pmsFindAttachment(msg, name, &info, nullptr)) return internal(st, __LINE__);
    // A descriptor without a time mark is no error; control falls through to the current time.
    if (pmsAttachGetTime(out, info) == 0) return 0;
  } else if (timeFromAttr15(msg, text, out)) {
    return 0;
  }
  *out = now();
  return 0;
}

// Copies until a read gives less than a full chunk. The writer is called only with data in hand.
// The flag shortWrite tells a writer that took too little from one that returned an error of its
// own; in both cases the status is not zero.
StatusCode pmsCopyStream(StreamHandle* in, PmsChunkWriter write, void* sink, bool* shortWrite) {
  *shortWrite = false;
  std::vector<uint8_t> chunk(kChunk);
  StatusCode st = 0;
  while (st == 0) {
    uint16_t got = 0, put = 0;
    st = pmsStreamRead(in, chunk.data(), uint16_t(kChunk), &got);
    // A short read is the normal end of a stream, and the bytes it did return are still to be
    // written.
    if (st == kPmsShortRead) st = 0;
    if (st) break;
    if (got) {
      if ((st = write(sink, chunk.data(), got, &put))) break;
      if (put != got) {
        *shortWrite = true;
        st = kPmsShortWrite;
        break;
      }
    }
    // A stream of exactly 8192 bytes takes a third read, which returns 0 and ends the loop here.
    if (got < kChunk) break;
  }
  // Reached from every way out of the loop, so the attachment's data does not stay in freed
  // memory.
  cipWipe(chunk.data(), chunk.size());
  return st;
}

// Copies the attachment into the target file, closes both streams, then opens the file once more
// to set its time. A failure on the way leaves the target as far as it was written.
StatusCode pmsSaveAttachmentByName(MsgHandle msg, const uint8_t* name, const char* target) {
  if (!name || !target) return logCode(kPmsBadArgument, __LINE__);
  StreamHandle in = kPmsNoStream, out = kPmsNoStream;
  bool stored = false;
  // Mode 2 opens for reading.
  if (StatusCode st = pmsOpenAttachmentStream(msg, name, &stored, &in, 2)) return internal(st, __LINE__);
  // A failed open does not return at once, because the input stream must still be closed below.
  StatusCode st = fstrOpen(target, "w", "r", &out);
  if (st) st = internal(st, __LINE__);
  if (st == 0) {
    bool shortWrite = false;
    st = pmsCopyStream(
        &in,
        [](void* sink, const uint8_t* data, uint16_t count, uint16_t* put) {
          StatusCode w = fstrWrite(static_cast<StreamHandle*>(sink), data, count, put);
          // The short write is hidden here so that pmsCopyStream compares the counts itself and
          // sets its flag; passed on, it would look like an error of the writer.
          return w == kFstrShortWrite ? StatusCode(0) : w;
        },
        &out, &shortWrite);
    if (st) st = shortWrite ? logCode(kPmsShortWrite, __LINE__) : internal(st, __LINE__);
  }
  // Both streams are closed whatever happened before, but a close error is reported only if
  // nothing failed earlier.
  if (StatusCode c = pmsPartClose(&in); st == 0 && c) st = internal(c, __LINE__);
  if (out != kPmsNoStream)
    if (StatusCode c = fstrClose(&out); st == 0 && c) st = internal(c, __LINE__);
  if (st) return st;
  // The target file takes the attachment's time.
  TimeInterval when = 0;
  // Done after the output is closed, since writing to the file would move its time again.
  if ((st = pmsGetAttachmentTime(msg, name, &when))) return internal(st, __LINE__);
  FileNumber f = 0;
  if ((st = filOpen(target, "r", "r", &f))) return internal(st, __LINE__);
  st = filSetTime(&f, TimeValue(when));
  filClose(&f);
  return st ? internal(st, __LINE__) : 0;
}

// The index counts from 0 in attribute 9, not in the descriptor list, where attachments start at
// 1. A message without names gives kPkoNotFound, an index past the end kPmsBadArgument.
StatusCode pmsSaveAttachment(MsgHandle msg, uint16_t index, const char* target) {
  if (!entryOf(msg, kAttrNames)) return kPkoNotFound;
  const std::vector<std::string> names = textsOf(msg, kAttrNames);
  if (index >= names.size()) return kPmsBadArgument;
  PStrByte name[256];
  pelkoint::toPStr(names[index], name);
  return pmsSaveAttachmentByName(msg, name, target);
}

// Asks the service for the size of a part that holds data and otherwise measures the local file. A
// descriptor without data and without a local file gives kPkoNotFound.
StatusCode pmsGetAttachmentSize(MsgHandle msg, const uint8_t* name, uint32_t* out) {
  *out = 0;
  if (!name) return logCode(kPmsBadArgument, __LINE__);
  uint16_t part = 0;
  StatusCode st = pmsFindAttachment(msg, name, nullptr, &part);
  if (st && st != kPkoNotFound) return internal(st, __LINE__);
  if (st == 0 && pmsAttachPartHasData(msg, part)) {
    PStrByte shortName[256] = {};
    if ((st = pmsFolderGetNames(msg->folder, nullptr, shortName))) return internal(st, __LINE__);
    const PkoSessionState& s = pkoState();
    if ((st = pkoapiGetMailBodyPartSize(s.session, s.savedLogin, pelkoint::fromPStr(shortName),
                                        pmsMsgIdText(msg->id), part, *out)))
      return internal(st, __LINE__);
    return 0;
  }
  const std::string path = pelkoint::fromPStr(name);
  // A name that came with the message is refused here, so that it cannot pick a file on the local
  // disk.
  if (!pmsAttachIsLocalName(msg, path)) return kPkoNotFound;
  StreamHandle h = kPmsNoStream;
  if (fstrOpen(path.c_str(), "r", "r", &h)) return kPkoNotFound;
  st = fstrSize(&h, out);
  fstrClose(&h);
  return st ? internal(st, __LINE__) : 0;
}

// Looks for a descriptor only, so an attachment without data exists too. Errors are logged and
// answered with false; the status is 0 in every case.
StatusCode pmsAttachmentExists(MsgHandle msg, const uint8_t* name, bool* out) {
  *out = false;
  const StatusCode st = pmsFindAttachment(msg, name, nullptr, nullptr);
  if (st == 0) *out = true;
  else if (st != kPkoNotFound) internal(st, __LINE__);
  return 0;
}

// True once one attachment, the pack name left aside, has data on the server; a file still waiting
// to be stored does not count. Errors end the search with false and status 0.
StatusCode pmsHasAttachments(MsgHandle msg, bool* out) {
  *out = false;
  ListHandle list = nullptr;
  if (StatusCode st = pmsListAttachments(msg, &list)) {
    internal(st, __LINE__);
    return 0;
  }
  uint16_t count = 0;
  lstCount(list, &count);
  for (uint16_t i = 0; i < count && !*out; ++i) {
    uint8_t name[260] = {};
    uint16_t length = 0;
    if (lstGetEx(list, i, name, sizeof name, &length)) break;
    if (pmsIsPackName(name)) continue;
    bool stored = false;
    const StatusCode st = pmsAttachLocate(msg, name, &stored);
    if (st && st != kPkoNotFound) break;
    if (st == 0 && stored) *out = true;
  }
  memDisposeHandle(list);
  return 0;
}

// Hands the attachment to the consumer chunk by chunk. Size and time are put into the record
// before the first call, so the consumer may rely on them.
StatusCode pmsReadAttachment(MsgHandle msg, const uint8_t* name, AttachConsumerFn consumer, uintptr_t context,
                             AttachmentInfo* record) {
  if (!name || !consumer) return logCode(kPmsBadArgument, __LINE__);
  TimeInterval when = 0;
  uint32_t size = 0;
  if (StatusCode st = pmsGetAttachmentTime(msg, name, &when)) return st;
  if (StatusCode st = pmsGetAttachmentSize(msg, name, &size)) return st;
  if (record) {
    record->size = size;
    record->dateTime = when;
  }
  StreamHandle h = kPmsNoStream;
  bool stored = false;
  if (StatusCode st = pmsOpenAttachmentStream(msg, name, &stored, &h, 2)) return internal(st, __LINE__);
  std::vector<uint8_t> chunk(kChunk);
  StatusCode st = 0;
  for (;;) {
    uint16_t got = 0, taken = 0;
    st = pmsStreamRead(&h, chunk.data(), uint16_t(kChunk), &got);
    if (st == kPmsShortRead) st = 0;
    if (st) {
      st = internal(st, __LINE__);
      break;
    }
    // The consumer is also called with a count of 0 when the data is empty or an exact multiple of
    // the chunk: 4096 bytes give calls of 4096 and 0. Its own error goes back unlogged.
    if ((st = consumer(context, chunk.data(), got, &taken))) break;
    if (taken != got) {
      st = logCode(kPmsShortWrite, __LINE__);
      break;
    }
    if (got < kChunk) break;
  }
  if (StatusCode c = pmsPartClose(&h); st == 0 && c) st = internal(c, __LINE__);
  return st;
}

StatusCode pmsDiscardMessageFiles(MsgHandle msg) {
  if (StatusCode st = pmsAttachRemove(msg, nullptr, true)) return internal(st, __LINE__);
  return 0;
}

// Copies in list order and stops at the first failure; attachments copied before it stay in the
// target.
StatusCode pmsCopyAttachments(MsgHandle source, MsgHandle target, uint16_t) {
  ListHandle list = nullptr;
  if (StatusCode st = pmsListAttachments(source, &list)) return internal(st, __LINE__);
  uint16_t count = 0;
  lstCount(list, &count);
  StatusCode st = 0;
  for (uint16_t i = 0; i < count && st == 0; ++i) {
    uint8_t name[260] = {};
    uint16_t length = 0;
    if ((st = lstGetEx(list, i, name, sizeof name, &length))) st = internal(st, __LINE__);
    else if ((st = pmsAttachCopyOne(source, target, name))) st = internal(st, __LINE__);
  }
  memDisposeHandle(list);
  return st;
}

StatusCode pmsStoreNewAttachments(MsgHandle msg) {
  // Reconciling first gives every name a descriptor; the loop then uploads the local files whose
  // parts have no data yet.
  if (StatusCode st = pmsAttachReconcile(msg)) return internal(st, __LINE__);
  for (const std::string& n : textsOf(msg, kAttrNames)) {
    PStrByte name[256];
    pelkoint::toPStr(n, name);
    if (StatusCode st = pmsAttachStoreFile(msg, name)) return internal(st, __LINE__);
  }
  return 0;
}

StatusCode pmsListAttachments(MsgHandle msg, ListHandle* out) {
  *out = nullptr;
  if (StatusCode st = pmsAttachListLoad(msg)) return internal(st, __LINE__);
  PmsAttachState a;
  if (StatusCode st = pmsAttachStateGet(msg, &a, nullptr)) return internal(st, __LINE__);
  ListHandle list = nullptr;
  if (StatusCode st = lstCreate(int16_t(kValText), kLstVariable, 0, &list)) return internal(st, __LINE__);
  // Entry 0 is not an attachment, so the names start at 1.
  for (size_t i = 1; i < a.list.size(); ++i) {
    PStrByte name[256];
    pelkoint::toPStr(a.list[i].name.substr(0, 255), name);
    if (StatusCode st = lstInsertPStr(list, -1, name)) {
      memDisposeHandle(list);
      return internal(st, __LINE__);
    }
  }
  *out = list;
  return 0;
}
