// File attributes on network drives: a drive path turned into the file
// service's port, its directory path and the file's name, and the two
// remote calls that read and write the attributes.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "pkoxint.h"

namespace {

// Appends to a buffer of PKOX_PATH_SIZE bytes; false when it does not fit.
bool append(char* buffer, size_t& used, const char* text, size_t n) {
    // The strict comparison keeps a byte for the terminator: with 10 bytes left, 9 fit and 10 are
    // refused. As used stays below PKOX_PATH_SIZE, the subtraction cannot wrap.
    if (n >= PKOX_PATH_SIZE - used) return false;
    std::memcpy(buffer + used, text, n);
    used += n;
    buffer[used] = 0;
    return true;
}

}  // namespace

extern "C" char* PKOPREPENDROOT(const char* root, const char* path, char* buffer) {
    if (!buffer) return buffer;
    buffer[0] = 0;
    if (!root) root = "";
    if (!path) path = "";
    size_t used = 0;
    bool ok = true;
    if (path[0] && path[1] == ':') {
        ok = append(buffer, used, path, 2) && append(buffer, used, "\\", 1);
        path += 2;
    } else {
        ok = append(buffer, used, "\\", 1);
    }
    while (*root == '\\') ++root;
    ok = ok && append(buffer, used, root, std::strlen(root));
    // With an empty root the buffer already ends in the backslash put after the drive, so none is
    // added: F:DOCS becomes F:\DOCS.
    if (ok && buffer[used - 1] != '\\') ok = append(buffer, used, "\\", 1);
    while (*path == '\\') ++path;
    ok = ok && append(buffer, used, path, std::strlen(path));
    // A path that does not fit is no path at all: never a cut one.
    if (!ok) buffer[0] = 0;
    return buffer;
}

// For drives other than Z a port that is already filled is taken as it stands, whatever the
// letter, so a caller must not carry it over to a drive of another service. The session is needed
// just when such a drive comes with an empty port.
uint16_t fsvResolvePath(PkoxNcSession* session, pko::ServiceAddress& port, const char* path,
                        std::string& dirPath, std::string& nameBlock) {
    if (!path || std::strlen(path) < 2 || path[1] != ':') return PKOX_E_NO_DRIVE;
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    std::string root;
    if (letter == 'Z') {
        pko::PkoGetDriveZAddress(port);
    } else {
        if (letter < 'A' || letter > 'Z') return PKOX_E_NO_DRIVE;
        std::string service;
        if (uint16_t r = pko::PkoGetDriveService(static_cast<uint16_t>(letter - 'A' + 1), service, root)) return r;
        if (pko::PkoAddressIsEmpty(&port, nullptr)) {
            pko::NcSessionRecord record;
            uint16_t r = pkoxOpenSession(session, record);
            if (r == 0) r = pko::PkoFindNamedServiceX(record, service, port);
            if (r) return r;
        }
    }
    char full[PKOX_PATH_SIZE];
    std::string given = path;
    given[0] = letter;
    PKOPREPENDROOT(root.c_str(), given.c_str(), full);
    // An empty text is how PKOPREPENDROOT reports a path that does not fit; it has to be caught
    // before the split below, which relies on the leading drive, colon and backslash.
    if (!full[0]) return PKOX_E_BAD_PATH;
    pko::PkoConvertText198(full);
    for (char* p = full; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    char* last = std::strrchr(full, '\\');
    std::string name = last ? last + 1 : "";
    if (name.empty()) name = ".";
    if (last) *last = 0;
    nameBlock.assign(1, static_cast<char>(name.size()));
    nameBlock += name;
    nameBlock += '\0';
    dirPath = full + 2;
    return 0;
}

namespace {

// Reads in wire order, so the lines cannot be rearranged. A failed field sets the marshalling
// error word and the later reads then do nothing, which is why the caller checks once at the end.
void getAttributes(RpcIn& in, PkoxFileAttributes& a) {
    rpcGetString(a.text1, in, sizeof a.text1);
    rpcGetString(a.text2, in, sizeof a.text2);
    rpcGetString(a.text3, in, sizeof a.text3);
    for (uint32_t& v : a.values) rpcGetU32(in, v);
}

// The request both calls share: identity, 1, directory path, name, 1.
uint16_t prepare(PkoxNcSession* session, uint8_t* portCache, const char* path, ClientIdentity& id,
                 pko::ServiceAddress& port, std::string& dir, std::string& name) {
    pkoxIdentity(id);
    if (portCache) std::memcpy(port.data(), portCache, PKOX_ADDRESS_SIZE);
    else pko::PkoEmptyAddress(port);
    uint16_t r = fsvResolvePath(session, port, path, dir, name);
    // Written back before the status is looked at, so a port found for a path that then proves too
    // long is still kept for the next call.
    if (portCache) std::memcpy(portCache, port.data(), PKOX_ADDRESS_SIZE);
    if (r) return r;
    // The directory travels in a field of 80 bytes: a longer one is refused
    // rather than cut.
    if (dir.size() >= 80) return PKOX_E_TOO_LONG;
    return 0;
}

// The name block goes out with its own length byte and final 0 counted in: A.TXT is sent as a
// block of 7 bytes.
void putRequest(RpcOut& out, const ClientIdentity& id, const std::string& dir, const std::string& name) {
    rpcPutClientId(id, out);
    rpcPutU32(out, 1);
    rpcPutString(dir.c_str(), out, 80);
    rpcPutBlock(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint16_t>(name.size()), out);
    rpcPutU32(out, 1);
}

// A failure of the call itself wins over the service's value, so 0 comes back only when both are
// 0.
uint32_t result(uint16_t status, uint32_t first) { return status ? status : first; }

}  // namespace

extern "C" uint32_t PKOGETFILEATTRIBUTES(PkoxNcSession* session, uint8_t* portCache, const char* path,
                                         PkoxFileAttributes* out) {
    ClientIdentity id{};
    pko::ServiceAddress port{};
    std::string dir, name;
    if (uint16_t r = prepare(session, portCache, path, id, port, dir, name)) return r;
    bool any = false;
    PkoxFileAttributes first{};
    uint32_t value = 0, second = 0;
    uint16_t status = rpcStub(port.data(), 4, 2, 75, 4800, 3118,
                              [&](RpcOut& o) { putRequest(o, id, dir, name); },
                              [&](RpcIn& in) {
                                  uint16_t n = 0;
                                  rpcGetListCount(in, 0xFFFF, n);
                                  // All entries are decoded although one is kept, because the two
                                  // closing values follow the list and can be reached only by
                                  // stepping over it.
                                  for (uint16_t i = 0; i < n && !rpcMarshalError(); ++i) {
                                      PkoxFileAttributes a{};
                                      getAttributes(in, a);
                                      if (i == 0) first = a;
                                  }
                                  rpcGetU32(in, value);
                                  rpcGetU32(in, second);
                                  any = n > 0 && !rpcMarshalError();
                              });
    // A reply with an empty list can still return 0; the caller's record is then left as it was.
    if (status == 0 && any && out) *out = first;
    return result(status, value);
}

extern "C" uint32_t PKOSETFILEATTRIBUTES(PkoxNcSession* session, uint8_t* portCache, const char* path,
                                         uint32_t value) {
    ClientIdentity id{};
    pko::ServiceAddress port{};
    std::string dir, name;
    if (uint16_t r = prepare(session, portCache, path, id, port, dir, name)) return r;
    uint32_t first = 0, second = 0;
    uint16_t status = rpcStub(port.data(), 5, 2, 75, 0, 3320,
                              [&](RpcOut& o) {
                                  // The shared request must come first; the new value follows it
                                  // as a list of one entry.
                                  putRequest(o, id, dir, name);
                                  rpcPutListCount(1, o);
                                  rpcPutU32(o, value);
                              },
                              [&](RpcIn& in) {
                                  rpcGetU32(in, first);
                                  rpcGetU32(in, second);
                              });
    return result(status, first);
}
