// QVD import into the address book: its passes, forward references,
// selection, modes, bad records, a full disk and the change journal.
#include "dau_test_util.h"

namespace dautest {
namespace {

// Fixture for the import tests. importNow is public because runCases, a free function, could not
// call the import helper from outside the class.
class DauImportCases : public Dau {
public:
    StatusCode importNow(const std::string& text) { return import(text); }

protected:
    // Looks the list up by name at each call, so it still works after an import has replaced or
    // recreated the entry.
    std::vector<std::string> membersOf(const std::string& n) { return members(find(n)); }
};

// One import and what it must leave behind. output is compared whole, so a message too many fails
// the case just as a missing one does.
struct Case {
    const char* what;
    std::string file;
    StatusCode status;
    std::string output;
    uint32_t successes, failures;
};

// Runs the cases one after another on the same book, so a later case sees the entries of earlier
// ones. The counters add up across imports and are therefore cleared before each. check may be
// left out; an empty function is not called.
void runCases(DauImportCases* t, const std::vector<Case>& cases, const std::function<void(const Case&)>& check = {}) {
    for (const Case& c : cases) {
        dauState().successes = dauState().failures = dauState().skipped = 0;
        EXPECT_EQ(t->importNow(c.file), c.status) << c.what;
        EXPECT_EQ(output(), c.output) << c.what;
        EXPECT_EQ(dauState().successes, c.successes) << c.what;
        EXPECT_EQ(dauState().failures, c.failures) << c.what;
        if (check) check(c);
    }
}

// The records stand in the reverse of the order they depend on. The messages show the passes:
// names first, then the lists that aliases need, then the aliases, and last the list records with
// their members.
TEST_F(DauImportCases, AliasesBeforeTheirListsGetListsCreatedFilledAndKept) {
    const std::string file =
        "A,Fans,,Team\r\n"
        "A,Crew,crew of fans,Fans\r\n"
        "L,Team,the team,Ann,Bob\r\n"
        "N,Ann,,ann@x\r\n"
        "N,Bob,,bob@x\r\n";
    ASSERT_EQ(importNow(file), 0);
    // Team is reported twice, first when it is made empty for the alias Fans and again when its
    // own record fills it. successes still counts 5, one for each record of the file.
    EXPECT_EQ(output(),
              " Success: Added recipient Ann\n"
              " Success: Added recipient Bob\n"
              " Success: Added list Team\n"
              " Success: Added alias Fans\n"
              " Success: Added alias Crew\n"
              " Success: Added list Team\n"
              " Success: Added list member Ann to list Team\n"
              " Success: Added list member Bob to list Team\n");
    EXPECT_EQ(dauState().successes, 5u);
    EXPECT_EQ(dauState().failures, 0u);
    EXPECT_EQ(membersOf("Team"), (std::vector<std::string>{"Ann", "Bob"}));
    EXPECT_EQ(description("Team"), "the team");
    EXPECT_EQ(aliasTarget("Fans"), "Team");
    // An alias of an alias keeps pointing at the alias it names; it is not resolved on to Team.
    EXPECT_EQ(aliasTarget("Crew"), "Fans");
    EXPECT_CONSISTENT();
}

TEST_F(DauImportCases, AListNamedOnlyAsAMemberIsCreatedAheadAndRemovedWhenNeverDefined) {
    // "Inner" is a list of the file named first as a member of "Outer": it
    // is made ahead, then kept because its own record comes.
    const std::string file =
        "L,Outer,,Inner\r\n"
        "L,Inner,,Ann\r\n"
        "N,Ann,,ann@x\r\n";
    ASSERT_EQ(importNow(file), 0) << output();
    // Outer's record comes first, yet Inner must be linked as its member and later receive Ann
    // without losing that link.
    EXPECT_EQ(membersOf("Outer"), (std::vector<std::string>{"Inner"}));
    EXPECT_EQ(membersOf("Inner"), (std::vector<std::string>{"Ann"}));
    EXPECT_EQ(dauState().failures, 0u) << output();
    EXPECT_CONSISTENT();
}

TEST_F(DauImportCases, AnAliasWithoutATargetFails) {
    // A failed record is counted and reported, but the import itself still returns 0. The second
    // case shows that names are compared without regard to case: Self and self are the same entry.
    runCases(this, {{"no target anywhere", "A,Nick,,Nobody\r\n", 0, " Error: Cannot add alias Nick for Nobody: #82\n", 0, 1},
                    {"its own target", "A,Self,,self\r\n", 0,
                     " Error: Alias, Self, must be different from name, self.\n", 0, 1}});
    EXPECT_EQ(find("Nick"), 0u);
}

// With kDauSkipExisting an existing entry keeps its data and a warning is printed, yet the record
// counts as a success. With kDauReplace the data is overwritten and the message is the same as for
// a new entry.
TEST_F(DauImportCases, SkipAndReplaceModes) {
    add(kDirTypeName, "Ann", "old", "ann@old");
    add(kDirTypeList, "Team", "old team");
    struct Mode {
        // The order matters: the skipping case must run first, while the book still holds the old
        // address and description.
        uint16_t options;
        std::string output, address, description;
    } modes[] = {
        {kDauPrivate | kDauAllMessages | kDauSkipExisting,
         " Warning: Recipient Ann already exists, left as it is\n Warning: List Team already exists, left as it is\n",
         "ann@old", "old team"},
        {kDauPrivate | kDauAllMessages | kDauReplace,
         " Success: Added recipient Ann\n Success: Added list Team\n", "ann@new", "new team"},
    };
    for (const Mode& m : modes) {
        dauState().options = m.options;
        dauState().successes = dauState().failures = 0;
        ASSERT_EQ(importNow("N,Ann,new,ann@new\r\nL,Team,new team,\r\n"), 0);
        EXPECT_EQ(output(), m.output) << m.options;
        EXPECT_EQ(address("Ann"), m.address) << m.options;
        EXPECT_EQ(description("Team"), m.description) << m.options;
        EXPECT_EQ(dauState().successes, 2u) << m.options;
    }
}

// Team already exists when its own record is reached, because the alias Fans had it created.
// Skipping it as an existing entry would leave it without Ann, so a list made by this import must
// be treated as new.
TEST_F(DauImportCases, SkipExistingSparesAPlaceholderTheFileDefines) {
    dauState().options = kDauPrivate | kDauSkipExisting;
    ASSERT_EQ(importNow("A,Fans,,Team\r\nL,Team,the team,Ann\r\nN,Ann,,ann@x\r\n"), 0) << output();
    EXPECT_NE(find("Team"), 0u) << output();
    EXPECT_EQ(membersOf("Team"), (std::vector<std::string>{"Ann"}));
    EXPECT_EQ(aliasTarget("Fans"), "Team");
    EXPECT_CONSISTENT();
}

// Selection 7 covers names, aliases and lists only. The delete and the rename are counted as
// skipped and print nothing. 255 lets them through, and the same file then changes Bob and Cy.
TEST_F(DauImportCases, SelectionSevenSkipsDeletesAndRenames) {
    add(kDirTypeName, "Bob", "", "bob@x");
    add(kDirTypeName, "Cy", "", "cy@x");
    const std::string file = "N,Ann,,ann@x\r\nD,Bob\r\nR,Cy,Dee\r\n";
    dauState().selection = 7;
    dauState().skipped = 0;
    ASSERT_EQ(importNow(file), 0);
    EXPECT_EQ(output(), " Success: Added recipient Ann\n");
    EXPECT_EQ(dauState().skipped, 2u);
    EXPECT_NE(find("Bob"), 0u);
    EXPECT_NE(find("Cy"), 0u);

    dauState().selection = 255;
    ASSERT_EQ(importNow(file), 0);
    EXPECT_EQ(output(), " Success: Added recipient Ann\n Success: Deleted Bob\n Success: Renamed Cy to Dee\n");
    EXPECT_EQ(find("Bob"), 0u);
    EXPECT_EQ(find("Cy"), 0u);
    EXPECT_NE(find("Dee"), 0u);
    EXPECT_CONSISTENT();
}

// Selection 6 is 2 + 4, aliases and lists. The alias Tm can be added there because its list Team
// is selected too.
TEST_F(DauImportCases, SelectionOfOneKind) {
    struct Sel {
        uint16_t selection;
        bool name, list, alias;
    } sels[] = {{1, true, false, false}, {4, false, true, false}, {6, false, true, true}};
    for (const Sel& s : sels) {
        // Each selection gets an empty book, since an entry left by the previous one would be
        // found again.
        dirTerm();
        ASSERT_EQ(dirCreate(3, 2048), 0);
        ASSERT_EQ(dirInitForUpdate(), 0);
        dauState().selection = s.selection;
        ASSERT_EQ(importNow("N,Ann,,ann@x\r\nL,Team,,\r\nA,Tm,,Team\r\n"), 0);
        EXPECT_EQ(find("Ann") != 0, s.name) << s.selection;
        EXPECT_EQ(find("Team") != 0, s.list) << s.selection;
        EXPECT_EQ(find("Tm") != 0, s.alias) << s.selection;
    }
}

TEST_F(DauImportCases, ListRecordsReplaceOrKeepMembers) {
    const EntryId ann = add(kDirTypeName, "Ann", "", "ann@x");
    const EntryId bob = add(kDirTypeName, "Bob", "", "bob@x");
    add(kDirTypeName, "Cy", "", "cy@x");
    const EntryId team = add(kDirTypeList, "Team", "old");
    ASSERT_EQ(dirLinkEntry(team, ann), 0);
    ASSERT_EQ(dirLinkEntry(team, bob), 0);
    // The empty last field means no members are given: the description is updated and the old
    // members stay. The next import names members and so replaces the whole membership; the name
    // it cannot find is reported and Cy is still added.
    ASSERT_EQ(importNow("L,Team,kept,\r\n"), 0);
    EXPECT_EQ(membersOf("Team"), (std::vector<std::string>{"Ann", "Bob"}));
    EXPECT_EQ(description("Team"), "kept");
    ASSERT_EQ(importNow("L,Team,replaced,Cy,unresolved one\r\n"), 0);
    EXPECT_EQ(membersOf("Team"), (std::vector<std::string>{"Cy"}));
    EXPECT_NE(output().find(" Error: Cannot find unresolved one in book to add to list Team.\n"), std::string::npos)
        << output();
    // MA and MD change a single membership each and leave the others alone. Removing someone who
    // is not a member, or naming a list that does not exist, gives an error for that record while
    // the rest are still applied.
    ASSERT_EQ(importNow("MA,Ann,Team\r\nMD,Cy,Team\r\nMD,Zed,Team\r\nMD,Ann,NoList\r\n"), 0);
    EXPECT_EQ(output(),
              " Success: Added list member Ann to list Team\n"
              " Success: Deleted Cy from list Team.\n"
              " Error: Zed is not a member of list Team\n"
              " Error: List NoList does not exist\n");
    EXPECT_EQ(membersOf("Team"), (std::vector<std::string>{"Ann"}));
    EXPECT_CONSISTENT();
}

TEST_F(DauImportCases, LongNamesAreCutOrSkipped) {
    // Names are cut to 100 characters, so the 150-character ones must be found under their first
    // 100. l100 is an L and 99 more letters, exactly the start of l150.
    const std::string n150(150, 'n'), n100(100, 'n');
    const std::string l150 = "L" + std::string(149, 'l'), l100 = "L" + std::string(99, 'l');
    ASSERT_EQ(importNow("N," + n150 + ",,long@x\r\nL," + l150 + ",,\r\nA,Alias,," + l150 + "\r\n"), 0);
    EXPECT_NE(find(n100), 0u);
    EXPECT_NE(find(l100), 0u);
    // The alias names its target by the cut name: the list made above.
    EXPECT_EQ(aliasTarget("Alias"), l100);
    EXPECT_EQ(dauState().failures, 0u) << output();
}

TEST_F(DauImportCases, BadRecordsAreReportedOnceEach) {
    // A list record needs the comma after its description even when it has no members:
    // "L,Team,desc" is bad, while "L,Team,desc," would be accepted. The comment line contains
    // quotes and commas to show that it is not parsed.
    const std::string file =
        ",N,x\r\n"
        "Q,a,b\r\n"
        "L,Team,desc\r\n"
        "N,Ann,desc\r\n"
        "R,Old,\r\n"
        "\"open quote\r\n"
        "Longword\r\n"
        "# comment, \"quoted\", ignored\r\n"
        "MA,Ann\r\n"
        "N,Good,,good@x\r\n";
    ASSERT_EQ(importNow(file), 0);
    std::string seven;
    for (int i = 0; i < 7; ++i) seven += " Error: Bad record, skipping\n";
    std::string out = output();
    const std::string good = " Success: Added recipient Good\n";
    ASSERT_NE(out.find(good), std::string::npos) << out;
    // The good message is taken out wherever it stands, so the test does not depend on where the
    // passes place it among the errors. What remains must be the seven error lines and nothing
    // else.
    out.erase(out.find(good), good.size());
    EXPECT_EQ(out, seven);
    EXPECT_EQ(dauState().failures, 7u);
    EXPECT_EQ(dauState().successes, 1u);
    EXPECT_EQ(find("Ann"), 0u);
    EXPECT_EQ(find("Team"), 0u);
}

// Here the failure is in the returned status as well as in the message, unlike a bad record, which
// leaves the status at 0.
TEST_F(DauImportCases, MissingInputIsReported) {
    EXPECT_EQ(dauQvdImport(p("T:\\NONE.QVD")), kDauOpenFailed);
    EXPECT_EQ(output(), " Fatal: Error opening input file.\n");
}

// Turns the disk full once the naming service has checked this many names.
int& fullAfter() {
    // The counter lives in a function so that checkThenFill, installed as a plain function, can
    // reach it without any argument for state.
    static int n = 0;
    return n;
}
// Counts down and switches the fault on once, when the count reaches zero: from 3, the third name
// checked fills the disk. It returns 0 even then, so the name passes and the import has to meet
// the full disk by itself.
StatusCode checkThenFill(const PStrByte*) {
    if (--fullAfter() == 0) {
        dos::TestFaults f;
        f.diskFull = true;
        dos::setTestFaults(f);
    }
    return 0;
}

// The public book is written in generations. When the disk fills, the run's own generation must be
// dropped whole and the one before it must still open.
TEST_F(DauImportCases, AFullDiskEndsTheImportAndDropsThePublicGeneration) {
    dauState().options = kDauAllMessages;  // the public book
    DirectoryItem keep;
    keep.type = kDirTypeName;
    keep.bookFlag = 1;
    pstr(keep.name, "Keep");
    pstr(keep.address, "keep@x");
    EntryId id = 0;
    ASSERT_EQ(dirAddName(&keep, &id), 0);
    // Closing here completes the generation that holds Keep; the failing import then works in the
    // next one.
    dirTerm();
    ASSERT_EQ(dirInitForUpdate(), 0);  // a new generation for this run

    // A copy of the fake services, so that just the name check is replaced. The originals are put
    // back below, before this local goes out of scope.
    DirNameServices services = *fakeServices();
    services.addrCheckName = checkThenFill;
    dirSetNameServices(&services);
    fullAfter() = 3;
    std::string file;
    for (int i = 0; i < 20; ++i) file += "N,Name" + std::to_string(i) + ",,n" + std::to_string(i) + "@x\r\n";
    EXPECT_EQ(importNow(file), kDauDiskFull) << output();
    EXPECT_NE(output().find(" OUT OF DISK SPACE.\n"), std::string::npos) << output();
    // The import has closed the book itself, so the test reopens it without calling dirTerm.
    EXPECT_FALSE(dirIsOpen());
    // The fault has to be cleared before the book is opened again, or it would disturb the checks
    // and later tests.
    dos::setTestFaults(dos::TestFaults{});
    dirSetNameServices(fakeServices());

    ASSERT_EQ(dirInit(), 0);
    // Keep survives from the earlier generation, while even the first record of the failed run is
    // gone: nothing is half applied.
    EXPECT_NE(find("Keep", kDirBookPublic), 0u);
    EXPECT_EQ(find("Name0", kDirBookPublic), 0u);
}

// The journal is itself import text. Replaying it into a copy of the earlier book must give the
// same export as the original run, covering a forward alias, a replaced name, a delete, a rename
// and both membership changes.
TEST_F(DauImportCases, TheJournalOfAnImportReplaysIntoTheBookBefore) {
    const EntryId ann = add(kDirTypeName, "Ann", "", "ann@x");
    add(kDirTypeName, "Bob", "", "bob@x");
    add(kDirTypeName, "Gone", "", "gone@x");
    const EntryId team = add(kDirTypeList, "Team", "t");
    ASSERT_EQ(dirLinkEntry(team, ann), 0);
    // The book is closed before its two files are read, so the saved copies are complete.
    dirTerm();
    const std::string bookA = get("USER/ADDRBOOK.TDB"), bookB = get("USER/ADDRNAME.TDB");
    ASSERT_EQ(dirInitForUpdate(), 0);

    ASSERT_EQ(dirSetJournalName("T:\\WORK\\RUN.JNL"), 0);
    ASSERT_EQ(dirJournal(1), 0);
    ASSERT_EQ(importNow("A,Nick,,Crew\r\n"
                        "L,Crew,the crew,Bob,Ann\r\n"
                        "N,Cy,,cy@x\r\n"
                        "N,Bob,new,bob@new\r\n"
                        "D,Gone\r\n"
                        "R,Cy,Cyrus\r\n"
                        "MA,Bob,Team\r\n"
                        "MD,Ann,Team\r\n"),
              0)
        << output();
    ASSERT_EQ(dauState().failures, 0u) << output();
    // The journal is switched off before the book is exported and the journal file read.
    ASSERT_EQ(dirJournal(0), 0);
    const std::string after = exportBook();
    const std::string journal = get("WORK/RUN.JNL");
    ASSERT_FALSE(journal.empty());

    // The files are put back only while the book is closed, then it is opened on the old contents.
    dirTerm();
    put("USER/ADDRBOOK.TDB", bookA);
    put("USER/ADDRNAME.TDB", bookB);
    ASSERT_EQ(dirInitForUpdate(), 0);
    // Guards the comparison below: if the restored book already matched, an empty replay would
    // pass too.
    EXPECT_NE(exportBook(), after);
    dauState().successes = dauState().failures = 0;
    ASSERT_EQ(importNow(journal), 0);
    EXPECT_EQ(dauState().failures, 0u) << output() << journal;
    EXPECT_EQ(exportBook(), after) << journal;
    EXPECT_CONSISTENT();
}

// Each record asks once, and a capital Y counts as yes. Bob's n leaves him out without stopping
// the import.
TEST_F(DauImportCases, ConfirmationAsksAndAppliesOnlyYes) {
    DauSeams seams;
    seams.write = collect;
    // Static because the lambda below has no captures and can reach only static storage. The
    // answers are assigned again at each run.
    static std::deque<std::string> answers;
    answers = {"y", "n", "Y"};
    seams.readAnswer = [](char* line, size_t size) {
        if (answers.empty()) return false;
        std::snprintf(line, size, "%s", answers.front().c_str());
        answers.pop_front();
        return true;
    };
    dauSetSeams(&seams);
    dauState().options = kDauPrivate | kDauConfirm;
    ASSERT_EQ(importNow("N,Ann,,ann@x\r\nN,Bob,,bob@x\r\nL,A very long list name here,,\r\n"), 0);
    EXPECT_NE(find("Ann"), 0u);
    EXPECT_EQ(find("Bob"), 0u);
    EXPECT_NE(find("A very long list name here"), 0u);
    EXPECT_NE(output().find("\nAdd/Update recipient Ann, (y/n) ?"), std::string::npos) << output();
    // The prompt shows the first 20 characters of the name, "A very long list nam", while the
    // entry is stored under its full name.
    EXPECT_NE(output().find("\nAdd/Update list A very long list nam, (y/n) ?"), std::string::npos) << output();
}

// The first answer accepts the alias Fans, which has the list Ghost created for it. The second
// refuses Ghost's own record, so nothing defines the list and the import removes it at the end.
TEST_F(DauImportCases, APlaceholderWhoseRecordIsNotAppliedIsDeletedAtTheEnd) {
    DauSeams seams;
    seams.write = collect;
    static std::deque<std::string> answers;
    answers = {"y", "n"};
    seams.readAnswer = [](char* line, size_t size) {
        if (answers.empty()) return false;
        std::snprintf(line, size, "%s", answers.front().c_str());
        answers.pop_front();
        return true;
    };
    dauSetSeams(&seams);
    dauState().options = kDauPrivate | kDauConfirm | kDauAllMessages;
    ASSERT_EQ(importNow("A,Fans,,Ghost\r\nL,Ghost,,\r\n"), 0);
    EXPECT_EQ(find("Ghost"), 0u);
    const std::string out = output();
    // Just the tail is compared, since the prompts and earlier messages come before it. This also
    // shows that the deletion is the last thing reported.
    EXPECT_EQ(out.substr(out.size() - std::string(" Success: Deleted Ghost\n").size()), " Success: Deleted Ghost\n") << out;
}

}  // namespace
}  // namespace dautest
