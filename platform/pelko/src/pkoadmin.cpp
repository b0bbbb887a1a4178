// Administration of the network root: what pelkonet, LOGIN, LOGOUT and the
// tests do to the network from outside any mail session.
#include "pkoint.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

namespace pko {

using namespace detail;

namespace {

// Expands to two locals, lock and root, and returns early from the enclosing function when the
// lock is not had, so it fits only functions that return Result and can stand once in a scope. The
// lock object lives until that function returns; root refers into it and must not be kept longer.
#define PKO_ADMIN()                                                  \
    RootLock lock;                                                   \
    if (lock.status() != kOk) return lock.status();                  \
    const std::string& root = lock.root();

// The fixed keys adminSetConfig accepts. A new setting has to be named here or belong to a family
// in familyKey, or setting it gives kBadArgument.
const char* const kConfigKeys[] = {
    "mail-revision", "server-revision", "svr-rev-result", "zone-minutes", "zone-name",
    "limit-char",    "mail-permission", "import-renames", "mail-service", "server-name",
    "ncda-server",   "message-zone",    "time-text",       "naming-server",
    "drive-revision", "network-version", "gateway",       "wastebasket-at-start",
    "undelivered-status", "marked-field",
};

// Keys of a family: a drive mapping "drive-X", a named service
// "service-NAME" or the server of a class of services "class-C" (C a
// decimal class number, 0 to 65535, without leading zeros).
bool familyKey(std::string_view key) {
    // Exactly one upper-case letter may follow the dash: "drive-F" passes, "drive-f" and
    // "drive-FG" do not.
    if (key.size() == 7 && key.substr(0, 6) == "drive-" && key[6] >= 'A' && key[6] <= 'Z') return true;
    // A size above 6 guarantees at least one character after "class-", so n is never empty below.
    if (key.size() > 6 && key.substr(0, 6) == "class-") {
        std::string_view n = key.substr(6);
        // Five digits at most keep v at 99999 or less, so the sum cannot overflow. "0" alone
        // passes, "07" does not.
        if (n.size() > 5 || (n.size() > 1 && n[0] == '0')) return false;
        uint32_t v = 0;
        for (char c : n) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<uint32_t>(c - '0');
        }
        // "class-65535" is the last one accepted; "class-65536" has five digits too and fails only
        // here.
        return v <= 0xFFFF;
    }
    // Only a non-empty name is asked for here. Blanks, tabs and line ends in it are refused by
    // adminSetConfig's own tests.
    return key.size() > 8 && key.substr(0, 8) == "service-";
}

// Tabs part the columns and line ends part the records of the text files written here, so a value
// holding one would be read back as more than one column or record.
bool oneLine(std::string_view s) { return s.find_first_of("\t\r\n") == std::string_view::npos; }

// Drops the zero bytes at the end of a stored field value, so "Report" with its terminator is
// shown as "Report". Zero bytes inside the value stay.
std::string bare(std::string_view v) {
    size_t n = v.size();
    while (n > 0 && v[n - 1] == 0) --n;
    return std::string(v.substr(0, n));
}

bool isNumber(const std::string& s) {
    // Nine digits at most, so 999999999 is the largest number and a later std::stoul cannot throw
    // for range. The cast is needed because isdigit is undefined for negative char values.
    return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Resolves a user given in full or by its first part alone, when that is unique.
const Directory::User* lookupUser(const Directory& dir, std::string_view name) {
    // A match on the whole name wins before any short form is tried. The result points into
    // dir.users, so dir must outlive it and its users must not be added to meanwhile.
    if (const auto* u = dir.findUser(name)) return u;
    // A name with an '@' is meant in full; having failed the lookup above, it gets no second
    // chance as a short form.
    if (name.find('@') != std::string_view::npos) return nullptr;
    const Directory::User* found = nullptr;
    for (auto& u : dir.users) {
        std::string k = nameKey(u.name);
        // Compares the part before the first '@' in nameKey form. With ann@sales@net and
        // ann@lab@net registered, "ann" meets both and gives nullptr, while a single match gives
        // that user.
        if (k.substr(0, k.find('@')) == nameKey(name)) {
            if (found) return nullptr;              // ambiguous
            found = &u;
        }
    }
    return found;
}

}  // namespace

// Takes no root lock, unlike the other calls here that work on a root, since there may be no root
// yet. Calling it again on a finished root changes nothing and gives kOk.
Result adminCreateRoot(const std::string& path) {
    if (path.empty()) return kNoRoot;
    if (!makeDir(path)) return kNoRoot;
    struct stat st{};
    // Only the marker decides. A root left half made by a failed call has no marker, so the next
    // call goes on and writes the starting files again.
    if (::stat((path + "/pelko.root").c_str(), &st) == 0) return kOk;     // already a root
    for (const char* sub : {"/mail", "/login"})
        if (!makeDir(path + sub)) return kNoRoot;
    // Result serves as the condition throughout: kOk has to be zero, and any other value is passed
    // straight to the caller.
    if (Result r = writeFileAtomic(path + "/service.cfg",
                                   "# service settings: key value\n"
                                   "mail-revision 9\nserver-revision 41100\nzone-minutes 0\nzone-name UTC\n"
                                   "mail-service MAILSVC@Servers@Net\nserver-name PELKOSRV\nncda-server NCDA1\n"))
        return r;
    if (Result r = writeFileAtomic(path + "/directory.txt", "")) return r;
    if (Result r = writeFileAtomic(path + "/ncda.txt", "")) return r;
    if (Result r = writeFileAtomic(path + "/faults.cfg", "")) return r;
    // The marker last: a root is a root only once it is complete.
    return writeFileAtomic(path + "/pelko.root", "Pelko network root 1\n");
}

// Registers the user, adds the profile entry and makes the mailbox under one lock. The name must
// be in full three-part form, since there is nothing yet to complete a short one from.
Result adminAddUser(std::string_view name, std::string_view description) {
    PKO_ADMIN();
    if (!nameIsThreePart(name) || !oneLine(description)) return kNcBadName;
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    // Users, lists, nicknames and services share one space of names, so all four tables are asked.
    // 1046 is the code resultText words as a name already in the directory.
    if (dir.findUser(name) || dir.findList(name) || dir.findNick(name) || dir.findService(name)) return 1046;
    dir.users.push_back({std::string(name), std::string(description)});
    // Every user is given the mail service's profile entry.
    auto cfg = readConfig(root);
    // The entry takes the configured mail service as it is now; a later change of "mail-service"
    // does not reach profiles already written.
    dir.profiles.push_back({std::string(name), "setmail", configText(cfg, "mail-service", "MAILSVC@Servers@Net"), ""});
    if (Result r = saveDirectory(root, dir)) return r;
    // The mailbox comes after the saved directory, and its result becomes the result of the whole
    // call.
    return createMailbox(root, name);
}

// Adds a list, or replaces the members of one that exists. The new members take the place of the
// old ones and are not merged with them.
Result adminAddList(std::string_view name, const std::vector<std::string>& members) {
    PKO_ADMIN();
    if (!nameIsThreePart(name)) return kNcBadName;
    // Members are tested for their form only and are not looked up, so a list may name someone the
    // directory does not hold.
    for (auto& m : members) if (!nameIsClean(m)) return kNcBadName;
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    if (dir.findUser(name) || dir.findNick(name)) return 1046;
    // The list is found by nameKey and keeps the spelling it was first given; only its members
    // change.
    for (auto& l : dir.lists)
        if (nameKey(l.name) == nameKey(name)) { l.members = members; return saveDirectory(root, dir); }
    dir.lists.push_back({std::string(name), members});
    return saveDirectory(root, dir);
}

Result adminAddNickname(std::string_view name, std::string_view target) {
    PKO_ADMIN();
    // The nickname itself must have three parts, but its target need only be clean. The target is
    // not looked up, so it may be registered later or not at all.
    if (!nameIsThreePart(name) || !nameIsClean(target)) return kNcBadName;
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    if (dir.findUser(name) || dir.findList(name) || dir.findNick(name) || dir.findService(name)) return 1046;
    dir.nicks.push_back({std::string(name), std::string(target)});
    return saveDirectory(root, dir);
}

// Appends one record to ncda.txt without looking for an equal one, so adding the same entry twice
// lists it twice.
Result adminAddNcda(uint8_t nameClass, std::string_view name, std::string_view description,
                    std::string_view includes) {
    PKO_ADMIN();
    // All limits are tested before the file is read, so a refused entry leaves it as it was. Class
    // and name are the only columns with content in every record; description and includes may be
    // empty.
    if (name.empty() || name.size() > 69 || !oneLine(name) || !oneLine(description) || description.size() > 655 ||
        !oneLine(includes) || includes.size() > 511)
        return kNcBadName;
    std::string text;
    bool exists;
    if (Result r = readFile(root + "/ncda.txt", text, exists)) return r;
    // The class is written as a decimal number, not as a character, because uint8_t is promoted to
    // int: class 4 begins the line with "4" and a tab. The fourth column is left out when includes
    // is empty.
    text += std::to_string(nameClass) + "\t" + std::string(name) + "\t" + std::string(description);
    if (!includes.empty()) text += "\t" + std::string(includes);
    text += "\n";
    return writeFileAtomic(root + "/ncda.txt", text);
}

Result adminAddService(std::string_view name, std::string_view description) {
    PKO_ADMIN();
    if (!nameIsThreePart(name) || !oneLine(description)) return kNcBadName;
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    if (dir.findUser(name) || dir.findList(name) || dir.findNick(name) || dir.findService(name)) return 1046;
    dir.services.push_back({std::string(name), std::string(description)});
    return saveDirectory(root, dir);
}

// Sets one entry of one user: the pair of user and entry is the key, so an existing pair is
// overwritten and a new one is appended.
Result adminSetProfileEntry(std::string_view user, std::string_view entry, std::string_view value,
                            std::string_view text) {
    PKO_ADMIN();
    if (!nameIsClean(user) || entry.empty() || !oneLine(entry) || !oneLine(value) || !oneLine(text))
        return kNcBadName;
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    // Asks findUser and not lookupUser, so the first part of a name alone is not completed here.
    if (!dir.findUser(user)) return kNcNotFound;
    for (auto& p : dir.profiles)
        if (nameKey(p.name) == nameKey(user) && nameKey(p.entry) == nameKey(entry)) {
            // Value and text are both replaced, so an empty text clears the old one. The stored
            // spelling of user and entry stays.
            p.value = std::string(value);
            p.text = std::string(text);
            return saveDirectory(root, dir);
        }
    dir.profiles.push_back({std::string(user), std::string(entry), std::string(value), std::string(text)});
    return saveDirectory(root, dir);
}

// Gives the owner's mailbox its list of sharing names. The count and every name are tested before
// saveShare, so one bad name leaves the stored share untouched.
Result adminSetShare(std::string_view owner, const std::vector<std::string>& names) {
    PKO_ADMIN();
    if (!mailboxExists(root, owner)) return kNcNotFound;
    if (names.size() > kShareMax) return kTooMany;
    for (auto& n : names) if (!nameIsClean(n)) return kNcBadName;
    return saveShare(root, owner, names);
}

Result adminListDirectory(std::vector<std::string>& out) {
    // Cleared before the lock is tried, so a caller that gets an error does not find lines of an
    // earlier call.
    out.clear();
    PKO_ADMIN();
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    for (auto& u : dir.users) out.push_back("user " + u.name + (u.description.empty() ? "" : "  (" + u.description + ")"));
    for (auto& l : dir.lists) {
        std::string line = "list " + l.name + ":";
        // The first member follows a space and the later ones a comma: "list L: A, B". A list
        // without members ends at the colon.
        for (size_t i = 0; i < l.members.size(); ++i) line += (i ? ", " : " ") + l.members[i];
        out.push_back(line);
    }
    for (auto& n : dir.nicks) out.push_back("nick " + n.name + " -> " + n.target);
    for (auto& v : dir.services)
        out.push_back("service " + v.name + (v.description.empty() ? "" : "  (" + v.description + ")"));
    return kOk;
}

Result adminListNcda(std::vector<std::string>& out) {
    out.clear();
    PKO_ADMIN();
    std::string text;
    bool exists;
    if (Result r = readFile(root + "/ncda.txt", text, exists)) return r;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a line end is taken up to the end of the text; pos then passes the
        // size and the loop stops.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Tabs become blanks for display only; the file keeps its columns.
        std::replace(line.begin(), line.end(), '\t', ' ');
        if (!line.empty()) out.push_back(line);
    }
    return kOk;
}

// Login state belongs to a workstation, not to a process: one file per value of PELKO_STATION,
// with "0" standing in when it is unset or empty. The value goes through hexOf, so a '/' in it
// cannot change the path. Login and logout meet only when both run with the same value.
static std::string stationPath(const std::string& root) {
    const char* st = std::getenv("PELKO_STATION");
    return root + "/login/" + hexOf(st && *st ? st : "0");
}

// Writes the user to this workstation's login file, replacing whoever was there; no logout is
// needed first.
Result adminLogin(std::string_view user) {
    PKO_ADMIN();
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    const auto* u = lookupUser(dir, user);
    if (!u) return kNcNotFound;
    makeDir(root + "/login");
    // The registered name is stored, not what was typed, so a login by the first part alone still
    // leaves the full name in the file.
    return writeFileAtomic(stationPath(root), u->name + "\n");
}

Result adminLogout() {
    PKO_ADMIN();
    std::string text;
    bool exists;
    if (Result r = readFile(stationPath(root), text, exists)) return r;
    // A file whose first line is empty counts as no login, just like a missing one. Without a line
    // end, find gives npos and the whole text is taken as the first line.
    if (!exists || text.substr(0, text.find('\n')).empty()) return kNotLoggedIn;
    return removeFile(stationPath(root));
}

// Changes one setting by reading all of them, replacing the one and writing the file anew. Only
// what readConfig returned, plus the fixed heading line, is in the new file.
Result adminSetConfig(std::string_view key, std::string_view value) {
    PKO_ADMIN();
    bool known = false;
    for (const char* k : kConfigKeys) known = known || key == k;
    known = known || familyKey(key);
    // A setting is stored as key, one blank, value, so neither side may hold a blank of its own.
    // An empty value passes.
    if (!known || !oneLine(key) || key.find(' ') != std::string_view::npos || !oneLine(value) ||
        value.find(' ') != std::string_view::npos)
        return kBadArgument;
    auto cfg = readConfig(root);
    cfg[std::string(key)] = std::string(value);
    std::string t = "# service settings: key value\n";
    for (auto& [k, v] : cfg) t += k + " " + v + "\n";
    return writeFileAtomic(root + "/service.cfg", t);
}

// Checks a fault rule's words: see faults.cfg in README.md.
static bool faultRuleOk(std::vector<std::string> w) {
    // Takes the words by value because a trailing "after N" is cut off below; the caller still
    // stores the full rule.
    if (w.empty()) return false;
    // A counted rule may end with "after N": N calls pass before it applies.
    if ((w[0] == "fail" || w[0] == "busy") && w.size() >= 4 && w[w.size() - 2] == "after") {
        // "busy X after 3" has four words and goes on as "busy X". What remains must be a complete
        // rule by itself, so "fail X after 3" shrinks to "fail X" and is refused for lacking its
        // number.
        if (!isNumber(w.back())) return false;
        w.resize(w.size() - 2);
    }
    // The order of the tests matters: isNumber has to pass before std::stoul, which would throw on
    // other text. "fail X 5" and "fail X 5 2" pass, "fail X 70000" does not.
    if (w[0] == "fail") return (w.size() == 3 || w.size() == 4) && isNumber(w[2]) && std::stoul(w[2]) <= 65535 &&
                               (w.size() == 3 || isNumber(w[3]));
    if (w[0] == "busy") return (w.size() == 2 || w.size() == 3) && (w.size() == 2 || isNumber(w[2]));
    if (w[0] == "lose-session") return w.size() == 1;
    if (w[0] == "unreachable")
        return w.size() == 2 && (w[1] == "mail" || w[1] == "ncda" || w[1] == "server" || w[1] == "naming");
    // The second word must be one of the two file names; the third may be any word.
    if (w[0] == "missing") return w.size() == 3 && (w[1] == "pkoapi.dll" || w[1] == "pkomail.dll");
    return false;
}

// Splits the rule at blanks and tabs, checks the words and appends the rule to those already set.
// An empty or blank rule gives no words and is refused.
Result adminAddFault(std::string_view rule) {
    PKO_ADMIN();
    std::vector<std::string> w;
    std::string cur;
    for (char c : rule) {
        if (c == ' ' || c == '\t') { if (!cur.empty()) w.push_back(cur); cur.clear(); }
        else if (c == '\n' || c == '\r') return kBadArgument;
        else cur += c;
    }
    if (!cur.empty()) w.push_back(cur);
    if (!faultRuleOk(w)) return kBadArgument;
    std::string text;
    bool exists;
    if (Result r = readFile(root + "/faults.cfg", text, exists)) return r;
    // The words are joined again with single blanks, so a rule typed with tabs or runs of blanks
    // is stored evenly spaced.
    for (size_t i = 0; i < w.size(); ++i) text += (i ? " " : "") + w[i];
    text += "\n";
    return writeFileAtomic(root + "/faults.cfg", text);
}

// Leaves an empty file instead of removing it, the state adminCreateRoot starts with.
Result adminClearFaults() {
    PKO_ADMIN();
    return writeFileAtomic(root + "/faults.cfg", "");
}

Result adminListFaults(std::vector<std::string>& out) {
    out.clear();
    PKO_ADMIN();
    std::string text;
    bool exists;
    if (Result r = readFile(root + "/faults.cfg", text, exists)) return r;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        // Empty lines are skipped; any other line is listed as it stands, without checking it as a
        // rule.
        if (end > pos) out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return kOk;
}

// Builds one message from a registered sender and hands it to deliver for its recipients. The
// argument tests that need no directory come before the lock.
Result adminDeliver(std::string_view sender, const std::vector<std::string>& to,
                    const std::vector<std::string>& cc, std::string_view subject, std::string_view text,
                    std::vector<std::string>* outIds, const std::vector<AdminAttachment>& attachments) {
    // Part 0 is the text, so the attachments take parts 1 upward and one place fewer is left for
    // them.
    if (attachments.size() + 1 > kMaxBodyParts) return kTooMany;
    // The name field of a part entry is 128 bytes; 127 leaves room for the ending zero, and a zero
    // inside the name would cut it short when read.
    for (auto& a : attachments)
        if (a.name.empty() || a.name.size() > 127 || a.name.find('\0') != std::string::npos) return kBadArgument;
    PKO_ADMIN();
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    const auto* u = lookupUser(dir, sender);
    if (!u) return kNcNotFound;
    if (to.empty() && cc.empty()) return kBadRecipient;
    Message m;
    m.id = newMessageId(root);
    m.draft = false;
    m.folder = "General";
    m.arrived = now();
    // The cut is in bytes: at most 64 of the subject are kept, 65 with the zero added below.
    std::string subj(subject.substr(0, 64));
    // The zero is added as a char. The string literal "\0" would add nothing, since it counts as
    // an empty string.
    m.setField("+8S0001", '8', subj + '\0');
    // Recipient kind 1 is "to" and 2 is "cc", as the tables in dumpMessage and adminShowMessage
    // name them.
    for (auto& n : to) { if (!nameIsClean(n)) return kBadRecipient; m.recipients.emplace_back(1, n); }
    for (auto& n : cc) { if (!nameIsClean(n)) return kBadRecipient; m.recipients.emplace_back(2, n); }
    m.parts[0] = std::string(text) + '\0';
    // Layout as dumpMessage reads it: byte 0 mark, 1 number, 2 and 3 class, 4 and 5 format, low
    // byte first, 6 to 133 name, 134 to 143 time tag. The braces zero every byte that is not set
    // here.
    BodyPartInfo p{};
    p[0] = 1;
    p[2] = '2';          // a plain text part
    m.partList.push_back(p);
    for (size_t i = 0; i < attachments.size(); ++i) {
        // A file part: mark, its number, class '0', format 0, the name; no
        // time tag.
        BodyPartInfo a{};
        a[0] = 1;
        // The number equals the index in m.parts where the bytes are put below; the two must stay
        // in step.
        a[1] = static_cast<uint8_t>(i + 1);
        a[2] = '0';
        // Copies no terminator; the zeroed array supplies it, given the limit of 127 tested at the
        // start.
        std::memcpy(a.data() + 6, attachments[i].name.data(), attachments[i].name.size());
        m.partList.push_back(a);
        m.parts[i + 1] = attachments[i].bytes;
    }
    return deliver(root, u->name, m, outIds);
}

// Adds a folder to the end of the user's list. The name is checked for length and control bytes
// before the lock is taken.
Result adminMakeFolder(std::string_view user, std::string_view folder) {
    if (folder.empty() || folder.size() > kFolderMax) return kBadArgument;
    // Read as unsigned, so bytes from 0x80 up pass; as signed char they would be negative and be
    // refused as control bytes.
    for (unsigned char c : folder) if (c < 0x20 || c == 0x7f) return kBadArgument;
    PKO_ADMIN();
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    const auto* u = lookupUser(dir, user);
    if (!u) return kNcNotFound;
    std::vector<FolderRec> f;
    if (Result r = loadFolders(root, u->name, f)) return r;
    // Names with the same nameKey are the same folder, even if spelled differently.
    for (auto& x : f) if (nameKey(x.shortName) == nameKey(folder)) return kFolderExists;
    if (f.size() >= 200) return kTooMany;        // the service's limit of folders
    // The short and the long name start out the same.
    f.push_back({std::string(folder), std::string(folder)});
    if (Result r = saveFolders(root, u->name, f)) return r;
    markChanged(root, u->name);
    return kOk;
}

namespace {

// A user's registered name and the short name of the user's folder `folder`.
Result findUserFolder(const std::string& root, std::string_view user, std::string_view folder,
                      std::string& userName, std::string& shortName) {
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    const auto* u = lookupUser(dir, user);
    if (!u) return kNcNotFound;
    // Copied out because u points into the local dir, which ends with this function.
    userName = u->name;
    std::vector<FolderRec> f;
    if (Result r = loadFolders(root, userName, f)) return r;
    // An empty short name means not found, so it is cleared first in case the caller's string held
    // something. The stored spelling is returned, not the one asked for.
    shortName.clear();
    for (auto& x : f) if (nameKey(x.shortName) == nameKey(folder)) shortName = x.shortName;
    return shortName.empty() ? kNoFolder : kOk;
}

}  // namespace

// Moves a delivered message to another folder of the same user by rewriting its folder name; the
// id stays the same.
Result adminFileMessage(std::string_view user, std::string_view id, std::string_view folder) {
    PKO_ADMIN();
    std::string name, target;
    if (Result r = findUserFolder(root, user, folder, name, target)) return r;
    Message m;
    if (Result r = loadMessage(root, name, id, m)) return r;
    if (m.draft) return kBadArgument;
    m.folder = target;
    // Only kind '1' changes, to '0'; any other kind is kept.
    if (m.kind == '1') m.kind = '0';
    // adminShowMailbox marks a message as new while this field starts with '1', so a filed message
    // is no longer listed as new.
    m.setField("-0S000E", '0', "0");
    if (Result r = saveMessage(root, name, m)) return r;
    markChanged(root, name);
    return kOk;
}

namespace {

// 64-bit FNV-1a: a digest to compare stored bytes by, not a secret.
std::string digestOf(std::string_view bytes) {
    // The start value and multiplier are the standard FNV ones, and the byte is mixed in before
    // the multiplication, which makes it 1a. Empty input gives the start value, cbf29ce484222325.
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    // Sixteen hex digits and the ending zero fit in 20 bytes. Leading zeros are kept, so all
    // digests have the same width.
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// Bytes as printable text: control bytes, '"', '\\' and bytes from 0x7F as \xHH.
std::string shownBytes(std::string_view bytes) {
    std::string out;
    // Unsigned, so a byte such as 0xE4 is seen as above 0x7F and prints as \xE4; a negative char
    // would be widened to eight digits. The backslash is escaped too, so a shown \x0A can only
    // stand for a byte.
    for (unsigned char c : bytes) {
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Prints message content as escaped text or as digests, so two dumps can be compared line by line
// without carrying whole attachments.
void dumpMessage(const Message& m, std::vector<std::string>& out) {
    out.push_back("  message " + m.id + " class " + std::string(1, m.msgClass) + " kind " + std::string(1, m.kind) +
                  (m.import ? " imported" : ""));
    for (auto& f : m.fields)
        out.push_back("    field " + f.ident + "[" + std::to_string(f.index) + "] '" +
                      std::string(1, static_cast<char>(f.type)) + "' \"" + shownBytes(f.value) + "\"");
    static const char* const kinds[] = {"?", "to", "cc", "bcc"};
    for (auto& [k, n] : m.recipients) out.push_back(std::string("    ") + (k <= 3 ? kinds[k] : "?") + " " + shownBytes(n));
    for (size_t i = 0; i < m.partList.size(); ++i) {
        const BodyPartInfo& p = m.partList[i];
        // The name ends at the first zero or after 128 bytes, so a field filled to the end is not
        // read past.
        size_t len = 0;
        while (len < 128 && p[6 + len]) ++len;
        std::string name(reinterpret_cast<const char*>(p.data() + 6), len);
        char head[96];
        // Class and format are put together low byte first and printed as numbers: the text part's
        // class '2' shows as 50, a file part's '0' as 48.
        std::snprintf(head, sizeof head, "    entry %zu number %u class %u format %u", i, p[1],
                      p[2] | (p[3] << 8), p[4] | (p[5] << 8));
        out.push_back(head + std::string(" name \"") + shownBytes(name) + "\" tag " +
                      digestOf(std::string_view(reinterpret_cast<const char*>(p.data() + 134), 10)));
    }
    // Parts are optional slots; the index printed is the slot number, so gaps in the numbering are
    // empty slots.
    for (size_t i = 0; i < m.parts.size(); ++i)
        if (m.parts[i])
            out.push_back("    part " + std::to_string(i) + " bytes " + std::to_string(m.parts[i]->size()) + " digest " +
                          digestOf(*m.parts[i]));
    if (m.classic)
        out.push_back("    classic digest " + digestOf(std::string_view(reinterpret_cast<const char*>(m.classic->data()),
                                                                          m.classic->size())));
    if (!m.statusText.empty()) out.push_back("    status \"" + shownBytes(m.statusText) + "\"");
    if (!m.original.empty()) out.push_back("    original digest " + digestOf(m.original));
}

// A user's folder list and messages, oldest arrival first (by id among equals).
struct MailboxView {
    std::string user;
    std::vector<FolderRec> folders;
    std::vector<Message> msgs;
    // Counted by loadMailbox while it reads the messages. The listings report it at the end and
    // still show the rest.
    size_t damaged = 0;
};

// The shared loader of adminDumpMailbox and adminShowMailbox; both call it with the root lock
// held, so folders and messages belong to the same state.
Result loadMailboxView(const std::string& root, std::string_view user, MailboxView& v) {
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    const auto* u = lookupUser(dir, user);
    if (!u) return kNcNotFound;
    v.user = u->name;
    if (Result r = loadFolders(root, v.user, v.folders)) return r;
    v.msgs = loadMailbox(root, v.user, &v.damaged);
    // Ids are compared as text. The ids adminSeedMail makes are padded to one width, so their text
    // order is their number order.
    std::stable_sort(v.msgs.begin(), v.msgs.end(),
                     [](auto& a, auto& b) { return a.arrived != b.arrived ? a.arrived < b.arrived : a.id < b.id; });
    return kOk;
}

}  // namespace

Result adminDumpMailbox(std::string_view user, std::vector<std::string>& out) {
    out.clear();
    PKO_ADMIN();
    MailboxView v;
    if (Result r = loadMailboxView(root, user, v)) return r;
    const auto& folders = v.folders;
    const auto& msgs = v.msgs;
    const size_t damaged = v.damaged;
    out.push_back("mailbox " + v.user);
    for (auto& f : folders) {
        // Every folder gets its heading, even one without messages.
        out.push_back("folder \"" + shownBytes(f.shortName) + "\" (\"" + shownBytes(f.longName) + "\")");
        for (auto& m : msgs)
            if (!m.draft && nameKey(m.folder) == nameKey(f.shortName)) dumpMessage(m, out);
    }
    // The heading is printed once, before the first draft, and not at all when there is none.
    bool drafts = false;
    for (auto& m : msgs) {
        if (!m.draft) continue;
        if (!drafts) out.push_back("drafts");
        drafts = true;
        dumpMessage(m, out);
    }
    // A message filed in a folder the list does not name is shown too.
    for (auto& m : msgs) {
        if (m.draft) continue;
        bool listed = false;
        for (auto& f : folders) listed = listed || nameKey(m.folder) == nameKey(f.shortName);
        if (!listed) {
            // The heading is repeated for each such message, as they may name different folders.
            out.push_back("unlisted folder \"" + shownBytes(m.folder) + "\"");
            dumpMessage(m, out);
        }
    }
    if (damaged) out.push_back(std::to_string(damaged) + " damaged message file(s)");
    return kOk;
}

// Puts a report straight into the owner's General folder, without going through deliver. Class,
// kind and status text come from the caller and are stored unchecked.
Result adminDeliverReport(std::string_view owner, char msgClass, char kind, std::string_view statusField,
                          std::string_view part0, std::string_view statusText, std::string* outId) {
    // Cleared first, so after an error the caller holds no id.
    if (outId) outId->clear();
    PKO_ADMIN();
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    const auto* u = lookupUser(dir, owner);
    if (!u) return kNcNotFound;
    // The owner may be registered without a mailbox; it is made now instead of failing the report.
    if (!mailboxExists(root, u->name))
        if (Result r = createMailbox(root, u->name)) return r;
    Message m;
    m.id = newMessageId(root);
    m.draft = false;
    m.folder = "General";
    m.kind = kind;
    m.msgClass = msgClass;
    m.arrived = now();
    // The sender is fixed text, not a name from the directory.
    m.setField("-6S0203", '6', std::string("Mail Service") + '\0');
    m.setField("+8S0001", '8', std::string("Report") + '\0');
    // "1" makes the report show as new in adminShowMailbox.
    m.setField("-0S000E", '0', "1");
    if (!statusField.empty()) m.setField("+0S0007", '0', std::string(statusField));
    m.recipients.emplace_back(1, u->name);
    m.parts[0] = std::string(part0) + '\0';
    m.statusText = std::string(statusText);
    BodyPartInfo p{};
    p[0] = 1;
    p[2] = '2';
    m.partList.push_back(p);
    if (Result r = createMessage(root, u->name, m)) return r;
    markChanged(root, u->name);
    if (outId) *outId = m.id;
    return kOk;
}

// Makes count messages with numbered subjects: "Test" gives "Test 1", "Test 2" and so on. It takes
// no lock of its own; adminSeedMail does.
Result adminSeedMessages(std::string_view owner, std::string_view folder, uint32_t count, std::string_view subject,
                         std::vector<std::string>* outIds, size_t textBytes) {
    // With a blank and at most ten digits after it, a prefix of 50 bytes gives 61, within the 63
    // adminSeedMail keeps, so the number is never cut off.
    const std::string prefix(subject.substr(0, 50));
    return adminSeedMail(owner, folder, count, [&](uint32_t i, SeedMessage& m) {
        m.subject = prefix + " " + std::to_string(i + 1);
        m.text = std::string(textBytes, 't');
    }, outIds);
}

// Fills a folder with many messages quickly: each file is written directly, while the index and
// the counter are each saved once after the loop. The make callback fills in each message.
Result adminSeedMail(std::string_view owner, std::string_view folder, uint32_t count,
                     const std::function<void(uint32_t, SeedMessage&)>& make, std::vector<std::string>* outIds) {
    if (outIds) outIds->clear();
    PKO_ADMIN();
    std::string ownerName, shortName;
    if (Result r = findUserFolder(root, owner, folder, ownerName, shortName)) return r;
    Directory dir;  // the senders'
    if (Result r = loadDirectory(root, dir)) return r;
    // User and folder have been checked by now, but no id is drawn and no index touched for an
    // empty request.
    if (count == 0) return kOk;
    // One id from the counter, the next ones after it, the counter written
    // once at the end: no fsync per message.
    const std::string first = newMessageId(root);
    // Skips the leading letter. Base 10 is given so the zero padding is not read as octal:
    // "M00000000041" gives 41.
    uint64_t number = std::strtoull(first.c_str() + 1, nullptr, 10);
    const std::string dirPath = mailboxDir(root, ownerName) + "/m/";
    const NetTime base = stampTime(now(), readConfig(root));
    // The index takes every new message in memory and is written once.
    MailIndex index;
    // The index is loaded before the stored one is dropped, and saveIndex writes it again only
    // after the loop, so a return from the middle does not leave the old index beside new files.
    loadIndex(root, ownerName, index);
    dropIndex(root, ownerName);
    // Refers into index, so the new entries land there directly; index must not be rearranged
    // while the loop runs.
    std::vector<IndexEntry>& entries = indexFolderFor(index, shortName);
    for (uint32_t i = 0; i < count; ++i) {
        SeedMessage seed;
        // Called once per message with i counting from 0, while the root lock is held.
        make(i, seed);
        std::string sender = ownerName;
        // Without a sender the message comes from the owner. A given sender may be a first part
        // alone, as lookupUser completes it.
        if (!seed.sender.empty()) {
            const auto* from = lookupUser(dir, seed.sender);
            if (!from) return kNcNotFound;
            sender = from->name;
        }
        if (seed.attachments.size() + 1 > kMaxBodyParts) return kTooMany;
        Message m;
        char id[16];
        // Letter, eleven digits and the ending zero take 13 of the 16 bytes: 41 becomes
        // M00000000041.
        std::snprintf(id, sizeof id, "M%011llu", static_cast<unsigned long long>(number));
        m.id = id;
        m.draft = false;
        m.folder = shortName;
        // Each message arrives one second after the one before, so sorting by arrival keeps the
        // order of making. The time field below carries the same second.
        m.arrived = base.seconds + i;
        NetTime t = base;
        t.seconds = base.seconds + i;
        m.setField("+BS0204", 'B', encodeNetTime(t));
        m.setField("-6S0203", '6', sender + '\0');
        // 63 bytes and the ending zero make 64.
        m.setField("+8S0001", '8', seed.subject.substr(0, 63) + '\0');
        m.setField("-0S000E", '0', "1");
        m.recipients.emplace_back(1, ownerName);
        if (!seed.text.empty() || !seed.attachments.empty()) {
            // The text, listed as part 0 (class '2').
            BodyPartInfo text{};
            text[0] = 1;
            text[2] = '2';
            m.partList.push_back(text);
            // With attachments but no text the entry above is still listed, so the text stays
            // entry 0, but part 0 has no bytes.
            if (!seed.text.empty()) m.parts[0] = std::move(seed.text);
        }
        for (size_t a = 0; a < seed.attachments.size(); ++a) {
            // A file part (class '0') under its name, as another client files it.
            const std::string& name = seed.attachments[a].first;
            if (name.empty() || name.size() > 127 || name.find('\0') != std::string::npos) return kBadArgument;
            BodyPartInfo p{};
            p[0] = 1;
            p[1] = static_cast<uint8_t>(a + 1);
            p[2] = '0';
            std::memcpy(p.data() + 6, name.data(), name.size());
            m.partList.push_back(p);
            // Moving is allowed because seed is made anew for each message and this attachment is
            // not read again.
            m.parts[a + 1] = std::move(seed.attachments[a].second);
        }
        const std::string path = dirPath + m.id;
        // The temporary file lies in the same directory, since a hard link cannot cross file
        // systems.
        const std::string tmp = path + ".tmp." + std::to_string(::getpid());
        const std::string bytes = encodeMessage(m);
        {
            FILE* f = std::fopen(tmp.c_str(), "wb");
            if (!f) return kRootDamaged;
            const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
            // Buffered bytes may fail only at closing, so that result counts too. fclose stands
            // first in the condition so that the file is closed even after a short write.
            if (std::fclose(f) != 0 || !ok) {
                ::unlink(tmp.c_str());
                return kRootDamaged;
            }
        }
        // link fails when the name exists, where rename would replace the file. The temporary name
        // goes away in either case; after success the bytes stay under the final name.
        const int rc = ::link(tmp.c_str(), path.c_str());
        ::unlink(tmp.c_str());
        if (rc != 0) return kRootDamaged;   // never written over an existing message
        IndexEntry e = indexEntryOf(m);
        // Size and change time are facts of the file, not of the message, so they are filled in
        // after it is in place.
        e.fileSize = static_cast<uint32_t>(bytes.size());
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return kRootDamaged;
        // Seconds and nanoseconds joined into one count of nanoseconds.
        e.fileChanged = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
        entries.push_back(e);
        if (outIds) outIds->push_back(m.id);
        ++number;
    }
    sortIndexFolder(entries);
    saveIndex(root, ownerName, index);
    markChanged(root, ownerName);
    // number has gone one past the last id: starting at 41 with three messages it ends at 44, and
    // the counter gets 43, the last one used.
    return writeFileAtomic(root + "/counter", std::to_string(number - 1) + "\n");
}

// Lists the messages other than drafts by folder, or one folder when it is named; an empty folder
// name means all of them.
Result adminShowMailbox(std::string_view user, std::string_view folder, std::vector<std::string>& out) {
    out.clear();
    PKO_ADMIN();
    MailboxView v;
    if (Result r = loadMailboxView(root, user, v)) return r;
    const auto& folders = v.folders;
    const auto& msgs = v.msgs;
    const size_t damaged = v.damaged;
    for (auto& f : folders) {
        if (!folder.empty() && nameKey(f.shortName) != nameKey(folder)) continue;
        size_t n = 0;
        // Collected first because the heading carries the count and has to come before them.
        std::vector<std::string> lines;
        for (auto& m : msgs) {
            if (m.draft || nameKey(m.folder) != nameKey(f.shortName)) continue;
            ++n;
            std::string from, subj;
            if (const Field* x = m.field("-6S0203")) from = bare(x->value);
            if (const Field* x = m.field("+8S0001")) subj = bare(x->value);
            const Field* st = m.field("-0S000E");
            // A missing or empty field counts as not new.
            bool isNew = st && !st->value.empty() && st->value[0] == '1';
            char buf[64];
            std::snprintf(buf, sizeof buf, "  %-13s %c%c %s ", m.id.c_str(), m.msgClass, m.kind, isNew ? "new " : "    ");
            lines.push_back(buf + from + "  \"" + subj + "\"");
        }
        out.push_back("Folder " + f.shortName + " (" + f.longName + "): " + std::to_string(n) + " message(s)");
        out.insert(out.end(), lines.begin(), lines.end());
    }
    // Has to come before the line on damaged files, which would make out non-empty and hide that
    // the named folder was not found.
    if (!folder.empty() && out.empty()) return kNoFolder;
    if (damaged) out.push_back(std::to_string(damaged) + " damaged message file(s) left as they are");
    return kOk;
}

Result adminSetMessageStatus(std::string_view user, std::string_view id, char status) {
    // Accepts printable ASCII without the blank. Bytes from 0x80 up are refused whether char is
    // signed or not: negative values fail the first test, large ones the second.
    if (status < 0x21 || status > 0x7e) return kBadArgument;
    PKO_ADMIN();
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    const auto* u = lookupUser(dir, user);
    if (!u) return kNcNotFound;
    Message m;
    if (Result r = loadMessage(root, u->name, id, m)) return r;
    // Drafts are refused with kBadArgument, not as missing, so the caller can tell the two apart.
    if (m.draft) return kBadArgument;
    m.kind = status;
    return saveMessage(root, u->name, m);
}

Result adminShowMessage(std::string_view user, std::string_view id, std::vector<std::string>& out) {
    out.clear();
    PKO_ADMIN();
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    const auto* u = lookupUser(dir, user);
    if (!u) return kNcNotFound;
    Message m;
    if (Result r = loadMessage(root, u->name, id, m)) return r;
    out.push_back("Message " + m.id + " in " + (m.draft ? std::string("(draft)") : m.folder) +
                  ", class " + std::string(1, m.msgClass) + ", kind " + std::string(1, m.kind));
    for (auto& f : m.fields) {
        std::string v;
        // Fields are shown by their type: 'B' as a time in seconds, '4' and '5' as a number, the
        // rest as text.
        if (f.type == 'B') v = std::to_string(decodeNetTime(f.value).seconds) + " s";
        else if (f.type == '5' || f.type == '4') {
            uint32_t n = 0;
            // Up to four bytes, low byte first: 10 01 in hex gives 272. A shorter value is read as
            // far as it goes, and the inner cast keeps a high byte from spreading its sign.
            for (size_t i = 0; i < f.value.size() && i < 4; ++i) n |= static_cast<uint32_t>(static_cast<uint8_t>(f.value[i])) << (8 * i);
            v = std::to_string(n);
        } else {
            v = bare(f.value);
            // Control bytes become dots, so each field stays on one line of the listing.
            for (auto& c : v) if (static_cast<unsigned char>(c) < 0x20) c = '.';
        }
        out.push_back("  field " + f.ident + "[" + std::to_string(f.index) + "] '" + std::string(1, static_cast<char>(f.type)) + "' " + v);
    }
    static const char* const kinds[] = {"", "To", "Cc", "Bcc"};
    for (auto& [k, n] : m.recipients) out.push_back(std::string("  ") + (k <= 3 ? kinds[k] : "?") + ": " + n);
    for (size_t i = 0; i < m.parts.size(); ++i)
        if (m.parts[i]) out.push_back("  part " + std::to_string(i) + ": " + std::to_string(m.parts[i]->size()) + " bytes");
    // Only part 0 is shown as text; the other parts appear by size alone.
    if (m.parts[0]) {
        std::string t = bare(*m.parts[0]);
        size_t pos = 0;
        out.push_back("  text:");
        while (pos < t.size()) {
            size_t end = t.find('\n', pos);
            if (end == std::string::npos) end = t.size();
            std::string line = t.substr(pos, end - pos);
            // Lines ended by CR and LF lose the CR as well. Empty lines are kept, unlike in the
            // listings of faults and ncda.txt.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out.push_back("    " + line);
            pos = end + 1;
        }
    }
    if (!m.statusText.empty()) out.push_back("  status: " + bare(m.statusText));
    return kOk;
}

// Words a result for people. A code without a case is shown by its number, so a new code still
// prints something that can be looked up.
std::string resultText(Result r) {
    switch (r) {
    case kOk: return "done";
    case kBusy: return "the network is busy";
    case kNoRoot: return "no network root (set PELKO_ROOT to a root made with 'pelkonet create')";
    case kRootDamaged: return "a file of the network root cannot be read or written";
    case kNcNotFound: return "no such name in the directory";
    case kNcBadName: return "not a valid network name (item@group@org, at most 63 characters)";
    case 1046: return "the name is in the directory already";
    case kBadRecipient: return "no valid recipient";
    case kBadArgument: return "invalid argument";
    case kNoFolder: return "no such folder";
    case kNotFound: return "no such message";
    case kDamaged: return "the message file is damaged";
    case kTooMany: return "too many entries";
    case kAccessDenied: return "the mailbox is not shared with this user";
    case kMailUnreachable: return "the mail server cannot be reached";
    case kDriveNotMapped: return "the drive is not mapped to the network (pelkonet set drive-X SERVICE:ROOT)";
    case kProfileNotFound: return "no such profile entry or item";
    case kAreaTooSmall: return "the answer does not fit the caller's area";
    case kNotLoggedIn: return "nobody is logged in on this workstation";
    default: return "network result " + std::to_string(r);
    }
}

}  // namespace pko
