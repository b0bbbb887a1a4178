// Start-up search, the single-instance lock, reset and shut-down.
//
// envSetup finds the user's mail directory (argument, "OMAIL", the
// synchroniser's configuration, the "OMAIL.INI" search or a new directory),
// reads the configuration files in their passes (program directory, then
// shared directory, then user: the last one read wins) and, for the MHS
// transport (platform code 0), detects the MHS installation.
//
// At every full start-up the work directory is emptied.  Only an absolute,
// existing directory that is neither a root nor the user's or the program's
// directory is emptied, and only of its regular files: no subdirectories, no
// links followed.

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>

#include "dosfs.h"
#include "envint.h"
#include "fil.h"

namespace {

// Finds and stores the directories, user and MHS data that the program runs with, and takes them
// down again. envInitProgramDir or envSetProgramDir goes first, because envSetup starts from the
// program directory's configuration file. envSetup then fills the shared State in numbered steps,
// each building on directories and settings from earlier ones, and finishes by taking the lock and
// emptying the work directory. envResetSettingsStatus releases the lock and drops the user's data
// but keeps the program-wide directories for another envSetup; envTerm drops those as well.
const char kSrc[] = "\\dev\\env\\src\\envsetup.cpp";

using namespace envint;

// Null and empty both count as not set, for directories, settings and environment variables alike.
bool set(const char* p) { return p && *p; }

// "C:" stays as it is, since "C:\" would name the root instead of the drive's current directory.
// An empty text stays empty and does not turn into a root.
std::string withSlash(std::string s) {
    if (!s.empty() && s.back() != '\\' && s.back() != ':') s += '\\';
    return s;
}

// The output is written only on success, so a caller's earlier value survives a failure.
StatusCode fullPathOf(const std::string& path, std::string* out) {
    char buf[kFilPathMax] = {};
    StatusCode st = filFullPath(path.c_str(), buf, sizeof buf);
    if (st == 0) *out = buf;
    return st;
}

// Compares texts, so both sides should be full paths. Case and a final backslash do not matter:
// "C:\WORK" equals "c:\work\". An unset side matches nothing.
bool sameDir(const char* a, const char* b) {
    if (!set(a) || !set(b)) return false;
    std::string x = withSlash(a), y = withSlash(b);
    return equalNoCase(x.c_str(), y.c_str());
}

// Deletes the regular files of the work directory, under the guards above.
void purgeWorkDir() {
    State& s = g();
    const char* work = s.dirs.entry[kDirWork];
    if (!set(work)) return;
    // Absolute as stored: a drive, a colon and a backslash.
    bool absolute = std::isalpha(static_cast<unsigned char>(work[0])) && work[1] == ':' && work[2] == '\\';
    // The checks below work on the full form, not on the text as configured.
    std::string full;
    if (!absolute || fullPathOf(work, &full)) {
        recorded(kSrc, __LINE__, 0, "work directory '%s' not emptied", work);
        return;
    }
    full = withSlash(full);
    // With its final backslash a drive root such as "C:\" has three characters, so anything this
    // short is refused.
    if (full.size() <= 3 || !filDirExists(full.c_str()) || sameDir(full.c_str(), s.dirs.entry[kDirUser]) ||
        sameDir(full.c_str(), s.dirs.entry[kDirProgram])) {
        recorded(kSrc, __LINE__, 0, "work directory '%s' not emptied", work);
        return;
    }
    std::string pattern = full + "*.*";
    FileFindRecord rec;
    // The names are gathered first and the files deleted once the search is closed, so that
    // deleting does not disturb a running search.
    std::vector<std::string> names;
    for (StatusCode f = filFindFirst(pattern.c_str(), 0, &rec); f == 0; f = filFindNext(&rec))
        if (!(rec.attrib & (kFilAttrDirectory | kFilAttrHidden | kFilAttrSystem))) names.push_back(rec.name);
    filFindClose(&rec);
    for (const std::string& n : names) {
        std::string path = full + n;
        std::string host;
        // Without a host path the kind of the file cannot be checked, so it is left alone.
        if (dos::hostPath(path.c_str(), &host)) continue;
        std::error_code ec;
        // symlink_status looks at the link itself and not at its target, so a link is not a
        // regular file here. Neither is a file whose status cannot be read.
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(host, ec))) continue;
        filDelete(path.c_str());
    }
}

StatusCode createDir(const std::string& dir) {
    // Final backslashes are dropped down to three characters, which leaves "C:\" whole. A
    // directory that exists already is a success, even when it appears between the test and the
    // creation.
    std::string d = dir;
    while (d.size() > 3 && d.back() == '\\') d.pop_back();
    if (filDirExists(d.c_str())) return 0;
    StatusCode st = filCreateDir(d.c_str());
    return st == kFilDirExists ? 0 : st;
}

// Creates an empty file; one that exists is not opened, so its contents stay.
StatusCode touchFlag(const std::string& path) {
    if (filExists(path.c_str())) return 0;
    FileNumber f = 0;
    StatusCode st = filOpen(path.c_str(), "w", "r", &f);
    if (st) return st;
    return filClose(&f);
}

// Cuts a final "MHS" (any case) from a text longer than two characters.
std::string cutMhs(std::string s) {
    // "M:\MHS" becomes "M:\", the directory that holds the MHS tree.
    if (s.size() > 2 && s.size() >= 3 && equalNoCase(s.substr(s.size() - 3).c_str(), "MHS")) s.resize(s.size() - 3);
    return s;
}

// Does nothing unless the platform code is 0. The order matters: the mail root allows the flavour
// tests, a flavour makes the setup file be read, and the setup may move the mail root again. For
// that reason root is fetched anew after the steps that can replace the entry.
StatusCode mhsSteps(int K, bool create) {
    State& s = g();
    EnvMhsFlags& m = s.mhs;
    StatusCode st = 0;
    if (K != 0) return 0;
    const char* root = s.dirs.entry[kDirMailRoot];
    // 17: the MHS location.
    if (!set(root)) {
        std::string found, full;
        std::string p48 = productPath(kPfMhsDefault);
        if (!p48.empty() && fullPathOf(p48, &full) == 0 && filDirExists(full.c_str())) {
            found = full;
        } else if (set(s.dirs.entry[kDirProgram])) {
            // Second choice: a directory \MHS on the drive of the program directory, for instance
            // "C:\MHS" for a program in "C:\APP\".
            std::string guess = std::string(1, s.dirs.entry[kDirProgram][0]) + ":\\MHS";
            if (filDirExists(guess.c_str())) found = guess;
        }
        while (found.size() > 3 && found.back() == '\\') found.pop_back();
        if (!found.empty()) {
            // The mail root is the parent of the MHS directory, so the last three characters go:
            // "C:\MHS" becomes "C:\".
            found.resize(found.size() >= 3 ? found.size() - 3 : 0);
            if ((st = envSetDirectory(found.c_str(), &s.dirs.entry[kDirMailRoot], nullptr))) return st;
        } else if (!m.marker61) {
            // With marker 61 set, start-up goes on without a mail root and the steps below skip
            // what needs one.
            return recorded(kSrc, __LINE__, kEnvNoMailRoot, "no network mail root");
        }
    }
    root = s.dirs.entry[kDirMailRoot];
    // 18: the mail root's server.
    if (set(root) && s.seams.netKindOfPath(root) == 2) m.mailRootServerVersion = s.seams.nwGetServerVersion(root);
    // 19: the flavours.
    if (set(root)) {
        if (exists(productPath(kPfMhsFlavourA).c_str())) {
            m.flavourA = true;
            // A configured kind outranks detection: files found on disk then do not switch the
            // exchange on.
            if (!m.kindConfigured) m.exchangeEnabled = true;
        }
        if (exists(productPath(kPfMhsFlavourB).c_str())) {
            m.flavourB = true;
            if (!m.kindConfigured) m.exchangeEnabled = true;
        }
        if (m.flavourB && !m.networkSwitch) {
            const char* v = env("VUREDIRO");
            m.networkSwitch = v && (v[0] == 'Y' || v[0] == 'y');
        }
    }
    // 20
    if (m.flavourA) {
        // Flavour A cancels marker 61. Without flavour A the marker forces settings 52 and 51 to
        // 1, over whatever the configuration files gave.
        m.marker61 = false;
    } else if (m.marker61) {
        envSetSettingNumber(52, 1);
        envSetSettingNumber(51, 1);
    }
    // 21
    if (set(root)) {
        std::string p50 = productPath(kPfMhs50);
        // A path that is already set, such as one carried over by a reset, is not replaced.
        if (!set(s.path50) && exists(p50.c_str()) && (st = envStrDup(p50.c_str(), &s.path50))) return st;
        if (!m.kindConfigured && exists(productPath(kPfMhs53).c_str())) m.exchangeEnabled = true;
    }
    // 22: the MHS setup file.
    if (m.flavourA || m.flavourB) {
        MhsConfig* c = envReadMhsConfig();
        if (!c) return logged(kSrc, __LINE__, kEnvNoMemory, "no memory for the MHS setup");
        // The shared state owns the record from here on; c stays usable because the state keeps it
        // alive. The root is copied in at once, since mhsRoot reads it from this record.
        s.mhsConfig.reset(c);
        envCheckMhsConfig(c);
        if (set(root)) {
            // strncpy writes no terminator when the text fills the buffer, hence the next line.
            std::strncpy(c->root, root, sizeof c->root - 1);
            c->root[sizeof c->root - 1] = 0;
        }
        m.kind = c->f36;
        // Marks the kind as taken from the setup file, even when it is 0, so that step 24 does not
        // put 71 in its place.
        m.kindSet = true;
        if (c->f5[0] && c->f3[0]) {
            // Both halves are needed: f5 "JO" and f3 "NORTH" give "JO@NORTH". The result replaces
            // an address that the configuration files set, whereas the user name below only fills
            // a gap.
            std::string a = std::string(c->f5) + "@" + c->f3;
            if ((st = envSetSettingText(36, a.c_str()))) return st;
        }
        if (c->f4[0] && c->f2[0]) {
            std::string a = std::string(c->f4) + "@" + c->f2;
            if ((st = envSetSettingText(37, a.c_str()))) return st;
        }
        if (c->f5[0]) {
            if (!set(s.userName) && (st = envStrDup(c->f5, &s.userName))) return st;
            if (!set(envSettingText(17)) && (st = envSetSettingText(17, c->f5))) return st;
        }
        m.userMode = c->mode == 'P';
        // The user's tree is made only under a known mail root, never
        // relative to the current directory.
        if (m.flavourB && set(s.dirs.entry[kDirMailRoot])) {
            std::string users = productPath(kPfMhsUsers);
            // createDir and touchFlag accept what is already there, so this block can run at each
            // start-up and adds what is missing. The first failure ends start-up.
            if ((st = createDir(users))) return st;
            std::string mine = withSlash(users) + c->f5;
            if ((st = createDir(mine)) || (st = touchFlag(mine + "\\flg.flg"))) return st;
            if ((st = createDir(mine + "\\omail")) || (st = touchFlag(mine + "\\omail\\flg.flg"))) return st;
            if ((st = createDir(mine + "\\quorbex")) || (st = touchFlag(mine + "\\quorbex\\flg.flg"))) return st;
        }
        bool mailbox = false;
        if ((m.userMode || m.flavourB) && c->f39[0] && c->f5[0]) {
            std::string box = std::string(c->f39) + "\\mail\\users\\" + c->f5;
            if (filDirExists(box.c_str())) {
                mailbox = true;
                m.mailboxFound = true;
                if ((st = envStrDup(box.c_str(), &s.mhsMailbox))) return st;
                if (m.flavourA || (m.flavourB && m.networkSwitch)) {
                    // The mail root moves to where the mailbox was found: "M:\MHS" makes it "M:\".
                    // Flavour B alone does this only with the network switch on.
                    std::string r = cutMhs(c->f39);
                    if ((st = envSetDirectory(r.c_str(), &s.dirs.entry[kDirMailRoot], nullptr))) return st;
                }
            }
        }
        if (!mailbox) {
            // When no mailbox was found, product file 63 from an earlier run must not remain.
            std::string p63 = productPath(kPfMhsDone);
            if (exists(p63.c_str())) filDelete(p63.c_str());
        }
    }
    root = s.dirs.entry[kDirMailRoot];
    // 23
    if (set(root)) {
        std::string p51 = productPath(kPfMhs51);
        bool has51 = exists(p51.c_str());
        if (has51 && !m.kindConfigured) m.exchangeEnabled = true;
        if (!set(s.path51) && has51 && (st = envStrDup(p51.c_str(), &s.path51))) return st;
    }
    // 24
    if (m.exchangeEnabled && !m.kindSet) m.kind = 71;
    (void)create;
    return 0;
}

}  // namespace

using namespace envint;

// The drives that the DOS layer maps, as "X=/dir" pairs: where names are looked for.
static std::string driveMap() {
    std::string out;
    for (char d = 'A'; d <= 'Z'; ++d) {
        // The DOS layer counts drives from 0, so 'C' is asked for as 2. Drives without a host path
        // are left out of the text, for example "C=/srv/a;M=/srv/b".
        if (!dos::isDriveMapped(static_cast<uint8_t>(d - 'A'))) continue;
        char root[4] = {d, ':', '\\', 0};
        std::string host;
        if (dos::hostPath(root, &host)) continue;
        if (!out.empty()) out += ';';
        out += std::string(1, d) + "=" + host;
    }
    return out.empty() ? "none" : out;
}

StatusCode envSetProgramDir() {
    State& s = g();
    char module[129] = {};
    // Cleared before the call so that the explanation below cannot name a path left from an
    // earlier attempt.
    s.moduleHostPath.clear();
    if (!s.seams.moduleFileName(module, 128)) {
        // Not a mail directory matter: the program's own file is on no drive.
        if (s.moduleHostPath.empty())
            explain("The program's file name is not known.");
        else
            explain("It is the directory of the program file %s, which lies on no drive (OMAIL_DRIVES: %s).",
                    s.moduleHostPath.c_str(), driveMap().c_str());
        return logged(kSrc, __LINE__, kStatusNotFound, "the program's file '%s' is on no drive",
                      s.moduleHostPath.c_str());
    }
    std::string m = module;
    size_t cut = m.rfind('\\');
    // "C:\APP\OMAIL.EXE" gives "C:\APP\"; a bare file name stands for the current directory.
    std::string dir = cut == std::string::npos ? ".\\" : m.substr(0, cut + 1);
    std::string full;
    StatusCode st = fullPathOf(dir, &full);
    if (st) return st;
    full = withSlash(full);
    // A program started from the admin subdirectory uses its parent, so "C:\APP\ADMIN\" is stored
    // as "C:\APP\".
    if (full.size() >= 6 && equalNoCase(full.substr(full.size() - 6).c_str(), "admin\\")) full.resize(full.size() - 6);
    return envSetDirectory(full.c_str(), &s.dirs.entry[kDirProgram], nullptr);
}

// Also notes the version of the server that holds the program directory, which step 30 of envSetup
// compares with the mail root's.
StatusCode envInitProgramDir() {
    g().failureDetail.clear();
    StatusCode st = envSetProgramDir();
    if (st) return st;
    State& s = g();
    const char* p = s.dirs.entry[kDirProgram];
    if (s.seams.netKindOfPath(p) == 2) s.mhs.programServerVersion = s.seams.nwGetServerVersion(p);
    return 0;
}

StatusCode envInit(const uint8_t* userName, bool create) {
    char name[kPStrMax + 1] = {};
    if (userName) {
        // A Pascal string has its length in the first byte and no terminator: 2, 'J', 'O' becomes
        // "JO" with a NUL added.
        std::memcpy(name, userName + 1, userName[0]);
        name[userName[0]] = 0;
    }
    StatusCode st = envSetup(userName ? name : nullptr, nullptr, nullptr, true, create, false);
    // Three ways of not finding a user's directory become one status. Others, such as
    // kEnvBadUserDir, pass through unchanged, and envFailureDetail may hold the explanation.
    if (st == kEnvNoUserDir || st == kEnvNoUserName || st == kEnvCannotEstablish) return kEnvNoMailDir;
    return st;
}

StatusCode envReadConfigFiles() { return 0; }

// Points into the shared state. The next envInitProgramDir or envSetup clears the text, so show or
// copy it before that.
const char* envFailureDetail() { return g().failureDetail.c_str(); }

// Bit 0 of flags is the create switch. An empty name is passed as null, which lets envSetup look
// for a name elsewhere.
StatusCode envInitFlags(const uint8_t* userName, uint16_t flags) {
    return envInit(userName && userName[0] ? userName : nullptr, (flags & 1) != 0);
}

const char* envProgramDirText() {
    const char* p = g().dirs.entry[kDirProgram];
    return p ? p : "";
}

const char* envRuleDatabasePath() {
    // Static, so the returned pointer outlives the call; the next call overwrites the text.
    static std::string path;
    path = productPath(kPfRules);
    return path.c_str();
}

// A name longer than kPStrMax is cut. When setting 17 is empty the result is false and name is
// left as an empty string, not untouched.
bool envConfigUserNamePStr(uint8_t* name) {
    const char* t = envSettingText(17);
    if (!name) return false;
    name[0] = 0;
    if (!set(t)) return false;
    size_t n = std::strlen(t);
    if (n > kPStrMax) n = kPStrMax;
    name[0] = static_cast<uint8_t>(n);
    std::memcpy(name + 1, t, n);
    return true;
}

void envSetConfigUserNamePStr(const uint8_t* name) {
    if (!name) return;
    std::string t(reinterpret_cast<const char*>(name + 1), name[0]);
    envSetSettingText(17, t.c_str());
}

// Only remembered here; step 14 of the next envSetup reads the file. Null or an empty text removes
// it, while envTerm leaves it in place.
StatusCode envSetExtraConfigFile(const char* path) {
    g().extraCfgPath = path ? path : "";
    return 0;
}

// Used by step 7 when neither the argument nor an already stored user directory names one; it goes
// before the OMAIL variable.
StatusCode envSetUserDirOverride(const char* path) {
    g().userDirOverride = path ? path : "";
    return 0;
}

// With full false the user directory, the user's file, the work directory and the lock are left
// out (steps 7 to 11 and 28). The first failing step returns its status; what earlier steps stored
// stays until a reset, and initialised is not set. The userName buffer must be writable, as it is
// converted to the OEM character set.
StatusCode envSetup(char* userName, const char* userDir, const char* mailRoot, bool full, bool create,
                    bool noEnvironmentUser) {
    State& s = g();
    EnvMhsFlags& m = s.mhs;
    // Empty arguments become null, so the later tests treat them as not given.
    if (userName && !*userName) userName = nullptr;
    if (userDir && !*userDir) userDir = nullptr;
    if (mailRoot && !*mailRoot) mailRoot = nullptr;
    const int K = s.seams.platformCode();
    StatusCode st = 0;
    s.failureDetail.clear();

    // 1. The network mail root.
    if (K == 0) {
        // The argument comes first, then the root kept from before, then the MV variable. The kept
        // root is copied to a string because it is the very entry that envSetDirectory sets.
        const char* root = s.dirs.entry[kDirMailRoot];
        const char* mv = env("MV");
        if (mailRoot) st = envSetDirectory(mailRoot, &s.dirs.entry[kDirMailRoot], nullptr);
        else if (set(root)) st = envSetDirectory(std::string(root).c_str(), &s.dirs.entry[kDirMailRoot], nullptr);
        else if (set(mv)) st = envSetDirectory(mv, &s.dirs.entry[kDirMailRoot], nullptr);
        if (st) return st;
        // Set whichever of the three sources gave the root, not just for the variable.
        if (set(s.dirs.entry[kDirMailRoot])) m.mailRootFromEnv = true;
    }
    // 2. The program directory's configuration file, first pass.
    if ((st = envLoadTextFile(productPath(kPfProgramCfg).c_str(), &s.programCfg))) return st;
    // The text stays loaded: step 12 may parse it for directories and step 13 parses it in full,
    // before step 29 frees it.
    if ((st = parseFile(s.programCfg, productPath(kPfProgramCfg), true, false))) return st;
    // 3.
    if (userName) s.seams.ansiToOem(userName);
    // 4.
    const char* check = set(s.dirs.entry[kDirUser]) ? s.dirs.entry[kDirUser] : userDir;
    // A colon may stand only in second place: "C:\MAIL" passes, "SYS:MAIL" is refused because its
    // colon is the fourth character.
    if (check)
        for (const char* p = check; *p; ++p)
            if (*p == ':' && p - check != 1) return recorded(kSrc, __LINE__, kEnvBadUserDir, "'%s'", check);
    // 5. The mail directories root.
    if (!set(s.dirs.mailDirsRoot)) {
        std::string full47;
        std::string p47 = productPath(kPfUsersDefault);
        if (!p47.empty() && fullPathOf(p47, &full47) == 0 && filDirExists(full47.c_str()))
            if ((st = envSetDirectory(full47.c_str(), &s.dirs.mailDirsRoot, "INBOX"))) return st;
    }
    std::string name = userName ? userName : "";
    if (full) {
        // 7. The user directory.
        std::string dir;
        const char* from = "";
        // The first source that names a directory wins. If none does, dir stays empty and step 9
        // searches the mail directories root.
        if (userDir) dir = userDir;
        else if (set(s.dirs.entry[kDirUser])) dir = s.dirs.entry[kDirUser];
        else if (!s.userDirOverride.empty()) dir = s.userDirOverride;
        else if (set(env("OMAIL"))) {
            dir = env("OMAIL");
            from = " (named by the OMAIL variable)";
        }
        if (!dir.empty()) {
            if (K == 2) {
                // The current store mode applies unless omail.ini has its own entry; there, a
                // value that does not begin with Y turns it off. Only with the mode on, the store
                // switch set and bit 0x02 among the network kinds can the path in vavuzo.cfg take
                // the place of dir.
                bool mode = envNetStoreMode();
                char value[256];
                if (envReadIniValue((withSlash(dir) + "omail.ini").c_str(), '=', "PelkoMessageStore", value,
                                    sizeof value) == 0)
                    mode = std::toupper(static_cast<unsigned char>(value[0])) == 'Y';
                if (mode && s.seams.storeLookupSwitch() && (s.seams.netGetKinds() & 0x02) &&
                    envReadIniValue((withSlash(dir) + "vavuzo.cfg").c_str(), ':', "Path of Network Message Store",
                                    value, sizeof value) == 0)
                    dir = withSlash(value);
            }
            // Final backslashes go before the directory tests, but "C:\" keeps its own.
            std::string bare = dir;
            while (bare.size() > 3 && bare.back() == '\\') bare.pop_back();
            if (create && !filDirExists(bare.c_str()) && filCreateDir(bare.c_str())) {
                explain("The mail directory %s%s cannot be created.", bare.c_str(), from);
                return recorded(kSrc, __LINE__, kEnvBadUserDir, "cannot create '%s'", bare.c_str());
            }
            // A mail directory that is not there is said to be missing, not
            // left to fail later as a work directory that cannot be made.
            if (!create && !filDirExists(bare.c_str())) {
                std::string host;
                if (dos::hostPath(bare.c_str(), &host) == 0)
                    explain("The mail directory %s%s does not exist (%s).", bare.c_str(), from, host.c_str());
                else
                    explain("The mail directory %s%s does not exist.", bare.c_str(), from);
                return recorded(kSrc, __LINE__, kEnvBadUserDir, "'%s' does not exist", bare.c_str());
            }
            std::string fullDir;
            if (fullPathOf(bare, &fullDir)) return recorded(kSrc, __LINE__, kEnvBadUserDir, "'%s'", bare.c_str());
            dir = fullDir;
        }
        // 8. The user name.
        if (name.empty() && !noEnvironmentUser && set(env("OMAILUSER"))) name = env("OMAILUSER");
        if (name.empty()) {
            // Last resort for the name: the network is asked who is logged in on the server of the
            // user's directory or, without one, of the mail directories root.
            const char* where = set(s.dirs.entry[kDirUser]) ? s.dirs.entry[kDirUser] : s.dirs.mailDirsRoot;
            char buf[256] = {};
            if (set(where) && s.seams.netGetUserNameForPath(where, buf, sizeof buf) == 0) name = buf;
        }
        // 9. Store it, or search the mail directories root.
        if (!dir.empty()) {
            if ((st = envSetDirectory(dir.c_str(), &s.dirs.entry[kDirUser], nullptr))) return st;
        } else {
            if (!set(s.dirs.mailDirsRoot)) {
                explain("No mail directory is named (set OMAIL, for example OMAIL=M:\\) and no directory of "
                        "mail directories is set (MailDirectories in %s).",
                        productPath(kPfProgramCfg).c_str());
                return recorded(kSrc, __LINE__, kEnvNoUserDir, "no mail directories root");
            }
            // The root is tried as the user directory so that productPath looks for the rules file
            // inside it. If the file is there, the root itself is the mail directory; if not, the
            // entry is cleared again before the search by name.
            s.dirs.entry[kDirUser] = s.dirs.mailDirsRoot;
            if (exists(productPath(kPfRules).c_str())) {
                m.userDirHoldsRules = true;
            } else {
                s.dirs.entry[kDirUser] = nullptr;
                if (name.empty()) return recorded(kSrc, __LINE__, kEnvNoUserName, "no user name");
                char path[kEnvPathMax] = {}, bare[13] = {};
                st = envFindUserDir(s.dirs.mailDirsRoot, name.c_str(), sizeof path, path, bare);
                // Only "not found" together with create leads to a new directory; other errors of
                // the search are returned below.
                if (st == kEnvNoUserDir && create) {
                    if ((st = envMakeUserDir(s.dirs.mailDirsRoot, name.c_str(), sizeof path, path, bare))) return st;
                    if (filCreateDir(path)) return recorded(kSrc, __LINE__, kEnvBadUserDir, "cannot create '%s'", path);
                }
                if (st) return st;
                if ((st = envSetDirectory(path, &s.dirs.entry[kDirUser], nullptr))) return st;
            }
        }
        s.seams.logSetUserDir(s.dirs.entry[kDirUser]);
        // 10.
        if (!exists(productPath(kPfFolders).c_str())) envSetNetStoreMode(true);
        // 11. The work directory and the user's configuration file.
        std::string work = productPath(kPfWork);
        // A missing work directory is made whatever create says; create concerns the mail
        // directory.
        if (work.empty() || (!filDirExists(work.c_str()) && createDir(work))) {
            explain("The work directory %s cannot be created.", work.c_str());
            return recorded(kSrc, __LINE__, kEnvNoWorkDir, "'%s'", work.c_str());
        }
        if ((st = envSetDirectory(work.c_str(), &s.dirs.entry[kDirWork], nullptr))) return st;
        if ((st = envLoadTextFile(productPath(kPfUserCfg).c_str(), &s.userCfg))) return st;
        // The user's file is loaded but not yet parsed, so setting 17 cannot come from it here;
        // the program directory's first pass may have given it.
        if (name.empty() && set(envSettingText(17))) name = envSettingText(17);
        if (!name.empty() && (st = envStrDup(name.c_str(), &s.userName))) return st;
        // A pass for directories only, so that the user's file can name the shared directory
        // before step 12 falls back to other sources.
        if ((st = parseFile(s.userCfg, productPath(kPfUserCfg), false, true))) return st;
    }
    // 12. The shared configuration directory.
    if (!set(s.dirs.entry[kDirShared])) {
        if ((st = parseFile(s.programCfg, productPath(kPfProgramCfg), false, true))) return st;
        if (!set(s.dirs.entry[kDirShared])) {
            std::string shared;
            if ((st = fullPathOf(productPath(kPfSharedDefault), &shared))) return st;
            // Without the default shared directory, the program directory serves as the shared
            // one.
            if (!filDirExists(shared.c_str())) shared = set(s.dirs.entry[kDirProgram]) ? s.dirs.entry[kDirProgram] : "";
            if ((st = envSetDirectory(shared.c_str(), &s.dirs.entry[kDirShared], nullptr))) return st;
        }
    }
    // 13. The full passes: shared, program directory, user; the last one wins.
    if ((st = envLoadTextFile(productPath(kPfSharedCfg).c_str(), &s.sharedCfg))) return st;
    if ((st = parseFile(s.sharedCfg, productPath(kPfSharedCfg), false, false))) return st;
    if ((st = parseFile(s.programCfg, productPath(kPfProgramCfg), false, false))) return st;
    if (full && (st = parseFile(s.userCfg, productPath(kPfUserCfg), false, false))) return st;
    // 14. The extra file.
    if (!s.extraCfgPath.empty()) {
        // An extra file that was asked for but is missing ends start-up. It is parsed after the
        // others, so its settings override theirs.
        if (!filExists(s.extraCfgPath.c_str()))
            return recorded(kSrc, __LINE__, kEnvNoExtraConfig, "'%s'", s.extraCfgPath.c_str());
        if ((st = envLoadTextFile(s.extraCfgPath.c_str(), &s.extraCfg))) return st;
        if ((st = parseFile(s.extraCfg, s.extraCfgPath, false, false))) return st;
    }
    // 15. No temporary-directory hook here: no stale files to delete.
    // 16.
    if (exists(productPath(kPfMarker61).c_str())) m.marker61 = true;
    // 17-24. MHS.
    if ((st = mhsSteps(K, create))) return st;
    // 25. The user address.
    if (!set(envSettingText(36))) {
        std::string a;
        if (K == 2 || K == 7) {
            if (userName) a = userName;
            else if (set(envSettingText(17))) a = envSettingText(17);
            else if (set(s.userName)) a = s.userName;
        } else if (K == 0 && set(s.userName)) {
            // With an explicit user directory the address is the first eight characters of the
            // name, so "ACCOUNTING" gives "ACCOUNTI"; otherwise it is the directory name derived
            // from the user name.
            a = userDir ? std::string(s.userName).substr(0, 8) : envDeriveDirName(s.userName);
        }
        if (!a.empty() && a.back() == '\\') a.pop_back();
        if (!a.empty() && (st = envSetSettingText(36, a.c_str()))) return st;
    }
    // 26. The user's MHS mailbox directory.
    if (K == 0 && set(s.dirs.entry[kDirMailRoot]) && set(envSettingText(36))) {
        std::string a = envSettingText(36);
        // The mailbox name is the part before '@': "JO@NORTH" is looked for as "JO". An address
        // without '@' is used whole.
        std::string box = productPath(kPfMhsUsers) + a.substr(0, a.find('@'));
        if (!filDirExists(box.c_str())) {
            // An address without a mailbox directory is dropped, unless create is set. Step 27
            // then has nothing to copy to the second address.
            if (!create) envSetSettingText(36, nullptr);
        } else if (!set(s.mhsMailbox) && (st = envStrDup(box.c_str(), &s.mhsMailbox))) {
            return st;
        }
    }
    // 27.
    if (!set(envSettingText(37)) && set(envSettingText(36)) && (st = envSetSettingText(37, envSettingText(36))))
        return st;
    // 28. The single-instance lock, then the work directory is emptied.
    if (full) {
        std::string rules = productPath(kPfRules);
        // Checked before the hold is taken: lockPath keeps up to 127 characters and the NUL, and a
        // path that cannot be kept could not be released later.
        if (rules.size() >= sizeof s.lockPath)
            return logged(kSrc, __LINE__, kFilStringTooLong, "lock path too long: '%s'", rules.c_str());
        if (exists(rules.c_str())) {
            StatusCode use = s.seams.inUseTest(rules.c_str());
            if (use) {
                // The hold belongs to another instance; an empty lock path keeps the reset from
                // releasing it.
                s.lockPath[0] = 0;
                return recorded(kSrc, __LINE__, use == kFilRefused ? kEnvInUse : use, "'%s' in use", rules.c_str());
            }
        }
        std::memcpy(s.lockPath, rules.c_str(), rules.size() + 1);
        // Must come after the lock test: emptying the directory earlier could delete the work
        // files of an instance that is still running.
        purgeWorkDir();
    }
    // 29.
    envFreeTextFile(&s.programCfg);
    envFreeTextFile(&s.sharedCfg);
    envFreeTextFile(&s.userCfg);
    envFreeTextFile(&s.extraCfg);
    // 30.
    if (K == 0 && s.seams.netKindOfPath(s.dirs.entry[kDirProgram]) == 2) {
        uint8_t a = m.mailRootServerVersion, b = m.programServerVersion;
        // Versions 4 and 4 lead to the login check, and a success is noted so that the reset
        // releases it. Versions 4 and 3, either way round, count as mixed; 5 and 4 do neither.
        if (a == 4 && b == 4) {
            if (!m.dsContextHeld && s.seams.nwDsCheckLogin() == 0) m.dsContextHeld = true;
        } else if ((a == 4 && b < 4) || (b == 4 && a < 4)) {
            m.mixedServerVersions = true;
        }
    }
    s.initialised = true;
    return st;
}

bool envInitialised() { return g().initialised; }

StatusCode envResetSettingsStatus() {
    State& s = g();
    // 1. Keep the texts that outlive the reset.
    auto keep = [](const char* p) { return std::string(p ? p : ""); };
    // Copied into strings of their own, because freePool frees the memory that these entries point
    // to. The user and work directories are not kept, so the next envSetup must find them again.
    std::string program = keep(s.dirs.entry[kDirProgram]), root = keep(s.dirs.entry[kDirMailRoot]),
                shared = keep(s.dirs.entry[kDirShared]), users = keep(s.dirs.mailDirsRoot), p50 = keep(s.path50),
                p51 = keep(s.path51);
    // 2.
    freePool();
    // 3. The lock.
    if (s.lockPath[0]) {
        // Released even when the file has gone meanwhile, so no hold is left behind.
        s.seams.releaseUse(s.lockPath);
        s.lockPath[0] = 0;
    }
    // 4.
    s.dirs = EnvDirectories{};
    s.userName = s.mhsMailbox = s.path50 = s.path51 = nullptr;
    clearTextSettings();
    s.mhsConfig.reset();
    // What is kept concerns flavour B, the servers and the source of the mail root. The other
    // flags start afresh and are detected again; dsContextHeld is carried over just so that step 6
    // knows whether to release.
    EnvMhsFlags old = s.mhs;
    s.mhs = EnvMhsFlags{};
    s.mhs.flavourB = old.flavourB;
    s.mhs.networkSwitch = old.networkSwitch;
    s.mhs.mailRootServerVersion = old.mailRootServerVersion;
    s.mhs.programServerVersion = old.programServerVersion;
    s.mhs.mixedServerVersions = old.mixedServerVersions;
    s.mhs.mailRootFromEnv = old.mailRootFromEnv;
    s.mhs.dsContextHeld = old.dsContextHeld;
    settingsDefaults(false);
    envFreeTextFile(&s.programCfg);
    envFreeTextFile(&s.sharedCfg);
    envFreeTextFile(&s.userCfg);
    envFreeTextFile(&s.extraCfg);
    // 5. Make the kept texts again.
    StatusCode st = 0;
    // After the first failure the remaining entries stay null. The error is shown once, the reset
    // still runs to its end, and the status is returned.
    auto again = [&](const std::string& t, const char** p) {
        if (!t.empty() && st == 0) {
            st = envStrDup(t.c_str(), p);
            if (st) s.seams.showError(st, t.c_str());
        }
    };
    again(program, &s.dirs.entry[kDirProgram]);
    again(root, &s.dirs.entry[kDirMailRoot]);
    again(shared, &s.dirs.entry[kDirShared]);
    again(users, &s.dirs.mailDirsRoot);
    again(p50, &s.path50);
    again(p51, &s.path51);
    // 6.
    if (s.mhs.dsContextHeld) {
        s.seams.nwDsRelease();
        s.mhs.dsContextHeld = false;
    }
    // 7.
    s.initialised = false;
    return st;
}

void envResetSettings() { envResetSettingsStatus(); }

void envTerm() {
    State& s = g();
    envResetSettingsStatus();
    // The reset has just made the kept texts again, so the pool is freed a second time and the
    // pointers to those texts are cleared below.
    freePool();
    freeOverflow();
    s.dirs = EnvDirectories{};
    s.path50 = s.path51 = nullptr;
}

// Goes further than envTerm: it also clears the flags that a reset keeps, the extra file and the
// directory override, and gives the settings their start values.
void envResetForTest() {
    envTerm();
    State& s = g();
    s.mhs = EnvMhsFlags{};
    settingsDefaults(true);
    s.extraCfgPath.clear();
    s.userDirOverride.clear();
}

// This and the next three accessors return pointers into the shared state, null when nothing is
// set. A reset ends their life, so callers that need a text longer must copy it.
const char* envUserName() { return g().userName; }
const char* envUserAddress() { return g().settings[36].text; }
const char* envSecondAddress() { return g().settings[37].text; }
const char* envMhsMailbox() { return g().mhsMailbox; }
// Not null but empty when no lock path is stored.
const char* envLockPath() { return g().lockPath; }
const EnvMhsFlags& envMhsFlags() { return g().mhs; }
// Null until a setup file has been read for flavour A or B, and again after a reset, which
// destroys the record.
const MhsConfig* envMhsConfig() { return g().mhsConfig.get(); }
