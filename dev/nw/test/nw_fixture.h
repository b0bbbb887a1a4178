// A machine with the DOS transfer buffer and, when asked, the NetWare shell.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dpmi.h"
#include "nw.h"
#include "nwfake.h"
#include "realmode.h"

class NwMachine : public ::testing::Test {
protected:
    void SetUp() override {
        nw::fakeDisable();
        dpmiFreeDosBuffer();
        dosint::configure(dosint::Machine{});
        ASSERT_EQ(dpmiAllocDosBuffer(), 0);
    }
    void TearDown() override {
        nw::fakeDisable();
        dpmiFreeDosBuffer();
        dosint::configure(dosint::Machine{});
    }

    static nw::FakeServer server(const std::string& name, uint8_t seed) {
        nw::FakeServer s;
        s.name = name;
        for (size_t i = 0; i < 12; ++i) s.address[i] = static_cast<uint8_t>(seed + i);
        nw::FakeObject self;
        self.name = name;
        self.type = 4;
        self.id = 0x100u + seed;
        self.properties["NET_ADDRESS"] = std::vector<uint8_t>(s.address.begin(), s.address.end());
        s.objects.push_back(self);
        nw::FakeObject ann;
        ann.name = "ANN";
        ann.type = 1;
        ann.id = 0x00010203;
        s.objects.push_back(ann);
        s.connections[5] = ann.id;
        return s;
    }

    // Two servers; drive F on the first (permanent, handle 3), G on the second.
    static nw::Fake twoServers() {
        nw::Fake f;
        f.servers.push_back(server("SRV1", 0x10));
        f.servers.push_back(server("SRV2", 0x40));
        f.stationConnection = 5;
        f.drives[5] = nw::FakeDrive{kNwDrivePermanent, 1, 3};
        f.drives[6] = nw::FakeDrive{kNwDriveTemporary, 2, 4};
        f.drives[2] = nw::FakeDrive{0x80, 0, 0};
        // Each bindery knows the other file server and its address.
        f.servers[0].objects.push_back(f.servers[1].objects[0]);
        f.servers[1].objects.push_back(f.servers[0].objects[0]);
        f.servers[0].dirHandles[3] = "SYS:";
        f.servers[0].dirHandles[7] = "SYS:PUBLIC\\MAIL";
        return f;
    }
};
