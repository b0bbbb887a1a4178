// Configuration lines, value forms, passes and the reset.

#include <algorithm>

#include "env_test_util.h"

using namespace envtest;

namespace {

// Feeds short configuration texts to envParseConfig and reads the outcome back through the setting
// getters, so parser and getters are checked against each other. Several tests are tables: a row
// holds a text and what it must leave behind, and the loop calls envTerm before parsing it. The
// two flags of envParseConfig choose the pass: first, directory-only, or full when both are false.
// Tests swap in their own seams to control or watch outside services, and message boxes are
// collected in shownBoxes. The last test sends pseudo-random text through the configuration, MHS
// and INI readers.
class EnvCfg : public EnvTree {};

// Each case is parsed in a full pass from the start values.
TEST_F(EnvCfg, LinesSetTheirSettings) {
    struct Case {
        const char* text;
        ConfigKeyword keyword;
        // The value as read back, which can differ from the one written. "Options = 8" sets bit 8
        // - 4 = 4, worth 16, on top of the starting 1 and gives 17; "PurgeLevel = 250" is held at
        // 99; -1 reads back as 65535, its unsigned 16-bit form.
        int32_t number;        // expected number (when text is null)
        const char* expected;  // expected text setting, or null for a number
        // Status of the parse as a whole. A bad DatabaseCache value sets it without stopping the
        // reading, so a ProcessedFolder line after it is still stored.
        StatusCode st;
    } cases[] = {
        // Grammar: blanks around keyword, '=' and value; case of the keyword.
        {"   ProcessedFolder   =   Done mail   ", 10, 0, "Done mail", 0},
        {"processedfolder=x", 10, 0, "x", 0},
        {"ProcessedFolder = ", 10, 0, nullptr, 0},  // empty value: unchanged (unset)
        {"ProcessedFolder Done", 10, 0, nullptr, 0},  // no '='
        {"NoSuchKeyword = 1", 10, 0, nullptr, 0},
        {"ProcessedFolder = a = b", 10, 0, "a = b", 0},  // the first '=' splits
        // Booleans: the word list, any case; other words change nothing.
        {"BeepOnNewMail = yes", 4, 1, nullptr, 0},
        {"BeepOnNewMail = ON", 4, 1, nullptr, 0},
        {"BeepOnNewMail = 1", 4, 1, nullptr, 0},
        {"BeepOnNewMail = maybe", 4, 0, nullptr, 0},
        {"ConfirmDelete = Off", 1, 0, nullptr, 0},
        {"ConfirmDelete = n", 1, 0, nullptr, 0},
        {"NoPackStep = Yes", 14, 0, nullptr, 0},  // stored inverted
        {"NoPackStep = No", 14, 1, nullptr, 0},
        // Numbers.
        {"LineWidth = 0", 15, 0, nullptr, 0},
        {"LineWidth = 80", 15, 80, nullptr, 0},
        {"LineWidth = 65535", 15, 65535, nullptr, 0},
        {"LineWidth = 65536", 15, 0, nullptr, 0},
        {"LineWidth = 76 columns", 15, 76, nullptr, 0},
        {"DirectoryConnections = abc", 70, 5, nullptr, 0},
        {"DirectoryConnections = 00", 70, 5, nullptr, 0},  // 0 that is not "0": no number
        {"DirectoryConnections = -1", 70, 0xFFFF, nullptr, 0},
        {"DirectoryConnections = 99999999999", 70, 5, nullptr, 0},  // past 32 bits
        {"PurgeLevel = 0", 12, 1, nullptr, 0},
        {"PurgeLevel = -5", 12, 1, nullptr, 0},
        {"PurgeLevel = 99", 12, 99, nullptr, 0},
        {"PurgeLevel = 250", 12, 99, nullptr, 0},
        {"PurgePercent = 42", 12, 42, nullptr, 0},  // keyword 33 is keyword 12's setting
        {"TransportLineLength = 5", 32, 8, nullptr, 0},
        {"TransportLineLength = 61", 32, 60, nullptr, 0},
        {"TransportRetries = 65537", 29, 1, nullptr, 0},
        {"MhsKind = 64", 42, 64, nullptr, 0},
        {"MhsKind = 65", 42, 70, nullptr, 0},
        // The flag word: 0-7 replace the low three bits, 8-35 set bit n - 4.
        {"Options = 3", 25, 3, nullptr, 0},
        {"Options = 8", 25, 1 | 16, nullptr, 0},
        {"Options = 35", 25, static_cast<int32_t>(1u | (1u << 31)), nullptr, 0},
        {"Options = 36", 25, 1, nullptr, 0},
        // Enumerations: the entry number less one.
        {"SortOrder = Date", 7, 0, nullptr, 0},
        {"SortOrder = size", 7, 3, nullptr, 0},
        {"SortOrder = colour", 7, 3, nullptr, 0},
        {"SenderDisplay = Name", 71, 0, nullptr, 0},
        {"NameDisplay = Item", 11, 1, nullptr, 0},
        // Keyword 24: one or two numbers in 1..100.
        {"DatabaseCache = 30", 24, 30, nullptr, 0},
        {"DatabaseCache = 0", 24, 25, nullptr, kEnvBadValue},
        {"DatabaseCache = 101", 24, 25, nullptr, kEnvBadValue},
        {"DatabaseCache = 30,400", 24, 30, nullptr, kEnvBadValue},
        // A bad pair fails the parse whatever follows it.
        {"DatabaseCache = 0\r\nProcessedFolder = later", 10, 0, "later", kEnvBadValue},
        {"ProcessedFolder = first\r\nDatabaseCache = x", 10, 0, "first", kEnvBadValue},
        // The last line wins.
        {"LineWidth = 70\nLineWidth = 72", 15, 72, nullptr, 0},
        // Keywords without effect, and keyword 2 outside its pass.
        {"Reserved45 = 1", 45, 0, nullptr, 0},
        {"SharedDirectory = M:\\PROG", 2, 0, nullptr, 0},
    };
    for (const auto& c : cases) {
        // Without this a row would see the setting of the row before: "BeepOnNewMail = maybe"
        // expects 0 and would read the 1 stored by "BeepOnNewMail = 1".
        envTerm();
        EXPECT_EQ(envParseConfig(c.text, false, false), c.st) << c.text;
        // Keyword 10 is a text setting, so its rows come here even when the expected text is null;
        // null then means that the setting must still be unset.
        if (c.expected || c.keyword == 10) {
            EXPECT_EQ(str(envSettingText(c.keyword)), str(c.expected)) << c.text;
        } else if (c.keyword == 2) {
            // Keyword 2 ends up as a directory entry, not as a number or text, and a full pass
            // must leave that entry null.
            EXPECT_EQ(envDirectories().entry[kDirShared], nullptr) << c.text;
        } else {
            // Checked for failing rows as well: "DatabaseCache = 30,400" returns kEnvBadValue and
            // yet leaves 30 stored.
            EXPECT_EQ(envSettingNumber(c.keyword), c.number) << c.text;
        }
    }
}

// The two numbers are judged in order. With "30,400" the good first one stays and the second keeps
// its default 0; with "0,40" the bad first one leaves 25 and the good 40 is not taken.
TEST_F(EnvCfg, CachePairs) {
    struct Case {
        const char* text;
        uint8_t page, large;
        StatusCode st;
    } cases[] = {
        {"DatabaseCache = 30", 30, 0, 0},
        {"DatabaseCache = 30,40", 30, 40, 0},
        {"DatabaseCache = 30 , 40", 30, 40, 0},
        {"DatabaseCache = 30;40", 30, 40, 0},  // the list separator of the international settings
        {"DatabaseCache = 100,100", 100, 100, 0},
        {"DatabaseCache = 30,400", 30, 0, kEnvBadValue},
        {"DatabaseCache = 0,40", 25, 0, kEnvBadValue},
    };
    EnvSeams s = testSeams();
    // The separator is ';' for the whole table, so the rows with a comma show that a comma splits
    // the pair whatever the international setting says.
    s.listSeparator = [] { return ';'; };
    envSetSeams(&s);
    for (const auto& c : cases) {
        envTerm();
        EXPECT_EQ(envParseConfig(c.text, false, false), c.st) << c.text;
        // No row expects a page value of 0, so an output that was never written fails the
        // comparison.
        uint8_t page = 0, large = 0;
        envTdbCacheSlots(&page, &large);
        EXPECT_EQ(page, c.page) << c.text;
        EXPECT_EQ(large, c.large) << c.text;
    }
}

// One text with five settings goes through each pass. The first pass takes the mail directories,
// the options and the character set; the directory-only pass takes just the shared directory; the
// full pass takes the mail directories, the options and the line width.
TEST_F(EnvCfg, PassesProcessTheirKeywords) {
    // Both directories must exist: a missing mail directory is skipped and a missing shared one
    // ends the parse, so the rows would fail for another reason than the pass.
    mkdir("SHARED");
    mkdir("USERS");
    const char* text =
        "SharedDirectory = M:\\SHARED\n"
        "MailDirectories = M:\\USERS\n"
        "Options = 9\n"
        "StoreCharacterSet = pc850\n"
        "LineWidth = 80\n";
    struct Case {
        bool first, dirOnly;
        bool shared, users, options, charSet, lineWidth;
    } cases[] = {
        {true, false, false, true, true, true, false},
        {false, true, true, false, false, false, false},
        {false, false, false, true, true, false, true},
    };
    for (const auto& c : cases) {
        envTerm();
        // The 850 stored by the first row would survive envTerm and make the later rows look as if
        // they had read the character set line. Any value other than 850 does here.
        envSetSettingNumber(50, 8859);  // kept by the reset
        ASSERT_EQ(envParseConfig(text, c.first, c.dirOnly), 0);
        EXPECT_EQ(envDirectories().entry[kDirShared] != nullptr, c.shared);
        EXPECT_EQ(envDirectories().mailDirsRoot != nullptr, c.users);
        // "Options = 9" sets bit 9 - 4 = 5, worth 32, beside the starting 1, so 33 shows that the
        // line was processed.
        EXPECT_EQ(envFlagWord() == (1u | 32u), c.options);
        EXPECT_EQ(envStoreCharSet() == 850, c.charSet);
        EXPECT_EQ(envLineWidth() == 80, c.lineWidth);
    }
    // Keyword 16 only while unset; a later line does not replace it.
    envTerm();
    // OTHER has to exist, or the second line would be skipped for a missing directory and the test
    // would not show that the first one wins.
    mkdir("OTHER");
    ASSERT_EQ(envParseConfig("MailDirectories = M:\\USERS\nMailDirectories = M:\\OTHER\n", true, false), 0);
    EXPECT_EQ(str(envDirectories().mailDirsRoot), "M:\\USERS\\");
    // A missing must-exist directory is skipped without a message.
    envTerm();
    // NONE is never created. These two keywords tolerate that, while ExportDirectory and
    // SharedDirectory end the parse with a box.
    ASSERT_EQ(envParseConfig("MailDirectories = M:\\NONE\nAddInDirectory = M:\\NONE\n", false, false), 0);
    EXPECT_EQ(envDirectories().mailDirsRoot, nullptr);
    EXPECT_EQ(envAddInDir(), nullptr);
    EXPECT_TRUE(shownBoxes().empty());
}

TEST_F(EnvCfg, MissingDirectoryEndsTheParse) {
    // kStatusShown tells the caller that the user has already seen the message, as the single box
    // confirms.
    EXPECT_EQ(envParseConfig("ExportDirectory = M:\\NONE\nLineWidth = 80\n", false, false), kStatusShown);
    ASSERT_EQ(shownBoxes().size(), 1u);
    EXPECT_EQ(shownBoxes()[0].code, kEnvMissingDir);
    EXPECT_EQ(shownBoxes()[0].argument, "ExportDirectory");
    EXPECT_EQ(envLineWidth(), 0);  // the line after it was not read
    // The shared directory in the directory-only pass: the same.
    EXPECT_EQ(envParseConfig("  sharedDIRECTORY = M:\\NONE\n", false, true), kStatusShown);
    // The box carries the keyword as it is spelled in the text, less the blanks before it, not a
    // fixed spelling from a table.
    EXPECT_EQ(shownBoxes().back().argument, "sharedDIRECTORY");
}

TEST_F(EnvCfg, NoMemoryForATextEndsTheParse) {
    // With 0 the very next allocation fails, here the copy of the text "x".
    allocFailAfter() = 0;
    EXPECT_EQ(envParseConfig("ProcessedFolder = x\nLineWidth = 80\n", false, false), kEnvNoMemory);
    // Running out of memory stops the parse at that line, unlike a bad DatabaseCache value, after
    // which reading goes on.
    EXPECT_EQ(envLineWidth(), 0);
}

// The named getters and setters and the numbered ones work on the same stored value, so a write
// through one must be seen through the other, in both directions.
TEST_F(EnvCfg, SettingsBySpellingAndByNumberAreOne) {
    envSetLineWidth(76);
    EXPECT_EQ(envSettingNumber(15), 76);
    envSetSettingNumber(54, 1);
    EXPECT_TRUE(envNetStoreMode());
    envSetNetStoreMode(false);
    EXPECT_EQ(envSettingNumber(54), 0);
    // Nothing in this test has set this value or the three after it, so these are start values; a
    // changed default has to be changed here too.
    EXPECT_EQ(envNcdaValue(), 5);
    EXPECT_EQ(envSenderDisplay(), 2);
    EXPECT_TRUE(envStripBareLineFeeds());
    EXPECT_FALSE(envTextSizeCheck());
    ASSERT_EQ(envParseConfig("TransportLineLength = 20\nRightsByInterrupt = yes\nTrackCopies = yes\n", false, false), 0);
    EXPECT_EQ(envTransportValue(), 20);
    EXPECT_TRUE(envRightsByInterrupt());
    EXPECT_TRUE(envTrackCopied());
}

TEST_F(EnvCfg, NetworkStoreModeNeedsTheVendorNetwork) {
    ASSERT_EQ(envParseConfig("NetworkMessageStore = yes\n", false, false), 0);
    EXPECT_FALSE(envNetStoreMode());
    // The wish from the configuration is kept apart from the mode in force, so it reads 1 although
    // the mode stays off without the network.
    EXPECT_EQ(envNetStoreModeConfigured(), 1);
    netKinds() = 0x02;
    // The same line is parsed again, so the test does not depend on the earlier wish being looked
    // at anew when the network kinds change.
    ASSERT_EQ(envParseConfig("NetworkMessageStore = yes\n", false, false), 0);
    EXPECT_TRUE(envNetStoreMode());
}

TEST_F(EnvCfg, ResetKeepsTheLoadValues) {
    ASSERT_EQ(envParseConfig("CommitWrites = yes\nExpertMenus = yes\nBeepOnNewMail = yes\nSignature = Ann\n"
                             "DatabaseCache = 10,20\n",
                             false, false),
              0);
    // "yes" is stored as 2 for this keyword, not as 1, and the file layer takes over the same
    // number.
    EXPECT_EQ(envSettingNumber(57), 2);
    EXPECT_EQ(filWriteCommitMode(), 2);
    envResetSettings();
    EXPECT_EQ(envSettingNumber(57), 2);  // kept
    EXPECT_EQ(envSettingNumber(72), 1);  // kept
    EXPECT_EQ(envSettingNumber(4), 0);   // back to its default
    // A text setting goes back to null, so a pointer fetched before the reset must not be used
    // after it.
    EXPECT_EQ(envSettingText(40), nullptr);
    uint8_t page = 0, large = 0;
    envTdbCacheSlots(&page, &large);
    EXPECT_EQ(page, 25);
    EXPECT_EQ(large, 0);
    // The commit mode sits in the file layer, so it is put back to 1 here; otherwise tests that
    // run later in the process would inherit 2.
    filSetWriteCommitMode(1);
}

TEST_F(EnvCfg, LogSettingsGoToTheLog) {
    // Static, because the seam functions below capture nothing and can reach only variables with
    // static lifetime.
    static std::string path;
    // Neither true nor false, so a seam that is never called shows up as a failure.
    static int flush = -1;
    EnvSeams s = testSeams();
    s.logSetPath = [](const char* p) { path = p; };
    s.logSetFlushEach = [](bool on) { flush = on; };
    envSetSeams(&s);
    ASSERT_EQ(envParseConfig("LogFile = M:\\LOGS\\MAIL.LOG  \nFlushLog = on\n", false, false), 0);
    EXPECT_EQ(path, "M:\\LOGS\\MAIL.LOG");
    EXPECT_EQ(flush, 1);
}

TEST_F(EnvCfg, ValueParsers) {
    int32_t n = 7;
    EXPECT_FALSE(envParseLong("", &n));
    // Leading blanks are passed over and reading stops at the first character that is no digit, so
    // "x" does not spoil the -12.
    EXPECT_TRUE(envParseLong("  -12x", &n));
    EXPECT_EQ(n, -12);
    int16_t i = 0;
    // 40000 is above 32767, the largest 16-bit signed number, and is refused rather than wrapped.
    EXPECT_FALSE(envParseInt("40000", &i));
    EXPECT_TRUE(envParseInt("+300", &i));
    EXPECT_EQ(i, 300);
    char c = 0;
    EXPECT_TRUE(envParseChar("Pat", &c));
    EXPECT_EQ(c, 'P');
    // Room for three characters and the terminator; the text parsers below must cut to that and
    // still terminate.
    char out[4];
    EXPECT_TRUE(envParseText(sizeof out, "abcdef", out));
    EXPECT_STREQ(out, "abc");
    EXPECT_TRUE(envParseKeyValue("key =  value here  ", sizeof out, out));
    EXPECT_STREQ(out, "val");
    // Each call moves t past one piece and its separator. The pieces are "a" and "bc"; the closing
    // comma does not start a third, empty piece.
    const char* t = "a,bc,";
    size_t len = 0;
    std::vector<size_t> lengths;
    while (envSplitAt(&t, ',', &len)) lengths.push_back(len);
    EXPECT_EQ(lengths, (std::vector<size_t>{1, 2}));
    int index = 0;
    EXPECT_TRUE(envLookupWord("DESCENDING", 1799, &index));
    EXPECT_EQ(index, 2);
    EXPECT_FALSE(envLookupWord("sideways", 1799, &index));
}

}  // namespace

namespace {

// Damaged texts: whatever the bytes, the readers end with a status and
// never read outside their buffers (run under the sanitizers).
TEST_F(EnvCfg, ArbitraryTextsAreReadSafely) {
    // The setup file and the routing table are written here and read back through the mail root
    // set below, so the tree must be in place first.
    mkdir("MAIL/MHS/SYS");
    ASSERT_EQ(envSetDirKind(kDirMailRoot, "M:\\MAIL", nullptr), 0);
    // Separators, blanks, line ends, brackets, digits and the letters of yes and no, so that
    // random text often comes close to a valid line.
    const char alphabet[] = "=,; \t\r\n\\:.ab09-YyNn[]";
    // A fixed seed gives the same texts in each run, so a failing round can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed] {
        // The product wraps at 32 bits, which is well defined for unsigned numbers. The result is
        // taken from the upper half, as the low bits of such a generator repeat quickly.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    for (int round = 0; round < 120; ++round) {
        std::string text;
        // Counts pieces, 0 to 399; a piece can be a whole keyword, so the text may be longer than
        // that.
        size_t n = next() % 400;
        for (size_t i = 0; i < n; ++i) {
            unsigned r = next();
            // The first divisor that fits wins: 77 is a multiple of 7 and of 11 and adds
            // "DatabaseCache".
            if (r % 7 == 0) text += "DatabaseCache";
            else if (r % 11 == 0) text += "LineWidth";
            else if (r % 13 == 0) text += "Workgroup";
            else if (r % 17 == 0) text += static_cast<char>(next() & 0xFF);
            else text += alphabet[r % (sizeof alphabet - 1)];
        }
        // envParseConfig takes a C string and would stop at the first zero byte. The files written
        // below keep those bytes.
        std::string nul = text;
        nul.erase(std::remove(nul.begin(), nul.end(), '\0'), nul.end());
        // The rounds take turns: remainder 0 is the first pass, 1 the directory-only pass and 2
        // the full pass.
        StatusCode st = envParseConfig(nul.c_str(), round % 3 == 0, round % 3 == 1);
        EXPECT_TRUE(st == 0 || st == kEnvBadValue || st == kStatusShown) << st;
        write("MAIL/MHS/SYS/OMMHS.CFG", text);
        // Even a damaged setup file must yield a configuration, which the caller has to free.
        MhsConfig* c = envReadMhsConfig();
        ASSERT_NE(c, nullptr);
        envFreeMhsConfig(c);
        write("MAIL/MHS/SYS/ROUTING.TAB", text);
        MhsRouting r;
        EXPECT_EQ(envReadMhsRouting("a", "b", &r), 0);
        write("OMAIL.INI", text);
        char out[64];
        StatusCode ini = envReadIniValue("M:\\OMAIL.INI", '=', "a", out, sizeof out);
        EXPECT_TRUE(ini == 0 || ini == kStatusNotFound);
    }
}

}  // namespace
