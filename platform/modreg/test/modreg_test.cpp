// The module registry: only registered bare names load; handles, counts and
// lookups by name; the network client stand-in's registration.

#include <gtest/gtest.h>

#include <string>

#include "modreg.h"
#include "pko.h"
#include "realmode.h"

namespace {

int probe() { return 7; }

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        modreg::clearRegistry();
        dosint::configure(dosint::Machine{});
    }
    void TearDown() override {
        modreg::clearRegistry();
        dosint::configure(dosint::Machine{});
    }
};

TEST_F(Registry, OnlyRegisteredBareNamesLoad) {
    modreg::registerModule("test.dll", [](std::string_view p) -> void* {
        return p == "Probe" ? reinterpret_cast<void*>(&probe) : nullptr;
    });
    struct Case { const char* name; bool loads; };
    const Case cases[] = {
        {"test.dll", true}, {"TEST.DLL", true}, {"Test", true},
        {"C:\\WINDOWS\\TEST.DLL", false}, {".\\test.dll", false}, {"/tmp/test.dll", false},
        {"other.dll", false}, {"", false}, {nullptr, false},
    };
    for (const Case& c : cases) {
        uint16_t h = modreg::LoadLibrary(c.name);
        EXPECT_EQ(h > 32, c.loads) << (c.name ? c.name : "(null)");
        if (h > 32) modreg::FreeLibrary(h);
    }
    EXPECT_EQ(modreg::loadCount("test.dll"), 0u);
}

TEST_F(Registry, ProceduresAreFoundThroughALoadedHandleOnly) {
    modreg::registerModule("test.dll", [](std::string_view p) -> void* {
        return p == "Probe" ? reinterpret_cast<void*>(&probe) : nullptr;
    });
    uint16_t h = modreg::LoadLibrary("TEST.DLL");
    ASSERT_GT(h, 32);
    auto* f = reinterpret_cast<int (*)()>(modreg::GetProcAddress(h, "Probe"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f(), 7);
    EXPECT_EQ(modreg::GetProcAddress(h, "Missing"), nullptr);
    EXPECT_EQ(modreg::GetProcAddress(h, nullptr), nullptr);
    EXPECT_EQ(modreg::LoadLibrary("test.dll"), h);
    EXPECT_EQ(modreg::loadCount("test.dll"), 2u);
    modreg::FreeLibrary(h);
    modreg::FreeLibrary(h);
    EXPECT_EQ(modreg::GetProcAddress(h, "Probe"), nullptr);
    EXPECT_EQ(modreg::GetProcAddress(0x1234, "Probe"), nullptr);
    EXPECT_EQ(modreg::loadsEver("test.dll"), 2u);
}

TEST_F(Registry, NetworkClientStandInRegistersItsLibrariesAndInterrupt) {
    EXPECT_LE(modreg::LoadLibrary("PKOAPI.DLL"), 32);
    modreg::installNetworkClient(0x62);
    uint16_t h = modreg::LoadLibrary("PKOAPI.DLL");
    ASSERT_GT(h, 32);
    EXPECT_EQ(modreg::GetProcAddress(h, "pkogetusername"), reinterpret_cast<void*>(&pko::PkoGetUserName));
    EXPECT_EQ(modreg::GetProcAddress(h, "NoSuchEntry"), nullptr);
    modreg::FreeLibrary(h);
    EXPECT_GT(modreg::LoadLibrary("pkomail.dll"), 32);
    dosint::RealRegs r;
    r.eax = 0xD701;
    dosint::intCall(0x2F, r);
    EXPECT_EQ(r.ebx, 0x62u);
}

}  // namespace
