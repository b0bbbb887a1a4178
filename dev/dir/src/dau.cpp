// The directory administration library: its options and counters, the
// message tables and their printing, file opening, temporary names, and the
// exports (directory-assistance names and the address book to QVD text, the
// tool's single delete and rename records, QVD text copied line by line).

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core.h"
#include "dau.h"
#include "dauint.h"
#include "env.h"
#include "intl.h"
#include "log.h"
#include "wincon.h"
#include "zavurav.h"

namespace {

const char kSrc[] = "\\dev\\dir\\src\\dau.cpp";

// Both the size of the area in dauNcdaPages and the page size it asks for. A page holding fewer
// entries than this is taken as the last one.
constexpr uint16_t kPageSize = 7;

// One state for the whole process. dauState hands out a reference to it, so a caller's change to
// the options takes effect on the next message or open.
DauOptions gState;
DauSeams gSeams;
const char* const* gErrors = nullptr;
uint16_t gErrorCount = 0;
const char* const* gKeywords = nullptr;
uint16_t gKeywordCount = 0;
bool gSaidBrowse = false, gSaidImport = false;

// Logs once per flag, so a caller that tries repeatedly does not fill the log; dauResetNotBuilt
// clears both flags and lets the next call log again.
void notBuilt(bool* said, const char* routine) {
    if (*said) return;
    *said = true;
    logAt(kSrc, __LINE__)(1, "Directory", "%s: not built yet", routine);
}

// The count is zeroed so that a caller looking at it after the error sees an empty page; the
// first-item pointer is left as it was.
StatusCode noBrowse(uint16_t, uint8_t, const PStrByte*, DirectoryItem*, uint16_t, uint16_t* count, DirectoryItem**) {
    if (count) *count = 0;
    notBuilt(&gSaidBrowse, "mtlBrowseDirectory");
    return kDirNotBuilt;
}

StatusCode noImport(uint32_t*, uint32_t*) {
    notBuilt(&gSaidImport, "ipkImportAddressBook");
    return kDirNotBuilt;
}

// A table that did not load leaves its pointer null, so the next call tries again. A loaded table
// is kept and not fetched twice.
void loadTables() {
    if (!gErrors) gErrors = zavuravLoadTable("DAUERROR", &gErrorCount);
    if (!gKeywords) gKeywords = zavuravLoadTable("DAUKEYW", &gKeywordCount);
}

// Byte 0 holds the length and the text starts at byte 1, without a terminator: "\x07private" gives
// the seven letters. Null gives an empty string.
std::string cText(const PStrByte* p) {
    return p ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : std::string();
}

bool hasLineEnd(const PStrByte* p) {
    // The index is a size_t because a length of 255 would make an 8-bit index wrap and never end
    // the loop. Null falls out at the first test and counts as having no line end.
    for (size_t i = 1; p && i <= p[0]; ++i)
        if (p[i] == '\r' || p[i] == '\n') return true;
    return false;
}

}  // namespace

// ---- formatting ------------------------------------------------------------------------------------

// The tables' texts are printf formats.  They are read here rather than by
// printf, so that a text whose conversions do not match what its caller
// passes prints wrongly instead of reading arguments that are not there:
// each %s takes the next text, each numeric conversion the next number.
std::string dauFormat(const char* format, std::initializer_list<const char*> texts,
                      std::initializer_list<long long> numbers) {
    // Texts and numbers are consumed independently, each in its own order. "%-5d|%s" with number
    // 42 and text "ab" rebuilds the conversion as "%-5lld" and gives "42   |ab". A null format
    // gives an empty string.
    std::string out;
    if (!format) return out;
    auto t = texts.begin();
    auto n = numbers.begin();
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        // Remembers where the conversion began, so that one not handled here can be copied to the
        // output as it stands.
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            continue;
        }
        // The conversion is rebuilt from accepted characters only, so nothing else from the
        // table's text reaches snprintf.
        std::string spec = "%";
        while (*p == '-' || *p == '0' || *p == ' ' || *p == '+') spec += *p++;
        // Widths of more than two digits are read but not used.
        for (int digits = 0; *p >= '0' && *p <= '9'; ++p)
            if (++digits <= 2) spec += *p;
        while (*p == 'l' || *p == 'h') ++p;
        // A two-digit width can ask for up to 99 characters; snprintf then cuts the result at 63
        // and the terminator.
        char buf[64];
        switch (*p) {
        case 's': {
            const char* s = t != texts.end() ? *t++ : "";
            // Width on texts is not used by the tables; the text goes whole.
            out += s ? s : "";
            break;
        }
        case 'd': case 'i': case 'u': case 'x': case 'X': {
            long long v = n != numbers.end() ? *n++ : 0;
            // The table's own l and h were skipped above because the value is a long long whatever
            // the text says. A negative number under %x therefore prints in 64 bits: -1 gives
            // sixteen f's.
            spec += "ll";
            spec += *p;
            std::snprintf(buf, sizeof buf, spec.c_str(), v);
            out += buf;
            break;
        }
        case 'c': {
            // The character comes from the numbers, not the texts, so it uses up a place in that
            // list.
            long long v = n != numbers.end() ? *n++ : 0;
            out += static_cast<char>(v);
            break;
        }
        case '\0':
            // The format ended inside a conversion. Returning here matters: the loop's ++p would
            // step over the terminator and read on past the string.
            out.append(start, p);
            return out;
        default:
            // An unknown conversion is copied and takes no argument. Precision is one such case:
            // "%.3d" puts out "%." and then "3d" as plain text.
            out.append(start, p + 1);
            break;
        }
    }
    return out;
}

DauOptions& dauState() { return gState; }

// The seams are copied, so the caller's structure need not outlive the call. Null puts the
// built-in behaviour back.
void dauSetSeams(const DauSeams* seams) { gSeams = seams ? *seams : DauSeams{}; }
void dauResetNotBuilt() { gSaidBrowse = gSaidImport = false; }

StatusCode dauBrowse(uint16_t op, uint8_t kind, const PStrByte* pattern, DirectoryItem* area, uint16_t pageSize,
                     uint16_t* count, DirectoryItem** first) {
    // dauNcdaPages passes op 0 for the first page and 1 for each following one; the arguments go
    // to the chosen routine unchanged.
    return (gSeams.browse ? gSeams.browse : noBrowse)(op, kind, pattern, area, pageSize, count, first);
}

StatusCode dauImportAddressBook(uint32_t* successes, uint32_t* failures) {
    return (gSeams.importAddressBook ? gSeams.importAddressBook : noImport)(successes, failures);
}

void dauWrite(const char* text, size_t length) {
    if (gSeams.write) {
        gSeams.write(text, length);
        return;
    }
    win::ConsoleWrite(stdout, text, length);
    // Flushed at once so that a question without a line end is on the screen before dauConfirm
    // waits for its answer.
    std::fflush(stdout);
}

void dauPrintf(const char* format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the whole text needs, even when it was cut. 1023 characters
    // still fit with the terminator; 1024 take the second path. A negative result prints nothing.
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof buf) {
        dauWrite(buf, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up the argument list, so it has to be started again before the
    // second pass.
    va_start(args, format);
    std::vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    dauWrite(big.data(), static_cast<size_t>(n));
}

void dauPrintText(const std::string& text) { dauWrite(text.data(), text.size()); }

bool dauConfirm(const char* question) {
    // The question goes in as an argument, not as the format, so a percent sign in it prints as
    // itself.
    dauPrintf("%s", question);
    char line[80] = {};
    bool got = false;
    if (gSeams.readAnswer) {
        got = gSeams.readAnswer(line, sizeof line);
    } else {
        std::string typed;
        got = win::ConsoleReadLine(stdin, typed);
        std::snprintf(line, sizeof line, "%s", typed.c_str());
    }
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    // Only the first character after blanks decides: "yes" and " Y" agree. An empty line, end of
    // input or a failed read counts as no.
    return got && (*p == 'y' || *p == 'Y');
}

// ---- options -----------------------------------------------------------------------------------------

StatusCode dauDefaults() {
    gState.options = 32;
    // 255 sets the bits 1, 2 and 4 that the exports test, so names, nicknames and lists are all
    // selected. The owner, the purge flag and the counters keep their values.
    gState.selection = 255;
    gState.source = gState.destination = 0;
    return 0;
}

StatusCode dauSetOptions(uint16_t options, uint16_t selection, uint32_t kinds) {
    // Source in the high half, destination in the low: 0x00020003 means source 2 and destination
    // 3.
    const uint16_t source = static_cast<uint16_t>(kinds >> 16), destination = static_cast<uint16_t>(kinds);
    // The source is required in every case; a missing destination is accepted only when purging.
    if (source == 0 || (destination == 0 && !gState.purge)) {
        loadTables();
        // Printed by the screen options the caller asked for.
        const uint16_t keep = gState.options;
        // dauMessage reads the options from the shared state, hence the swap. The old ones go back
        // afterwards, so a refused call leaves the state as it was.
        gState.options = options;
        dauMessage(kDirBadArgument, dauError(32), nullptr, nullptr);
        gState.options = keep;
        return kDirBadArgument;
    }
    gState.options = options;
    gState.selection = selection;
    gState.source = source;
    gState.destination = destination;
    // Only an unset owner gets a default. One set earlier, by the caller or by a previous call
    // with another source, stays.
    if (gState.owner == 0) {
        switch (source) {
        case kDauKindGmhs: gState.owner = '0'; break;
        case kDauKindMhs: gState.owner = ' '; break;
        case kDauKindNcda: gState.owner = 'P'; break;
        default: break;
        }
    }
    return 0;
}

StatusCode dauInit(uint16_t expectedSize) {
    loadTables();
    gState.sizeHint = expectedSize;
    // The counters start again here. The exports only add to them, so without this call between
    // two exports the totals run on.
    gState.successes = gState.failures = 0;
    return 0;
}

StatusCode dauEnd() { return 0; }

const char* dauError(uint16_t n) {
    loadTables();
    // A number outside the table, an empty slot or a table that did not load gives "", never null.
    // dauFormat then yields no text.
    return gErrors && n < gErrorCount && gErrors[n] ? gErrors[n] : "";
}

const char* dauKeyword(uint16_t n) {
    loadTables();
    return gKeywords && n < gKeywordCount && gKeywords[n] ? gKeywords[n] : "";
}

void dauTempName(char* path, size_t size) {
    if (!path || size == 0) return;
    char pattern[kFilPathMax] = {};
    envProductPath(9, pattern, sizeof pattern);
    // The counter fills the first numeric conversion of the product path pattern. It then moves
    // on, so the next call puts a different number in.
    const std::string name = dauFormat(pattern, {}, {gState.tempCounter});
    ++gState.tempCounter;
    std::snprintf(path, size, "%s", name.c_str());
}

void dauMessage(StatusCode status, const char* format, const PStrByte* text1, const PStrByte* text2) {
    // Quiet drops everything; errors-only drops just messages with status 0.
    if (gState.options & kDauQuiet) return;
    if (status == 0 && (gState.options & kDauErrorsOnly)) return;
    const std::string a = cText(text1), b = cText(text2);
    // text1 fills the first %s and text2 the second, null texts as nothing. The status fills the
    // first numeric conversion, wherever it stands among the texts.
    dauPrintText(dauFormat(format, {a.c_str(), b.c_str()}, {status}));
}

void dauEntryText(StatusCode status) {
    // Statuses below 1024 print no explanation, and quiet silences the rest.
    if ((gState.options & kDauQuiet) || status < 1024) return;
    PStrByte text[256] = {};
    intlMessageText(status, text);
    std::string rest(reinterpret_cast<const char*>(text + 1), text[0]);
    constexpr size_t kWidth = 74;
    while (!rest.empty()) {
        size_t cut = rest.size();
        if (cut > kWidth) {
            // Breaks at the last blank at or before position 74. With 100 characters and blanks at
            // 70 and 76 the first line takes 70, the blank is dropped and 29 remain.
            cut = rest.rfind(' ', kWidth);
            // A word longer than the line is cut at 74. A blank found only at position 0 is no use
            // as a break, since it would print an empty line.
            if (cut == std::string::npos || cut == 0) cut = kWidth;
        }
        dauPrintText("   " + rest.substr(0, cut) + "\n");
        rest.erase(0, cut);
        while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    }
}

void dauProgress(const char*, const char*) {}

// ---- files ------------------------------------------------------------------------------------------------

StatusCode dauOpenFile(const PStrByte* path, StreamHandle* file, int16_t direction) {
    const std::string p = cText(path);
    StatusCode r = 0;
    // Direction 0 reads; any other value writes.
    if (direction == 0) {
        r = fstrOpen(p.c_str(), "r", "", file);
    } else {
        // An output that is appended to and does not exist yet is created.
        r = fstrOpen(p.c_str(), (gState.options & (kDauReplace | kDauSkipExisting)) ? "a+" : "w+", "", file);
        if (!r && (gState.options & (kDauReplace | kDauSkipExisting))) r = fstrSeek(file, 0, 2);
    }
    if (r) {
        // Callers see the one status kDauOpenFailed for any cause; the underlying status goes only
        // to the log.
        dauMessage(kDauOpenFailed, dauError(direction == 0 ? 0 : 1), nullptr, nullptr);
        logErrorAt(kSrc, __LINE__)(kDauOpenFailed, "open '%s' (%u)", p.c_str(), r);
        return kDauOpenFailed;
    }
    return 0;
}

StatusCode dauCloseFile(StreamHandle* file) {
    if (fstrClose(file)) {
        dauMessage(kDauOpenFailed, dauError(29), nullptr, nullptr);
        return kDauOpenFailed;
    }
    return 0;
}

StatusCode dauReadLine(char* buffer, size_t size, StreamHandle* file) {
    if (!buffer || size == 0) return kDirBadArgument;
    size_t n = 0;
    int16_t c = fstrGetc(file);
    // End of file is reported only when no character was read, so a last line without a line feed
    // still comes back as a line, and a blank line returns 0 with an empty buffer.
    if (c < 0) {
        buffer[0] = '\0';
        return kDirEndOfFile;
    }
    while (c >= 0 && c != '\n') {
        // The rest of an overlong line is read and dropped, so the next call starts on the next
        // line. With size 4, "abcdef" gives "abc".
        if (n + 1 < size) buffer[n++] = static_cast<char>(c);
        c = fstrGetc(file);
    }
    if (n > 0 && buffer[n - 1] == '\r') --n;
    buffer[n] = '\0';
    return 0;
}

StatusCode dauOpenQvd(const PStrByte* path, StreamHandle* stream) {
    const std::string p = cText(path);
    const bool append = gState.options & (kDauReplace | kDauSkipExisting);
    StatusCode r = fstrOpen(p.c_str(), append ? "a+" : "w+", "", stream);
    if (!r && append) r = fstrSeek(stream, 0, 2);
    if (r) {
        // Unlike dauOpenFile, the message carries the status of the open or seek itself, not
        // kDauOpenFailed.
        dauMessage(r, dauError(1), nullptr, nullptr);
        return logErrorAt(kSrc, __LINE__)(r, "open QVD '%s'", p.c_str());
    }
    return 0;
}

StatusCode dauCloseQvd(StreamHandle* stream) {
    StatusCode r = fstrClose(stream);
    if (r) dauMessage(r, dauError(30), nullptr, nullptr);
    return r;
}

// ---- directory-assistance names --------------------------------------------------------------------------

StatusCode dauNcdaPages(const PStrByte* pattern, uint8_t kind, StreamHandle* stream, bool namesOnly) {
    DirectoryItem area[kPageSize];
    uint16_t count = 0;
    DirectoryItem* first = nullptr;
    StatusCode r = dauBrowse(0, kind, pattern, area, kPageSize, &count, &first);
    if (r) {
        if (!(gState.options & kDauQuiet)) corePrintError(r, "Error getting first page from NCDA!\n");
        return r;
    }
    // Starts at 2 because the number is used only when fetching the next page fails.
    for (uint16_t page = 2;; ++page) {
        // A page is taken only as far as it lies inside the area handed out.
        if (count > kPageSize) count = kPageSize;
        // The page may start anywhere in the area but must end inside it: with the first item at
        // index 3, four entries fit and five are refused. A null pointer is accepted only with a
        // count of 0.
        if (!first || first < area || first + count > area + kPageSize) {
            if (count) return logInternalErrorAt(kSrc, __LINE__)(kDirBadArgument, "page outside its area");
            first = area;
        }
        // Kept now because count is cleared before the next browse. With exactly 14 entries the
        // first two pages are full, and a third, empty one ends the loop.
        const bool last = count < kPageSize;
        for (uint16_t i = 0; i < count; ++i) {
            // Changes go to a copy, since the area belongs to the browse and is passed to it again
            // for the next page.
            DirectoryItem item = first[i];
            if (kind == kDirTypeList || kind == kDirTypeNameAlias) {
                // For a list or nickname the entry's own name becomes the address. The extra byte
                // is the length in front of the text.
                std::memcpy(item.address, item.name, size_t(item.name[0]) + 1);
            }
            // Set after the test on kind: entries of all three passes are written as plain names.
            item.type = kDirTypeName;
            uint16_t column = 0;
            if (namesOnly) {
                PStrByte field[256];
                std::memcpy(field, item.name, size_t(item.name[0]) + 1);
                r = dirQvdWriteName(stream, field, &column);
            } else {
                r = dirQvdWriteEntry(stream, &item, &column);
            }
            if (!r) r = dirQvdEndRecord(stream);
            // A write failure ends the export at once; successes counts the records finished so
            // far.
            if (r) return r;
            ++gState.successes;
        }
        // Cleared so that a browse which fills in nothing reads as an empty page, not as the
        // previous one again.
        count = 0;
        first = nullptr;
        r = dauBrowse(1, kind, pattern, area, kPageSize, &count, &first);
        if (r) {
            if (!(gState.options & kDauQuiet))
                corePrintError(r, "Error getting next page from NCDA!  count=%u\n", unsigned{page});
            return r;
        }
        if (last) return 0;
    }
}

StatusCode dauNcdaToQvd(const PStrByte* pattern, const PStrByte* path, bool namesOnly, uint16_t selection) {
    StatusCode r = 0;
    // The counters are reset only when QVD is the chosen destination; otherwise this export adds
    // to the running totals.
    if (gState.destination == kDauKindQvd && (r = dauInit(2048))) return r;
    StreamHandle stream = 0;
    if ((r = dauOpenQvd(path, &stream))) return r;
    struct Pass {
        uint16_t bit;
        uint8_t kind;
        const char* what;
    };
    // The order of the records in the file is names, lists, nicknames, whatever the bit values.
    // Selection 5 gives names and lists.
    const Pass passes[] = {{1, kDirTypeName, "Names"}, {4, kDirTypeList, "Lists"}, {2, kDirTypeNameAlias, "Nicknames"}};
    for (const Pass& p : passes) {
        // After a failed pass the remaining ones are skipped, not returned from, so the stream is
        // still closed below.
        if (r || !(selection & p.bit)) continue;
        dauProgress("Nomenclave to QVD...Processing %s", p.what);
        r = dauNcdaPages(pattern, p.kind, &stream, namesOnly);
        if (!r) dauProgress("Nomenclave to QVD...Processing %s Done!", p.what);
    }
    StatusCode c = dauCloseQvd(&stream);
    // The first failure is the one reported; a close error shows only when the passes went well.
    return r ? r : c;
}

// ---- the address book ------------------------------------------------------------------------------------

namespace {

// Writes the members of a list as further fields; the lone separator when
// it has none.
StatusCode writeMembers(StreamHandle* stream, const DirectoryItem& item, EntryId id, uint16_t* column,
                        bool* writeFailed) {
    // Directory errors and write errors part ways here. The former are reported and counted, and
    // the list's record goes on with what could be read; only a failed write sets writeFailed and
    // stops the caller.
    EntryHandle list = nullptr;
    StatusCode r = dirOpenEntry(id, &list);
    if (r) {
        dauMessage(r, dauError(35), item.name, nullptr);
        dauEntryText(r);
        ++gState.failures;
        return dirQvdWriteSeparator(stream, column) ? (*writeFailed = true, kDirQvdWriteFailed) : 0;
    }
    uint32_t members = 0;
    r = dirMemberCount(list, &members);
    if (r) {
        dauMessage(r, dauError(36), item.name, nullptr);
        dauEntryText(r);
        ++gState.failures;
        // With no members to walk, the loop is skipped and the lone separator is written below.
        members = 0;
    }
    uint32_t written = 0;
    for (uint32_t i = 0; i < members; ++i) {
        DirectoryEntry m;
        StatusCode g = dirGetMember(list, i, &m);
        // A member that is gone is no failure: the name in m is still written as a field.
        if (g && g != kDirMemberGone) {
            dauMessage(g, dauError(37), item.name, nullptr);
            dauEntryText(g);
            ++gState.failures;
            continue;
        }
        PStrByte field[256];
        std::memcpy(field, m.name, size_t(m.name[0]) + 1);
        if (dirQvdWriteField(stream, field, column)) {
            *writeFailed = true;
            dirRelease(list);
            return kDirQvdWriteFailed;
        }
        ++written;
    }
    dirRelease(list);
    // A list whose members all failed to read ends up in the file just like an empty one.
    if (written == 0 && dirQvdWriteSeparator(stream, column)) {
        *writeFailed = true;
        return kDirQvdWriteFailed;
    }
    return 0;
}

}  // namespace

StatusCode dauBookToQvd(const PStrByte* path) {
    StreamHandle stream = 0;
    StatusCode r = dauOpenQvd(path, &stream);
    if (r) return r;
    const bool priv = gState.options & kDauPrivate;
    // The escape supplies the length byte. A hex escape takes in every hex digit that follows,
    // which works here because "p" is not one; a name starting with a to f would need a split
    // literal.
    static const PStrByte kPrivateName[] = "\x07private";
    static const PStrByte kPublicName[] = "\x06public";
    const PStrByte* bookName = priv ? kPrivateName : kPublicName;
    EntryHandle root = nullptr;
    r = dirOpenEntry(priv ? kDirPrivateRoot : kDirPublicRoot, &root);
    if (r) {
        dauMessage(r, dauError(33), bookName, nullptr);
        dauEntryText(r);
        // From here on every exit closes the stream, and once the root is open releases that too.
        dauCloseQvd(&stream);
        return r;
    }
    uint32_t count = 0;
    r = dirMemberCount(root, &count);
    if (r) {
        dauMessage(r, dauError(34), bookName, nullptr);
        dauEntryText(r);
        dirRelease(root);
        dauCloseQvd(&stream);
        return r;
    }
    bool writeFailed = false;
    for (uint32_t i = 0; i < count && !writeFailed; ++i) {
        DirectoryEntry e;
        StatusCode g = dirGetMember(root, i, &e);
        // Here any status counts as a failure, kDirMemberGone included, unlike in writeMembers:
        // without an entry there is no record to write.
        if (g) {
            dauMessage(g, dauError(37), bookName, nullptr);
            dauEntryText(g);
            ++gState.failures;
            continue;
        }
        DirectoryItem item;
        g = dirReadItem(e.id, &item);
        if (g) {
            dauMessage(g, dauError(38), e.name, nullptr);
            dauEntryText(g);
            ++gState.failures;
            continue;
        }
        // Starts at 0 for each record and is passed on from the entry to its members, so the
        // member fields continue the same record.
        uint16_t column = 0;
        bool wrote = false;
        if (item.type == kDirTypeName && (gState.selection & 1)) {
            writeFailed = dirQvdWriteEntry(&stream, &item, &column) != 0;
            wrote = true;
        } else if (item.type == kDirTypeList && (gState.selection & 4)) {
            writeFailed = dirQvdWriteEntry(&stream, &item, &column) != 0;
            // The return value is not needed, because a failed write comes back through
            // writeFailed.
            if (!writeFailed) writeMembers(&stream, item, e.id, &column, &writeFailed);
            wrote = true;
        } else if ((item.type == kDirTypeNameAlias || item.type == kDirTypeListAlias) && (gState.selection & 2)) {
            DirectoryEntry target;
            g = dirReadAliasTarget(e.id, &target);
            // Nothing of this record has been written yet, so skipping it leaves no half line in
            // the file.
            if (g) {
                dauMessage(g, dauError(80), item.name, nullptr);
                dauEntryText(g);
                ++gState.failures;
                continue;
            }
            // The alias is written with the name it points to as its address.
            std::memcpy(item.address, target.name, size_t(target.name[0]) + 1);
            writeFailed = dirQvdWriteEntry(&stream, &item, &column) != 0;
            wrote = true;
        }
        // An entry of an unselected or other type gets no record end, which would leave an empty
        // line, and is not counted.
        if (!wrote) continue;
        if (!writeFailed) writeFailed = dirQvdEndRecord(&stream) != 0;
        // Counted only once the record end is out. A list with unreadable members can therefore
        // add to both successes and failures.
        if (!writeFailed) ++gState.successes;
    }
    dirRelease(root);
    if (writeFailed) {
        dauMessage(kDirQvdWriteFailed, dauError(39), nullptr, nullptr);
        dauCloseQvd(&stream);
        return kDirQvdWriteFailed;
    }
    return dauCloseQvd(&stream);
}

// ---- the tool's single records ---------------------------------------------------------------------------

namespace {

// One record "<letter>,<field>[,<field>]" and LF in one write.  The fields
// are quoted as every QVD writer quotes them: a name holding "," would
// otherwise read back as two fields.  Line ends cannot be written inside a
// record at all and are refused.
StatusCode appendRecord(const PStrByte* path, char letter, const PStrByte* a, const PStrByte* b) {
    // The first name must be present and not empty; the second may be null, as it is for a delete.
    if (!a || !a[0] || hasLineEnd(a) || (b && hasLineEnd(b)))
        return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "name with a line end");
    std::string record(1, letter);
    for (const PStrByte* field : {a, b}) {
        if (!field) continue;
        PStrByte quoted[256];
        dirQvdQuote(field, quoted);
        record += ',';
        record.append(reinterpret_cast<const char*>(quoted + 1), quoted[0]);
    }
    record += '\n';
    // Opened only after the record is complete, so a refused name neither creates nor changes the
    // file.
    StreamHandle file = 0;
    StatusCode r = dauOpenFile(path, &file, 1);
    if (r) return r;
    uint16_t written = 0;
    // The size fits 16 bits: a letter, two fields of at most 255 bytes with a comma each, and the
    // line feed make 514.
    r = fstrWrite(&file, record.data(), static_cast<uint16_t>(record.size()), &written);
    if (!r && written == record.size()) r = fstrFlush(&file, 0);
    // A short write is a failure even with status 0, since part of a record would be left in the
    // file.
    if (r || written != record.size()) {
        dauMessage(kDauOpenFailed, dauError(39), nullptr, nullptr);
        fstrClose(&file);
        return logErrorAt(kSrc, __LINE__)(kDauOpenFailed, "append record (%u)", r);
    }
    return dauCloseFile(&file);
}

}  // namespace

StatusCode dauQvdAppendDelete(const PStrByte* path, const PStrByte* name) {
    return appendRecord(path, 'D', name, nullptr);
}

StatusCode dauQvdAppendRename(const PStrByte* path, const PStrByte* oldName, const PStrByte* newName) {
    // Checked here because appendRecord takes a missing second field as a record without one. The
    // old name is checked there.
    if (!newName || !newName[0]) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "rename without a new name");
    return appendRecord(path, 'R', oldName, newName);
}

StatusCode dauConvertFile(const PStrByte* from, const PStrByte* to) {
    StreamHandle in = 0, out = 0;
    StatusCode r = dauOpenFile(from, &in, 0);
    if (r) return r;
    // The input is opened first, so a missing source leaves an existing output untouched.
    if ((r = dauOpenFile(to, &out, 1))) {
        fstrClose(&in);
        return r;
    }
    // Lines are copied whole, however long: a line cut in two would be two
    // records.
    std::string line;
    for (;;) {
        line.clear();
        int16_t c = fstrGetc(&in);
        // Ends only when nothing stands at the start of a line. A last line without a line feed is
        // still copied and gains one: "a\r\nb" becomes "a\nb\n".
        if (c < 0) break;
        while (c >= 0 && c != '\n') {
            line += static_cast<char>(c);
            c = fstrGetc(&in);
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line += '\n';
        bool failed = false;
        for (size_t at = 0; at < line.size() && !failed;) {
            // fstrWrite takes a 16-bit count, so long lines go out in pieces: 70000 bytes as
            // 32768, 32768 and 4464.
            const uint16_t n = static_cast<uint16_t>(line.size() - at > 32768 ? 32768 : line.size() - at);
            uint16_t written = 0;
            failed = fstrWrite(&out, line.data() + at, n, &written) != 0 || written != n;
            at += n;
        }
        if (failed) {
            dauMessage(kDauOpenFailed, dauError(39), nullptr, nullptr);
            r = kDauOpenFailed;
            // Leaves the loop rather than the function, so both files are closed below.
            break;
        }
        // Counts lines, blank ones included.
        ++gState.successes;
    }
    fstrClose(&in);
    // The flush status is held until the output is closed, so the close happens in any case. An
    // earlier write failure outranks a flush failure, and that outranks a close failure.
    StatusCode f = fstrFlush(&out, 0);
    StatusCode c = dauCloseFile(&out);
    if (!r && f) {
        dauMessage(kDauOpenFailed, dauError(39), nullptr, nullptr);
        r = kDauOpenFailed;
    }
    return r ? r : c;
}
