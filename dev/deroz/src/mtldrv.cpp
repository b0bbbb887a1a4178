// The transport driver interface: the installed driver, the session-level
// statuses and DEROZ's forwarders to the driver.
#include <algorithm>
#include <iterator>

#include "deroz.h"
#include "derozint.h"

namespace {

// Borrowed pointer to the installed driver table, null until mtlSetDriver supplies one. The
// forwarders below share it: they test the pointer, then the single entry they need, so a table
// may leave entries null and have each one answered by its own fallback. Which fallback applies
// (success, network absent, not found or a fixed answer) differs by function, and callers see that
// difference.
const TransportDriver* gDriver = nullptr;

// Order does not matter, since the list is searched linearly. Adding a number here also changes
// the fallback in pkoIsMessageError, which stops counting that status as a message error.
const StatusCode kSessionStatuses[] = {1218, 1214, 1217, 1223, 1224, 1225, 1195, 1150, 1025,
                                       1123, 1169, 12,   28,   80,   1254, 1278, 1279, 1298,
                                       1299, 1050, 3341, 3342, 1160, 1416, 1417, 3374};

}  // namespace

// Writes the fields back to back with no padding, 22 bytes in all, so the layout does not depend
// on how the compiler aligns the struct. The order of calls is the format: lineBreakStyle, for
// instance, lands at offsets 5 and 6, after two words and one byte. Any change here must be
// mirrored in mtlOptionsFromBytes.
void mtlOptionsToBytes(const TransportOptions& o, uint8_t out[kMtlOptionsSize]) {
  size_t at = 0;
  auto put16 = [&](uint16_t v) {
    // Low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
    out[at++] = uint8_t(v & 0xFF);
    out[at++] = uint8_t(v >> 8);
  };
  auto put8 = [&](uint8_t v) { out[at++] = v; };
  put16(o.f1);
  put16(o.f2);
  put8(o.f3);
  put16(o.lineBreakStyle);
  put16(o.f5);
  put16(o.f6);
  put16(o.f7);
  put16(o.f8);
  put8(o.f9);
  put8(o.f10);
  put16(o.f11);
  put8(o.f12);
  put16(o.f13);
}

// Reads in exactly the order mtlOptionsToBytes writes. The values are taken as they come, with no
// range check.
void mtlOptionsFromBytes(const uint8_t in[kMtlOptionsSize], TransportOptions* o) {
  size_t at = 0;
  auto get16 = [&]() {
    // The shift binds tighter than the or, so bytes 34 12 give back 0x1234.
    uint16_t v = uint16_t(in[at] | in[at + 1] << 8);
    at += 2;
    return v;
  };
  auto get8 = [&]() { return in[at++]; };
  o->f1 = get16();
  o->f2 = get16();
  o->f3 = get8();
  o->lineBreakStyle = get16();
  o->f5 = get16();
  o->f6 = get16();
  o->f7 = get16();
  o->f8 = get16();
  o->f9 = get8();
  o->f10 = get8();
  o->f11 = get16();
  o->f12 = get8();
  o->f13 = get16();
}

namespace mtlnonet {
StatusCode mtd_mta_setup() { return 0; }
StatusCode mtd_mtl_net_loaded() { return kMtlNetworkAbsent; }
StatusCode mtd_mtl_getuser(PStrByte*) { return kMtlNotFound; }
StatusCode mtd_mtl_mta_getnew(void**, uint8_t*, std::string*) { return kMtlNetworkAbsent; }
// The first byte holds the length, so 1 + in[0] bytes are copied: a two-letter address moves 3
// bytes, and the longest possible one 256. The out buffer must have room for that.
StatusCode mtd_mtl_addr_canonical(const PStrByte* in, PStrByte* out) {
  std::copy(in, in + 1 + in[0], out);
  return 0;
}
// Zero is success and so no error; 1218 is a session status and gives false; a nonzero status
// outside the list, such as 2, gives true.
bool pkoIsMessageError(StatusCode status) { return status != 0 && !mtlIsSessionStatus(status); }
StatusCode pkoGetUserIfReady(PStrByte*) { return 0; }
bool pkoNewMailHook(int16_t) { return false; }
}  // namespace mtlnonet

const TransportDriver* mtlNoNetworkDriver() {
  // Built once, on the first call, and alive until the program ends, so the returned pointer can
  // be installed and kept. The empty braces null every entry that is not assigned below, and the
  // forwarders rely on that to pick their fallbacks.
  static const TransportDriver kTable = [] {
    TransportDriver d{};
    d.mtd_mta_setup = mtlnonet::mtd_mta_setup;
    d.mtd_mtl_net_loaded = mtlnonet::mtd_mtl_net_loaded;
    d.pkoIsMessageError = mtlnonet::pkoIsMessageError;
    d.mtd_mtl_getuser = mtlnonet::mtd_mtl_getuser;
    d.pkoGetUserIfReady = mtlnonet::pkoGetUserIfReady;
    d.pkoNewMailHook = mtlnonet::pkoNewMailHook;
    d.mtd_mtl_addr_canonical = mtlnonet::mtd_mtl_addr_canonical;
    d.mtd_mtl_mta_getnew = mtlnonet::mtd_mtl_mta_getnew;
    return d;
  }();
  return &kTable;
}

// Only the pointer is kept, so the table must outlive its use; null uninstalls the driver. The
// options copies are dropped because they may come from the previous driver.
void mtlSetDriver(const TransportDriver* driver) {
  gDriver = driver;
  mtlForgetOptions();
}

// Tells only that a table is installed, not that a network exists: it is also true after
// mtlNoNetworkDriver's table is set.
bool mtlHasDriver() { return gDriver != nullptr; }
const TransportDriver* mtlDriverTable() { return gDriver; }

bool mtlIsSessionStatus(StatusCode status) {
  return std::find(std::begin(kSessionStatuses), std::end(kSessionStatuses), status) != std::end(kSessionStatuses);
}

StatusCode mtlDriverSetup() {
  return gDriver && gDriver->mtd_mta_setup ? gDriver->mtd_mta_setup() : mtlnonet::mtd_mta_setup();
}

StatusCode mtlDriverMtaInit(const PStrByte* user, uint16_t w1, uint16_t w2, uint16_t store, uint16_t flags,
                            uint8_t flagByte) {
  // No driver: the network is absent, which the log-in tolerates.
  if (!gDriver || !gDriver->pkoMtaInit) return kMtlNetworkAbsent;
  return gDriver->pkoMtaInit(user, w1, w2, store, flags, flagByte);
}

StatusCode mtlDriverLogoutHook() { return gDriver && gDriver->pkoLogoutHook ? gDriver->pkoLogoutHook() : 0; }
StatusCode mtlDriverMtaTerm() { return gDriver && gDriver->pkoMtaTerm ? gDriver->pkoMtaTerm() : 0; }

StatusCode mtlDriverPutAddrHook(const PStrByte* address) {
  return gDriver && gDriver->pkoPutAddrHook ? gDriver->pkoPutAddrHook(address) : 0;
}

// Unlike the other yes-or-no hooks with a fixed fallback, this one defaults to true.
bool mtlDriverRecvScanFlag() { return gDriver && gDriver->pkorecvScanFlag ? gDriver->pkorecvScanFlag() : true; }

StatusCode mtlCanonicalAddress(const PStrByte* in, PStrByte* out) {
  if (!gDriver || !gDriver->addrListToText) {
    std::copy(in, in + 1 + in[0], out);
    return 0;
  }
  // The driver converts lists, not single strings, so the address is wrapped in a temporary
  // one-element list. Each step runs only if the one before it returned 0, and the first failing
  // status is what the caller gets.
  ListHandle list = nullptr;
  StatusCode st = lstCreate(kValAddress, kLstVariable, 0, &list);
  if (st == 0) st = lstInsertPStr(list, -1, in);
  if (st == 0) st = gDriver->addrListToText(list, out);
  // Reached on success and failure alike, so the list is freed even when the insertion or
  // conversion fails. It is still null if creation produced nothing.
  if (list) memDisposeHandle(list);
  return st;
}

StatusCode mtlNetLoaded() {
  return gDriver && gDriver->mtd_mtl_net_loaded ? gDriver->mtd_mtl_net_loaded() : mtlnonet::mtd_mtl_net_loaded();
}

bool mtlIsMessageError(StatusCode status) {
  if (gDriver && gDriver->pkoIsMessageError) return gDriver->pkoIsMessageError(status);
  return mtlnonet::pkoIsMessageError(status);
}

StatusCode mtlGetDefaultOptions(TransportOptions* out) {
  *out = TransportOptions{};
  // The driver receives a struct already reset, so fields it does not set keep their defaults.
  // Without the hook those defaults are the answer, with success.
  if (gDriver && gDriver->pkoGetTransportOptions) return gDriver->pkoGetTransportOptions(out);
  return 0;
}

// The platform code names the transport the program is built for, not a
// session: without a driver it is still this system's vendor network kind,
// so that the environment does not go looking for another transport's
// installation.
uint16_t mtlGetPlatformCode() {
  return gDriver && gDriver->pkoDriverKind ? gDriver->pkoDriverKind() : kMtlPlatformCode;
}

StatusCode mtlGetUser(PStrByte* out) {
  if (gDriver && gDriver->mtd_mtl_getuser) return gDriver->mtd_mtl_getuser(out);
  return mtlnonet::mtd_mtl_getuser(out);
}

// Without a driver this returns 0 and leaves out untouched, whereas mtlGetUser reports not found.
// A zero status alone therefore does not prove that a name was written.
StatusCode mtlGetUserIfReady(PStrByte* out) {
  if (gDriver && gDriver->pkoGetUserIfReady) return gDriver->pkoGetUserIfReady(out);
  return mtlnonet::pkoGetUserIfReady(out);
}

StatusCode mtlGetNetworkTime(uint32_t* out) {
  if (gDriver && gDriver->pnetGetTime) return gDriver->pnetGetTime(out);
  return kMtlNetworkAbsent;
}

bool mtlNewMailHook(int16_t drive) {
  return gDriver && gDriver->pkoNewMailHook ? gDriver->pkoNewMailHook(drive) : mtlnonet::pkoNewMailHook(drive);
}

StatusCode mtlTermHook() { return gDriver && gDriver->pkoTermHook ? gDriver->pkoTermHook() : 0; }

bool mtlIsEnvelopeAttr(uint16_t attr, uint8_t flag) {
  // The hook's answer is final and the numbers below are not consulted. The flag matters only to
  // the hook; the fallback ignores it.
  if (gDriver && gDriver->pkoxmitIsEnvelopeAttrHook) return gDriver->pkoxmitIsEnvelopeAttrHook(attr, flag);
  if (attr == 9) return true;
  static const uint16_t kClassic[] = {2, 1, 3, 18, 4, 10, 5, 36};
  return std::find(std::begin(kClassic), std::end(kClassic), attr) != std::end(kClassic);
}

// ---- directory services ---------------------------------------------------------------
// Without the driver's directory the address book finds nothing: the
// results are cleared and the directory is reported unavailable.

StatusCode mtlMatchDirectoryName(const PStrByte* itemPattern, const PStrByte* groupPattern, uint8_t classMask,
                                 ListHandle* list) {
  if (gDriver && gDriver->pnammtch) return gDriver->pnammtch(itemPattern, groupPattern, classMask, list);
  return kMtlNetworkAbsent;
}

StatusCode mtlBrowseDirectory(uint16_t request, uint8_t classMask, const PStrByte* itemPattern,
                              const PStrByte* groupPattern, const PStrByte* organisation, MtlBrowseEntry* entries,
                              uint16_t wanted, uint16_t* filled, MtlBrowseEntry** first) {
  // Set before the driver is asked, so both outputs have a value even if the hook returns early:
  // nothing filled, starting at the caller's own array. Either pointer may be null here, and it is
  // passed on to the hook as it is.
  if (filled) *filled = 0;
  if (first) *first = entries;
  if (gDriver && gDriver->pnamBrowseNcda)
    return gDriver->pnamBrowseNcda(request, classMask, itemPattern, groupPattern, organisation, entries, wanted,
                                   filled, first);
  return kMtlNetworkAbsent;
}

StatusCode mtlResolveForDialog(const PStrByte* name, PStrByte out[256]) {
  if (gDriver && gDriver->pnamResolveForDialog) return gDriver->pnamResolveForDialog(name, out);
  if (out) out[0] = 0;
  return kMtlNetworkAbsent;
}

// The fallback status is not found rather than network absent, and out is not written.
StatusCode mtlExpandForDialog(const PStrByte* listName, ListHandle* out) {
  if (gDriver && gDriver->pnamExpandForDialog) return gDriver->pnamExpandForDialog(listName, out);
  return kMtlNotFound;
}

StatusCode mtlGetNameRecord(const PStrByte* name, uint8_t* classMask, PStrByte address[256],
                            PStrByte description[256]) {
  if (gDriver && gDriver->pnamGetAssocForDialog)
    return gDriver->pnamGetAssocForDialog(name, classMask, address, description);
  // A zero length byte makes an empty string. Both buffers are optional; classMask keeps whatever
  // the caller had in it.
  if (address) address[0] = 0;
  if (description) description[0] = 0;
  return kMtlNetworkAbsent;
}

StatusCode mtlResolveNamePattern(const PStrByte* typed, ListHandle* out) {
  if (gDriver && gDriver->pnamResolveTyped) return gDriver->pnamResolveTyped(typed, out);
  return kMtlNotFound;
}

// ---- address services used by the writer -----------------------------------------------

StatusCode mtlDriverAddrAttrText(uint16_t attr, AttrValue* value, uint8_t flag, bool* madeList) {
  *madeList = false;
  if (gDriver && gDriver->pkoxmitAddrAttrText) return gDriver->pkoxmitAddrAttrText(attr, value, flag, madeList);
  return 0;  // no driver: the names stay as they are
}

// Works in place, hence the full 256-byte buffer. Without the hook the name stays unchanged, and
// no status tells the caller so.
void mtlDriverExpandName(PStrByte name[256]) {
  if (gDriver && gDriver->pnamExpandName) gDriver->pnamExpandName(name);
}

StatusCode mtlDriverAddrCompare(const AttrValue* a, const AttrValue* b) {
  if (gDriver && gDriver->addrCompare) return gDriver->addrCompare(a, b);
  // Without the naming service two addresses are the same when their texts are.
  if (a->payload[0] != b->payload[0]) return 1;
  // The lengths are already known to be equal, so one count bounds both reads. Bytes must match
  // exactly: "Bob" and "bob" give 1, two empty addresses give 0. The result only says same or
  // different and cannot be used for sorting.
  return std::equal(a->payload.begin() + 1, a->payload.begin() + 1 + a->payload[0], b->payload.begin() + 1) ? 0 : 1;
}
