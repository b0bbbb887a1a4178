// The NetWare connection record and the login. A record binds the caller's
// naming session, one NetWare file server and the connection to it; the
// library logs the user in on demand with the NetWare name that stands for
// the user's Nomenclave name on that server and the network password that
// the network client keeps for the user, so no program handles a NetWare
// password itself. The password lives only in two 16-byte buffers of the
// login, cleared before it returns on every path.
#include <cstring>
#include <string>

#include "pkoxint.h"
#include "pkoxnwint.h"

namespace {

// Null means that nobody is watching, and PasswordBuffers then only clears its memory.
NwcPasswordSeam gPasswordSeam = nullptr;

pko::ServiceAddress addressOf(const uint8_t* p) {
    pko::ServiceAddress a{};
    std::memcpy(a.data(), p, a.size());
    return a;
}

// An empty address marks the port as unknown, so PKOGETNWCONNKYPORT looks it up again. It must be
// reset whenever the record turns to another server.
void emptyPort(PkoxNwConn* record) {
    pko::ServiceAddress a{};
    pko::PkoEmptyAddress(a);
    std::memcpy(record->port, a.data(), a.size());
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The loop stops at the end of the shorter name, and the last comparison then tells whether both
// ended: "FS1" equals "fs1", but "FS1" and "FS10" differ. Letters outside ASCII must match
// exactly.
bool sameIgnoringCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (lowerAscii(*a) != lowerAscii(*b)) return false;
    return *a == *b;
}

// Both buffers that held the password, cleared and shown to the seam.
struct PasswordBuffers {
    uint8_t asRead[16] = {};
    uint8_t upperCased[16] = {};
    // Runs on every return of the login. The seam is called after the wiping, so it sees the
    // buffers as they are left behind.
    ~PasswordBuffers() {
        nwcWipe(asRead, sizeof asRead);
        nwcWipe(upperCased, sizeof upperCased);
        if (gPasswordSeam) gPasswordSeam(asRead, upperCased);
    }
};

// The server's name from the connection's status (byte 22).
uint16_t serverOfConnection(uint16_t handle, char* server) {
    // The buffer for the name must hold PKOX_NW_SERVER_SIZE bytes; it is not written when the
    // status call fails.
    uint8_t status[kNwConnStatusSize] = {};
    uint16_t r = pkox::NWGetConnectionStatus(handle, status, sizeof status);
    if (r == 0) pkoxCopyOut(server, PKOX_NW_SERVER_SIZE, reinterpret_cast<const char*>(status + 22));
    return r;
}

// An existing connection to the record's server: its handle is stored;
// `loggedIn` says whether an object is logged in on it.
uint16_t adoptExisting(PkoxNwConn* record, bool& found, bool& loggedIn) {
    found = loggedIn = false;
    uint16_t handle = 0;
    // Having no connection is not an error here: the result is 0 with found still false, and the
    // caller decides whether to attach.
    if (pkox::NWGetConnectionHandle(record->server, &handle) != 0 || handle == 0) return 0;
    found = true;
    record->handle = handle;
    uint16_t number = 0;
    if (uint16_t r = pkox::NWGetConnectionNumber(handle, &number)) return r;
    uint32_t id = 0;
    // A failed query or an id of 0 both count as nobody logged in. The swap inside the wrapper
    // does not matter to this test, as zero is the same in either order.
    if (nwxGetConnectionInformation(handle, number, nullptr, nullptr, &id, nullptr) == 0 && id != 0) loggedIn = true;
    return 0;
}

}  // namespace

void nwcWipe(void* p, size_t n) {
    // Writing through a volatile pointer keeps the compiler from dropping the stores as useless
    // just before the memory goes out of use.
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

void nwcSetPasswordSeamForTest(NwcPasswordSeam seam) { gPasswordSeam = seam; }

// Item 0x8001 holds the password in 16 bytes at offset (U % 49) of 64, U
// being the user's number in the caller's identity; byte j is XORed with
// byte (j % 4) of U (least significant first) and with 0xA5 + 7j.
uint16_t nwcGetLoginPassword(uint8_t* password) {
    uint8_t item[pko::kPasswordItemSize] = {};
    if (pko::PkoGetProfileItem(pko::kItemPassword, item, sizeof item) != 0) {
        nwcWipe(item, sizeof item);
        return PKOX_E_NO_PASSWORD_ITEM;
    }
    ClientIdentity id{};
    if (pkoxIdentity(id) != 0) {
        nwcWipe(item, sizeof item);
        return PKOX_E_NO_IDENTITY;
    }
    // The offset runs from 0 to 48, so the 16 bytes end at 64 at the latest. For user 100 it is 2.
    const size_t at = id.user % 49;
    for (size_t j = 0; j < 16; ++j) {
        uint8_t key = static_cast<uint8_t>(id.user >> (8 * (j % 4)));
        // The sum is cut to one byte: at j = 15, 0xA5 + 105 is 270, which becomes 0x0E. For user
        // 100 the first byte is XORed with 0x64 and 0xA5, together 0xC1.
        password[j] = static_cast<uint8_t>(item[at + j] ^ key ^ static_cast<uint8_t>(0xA5 + 7 * j));
    }
    // Forces an end to the string, so a password has at most 15 characters.
    password[15] = 0;
    nwcWipe(item, sizeof item);
    return 0;
}

// Must run before any other call on the record, since those read the handle, server and port it
// sets. The session is only pointed to and must outlive the record's use of it.
extern "C" void PKOINITNWCONN(PkoxNcSession* session, PkoxNwConn* record) {
    if (!record) return;
    record->session = session;
    record->handle = 0;
    record->printType = 0;
    emptyPort(record);
    record->server[0] = 0;
    record->reserved1 = record->reserved2 = 0;
    // A value of -1 means not yet asked; PKOGETNWCONNRESTRICTED replaces it with 0 or 1.
    record->restricted = -1;
}

extern "C" PkoxStatus PKOSETNWCONNSERVER(PkoxNwConn* record, const char* server) {
    if (!record || !server) return PKOX_E_NAME_NULL;
    // Naming the same server again, in whatever case, keeps the connection and all that was
    // learned about it. A different name forgets them, without logging out or detaching the old
    // connection.
    if (sameIgnoringCase(server, record->server)) return 0;
    record->handle = 0;
    record->restricted = -1;
    emptyPort(record);
    size_t n = std::strlen(server);
    pkoxCopyOut(record->server, sizeof record->server, server);
    // The record has already moved to the new name when this error is returned. The test uses >=
    // because the terminator needs a byte as well.
    return n >= sizeof record->server ? PKOX_E_SERVER_TOO_LONG : 0;
}

extern "C" PkoxStatus PKOGETNWCONNSERVER(PkoxNwConn* record, char* buffer, uint16_t length) {
    if (!record) return PKOX_E_NAME_NULL;
    uint16_t status = 0;
    // A record that was given just a handle learns its server's name here on first use and keeps
    // it. If that fails, the buffer still receives the record's empty name along with the error.
    if (!record->server[0]) {
        char server[PKOX_NW_SERVER_SIZE] = "";
        status = serverOfConnection(record->handle, server);
        if (status == 0) pkoxCopyOut(record->server, sizeof record->server, server);
    }
    pkoxCopyOut(buffer, length, record->server);
    return status;
}

extern "C" PkoxStatus PKOSETNWCONNCONNECTION(PkoxNwConn* record, uint16_t handle) {
    if (!record) return PKOX_E_NAME_NULL;
    // A new handle may belong to another server, so the name, port and restriction flag are
    // dropped and found again when asked for. The same handle leaves them in place.
    if (handle != record->handle) {
        record->handle = handle;
        emptyPort(record);
        record->server[0] = 0;
        record->restricted = -1;
    }
    return 0;
}

extern "C" PkoxStatus PKOGETNWCONNCONNECTION(PkoxNwConn* record, uint16_t* handle) {
    if (!record) return PKOX_E_NAME_NULL;
    uint16_t status = 0;
    // With a server but no handle, this logs in on demand; with neither there is nothing to
    // connect to. The handle is written even on failure, so callers must check the status first.
    if (record->handle == 0) status = record->server[0] ? PKOLOGINTONWSERVER(record) : uint16_t{PKOX_E_NO_CONNECTION};
    if (handle) *handle = record->handle;
    return status;
}

// The counterpart of PKOGETNWCONNCONNECTION that neither attaches nor logs in: a connection on
// which nobody is logged in counts as none.
uint16_t nwcExistingConnection(PkoxNwConn* record, uint16_t* handle) {
    if (!record) return PKOX_E_NAME_NULL;
    if (record->handle == 0) {
        if (!record->server[0]) return PKOX_E_NO_CONNECTION;
        bool found = false, loggedIn = false;
        uint16_t status = adoptExisting(record, found, loggedIn);
        if (status == 0 && !(found && loggedIn)) status = PKOX_E_NO_CONNECTION;
        if (status) {
            // adoptExisting stores the handle before it knows whether anyone is logged in, so it
            // is taken back here; otherwise the next call would accept it unchecked.
            record->handle = 0;
            return status;
        }
    }
    if (handle) *handle = record->handle;
    return 0;
}

extern "C" PkoxStatus PKOLOGINTONWSERVER(PkoxNwConn* record) {
    if (!record) return PKOX_E_NAME_NULL;
    // A record that has a handle is taken as logged in, without asking the server.
    if (record->handle) return 0;
    // Declared first, so that every return below shows them cleared.
    PasswordBuffers pw;
    std::string login;
    if (uint16_t r = pko::PkoGetUserName(login)) return r;

    bool found = false, loggedIn = false, attached = false;
    uint16_t status = adoptExisting(record, found, loggedIn);
    if (status) return status;
    if (found && loggedIn) return 0;
    if (!found) {
        uint16_t handle = 0;
        status = pkox::NWAttachToFileServer(record->server, &handle);
        record->handle = handle;
        // Remembers that this call made the connection, because only such a connection may be
        // detached on failure; one that was already there can be in use elsewhere.
        attached = status == 0;
    }
    char nwName[64] = "";
    if (status == 0) {
        char server[PKOX_LOCAL_NAME_SIZE] = "";
        pkoxCopyOut(server, sizeof server, record->server);
        status = PKOGETSNCLOCALNAME(record->session, 1, login.c_str(), nwName, server, 1);
    }
    if (status == 0) {
        status = nwcGetLoginPassword(pw.asRead);
        if (status == 0) {
            // The upper-case form is tried first and the password as read second. "Secret7" is
            // sent as "SECRET7", then as "Secret7"; one without lower-case letters is sent once,
            // as a repeat would be the same failed login.
            for (size_t i = 0; i < 16; ++i) {
                uint8_t c = pw.asRead[i];
                pw.upperCased[i] = c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 'a' + 'A') : c;
            }
            status = pkox::NWLoginToFileServer(record->handle, nwName, 0x0100,
                                               reinterpret_cast<const char*>(pw.upperCased));
            if (status != 0 && std::memcmp(pw.upperCased, pw.asRead, 16) != 0)
                status = pkox::NWLoginToFileServer(record->handle, nwName, 0x0100,
                                                   reinterpret_cast<const char*>(pw.asRead));
        }
    }
    if (status != 0 && attached) {
        pkox::NWDetachFromFileServer(record->handle);
        record->handle = 0;
    }
    return status;
}

extern "C" PkoxStatus PKOLOGOUTNW(uint16_t handle) {
    // Handle 1 is refused without calling NetWare.
    if (handle == 1) return 0x89FF;
    // If the logout fails, the connection stays attached and its status is returned. Records that
    // hold this handle are not told of it.
    if (uint16_t r = pkox::NWLogoutFromFileServer(handle)) return r;
    return pkox::NWDetachFromFileServer(handle);
}

extern "C" PkoxStatus PKOGETNWCONNKYPORT(PkoxNwConn* record, uint8_t* port) {
    if (!record) return PKOX_E_NAME_NULL;
    pko::ServiceAddress cached = addressOf(record->port);
    if (pko::PkoAddressIsEmpty(&cached, nullptr)) {
        char server[PKOX_NW_SERVER_SIZE] = "";
        if (uint16_t r = PKOGETNWCONNSERVER(record, server, sizeof server)) return r;
        // The lookup goes to a local buffer first, so a failed one leaves the cached port empty
        // and the next call tries again.
        uint8_t found[PKOX_ADDRESS_SIZE] = {};
        if (uint16_t r = PKOGETNWPORT(record->session, server, nullptr, found)) return r;
        std::memcpy(record->port, found, sizeof found);
        cached = addressOf(record->port);
    }
    if (port) {
        pko::ServiceAddress out{};
        pko::PkoCopyAddress(cached, out);
        std::memcpy(port, out.data(), out.size());
    }
    return 0;
}

extern "C" PkoxStatus PKOGETNWCONNRESTRICTED(PkoxNwConn* record, uint16_t* flag) {
    if (!record) return PKOX_E_NAME_NULL;
    uint16_t status = 0;
    if (record->restricted == -1) {
        uint16_t handle = 0;
        // Asking may attach and log in, as this goes through the on-demand path.
        if (uint16_t r = PKOGETNWCONNCONNECTION(record, &handle)) return r;
        uint8_t value[kNwPropertySize] = {};
        uint8_t more = 0, flags = 0;
        // What counts is whether the property can be read, not its value: success means
        // restricted, and 0x89FB means not restricted and is turned into success.
        status = pkox::NWReadPropertyValue(handle, "KINDERLY", 0x7204, "QRNRESTRICTED", 1, value, &more, &flags);
        if (status == 0) {
            record->restricted = 1;
        } else if (status == 0x89FB) {
            record->restricted = 0;
            status = 0;
        }
        // Any other failure leaves the question open: it is asked again.
    }
    // While the answer is still unknown, the -1 comes out as 0xFFFF, so the flag means something
    // only when the status is 0.
    if (flag) *flag = static_cast<uint16_t>(record->restricted);
    return status;
}

extern "C" PkoxNcSession* PKOGETNWCONNNCSESSION(PkoxNwConn* record) { return record ? record->session : nullptr; }

extern "C" PkoxStatus PKOGETNWUSERID(PkoxNwConn* record, uint32_t* objectId, uint16_t* supervisor) {
    if (!record) return PKOX_E_NAME_NULL;
    uint16_t number = 0;
    // Uses the record's handle as it is, with no login on demand, so the caller should have
    // connected first.
    if (uint16_t r = pkox::NWGetConnectionNumber(record->handle, &number)) return r;
    uint32_t id = 0;
    if (uint16_t r = nwxGetConnectionInformation(record->handle, number, nullptr, nullptr, &id, nullptr)) return r;
    // The id is stored before the name is looked up and so may be set even though a later step
    // fails. It is in the workstation's order; nwxGetObjectName turns it back for its own call.
    if (objectId) *objectId = id;
    char name[PKOX_NW_SERVER_SIZE] = "";
    uint16_t type = 0;
    if (uint16_t r = nwxGetObjectName(record->handle, id, name, &type)) return r;
    uint16_t in = pkox::NWIsObjectInSet(record->handle, name, type, "SECURITY_EQUALS", "SUPERVISOR", 0x0100);
    // Any nonzero status, including a failed query, is reported as not a supervisor.
    if (supervisor) *supervisor = in == 0 ? 1 : 0;
    return 0;
}

extern "C" PkoxStatus PKOGETNWLOCALCONNECTIONINFO(uint16_t index, uint16_t* count, uint16_t* handle, char* buffer,
                                                  uint16_t length) {
    uint16_t list[64] = {};
    uint16_t n = 0;
    if (uint16_t r = pkox::NWGetConnectionList(0, list, sizeof list, &n)) return r;
    if (count) *count = n;
    // An index past the end is no error: the count is set, but handle and buffer stay untouched. A
    // caller can walk the list from 0 while the index is below count. The limit of 63 keeps the
    // read inside the array whatever count was reported.
    if (index >= n || index > 63) return 0;
    if (handle) *handle = list[index];
    if (buffer) {
        char server[PKOX_NW_SERVER_SIZE] = "";
        if (uint16_t r = serverOfConnection(list[index], server)) return r;
        pkoxCopyOut(buffer, length, server);
    }
    return 0;
}
