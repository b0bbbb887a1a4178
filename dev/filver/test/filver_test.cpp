// Choosing, starting and sweeping generations of a versioned set.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "dos_test_util.h"
#include "fil.h"
#include "filver.h"
#include "log.h"

namespace {
// Runs filComputeVersions and its helpers on real files and checks the returned status, the digits
// put into the path and the files left on disk. Who holds a generation is simulated: fakeInUse
// answers from the two sets below, which a test fills with main file names. VerSet clears both
// sets and installs the fake before a test, and puts the default back afterwards.
std::set<std::string> g_busy;    // main files a writer holds ("RULES.T05")
std::set<std::string> g_readers; // main files only readers hold

// A writer in g_busy blocks both kinds of caller, while g_readers blocks calls with the reader
// flag false. The name is taken after the last backslash, so the path must contain one.
StatusCode fakeInUse(bool, bool reader, const char* path) {
    std::string name = std::strrchr(path, '\\') + 1;
    if (g_busy.count(name)) return kFilRefused;
    if (!reader && g_readers.count(name)) return kFilRefused;
    return 0;
}

class VerSet : public DosDrive {
protected:
    void SetUp() override {
        // The base class sets up the drive first, because filInit and the file calls work on it.
        DosDrive::SetUp();
        ASSERT_EQ(filInit(), 0);
        logSetEnabled(false);
        g_busy.clear();
        g_readers.clear();
        filVerSetInUse(fakeInUse);
    }
    void TearDown() override {
        filVerSetInUse(nullptr);
        logSetEnabled(true);
        DosDrive::TearDown();
    }
};
}  // namespace

// The sets in the table have no cousins, so the choice rests on the numbers and the .VER file. For
// 99, 00 and 01 the run wraps and ends at 01. For 3 and 7, a .VER of 3 names an existing
// generation, and 8 leads to 7 because 8 is unused. With 5, a letter or no file, nothing is chosen
// or deleted and the path keeps its question marks.
TEST_F(VerSet, ChoosesTheCurrentGeneration) {
    struct Case {
        std::vector<int> present;
        const char* verFile;  // null: none
        StatusCode status;
        const char* path;     // the set path afterwards
        std::set<std::string> left;
    };
    const Case cases[] = {
        {{98, 99, 0}, nullptr, 0, "T:\\RULES.T00", {"RULES.T00"}},
        {{99, 0, 1}, nullptr, 0, "T:\\RULES.T01", {"RULES.T01"}},
        {{5}, nullptr, 0, "T:\\RULES.T05", {"RULES.T05"}},
        {{0, 1, 2, 3}, nullptr, 0, "T:\\RULES.T03", {"RULES.T03"}},
        // Not one run: the generation file decides.
        {{3, 7}, "3\r\n", 0, "T:\\RULES.T03", {"RULES.T03", "RULES.VER"}},
        {{3, 7}, "8\r\n", 0, "T:\\RULES.T07", {"RULES.T07", "RULES.VER"}},
        {{3, 7}, "5\r\n", kFilVerHoles, "T:\\RULES.T??", {"RULES.T03", "RULES.T07", "RULES.VER"}},
        {{3, 7}, nullptr, kFilVerHoles, "T:\\RULES.T??", {"RULES.T03", "RULES.T07"}},
        {{3, 7}, "x\r\n", kFilVerHoles, "T:\\RULES.T??", {"RULES.T03", "RULES.T07", "RULES.VER"}},
        {{}, nullptr, kFilVerNone, "T:\\RULES.T00", {}},
    };
    for (const Case& c : cases) {
        // The cases share one drive, so the files of the case before must go first.
        for (const auto& f : files()) std::filesystem::remove(root + "/" + f);
        for (int g : c.present) {
            char name[16];
            std::snprintf(name, sizeof name, "RULES.T%02d", g);
            put(name, "gen");
        }
        if (c.verFile) put("RULES.VER", c.verFile);
        // The call rewrites the path, so a case starts with a new one.
        char path[kFilPathMax] = "T:\\RULES.T??";
        EXPECT_EQ(filComputeVersions(path, nullptr, false), c.status) << c.path;
        EXPECT_STREQ(path, c.path);
        // Older generations are swept even by a call without create, so a single generation is
        // left after a success.
        EXPECT_EQ(files(), c.left) << c.path;
    }
}

TEST_F(VerSet, CreateCopiesAndSweeps) {
    put("RULES.T98", "old");
    put("RULES.N98", "old n");
    put("RULES.T99", "current");
    put("RULES.N99", "current n");
    put("RULES.F99", "current f");  // not a cousin named by the caller
    put("RULES.T97", "broken");     // its cousin is missing
    char path[kFilPathMax] = "T:\\RULES.T??";
    // 97 is deleted first for its missing cousin. 98 and 99 remain, the gap is 0 and 99 is
    // current, so 98 is swept and 99 is copied to 00.
    ASSERT_EQ(filComputeVersions(path, "N", true), 0);
    EXPECT_STREQ(path, "T:\\RULES.T00");
    EXPECT_EQ(get("RULES.T00"), "current");
    EXPECT_EQ(get("RULES.N00"), "current n");
    EXPECT_EQ(get("RULES.VER"), "0\r\n");
    // 99 stays as the source of the copy. F99 stays too, since F is not in the cousin list.
    const std::set<std::string> want = {"RULES.T99", "RULES.N99", "RULES.F99", "RULES.T00", "RULES.N00", "RULES.VER"};
    EXPECT_EQ(files(), want);

    // The next create numbers on and sweeps 99.
    std::strcpy(path, "T:\\RULES.T??");
    ASSERT_EQ(filComputeVersions(path, "N", true), 0);
    EXPECT_STREQ(path, "T:\\RULES.T01");
    EXPECT_EQ(get("RULES.VER"), "1\r\n");
    // Now 99 and 00 form the run and 00 is current. T99 and N99 go, but F99 is still left alone.
    const std::set<std::string> want2 = {"RULES.F99", "RULES.T00", "RULES.N00", "RULES.T01", "RULES.N01", "RULES.VER"};
    EXPECT_EQ(files(), want2);
}

TEST_F(VerSet, FailedCreateLeavesNoNewGeneration) {
    put("RULES.T04", "four");
    put("RULES.N04", "four n");
    std::filesystem::create_directory(root + "/RULES.T05");  // the new main file cannot be made
    char path[kFilPathMax] = "T:\\RULES.T??";
    // Any failure will do here. What counts is that no cousin of generation 5 is left and that
    // generation 4 keeps its contents.
    EXPECT_NE(filComputeVersions(path, "N", true), 0);
    EXPECT_FALSE(std::filesystem::exists(root + "/RULES.N05"));
    EXPECT_EQ(get("RULES.T04"), "four");
    EXPECT_EQ(get("RULES.N04"), "four n");
}

TEST_F(VerSet, GenerationsInUse) {
    put("RULES.T03", "three");
    put("RULES.T04", "four");
    put("RULES.T05", "five");
    // An older generation in use: the ones after it are emptied, not deleted.
    g_readers = {"RULES.T03"};
    char path[kFilPathMax] = "T:\\RULES.T??";
    // The run is 3 to 5 with 5 current. 03 is held and stays, 04 comes after it and is emptied,
    // and 05 is copied to 06.
    ASSERT_EQ(filComputeVersions(path, nullptr, true), 0);
    EXPECT_STREQ(path, "T:\\RULES.T06");
    EXPECT_EQ(get("RULES.T03"), "three");
    EXPECT_EQ(get("RULES.T04"), "");
    EXPECT_EQ(get("RULES.T06"), "five");

    // A writer on the current generation: no update now; readers fall back.
    g_readers.clear();
    g_busy = {"RULES.T06"};
    std::strcpy(path, "T:\\RULES.T??");
    // The create returns before the sweep, so no generation is changed by it.
    EXPECT_EQ(filComputeVersions(path, nullptr, true), kFilVerBusy);
    std::strcpy(path, "T:\\RULES.T??");
    // The writer on 06 sends the reader back to 05. 03 and 04 are free by now, so this call also
    // deletes them.
    EXPECT_EQ(filComputeVersions(path, nullptr, false), 0);
    EXPECT_STREQ(path, "T:\\RULES.T05");
    g_busy = {"RULES.T06", "RULES.T05"};
    std::strcpy(path, "T:\\RULES.T??");
    // With the previous generation held by a writer as well, there is nothing left to fall back
    // to.
    EXPECT_EQ(filComputeVersions(path, nullptr, false), kFilRefused);
}

TEST_F(VerSet, CousinsOfTheCurrentGenerationMissing) {
    put("RULES.T05", "five");
    put("RULES.N05", "n");
    put("RULES.T06", "six");
    put("RULES.N06", "n");
    // Readers on 05 do not stop it from being chosen, because the current generation is tested
    // with the reader flag true.
    g_readers = {"RULES.T05"};
    // 06 is current; with its cousin gone it is deleted and 05 becomes current.
    std::filesystem::remove(root + "/RULES.N06");
    char path[kFilPathMax] = "T:\\RULES.T??";
    EXPECT_EQ(filComputeVersions(path, "N", false), 0);
    EXPECT_STREQ(path, "T:\\RULES.T05");
    EXPECT_FALSE(std::filesystem::exists(root + "/RULES.T06"));
}

TEST_F(VerSet, GenerationFileAndHelpers) {
    EXPECT_EQ(filVerWrite("T:\\RULES.T??", 7), 0);
    EXPECT_EQ(get("RULES.VER"), "7\r\n");
    EXPECT_EQ(filVerRead("T:\\RULES.T??"), 7);
    EXPECT_EQ(filVerWrite("T:\\RULES.T??", 100), 0);  // ignored
    EXPECT_EQ(get("RULES.VER"), "7\r\n");
    std::filesystem::remove(root + "/RULES.VER");
    EXPECT_EQ(filVerRead("T:\\RULES.T??"), -1);

    char p[kFilPathMax] = "T:\\RULES.T??";
    // 107 wraps to 07, and the question marks are overwritten in place.
    EXPECT_STREQ(filVerSetGeneration(p, 107), "T:\\RULES.T07");
    int g = -1;
    EXPECT_EQ(filVerGetGeneration(p, &g), 0);
    EXPECT_EQ(g, 7);
    // The last character is a letter, so the name has no two-digit generation.
    EXPECT_EQ(filVerGetGeneration("RULES.T0X", &g), kFilBadArgument);
    EXPECT_EQ(filVerPath(p), 0);
    EXPECT_STREQ(p, "T:\\RULES.VER");

    bool flags[kFilVerGenerations] = {};
    flags[98] = flags[2] = true;
    EXPECT_EQ(filVerNextWithFlag(flags, 50, true), 98);
    // The search wraps past 99 to 0 and stops at 2. The next check starts on a set flag and must
    // step on to 99.
    EXPECT_EQ(filVerNextWithFlag(flags, 99, true), 2);
    EXPECT_EQ(filVerNextWithFlag(flags, 98, false), 99);

    // A failed cousin copy deletes the copies made so far.
    put("RULES.T01", "t");
    put("RULES.A01", "a");
    put("RULES.B01", "b");
    std::filesystem::create_directory(root + "/RULES.B02");  // the target cannot be made
    // A is copied to A02 before B fails on the directory, so A02 has to be gone afterwards.
    EXPECT_NE(filVerCopyGeneration("T:\\RULES.T01", "AB", 1, 2), 0);
    EXPECT_FALSE(std::filesystem::exists(root + "/RULES.A02"));
    // C01 does not exist. It is skipped without an error, and the copy of A is kept.
    EXPECT_EQ(filVerCopyGeneration("T:\\RULES.T01", "AC", 1, 3), 0);  // a missing source counts as copied
    EXPECT_EQ(get("RULES.A03"), "a");
}
