// The directory administration tool: its text tables, command line,
// start-up and shut-down, the opening of the address book, and the run that
// hands each conversion to the administration library.
//
// Exit codes: the run's status; statuses above 255 do not fit an exit code
// and end the program with 255 (their text is printed unless -S0).

#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core.h"
#include "dau.h"
#include "dauint.h"
#include "deroz.h"
#include "env.h"
#include "fil.h"
#include "intl.h"
#include "log.h"
#include "mem.h"
#include "tdb.h"
#include "win.h"
#include "winuser.h"
#include "zavurav.h"

namespace {

const char kSrc[] = "\\dev\\dir\\src\\dadm.cpp";
const char kResourceFile[] = "OMAILUTL.RSC";
const char kMonitor[] = "VaVuzo Monitor";
// The sum of the first five tables; dadmMain refuses to run on another total. Adding or removing a
// message there means changing this number.
constexpr uint16_t kTableTotal = 74;
constexpr StatusCode kDstUnreadable = 2;

// The values index kTableNames and Tables, so the orders must agree. kOwn has to stay the last
// real table, because the total is taken over those before it.
enum Table { kErr, kIni, kTak, kHlp, kCpy, kOwn, kTables };
const char* const kTableNames[kTables] = {"OMDIRERR", "OMDIRINI", "OMDIRTAK", "OMDIRHLP", "OMDIRCPY", "OMDIROWN"};

struct Tables {
    const char* const* texts[kTables] = {};
    uint16_t counts[kTables] = {};
};
Tables gTables;

// A missing table, a number past its end and a null entry all give an empty string, so callers can
// print or join the result without a check.
const char* text(Table t, uint16_t n) {
    return gTables.texts[t] && n < gTables.counts[t] && gTables.texts[t][n] ? gTables.texts[t][n] : "";
}
const char* err(uint16_t n) { return text(kErr, n); }

// The state of one run: parse fills it from the command line, dadmInit records how far start-up
// came, and dadmTerm undoes from that. dadmMain resets it before each run.
struct Run {
    uint16_t options = 32;
    // Counts only when -O was given; dadmRun puts 255 in its place otherwise.
    uint16_t selection = 0;
    bool selectionGiven = false;
    // Filled in the order of the switches, the first kind named being the source; 0 means not
    // given.
    uint16_t source = 0, destination = 0;
    // Filled from the front as names turn up. -R takes the first two for the old and the new name
    // and leaves the third for a QVD file; -D takes one and leaves the second.
    std::string names[3];
    std::string pattern = "*";
    bool namesOnly = false;
    bool journal = false;
    std::string journalName;
    uint16_t size = kDirDefaultBookSize;
    bool sizeGiven = false;
    bool purge = false;
    // 0 stands for no owner given, which is why dadmOwnerByte uses 0 for failure.
    uint8_t owner = 0;
    std::string ownerText;
    uint8_t sortOrder = 0;
    bool optionByte = false, force = false, memReport = false, debug = false;
    std::string user, mailDir, store;
    uint8_t cacheSlots = 0;
    bool appendGiven = false;  // -A: the single records are appended to the QVD file
    bool helpShown = false;
    // Start-up steps reached and whether the log-in ran.
    int reached = -1;
    // Kept apart from the step counter because step 13 also counts as reached when the log-in
    // failed and the run went on.
    bool loggedIn = false;
    int16_t resourceFile = 0;
};
Run gRun;

bool quiet() { return gRun.options & kDauQuiet; }

void toPStr(const std::string& s, PStrByte out[256]) {
    // Longer text is cut at kPStrMax, so the length fits its one byte.
    const size_t n = s.size() > kPStrMax ? kPStrMax : s.size();
    out[0] = static_cast<PStrByte>(n);
    std::memcpy(out + 1, s.data(), n);
}

void print(const std::string& s) { dauPrintText(s); }

}  // namespace

// Returns kDirBadArgument even when help was asked for, so showing help ends the program with a
// non-zero code.
StatusCode dadmShowHelp(bool asked) {
    print(asked ? text(kCpy, 0) : text(kHlp, 0));
    print(text(kHlp, 1));
    dadmPage("More...");
    print(text(kHlp, 2));
    return kDirBadArgument;
}

namespace {

// A slash also starts a switch. A value such as /tmp/a.qvd must therefore be joined to its switch,
// as in -T/tmp/a.qvd; as a separate argument it would be read as a switch itself.
bool isSwitch(const char* a) { return a && (a[0] == '-' || a[0] == '/'); }

const char* sourceName(uint16_t kind) {
    switch (kind) {
    case kDauKindBook: return err(26);
    case kDauKindQvd: return err(27);
    case kDauKindNcda: return err(37);
    case kDauKindNetBook: return err(44);
    default: return "";
    }
}

void summary(StatusCode status) {
    // The totals come from the library's shared state, where both the library and runConversion
    // count. Quiet mode prints none of this.
    if (quiet()) return;
    const DauOptions& s = dauState();
    print("\n");
    print(dauFormat(err(17), {}, {static_cast<long long>(s.successes)}));
    print(dauFormat(err(18), {}, {static_cast<long long>(s.failures)}));
    print("\n");
    if (status == kDauBadParameters) print(err(6));
    print(status ? err(2) : err(0));
}

// ---- the command line -------------------------------------------------------------------------------

// 0 parsed; otherwise the status the run ends with.
StatusCode parse(int count, char** args) {
    // Arguments are handled from left to right and take effect at once. A later switch can
    // override an earlier one, and -S0 silences just the messages that come after it.
    Run& r = gRun;
    // The value of a switch: the rest of the argument, or the next argument
    // when that is not a switch.
    auto value = [&](int& i, const char* rest, std::string* out) {
        if (*rest) {
            *out = rest;
            return true;
        }
        // i is the loop's own counter, so a value taken from the next argument is not looked at
        // again. In "-T -B" the next argument is a switch: -T goes without a value and -B is still
        // handled.
        if (i + 1 < count && !isSwitch(args[i + 1])) {
            *out = args[++i];
            return true;
        }
        return false;
    };
    auto missing = [&]() {
        if (!quiet()) print(err(6));
        return kDirBadArgument;
    };
    // The first kind becomes the source, the second the destination, and a third is ignored. "-B
    // -Tout.qvd" writes the book to a file, and "-Tout.qvd -B" imports that file.
    auto setKind = [&](uint16_t kind) {
        if (!r.source)
            r.source = kind;
        else if (!r.destination)
            r.destination = kind;
    };
    for (int i = 1; i < count; ++i) {
        const char* a = args[i];
        char code = 0;
        if (dadmParseSwitch(a, &code)) continue;  // an unlisted switch is passed over
        // 100 marks an argument that is neither a switch nor the value of one. It is reported and
        // passed over, and the run goes on.
        if (code == 100) {
            if (!quiet()) print(dauFormat(err(12), {a}, {}));
            continue;
        }
        // An accepted switch has a letter after its sign, so this points at worst to the closing
        // zero.
        const char* rest = a + 2;
        std::string v;
        switch (code) {
        case 'B':
            // -Bu sets the cache and does not name the book as source or destination. It needs two
            // digits: -Bu08 gives 8, while -Bu8 changes nothing.
            if (rest[0] == 'u' || rest[0] == 'U') {
                if (std::isdigit(static_cast<unsigned char>(rest[1])) && std::isdigit(static_cast<unsigned char>(rest[2])))
                    r.cacheSlots = static_cast<uint8_t>((rest[1] - '0') * 10 + (rest[2] - '0'));
                break;
            }
            setKind(kDauKindBook);
            break;
        case 'T':
            if (!value(i, rest, &v)) v = "user.qvd";
            dadmSetFileName(v.c_str());
            setKind(kDauKindQvd);
            break;
        case 'N':
            // -N has to come before a switch that names a source, since it would otherwise have to
            // replace that source.
            if (r.source) return kDirBadArgument;
            r.source = kDauKindNcda;
            if (*rest) r.pattern = rest;
            break;
        case 'W':
            r.source = kDauKindNetBook;
            r.destination = kDauKindBook;
            r.options |= kDauReplace;
            break;
        // Sets the source outright, so the place to delete from must follow: "-D name -B" has the
        // book as destination, whereas "-B -D name" leaves the destination at 0.
        case 'D':
            if (!value(i, rest, &v)) {
                if (!quiet()) print(err(15));
                return kDirBadArgument;
            }
            dadmSetFileName(v.c_str());
            r.source = kDauKindDelete;
            r.options |= kDauReplace;
            break;
        case 'R': {
            if (!value(i, rest, &v)) {
                if (!quiet()) print(err(13));
                return kDirBadArgument;
            }
            std::string second;
            // With an empty rest the new name can come just from the next argument, so the two
            // names stay separate even when the first is joined to -R.
            if (!value(i, "", &second)) {
                if (!quiet()) print(err(14));
                return kDirBadArgument;
            }
            dadmSetFileName(v.c_str());
            dadmSetFileName(second.c_str());
            r.source = kDauKindRename;
            r.options |= kDauReplace;
            break;
        }
        case 'Y': r.purge = true; break;
        // Replacing and skipping exclude each other, so setting one bit clears the other. -An
        // skips existing entries; plain -A replaces them.
        case 'A':
            r.appendGiven = true;
            if (rest[0] == 'n' || rest[0] == 'N') {
                r.options = static_cast<uint16_t>((r.options & ~kDauReplace) | kDauSkipExisting);
            } else {
                r.options = static_cast<uint16_t>((r.options & ~kDauSkipExisting) | kDauReplace);
            }
            break;
        case 'E':
            if (!value(i, rest, &r.mailDir)) return missing();
            break;
        case 'J':
            r.journal = true;
            // The name is optional, so the result is not looked at; without a name journalOn
            // leaves the journal's name alone.
            value(i, rest, &r.journalName);
            break;
        case 'I': {
            if (!value(i, rest, &v)) return missing();
            r.owner = dadmOwnerByte(v.c_str());
            if (!r.owner) {
                if (!quiet()) print(err(42));
                return kDirBadArgument;
            }
            r.ownerText = v;
            break;
        }
        case 'O':
            // Letters add up: -Ona gives 1 | 2 = 3. -O without a known letter selects 0, which is
            // not the same as leaving -O out.
            r.selectionGiven = true;
            for (const char* p = rest; *p; ++p) {
                switch (*p) {
                case 'n': case 'N': r.selection |= 1; break;
                case 'a': case 'A': r.selection |= 2; break;
                case 'l': case 'L': r.selection |= 4; break;
                default: break;
                }
            }
            break;
        case 'S':
            if (rest[0] == '0') {
                r.options = static_cast<uint16_t>((r.options & ~kDauErrorsOnly) | kDauQuiet);
            } else if (rest[0] == '2') {
                r.options = static_cast<uint16_t>((r.options & ~kDauErrorsOnly) | kDauAllMessages);
            }
            break;
        case '!': r.force = true; break;
        case 'F':
            if (!value(i, rest, &v)) return missing();
            if (v == "n" || v == "N") {
                r.namesOnly = true;
            } else if (v != "b" && v != "B") {
                return kDirBadArgument;
            }
            break;
        case 'Q':
            if (!value(i, rest, &v)) return missing();
            if (v == "l" || v == "L") {
                r.sortOrder = 1;
            } else if (v == "f" || v == "F") {
                r.sortOrder = 0;
            } else {
                return kDirBadArgument;
            }
            break;
        case 'L': {
            if (!value(i, rest, &v)) return missing();
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            // Allows 1 and the even numbers from 2 to 16 with nothing after them, so "4k" is
            // refused. The largest, 16 * 1024 = 16384, fits the 16-bit size.
            if (!end || *end || !(n == 1 || (n >= 2 && n <= 16 && n % 2 == 0))) {
                if (!quiet()) print(err(16));
                return 79;
            }
            r.size = static_cast<uint16_t>(n * 1024);
            r.sizeGiven = true;
            break;
        }
        case 'U':
            if (!value(i, rest, &r.user)) return missing();
            break;
        case 'Z':
            if (!value(i, rest, &r.store)) return missing();
            break;
        case 'P': r.options |= kDauPrivate; break;
        case '1': r.optionByte = true; break;
        case '#': r.memReport = true; break;
        case '*':
            r.debug = true;
            dadmDebug("%s\n", "Enabled");
            break;
        case '?':
        case 'H':
            // Ends the parsing at once; the flag keeps dadmRun from printing a summary under the
            // help text.
            r.helpShown = true;
            return dadmShowHelp(true);
        default: break;
        }
    }
    return 0;
}

// ---- the address book --------------------------------------------------------------------------------

void setBookOptions(uint8_t books) {
    // These settings are made just before dirCreate by each caller, so the book is created with
    // the chosen sort order.
    dirSetBookOptions(books, gRun.sortOrder);
    dirSetOptionWord(gRun.optionByte ? 1 : 0);
}

// Opens for reading; a missing public book is created (the private one
// holds the entries) and the books opened for update.
StatusCode openReading(uint16_t size) {
    StatusCode r = dirInit();
    // Without kDauPrivate the missing-book status goes back to the caller and nothing is created.
    if (r == kDirPublicMissing && (gRun.options & kDauPrivate)) {
        setBookOptions(kDirBookPublic);
        r = dirCreate(2, size);
        if (!r) r = dirInitForUpdate();
    }
    return r;
}

// Opens for update; a missing private book is created.
StatusCode openUpdating(uint16_t size) {
    StatusCode r = dirInitForUpdate();
    if (r == kDirPrivateMissing) {
        setBookOptions(kDirBookPrivate);
        r = dirCreate(1, size);
        if (!r) r = dirInitForUpdate();
    }
    return r;
}

// ---- the run -------------------------------------------------------------------------------------------

StatusCode journalOn() {
    // Called after the book is open; without -J it succeeds and does nothing, so callers can chain
    // it unconditionally. A journal name has to be set before journalling is switched on.
    if (!gRun.journal) return 0;
    if (!gRun.journalName.empty()) {
        if (StatusCode r = dirSetJournalName(gRun.journalName.c_str())) return r;
    }
    return dirJournal(1);
}

StatusCode runConversion(const char* tempPath) {
    Run& r = gRun;
    DauOptions& s = dauState();
    PStrByte first[256], second[256], third[256];
    toPStr(r.names[0], first);
    toPStr(r.names[1], second);
    toPStr(r.names[2], third);
    // The result for a source and destination that no case below handles, such as a deletion
    // without a destination; summary adds its own message for it.
    StatusCode st = kDauBadParameters;
    auto open = [&](bool destination) {
        return dadmOpenBook(r.options, r.size, r.sizeGiven, destination);
    };
    // -D and -R ask for replacing in the book; their record goes to a QVD
    // file that is replaced unless -A was given.
    auto single = [&](bool rename) {
        // The options are shared with the library, so they are put back once the record is
        // written.
        const uint16_t options = s.options;
        if (!r.appendGiven) s.options = static_cast<uint16_t>(s.options & ~(kDauReplace | kDauSkipExisting));
        const StatusCode result = rename ? dauQvdAppendRename(third, first, second) : dauQvdAppendDelete(second, first);
        s.options = options;
        return result;
    };
    // For operations on a single record, where one status stands for one success or one failure.
    auto count = [&](StatusCode result) {
        if (result == 0)
            ++s.successes;
        else
            ++s.failures;
        return result;
    };
    const uint8_t book = (r.options & kDauPrivate) ? kDirBookPrivate : kDirBookPublic;
    switch (r.source) {
    case kDauKindNetBook:
        if ((st = open(true))) break;
        st = dauImportAddressBook(&s.successes, &s.failures);
        break;
    case kDauKindBook:
        if (r.destination == kDauKindQvd) {
            // The chain stops at the first failure, so the journal is not switched on for a book
            // that did not open.
            if ((st = open(false)) || (st = journalOn())) break;
            st = dauBookToQvd(first);
        } else if (r.destination == 0 || r.destination == kDauKindBook) {
            if ((st = open(true)) || (st = journalOn())) break;
            // With the book as source and no second kind, or the book twice, the work is the
            // opening itself, plus removal of one owner's entries when -Y and an owner are set.
            st = r.purge && r.owner ? dirPurgeOwner(book, r.owner, nullptr) : 0;
        }
        break;
    case kDauKindDelete:
        intlAnsiToOemP(first);
        if (r.destination == kDauKindQvd) {
            st = count(single(false));
        } else if (r.destination == kDauKindBook) {
            if ((st = open(true)) || (st = journalOn())) break;
            st = count(dauDeleteName(first, nullptr));
        }
        break;
    case kDauKindRename:
        intlAnsiToOemP(first);
        if (r.destination == kDauKindQvd) {
            st = count(single(true));
        } else if (r.destination == kDauKindBook) {
            if ((st = open(true)) || (st = journalOn())) break;
            st = count(dauRenameName(first, second));
        }
        break;
    case kDauKindQvd:
        if (r.destination == kDauKindBook) {
            if ((st = open(true)) || (st = journalOn())) break;
            st = dauQvdImport(first);
        } else if (r.destination == kDauKindQvd) {
            st = dauConvertFile(first, second);
        }
        break;
    case kDauKindNcda: {
        PStrByte pattern[256], temp[256];
        toPStr(r.pattern, pattern);
        if (r.destination == kDauKindQvd) {
            st = dauNcdaToQvd(pattern, first, r.namesOnly, s.selection);
        } else if (r.destination == kDauKindBook) {
            if ((st = open(true))) break;
            // The owner's old entries go before the new ones are fetched, so the import does not
            // meet them.
            if (r.purge && r.owner && (st = dirPurgeOwner(book, r.owner, nullptr))) break;
            if ((st = journalOn())) break;
            toPStr(tempPath, temp);
            // The import goes through a temporary QVD file. While it is written the library runs
            // quietly with everything selected; the user's settings return before the import into
            // the book, so that step reports and selects as asked.
            const uint16_t options = s.options, selection = s.selection;
            s.options = kDauQuiet;
            s.selection = 255;
            st = dauNcdaToQvd(pattern, temp, false, 255);
            s.options = options;
            s.selection = selection;
            if (!st) st = dauQvdImport(temp);
            // The temporary file is removed after a failed conversion too. Failing to remove it
            // prints a message but does not change the run's status.
            if (filDelete(tempPath) && !quiet()) print(err(5));
        }
        break;
    }
    default: break;
    }
    return st;
}

}  // namespace

// ---- entry points -----------------------------------------------------------------------------------------

StatusCode dadmRun(int count, char** args) {
    Run& r = gRun;
    StatusCode st = parse(count, args);
    // Nothing has been started yet, so there is only the summary to print, and none after help.
    if (st) {
        if (!r.helpShown) summary(st);
        return st;
    }
    r.selection = r.selectionGiven ? r.selection : 255;
    r.options |= kDauPrivate;
    // dadmInit has reported the failing step itself. The steps that succeeded are undone by
    // dadmTerm, which dadmMain calls in this case too.
    if ((st = dadmInit(r.source == kDauKindBook))) return st;
    char tempPath[kFilPathMax] = {};
    dauTempName(tempPath, sizeof tempPath);
    DauOptions& s = dauState();
    s.purge = r.purge;
    if (r.owner) s.owner = r.owner;
    // Both kinds travel in one number, the source in the upper 16 bits: source 3 and destination 1
    // would give 0x00030001.
    if ((st = dauSetOptions(r.options, r.selection, uint32_t{r.source} << 16 | r.destination))) {
        if (!quiet()) print(err(4));
        summary(st);
        return st;
    }
    if (!quiet()) print(text(kHlp, 0));
    // Changes are not written out one by one from here on, so the run is complete only after
    // dadmTerm has closed the books.
    dirSetFlushAlways(false);
    tdbSetFlushLevel(1);
    // A purge without a destination converts nothing, so it gets no line about a source and a
    // destination.
    if (!quiet() && !(r.purge && !r.destination)) {
        std::string line = err(24);
        if (r.source == kDauKindDelete) line = err(34);
        if (r.source == kDauKindRename) line = err(35);
        if (r.source != kDauKindDelete && r.source != kDauKindRename) line += sourceName(r.source);
        if (r.source != kDauKindDelete && r.source != kDauKindRename) line += err(25);
        if (r.destination == kDauKindBook) line += err(26);
        if (r.destination == kDauKindQvd) line += r.namesOnly ? err(36) : err(27);
        print(line + "\n\n");
    }
    if (r.purge) {
        // A purge from this source without -I falls back to owner 'P'. The library's copy was set
        // earlier from r.owner, so it has to be updated here as well.
        if (!r.owner && r.source == kDauKindNcda) {
            r.owner = 'P';
            r.ownerText = "NCDA";
            s.owner = r.owner;
        }
        if (!quiet()) print(dauFormat(err(43), {r.ownerText.c_str(), err(26)}, {}));
    }
    st = runConversion(tempPath);
    summary(st);
    return st;
}


StatusCode dadmParseSwitch(const char* argument, char* code) {
    *code = 0;
    // 100 is the code of a lower-case d. Switch letters are made upper case below, so it cannot be
    // mistaken for one.
    if (!isSwitch(argument)) {
        *code = 100;
        return 0;
    }
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(argument[1])));
    // strchr also finds the closing zero of the list, so a lone "-" would match without the test
    // of c; with it the result is kDirNotFound.
    if (std::strchr("BTNWDRYAEJIOS!FQLUZP1#*?H", c) && c) {
        *code = c;
        return 0;
    }
    return kDirNotFound;
}

// The first empty slot takes the name, so an empty name leaves its slot free for the next one.
// With three names stored, a further one is dropped.
void dadmSetFileName(const char* name) {
    for (std::string& slot : gRun.names)
        if (slot.empty()) {
            slot = name ? name : "";
            return;
        }
}

void dadmDebug(const char* format, ...) {
    if (!gRun.debug) return;
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    print(std::string("DEBUG: ") + buf);
}

// Does not wait for a key: the prompt is printed, overwritten with as many blanks and the cursor
// put back. Nothing is printed when the output is not a terminal.
void dadmPage(const char* prompt) {
    if (!isatty(STDOUT_FILENO)) return;
    const std::string p = prompt ? prompt : "";
    print(p + "\r" + std::string(p.size(), ' ') + "\r");
}

uint8_t dadmOwnerByte(const char* value) {
    // Matches the first five entries of the owner table by position, so the two must be changed
    // together.
    static const uint8_t kBytes[5] = {'0', ' ', 'P', 0xA0, 0xB0};
    if (!value || !*value) return 0;
    for (uint16_t i = 0; i < 5; ++i)
        if (::strcasecmp(value, text(kOwn, i)) == 0 && text(kOwn, i)[0]) return kBytes[i];
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    // Numbers are tried after the names and map 1 to 64 onto 192 to 255: "5" gives 196 and "64"
    // gives 255, the largest a byte holds.
    if (end && !*end && n >= 1 && n <= 64) return static_cast<uint8_t>(191 + n);
    return 0;
}

StatusCode dadmInit(bool bookIsSource) {
    Run& r = gRun;
    CoreHooks& h = coreHooks();
    // The number serves twice: it picks the message for a failure, and it is recorded as the last
    // step done, which dadmTerm compares with its own levels. Renumbering a step means changing
    // both.
    auto step = [&](int n, StatusCode st) {
        if (st) {
            if (!quiet()) print(dauFormat(text(kIni, static_cast<uint16_t>(n)), {kResourceFile}, {st}));
            return st;
        }
        r.reached = n;
        return StatusCode{0};
    };
    // An unset hook counts as success, so its step is still recorded as reached.
    auto call = [](StatusCode (*fn)()) { return fn ? fn() : StatusCode{0}; };
    StatusCode st = 0;
    if ((st = step(0, call(h.memInit)))) return st;
    if ((st = step(1, call(h.lstInit)))) return st;
    if (h.netDetect) h.netDetect();
    if ((st = step(2, call(h.filInit)))) return st;
    if ((st = step(3, call(h.envInitProgramDir)))) return st;
    if ((st = step(4, call(h.rscInit)))) return st;
    // The directory is joined to the name as it stands, so it must end with its own separator.
    const std::string path = std::string(h.programDir ? h.programDir() : "") + kResourceFile;
    if ((st = step(5, h.rscOpenFile ? h.rscOpenFile(path.c_str(), &r.resourceFile) : 0))) return st;
    if ((st = step(6, call(h.intlInit)))) return st;
    if ((st = step(7, call(h.mtlInit)))) return st;
    if ((st = step(8, call(h.tmInit)))) return st;
    // Has to come before envInit, which sets up the user's environment.
    if (!r.mailDir.empty()) envSetUserDirOverride(r.mailDir.c_str());
    PStrByte user[256];
    toPStr(r.user, user);
    st = h.envInit ? h.envInit(user, 0) : 0;
    if (!st) st = call(h.envReadConfigFiles);
    if ((st = step(9, st))) return st;
    st = call(h.tmLoadDstFile);
    if (st == kDstUnreadable) st = 0;  // tolerated, as at every start
    if ((st = step(10, st))) return st;
    if ((st = step(11, h.filSecInit ? h.filSecInit(bookIsSource) : 0))) return st;
    // The preset is given ahead of tdbInit, the step that starts the table module.
    if (r.cacheSlots) tdbPresetCache(r.cacheSlots, 49152, r.cacheSlots);
    if ((st = step(12, call(h.tdbInit)))) return st;
    // The log-in: without the network the session-level statuses end only
    // the log-in, so conversions of local files still run.  Only the
    // directory-assistance and network-book sources need the network; the
    // other conversions go on after any failed log-in, which the log keeps.
    PStrByte name[256];
    toPStr(r.user, name);
    // Without -U the name comes from the configuration, which was read in step 9.
    if (!name[0] && h.configUserName) h.configUserName(name);
    st = h.mtlLogin ? h.mtlLogin(name, 0, 0, 0) : 0;
    if (st == 0) {
        r.loggedIn = h.mtlLogin != nullptr;
    } else if (mtlIsSessionStatus(st) || (h.mtlIsMessageError && !h.mtlIsMessageError(st)) ||
               (r.source != kDauKindNcda && r.source != kDauKindNetBook)) {
        logAt(kSrc, __LINE__)(1, "Directory", "log-in not made (%u): going on without the network", st);
        st = 0;
    }
    if ((st = step(13, st))) return st;
    const char* rdb = h.ruleDatabasePath ? h.ruleDatabasePath() : "";
    st = 0;
    // The rule database is created when its file is missing and is opened afterwards in both
    // cases.
    if (h.filExists && !h.filExists(rdb ? rdb : "")) st = call(h.rdbCreate);
    if (!st) st = call(h.rdbOpen);
    if ((st = step(14, st))) return st;
    return step(15, dauInit(0));
}

// Undoes what dadmInit reached, as far as each level shows. A failing step is reported and the
// rest still run; the first failure is what is returned.
StatusCode dadmTerm() {
    Run& r = gRun;
    CoreHooks& h = coreHooks();
    StatusCode first = 0;
    auto take = [&](int level, int n, StatusCode (*fn)()) {
        if (r.reached < level || !fn) return;
        StatusCode st = fn();
        if (st) {
            if (!quiet()) print(dauFormat(text(kTak, static_cast<uint16_t>(n)), {kResourceFile}, {st}));
            if (!first) first = st;
        }
    };
    if (r.loggedIn) take(13, 0, h.mtlLogout);
    r.loggedIn = false;
    // The books are closed while the table module is still running; tdbTerm follows further down.
    take(12, 1, dirTerm);
    take(15, 2, dauEnd);
    take(14, 3, h.rdbClose);
    take(7, 4, h.mtlTerm);
    take(12, 5, h.tdbTerm);
    take(11, 6, h.filSecTerm);
    if (r.reached >= 6 && h.intlReset) h.intlReset();
    if (r.reached >= 5 && h.rscCloseFile) h.rscCloseFile(r.resourceFile);
    take(1, 7, h.lstTerm);
    // Memory is measured after the other modules have ended but before memShutdown takes the
    // allocator away.
    if (r.memReport && r.reached >= 0) {
        uint32_t conventional = 0, ems = 0;
        memFreeSpace(2, &conventional, nullptr, nullptr, nullptr, nullptr);
        memFreeSpace(1, &ems, nullptr, nullptr, nullptr, nullptr);
        print(dauFormat("\nMemory used: %lu bytes conventional + %lu bytes EMS = %lu bytes total\n", {},
                        {conventional, ems, static_cast<long long>(conventional) + ems}));
    }
    take(0, 8, h.memShutdown);
    // Makes a second call find nothing left to undo.
    r.reached = -1;
    return first;
}

// Chooses between three ways: reading a source, keeping an existing book that is to be merged or
// purged, and creating a new one. Success ends with dauInit, which gets the block size of the book
// that is really open.
StatusCode dadmOpenBook(uint16_t options, uint16_t size, bool sizeGiven, bool destination) {
    StatusCode r = 0;
    const bool priv = options & kDauPrivate;
    if (!destination) {
        if (gRun.force) tdbSetIntegrityChecks(false);
        r = openReading(size);
    } else if ((options & (kDauReplace | kDauSkipExisting)) || gRun.purge) {
        r = priv ? openReading(size) : openUpdating(size);
    } else {
        // Creating a book is confirmed first unless -S0 or -! was given. Cancelling returns
        // directly, without the error text below.
        if (!(options & kDauQuiet) && !gRun.force) {
            const int16_t answer = win::MessageBox(win::FindWindow(kMonitor, kMonitor), err(21), kMonitor,
                                                   win::MB_OKCANCEL);
            if (answer == win::IDCANCEL) return kDirEndOfFile;
        }
        if (priv) {
            setBookOptions(kDirBookPrivate);
            r = dirCreate(1, size);
            if (!r) r = openReading(size);
        } else {
            // Without -L the new public book takes over the block size of the present one. That
            // book is opened just to read the size and closed again before dirCreate.
            if (!sizeGiven && dirInit() == 0) {
                uint16_t block = 0;
                if (dirCount(&block) == 0 && block) size = block;
                dirTerm();
            }
            setBookOptions(kDirBookPublic);
            r = dirCreate(2, size);
            if (!r) r = openUpdating(size);
        }
    }
    if (!r) {
        uint16_t block = 0;
        r = dirCount(&block);
        if (!r) return dauInit(block);
    }
    if (!(options & kDauQuiet)) {
        print(dauFormat(err(3), {}, {r}));
        if (r == kDauDiskFull) print(err(19));
    }
    dirCloseUpdated();
    return r;
}

// Clamping keeps a large status from being cut to its low byte by the system: 256 would become 0
// and look like success. 79 stays 79, and 1025 becomes 255.
int dadmExitCode(int status) { return status < 0 ? 255 : status > 255 ? 255 : status; }

// Clears the state of an earlier run, loads the texts before anything can be printed, and pairs
// dadmRun with dadmTerm whatever status the run returned.
int dadmMain(char** arguments, int count) {
    gRun = Run{};
    dauState() = DauOptions{};
    uint16_t total = 0;
    for (int t = 0; t < kTables; ++t) {
        gTables.texts[t] = zavuravLoadTable(kTableNames[t], &gTables.counts[t]);
        if (!gTables.texts[t]) gTables.counts[t] = 0;
        if (t < kOwn) total = static_cast<uint16_t>(total + gTables.counts[t]);
    }
    if (total != kTableTotal) {
        // The error table may itself be the one that is missing, so a built-in text stands ready.
        const char* t = err(1);
        print(t[0] ? t : "Incorrect number of resourced messages, exiting.\n");
        return 6;
    }
    if (count == 2 && isSwitch(arguments[1]) && std::strcmp(arguments[1] + 1, "?") == 0) return dadmShowHelp(true);
    // Between 1 and 14 arguments after the program name are accepted; outside that the short help
    // is shown and nothing is started.
    if (count < 2 || count > 15) return dadmShowHelp(false);
    StatusCode status = dadmRun(count, arguments);
    if (!quiet() && status >= 1024) corePrintError(status, nullptr);
    // The books are written out when they close (the run does not flush
    // after every change): a failure there is the run's failure.
    const StatusCode closed = dadmTerm();
    // The run's own failure takes precedence; a failure while closing shows up just when the run
    // succeeded.
    return status ? status : closed;
}
