// Body-part streams: a network message's body part (0 the text, 1-10
// attachments and side data) as a byte stream with the operations of the
// buffered file streams. Handles from 100 up are slots of this module
// (handle = slot + 100); handles below 100 are passed on to fstr.
//
// Two layers. The stream layer keeps a buffer per slot:
//   - with unwritten data (kDirty) the buffer holds the bytes from the server
//     position on, and the stream position is server position + buffer
//     position;
//   - otherwise it holds the bytes that end at the server position, and the
//     stream position is server position - (fill - buffer position).
// The I/O layer maps byte ranges onto the mail service's numbered chunks of
// Q bytes (chunk k covers k*Q .. k*Q+Q-1): Q is 4096 in large-chunk mode
// (extended mode and mail revision 9 or more), else 1024; the stream buffer
// is 4*Q. Both modes are read at every call, from the session state.
//
// The text part is stored with a terminating zero: a write-only stream on
// part 0 writes it at close, and reads never deliver it.
#include <algorithm>
#include <array>
#include <cstring>

#include "env.h"
#include "fil.h"
#include "fstr.h"
#include "log.h"
#include "mem.h"
#include "pelkoint.h"
#include "pmsint.h"

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pmsbody.cpp";

constexpr int kSlots = kPmsBodySlots;
constexpr uint8_t kInUse = 0x01;
constexpr uint8_t kDirty = 0x02;
constexpr uint8_t kReadBehind = 0x04;
constexpr uint32_t kUnknownSize = 32760;
constexpr uint16_t kMaxChunk = 4096;
constexpr StatusCode kNoSlot = 24;
constexpr StatusCode kShortWrite = 28;
constexpr StatusCode kBadAccess = 129;
constexpr StatusCode kNotReady = 98;
constexpr StatusCode kTempShort = 1169;

struct BodyPartSlot {
  std::array<char, 14> folder{};
  std::array<uint8_t, 14> id{};
  uint16_t part = 0;
  uint16_t access = 0;
  uint32_t serverPos = 0;
  uint32_t partSize = 0;
  uint16_t bufPos = 0;
  uint16_t bufFill = 0;
  uint16_t bufSize = 0;
  MemHandle buffer = nullptr;
  uint8_t* locked = nullptr;
  uint8_t flags = 0;
  // The text part's size when its last byte was found to be the terminator:
  // reads at the terminator end without a chunk call.
  uint32_t zeroAtSize = 0xFFFFFFFF;
};

std::array<BodyPartSlot, kSlots> gSlots;
bool gCleared = false;
int gCurrent = -1;

StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

// ---- the mail service's chunk calls ------------------------------------------------
std::string folderOf(const BodyPartSlot& s) { return std::string(s.folder.data(), strnlen(s.folder.data(), 14)); }
std::string idOf(const BodyPartSlot& s) {
  const char* p = reinterpret_cast<const char*>(s.id.data());
  return std::string(p, strnlen(p, 14));
}

StatusCode defaultGetSize(const std::string& folder, const std::string& id, uint16_t part, uint32_t* size) {
  const PkoSessionState& st = pkoState();
  return pkoapiGetMailBodyPartSize(st.session, st.savedLogin, folder, id, part, *size);
}
StatusCode defaultGet(bool large, const std::string& folder, const std::string& id, uint16_t part, uint8_t* buffer,
                      uint16_t chunk, uint16_t* count) {
  const PkoSessionState& st = pkoState();
  return large ? pkoapiGetMailBodyPart2(st.session, st.savedLogin, folder, id, part, buffer, chunk, *count)
               : pkoapiGetMailBodyPart(st.session, st.savedLogin, folder, id, part, buffer, chunk, *count);
}
StatusCode defaultStore(bool large, const std::string& folder, const std::string& id, uint16_t part,
                        const uint8_t* data, uint16_t length, uint16_t chunk) {
  const PkoSessionState& st = pkoState();
  return large ? pkoapiStoreMailBodyPart2(st.session, st.savedLogin, folder, id, part, data, length, chunk, 1, 0)
               : pkoapiStoreMailBodyPart(st.session, st.savedLogin, folder, id, part, data, length, chunk);
}
const PmsChunkOps kDefaultChunkOps = {defaultGetSize, defaultGet, defaultStore};
const PmsChunkOps* gChunkOps = &kDefaultChunkOps;

// ---- modes -------------------------------------------------------------------------
bool extendedMode() { return pkoState().extended; }
bool largeMode() { return pkoState().extended && pkoState().mailRevision >= 9; }
uint32_t chunkSize() { return largeMode() ? 4096u : 1024u; }
uint16_t bufferSizeB() { return largeMode() ? 16384 : 4096; }
bool sizeKnown(const BodyPartSlot& s) { return extendedMode() || s.part == 0; }
uint32_t ioSize(const BodyPartSlot& s) { return sizeKnown(s) ? s.partSize : kUnknownSize; }

StatusCode fetchChunk(const BodyPartSlot& s, uint32_t chunk, uint8_t* area, uint16_t* got) {
  *got = 0;
  if (chunk > 0xFFFF) return internal(kPmsBadArgument, __LINE__);
  StatusCode st = gChunkOps->get(largeMode(), folderOf(s), idOf(s), s.part, area, uint16_t(chunk), got);
  // A part never stored holds nothing: its end is at 0.
  if (st == kPkoNotFound) {
    *got = 0;
    return 0;
  }
  if (st) return internal(st, __LINE__);
  if (*got > chunkSize()) *got = uint16_t(chunkSize());
  return 0;
}
StatusCode storeChunk(const BodyPartSlot& s, uint32_t chunk, const uint8_t* data, uint16_t length) {
  if (chunk > 0xFFFF) return internal(kPmsBadArgument, __LINE__);
  StatusCode st = gChunkOps->store(largeMode(), folderOf(s), idOf(s), s.part, data, length, uint16_t(chunk));
  if (st) return internal(st, __LINE__);
  return 0;
}

// ---- slots -------------------------------------------------------------------------
void unselect() {
  if (gCurrent >= 0) {
    BodyPartSlot& old = gSlots[size_t(gCurrent)];
    if (old.locked) memUnlockHandle(old.buffer);
    old.locked = nullptr;
  }
  gCurrent = -1;
}

StatusCode select(int slot) {
  if (slot == gCurrent) return 0;
  unselect();
  BodyPartSlot& s = gSlots[size_t(slot)];
  uint8_t* p = memLockHandle(s.buffer);
  if (!p) return internal(memError(), __LINE__);
  s.locked = p;
  gCurrent = slot;
  return 0;
}

// Makes the handle's slot current; 22 for a slot above 19 or not in use.
StatusCode current(const StreamHandle* handle, BodyPartSlot** out) {
  const int slot = int(*handle) - int(kFstrFirstBodyPart);
  if (slot < 0 || slot >= kSlots || !(gSlots[size_t(slot)].flags & kInUse)) return internal(kPmsBadArgument, __LINE__);
  if (StatusCode st = select(slot)) return st;
  *out = &gSlots[size_t(slot)];
  return 0;
}

uint32_t streamPos(const BodyPartSlot& s) {
  if (s.flags & kDirty) return s.serverPos + s.bufPos;
  return s.serverPos - (uint32_t(s.bufFill) - s.bufPos);
}

// ---- the I/O layer -----------------------------------------------------------------
// Bytes from the server position into `area`. The text part's terminating
// zero (a zero that is the part's last byte) is not delivered unless
// `keepZero`: the window path writes the bytes back as they are stored.
StatusCode ioRead(BodyPartSlot& s, uint8_t* area, uint32_t count, uint32_t* delivered, bool keepZero = false) {
  *delivered = 0;
  const bool known = sizeKnown(s);
  if (known && s.serverPos >= s.partSize) return 0;
  if (!keepZero && known && s.part == 0 && s.zeroAtSize == s.partSize && s.serverPos + 1 >= s.partSize) return 0;
  const uint32_t q = chunkSize();
  uint32_t k = s.serverPos / q;
  uint32_t o = s.serverPos % q;
  std::array<uint8_t, kMaxChunk> chunk;
  StatusCode st = 0;
  while (count > 0) {
    uint16_t m = 0;
    if ((st = fetchChunk(s, k, chunk.data(), &m))) break;
    if (m == 0) break;
    uint32_t usable = m;
    // The last byte of the text part, when it is a zero, is its terminator:
    // the last byte of a short chunk, or the byte at the known size - 1 (a
    // text that fills whole chunks has no short chunk).
    if (!keepZero && s.part == 0 && chunk[m - 1] == 0 &&
        (m < q || (known && uint64_t(k) * q + m >= s.partSize))) {
      --usable;
      if (known && uint64_t(k) * q + m == s.partSize) s.zeroAtSize = s.partSize;
    }
    if (usable > o) {
      const uint32_t n = std::min(usable - o, count);
      std::memcpy(area + *delivered, chunk.data() + o, n);
      *delivered += n;
      count -= n;
    }
    // A short chunk is the last of the part; at the known size nothing follows.
    if (m < q || (known && uint64_t(k + 1) * q >= s.partSize)) break;
    ++k;
    o = 0;
  }
  s.serverPos += *delivered;
  if (!known) s.partSize = std::max(s.partSize, s.serverPos);
  return st;
}

StatusCode directWrite(BodyPartSlot& s, const uint8_t* data, uint32_t count, uint32_t* written) {
  *written = 0;
  const uint32_t q = chunkSize();
  uint32_t k = s.serverPos / q;
  StatusCode st = 0;
  while (*written < count) {
    const uint16_t n = uint16_t(std::min(q, count - *written));
    if ((st = storeChunk(s, k, data + *written, n))) break;
    *written += n;
    ++k;
  }
  s.serverPos += *written;
  s.partSize = std::max(s.partSize, s.serverPos);
  return st;
}

StatusCode ioWrite(BodyPartSlot& s, const uint8_t* data, uint32_t count, uint32_t* written);

StatusCode ioWrite(BodyPartSlot& s, const uint8_t* data, uint32_t count, uint32_t* written) {
  *written = 0;
  if (s.access != 2 && s.access != 4) return logCode(kNotReady, __LINE__);
  const uint32_t q = chunkSize();
  // A read-and-write stream writes straight only at the part's end; where
  // the size is not known the bytes seen so far do not tell the end, and a
  // short last chunk would cut the part there.
  if (s.serverPos % q == 0 && (s.access == 2 || (sizeKnown(s) && s.serverPos + count >= s.partSize))) {
    if (count == 0) return 0;
    return directWrite(s, data, count, written);
  }
  // Window path: the chunks around the position are read, changed and
  // written back, unless the change does not fit four chunks.
  const uint32_t windowSize = 4 * q;
  MemHandle window = memNewHandle(int16_t(windowSize));
  if (!window) return logCode(memError(), __LINE__);
  uint8_t* w = memLockHandle(window);
  if (!w) {
    StatusCode st = memError();
    memDisposeHandle(window);
    return logCode(st, __LINE__);
  }
  const uint32_t start = s.serverPos;
  const uint32_t base = (start / q) * q;
  const uint32_t d = start - base;
  s.serverPos = base;
  uint32_t got = 0;
  StatusCode st = ioRead(s, w, windowSize, &got, true);
  if (st) {
    s.serverPos = start;
    memUnlockHandle(window);
    memDisposeHandle(window);
    return logCode(st, __LINE__);
  }
  const bool fits = uint64_t(d) + count < windowSize;
  if (fits) std::memcpy(w + d, data, count);
  if (fits && !(base == 0 && s.partSize >= windowSize && !largeMode())) {
    const uint16_t access = s.access;
    s.access = 2;
    s.serverPos = base;
    uint32_t stored = 0;
    st = directWrite(s, w, std::max(got, d + count), &stored);
    s.access = access;
    if (st) logCode(st, __LINE__);
  } else {
    const int slot = int(&s - gSlots.data());
    st = pmsPartRewrite(slot, start, data, count);
    if (st) logCode(st, __LINE__);
  }
  memUnlockHandle(window);
  memDisposeHandle(window);
  if (st) {
    s.serverPos = start;
    return st;
  }
  s.serverPos = start + count;
  s.partSize = std::max(s.partSize, s.serverPos);
  *written = count;
  return 0;
}

StatusCode flush(BodyPartSlot& s) {
  const uint32_t p = streamPos(s);
  if (!(s.flags & kDirty) || s.bufFill == 0) {
    s.flags = uint8_t(s.flags & ~kDirty);
    return 0;
  }
  uint32_t written = 0;
  StatusCode st = ioWrite(s, s.locked, s.bufFill, &written);
  if (st == 0 && written < s.bufFill) st = kShortWrite;
  // Whatever the outcome the buffered data is dropped.
  s.bufPos = 0;
  s.bufFill = 0;
  s.flags = uint8_t(s.flags & ~kDirty);
  s.serverPos = p;
  return st;
}

void freeSlot(int slot) {
  BodyPartSlot& s = gSlots[size_t(slot)];
  if (gCurrent == slot) unselect();
  s.flags = 0;
  s.access = 0;
}

}  // namespace

// The part is copied into the file, the new bytes are written at `position`,
// and the file is stored back chunk by chunk. The scratch file is a new
// owner-only file of the temporary directory (a fixed shared name would let
// another user read or plant it), deleted on every path.
StatusCode pmsPartRewrite(int slot, uint32_t position, const uint8_t* data, uint32_t count) {
  BodyPartSlot& s = gSlots[size_t(slot)];
  const uint32_t q = chunkSize();
  MemHandle block = memNewHandle(4096);
  if (!block) return logCode(memError(), __LINE__);
  uint8_t* b = memLockHandle(block);
  if (!b) {
    StatusCode st = memError();
    memDisposeHandle(block);
    return logCode(st, __LINE__);
  }
  const char* dir = envTempDir();
  char path[kFilPathMax] = {};
  FileNumber file = 0;
  StatusCode st = filCreateUnique(dir ? dir : "", 0, sizeof path, path, &file);
  if (st) {
    memUnlockHandle(block);
    memDisposeHandle(block);
    return internal(st, __LINE__);
  }
  StreamHandle stream = 0;
  if ((st = fstrAttach(&file, &stream))) {
    filClose(&file);
    filDelete(path);
    memUnlockHandle(block);
    memDisposeHandle(block);
    return internal(st, __LINE__);
  }
  // The whole part into the file.
  for (uint32_t k = 0; st == 0; ++k) {
    uint16_t got = 0;
    if ((st = fetchChunk(s, k, b, &got))) break;
    uint16_t took = 0;
    if (got > 0 && (st = fstrWrite(&stream, b, got, &took))) {
      st = internal(st, __LINE__);
      break;
    }
    if (took < got) {
      st = logCode(kTempShort, __LINE__);
      break;
    }
    if (got < q) break;
  }
  // The new bytes at their place.
  if (st == 0 && (st = fstrSeek(&stream, int32_t(position), 0))) st = internal(st, __LINE__);
  uint32_t done = 0;
  while (st == 0 && done < count) {
    const uint16_t n = uint16_t(std::min<uint32_t>(count - done, 0x7FFF));
    uint16_t took = 0;
    if ((st = fstrWrite(&stream, data + done, n, &took))) {
      st = internal(st, __LINE__);
    } else if (took < n) {
      st = logCode(kTempShort, __LINE__);
    }
    done += took;
  }
  // The file back as chunks 0, 1, ...; a length that is a multiple of Q ends
  // with an empty chunk.
  if (st == 0 && (st = fstrSeek(&stream, 0, 0))) st = internal(st, __LINE__);
  uint32_t total = 0;
  for (uint32_t k = 0; st == 0; ++k) {
    uint16_t got = 0;
    if ((st = fstrRead(&stream, b, uint16_t(q), &got))) {
      st = internal(st, __LINE__);
      break;
    }
    if ((st = storeChunk(s, k, b, got))) break;
    total += got;
    if (got < q) break;
  }
  if (st == 0) s.partSize = total;
  StatusCode closed = fstrClose(&stream);
  if (st == 0 && closed) st = internal(closed, __LINE__);
  filDelete(path);
  memUnlockHandle(block);
  memDisposeHandle(block);
  return st;
}

void pmsSetChunkOps(const PmsChunkOps* ops) { gChunkOps = ops ? ops : &kDefaultChunkOps; }

void pmsBodyResetForTest() {
  unselect();
  for (BodyPartSlot& s : gSlots) {
    if (s.buffer) memDisposeHandle(s.buffer);
    s = BodyPartSlot{};
  }
  gCleared = true;
}

int pmsBodySlotsInUse() {
  int n = 0;
  for (const BodyPartSlot& s : gSlots)
    if (s.flags & kInUse) ++n;
  return n;
}

StatusCode pmsBodyBufferSize(StreamHandle handle, uint16_t* size) {
  BodyPartSlot* s = nullptr;
  if (StatusCode st = current(&handle, &s)) return st;
  *size = s->bufSize;
  return 0;
}

StatusCode pmsStreamOpen(const char* folder, const uint8_t* id, uint16_t part, uint16_t access, StreamHandle* out) {
  if (!gCleared) {
    for (BodyPartSlot& s : gSlots) s = BodyPartSlot{};
    gCleared = true;
  }
  int slot = -1;
  for (int i = 0; i < kSlots; ++i)
    if (!(gSlots[size_t(i)].flags & kInUse)) {
      slot = i;
      break;
    }
  if (slot < 0) return kNoSlot;
  BodyPartSlot& s = gSlots[size_t(slot)];
  const uint16_t b = bufferSizeB();
  if (!s.buffer) {
    s.buffer = memNewHandle(int16_t(b));
    if (!s.buffer) return memError();
  } else if (memGetHandleSize(s.buffer) != int16_t(b)) {
    if (gCurrent == slot) unselect();
    if (StatusCode st = memSetHandleSize(s.buffer, int16_t(b))) return st;
  }
  s.bufSize = b;
  s.bufPos = 0;
  s.bufFill = 0;
  s.flags = kInUse;
  StatusCode st = select(slot);
  // The I/O record.
  if (st == 0 && ((access != 1 && access != 2 && access != 4) || part > 10)) st = logCode(kBadAccess, __LINE__);
  if (st == 0 && (!pkoState().apiReady || !pkoState().mailAlive)) st = logCode(kNotReady, __LINE__);
  uint32_t size = 0;
  if (st == 0) {
    s.folder.fill(0);
    s.zeroAtSize = 0xFFFFFFFF;
    std::memcpy(s.folder.data(), folder, strnlen(folder, 13));
    std::memcpy(s.id.data(), id, s.id.size());
    s.part = part;
    s.access = access;
    s.serverPos = 0;
    if (sizeKnown(s) && (access == 1 || access == 4)) {
      st = gChunkOps->getSize(folderOf(s), idOf(s), part, &size);
      if (st) st = internal(st, __LINE__);
    }
    s.partSize = size;
  }
  // In large-chunk mode a write-only stream starts from an empty part.
  if (st == 0 && largeMode() && access == 2) {
    st = gChunkOps->store(false, folderOf(s), idOf(s), part, nullptr, 0, 0);
    if (st) st = internal(st, __LINE__);
  }
  if (st == 0) {
    const uint32_t shown = sizeKnown(s) ? s.partSize : kUnknownSize;
    if (shown != 0 && shown < s.bufSize) {
      unselect();
      st = memSetHandleSize(s.buffer, int16_t(shown));
      if (st) st = logCode(st, __LINE__);
      else st = select(slot);
      if (st == 0) s.bufSize = uint16_t(shown);
    }
  }
  if (st) {
    freeSlot(slot);
    return st;
  }
  *out = StreamHandle(slot + kFstrFirstBodyPart);
  return 0;
}

StatusCode pmsStreamRead(StreamHandle* handle, void* buffer, uint16_t count, uint16_t* countRead) {
  if (*handle < kFstrFirstBodyPart) return fstrRead(handle, buffer, count, countRead);
  *countRead = 0;
  BodyPartSlot* sp = nullptr;
  if (StatusCode st = current(handle, &sp)) return st;
  BodyPartSlot& s = *sp;
  if (s.flags & kDirty)
    if (StatusCode st = flush(s)) return st;
  uint8_t* outp = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    if (s.bufPos == s.bufFill) {
      s.bufPos = 0;
      if (s.flags & kReadBehind) {
        s.flags = uint8_t(s.flags & ~kReadBehind);
        const uint16_t half = s.bufSize / 2;
        if (half <= s.serverPos) {
          s.serverPos -= half;
          s.bufPos = half;
        }
      }
      uint32_t got = 0;
      StatusCode st = ioRead(s, s.locked, s.bufSize, &got);
      s.bufFill = uint16_t(got);
      if (s.bufPos > s.bufFill) s.bufPos = s.bufFill;
      if (st) return st;
      if (s.bufFill == 0 || s.bufPos == s.bufFill) break;
    }
    const uint16_t n = std::min<uint16_t>(uint16_t(s.bufFill - s.bufPos), count);
    std::memcpy(outp + *countRead, s.locked + s.bufPos, n);
    s.bufPos = uint16_t(s.bufPos + n);
    *countRead = uint16_t(*countRead + n);
    // A buffer that is not full holds the end of the part.
    if (s.bufFill != s.bufSize) break;
    count = uint16_t(count - n);
  }
  return 0;
}

StatusCode pmsStreamWrite(StreamHandle* handle, const void* data, uint16_t count, uint16_t* countWritten) {
  if (*handle < kFstrFirstBodyPart) return fstrWrite(handle, data, count, countWritten);
  *countWritten = 0;
  BodyPartSlot* sp = nullptr;
  if (StatusCode st = current(handle, &sp)) return st;
  BodyPartSlot& s = *sp;
  if (!(s.flags & kDirty)) {
    s.serverPos = streamPos(s);
    s.bufPos = 0;
    s.bufFill = 0;
  }
  s.flags |= kDirty;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  while (count > 0) {
    if (s.bufPos == s.bufSize) {
      if (StatusCode st = flush(s)) return st;
      s.flags |= kDirty;
    }
    const uint16_t n = std::min<uint16_t>(uint16_t(s.bufSize - s.bufPos), count);
    std::memcpy(s.locked + s.bufPos, in, n);
    s.bufPos = uint16_t(s.bufPos + n);
    *countWritten = uint16_t(*countWritten + n);
    in += n;
    count = uint16_t(count - n);
    s.bufFill = std::max(s.bufFill, s.bufPos);
  }
  return 0;
}

StatusCode pmsStreamSeek(StreamHandle* handle, int32_t offset, int16_t origin) {
  if (*handle < kFstrFirstBodyPart) return fstrSeek(handle, offset, origin);
  BodyPartSlot* sp = nullptr;
  if (StatusCode st = current(handle, &sp)) return st;
  BodyPartSlot& s = *sp;
  const bool dirty = s.flags & kDirty;
  if (origin == 1) {
    const int64_t to = int64_t(s.bufPos) + offset;
    if (to >= 0 && to <= s.bufFill) {
      s.bufPos = uint16_t(to);
      return 0;
    }
  }
  uint32_t target = 0;
  if (origin == 0) {
    target = uint32_t(offset);
  } else if (origin == 1) {
    target = streamPos(s) + uint32_t(offset);
  } else if (origin == 2) {
    // The end: the part's end, or the end of the unwritten bytes beyond it.
    uint32_t end = ioSize(s);
    if (dirty) end = std::max(end, s.serverPos + s.bufFill);
    target = end + uint32_t(offset);
  } else {
    return internal(kPmsBadArgument, __LINE__);
  }
  const uint32_t start = dirty ? s.serverPos : s.serverPos - s.bufFill;
  if (target >= start && target < start + s.bufFill) {
    if (target < start + s.bufPos && target != 0 && !dirty) s.flags |= kReadBehind;
    s.bufPos = uint16_t(target - start);
    return 0;
  }
  if (dirty)
    if (StatusCode st = flush(s)) return st;
  if (target < start && target != 0 && !dirty) s.flags |= kReadBehind;
  if (origin == 2) target = ioSize(s) + uint32_t(offset);
  if (target > ioSize(s)) target = ioSize(s);
  s.serverPos = target;
  if (s.access == 2 && target == 0) s.partSize = 0;
  s.bufPos = 0;
  s.bufFill = 0;
  return 0;
}

int16_t pmsStreamGetc(StreamHandle* handle) {
  if (*handle < kFstrFirstBodyPart) return fstrGetc(handle);
  uint8_t c = 0;
  uint16_t got = 0;
  if (pmsStreamRead(handle, &c, 1, &got) != 0 || got != 1) return -1;
  return c;
}

StatusCode pmsStreamUngetc(StreamHandle* handle) {
  if (*handle < kFstrFirstBodyPart) return fstrUngetc(handle);
  return pmsStreamSeek(handle, -1, 1);
}

StatusCode pmsStreamTell(StreamHandle* handle, int32_t* position) {
  if (*handle < kFstrFirstBodyPart) {
    uint32_t p = 0;
    StatusCode st = fstrTell(handle, &p);
    *position = int32_t(p);
    return st;
  }
  BodyPartSlot* s = nullptr;
  if (StatusCode st = current(handle, &s)) return st;
  *position = int32_t(streamPos(*s));
  return 0;
}

StatusCode pmsStreamSize(StreamHandle* handle, int32_t* size) {
  if (*handle < kFstrFirstBodyPart) {
    uint32_t n = 0;
    StatusCode st = fstrSize(handle, &n);
    *size = int32_t(n);
    return st;
  }
  BodyPartSlot* sp = nullptr;
  if (StatusCode st = current(handle, &sp)) return st;
  const BodyPartSlot& s = *sp;
  uint32_t n = ioSize(s);
  // Unwritten bytes past the end count: the end is that of the buffered bytes.
  if ((s.flags & kDirty) && s.serverPos + s.bufFill > n) n = s.serverPos + s.bufFill;
  *size = int32_t(n);
  return 0;
}

StatusCode pmsStreamClose(StreamHandle* handle) {
  BodyPartSlot* sp = nullptr;
  if (StatusCode st = current(handle, &sp)) return st;
  BodyPartSlot& s = *sp;
  StatusCode st = 0;
  if (s.access == 2 && s.part == 0) {
    const uint8_t zero = 0;
    uint16_t written = 0;
    st = pmsStreamWrite(handle, &zero, 1, &written);
  }
  if (st == 0) st = flush(s);
  // Outside large-chunk mode a write-only stream does not empty the part at
  // open, and a last full chunk keeps what followed it: an empty chunk ends
  // the part where the stream ended.
  if (st == 0 && s.access == 2 && !largeMode() && s.partSize > 0 && s.partSize % chunkSize() == 0)
    st = storeChunk(s, s.partSize / chunkSize(), nullptr, 0);
  const int slot = int(*handle) - int(kFstrFirstBodyPart);
  s.access = 0;
  if (st) return st;
  freeSlot(slot);
  memDisposeHandle(s.buffer);
  s.buffer = nullptr;
  return 0;
}

StatusCode pmsStreamTruncate(StreamHandle* handle) {
  BodyPartSlot* sp = nullptr;
  if (StatusCode st = current(handle, &sp)) return st;
  BodyPartSlot& s = *sp;
  StatusCode st = gChunkOps->store(false, folderOf(s), idOf(s), s.part, nullptr, 0, 0);
  if (st) return internal(st, __LINE__);
  s.bufPos = 0;
  s.bufFill = 0;
  s.flags = uint8_t(s.flags & ~kDirty);
  return 0;
}

// ---- the buffered streams' routing table ---------------------------------------------
namespace {

StatusCode routeSeek(StreamHandle* h, uint32_t offset, int16_t origin) {
  return pmsStreamSeek(h, static_cast<int32_t>(offset), origin);
}
StatusCode routeTell(StreamHandle* h, uint32_t* position) {
  int32_t p = 0;
  StatusCode st = pmsStreamTell(h, &p);
  *position = uint32_t(p);
  return st;
}
StatusCode routeSize(StreamHandle* h, uint32_t* size) {
  int32_t n = 0;
  StatusCode st = pmsStreamSize(h, &n);
  *size = uint32_t(n);
  return st;
}

const FstrBodyPartOps kRoute = {pmsStreamRead, pmsStreamWrite, routeSeek, routeTell,
                                pmsStreamGetc, pmsStreamUngetc, routeSize};

}  // namespace

const FstrBodyPartOps* pmsBodyPartOps() { return &kRoute; }
