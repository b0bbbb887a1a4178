// The administration library's exports: the address book and the
// directory-assistance names to QVD text, the tool's single records, the
// message printing and the option word.
#include "dau_test_util.h"
#include "dauint.h"

namespace dautest {
namespace {

// Fixture for the export tests. buildBook fills the book that Dau has opened, and a test then
// compares the exported text or counts with what that book holds.
class DauExport : public Dau {
protected:
    // Adds eight entries covering the four entry types and the awkward texts: a comma and embedded
    // quotes in names, a run of blanks, a list without members, and an address long enough to need
    // a continuation line. Changing an entry also changes dau_book.qvd, the count of 8 and the
    // letter strings in the selection test.
    void buildBook() {
        const EntryId bob = add(kDirTypeName, "Bob Smith", "", "bob@mail");
        const EntryId carol = add(kDirTypeName, "Carol, Jones", "Head   office", "carol@mail");
        const EntryId team = add(kDirTypeList, "Alpha Team", "Sales team");
        // The ids come from the adds above, so members must exist before they are linked. A failed
        // ASSERT here leaves only buildBook; the calling test goes on.
        ASSERT_EQ(dirLinkEntry(team, bob), 0);
        ASSERT_EQ(dirLinkEntry(team, carol), 0);
        add(kDirTypeList, "Empty List", "nobody");
        add(kDirTypeNameAlias, "Dan", "Bob's nickname", "", bob);
        add(kDirTypeListAlias, "Fans", "", "", team);
        add(kDirTypeName, "Gus \"The Bus\"", "big", "gus@mail");
        add(kDirTypeName, "Hank", "continued line",
            "hank.long.address.for.the.continuation.rule@some.very.long.domain.org");
    }
};

TEST_F(DauExport, BookEqualsTheHandWrittenQvdAndRoundTrips) {
    buildBook();
    output().clear();
    // Reset so that the 8 expected below counts exported entries alone.
    dauState().successes = 0;
    ASSERT_EQ(dauBookToQvd(p("T:\\OUT.QVD")), 0);
    const std::string first = get("OUT.QVD");
    EXPECT_EQ(first, fixture("dau_book.qvd"));
    EXPECT_EQ(dauState().successes, 8u);
    EXPECT_EQ(dauState().failures, 0u);

    // Into a new book and out again: the same text.
    dirTerm();
    // The second half starts from an empty book. The check that Bob Smith is gone proves that what
    // is exported later came from the import.
    ASSERT_EQ(dirCreate(3, 2048), 0);
    ASSERT_EQ(dirInitForUpdate(), 0);
    EXPECT_EQ(find("Bob Smith"), 0u);
    ASSERT_EQ(import(first), 0) << output();
    EXPECT_EQ(dauState().failures, 0u) << output();
    // The quoting turned the blank run into one blank, so the description
    // needs no quotes any more; everything else reads back as written.
    std::string second = first;
    // 13 is the length of the text replaced: 11 characters of Head office plus its two quotes.
    second.replace(second.find("\"Head office\""), 13, "Head office");
    EXPECT_EQ(exportBook(), second);
    EXPECT_CONSISTENT();

    // A second trip starts from the adjusted text and must reproduce it exactly, so after one
    // round the format no longer changes.
    dirTerm();
    ASSERT_EQ(dirCreate(3, 2048), 0);
    ASSERT_EQ(dirInitForUpdate(), 0);
    ASSERT_EQ(import(second), 0) << output();
    EXPECT_EQ(exportBook(), second);
}

// Selection is a bit mask: 1 names, 2 aliases, 4 lists. With 5 both names and lists come out,
// interleaved by name: Alpha Team, Bob, Carol, Empty List, Gus, Hank give LNNLNN.
TEST_F(DauExport, SelectionLimitsTheBookExport) {
    buildBook();
    struct Case {
        uint16_t selection;
        std::string letters;
    } cases[] = {{1, "NNNN"}, {2, "AA"}, {4, "LL"}, {5, "LNNLNN"}};
    for (const Case& c : cases) {
        dauState().selection = c.selection;
        ASSERT_EQ(dauBookToQvd(p("T:\\SEL.QVD")), 0);
        std::string letters;
        std::istringstream in(get("SEL.QVD"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != ' ') letters += line[0];
        EXPECT_EQ(letters, c.letters) << c.selection;
    }
}

// Without a mode flag the export overwrites the file. Both kDauReplace and kDauSkipExisting append
// to it, so the earlier line stays in front.
TEST_F(DauExport, AppendModesKeepWhatTheFileHeld) {
    add(kDirTypeName, "Zed", "", "zed@mail");
    put("OUT.QVD", "# kept\r\n");
    struct Case {
        uint16_t options;
        std::string expected;
    } cases[] = {{kDauPrivate, "N,Zed,,zed@mail\r\n"},
                 {kDauPrivate | kDauReplace, "# kept\r\nN,Zed,,zed@mail\r\n"},
                 {kDauPrivate | kDauSkipExisting, "# kept\r\nN,Zed,,zed@mail\r\n"}};
    for (const Case& c : cases) {
        // The previous case has changed the file, so it is put back before each run.
        put("OUT.QVD", "# kept\r\n");
        dauState().options = c.options;
        ASSERT_EQ(dauBookToQvd(p("T:\\OUT.QVD")), 0);
        EXPECT_EQ(get("OUT.QVD"), c.expected) << c.options;
    }
}

// The export does not create the folder: it returns a nonzero status and prints a fatal message.
TEST_F(DauExport, ANameAloneCannotBeWrittenIntoAMissingFolder) {
    EXPECT_NE(dauBookToQvd(p("T:\\NOWHERE\\OUT.QVD")), 0);
    EXPECT_NE(output().find(" Fatal: Error opening output file.\n"), std::string::npos) << output();
}

// Builds n items numbered from 1, so names("n", 2) yields n1 and n2.
std::vector<DirectoryItem> names(const std::string& prefix, int n) {
    std::vector<DirectoryItem> out;
    for (int i = 1; i <= n; ++i) out.push_back(ncda(prefix + std::to_string(i)));
    return out;
}

TEST_F(DauExport, DirectoryAssistancePages) {
    struct Case {
        const char* what;
        // Each outer vector is a sequence of pages and each inner one the items of a page.
        std::vector<std::vector<DirectoryItem>> names, lists, nicknames;
        uint16_t selection;
        // When set, a line holds just the name, still quoted if it contains a comma.
        bool namesOnly;
        StatusCode failNext;  // of names
        StatusCode status;
        std::string file;
        // The expected browse requests in order: 0 for a first page or 1 for a next one, then the
        // kind asked for, then the search pattern.
        std::vector<std::string> calls;
        uint32_t successes;
    };
    std::string seven;
    for (int i = 1; i <= 7; ++i) seven += "N,n" + std::to_string(i) + ",d n" + std::to_string(i) + ",n" + std::to_string(i) + "@org\r\n";
    // The browser numbers the kinds differently from the selection mask: lists are selection 4 but
    // browse kind 2, nicknames selection 2 but browse kind 4. Selection 5 therefore asks for kinds
    // 1 and 2 and leaves the nickname page unread. In the last case the next page fails with 1218,
    // yet the seven names already fetched stay in the file and in the count.
    const Case cases[] = {
        {"seven names: a full page, then an empty one", {names("n", 7)}, {}, {}, 1, false, 0, 0, seven,
         {"0/1/Sm*", "1/1/Sm*", "1/1/Sm*"}, 7},
        {"no names: an empty file", {}, {}, {}, 1, false, 0, 0, "", {"0/1/Sm*", "1/1/Sm*"}, 0},
        {"names and lists; lists as names of their own address", {names("n", 2)}, {{ncda("Team, North", "x")}},
         {{ncda("nick")}}, 5, false, 0, 0,
         "N,n1,d n1,n1@org\r\nN,n2,d n2,n2@org\r\nN,\"Team, North\",\"d Team, North\",\"Team, North\"\r\n",
         {"0/1/Sm*", "1/1/Sm*", "0/2/Sm*", "1/2/Sm*"}, 3},
        {"nicknames come last", {names("n", 1)}, {{ncda("L1")}}, {{ncda("K1")}}, 7, false, 0, 0,
         "N,n1,d n1,n1@org\r\nN,L1,d L1,L1\r\nN,K1,d K1,K1\r\n",
         {"0/1/Sm*", "1/1/Sm*", "0/2/Sm*", "1/2/Sm*", "0/4/Sm*", "1/4/Sm*"}, 3},
        {"names only", {{ncda("Ann"), ncda("Bo, B")}}, {}, {}, 1, true, 0, 0, "Ann\r\n\"Bo, B\"\r\n",
         {"0/1/Sm*", "1/1/Sm*"}, 2},
        {"a failing next page", {names("n", 7), names("m", 2)}, {}, {}, 1, false, 1218, 1218, seven,
         {"0/1/Sm*", "1/1/Sm*"}, 7},
    };
    for (const Case& c : cases) {
        // A fresh browser drops the pages, recorded calls and pending failure of the case before.
        browser() = Browser{};
        for (auto& pg : c.names) browser().pages[1].push_back(pg);
        for (auto& pg : c.lists) browser().pages[2].push_back(pg);
        for (auto& pg : c.nicknames) browser().pages[4].push_back(pg);
        if (c.failNext) browser().failNext[1] = c.failNext;
        output().clear();
        dauState().destination = kDauKindQvd;
        // No append flag is set, so each case overwrites NCDA.QVD and can be compared with its own
        // text alone.
        dauState().options = kDauPrivate | kDauErrorsOnly;
        EXPECT_EQ(dauNcdaToQvd(p("Sm*"), p("T:\\NCDA.QVD"), c.namesOnly, c.selection), c.status) << c.what;
        EXPECT_EQ(get("NCDA.QVD"), c.file) << c.what;
        EXPECT_EQ(browser().calls, c.calls) << c.what;
        EXPECT_EQ(dauState().successes, c.successes) << c.what;
        if (c.failNext) {
            EXPECT_NE(output().find("Error getting next page from NCDA!  count=2"), std::string::npos) << output();
        }
    }
}

// The stub fails on the first request, and its status 1217 must reach the caller unchanged, with a
// message and no text in the file.
TEST_F(DauExport, AFailingFirstPageIsPrintedAndReturned) {
    DauSeams seams;
    // The collector is supplied along with the browser because the test also reads the printed
    // message through output().
    seams.write = collect;
    seams.browse = [](uint16_t, uint8_t, const PStrByte*, DirectoryItem*, uint16_t, uint16_t* count,
                      DirectoryItem**) -> StatusCode {
        *count = 0;
        return 1217;
    };
    dauSetSeams(&seams);
    EXPECT_EQ(dauNcdaToQvd(p("*"), p("T:\\NCDA.QVD"), false, 7), 1217);
    EXPECT_NE(output().find("Error getting first page from NCDA!"), std::string::npos) << output();
    EXPECT_EQ(get("NCDA.QVD"), "");
}

// browse is left unset here, and the export answers with status 98.
TEST_F(DauExport, WithoutABrowserTheExportSaysItIsNotBuilt) {
    DauSeams seams;
    seams.write = collect;
    dauSetSeams(&seams);
    dauResetNotBuilt();
    EXPECT_EQ(dauNcdaToQvd(p("*"), p("T:\\NCDA.QVD"), false, 1), 98);
}

// A line end inside a name would start a second record: "Evil\r\nD,Boss" would also delete Boss.
// Such names return 22 and leave the file as it was, even in overwrite mode, so the check must
// come before the file is emptied. Quotes inside a quoted name are written with a backslash.
TEST_F(DauExport, SingleDeleteAndRenameRecordsAreQuotedAndRefuseLineEnds) {
    struct Case {
        bool rename;
        std::string a, b;
        uint16_t options;
        StatusCode status;
        std::string file;
    } cases[] = {
        {false, "Smith", "", kDauPrivate, 0, "D,Smith\n"},
        {false, "Smith", "", kDauPrivate | kDauReplace, 0, "old\nD,Smith\n"},
        {false, "Sales, North", "", kDauPrivate, 0, "D,\"Sales, North\"\n"},
        {false, "Evil\r\nD,Boss", "", kDauPrivate, 22, "old\n"},
        {false, "Evil\nD,Boss", "", kDauPrivate | kDauReplace, 22, "old\n"},
        {true, "Old", "New Name", kDauPrivate, 0, "R,Old,New Name\n"},
        {true, "A, B", "C \"D\"", kDauPrivate | kDauReplace, 0, "old\nR,\"A, B\",\"C \\\"D\\\"\"\n"},
        {true, "Old", "New\rD,x", kDauPrivate, 22, "old\n"},
    };
    for (const Case& c : cases) {
        put("CHG.QVD", "old\n");
        dauState().options = c.options;
        StatusCode r = c.rename ? dauQvdAppendRename(p("T:\\CHG.QVD"), p(c.a), p(c.b))
                                : dauQvdAppendDelete(p("T:\\CHG.QVD"), p(c.a));
        EXPECT_EQ(r, c.status) << c.a;
        EXPECT_EQ(get("CHG.QVD"), c.file) << c.a;
    }
}

// CR LF, a bare LF and a last line with no ending each come out as one LF. The 600-character line
// must pass whole, neither cut nor split, and successes counts the four lines.
TEST_F(DauExport, ConvertCopiesLinesWithLineFeeds) {
    std::string longLine(600, 'x');
    put("A.QVD", "N,a,,a@b\r\nL,b,,\n" + longLine + "\r\nlast");
    dauState().options = kDauPrivate;
    dauState().successes = 0;
    ASSERT_EQ(dauConvertFile(p("T:\\A.QVD"), p("T:\\B.QVD")), 0);
    EXPECT_EQ(get("B.QVD"), "N,a,,a@b\nL,b,,\n" + longLine + "\nlast\n");
    EXPECT_EQ(dauState().successes, 4u);
    EXPECT_EQ(dauConvertFile(p("T:\\MISSING.QVD"), p("T:\\B.QVD")), kDauOpenFailed);
}

// kDauErrorsOnly prints just nonzero statuses, and kDauQuiet wins even when kDauAllMessages is set
// with it.
TEST_F(DauExport, MessagesFollowTheScreenOptions) {
    struct Case {
        uint16_t options;
        StatusCode status;
        bool printed;
    } cases[] = {{kDauAllMessages, 0, true},  {kDauErrorsOnly, 0, false}, {kDauErrorsOnly, 82, true},
                 {kDauQuiet, 82, false},      {0, 0, true},               {kDauQuiet | kDauAllMessages, 0, false}};
    for (const Case& c : cases) {
        output().clear();
        dauState().options = c.options;
        dauMessage(c.status, " Error: Cannot delete %s %s: #%d\n", p("Ann"), p("ann@x"));
        // The expected text is built with dauFormat, so this loop only tests whether a message is
        // printed. The wording itself is pinned by the literal comparison after the loop.
        EXPECT_EQ(output(), c.printed ? dauFormat(" Error: Cannot delete %s %s: #%d\n", {"Ann", "ann@x"}, {c.status}) : "")
            << c.options;
    }
    EXPECT_EQ(dauFormat(" Error: Cannot delete %s %s: #%d\n", {"Ann", "x"}, {82}), " Error: Cannot delete Ann x: #82\n");
    // Conversions that do not match the arguments read "" and 0.
    EXPECT_EQ(dauFormat("%d %s %s %lu %05u %% %q", {"t"}, {7}), "7 t  0 00000 % %q");
}

// The third argument of dauSetOptions carries the source kind in its upper 16 bits, so 11 << 16 |
// 1 means kind 11 with a lower half of 1.
TEST_F(DauExport, OwnerByteFollowsTheSourceKind) {
    struct Case {
        uint16_t source;
        uint8_t owner;
    } cases[] = {{15, '0'}, {4, ' '}, {11, 'P'}, {7, 0}, {1, 0}};
    for (const Case& c : cases) {
        dauState() = DauOptions{};
        EXPECT_EQ(dauSetOptions(35, 7, uint32_t{c.source} << 16 | 1), 0);
        EXPECT_EQ(dauState().owner, c.owner) << c.source;
        EXPECT_EQ(dauState().options, 35);
    }
    // An owner that is already set is kept: kind 11 would otherwise store 'P'. That is why the
    // loop above resets the state for each case.
    dauState() = DauOptions{};
    dauState().owner = 0xC1;
    EXPECT_EQ(dauSetOptions(35, 7, uint32_t{11} << 16 | 1), 0);
    EXPECT_EQ(dauState().owner, 0xC1);
    output().clear();
    dauState() = DauOptions{};
    // A lower half of zero is refused here with 22 and a message. With purge set it is accepted
    // for source kind 1, while a source kind of zero still gives 22.
    EXPECT_EQ(dauSetOptions(32, 255, uint32_t{7} << 16), 22);
    EXPECT_EQ(output(), " Fatal: Cannot initialize dau.\n");
    dauState().purge = true;
    EXPECT_EQ(dauSetOptions(32, 255, uint32_t{1} << 16), 0);
    EXPECT_EQ(dauSetOptions(32, 255, 1), 22);
}

// Two calls in a row must differ although the test creates no file under the first name.
TEST_F(DauExport, TempNamesDiffer) {
    char a[260], b[260];
    dauTempName(a, sizeof a);
    dauTempName(b, sizeof b);
    EXPECT_STRNE(a, b);
    EXPECT_NE(std::string(a).find("OMT0000"), std::string::npos) << a;
}

// Status 1500's text: "STR#" 526, entry 29.
StatusCode statusTexts(const char* type, int16_t id, std::vector<uint8_t>* out) {
    if (std::string(type, 4) == "STR#" && id == 526) {
        const std::string text =
            "The address book cannot be opened because another program holds it open for changes; "
            "close that program and try again, or ask the administrator.";
        // Builds the string list by hand: a 16-bit count of 29, low byte first, then 28 empty
        // strings of one zero length byte each, then the text behind its own length byte. That
        // byte limits the text to 255 characters.
        out->assign({29, 0});
        for (int i = 1; i < 29; ++i) out->push_back(0);
        out->push_back(static_cast<uint8_t>(text.size()));
        out->insert(out->end(), text.begin(), text.end());
        return 0;
    }
    return patternMarks(type, id, out);
}

// Lines are indented by three blanks and broken at a blank. The first is 74 columns wide, and
// adding "for" would make it 78, so that word moves down; the second fits at 75. Quiet mode, and
// status 82, print nothing.
TEST_F(DauExport, EntryTextBreaksLinesAtBlanks) {
    // Static, so the table outlives the test body that installs it.
    static const IntlResourceOps ops{statusTexts, nullptr};
    intlSetResourceOps(&ops);
    struct Case {
        uint16_t options;
        StatusCode status;
        std::string expected;
    } cases[] = {
        {0, 1500,
         "   The address book cannot be opened because another program holds it open\n"
         "   for changes; close that program and try again, or ask the administrator.\n"},
        {kDauQuiet, 1500, ""},
        {0, 82, ""},
    };
    for (const Case& c : cases) {
        output().clear();
        dauState().options = c.options;
        dauEntryText(c.status);
        EXPECT_EQ(output(), c.expected) << c.status;
    }
    std::istringstream in(output());
}

}  // namespace
}  // namespace dautest
