// MHS installation files: the setup file, its rewrite, the MHS tree and the
// detection by the start-up.

#include "env_test_util.h"

using namespace envtest;

namespace {

// Binary mode keeps each CR LF pair, so the text can be compared byte for byte. A file that cannot
// be opened yields an empty string, not a failure.
std::string fixture(const char* name) {
    std::ifstream f(std::string(OMAIL_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Works below the start-up: the mail root is set directly with envSetDirKind, so the tests call
// the MHS functions without running envSetup.
class EnvMhs : public EnvTree {
protected:
    static constexpr const char* kCfg = "MAIL/MHS/SYS/OMMHS.CFG";
    static constexpr const char* kBak = "MAIL/MHS/SYS/OMMHS.BAK";

    void SetUp() override {
        EnvTree::SetUp();
        // An ASSERT in the base SetUp leaves that function alone. Without this check the rest
        // would go on with no drive M.
        if (HasFatalFailure()) return;
        programDir();
        mkdir("MAIL/MHS/SYS");
        ASSERT_EQ(envSetDirKind(kDirMailRoot, "M:\\MAIL", nullptr), 0);
    }
    // A rewrite leaves attribute bits set on the setup file, so they are cleared before a test
    // replaces or removes it. The backup may not exist yet, hence the filExists check.
    void restoreAttributes() {
        for (const char* p : {"M:\\MAIL\\MHS\\SYS\\OMMHS.CFG", "M:\\MAIL\\MHS\\SYS\\OMMHS.BAK"})
            if (filExists(p)) filSetAttr(p, 0);
    }
    void TearDown() override {
        // Must come before the base TearDown, which unmaps drive M and so takes away the paths
        // used here.
        restoreAttributes();
        EnvTree::TearDown();
    }
    std::unique_ptr<MhsConfig, void (*)(MhsConfig*)> readConfig() {
        // Pairs the record with its own release function. The deleter is not called for a null
        // pointer, so the tests can check the result with ASSERT_TRUE.
        return {envReadMhsConfig(), envFreeMhsConfig};
    }
};

TEST_F(EnvMhs, SetupFileIsReadIntoItsFields) {
    write(kCfg, fixture("mhs_setup_in.cfg"));
    auto c = readConfig();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->mode, 'P');
    EXPECT_STREQ(c->f3, "NORTHWES");  // 9 bytes with the NUL
    EXPECT_STREQ(c->f5, "AROWE");
    EXPECT_EQ(c->f11, 1);
    EXPECT_EQ(c->f12, 0);
    EXPECT_EQ(c->f15, 15);
    EXPECT_EQ(c->f16, 65535);
    EXPECT_STREQ(c->f20, "MHS");  // missing: the default
    EXPECT_STREQ(c->f21, "OUT");
    EXPECT_EQ(c->f22, -2);
    EXPECT_STREQ(c->f28, "T28");
    EXPECT_STREQ(c->f28b, "T28");
    EXPECT_EQ(c->f36, 70);
    EXPECT_EQ(c->f37, ';');
    EXPECT_STREQ(c->f39, "M:\\MAIL\\MHS");
    // No setup file: defaults only.
    std::filesystem::remove(host(kCfg));
    auto d = readConfig();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mode, 0);
    EXPECT_STREQ(d->f20, "MHS");
    EXPECT_STREQ(d->f21, "MHS");
}

TEST_F(EnvMhs, SetupFileRoundTrips) {
    write(kCfg, fixture("mhs_setup_in.cfg"));
    auto c = readConfig();
    ASSERT_TRUE(c);
    ASSERT_EQ(envWriteMhsConfig(c.get()), 0);
    EXPECT_EQ(read(kCfg), fixture("mhs_setup_out.cfg"));
    // The backup holds the previous setup file unchanged, not the rewritten text.
    EXPECT_EQ(read(kBak), fixture("mhs_setup_in.cfg"));
    uint16_t attr = 0;
    ASSERT_EQ(filGetAttr("M:\\MAIL\\MHS\\SYS\\OMMHS.CFG", &attr), 0);
    // Bits 0 and 1 are the DOS read-only and hidden attributes. Comparing with 3 demands both: one
    // bit alone would give 1 or 2.
    EXPECT_EQ(attr & 3, 3);
    // What was written reads back the same and writes the same bytes.
    auto again = readConfig();
    ASSERT_TRUE(again);
    // The attributes are deliberately not restored first: this second rewrite has to replace a
    // file that is read-only and hidden.
    ASSERT_EQ(envWriteMhsConfig(again.get()), 0);
    EXPECT_EQ(read(kCfg), fixture("mhs_setup_out.cfg"));
    EXPECT_EQ(read(kBak), fixture("mhs_setup_out.cfg"));
    EXPECT_FALSE(isFile("MAIL/MHS/SYS/OMMHS.$$$"));
}

TEST_F(EnvMhs, WritingOutsideUserModeHasNoRootLine) {
    // The input has a Root line, so its absence after the rewrite comes from the mode X and not
    // from an empty field.
    write(kCfg, "Mode = X\r\nUser = BOB\r\nRoot = M:\\MAIL\\MHS\r\n");
    auto c = readConfig();
    ASSERT_TRUE(c);
    ASSERT_EQ(envWriteMhsConfig(c.get()), 0);
    std::string out = read(kCfg);
    EXPECT_EQ(out.find("Root"), std::string::npos);
    EXPECT_EQ(out.rfind("Directory", 0), std::string::npos);  // empty text: an empty first line
    EXPECT_EQ(out.rfind("\r\nMode = X\r\n\r\n", 0), 0u);
    // No record, or no setup file: nothing written.
    EXPECT_EQ(envWriteMhsConfig(nullptr), 0);
    restoreAttributes();
    // The record is still valid here, so the missing setup file alone accounts for nothing being
    // written.
    std::filesystem::remove(host(kCfg));
    EXPECT_EQ(envWriteMhsConfig(c.get()), 0);
    EXPECT_FALSE(isFile(kCfg));
}

TEST_F(EnvMhs, WriteFailureKeepsTheFileAndItsBackup) {
    const std::string oldCfg = fixture("mhs_setup_in.cfg");
    const std::string oldBak = "old backup\r\n";
    write(kCfg, oldCfg);
    auto c = readConfig();
    ASSERT_TRUE(c);
    bool failedOnce = false, succeeded = false;
    // Each round makes a later write fail, until n lies beyond the last write and the rewrite
    // succeeds. With five writes, rounds 1 to 5 would fail and round 6 would end the loop; 60 is
    // just an upper bound.
    for (int n = 1; n <= 60; ++n) {
        restoreAttributes();
        write(kCfg, oldCfg);
        write(kBak, oldBak);
        dos::TestFaults f;
        f.failWriteAt = n;
        dos::setTestFaults(f);
        StatusCode st = envWriteMhsConfig(c.get());
        // The fault is switched off before the results are checked, so that it cannot strike in
        // the checks or in the next round's preparation.
        dos::setTestFaults(dos::TestFaults{});
        if (st == 0) {
            EXPECT_EQ(read(kCfg), fixture("mhs_setup_out.cfg")) << n;
            succeeded = true;
            break;
        }
        failedOnce = true;
        EXPECT_EQ(read(kCfg), oldCfg) << n;
        std::string bak = read(kBak);
        // Which of the two it is depends on whether the failure came before or after the backup
        // was replaced. Any third content would be a half-written backup.
        EXPECT_TRUE(bak == oldBak || bak == oldCfg) << n;
        EXPECT_FALSE(isFile("MAIL/MHS/SYS/OMMHS.$$$")) << n;
        EXPECT_FALSE(isFile("MAIL/MHS/SYS/OMMHS.$$B")) << n;
    }
    // Both flags are needed: without a failed round the fault was never met, and without a
    // successful one the loop ran out before covering all writes.
    EXPECT_TRUE(failedOnce);
    EXPECT_TRUE(succeeded);
}

TEST_F(EnvMhs, NoKeywordTextsNoRewrite) {
    write(kCfg, fixture("mhs_setup_in.cfg"));
    auto c = readConfig();
    ASSERT_TRUE(c);
    // An empty override still loads, as a list with a count of zero, so this tests a list without
    // entries and not a failed load. The rewrite must give up before it touches the setup file or
    // makes a backup.
    overrides()[1803] = {};
    EXPECT_EQ(envWriteMhsConfig(c.get()), kEnvResourceMissing);
    EXPECT_EQ(read(kCfg), fixture("mhs_setup_in.cfg"));
    EXPECT_FALSE(isFile(kBak));
}

TEST_F(EnvMhs, RoutingSections) {
    write("MAIL/MHS/SYS/ROUTING.TAB",
          "[NET1.NET]\r\nRouteNetwork = N1\r\n[HOST1.HST] comment\r\nRouteHost = H1\r\nRouteHostPath = \\\\X\r\n"
          "[OTHER.NET]\r\nRouteNetworkType = other\r\n");
    struct Case {
        const char* network;
        const char* host;
        std::vector<std::string> texts;  // "(null)" for a null pointer
    } cases[] = {
        {"net1", "host1", {"N1", "(null)", "(null)", "H1", "(null)", "\\\\X", "(null)"}},
        {"NET1", "NONE", {"N1", "(null)", "\\MHS\\MAIL\\", "HOST", "MHS", "\\MHS\\MAIL\\", "NONE"}},
        {"ZZZ", "ZZZ", {"LOCAL", "MHS", "\\MHS\\MAIL\\", "HOST", "MHS", "\\MHS\\MAIL\\", "NONE"}},
    };
    for (const auto& c : cases) {
        MhsRouting r;
        ASSERT_EQ(envReadMhsRouting(c.network, c.host, &r), 0);
        std::vector<std::string> got;
        for (const char* t : r.text) got.push_back(str(t));
        EXPECT_EQ(got, c.texts) << c.network;
    }
    EXPECT_EQ(envReadMhsRouting("a", "b", nullptr), kEnvBadArgument);
}

// Adds what a full start-up needs to find an installation: a marker file, a setup file with two
// addresses, and the mailbox directory.
class EnvMhsStart : public EnvMhs {
protected:
    void SetUp() override {
        EnvMhs::SetUp();
        if (HasFatalFailure()) return;
        platformCode() = 0;
        // The base SetUp has already set a mail root. Ending that state makes start() find
        // everything itself, but the program directory must then be set again.
        envTerm();
        programDir();
        mkdir("ANN");
        write("MAIL/MHS/SYS/REMOTE.MHS", "");
        write(kCfg, "Mode = P\r\nUser = AROWE\r\nWorkgroup = NORTH\r\nAltUser = ann\r\nAltWorkgroup = SOUTH\r\n"
                    "Kind = 64\r\nRoot = M:\\MAIL\\MHS\r\n");
        mkdir("MAIL/MHS/MAIL/USERS/AROWE");
    }
    StatusCode start(const char* root = "M:\\MAIL") {
        // envSetup takes a writable name, so a local string supplies the buffer instead of a
        // literal.
        std::string name = "Ann";
        return envSetup(name.data(), "M:\\ANN", root, true, false, false);
    }
};

TEST_F(EnvMhsStart, DetectsTheInstallation) {
    ASSERT_EQ(start(), 0);
    const EnvMhsFlags& m = envMhsFlags();
    EXPECT_TRUE(m.flavourA);
    EXPECT_FALSE(m.flavourB);
    EXPECT_TRUE(m.mailRootFromEnv);
    EXPECT_TRUE(m.userMode);
    EXPECT_TRUE(m.mailboxFound);
    EXPECT_TRUE(m.exchangeEnabled);
    EXPECT_EQ(m.kind, 64);
    ASSERT_NE(envMhsConfig(), nullptr);
    // The setup file says M:\MAIL\MHS, yet the record ends up with the mail root, closed by a
    // backslash.
    EXPECT_STREQ(envMhsConfig()->root, "M:\\MAIL\\");
    EXPECT_EQ(str(envDirectories().entry[kDirMailRoot]), "M:\\MAIL\\");
    EXPECT_EQ(str(envUserAddress()), "AROWE@NORTH");
    EXPECT_EQ(str(envSecondAddress()), "ann@SOUTH");
    EXPECT_EQ(str(envMhsMailbox()), "M:\\MAIL\\MHS\\mail\\users\\AROWE");
}

TEST_F(EnvMhsStart, WithoutTheMailboxTheAddressIsDropped) {
    std::filesystem::remove_all(host("MAIL/MHS/MAIL/USERS/AROWE"));
    write("ANN/MHSDONE.FLG", "");
    ASSERT_EQ(start(), 0);
    EXPECT_FALSE(envMhsFlags().mailboxFound);
    EXPECT_FALSE(isFile("ANN/MHSDONE.FLG"));
    // The first address depends on the mailbox; the second, from AltUser and AltWorkgroup, does
    // not and remains.
    EXPECT_EQ(envUserAddress(), nullptr);
    EXPECT_EQ(str(envSecondAddress()), "ann@SOUTH");
}

TEST_F(EnvMhsStart, GatewayFlavourMakesTheUserTree) {
    // The two flavours are told apart by their files, so the marker of the first is removed before
    // that of the second is added.
    std::filesystem::remove(host("MAIL/MHS/SYS/REMOTE.MHS"));
    write("MAIL/MHS/EXE/MHSGATE.EXE", "");
    vars()["VUREDIRO"] = "yes";
    ASSERT_EQ(start(), 0);
    const EnvMhsFlags& m = envMhsFlags();
    EXPECT_FALSE(m.flavourA);
    EXPECT_TRUE(m.flavourB);
    EXPECT_TRUE(m.networkSwitch);
    EXPECT_TRUE(m.mailboxFound);
    // The test creates none of these files or the two subdirectories; the start-up has to make
    // them inside the existing mailbox.
    for (const char* f : {"MAIL/MHS/MAIL/USERS/AROWE/flg.flg", "MAIL/MHS/MAIL/USERS/AROWE/omail/flg.flg",
                          "MAIL/MHS/MAIL/USERS/AROWE/quorbex/flg.flg"})
        EXPECT_TRUE(isFile(f)) << f;
    // The gateway flavour and the network switch outlive the reset.
    envResetSettings();
    EXPECT_TRUE(envMhsFlags().flavourB);
    EXPECT_TRUE(envMhsFlags().networkSwitch);
    EXPECT_FALSE(envMhsFlags().mailboxFound);
    EXPECT_EQ(envMhsConfig(), nullptr);
}

TEST_F(EnvMhsStart, MailRootFromTheVariableOrNotAtAll) {
    vars()["MV"] = "M:\\MAIL";
    ASSERT_EQ(start(nullptr), 0);
    EXPECT_EQ(str(envDirectories().entry[kDirMailRoot]), "M:\\MAIL\\");
    envTerm();
    programDir();
    vars().clear();
    EXPECT_EQ(start(nullptr), kEnvNoMailRoot);
    // Marker 61: no MHS is needed.
    envTerm();
    programDir();
    write("PROG/NOMHS.FLG", "");
    EXPECT_EQ(start(nullptr), 0);
}

TEST_F(EnvMhsStart, MhsTree) {
    ASSERT_EQ(start(), 0);
    write("MAIL/MHS/MAIL/PUBLIC/SERVER00.DAT", "");
    // With false the code is returned to the caller. With true it goes to the error box and the
    // caller gets kStatusShown instead.
    EXPECT_EQ(envMhsServerFilePresent(false), kEnvMhsServerA);
    EXPECT_EQ(envMhsServerFilePresent(true), kStatusShown);
    EXPECT_EQ(shownBoxes().back().code, kEnvMhsServerA);
    EXPECT_EQ(shownBoxes().back().argument, "M:\\MAIL\\mhs\\mail\\public\\server00.dat");

    mkdir("MAIL/MHS/MAIL/SND/SUB");
    for (const char* f : {"MAIL/MHS/MAIL/SND/A", "MAIL/MHS/MAIL/SND/B", "MAIL/MHS/MAIL/SND/C.TXT"}) write(f, "");
    // The starting value 99 would show up if the count were left unset. Of the four entries, SUB
    // is a directory and C.TXT has an extension, which leaves A and B.
    uint16_t count = 99;
    EXPECT_EQ(envCountMhsOutgoing(&count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(envCountMhsOutgoing(nullptr), kEnvBadArgument);

    // The keyword matches in any case, the first of two such lines counts, and the gap between two
    // commas is kept as an empty name.
    write("MAIL/MHS/SYS/DOM1.MDF", "Title = one\r\nmembers = a,b,,c\r\nMembers = later\r\n");
    write("MAIL/MHS/SYS/DOM2.MDF", "");
    write("MAIL/MHS/SYS/N1.NET", "");
    std::vector<std::string> names;
    ASSERT_TRUE(envListMhsDomains(&names));
    EXPECT_EQ(names, (std::vector<std::string>{"DOM1", "DOM2"}));
    ASSERT_TRUE(envListMhsNetworks(&names));
    EXPECT_EQ(names, (std::vector<std::string>{"N1"}));
    ASSERT_TRUE(envListMhsHosts(&names));
    // No host file exists: that is a success with an empty list, and the names of the previous
    // call are gone.
    EXPECT_TRUE(names.empty());

    ASSERT_TRUE(envReadMhsDomainList("dom1", &names));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "", "c"}));
    // Names that would leave the MHS system directory are refused.
    write("SECRET.MDF", "Members = x\r\n");
    for (const char* bad : {"..\\..\\..\\SECRET", "../SECRET", "M:SECRET", "SUB\\DOM", "..", ""}) {
        // The old entry shows that a refused name also empties the caller's list.
        names = {"stale"};
        EXPECT_FALSE(envReadMhsDomainList(bad, &names)) << bad;
        EXPECT_TRUE(names.empty()) << bad;
    }
}

}  // namespace
