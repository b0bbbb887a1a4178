// The rule database: files, selection, record codecs, sets, rules and items.
#include <cstring>
#include <string>
#include <vector>

#include "env.h"
#include "fil.h"
#include "filver.h"
#include "intl.h"
#include "log.h"
#include "rsc.h"
#include "rdbint.h"

namespace {

const char kSrc[] = "\\dev\\rdb\\src\\rdbfile.cpp";

constexpr ProductFileId kPrivateFile = 4;
constexpr ProductFileId kPublicSet = 22;
constexpr int16_t kStandardNames = 2568;
constexpr uint8_t kPrivateMode = kTdbModeReadWrite | kTdbModeEnciphered;  // 7

StatusCode fail(int line, StatusCode st) { return logErrorAt(kSrc, line)(st, nullptr); }

// Holds the seams as they were given, with null for a default. Callers go through rdbSeams, which
// fills the gaps.
RdbSeams gSeams;

void defaultPrivate(char* out, size_t size) { envProductPath(kPrivateFile, out, size); }
void defaultPublic(char* out, size_t size) { envProductPath(kPublicSet, out, size); }
// Standard names: string n of "STR#" 2568 of the product resource file; the
// same built-in names when the resource file is not open.
void defaultName(int n, PStrByte* out) {
    std::vector<uint8_t> list;
    if (rscCopyResource("STR#", kStandardNames, &list) == 0 && list.size() >= 2) {
        // The count is big-endian and the strings follow as length byte plus text. In 00 02 03 'a'
        // 'b' 'c' 01 'x', string 1 starts at offset 2 and string 2 at 2 + 1 + 3 = 6.
        size_t count = static_cast<size_t>((list[0] << 8) | list[1]), at = 2;
        for (size_t i = 1; i <= count && at < list.size(); ++i) {
            size_t len = list[at];
            // A string that would run past the end stops the search, and the built-in name is
            // used.
            if (at + 1 + len > list.size()) break;
            // An empty string in the list also falls through to the built-in name.
            if (static_cast<int>(i) == n && len) {
                out[0] = static_cast<uint8_t>(len);
                std::memcpy(out + 1, list.data() + at + 1, len);
                return;
            }
            at += 1 + len;
        }
    }
    const char* s = n == 1 ? "Standard rules" : n == 2 ? "My rules" : n == 5 ? "Defaults" : n == 9 ? "Infotypes" : "";
    out[0] = static_cast<uint8_t>(std::strlen(s));
    std::memcpy(out + 1, s, out[0]);
}
int defaultCompare(const PStrByte* a, const PStrByte* b) { return intlCompareP(a, b); }

void toPStr(const char* s, PStrByte* out) {
    size_t n = std::strlen(s);
    // A longer path is cut, since the length must fit in one byte.
    if (n > kPStrMax) n = kPStrMax;
    out[0] = static_cast<uint8_t>(n);
    std::memcpy(out + 1, s, n);
}

// The generation number: the last two characters of the path.
uint16_t generationOf(const char* path) {
    size_t n = std::strlen(path);
    if (n < 2) return 0;
    char a = path[n - 2], b = path[n - 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return 0;
    return static_cast<uint16_t>((a - '0') * 10 + (b - '0'));
}

// Turns the version search's statuses into those of this database. Missing cousins count as
// success and only raise the flag, which is otherwise left alone, so the caller must clear it
// first.
StatusCode mapSetStatus(StatusCode st, bool admin, bool* cousinsMissing) {
    switch (st) {
        case 0: return 0;
        case kFilVerCousinsMissing: *cousinsMissing = true; return 0;
        case kFilVerBusy: return kRdbPublicBusy;
        case kFilVerNone: return kRdbPublicMissing;
        case kFilVerHoles: return kRdbPublicHoles;
        case kFilVerTooMany: return kRdbPublicTooMany;
        case 1169: return admin ? kRdbNoAccessAdmin : kRdbNoAccess;
        default: return st;
    }
}

// Works on a half-opened database too: each handle is closed only if set, the table before its
// file. A failure does not stop the rest, and only the first error is kept in *first.
void closeDb(RdbDb* d, StatusCode* first) {
    StatusCode st = 0;
    if (d->root) st = tdbCloseTable(d->file, d->root);
    if (st && !*first) *first = st;
    if (d->file) st = tdbCloseFile(d->file);
    if (st && !*first) *first = st;
    d->root = nullptr;
    d->file = nullptr;
    d->rootNumber = 0;
    d->index.clear();
    d->indexValid = false;
}

// Opens the public file of the generation found by the version search. After a failed table open
// the file stays open in the state; rdbOpen then closes both databases.
StatusCode openPublic() {
    RdbState& s = rdbState();
    char path[kFilPathMax] = {};
    rdbSeams().publicSetPath(path, sizeof path);
    bool cousins = false;
    StatusCode st = mapSetStatus(filComputeVersions(path, "fa", s.admin), s.admin, &cousins);
    if (st) return st;
    s.generation = generationOf(path);
    PStrByte p[256];
    toPStr(path, p);
    RdbDb& d = s.db[kRdbPublic];
    // Only an admin opens the public file for writing; others get it read-only.
    st = tdbOpenFile(&d.file, &d.rootNumber, p, s.admin ? kTdbModeReadWrite : kTdbModeRead, 0, 0, kTdbFileMarkInUse);
    if (st == kTdbNotFound) st = kRdbPublicMissing;
    if (st == 1169) st = s.admin ? kRdbNoAccessAdmin : kRdbNoAccess;
    if (st) {
        d.file = nullptr;
        return st;
    }
    st = tdbOpenTable(d.file, d.rootNumber, &d.root, kTdbTableDuplicates);
    if (st) return st;
    return cousins ? kRdbPublicCousins : 0;
}

}  // namespace

RdbState& rdbState() {
    static RdbState s;
    return s;
}

// Refills one static on each call, so a change made by rdbSetSeams counts from the next call on.
// The pointers in the result are never null.
RdbSeams& rdbSeams() {
    static RdbSeams r;
    r.privatePath = gSeams.privatePath ? gSeams.privatePath : defaultPrivate;
    r.publicSetPath = gSeams.publicSetPath ? gSeams.publicSetPath : defaultPublic;
    r.standardName = gSeams.standardName ? gSeams.standardName : defaultName;
    r.compareNames = gSeams.compareNames ? gSeams.compareNames : defaultCompare;
    return r;
}

void rdbSetSeams(const RdbSeams* seams) { gSeams = seams ? *seams : RdbSeams{}; }

StatusCode rdbMapError(StatusCode code) {
    // 1250 becomes 1260 while the public database is current, otherwise 1264. The results lie
    // outside the tested range, so mapping a status twice changes nothing.
    if (code >= 1250 && code <= 1253) return static_cast<StatusCode>(code + (rdbCurrent() == kRdbPublic ? 10 : 14));
    return code;
}

StatusCode rdbCreate() {
    char path[kFilPathMax] = {};
    rdbSeams().privatePath(path, sizeof path);
    // Made whole under a work name beside it, then renamed: a run stopped
    // half way leaves no half-made database that every later run refuses.
    std::string work = path;
    const size_t slash = work.find_last_of("\\/:");
    const size_t dot = work.rfind('.');
    // A dot counts only in the last part of the path and with a character after it. "X\\RULES.DAT"
    // becomes "X\\RULES.DA$", while "X.Y\\RULES" becomes "X.Y\\RULES.$$$".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && dot + 1 < work.size())
        work.back() = '$';
    else
        work += ".$$$";
    PStrByte p[256];
    toPStr(work.c_str(), p);
    TdbFile f = nullptr;
    uint32_t root = 0;
    StatusCode st = tdbCreateFile(&f, &root, p, kPrivateMode, 0, kRdbBlockSize, 0, 0);
    if (st) return rdbMapError(st);
    // The file is closed before the rename, so the real name only goes to a finished database. On
    // failure the work file is removed.
    if ((st = tdbCloseFile(f))) {
        filDelete(work.c_str());
        return rdbMapError(st);
    }
    if ((st = filRename(work.c_str(), path))) {
        filDelete(work.c_str());
        return rdbMapError(st);
    }
    return 0;
}

StatusCode rdbCreatePublic() {
    RdbState& s = rdbState();
    // An open public database would lose its handles if the new ones were stored over them.
    if (s.db[kRdbPublic].file) return fail(__LINE__, kRdbBadArgument);
    char path[kFilPathMax] = {};
    rdbSeams().publicSetPath(path, sizeof path);
    StatusCode st = filComputeVersions(path, "fa", true);
    // No generation yet: the path names generation 00, the first one.
    if (st && st != kFilVerCousinsMissing && st != kFilVerNone) {
        bool c = false;
        return mapSetStatus(st, true, &c);
    }
    s.generation = generationOf(path);
    PStrByte p[256];
    toPStr(path, p);
    RdbDb& d = s.db[kRdbPublic];
    st = tdbCreateFile(&d.file, &d.rootNumber, p, kTdbModeReadWrite, 0, kRdbBlockSize, 0, kTdbFileMarkInUse);
    if (st) {
        d.file = nullptr;
        return rdbMapError(st);
    }
    st = tdbOpenTable(d.file, d.rootNumber, &d.root, kTdbTableDuplicates);
    // The cousins: the same name with the extension's first letter replaced.
    char* dot = std::strrchr(path, '.');
    // For an extension "R01" the cousins are "F01" and "A01"; a lower-case first letter gives
    // lower-case ones. The loop ends at the first error, or at once if the table could not be
    // opened.
    for (char letter : {'F', 'A'}) {
        if (st || !dot || !dot[1]) break;
        std::string cousin = path;
        size_t at = static_cast<size_t>(dot - path) + 1;
        bool lower = cousin[at] >= 'a' && cousin[at] <= 'z';
        cousin[at] = lower ? static_cast<char>(letter - 'A' + 'a') : letter;
        FileNumber n = 0;
        st = filOpen(cousin.c_str(), "c", "", &n);
        if (st == 0) st = filClose(&n);
    }
    // The status that caused the failure is returned; an error from closing is dropped.
    if (st) {
        StatusCode ignored = 0;
        closeDb(&d, &ignored);
    }
    return st;
}

StatusCode rdbOpenAdmin() {
    // Must be set before rdbOpen, because the public file's mode and the error codes depend on it.
    // rdbClose clears it.
    rdbState().admin = true;
    return rdbOpen();
}

// Opens whichever of the two files is not yet open and makes the private one current. If either
// fails, both are closed and nothing is selected, even if one was open before the call.
StatusCode rdbOpen() {
    RdbState& s = rdbState();
    char path[kFilPathMax] = {};
    rdbSeams().privatePath(path, sizeof path);
    PStrByte p[256];
    toPStr(path, p);
    RdbDb& d = s.db[kRdbPrivate];
    StatusCode st = 0, result = 0;
    if (!d.file) {
        st = tdbOpenFile(&d.file, &d.rootNumber, p, kPrivateMode, 0, 0, kTdbFileMarkInUse);
        if (st == kTdbNotFound) st = kRdbPrivateMissing;
        if (st) d.file = nullptr;
        if (st == 0) st = tdbOpenTable(d.file, d.rootNumber, &d.root, kTdbTableDuplicates);
    }
    if (st == 0 && !s.db[kRdbPublic].file) {
        st = openPublic();
        // Missing cousins are only a warning: the status is kept for the caller while the work
        // goes on. A caller that gets kRdbPublicCousins therefore has both databases open and must
        // still close them.
        if (st == kRdbPublicCousins) result = st, st = 0;
    }
    if (st) {
        StatusCode ignored = 0;
        closeDb(&s.db[kRdbPublic], &ignored);
        closeDb(&s.db[kRdbPrivate], &ignored);
        s.current = 0;
        return rdbMapError(st);
    }
    s.current = kRdbPrivate;
    s.buffer.assign(kRdbRecordBuffer, 0);
    return result;
}

// Closes both files whatever fails and returns the first error. The admin mode and the rule
// context are reset too, so a later rdbOpen starts as an ordinary user.
StatusCode rdbClose() {
    RdbState& s = rdbState();
    StatusCode first = 0;
    s.buffer.clear();
    s.buffer.shrink_to_fit();
    closeDb(&s.db[kRdbPublic], &first);
    closeDb(&s.db[kRdbPrivate], &first);
    s.current = 0;
    s.admin = false;
    s.context = RuleSelection{};
    return first;
}

uint16_t rdbCurrent() { return rdbState().current; }
uint16_t rdbPublicGeneration() { return rdbState().generation; }

StatusCode rdbSelect(uint16_t database) {
    if (database != kRdbPublic && database != kRdbPrivate) return fail(__LINE__, kRdbBadArgument);
    if (!rdbState().db[database].file) return fail(__LINE__, kRdbNone);
    rdbState().current = database;
    return 0;
}

StatusCode rdbSaveSelection(RuleSelection* out) {
    const RdbState& s = rdbState();
    if (s.current == 0) return fail(__LINE__, kRdbNone);
    *out = s.context;
    out->database = s.current;
    return 0;
}

StatusCode rdbRestoreSelection(const RuleSelection* in) {
    // The database is selected first, so a failure leaves the present selection and context as
    // they were.
    if (rdbSelect(in->database) != 0) return fail(__LINE__, kRdbNone);
    rdbState().context = *in;
    return 0;
}

RuleSelection rdbRuleContext() {
    RuleSelection r = rdbState().context;
    // The database comes from the present selection, not from the stored context, which may hold
    // another value.
    r.database = rdbState().current;
    return r;
}
