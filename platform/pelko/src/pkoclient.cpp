// The client library: login identity, the file server's answers, the
// Nomenclave naming service (names, lists, nicknames, profile entries,
// association records) and directory assistance.
#include "pkoint.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace pko {

using namespace detail;

namespace {

constexpr size_t kMaxNcSessions = 16;
// Slot i stands for handle i + 1, which leaves 0 free to mean no session. The table lives in this
// process and is not saved under the root.
bool gNcSessions[kMaxNcSessions];
constexpr size_t kMaxNcda = kMaxNcdaSockets;
// Sessions and sockets of directory assistance are numbered separately, each from 1 to kMaxNcda,
// so the same number can be open in both tables.
bool gNcdaSessions[kMaxNcda];
bool gNcdaSockets[kMaxNcda];

// `root` refers into `lock`, so it is good for as long as the calling function runs. The call is
// noted before the lock is tried, so calls that fail here are noted too.
#define PKO_CLIENT_CALL(callName, area)                              \
    noteCall(callName);                                              \
    RootLock lock;                                                   \
    if (lock.status() != kOk) return lock.status();                  \
    const std::string& root = lock.root();                           \
    if (Result fault_ = faultCheck(root, callName, area)) return fault_;

// The station text is written in hexadecimal, so whatever characters it holds make a plain file
// name. An unset or empty PELKO_STATION counts as station "0", whose file is login/30.
std::string stationFile(const std::string& root) {
    const char* st = std::getenv("PELKO_STATION");
    return root + "/login/" + hexOf(st && *st ? st : "0");
}

bool sameText(std::string_view a, std::string_view b) { return nameKey(a) == nameKey(b); }

// Blanks around the parts dropped.
std::string trimmedName(std::string_view name) {
    // Each part between '@' signs loses its outer blanks and keeps the inner ones: " Mail Room @
    // Ops @Net" becomes "Mail Room@Ops@Net". A part of nothing but blanks becomes empty, though
    // its '@' stays.
    std::string out, part;
    auto flush = [&] {
        size_t a = part.find_first_not_of(' '), b = part.find_last_not_of(' ');
        if (a != std::string::npos) out += part.substr(a, b - a + 1);
        part.clear();
    };
    for (char c : name) {
        if (c == '@') { flush(); out += '@'; }
        else part += c;
    }
    flush();
    return out;
}

// The directory's own spelling of a user, list or service it holds.
bool heldName(const Directory& dir, const std::map<std::string, std::string>& cfg, std::string_view name,
              std::string& out) {
    // Users are tried before lists and lists before services, so the first kind that holds the
    // name decides the spelling. `out` is not touched when the result is false.
    if (const auto* u = dir.findUser(name)) { out = u->name; return true; }
    if (const auto* l = dir.findList(name)) { out = l->name; return true; }
    for (auto& s : serviceNames(dir, cfg))
        if (nameKey(s) == nameKey(name)) { out = trimmedName(s); return true; }
    return false;
}

// The canonical name of a name the directory holds: a nickname stands for
// its target's (a target the directory does not hold, as written); false
// for a name it does not hold.
bool canonicalName(const Directory& dir, const std::map<std::string, std::string>& cfg, std::string_view name,
                   std::string& out) {
    if (heldName(dir, cfg, name, out)) return true;
    const auto* n = dir.findNick(name);
    if (!n) return false;
    // The limit ends chains of nicknames that run in a circle. If A points to B and B to A, with
    // neither held, n is back at A after eight steps, and the answer is A's target B, as written.
    for (int hops = 0; hops < 8; ++hops) {
        if (heldName(dir, cfg, n->target, out)) return true;
        const auto* next = dir.findNick(n->target);
        if (!next) break;
        n = next;
    }
    out = trimmedName(n->target);
    return true;
}

}  // namespace

// Reads lines of CLASS, NAME and, if present, DESCRIPTION and INCLUDES, separated by tabs. Lines
// without a tab are skipped. On a read failure `out` is left empty.
Result detail::loadNcda(const std::string& root, std::vector<NcdaEntry>& out) {
    out.clear();
    std::string text;
    bool exists;
    if (Result r = readFile(root + "/ncda.txt", text, exists)) return r;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t t1 = line.find('\t');
        if (t1 == std::string::npos) continue;
        size_t t2 = line.find('\t', t1 + 1);
        NcdaEntry e;
        e.cls = static_cast<uint8_t>(std::strtoul(line.substr(0, t1).c_str(), nullptr, 10));
        // The length t2 - t1 - 1 leaves out both tabs. In "1<tab>Ops<tab>Desk" they are at 1 and
        // 5, which gives 3 characters from position 2.
        e.name = line.substr(t1 + 1, t2 == std::string::npos ? std::string::npos : t2 - t1 - 1);
        if (t2 != std::string::npos) {
            // An inclusion entry has a fourth field: the text it stands for.
            size_t t3 = line.find('\t', t2 + 1);
            e.description = line.substr(t2 + 1, t3 == std::string::npos ? std::string::npos : t3 - t2 - 1);
            if (t3 != std::string::npos) e.includes = line.substr(t3 + 1);
        }
        out.push_back(e);
    }
    // The sort is stable, so entries whose names have the same key keep the order of the file. A
    // search that stops at the first match depends on that.
    std::stable_sort(out.begin(), out.end(),
                     [](auto& a, auto& b) { return nameKey(a.name) < nameKey(b.name); });
    return kOk;
}

// ---------------------------------------------------------------- identity

Result PkoGetUserName(std::string& out) {
    out.clear();
    PKO_CLIENT_CALL("PkoGetUserName", "local");
    std::string text;
    bool exists;
    if (Result r = readFile(stationFile(root), text, exists)) return r;
    // Just the first line is the name. Without a line feed, find gives npos and the whole text is
    // taken.
    out = text.substr(0, text.find('\n'));       // empty: nobody is logged in here
    return kOk;
}

Result PkoGetDriveZPort(std::string& out) {
    out.clear();
    PKO_CLIENT_CALL("PkoGetDriveZPort", "server");
    out = configText(readConfig(root), "server-name", "PELKOSRV") + ":0451";
    return kOk;
}

Result PkoGetSvrRev(std::string_view drivePort, std::string& outText, uint16_t& outRevision,
                    uint32_t& outArea1, uint32_t& outArea2) {
    outText.clear();
    outArea1 = outArea2 = 0;
    PKO_CLIENT_CALL("PkoGetSvrRev", "server");
    // The port must not be empty, but its value does not affect the answer.
    if (drivePort.empty()) return kBadArgument;
    auto cfg = readConfig(root);
    outText = configText(cfg, "server-name", "PELKOSRV");
    outRevision = static_cast<uint16_t>(configNumber(cfg, "server-revision", 41100));
    // The result itself can be configured. The name and revision are already filled in by then,
    // even when the configured result is a failure.
    return static_cast<Result>(configNumber(cfg, "svr-rev-result", 0));
}

Result PkoFindSvc(uint16_t svcClass, std::string& outName) {
    outName.clear();
    PKO_CLIENT_CALL("PkoFindSvc", "server");
    auto cfg = readConfig(root);
    // PkoEasyFindSvc makes the same choice with the same defaults for callers with a plain buffer,
    // so a change here belongs there as well.
    if (svcClass == 15) outName = configText(cfg, "mail-service", "MAILSVC@Servers@Net");
    else outName = configText(cfg, "server-name", "PELKOSRV");
    return kOk;
}

Result PkoNetConnectionBack(uint16_t /*which*/, std::string& out) {
    out.clear();
    PKO_CLIENT_CALL("PkoNetConnectionBack", "server");
    out = configText(readConfig(root), "server-name", "PELKOSRV");
    return kOk;
}

// The end of this program's use of the client library: whatever it still
// holds open here is closed; mail sessions belong to the mail library.
Result PkoClientCleanup() {
    // The reset comes before the lock and the fault check, so sessions and sockets are released
    // even when the call then reports a failure.
    resetClientState();
    PKO_CLIENT_CALL("PkoClientCleanup", "local");
    return kOk;
}
Result PkoClientReady(uint16_t /*flag*/) {
    noteCall("PkoClientReady");
    return kOk;
}

// The network's ISO 8859 and the workstation's code page are one and the
// same here: the text is left as it is.
Result PkoConvertText(std::string& /*text*/) {
    noteCall("PkoConvertText");
    return kOk;
}

// ---------------------------------------------------------------- names

Result PkoFormatNcName(std::string& name) {
    PKO_CLIENT_CALL("PkoFormatNcName", "naming");
    if (!nameIsThreePart(name)) return kNcBadName;
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    std::string out;
    // `name` is both input and output and changes on success alone. A nickname comes back as its
    // target's name, which need not be one the directory holds.
    if (!canonicalName(dir, readConfig(root), name, out)) return kNcNotFound;
    name = out;
    return kOk;
}

// A group is group@org: one that some user, list or service of the
// directory has, or NAME@Servers for one of the stand-in's own servers.
Result PkoFormatNcGroup(std::string& group) {
    PKO_CLIENT_CALL("PkoFormatNcGroup", "naming");
    if (!nameIsClean(group)) return kNcBadName;
    std::string k = nameKey(group);
    size_t at = k.find('@');
    // There must be exactly one '@' with text on both sides: "Ops@Net" passes, while "Ops@",
    // "@Net" and "A@B@C" are bad names.
    if (at == std::string::npos || at == 0 || at + 1 >= k.size() || k.find('@', at + 1) != std::string::npos)
        return kNcBadName;
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    auto cfg = readConfig(root);
    // The comparison relies on nameKey giving lower case. If no server matches, the search goes on
    // below, since a group called Servers may also come from a name in the directory.
    if (k.substr(at + 1) == "servers")
        for (auto& s : serverNames(cfg))
            if (nameKey(s) == k.substr(0, at)) { group = trimmedName(s) + "@Servers"; return kOk; }
    // The order of collection matters: the first name with a matching group supplies the spelling
    // that is returned, so users come before lists and lists before services.
    std::vector<std::string> names;
    for (auto& u : dir.users) names.push_back(u.name);
    for (auto& l : dir.lists) names.push_back(l.name);
    for (auto& s : serviceNames(dir, cfg)) names.push_back(s);
    for (auto& name : names) {
        std::string n = trimmedName(name);
        // The group is what follows the first '@', so "Desk@Ops@Net" belongs to "Ops@Net".
        size_t a = n.find('@');
        if (a != std::string::npos && nameKey(n.substr(a + 1)) == k) { group = n.substr(a + 1); return kOk; }
    }
    return kNcNoGroup;
}

Result PkoCheckNcOrg(std::string_view org) {
    PKO_CLIENT_CALL("PkoCheckNcOrg", "naming");
    if (!nameIsClean(org) || org.find('@') != std::string_view::npos) return kNcBadName;
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    // Takes the text behind the last '@'. For a name without one, rfind gives npos, npos + 1 wraps
    // to 0 and the whole key is used.
    auto orgOf = [](const std::string& n) { std::string k = nameKey(n); return k.substr(k.rfind('@') + 1); };
    // Organizations are known from users and lists; services are not searched here.
    for (auto& u : dir.users) if (orgOf(u.name) == nameKey(org)) return kOk;
    for (auto& l : dir.lists) if (orgOf(l.name) == nameKey(org)) return kOk;
    return kNcNotFound;
}

Result PkoCheckNcName(std::string_view name, std::string& outText) {
    outText.clear();
    PKO_CLIENT_CALL("PkoCheckNcName", "naming");
    if (!nameIsThreePart(name)) return kNcBadName;
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    if (!dir.findUser(name) && !dir.findList(name) && !dir.findNick(name)) return kNcNotFound;
    // A nickname is answered in its own spelling, unlike in PkoFormatNcName, which goes on to the
    // target. In the other branch the name is a user or list, so canonicalName finds it at once.
    if (const auto* n = dir.findNick(name)) outText = n->name;
    else canonicalName(dir, readConfig(root), name, outText);
    return kOk;
}

Result PkoGetNcProfileEntry(std::string_view user, std::string_view entry, std::string& outValue,
                            std::string& outText) {
    outValue.clear();
    outText.clear();
    PKO_CLIENT_CALL("PkoGetNcProfileEntry", "naming");
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    // An unknown user and a missing entry give different results. PkoGetNcProfile relies on this
    // to turn just the missing entry into an empty script.
    if (!dir.findUser(user)) return kNcNotFound;
    for (auto& p : dir.profiles)
        if (sameText(p.name, user) && nameKey(p.entry) == nameKey(entry)) {
            outValue = p.value;
            outText = p.text;
            return kOk;
        }
    return kProfileNotFound;
}

// The script is stored as an ordinary profile entry under this reserved name.
static const char kWholeProfile[] = "*profile*";

// The script is kept as "hex:" and its bytes in hexadecimal, so that its
// lines fit one entry of directory.txt; an entry without the mark is the
// text itself. A user without a script has an empty one.
static const char kScriptMark[] = "hex:";
// Counts the script's own bytes. In hexadecimal with the mark, a full script takes 4 + 2 * 1024 =
// 2052 characters.
constexpr size_t kScriptMax = 1024;

// There is no lock here because PkoGetNcProfileEntry takes it. Both calls are therefore noted.
Result PkoGetNcProfile(std::string_view name, std::string& outProfile) {
    noteCall("PkoGetNcProfile");
    std::string text, value;
    outProfile.clear();
    Result r = PkoGetNcProfileEntry(name, kWholeProfile, value, text);
    if (r == kProfileNotFound) return kOk;
    if (r) return r;
    std::string bytes;
    // The 4 is the length of the mark: "hex:4142" gives "AB". A value that has the mark but does
    // not decode is returned as written.
    if (value.rfind(kScriptMark, 0) == 0 && unhex(std::string_view(value).substr(4), bytes)) outProfile = bytes;
    else outProfile = value;
    return kOk;
}

Result PkoSetNcProfile(std::string_view name, std::string_view profile) {
    noteCall("PkoSetNcProfile");
    if (profile.size() > kScriptMax) return kBadArgument;
    // The mark is added whatever the script holds, so a script that itself begins with "hex:"
    // comes back unchanged.
    return adminSetProfileEntry(name, kWholeProfile, kScriptMark + hexOf(profile), "");
}

Result PkoStartNcSession(NcSession& out) {
    out.handle = 0;
    PKO_CLIENT_CALL("PkoStartNcSession", "naming");
    // Takes the lowest free slot, so a handle that has been ended is given out again. When all 16
    // are in use the result is 1011, the same as for a handle that is not open.
    for (size_t i = 0; i < kMaxNcSessions; ++i)
        if (!gNcSessions[i]) {
            gNcSessions[i] = true;
            out.handle = static_cast<uint16_t>(i + 1);
            return kOk;
        }
    return 1011;
}

Result PkoEndNcSession(NcSession& session) {
    noteCall("PkoEndNcSession");
    if (session.handle == 0 || session.handle > kMaxNcSessions || !gNcSessions[session.handle - 1])
        return 1011;
    gNcSessions[session.handle - 1] = false;
    // Clearing the handle makes a second end of the same session fail, so it cannot close a
    // session that has since been given the slot.
    session.handle = 0;
    return kOk;
}

Result PkoGetSNcListMembers(const NcSession& session, std::string_view list, uint16_t& continuation,
                            NcListMembersPage& out) {
    out = NcListMembersPage{};
    PKO_CLIENT_CALL("PkoGetSNcListMembers", "naming");
    if (session.handle == 0 || session.handle > kMaxNcSessions || !gNcSessions[session.handle - 1])
        return 1011;
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    const auto* l = dir.findList(list);
    if (!l) return kNcNotFound;
    // Pages work as in PkoGetNcListMembers: start with 0, pass the returned index back and stop
    // when it is 0 again. An empty list gives kNcListEnd on the first call.
    if (l->members.empty() || continuation >= l->members.size()) return kNcListEnd;
    size_t i = continuation;
    while (i < l->members.size() && out.count < kListPageMembers) {
        auto& slot = out.names[out.count++];
        std::string n = l->members[i++].substr(0, 63);
        std::memcpy(slot.data(), n.data(), n.size());
    }
    continuation = i < l->members.size() ? static_cast<uint16_t>(i) : 0;
    return kOk;
}

Result PkoTestNcMembership(std::string_view member, std::string_view list, uint16_t flag,
                           uint16_t& outIsMember) {
    outIsMember = 0;
    PKO_CLIENT_CALL("PkoTestNcMembership", "naming");
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    if (!dir.findList(list)) return kNcNotFound;
    // Remembers the lists already searched, so lists that contain one another do not recurse
    // without end. If A holds B, and B holds A and X, the search for X in A enters B, skips A and
    // finds X.
    std::set<std::string> seen;
    std::function<bool(std::string_view)> in = [&](std::string_view l) -> bool {
        const auto* x = dir.findList(l);
        if (!x || !seen.insert(nameKey(x->name)).second) return false;
        for (auto& m : x->members) {
            if (sameText(m, member)) return true;
            // With flag 0 just the list's direct members count. Otherwise a member that is itself
            // a list is searched before the next member is looked at.
            if (flag && in(m)) return true;          // lists within lists
        }
        return false;
    };
    outIsMember = in(list) ? 1 : 0;
    return kOk;
}

Result PkoGetNcAssocRecord(uint16_t kind, std::string_view name, uint16_t /*flag*/, std::string& out,
                           size_t bufferSize, uint16_t* outType) {
    out.clear();
    if (outType) *outType = 0;
    PKO_CLIENT_CALL("PkoGetNcAssocRecord", "naming");
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    if (kind == kAssocOwnRecord) {
        // The name's own record: what it is and its description.
        uint16_t type = 0;
        std::string text;
        auto cfg = readConfig(root);
        // The first kind that holds the name sets the type. For a nickname the text is its target,
        // for a list it stays empty. A service known from the configuration alone is found last
        // and has no description.
        if (const auto* u = dir.findUser(name)) { type = kRecordUser; text = u->description; }
        else if (const auto* l = dir.findList(name)) { type = kRecordList; (void)l; }
        else if (const auto* n = dir.findNick(name)) { type = kRecordNickname; text = n->target; }
        else if (const auto* sv = dir.findService(name)) { type = kRecordService; text = sv->description; }
        else
            for (auto& s : serviceNames(dir, cfg))
                if (nameKey(s) == nameKey(name)) type = kRecordService;
        if (type == 0) return kNcNotFound;
        // The caller's size includes a terminator, so 10 characters need a buffer of 11. The type
        // is set after this test and stays 0 when the text does not fit.
        if (text.size() + 1 > bufferSize) return 1050;
        out = text;
        if (outType) *outType = type;
        return kOk;
    }
    // Other kinds are stored records, and the first match is taken. They carry no type, so outType
    // stays 0.
    for (auto& a : dir.assocs)
        if (a.kind == kind && sameText(a.name, name)) {
            std::string bytes;
            const bool coded = a.value.rfind(kScriptMark, 0) == 0 && unhex(std::string_view(a.value).substr(4), bytes);
            if (!coded) bytes = a.value;
            if (bytes.size() + 1 > bufferSize) return 1050;   // the caller's area is too small
            out = bytes;
            return kOk;
        }
    return kNcNotFound;
}

Result PkoSetNcAssocRecord(uint16_t kind, std::string_view name, uint16_t /*flag*/, std::string_view value) {
    PKO_CLIENT_CALL("PkoSetNcAssocRecord", "naming");
    if (!nameIsClean(name)) return kNcBadName;
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    auto& v = dir.assocs;
    // The old record is removed first, so the new one replaces it, and an empty value amounts to a
    // deletion.
    v.erase(std::remove_if(v.begin(), v.end(), [&](auto& a) { return a.kind == kind && sameText(a.name, name); }),
            v.end());
    // A record of bytes (an address book holds NULs and line feeds) is kept
    // as "hex:" and its bytes in hexadecimal, as a profile script is.
    bool bytes = value.rfind(kScriptMark, 0) == 0;
    // One control byte is enough to code the whole value. Text that begins with "hex:" is coded as
    // well, otherwise PkoGetNcAssocRecord would decode it on reading.
    for (unsigned char c : value) bytes = bytes || c < 0x20 || c == 0x7f;
    if (!value.empty()) v.push_back({kind, std::string(name), bytes ? kScriptMark + hexOf(value) : std::string(value)});
    return saveDirectory(root, dir);
}

// ---------------------------------------------------------------- directory assistance

Result PkoOpenNcdaSocket(std::string& outPort, uint16_t /*mode*/, std::string& serviceName,
                         std::string& outServer, uint16_t /*timeout*/, uint16_t /*value*/,
                         uint16_t& outSocket, uint16_t& outWord) {
    outPort.clear();
    outServer.clear();
    outSocket = outWord = 0;
    PKO_CLIENT_CALL("PkoOpenNcdaSocket", "ncda");
    std::string server = configText(readConfig(root), "ncda-server", "NCDA1");
    // An empty service name accepts whatever server is configured. On success the name is filled
    // with the configured spelling.
    if (!serviceName.empty() && nameKey(serviceName) != nameKey(server)) return kBusy;   // no such server
    for (size_t i = 0; i < kMaxNcda; ++i)
        if (!gNcdaSockets[i]) {
            gNcdaSockets[i] = true;
            outSocket = static_cast<uint16_t>(i + 1);
            outServer = server;
            serviceName = server;
            // PkoGetRpcPort builds the same text, so a port from either call names the same
            // server.
            outPort = server + ":8103";
            return kOk;
        }
    return kTooMany;
}

Result PkoCloseSocket(uint16_t socket) {
    noteCall("PkoCloseSocket");
    // Numbers above the table belong to endpoints of the transport, which closes them itself. The
    // numbers 1 to kMaxNcda are therefore reserved for directory-assistance sockets.
    if (socket > kMaxNcda) return closeEndpoint(socket) ? kOk : kBadArgument;
    if (socket == 0 || socket > kMaxNcda || !gNcdaSockets[socket - 1]) return kBadArgument;
    gNcdaSockets[socket - 1] = false;
    return kOk;
}

Result PkoGetRpcPort(std::string_view serverName, std::string& outPort, std::string& outServer) {
    outPort.clear();
    outServer.clear();
    PKO_CLIENT_CALL("PkoGetRpcPort", "ncda");
    std::string server = configText(readConfig(root), "ncda-server", "NCDA1");
    // Compares as PkoOpenNcdaSocket does, but an unknown server is kNcdaUnreachable here and kBusy
    // there.
    if (!serverName.empty() && nameKey(serverName) != nameKey(server)) return kNcdaUnreachable;
    outServer = server;
    outPort = server + ":8103";
    return kOk;
}

Result PkoStartNcdaSession(std::string_view port, uint16_t& outSession) {
    outSession = 0;
    PKO_CLIENT_CALL("PkoStartNcdaSession", "ncda");
    if (port.empty()) return kBadArgument;
    for (size_t i = 0; i < kMaxNcda; ++i)
        if (!gNcdaSessions[i]) {
            gNcdaSessions[i] = true;
            outSession = static_cast<uint16_t>(i + 1);
            // Session numbers are reused, so pages kept for an earlier holder of this number are
            // dropped before the new one can ask for more.
            ncdaForgetPages(outSession);
            return kOk;
        }
    return kTooMany;
}

// The range is tested before the table is read, because 0 would index in front of it.
static bool ncdaSessionOk(uint16_t s) { return s != 0 && s <= kMaxNcda && gNcdaSessions[s - 1]; }

bool detail::ncdaSessionOpen(uint16_t s) { return ncdaSessionOk(s); }

Result PkoVerifyNcdaName(uint16_t session, std::string_view name, uint16_t nameClass, uint16_t& outFound,
                         std::string& outText) {
    outFound = 0;
    outText.clear();
    PKO_CLIENT_CALL("PkoVerifyNcdaName", "ncda");
    // A name that is not found is not an error: the call returns kOk with outFound 0. Failures are
    // kept for a bad session or an unreadable table.
    if (!ncdaSessionOk(session)) return kNcdaBadSession;
    std::vector<NcdaEntry> all;
    if (Result r = loadNcda(root, all)) return r;
    // The selector is the entry's class (0 users, 1 lists, 4 services, 5
    // nicknames); the text is what an inclusion entry stands for.
    for (auto& e : all)
        if (nameKey(e.name) == nameKey(name) && e.cls == nameClass) {
            outFound = 1;
            outText = e.includes;
            break;
        }
    return kOk;
}

Result PkoEndNcdaSession(uint16_t session) {
    noteCall("PkoEndNcdaSession");
    if (!ncdaSessionOk(session)) return kNcdaBadSession;
    gNcdaSessions[session - 1] = false;
    ncdaForgetPages(session);
    return kOk;
}

namespace detail {
// Takes the bare handle, for the session calls that receive a number and not an NcSession.
bool ncSessionOpen(uint16_t h) { return h != 0 && h <= kMaxNcSessions && gNcSessions[h - 1]; }
}  // namespace detail

// Makes every handle and socket number given out so far invalid at once. It takes no lock, and
// callers' NcSession values keep their numbers.
void resetClientState() {
    std::fill(std::begin(gNcSessions), std::end(gNcSessions), false);
    std::fill(std::begin(gNcdaSessions), std::end(gNcdaSessions), false);
    std::fill(std::begin(gNcdaSockets), std::end(gNcdaSockets), false);
    resetTransportState();
}

}  // namespace pko

// ---------------------------------------------------------------- name attributes

namespace pko {

namespace {

bool ncSessionOk(const NcSession& s) {
    return s.handle != 0 && s.handle <= kMaxNcSessions && gNcSessions[s.handle - 1];
}

// An attribute is identified by four things: the ncda flag, the name's key and both halves of the
// id. The flag keeps naming and directory-assistance attributes apart although they share
// dir.attrs. The pointer holds until that vector changes.
Directory::Attr* findAttr(Directory& dir, bool ncda, std::string_view name, const NcAttrId& id) {
    for (auto& a : dir.attrs)
        if (a.ncda == ncda && nameKey(a.name) == nameKey(name) && a.id1 == id.first && a.id2 == id.second)
            return &a;
    return nullptr;
}

}  // namespace

Result PkoDeleteNcAttr(const NcSession& session, std::string_view name, uint16_t, const NcAttrId& id) {
    PKO_CLIENT_CALL("PkoDeleteNcAttr", "naming");
    if (!ncSessionOk(session)) return 1011;
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    Directory::Attr* a = findAttr(dir, false, name, id);
    if (!a) return kNcAttrAbsent;
    dir.attrs.erase(dir.attrs.begin() + (a - dir.attrs.data()));
    return saveDirectory(root, dir);
}

Result PkoGetNcAttrShape(const NcSession& session, std::string_view name, uint16_t, const NcAttrId& id,
                         uint32_t& outType, uint32_t& outCount, uint32_t& outSize) {
    outType = outCount = outSize = 0;
    PKO_CLIENT_CALL("PkoGetNcAttrShape", "naming");
    if (!ncSessionOk(session)) return 1011;
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    Directory::Attr* a = findAttr(dir, false, name, id);
    if (!a) return kNcAttrAbsent;
    // The count is in values and the size in bytes: three numbers of type 4 give count 3 and size
    // 12. With the size a caller can prepare for PkoReadNcAttr.
    outType = a->type;
    outCount = a->count;
    outSize = static_cast<uint32_t>(a->bytes.size());
    return kOk;
}

Result PkoReadNcAttr(const NcSession& session, std::string_view name, uint16_t, const NcAttrId& id,
                     uint32_t& outType, uint32_t& unused1, uint32_t& outCount, std::string& outData,
                     uint32_t& unused2) {
    outType = outCount = unused1 = unused2 = 0;
    outData.clear();
    PKO_CLIENT_CALL("PkoReadNcAttr", "naming");
    if (!ncSessionOk(session)) return 1011;
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    Directory::Attr* a = findAttr(dir, false, name, id);
    if (!a) return kNcAttrAbsent;
    outType = a->type;
    outCount = a->count;
    outData = a->bytes;
    return kOk;
}

Result PkoWriteNcAttr(const NcSession& session, std::string_view name, uint16_t, const NcAttrId& id,
                      uint32_t type, uint32_t& unused1, uint32_t length, const uint8_t* data, uint32_t& unused2) {
    unused1 = unused2 = 0;
    PKO_CLIENT_CALL("PkoWriteNcAttr", "naming");
    if (!ncSessionOk(session)) return 1011;
    // Numbers count values of 4 bytes; the other types count bytes.
    uint64_t bytes = type == 4 ? uint64_t(length) * 4 : length;
    // Type 1 carries no data, so its length must be 0. A null pointer is accepted as long as there
    // are no bytes to copy.
    if (type < 1 || type > 5 || bytes > 32760 || (bytes > 0 && !data) || (type == 1 && length != 0)) return 1004;
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    if (!dir.findUser(name) && !dir.findList(name) && !dir.findNick(name)) return kNcNotFound;
    Directory::Attr* a = findAttr(dir, false, name, id);
    if (!a) {
        // The new attribute starts blank and is filled in below together with the existing case.
        // The pointer is taken after push_back, which may move the vector's elements.
        dir.attrs.push_back({false, std::string(name), id.first, id.second, 0, 0, {}});
        a = &dir.attrs.back();
    }
    a->type = type;
    a->count = type == 4 ? length : 1;
    a->bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(bytes));
    return saveDirectory(root, dir);
}

Result PkoReadNcdaAttr(uint16_t ncdaSession, std::string_view name, uint16_t /*selector*/, uint16_t /*one*/,
                       NcdaAttrRequest& request) {
    request.type = 0;
    PKO_CLIENT_CALL("PkoReadNcdaAttr", "ncda");
    if (!ncdaSessionOk(ncdaSession)) return kNcdaBadSession;
    if (!request.buffer) return kBadArgument;
    request.buffer->clear();
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    Directory::Attr* a = findAttr(dir, true, name, NcAttrId{request.first, request.second});
    if (!a) return kNcdaAttrAbsent;
    // Just the bytes themselves have to fit: no terminator is counted here, unlike in
    // PkoGetNcAssocRecord.
    if (a->bytes.size() > request.bufferSize) return 1050;
    request.type = static_cast<uint16_t>(a->type);
    *request.buffer = a->bytes;
    return kOk;
}

Result adminSetNcdaAttr(std::string_view name, const NcAttrId& id, uint16_t type, std::string_view bytes) {
    // Takes the lock directly and neither notes the call nor runs the fault check, so configured
    // faults do not stop this setup step.
    RootLock lock;
    if (lock.status() != kOk) return lock.status();
    if (!nameIsClean(name) || type < 1 || type > 5 || bytes.size() > 4096) return kBadArgument;
    Directory dir;
    if (Result r = loadDirectory(lock.root(), dir)) return r;
    Directory::Attr* a = findAttr(dir, true, name, id);
    if (!a) {
        dir.attrs.push_back({true, std::string(name), id.first, id.second, 0, 0, {}});
        a = &dir.attrs.back();
    }
    a->type = type;
    // The size comes in bytes here, not in values as in PkoWriteNcAttr, so 12 bytes of type 4 give
    // a count of 3.
    a->count = type == 4 ? static_cast<uint32_t>(bytes.size() / 4) : 1;
    a->bytes = std::string(bytes);
    return saveDirectory(lock.root(), dir);
}

}  // namespace pko
