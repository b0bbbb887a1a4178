// The naming session in the record the extensions library keeps, the calls
// that take that record, and the four text conversions of the client.
#include "pkoint.h"

namespace pko {

using namespace detail;

namespace {

uint16_t gStarts = 0;   // starts in this process: the key's second half
// The second half of the key each open session was given, by handle.
std::map<uint16_t, uint16_t> gKeys;

uint16_t handleOf(const NcSessionRecord& s) {
    return static_cast<uint16_t>(s.key[0] | (s.key[1] << 8));
}

// The key's handle, when the record names a session that is open.
bool recordOpen(const NcSessionRecord& s, NcSession& out) {
    out.handle = handleOf(s);
    uint16_t count = static_cast<uint16_t>(s.key[2] | (s.key[3] << 8));
    auto it = gKeys.find(out.handle);
    return s.started != 0 && count != 0 && it != gKeys.end() && it->second == count && ncSessionOpen(out.handle);
}

}  // namespace

Result PkoStartNcSessionX(uint16_t /*zero1*/, uint16_t /*zero2*/, uint16_t mode, uint32_t startValue,
                          NcSessionRecord& session) {
    noteCall("PkoStartNcSessionX");
    session.address.fill(0);
    session.key.fill(0);
    session.started = 0;
    std::string server;
    {
        RootLock lock;
        if (lock.status() != kOk) return lock.status();
        if (Result f = faultCheck(lock.root(), "PkoStartNcSessionX", "naming")) return f;
        auto cfg = readConfig(lock.root());
        server = configText(cfg, "naming-server", configText(cfg, "server-name", "PELKOSRV"));
    }
    NcSession s;
    if (Result r = PkoStartNcSession(s)) return r;
    ServiceAddress a{};
    if (Result r = PkoFindServerService(s.handle, server, kServerService, a)) {
        PkoEndNcSession(s);
        return r;
    }
    if (++gStarts == 0) gStarts = 1;
    gKeys[s.handle] = gStarts;
    session.address = a;
    session.key = {static_cast<uint8_t>(s.handle), static_cast<uint8_t>(s.handle >> 8),
                   static_cast<uint8_t>(gStarts), static_cast<uint8_t>(gStarts >> 8)};
    session.mode = mode;
    session.startValue = startValue;
    session.started = 1;
    return kOk;
}

Result PkoEndNcSessionX(NcSessionRecord& session) {
    noteCall("PkoEndNcSessionX");
    NcSession s;
    if (!recordOpen(session, s)) return 1011;
    Result r = PkoEndNcSession(s);
    gKeys.erase(s.handle);
    session.key.fill(0);
    session.started = 0;
    return r;
}

Result PkoFindServerServiceX(const NcSessionRecord& session, std::string_view server, uint16_t service,
                             ServiceAddress& out) {
    noteCall("PkoFindServerServiceX");
    out.fill(0);
    NcSession s;
    if (!recordOpen(session, s)) return 1011;
    return PkoFindServerService(s.handle, server, service, out);
}

Result PkoFindNamedServiceX(const NcSessionRecord& session, std::string_view name, ServiceAddress& out) {
    noteCall("PkoFindNamedServiceX");
    out.fill(0);
    NcSession s;
    if (!recordOpen(session, s)) return 1011;
    return PkoFindNamedService(s.handle, name, out);
}

Result PkoTestSNcMembershipX(const NcSessionRecord& session, std::string_view member, std::string_view list,
                             uint16_t flag, uint16_t& outIsMember) {
    noteCall("PkoTestSNcMembershipX");
    outIsMember = 0;
    NcSession s;
    if (!recordOpen(session, s)) return 1011;
    return PkoTestSNcMembership(s, member, list, flag, outIsMember);
}

Result PkoWhereServiceRunsX(uint16_t& inOutSize, std::string& outServer, std::string_view service,
                            const NcSessionRecord& session) {
    noteCall("PkoWhereServiceRunsX");
    outServer.clear();
    NcSession s;
    if (!recordOpen(session, s)) return 1011;
    return PkoWhereServiceRuns(inOutSize, outServer, service, s);
}

// The network's character set and the workstation's are one here.
Result PkoConvertText196(char* /*text*/) { noteCall("PkoConvertText196"); return kOk; }
Result PkoConvertText198(char* /*text*/) { noteCall("PkoConvertText198"); return kOk; }
Result PkoConvertText199(char* /*text*/) { noteCall("PkoConvertText199"); return kOk; }
Result PkoConvertText200(char* /*text*/) { noteCall("PkoConvertText200"); return kOk; }

}  // namespace pko
