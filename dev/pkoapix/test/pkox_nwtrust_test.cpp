// NetWare drives, trustees, directory and file information, through the
// drive a path names.

#include <string>

#include "pkox_nwfake_util.h"

namespace {

using pkoxtest::kAnnId;
using pkoxtest::kBobId;
using pkoxtest::localNameReply;
using pkoxtest::ncNameValue;
using pkoxtest::NwSide;
using pkoxtest::serviceEntry;

// The packed form counts years from 1980 and seconds in twos: 14 is 1994 and the final 4 is 8
// seconds. Odd seconds cannot be represented, so the times used here survive a conversion to
// seconds and back.
constexpr uint32_t kCreated = (14u << 25 | 3u << 21 | 9u << 16) | (10u << 11 | 30u << 5 | 4u);   // 1994-03-09 10:30:08
// 1995-01-02 08:00:00; its upper 16 bits, the date alone, also serve as the file's last access.
constexpr uint32_t kModified = (15u << 25 | 1u << 21 | 2u << 16) | (8u << 11);
constexpr uint32_t kArchived = (15u << 25 | 2u << 21 | 3u << 16);

// Fills server 0 with directories owned by Bob and one file owned by Ann, so that the owner tells
// which entry was read. Paths are keyed in upper case with their volume; the calls under test have
// to get there from a drive letter and whatever case the caller typed.
class Trust : public NwSide {
protected:
    void SetUp() override {
        NwSide::SetUp();
        auto& s = model_.servers[0];
        nw::LibEntry dir;
        dir.directory = true;
        dir.ownerId = kBobId;
        dir.creation = kCreated;
        dir.maxRights = 0xDB;
        dir.inherited = 0x00FF;
        s.entries["SYS:DATA"] = dir;
        s.entries["VOL1:USERS\\JOE\\MAIL"] = dir;
        s.entries["SYS:"] = dir;
        nw::LibEntry file;
        file.ownerId = kAnnId;
        file.attributes = 0x21;
        file.creation = kCreated;
        file.modify = kModified;
        file.archive = kArchived;
        // The last access has a date but no time of day, hence the upper half alone.
        file.lastAccess = static_cast<uint16_t>(kModified >> 16);
        file.size = 4321;
        file.inherited = 0x00F0;
        file.rights[kBobId] = 0x0B;
        s.entries["SYS:DATA\\REPORT.TXT"] = file;
        model_.servers[1].entries["VOL1:DATA"] = dir;
        // Gives Bob the directory name that is expected as the owner's name in place of BOB.
        model_.servers[0].objects[2].properties["NCNAME"] = nw::LibProperty::valueOf(ncNameValue("bob@sales@acme", 3));
    }
    // Drive `letter` mapped to `path` on a connection of server 0.
    uint16_t mapDrive(char letter, const std::string& path, uint8_t depth = 255, size_t serverIndex = 0) {
        uint16_t conn = connectAs(serverIndex, kAnnId);
        uint16_t drive = static_cast<uint16_t>(letter - 'A' + 1);
        uint8_t h = static_cast<uint8_t>(200 + drive);
        fake().dirHandles[h] = {conn, path};
        fake().drives[drive] = nw::LibDrive{conn, h, depth};
        return conn;
    }
    // Compared before and after a call to see that temporary directory handles were given back.
    size_t handles() { return fake().dirHandles.size(); }
    // The record has no server yet; the calls find it through the drive and leave its connection
    // in the record.
    PkoxNwConn record() {
        PkoxNwConn r;
        PKOINITNWCONN(&session_, &r);
        return r;
    }
};

TEST_F(Trust, ADrivesMappingShowsItsVolumeAndThePathAboveItsFakeRoot) {
    struct Case { const char* what; uint8_t depth; bool named; const char* dir; const char* path; };
    // The depth is the number of directories below the fake root, taken off the end of the path:
    // of the three in USERS\JOE\MAIL, 2 leave USERS and 0 leave everything. A depth of 5 is more
    // than there are, and nothing is taken off. With 255 the path is empty.
    const Case cases[] = {
        {"depth 2", 2, false, "[FS1/VOL1]", "USERS"},
        {"depth 1", 1, false, "[FS1/VOL1]", "USERS\\JOE"},
        {"depth 0", 0, false, "[FS1/VOL1]", "USERS\\JOE\\MAIL"},
        {"deeper than the path", 5, false, "[FS1/VOL1]", "USERS\\JOE\\MAIL"},
        {"no fake root", 255, false, "[FS1/VOL1]", ""},
        {"named volume", 255, true, "vol1@fs1@acme", ""},
    };
    for (const Case& c : cases) {
        auto& k = model_.servers[0].objects[6];
        // The object outlives the cases, so the service entry of an earlier case must be removed,
        // or the volume would keep its name.
        k.properties.clear();
        if (c.named) k.properties["SERVICES"] = nw::LibProperty::valueOf(serviceEntry(1, "vol1@fs1@acme", "VOL1"));
        enable();
        uint16_t conn = mapDrive('M', "VOL1:USERS\\JOE\\MAIL", c.depth);
        PkoxNwConn r = record();
        char dir[64] = "-", path[64] = "-";
        EXPECT_EQ(PKOGETNWDRIVEMAPPING(&r, 13, dir, sizeof dir, path, sizeof path), 0) << c.what;
        EXPECT_STREQ(dir, c.dir) << c.what;
        EXPECT_STREQ(path, c.path) << c.what;
        EXPECT_EQ(r.handle, conn) << c.what;
        // Exactly one request: finding out whether the volume has a name must not cost more,
        // whichever way it turns out.
        EXPECT_EQ(fake().requestsSeen, std::vector<uint16_t>{0xE907}) << c.what;
        nw::libDisable();
    }
    enable();
    PkoxNwConn r = record();
    char dir[64] = "-";
    EXPECT_EQ(PKOGETNWDRIVEMAPPING(&r, 4, dir, sizeof dir, nullptr, 0), 15);
    mapDrive('M', "VOL1:USERS\\JOE\\MAIL");
    pkoxFailAllocations(1);
    EXPECT_EQ(PKOGETNWDRIVEMAPPING(&r, 13, dir, sizeof dir, nullptr, 0), PKOX_E_NO_MEMORY);
    pkoxFailAllocations(0);
    // Both failing calls left the caller's buffer as it was.
    EXPECT_STREQ(dir, "-");
}

TEST_F(Trust, ADriveIsMappedToABracketedOrANamedVolume) {
    // A name of 48 characters is already too long, for the server as for the volume.
    const std::string server48 = "[" + std::string(48, 'S') + "/SYS]";
    const std::string volume48 = "[FS2/" + std::string(48, 'V') + "]";
    // The cases hold pointers into these strings, so the strings must live as long as the table.
    const std::string longSub(260, 'D');
    struct Case {
        const char* what;
        const char* target;
        const char* subpath;
        uint16_t drive;
        uint16_t status;
        const char* mapped;   // the drive's directory afterwards, or null: not mapped
    };
    // Text after the closing bracket is ignored, as "rest" shows. Most failures share status 1119;
    // an empty target gives 1 and a drive in use 85. In the last case drive 7 is G, and its old
    // mapping must survive.
    const Case cases[] = {
        {"bracketed", "[FS2/VOL1]rest", "DATA", 6, 0, "VOL1:DATA"},
        {"named", "vol1@fs2@acme", "DATA", 6, 0, "VOL1:DATA"},
        {"no target", "", nullptr, 6, 1, nullptr},
        {"no bracket", "[FS2/VOL1", nullptr, 6, 1119, nullptr},
        {"no slash", "[FS2]", nullptr, 6, 1119, nullptr},
        {"server too long", server48.c_str(), nullptr, 6, 1119, nullptr},
        {"volume too long", volume48.c_str(), nullptr, 6, 1119, nullptr},
        {"subpath too long", "[FS2/VOL1]", longSub.c_str(), 6, 1119, nullptr},
        {"unknown server", "[NOSUCH/SYS]", nullptr, 6, 1119, nullptr},
        {"no such directory", "[FS2/VOL1]", "NONE", 6, 1119, nullptr},
        {"in use", "[FS2/VOL1]", "DATA", 7, 85, "SYS:DATA"},
    };
    for (const Case& c : cases) {
        enable();
        connectAs(1, kAnnId);
        mapDrive('G', "SYS:DATA");
        // The answer serves the named target, which has to be resolved to VOL1 on FS2 before the
        // drive can be mapped.
        answer({{localNameReply("VOL1", "FS2")}});
        PkoxNwConn r = record();
        EXPECT_EQ(PKOSETNWDRIVEMAPPING(&r, c.drive, c.target, c.subpath), c.status) << c.what;
        const nw::LibDrive& d = fake().drives[c.drive];
        if (c.mapped) {
            ASSERT_NE(d.conn, 0) << c.what;
            EXPECT_EQ(fake().dirHandles[d.dirHandle].second, c.mapped) << c.what;
        } else {
            EXPECT_EQ(d.conn, 0) << c.what;
        }
        nw::libDisable();
    }
    // Runs after the last libDisable(), so a null record is refused without NetWare being there.
    EXPECT_EQ(PKOSETNWDRIVEMAPPING(nullptr, 6, "[FS2/VOL1]", nullptr), PKOX_E_NAME_NULL);
}

TEST_F(Trust, ADriveMappingIsRemovedByNetWareOrElseByTheNetworkClient) {
    enable();
    mapDrive('G', "SYS:DATA");
    // Drive H is known to the network client's configuration alone, not to NetWare.
    ASSERT_EQ(pko::adminSetConfig("drive-H", "FS1:\\DATA"), 0);
    struct Case { uint16_t drive; uint16_t status; };
    // Each drive is deleted twice. Drive 7 is removed by NetWare and 8 by the network client; the
    // second attempts show that the mapping is gone, with the same status for both kinds.
    const Case cases[] = {{7, 0}, {7, nw::kNwNoSuchDrive}, {8, 0}, {8, nw::kNwNoSuchDrive}};
    for (const Case& c : cases) EXPECT_EQ(PKODELETENWDRIVEMAPPING(c.drive, 0), c.status) << c.drive;
    EXPECT_EQ(fake().drives[7].conn, 0);
}

TEST_F(Trust, TrusteesAreAddedAndDeletedByName) {
    enable();
    mapDrive('G', "SYS:DATA");
    PkoxNwConn r = record();
    // The drive's directory is put before the name and the case raised: g:report.txt becomes
    // SYS:DATA\REPORT.TXT.
    EXPECT_EQ(PKOADDNWFILETRUSTEE(&r, "g:report.txt", "BOB", 0x0100, 0x0F), 0);
    const auto& t = fake().servers[0].entries["SYS:DATA\\REPORT.TXT"].trustees;
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].id, kBobId);
    EXPECT_EQ(t[0].rights, 0x0F);
    EXPECT_EQ(PKOADDNWFILETRUSTEE(&r, "g:report.txt", "NOBODY", 0x0100, 0x0F), nw::kNwNoSuchObject);
    EXPECT_EQ(PKOADDNWFILETRUSTEE(&r, "Q:report.txt", "BOB", 0x0100, 0x0F), 15);
    EXPECT_EQ(PKODELETENWFILETRUSTEE(&r, "G:REPORT.TXT", "bob", 0x0100), 0);
    EXPECT_TRUE(fake().servers[0].entries["SYS:DATA\\REPORT.TXT"].trustees.empty());
    // A trustee that is not there gives the same status as a name that does not exist.
    EXPECT_EQ(PKODELETENWFILETRUSTEE(&r, "G:REPORT.TXT", "bob", 0x0100), nw::kNwNoSuchObject);
    EXPECT_STREQ(r.server, "FS1");
}

// NetWare delivers trustees in batches, while the call gives one at a time. The batch and the
// position in it are kept in `state`, which the caller must pass back unchanged until the end.
TEST_F(Trust, FortyFiveTrusteesComeInThreeBatchesOnePerCall) {
    auto& dir = model_.servers[0].entries["SYS:DATA"];
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < 46; ++i) {
        // One entry without an object is passed over.
        uint32_t id = i == 30 ? 0 : 0x01000000u + i;
        dir.trustees.push_back(nw::LibTrustee{id, static_cast<uint16_t>(i)});
        if (id) want.push_back(id);
    }
    enable();
    mapDrive('G', "SYS:DATA");
    PkoxNwConn r = record();
    PkoxTrusteeScanState state;
    // The fill shows that `restart` sets up the state by itself. The second round starts from a
    // used state in the same way.
    std::memset(&state, 0x77, sizeof state);
    for (int round = 0; round < 2; ++round) {
        uint16_t restart = 1;
        std::vector<uint32_t> got;
        uint32_t id = 0;
        uint16_t rights = 0;
        int scans = calls("NWScanForTrustees");
        while (PKOGETNWFILETRUSTEE(&r, "G:", &restart, &state, &id, &rights) == 0) {
            got.push_back(id);
            // An entry's rights equal its index. The first 30 trustees have index size - 1; after
            // the skipped entry the index is one higher, so the 31st trustee has rights 31.
            EXPECT_EQ(rights, got.size() > 30 ? got.size() : got.size() - 1);
            EXPECT_EQ(restart, 0);
        }
        EXPECT_EQ(got, want) << round;
        // Batches of 20, 20 and 6, then the scan that reports the end.
        EXPECT_EQ(calls("NWScanForTrustees") - scans, 4) << round;   // three batches and the end
        EXPECT_EQ(id, 0u);
        EXPECT_EQ(rights, 0);
        EXPECT_EQ(state.index, 20);
    }
    // A drive NetWare does not know gives NetWare's own status.
    uint16_t restart = 1;
    // Elsewhere an unmapped drive gives 15; this call passes NetWare's status through.
    EXPECT_EQ(PKOGETNWFILETRUSTEE(&r, "Q:", &restart, &state, nullptr, nullptr), nw::kNwNoSuchDrive);
}

TEST_F(Trust, DirectoryInformationReadAndWritten) {
    enable();
    mapDrive('G', "SYS:");
    PkoxNwConn r = record();
    char owner[64] = "-";
    int32_t created = 0;
    uint16_t rights = 0;
    EXPECT_EQ(PKOGETNWDIRECTORYINFORMATION(&r, "G:DATA", owner, sizeof owner, &created, &rights), 0);
    EXPECT_STREQ(owner, "bob@sales@acme");
    EXPECT_EQ(created, PKOCONVDOSDATETIMETOTIMET(kCreated));
    EXPECT_EQ(rights, 0xDB);
    // Without an owner buffer no name is looked up.
    int names = calls("NWGetObjectName");
    EXPECT_EQ(PKOGETNWDIRECTORYINFORMATION(&r, "G:DATA", nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(calls("NWGetObjectName"), names);
    EXPECT_EQ(PKOGETNWDIRECTORYINFORMATION(&r, "G:NONE", owner, sizeof owner, &created, &rights), nw::kNwBadPath);

    int32_t when = PKOCONVDOSDATETIMETOTIMET(kModified);
    EXPECT_EQ(PKOSETNWDIRECTORYINFORMATION(&r, "G:DATA", "ANN", 0x0100, when, 0x1F3), 0);
    const nw::LibEntry& d = fake().servers[0].entries["SYS:DATA"];
    EXPECT_EQ(d.ownerId, kAnnId);
    EXPECT_EQ(d.creation, kModified);
    // The rights are cut to eight bits: 0x1F3 is stored as 0xF3.
    EXPECT_EQ(d.maxRights, 0xF3);
    EXPECT_EQ(PKOSETNWDIRECTORYINFORMATION(&r, "G:DATA", "NOBODY", 0x0100, when, 0), nw::kNwNoSuchObject);
    // A digit is not a drive letter and is treated like an unmapped drive.
    EXPECT_EQ(PKOSETNWDIRECTORYINFORMATION(&r, "1:DATA", "ANN", 0x0100, when, 0), 15);
}

TEST_F(Trust, FileInformationOfAFileAndOfADirectory) {
    enable();
    mapDrive('G', "SYS:DATA");
    size_t base = handles();
    PkoxNwConn r = record();
    struct Case {
        const char* path;
        uint16_t status;
        uint32_t owner, attributes;
        uint16_t inherited;
        uint32_t size;
        bool file;
    };
    // The outputs start at 7, and a 7 in the table means left untouched. That holds for every
    // failure, and for the size of a directory, which has none to report. The long name fails with
    // PKOX_E_BAD_PATH, the library's own status, where a missing file gets NetWare's.
    const Case cases[] = {
        {"G:REPORT.TXT", 0, kAnnId, 0x21, 0x00F0, 4321, true},
        {"g:\\report.txt", 0, kAnnId, 0x21, 0x00F0, 4321, true},
        {"G:", 0, kBobId, 0x10, 0x00FF, 7, false},   // the drive's own directory
        {"G:MISSING.TXT", nw::kNwBadPath, 7, 7, 7, 7, false},
        {"G:AVERYLONGNAME.TXT", PKOX_E_BAD_PATH, 7, 7, 7, 7, false},
        {"Q:REPORT.TXT", 15, 7, 7, 7, 7, false},
    };
    for (const Case& c : cases) {
        uint32_t owner = 7, attributes = 7, size = 7;
        int32_t created = 7, modified = 7, archived = 7, accessed = 7;
        uint16_t inherited = 7, effective = 7;
        EXPECT_EQ(PKOGETNWFILEINFORMATION(&r, c.path, &owner, &created, &modified, &archived, &accessed, &attributes,
                                          &inherited, &effective, &size),
                  c.status)
            << c.path;
        EXPECT_EQ(owner, c.owner) << c.path;
        EXPECT_EQ(attributes, c.attributes) << c.path;
        EXPECT_EQ(inherited, c.inherited) << c.path;
        EXPECT_EQ(size, c.size) << c.path;
        if (c.status == 0) {
            EXPECT_EQ(created, PKOCONVDOSDATETIMETOTIMET(kCreated)) << c.path;
            EXPECT_EQ(effective, 0xFF) << c.path;
            // A directory has no last access date, so its variable keeps the 7.
            EXPECT_EQ(accessed, c.file ? PKOCONVDOSDATETOTIMET(static_cast<uint16_t>(kModified >> 16)) : 7) << c.path;
        }
        // Checked for the failing paths too: a directory handle taken on the way must be released
        // on each exit.
        EXPECT_EQ(handles(), base) << c.path;
    }
    pkoxFailAllocations(1);
    EXPECT_EQ(PKOGETNWFILEINFORMATION(&r, "G:REPORT.TXT", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr),
              PKOX_E_NO_MEMORY);
    pkoxFailAllocations(0);
    EXPECT_EQ(handles(), base);
    // With the drive this makes 256 characters, which is refused as a path.
    const std::string longPath = "G:" + std::string(254, 'A');
    EXPECT_EQ(PKOGETNWFILEINFORMATION(&r, longPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr),
              PKOX_E_BAD_PATH);
}

TEST_F(Trust, FileInformationIsWrittenOnlyWhereItChanged) {
    enable();
    mapDrive('G', "SYS:DATA");
    PkoxNwConn r = record();
    const int32_t created = PKOCONVDOSDATETIMETOTIMET(kCreated), modified = PKOCONVDOSDATETIMETOTIMET(kModified),
                  archived = PKOCONVDOSDATETIMETOTIMET(kArchived);
    struct Case {
        const char* what;
        uint32_t owner;
        int32_t modified;
        uint32_t attributes;
        uint16_t inherited;
        uint32_t mask;          // 0: no update called
    };
    // The cases build on one another: once the owner is Bob, later rows repeat kBobId so that just
    // the named field differs. Attributes 0x31 are 0x21 with the directory bit, which is dropped
    // for a file, leaving nothing to write.
    const Case cases[] = {
        {"unchanged", kAnnId, modified, 0x21, 0x00F0, 0},
        {"owner", kBobId, modified, 0x21, 0x00F0, 0x10},
        {"directory bit cannot be set", kBobId, modified, 0x31, 0x00F0, 0},
        {"attributes", kBobId, modified, 0x01, 0x00F0, 0x02},
        {"all rights", kBobId, modified, 0x01, 0x1FB, 0x1000},
        {"modified", kBobId, archived, 0x01, 0x1FB, 0x300},
    };
    for (const Case& c : cases) {
        // The log of updates is never cleared, so its growth is measured: none for mask 0, one
        // entry otherwise.
        size_t before = fake().entriesSeen.size();
        EXPECT_EQ(PKOSETNWFILEINFORMATION(&r, "G:REPORT.TXT", c.owner, created, c.modified, archived, c.attributes,
                                          c.inherited),
                  0)
            << c.what;
        if (c.mask == 0) {
            EXPECT_EQ(fake().entriesSeen.size(), before) << c.what;
        } else {
            EXPECT_EQ(fake().entriesSeen.size(), before + 1) << c.what;
        }
    }
    const nw::LibEntry& f = fake().servers[0].entries["SYS:DATA\\REPORT.TXT"];
    EXPECT_EQ(f.ownerId, kBobId);
    EXPECT_EQ(f.attributes, 0x01u);
    // 0x1FB is not stored as given; it stands for all rights and becomes 0xFFFF.
    EXPECT_EQ(f.inherited, 0xFFFF);
    EXPECT_EQ(f.modify, kArchived);
    // A directory keeps its directory attribute whatever is asked.
    EXPECT_EQ(PKOSETNWFILEINFORMATION(&r, "G:", kBobId, created, 0, 0, 0, 0x00F0), 0);
    ASSERT_FALSE(fake().entriesSeen.empty());
    EXPECT_EQ(fake().entriesSeen.back()[8] & 0x10, 0x10);
    EXPECT_EQ(fake().entriesSeen.back()[15], 0);
}

TEST_F(Trust, AnObjectsRightsOnAFile) {
    enable();
    mapDrive('G', "SYS:DATA");
    size_t base = handles();
    PkoxNwConn r = record();
    uint16_t rights = 0;
    EXPECT_EQ(PKOGETNWUSERACCESSRIGHTS(&r, "BOB", 0x0100, "G:REPORT.TXT", &rights), 0);
    // The rights asked for are Bob's on the file, although the connection is Ann's.
    EXPECT_EQ(rights, 0x0B);
    EXPECT_EQ(PKOGETNWUSERACCESSRIGHTS(&r, "NOBODY", 0x0100, "G:REPORT.TXT", &rights), nw::kNwNoSuchObject);
    // Also covers the unknown object, where the call ends early.
    EXPECT_EQ(handles(), base);
}

}  // namespace
