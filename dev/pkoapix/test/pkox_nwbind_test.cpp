// The NetWare binding: decided once per load, the libraries loaded only
// when NETWARE.DRV runs with its request entry, each function bound on
// first use; ids and job numbers turned round at the boundary.

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "modreg.h"
#include "pkox_nwfake_util.h"

namespace {

using pkoxtest::NwSide;

// Adds nothing to NwSide; it gives these tests a suite name of their own.
class Bind : public NwSide {};


// The first call decides whether NetWare is there, and the answer is kept, a negative one
// included. Both refused calls leave count at 7, so a caller must look at the status before using
// an output.
TEST_F(Bind, WithoutNetWareEveryCallGives4889AndNothingLoads) {
    // Forgets a decision made earlier in the same process; otherwise the first check would report
    // that one.
    nwbResetForLoad();
    uint16_t count = 7;
    EXPECT_EQ(PKOISNWAVAILABLE(), 0);
    EXPECT_EQ(PKOGETNWLOCALCONNECTIONINFO(0, &count, nullptr, nullptr, 0), PKOX_E_NO_NETWARE);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(pkox::NWPSCfgVerifyPrintServer(0, 1, "PS"), PKOX_E_NO_NETWARE);
    EXPECT_EQ(modreg::loadsEver("NWCALLS.DLL"), 0u);
    EXPECT_EQ(modreg::loadsEver("NWPSRV.DLL"), 0u);
    // The decision is marked as made although nothing was loaded. This mark is why starting
    // NetWare below changes nothing until the next reset.
    EXPECT_EQ(nwbTable().boundOnce, 1);

    // NetWare started later: the decision stands until the library is
    // loaded afresh.
    nw::libEnable(model_, nw::kLibFull);
    EXPECT_EQ(PKOISNWAVAILABLE(), 0);
    EXPECT_EQ(PKOGETNWLOCALCONNECTIONINFO(0, &count, nullptr, nullptr, 0), PKOX_E_NO_NETWARE);
    EXPECT_EQ(modreg::loadsEver("NWCALLS.DLL"), 0u);
    // After the reset the same two calls succeed. The count drops from 7 to 0 because no
    // connection exists yet, and NWCallsInit runs once for both calls.
    nwbResetForLoad();
    EXPECT_EQ(PKOISNWAVAILABLE(), 1);
    EXPECT_EQ(PKOGETNWLOCALCONNECTIONINFO(0, &count, nullptr, nullptr, 0), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(calls("NWCallsInit"), 1);
}

// The statuses tell three situations apart: no usable NetWare at all, NetWare without the print
// function, and an answer from the print library itself. In the last, kPsNoSuchObject is proof
// that the call got through, since PS1 is not known there.
TEST_F(Bind, EachModeBindsWhatItHas) {
    struct Case {
        nw::LibMode mode;
        uint16_t available, connections, print;
        // Load counts expected while the libraries are bound. With kLibNoPrint NWCALLS.DLL is
        // loaded and NWPSRV.DLL is not.
        size_t callsLoaded, psrvLoaded;
    };
    const Case cases[] = {
        {nw::kLibAbsent, 0, PKOX_E_NO_NETWARE, PKOX_E_NO_NETWARE, 0, 0},
        {nw::kLibDriverOnly, 0, PKOX_E_NO_NETWARE, PKOX_E_NO_NETWARE, 0, 0},
        {nw::kLibNoPrint, 1, 0, PKOX_E_NO_NW_FUNCTION, 1, 0},
        {nw::kLibFull, 1, 0, nw::kPsNoSuchObject, 1, 1},
    };
    for (const Case& c : cases) {
        enable(c.mode);
        uint16_t count = 0;
        EXPECT_EQ(PKOISNWAVAILABLE(), c.available) << c.mode;
        EXPECT_EQ(PKOGETNWLOCALCONNECTIONINFO(0, &count, nullptr, nullptr, 0), c.connections) << c.mode;
        // A connection can be made only in the modes that have the library; in the others the call
        // is refused before the handle matters, so 0 will do.
        uint16_t h = c.available ? connectAs(0, pkoxtest::kAnnId) : 0;
        // Asked twice: a missing function stays missing.
        EXPECT_EQ(pkox::NWPSCfgVerifyPrintServer(0, h, "PS1"), c.print) << c.mode;
        EXPECT_EQ(pkox::NWPSCfgVerifyPrintServer(0, h, "PS1"), c.print) << c.mode;
        // By now several calls have gone through the libraries, so a count of 1 also shows that
        // later calls do not load them again.
        EXPECT_EQ(modreg::loadCount("NWCALLS.DLL"), c.callsLoaded) << c.mode;
        EXPECT_EQ(modreg::loadCount("NWPSRV.DLL"), c.psrvLoaded) << c.mode;
        // A function the library does not have is 4890 alone.
        if (c.available) {
            void* slot = nullptr;
            // In the kLibNoPrint row the whole library is absent, in the kLibFull row just the
            // function, and both give the same status.
            EXPECT_EQ(nwbBind(&nwbTable().psrv, "NWPSNoSuchFunction", &slot), PKOX_E_NO_NW_FUNCTION) << c.mode;
        }
        // Unbinding must release what was loaded. A reference left over would be added to the
        // counts expected for the next mode.
        nwbUnbind();
        EXPECT_EQ(modreg::loadCount("NWCALLS.DLL"), 0u) << c.mode;
        EXPECT_EQ(modreg::loadCount("NWPSRV.DLL"), 0u) << c.mode;
        nw::libDisable();
    }
}

// A slot is null until its function is first called. After that the pointer found is used again,
// which the equal slot value after the second call shows.
TEST_F(Bind, AFunctionIsLookedUpOnceAndItsSlotKept) {
    enable();
    uint16_t count = 0;
    EXPECT_EQ(nwbTable().slots[kNwb_NWGetConnectionList], nullptr);
    EXPECT_EQ(PKOGETNWLOCALCONNECTIONINFO(0, &count, nullptr, nullptr, 0), 0);
    void* slot = nwbTable().slots[kNwb_NWGetConnectionList];
    EXPECT_NE(slot, nullptr);
    EXPECT_EQ(PKOGETNWLOCALCONNECTIONINFO(0, &count, nullptr, nullptr, 0), 0);
    EXPECT_EQ(nwbTable().slots[kNwb_NWGetConnectionList], slot);
    // The availability test binds nothing.
    EXPECT_EQ(nwbBind(&nwbTable().calls, "", nullptr), 0);
    // slot still holds the good pointer copied above, so finding it null shows that a failed bind
    // clears its output. It is a local copy, and the table's own slot is not touched.
    EXPECT_EQ(nwbBind(&nwbTable().calls, "NoSuchFunction", &slot), PKOX_E_NO_NW_FUNCTION);
    EXPECT_EQ(slot, nullptr);
}

// A driver that is present is not enough. In both halves the module handle is valid, but with
// kLibDriverOnly the search ends with 2 because the driver has no request entry.
TEST_F(Bind, TheDriversRequestEntryIsFoundOrNot) {
    enable(nw::kLibFull);
    uint16_t driver = modreg::GetModuleHandle("NETWARE.DRV");
    ASSERT_NE(driver, 0);
    EXPECT_EQ(nwbFindNetWareRequest(driver), 0);
    EXPECT_NE(nwbTable().netWareRequest, nullptr);
    nw::libDisable();
    enable(nw::kLibDriverOnly);
    // Fetched again because the driver was taken away and set up anew in between.
    driver = modreg::GetModuleHandle("NETWARE.DRV");
    ASSERT_NE(driver, 0);
    EXPECT_EQ(nwbFindNetWareRequest(driver), 2);
}

// nwbSwapLong reverses all four bytes. nwbSwapWordToLong takes the low half, swaps its two bytes
// and leaves the high half zero: from 0xABCD1234 it keeps 0x1234 and gives 0x3412.
TEST_F(Bind, ByteOrderHelpers) {
    struct Case { uint32_t in, longOut, jobOut; };
    const Case cases[] = {
        {0x01020304, 0x04030201, 0x0403},
        {0xABCD1234, 0x3412CDAB, 0x3412},
        {0x0000FFFF, 0xFFFF0000, 0xFFFF},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nwbSwapLong(c.in), c.longOut) << std::hex << c.in;
        EXPECT_EQ(nwbSwapWordToLong(c.in), c.jobOut) << std::hex << c.in;
        // Swapping twice gives the first value back, so one helper serves both directions.
        EXPECT_EQ(nwbSwapLong(nwbSwapLong(c.in)), c.in);
    }
    EXPECT_EQ(nwbSwapWord(0x1234), 0x3412);
}

// The caller works with kBobId in both directions, while the fake library records the id in the
// form in which it arrives there.
TEST_F(Bind, IdsReachNetWareReversedAndComeBackRestored) {
    enable();
    PkoxNwConn r = loggedIn();
    uint32_t id = 0;
    EXPECT_EQ(PKOMAPNWNAMETONWID(&r, "BOB", 0x0100, &id), 0);
    EXPECT_EQ(id, pkoxtest::kBobId);
    // The name lookup may have left ids here; clearing them lets the check below see the second
    // call alone.
    fake().idsSeen.clear();
    char name[48] = "";
    uint16_t type = 0;
    EXPECT_EQ(PKOMAPNWIDTONWNAME(&r, pkoxtest::kBobId, name, sizeof name, &type), 0);
    EXPECT_STREQ(name, "BOB");
    EXPECT_EQ(type, 0x0100);
    ASSERT_EQ(fake().idsSeen.size(), 1u);
    EXPECT_EQ(fake().idsSeen[0], 0x44332211u);
}

// Shows the two ways of turning numbers side by side: a queue id is reversed over all four bytes,
// a job number is cut to its low half first.
TEST_F(Bind, JobNumbersTravelAsTheirSwappedLowHalf) {
    // The queue and its job go into model_ before enable(), so that the fake library starts with
    // them.
    nw::LibQueue q;
    q.id = 0x00C0FFEE;
    nw::LibJob job;
    job.record[28] = 0x34;
    job.record[29] = 0x12;   // job 0x1234
    job.fileSize = 99;
    q.jobs.push_back(job);
    model_.servers[0].queues.push_back(q);
    enable();
    uint16_t h = connectAs(0, pkoxtest::kAnnId);
    uint32_t size = 0;
    // Whatever the caller's high half, NetWare sees 0x3412.
    EXPECT_EQ(nwxGetQueueJobFileSize2(h, 0x00C0FFEE, 0xBEEF1234, &size), 0);
    EXPECT_EQ(size, 99u);
    EXPECT_EQ(nwxRemoveJobFromQueue2(h, 0x00C0FFEE, 0x00001234), 0);
    ASSERT_EQ(fake().jobsSeen.size(), 2u);
    EXPECT_EQ(fake().jobsSeen[0], 0x3412u);
    EXPECT_EQ(fake().jobsSeen[1], 0x3412u);
    // All four bytes of 0x00C0FFEE in reverse order; swapping each half by itself would give
    // another number.
    EXPECT_EQ(fake().queueIdsSeen[0], 0xEEFFC000u);
    // The job is really gone, so the swapped number matched the one stored in the job's record.
    EXPECT_TRUE(server(0).queues[0].jobs.empty());
}

// The set calls send some fields in NetWare's order, but the caller's record must read the same
// afterwards, on success and on failure. Otherwise a caller that sends the record again would have
// those fields turned the wrong way.
TEST_F(Bind, RecordsHandedToASetComeBackAsTheyWere) {
    nw::LibQueue q;
    q.id = 0x00000501;
    nw::LibJob job;
    job.record[28] = 7;
    q.jobs.push_back(job);
    model_.servers[0].queues.push_back(q);
    nw::LibEntry dir;
    dir.directory = true;
    model_.servers[0].entries["SYS:DATA"] = dir;
    enable();
    uint16_t h = connectAs(0, pkoxtest::kAnnId);

    std::vector<uint8_t> jobRecord(kNwJobRecordSize);
    // Neighbouring bytes differ by 7, so a field left turned round cannot pass for an untouched
    // one; a record of equal bytes would hide it.
    for (size_t i = 0; i < jobRecord.size(); ++i) jobRecord[i] = static_cast<uint8_t>(i * 7 + 1);
    // The job number must match the job in the queue, whose record holds 7 at offset 28.
    nwPut32(jobRecord.data() + 28, 7);
    const std::vector<uint8_t> jobBefore = jobRecord;
    struct Case { uint32_t queue; uint16_t status; };
    // No queue has the id 0x999, so the second row takes the failure path, where restoring the
    // record is easily forgotten.
    const Case jobCases[] = {{0x00000501, 0}, {0x00000999, nw::kNwNoSuchQueue}};
    for (const Case& c : jobCases) {
        EXPECT_EQ(nwxChangeQueueJobEntry2(h, c.queue, jobRecord.data()), c.status);
        EXPECT_EQ(jobRecord, jobBefore) << c.status;
    }
    // NetWare got the five fields in its order.
    ASSERT_EQ(fake().jobRecordsSeen.size(), 1u);
    const auto& sent = fake().jobRecordsSeen[0];
    EXPECT_EQ(nwGet32(sent.data() + 8), nwbSwapLong(nwGet32(jobBefore.data() + 8)));
    // The job number 7 has the low half 0x0007, which swaps to 0x0700. A full reversal, as at
    // offset 8, would give 0x07000000 instead.
    EXPECT_EQ(nwGet32(sent.data() + 28), 0x0700u);
    EXPECT_EQ(nwGet16(sent.data() + 120), nwbSwapWord(nwGet16(jobBefore.data() + 120)));

    std::vector<uint8_t> entry(kNwEntryRecordSize);
    for (size_t i = 0; i < entry.size(); ++i) entry[i] = static_cast<uint8_t>(i * 3 + 5);
    const std::vector<uint8_t> entryBefore = entry;
    uint8_t dh = 0;
    ASSERT_EQ(pkox::NWAllocTemporaryDirectoryHandle(h, 0, "SYS:DATA", &dh, nullptr), 0);
    // The struct is used again with another meaning: queue now carries the entry argument of
    // nwxSetDirEntryInfo, 1 for one that works and 999 for one that is refused.
    const Case entryCases[] = {{1, 0}, {999, nw::kNwBadPath}};
    for (const Case& c : entryCases) {
        EXPECT_EQ(nwxSetDirEntryInfo(h, dh, 0x16, c.queue, 0, entry.data()), c.status);
        EXPECT_EQ(entry, entryBefore) << c.status;
    }
}

// Each case is built so that a given try is the first to succeed, and the number of library calls
// tells which it was. In case 4 the rights are on the directory in workstation order: both tries
// with the path fail, the empty path fails with the reversed id and succeeds with the id as given.
TEST_F(Bind, EffectiveRightsAreTriedInEveryFormUntilOneAnswers) {
    // Which try answers first: the id in NetWare's order or the
    // workstation's, with the entry's path, an empty path or none.
    struct Case {
        const char* what;
        bool onFile;             // rights on the file (else on its directory)
        bool workstationOrder;
        bool emptyRefused;
        int tries;
        uint16_t status;
    };
    const Case cases[] = {
        {"1 reversed, path", true, false, false, 1, 0},
        {"2 as given, path", true, true, false, 2, 0},
        {"3 reversed, empty path", false, false, false, 3, 0},
        {"4 as given, empty path", false, true, false, 4, 0},
        {"5 reversed, no path", false, false, true, 5, 0},
        {"6 as given, no path", false, true, true, 6, 0},
    };
    for (const Case& c : cases) {
        model_.servers[0].entries.clear();
        nw::LibEntry dir, file;
        dir.directory = true;
        // The rights must be set through this reference before dir and file are put into the map
        // below, because the map stores copies.
        nw::LibEntry& granted = c.onFile ? file : dir;
        granted.rights[pkoxtest::kBobId] = 0x1F;
        if (c.workstationOrder) granted.workstationOrder.push_back(pkoxtest::kBobId);
        model_.servers[0].entries["SYS:DATA"] = dir;
        model_.servers[0].entries["SYS:DATA\\A.TXT"] = file;
        model_.servers[0].emptyPathRefused = c.emptyRefused;
        enable();
        uint16_t h = connectAs(0, pkoxtest::kAnnId);
        uint8_t dh = 0;
        ASSERT_EQ(pkox::NWAllocTemporaryDirectoryHandle(h, 0, "SYS:DATA", &dh, nullptr), 0);
        uint16_t rights = 0;
        EXPECT_EQ(nwxGetObjectEffectiveRights(h, pkoxtest::kBobId, dh, "A.TXT", &rights), c.status) << c.what;
        EXPECT_EQ(rights, 0x1F) << c.what;
        EXPECT_EQ(calls("NWGetObjectEffectiveRights"), c.tries) << c.what;
        nw::libDisable();
    }
    // Nobody granted: all six tried, the last status returned.
    model_.servers[0].entries["SYS:DATA"].rights.clear();
    model_.servers[0].entries["SYS:DATA\\A.TXT"].rights.clear();
    enable();
    uint16_t h = connectAs(0, pkoxtest::kAnnId);
    uint8_t dh = 0;
    ASSERT_EQ(pkox::NWAllocTemporaryDirectoryHandle(h, 0, "SYS:DATA", &dh, nullptr), 0);
    uint16_t rights = 0;
    EXPECT_EQ(nwxGetObjectEffectiveRights(h, pkoxtest::kBobId, dh, "A.TXT", &rights), nw::kNwNoRights);
    EXPECT_EQ(calls("NWGetObjectEffectiveRights"), 6);
}

// The description is taken as a whole or not at all. In the refused rows a valid server line does
// not help: the mode stays kLibAbsent.
TEST_F(Bind, TheDemoDescriptionIsTakenOnlyWhenOnlyItsOwnerCanReadIt) {
    const std::string path = dir_ + "/netware.txt";
    struct Case { const char* what; const char* text; mode_t mode; bool enabled; };
    const Case cases[] = {
        {"good", "server fs9\nvolume SYS\nvolume -\nuser ann 01020304 Pw\ngroup staff A\nconnect FS9 ANN\n", 0600, true},
        {"readable by others", "server FS9\n", 0644, false},
        {"unknown line", "server FS9\nprinter X\n", 0600, false},
        {"volume before server", "volume SYS\n", 0600, false},
    };
    for (const Case& c : cases) {
        nw::libDisable();
        {
            // The inner block closes the stream, so the text is in the file before it is read.
            std::ofstream out(path);
            out << c.text;
        }
        // Set explicitly because the mode of a new file depends on the umask, and writing an
        // existing file again keeps the mode of the row before.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        setenv("OMAIL_NETWARE", path.c_str(), 1);
        EXPECT_EQ(nw::libEnableFromEnvironment(), c.enabled) << c.what;
        EXPECT_EQ(nw::libMode(), c.enabled ? nw::kLibFull : nw::kLibAbsent) << c.what;
        if (c.enabled) {
            ASSERT_EQ(nw::libState().servers.size(), 1u);
            const nw::LibServer& s = nw::libState().servers[0];
            EXPECT_EQ(s.name, "FS9");
            // A dash stands for a volume without a name. It keeps its place in the list, so the
            // positions of the volumes after it would not shift.
            EXPECT_EQ(s.volumes, (std::vector<std::string>{"SYS", ""}));
            // The text describes one user and one group, yet there are three objects: another one
            // comes first, which is why ann is at index 1 and staff at index 2.
            ASSERT_EQ(s.objects.size(), 3u);
            EXPECT_EQ(s.objects[1].id, 0x01020304u);
            // The password keeps its case, whereas the server name, written as fs9, was raised to
            // FS9.
            EXPECT_EQ(s.objects[1].password, "Pw");
            EXPECT_EQ(s.objects[2].type, 0x0200);
            ASSERT_EQ(nw::libState().connections.size(), 1u);
            // The connect line writes ANN while the user line has ann. The connection still gets
            // that user's id, so case does not matter there.
            EXPECT_EQ(nw::libState().connections[0].objectId, 0x01020304u);
        }
    }
    // Without the variable nothing is enabled. Removing it also keeps later tests in this process
    // from picking up the file.
    unsetenv("OMAIL_NETWARE");
    EXPECT_FALSE(nw::libEnableFromEnvironment());
}

}  // namespace
