// The security key, the start-up decision, the member list and the combined index.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "secint.h"
#ifdef FILSEC_HAVE_ENV
#include "env.h"
#endif

using namespace secint;

namespace {
const char kSrc[] = "\\dev\\filsec\\src\\secinit.cpp";

// Changes ASCII letters only and ignores the locale, so a name gives the same key on every system.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Compares without regard to ASCII case; when one name is the start of the other, the shorter
// sorts first, so "ab" against "ABC" gives -1.
int asciiCompare(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = upper(*a), y = upper(*b);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
    }
    return *a ? 1 : *b ? -1 : 0;
}

bool blank(const char* s) {
    if (!s) return true;
    for (; *s; ++s)
        if (*s != ' ' && *s != '\t') return false;
    return true;
}

const char* getEnv(const char* name) {
    return st().seams.getEnv ? st().seams.getEnv(name) : std::getenv(name);
}

// The start value from the setting; a malformed setting is reported (never
// its value) and the built-in value is used.
uint32_t keyStartValue() {
    // A value set through filSecSetKeyStart goes before the environment; 0 there means that none
    // was set.
    if (st().keyStart) return st().keyStart;
    const char* text = getEnv("OMAILKEYSTART");
    if (!text || !*text) return kFilSecDefaultKeyStart;
    const char* p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    uint64_t v = 0;
    size_t digits = 0;
    for (; *p; ++p, ++digits) {
        char c = upper(*p);
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        // A ninth digit is refused just like a character that is not hexadecimal. Setting digits
        // to 0 sends both cases to the report below, as do an empty number after "0x" and the
        // value 0.
        if (d < 0 || digits >= 8) {
            digits = 0;
            break;
        }
        // Each digit shifts the earlier ones by four bits: "0x1F" gives 1, then 1 * 16 + 15 = 31.
        v = v * 16 + static_cast<uint64_t>(d);
    }
    if (digits == 0 || v == 0) {
        logAt(kSrc, __LINE__)(1, "Setting security key", "%s", "OMAILKEYSTART is not 1 to 8 hexadecimal digits; "
                                                              "the built-in start value is used");
        return kFilSecDefaultKeyStart;
    }
    return static_cast<uint32_t>(v);
}

// Trims the line and turns each inner run of blanks into one space, so spacing in the member file
// does not matter: "  a \t b\r\n" becomes "a b".
std::string squeeze(const char* line) {
    std::string out;
    bool gap = false;
    for (const char* p = line; *p; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
            // A gap is only remembered here and written when another character follows, so blanks
            // at either end leave no trace.
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += *p;
    }
    return out;
}

// The member file (product file 52): one user name a line.
bool listedInMemberFile(const char* user) {
    // Each obstacle, from a blank user to a file that will not open, counts as not listed, so a
    // failure here never admits anyone.
    if (blank(user)) return false;
    std::string path = productPath(kFilSecMemberFile);
    if (path.empty() || !filExists(path.c_str())) return false;
    FileNumber n = kFilNoFile;
    if (filOpen(path.c_str(), "r", "rw", &n)) return false;
    bool found = false;
    char line[kPStrMax + 2];
    while (!found && filGetLine(&n, line, sizeof line) == 0) {
        std::string name = squeeze(line);
        if (!name.empty() && filSecNamesEqual(name.c_str(), user)) found = true;
    }
    filClose(&n);
    return found;
}

// A null buffer means the caller does not want the name and counts as success. A buffer that is
// too small is left untouched.
bool copyName(const std::string& s, char* out, size_t size) {
    if (!out) return true;
    if (s.size() + 1 > size) return false;
    std::memcpy(out, s.c_str(), s.size() + 1);
    return true;
}
}  // namespace

namespace secint {
State& st() {
    // The one state shared by all functions here: seams, key user, secure mode and cached members.
    // It is built on first use, so it does not depend on the order in which static objects are
    // initialised.
    static State s;
    return s;
}

std::string productPath(uint16_t file) {
    // Without a seam or the environment library the path stays empty, which filSecInit and
    // listedInMemberFile treat as no such file.
    char out[kFilPathMax * 2] = "";
    if (st().seams.productPath) st().seams.productPath(file, out, sizeof out);
#ifdef FILSEC_HAVE_ENV
    else envProductPath(file, out, sizeof out);
#endif
    return out;
}

const char* configuredUserName() {
    if (st().seams.configuredUserName) return st().seams.configuredUserName();
#ifdef FILSEC_HAVE_ENV
    return envConfiguredUserName();
#else
    return nullptr;
#endif
}

bool netStoreMode() {
    if (st().seams.netStoreMode) return st().seams.netStoreMode();
#ifdef FILSEC_HAVE_ENV
    return envNetStoreMode();
#else
    return false;
#endif
}

int platformCode() { return st().seams.platformCode ? st().seams.platformCode() : 2; }

StatusCode recorded(const char* src, int line, StatusCode status) { return logErrorAt(src, line)(status, nullptr); }


void wipe(std::string* s) {
    // Clearing a string only resets its length. The volatile writes overwrite the characters
    // first, and the compiler may not drop them as useless.
    volatile char* p = s->data();
    for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
    s->clear();
}
}  // namespace secint

// Null puts back an empty set, after which each lookup uses its default.
void filSecSetSeams(const FilSecSeams* seams) { st().seams = seams ? *seams : FilSecSeams{}; }

// ---- key ----------------------------------------------------------------------------------
void filSecSetKeyStart(uint32_t start) { st().keyStart = start; }
uint32_t filSecKeyStart() { return keyStartValue(); }

// For each character, in upper case, the key is XORed with it and then multiplied by the 8-bit
// running sum that already includes it. For "A" that is (start ^ 65) * 65, and "a" gives the same.
// A null or empty name gives 0.
uint32_t filSecKeyFromName(const char* userName) {
    if (!userName || !*userName) return 0;
    const uint32_t start = keyStartValue();
    uint32_t key = start;
    uint8_t sum = 0;
    for (size_t i = 0; i < kPStrMax && userName[i]; ++i) {
        uint8_t c = static_cast<uint8_t>(upper(userName[i]));
        key ^= c;
        sum = static_cast<uint8_t>(sum + c);
        key *= sum;
    }
    // A zero key stands for no key, as in filSecTerm, so it is never returned for a real name.
    // With "@@@@" the sum runs 64, 128, 192, 0, the last product is 0 and the start value is
    // returned.
    return key ? key : start;
}

bool filSecKeyIsSet() { return st().keySet; }
// The pointer leads into the shared state, so it must not be kept across filSecTerm or a later
// filSecSetKey.
const char* filSecKeyUser() { return st().keySet ? st().keyUser.c_str() : ""; }
uint8_t filGetSecureMode() { return st().secureMode; }

StatusCode filSecSetKey(const char* userName) {
    // A key is never replaced silently; filSecTerm has to run before another user's key can be
    // set.
    if (st().keySet)
        return logTitledError(kSrc, __LINE__, kFilSecKeyAlreadySet, "Setting security key", "Security key is already set");
    if (blank(userName))
        return logTitledError(kSrc, __LINE__, kFilSecBlankName, "Setting security key", "Provided user name is blank");
    uint32_t key = filSecKeyFromName(userName);
    filSetSecurityKey(key);
    key = 0;
    st().keySet = true;
    // The name is cut at kPStrMax, the same point at which filSecKeyFromName stops reading it.
    st().keyUser.assign(userName, std::min(std::strlen(userName), kPStrMax));
    return 0;
}

StatusCode filSecTerm() {
    filSetSecurityKey(0);
    st().keySet = false;
    wipe(&st().keyUser);
    // The cached members were fetched for the key user, so they are dropped together with the key.
    st().members.clear();
    st().membersLoaded = false;
    return 0;
}

// Null equals nothing, not even another null. If the plain comparison finds a difference, platform
// 2 gets a second chance through the canonicalEqual seam, when one is set.
bool filSecNamesEqual(const char* a, const char* b) {
    if (!a || !b) return false;
    int (*cmp)(const char*, const char*) = st().seams.compareNames ? st().seams.compareNames : asciiCompare;
    if (cmp(a, b) == 0) return true;
    return platformCode() == 2 && st().seams.canonicalEqual && st().seams.canonicalEqual(a, b);
}

// ---- start-up decision ---------------------------------------------------------------------------
StatusCode filSecInit(bool secure) {
    // Set before any check, so the mode is recorded even if start-up fails; the net store case
    // near the end may still raise it to 1.
    st().secureMode = secure ? 1 : 0;
    char net[kPStrMax + 1] = "";
    const FilSecSeams& z = st().seams;
    const char* mailDir = z.userMailDir ? z.userMailDir() : nullptr;
    const char* mailRoot = z.mailRoot ? z.mailRoot() : nullptr;
#ifdef FILSEC_HAVE_ENV
    if (!z.userMailDir) mailDir = envUserMailDir();
    if (!z.mailRoot) mailRoot = envDirectories().entry[kDirMailRoot];
#endif
    if (z.netUserNameForPath) {
        // The user's own mail directory is asked first, the mail root only if that gives no name.
        // After two failures the buffer is emptied, so a partly written name is not used.
        bool got = mailDir && *mailDir && z.netUserNameForPath(mailDir, net, sizeof net);
        if (!got && mailRoot && *mailRoot) got = z.netUserNameForPath(mailRoot, net, sizeof net);
        if (!got) net[0] = 0;
        net[sizeof net - 1] = 0;
    }
    const char* configured = configuredUserName();
    // The two names have opposite preferences: the key and the owner check use the configured name
    // first, while display, which is looked up in the lists, uses the network name first.
    std::string keyUser = !blank(configured) ? configured : net;
    if (blank(keyUser.c_str())) return recorded(kSrc, __LINE__, kFilSecNoUserName);
    std::string display = net[0] ? net : (configured ? configured : "");

    StatusCode result = 0;
    bool decided = false;
    bool refused = false;
    FileNumber n = kFilNoFile;
    std::string securityFile = productPath(kFilSecFile);
    if (!securityFile.empty() && filExists(securityFile.c_str())) {
        if (!net[0]) return recorded(kSrc, __LINE__, kFilSecNoUserName);
        // The key has to be set before filSecOpen, which refuses to work without one.
        StatusCode s = filSecSetKey(keyUser.c_str());
        if (s) return s;
        s = filSecOpen(keyUser.c_str(), nullptr, &n);
        // A refused file is still open, so the remaining checks run on it as usual; the refusal is
        // reported at the end, and only if no other error was found.
        if (s == kFilSecRefused) refused = true;
        else if (s) return s;
        decided = true;
        if (!filIsRemoteFile(&n)) {
            result = recorded(kSrc, __LINE__, kFilSecNotRemote);
        } else if (netStoreMode() && secure) {
            result = 0;
        } else if (filSecNamesEqual(keyUser.c_str(), display.c_str())) {
            result = 0;
        } else {
            int index = 0;
            uint8_t access = 0;
            s = filSecFindUser(&n, display.c_str(), &index, &access);
            // Access 2 shuts a user out in secure mode only. A user who is not listed is turned
            // away in secure mode, and otherwise left to the administrator and member checks
            // below.
            if (s == 0) result = (secure && access == 2) ? recorded(kSrc, __LINE__, kFilSecMayNotUse) : 0;
            else if (s == kFilSecAbsent && secure) result = recorded(kSrc, __LINE__, kFilSecMayNotUse);
            else if (s == kFilSecAbsent) decided = false;
            else result = s;
        }
    } else if (!netStoreMode() || secure) {
        decided = true;
    }
    // Only starts with secure false come here: either the security file does not list the user, or
    // net store mode is on and there is no such file.
    if (!decided) {
        // Only a known administrator passes: an identity that cannot be
        // determined is no administrator.
        int admin = z.isAdministrator ? z.isAdministrator(keyUser.c_str()) : -1;
        if (admin == 1) result = 0;
        else if (listedInMemberFile(display.c_str())) result = 0;
        else if (netStoreMode()) {
            result = 0;
            // Someone who is neither administrator nor member is let in here, but with secure mode
            // switched on.
            st().secureMode = 1;
        } else {
            result = recorded(kSrc, __LINE__, kFilSecNotMember);
        }
    }
    if (n != kFilNoFile) {
        StatusCode c = filSecClose(&n);
        // A failed close is reported only when nothing else went wrong, so it does not hide the
        // reason for a rejection.
        if (result == 0) result = c;
    }
    if (result == 0 && refused) result = kFilSecRefused;
    return result;
}

// ---- member list --------------------------------------------------------------------------------
StatusCode filSecMembersLoad() {
    // Members exist in net store mode only. This status is an expected answer, and
    // filSecMemberFind turns it into a plain "absent".
    if (!netStoreMode()) return kFilSecUnused;
    st().members.clear();
    st().membersLoaded = false;
    // The names go into a local list first, so a failed call leaves the cache empty and marked as
    // not loaded, and the next request tries again.
    std::vector<std::string> names;
    StatusCode s = st().seams.getAccessRights ? st().seams.getAccessRights(1, filSecKeyUser(), &names) : kFilSecUnused;
    if (s) return recorded(kSrc, __LINE__, s);
    st().members = std::move(names);
    st().membersLoaded = true;
    return 0;
}

uint16_t filSecMemberCount() {
    // Loads the list on first use. A failure counts as no members, which also moves the combined
    // indexes of the file entries.
    if (!st().membersLoaded && filSecMembersLoad() != 0) return 0;
    return static_cast<uint16_t>(st().members.size());
}

StatusCode filSecMemberGet(int n, char* name, size_t size, uint8_t* access) {
    // Asking for the count also loads the list, so the range check and the access below see the
    // same members.
    uint16_t count = filSecMemberCount();
    if (n < 0 || n >= count) return recorded(kSrc, __LINE__, kFilSecAbsent);
    if (!copyName(st().members[static_cast<size_t>(n)], name, size)) return recorded(kSrc, __LINE__, kFilSecTooLong);
    if (access) *access = 3;
    return 0;
}

StatusCode filSecMemberFind(const char* name, int* index) {
    if (!st().membersLoaded) {
        StatusCode s = filSecMembersLoad();
        if (s == kFilSecUnused) return kFilSecAbsent;
        if (s) return recorded(kSrc, __LINE__, kFilSecMemberFailure);
    }
    for (size_t i = 0; i < st().members.size(); ++i)
        if (filSecNamesEqual(st().members[i].c_str(), name)) {
            if (index) *index = static_cast<int>(i);
            return 0;
        }
    return kFilSecAbsent;
}

StatusCode filSecMemberFirst(uint8_t access, int* index, char* name, size_t size) {
    // All members have access 3, so a search for another value cannot succeed here.
    if (access != 3 || filSecMemberCount() == 0) return kFilSecAbsent;
    if (index) *index = 0;
    return filSecMemberGet(0, name, size, nullptr);
}

StatusCode filSecMemberSet(int n, const char* name, uint8_t access, uint16_t* count) {
    if (access != 3) return logTitledError(kSrc, __LINE__, kFilSecBadArgument, "Replace entry", "Provided access byte is invalid");
    if (!st().membersLoaded) {
        StatusCode s = filSecMembersLoad();
        if (s == kFilSecUnused) return kFilSecAbsent;
        if (s) return recorded(kSrc, __LINE__, kFilSecMemberFailure);
    }
    // The change is made on a copy, so the cached list stays as it was if the arguments turn out
    // to be wrong.
    std::vector<std::string> list = st().members;
    bool adding = name && *name;
    if (adding) {
        for (size_t i = 0; i < list.size(); ++i)
            if (static_cast<int>(i) != n && filSecNamesEqual(list[i].c_str(), name))
                return recorded(kSrc, __LINE__, kFilSecListed);
    }
    // As in the file, -1 with a name appends, a valid position with a name replaces, and a valid
    // position without a name removes.
    if (n == -1 && adding) list.push_back(name);
    else if (n < 0 || static_cast<size_t>(n) >= list.size()) return recorded(kSrc, __LINE__, kFilSecAbsent);
    else if (adding) list[static_cast<size_t>(n)] = name;
    else list.erase(list.begin() + n);
    StatusCode s = st().seams.setAccessRights ? st().seams.setAccessRights(1, filSecKeyUser(), list) : kFilSecUnused;
    // The list is fetched again after the attempt, whether it succeeded or not, so the cache shows
    // what the rights store really holds.
    st().members.clear();
    st().membersLoaded = false;
    if (s || filSecMembersLoad() != 0) return recorded(kSrc, __LINE__, kFilSecMemberFailure);
    if (count) *count = static_cast<uint16_t>(st().members.size());
    return 0;
}

// ---- combined index -------------------------------------------------------------------------------
StatusCode filSecFindUser(FileNumber* number, const char* name, int* index, uint8_t* access) {
    // In the combined index, 0 is the first entry of the file, 1 to members are the members, and
    // later values are the remaining file entries. Members are searched first, so a name in both
    // places is reported with access 3.
    int m = 0;
    StatusCode s = filSecMemberFind(name, &m);
    if (s == 0) {
        if (index) *index = m + 1;
        if (access) *access = 3;
        return 0;
    }
    if (s != kFilSecAbsent) return s;
    if (number && *number != kFilNoFile) {
        uint16_t count = 0, members = filSecMemberCount();
        if ((s = filSecCountEntries(number, &count))) return s;
        char entry[kPStrMax + 1];
        for (int k = 0; k < count; ++k) {
            uint8_t a = 0;
            if ((s = filSecReadEntry(number, k, &a, entry, sizeof entry))) return s;
            if (filSecNamesEqual(entry, name)) {
                // File entry 0 keeps its index, the others move up behind the members: with 3
                // members, entry 2 gets index 5.
                if (index) *index = k == 0 ? 0 : members + k;
                if (access) *access = a;
                return 0;
            }
        }
    }
    return kFilSecAbsent;
}

StatusCode filSecGetEntry(FileNumber* number, int index, uint8_t* access, char* name, size_t size) {
    // Without an open file the configured user stands in as the only entry, at index 0 with access
    // 1, and the members are not reachable.
    if (!number || *number == kFilNoFile) {
        const char* user = configuredUserName();
        if (index != 0 || blank(user)) return recorded(kSrc, __LINE__, kFilSecAbsent);
        if (!copyName(user, name, size)) return recorded(kSrc, __LINE__, kFilSecTooLong);
        if (access) *access = 1;
        return 0;
    }
    int members = filSecMemberCount();
    if (index == 0) return filSecReadEntry(number, 0, access, name, size);
    if (index >= 1 && index <= members) return filSecMemberGet(index - 1, name, size, access);
    // Undoes the shift made by filSecFindUser: with 3 members, index 5 is file entry 2. Only
    // negative indexes get past this line.
    if (index > members) return filSecReadEntry(number, index - members, access, name, size);
    return recorded(kSrc, __LINE__, kFilSecAbsent);
}

StatusCode filSecFindAccessAll(FileNumber* number, uint8_t access, int* index, char* name, size_t size) {
    int members = filSecMemberCount();
    bool file = number && *number != kFilNoFile;
    uint8_t a = 0;
    // The search follows the combined order: file entry 0, then the members, then the rest of the
    // file, so the lowest matching index is returned.
    if (file && filSecReadEntry(number, 0, &a, nullptr, 0) == 0 && a == access) {
        if (index) *index = 0;
        return filSecReadEntry(number, 0, nullptr, name, size);
    }
    int m = 0;
    if (filSecMemberFirst(access, &m, name, size) == 0) {
        if (index) *index = m + 1;
        return 0;
    }
    if (!file) return kFilSecAbsent;
    uint16_t count = 0;
    StatusCode s = filSecCountEntries(number, &count);
    if (s) return s;
    // Starts at 1 because entry 0 was already compared above.
    for (int k = 1; k < count; ++k) {
        if ((s = filSecReadEntry(number, k, &a, nullptr, 0))) return s;
        if (a == access) {
            if (index) *index = members + k;
            return filSecReadEntry(number, k, nullptr, name, size);
        }
    }
    return kFilSecAbsent;
}

StatusCode filSecSetEntry(FileNumber* number, int index, const char* name, uint8_t access, uint16_t* count) {
    int members = filSecMemberCount();
    bool file = number && *number != kFilNoFile;
    StatusCode s = 0;
    // Decides which store is changed. New entries with access 3 go to the member list in net store
    // mode, and indexes 1 to members always do; the rest belongs to the file.
    if ((index == -1 && access == 3 && netStoreMode()) || (index >= 1 && index <= members)) {
        uint16_t m = 0;
        s = filSecMemberSet(index == -1 ? -1 : index - 1, name, access, &m);
    } else if (!file) {
        return recorded(kSrc, __LINE__, index == -1 ? kFilSecNothingToAdd : kFilSecAbsent);
    } else {
        // 0 and -1 mean the same to filSecReplaceEntry and pass unchanged; higher indexes lose the
        // member offset.
        int entry = index <= 0 ? index : index - members;
        s = filSecReplaceEntry(number, entry, name, access, nullptr);
    }
    if (s) return s;
    // Both stores are counted again after the change, so the total is right whichever of them was
    // altered.
    uint16_t entries = 0;
    if (file && (s = filSecCountEntries(number, &entries))) return s;
    if (count) *count = static_cast<uint16_t>(entries + filSecMemberCount());
    return 0;
}

StatusCode filSecAddEntry(FileNumber* number, const char* name, uint8_t access, uint16_t* count) {
    return filSecSetEntry(number, -1, name, access, count);
}

StatusCode filSecDeleteEntry(FileNumber* number, int index, uint16_t* count) {
    int members = filSecMemberCount();
    // filSecMemberSet accepts no access but 3, even for a removal. For file entries the value is
    // not looked at, as the empty name already means removal.
    uint8_t access = (index >= 1 && index <= members) ? 3 : 0;
    return filSecSetEntry(number, index, "", access, count);
}

StatusCode filSecOpenShared(const char* ownName, uint16_t* count, FileNumber* number) {
    StatusCode s = filSecOpen(ownName, count, number);
    // Here a refusal also closes the number, so callers of this function never receive an open
    // file together with an error.
    if (s == kFilSecRefused) {
        filClose(number);
        *number = kFilNoFile;
        return s;
    }
    if (s == kFilSecNoFile && netStoreMode()) {
        *number = kFilNoFile;
        // No file is a valid state in net store mode. The extra 1 is the configured user, whom
        // filSecGetEntry supplies at index 0 when no file is open.
        if (count) *count = static_cast<uint16_t>(filSecMemberCount() + 1);
        return 0;
    }
    return s;
}
