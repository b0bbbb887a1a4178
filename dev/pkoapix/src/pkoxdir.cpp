// Directory objects: changes and queries of Nomenclave objects through the
// caller's naming session (update, rename, move a group, local names, the
// groups of a server), and the three calls that address a service directly
// (a profile entry, a server's log, the directory-assistance rebuild).
//
// Every name is checked against its limit before anything is sent, copied
// into the library's own buffer and converted there by the session's entry
// of the name-conversion table; the caller's text is never changed.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pkoxint.h"

namespace {

// The call a session stub makes; rpcSessionCall hands the stub only the
// session, its key and twelve words, so the rest waits here.
struct SessionCall {
    // Set by position in braces in the order procedure, bufferSize, timeout, hint, while rpcStub
    // takes the buffer size last; a swapped pair of numbers would still compile.
    uint16_t procedure;
    size_t bufferSize;
    int16_t timeout;
    uint16_t hint;
    std::function<void(RpcOut&)> write;
    // May be empty: a call given nullptr here has its reply left unread, since sessionStub tests
    // it before use.
    std::function<void(RpcIn&)> read;
};
// Points into the stack frame of the running sessionCall, so it has a meaning only between the
// assignment there and the restore after rpcSessionCall.
const SessionCall* gCall = nullptr;

// Runs inside rpcSessionCall, which supplies the session and key; what to send and read comes from
// gCall. The twelve words go unused, so a call's arguments must travel in its write closure.
uint16_t sessionStub(PkoxNcSession* session, const uint8_t* key, const uint16_t* /*words*/) {
    const SessionCall& c = *gCall;
    return rpcStub(session->address, c.procedure, 1, c.timeout, c.hint, c.bufferSize,
                   [&](RpcOut& out) {
                       // The key's four bytes lead the request, ahead of the call's own fields, so
                       // the write closures must neither write it nor forget to count it in
                       // bufferSize.
                       rpcPutBytes(key, out, 4);
                       c.write(out);
                   },
                   [&](RpcIn& in) { if (c.read) c.read(in); });
}

// Publishes the call for sessionStub, runs it and puts the former pointer back, so a call started
// inside another one leaves the outer call's data in place. The closures hold references to the
// caller's locals, which works because the call is over before this returns.
uint16_t sessionCall(PkoxNcSession* session, const SessionCall& call) {
    const SessionCall* saved = gCall;
    gCall = &call;
    uint16_t status = rpcSessionCall(0, session, sessionStub, {});
    gCall = saved;
    return status;
}

// A null session counts as mode 0 here, so names can be checked and converted first; the null
// pointer itself is passed on to rpcSessionCall.
uint16_t mode(const PkoxNcSession* session) { return session ? session->mode : 0; }

// Names of 64-byte fields: 63 characters at most.
struct Name64 {
    char text[64];
};

// The limit applies to the caller's text before conversion, which then works in place on the copy.
// The copy needs limit + 1 bytes. A non-zero result means the copy was not written and must not be
// sent. Group 1 goes with group and server names, 2 with object names and 3 with local names.
uint16_t checked(const char* name, size_t limit, int group, const PkoxNcSession* session, char* copy) {
    if (uint16_t r = pkoxCopyName(name, limit, copy)) return r;
    pkoxConvertName(group, mode(session), copy);
    return 0;
}

// Writes the type word and then the fields that type calls for; their order is the message layout.
// False means a count or block was unacceptable, and by then part of the update is already in the
// buffer, so the caller has to raise a marshal error.
bool putUpdate(const PkoxObjectUpdate& u, RpcOut& out) {
    rpcPutU16(out, u.type);
    switch (u.type) {
    case 1: {
        const PkoxUpdateType1& m = u.u.t1;
        rpcPutU16(out, m.word1);
        rpcPutString(m.name, out, 64);
        rpcPutU16(out, m.word2);
        for (const auto& b : m.blocks) rpcPutBytes(b, out, 16);
        rpcPutBytes(m.bytes1, out, 2);
        rpcPutBytes(m.bytes2, out, 2);
        rpcPutU32(out, m.value1);
        rpcPutU16(out, m.word3);
        rpcPutBytes(m.six1, out, 6);
        rpcPutBytes(m.bytes3, out, 2);
        rpcPutU16(out, m.word4);
        rpcPutU32(out, m.value2);
        rpcPutU16(out, m.word5);
        rpcPutBytes(m.six2, out, 6);
        break;
    }
    case 2: {
        const PkoxUpdateType2& m = u.u.t2;
        rpcPutU16(out, m.word1);
        rpcPutString(m.name, out, 64);
        rpcPutU16(out, m.word2);
        rpcPutBytes(m.block, out, 16);
        rpcPutString(m.text, out, 16);
        break;
    }
    case 3:
    case 4:
        // Types 3 and 4 share one union member and differ on the wire only in the type word.
        rpcPutU16(out, u.u.name.word);
        rpcPutString(u.u.name.name, out, 64);
        break;
    case 5:
    case 6: {
        const PkoxUpdateNames& m = u.u.names;
        // The count comes from the caller, so it is tested before it is written and before the
        // loop indexes names with it; a count equal to the maximum passes.
        if (m.count > PKOX_UPDATE_NAMES_MAX) return false;
        rpcPutListCount(m.count, out);
        for (uint16_t i = 0; i < m.count; ++i) rpcPutString(m.names[i], out, 64);
        break;
    }
    case 8:
        // An empty block may have a null pointer. A length without data is refused, and reaches
        // the caller as PKOX_E_TOO_LONG like the other refusals.
        if (u.u.block.length && !u.u.block.data) return false;
        rpcPutBlock(u.u.block.data, u.u.block.length, out);
        break;
    case 9: {
        const PkoxUpdateShortNames& m = u.u.shortNames;
        if (m.count > PKOX_UPDATE_SHORT_NAMES_MAX) return false;
        // Here the name goes before the list; in type 10 it follows the list and the block.
        rpcPutString(m.name, out, 64);
        rpcPutListCount(m.count, out);
        for (uint16_t i = 0; i < m.count; ++i) rpcPutString(m.names[i], out, 16);
        break;
    }
    case 10: {
        const PkoxUpdateType10& m = u.u.t10;
        // Three names pass and four are refused. Only the names counted are sent, whereas the
        // values further down are all written whatever the count.
        if (m.count > 3) return false;
        rpcPutListCount(m.count, out);
        for (uint16_t i = 0; i < m.count; ++i) rpcPutString(m.names[i], out, 16);
        rpcPutBytes(m.block, out, 16);
        rpcPutString(m.name, out, 64);
        rpcPutString(m.text, out, 128);
        for (uint32_t v : m.values) rpcPutU32(out, v);
        break;
    }
    default:
        break;    // 7 and unknown types: the type word only
    }
    return true;
}

}  // namespace

// Looks at no more than limit + 1 characters, enough to tell a full name from one too long. With
// limit 63, a name of 63 characters gives n = 63 and its zero lands in copy[63]; one of 64 gives n
// = 64 and is refused. An empty name is accepted, and on failure the copy stays untouched.
uint16_t pkoxCopyName(const char* name, size_t limit, char* copy) {
    if (!name) return PKOX_E_NAME_NULL;
    size_t n = strnlen(name, limit + 1);
    if (n > limit) return PKOX_E_TOO_LONG;
    std::memcpy(copy, name, n);
    copy[n] = 0;
    return 0;
}

// Unlike pkoxCopyName this cuts instead of refusing: with size 32, a text of 40 characters leaves
// 31 and the zero. A null text gives an empty string, and a null buffer or size 0 writes nothing,
// so callers may pass on optional output pointers.
void pkoxCopyOut(char* buffer, size_t size, const char* text) {
    if (!buffer || size == 0) return;
    size_t n = text ? strnlen(text, size - 1) : 0;
    if (n) std::memcpy(buffer, text, n);
    buffer[n] = 0;
}

// Fills the record from the caller's session and starts the session only if it is not yet started.
// The record is filled in both cases, so the caller can go on with it after a zero result.
uint16_t pkoxOpenSession(PkoxNcSession* session, pko::NcSessionRecord& record) {
    if (!session) return PKOX_E_SESSION_NULL;
    pkoxToClientSession(*session, record);
    if (session->started) return 0;
    uint16_t s = pko::PkoStartNcSessionX(0, 0, session->mode, session->startValue, record);
    // Copied back before the status is looked at, so the caller's session also reflects a start
    // that failed.
    pkoxFromClientSession(record, *session);
    return s;
}

// The fields are copied even when the lookup fails; callers must test the result before sending
// the identity.
uint16_t pkoxIdentity(ClientIdentity& out) {
    pko::ClientIdentity id;
    uint16_t r = pko::PkoGetClientIdentity(id);
    std::memcpy(out.station, id.station.data(), sizeof out.station);
    out.user = id.user;
    out.connection = id.connection;
    return r;
}

extern "C" PkoxStatus PKOUPDATESNCOBJ(PkoxNcSession* session, uint16_t firstWord, uint16_t secondWord,
                                      const char* objectName, const PkoxObjectUpdate* update) {
    Name64 name;
    if (uint16_t r = checked(objectName, 63, 2, session, name.text)) return r;
    // A missing update gets the same status as a missing name, but only after the name itself has
    // passed.
    if (!update) return PKOX_E_NAME_NULL;
    // The update must fit what the buffer leaves after key, words and name.
    SessionCall call{1, 1114, 75, 0, [&](RpcOut& out) {
                         rpcPutU16(out, firstWord);
                         rpcPutU16(out, secondWord);
                         rpcPutString(name.text, out, 64);
                         // The update is examined only while the request is being written, so a
                         // bad count shows up inside the session call, not before it as a bad name
                         // does.
                         if (!putUpdate(*update, out)) rpcSetMarshalError(PKOX_E_TOO_LONG);
                     }, nullptr};
    return sessionCall(session, call);
}

// Both names are checked before the call, so a bad new name sends nothing. The old name goes first
// on the wire.
extern "C" PkoxStatus PKORENAMESNCOBJ(PkoxNcSession* session, uint16_t word, const char* oldName,
                                      const char* newName) {
    Name64 from, to;
    if (uint16_t r = checked(oldName, 63, 2, session, from.text)) return r;
    if (uint16_t r = checked(newName, 63, 2, session, to.text)) return r;
    SessionCall call{29, 150, 75, 0, [&](RpcOut& out) {
                         rpcPutU16(out, word);
                         rpcPutString(from.text, out, 64);
                         rpcPutString(to.text, out, 64);
                     }, nullptr};
    return sessionCall(session, call);
}

extern "C" PkoxStatus PKOMOVESNCGROUP(PkoxNcSession* session, const char* groupName, const char* targetName,
                                      uint32_t value) {
    Name64 group;
    char target[32];
    if (uint16_t r = checked(groupName, 63, 1, session, group.text)) return r;
    // The target has a 32-byte field, so 31 characters is its limit, against 63 for the group that
    // moves.
    if (uint16_t r = checked(targetName, 31, 1, session, target)) return r;
    // Moving a group takes the service a while: its own time-out.
    SessionCall call{48, 120, 1200, 0, [&](RpcOut& out) {
                         rpcPutString(group.text, out, 64);
                         rpcPutString(target, out, 32);
                         rpcPutU32(out, value);
                     }, nullptr};
    return sessionCall(session, call);
}

// localName and serverName are both input and output: their texts go out with the request and are
// overwritten by the reply. Each must be a terminated string in a buffer of PKOX_LOCAL_NAME_SIZE
// bytes.
extern "C" PkoxStatus PKOGETSNCLOCALNAME(PkoxNcSession* session, uint16_t firstWord, const char* ncName,
                                         char* localName, char* serverName, uint16_t lastWord) {
    Name64 nc;
    char local[PKOX_LOCAL_NAME_SIZE], server[PKOX_LOCAL_NAME_SIZE];
    if (uint16_t r = checked(ncName, 63, 2, session, nc.text)) return r;
    if (uint16_t r = checked(localName, PKOX_LOCAL_NAME_SIZE - 1, 3, session, local)) return r;
    if (uint16_t r = checked(serverName, PKOX_LOCAL_NAME_SIZE - 1, 1, session, server)) return r;
    Name64 gotLocal, gotServer;
    bool read = false;
    SessionCall call{51, 218, 75, 0,
                     [&](RpcOut& out) {
                         rpcPutU16(out, firstWord);
                         rpcPutString(nc.text, out, 64);
                         rpcPutString(local, out, 64);
                         rpcPutString(server, out, 64);
                         rpcPutU16(out, lastWord);
                     },
                     [&](RpcIn& in) {
                         rpcGetString(gotLocal.text, in, 64);
                         rpcGetString(gotServer.text, in, 64);
                         // Set only once both names were decoded without error, so the caller's
                         // buffers are replaced together or not at all.
                         read = rpcMarshalError() == 0;
                     }};
    uint16_t status = sessionCall(session, call);
    if (status == 0 && read) {
        // The reply fields hold 64 bytes; a name longer than the caller's buffer allows is cut
        // here.
        pkoxCopyOut(localName, PKOX_LOCAL_NAME_SIZE, gotLocal.text);
        pkoxCopyOut(serverName, PKOX_LOCAL_NAME_SIZE, gotServer.text);
    }
    return status;
}

// Hands out one name per call. A non-zero restart fetches the whole list into the state and clears
// restart; later calls read only the state and ignore session and server name. With two groups,
// the first two calls return 0 and the third returns PKOX_E_LIST_END with an empty buffer.
extern "C" PkoxStatus PKOLISTSNCSVRGROUPS(PkoxNcSession* session, const char* serverName, uint16_t* restart,
                                          PkoxNameListState* state, char* buffer, uint16_t length) {
    if (!restart || !state) return PKOX_E_NAME_NULL;
    if (*restart) {
        Name64 server;
        if (uint16_t r = checked(serverName, 63, 1, session, server.text)) return r;
        // Read whole before the state is touched: a list larger than the
        // state can hold is refused.
        std::vector<Name64> names;
        SessionCall call{52, 148, 75, 1650,
                         [&](RpcOut& out) {
                             rpcPutString(server.text, out, 64);
                             rpcPutString("", out, 64);
                         },
                         [&](RpcIn& in) {
                             Name64 unused;
                             uint16_t count = 0;
                             // The leading name is read only to move on to the count behind it.
                             rpcGetString(unused.text, in, 64);
                             rpcGetListCount(in, PKOX_GROUP_NAMES_MAX, count);
                             // After a marshal error the count cannot be relied on, so the vector
                             // is not sized from it.
                             if (rpcMarshalError()) return;
                             names.resize(count);
                             for (Name64& n : names) rpcGetString(n.text, in, 64);
                         }};
        // On failure both restart and state stay as they were, so the same call can simply be
        // repeated.
        if (uint16_t status = sessionCall(session, call)) return status;
        state->next = 0;
        state->count = static_cast<uint16_t>(names.size());
        // The state keeps 32 bytes a name, so names of more than 31 characters are cut.
        for (size_t i = 0; i < names.size(); ++i) pkoxCopyOut(state->names[i], 32, names[i].text);
        *restart = 0;
    }
    // The state lies in the caller's memory between calls, so its count is tested again before it
    // bounds an index into names. At the end next stays put, and further calls keep returning
    // PKOX_E_LIST_END.
    if (state->next < state->count && state->count <= PKOX_GROUP_NAMES_MAX) {
        pkoxCopyOut(buffer, length, state->names[state->next]);
        ++state->next;
        return 0;
    }
    pkoxCopyOut(buffer, length, "");
    return PKOX_E_LIST_END;
}

// Sends a list of one query and returns the first entry of the reply. The address is input and
// output: if it is empty, the service is looked up and its address stored there, so the next call
// can skip the search. A null address means a search on each call.
extern "C" PkoxStatus PKOGETPROFILEENTRY(uint8_t* address, const char* userName, const char* entryKey,
                                         uint16_t firstWord, uint16_t secondWord, uint16_t thirdWord,
                                         char* valueText, char* nameText) {
    if (!userName || !entryKey) return PKOX_E_NAME_NULL;
    pko::ServiceAddress service{};
    if (address) std::memcpy(service.data(), address, PKOX_ADDRESS_SIZE);
    if (!address || pko::PkoAddressIsEmpty(&service, nullptr)) {
        if (uint16_t r = pko::PkoFindSvcAddress(19, service, 1, 4, 50000, 69999)) return r;
        if (address) std::memcpy(address, service.data(), PKOX_ADDRESS_SIZE);
    }
    char key[16];
    Name64 user;
    // Key and user name are cut to 15 and 63 characters here, not refused.
    pkoxCopyOut(key, sizeof key, entryKey);
    pkoxCopyOut(user.text, sizeof user.text, userName);
    // Profile entries always take the same conversion, whatever the mode.
    pko::PkoConvertText196(user.text);

    bool any = false;
    uint16_t entryStatus = 0;
    std::string value;
    char name[PKOX_PROFILE_NAME_SIZE] = "";
    uint16_t status = rpcStub(
        service.data(), 38, 1, 600, 1280, 190,
        [&](RpcOut& out) {
            rpcPutString(user.text, out, 64);
            rpcPutListCount(1, out);
            rpcPutU16(out, 22);
            rpcPutString(key, out, 16);
            rpcPutU32(out, 0);
            // The wire order is second, third, first, not that of the parameters.
            rpcPutU16(out, secondWord);
            rpcPutU16(out, thirdWord);
            rpcPutU16(out, firstWord);
        },
        [&](RpcIn& in) {
            uint16_t count = 0;
            rpcGetListCount(in, 5, count);
            for (uint16_t i = 0; i < count && !rpcMarshalError(); ++i) {
                uint16_t s = 0;
                RpcBuffer block;
                char n[PKOX_PROFILE_NAME_SIZE];
                rpcGetU16(in, s);
                rpcGetBlock(in, block);
                rpcGetString(n, in, sizeof n);
                // Later entries are still read in full to keep the position in the reply right,
                // but only the first is kept.
                if (i > 0 || rpcMarshalError()) continue;
                any = true;
                entryStatus = s;
                if (block.length) value.assign(reinterpret_cast<const char*>(block.data()), block.length);
                std::memcpy(name, n, sizeof n);
            }
        });
    if (status) return status;
    // The value text has room for PKOX_PROFILE_VALUE_SIZE - 1 characters; a
    // longer value is refused rather than written past the caller's buffer.
    size_t textLength = strnlen(value.c_str(), value.size());
    if (textLength >= PKOX_PROFILE_VALUE_SIZE) return PKOX_E_MALFORMED_REPLY;
    // A reply without entries is a success with both texts empty.
    if (!any) {
        pkoxCopyOut(valueText, PKOX_PROFILE_VALUE_SIZE, "");
        pkoxCopyOut(nameText, PKOX_PROFILE_NAME_SIZE, "");
        return 0;
    }
    pkoxCopyOut(valueText, PKOX_PROFILE_VALUE_SIZE, value.c_str());
    pkoxCopyOut(nameText, PKOX_PROFILE_NAME_SIZE, name);
    // The entry's own status is returned after the texts are filled in, so a non-zero result can
    // come with a value.
    return entryStatus;
}

// The data block is input and output: its contents are sent and then replaced by the service's
// block. It changes only after the whole reply was decoded.
extern "C" PkoxStatus PKOGENERATELOG(const uint8_t* address, uint16_t value, PkoxLogData* data) {
    if (!address || !data) return PKOX_E_NAME_NULL;
    if (data->length > PKOX_LOG_DATA_MAX) return PKOX_E_TOO_LONG;
    ClientIdentity id{};
    if (uint16_t r = pkoxIdentity(id)) return r;
    RpcBuffer got;
    bool read = false;
    uint16_t status = rpcStub(
        address, 44, 1, 900, 0, 1330,
        [&](RpcOut& out) {
            rpcPutClientId(id, out);
            rpcPutU16(out, value);
            rpcPutBlock(data->data, data->length, out);
        },
        [&](RpcIn& in) {
            uint16_t unused = 0;
            rpcGetU16(in, unused);
            rpcGetBlock(in, got);
            // The reply's length is the service's choice, so it is held to the same maximum as the
            // request before anything is copied into the caller's block.
            if (!rpcMarshalError() && got.length > PKOX_LOG_DATA_MAX) rpcSetMarshalError(PKOX_E_MALFORMED_REPLY);
            read = rpcMarshalError() == 0;
        });
    if (status || !read) return status;
    data->length = static_cast<uint16_t>(got.length);
    if (got.length) std::memcpy(data->data, got.data(), got.length);
    return 0;
}

// Works on a copy of the address, so the caller's bytes stay as given, and sends identity and
// value without reading a reply.
extern "C" PkoxStatus PKOREBUILDNCDA(const uint8_t* address, uint16_t value) {
    if (!address) return PKOX_E_NAME_NULL;
    pko::ServiceAddress given{}, rebuild{};
    std::memcpy(given.data(), address, PKOX_ADDRESS_SIZE);
    pko::PkoCopyAddress(given, rebuild);
    // The rebuild service: same second part, the others fixed.
    const uint8_t kind = 3;
    const uint16_t socket = 1, service = 23, last = 0;
    const uint32_t zero = 0;
    pko::PkoSetAddressParts(&kind, nullptr, &socket, &service, &zero, &zero, &last, rebuild);
    ClientIdentity id{};
    if (uint16_t r = pkoxIdentity(id)) return r;
    return rpcStub(rebuild.data(), 2, 1, 75, 0, 28,
                   [&](RpcOut& out) {
                       rpcPutClientId(id, out);
                       rpcPutU16(out, value);
                   },
                   rpcNoReply);
}
