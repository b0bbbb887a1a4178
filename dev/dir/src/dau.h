// The directory administration library (dau) and the administration tool
// (dadm): address book to QVD text and back, directory-assistance names to
// QVD text, single deletes and renames, and the tool's command line.
//
// Option word (DauOptions::options, default 32):
//   0x01 private book (else the public book)   0x10 no messages
//   0x02 replace existing, append outputs       0x20 errors only
//   0x04 skip existing, append outputs          0x40 all messages
//   0x08 confirm each change
// Selection word (default 255): bit 0 names, bit 1 aliases, bit 2 lists;
// D and R records of an import apply only when it is exactly 255.
// Kinds: 1 address book, 3 delete, 4 and 15 the MHS directory forms, 6
// rename, 7 QVD text, 11 directory-assistance database, 19 network book.
//
// Owner classes (byte stamped on entries an import adds): "0" GMHS, blank
// MHS, "P" NCDA, 0xA0 SITE1, 0xB0 SITE2, 191 + n for a number n of 1 to 64.
//
// Import pending records (temporary database, two sorted tables, 203 bytes):
//   u8 type (2 list, 4 alias)  PStr name (1 + 100)  PStr target (1 + 100)
#pragma once

#include <cstddef>
#include <cstdint>

#include "dir.h"
#include "fstr.h"
#include "omtypes.h"

inline constexpr StatusCode kDauOpenFailed = 1167;
inline constexpr StatusCode kDauDiskFull = 28;
inline constexpr StatusCode kDauUsedOtherwise = 140;
inline constexpr StatusCode kDauBadParameters = 34;

inline constexpr uint16_t kDauPrivate = 0x01, kDauReplace = 0x02, kDauSkipExisting = 0x04, kDauConfirm = 0x08,
                          kDauQuiet = 0x10, kDauErrorsOnly = 0x20, kDauAllMessages = 0x40;

inline constexpr uint16_t kDauKindBook = 1, kDauKindDelete = 3, kDauKindMhs = 4, kDauKindRename = 6,
                          kDauKindQvd = 7, kDauKindNcda = 11, kDauKindGmhs = 15, kDauKindNetBook = 19;

inline constexpr size_t kDauPendingSize = 203;

struct DauOptions {
    uint16_t options = 32;
    uint16_t selection = 255;
    uint16_t source = 0;
    uint16_t destination = 0;
    uint8_t owner = 0;
    bool purge = false;  // the tool purges by owner: no destination needed
    uint16_t sizeHint = 0;
    uint32_t successes = 0;
    uint32_t failures = 0;
    uint32_t skipped = 0;
    uint16_t tempCounter = 0;
};
// The library's state; the synchroniser sets its fields directly.
DauOptions& dauState();

struct DauPending {
    uint8_t type = 0;
    PStrByte name[101] = {};
    PStrByte target[101] = {};
};

// ---- library state, messages, files --------------------------------------------------------
StatusCode dauDefaults();
StatusCode dauSetOptions(uint16_t options, uint16_t selection, uint32_t kinds);
StatusCode dauInit(uint16_t expectedSize);
StatusCode dauEnd();
void dauTempName(char* path, size_t size);
// Text n of DAUERROR / DAUKEYW ("" when missing).
const char* dauError(uint16_t n);
const char* dauKeyword(uint16_t n);
void dauMessage(StatusCode status, const char* format, const PStrByte* text1, const PStrByte* text2);
void dauEntryText(StatusCode status);
void dauProgress(const char* format, const char* text);
// Console output of the library and the tool (standard output).
void dauPrintf(const char* format, ...) OM_PRINTF(1, 2);
void dauWrite(const char* text, size_t length);
// Asks the question of option 0x08; true for yes.
bool dauConfirm(const char* question);

StatusCode dauOpenFile(const PStrByte* path, StreamHandle* file, int16_t direction);
StatusCode dauCloseFile(StreamHandle* file);
// One line without its LF and a CR before it; 137 at the end of the file.
StatusCode dauReadLine(char* buffer, size_t size, StreamHandle* file);
StatusCode dauOpenQvd(const PStrByte* path, StreamHandle* stream);
StatusCode dauCloseQvd(StreamHandle* stream);

// ---- exports ------------------------------------------------------------------------------------
StatusCode dauNcdaToQvd(const PStrByte* pattern, const PStrByte* path, bool namesOnly, uint16_t selection);
StatusCode dauNcdaPages(const PStrByte* pattern, uint8_t kind, StreamHandle* stream, bool namesOnly);
StatusCode dauBookToQvd(const PStrByte* path);
StatusCode dauQvdAppendDelete(const PStrByte* path, const PStrByte* name);
StatusCode dauQvdAppendRename(const PStrByte* path, const PStrByte* oldName, const PStrByte* newName);
StatusCode dauConvertFile(const PStrByte* from, const PStrByte* to);

// ---- import -------------------------------------------------------------------------------------
StatusCode dauQvdImport(const PStrByte* path);
StatusCode dauQvdScan(DauQvdInput* input, DauPending* out);
StatusCode dauAddName(DirectoryItem* item);
StatusCode dauAddList(DirectoryItem* item, EntryId* id);
StatusCode dauAddAlias(DirectoryItem* item, const PStrByte* target, EntryId* id);
StatusCode dauAddAliasTo(DirectoryItem* item, const DirectoryEntry* target, EntryId* id);
StatusCode dauAddListMember(DirectoryItem* list, const PStrByte* member);
StatusCode dauDeleteListMember(const PStrByte* member, const PStrByte* list);
StatusCode dauDeleteName(const PStrByte* name, const PStrByte* address);
StatusCode dauRenameName(const PStrByte* oldName, const PStrByte* newName);
StatusCode dauDeleteExisting(const DauPending* pending);

// ---- seams --------------------------------------------------------------------------------------
// What the library needs of modules above it.  Null members keep their
// defaults: the browser and the network-book import log "<routine>: not
// built yet" once per run and answer 98; output goes to standard output;
// the confirmation reads a line from standard input.
struct DauSeams {
    // op 0 first page, 1 next; kind 1 names, 2 lists, 4 nicknames; the page
    // area has room for pageSize items; *first points into it.
    StatusCode (*browse)(uint16_t op, uint8_t kind, const PStrByte* pattern, DirectoryItem* area, uint16_t pageSize,
                         uint16_t* count, DirectoryItem** first) = nullptr;
    StatusCode (*importAddressBook)(uint32_t* successes, uint32_t* failures) = nullptr;
    void (*write)(const char* text, size_t length) = nullptr;
    bool (*readAnswer)(char* line, size_t size) = nullptr;
};
void dauSetSeams(const DauSeams* seams);  // null: the defaults
// Forgets which seams said "not built yet".
void dauResetNotBuilt();

// ---- the administration tool ------------------------------------------------------------------------
// The whole run: tables, command line, start-up, conversion, shut-down.
// Returns the status; dadmExitCode turns it into the program's exit code.
int dadmMain(char** arguments, int count);
int dadmExitCode(int status);
StatusCode dadmParseSwitch(const char* argument, char* code);
void dadmSetFileName(const char* name);
void dadmDebug(const char* format, ...) OM_PRINTF(1, 2);
void dadmPage(const char* text);
StatusCode dadmInit(bool bookIsSource);
StatusCode dadmTerm();
StatusCode dadmOpenBook(uint16_t options, uint16_t sizeParameter, bool sizeGiven, bool destination);
// Owner byte of an owner name or number; 0 when it names none.
uint8_t dadmOwnerByte(const char* text);
