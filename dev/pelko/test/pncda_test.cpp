// The directory-assistance session (profile setting, connect, open once,
// close) and the network check and membership test for outside callers.
#include <cstring>

#include "pelko_test_util.h"

using namespace pelkotest;

// Exercises the directory-assistance session from profile setting through connect, open and close,
// then the network check, the membership test and the administrator test. Results are read from
// the returned status, the flags in the shared state, the log and the call counts, which tell a
// remembered answer from a new question. Counts are therefore reset before the calls they measure,
// and pelkoint::resetForTest starts a new run where a test needs a first call again.
class Ncda : public Adapter {
 protected:
  // The user's profile without either directory-assistance entry.
  void clearNcdaEntries() {
    const std::string path = root_ + "/directory.txt";
    std::ifstream in(path);
    std::string all, line;
    // The tabs on both sides match a whole field, which is why the longer name needs its own
    // search: in !!setncda the shorter one follows an exclamation mark, not a tab.
    while (std::getline(in, line))
      if (line.find("\t!setncda\t") == std::string::npos && line.find("\t!!setncda\t") == std::string::npos)
        all += line + "\n";
    // Opening the same file for writing empties it, so reading has to be over. The unnamed stream
    // below closes at the end of its statement, which writes the text out before the next login.
    in.close();
    std::ofstream(path) << all;
  }
};

TEST_F(Ncda, ProfileSettings) {
  const std::string n64(64, 's'), n65(65, 's');
  struct Case {
    std::string value;
    StatusCode status;
    uint16_t mode;
    std::string name;
  } cases[] = {
      {"NCDA1 /NOALT", 0, 1, "NCDA1"},
      {" \t\"My Server\" /AL", 0, 2, "My Server"},
      {"/off", 0, 3, ""},
      {"  /OFFICE", 0, 3, ""},
      {"\"/OFF\"", 0, 2, "/OFF"},  // quoted: a name
      {"NCDA1 /Oops", 0, 3, ""},
      {"NCDA1 /N", 0, 1, "NCDA1"},
      {"NCDA1 /X", kPkoBadNcdaSetting, 9, "NCDA1"},
      {"NCDA1 ALT", kPkoBadNcdaSetting, 9, "NCDA1"},
      {"NCDA1", 0, 2, "NCDA1"},
      {"NCDA1 \t ", 0, 2, "NCDA1"},
      {"\"open", 0, 2, "open"},
      {"", 0, 9, ""},
      {"   ", 0, 9, ""},
      {n64, 0, 2, n64},
      {n64 + " /NOALT", 0, 1, n64},
      {n65, kPkoBadNcdaSetting, 9, n64},
      {"\"" + n65 + "\"", kPkoBadNcdaSetting, 9, n64},
  };
  for (const Case& c : cases) {
    // 9 is not a mode that any row sets, so it shows where the parser left the mode alone: on a
    // bad setting and on a blank one. The name can be written all the same, as with NCDA1 /X or
    // the first 64 of 65 characters.
    uint16_t mode = 9;
    char name[kNcdaNameMax + 1];
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(pkoNcdaParseSetting(&mode, c.value.c_str(), name), c.status) << c.value;
    EXPECT_EQ(mode, c.mode) << c.value;
    EXPECT_EQ(std::string(name), c.name) << c.value;
  }
}

TEST_F(Ncda, ConnectByModeAndName) {
  ASSERT_EQ(logIn(), 0);
  struct Case {
    uint16_t mode;
    std::string name;
    StatusCode status;
    bool alive;
    size_t sockets;
    std::string server;
  } cases[] = {
      {1, "NCDA1", 0, true, 1, "NCDA1"},
      {1, "OTHER", kPkoNcdaUnreachable, false, 1, ""},  // only that server, and it is busy
      {2, "OTHER", 0, true, 2, ""},                     // then any server; its name is not kept
      {0, "", 0, true, 1, ""},
      {3, "NCDA1", 0, false, 0, ""},
      {2, std::string(17, 'n'), 0, false, 0, ""},
      {1, std::string(16, 'n'), kPkoNcdaUnreachable, false, 1, ""},
  };
  // Mode 1 tries the named server alone, 2 falls back to any server, 0 asks for any at once and 3
  // opens nothing. A name of 17 characters in mode 2 ends with status 0 and no socket, while one
  // of 16 in mode 1 is still tried.
  for (const Case& c : cases) {
    pkoState().ncdaAlive = pkoState().ncdaOpened = false;
    pkoState().ncdaServer.clear();
    pko::resetCallCounts();
    EXPECT_EQ(pkoNcdaConnect(c.mode, c.name.c_str()), c.status) << c.mode << " " << c.name;
    EXPECT_EQ(pkoState().ncdaAlive, c.alive) << c.mode << " " << c.name;
    EXPECT_EQ(pkoState().ncdaOpened, c.alive) << c.mode << " " << c.name;
    EXPECT_EQ(pko::callCount("PkoOpenNcdaSocket"), c.sockets) << c.mode << " " << c.name;
    EXPECT_EQ(pkoState().ncdaServer, c.server) << c.mode << " " << c.name;
  }
  EXPECT_TRUE(hasLine(newLogLines(), "PkoOpenNcdaSocket 163"));
}

TEST_F(Ncda, OpenedOncePerRunAsTheProfileSays) {
  struct Case {
    const char* entry;   // null: none
    const char* value;
    bool alive;
  } cases[] = {
      {nullptr, "", true},            // no entry: any server
      {"!setncda", "NCDA1", true},
      {"!!setncda", "NCDA1 /NOALT", true},
      {"!setncda", "/OFF", false},
      {"!setncda", "NCDA1 /WHAT", false},  // malformed: no directory assistance
      {"!!setncda", "OTHER /NOALT", false},
  };
  for (const Case& c : cases) {
    clearNcdaEntries();
    ASSERT_EQ(logIn(), 0);
    if (c.entry) { ASSERT_EQ(pko::adminSetProfileEntry(kAnn, c.entry, c.value, ""), pko::kOk); }
    // The open answers 0 even for a malformed setting or an unreachable server; whether there is a
    // session shows in ncdaAlive.
    EXPECT_EQ(pkoNcdaOpen(), 0) << (c.entry ? c.entry : "none") << " " << c.value;
    EXPECT_EQ(pkoState().ncdaAlive, c.alive) << (c.entry ? c.entry : "none") << " " << c.value;
    pko::resetCallCounts();
    EXPECT_EQ(pkoNcdaOpen(), 0);
    EXPECT_EQ(pko::callCount("PkoGetNcProfileEntry"), 0u) << "tried once per run";
    EXPECT_EQ(pkoNcdaClose(), 0);
    EXPECT_EQ(pko::callCount("PkoEndNcdaSession"), c.alive ? 1u : 0u);
    EXPECT_FALSE(pkoState().ncdaTried || pkoState().ncdaAlive || pkoState().ncdaOpened);
    pkoMtaTerm();
  }
  // An empty "!setncda" value opens nothing and reads no second entry.
  ASSERT_EQ(logIn(), 0);
  ASSERT_EQ(pko::adminSetProfileEntry(kAnn, "!setncda", "", ""), pko::kOk);
  pko::resetCallCounts();
  EXPECT_EQ(pkoNcdaOpen(), 0);
  EXPECT_EQ(pko::callCount("PkoGetNcProfileEntry"), 1u);
  EXPECT_FALSE(pkoState().ncdaAlive);
  pkoNcdaClose();
  // Without the API: 1217, and the open counts as tried.
  pkoState().apiReady = false;
  // The close above matters here: it clears ncdaTried, and with that still set the open would
  // answer 0, as the repeated one did in the loop.
  EXPECT_EQ(pkoNcdaOpen(), kPkoNcdaUnreachable);
  EXPECT_TRUE(pkoState().ncdaTried);
}

TEST_F(Ncda, TheCloseReportsAFailedEnd) {
  ASSERT_EQ(logIn(), 0);
  ASSERT_EQ(pkoNcdaOpen(), 0);
  ASSERT_TRUE(pkoState().ncdaAlive);
  pkoState().ncdaSession = 0;  // a session the service does not know
  EXPECT_EQ(pkoNcdaClose(), kPkoNcdaUnreachable);
  // A failed end still clears all three flags, so the next open starts afresh instead of holding
  // on to a dead session.
  EXPECT_FALSE(pkoState().ncdaTried || pkoState().ncdaAlive || pkoState().ncdaOpened);
  EXPECT_TRUE(hasLine(newLogLines(), "PkoEndNcdaSession 1909"));
}

TEST_F(Ncda, NetworkCheckOncePerRun) {
  PStrByte out[256] = {};
  ASSERT_EQ(pko::adminLogout(), pko::kOk);
  EXPECT_EQ(pkoInitCheck(out), kPkoNotLoggedIn);
  EXPECT_TRUE(hasLine(newLogLines(), "Init mtd_mtl_getuser 82"));
  ASSERT_EQ(pko::adminLogin(kAnn), pko::kOk);
  pelkoint::resetForTest();
  ASSERT_EQ(pkoInitCheck(out), 0);
  EXPECT_EQ(text(out), "Ann");  // the first answer is the short form
  // The second call answers the full name from what the run already knows, with no PkoGetUserName
  // call.
  pko::resetCallCounts();
  ASSERT_EQ(pkoInitCheck(out), 0);
  EXPECT_EQ(text(out), kAnn);
  EXPECT_EQ(pko::callCount("PkoGetUserName"), 0u);
}

TEST_F(Ncda, NetworkCheckWithoutAClient) {
  removeClient();
  PStrByte out[256] = {};
  EXPECT_EQ(pkoInitCheck(out), kPkoNoDriver);
  EXPECT_TRUE(hasLine(newLogLines(), "Init no network loaded"));
}

TEST_F(Ncda, MembershipAnswers) {
  ASSERT_EQ(pko::adminAddList("Team@Sales@Acme", {kBob}), pko::kOk);
  ASSERT_EQ(logIn(), 0);
  struct Case {
    const char* fault;  // null: none
    const char* list;
    const char* member;
    StatusCode status;
  } cases[] = {
      {nullptr, "Team@Sales@Acme", kBob, 0},
      {nullptr, "Team@Sales@Acme", kCarol, kPkoNotAMember},
      {nullptr, "None@Sales@Acme", kBob, kPkoNotFound},
      {"fail PkoTestNcMembership 1013", "Team@Sales@Acme", kBob, kPkoNotAList},
      {"fail PkoTestNcMembership 1023", "Team@Sales@Acme", kBob, kPkoNotAList},
      {"fail PkoTestNcMembership 1037", "Team@Sales@Acme", kBob, kPkoNotFound},
      {"busy PkoTestNcMembership 1", "Team@Sales@Acme", kBob, kPkoNotLoggedIn},
      {"fail PkoTestNcMembership 2000", "Team@Sales@Acme", kBob, kPkoNotAMember},
  };
  for (const Case& c : cases) {
    if (c.fault) { ASSERT_EQ(pko::adminAddFault(c.fault), pko::kOk); }
    // Code 2000 has no status of its own and ends as kPkoNotAMember, the same as the real no for
    // Carol; the log line tells them apart.
    EXPECT_EQ(pkoTestMembership(c.list, c.member), c.status) << (c.fault ? c.fault : "") << " " << c.member;
  }
  const auto lines = newLogLines();
  EXPECT_TRUE(hasLine(lines, "PkoTestNcMembership 163"));
  EXPECT_TRUE(hasLine(lines, "PkoTestNcMembership 2000"));
  EXPECT_TRUE(hasLine(lines, "Internal error 754"));
  pkoState().apiReady = false;
  pko::resetCallCounts();
  EXPECT_EQ(pkoTestMembership("Team@Sales@Acme", kBob), kPkoNotFound);
  EXPECT_EQ(pko::callCount("PkoTestNcMembership"), 0u);
}

TEST_F(Ncda, AdministratorsOfAMailbox) {
  removeClient();
  EXPECT_FALSE(pkoIsAdministrator(kBob)) << "without the network nobody else may";
  EXPECT_FALSE(pkoIsAdministrator(nullptr)) << "nor oneself: who that is cannot be told";
  // The check has three answers, 1 for yes, 0 for no and -1 for undecided; pkoIsAdministrator
  // turns both 0 and -1 into false.
  EXPECT_EQ(pkoAdministratorCheck(kBob), -1);
  modreg::clearRegistry();
  modreg::installNetworkClient();
  for (int id : handlers_) dosint::removeHandler(id);
  handlers_.clear();
  pelkoint::resetForTest();
  ASSERT_EQ(pko::adminAddList("AdminList@Sales@Acme", {kAnn}), pko::kOk);
  ASSERT_EQ(pko::adminAddList("AdminList@Ops@Acme", {kBob}), pko::kOk);
  PStrByte out[256];
  ASSERT_EQ(pkoInitCheck(out), 0);
  pko::resetCallCounts();
  EXPECT_TRUE(pkoIsAdministrator(nullptr));
  EXPECT_TRUE(pkoIsAdministrator("ann"));
  EXPECT_EQ(pko::callCount("PkoTestNcMembership"), 0u) << "oneself: no question";
  // The mailbox from the user's directory profile: the list of its group.
  ASSERT_EQ(pko::adminSetProfileEntry(kBob, "setmail", kCarol, ""), pko::kOk);
  // The mailboxes are crossed, which shows that the group comes from the mailbox and not from the
  // name asked about: Bob leads to the Ops list, where Ann is missing, and Carol to the Sales
  // list, which has her.
  ASSERT_EQ(pko::adminSetProfileEntry(kCarol, "setmail", kBob, ""), pko::kOk);
  EXPECT_EQ(pkoAdministratorCheck(kBob), 0) << "Ann is not on the Ops list";
  EXPECT_EQ(pkoAdministratorCheck(kCarol), 1) << "Ann is on the Sales list";
  ASSERT_EQ(pko::adminSetProfileEntry(kCarol, "setmail", "", ""), pko::kOk);
  EXPECT_EQ(pkoAdministratorCheck(kCarol), -1) << "no mailbox to tell by";
  // From here a user's mailbox is the user's own name, so bob leads to Sales and carol@ops to Ops,
  // the reverse of the profile cases. The name arrives in full form, since ghost has to match
  // Ghost@Sales@Acme to be refused.
  pelkoint::setOtherMailboxSource([](const std::string& user, std::string& mailbox) -> StatusCode {
    if (pelkoint::equalNoCase(user, "Ghost@Sales@Acme")) return kPkoNotFound;
    mailbox = user;
    return 0;
  });
  EXPECT_TRUE(pkoIsAdministrator("bob"));
  EXPECT_FALSE(pkoIsAdministrator("carol@ops"));
  EXPECT_FALSE(pkoIsAdministrator("ghost"));
  EXPECT_EQ(pkoAdministratorCheck("bob"), 1);
  EXPECT_EQ(pkoAdministratorCheck("carol@ops"), 0) << "asked and answered: no";
  EXPECT_EQ(pkoAdministratorCheck("ghost"), -1) << "no mailbox to ask about";
  // The same fault makes pkoTestMembership answer kPkoNotAMember, so that status alone cannot
  // decide: bob gave 1 just before, and a 0 here would read as a real no.
  ASSERT_EQ(pko::adminAddFault("fail PkoTestNcMembership 2000"), pko::kOk);
  EXPECT_EQ(pkoAdministratorCheck("bob"), -1) << "a failed check is no answer";
}

// The first network check of a run answers the short login name; the
// administrator test still knows oneself by the full name.
TEST_F(Ncda, AdministratorFirstInTheRun) {
  // Ann is not on this list, so the true answers below come from recognising oneself.
  ASSERT_EQ(pko::adminAddList("AdminList@Ops@Acme", {kBob}), pko::kOk);
  pelkoint::resetForTest();
  pko::resetCallCounts();
  EXPECT_TRUE(pkoIsAdministrator(kAnn)) << "the full form, first call of the run";
  EXPECT_EQ(pko::callCount("PkoTestNcMembership"), 0u);
  // A second run takes the short form first, so neither form relies on the other having been asked
  // before.
  pelkoint::resetForTest();
  EXPECT_TRUE(pkoIsAdministrator("ann"));
  EXPECT_TRUE(pkoIsAdministrator(kAnn)) << "and the full form after";
  EXPECT_EQ(pko::callCount("PkoTestNcMembership"), 0u);
}
