// Server information: a server's physical location, its slots and its
// configuration (each two lists handed out one record per call), and the
// removal of a service from its server and from the directory.
//
// The enumerations keep their lists in library memory that the caller's
// state points at. Only lists this library handed out are ever freed: a
// state the caller never cleared (or one from an earlier enumeration that
// stopped early) may hold anything, so a pointer is trusted only when the
// library knows it.
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkoxint.h"

namespace {

// A record of the list procedure 27 returns. The array sizes are the limits its texts are cut to
// when read.
struct SlotFirst {
    uint16_t a = 0;
    char name[32] = "";
    uint16_t b = 0;
    char text[64] = "";
    uint16_t c = 0;
};
// A record of the list procedure 28 returns, fetched when the first list has run out.
struct SlotSecond {
    uint16_t a = 0, b = 0;
    char name[32] = "";
    uint16_t c = 0;
    char text[32] = "";
};
// A record of the first of two lists that come in the single reply of procedure 9; ConfigSecond
// belongs to the list after it.
struct ConfigFirst {
    char name[14] = "";
    uint32_t x = 0, y = 0;
};
struct ConfigSecond {
    char name[14] = "";
    uint16_t x = 0, y = 0;
};
// The common base lets freeList delete a list without knowing its record type, and gives known() a
// virtual type for its dynamic_cast.
struct ListBase {
    virtual ~ListBase() = default;
};
template <typename T>
struct List : ListBase {
    std::vector<T> records;    // at most the list's maximum
};
using SlotFirstList = List<SlotFirst>;
using SlotSecondList = List<SlotSecond>;
using ConfigFirstList = List<ConfigFirst>;
using ConfigSecondList = List<ConfigSecond>;

// Holds ListBase addresses. The state must store exactly the same pointer value, which is why
// lists are cast to ListBase* before they are assigned to it.
std::set<const void*> gLive;   // lists handed out and not yet freed

template <typename T>
T* newList() {
    if (pkoxAllocationFails()) return nullptr;
    T* list = new T;
    gLive.insert(static_cast<void*>(static_cast<ListBase*>(list)));
    return list;
}

// A list of type T the library handed out, else null.
template <typename T>
T* known(void* p) {
    // The lookup comes before the cast, so an unknown pointer is compared but not dereferenced. A
    // live list of another record type gives null through the dynamic_cast, for example a
    // configuration list in a state used for slots.
    if (!p || !gLive.count(p)) return nullptr;
    return dynamic_cast<T*>(static_cast<ListBase*>(p));
}

// Frees whatever list of the library the pointer holds.
void freeList(void*& p) {
    // An unknown pointer is left unfreed and just set to null, so leftover contents of the
    // caller's state do no harm here. Removing the address first keeps the set free of deleted
    // lists.
    if (p && gLive.count(p)) {
        gLive.erase(p);
        delete static_cast<ListBase*>(p);
    }
    p = nullptr;
}

// The reads must follow the wire order, which differs between the two slot lists: here the name
// comes after one word, in readSlotSecond after two.
void readSlotFirst(RpcIn& in, SlotFirst& r) {
    rpcGetU16(in, r.a);
    rpcGetString(r.name, in, 32);
    rpcGetU16(in, r.b);
    rpcGetString(r.text, in, 64);
    rpcGetU16(in, r.c);
}

void readSlotSecond(RpcIn& in, SlotSecond& r) {
    rpcGetU16(in, r.a);
    rpcGetU16(in, r.b);
    rpcGetString(r.name, in, 32);
    rpcGetU16(in, r.c);
    rpcGetString(r.text, in, 32);
}

// Reads a list of at most `max` records into `out`, which keeps what it had
// unless the whole list decoded.
template <typename T, typename ReadOne>
void readList(RpcIn& in, uint16_t max, std::vector<T>& out, ReadOne readOne) {
    uint16_t count = 0;
    rpcGetListCount(in, max, count);
    // A count above `max` has set the error word, so nothing is allocated for it.
    if (rpcMarshalError()) return;
    std::vector<T> got(count);
    // Once one read fails the sticky error turns the remaining ones into no-ops, and the partly
    // filled vector is dropped.
    for (T& r : got) readOne(in, r);
    if (!rpcMarshalError()) out = std::move(got);
}

// Calls a procedure that takes no arguments, so 12 bytes, the header alone, are enough for the
// request.
template <typename T, typename ReadOne>
uint16_t fetchList(const uint8_t* address, uint16_t procedure, uint16_t max, std::vector<T>& out, ReadOne readOne) {
    return rpcStub(address, procedure, 1, 900, 0, 12, [](RpcOut&) {},
                   [&](RpcIn& in) { readList(in, max, out, readOne); });
}

void clearSlot(PkoxSlotInfo* out) {
    if (!out) return;
    out->w1 = out->w2 = out->w3 = out->w4 = 0;
    out->name[0] = 0;
    out->text[0] = 0;
}

void copyText(char* dest, size_t size, const char* text) { pkoxCopyOut(dest, size, text); }

}  // namespace

// `address` is both input and output. When it is empty the default address is looked up and
// written back, so the caller can reuse it; when it is null the default is used for this call
// alone.
extern "C" PkoxStatus PKOGETPHYSICALLOCATION(uint8_t* address, const uint8_t* identifier,
                                             PkoxPhysicalLocation* out) {
    if (!identifier || !out) return PKOX_E_NAME_NULL;
    pko::ServiceAddress service{};
    if (address) std::memcpy(service.data(), address, PKOX_ADDRESS_SIZE);
    if (!address || pko::PkoAddressIsEmpty(&service, nullptr)) {
        if (uint16_t r = pko::PkoDefaultSvcAddress(19, service)) return r;
        if (address) std::memcpy(address, service.data(), PKOX_ADDRESS_SIZE);
    }
    // Decoded into a local so that `*out` stays unchanged when the call fails.
    PkoxPhysicalLocation got{};
    // 28 bytes is the 12-byte header plus the 16-byte identifier.
    uint16_t status = rpcStub(service.data(), 21, 1, 75, 0, 28,
                              [&](RpcOut& o) { rpcPutBytes(identifier, o, 16); },
                              [&](RpcIn& in) {
                                  rpcGetString(got.name, in, sizeof got.name);
                                  rpcGetString(got.text, in, sizeof got.text);
                                  rpcGetBytes(in, got.bytes, 2);
                                  rpcGetBytes(in, got.block, 16);
                              });
    if (status == 0) *out = got;
    return status;
}

// Hands out one record per call. Cursor 0 starts over; a returned cursor of 0 means the end or an
// error, told apart by the status. Phase 0 reads the first list, 1 the second, 2 is finished. With
// two records in the first list and one in the second, successive calls return cursors 1, 2, 1, 0.
extern "C" PkoxStatus PKOGETSLOTINFO(const uint8_t* address, uint16_t* cursor, PkoxEnumState* state,
                                     PkoxSlotInfo* out) {
    if (!address || !cursor || !state || !out) return PKOX_E_NAME_NULL;
    uint16_t status = 0;
    uint16_t at = *cursor;
    // Ends the enumeration in this call: its status goes back with the
    // cleared output.
    auto finish = [&](uint16_t s) {
        status = s;
        state->phase = 2;
    };
    if (at == 0) {
        // Frees a list left by an enumeration that stopped early, before a new one takes its place
        // in the state.
        freeList(state->first);
        state->phase = 0;
        SlotFirstList* list = newList<SlotFirstList>();
        if (!list) {
            finish(PKOX_E_NO_MEMORY);
        } else {
            state->first = static_cast<ListBase*>(list);
            if (uint16_t s = fetchList(address, 27, 20, list->records, readSlotFirst)) {
                freeList(state->first);
                finish(s);
            }
        }
    }
    if (state->phase == 0) {
        SlotFirstList* list = known<SlotFirstList>(state->first);
        // A null or unknown list is treated like one that has run out, so the enumeration moves on
        // to the second list.
        if (list && at < list->records.size()) {
            const SlotFirst& r = list->records[at++];
            out->w1 = r.a;
            out->w2 = 0;
            out->w3 = r.b;
            out->w4 = r.c;
            copyText(out->name, sizeof out->name, r.name);
            copyText(out->text, sizeof out->text, r.text);
        } else {
            // Both lists share `state->first`, so the first must be freed before the second is
            // stored there.
            freeList(state->first);
            SlotSecondList* second = newList<SlotSecondList>();
            if (!second) {
                finish(PKOX_E_NO_MEMORY);
            } else {
                state->first = static_cast<ListBase*>(second);
                if (uint16_t s = fetchList(address, 28, 42, second->records, readSlotSecond)) {
                    freeList(state->first);
                    finish(s);
                } else {
                    state->phase = 1;
                    // The cursor restarts for the second list, and control falls into the next
                    // block, so this same call returns its first record. Without that the caller
                    // would see cursor 0 and take it for the end.
                    at = 0;
                }
            }
        }
    }
    if (state->phase == 1) {
        SlotSecondList* list = known<SlotSecondList>(state->first);
        if (list && at < list->records.size()) {
            const SlotSecond& r = list->records[at++];
            out->w1 = r.a;
            out->w2 = r.b;
            out->w3 = r.c;
            // The second list has no value for `w4`, just as the first has none for `w2`; zero
            // keeps an earlier record's value from showing.
            out->w4 = 0;
            copyText(out->name, sizeof out->name, r.name);
            copyText(out->text, sizeof out->text, r.text);
        } else {
            state->phase = 2;
        }
    }
    // Reached at the normal end and after each error in this call: the list is freed, the output
    // cleared and the cursor set to 0, so a further call starts a new enumeration.
    if (state->phase >= 2) {
        freeList(state->first);
        clearSlot(out);
        at = 0;
    }
    *cursor = at;
    return status;
}

// Works like PKOGETSLOTINFO, but both lists come in one reply and are held side by side in `first`
// and `second`, so moving on to the second needs no further request.
extern "C" PkoxStatus PKOGETSVRCONFIG(const uint8_t* address, uint16_t* cursor, PkoxEnumState* state,
                                      PkoxSvrConfig* out) {
    if (!address || !cursor || !state || !out) return PKOX_E_NAME_NULL;
    uint16_t status = 0;
    uint16_t at = *cursor;
    if (at == 0) {
        freeList(state->first);
        freeList(state->second);
        state->phase = 0;
        ConfigFirstList* first = newList<ConfigFirstList>();
        // The second list is not attempted when the first failed. Whichever was made is stored in
        // the state, so the final block frees it.
        ConfigSecondList* second = first ? newList<ConfigSecondList>() : nullptr;
        state->first = first ? static_cast<ListBase*>(first) : nullptr;
        state->second = second ? static_cast<ListBase*>(second) : nullptr;
        if (!first || !second) {
            status = PKOX_E_NO_MEMORY;
            state->phase = 2;
        } else {
            // Decoded into locals in wire order; the lists receive their records after the whole
            // reply has been accepted.
            std::vector<ConfigFirst> a;
            std::vector<ConfigSecond> b;
            uint16_t s = rpcStub(address, 9, 1, 900, 0, 12, [](RpcOut&) {}, [&](RpcIn& in) {
                readList(in, 12, a, [](RpcIn& i, ConfigFirst& r) {
                    rpcGetString(r.name, i, sizeof r.name);
                    rpcGetU32(i, r.x);
                    rpcGetU32(i, r.y);
                });
                readList(in, 20, b, [](RpcIn& i, ConfigSecond& r) {
                    rpcGetString(r.name, i, sizeof r.name);
                    rpcGetU16(i, r.x);
                    rpcGetU16(i, r.y);
                });
            });
            if (s) {
                status = s;
                state->phase = 2;
            } else {
                first->records = std::move(a);
                second->records = std::move(b);
            }
        }
    }
    if (state->phase == 0) {
        ConfigFirstList* list = known<ConfigFirstList>(state->first);
        if (list && at < list->records.size()) {
            const ConfigFirst& r = list->records[at++];
            out->kind = 1;
            copyText(out->name, sizeof out->name, r.name);
            out->first = r.x;
            out->second = r.y;
        } else {
            // Falls through to the second list in the same call, so an empty or finished first
            // list costs the caller no blank record.
            state->phase = 1;
            at = 0;
        }
    }
    if (state->phase == 1) {
        ConfigSecondList* list = known<ConfigSecondList>(state->second);
        if (list && at < list->records.size()) {
            const ConfigSecond& r = list->records[at++];
            out->kind = 2;
            copyText(out->name, sizeof out->name, r.name);
            // Two 16-bit values packed into one, `y` in the high half: x = 3 and y = 1 give
            // 0x00010003.
            out->first = static_cast<uint32_t>(r.x) | static_cast<uint32_t>(r.y) << 16;
        } else {
            state->phase = 2;
        }
    }
    if (state->phase >= 2) {
        freeList(state->first);
        freeList(state->second);
        out->kind = 0;
        out->name[0] = 0;
        out->first = 0;
        out->second = 0;
        at = 0;
    }
    *cursor = at;
    return status;
}

namespace {

// Carries the service name to deleteEntryStub, since a session stub is given just the session, its
// key and twelve words. It must be filled before rpcSessionCall and stay unchanged until that
// returns, because the stub may run twice.
char gDeleteName[64];

uint16_t deleteEntryStub(PkoxNcSession* session, const uint8_t* key, const uint16_t*) {
    // 86 bytes is the header (12), the key (4), two words (4) and the longest string of a 64-byte
    // field (2 + 63 + 1 pad).
    return rpcStub(session->address, 2, 1, 150, 0, 86,
                   [&](RpcOut& out) {
                       rpcPutBytes(key, out, 4);
                       rpcPutU16(out, 2);
                       rpcPutU16(out, 0);
                       rpcPutString(gDeleteName, out, 64);
                   },
                   rpcNoReply);
}

// A service counts as removed when the server says it was not there.
uint16_t removal(uint16_t status) { return status == 5002 ? 0 : status; }

}  // namespace

// Removes the service from its server first and deletes the directory entry last. If a server step
// fails, the entry is still there, so a repeated call can look the server up again.
extern "C" PkoxStatus PKODELETESVCONSVR(PkoxNcSession* session, const char* serviceName, const char* serverName) {
    char name[64];
    if (uint16_t r = pkoxCopyName(serviceName, 63, name)) return r;
    if (!session) return PKOX_E_SESSION_NULL;
    pkoxConvertName(1, session->mode, name);
    ClientIdentity id{};
    if (uint16_t r = pkoxIdentity(id)) return r;

    // Where the service runs is asked of the naming session, which is
    // started here when it is not yet.
    pko::NcSessionRecord record;
    if (uint16_t r = pkoxOpenSession(session, record)) return r;
    uint16_t size = 16;
    std::string server;
    bool inDirectory = true;
    if (uint16_t r = pko::PkoWhereServiceRunsX(size, server, name, record)) {
        // These three lookup results are tolerated when the caller names the server; the service
        // is then removed there and the directory step is skipped. Without a server name there is
        // nowhere to go, so the status is returned.
        if ((r != 1011 && r != 1012 && r != 1013) || !serverName) return r;
        inDirectory = false;
    }
    // A server given by the caller replaces the one the directory reported; either is limited to
    // 15 characters.
    if (serverName) server.assign(serverName, strnlen(serverName, 15));
    if (server.size() > 15) server.resize(15);

    // For this marker no server is contacted, and just the directory entry is left to delete.
    if (server != "<PC-based>") {
        pko::ServiceAddress address{};
        if (uint16_t r = pko::PkoFindServerServiceX(record, server, 7, address)) return r;
        // 94 bytes is the header (12), the identity (14), the longest name (66) and one word (2);
        // the second request lacks the word and needs 92.
        uint16_t s = removal(rpcStub(address.data(), 23, 1, 900, 0, 94,
                                     [&](RpcOut& out) {
                                         rpcPutClientId(id, out);
                                         rpcPutString(name, out, 64);
                                         rpcPutU16(out, 1);
                                     },
                                     rpcNoReply));
        if (s) return s;
        s = removal(rpcStub(address.data(), 22, 1, 900, 0, 92,
                            [&](RpcOut& out) {
                                rpcPutClientId(id, out);
                                rpcPutString(name, out, 64);
                            },
                            rpcNoReply));
        if (s) return s;
    }
    if (!inDirectory) return 0;
    std::memcpy(gDeleteName, name, sizeof gDeleteName);
    // With `noRetry` 0, a retryable failure starts a new session and sends the deletion once more.
    return rpcSessionCall(0, session, deleteEntryStub, {});
}
