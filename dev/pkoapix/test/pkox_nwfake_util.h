// The NetWare side's tests: a network root with "ann@sales@acme" logged in
// and her network password stored, the NetWare client's libraries over a
// model of two file servers, and the reply of the local-name lookup.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "nwfake.h"
#include "pkox_objects_util.h"
#include "pkoxnwint.h"

namespace pkoxtest {

constexpr uint32_t kAnnId = 0x01020304;
constexpr uint32_t kEveryoneId = 0x0000A001;
constexpr uint32_t kSupervisorId = 0x00000001;
constexpr uint32_t kBobId = 0x11223344;
constexpr uint32_t kStaffId = 0x0A0B0C0D;

inline std::string be16(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }

// A str(n) field of a reply, as the wire carries it.
inline std::string wireText(const std::string& text) {
    std::string out = be16(static_cast<uint16_t>(text.size())) + text;
    if (text.size() % 2) out.push_back('\0');
    return out;
}

// The directory service's answer to the local-name lookup.
inline std::string localNameReply(const std::string& local, const std::string& server) {
    return be16(2) + be16(0) + wireText(local) + wireText(server);
}

inline std::vector<uint8_t> ncNameValue(const std::string& text, uint16_t kind) {
    std::vector<uint8_t> v(128, 0);
    std::memcpy(v.data(), text.data(), std::min<size_t>(text.size(), 63));
    v[64] = static_cast<uint8_t>(kind);
    v[65] = static_cast<uint8_t>(kind >> 8);
    return v;
}

inline std::vector<uint8_t> serviceEntry(uint32_t flags, const std::string& ncName, const std::string& volume) {
    std::vector<uint8_t> v(128, 0);
    for (int i = 0; i < 4; ++i) v[i] = static_cast<uint8_t>(flags >> (8 * i));
    std::memcpy(v.data() + 8, ncName.data(), std::min<size_t>(ncName.size(), 63));
    std::memcpy(v.data() + 72, volume.data(), std::min<size_t>(volume.size(), 55));
    return v;
}

inline nw::LibServer fileServer(const std::string& name) {
    nw::LibServer s;
    s.name = name;
    s.volumes = {"SYS", "", "VOL1"};
    s.objects = {
        {name, 0x0400, 0x00000100, "", {}},
        {"ANN", 0x0100, kAnnId, "Secret9", {}},
        {"BOB", 0x0100, kBobId, "BOBPW", {}},
        {"SUPERVISOR", 0x0100, kSupervisorId, "root", {}},
        {"EVERYONE", 0x0200, kEveryoneId, "", {}},
        {"STAFF", 0x0200, kStaffId, "", {}},
        {"KINDERLY", 0x7204, 0x00000200, "", {}},
    };
    std::vector<uint8_t> address = {0x00, 0x00, 0xBE, 0xEF, 0x00, 0x1B, 0x0A, 0xFF, 0x00, 0x01, 0x04, 0x51};
    s.objects[0].properties["NET_ADDRESS"] = nw::LibProperty::valueOf(address);
    return s;
}

class NwSide : public Peer {
protected:
    void SetUp() override {
        Peer::SetUp();
        ASSERT_EQ(pko::adminSetNetworkPassword("ann@sales@acme", "Secret9"), 0);
        model_.servers = {fileServer("FS1"), fileServer("FS2")};
        seen_.clear();
        nwcSetPasswordSeamForTest(&NwSide::seam);
    }
    void TearDown() override {
        nwcSetPasswordSeamForTest(nullptr);
        Peer::TearDown();   // unloads the bound libraries
        nw::libDisable();
    }
    // Enables the libraries over the model (as a fresh library load sees them).
    void enable(nw::LibMode mode = nw::kLibFull) {
        nwbResetForLoad();
        nw::libEnable(model_, mode);
    }
    nw::LibFake& fake() { return nw::libState(); }
    nw::LibServer& server(size_t i) { return fake().servers[i]; }
    nw::LibObject& object(size_t server, const std::string& name) {
        for (auto& o : fake().servers[server].objects)
            if (o.name == name) return o;
        ADD_FAILURE() << name;
        return fake().servers[server].objects[0];
    }
    int calls(const std::string& name) {
        auto it = fake().calls.find(name);
        return it == fake().calls.end() ? 0 : it->second;
    }
    // A connection of the workstation as NetWare has it already.
    uint16_t connectAs(size_t serverIndex, uint32_t objectId) {
        uint16_t handle = static_cast<uint16_t>(fake().connections.size() + 1);
        fake().connections.push_back(nw::LibConnection{handle, serverIndex, static_cast<uint16_t>(20 + handle), objectId});
        return handle;
    }
    // A record logged in to FS1 as Ann through an existing connection.
    PkoxNwConn loggedIn(size_t serverIndex = 0) {
        PkoxNwConn r;
        PKOINITNWCONN(&session_, &r);
        uint16_t h = connectAs(serverIndex, kAnnId);
        PKOSETNWCONNCONNECTION(&r, h);
        return r;
    }

    static void seam(const uint8_t* a, const uint8_t* b) {
        bool zero = true;
        for (int i = 0; i < 16; ++i) zero = zero && a[i] == 0 && b[i] == 0;
        seen_.push_back(zero);
    }
    static inline std::vector<bool> seen_;

    nw::LibFake model_;
    PkoxNcSession session_{};
};

}  // namespace pkoxtest
