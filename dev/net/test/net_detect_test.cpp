// Detection of the networks, user names, drive mappings and file owners.

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "dosfs.h"
#include "net_fixture.h"

namespace {

// Read through the seam on each call, so a test can change the platform halfway without installing
// the seams again.
int gPlatform = 2;
int platformCode() { return gPlatform; }
std::vector<std::string> gTranslations;
// Logs the request as "from>to text" and leaves the text alone. A test can therefore check the
// code pages asked for and still compare the name in its original spelling.
StatusCode recordTranslate(uint16_t from, uint16_t to, char* text) {
    gTranslations.push_back(std::to_string(from) + ">" + std::to_string(to) + " " + text);
    return 0;
}

uint16_t vendorUserName(std::string& out) {
    out = "Ann";
    return 0;
}
int gDone = 0;
// Counts the closing calls, so a test can see that the library was told to finish before it was
// freed.
uint16_t vendorDone() {
    ++gDone;
    return 0;
}

class NetDetect : public NetMachine {
protected:
    void SetUp() override {
        // The base class resets the network state before the seams go in. They stay in place
        // through later netResetForTest calls, which the tests that reset halfway rely on.
        NetMachine::SetUp();
        gPlatform = 2;
        gTranslations.clear();
        gDone = 0;
        NetSeams seams;
        seams.platformCode = platformCode;
        seams.translate = recordTranslate;
        netSetSeams(seams);
    }
    // Counts every interrupt that reaches the machine.
    int countCalls(std::vector<uint8_t>* seen) {
        return dosint::addHandler([seen](uint8_t n, dosint::RealRegs&) {
            seen->push_back(n);
            // Returning false lets the request travel on to the other handlers, so counting
            // doesn't change what the code under test sees. The vector is held by pointer and must
            // outlive the calls.
            return false;
        });
    }
    // Offers two entries only, far fewer than netBindPkoApi requires. Detection and the user name
    // lookup must manage with these.
    static void vendorLibrary() {
        modreg::registerModule("pkoapi.dll", [](std::string_view name) -> void* {
            if (name == "PkoGetUserName") return reinterpret_cast<void*>(&vendorUserName);
            if (name == "PkoDone") return reinterpret_cast<void*>(&vendorDone);
            return nullptr;
        });
    }
    // NetWare: SRV1 (connection 1) with user ANN on station connection 5; F: mapped to it.
    static nw::Fake netWare() {
        nw::Fake f;
        nw::FakeServer s;
        s.name = "SRV1";
        s.address = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x04, 0x51};
        // The server is listed as an object of type 4 and the users as type 1. The server's
        // address is also stored as its NET_ADDRESS property, so both ways of finding it agree.
        s.objects.push_back({"SRV1", 4, 0x100, {{"NET_ADDRESS", std::vector<uint8_t>(s.address.begin(), s.address.end())}}});
        s.objects.push_back({"ANN", 1, 0x200, {}});
        s.objects.push_back({"BOB", 1, 0x300, {}});
        // Ties the station's connection 5 to object 0x200, which is ANN. Pointing it at 0x300
        // later turns the logged-in user into BOB.
        s.connections[5] = 0x200;
        nw::FakeFile file;
        file.path = "SYS:MAIL\\A.DAT";
        file.ownerId = 0x200;
        // The attributes and dates are distinct small values, so a field lost or swapped when the
        // owner is written back can be told from the others.
        file.attributes = 0x20;
        file.creationDate = {1, 2};
        file.lastUpdate = {3, 4, 5, 6};
        s.files.push_back(file);
        s.dirHandles[3] = "SYS:";
        f.servers.push_back(s);
        f.stationConnection = 5;
        // Drives count from 0 for A:, so index 5 is F:. The entry names server connection 1 and
        // directory handle 3, which stands for "SYS:" above.
        f.drives[5] = nw::FakeDrive{kNwDrivePermanent, 1, 3};
        f.drives[dos::getCurrentDrive()] = nw::FakeDrive{kNwDrivePermanent, 1, 3};  // the program's drive
        f.primary = 1;
        return f;
    }
};

TEST_F(NetDetect, DefaultLayersShowNoNetwork) {
    netDetect();
    EXPECT_EQ(netGetKinds(), 0);
    char name[64] = "?";
    // A failed lookup must also empty the buffer: the "?" put there beforehand has to be gone.
    EXPECT_FALSE(netGetUserNameForPath("C:\\MAIL", name, sizeof name));
    EXPECT_STREQ(name, "");
    gPlatform = 0;
    EXPECT_EQ(netKindOfPath("C:\\MAIL"), 0);
    EXPECT_EQ(netKindOfPath("SRV/SYS:MAIL"), 0);
    EXPECT_EQ(netKindOfPath(nullptr), 0);
    // The path has the server form, but without a detected NetWare network it gets the same answer
    // as a local path.
    EXPECT_EQ(netGetFileOwner("SRV/SYS:MAIL\\A.DAT", name, sizeof name), kNetNotNetWarePath);
    EXPECT_EQ(netSetFileOwner("C:\\A.DAT", "ANN"), kNetNotNetWarePath);
    EXPECT_FALSE(nwShellPresent());
    EXPECT_FALSE(netLmGetUserName(name, sizeof name));
    EXPECT_FALSE(netGetPkoDriveMapping('F'));
    EXPECT_EQ(nwDsCheckLogin(), -1);
    EXPECT_TRUE(netUserNamesUnchanged());
}

// With this code the kind is settled without asking the machine. The counting handler is installed
// before detection, so an empty list proves that no interrupt was issued.
TEST_F(NetDetect, PlatformCodeEightAsksNoNetwork) {
    gPlatform = 8;
    std::vector<uint8_t> seen;
    countCalls(&seen);
    netDetect();
    EXPECT_EQ(netGetKinds(), kNetType8);
    EXPECT_TRUE(seen.empty());
    netDetect();  // once per run
    EXPECT_EQ(netGetKinds(), kNetType8);
}

TEST_F(NetDetect, VendorNetworkNeedsItsInterruptAndLibrary) {
    vendorLibrary();
    struct Case { uint16_t interrupt; uint16_t kinds; };
    // The accepted numbers run from 60h to 66h. Both ends are tried along with their outer
    // neighbours 5Fh and 67h, and 0 must be refused as well.
    const Case cases[] = {{0x5F, 0}, {0x67, 0}, {0, 0}, {0x60, kNetVendor}, {0x66, kNetVendor}};
    for (const Case& c : cases) {
        // Detection runs once per run, so it has to be reset for each case. The new machine drops
        // the previous case's interrupt handler, and the transfer buffer is then allocated for it.
        netResetForTest();
        dosint::configure(dosint::Machine{});
        ASSERT_EQ(dpmiAllocDosBuffer(), 0);
        vendorInterrupt(c.interrupt);
        netDetect();
        EXPECT_EQ(netGetKinds(), c.kinds) << c.interrupt;
        EXPECT_EQ(modreg::loadCount("pkoapi.dll"), 0u);  // freed after each call
    }
    EXPECT_GT(gDone, 0);
    char name[8] = "";
    // This works on the state left by the last case, interrupt 66h. A null path is accepted and
    // still yields the vendor network's user.
    ASSERT_TRUE(netGetUserNameForPath(nullptr, name, sizeof name));
    EXPECT_STREQ(name, "Ann");
    // The vendor's names are ISO 8859 and shown in the keyboard code page.
    EXPECT_EQ(gTranslations, (std::vector<std::string>{"8859>850 Ann"}));
    // Three bytes hold two characters and the NUL, so "Ann" is cut to "An" and the call still
    // reports success.
    char small[3];
    EXPECT_TRUE(netGetPkoUserName(small, sizeof small));
    EXPECT_STREQ(small, "An");

    // Without the library the interrupt alone is no network.
    netResetForTest();
    // The handler for 66h is still installed, so the missing library is the only difference from
    // the case that succeeded.
    modreg::clearRegistry();
    netDetect();
    EXPECT_EQ(netGetKinds(), 0);
}

TEST_F(NetDetect, TheNetworkStandInIsDetectedWithItsLoggedInUser) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/netXXXXXX";
    // mkdtemp writes the unique ending into tmpl itself, so root must be built from it afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    std::string root = tmpl + "/root";
    pko::setRootForTest(root);
    ASSERT_EQ(pko::adminCreateRoot(root), 0);
    ASSERT_EQ(pko::adminAddUser("ANN@SALES@ACME", "Ann"), 0);
    ASSERT_EQ(pko::adminAddUser("BOB@SALES@ACME", "Bob"), 0);
    ASSERT_EQ(pko::adminLogin("ANN@SALES@ACME"), 0);
    modreg::installNetworkClient(0x61);
    netDetect();
    EXPECT_EQ(netGetKinds(), kNetVendor);
    char name[64];
    ASSERT_TRUE(netGetUserNameForPath("C:\\MAIL", name, sizeof name));
    EXPECT_STREQ(name, "ANN@SALES@ACME");
    char user[5];
    netUserPart(name, user, sizeof user);
    EXPECT_STREQ(user, "ANN");
    EXPECT_TRUE(netUserNamesUnchanged());
    // The names seen by netDetect serve as the reference. Logging in another user makes the
    // present name differ from it, so the answer turns false without a new detection.
    ASSERT_EQ(pko::adminLogin("BOB@SALES@ACME"), 0);
    EXPECT_FALSE(netUserNamesUnchanged());
    pko::setRootForTest("");
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
}

TEST_F(NetDetect, NetWareShellAndItsUser) {
    ASSERT_TRUE(nw::fakeEnable(netWare()));
    netDetect();
    EXPECT_EQ(netGetKinds(), kNetNetWare);
    EXPECT_EQ(nw::fakeState().lockMode, 1);  // left in extended lock mode
    gPlatform = 0;
    struct Case { const char* path; uint16_t kind; };
    // Either slash may follow the server name, but the volume's colon form is required: the UNC
    // spelling of the same server isn't taken as NetWare here.
    const Case cases[] = {{"SRV1/SYS:MAIL", kNetNetWare}, {"SRV1\\SYS:", kNetNetWare}, {"\\\\SRV1\\SYS", 0}};
    for (const Case& c : cases) EXPECT_EQ(netKindOfPath(c.path), c.kind) << c.path;
    char name[48] = "";
    ASSERT_TRUE(netGetUserNameForPath("SRV1/SYS:MAIL", name, sizeof name));
    EXPECT_STREQ(name, "ANN");
    EXPECT_TRUE(gTranslations.empty());  // the keyboard code page already
    ASSERT_TRUE(nwGetUserName("F:", name, sizeof name));
    EXPECT_STREQ(name, "ANN");
    // H: has no entry in the drive table, so there is no server to ask, in contrast to F:.
    EXPECT_FALSE(nwGetUserName("H:", name, sizeof name));
    EXPECT_EQ(nw::fakeState().preferred, 0);  // put back after each lookup
    EXPECT_TRUE(netUserNamesUnchanged());
    // Connection 5 now belongs to object 0x300, BOB, while detection recorded ANN.
    nw::fakeState().servers[0].connections[5] = 0x300;
    EXPECT_FALSE(netUserNamesUnchanged());
}

TEST_F(NetDetect, NetWareFileOwners) {
    ASSERT_TRUE(nw::fakeEnable(netWare()));
    netDetect();
    nw::Fake& f = nw::fakeState();
    // Starts from a known preferred server, so the checks at the end can tell that each owner call
    // put it back.
    f.preferred = 0;
    char owner[48];
    ASSERT_EQ(netGetFileOwner("SRV1/SYS:MAIL\\A.DAT", owner, sizeof owner), 0);
    EXPECT_STREQ(owner, "ANN");
    // A missing file and an unknown server give the same status; the caller can't tell them apart
    // by it.
    EXPECT_EQ(netGetFileOwner("SRV1/SYS:MAIL\\NONE.DAT", owner, sizeof owner), kNetOwnerUnreadable);
    EXPECT_EQ(netGetFileOwner("NOSUCH/SYS:X", owner, sizeof owner), kNetOwnerUnreadable);

    ASSERT_EQ(netSetFileOwner("SRV1/SYS:MAIL\\A.DAT", "BOB"), 0);
    const nw::FakeFile& file = f.servers[0].files[0];
    EXPECT_EQ(file.ownerId, 0x300u);
    // Everything else is written back as scanned.
    EXPECT_EQ(file.attributes, 0x20);
    EXPECT_EQ(file.creationDate[1], 2);
    EXPECT_EQ(file.lastUpdate[3], 6);
    EXPECT_EQ(netSetFileOwner("SRV1/SYS:MAIL\\A.DAT", "NOBODY"), kNetOwnerNotSet);
    EXPECT_EQ(netSetFileOwner("SRV1/SYS:MAIL\\A.DAT", "BOB"), 0);  // already the owner
    EXPECT_EQ(f.preferred, 0);
    // The last recorded setting is 0 as well, so the preference was restored after the final
    // request, even on the paths that failed or had nothing to change.
    EXPECT_EQ(f.preferredHistory.back(), 0);
}

// A redirector's answers: drive 6 (F:) remote, listed as entry 1 of the
// redirection list; the tests check each request block as it arrives.
struct Redirector {
    std::string unc;
    // The list positions asked for, in order, which shows where the search began and when it
    // stopped.
    std::vector<uint16_t> indexes;
    bool lanManager = false;
    std::string lmName = "LMUSER";
    int lmCalls = 0;
};

int installRedirector(Redirector* red) {
    // The handler keeps a pointer to red, so a test can change the answers after installing it, as
    // with lmName. True means the interrupt was answered; false passes it to the next handler.
    return dosint::addHandler([red](uint8_t n, dosint::RealRegs& r) {
        uint16_t seg = dpmiBufferSegment();
        // INT 2Ah with AH = 0 asks whether a network is installed, and a nonzero AH means yes.
        // Without lanManager AH stays 0.
        if (n == 0x2A && dosint::hib(r.eax) == 0) {
            if (red->lanManager) dosint::setHib(r.eax, 1);
            return true;
        }
        if (n != 0x21) return false;
        uint16_t ax = dosint::lo(r.eax);
        if (ax == 0x4409) {
            // The drive in BL counts from 1 for A:, so 6 is F:. Bit 12 of DX, 1000h, marks it as
            // remote; other drives get 0.
            dosint::setLo(r.edx, dosint::lob(r.ebx) == 6 ? 0x1000 : 0x0000);
            return true;
        }
        if (ax == 0x5F02) {
            EXPECT_EQ(r.ds, seg);
            // Both names share the one transfer buffer: the network name starts at offset 0 and
            // the local name at 512, so neither overwrites the other.
            EXPECT_EQ(dosint::lo(r.esi), 512);
            EXPECT_EQ(r.es, seg);
            EXPECT_EQ(dosint::lo(r.edi), 0);
            uint16_t index = dosint::lo(r.ebx);
            red->indexes.push_back(index);
            const char* local[] = {"E:", "F:"};
            // The list has two entries, 0 and 1. From index 2 on the carry flag and error 18 tell
            // the caller that there are no more.
            if (index > 1) {
                dosint::setLo(r.eax, 18);
                r.flags |= dosint::kCarry;
                return true;
            }
            NetMachine::putText(seg, 512, local[index]);
            NetMachine::putText(seg, 0, index == 1 ? red->unc.c_str() : "\\\\OTHER\\X");
            return true;
        }
        if (ax == 0x5F44 && red->lanManager) {
            ++red->lmCalls;
            EXPECT_EQ(dosint::lo(r.ebx), 10);
            EXPECT_EQ(dosint::lo(r.ecx), 512);
            EXPECT_EQ(r.es, seg);
            EXPECT_EQ(dosint::lo(r.edi), 0);
            const uint8_t* area = dosint::realSpan(seg, 0, 512);
            EXPECT_EQ(std::count(area, area + 512, 0), 512);  // cleared before the call
            // The name lies outside the transfer buffer, at 3000:0010. The buffer only receives a
            // far pointer to it at offset 4, low bytes first and offset before segment: 10 00 00
            // 30. The caller must follow that pointer to reach the text.
            NetMachine::putText(0x3000, 0x10, red->lmName.c_str());
            uint8_t* p = dosint::realSpan(seg, 4, 4);
            p[0] = 0x10; p[1] = 0; p[2] = 0x00; p[3] = 0x30;
            return true;
        }
        if (ax == 0x5F49 && red->lanManager) {
            const uint8_t* a = dosint::realSpan(seg, 0, 15);
            // The first two words are the offset 12 and the buffer's segment, which lead to the
            // "F:" and its NUL at offset 12 of the same block. The eight bytes between them must
            // be zero.
            const uint8_t want[15] = {12, 0, static_cast<uint8_t>(seg), static_cast<uint8_t>(seg >> 8), 0, 0, 0, 0,
                                      0, 0, 0, 0, 'F', ':', 0};
            EXPECT_EQ(std::vector<uint8_t>(a, a + 15), std::vector<uint8_t>(want, want + 15));
            EXPECT_EQ(r.ds, seg);
            EXPECT_EQ(dosint::lo(r.edx), 12);
            dosint::setLo(r.eax, 2123);  // buffer too small: still a redirected drive
            r.flags |= dosint::kCarry;
            return true;
        }
        return false;
    });
}

TEST_F(NetDetect, DriveMappingsOfEachNetwork) {
    Redirector red;
    red.unc = "\\\\SRV1\\SYS\\MAIL";
    installRedirector(&red);
    ASSERT_TRUE(nw::fakeEnable(netWare()));
    netDetect();
    ASSERT_EQ(netGetKinds(), kNetNetWare);
    char path[128], server[48];
    // A lower-case letter is accepted. The redirector's "\\SRV1\SYS\MAIL" comes back in NetWare
    // form as "SRV1\SYS:MAIL", with the bare server name beside it.
    EXPECT_EQ(netGetDriveNetPath('f', path, sizeof path, server, sizeof server), kNetNetWare);
    EXPECT_STREQ(path, "SRV1\\SYS:MAIL");
    EXPECT_STREQ(server, "SRV1");
    // Entry 0 is E: and entry 1 is F:, so the search stops at the match and never asks for 2. This
    // has to be checked before further lookups append to the list.
    EXPECT_EQ(red.indexes, (std::vector<uint16_t>{0, 1}));
    struct Case { char drive; uint16_t kind; };
    // E: appears in the redirection list but isn't reported as remote, so it gives 0. '1' and '@'
    // aren't drive letters. When the answer is 0, the caller's path must be left as it was.
    const Case cases[] = {{'E', 0}, {'1', 0}, {'@', 0}, {'F', kNetNetWare}};
    for (const Case& c : cases) {
        std::strcpy(path, "unchanged");
        EXPECT_EQ(netGetDriveNetPath(c.drive, path, sizeof path, nullptr, 0), c.kind) << c.drive;
        if (!c.kind) {
            EXPECT_STREQ(path, "unchanged");
        }
    }
    gPlatform = 0;
    EXPECT_EQ(netKindOfPath("F:\\MAIL"), kNetNetWare);
    EXPECT_EQ(netKindOfPath("E:\\MAIL"), 0);
}

TEST_F(NetDetect, LanManagerUserAndRedirectedDrive) {
    Redirector red;
    red.unc = "\\\\LMSRV\\SHARE\\DIR";
    red.lanManager = true;
    installRedirector(&red);
    netDetect();
    ASSERT_EQ(netGetKinds(), kNetLanManager);
    // Detection has already fetched the user name once; it is what netUserNamesUnchanged compares
    // with at the end.
    EXPECT_EQ(red.lmCalls, 1);
    char path[128], server[48];
    EXPECT_EQ(netGetDriveNetPath('F', path, sizeof path, server, sizeof server), kNetLanManager);
    // Unlike the NetWare case, the UNC path is returned unconverted and the server keeps its
    // leading backslashes.
    EXPECT_STREQ(path, "\\\\LMSRV\\SHARE\\DIR");
    EXPECT_STREQ(server, "\\\\LMSRV");
    gPlatform = 0;
    EXPECT_EQ(netKindOfPath("\\\\LMSRV\\SHARE"), kNetLanManager);
    char name[21];
    // Taken before the lookups, since the name lies in a foreign segment that needs a selector to
    // be read. An equal count afterwards shows that repeated lookups don't use selectors up.
    size_t selectors = dosint::selectorsInUse();
    ASSERT_TRUE(netGetUserNameForPath("F:\\DIR", name, sizeof name));
    EXPECT_STREQ(name, "LMUSER");
    ASSERT_TRUE(netLmGetUserName(name, sizeof name));
    EXPECT_EQ(dosint::selectorsInUse(), selectors);  // the name's selector was freed

    // A name longer than the buffer is cut.
    char small[4];
    ASSERT_TRUE(netLmGetUserName(small, sizeof small));
    EXPECT_STREQ(small, "LMU");
    red.lmName = "LMOTHER";
    EXPECT_FALSE(netUserNamesUnchanged());
}

TEST_F(NetDetect, DriverKindFollowsThePlatformCode) {
    struct Case { int code; uint16_t bit; };
    const Case cases[] = {{8, kNetType8}, {0, kNetNetWare}, {2, kNetVendor}, {7, 0}};
    for (const Case& c : cases) {
        gPlatform = c.code;
        EXPECT_EQ(netSetDriverKind(true), c.bit);
        EXPECT_EQ(netGetKinds() & c.bit, c.bit);
        // Switching on returns the bit, switching off returns the mask that clears it. The cast is
        // needed because ~ works on int: for code 7 the bit is 0 and ~0 is -1, while the 16-bit
        // result is FFFFh.
        EXPECT_EQ(netSetDriverKind(false), static_cast<uint16_t>(~c.bit));
        EXPECT_EQ(netGetKinds() & c.bit, 0);
    }
}

}  // namespace
