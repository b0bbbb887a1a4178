// DOS and DPMI services against scripted machines.

#include <gtest/gtest.h>

#include <cstring>

#include "dpmi.h"
#include "realmode.h"

namespace {

// Runs the DOS and DPMI services on simulated machines whose size, drivers and failures each test
// sets. The fixture starts from a default machine, and machine() swaps in another during a test.
// Handlers added by a test record the registers that were sent and script the answers. Where
// selectors are involved, tests also count those still in use, so that a mapping left behind shows
// up as a failure.
class Dpmi : public ::testing::Test {
protected:
    void SetUp() override { dosint::configure(dosint::Machine{}); }
    void TearDown() override {
        dpmiFreeDosBuffer();
        dosint::configure(dosint::Machine{});
    }
    void machine(const dosint::Machine& m) {
        // The buffer and pooled selectors belong to the old machine, so they go back before it is
        // replaced; otherwise the services' static state would carry its numbers into the new one.
        dpmiFreeDosBuffer();
        dosint::configure(m);
    }
};

TEST_F(Dpmi, TransferBufferIsDosMemoryWithTwoAreas) {
    ASSERT_EQ(dpmiAllocDosBuffer(), 0);
    ASSERT_NE(dpmiRequestArea(), nullptr);
    uint16_t seg = dpmiBufferSegment();
    // Equal addresses show that the selector and the real-mode segment reach the same bytes, not a
    // copy.
    EXPECT_EQ(dpmiRequestArea(), dosint::realSpan(seg, 0, 512));
    EXPECT_EQ(dpmiReplyArea(), dosint::realSpan(seg, 512, 256));
    EXPECT_EQ(dpmiAllocDosBuffer(), 0);  // kept, not made twice
    EXPECT_EQ(dpmiBufferSegment(), seg);
    EXPECT_EQ(dpmiFreeDosBuffer(), 0);
    EXPECT_EQ(dpmiRequestArea(), nullptr);
    EXPECT_EQ(dpmiReplyArea(), nullptr);

    dosint::Machine small;
    small.conventionalKb = 64;  // no DOS memory above the system area
    machine(small);
    EXPECT_EQ(dpmiAllocDosBuffer(), kDpmiNoDosMemory);
    EXPECT_EQ(dpmiRequestArea(), nullptr);
}

TEST_F(Dpmi, RealIntPassesNineRegistersAndReturnsTheFlags) {
    dosint::RealRegs seen;
    dosint::addHandler([&](uint8_t n, dosint::RealRegs& r) {
        // Returning false passes the interrupt on as not handled.
        if (n != 0x21) return false;
        seen = r;
        r.eax = 0xAAAA;
        r.ebx = 0xBBBB;
        r.es = 0x1111;
        // Or-ing keeps the other flag bits, so the expected result is the current flags plus
        // carry.
        r.flags |= dosint::kCarry;
        return true;
    });
    RealModeRegs in;
    // Nine different values, so two swapped registers would show. The spare field gets one as
    // well, though it is never sent.
    in.ax = 0x1001; in.bx = 0x1002; in.cx = 0x1003; in.dx = 0x1004; in.di = 0x1005;
    in.es = 0x1006; in.bp = 0x1007; in.si = 0x1008; in.ds = 0x1009; in.spare = 0x100A;
    RealModeRegs out;
    uint16_t flags = dpmiRealInt(0x21, &in, &out);
    EXPECT_EQ(flags, dosint::currentFlags() | dosint::kCarry);
    EXPECT_EQ(seen.eax, 0x1001u); EXPECT_EQ(seen.ebx, 0x1002u); EXPECT_EQ(seen.ecx, 0x1003u);
    EXPECT_EQ(seen.edx, 0x1004u); EXPECT_EQ(seen.edi, 0x1005u); EXPECT_EQ(seen.es, 0x1006);
    EXPECT_EQ(seen.ebp, 0x1007u); EXPECT_EQ(seen.esi, 0x1008u); EXPECT_EQ(seen.ds, 0x1009);
    EXPECT_EQ(seen.flags, dosint::currentFlags());
    // The or of six registers is 0 only if each of them is 0.
    EXPECT_EQ(seen.fs | seen.gs | seen.cs | seen.ip | seen.sp | seen.ss, 0);
    EXPECT_EQ(out.ax, 0xAAAA); EXPECT_EQ(out.bx, 0xBBBB); EXPECT_EQ(out.es, 0x1111);
    // CX and DS were left alone by the handler and come back as sent.
    EXPECT_EQ(out.cx, 0x1003); EXPECT_EQ(out.ds, 0x1009);
}

TEST_F(Dpmi, RealIntReportsARefusedHostCallThroughCarry) {
    dosint::Machine m;
    m.dpmiFailing = dosint::kFailSimulateInt;
    machine(m);
    RealModeRegs r;
    r.ax = 0xD701;
    uint16_t flags = dpmiRealInt(0x2F, &r, &r);
    EXPECT_TRUE(flags & dosint::kCarry);
    // A refused call hands the request back, so AX is not cleared.
    EXPECT_EQ(r.ax, 0xD701);
    // With the call refused BX keeps the 0 it was sent with, which is outside 60h to 66h.
    EXPECT_EQ(dpmiFindNetInterrupt(), kDpmiNoNetInterrupt);
}

TEST_F(Dpmi, TrackedMappingsStopAtTenAndLeaveWithTheBuffer) {
    ASSERT_EQ(dpmiAllocDosBuffer(), 0);
    uint32_t ptrs[10];
    for (int i = 0; i < 10; ++i) {
        // The mappings start one byte apart, from 20000h to 20009h. Each byte is written through
        // its real-mode address and later read at offset 0 of its own pointer, which proves that
        // the offset went into the base.
        ASSERT_EQ(dpmiMapRealTracked(static_cast<uint16_t>(i), 0x2000, &ptrs[i]), 0);
        dosint::realSpan(0x2000, static_cast<uint16_t>(i), 1)[0] = static_cast<uint8_t>(0x40 + i);
    }
    uint32_t extra = 0;
    // The eleventh mapping is turned away while the first ten stay usable, as the next loop
    // checks.
    EXPECT_EQ(dpmiMapRealTracked(0, 0x2000, &extra), kDpmiPoolFull);
    for (int i = 0; i < 10; ++i) {
        const uint8_t* p = dpmiFarSpan(ptrs[i], 1);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], 0x40 + i);
        // 10000h bytes cover offsets 0 to FFFFh, the whole segment; one more passes the limit.
        EXPECT_NE(dpmiFarSpan(ptrs[i], 0x10000), nullptr);   // limit FFFFh
        EXPECT_EQ(dpmiFarSpan(ptrs[i], 0x10001), nullptr);
    }
    EXPECT_EQ(dpmiTrackedCount(), 10u);
    EXPECT_EQ(dpmiFreeDosBuffer(), 0);
    EXPECT_EQ(dpmiTrackedCount(), 0u);
    EXPECT_EQ(dosint::selectorsInUse(), 0u);
    // The pointer's value is unchanged, but its selector is freed, so it no longer reaches memory.
    EXPECT_EQ(dpmiFarSpan(ptrs[3], 1), nullptr);
}

TEST_F(Dpmi, MappingFailuresGiveNoSelector) {
    struct Case { uint16_t selectors; uint32_t failing; };
    // The first case has no selector to give. The other two fail after one was allocated, so the
    // count of 0 below shows that it was returned.
    const Case cases[] = {{0, 0}, {256, dosint::kFailSetBase}, {256, dosint::kFailSetLimit}};
    for (const Case& c : cases) {
        dosint::Machine m;
        m.selectors = c.selectors;
        m.dpmiFailing = c.failing;
        machine(m);
        // A marker value: a failed mapping must not write to the caller's pointer.
        uint32_t p = 0xDEADBEEF;
        EXPECT_EQ(dpmiMapReal(0, 0x1000, &p), kDpmiNoSelector);
        EXPECT_EQ(p, 0xDEADBEEFu);
        EXPECT_EQ(dosint::selectorsInUse(), 0u);
    }
    // Selector 1234h was not handed out here, so there is nothing to free.
    EXPECT_NE(dpmiFreeSel(0x12340000u), 0);
}

TEST_F(Dpmi, VendorInterruptMustBeSixtyToSixtySix) {
    struct Case { uint16_t answer; StatusCode want; };
    // Values on both sides of each edge, 5Fh and 60h, 66h and 67h, plus 0 for no answer.
    const Case cases[] = {{0x5F, kDpmiNoNetInterrupt}, {0x60, 0}, {0x63, 0}, {0x66, 0},
                          {0x67, kDpmiNoNetInterrupt}, {0, kDpmiNoNetInterrupt}};
    for (const Case& c : cases) {
        dosint::configure(dosint::Machine{});
        dosint::RealRegs asked;
        dosint::addHandler([&](uint8_t n, dosint::RealRegs& r) {
            if (n != 0x2F) return false;
            asked = r;
            r.ebx = c.answer;
            return true;
        });
        EXPECT_EQ(dpmiFindNetInterrupt(), c.want) << c.answer;
        EXPECT_EQ(asked.eax, 0xD701u);
        EXPECT_EQ(asked.ebx, 0u);
        // Compared only on success, because a failed search keeps the number found before it.
        if (c.want == 0) {
            EXPECT_EQ(dpmiNetInterrupt(), c.answer);
        }
    }
}

TEST_F(Dpmi, EmsQueryReadsDriverVersionAndPages) {
    uint8_t major = 99, minor = 99;
    uint32_t freeBytes = 1, total = 1;
    // The default machine has no EMS driver, so the query fails at the name check and leaves the
    // marker values 99 and 1 in place.
    EXPECT_FALSE(dpmiEmsQuery(&major, &minor, &freeBytes, &total));
    EXPECT_EQ(major, 99);
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(dosint::selectorsInUse(), 0u);

    struct Case { uint8_t version; uint8_t major, minor; };
    // The version byte holds one digit in each half: 32h is 3 and 2.
    const Case cases[] = {{0x40, 4, 0}, {0x32, 3, 2}};
    for (const Case& c : cases) {
        dosint::Machine m;
        m.ems = true;
        m.emsVersion = c.version;
        m.emsFreePages = 3;
        m.emsTotalPages = 64;
        machine(m);
        ASSERT_TRUE(dpmiEmsQuery(&major, &minor, &freeBytes, &total));
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
        EXPECT_EQ(freeBytes, 3u * 16384);
        EXPECT_EQ(total, 64u * 16384);
        EXPECT_EQ(dosint::selectorsInUse(), 0u);
        // Each result is optional, so null for all four still answers whether EMS is there.
        EXPECT_TRUE(dpmiEmsQuery(nullptr, nullptr, nullptr, nullptr));
    }

    // A driver that fails its status call answers no EMS.
    dosint::addHandler([](uint8_t n, dosint::RealRegs& r) {
        // Catches only function 40h, the first call the query makes. The machine still has its
        // driver, so the name check passes and the 80h in AH is what ends the query.
        if (n != 0x67 || dosint::hib(r.eax) != 0x40) return false;
        dosint::setHib(r.eax, 0x80);
        return true;
    });
    major = 99;
    EXPECT_FALSE(dpmiEmsQuery(&major, nullptr, nullptr, nullptr));
    EXPECT_EQ(major, 99);
}

TEST_F(Dpmi, MemoryFigures) {
    uint32_t freeBytes = 5, total = 5;
    ASSERT_TRUE(dpmiConventionalMemory(&freeBytes, &total));
    EXPECT_EQ(total, 640u * 1024);
    EXPECT_EQ(freeBytes, 0u);

    dosint::Machine m;
    m.dpmiPageSize = 4096;
    m.dpmiTotalPages = 1000;
    // Not a multiple of 4096, so it cannot come from the page count by mistake.
    m.freeSpace = 123456;
    machine(m);
    ASSERT_TRUE(dpmiMemoryInfo(&freeBytes, &total));
    // 1000 pages of 4096 bytes.
    EXPECT_EQ(total, 4096000u);
    EXPECT_EQ(freeBytes, 123456u);

    for (uint32_t failing : {dosint::kFailPageSize, dosint::kFailMemoryInfo}) {
        m.dpmiFailing = failing;
        machine(m);
        // Both start at 7 and must stay so, as either host call failing comes before any result is
        // stored.
        freeBytes = total = 7;
        EXPECT_FALSE(dpmiMemoryInfo(&freeBytes, &total));
        EXPECT_EQ(freeBytes, 7u);
        EXPECT_EQ(total, 7u);
    }
}

TEST_F(Dpmi, CpuClassFromTheWindowsFlags) {
    struct Case { uint32_t flags; uint16_t want; };
    // The last two cases share the fallback: a 486 flag and no flag at all both give 20.
    const Case cases[] = {{dosint::kCpu286, 18}, {dosint::kCpu386, 19}, {dosint::kCpu486, 20}, {0, 20}};
    for (const Case& c : cases) {
        dosint::Machine m;
        m.winFlags = c.flags;
        machine(m);
        EXPECT_EQ(dpmiCpuClass(), c.want);
    }
    EXPECT_EQ(dpmiTempDirectory(), nullptr);
}

}  // namespace
