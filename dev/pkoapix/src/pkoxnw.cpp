// The vendor's service on NetWare servers: its port, found under the
// Nomenclave name "KY@<server>@NetWare Servers" and kept in the caller's
// cache, and its version-2 calls about the server's programs, services and
// volumes, its users' account data and volume limits, and the NetWare names
// of Nomenclave names. Changes are made only for callers in the server's
// "AdminList@<server>@NetWare Servers".
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pkoxint.h"

namespace {

// The record of procedure 5.
struct NwUserInfo {
    uint32_t first = 0, second = 0, third = 0;
    char text[128] = "";
    char name[16] = "";
    uint32_t fourth = 0, fifth = 0;
    // Counted in blocks of four, as is limit; the volume calls convert to and from the caller's
    // units.
    uint32_t inUse = 0;
    uint32_t limit = 0;       // 0xFFFFFFFF: no limit
    uint32_t flags = 0;
};

// The field order is the wire format and must match getUserInfo, since the same record travels
// both ways.
void putUserInfo(RpcOut& out, const NwUserInfo& r) {
    rpcPutU32(out, r.first);
    rpcPutU32(out, r.second);
    rpcPutU32(out, r.third);
    rpcPutString(r.text, out, 128);
    rpcPutString(r.name, out, 16);
    rpcPutU32(out, r.fourth);
    rpcPutU32(out, r.fifth);
    rpcPutU32(out, r.inUse);
    rpcPutU32(out, r.limit);
    rpcPutU32(out, r.flags);
}

// A short reply stops the reads part way and leaves the record half filled, so it should be given
// a scratch record, as userCall does.
void getUserInfo(RpcIn& in, NwUserInfo& r) {
    rpcGetU32(in, r.first);
    rpcGetU32(in, r.second);
    rpcGetU32(in, r.third);
    rpcGetString(r.text, in, 128);
    rpcGetString(r.name, in, 16);
    rpcGetU32(in, r.fourth);
    rpcGetU32(in, r.fifth);
    rpcGetU32(in, r.inUse);
    rpcGetU32(in, r.limit);
    rpcGetU32(in, r.flags);
}

// "FORMAT" with the server's name cut to 15 characters.
std::string serverText(const char* format, const char* server) {
    // The cut is made by the precision in the caller's format, not here, so a new format needs its
    // own %.15s. The longest text built this way, the AdminList one, has 10 + 15 + 16 = 41
    // characters, well inside the buffer.
    char text[128];
    std::snprintf(text, sizeof text, format, server);
    return text;
}

// Procedure 5: the record goes out and the reply replaces it.
uint16_t userCall(const uint8_t* port, const char* user, NwUserInfo& record, uint32_t selector) {
    // Decoding into a separate record means that a failed call leaves the caller's record as it
    // was sent. PKOGETNWUSERINFO depends on this when its second call fails.
    NwUserInfo got;
    uint16_t status = rpcStub(port, 5, 2, 75, 0, 266,
                              [&](RpcOut& out) {
                                  rpcPutU32(out, 0);
                                  rpcPutString(user, out, 64);
                                  putUserInfo(out, record);
                                  rpcPutU32(out, selector);
                              },
                              [&](RpcIn& in) { getUserInfo(in, got); });
    if (status == 0) record = got;
    return status;
}

// The port of the server's vendor service, through the caller's cache.
uint16_t findPort(PkoxNcSession* session, const char* server, uint8_t* cache, uint8_t* port) {
    return PKOGETNWPORT(session, server, cache, port);
}

// The copy must hold 64 bytes. Null is caught here to give PKOX_E_ARGUMENT_NULL instead of
// pkoxCopyName's own status for a null name.
uint16_t checkUser(const char* user, char* copy) {
    if (!user) return PKOX_E_ARGUMENT_NULL;
    return pkoxCopyName(user, 63, copy);
}

// The caller administers the server: a member of its administrator list.
uint16_t checkAdmin(PkoxNcSession* session, const char* server) {
    // A failure to learn the user's name is returned as it is, but a session that does not open, a
    // failed membership test and a plain no all end as PKOX_E_NOT_ADMIN. Doubt therefore refuses
    // the change.
    std::string self;
    if (uint16_t r = pko::PkoGetUserName(self)) return r;
    pko::NcSessionRecord record;
    uint16_t isMember = 0;
    if (pkoxOpenSession(session, record)) return PKOX_E_NOT_ADMIN;
    std::string list = serverText("AdminList@%.15s@NetWare Servers", server);
    if (pko::PkoTestSNcMembershipX(record, self, list, 1, isMember) || !isMember) return PKOX_E_NOT_ADMIN;
    return 0;
}

// Hands out one record per call from a batch kept in the caller's state, and fetches the next
// batch when that one is used up. With replies of 3 records and then 2, the second with
// continuation 0, calls 1 to 3 use the first reply, calls 4 and 5 the second, and call 6 gets a
// blank record. The caller must keep the state unchanged between calls.
template <typename Record, size_t N, typename ReadOne>
uint16_t nextOfBatch(PkoxNcSession* session, const char* server, uint16_t* restart, PkoxBatchEnumState* state,
                     Record (&batch)[N], uint16_t procedure, Record* out, ReadOne readOne) {
    if (!session || !server || !restart || !state || !out) return PKOX_E_ARGUMENT_NULL;
    // The restart flag is cleared only after the port is found, so a start that failed is simply
    // tried again by the next call.
    if (*restart) {
        if (uint16_t r = PKOGETNWPORT(session, server, nullptr, state->port)) return r;
        *restart = 0;
        state->index = state->count = 0;
        state->continuation = 0;
        state->lastBatch = 0;
    }
    // A batch that is empty but not the last is passed over; a service that
    // never ends one is not followed for ever.
    for (int fetches = 0; state->index >= state->count || state->count > N; ++fetches) {
        // The end is reported as status 0 with a blank record, so callers must test the record and
        // not the status. One call makes at most 64 fetches, numbered 0 to 63.
        if (state->lastBatch || fetches == 64) {
            *out = Record{};
            return 0;
        }
        uint32_t continuation = 0;
        std::vector<Record> got;
        uint16_t status = rpcStub(state->port, procedure, 2, 75, 0, 20,
                                  [&](RpcOut& o) {
                                      rpcPutU32(o, 0);
                                      rpcPutU32(o, state->continuation);
                                  },
                                  [&](RpcIn& in) {
                                      // The count is limited to N, so the copy into the batch
                                      // below cannot run past its end. Continuation and records
                                      // are handed over together once the whole reply has decoded.
                                      uint32_t c = 0;
                                      uint16_t n = 0;
                                      rpcGetU32(in, c);
                                      rpcGetListCount(in, N, n);
                                      std::vector<Record> records(rpcMarshalError() ? 0 : n);
                                      for (Record& r : records) readOne(in, r);
                                      if (!rpcMarshalError()) {
                                          continuation = c;
                                          got = std::move(records);
                                      }
                                  });
        // The state has not been touched yet, so after a failure the next call asks for the same
        // batch again.
        if (status) return status;
        for (size_t i = 0; i < got.size(); ++i) batch[i] = got[i];
        state->count = static_cast<uint16_t>(got.size());
        state->index = 0;
        state->continuation = continuation;
        // Marks the end without dropping the records just fetched: the flag is looked at only when
        // the batch is used up.
        if (continuation == 0) state->lastBatch = 1;
    }
    *out = batch[state->index++];
    return 0;
}

}  // namespace

// Serves a filled cache without any remote call and does not compare it with the server's name, so
// a cache must belong to one server. A null cache means a lookup on each call.
extern "C" PkoxStatus PKOGETNWPORT(PkoxNcSession* session, const char* serverName, uint8_t* portCache,
                                   uint8_t* port) {
    if (!session || !serverName || !port) return PKOX_E_ARGUMENT_NULL;
    pko::ServiceAddress cache{};
    if (portCache) std::memcpy(cache.data(), portCache, PKOX_ADDRESS_SIZE);
    if (portCache && !pko::PkoAddressIsEmpty(&cache, nullptr)) {
        std::memcpy(port, portCache, PKOX_ADDRESS_SIZE);
        return 0;
    }
    pko::ServiceAddress found{};
    pko::NcSessionRecord record;
    uint16_t status = pkoxOpenSession(session, record);
    if (status == 0)
        status = pko::PkoFindNamedServiceX(record, serverText("KY@%.15s@NetWare Servers", serverName), found);
    // Runs after a failed lookup too, when found still has its initial value, so the status must
    // be checked before the port is used.
    std::memcpy(port, found.data(), PKOX_ADDRESS_SIZE);
    if (portCache) std::memcpy(portCache, found.data(), PKOX_ADDRESS_SIZE);
    return status;
}

extern "C" PkoxStatus PKOGETNWSVRPROGRAMS(PkoxNcSession* session, uint32_t /*reserved*/, const char* serverName,
                                          uint16_t* restart, PkoxBatchEnumState* state, PkoxNwProgram* out) {
    // Tested before nextOfBatch makes the same check, because the batch passed to it is a member
    // of state.
    if (!state) return PKOX_E_ARGUMENT_NULL;
    return nextOfBatch(session, serverName, restart, state, state->batch.programs, 4, out,
                       [](RpcIn& in, PkoxNwProgram& r) {
                           rpcGetString(r.name, in, sizeof r.name);
                           rpcGetString(r.text, in, sizeof r.text);
                           rpcGetU16(in, r.value);
                           rpcGetBytes(in, r.bytes, 2);
                           rpcGetString(r.text2, in, sizeof r.text2);
                       });
}

extern "C" PkoxStatus PKOGETNWSVRSVCS(PkoxNcSession* session, uint32_t /*reserved*/, const char* serverName,
                                      uint16_t* restart, PkoxBatchEnumState* state, PkoxNwService* out) {
    if (!state) return PKOX_E_ARGUMENT_NULL;
    uint16_t status = nextOfBatch(session, serverName, restart, state, state->batch.services, 6, out,
                                  [](RpcIn& in, PkoxNwService& r) {
                                      rpcGetString(r.name, in, sizeof r.name);
                                      rpcGetU16(in, r.value);
                                  });
    // Converts the caller's copy only; the batch keeps the name as the service sent it. The blank
    // end record is skipped. The session cannot be null here, as nextOfBatch would have returned
    // an error.
    if (status == 0 && out->name[0]) pkoxConvertName(4, session->mode, out->name);
    return status;
}

// The continuation is both input and output: the value given is sent, and the one received
// replaces it for the next call. On failure it and the volumes buffer are left alone, so the same
// call can be repeated. The buffer must hold PKOX_NW_VOLUMES_SIZE bytes.
extern "C" PkoxStatus PKOGETNWSVRVOLS(PkoxNcSession* session, uint8_t* portCache, uint16_t alternative,
                                      const char* serverName, uint32_t* continuation, uint8_t* volumes) {
    if (!session || !serverName || !continuation || !volumes) return PKOX_E_ARGUMENT_NULL;
    uint8_t port[PKOX_ADDRESS_SIZE];
    if (uint16_t r = findPort(session, serverName, portCache, port)) return r;
    uint32_t next = 0;
    uint8_t got[PKOX_NW_VOLUMES_SIZE];
    bool read = false;
    uint16_t status = rpcStub(port, alternative ? 13 : 7, 2, 75, 0, 20,
                              [&](RpcOut& out) {
                                  rpcPutU32(out, 0);
                                  rpcPutU32(out, *continuation);
                              },
                              [&](RpcIn& in) {
                                  rpcGetU32(in, next);
                                  rpcGetBytes(in, got, sizeof got);
                                  read = rpcMarshalError() == 0;
                              });
    if (status || !read) return status;
    *continuation = next;
    std::memcpy(volumes, got, sizeof got);
    return 0;
}

extern "C" PkoxStatus PKOGETNWUSERINFO(PkoxNcSession* session, uint8_t* portCache, const char* serverName,
                                       const char* userName, char* text, uint16_t textLength, uint32_t* first,
                                       uint32_t* second, uint32_t* third, uint16_t* secondCall, uint32_t* fourth,
                                       uint32_t* flagsBit, uint32_t* fifth) {
    if (!session || !serverName) return PKOX_E_ARGUMENT_NULL;
    char user[64];
    if (uint16_t r = checkUser(userName, user)) return r;
    uint8_t port[PKOX_ADDRESS_SIZE];
    if (uint16_t r = findPort(session, serverName, portCache, port)) return r;
    NwUserInfo record;
    // Two calls share one record: the second sends back what the first returned and is made only
    // if the first succeeded. Its failure does not fail the export; it shows as 0 in secondCall,
    // and the outputs then hold the first call's values.
    uint16_t status = userCall(port, user, record, 2229);
    uint16_t again = status == 0 && userCall(port, user, record, 2) == 0 ? 1 : 0;
    // Written from the record whether or not the calls succeeded.
    pkoxCopyOut(text, textLength, record.text);
    // Each output may be null. After a failed first call they receive the record's defaults, an
    // empty text and zeros, whereas the early returns above write nothing.
    if (first) *first = record.first;
    if (second) *second = record.second;
    if (third) *third = record.third;
    if (secondCall) *secondCall = again;
    if (fourth) *fourth = record.fourth;
    // Only the lowest bit is passed on: flags of 5 give 1, flags of 4 give 0.
    if (flagsBit) *flagsBit = record.flags & 1;
    if (fifth) *fifth = record.fifth;
    return status;
}

extern "C" PkoxStatus PKOSETNWUSERINFO(PkoxNcSession* session, uint8_t* portCache, const char* serverName,
                                       const char* userName, const char* text, uint32_t first, uint32_t second,
                                       uint16_t setFlag) {
    if (!session || !serverName) return PKOX_E_ARGUMENT_NULL;
    char user[64];
    if (uint16_t r = checkUser(userName, user)) return r;
    uint8_t port[PKOX_ADDRESS_SIZE];
    if (uint16_t r = findPort(session, serverName, portCache, port)) return r;
    // Has to stay ahead of userCall, since it is what keeps a caller outside the administrator
    // list from sending a change.
    if (uint16_t r = checkAdmin(session, serverName)) return r;
    NwUserInfo record;
    // The selector combines both choices: 10 | 0x40 = 74 with flag and text, 10 with the flag
    // alone, 64 with the text alone, 0 with neither. A null text thus differs from an empty one,
    // which still sets 0x40. A text above 127 characters is cut, not refused.
    uint32_t selector = setFlag ? 10 : 0;
    if (text) {
        selector |= 0x40;
        pkoxCopyOut(record.text, sizeof record.text, text);
    }
    record.first = first;
    record.second = second;
    return userCall(port, user, record, selector);
}

extern "C" PkoxStatus PKOGETNWUSERVOLUSAGE(PkoxNcSession* session, uint8_t* portCache, const char* serverName,
                                           const char* userName, const char* volumeName, uint32_t* limitSet,
                                           uint32_t* limit, uint32_t* inUse) {
    if (!session || !serverName || !volumeName) return PKOX_E_ARGUMENT_NULL;
    char user[64];
    if (uint16_t r = checkUser(userName, user)) return r;
    uint8_t port[PKOX_ADDRESS_SIZE];
    if (uint16_t r = findPort(session, serverName, portCache, port)) return r;
    NwUserInfo record;
    // The volume's name travels in the record itself and is cut to 15 characters by the field's
    // size.
    pkoxCopyOut(record.name, sizeof record.name, volumeName);
    uint16_t status = userCall(port, user, record, 768);
    // The service counts in blocks of four. "No limit" stays no limit: it
    // is not a limit of four times -1.
    bool none = record.limit == 0xFFFFFFFFu;
    uint32_t bytes = none ? 0xFFFFFFFFu : record.limit * 4u;
    if (limit) *limit = bytes;
    // A limit of 25 blocks gives 100 and limitSet 1; both 0 and no limit give limitSet 0, so limit
    // is needed to tell them apart. After a failed call the record still holds its defaults and
    // all three outputs are 0.
    if (limitSet) *limitSet = !none && bytes != 0 ? 1 : 0;
    if (inUse) *inUse = record.inUse * 4u;
    return status;
}

extern "C" PkoxStatus PKOSETNWUSERVOLUSAGE(PkoxNcSession* session, uint8_t* portCache, const char* serverName,
                                           const char* userName, const char* volumeName, uint16_t flagOne,
                                           uint16_t flagTwo, uint32_t limit) {
    if (!session || !serverName || !volumeName) return PKOX_E_ARGUMENT_NULL;
    char user[64];
    if (uint16_t r = checkUser(userName, user)) return r;
    uint8_t port[PKOX_ADDRESS_SIZE];
    if (uint16_t r = findPort(session, serverName, portCache, port)) return r;
    if (uint16_t r = checkAdmin(session, serverName)) return r;
    NwUserInfo record;
    pkoxCopyOut(record.name, sizeof record.name, volumeName);
    if (flagOne || flagTwo) {
        // Rounds up to whole blocks: 8 gives 11 / 4 = 2, and 10 gives 13 / 4 = 3, which
        // PKOGETNWUSERVOLUSAGE reads back as 12. The sum is made in 64 bits so that adding 3 to
        // the largest 32-bit value cannot overflow.
        int64_t blocks = (static_cast<int64_t>(static_cast<int32_t>(limit)) + 3) / 4;
        record.limit = static_cast<uint32_t>(static_cast<int32_t>(blocks));
    } else {
        // No limit is asked for by leaving both flags 0, not through the limit argument:
        // 0xFFFFFFFF with a flag set is read as -1 and becomes (-1 + 3) / 4 = 0 blocks.
        record.limit = 0xFFFFFFFFu;
    }
    return userCall(port, user, record, 1024);
}

uint16_t kyMapNcNameToNwName(const uint8_t* port, const char* ncName, char* nwName) {
    if (!port || !nwName) return PKOX_E_ARGUMENT_NULL;
    char name[64];
    // A null name is reported with the same status as the other null arguments; a name above 63
    // characters keeps pkoxCopyName's status.
    if (uint16_t r = pkoxCopyName(ncName, 63, name)) return r == PKOX_E_NAME_NULL ? uint16_t{PKOX_E_ARGUMENT_NULL} : r;
    char got[64];
    bool read = false;
    uint16_t status = rpcStub(port, 10, 2, 75, 0, 84,
                              [&](RpcOut& out) {
                                  rpcPutU32(out, 0);
                                  rpcPutString(name, out, 64);
                                  rpcPutU16(out, 1);
                              },
                              [&](RpcIn& in) {
                                  rpcGetString(got, in, sizeof got);
                                  read = rpcMarshalError() == 0;
                              });
    // Copies the text and its terminator, not the full 64 bytes, so whatever lies behind them in
    // nwName stays. On failure nwName is not written.
    if (status == 0 && read) std::memcpy(nwName, got, std::strlen(got) + 1);
    return status;
}
