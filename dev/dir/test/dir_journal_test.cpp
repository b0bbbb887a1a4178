// The change journal: the records of a scenario against a text written by
// hand, switching on and off, and a failed append kept for the next run.

#include "dir_change_util.h"

using namespace dirtest;

namespace {

// Checks the text that book changes leave in the journal, byte for byte. Switching on with
// dirJournal(1) opens a temporary file in the work directory that collects the records;
// dirJournal(0) or closing the books appends them to the user's journal and removes the temporary
// file. If that append fails, the temporary file stays and its records go out with those of the
// next run.
class DirJournal : public Changes {
protected:
    std::string journal() const { return get("USER/OMAILDIR.JNL"); }
    bool tempThere() const { return hostExists("WORK/DIRJRNL.TMP"); }
};

TEST_F(DirJournal, ScenarioWritesTheRecordsOfEachChange) {
    ASSERT_EQ(dirJournal(1), 0);
    PStrByte p[256];
    EntryId ann = name("Ann", false, "ann@mail");
    EntryId sales = list("Sales, North");
    ASSERT_EQ(dirLinkEntry(sales, ann), 0);
    EntryId nick = alias("Annie", ann);
    EntryId out = 0;
    DirectoryItem it = item(kDirTypeList, "SALES, NORTH");
    // The doubled blank is written to the journal as one, and the text comes out quoted although
    // it holds no comma.
    pstr(it.description, "new  desc");
    ASSERT_EQ(dirReplaceEntry(sales, &it, &out), 0);  // only the case: no rename record
    it = item(kDirTypeName, "Anna Smith", false, "anna@mail");
    // Writes two records: N with the new details under the old name Ann, then R from Ann to Anna
    // Smith. Later records use the new name.
    ASSERT_EQ(dirReplaceEntry(ann, &it, &out), 0);
    ASSERT_EQ(dirAddMember(sales, pstr(p, "Far Away"), false), 0);
    EntryId bob = name("Bob", false, "bob@mail");
    ASSERT_EQ(dirRetargetAlias(nick, bob), 0);
    ASSERT_EQ(dirUnlinkEntry(sales, ann), 0);
    // One MD record is written for each member still there. Ann was unlinked just before, so only
    // Far Away is left.
    ASSERT_EQ(dirClearMembers(sales), 0);
    // The D record of a name carries its address; the one of a list, below, has only the name.
    ASSERT_EQ(dirDeleteEntry(bob), 0);
    ASSERT_EQ(dirDeleteEntry(sales), 0);
    // A list naming a public entry since deleted can still be cleared.
    EntryId pub = name("Pub", true, "pub@mail");
    EntryId mix = list("Mix");
    ASSERT_EQ(dirLinkEntry(mix, pub), 0);
    ASSERT_EQ(dirDeleteEntry(pub), 0);
    ASSERT_EQ(dirClearMembers(mix), 0);
    EXPECT_EQ(count(mix, kDirKindMember), 0u);
    EXPECT_EQ(dirJournal(7), kDirBadArgument);
    EXPECT_TRUE(dirJournalIsOn()) << "a bad mode leaves the flag";
    ASSERT_EQ(dirJournal(0), 0);
    EXPECT_FALSE(tempThere());
    const std::string want =
        "N,Ann,about Ann,ann@mail\r\n"
        "L,\"Sales, North\",\"about Sales, North\",\r\n"
        "MA,Ann,\"Sales, North\"\r\n"
        "A,Annie,about Annie,Ann\r\n"
        "L,\"Sales, North\",\"new desc\",\r\n"
        "N,Ann,about Anna Smith,anna@mail\r\n"
        "R,Ann,Anna Smith\r\n"
        "MA,Far Away,\"SALES, NORTH\"\r\n"
        "N,Bob,about Bob,bob@mail\r\n"
        "A,Annie,about Annie,Bob\r\n"
        "MD,Anna Smith,\"SALES, NORTH\"\r\n"
        "MD,Far Away,\"SALES, NORTH\"\r\n"
        "D,Bob,bob@mail\r\n"
        "D,\"SALES, NORTH\"\r\n"
        "N,Pub,about Pub,pub@mail\r\n"
        "L,Mix,about Mix,\r\n"
        "MA,Pub,Mix\r\n"
        "D,Pub,pub@mail\r\n"
        "MD,Pub,Mix\r\n";
    EXPECT_EQ(journal(), want);
    EXPECT_CONSISTENT();
}

TEST_F(DirJournal, OnAndOffWithoutChanges) {
    struct Case {
        const char* what;
        bool existing;
        std::string want;
    };
    for (const Case& c : std::vector<Case>{{"missing journal", false, ""}, {"existing journal", true, "D,Old\r\n"}}) {
        if (c.existing) put("USER/OMAILDIR.JNL", "D,Old\r\n");
        else std::filesystem::remove(host("USER/OMAILDIR.JNL"));
        // Switching on must not touch the final journal's old text, and a second switch-on changes
        // nothing. Switching off creates a missing journal even with no records to append.
        ASSERT_EQ(dirJournal(1), 0) << c.what;
        EXPECT_TRUE(tempThere()) << c.what;
        ASSERT_EQ(dirJournal(1), 0) << c.what << ": a second switch-on";
        ASSERT_EQ(dirJournal(0), 0) << c.what;
        EXPECT_TRUE(hostExists("USER/OMAILDIR.JNL")) << c.what;
        EXPECT_EQ(journal(), c.want) << c.what;
        EXPECT_FALSE(tempThere()) << c.what;
        EXPECT_EQ(dirJournal(0), 0) << c.what << ": off again";
    }
}

TEST_F(DirJournal, NamedJournalAndClosingWithTheBooks) {
    ASSERT_EQ(dirSetJournalName("T:\\WORK\\CHANGES.QVD"), 0);
    ASSERT_EQ(dirJournal(1), 0);
    list("Crew");
    ASSERT_EQ(dirTerm(), 0);  // closing the books closes the journal
    EXPECT_FALSE(dirJournalIsOn());
    EXPECT_EQ(get("WORK/CHANGES.QVD"), "L,Crew,about Crew,\r\n");
    EXPECT_FALSE(hostExists("USER/OMAILDIR.JNL"));
}

TEST_F(DirJournal, FailedAppendIsKeptForTheNextRun) {
    put("USER/OMAILDIR.JNL", "D,Old\r\n");
    ASSERT_EQ(dirJournal(1), 0);
    list("First");
    // The closing flush is the first write; the append the second.
    dos::TestFaults f;
    f.failWriteAt = 2;
    dos::setTestFaults(f);
    EXPECT_EQ(dirJournal(0), kDirJournalFailed);
    dos::setTestFaults(dos::TestFaults{});
    EXPECT_TRUE(tempThere());
    EXPECT_EQ(journal(), "D,Old\r\n");
    EXPECT_EQ(get("WORK/DIRJRNL.TMP"), "L,First,about First,\r\n");

    ASSERT_EQ(dirTerm(), 0);
    // Closing and reopening the books stands for the next run. Switching on must then add to the
    // temporary file left behind, so that First comes before Second in the journal.
    ASSERT_EQ(dirInitForUpdate(), 0);
    ASSERT_EQ(dirJournal(1), 0);
    list("Second");
    ASSERT_EQ(dirJournal(0), 0);
    EXPECT_EQ(journal(), "D,Old\r\nL,First,about First,\r\nL,Second,about Second,\r\n");
    EXPECT_FALSE(tempThere());
}

TEST_F(DirJournal, FailedJournalWriteKeepsTheChange) {
    // A temporary journal that cannot be opened: the journal is on, not open.
    std::filesystem::create_directories(host("WORK/DIRJRNL.TMP"));
    // A directory now has the temporary file's name, so the file cannot be opened.
    EXPECT_EQ(dirJournal(1), kDirJournalFailed);
    EXPECT_TRUE(dirJournalIsOn());
    EXPECT_FALSE(dirJournalIsOpen());
    DirectoryItem it = item(kDirTypeList, "Kept");
    EntryId id = 0;
    // The status reports only the journal. The list has been added and id is valid, as the lookup
    // below shows, so a caller must not take kDirJournalFailed to mean that the change was undone.
    EXPECT_EQ(dirAddList(&it, &id), kDirJournalFailed);
    EXPECT_NE(id, 0u);
    DirectoryEntry e;
    PStrByte p[256];
    EXPECT_EQ(dirLookup(pstr(p, "Kept"), kDirBookPrivate, &e), 0);
    EXPECT_EQ(dirJournal(0), 0);
    EXPECT_CONSISTENT();
}

}  // namespace
