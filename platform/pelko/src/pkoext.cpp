// The client calls that the extensions library makes: the caller's
// identity, drive services, service addresses and where services run.
// Drive mappings are service settings "drive-X SERVICE:ROOT"; named
// services are "service-NAME SERVER" lines of the same file, and the
// servers that offer a class of services "class-C SERVER" lines.
#include "pkoint.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace pko {

using namespace detail;

namespace {

// Answers questions about the client, its drives and its services from files under the root, and
// packs servers into fixed-layout addresses. Methods that need the root open with PKO_EXT_CALL,
// which notes the call, takes the lock and returns early on a lock failure or a fault. It leaves
// lock and root declared in the calling method, so it goes once per method, at the top level of
// the body. Methods that fill a result clear it before the macro, so an early return hands back no
// stale data.
#define PKO_EXT_CALL(callName, area)                                 \
    noteCall(callName);                                              \
    RootLock lock;                                                   \
    if (lock.status() != kOk) return lock.status();                  \
    const std::string& root = lock.root();                           \
    if (Result fault_ = faultCheck(root, callName, area)) return fault_;

// Low byte first, whatever the host's order: 0x1234 at 4 puts 0x34 in a[4] and 0x12 in a[5].
void put16(ServiceAddress& a, size_t at, uint16_t v) { a[at] = v & 0xFF; a[at + 1] = v >> 8; }
void put32(ServiceAddress& a, size_t at, uint32_t v) { put16(a, at, v & 0xFFFF); put16(a, at + 2, v >> 16); }

// The one layout every address-filling call hands out (pko.h).
ServiceAddress addressOf(std::string_view server, uint16_t service) {
    // The zero start matters: byte 1 and the bytes from 10 on are not set below.
    ServiceAddress a{};
    a[0] = kAddressKindService;
    put16(a, 2, kServiceSocket);
    put16(a, 4, service);
    put32(a, 6, nameNumber(server));
    return a;
}

bool sessionOk(const NcSession& s) { return s.handle != 0; }

// Settings keys hold no blanks: a service's name has them as '_'.
std::string serviceKey(std::string_view name) {
    std::string k = "service-" + nameKey(name);
    for (auto& c : k) if (c == ' ' || c == '\t') c = '_';
    return k;
}

// The server that offers services of a class; empty when none does.
std::string classServer(const std::map<std::string, std::string>& cfg, uint16_t svcClass) {
    // A class line wins over the defaults below, and the value "none" withdraws the class:
    // "class-19 none" gives an empty answer although 19 would otherwise fall back to the file
    // server.
    auto it = cfg.find("class-" + std::to_string(svcClass));
    if (it != cfg.end()) return it->second == "none" ? std::string() : it->second;
    std::string fileServer = configText(cfg, "server-name", "PELKOSRV");
    if (svcClass == 19) return fileServer;
    // The inner lookup picks the mail service's name, the outer one the server on that service's
    // own line, with the file server as fallback.
    if (svcClass == 15)
        return configText(cfg, serviceKey(configText(cfg, "mail-service", "MAILSVC@Servers@Net")), fileServer);
    return {};
}

}  // namespace

Result PkoGetClientIdentity(ClientIdentity& out) {
    out = ClientIdentity{};
    PKO_EXT_CALL("PkoGetClientIdentity", "local");
    const char* st = std::getenv("PELKO_STATION");
    std::string station = st && *st ? st : "0";
    // Copies the station's characters, cut at the array's size. This happens before the login
    // check, so a result of 1000 still carries the station, while user and connection keep their
    // reset values.
    for (size_t i = 0; i < out.station.size() && i < station.size(); ++i) out.station[i] = static_cast<uint8_t>(station[i]);
    std::string text;
    bool exists;
    if (Result r = readFile(root + "/login/" + hexOf(station), text, exists)) return r;
    if (!exists) return 1000;             // nobody is logged in here
    // Only the first line names the user; without a newline, find gives npos and substr takes the
    // whole text.
    out.user = nameNumber(text.substr(0, text.find('\n')));
    out.connection = nameNumber(station);
    return kOk;
}

Result PkoGetDriveService(uint16_t drive, std::string& outService, std::string& outRoot) {
    outService.clear();
    outRoot.clear();
    PKO_EXT_CALL("PkoGetDriveService", "server");
    if (drive < 1 || drive > 26) return kBadArgument;
    std::string key = std::string("drive-") + static_cast<char>('A' + drive - 1);
    std::string v = configText(readConfig(root), key, "");
    // The first colon splits, so "SVC:SYS:DOCS" gives service "SVC" and root "SYS:DOCS". A value
    // without a colon counts as not mapped.
    size_t colon = v.find(':');
    if (v.empty() || colon == std::string::npos) return 8802;     // the drive is not mapped
    outService = v.substr(0, colon);
    outRoot = v.substr(colon + 1);
    return kOk;
}

Result PkoRemoveDriveMapping(uint16_t drive, uint16_t /*value*/) {
    PKO_EXT_CALL("PkoRemoveDriveMapping", "server");
    if (drive < 1 || drive > 26) return kBadArgument;
    std::string key = std::string("drive-") + static_cast<char>('A' + drive - 1);
    // The file is written again from the parsed settings, in key order under a fixed header line.
    // The lock spans both the read and the write.
    auto cfg = readConfig(root);
    if (!cfg.erase(key)) return 8802;
    std::string t = "# service settings: key value\n";
    for (auto& [k, v] : cfg) t += k + " " + v + "\n";
    return writeFileAtomic(root + "/service.cfg", t);
}

Result PkoGetErrorTextTag(std::array<char, 16>& out) {
    out.fill(0);
    PKO_EXT_CALL("PkoGetErrorTextTag", "local");
    // Cutting at 15 leaves at least one zero at the end of the 16-byte array.
    std::string tag = configText(readConfig(root), "server-name", "PELKOSRV").substr(0, 15);
    std::memcpy(out.data(), tag.data(), tag.size());
    return kOk;
}

Result PkoFindServerService(uint16_t session, std::string_view server, uint16_t service, ServiceAddress& out) {
    out.fill(0);
    PKO_EXT_CALL("PkoFindServerService", "server");
    if (session == 0 || server.empty()) return kBadArgument;
    // No lookup is made: kOk says that the address was built, not that the server exists.
    out = addressOf(server, service);
    return kOk;
}

Result PkoFindNamedService(uint16_t session, std::string_view name, ServiceAddress& out) {
    out.fill(0);
    PKO_EXT_CALL("PkoFindNamedService", "naming");
    if (session == 0) return 1011;
    std::string server = configText(readConfig(root), serviceKey(name), "");
    if (server.empty()) return kNcNotFound;
    out = addressOf(server, 7);
    return kOk;
}

Result PkoTestSNcMembership(const NcSession& session, std::string_view member, std::string_view list,
                            uint16_t flag, uint16_t& outIsMember) {
    noteCall("PkoTestSNcMembership");
    outIsMember = 0;
    if (!sessionOk(session)) return 1011;
    return PkoTestNcMembership(member, list, flag, outIsMember);
}

uint16_t PkoAddressIsEmpty(const ServiceAddress* address, const void* /*unused*/) {
    noteCall("PkoAddressIsEmpty");
    if (!address) return 1;
    for (uint8_t b : *address) if (b) return 0;
    return 1;
}

Result PkoCopyAddress(const ServiceAddress& from, ServiceAddress& to) {
    noteCall("PkoCopyAddress");
    to = from;
    return kOk;
}

Result PkoWhereServiceRuns(uint16_t& inOutSize, std::string& outServer, std::string_view service,
                           const NcSession& session) {
    outServer.clear();
    PKO_EXT_CALL("PkoWhereServiceRuns", "naming");
    if (!sessionOk(session)) return 1011;
    std::string server = configText(readConfig(root), serviceKey(service), "");
    if (server.empty()) return kNoSuchService;
    // The size must also cover a terminator: "SRV1" needs at least 5, and 4 gives 1050. Success
    // sets the size to 5; a failure leaves it as it was.
    if (inOutSize == 0 || server.size() >= inOutSize) return 1050;
    outServer = server;
    inOutSize = static_cast<uint16_t>(server.size() + 1);
    return kOk;
}

// A null pointer leaves its bytes as they are, so a caller can change one part of an existing
// address. The parts lie end to end at 0, 1, 2, 4, 6, 10 and 14, filling 16 bytes.
Result PkoSetAddressParts(const uint8_t* p1, const uint8_t* p2, const uint16_t* p3, const uint16_t* p4,
                          const uint32_t* p5, const uint32_t* p6, const uint16_t* p7, ServiceAddress& a) {
    noteCall("PkoSetAddressParts");
    if (p1) a[0] = *p1;
    if (p2) a[1] = *p2;
    if (p3) put16(a, 2, *p3);
    if (p4) put16(a, 4, *p4);
    if (p5) put32(a, 6, *p5);
    if (p6) put32(a, 10, *p6);
    if (p7) put16(a, 14, *p7);
    return kOk;
}

Result PkoEmptyAddress(ServiceAddress& out) {
    noteCall("PkoEmptyAddress");
    out.fill(0);
    return kOk;
}

Result PkoDefaultSvcAddress(uint16_t svcClass, ServiceAddress& out) {
    out.fill(0);
    PKO_EXT_CALL("PkoDefaultSvcAddress", "server");
    std::string server = classServer(readConfig(root), svcClass);
    if (server.empty()) return kNoSuchService;
    out = addressOf(server, kServerService);
    return kOk;
}

Result PkoGetDriveZAddress(ServiceAddress& out) {
    out.fill(0);
    PKO_EXT_CALL("PkoGetDriveZAddress", "server");
    // Reads server-name directly, so a "class-19" line that redirects PkoDefaultSvcAddress has no
    // effect here.
    out = addressOf(configText(readConfig(root), "server-name", "PELKOSRV"), kServerService);
    return kOk;
}

Result PkoFindSvcAddress(uint16_t svcClass, ServiceAddress& out, uint16_t form, uint16_t /*scope*/,
                         uint32_t low, uint32_t high) {
    out.fill(0);
    PKO_EXT_CALL("PkoFindSvcAddress", "server");
    if (form != kFindSvcAddressForm) return kBadArgument;
    std::string server = classServer(readConfig(root), svcClass);
    // The range only has to be in order: low equal to high passes, and neither value affects which
    // server is chosen.
    if (server.empty() || low > high) return kNoSuchService;
    out = addressOf(server, kServerService);
    return kOk;
}

}  // namespace pko
