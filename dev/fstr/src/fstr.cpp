// Buffered file streams: the stream table, buffering, seeking and copying.
//
// Buffer rules kept here (the file manager's position is the "file position"):
//   - with written data (kFstrDirty) the file position is the file offset of
//     the buffer's first byte; the stream position is that plus posInBuffer;
//   - without written data the file position is just after the last valid
//     byte; the stream position is that minus (bytesValid - posInBuffer).
// So the buffer covers the file range [B, E): dirty B = file position and
// E = B + bytesValid; clean E = file position and B = E - bytesValid.
#include "fstr.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "log.h"
#include "mem.h"

namespace {

// Puts a buffer between callers and the file manager, for streams known by small numbers. Public
// calls go through fstrSelect, which makes one stream current and locks its buffer; a stream that
// is not current has no usable buffer pointer. Reads fill the buffer and writes collect in it,
// with kFstrDirty telling which position rule holds, so a change of direction first brings the
// file position into line. fstrWriteBuffer is the step that turns a dirty buffer into a clean,
// empty one. The fstrNum functions at the end send numbers from kFstrFirstBodyPart up to a
// separate table of functions.
const char kSrc[] = "\\dev\\fstr\\src\\fstr.cpp";

constexpr uint16_t kTableStep = 10;
constexpr uint16_t kTableMax = kFstrFirstBodyPart;  // numbers 0..99
constexpr uint16_t kCopyBlock = 1024;
constexpr uint8_t kCtrlZ = 26;
constexpr StatusCode kNoMemory = 12;

// The table and its buffers live for the whole run (never destroyed, so
// they stay reachable to the end).
std::vector<FileStream>& gTable = *new std::vector<FileStream>;
// Counted in finishOpen, not in fstrAllocSlot. An error path may lower it only once finishOpen has
// run.
uint16_t gOpen = 0;
int gCurrent = -1;  // the current stream by number; -1 none
const FstrFileOps* gOps = nullptr;
const FstrBodyPartOps* gBodyParts = nullptr;

// Looked up at each call, so a table set by fstrSetFileOps also applies to streams that are
// already open.
const FstrFileOps& ops() { return gOps ? *gOps : *fstrDefaultFileOps(); }

StatusCode fail(int line, StatusCode status) { return logErrorAt(kSrc, line)(status, nullptr); }

// Valid only after a successful fstrSelect, since gCurrent may be -1. The reference points into
// the vector, so it must not be kept across fstrAllocSlot, which can move the entries.
FileStream& cur() { return gTable[static_cast<size_t>(gCurrent)]; }

// File offset of the buffer's first byte.
StatusCode bufferStart(FileStream& e, int64_t* start) {
    // With the file position at 1536 and 512 valid bytes, a clean buffer starts at 1024 and a
    // dirty one at 1536. The 64-bit type keeps the subtraction from wrapping.
    uint32_t filePos = 0;
    StatusCode st = ops().tell(&e.file, &filePos);
    if (st) return st;
    *start = (e.flags & kFstrDirty) ? int64_t(filePos) : int64_t(filePos) - e.bytesValid;
    return 0;
}

void emptyBuffer(FileStream& e) {
    e.posInBuffer = 0;
    e.bytesValid = 0;
}

// The buffer handle stays with the entry, and fstrAllocSlot uses it again for the next stream in
// this slot.
void freeEntry(FileStream& e) {
    e.flags = 0;
    emptyBuffer(e);
}

// Steps 4 and 5 of an open, shared with fstrAttach: count the stream, give a
// small file a buffer of its own size, and for append modes step back over a
// final Ctrl-Z so that new data replaces it.
StatusCode finishOpen(FileStream& e, bool append) {
    // The count goes up before anything can fail, so a caller that gets an error back must lower
    // it again.
    ++gOpen;
    uint32_t size = 0;
    StatusCode st = ops().size(&e.file, &size);
    // Only the size in use shrinks; the memory block keeps kFstrBufferSize bytes. A file of 100
    // bytes is then read in fills of 100.
    if (st == 0 && size > 0 && size < kFstrBufferSize) e.bufferSize = static_cast<uint16_t>(size);
    if (st == 0 && append && size > 0) {
        // For a file of 10 bytes this seeks to 9 and reads one byte, which leaves the position at
        // 10, the end. A Ctrl-Z there moves it back to 9, so the next write covers it.
        st = ops().seek(&e.file, int32_t(size - 1), 0);
        uint8_t last = 0;
        uint16_t got = 0;
        if (st == 0) st = ops().read(&e.file, &last, 1, &got);
        if (st == 0 && got == 1 && last == kCtrlZ) st = ops().seek(&e.file, int32_t(size - 1), 0);
    }
    return st;
}

}  // namespace

uint16_t fstrTableSize() { return static_cast<uint16_t>(gTable.size()); }
uint16_t fstrOpenCount() { return gOpen; }

void fstrSetFileOps(const FstrFileOps* table) { gOps = table; }
void fstrSetBodyPartOps(const FstrBodyPartOps* table) { gBodyParts = table; }

// An entry is returned whether or not it is in use. The pointer becomes invalid when the table
// grows.
FileStream* fstrEntry(StreamHandle stream) {
    if (stream >= gTable.size()) return nullptr;
    return &gTable[stream];
}

StatusCode fstrSelect(StreamHandle* stream) {
    // Calls on the same stream in a row end here and leave the buffer locked. A closed stream
    // cannot match, because fstrClose deselects it.
    if (stream && gCurrent >= 0 && *stream == gCurrent) return 0;
    if (gCurrent >= 0) {
        FileStream& old = cur();
        if (old.locked) memUnlockHandleB(old.buffer);
        old.locked = nullptr;
        // Cleared before the new stream is checked, so that after a failure no stream is current
        // and no old pointer is used.
        gCurrent = -1;
    }
    // A null stream just releases the current one and its lock.
    if (!stream) return 0;
    FileStream* e = fstrEntry(*stream);
    if (!e || !(e->flags & kFstrInUse)) return fail(__LINE__, kFstrBadStream);
    void* p = memLockHandleB(e->buffer);
    if (!p) return fail(__LINE__, memError());
    e->locked = static_cast<uint8_t*>(p);
    gCurrent = *stream;
    return 0;
}

StatusCode fstrAllocSlot(StreamHandle* stream) {
    // The table grows when all slots are taken, ten at a time, up to kTableMax. Otherwise a free
    // slot is found below.
    if (gOpen == gTable.size() && gTable.size() < kTableMax) {
        try {
            gTable.resize(std::min<size_t>(gTable.size() + kTableStep, kTableMax));
        } catch (const std::bad_alloc&) {
            return fail(__LINE__, kNoMemory);
        }
        // The current stream is kept by number; its entry is found again by it.
    }
    auto it = std::find_if(gTable.begin(), gTable.end(),
                           [](const FileStream& e) { return !(e.flags & kFstrInUse); });
    if (it == gTable.end()) return fail(__LINE__, kFstrNoSlot);
    // A slot gets its buffer on first use and keeps it, so opening and closing does not allocate
    // each time.
    if (!it->buffer) {
        it->buffer = memNewHandle(kFstrBufferSize);
        if (!it->buffer) return fail(__LINE__, memError());
    }
    // The stream before may have shrunk this for a small file, so the full size is set again.
    it->bufferSize = kFstrBufferSize;
    emptyBuffer(*it);
    // A plain assignment, so the dirty and look-back marks of the slot's former stream are gone as
    // well.
    it->flags = kFstrInUse;
    *stream = static_cast<StreamHandle>(it - gTable.begin());
    return 0;
}

StatusCode fstrOpen(const char* path, const char* mode, const char* share, StreamHandle* stream) {
    StatusCode st = fstrAllocSlot(stream);
    if (st) return st;
    st = fstrSelect(stream);
    if (st) {
        // Gives the slot back. The stream has not been counted yet, so gOpen stays as it is.
        gTable[*stream].flags = 0;
        return st;
    }
    // The append modes are opened readable for the Ctrl-Z test.
    const char* fileMode = mode;
    bool append = false;
    if (mode && std::strcmp(mode, "a") == 0) {
        fileMode = "a+";
        append = true;
    } else if (mode && std::strcmp(mode, "ae") == 0) {
        fileMode = "a+e";
        append = true;
    }
    FileStream& e = cur();
    st = ops().open(path, fileMode, share, &e.file);
    if (st) {
        freeEntry(e);
        fstrSelect(nullptr);
        return st == 92 ? kFstrMissingDir : st;
    }
    st = finishOpen(e, append);
    if (st) {
        ops().close(&e.file);
        freeEntry(e);
        // finishOpen has counted the stream, unlike the failed open above, so here the count is
        // taken back.
        --gOpen;
        fstrSelect(nullptr);
    }
    return st;
}

StatusCode fstrAttach(FileNumber* file, StreamHandle* stream) {
    StatusCode st = fstrAllocSlot(stream);
    if (st) return st;
    st = fstrSelect(stream);
    if (st) {
        gTable[*stream].flags = 0;
        return st;
    }
    FileStream& e = cur();
    // The file number is copied into the entry. After a success fstrClose closes the file; after a
    // failure here it is left open for the caller.
    e.file = *file;
    // The stream starts at offset 0, wherever the caller had left the file.
    st = ops().seek(&e.file, 0, 0);
    if (st == 0) {
        st = finishOpen(e, false);
        // Lowered only in this branch, because a failed seek comes before the count.
        if (st) --gOpen;
    }
    if (st) {
        freeEntry(e);
        fstrSelect(nullptr);
    }
    return st;
}

StatusCode fstrClose(StreamHandle* stream) {
    StatusCode st = fstrSelect(stream);
    if (st) return st;
    // A failed write-out does not stop the close: the file is closed, the slot is freed and the
    // write error is returned in preference to the close error.
    st = fstrWriteBuffer(stream, 0);
    FileStream& e = cur();
    StatusCode closed = ops().close(&e.file);
    freeEntry(e);
    --gOpen;
    fstrSelect(nullptr);
    return st ? st : closed;
}

StatusCode fstrTell(StreamHandle* stream, uint32_t* position) {
    StatusCode st = fstrSelect(stream);
    if (st) return st;
    FileStream& e = cur();
    // With the file position at 1024, 1024 valid bytes and posInBuffer 10, a clean stream stands
    // at 10 and a dirty one at 1034.
    uint32_t filePos = 0;
    st = ops().tell(&e.file, &filePos);
    if (st) return st;
    *position = (e.flags & kFstrDirty) ? filePos + e.posInBuffer : filePos - (e.bytesValid - e.posInBuffer);
    return 0;
}

StatusCode fstrWriteBuffer(StreamHandle* stream, int16_t commit) {
    uint32_t position = 0;
    // The position is taken before the write, because afterwards the buffer is empty and the dirty
    // mark is gone, and both are needed to work it out.
    StatusCode st = fstrTell(stream, &position);
    if (st) return st;
    FileStream& e = cur();
    if ((e.flags & kFstrDirty) && e.bytesValid != 0) {
        uint16_t written = 0;
        st = ops().write(&e.file, e.locked, e.bytesValid, &written);
        // Fewer bytes than asked for is an error even when the write itself reports success, and
        // then no commit follows.
        if (st == 0 && written < e.bytesValid) st = fail(__LINE__, kFstrShortWrite);
        if (st == 0 && commit == 1) st = ops().commitIfEnabled(&e.file);
        // A failed write-out is not kept for a retry: the caller abandons the file.
        emptyBuffer(e);
        e.flags &= uint8_t(~kFstrDirty);
        // The write ends behind the last valid byte, but the stream may stand earlier. With the
        // buffer at 100, 50 bytes valid and posInBuffer 20, the file is at 150 and goes back to
        // 120.
        ops().seek(&e.file, int32_t(position), 0);
        return st;
    }
    // Dirty with nothing valid means position 0 at the file position: nothing to move.
    e.flags &= uint8_t(~kFstrDirty);
    // A commit is carried out even without data in the buffer, since earlier write-outs may not
    // have been committed.
    if (commit == 1) return ops().commitIfEnabled(&e.file);
    return 0;
}

StatusCode fstrFlush(StreamHandle* stream, int16_t commit) {
    StatusCode st = fstrWriteBuffer(stream, commit);
    // Deselecting releases the lock on the buffer, which fstrWriteBuffer alone would keep.
    fstrSelect(nullptr);
    return st;
}

StatusCode fstrRead(StreamHandle* stream, void* buffer, uint16_t count, uint16_t* countRead) {
    uint16_t readTotal = 0;
    if (countRead) *countRead = 0;
    StatusCode st = fstrSelect(stream);
    if (st) return st;
    if (cur().flags & kFstrDirty) {
        // Afterwards the buffer is empty and the file position equals the stream position, so the
        // refill below starts at the right byte.
        st = fstrWriteBuffer(stream, 0);
        if (st) return st;
    }
    FileStream& e = cur();
    auto* out = static_cast<uint8_t*>(buffer);
    while (count != 0) {
        if (e.posInBuffer == e.bytesValid) {
            e.posInBuffer = 0;
            // Set by fstrSeek after a move backwards. The fill then starts half a buffer early, so
            // that further steps back find their bytes in memory. With a bufferSize of 512 and the
            // file at 1000, it reads from 744 and posInBuffer becomes 256. Closer to the start
            // than half a buffer, it reads from the position itself.
            if (e.flags & kFstrLookBack) {
                e.flags &= uint8_t(~kFstrLookBack);
                uint16_t half = e.bufferSize / 2;
                uint32_t filePos = 0;
                st = ops().tell(&e.file, &filePos);
                if (st == 0 && filePos >= half) {
                    st = ops().seek(&e.file, int32_t(filePos - half), 0);
                    if (st == 0) e.posInBuffer = half;
                }
                if (st) {
                    e.bytesValid = 0;
                    break;
                }
            }
            uint16_t got = 0;
            st = ops().read(&e.file, e.locked, e.bufferSize, &got);
            e.bytesValid = st ? 0 : got;
            if (st) {
                e.posInBuffer = 0;
                break;
            }
            if (got == 0) break;
            // The early start may bring in fewer bytes than the half that was skipped; the clamp
            // keeps the subtraction below from wrapping.
            if (e.posInBuffer > e.bytesValid) e.posInBuffer = e.bytesValid;
        }
        uint16_t n = std::min<uint16_t>(e.bytesValid - e.posInBuffer, count);
        std::memcpy(out + readTotal, e.locked + e.posInBuffer, n);
        e.posInBuffer += n;
        readTotal += n;
        count -= n;
        if (e.bytesValid < e.bufferSize) break;  // the file ends inside this buffer
    }
    // Bytes delivered before an error are still counted.
    if (countRead) *countRead = readTotal;
    return st;
}

StatusCode fstrWrite(StreamHandle* stream, const void* buffer, uint16_t count, uint16_t* countWritten) {
    uint16_t writtenTotal = 0;
    if (countWritten) *countWritten = 0;
    StatusCode st = fstrSelect(stream);
    if (st) return st;
    // A clean buffer has the file position behind its bytes, while a dirty one needs it at the
    // first byte. With 512 bytes read from offset 0 and posInBuffer 100, the file goes back from
    // 512 to 100 and the bytes read are dropped.
    if (!(cur().flags & kFstrDirty)) {
        uint32_t position = 0;
        st = fstrTell(stream, &position);
        if (st == 0) st = ops().seek(&cur().file, int32_t(position), 0);
        if (st) return st;
        emptyBuffer(cur());
    }
    FileStream& e = cur();
    // Set even when count is 0. fstrWriteBuffer handles a dirty buffer with no valid bytes by
    // clearing the mark.
    e.flags |= kFstrDirty;
    auto* in = static_cast<const uint8_t*>(buffer);
    while (count != 0) {
        if (e.posInBuffer == e.bufferSize) {
            st = fstrWriteBuffer(stream, 0);
            if (st) break;
            // fstrWriteBuffer clears the mark, but the bytes copied next are again unsaved data.
            e.flags |= kFstrDirty;
        }
        uint16_t n = std::min<uint16_t>(e.bufferSize - e.posInBuffer, count);
        std::memcpy(e.locked + e.posInBuffer, in + writtenTotal, n);
        e.posInBuffer += n;
        writtenTotal += n;
        count -= n;
        // Overwriting in the middle must not shorten the data. With 50 bytes valid and posInBuffer
        // 20, writing 10 moves posInBuffer to 30 and leaves bytesValid at 50.
        if (e.bytesValid < e.posInBuffer) e.bytesValid = e.posInBuffer;
    }
    if (countWritten) *countWritten = writtenTotal;
    return st;
}

StatusCode fstrSize(StreamHandle* stream, uint32_t* size) {
    StatusCode st = fstrSelect(stream);
    if (st) return st;
    FileStream& e = cur();
    uint32_t fileSize = 0;
    st = ops().size(&e.file, &fileSize);
    if (st) return st;
    if (e.flags & kFstrDirty) {
        uint32_t filePos = 0;
        st = ops().tell(&e.file, &filePos);
        if (st) return st;
        // Unsaved bytes may reach past the end on disk. A file of 100 bytes with a dirty buffer of
        // 30 at 90 has size 120.
        fileSize = std::max(fileSize, filePos + e.bytesValid);
    }
    *size = fileSize;
    return 0;
}

StatusCode fstrSeek(StreamHandle* stream, int32_t offset, int16_t origin) {
    StatusCode st = fstrSelect(stream);
    if (st) return st;
    if (origin < 0 || origin > 2) return fail(__LINE__, kFstrBadStream);
    FileStream& e = cur();
    const bool dirty = (e.flags & kFstrDirty) != 0;
    int64_t target = 0;
    if (origin == 1) {
        int64_t inBuffer = int64_t(e.posInBuffer) + offset;
        // A step inside the buffer needs no file call, dirty or clean. The place just behind the
        // last valid byte is allowed too.
        if (inBuffer >= 0 && inBuffer <= e.bytesValid) {
            e.posInBuffer = static_cast<uint16_t>(inBuffer);
            return 0;
        }
        uint32_t position = 0;
        st = fstrTell(stream, &position);
        if (st) return st;
        // Counted from the stream position, because the file manager's own position is at one of
        // the buffer's ends.
        target = int64_t(position) + offset;
    } else {
        int64_t start = 0;
        st = bufferStart(e, &start);
        if (st) return st;
        target = offset;
        if (origin == 2) {
            // The end is the larger of the file's size and the end of written
            // data in the buffer; a dirty buffer may lie anywhere in the file.
            uint32_t end = 0;
            st = fstrSize(stream, &end);
            if (st) return st;
            target += end;
        }
        int64_t bufferEnd = start + e.bytesValid;
        // Unlike the relative case, the place just behind the last byte is not taken here and
        // leads to a real seek.
        if (target >= start && target < bufferEnd) {
            uint16_t newPos = static_cast<uint16_t>(target - start);
            // Going backwards in a clean buffer suggests more steps back, so the next fill is
            // asked to start early. Offset 0 is left out, because nothing lies before it.
            if (newPos < e.posInBuffer && !dirty && target != 0) e.flags |= kFstrLookBack;
            e.posInBuffer = newPos;
            return 0;
        }
        if (!dirty && target < start && target != 0) e.flags |= kFstrLookBack;
    }
    // The file seek takes a signed 32-bit offset, so a larger target is refused before any data is
    // written out.
    if (origin == 1 && target > INT32_MAX) return fail(__LINE__, kFstrBadStream);
    if (dirty) {
        // The unsaved bytes belong at the present file position, so they must be out before it
        // moves.
        st = fstrWriteBuffer(stream, 0);
        if (st) return st;
    }
    FileStream& after = cur();
    if (origin == 1) {
        // The relative move has become an absolute one. Passing origin 1 on would count from the
        // file position instead of the stream position.
        st = ops().seek(&after.file, int32_t(target), 0);
    } else {
        st = ops().seek(&after.file, offset, origin);
    }
    // Emptied even when the seek failed, since the buffer rules depend on a known file position.
    emptyBuffer(after);
    return st;
}

int16_t fstrGetc(StreamHandle* stream) {
    if (fstrSelect(stream)) return -1;
    FileStream& e = cur();
    // The quick way for a byte already read. A dirty buffer must go through fstrRead, which writes
    // it out first. Bytes come back as 0 to 255, so -1 is free for the end of the file and for
    // errors.
    if (!(e.flags & kFstrDirty) && e.posInBuffer < e.bytesValid) return e.locked[e.posInBuffer++];
    uint8_t byte = 0;
    uint16_t got = 0;
    if (fstrRead(stream, &byte, 1, &got) || got != 1) return -1;
    return byte;
}

// Nothing is pushed back: the position moves one byte, and after an fstrGetc that byte is usually
// still in the buffer.
StatusCode fstrUngetc(StreamHandle* stream) { return fstrSeek(stream, -1, 1); }

StatusCode fstrPeekc(StreamHandle* stream, int16_t* value) {
    int16_t c = fstrGetc(stream);
    if (value) *value = c;
    // The position has not moved, so there is nothing to take back. The end of the file and a read
    // error look the same here: value -1 and status 0.
    if (c == -1) return 0;
    return fstrUngetc(stream);
}

StatusCode fstrTruncate(StreamHandle* stream) {
    StatusCode st = fstrSelect(stream);
    if (st) return st;
    if (!(cur().flags & kFstrDirty)) {
        uint32_t position = 0;
        st = fstrTell(stream, &position);
        if (st == 0) st = ops().seek(&cur().file, int32_t(position), 0);
    } else {
        // fstrWriteBuffer also seeks to the stream position, so both branches leave the file where
        // it is to be cut. Bytes behind that point are written first and then cut off.
        st = fstrWriteBuffer(stream, 0);
    }
    if (st) return st;
    // Bytes read from behind the cut would otherwise still be handed out by later reads.
    emptyBuffer(cur());
    return ops().truncate(&cur().file);
}

StatusCode fstrCopy(StreamHandle* source, StreamHandle* target, uint32_t count) {
    if (count == 0) return 0;
    // The data needs a block of its own, because the two streams take turns as the current one and
    // the other's buffer is unlocked meanwhile.
    void* block = memNewPtr(kCopyBlock);
    if (!block) return fail(__LINE__, memError());
    StatusCode st = 0;
    while (count != 0 && st == 0) {
        // A count of 2500 is copied as 1024, 1024 and 452 bytes.
        uint16_t chunk = static_cast<uint16_t>(std::min<uint32_t>(kCopyBlock, count));
        uint16_t got = 0;
        st = fstrRead(source, block, chunk, &got);
        if (st) break;
        uint16_t put = 0;
        if (got) st = fstrWrite(target, block, got, &put);
        if (st) break;
        // If the source ends early, what was there has already been written to the target, and the
        // call reports kFstrShortCopy.
        if (got < chunk || put < got) st = fail(__LINE__, kFstrShortCopy);
        count -= chunk;
    }
    memDisposePtr(block);
    return st;
}

// ---- Streams by number ----------------------------------------------------

StatusCode fstrNumRead(StreamHandle* stream, void* buffer, uint16_t count, uint16_t* countRead) {
    // Numbers 0 to 99 are table streams. Higher ones need an installed table with this function in
    // it, or the call fails with kFstrBadStream.
    if (*stream < kFstrFirstBodyPart) return fstrRead(stream, buffer, count, countRead);
    if (!gBodyParts || !gBodyParts->read) return fail(__LINE__, kFstrBadStream);
    return gBodyParts->read(stream, buffer, count, countRead);
}

StatusCode fstrNumWrite(StreamHandle* stream, const void* buffer, uint16_t count, uint16_t* countWritten) {
    if (*stream < kFstrFirstBodyPart) return fstrWrite(stream, buffer, count, countWritten);
    if (!gBodyParts || !gBodyParts->write) return fail(__LINE__, kFstrBadStream);
    return gBodyParts->write(stream, buffer, count, countWritten);
}

StatusCode fstrNumSeek(StreamHandle* stream, uint32_t offset, int16_t origin) {
    // Checked before the split, so the body part function gets an origin from 0 to 2 as well.
    if (origin < 0 || origin > 2) return fail(__LINE__, kFstrBadStream);
    // The offset is unsigned here but signed in fstrSeek, so 0xFFFFFFFF with origin 1 steps back
    // one byte.
    if (*stream < kFstrFirstBodyPart) return fstrSeek(stream, static_cast<int32_t>(offset), origin);
    if (!gBodyParts || !gBodyParts->seek) return fail(__LINE__, kFstrBadStream);
    return gBodyParts->seek(stream, offset, origin);
}

StatusCode fstrNumTell(StreamHandle* stream, uint32_t* position) {
    if (*stream < kFstrFirstBodyPart) return fstrTell(stream, position);
    if (!gBodyParts || !gBodyParts->tell) return fail(__LINE__, kFstrBadStream);
    return gBodyParts->tell(stream, position);
}

int16_t fstrNumGetc(StreamHandle* stream) {
    if (*stream < kFstrFirstBodyPart) return fstrGetc(stream);
    // There is no status to return, so a missing function looks like the end of the stream.
    if (!gBodyParts || !gBodyParts->getc) return -1;
    return gBodyParts->getc(stream);
}

StatusCode fstrNumUngetc(StreamHandle* stream) {
    if (*stream < kFstrFirstBodyPart) return fstrUngetc(stream);
    if (!gBodyParts || !gBodyParts->ungetc) return fail(__LINE__, kFstrBadStream);
    return gBodyParts->ungetc(stream);
}

StatusCode fstrNumSize(StreamHandle* stream, uint32_t* size) {
    // For a table stream the size includes bytes not yet written out; for a body part the
    // installed function decides.
    if (*stream < kFstrFirstBodyPart) return fstrSize(stream, size);
    if (!gBodyParts || !gBodyParts->size) return fail(__LINE__, kFstrBadStream);
    return gBodyParts->size(stream, size);
}
