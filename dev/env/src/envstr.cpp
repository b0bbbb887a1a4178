// Module state, seams, failure reports, tracked strings and resource lists.
//
// Tracked strings: every directory and text setting is a copy of its own.  The
// pool remembers at most 80 of them for the reset; a copy made when it is
// full is still returned.  Such copies used to be forgotten and never freed;
// they are now kept in an overflow list that envTerm frees, and counted so
// that callers can see the limit was passed.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "dosfs.h"
#include "envint.h"
#if __has_include("rsc.h")
#include "rsc.h"
#define ENV_HAVE_RSC 1
#endif
#if __has_include("win.h") && __has_include("winkbd.h")
#include "win.h"
#include "winkbd.h"
#define ENV_HAVE_WIN 1
#endif
#if __has_include("log.h") && __has_include("procvars.h")
#include "log.h"
#include "procvars.h"
#define ENV_HAVE_LOG 1
#endif

namespace envint {
namespace {

const char kSrc[] = "\\dev\\env\\src\\envstr.cpp";

// The table exactly as the caller gave it, null fields included. g().seams is the filled-in copy
// that the code calls through.
EnvSeams gGiven;

// A zero return from rscCopyResource means success. Without the resource layer every load is
// refused, so loadList and what rests on it report failure.
bool defaultLoadResource(const char* type, int16_t id, std::vector<uint8_t>* out) {
#ifdef ENV_HAVE_RSC
    return rscCopyResource(type, id, out) == 0;
#else
    (void)type;
    (void)id;
    (void)out;
    return false;
#endif
}
// Uses the nothrow form because envStrDup tests for null and turns it into kEnvNoMemory. The block
// comes from new[], so it has to go back through defaultFree, which uses delete[].
char* defaultAlloc(size_t size) { return new (std::nothrow) char[size]; }
void defaultFree(char* block) { delete[] block; }
#ifdef ENV_HAVE_LOG
void defaultReport(const char* src, int line, StatusCode status, bool logged, const char* text) {
    if (logged) logInternalErrorAt(src, line)(status, "%s", text);
    else logErrorAt(src, line)(status, "%s", text);
}
// The messages take no text argument: the name goes to the log line.
void defaultShow(StatusCode code, const char* argument) {
    if (argument && *argument) logAt(kSrc, __LINE__)(1, "Message", "%u: %s", static_cast<unsigned>(code), argument);
    shlError(code);
}
bool defaultLookupSwitch() { return vavuzoStoreLookupSwitch != 0; }
void defaultLogPath(const char* path) { logSetPath(path); }
void defaultLogFlush(bool on) { logSetFlushEach(on); }
// The argument is ignored; the log is given the global envUserMailDir.
void defaultLogUserDir(const char*) { logSetUserMailDir(envUserMailDir); }
#else
void defaultReport(const char*, int, StatusCode, bool, const char*) {}
void defaultShow(StatusCode code, const char* argument) {
    std::fprintf(stderr, "Error %u: %s\n", static_cast<unsigned>(code), argument ? argument : "");
}
bool defaultLookupSwitch() { return true; }
void defaultLogPath(const char*) {}
void defaultLogFlush(bool) {}
void defaultLogUserDir(const char*) {}
#endif
int defaultPlatformCode() { return 2; }
int defaultKindOfPath(const char*) { return 0; }
uint16_t defaultKinds() { return 0; }
StatusCode defaultUserForPath(const char*, char*, size_t) { return kStatusNotFound; }
uint8_t defaultServerVersion(const char*) { return 3; }
StatusCode defaultDsCheck() { return 1; }
void defaultDsRelease() {}
#ifdef ENV_HAVE_WIN
void defaultAnsiToOem(char* text) { win::AnsiToOem(text, text); }
#else
void defaultAnsiToOem(char*) {}
#endif

// The private rule database is held open denying every other opener until
// it is released; the DOS layer carries the refusal to other processes.
struct HeldFile {
    std::string path;
    uint16_t handle = 0;
    bool held = false;
};
// One file at most is held at a time; path and handle mean something only while held is true.
HeldFile gHeld;

// Success leaves the file open and held in gHeld until defaultReleaseUse or a later successful
// call for another path. A missing file or directory gives kStatusNotFound, a sharing, access or
// lock refusal gives 1169, and any other DOS error gives 1167.
StatusCode defaultInUse(const char* path) {
    // Asking again for the file already held must succeed at once, because a second open would run
    // into the deny-all handle kept here. The paths are compared exactly, so another spelling of
    // the same file does not match.
    if (gHeld.held && gHeld.path == path) return 0;
    uint16_t h = 0;
    uint16_t err = dos::open(path, dos::kAccessRead | dos::kShareDenyAll, &h);
    if (err == dos::kErrFileNotFound || err == dos::kErrPathNotFound) return kStatusNotFound;
    if (err == dos::kErrSharingViolation || err == dos::kErrAccessDenied || err == dos::kErrLockViolation)
        return 1169;
    if (err) return 1167;
    // The earlier file is closed only after the new open has worked, so a failed call leaves the
    // previous hold in place.
    if (gHeld.held) dos::close(gHeld.handle);
    gHeld.path = path;
    gHeld.handle = h;
    gHeld.held = true;
    return 0;
}
void defaultReleaseUse(const char* path) {
    // A path other than the held one is ignored, so a release cannot drop somebody else's hold.
    if (gHeld.held && gHeld.path == path) {
        dos::close(gHeld.handle);
        gHeld = HeldFile{};
    }
}

// The program's file name in DOS form.  The platform reports the Linux path;
// it is turned into the drive mapped at the longest prefix of it.
bool defaultModuleFileName(char* out, size_t size) {
    std::string host;
#ifdef ENV_HAVE_WIN
    char buf[1024] = {};
    if (win::GetModuleFileName(0, buf, sizeof buf) <= 0) return false;
    host = buf;
#else
    std::error_code ec;
    host = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return false;
#endif
    // Stored before the drive search, so the host path is known even when no mapped drive covers
    // it and the function returns false.
    g().moduleHostPath = host;
    std::string dosPath;
    // A colon in second place means the path already has a drive and needs no mapping.
    if (host.size() >= 2 && host[1] == ':') {
        dosPath = host;
    } else {
        std::string best;
        char bestDrive = 0;
        // With C: mapped at /srv and D: at /srv/app, the program /srv/app/bin/x lies under both.
        // D: wins with the longer root, the rest is bin/x, and the result is D:\bin\x.
        for (char d = 'A'; d <= 'Z'; ++d) {
            if (!dos::isDriveMapped(static_cast<uint8_t>(d - 'A'))) continue;
            char root[4] = {d, ':', '\\', 0};
            std::string r;
            if (dos::hostPath(root, &r)) continue;
            while (r.size() > 1 && r.back() == '/') r.pop_back();
            // The character after the root must be a slash, otherwise /srv/app would also claim
            // /srv/apple/x. The root "/" needs its own case because its slash is already part of
            // it.
            bool under = r == "/" ? host.size() > 1
                                  : host.compare(0, r.size(), r) == 0 && host.size() > r.size() && host[r.size()] == '/';
            // For equal roots the later drive letter wins, because of the >= test.
            if (under && r.size() >= best.size()) {
                best = r;
                bestDrive = d;
            }
        }
        if (!bestDrive) return false;
        // Skips the root and the slash after it; for "/" that slash is the root itself, so only
        // one character goes.
        std::string rest = host.substr(best == "/" ? 1 : best.size() + 1);
        for (char& c : rest)
            if (c == '/') c = '\\';
        dosPath = std::string(1, bestDrive) + ":\\" + rest;
    }
    // The extra one is for the NUL. A path that does not fit is refused whole, with out left
    // untouched, rather than cut short.
    if (dosPath.size() + 1 > size) return false;
    std::memcpy(out, dosPath.c_str(), dosPath.size() + 1);
    return true;
}
char defaultListSeparator() { return ','; }
const char* defaultGetEnv(const char* name) { return std::getenv(name); }

}  // namespace

// Sets itself up on first use. ready is set before the setup calls because resolveSeams calls g()
// again; set afterwards, the two would recurse without end. The seams are filled before
// settingsDefaults runs, so they are usable from there on.
State& g() {
    static State s;
    static bool ready = false;
    if (!ready) {
        ready = true;
        resolveSeams();
        settingsDefaults(true);
    }
    return s;
}

void resolveSeams() {
    EnvSeams& r = g().seams;
    // Starts again from the caller's table each time, so a field left null goes back to its
    // default and not to the seam installed before it.
    r = gGiven;
#define ENV_DEFAULT(field, fn) \
    if (!r.field) r.field = fn
    ENV_DEFAULT(loadResource, defaultLoadResource);
    ENV_DEFAULT(allocText, defaultAlloc);
    ENV_DEFAULT(freeText, defaultFree);
    ENV_DEFAULT(report, defaultReport);
    ENV_DEFAULT(showError, defaultShow);
    ENV_DEFAULT(platformCode, defaultPlatformCode);
    ENV_DEFAULT(netKindOfPath, defaultKindOfPath);
    ENV_DEFAULT(netGetKinds, defaultKinds);
    ENV_DEFAULT(netGetUserNameForPath, defaultUserForPath);
    ENV_DEFAULT(nwGetServerVersion, defaultServerVersion);
    ENV_DEFAULT(nwDsCheckLogin, defaultDsCheck);
    ENV_DEFAULT(nwDsRelease, defaultDsRelease);
    ENV_DEFAULT(ansiToOem, defaultAnsiToOem);
    ENV_DEFAULT(storeLookupSwitch, defaultLookupSwitch);
    ENV_DEFAULT(inUseTest, defaultInUse);
    ENV_DEFAULT(releaseUse, defaultReleaseUse);
    ENV_DEFAULT(moduleFileName, defaultModuleFileName);
    ENV_DEFAULT(listSeparator, defaultListSeparator);
    ENV_DEFAULT(logSetPath, defaultLogPath);
    ENV_DEFAULT(logSetFlushEach, defaultLogFlush);
    ENV_DEFAULT(logSetUserDir, defaultLogUserDir);
    ENV_DEFAULT(getEnv, defaultGetEnv);
#undef ENV_DEFAULT
}

// Returns the status it was given, so a caller can report and return in one statement. Text beyond
// 299 characters is cut. It differs from logged only in the flag passed to the report seam, which
// by default picks the ordinary error log over the internal one.
StatusCode recorded(const char* src, int line, StatusCode status, const char* format, ...) {
    char text[300] = "";
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    g().seams.report(src, line, status, false, text);
    return status;
}

StatusCode logged(const char* src, int line, StatusCode status, const char* format, ...) {
    char text[300] = "";
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    g().seams.report(src, line, status, true, text);
    return status;
}

void explain(const char* format, ...) {
    State& s = g();
    // The first explanation stays and later ones are dropped, so an outer caller cannot overwrite
    // the detail set closer to the failure.
    if (!s.failureDetail.empty()) return;
    char text[512] = "";
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    s.failureDetail = text;
}

StatusCode parseFile(const EnvTextBlock& block, const std::string& path, bool firstPass, bool directoryOnly) {
    State& s = g();
    // The path is held in the shared state only while envParseConfig runs, since that call
    // receives the text but not the file name.
    s.parsingFile = path;
    StatusCode st = envParseConfig(block.text(), firstPass, directoryOnly);
    s.parsingFile.clear();
    return st;
}

// Replaces the code with kStatusShown, so the original code reaches only the showError seam and
// the caller can no longer tell which error it was.
StatusCode shown(StatusCode code, const char* argument) {
    g().seams.showError(code, argument);
    return kStatusShown;
}

// Every pointer that envStrDup handed out from the pool is dead after this. Copies in the overflow
// list stay valid until freeOverflow.
void freePool() {
    State& s = g();
    for (char* p : s.pool) s.seams.freeText(p);
    s.pool.clear();
}

void freeOverflow() {
    State& s = g();
    for (char* p : s.overflow) s.seams.freeText(p);
    s.overflow.clear();
}

const char* env(const char* name) { return g().seams.getEnv(name); }

std::string upper(std::string s) {
    // The cast matters: toupper is undefined for negative values, which a plain char above 127 can
    // have.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Changes A to Z only and ignores the locale, so comparisons give the same answer everywhere.
static char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (lowerAscii(*a) != lowerAscii(*b)) return false;
    // The loop stops at the first end of either text, so they are equal only if both ended: "abc"
    // against "ABCD" compares NUL with D and fails.
    return *a == *b;
}

// An empty prefix matches any text, and a text shorter than the prefix fails at its NUL before
// anything beyond it is read.
bool prefixNoCase(const char* text, const char* prefix) {
    for (; *prefix; ++text, ++prefix)
        if (!*text || lowerAscii(*text) != lowerAscii(*prefix)) return false;
    return true;
}

}  // namespace envint

using namespace envint;

void envSetSeams(const EnvSeams* seams) {
    // Runs the first-use setup with the old table before the new one is installed. Tracked copies
    // are freed through whichever freeText is current at that time, so change allocText and
    // freeText together and while no copies are outstanding.
    g();
    gGiven = seams ? *seams : EnvSeams{};
    resolveSeams();
}

const EnvSeams* envGetSeams() { return &g().seams; }

// A null text is copied as an empty string. On failure *out keeps its old value. The copy belongs
// to this module, so callers must not free it.
StatusCode envStrDup(const char* text, const char** out) {
    State& s = g();
    if (!out) return kEnvBadArgument;
    if (!text) text = "";
    size_t n = std::strlen(text) + 1;
    char* p = s.seams.allocText(n);
    if (!p) return logged(kSrc, __LINE__, kEnvNoMemory, "No memory for a copy of %zu bytes", n);
    std::memcpy(p, text, n);
    if (s.pool.size() < kEnvPoolSize) {
        s.pool.push_back(p);
    } else {
        // Reported only when the overflow list is empty, so once for the first copy past the limit
        // and not for each one after it. The status is 0 because the call still succeeds.
        if (s.overflow.empty()) recorded(kSrc, __LINE__, 0, "More than %zu tracked strings", kEnvPoolSize);
        s.overflow.push_back(p);
    }
    *out = p;
    return 0;
}

size_t envPoolCount() { return g().pool.size(); }
size_t envPoolOverflow() { return g().overflow.size(); }

// "CST#" lists: a big-endian u16 count, then the texts, each followed by a NUL.
bool envint::loadList(int16_t listId, std::vector<std::string>* out) {
    out->clear();
    std::vector<uint8_t> bytes;
    if (!g().seams.loadResource("CST#", listId, &bytes) || bytes.size() < 2) return false;
    // The bytes 0, 2, 'A', 0, 'B', 'C', 0 give a count of 2 and the entries "A" and "BC". A count
    // of zero is a valid empty list, and bytes after the last counted entry are ignored.
    size_t count = (static_cast<size_t>(bytes[0]) << 8) | bytes[1];
    size_t pos = 2;
    for (size_t i = 0; i < count; ++i) {
        size_t end = pos;
        while (end < bytes.size() && bytes[end] != 0) ++end;
        if (end >= bytes.size()) {  // damaged list: an entry without its NUL
            // Drops the entries already read, so a caller never works with part of a list.
            out->clear();
            return false;
        }
        out->emplace_back(reinterpret_cast<const char*>(bytes.data()) + pos, end - pos);
        pos = end + 1;
    }
    return true;
}

// Returns a position counted from 1, with 0 for no match. The first empty entry ends the search:
// in "on", "", "off" the text "off" is not found.
int envint::lookupIn(const std::vector<std::string>& list, const char* text) {
    for (size_t i = 0; i < list.size() && !list[i].empty(); ++i)
        if (equalNoCase(list[i].c_str(), text)) return static_cast<int>(i + 1);
    return 0;
}

// n counts from 1, matching the result of lookupIn. The list is loaded anew on each call. An empty
// entry also returns false, though *out has then been set to the empty text.
bool envListEntry(int16_t listId, int n, std::string* out) {
    std::vector<std::string> list;
    if (n < 1 || !out || !loadList(listId, &list) || static_cast<size_t>(n) > list.size()) return false;
    *out = list[static_cast<size_t>(n) - 1];
    return !out->empty();
}
