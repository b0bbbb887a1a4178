// libFuzzer entry: arbitrary bytes as QVD text and as stored records of a
// book.  QVD files come from outside, and the public book lives in a shared
// directory where anyone may have written it, so neither may make a reader
// go wrong.  The text is cut into tokens to its end (each word also through
// the record-letter decoder) and skipped record by record; the bytes are
// unpacked as member, counts and header records and fed to every compare
// rule as key and record.  Last, the text is imported into a fresh pair
// of books, every pass and the clean-up run over it.
#include <cstdlib>
#include <cstring>
#include <map>

#include "dau.h"
#include "dir.h"
#include "dosfs.h"
#include "env.h"
#include "fil.h"
#include "intl.h"
#include "log.h"
#include "mem.h"
#include "tdb.h"
#include "util_fuzz.h"

namespace {

// The product paths of the books and of the import's temporary database.
bool productPaths(const char* type, int16_t id, std::vector<uint8_t>* out) {
    if (std::string(type, 4) != "CST#" || id != 1792) return false;
    const std::map<int, std::string> e = {{9, "\x04" "OMT%05u.TMP"},  {10, "\x01" "ADDRBOOK.TDB"},
                                          {11, "\x01" "ADDRNAME.TDB"}, {12, "\x04" "ADDRTEMP.TDB"},
                                          {20, "\x03" "PUBDIR.T??"},   {21, "\x03" "PUBDIR.N??"}};
    *out = {0, 24};
    for (int n = 1; n <= 24; ++n) {
        auto it = e.find(n);
        if (it != e.end()) out->insert(out->end(), it->second.begin(), it->second.end());
        out->push_back(0);
    }
    return true;
}

StatusCode anyName(const PStrByte*) { return 0; }
StatusCode noNetworkName(const PStrByte*, PStrByte*) { return 82; }

bool ready() {
    static const bool done = [] {
        if (memInit()) std::abort();
        logSetEnabled(false);
        fuzz::mapScratchDrive('T');
        if (filInit() || tdbInit()) std::abort();
        for (const char* d : {"USER", "SHARED", "WORK"}) std::filesystem::create_directories(fuzz::hostPath(d));
        static EnvSeams seams;
        seams.loadResource = productPaths;
        envSetSeams(&seams);
        if (envSetDirKind(kDirUser, "T:\\USER", nullptr) || envSetDirKind(kDirShared, "T:\\SHARED", nullptr) ||
            envSetDirKind(kDirWork, "T:\\WORK", nullptr))
            std::abort();
        static DirNameServices names;
        names.addrCheckName = anyName;
        names.addrLookupName = noNetworkName;
        dirSetNameServices(&names);
        static DauSeams dau;
        dau.write = [](const char*, size_t) {};
        dauSetSeams(&dau);
        return true;
    }();
    return done;
}

void import(const uint8_t* data, size_t size) {
    dirTerm();
    if (dirCreate(3, 2048) || dirInitForUpdate()) std::abort();
    fuzz::writeHost("IN.QVD", data, size);
    dauState() = DauOptions{};
    dauState().options = kDauPrivate | kDauQuiet;
    dauInit(2048);
    static const PStrByte kPath[] = "\x09T:\\IN.QVD";
    const StatusCode r = dauQvdImport(kPath);
    if (r != 0 && r != 28) std::abort();
    if (r == 0 && dirTerm()) std::abort();
    dirTerm();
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
    import(data, size);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ready();
    entry(data, size);
    fuzz::checkHandles(data, size, entry);
    return 0;
}
