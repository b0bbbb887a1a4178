// The change journal: QVD records of every change go to a temporary
// journal (product path 24, kept and extended after an interrupted run) and
// are appended to the journal file when the journal is switched off.

#include <cstring>

#include "dir.h"
#include "dirint.h"
#include "env.h"
#include "fil.h"
#include "log.h"

namespace {

// Change records collect in a temporary file while the journal runs and move into the named
// journal file when it is switched off. dirJournal(1) opens the stream, the item and change
// writers add records to it, and dirJournal(0) closes it, transfers the contents and deletes the
// temporary file. All share one Journal state in which the on flag and the open stream are
// separate: the writers test only the stream, so clearing the flag does not by itself stop a
// write.
const char kSrc[] = "\\dev\\dir\\src\\dirjrnl.cpp";

constexpr uint16_t kPathJournal = 23;
constexpr uint16_t kPathTempJournal = 24;

struct Journal {
    bool on = false;
    bool open = false;
    StreamHandle stream = 0;
    char name[kFilPathMax] = {};
};

Journal& jr() {
    static Journal j;
    return j;
}

// The causing status goes into the message text; the code logged is kDirQvdWriteFailed whatever
// step failed.
StatusCode failed(int line, StatusCode cause, const char* what) {
    return logErrorAt(kSrc, line)(kDirQvdWriteFailed, "journal: %s (%u)", what, cause);
}

void tempPath(char out[kFilPathMax]) { envProductPath(kPathTempJournal, out, kFilPathMax); }

// The length byte travels with the text, so a three-letter name copies 4 bytes and the longest
// possible one, 255, fills a 256-byte target exactly.
void copyP(PStrByte* out, const PStrByte* in) { std::memcpy(out, in, size_t(in[0]) + 1); }

// The record of one item: a list's empty member list is a lone separator.
StatusCode writeItem(DirectoryItem* item) {
    if (!jr().open) return failed(__LINE__, 0, "temporary journal not open");
    uint16_t column = 0;
    StatusCode r = dirQvdWriteEntry(&jr().stream, item, &column);
    if (!r && item->type == kDirTypeList) r = dirQvdWriteSeparator(&jr().stream, &column);
    if (!r) r = dirQvdEndRecord(&jr().stream);
    return r;
}

}  // namespace

namespace dirint {
bool journalOn() { return jr().on; }
void setJournalOn(bool on) { jr().on = on; }

StatusCode journalItem(const DirectoryItem* item) {
    // writeItem takes a mutable item, so the caller's const one is copied first.
    DirectoryItem copy = *item;
    return writeItem(&copy);
}

StatusCode journalChange(const PStrByte* name, const PStrByte* second, uint16_t kind) {
    if (!jr().open) return failed(__LINE__, 0, "temporary journal not open");
    PStrByte a[256], b[256];
    copyP(a, name);
    if (second) copyP(b, second);
    uint16_t column = 0;
    StatusCode r = dirQvdWriteChange(&jr().stream, a, second ? b : nullptr, kind, &column);
    if (!r) r = dirQvdEndRecord(&jr().stream);
    return r;
}
}  // namespace dirint

bool dirJournalIsOn() { return jr().on; }
bool dirJournalIsOpen() { return jr().open; }

StatusCode dirSetJournalName(const char* name) {
    Journal& j = jr();
    // A null or empty name leaves the field empty, and the next dirJournal(1) that opens the
    // stream then fills in the default path.
    j.name[0] = '\0';
    if (name) {
        std::strncpy(j.name, name, sizeof j.name - 1);
        // strncpy writes no terminator when the source fills the space, so a name that is too long
        // is cut and ended here.
        j.name[sizeof j.name - 1] = '\0';
    }
    return 0;
}

const char* dirJournalName() { return jr().name; }

StatusCode dirJournalAppend(const char* tempJournal, const char* journal) {
    if (!tempJournal || !journal) return logErrorAt(kSrc, __LINE__)(kDirBadArgument, nullptr);
    FileNumber from = 0, to = 0;
    StatusCode r = filOpen(tempJournal, "r+", nullptr, &from);
    if (r) return r;
    r = filOpen(journal, "a", nullptr, &to);
    if (!r) {
        r = filCopyContents(&from, &to);
        StatusCode c = filClose(&to);
        if (!r) r = c;
    }
    // The source is closed even when the journal could not be opened or the copy failed, and the
    // earliest error is the one returned.
    StatusCode c = filClose(&from);
    return r ? r : c;
}

StatusCode dirJournal(int16_t mode) {
    Journal& j = jr();
    if (mode == 1) {
        j.on = true;
        // Switching on twice keeps the stream already open, so records written so far stay in
        // place.
        if (j.open) return 0;
        if (!j.name[0]) envProductPath(kPathJournal, j.name, sizeof j.name);
        char temp[kFilPathMax];
        tempPath(temp);
        StatusCode r = fstrOpen(temp, "a+", nullptr, &j.stream);
        if (r) return failed(__LINE__, r, "temporary journal not opened");
        r = fstrSeek(&j.stream, 0, 2);
        if (r) {
            fstrClose(&j.stream);
            return failed(__LINE__, r, "temporary journal not positioned");
        }
        j.open = true;
        return 0;
    }
    if (mode != 0) {
        // The on flag stays as it was: a journal counted on but never opened
        // would make every change fail.
        return logErrorAt(kSrc, __LINE__)(kDirBadArgument, "journal mode %d", mode);
    }
    j.on = false;
    if (!j.open) return 0;
    StatusCode r = fstrClose(&j.stream);
    if (r) return failed(__LINE__, r, "temporary journal not closed");
    j.open = false;
    char temp[kFilPathMax];
    tempPath(temp);
    // The temporary file is deleted only after its contents have arrived. If the transfer fails,
    // the records stay on disk and the next dirJournal(1) extends them.
    if (filExists(j.name)) r = dirJournalAppend(temp, j.name);
    else r = filCopy(temp, j.name);
    if (r) return failed(__LINE__, r, "not appended to the journal file");
    r = filDelete(temp);
    if (r) return failed(__LINE__, r, "temporary journal not deleted");
    return 0;
}

StatusCode dirJournalEntry(EntryId id) {
    DirectoryItem item;
    StatusCode r = dirReadItem(id, &item);
    if (r) return r;
    // An alias is journaled with its target's name in the address field, which takes a second read
    // because dirReadItem alone does not resolve the target.
    if (item.type == kDirTypeNameAlias || item.type == kDirTypeListAlias) {
        DirectoryEntry target;
        r = dirReadAliasTarget(id, &target);
        if (r) return r;
        std::memcpy(item.address, target.name, size_t(target.name[0]) + 1);
    }
    return writeItem(&item);
}

namespace {
StatusCode memberChange(EntryId container, EntryId member, uint16_t kind) {
    DirectoryItem c, m;
    StatusCode r = dirReadItem(container, &c);
    if (!r) r = dirReadItem(member, &m);
    // The member's name goes first and the container's second. Both entries must still be readable
    // at this point, since the names come from their records.
    if (!r) r = dirint::journalChange(m.name, c.name, kind);
    return r;
}
}  // namespace

StatusCode dirJournalMemberAdd(EntryId container, EntryId member) { return memberChange(container, member, 4); }
StatusCode dirJournalMemberDelete(EntryId container, EntryId member) { return memberChange(container, member, 8); }
