// The network root: its lock, whole-file reads and atomic replacement, the
// service settings, the fault rules, the naming data and the stored message
// record. README.md in this folder describes the layout of the root.
//
// Message file (ROOT/mail/<owner>/m/<id>), little-endian:
//
//   "PKOM" u16 version(1)
//   str id | str folder | u8 kind | u8 class | u8 draft | u8 import | u32 arrived
//   u16 n  { str ident | u8 type | u16 index | str value }          fields
//   u16 n  { u8 kind | str name }                                   recipients
//   u16 n  { 144 bytes }                                            body-part list
//   11 x   { u8 present | str bytes }                               body parts 0..10
//   u8 has { 1094 bytes }                                           classic envelope
//   str status text | str original (an encoded message or empty)
//
//   str = u32 length, then the bytes.
#include "pkoint.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#ifdef PKO_COUNT_CHANGES
#include "dosfs.h"
#endif

namespace pko {

namespace {
// A file the root replaces or removes counts on the machine's change counter
// (dosfs.h), where the build has one, so tests can stop a process there.
void countChange([[maybe_unused]] const char* what, [[maybe_unused]] const std::string& path) {
#ifdef PKO_COUNT_CHANGES
    // The calls in this file come just before the unlink, rename or link they name, so a process
    // stopped here leaves the change undone.
    dos::countChange(what, path.c_str());
#endif
}
}  // namespace

namespace {
// An empty override means none is set, and then the environment decides.
std::string gRootOverride;
// An empty function means the system clock, so passing one to setClockForTest() brings real time
// back.
std::function<uint32_t()> gClock;
}  // namespace

// The result is empty when neither the override nor PELKO_ROOT is set; RootLock takes that as
// having no root and returns without a lock.
std::string rootPath() {
    if (!gRootOverride.empty()) return gRootOverride;
    const char* env = std::getenv("PELKO_ROOT");
    return env ? std::string(env) : std::string();
}

void setRootForTest(const std::string& path) { gRootOverride = path; }
void setClockForTest(std::function<uint32_t()> clock) { gClock = std::move(clock); }

namespace detail {

// Seconds are cut to the 32 bits that the records store, which lasts until the year 2106.
uint32_t now() {
    if (gClock) return gClock();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
    return static_cast<uint32_t>(s);
}

// ---------------------------------------------------------------- the lock

RootLock::RootLock() {
    // The note is cleared before anything can fail, so lastDamage() speaks only of what was noted
    // since the latest lock was begun.
    clearDamage();
    root_ = rootPath();
    if (root_.empty()) return;
    struct stat st{};
    // The marker is tested before the lock file is opened with O_CREAT, so a wrong path does not
    // get a stray .lock file.
    if (::stat((root_ + "/pelko.root").c_str(), &st) != 0) return;   // not a network root
    // Close-on-exec matters here: a program started by this process would otherwise inherit the
    // descriptor and could keep the lock held after this object is gone.
    fd_ = ::open((root_ + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    // The call waits until other holders let go. A signal only repeats the wait; any other error
    // closes the descriptor and sets it to -1, so that the destructor does not touch it. The
    // kernel drops the lock when a process dies, so a stopped one leaves no stale lock.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) { ::close(fd_); fd_ = -1; return; }
    }
    // Body-part chunks this process stored and still keeps reach the root
    // before the call looks at it.
    status_ = settleKeptMessage(root_);
    // A delivery that a stopped call left half done is finished before
    // anything looks at a mailbox.
    if (status_ == kOk) status_ = finishDelivery(root_);
}

RootLock::~RootLock() {
    // A negative descriptor means the constructor did not get the lock, so there is nothing to
    // release.
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

// ---------------------------------------------------------------- files

Result readFile(const std::string& path, std::string& out, bool& exists) {
    // Both outputs are reset first. A missing file is a success with exists false and empty text,
    // so a caller for whom absence matters must test exists itself.
    out.clear();
    exists = false;
    FILE* f = std::fopen(path.c_str(), "rb");
    // Only ENOENT counts as absence. A file that is there but cannot be opened, for example for
    // lack of rights, is reported as damage and not as an empty file.
    if (!f) return errno == ENOENT ? kOk : kRootDamaged;
    exists = true;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // The error flag has to be read before fclose() ends the stream. After a read error, out still
    // holds the part that was read.
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    return bad ? kRootDamaged : kOk;
}

// The temporary lies in the target's folder because rename() is atomic only within one file
// system. Its name holds ".tmp.", which listDir() skips, so a leftover is not taken for an entry.
// With durable set, the data is forced to disk before the old file is replaced.
Result writeFileAtomic(const std::string& path, const std::string& data, unsigned mode, bool durable) {
    // A unique temporary beside the target, then rename: readers see the old
    // file or the new one, never a part.
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    ::unlink(tmp.c_str());     // a leftover of a dead writer keeps its own mode
    // The mode is still narrowed by the process's umask.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return kRootDamaged;
    size_t done = 0;
    // write() may take fewer bytes than asked, so each round goes on from what is done. An empty
    // string skips the loop and makes an empty file.
    while (done < data.size()) {
        ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            ::unlink(tmp.c_str());
            return kRootDamaged;
        }
        done += static_cast<size_t>(w);
    }
    if ((durable && ::fsync(fd) != 0) || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return kRootDamaged;
    }
    countChange("net-replace", path);
    // Until this call succeeds the old file is untouched, and each failure path before it leaves
    // the target as it was.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return kRootDamaged;
    }
    return kOk;
}

namespace {
// One note for the whole process, shared by all roots and threads that use it.
std::string gDamage;
}  // namespace

// The first note wins until clearDamage(), so a later problem that follows from the first does not
// hide it.
void noteDamage(const std::string& path, const std::string& what) {
    if (gDamage.empty()) gDamage = path + ": " + what;
}
void clearDamage() { gDamage.clear(); }

// A file that is already gone counts as removed, so a removal that was cut short can be repeated.
// The change is counted even then.
Result removeFile(const std::string& path) {
    countChange("net-remove", path);
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return kOk;
    return kRootDamaged;
}

// An existing name counts as made, so callers can run this each time without testing first.
bool makeDir(const std::string& path, unsigned mode) {
    return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST;
}

// Names come back sorted because readdir() gives them in no fixed order. A folder that cannot be
// opened gives an empty list, the same as an empty one, so callers cannot tell the two apart.
std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> out;
    DIR* d = ::opendir(path.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == ".." || n.find(".tmp.") != std::string::npos) continue;
        out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Lines of "key value" (the value runs to the end of the line); '#' starts a comment.
static std::vector<std::pair<std::string, std::string>> keyLines(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    // The last line may lack its line break. A break at the very end does not give an extra empty
    // line.
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t a = line.find_first_not_of(" \t");
        // A '#' starts a comment only as the first character that is not blank; inside a value it
        // is ordinary text.
        if (a == std::string::npos || line[a] == '#') continue;
        size_t b = line.find_first_of(" \t", a);
        std::string key = line.substr(a, b == std::string::npos ? std::string::npos : b - a);
        std::string value;
        if (b != std::string::npos) {
            // Blanks around the value go and blanks within it stay: "zone-name   CET  " gives the
            // key "zone-name" and the value "CET". A key alone gets an empty value.
            size_t c = line.find_first_not_of(" \t", b);
            if (c != std::string::npos) value = line.substr(c);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        }
        out.emplace_back(key, value);
    }
    return out;
}

// A file that is missing or unreadable gives an empty map, so lookups fall back to their defaults.
// When a key is repeated, the last line wins.
std::map<std::string, std::string> readConfig(const std::string& root) {
    std::map<std::string, std::string> cfg;
    std::string text;
    bool exists;
    if (readFile(root + "/service.cfg", text, exists) == kOk)
        for (auto& [k, v] : keyLines(text)) cfg[k] = v;
    return cfg;
}

// The default stands in for a key that is absent, empty, followed by other text ("12x") or above
// 32 bits. The base is fixed at 10, so "010" is ten and not octal.
uint32_t configNumber(const std::map<std::string, std::string>& cfg, const std::string& key,
                      uint32_t def) {
    auto it = cfg.find(key);
    if (it == cfg.end() || it->second.empty()) return def;
    char* end = nullptr;
    unsigned long v = std::strtoul(it->second.c_str(), &end, 10);
    if (*end != 0 || v > 0xFFFFFFFFul) return def;
    return static_cast<uint32_t>(v);
}

// Unlike configNumber(), a key with an empty value counts as given: the caller gets the empty text
// and not the default.
std::string configText(const std::map<std::string, std::string>& cfg, const std::string& key,
                       const std::string& def) {
    auto it = cfg.find(key);
    return it == cfg.end() ? def : it->second;
}

// ---------------------------------------------------------------- faults
//
// faults.cfg, one rule a line:
//   fail CALL RESULT [COUNT] [after N]   the next COUNT calls (default 1) of CALL (or *)
//                                        give RESULT, after N calls that pass
//   busy CALL [COUNT] [after N]          the same with the busy result 163
//   lose-session               the next call on a mail session finds it lost
//   unreachable AREA           mail, ncda, server or naming cannot be reached
//   missing MODULE NAME        NAME is absent from MODULE's exports
// Counted rules are used up under the root's lock, so two processes share them.

namespace {
// faultCheck() edits the words, and writeFaults() builds the new line from them alone.
struct FaultLine { std::string raw; std::vector<std::string> words; };

// Runs of blanks give no empty words, so each word has at least one character. readFaults() relies
// on that when it looks at w[0][0].
std::vector<std::string> splitWords(const std::string& s) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
        if (j > i) w.push_back(s.substr(i, j - i));
        i = j;
    }
    return w;
}

// Blank lines and comments are dropped here, so the file no longer has them once writeFaults() has
// rewritten it. A missing or unreadable file means no faults.
std::vector<FaultLine> readFaults(const std::string& root) {
    std::vector<FaultLine> out;
    std::string text;
    bool exists;
    if (readFile(root + "/faults.cfg", text, exists) != kOk || !exists) return out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        auto w = splitWords(line);
        if (w.empty() || w[0][0] == '#') continue;
        out.push_back({line, w});
    }
    return out;
}

// Words are joined by single spaces, so a rewritten line loses its original spacing but splits
// into the same words again.
void writeFaults(const std::string& root, const std::vector<FaultLine>& lines) {
    std::string text;
    for (auto& l : lines) {
        for (size_t i = 0; i < l.words.size(); ++i) text += (i ? " " : "") + l.words[i];
        text += '\n';
    }
    writeFileAtomic(root + "/faults.cfg", text);
}

// The casts are needed because tolower() is undefined for the negative values that a plain char
// can hold.
bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The whole text must be a decimal number that fits 32 bits; otherwise the default is returned, as
// in configNumber().
uint32_t toNumber(const std::string& s, uint32_t def) {
    if (s.empty()) return def;
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 10);
    return (*end == 0 && v <= 0xFFFFFFFFul) ? static_cast<uint32_t>(v) : def;
}
}  // namespace

// Unreachable rules are tried first and are not used up. After them the first counted rule that
// matches and has no waiting left decides the result. The rules are read, changed and written back
// here, so the caller must hold the root's lock or two processes could use up the same count.
Result faultCheck(const std::string& root, const char* call, const char* area) {
    auto lines = readFaults(root);
    // The area must match exactly, while the call name in a counted rule is compared without
    // regard to case.
    for (auto& l : lines)
        if (l.words[0] == "unreachable" && l.words.size() >= 2 && l.words[1] == area) {
            std::string a = area;
            if (a == "mail") return kMailUnreachable;
            if (a == "ncda") return kNcdaUnreachable;
            if (a == "naming") return 1002;
            return 8801;   // the file server's "no route" answer
        }
    // Set when an "after" count went down, so that the file is written back even though this call
    // passes.
    bool skipped = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        auto& w = lines[i].words;
        bool fail = w[0] == "fail" && w.size() >= 3;
        bool busy = w[0] == "busy" && w.size() >= 2;
        if (!fail && !busy) continue;
        // A "*" stands for any call, so each call that reaches the rule uses up its count.
        if (w[1] != "*" && !equalNoCase(w[1], call)) continue;
        // "after N": the rule lets N more calls pass before it fails any.
        size_t end = w.size();
        // Take "fail X 163 2 after 2". The first call of X passes and leaves "after 1"; the second
        // passes and removes the "after" words; the third gives 163 and lowers the count to 1; the
        // fourth gives 163 and removes the rule; the fifth passes.
        if (end >= 2 && w[end - 2] == "after") {
            uint32_t pass = toNumber(w[end - 1], 0);
            if (pass > 0) {
                if (pass == 1) w.erase(w.end() - 2, w.end());
                else w[end - 1] = std::to_string(pass - 1);
                // The search goes on to later rules, so a call that this rule lets pass can still
                // fail by another one.
                skipped = true;
                continue;
            }
            // "after 0" waits for nothing and is stripped. In "fail X after 0" that leaves two
            // words and no result to give, so the rule is passed over.
            w.erase(w.end() - 2, w.end());
            if (fail && w.size() < 3) continue;
        }
        // A result that is not a number becomes the busy result.
        Result r = fail ? static_cast<Result>(toNumber(w[2], kBusy)) : static_cast<Result>(kBusy);
        // The count is the fourth word of a fail rule but the third of a busy rule, which has no
        // result word. Without one the count is 1.
        uint32_t count = toNumber(fail ? (w.size() >= 4 ? w[3] : "1") : (w.size() >= 3 ? w[2] : "1"), 1);
        size_t countAt = fail ? 3 : 2;
        // The last use removes the whole rule. The index is not used after the erase, since the
        // function returns right after writing the file.
        if (count <= 1 || w.size() <= countAt) lines.erase(lines.begin() + static_cast<long>(i));
        else w[countAt] = std::to_string(count - 1);
        writeFaults(root, lines);
        return r;
    }
    if (skipped) writeFaults(root, lines);
    return kOk;
}

// Each call uses up one rule, so two such lines lose two sessions. This too changes the file and
// needs the root's lock.
bool faultLoseSession(const std::string& root) {
    auto lines = readFaults(root);
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].words[0] == "lose-session") {
            lines.erase(lines.begin() + static_cast<long>(i));
            writeFaults(root, lines);
            return true;
        }
    return false;
}

// These rules stay in the file however often they are asked for. Module names match in any case,
// and the export names come back in lower case, so the caller must look them up in lower case.
std::set<std::string> faultMissingExports(const std::string& root, std::string_view module) {
    std::set<std::string> out;
    for (auto& l : readFaults(root))
        if (l.words[0] == "missing" && l.words.size() >= 3 && equalNoCase(l.words[1], module)) {
            std::string n = l.words[2];
            for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            out.insert(n);
        }
    return out;
}

// ---------------------------------------------------------------- names

Result loggedInUser(const std::string& root, std::string& out) {
    out.clear();
    const char* st = std::getenv("PELKO_STATION");
    std::string text;
    bool exists;
    // The station is turned to hex because its text comes from the environment and must not form a
    // path of its own. An unset or empty station counts as "0", whose file is "30". The condition
    // is true for each result except kOk, which has to be zero for this form to work.
    if (Result r = readFile(root + "/login/" + hexOf(st && *st ? st : "0"), text, exists)) return r;
    // Only the first line counts, and without a line break the whole text does. A missing login
    // file leaves the text empty, which ends as kNotLoggedIn.
    out = text.substr(0, text.find('\n'));
    return out.empty() ? Result{kNotLoggedIn} : Result{kOk};
}

// Names that differ only in case or in spaces around their parts get the same number, because the
// key is hashed. Zero is not returned, and different names may still share a number.
uint32_t nameNumber(std::string_view name) {
    // FNV-1a of the name's key.
    uint32_t h = 2166136261u;
    for (char c : nameKey(name)) { h ^= static_cast<uint8_t>(c); h *= 16777619u; }
    return h ? h : 1;
}

// Names are compared by this key. Each part between '@' signs is put in lower case and loses its
// outer spaces, while spaces inside stay: " Ann Lee @ Sales@Net" becomes "ann lee@sales@net".
std::string nameKey(std::string_view name) {
    std::string out;
    std::string part;
    auto flush = [&] {
        size_t a = part.find_first_not_of(' ');
        size_t b = part.find_last_not_of(' ');
        // A part made only of spaces adds nothing, so "a@ @c" becomes "a@@c" and nameIsThreePart()
        // sees the empty part.
        if (a != std::string::npos) out += part.substr(a, b - a + 1);
        part.clear();
    };
    for (char c : name) {
        if (c == '@') { flush(); out += '@'; }
        else part += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    flush();
    return out;
}

// The result holds only 0-9 and a-f, so any text can serve as one file name, even with slashes or
// dots in it. Reading bytes as unsigned keeps the table index within 0 to 15 for values above 127.
std::string hexOf(std::string_view text) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) { out += d[c >> 4]; out += d[c & 15]; }
    return out;
}

// Takes back just what hexOf() writes, so upper-case digits are refused. After a failure, out may
// hold the bytes decoded before the bad digit.
bool unhex(std::string_view hex, std::string& out) {
    out.clear();
    if (hex.size() % 2) return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        int a = digit(hex[i]), b = digit(hex[i + 1]);
        if (a < 0 || b < 0) return false;
        out += static_cast<char>(a * 16 + b);
    }
    return true;
}

// The limit is in bytes, and bytes above 127 pass. Since tabs and line breaks are refused, a name
// that passes can stand as one field of a tab-separated line.
bool nameIsClean(std::string_view name) {
    if (name.empty() || name.size() > kNameMax) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// The test runs on the key, so a part made of spaces counts as empty. "a@b@c" passes; "a@b",
// "a@@c" and "a@b@c@d" do not.
bool nameIsThreePart(std::string_view name) {
    if (!nameIsClean(name)) return false;
    std::string k = nameKey(name);
    size_t a = k.find('@');
    if (a == std::string::npos || a == 0) return false;
    size_t b = k.find('@', a + 1);
    if (b == std::string::npos || b == a + 1 || b + 1 >= k.size()) return false;
    return k.find('@', b + 1) == std::string::npos;
}

// The four finders work alike: they compare keys, and the first entry wins when names repeat. The
// pointer leads into the vector of this Directory, so it no longer holds once that vector grows or
// the Directory is replaced.
const Directory::User* Directory::findUser(std::string_view name) const {
    std::string k = nameKey(name);
    for (auto& u : users) if (nameKey(u.name) == k) return &u;
    return nullptr;
}
const Directory::List* Directory::findList(std::string_view name) const {
    std::string k = nameKey(name);
    for (auto& l : lists) if (nameKey(l.name) == k) return &l;
    return nullptr;
}
const Directory::Nick* Directory::findNick(std::string_view name) const {
    std::string k = nameKey(name);
    for (auto& n : nicks) if (nameKey(n.name) == k) return &n;
    return nullptr;
}
const Directory::Service* Directory::findService(std::string_view name) const {
    std::string k = nameKey(name);
    for (auto& s : services) if (nameKey(s.name) == k) return &s;
    return nullptr;
}

// Three sources are joined in order: the directory's entries, the mail service from the settings,
// and the names inside "service-" keys. A name found in more than one of them appears more than
// once.
std::vector<std::string> serviceNames(const Directory& dir, const std::map<std::string, std::string>& cfg) {
    std::vector<std::string> out;
    for (auto& s : dir.services) out.push_back(s.name);
    out.push_back(configText(cfg, "mail-service", "MAILSVC@Servers@Net"));
    for (auto& [k, v] : cfg)
        if (k.size() > 8 && k.compare(0, 8, "service-") == 0) {
            // A settings key ends at its first blank, so a service name with spaces is written
            // with underscores: "service-PRINT_Q" gives "PRINT Q". The size test leaves out a bare
            // "service-".
            std::string n = k.substr(8);
            for (auto& c : n) if (c == '_') c = ' ';
            out.push_back(n);
        }
    return out;
}

// Here the values of the "service-" and "class-" keys are the names, unlike in serviceNames(),
// which reads the keys. An empty value or "none" names no server, and repeated names are kept.
std::vector<std::string> serverNames(const std::map<std::string, std::string>& cfg) {
    std::vector<std::string> out{configText(cfg, "server-name", "PELKOSRV"), configText(cfg, "ncda-server", "NCDA1")};
    for (auto& [k, v] : cfg)
        if (((k.size() > 8 && k.compare(0, 8, "service-") == 0) || (k.size() > 6 && k.compare(0, 6, "class-") == 0)) &&
            !v.empty() && v != "none")
            out.push_back(v);
    return out;
}

// directory.txt: tab-separated lines
//   user  NAME DESCRIPTION | list NAME MEMBER... | nick NAME TARGET | service NAME DESCRIPTION
//   profile NAME ENTRY VALUE TEXT | assoc KIND NAME VALUE | owner LIST NAME
static std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> out;
    size_t pos = 0;
    // There is at least one field even for an empty line, so callers may read f[0] without a test.
    // A tab at the end gives a last empty field.
    while (true) {
        size_t t = line.find('\t', pos);
        out.push_back(line.substr(pos, t == std::string::npos ? std::string::npos : t - pos));
        if (t == std::string::npos) break;
        pos = t + 1;
    }
    return out;
}

// A line of a root's text file is damaged when it holds a control byte
// other than a tab (a CR before the line break is allowed).
static bool lineIsClean(std::string_view line) {
    // textLines() has already taken off one CR at the end, so a CR still found here stands inside
    // the line and counts as damage.
    for (unsigned char c : line)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// Lines of a text file, without their line breaks (and a CR before one).
static std::vector<std::string> textLines(std::string_view text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(pos, end - pos));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Empty lines are kept, so the index plus one is the true line number that the damage
        // notes give.
        out.push_back(std::move(line));
        pos = end + 1;
    }
    return out;
}

// This form separates an entry kind this code does not know, which is kept, from a line that is
// garbage, which is damage.
static bool isKindWord(const std::string& w) {
    if (w.empty() || w.size() > 16) return false;
    for (unsigned char c : w)
        if (!(std::islower(c) || c == '-')) return false;
    return true;
}

// All or nothing: the first bad line empties out and returns false, so no caller works with half a
// directory. The reason goes to what, which may be null.
bool parseDirectory(std::string_view text, Directory& out, std::string* what) {
    out = Directory{};
    // Always returns false, so a failing check can note the reason, clear the result and leave in
    // one statement.
    auto bad = [&](size_t line, const char* why) {
        if (what) *what = "line " + std::to_string(line) + " " + why;
        out = Directory{};
        return false;
    };
    auto lines = textLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty()) continue;
        if (!lineIsClean(line)) return bad(i + 1, "holds control characters");
        auto f = splitTabs(line);
        // "User" or "user2" is therefore damage, because only lower-case letters and '-' make a
        // kind, while an unknown word such as "group" passes on to the last branch.
        if (!isKindWord(f[0])) return bad(i + 1, "does not begin with a kind of entry");
        bool known = true;
        bool ok = true;
        if (f[0] == "user") {
            ok = f.size() >= 2 && !f[1].empty();
            if (ok) out.users.push_back({f[1], f.size() > 2 ? f[2] : ""});
        } else if (f[0] == "list") {
            ok = f.size() >= 2 && !f[1].empty();
            // The check before it makes sure of two fields, so the range that starts at the third
            // is valid. A list without members gets an empty range.
            if (ok) out.lists.push_back({f[1], std::vector<std::string>(f.begin() + 2, f.end())});
        } else if (f[0] == "nick") {
            ok = f.size() >= 3 && !f[1].empty();
            if (ok) out.nicks.push_back({f[1], f[2]});
        } else if (f[0] == "service") {
            ok = f.size() >= 2 && !f[1].empty();
            if (ok) out.services.push_back({f[1], f.size() > 2 ? f[2] : ""});
        } else if (f[0] == "profile") {
            ok = f.size() >= 5 && !f[1].empty();
            if (ok) out.profiles.push_back({f[1], f[2], f[3], f[4]});
        } else if (f[0] == "owner") {
            ok = f.size() >= 3;
            if (ok) out.owners.push_back({f[1], f[2]});
        } else if (f[0] == "assoc") {
            ok = f.size() >= 4;
            // A kind that is not a number is stored as 0 and does not make the line damaged.
            if (ok) out.assocs.push_back({static_cast<uint16_t>(toNumber(f[1], 0)), f[2], f[3]});
        } else if (f[0] == "attr" || f[0] == "ncdaattr") {
            // Both attribute kinds share one record, with the first member telling them apart. The
            // bytes are stored as hex because they may hold tabs and line breaks.
            Directory::Attr a{f[0] == "ncdaattr", {}, 0, 0, 0, 0, {}};
            // The size test comes first, so f[6] is read only when it is there. Wrong hex counts
            // as a missing field and so as damage.
            ok = f.size() >= 7 && unhex(f[6], a.bytes);
            if (ok) {
                a.name = f[1];
                a.id1 = toNumber(f[2], 0);
                a.id2 = toNumber(f[3], 0);
                a.type = toNumber(f[4], 0);
                a.count = toNumber(f[5], 0);
                out.attrs.push_back(std::move(a));
            }
        } else {
            // A line of a later revision: kept as it is, written back unchanged.
            known = false;
            out.later.push_back(line);
        }
        if (known && !ok) return bad(i + 1, ("is a '" + f[0] + "' entry with missing fields").c_str());
    }
    return true;
}

// A missing file reads as empty text and gives an empty directory with kOk. Only a file that
// cannot be read or parsed is damage, and it is noted with its path.
Result loadDirectory(const std::string& root, Directory& out) {
    out = Directory{};
    std::string text;
    bool exists;
    const std::string path = root + "/directory.txt";
    Result r = readFile(path, text, exists);
    if (r != kOk) {
        noteDamage(path, "cannot be read");
        return r;
    }
    std::string what;
    if (!parseDirectory(text, out, &what)) {
        noteDamage(path, what);
        return kRootDamaged;
    }
    return kOk;
}

// The whole file is written anew, so a change to one entry means loading everything, changing it
// and saving it. Entries keep their order within a kind, but the kinds end up grouped. Nothing is
// escaped: a tab or line break inside a text would be read back as a boundary, so texts must come
// without them.
Result saveDirectory(const std::string& root, const Directory& dir) {
    std::string t;
    for (auto& u : dir.users) t += "user\t" + u.name + "\t" + u.description + "\n";
    for (auto& l : dir.lists) {
        t += "list\t" + l.name;
        for (auto& m : l.members) t += "\t" + m;
        t += "\n";
    }
    for (auto& n : dir.nicks) t += "nick\t" + n.name + "\t" + n.target + "\n";
    for (auto& s : dir.services) t += "service\t" + s.name + "\t" + s.description + "\n";
    for (auto& p : dir.profiles)
        t += "profile\t" + p.name + "\t" + p.entry + "\t" + p.value + "\t" + p.text + "\n";
    for (auto& o : dir.owners) t += "owner\t" + o.list + "\t" + o.name + "\n";
    for (auto& a : dir.assocs) t += "assoc\t" + std::to_string(a.kind) + "\t" + a.name + "\t" + a.value + "\n";
    for (auto& a : dir.attrs)
        t += std::string(a.ncda ? "ncdaattr\t" : "attr\t") + a.name + "\t" + std::to_string(a.id1) + "\t" +
             std::to_string(a.id2) + "\t" + std::to_string(a.type) + "\t" + std::to_string(a.count) + "\t" +
             hexOf(a.bytes) + "\n";
    // Lines of unknown kinds go last, whatever place they had in the file.
    for (auto& l : dir.later) t += l + "\n";
    return writeFileAtomic(root + "/directory.txt", t);
}

// ---------------------------------------------------------------- messages

const Field* Message::field(std::string_view ident, uint16_t index) const {
    // The ident is compared byte for byte, case included. The pointer leads into the fields vector
    // and no longer holds after setField() adds or removeField() erases.
    for (auto& f : fields) if (f.ident == ident && f.index == index) return &f;
    return nullptr;
}

// The pair of ident and index is the key: an existing field keeps its place and gets the new type
// and value, so this function does not add a second field for one pair.
void Message::setField(std::string_view ident, uint8_t type, std::string_view value, uint16_t index) {
    for (auto& f : fields)
        if (f.ident == ident && f.index == index) { f.type = type; f.value = value; return; }
    fields.push_back({std::string(ident), type, index, std::string(value)});
}

// All indexes of the ident go at once, and an ident that is not there changes nothing.
void Message::removeField(std::string_view ident) {
    fields.erase(std::remove_if(fields.begin(), fields.end(),
                                [&](const Field& f) { return f.ident == ident; }),
                 fields.end());
}

namespace {
// Numbers are put together by shifts and not copied from memory, so the files are the same on any
// machine.
struct Writer {
    std::string out;
    void u8(uint8_t v) { out += static_cast<char>(v); }
    void u16(uint16_t v) { u8(v & 0xFF); u8(v >> 8); }
    // The low half goes first: 0x11223344 is written as the bytes 44 33 22 11.
    void u32(uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); }
    void str(std::string_view s) { u32(static_cast<uint32_t>(s.size())); out.append(s); }
    void raw(const uint8_t* p, size_t n) { out.append(reinterpret_cast<const char*>(p), n); }
};

// A failure sticks: once ok is false, each later read gives zero or an empty string and does not
// move. Decoders can therefore read a whole record and test ok once at the end.
struct Reader {
    std::string_view in;
    size_t pos = 0;
    bool ok = true;
    // Written as a subtraction because pos does not pass the end of the input, whereas pos + n
    // could overflow for a huge n.
    bool need(size_t n) { if (!ok || in.size() - pos < n) ok = false; return ok; }
    uint8_t u8() { if (!need(1)) return 0; return static_cast<uint8_t>(in[pos++]); }
    // The low byte is read in a statement of its own. With both reads in one expression, C++ would
    // not fix which comes first and the bytes could swap.
    uint16_t u16() { uint16_t a = u8(); return static_cast<uint16_t>(a | (u8() << 8)); }
    uint32_t u32() { uint32_t a = u16(); return a | (static_cast<uint32_t>(u16()) << 16); }
    std::string str() {
        uint32_t n = u32();
        // The length is checked against what is left before a string is made, so a damaged length
        // of four billion fails without allocating.
        if (!need(n)) return {};
        std::string s(in.substr(pos, n));
        pos += n;
        return s;
    }
    void raw(uint8_t* p, size_t n) {
        // On failure the target keeps what it had; the callers here pass zeroed buffers, so they
        // do not see random bytes.
        if (!need(n)) return;
        std::memcpy(p, in.data() + pos, n);
        pos += n;
    }
};
}  // namespace

// decodeMessage() must read exactly these fields in this order, so a change here needs the same
// change there and a new version number. The list counts take 16 bits, so no list may hold more
// than 65535 entries.
std::string encodeMessage(const Message& m) {
    Writer w;
    // The length 4 leaves out the zero that ends the C string.
    w.raw(reinterpret_cast<const uint8_t*>("PKOM"), 4);
    w.u16(1);
    w.str(m.id);
    w.str(m.folder);
    w.u8(static_cast<uint8_t>(m.kind));
    w.u8(static_cast<uint8_t>(m.msgClass));
    w.u8(m.draft ? 1 : 0);
    w.u8(m.import ? 1 : 0);
    w.u32(m.arrived);
    w.u16(static_cast<uint16_t>(m.fields.size()));
    for (auto& f : m.fields) { w.str(f.ident); w.u8(f.type); w.u16(f.index); w.str(f.value); }
    w.u16(static_cast<uint16_t>(m.recipients.size()));
    for (auto& [k, n] : m.recipients) { w.u8(k); w.str(n); }
    w.u16(static_cast<uint16_t>(m.partList.size()));
    for (auto& p : m.partList) w.raw(p.data(), p.size());
    for (auto& p : m.parts) {
        // Each slot is written whether it is filled or not, with length zero for an absent part.
        // The first byte is what tells an absent part from one that is present but empty.
        w.u8(p ? 1 : 0);
        w.str(p ? *p : std::string());
    }
    w.u8(m.classic ? 1 : 0);
    if (m.classic) w.raw(m.classic->data(), m.classic->size());
    w.str(m.statusText);
    w.str(m.original);
    return w.out;
}

// On false, out may be partly filled and must not be used. Callers get true only for a record that
// was read to its last byte.
bool decodeMessage(std::string_view bytes, Message& out) {
    out = Message{};
    Reader r{bytes};
    // substr() shortens itself on input of fewer than four bytes, so that input fails the
    // comparison and does not throw.
    if (bytes.substr(0, 4) != "PKOM") return false;
    r.pos = 4;
    if (r.u16() != 1) return false;
    out.id = r.str();
    out.folder = r.str();
    out.kind = static_cast<char>(r.u8());
    out.msgClass = static_cast<char>(r.u8());
    out.draft = r.u8() != 0;
    out.import = r.u8() != 0;
    out.arrived = r.u32();
    uint16_t n = r.u16();
    // Testing r.ok in the loop stops it at the first failed read, so a damaged count of 65535 in a
    // short file does not fill the list with empty fields.
    for (uint16_t i = 0; i < n && r.ok; ++i) {
        Field f;
        f.ident = r.str();
        f.type = r.u8();
        f.index = r.u16();
        f.value = r.str();
        out.fields.push_back(std::move(f));
    }
    n = r.u16();
    for (uint16_t i = 0; i < n && r.ok; ++i) {
        uint8_t k = r.u8();
        out.recipients.emplace_back(k, r.str());
    }
    n = r.u16();
    // The count is refused before any entry is read, so the list stays within kMaxBodyParts.
    if (n > kMaxBodyParts) return false;
    for (uint16_t i = 0; i < n && r.ok; ++i) {
        BodyPartInfo p{};
        r.raw(p.data(), p.size());
        out.partList.push_back(p);
    }
    for (auto& p : out.parts) {
        bool present = r.u8() != 0;
        // The length and bytes are read for an absent part too, since the next slot starts after
        // them. Bytes stored with an absent part are dropped.
        std::string s = r.str();
        if (present) p = std::move(s);
    }
    if (r.u8()) {
        ClassicEnvelope e{};
        r.raw(e.data(), e.size());
        out.classic = e;
    }
    out.statusText = r.str();
    out.original = r.str();
    // Bytes left over fail as much as bytes missing, so neither a cut file nor one with a tail is
    // accepted. The characters of the id are not tested here; idIsSafe() does that before an id
    // becomes a path.
    return r.ok && r.pos == bytes.size() && out.id.size() <= kIdMax && !out.id.empty();
}

// The key goes in, not the name as typed, so all spellings of one owner lead to one folder, and
// hex keeps any character of the name out of the path.
std::string mailboxDir(const std::string& root, std::string_view owner) {
    return root + "/mail/" + hexOf(nameKey(owner));
}

// The folders file is the sign of a mailbox, not the directory. createMailbox() writes it last, so
// a creation that was cut short still counts as no mailbox and can be run again.
bool mailboxExists(const std::string& root, std::string_view owner) {
    struct stat st{};
    return ::stat((mailboxDir(root, owner) + "/folders").c_str(), &st) == 0;
}

Result createMailbox(const std::string& root, std::string_view owner) {
    std::string dir = mailboxDir(root, owner);
    if (!makeDir(root + "/mail") || !makeDir(dir) || !makeDir(dir + "/m")) return kRootDamaged;
    // An existing mailbox is left as it is, with its folders, and the call still succeeds.
    if (mailboxExists(root, owner)) return kOk;
    // The owner file keeps the name as given, because the key that names the folder has lost its
    // case and outer spaces.
    if (Result r = writeFileAtomic(dir + "/owner", std::string(owner) + "\n")) return r;
    // "wastebasket-at-start 0": a new mailbox holds only "General"; the
    // service's own moves to the wastebasket make it when they need it.
    if (configNumber(readConfig(root), "wastebasket-at-start", 1) == 0)
        return saveFolders(root, owner, {{"General", "General"}});
    return saveFolders(root, owner, {{"General", "General"}, {"Wastebasket", "Wastebasket"}});
}

static Result createMessageFile(const std::string& dir, const std::string& root, Message& m);

static bool idIsSafe(std::string_view id) {
    if (id.empty() || id.size() > kIdMax) return false;
    // Dots and slashes are not alphanumeric, so an id can neither leave the folder nor look like a
    // temporary file.
    for (unsigned char c : id)
        if (!std::isalnum(c)) return false;
    return true;
}

Result loadMessage(const std::string& root, std::string_view owner, std::string_view id, Message& out) {
    // Ids name files, so only the service's own id form reaches the path.
    if (!idIsSafe(id)) return kNotFound;
    std::string text;
    bool exists;
    Result r = readFile(mailboxDir(root, owner) + "/m/" + std::string(id), text, exists);
    if (r != kOk) return r;
    if (!exists) return kNotFound;
    // kDamaged means this one message cannot be decoded; a file that cannot be read at all gives
    // kRootDamaged from readFile().
    if (!decodeMessage(text, out)) return kDamaged;
    return kOk;
}

// Replaces the stored message of that id, or makes it when there is none. createMessage() is the
// one that does not overwrite.
Result saveMessage(const std::string& root, std::string_view owner, const Message& m) {
    if (!idIsSafe(m.id)) return kBadArgument;
    // The index change is opened before the file is touched, and both ways out close it with
    // done() or failed(). A new return added between them must do the same.
    IndexChange change(root, owner);
    if (Result r = writeFileAtomic(mailboxDir(root, owner) + "/m/" + m.id, encodeMessage(m))) {
        change.failed();
        return r;
    }
    change.done(m.id, &m);
    return kOk;
}

// Deleting a message that is not there succeeds, because removeFile() takes a missing file as
// removed. The null passed to done() stands for no message under this id any more.
Result deleteMessage(const std::string& root, std::string_view owner, std::string_view id) {
    if (!idIsSafe(id)) return kNotFound;
    IndexChange change(root, owner);
    if (Result r = removeFile(mailboxDir(root, owner) + "/m/" + std::string(id))) {
        change.failed();
        return r;
    }
    change.done(id, nullptr);
    return kOk;
}

// Messages come in the order of their file names, which for ids of "M" and 11 digits is also the
// order of their numbers. A file that does not load is left out and counted, so one bad message
// does not hide the others.
std::vector<Message> loadMailbox(const std::string& root, std::string_view owner, size_t* damaged) {
    std::vector<Message> out;
    if (damaged) *damaged = 0;
    for (auto& name : listDir(mailboxDir(root, owner) + "/m")) {
        Message m;
        if (loadMessage(root, owner, name, m) == kOk) out.push_back(std::move(m));
        else if (damaged) ++*damaged;
    }
    return out;
}

// The id in m may change: when it is taken, createMessageFile() puts a fresh one there. The caller
// must read m.id after the call and not keep the one it passed in.
Result createMessage(const std::string& root, std::string_view owner, Message& m) {
    const std::string dir = mailboxDir(root, owner) + "/m/";
    IndexChange change(root, owner);
    Result r = createMessageFile(dir, root, m);
    if (r != kOk) {
        change.failed();
        return r;
    }
    change.done(m.id, &m);
    return kOk;
}

// The delivery record, little-endian, `str` as in a message file:
//   "PKOD" u16 version (1)
//   str keep-owner | str message (a message file's bytes) | u32 filing time
//   u16 n, n x { str recipient | str id }
//   str report owner (empty: no report) | str report (a message file's bytes, when there is an owner)
std::string encodeDelivery(const DeliveryRecord& d) {
    Writer w;
    w.raw(reinterpret_cast<const uint8_t*>("PKOD"), 4);
    w.u16(1);
    w.str(d.keepOwner);
    // The message is stored as a string with its own length, so decodeMessage() can check it
    // alone, as if it were a file.
    w.str(encodeMessage(d.message));
    w.u32(d.arrived);
    w.u16(static_cast<uint16_t>(d.copies.size()));
    for (auto& [owner, id] : d.copies) {
        w.str(owner);
        w.str(id);
    }
    w.str(d.reportOwner);
    if (!d.reportOwner.empty()) w.str(encodeMessage(d.report));
    return w.out;
}

// Everything is checked before true is returned, because the names and ids in the record become
// paths when the delivery is carried out.
bool decodeDelivery(std::string_view bytes, DeliveryRecord& out) {
    out = DeliveryRecord{};
    Reader r{bytes};
    uint8_t magic[4] = {};
    r.raw(magic, 4);
    // The tests run left to right, so the version is read only after the four letters were found
    // to match.
    if (!r.ok || std::memcmp(magic, "PKOD", 4) != 0 || r.u16() != 1) return false;
    out.keepOwner = r.str();
    const std::string message = r.str();
    out.arrived = r.u32();
    const uint16_t n = r.u16();
    for (uint16_t i = 0; i < n && r.ok; ++i) {
        std::string owner = r.str();
        std::string id = r.str();
        if (!nameIsClean(owner) || !idIsSafe(id)) return false;
        out.copies.emplace_back(std::move(owner), std::move(id));
    }
    out.reportOwner = r.str();
    std::string report;
    if (!out.reportOwner.empty()) report = r.str();
    // The outer record must be whole before the messages inside it are decoded.
    if (!r.ok || r.pos != bytes.size()) return false;
    if (!out.keepOwner.empty() && !nameIsClean(out.keepOwner)) return false;
    // decodeMessage() tests only the length of the id, so its characters are tested here as well.
    if (!decodeMessage(message, out.message) || !idIsSafe(out.message.id)) return false;
    if (!out.reportOwner.empty() &&
        (!nameIsClean(out.reportOwner) || !decodeMessage(report, out.report) || !idIsSafe(out.report.id)))
        return false;
    return true;
}

// Used where the id is already settled. A second run with the same id finds the file and returns
// kOk without writing, so a step that was cut short can be repeated without making a second copy
// or changing the first.
Result createMessageAs(const std::string& root, std::string_view owner, const Message& m) {
    if (!idIsSafe(m.id)) return kBadArgument;
    const std::string path = mailboxDir(root, owner) + "/m/" + m.id;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return kOk;
    IndexChange change(root, owner);
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    if (Result r = writeFileAtomic(tmp, encodeMessage(m))) {
        change.failed();
        return r;
    }
    countChange("net-link", path);
    // link() does not replace an existing name, so the rename inside writeFileAtomic() touches
    // only the temporary and the final name appears whole.
    const int rc = ::link(tmp.c_str(), path.c_str());
    // The unlink that follows may overwrite errno, so it is saved first.
    const int err = errno;
    ::unlink(tmp.c_str());
    // A name that exists by now counts as made, as in the test at the top.
    if (rc != 0 && err != EEXIST) {
        change.failed();
        return kRootDamaged;
    }
    change.done(m.id, &m);
    return kOk;
}

static Result createMessageFile(const std::string& dir, const std::string& root, Message& m) {
    // The message is encoded again in each round because the id is part of the file's bytes. Only
    // a taken name leads to another try; after eight of them the root counts as damaged.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Tested inside the loop so that a fresh id passes the same check as the caller's.
        if (!idIsSafe(m.id)) return kBadArgument;
        // Written whole beside the target, then linked in: link() refuses a
        // name that exists, as an exclusive create does, and readers never
        // see a part of the file.
        const std::string path = dir + m.id;
        const std::string tmp = path + ".tmp." + std::to_string(::getpid());
        if (Result r = writeFileAtomic(tmp, encodeMessage(m))) return r;
        countChange("net-link", path);
        int rc = ::link(tmp.c_str(), path.c_str());
        int err = errno;
        ::unlink(tmp.c_str());
        if (rc == 0) return kOk;
        if (err != EEXIST) return kRootDamaged;
        // The caller's message is changed, which is how createMessage() and its caller learn the
        // id that was used.
        m.id = newMessageId(root);
    }
    return kRootDamaged;
}

namespace {

constexpr uint64_t kMaxIdNumber = 99999999999ull;   // "M" and 11 digits

// The number of a message file's name ("M" and 11 digits), 0 for any other name.
uint64_t idNumber(const std::string& name) {
    // Other names count as 0 and so do not raise the maximum in highestIdNumber(). "M00000000042"
    // gives 42.
    if (name.size() != 12 || name[0] != 'M') return 0;
    uint64_t n = 0;
    for (size_t i = 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        n = n * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    return n;
}

// Eleven digits is the least width, so a small number is padded and its name sorts in numeric
// order: 7 becomes "M00000000007".
std::string idText(uint64_t n) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "M%011llu", static_cast<unsigned long long>(n));
    return buf;
}

// The highest id number that any mailbox holds a file of.
uint64_t highestIdNumber(const std::string& root) {
    // Only names are read, not messages, but all mailboxes are walked, so newMessageId() turns to
    // this only when the counter cannot be relied on.
    uint64_t top = 0;
    for (auto& box : listDir(root + "/mail"))
        for (auto& name : listDir(root + "/mail/" + box + "/m")) top = std::max(top, idNumber(name));
    return top;
}

// An id must be free in all mailboxes, not only in that of one owner.
bool idTaken(const std::string& root, const std::string& id) {
    struct stat st{};
    for (auto& box : listDir(root + "/mail"))
        if (::lstat((root + "/mail/" + box + "/m/" + id).c_str(), &st) == 0) return true;
    return false;
}

// The counter file: decimal digits and a line break.
bool counterValue(const std::string& text, uint64_t* out) {
    std::string t = text;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    // Eleven digits at most keep the value within kMaxIdNumber and far from overflow. An empty
    // file is damage, not zero. The output is set only on success.
    if (t.empty() || t.size() > 11) return false;
    uint64_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = n;
    return true;
}

}  // namespace

// The counter holds the last number given out. Reading it, adding one and writing it back needs
// the root's lock, or two processes could get the same id.
std::string newMessageId(const std::string& root) {
    const std::string path = root + "/counter";
    std::string text;
    bool exists = false;
    uint64_t n = 0;
    Result r = readFile(path, text, exists);
    // A missing counter is no damage and is not noted: in a root without messages the numbering
    // starts at M00000000001.
    if (r != kOk || !exists) {
        if (r != kOk) noteDamage(path, "cannot be read; numbering goes on after the highest message id");
        n = highestIdNumber(root);
    } else if (!counterValue(text, &n)) {
        noteDamage(path, "damaged (not a number); numbering goes on after the highest message id");
        n = highestIdNumber(root);
    }
    std::string id = idText(n + 1);
    // With a counter of 5 while number 6 is taken and 40 is the highest in use, n becomes 40, the
    // id gets number 41, and 41 is stored.
    if (idTaken(root, id)) {
        // The counter lags behind the mailboxes (an old copy of it, say).
        n = std::max(n + 1, highestIdNumber(root));
        id = idText(n + 1);
    }
    ++n;
    if (n > kMaxIdNumber) noteDamage(path, "no message ids are left");
    // Should this write fail, the next call starts from the old number, finds this id taken once
    // its message is stored, and moves past it.
    writeFileAtomic(path, std::to_string(n) + "\n");
    return id;
}

// Fails as a whole like parseDirectory(): one bad line empties the list.
bool parseFolders(std::string_view text, std::vector<FolderRec>& out, std::string* what) {
    out.clear();
    auto lines = textLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty()) continue;
        auto f = splitTabs(line);
        if (!lineIsClean(line) || f[0].empty() || f.size() > 2) {
            if (what) *what = "line " + std::to_string(i + 1) + " is not a folder line";
            out.clear();
            return false;
        }
        // A line with one field uses it for both names, so "General" alone reads as short and long
        // name "General". saveFolders() then writes both.
        out.push_back({f[0], f.size() > 1 ? f[1] : f[0]});
    }
    return true;
}

Result loadFolders(const std::string& root, std::string_view owner, std::vector<FolderRec>& out) {
    out.clear();
    std::string text;
    bool exists;
    const std::string path = mailboxDir(root, owner) + "/folders";
    Result r = readFile(path, text, exists);
    if (r != kOk) {
        noteDamage(path, "cannot be read");
        return r;
    }
    // A missing folders file means there is no such mailbox, so it is not noted as damage.
    if (!exists) return kNotFound;
    std::string what;
    if (!parseFolders(text, out, &what)) {
        noteDamage(path, what);
        return kRootDamaged;
    }
    return kOk;
}

Result saveFolders(const std::string& root, std::string_view owner, const std::vector<FolderRec>& f) {
    std::string t;
    for (auto& r : f) t += r.shortName + "\t" + r.longName + "\n";
    return writeFileAtomic(mailboxDir(root, owner) + "/folders", t);
}

// The text is the same each time, so the file's content does not tell one change from the next.
void markChanged(const std::string& root, std::string_view owner) {
    writeFileAtomic(mailboxDir(root, owner) + "/changes", "1\n");
}

// A mailbox without a share file is shared with nobody, which is a success with an empty list.
Result loadShare(const std::string& root, std::string_view owner, std::vector<std::string>& out) {
    out.clear();
    std::string text;
    bool exists;
    Result r = readFile(mailboxDir(root, owner) + "/share", text, exists);
    if (r != kOk) return r;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty()) out.push_back(line);
    }
    return kOk;
}

Result saveShare(const std::string& root, std::string_view owner, const std::vector<std::string>& names) {
    std::string t;
    for (auto& n : names) t += n + "\n";
    return writeFileAtomic(mailboxDir(root, owner) + "/share", t);
}

// Owners pass before the file is read, so they keep access even when it cannot be read; everybody
// else is then refused. Names match by key, whatever their case or outer spaces.
bool shareAllows(const std::string& root, std::string_view owner, std::string_view who) {
    if (nameKey(owner) == nameKey(who)) return true;
    std::vector<std::string> names;
    if (loadShare(root, owner, names) != kOk) return false;
    for (auto& n : names) if (nameKey(n) == nameKey(who)) return true;
    return false;
}

NetTime netTime(uint32_t seconds, const std::map<std::string, std::string>& cfg) {
    NetTime t;
    t.seconds = seconds;
    long z = std::strtol(configText(cfg, "zone-minutes", "0").c_str(), nullptr, 10);
    // The offset is held within 14 hours either way before it is narrowed to 16 bits, so a huge
    // setting cannot wrap round. Text that is not a number gives 0.
    t.zoneMinutes = static_cast<int16_t>(std::clamp(z, -840L, 840L));
    std::string name = configText(cfg, "zone-name", "UTC");
    // Longer names are cut to four characters, and a name of four fills the field with no zero at
    // its end.
    for (size_t i = 0; i < 4 && i < name.size(); ++i) t.zoneName[i] = name[i];
    return t;
}

// Any setting other than "unknown" and "unnamed" leaves the time as netTime() made it. "unnamed"
// keeps the offset and drops only the name.
NetTime stampTime(uint32_t seconds, const std::map<std::string, std::string>& cfg) {
    NetTime t = netTime(seconds, cfg);
    const std::string how = configText(cfg, "message-zone", "server");
    if (how == "unknown") {
        // This value lies outside the range that netTime() allows, so it cannot be mistaken for a
        // configured offset.
        t.zoneMinutes = -4096;
        t.zoneName = {};
    } else if (how == "unnamed") {
        t.zoneName = {};
    }
    return t;
}

namespace {
std::map<std::string, size_t, std::less<>>& callCounts() {
    // The map is made at first use, so a call during start-up finds it ready. std::less<> lets
    // callCount() search with a string_view without building a string. Callers must hold
    // callCountLock() for as long as they use the reference.
    static std::map<std::string, size_t, std::less<>> counts;
    return counts;
}
}  // namespace

// Calls may come from several threads of a test.
std::mutex& callCountLock() {
    static std::mutex m;
    return m;
}

void noteCall(const char* name) {
    std::lock_guard<std::mutex> hold(callCountLock());
    ++callCounts()[name];
}

// The result has ten bytes: four of seconds, two of offset, four of name.
std::string encodeNetTime(const NetTime& t) {
    Writer w;
    w.u32(t.seconds);
    // A negative offset goes through the cast unchanged in its bits: -60 becomes 65476, written as
    // C4 FF, and decodeNetTime() casts it back to -60.
    w.u16(static_cast<uint16_t>(t.zoneMinutes));
    for (char c : t.zoneName) w.u8(static_cast<uint8_t>(c));
    return w.out;
}

NetTime decodeNetTime(std::string_view bytes) {
    NetTime t;
    // Short input gives a default time and not a partly filled one. Bytes after the tenth are
    // ignored.
    if (bytes.size() < 10) return t;
    Reader r{bytes};
    t.seconds = r.u32();
    t.zoneMinutes = static_cast<int16_t>(r.u16());
    for (auto& c : t.zoneName) c = static_cast<char>(r.u8());
    return t;
}

}  // namespace detail

std::string lastDamage() { return detail::gDamage; }

bool checkMessageFile(const uint8_t* data, size_t size) {
    // A null pointer is treated as empty input whatever the size says, and empty input fails to
    // decode.
    std::string_view bytes(reinterpret_cast<const char*>(data), data ? size : 0);
    detail::Message m;
    if (!detail::decodeMessage(bytes, m)) return false;
    // What the service writes back of a message it read must read again the same.
    std::string again = detail::encodeMessage(m);
    detail::Message m2;
    // The two encodings are compared with each other and not with the input, since a draft byte of
    // 2 reads as true and is written back as 1. A difference would be an error of this code and
    // not of the data, so the process stops instead of returning false.
    if (!detail::decodeMessage(again, m2) || detail::encodeMessage(m2) != again) std::abort();
    return true;
}

bool checkDirectoryText(const uint8_t* data, size_t size) {
    detail::Directory d;
    // Empty text, and so a null pointer too, is a valid directory without entries.
    return detail::parseDirectory(std::string_view(reinterpret_cast<const char*>(data), data ? size : 0), d, nullptr);
}

bool checkFoldersText(const uint8_t* data, size_t size) {
    std::vector<detail::FolderRec> f;
    return detail::parseFolders(std::string_view(reinterpret_cast<const char*>(data), data ? size : 0), f, nullptr);
}

size_t callCount(std::string_view name) {
    std::lock_guard<std::mutex> hold(detail::callCountLock());
    auto& counts = detail::callCounts();
    // find() is used and not the index operator, so asking for an unknown name gives 0 without
    // adding it to the map.
    auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
}

void resetCallCounts() {
    std::lock_guard<std::mutex> hold(detail::callCountLock());
    detail::callCounts().clear();
}

}  // namespace pko
