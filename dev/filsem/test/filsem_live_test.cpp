// Live and stale semaphores, within this process and across processes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "filsem_test_util.h"

using SemLive = SemDrive;

namespace {
int g_probes = 0;
bool noSharing(const char*) {
    ++g_probes;
    return false;
}
}  // namespace

TEST_F(SemLive, OpenerMarkerLivesUntilClose) {
    put("DATA.DBF", "data");
    ASSERT_EQ(filSemCreateOwn("T:\\DATA.DBF"), 0);
    EXPECT_TRUE(exists("DATA_000.D00"));
    // A second program's own marker is refused while ours is there.
    EXPECT_EQ(filSemCreateOwn("T:\\DATA.DBF"), 0);  // the same marker: nothing to do

    FileNumber n = 0;
    ASSERT_EQ(filOpen("T:\\DATA.DBF", "r+", nullptr, &n), 0);
    ASSERT_EQ(filMarkInUse(&n), 0);
    EXPECT_FALSE(exists("DATA_000.D00"));  // the own marker gave way to the opener's
    EXPECT_STREQ(filSemOwnMarker(), "");
    FileTableEntry* e = filNumberToEntry(&n);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->flags & kFilFlagSemaphore);
    uint16_t index = filSemTableIndex(e->handle, e->path);
    char sem[kFilSemPathMax];
    ASSERT_EQ(filSemPath("T:\\DATA.DBF", index, true, sem, sizeof sem), 0);
    uint16_t attr = 0;
    ASSERT_EQ(dos::getAttributes(sem, &attr), 0);
    EXPECT_TRUE(attr & dos::kAttrReadOnly);

    bool writer = false;
    EXPECT_EQ(filSemFindLive("T:\\DATA.DBF", &writer), 0);
    EXPECT_TRUE(writer);
    EXPECT_EQ(dos::getAttributes(sem, &attr), 0);  // a live marker stays
    EXPECT_EQ(filSemIsLive(index, "T:\\DATA.DBF"), 0);
    EXPECT_EQ(filSemIsLive(index, "T:\\OTHER.DBF"), kFilSemStale);

    ASSERT_EQ(filClose(&n), 0);
    EXPECT_NE(dos::getAttributes(sem, &attr), 0);
    EXPECT_EQ(filSemIsLive(index, "T:\\DATA.DBF"), kFilSemStale);
    EXPECT_EQ(filSemFindLive("T:\\DATA.DBF", &writer), kFilMissing);
}

TEST_F(SemLive, StaleMarkersAreRemoved) {
    put("DATA.DBF", "data");
    put("AB.DBF", "data");
    put("OTHER.DBF", "data");
    // Entry 7 is free; entry of OTHER.DBF is held but names another file.
    put("DATA_007.DBF", "");
    put("DATA_519.DBF", "");
    FileNumber other = 0;
    ASSERT_EQ(filOpen("T:\\OTHER.DBF", "r", nullptr, &other), 0);
    FileTableEntry* e = filNumberToEntry(&other);
    uint16_t held = filSemTableIndex(e->handle, e->path);
    ASSERT_NE(held, 0);
    char wrong[kFilSemPathMax];
    ASSERT_EQ(filSemPath("T:\\DATA.DBF", held, false, wrong, sizeof wrong), 0);
    uint16_t h = 0;
    ASSERT_EQ(dos::createNew(wrong, 0, &h), 0);
    dos::close(h);
    // A marker of a longer name that shares the first characters is not ours.
    put("DATAB007.DBF", "");

    bool writer = true;
    EXPECT_EQ(filSemFindLive("T:\\DATA.DBF", &writer), kFilMissing);
    EXPECT_FALSE(writer);
    EXPECT_FALSE(exists("DATA_007.DBF"));
    EXPECT_FALSE(exists("DATA_519.DBF"));
    uint16_t attr = 0;
    EXPECT_NE(dos::getAttributes(wrong, &attr), 0);
    EXPECT_TRUE(exists("DATAB007.DBF"));

    // A short base name: the padding of the table's name still matches.
    FileNumber ab = 0;
    ASSERT_EQ(filOpen("T:\\AB.DBF", "r", nullptr, &ab), 0);
    e = filNumberToEntry(&ab);
    uint16_t abIndex = filSemTableIndex(e->handle, e->path);
    EXPECT_EQ(filSemIsLive(abIndex, "T:\\AB.DBF"), 0);
    EXPECT_EQ(filSemIsLive(abIndex, "T:\\ABC.DBF"), kFilSemStale);
    filSemReleaseIndex(e->handle);
    EXPECT_EQ(filClose(&ab), 0);
    filSemReleaseIndex(filNumberToEntry(&other)->handle);
    EXPECT_EQ(filClose(&other), 0);
}

TEST_F(SemLive, InUseWithoutSharing) {
    put("DATA.DBF", "data");
    filSemSetSharingHook(noSharing);
    g_probes = 0;
    // First look at the directory: the own marker is left there.
    EXPECT_EQ(filInUse(true, false, "T:\\DATA.DBF"), 0);
    EXPECT_EQ(g_probes, 1);
    EXPECT_TRUE(exists("DATA_000.D00"));
    FileNumber n = 0;
    ASSERT_EQ(filOpen("T:\\DATA.DBF", "r", "rw", &n), 0);
    ASSERT_EQ(filMarkInUse(&n), 0);
    // A reader's semaphore: other readers may go on, a writer may not.
    EXPECT_EQ(filInUse(true, true, "T:\\DATA.DBF"), 0);
    EXPECT_EQ(filInUse(true, false, "T:\\DATA.DBF"), kFilRefused);
    EXPECT_EQ(g_probes, 1);  // the directory does not enforce sharing: probed once
    EXPECT_EQ(filClose(&n), 0);
    EXPECT_EQ(filInUse(true, false, "T:\\DATA.DBF"), 0);
    EXPECT_EQ(filReleaseUse("T:\\DATA.DBF"), 0);
}

TEST_F(SemLive, InUseBySharingProbe) {
    put("DATA.DBF", "data");
    EXPECT_EQ(filInUse(true, false, "T:\\DATA.DBF"), 0);
    EXPECT_FALSE(exists("DATA_000.D00"));  // the probe was conclusive
    FileNumber n = 0;
    ASSERT_EQ(filOpen("T:\\DATA.DBF", "r+", nullptr, &n), 0);
    EXPECT_EQ(filInUse(true, true, "T:\\DATA.DBF"), kFilRefused);
    EXPECT_EQ(filInUseProbe("T:\\DATA.DBF", false), kFilRefused);
    EXPECT_EQ(filClose(&n), 0);
    EXPECT_EQ(filInUseProbe("T:\\DATA.DBF", false), 0);
    EXPECT_EQ(filInUse(false, false, "T:\\MISSING.DBF"), kFilMissing);
}

// A second program holds the file open with its semaphore; once it is
// killed its marker is recognised as stale and removed.
TEST_F(SemLive, MarkerOfKilledProcessIsStale) {
    put("DATA.DBF", "data");
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        FileNumber n = 0;
        char answer = 'n';
        if (filSemCreateOwn("T:\\DATA.DBF") == 0 && filOpen("T:\\DATA.DBF", "r+", "rw", &n) == 0 &&
            filMarkInUse(&n) == 0)
            answer = 'y';
        if (::write(ready[1], &answer, 1) != 1) ::_exit(2);
        char c;
        while (::read(hold[0], &c, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');

    filSemSetSharingHook(noSharing);
    bool writer = false;
    EXPECT_EQ(filSemFindLive("T:\\DATA.DBF", &writer), 0);
    EXPECT_TRUE(writer);
    EXPECT_EQ(filInUse(false, true, "T:\\DATA.DBF"), kFilRefused);
    EXPECT_EQ(filSemFindLive("T:\\DATA.DBF", &writer), 0);  // a live opener's marker is never removed
    int markers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root))
        if (entry.path().filename().string().rfind("DATA_5", 0) == 0) ++markers;
    EXPECT_EQ(markers, 1);

    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(hold[1]);
    ::close(ready[0]);

    EXPECT_EQ(filSemFindLive("T:\\DATA.DBF", &writer), kFilMissing);
    markers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root))
        if (entry.path().filename().string().rfind("DATA_", 0) == 0) ++markers;
    EXPECT_EQ(markers, 0);
    EXPECT_EQ(filInUse(false, false, "T:\\DATA.DBF"), 0);
}

TEST_F(SemLive, OwnMarkers) {
    put("DATA.DBF", "data");
    put("RULES.F07", "rules");
    // Another program's own marker is in the directory.
    put("DATA_000.D00", "");
    EXPECT_EQ(filSemCreateOwn("T:\\DATA.DBF"), kFilSemOtherMarker);
    EXPECT_STREQ(filSemOwnMarker(), "");
    filSemSetSharingHook(noSharing);
    EXPECT_EQ(filInUse(true, false, "T:\\DATA.DBF"), kFilSemOtherMarker);
    std::filesystem::remove(host("DATA_000.D00"));
    // One marker at a time: a new one replaces the old.
    ASSERT_EQ(filSemCreateOwn("T:\\DATA.DBF"), 0);
    ASSERT_EQ(filSemCreateOwn("T:\\RULES.F07"), 0);
    EXPECT_FALSE(exists("DATA_000.D00"));
    EXPECT_TRUE(exists("RULES000.F00"));
    // An opener in another directory leaves the marker alone.
    std::filesystem::create_directory(host("SUB"));
    put("SUB/X.DBF", "x");
    FileNumber n = 0;
    ASSERT_EQ(filOpen("T:\\SUB\\X.DBF", "r", nullptr, &n), 0);
    EXPECT_EQ(filMarkInUse(&n), 0);
    EXPECT_FALSE(filNumberToEntry(&n)->flags & kFilFlagSemaphore);
    EXPECT_EQ(filClose(&n), 0);
    EXPECT_EQ(filReleaseUse("T:\\RULES.F07"), 0);
    EXPECT_FALSE(exists("RULES000.F00"));
    FileNumber bad = 0x1234;
    EXPECT_EQ(filMarkInUse(&bad), kFilBadNumber);
}
