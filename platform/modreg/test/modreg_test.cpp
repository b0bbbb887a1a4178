// The module registry: only registered bare names load; handles, counts and
// lookups by name; the network client stand-in's registration.

#include <gtest/gtest.h>

#include <string>

#include "modreg.h"
#include "pko.h"
#include "realmode.h"

namespace {

// Drives the registry through its public functions with small lambdas as modules, and compares
// handles, counts, addresses and the order of notices with the expected ones. The registry table
// is static and outlives a test, so the fixture clears it and reconfigures the machine layer
// before and after each one. probe and probeTwo return different numbers, 7 and 9, so a call
// through a looked-up address shows which function was found. The last test leaves the hand-made
// modules aside and goes through installNetworkClient.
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
    // A result above 32 is a handle; the refusals here are all 2. Each handle is freed at once, so
    // the final count of 0 also shows that the refused spellings of the name added no load.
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
    // A second load answers the same handle and raises the count to 2, so it takes two frees
    // before the handle stops resolving.
    EXPECT_EQ(modreg::LoadLibrary("test.dll"), h);
    EXPECT_EQ(modreg::loadCount("test.dll"), 2u);
    modreg::FreeLibrary(h);
    modreg::FreeLibrary(h);
    EXPECT_EQ(modreg::GetProcAddress(h, "Probe"), nullptr);
    // 0x1234 lies 0x234 above the first handle, which is no multiple of 16, so it fits no slot.
    EXPECT_EQ(modreg::GetProcAddress(0x1234, "Probe"), nullptr);
    EXPECT_EQ(modreg::loadsEver("test.dll"), 2u);
}

int probeTwo() { return 9; }

TEST_F(Registry, OrdinalsAndTheFirstLoadAndLastFreeNotices) {
    // The notices append to this string by reference, so its letters record both how often and in
    // which order they ran.
    std::string events;
    modreg::ModuleEntry e;
    e.byName = [](std::string_view p) -> void* { return p == "Probe" ? reinterpret_cast<void*>(&probe) : nullptr; };
    e.byOrdinal = [](uint16_t n) -> void* {
        return n == 3 ? reinterpret_cast<void*>(&probe) : n == 4 ? reinterpret_cast<void*>(&probeTwo) : nullptr;
    };
    e.firstLoad = [&] { events += "L"; };
    e.lastFree = [&] { events += "F"; };
    modreg::registerModule("ORD.DLL", e);
    modreg::registerModule("plain.dll", [](std::string_view) -> void* { return reinterpret_cast<void*>(&probe); });

    uint16_t a = modreg::LoadLibrary("ord");
    uint16_t b = modreg::LoadLibrary("ORD.DLL");
    ASSERT_GT(a, 32);
    EXPECT_EQ(a, b);
    EXPECT_EQ(events, "L");
    struct Case { uint16_t ordinal; int value; };
    // Ordinals 5 and 0 give a null address, shown as value 0; ordinal 0 is refused by the registry
    // before the lambda is asked.
    for (const Case& c : {Case{3, 7}, Case{4, 9}, Case{5, 0}, Case{0, 0}}) {
        auto* f = reinterpret_cast<int (*)()>(modreg::GetProcAddress(a, c.ordinal));
        EXPECT_EQ(f ? f() : 0, c.value) << c.ordinal;
    }
    EXPECT_EQ(modreg::GetProcAddress(a, "Probe"), reinterpret_cast<void*>(&probe));
    uint16_t p = modreg::LoadLibrary("plain");
    EXPECT_EQ(modreg::GetProcAddress(p, uint16_t{1}), nullptr);
    modreg::FreeLibrary(p);

    modreg::FreeLibrary(a);
    EXPECT_EQ(events, "L");
    modreg::FreeLibrary(b);
    EXPECT_EQ(events, "LF");
    modreg::FreeLibrary(b);   // not loaded any more: no second notice
    EXPECT_EQ(events, "LF");
    EXPECT_EQ(modreg::GetProcAddress(a, uint16_t{3}), nullptr);
    // A full cycle from 0 to 1 and back runs both notices again, since they depend on the current
    // count and not on loadsEver.
    modreg::FreeLibrary(modreg::LoadLibrary("ord"));
    EXPECT_EQ(events, "LFLF");
}

TEST_F(Registry, AModuleHandleIsFoundOnlyWhileTheModuleIsLoaded) {
    // The lookup knows no procedure, but being non-empty it still makes the module loadable.
    modreg::registerModule("NETWARE.DRV", [](std::string_view) -> void* { return nullptr; });
    struct Case { const char* name; bool found; };
    const Case notLoaded[] = {{"NETWARE.DRV", false}, {"netware.drv", false}, {"NOSUCH.DLL", false}, {nullptr, false}};
    for (const Case& c : notLoaded) EXPECT_EQ(modreg::GetModuleHandle(c.name), 0) << (c.name ? c.name : "null");
    EXPECT_EQ(modreg::loadsEver("NETWARE.DRV"), 0u);   // asking loads nothing
    uint16_t h = modreg::LoadLibrary("NETWARE.DRV");
    ASSERT_GT(h, 32);
    EXPECT_EQ(modreg::GetModuleHandle("netware.drv"), h);
    EXPECT_EQ(modreg::GetModuleHandle("C:\\NETWARE.DRV"), 0);
    EXPECT_EQ(modreg::loadCount("NETWARE.DRV"), 1u);
    modreg::FreeLibrary(h);
    EXPECT_EQ(modreg::GetModuleHandle("NETWARE.DRV"), 0);
}

TEST_F(Registry, NetworkClientStandInRegistersItsLibrariesAndInterrupt) {
    // Refused beforehand, which shows that the later load succeeds because of
    // installNetworkClient.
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
