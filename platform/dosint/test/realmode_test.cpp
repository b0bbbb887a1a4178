// The simulated machine: call structure layout, DOS memory, selectors, the
// interrupt chain and the built-in answers.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "realmode.h"

namespace {

// Checks the simulated machine through its public functions: the register image, DOS memory and
// selectors, then the interrupt chain, the built-in answers and the failure switches. The machine
// is one state shared by the whole process, so the fixture resets it to defaults before and after
// each test. Tests that need another setup call configure themselves, which also drops blocks,
// selectors and handlers.
class Machine : public ::testing::Test {
protected:
    void SetUp() override { dosint::configure(dosint::Machine{}); }
    void TearDown() override { dosint::configure(dosint::Machine{}); }
};

TEST_F(Machine, CallStructureIsTheFiftyByteLayout) {
    dosint::RealRegs r;
    r.edi = 0x11111111; r.esi = 0x22222222; r.ebp = 0x33333333; r.reserved = 0x44444444;
    r.ebx = 0x55555555; r.edx = 0x66666666; r.ecx = 0x77777777; r.eax = 0x88888888;
    r.flags = 0x0101; r.es = 0x0202; r.ds = 0x0303; r.fs = 0x0404; r.gs = 0x0505;
    r.ip = 0x0606; r.cs = 0x0707; r.sp = 0x0808; r.ss = 0x0909;
    uint8_t b[50];
    dosint::encodeCallStruct(r, b);
    std::vector<uint8_t> want;
    // Every field holds one repeated byte that no other field uses, so a field at the wrong offset
    // shows up in the comparison.
    for (uint8_t v : {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})
        for (int i = 0; i < 4; ++i) want.push_back(v);
    for (uint8_t v = 1; v <= 9; ++v) { want.push_back(v); want.push_back(v); }
    EXPECT_EQ(std::vector<uint8_t>(b, b + 50), want);
    dosint::RealRegs back = dosint::decodeCallStruct(b);
    EXPECT_EQ(back.ebx, r.ebx);
    EXPECT_EQ(back.ss, r.ss);
}

TEST_F(Machine, DosBlocksLieBelowTheTopOfConventionalMemory) {
    dosint::Machine m;
    // The top is paragraph 80 * 64 = 0x1400 and blocks start at 0x1000, which leaves 1024
    // paragraphs: exactly two blocks of 8192 bytes.
    m.conventionalKb = 80;  // DOS memory from 64 KB to 80 KB: 16 KB
    dosint::configure(m);
    uint32_t a = dosint::GlobalDosAlloc(8192);
    ASSERT_NE(a, 0u);
    uint32_t b = dosint::GlobalDosAlloc(8192);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(dosint::GlobalDosAlloc(16), 0u);
    // 8192 bytes are 512 paragraphs, so the second block follows the first without a gap.
    EXPECT_EQ(b >> 16, (a >> 16) + 512);
    // The selector reaches the block and no further.
    uint16_t sel = static_cast<uint16_t>(a);
    uint8_t* p = dosint::selectorSpan(sel, 0, 8192);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, dosint::realSpan(static_cast<uint16_t>(a >> 16), 0, 1));
    // The range would end at offset 8192, one past the limit of 8191.
    EXPECT_EQ(dosint::selectorSpan(sel, 8191, 2), nullptr);
    EXPECT_EQ(dosint::GlobalDosFree(sel), 0);
    EXPECT_EQ(dosint::selectorSpan(sel, 0, 1), nullptr);
    // The second block still holds the upper half, so this succeeds only if the freed lower half
    // is found again.
    EXPECT_NE(dosint::GlobalDosAlloc(8192), 0u);
}

TEST_F(Machine, SelectorsMapRealAddressesWithinTheirLimit) {
    uint16_t sel = dosint::AllocSelector(dosint::dataSelector());
    ASSERT_NE(sel, 0);
    // With this base, offset 0xFFFF is linear 0x10FFEF, the last byte before kMemorySize. The
    // selector starts with limit 0, copied from the data selector, so the limit has to be raised
    // as well.
    EXPECT_FALSE(dosint::setSegmentBase(sel, 0xFFFF0));
    EXPECT_FALSE(dosint::setSegmentLimit(sel, 0xFFFF));
    // FFFF:FFFF is the last byte that segment arithmetic reaches.
    EXPECT_NE(dosint::selectorSpan(sel, 0xFFFF, 1), nullptr);
    EXPECT_EQ(dosint::FreeSelector(sel), 0);
    // The entry is no longer in use, so a second free hands the selector back as its sign of
    // failure.
    EXPECT_EQ(dosint::FreeSelector(sel), sel);
    EXPECT_EQ(dosint::selectorSpan(sel, 0, 1), nullptr);
    EXPECT_EQ(dosint::realSpan(0xFFFF, 0xFFFF, 2), nullptr);
}

TEST_F(Machine, HandlersSeeCallsNewestFirstAndTheMachineAnswersTheRest) {
    std::vector<int> seen;
    // Claims only interrupt 0x60, so the 0x12 calls below pass through it to the built-in machine.
    int a = dosint::addHandler([&](uint8_t n, dosint::RealRegs&) { seen.push_back(1); return n == 0x60; });
    int b = dosint::addHandler([&](uint8_t, dosint::RealRegs&) { seen.push_back(2); return false; });
    dosint::RealRegs r;
    r.eax = 0x1234;
    dosint::intCall(0x12, r);
    // The handler added last runs first, and returning false passes the call on to the older one.
    EXPECT_EQ(seen, (std::vector<int>{2, 1}));
    EXPECT_EQ(dosint::lo(r.eax), 640);
    dosint::removeHandler(b);
    dosint::removeHandler(a);
    seen.clear();
    dosint::intCall(0x12, r);
    EXPECT_TRUE(seen.empty());
}

TEST_F(Machine, BuiltInAnswersOfAMachineWithoutNetworkOrEms) {
    struct Case { uint8_t interrupt; uint32_t eax; uint32_t wantEax; uint32_t wantEbx; bool carry; };
    const Case cases[] = {
        {0x2F, 0xD701, 0xD701, 0, false},     // no vendor network: BX stays 0
        {0x21, 0xC602, 0xC602, 0, false},     // no shell: registers as they were
        {0x21, 0xDC00, 0xDC00, 0, false},
        {0x21, 0x5F44, 1, 0, true},           // no redirector
        {0x21, 0x5F02, 1, 0, true},
        {0x2A, 0x0000, 0x0000, 0, false},
        {0x67, 0x4000, 0x4000, 0, false},     // no EMS driver: untouched
    };
    for (const Case& c : cases) {
        dosint::RealRegs r;
        r.eax = c.eax;
        dosint::intCall(c.interrupt, r);
        EXPECT_EQ(r.eax, c.wantEax) << std::hex << int(c.interrupt) << " " << c.eax;
        EXPECT_EQ(r.ebx, c.wantEbx);
        EXPECT_EQ((r.flags & dosint::kCarry) != 0, c.carry);
    }
    // The vector of INT 67h leads to no driver name.
    const uint8_t* v = dosint::realSpan(0, 0x19C, 4);
    EXPECT_EQ(v[0] | v[1] | v[2] | v[3], 0);
}

TEST_F(Machine, ConfiguredEmsAndVendorInterruptAnswer) {
    dosint::Machine m;
    m.ems = true;
    m.emsVersion = 0x32;
    m.emsFreePages = 5;
    m.emsTotalPages = 9;
    m.vendorInterrupt = 0x61;
    dosint::configure(m);
    const uint8_t* v = dosint::realSpan(0, 0x19C, 4);
    uint16_t seg = static_cast<uint16_t>(v[2] | (v[3] << 8));
    EXPECT_EQ(std::memcmp(dosint::realSpan(seg, 10, 8), "EMMXXXX0", 8), 0);
    dosint::RealRegs r;
    r.eax = 0x4600;
    dosint::intCall(0x67, r);
    // The version call sets AH to the status 0 and AL to the configured 0x32, so AX is 0x0032.
    EXPECT_EQ(dosint::lo(r.eax), 0x0032);
    r.eax = 0x4200;
    dosint::intCall(0x67, r);
    EXPECT_EQ(dosint::lo(r.ebx), 5);
    EXPECT_EQ(dosint::lo(r.edx), 9);
    // Fresh registers, because only the low half of EBX is written and the check below compares
    // all 32 bits.
    dosint::RealRegs q;
    q.eax = 0xD701;
    dosint::intCall(0x2F, q);
    EXPECT_EQ(q.ebx, 0x61u);
}

TEST_F(Machine, FailingDpmiFunctionsSetCarry) {
    dosint::Machine m;
    m.dpmiFailing = dosint::kFailMemoryInfo | dosint::kFailSimulateInt;
    dosint::configure(m);
    uint8_t info[48];
    EXPECT_TRUE(dosint::getFreeMemoryInfo(info));
    uint8_t cs[50] = {};
    EXPECT_TRUE(dosint::simulateRealInt(0x21, 0, 0, cs));
    uint32_t page = 0;
    // Its bit isn't set in dpmiFailing, so this call still succeeds and reports the default page
    // size: each bit fails only its own function.
    EXPECT_FALSE(dosint::getPageSize(&page));
    EXPECT_EQ(page, 4096u);
}

}  // namespace
