// The file table, the module's globals and the error classes.

#include <cctype>
#include <cstring>

#include "filint.h"

namespace filint {

// Holds the state that the file calls share: one Globals, built on first use, with the slot table,
// settings and hooks. A file number is the 16-bit complement of its slot index, and a non-empty
// path marks a slot as used. filNumberToEntry turns a number into a slot and notes bad ones, while
// slotOf does it silently. The cipher at the end changes a buffer in place for filRead and
// filWrite.
Globals& g() {
    static Globals globals;
    return globals;
}

StatusCode classOf(uint16_t e) {
    switch (e) {
    case 2: case 3: case 15: case 18: return kFilMissing;
    case 5: case 16: case 32: case 33: return kFilRefused;
    case 4: return kFilTooManyOpen;
    case 1: case 12: case 13: return kFilBadArgument;
    default: return kFilIoError;  // bad handle, no memory, anything else
    }
}

FileTableEntry* slotOf(FileNumber number) {
    if (number <= 0xFFE8) return nullptr;
    // The complement is a wider int, so the cast cuts it back: 0xFFFF gives slot 0 and 0xFFE9, the
    // lowest accepted number, slot 22.
    FileTableEntry* e = &g().table[static_cast<uint16_t>(~number)];
    return e->path[0] ? e : nullptr;
}

int lowestFreeSlot() {
    for (int i = 0; i < kFilSlots; ++i)
        if (!g().table[i].path[0]) return i;
    return -1;
}

void freeSlot(FileTableEntry* e) { *e = FileTableEntry{}; }

void fillSlot(FileTableEntry* e, const char* path, uint16_t handle, uint16_t code, uint32_t position, uint8_t flags) {
    *e = FileTableEntry{};
    copyText(e->path, sizeof e->path, path);
    if (!e->path[0]) e->path[0] = '?';  // an empty path would mark the slot free
    e->handle = handle;
    e->openMode = code;
    e->position = position;
    e->flags = flags;
}

// One static buffer for all callers, so its contents last only until the next use.
uint8_t* copyBuffer() {
    static uint8_t buffer[kFilCopyBufferBytes];
    return buffer;
}

void upperCase(char* text) {
    for (; *text; ++text)
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

// Returns false when the text was cut; the result is terminated unless size is 0. Six letters into
// 4 bytes leave the first three.
bool copyText(char* out, size_t size, const char* text) {
    if (size == 0) return false;
    size_t n = std::strlen(text);
    if (n >= size) {
        std::memcpy(out, text, size - 1);
        out[size - 1] = 0;
        return false;
    }
    std::memcpy(out, text, n + 1);
    return true;
}

}  // namespace filint

using namespace filint;

namespace {
const char kSrcDos[] = "\\dev\\fil\\src\\fildos.cpp";
}

// The record owns its search state; the cast gives delete the real type, and deleting null does
// nothing.
FileFindRecord::~FileFindRecord() { delete static_cast<dos::FindState*>(search); }

FileTableEntry* filNumberToEntry(FileNumber* number) {
    // A null pointer counts as number 0 and so is reported as invalid.
    FileNumber n = number ? *number : 0;
    if (n <= 0xFFE8) {
        note(kSrcDos, __LINE__, "Mapping file number to record", "File number %4Xh is invalid", n);
        return nullptr;
    }
    FileTableEntry* e = slotOf(n);
    if (!e) note(kSrcDos, __LINE__, "Mapping file number to record", "File number %4Xh is not open", n);
    return e;
}

int filNumberToHandle(FileNumber* number) {
    FileNumber n = number ? *number : 0;
    if (n <= 0xFFE8) {
        note(kSrcDos, __LINE__, "Mapping file number to handle", "File number %4Xh is invalid", n);
        return -1;
    }
    FileTableEntry* e = slotOf(n);
    if (!e) {
        note(kSrcDos, __LINE__, "Mapping file number to handle", "File number %4Xh is not open", n);
        return -1;
    }
    return e->handle;
}

int filOpenCount() {
    int n = 0;
    for (const FileTableEntry& e : g().table)
        if (e.path[0]) ++n;
    return n;
}

StatusCode filSetSlotFlags(FileNumber* number, uint8_t set, uint8_t clear) {
    FileTableEntry* e = filNumberToEntry(number);
    if (!e) return recorded(kSrcDos, __LINE__, kFilBadNumber, nullptr);
    // Clears before it sets, so a bit named in both ends up set.
    e->flags = static_cast<uint8_t>((e->flags & ~clear) | set);
    return 0;
}

bool filIsRemoteFile(FileNumber* number) {
    // Uses slotOf, so a closed number yields false without a report.
    FileTableEntry* e = slotOf(number ? *number : 0);
    return e && filIsRemote(e->path);
}

uint16_t filDosVersion() { return g().dosVersion; }
uint16_t filLockMode() { return g().lockMode; }
void filSetWriteCommitMode(uint16_t mode) { g().writeCommitMode = mode; }
uint16_t filWriteCommitMode() { return g().writeCommitMode; }
void filSetSecurityKey(uint32_t key) { g().securityKey = key; }
uint32_t filSecurityKey() { return g().securityKey; }
void filSetSemRemoveHook(FilSemRemoveHook hook) { g().semRemove = hook; }
void filSetUseDosUniqueHook(FilUseDosUniqueHook hook) { g().useDosUnique = hook; }

// ---- the stored-file cipher ------------------------------------------------------
// The key is two 16-bit halves; a turn exchanges them and then the two bytes of
// the new low half, so four turns restore it.  Each byte is mixed with the low
// byte of the low half and with its position counter, then rotated by the counter.
void filCipher(int direction, uint32_t key, uint8_t counter, void* buffer, uint16_t count) {
    uint16_t lo = static_cast<uint16_t>(key & 0xFFFF);
    uint16_t hi = static_cast<uint16_t>(key >> 16);
    auto turn = [&]() {
        uint16_t t = lo;
        lo = hi;
        hi = t;
        lo = static_cast<uint16_t>((lo << 8) | (lo >> 8));
    };
    // Brings the key to the phase for this position; four turns cancel out, so the counter modulo
    // 4 is enough. Key 0x12345678 yields the bytes 78, 12, 56, 34 (hex) in turn and then repeats.
    for (int i = 0; i < (counter & 3); ++i) turn();
    auto* p = static_cast<uint8_t*>(buffer);
    uint8_t c = counter;
    for (uint16_t i = 0; i < count; ++i) {
        uint8_t k = static_cast<uint8_t>(lo & 0xFF);
        unsigned r = c & 7u;
        uint8_t b = p[i];
        if (direction) {
            // Enciphering mixes and then rotates right; the other branch undoes the two steps in
            // reverse order.
            b = static_cast<uint8_t>(b ^ k ^ c);
            b = static_cast<uint8_t>(r ? ((b >> r) | (b << (8 - r))) : b);
        } else {
            b = static_cast<uint8_t>(r ? ((b << r) | (b >> (8 - r))) : b);
            b = static_cast<uint8_t>(b ^ c ^ k);
        }
        p[i] = b;
        turn();
        // Wrapping from 255 to 0 stays in step with key and rotation, because 256 is a multiple of
        // both 4 and 8.
        c = static_cast<uint8_t>(c + 1);
    }
}
