// Message endpoints of the network's transport and the stored items of a
// user's profile.
//
// Endpoints live in the calling process. A message sent to an address goes
// to the service there (a test's peer); the messages the service sends back
// wait on the sending endpoint until they are received, in order. A reply
// larger than the receiving buffer stays waiting: the receive reports 156
// and the size needed, and the next receive with a larger buffer takes it.
// Nothing waits for real: a receive with nothing waiting reports 155.
//
// Profile items: ROOT/items/HEX/NNNN, HEX the user's lower-case name in
// hexadecimal, NNNN the item number in four hexadecimal digits; the file
// holds the item's bytes and is readable by its owner only.
#include "pkoint.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <random>

namespace pko {

using namespace detail;

namespace {

#define PKO_NET_CALL(callName, area)                                 \
    noteCall(callName);                                              \
    RootLock lock;                                                   \
    if (lock.status() != kOk) return lock.status();                  \
    const std::string& root = lock.root();                           \
    if (Result fault_ = faultCheck(root, callName, area)) return fault_;

struct Endpoint {
    bool open = false;
    std::deque<std::pair<ServiceAddress, std::string>> inbox;
};
constexpr size_t kMaxWaiting = 64;
Endpoint gEndpoints[kMaxEndpoints];
TransportPeer gPeer;

Endpoint* endpointOf(uint16_t handle) {
    if (handle <= kMaxNcdaSockets || handle > kMaxNcdaSockets + kMaxEndpoints) return nullptr;
    Endpoint& e = gEndpoints[handle - kMaxNcdaSockets - 1];
    return e.open ? &e : nullptr;
}

bool addressEmpty(const ServiceAddress& a) {
    for (uint8_t b : a) if (b) return false;
    return true;
}

std::string itemPath(const std::string& root, std::string_view user, uint16_t item) {
    char n[8];
    std::snprintf(n, sizeof n, "%04x", item);
    return root + "/items/" + hexOf(nameKey(user)) + "/" + n;
}

// Overwrites a secret before its storage is given back.
void wipe(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

}  // namespace

namespace detail {

bool closeEndpoint(uint16_t handle) {
    Endpoint* e = endpointOf(handle);
    if (!e) return false;
    *e = Endpoint{};
    return true;
}

void resetTransportState() {
    for (auto& e : gEndpoints) e = Endpoint{};
}

}  // namespace detail

void setTransportPeerForTest(TransportPeer peer) { gPeer = std::move(peer); }

// ---------------------------------------------------------------- endpoints

Result PkoOpenSocket(uint16_t /*word*/, std::array<uint8_t, 24>& scratch, int16_t /*a*/, uint16_t /*b*/,
                     uint16_t /*c*/, uint16_t& outHandle) {
    outHandle = 0;
    scratch.fill(0);
    PKO_NET_CALL("PkoOpenSocket", "server");
    for (size_t i = 0; i < kMaxEndpoints; ++i)
        if (!gEndpoints[i].open) {
            gEndpoints[i] = Endpoint{};
            gEndpoints[i].open = true;
            outHandle = static_cast<uint16_t>(kMaxNcdaSockets + 1 + i);
            // The scratch area tells the endpoint's own number.
            scratch[0] = static_cast<uint8_t>(outHandle);
            scratch[1] = static_cast<uint8_t>(outHandle >> 8);
            return kOk;
        }
    return kTooMany;
}

Result PkoSendMessage(Exchange& x) {
    {
        PKO_NET_CALL("PkoSendMessage", "server");
        (void)root;
        if (!endpointOf(x.handle)) return x.status = kEndpointClosed;
        if ((x.bufferSize > 0 && !x.buffer) || addressEmpty(x.address)) return x.status = kBadArgument;
    }
    x.status = 0;
    if (!gPeer) {
        x.status = kNoService;
        return kOk;
    }
    // The service answers outside the root's lock: it may use the network itself.
    std::string request(reinterpret_cast<const char*>(x.buffer), x.bufferSize);
    std::vector<std::string> replies = gPeer(x.address, request);
    Endpoint* e = endpointOf(x.handle);
    if (!e) return x.status = kEndpointClosed;
    // A reply the record cannot describe, or more than an endpoint holds,
    // is refused whole rather than cut.
    if (e->inbox.size() + replies.size() > kMaxWaiting) return x.status = kTooMany;
    for (auto& r : replies)
        if (r.size() > 0xFFFF) return x.status = kBadArgument;
    for (auto& r : replies) e->inbox.emplace_back(x.address, std::move(r));
    return kOk;
}

Result PkoReceiveMessage(Exchange& x) {
    PKO_NET_CALL("PkoReceiveMessage", "server");
    Endpoint* e = endpointOf(x.handle);
    if (!e) return x.status = kEndpointClosed;
    if (x.bufferSize > 0 && !x.buffer) return x.status = kBadArgument;
    if (e->inbox.empty()) {
        x.length = 0;
        x.status = kNoReply;
        return kOk;
    }
    auto& front = e->inbox.front();
    if (front.second.size() > x.bufferSize) {
        x.length = static_cast<uint16_t>(front.second.size());
        return x.status = kReplyTooLarge;
    }
    std::memcpy(x.buffer, front.second.data(), front.second.size());
    x.length = static_cast<uint16_t>(front.second.size());
    x.address = front.first;
    x.status = 0;
    e->inbox.pop_front();
    return kOk;
}

// ---------------------------------------------------------------- profile items

Result PkoGetProfileItem(uint16_t item, uint8_t* buffer, uint16_t size) {
    if (!buffer) return kBadArgument;
    PKO_NET_CALL("PkoGetProfileItem", "naming");
    std::string user;
    if (Result r = loggedInUser(root, user)) return r;
    std::string bytes;
    bool exists;
    if (Result r = readFile(itemPath(root, user, item), bytes, exists)) return r;
    if (!exists) return kProfileNotFound;
    if (bytes.size() > size) {
        wipe(bytes);
        return kAreaTooSmall;
    }
    std::memset(buffer, 0, size);
    std::memcpy(buffer, bytes.data(), bytes.size());
    wipe(bytes);
    return kOk;
}

static Result storeItem(std::string_view user, uint16_t item, const std::string& bytes) {
    RootLock lock;
    if (lock.status() != kOk) return lock.status();
    const std::string& root = lock.root();
    Directory dir;
    if (Result r = loadDirectory(root, dir)) return r;
    const auto* u = dir.findUser(user);
    if (!u) return kNcNotFound;
    std::string path = itemPath(root, u->name, item);
    if (bytes.empty()) return removeFile(path);
    if (!makeDir(root + "/items", 0700) || !makeDir(root + "/items/" + hexOf(nameKey(u->name)), 0700))
        return kRootDamaged;
    return writeFileAtomic(path, bytes, 0600);
}

Result adminSetProfileItem(std::string_view user, uint16_t item, std::string_view bytes) {
    // The password item is made only from a password, in its scrambled form.
    if (item == kItemPassword || bytes.size() > kItemMax) return kBadArgument;
    return storeItem(user, item, std::string(bytes));
}

Result adminSetNetworkPassword(std::string_view user, std::string_view password) {
    if (password.empty() || password.size() > kPasswordMax) return kBadArgument;
    for (unsigned char c : password)
        if (c < 0x20 || c == 0x7f) return kBadArgument;
    uint32_t u = nameNumber(user);
    std::string item(kPasswordItemSize, '\0');
    // Filler that tells nothing about where the password lies.
    std::mt19937 gen(static_cast<uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count()) ^ u);
    for (auto& c : item) c = static_cast<char>(gen() & 0xFF);
    size_t at = u % (kPasswordItemSize - 16 + 1);
    for (size_t j = 0; j < 16; ++j) {
        uint8_t p = j < password.size() ? static_cast<uint8_t>(password[j]) : 0;
        uint8_t k = static_cast<uint8_t>((u >> (8 * (j % 4))) & 0xFF) ^ static_cast<uint8_t>(0xA5 + 7 * j);
        item[at + j] = static_cast<char>(p ^ k);
    }
    Result r = storeItem(user, kItemPassword, item);
    wipe(item);
    return r;
}

}  // namespace pko
