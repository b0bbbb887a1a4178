// Enciphering and deciphering message files in place.

#include "cip.h"

#include <cstdio>
#include <cstring>

#include "log.h"

namespace {
// Rewrites a message file under a user-given key, through a temporary file that takes the
// original's place at the end. cipEncryptFile and cipDecryptFile share one path: begin maps the
// key and opens both files, the header and key-check block are written or verified, cipCopyBlocks
// runs the data through the cipher routine, and finish closes both files before swapIn exchanges
// them. Once begin has been called, each exit goes through finish, which deletes the temporary
// file on failure. Keys travel as length-prefixed bytes, so a 256-byte buffer holds the longest
// one.
const char kSrc[] = "\\dev\\cip\\src\\cip.cpp";

// The counter is an int because a uint8_t could never exceed n = 255 and the loop would not end.
// Each byte is read before it is written, so src and dst may be the same buffer.
void asciiUpper(const uint8_t* src, uint8_t* dst) {
    uint8_t n = src[0];
    dst[0] = n;
    for (int i = 1; i <= n; ++i) {
        uint8_t c = src[i];
        dst[i] = (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c;
    }
}

CipCaseMapFn g_caseMap = nullptr;
CipRenameFn g_rename = nullptr;

StatusCode renameFile(const char* from, const char* to) { return (g_rename ? g_rename : filRename)(from, to); }

struct CipherType {
    CipRoutine encipher;
    CipRoutine decipher;
};
// Indexed by cipher type; only type 1 exists.
const CipherType kTypes[] = {{nullptr, nullptr}, {cipEncipherType1, cipDecipherType1}};

const CipherType* typeOf(uint16_t type) {
    // Entry 0 holds null routines, so it is refused like an index past the table; with two
    // entries, type 2 is the first one too high.
    if (type == 0 || type >= sizeof kTypes / sizeof kTypes[0]) return nullptr;
    return &kTypes[type];
}

// Key material and plain bytes on the stack are wiped however we leave.
template <size_t N>
struct Secret {
    uint8_t bytes[N] = {};
    ~Secret() { cipWipe(bytes, N); }
};

// Fills the block as far as the file goes: a short read before the end
// must not shift the 512-byte block boundaries.
StatusCode readBlock(FileNumber* source, uint8_t* block, uint16_t size, uint16_t* got) {
    *got = 0;
    // When a 512-byte request is answered with 300 bytes, the next read asks for 212 at offset
    // 300. Zero bytes without an error means the end, so on success *got below size tells the
    // caller that the file is exhausted.
    while (*got < size) {
        uint16_t n = 0;
        StatusCode st = filRead(source, block + *got, static_cast<uint16_t>(size - *got), &n);
        if (st) return st;
        if (n == 0) break;
        *got = static_cast<uint16_t>(*got + n);
    }
    return 0;
}

// Puts the complete temporary file under path.  The original is moved aside
// first and removed last, so one complete copy of the message is under the
// path or under the aside name at every moment; it is put back when the new
// file cannot be renamed in.  A plain original is wiped, not just deleted.
StatusCode swapIn(const char* dir, const char* temp, const char* path, bool wipe) {
    char aside[kFilPathMax];
    FileNumber a = 0;
    // Creating the file reserves a name in the same directory. Only the name is needed, so the
    // file is closed at once and filReplace then puts the original over it.
    StatusCode st = filCreateUnique(dir, 0, sizeof aside, aside, &a);
    if (st) return st;
    filClose(&a);
    st = filReplace(path, aside);
    if (st) {
        filDelete(aside);
        return st;
    }
    st = renameFile(temp, path);
    if (st) {
        if (renameFile(aside, path) != 0)
            logInternalErrorAt(kSrc, __LINE__)(st, "message kept as '%s'", aside);
        return st;
    }
    // The new file is in place, so the run has succeeded.  An old copy that
    // cannot be overwritten is still removed rather than left under a name.
    st = wipe ? filWipe(aside) : filDelete(aside);
    if (st && wipe) {
        logInternalErrorAt(kSrc, __LINE__)(st, "old copy not overwritten");
        st = filDelete(aside);
    }
    if (st) logInternalErrorAt(kSrc, __LINE__)(st, "old copy left as '%s'", aside);
    return 0;
}

struct Rewrite {
    char dir[kFilPathMax] = {};
    char temp[kFilPathMax] = {};
    FileNumber source = kFilNoFile;
    FileNumber target = kFilNoFile;
    bool sourceOpen = false, targetOpen = false;

    ~Rewrite() { closeAll(); }
    // Returns the first error, the target's before the source's, and clears both flags, so the
    // destructor's call after finish closes nothing twice.
    StatusCode closeAll() {
        StatusCode st = 0;
        if (targetOpen) st = filClose(&target);
        if (sourceOpen) {
            StatusCode c = filClose(&source);
            if (!st) st = c;
        }
        targetOpen = sourceOpen = false;
        return st;
    }
};

// Working key, directory, source and temporary file, as both directions need them.
StatusCode begin(const uint8_t* key, const char* path, bool stored, uint8_t* working, Rewrite* r) {
    (g_caseMap ? g_caseMap : asciiUpper)(key, working);
    char name[kFilPathMax];
    // The size passed is one less than the buffer, which leaves room for the backslash that may be
    // appended below.
    if (!path || filSplitPath(path, r->dir, sizeof r->dir - 1, name, sizeof name))
        return logErrorAt(kSrc, __LINE__)(kCipBadPath, nullptr);
    size_t n = std::strlen(r->dir);
    if (n == 0 || r->dir[n - 1] != '\\') {
        r->dir[n] = '\\';
        r->dir[n + 1] = 0;
    }
    StatusCode st = filOpen(path, stored ? "r+e" : "r", nullptr, &r->source);
    if (st) return st;
    r->sourceOpen = true;
    st = filCreateUnique(r->dir, 0, sizeof r->temp, r->temp, &r->target);
    if (st) return st;
    r->targetOpen = true;
    if (stored) {
        // Created owner-only; the reopening keeps that.
        filClose(&r->target);
        // Cleared before the reopening, so that a failing filOpen does not lead closeAll to close
        // the number again.
        r->targetOpen = false;
        st = filOpen(r->temp, "w+e", nullptr, &r->target);
        if (st) return st;
        r->targetOpen = true;
    }
    return 0;
}

StatusCode finish(StatusCode st, Rewrite* r, const char* path, bool wipe) {
    // Closing comes first because its error counts as a failure of the run: a target that did not
    // close properly must not replace the original.
    StatusCode c = r->closeAll();
    if (!st) st = c;
    if (st) {
        if (r->temp[0]) filDelete(r->temp);
        return st;
    }
    st = swapIn(r->dir, r->temp, path, wipe);
    if (st && filExists(r->temp)) filDelete(r->temp);
    return st;
}
}  // namespace

void cipSetCaseMap(CipCaseMapFn fn) { g_caseMap = fn; }
void cipSetRename(CipRenameFn fn) { g_rename = fn; }

void cipWipe(void* buffer, size_t size) {
    volatile uint8_t* p = static_cast<volatile uint8_t*>(buffer);
    for (size_t i = 0; i < size; ++i) p[i] = 0;
}

// The key position k restarts at 0 with each call, so both directions must cut the data into the
// same pieces. Arithmetic wraps mod 256: 200 + 'K' (75) gives 19, and 19 - 75 gives 200 again. A
// null or empty key leaves the buffer unchanged.
void cipAddKeyBytes(bool add, const uint8_t* key, uint8_t* buffer, uint16_t count) {
    uint8_t n = key ? key[0] : 0;
    if (n == 0) return;
    for (uint16_t i = 0, k = 0; i < count; ++i) {
        uint8_t c = key[1 + k];
        buffer[i] = static_cast<uint8_t>(add ? buffer[i] + c : buffer[i] - c);
        if (++k == n) k = 0;
    }
}

void cipEncipherType1(const uint8_t* key, uint8_t* buffer, uint16_t count) { cipAddKeyBytes(true, key, buffer, count); }
void cipDecipherType1(const uint8_t* key, uint8_t* buffer, uint16_t count) { cipAddKeyBytes(false, key, buffer, count); }

size_t cipFormatHeader(uint8_t* buffer, uint16_t type, uint16_t version, bool trailer, uint8_t** end) {
    char text[32];
    int n = std::snprintf(text, sizeof text, "ENCRYPTED: %.4XH, %.4XH", static_cast<unsigned>(type),
                          static_cast<unsigned>(version));
    std::memcpy(buffer, text, static_cast<size_t>(n));
    buffer[n] = trailer ? '.' : '\r';
    buffer[n + 1] = trailer ? 26 : '\n';
    size_t len = static_cast<size_t>(n) + 2;
    if (end) *end = buffer + len;
    return len;
}

StatusCode cipParseHeader(const uint8_t* header, uint16_t* type, uint16_t* version, size_t* dataStart) {
    char text[kCipHeaderBytes + 1];
    std::memcpy(text, header, kCipHeaderBytes);
    text[kCipHeaderBytes] = 0;
    unsigned t = 0, v = 0;
    if (std::sscanf(text, "ENCRYPTED: %4xH, %4xH", &t, &v) < 2) return logErrorAt(kSrc, __LINE__)(kCipBadHeader, nullptr);
    if (t != kCipType1 || v != kCipVersion) return logErrorAt(kSrc, __LINE__)(kCipWrongKey, nullptr);
    if (type) *type = static_cast<uint16_t>(t);
    if (version) *version = static_cast<uint16_t>(v);
    if (dataStart) *dataStart = kCipHeaderBytes;
    return 0;
}

// The sum covers the characters but is added to the length byte as well. For KEY it is 75 + 69 +
// 89 = 233, so the block 3, 75, 69, 89 becomes 236, 52, 46, 66.
size_t cipAddKeySum(const uint8_t* workingKey, uint8_t* block) {
    uint8_t n = workingKey[0], sum = 0;
    for (int i = 1; i <= n; ++i) sum = static_cast<uint8_t>(sum + workingKey[i]);
    for (int i = 0; i <= n; ++i) block[i] = static_cast<uint8_t>(block[i] + sum);
    return static_cast<size_t>(n) + 1;
}

size_t cipRemoveKeySum(const uint8_t* workingKey, uint8_t* block) {
    uint8_t n = workingKey[0], sum = 0;
    for (int i = 1; i <= n; ++i) sum = static_cast<uint8_t>(sum + workingKey[i]);
    for (int i = 0; i <= n; ++i) block[i] = static_cast<uint8_t>(block[i] - sum);
    return static_cast<size_t>(n) + 1;
}

StatusCode cipWriteKeyBlock(uint8_t* out, const uint8_t* workingKey, CipRoutine encipher, uint8_t** end) {
    size_t n = static_cast<size_t>(workingKey[0]) + 1;
    std::memcpy(out, workingKey, n);
    cipAddKeySum(workingKey, out);
    encipher(workingKey, out, static_cast<uint16_t>(n));
    if (end) *end = out + n;
    return 0;
}

// Undoes cipWriteKeyBlock in reverse order inside block, then compares the length byte and the
// characters. After a match block holds the working key in plain form, so the caller has to wipe
// it.
StatusCode cipCheckKeyBlock(uint8_t* block, const uint8_t* workingKey, CipRoutine decipher, uint8_t** end) {
    size_t n = static_cast<size_t>(workingKey[0]) + 1;
    decipher(workingKey, block, static_cast<uint16_t>(n));
    cipRemoveKeySum(workingKey, block);
    if (end) *end = block + n;
    if (std::memcmp(block, workingKey, n) != 0) return logErrorAt(kSrc, __LINE__)(kCipWrongKey, nullptr);
    return 0;
}

StatusCode cipCopyBlocks(const uint8_t* workingKey, CipRoutine routine, FileNumber* source, FileNumber* target) {
    Secret<kCipBlockBytes> block;
    for (;;) {
        uint16_t got = 0;
        StatusCode st = readBlock(source, block.bytes, kCipBlockBytes, &got);
        if (st) return st;
        if (got == 0) return 0;
        // The key restarts here for each block: with a 10-character key, byte 512 of the data
        // takes character 0, not character 2.
        routine(workingKey, block.bytes, got);
        st = filWriteExact(target, block.bytes, got);
        if (st) return st;
    }
}

StatusCode cipEncryptFile(uint16_t type, const uint8_t* key, const char* path, bool stored) {
    const CipherType* t = typeOf(type);
    // An empty key is refused because cipAddKeyBytes would then leave the data as it is.
    if (!t || !key || key[0] == 0) return logErrorAt(kSrc, __LINE__)(kCipBadArgument, nullptr);
    Secret<256> working;
    Secret<256> keyBlock;
    Rewrite r;
    StatusCode st = begin(key, path, stored, working.bytes, &r);
    if (st) return finish(st, &r, path, false);
    uint8_t header[kCipHeaderBytes + 1];
    size_t hl = cipFormatHeader(header, type, kCipVersion, true, nullptr);
    st = filWriteExact(&r.target, header, static_cast<uint16_t>(hl));
    uint8_t* end = nullptr;
    if (!st) cipWriteKeyBlock(keyBlock.bytes, working.bytes, t->encipher, &end);
    if (!st) st = filWriteExact(&r.target, keyBlock.bytes, static_cast<uint16_t>(end - keyBlock.bytes));
    if (!st) st = cipCopyBlocks(working.bytes, t->encipher, &r.source, &r.target);
    // The old copy is plain text here and gets overwritten; in cipDecryptFile it is enciphered,
    // and deletion is enough.
    return finish(st, &r, path, true);
}

StatusCode cipDecryptFile(const uint8_t* key, const char* path, uint16_t* type, bool stored) {
    if (!key || key[0] == 0) return logErrorAt(kSrc, __LINE__)(kCipBadArgument, nullptr);
    Secret<256> working;
    Secret<256> keyBlock;
    Rewrite r;
    StatusCode st = begin(key, path, stored, working.bytes, &r);
    if (st) return finish(st, &r, path, false);
    uint8_t header[kCipHeaderBytes];
    uint16_t got = 0;
    st = readBlock(&r.source, header, sizeof header, &got);
    if (!st && got < sizeof header) st = logErrorAt(kSrc, __LINE__)(kCipBadHeader, nullptr);
    uint16_t found = 0;
    if (!st) st = cipParseHeader(header, &found, nullptr, nullptr);
    const CipherType* t = st ? nullptr : typeOf(found);
    if (!st && !t) st = logErrorAt(kSrc, __LINE__)(kCipWrongKey, nullptr);
    // Sixteen bits, because a 255-character key gives 256.
    uint16_t n = static_cast<uint16_t>(working.bytes[0] + 1);
    if (!st) st = readBlock(&r.source, keyBlock.bytes, n, &got);
    // A key longer than the right one can run past the end of a short file, hence the wrong-key
    // status and not the bad-header one.
    if (!st && got < n) st = logErrorAt(kSrc, __LINE__)(kCipWrongKey, nullptr);
    if (!st) st = cipCheckKeyBlock(keyBlock.bytes, working.bytes, t->decipher, nullptr);
    // Reached only with a matching key block; the source now stands just behind it, where the
    // 512-byte blocks begin.
    if (!st) st = cipCopyBlocks(working.bytes, t->decipher, &r.source, &r.target);
    if (!st && type) *type = found;
    return finish(st, &r, path, false);
}
