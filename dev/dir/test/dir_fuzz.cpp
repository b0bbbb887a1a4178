// libFuzzer entry: arbitrary bytes as QVD text and as stored records of a
// book.  QVD files come from outside, and the public book lives in a shared
// directory where anyone may have written it, so neither may make a reader
// go wrong.  The text is cut into tokens to its end (each word also through
// the record-letter decoder) and skipped record by record; the bytes are
// unpacked as member, counts and header records and fed to every compare
// rule as key and record.
#include <cstdlib>
#include <cstring>

#include "dir.h"
#include "log.h"
#include "mem.h"
#include "util_fuzz.h"

namespace {

bool ready() {
    static const bool done = [] {
        if (memInit()) std::abort();
        logSetEnabled(false);
        return true;
    }();
    return done;
}

void tokens(const uint8_t* data, size_t size) {
    DauQvdInput in;
    in.bytes = data;
    in.size = size;
    PStrByte token[256];
    uint8_t kind = 0;
    for (size_t guard = 0; guard <= size + 1; ++guard) {
        const size_t before = in.pos;
        StatusCode r = dauQvdToken(&in, token, &kind);
        if (r) {
            if (r != kDirEndOfFile || kind != kQvdTokenEndFile) std::abort();
            return;
        }
        if (kind != kQvdTokenWord && kind != kQvdTokenSeparator && kind != kQvdTokenEndRecord &&
            kind != kQvdTokenOpenQuote)
            std::abort();
        if (kind == kQvdTokenWord) dauRecordKind(token);
        if (in.pos <= before && kind != kQvdTokenEndRecord) std::abort();  // every token reads on
    }
    std::abort();  // more tokens than bytes
}

void skips(const uint8_t* data, size_t size) {
    DauQvdInput in;
    in.bytes = data;
    in.size = size;
    for (size_t guard = 0; guard <= size + 1; ++guard)
        if (dauQvdSkipRecord(&in) != 0) return;
    std::abort();
}

void records(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    for (bool withAddress : {false, true}) {
        DirectoryEntry e;
        XferCursor c = xferCursor(copy.data(), copy.size());
        if (dirUnpackEntry(withAddress, &c, &e) == 0) {
            if (e.name[0] > kDirNameMax || c.pos > copy.size()) std::abort();
            uint8_t out[kDirRecordMax];
            uint16_t len = 0;
            if (dirPackEntry(withAddress, &len, &e, out) != 0 || len > kDirRecordMax) std::abort();
        }
    }
    DirCounts counts;
    XferCursor c = xferCursor(copy.data(), copy.size());
    dirPackCounts(&c, &counts, kXferRead);
    BookHeader header;
    c = xferCursor(copy.data(), copy.size());
    dirPackBookHeader(&c, &header, kXferRead);

    const size_t half = size / 2;
    const uint16_t kl = static_cast<uint16_t>(half > kDirRecordMax ? kDirRecordMax : half);
    const uint16_t rl = static_cast<uint16_t>(size - half > kDirRecordMax ? kDirRecordMax : size - half);
    const uint8_t* key = copy.data();
    const uint8_t* rec = copy.data() + half;
    for (TdbCompare rule : {dirCompareNameKey, dirCompareMemberKey, dirCompareMemberAddress, dirCompareIdKey,
                            dirCompareKindKey})
        rule(kl, key, rl, rec);
    DirectoryEntry probe;
    const size_t n = size < kDirNameMax ? size : kDirNameMax;
    probe.name[0] = static_cast<PStrByte>(n);
    std::memcpy(probe.name + 1, data, n);
    dirSearchMemberName(sizeof probe, &probe, rl, rec);
    dirSearchMemberAddress(sizeof probe, &probe, rl, rec);
}

int entry(const uint8_t* data, size_t size) {
    tokens(data, size);
    skips(data, size);
    records(data, size);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ready();
    entry(data, size);
    fuzz::checkHandles(data, size, entry);
    return 0;
}
