// Side objects of a network-store message: the embedded objects of its
// attributes as numbered byte strings inside its ATTRIBS.OVN part or, from
// the first change on, in the message's temporary object file; created or
// opened by number, read and written through a small handle, closed,
// deleted, tested and copied.
#include <algorithm>
#include <cstring>

#include "log.h"
#include "ms.h"
#include "pelkoint.h"
#include "pmsint.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pms_pck.cpp";

// Returns the code it was given, so a failing branch can log and return in one statement. The line
// comes from the caller, since __LINE__ expanded in here would name this helper every time.
StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

// These bits belong to the flags of the whole pack state; the two on the next line belong to the
// state byte of a single object.
constexpr uint16_t kFlagNone = 0x0001, kFlagObjects = 0x0002, kFlagReading = 0x0008;
constexpr uint8_t kOpen = 0x01, kWriting = 0x02;
constexpr StatusCode kNotOpen = 98, kNotInFile = 79;
// Has to fit in 16 bits, because the stream calls take and return their byte counts as uint16_t.
constexpr size_t kChunk = 4096;

// One counter for the open handles of every message.
uint16_t gNextHandle = 0;

PmsPackState* packOf(MsgHandle msg) {
  PmsMsgData* d = pmsMsgData(msg);
  return d ? d->pack : nullptr;
}

// Entries are stored as byte strings, so each one is decoded to be compared. The index found holds
// only until the list changes.
int byNumber(const PmsPackState& p, uint32_t number) {
  for (size_t i = 0; i < p.objects.size(); ++i)
    if (pmsSideObjectFromBytes(p.objects[i]).number == number) return int(i);
  return -1;
}
// Closed entries carry handle 0, so a search for 0 would match the first closed object; it is
// refused up front.
int byHandle(const PmsPackState& p, uint16_t handle) {
  if (handle == 0) return -1;
  for (size_t i = 0; i < p.objects.size(); ++i)
    if (pmsSideObjectFromBytes(p.objects[i]).handle == handle) return int(i);
  return -1;
}

// The open entry of a handle: 82 unknown, 98 not open.
StatusCode openEntry(MsgHandle msg, uint16_t handle, PmsPackState** p, int* at, PmsSideObject* e) {
  *p = packOf(msg);
  if (!*p) return logCode(kPkoNotFound, __LINE__);
  *at = byHandle(**p, handle);
  if (*at < 0) return logCode(kPkoNotFound, __LINE__);
  *e = pmsSideObjectFromBytes((*p)->objects[size_t(*at)]);
  if (!(e->state & kOpen)) return logCode(kNotOpen, __LINE__);
  return 0;
}

// Leaves the stream positioned at its end, so callers seek again before they read or write
// anywhere else.
StatusCode tempEnd(PmsPackState& p, uint32_t* end) {
  if (StatusCode st = pmsStreamSeek(&p.tempFile, 0, 2)) return internal(st, __LINE__);
  int32_t pos = 0;
  if (StatusCode st = pmsStreamTell(&p.tempFile, &pos)) return internal(st, __LINE__);
  *end = uint32_t(pos);
  return 0;
}

}  // namespace

StatusCode pmsObjectOpenEntry(MsgHandle msg, uint32_t number, uint16_t* handle) {
  *handle = 0;
  PmsPackState* p = packOf(msg);
  if (!p) return logCode(kPkoNotFound, __LINE__);
  const int at = byNumber(*p, number);
  if (at < 0) return logCode(kPkoNotFound, __LINE__);
  PmsSideObject e = pmsSideObjectFromBytes(p->objects[size_t(at)]);
  // An object already open answers its handle: the caller never gets an unset one.
  if ((e.state & kOpen) && e.handle) {
    *handle = e.handle;
    return 0;
  }
  // One read stream serves all objects of the message: the first open creates it and sets the
  // flag, later opens find the flag and reuse it.
  if (p->location == 1 && !(p->flags & kFlagReading)) {
    StreamHandle s = kPmsNoStream;
    if (StatusCode st = pmsPackOpenStream(msg, &s, 1)) return internal(st, __LINE__);
    p->readStream = s;
    p->flags |= kFlagReading;
  }
  // The counter wraps after 65535, and 0 has to be skipped because it means "no handle" in
  // byHandle.
  if (++gNextHandle == 0) ++gNextHandle;
  e.handle = gNextHandle;
  e.position = 0;
  // Plain assignment, so the writing bit starts out clear and the first write goes through the
  // setup in pmsObjectBeginWrite.
  e.state = kOpen;
  p->objects[size_t(at)] = pmsSideObjectToBytes(e);
  *handle = e.handle;
  return 0;
}

// Runs before every write but acts only on the first one after an open. That first call starts the
// object afresh with length 0 at the end of the temporary file, so earlier content is no longer
// reachable through the entry; later calls return at the writing bit and keep what was written.
StatusCode pmsObjectBeginWrite(MsgHandle msg, uint16_t handle) {
  PmsPackState* p = nullptr;
  int at = 0;
  PmsSideObject e;
  if (StatusCode st = openEntry(msg, handle, &p, &at, &e)) return st;
  if (e.state & kWriting) return 0;
  if (p->location != 2) {
    if (StatusCode st = pmsObjectsToTempFile(msg)) return internal(st, __LINE__);
    // Index and entry were read before the move to the temporary file, so both are fetched again
    // rather than storing stale values over the list.
    at = byHandle(*p, handle);
    if (at < 0) return logCode(kPkoNotFound, __LINE__);
    e = pmsSideObjectFromBytes(p->objects[size_t(at)]);
  }
  uint32_t end = 0;
  if (StatusCode st = tempEnd(*p, &end)) return st;
  e.offset = end;
  e.length = 0;
  e.position = 0;
  e.state |= kWriting;
  p->objects[size_t(at)] = pmsSideObjectToBytes(e);
  return 0;
}

StatusCode pmsObjectTruncate(MsgHandle msg, uint16_t handle) {
  if (StatusCode st = pmsObjectsToTempFile(msg)) return internal(st, __LINE__);
  PmsPackState* p = nullptr;
  int at = 0;
  PmsSideObject e;
  // Looked up only after the move, so that the entry changed here is the one the list holds now.
  if (StatusCode st = openEntry(msg, handle, &p, &at, &e)) return st;
  e.length = 0;
  e.position = 0;
  // An object already being written gets a new start at the end of the file. For one not yet
  // written, pmsObjectBeginWrite picks the offset at the first write.
  if (e.state & kWriting)
    if (StatusCode st = tempEnd(*p, &e.offset)) return st;
  p->objects[size_t(at)] = pmsSideObjectToBytes(e);
  return 0;
}

namespace {

// The object's bytes moved to the end of the temporary file, so that it
// can grow without running into an object written after it.
StatusCode moveToEnd(PmsPackState& p, PmsSideObject& e) {
  uint32_t end = 0;
  if (StatusCode st = tempEnd(p, &end)) return st;
  // Already last in the file, so it can grow in place: offset 100 and length 50 with the end at
  // 150 needs no copy.
  if (e.offset + e.length == end) return 0;
  std::vector<uint8_t> chunk(kChunk);
  for (uint32_t done = 0; done < e.length;) {
    const uint16_t want = uint16_t(std::min<uint32_t>(uint32_t(kChunk), e.length - done));
    uint16_t got = 0, put = 0;
    // Reading and writing share one stream position, so each chunk needs a seek before both. The
    // copy lands past the old end and never overlaps its source.
    StatusCode st = pmsStreamSeek(&p.tempFile, int32_t(e.offset + done), 0);
    if (st == 0) st = pmsStreamRead(&p.tempFile, chunk.data(), want, &got);
    if (st == kPmsShortRead) st = 0;
    // A short read is forgiven as a status just above, but missing bytes still fail here, since
    // the copy would be incomplete.
    if (st == 0 && got != want) st = kPmsShortWrite;
    if (st == 0) st = pmsStreamSeek(&p.tempFile, int32_t(end + done), 0);
    if (st == 0) st = pmsStreamWrite(&p.tempFile, chunk.data(), got, &put);
    if (st == 0 && put != got) st = kPmsShortWrite;
    if (st) return logCode(st, __LINE__);
    done += got;
  }
  // Set only after every chunk is copied; on failure the entry still points at the old, intact
  // bytes.
  e.offset = end;
  return 0;
}

}  // namespace

StatusCode pmsCreateObject(MsgHandle msg, StreamHandle* handle, uint16_t* number) {
  *handle = 0;
  *number = 0;
  PmsPackState* p = packOf(msg);
  if (!p) return logCode(kPkoNotFound, __LINE__);
  if (StatusCode st = pmsObjectsToTempFile(msg)) return internal(st, __LINE__);
  PmsSideObject e;
  e.number = p->nextObject++;
  // The entry has to be in the list before the open, which finds it by number. If the open fails
  // it is taken out again, but the number stays used up.
  p->objects.push_back(pmsSideObjectToBytes(e));
  uint16_t h = 0;
  if (StatusCode st = pmsObjectOpenEntry(msg, e.number, &h)) {
    p->objects.pop_back();
    return internal(st, __LINE__);
  }
  p->flags = uint16_t((p->flags & ~kFlagNone) | kFlagObjects);
  *number = uint16_t(e.number);
  *handle = h;
  return 0;
}

StatusCode pmsOpenObject(MsgHandle msg, uint32_t objectRef, uint16_t truncate, StreamHandle* handle) {
  *handle = 0;
  uint16_t h = 0;
  // Only the low half of the reference is the object number: 0x00050003 opens object 3.
  if (StatusCode st = pmsObjectOpenEntry(msg, objectRef & 0xFFFF, &h)) return st;
  if (truncate == 1)
    if (StatusCode st = pmsObjectTruncate(msg, h)) return internal(st, __LINE__);
  *handle = h;
  return 0;
}

StatusCode pmsGetObjectSize(MsgHandle msg, StreamHandle handle, uint32_t* out) {
  *out = 0;
  PmsPackState* p = nullptr;
  int at = 0;
  PmsSideObject e;
  if (StatusCode st = openEntry(msg, handle, &p, &at, &e)) return st;
  *out = e.length;
  return 0;
}

StatusCode pmsReadObject(MsgHandle msg, StreamHandle handle, uint32_t position, uint32_t count, uint8_t* buffer,
                         uint32_t* done) {
  *done = 0;
  PmsPackState* p = nullptr;
  int at = 0;
  PmsSideObject e;
  if (StatusCode st = openEntry(msg, handle, &p, &at, &e)) return st;
  e.position = position;
  StreamHandle source = kPmsNoStream;
  bool own = false;
  if (p->location == 2) {
    source = p->tempFile;
  } else if (p->flags & kFlagReading) {
    source = p->readStream;
  } else {
    if (StatusCode st = pmsPackOpenStream(msg, &source, 1)) return internal(st, __LINE__);
    own = true;
  }
  StatusCode st = 0;
  uint32_t total = 0;
  // Guards the unsigned subtraction below. A read at or past the end succeeds with 0 bytes.
  if (e.position < e.length) {
    // Clips the request to the object, as other objects' bytes may follow: length 10000, position
    // 9000 and count 4096 give 1000.
    const uint32_t want = std::min(count, e.length - e.position);
    st = pmsStreamSeek(&source, int32_t(e.offset + e.position), 0);
    if (st) st = internal(st, __LINE__);
    while (st == 0 && total < want) {
      const uint16_t n = uint16_t(std::min<uint32_t>(uint32_t(kChunk), want - total));
      uint16_t got = 0;
      st = pmsStreamRead(&source, buffer + total, n, &got);
      if (st == kPmsShortRead) st = 0;
      if (st) {
        st = internal(st, __LINE__);
        break;
      }
      total += got;
      if (got < n) break;
    }
  }
  // The close runs even after a failed read, but its own error counts only when the read
  // succeeded.
  if (own)
    if (StatusCode c = pmsPartClose(&source); st == 0 && c) st = internal(c, __LINE__);
  if (st) return st;
  e.position += total;
  p->objects[size_t(at)] = pmsSideObjectToBytes(e);
  *done = total;
  return 0;
}

StatusCode pmsWriteObject(MsgHandle msg, StreamHandle handle, uint32_t position, uint32_t count,
                          const uint8_t* buffer, uint32_t* done) {
  *done = 0;
  if (StatusCode st = pmsObjectsToTempFile(msg)) return internal(st, __LINE__);
  // Has to come before the entry is decoded below, because it may change the stored offset, length
  // and state.
  if (StatusCode st = pmsObjectBeginWrite(msg, handle)) return st;
  PmsPackState* p = nullptr;
  int at = 0;
  PmsSideObject e;
  if (StatusCode st = openEntry(msg, handle, &p, &at, &e)) return st;
  if (p->location != 2) return logCode(kNotInFile, __LINE__);
  // Writing starts within the object or at its end; no gaps.
  if (position > e.length) return logCode(kPmsBadArgument, __LINE__);
  e.position = position;
  // The 64-bit sum cannot wrap. With length 100 and position 40, a count of 60 overwrites in
  // place, while 61 grows the object and first moves it to the end.
  if (uint64_t(position) + count > e.length)
    if (StatusCode st = moveToEnd(*p, e)) return st;
  StatusCode st = pmsStreamSeek(&p->tempFile, int32_t(e.offset + e.position), 0);
  if (st) return internal(st, __LINE__);
  uint32_t total = 0;
  while (total < count) {
    const uint16_t n = uint16_t(std::min<uint32_t>(uint32_t(kChunk), count - total));
    uint16_t put = 0;
    st = pmsStreamWrite(&p->tempFile, buffer + total, n, &put);
    // A short write is not an error yet: the bytes that did get out are counted first, then the
    // count check below reports it.
    if (st && st != kFstrShortWrite) {
      st = internal(st, __LINE__);
      break;
    }
    st = 0;
    total += put;
    if (put != n) {
      st = logCode(kPmsShortWrite, __LINE__);
      break;
    }
  }
  // Reached after a failed write too, so entry and done both cover the bytes written before the
  // failure.
  e.position += total;
  e.length = std::max(e.length, e.position);
  p->objects[size_t(at)] = pmsSideObjectToBytes(e);
  *done = total;
  return st;
}

StatusCode pmsObjectCloseEntry(MsgHandle msg, uint16_t handle) {
  PmsPackState* p = nullptr;
  int at = 0;
  PmsSideObject e;
  if (StatusCode st = openEntry(msg, handle, &p, &at, &e)) return st;
  e.state = 0;
  // Frees the handle, so using it again answers not found; the entry itself, with offset and
  // length, stays for the next open by number.
  e.handle = 0;
  e.position = 0;
  p->objects[size_t(at)] = pmsSideObjectToBytes(e);
  return 0;
}

StatusCode pmsCloseObject(MsgHandle msg, StreamHandle handle) { return pmsObjectCloseEntry(msg, handle); }

StatusCode pmsDeleteObject(MsgHandle msg, uint16_t, uint16_t number) {
  PmsPackState* p = packOf(msg);
  if (!p) return logCode(kPkoNotFound, __LINE__);
  if (StatusCode st = pmsObjectsToTempFile(msg)) return internal(st, __LINE__);
  const int at = byNumber(*p, number);
  if (at < 0) return logCode(kPkoNotFound, __LINE__);
  // Removes only the entry; its bytes stay in the temporary file. Later entries move down one
  // index, while numbers and handles remain valid.
  p->objects.erase(p->objects.begin() + at);
  return 0;
}

StatusCode pmsObjectExists(MsgHandle msg, uint16_t, uint16_t number, uint8_t* out) {
  *out = 0;
  PmsPackState* p = packOf(msg);
  if (!p) return logCode(kPkoNotFound, __LINE__);
  *out = byNumber(*p, number) >= 0 ? 1 : 0;
  return 0;
}

StatusCode pmsCopyObject(MsgHandle target, FolderRef source, MsgId sourceId, uint16_t attr, uint16_t number,
                         uint16_t* newNumber) {
  *newNumber = 0;
  MsgHandle from = nullptr;
  StatusCode st = msgGetHandle(&from, sourceId, source);
  // A missing source message is no error: the caller gets success with newNumber 0.
  if (st == kPkoNotFound) return 0;
  if (st) return internal(st, __LINE__);
  std::vector<uint8_t> buffer(kChunk);
  StreamHandle in = 0, out = 0;
  uint16_t made = 0;
  bool inOpen = false, outOpen = false;
  st = msOleOpenObject(from, uint32_t(attr) << 16 | number, 0, &in);
  if (st) st = internal(st, __LINE__);
  else inOpen = true;
  if (st == 0) {
    st = pmsCreateObject(target, &out, &made);
    if (st) st = internal(st, __LINE__);
    else outOpen = true;
  }
  uint32_t position = 0;
  while (st == 0) {
    uint32_t got = 0, put = 0;
    st = msOleReadObject(from, in, position, uint32_t(kChunk), buffer.data(), &got);
    if (st) {
      st = internal(st, __LINE__);
      break;
    }
    if (got) {
      st = pmsWriteObject(target, out, position, got, buffer.data(), &put);
      if (st) break;
      if (put != got) {
        st = logCode(kPmsShortWrite, __LINE__);
        break;
      }
    }
    position += got;
    // Anything less than a full chunk ends the copy. 10000 bytes take reads of 4096, 4096 and
    // 1808; exactly 4096 bytes take a second read that returns 0 and writes nothing.
    if (got != kChunk) break;
  }
  if (inOpen) msOleCloseObject(from, in);
  if (outOpen) pmsCloseObject(target, out);
  msgClose(from);
  if (st) {
    // Runs after both objects are closed, so a failed copy leaves no partly filled object in the
    // target's list.
    if (made) pmsDeleteObject(target, 0, made);
    return st;
  }
  *newNumber = made;
  return 0;
}
