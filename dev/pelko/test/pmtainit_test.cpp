// The driver's probe and the log-in on a seeded network root.
#include "deroz.h"
#include "msjmp.h"
#include "pelko_test_util.h"

using namespace pelkotest;

// Checks how the driver probes for the network client, logs a user in and forgets everything again
// at the end. Most tests set up the simulated network through the pko::admin calls, run logIn,
// then read the outcome from the status and from the shared state behind pkoState. That state
// outlives a log-in, so tests that go through several cases call pelkoint::resetForTest first, and
// configuration or faults must be in place before the log-in that is to meet them. The later tests
// cover mailbox names, other users' mailboxes and the driver's fixed records.
class LogIn : public Adapter {};

TEST_F(LogIn, MailRevisionsSetTheModes) {
  struct Case {
    const char* revision;
    bool extended;
    uint16_t kept;
    bool atLeast10;
  } cases[] = {{"6", false, 6, false}, {"8", true, 8, false}, {"9", true, 9, false}, {"10", true, 10, true}};
  // Both the adapter's state and the simulated process are reset for each row; otherwise what the
  // previous log-in found would carry over.
  for (const Case& c : cases) {
    pelkoint::resetForTest();
    pko::resetProcessState();
    ASSERT_EQ(pko::adminSetConfig("mail-revision", c.revision), pko::kOk);
    EXPECT_EQ(logIn(), 0) << c.revision;
    const PkoSessionState& s = pkoState();
    EXPECT_TRUE(s.apiReady && s.mailAlive && s.reconnectAllowed && s.namingPresent) << c.revision;
    EXPECT_EQ(s.extended, c.extended) << c.revision;
    EXPECT_EQ(s.mailRevision, c.kept) << c.revision;
    EXPECT_EQ(pkoServerRevAtLeast10(), c.atLeast10) << c.revision;
    EXPECT_EQ(s.savedLogin, kAnn);
    EXPECT_EQ(s.mailbox, "MAILSVC@Servers@Net");
    EXPECT_EQ(s.ownGroup, "Sales");
    EXPECT_EQ(s.ownOrg, "Acme");
    EXPECT_EQ(pkoMtaTerm(), 0);
    // Read afresh after pkoMtaTerm: ending the session must drop both flags and the saved login,
    // not just return 0.
    EXPECT_FALSE(pkoState().apiReady || pkoState().mailAlive);
    EXPECT_TRUE(pkoState().savedLogin.empty());
  }
}

// The termination hook (DEROZ's termination) ends the run: a session still
// open is ended and the probe's findings are forgotten, so the next run
// probes again.
TEST_F(LogIn, TerminationForgetsTheRun) {
  struct Case {
    const char* what;
    bool loggedIn;
  } cases[] = {{"session open", true}, {"probed only", false}};
  for (const Case& c : cases) {
    pelkoint::resetForTest();
    pko::resetProcessState();
    pko::resetCallCounts();
    // A first probe without the network client finds no driver, and keeps that.
    removeClient();
    // The probe returns 0 even when it finds nothing; the finding is in driverPresent, and only
    // pkoInitCheck turns it into an error.
    EXPECT_EQ(mtd_mta_setup(), 0) << c.what;
    EXPECT_FALSE(pkoState().driverPresent) << c.what;
    PStrByte user[256] = {};
    EXPECT_EQ(pkoInitCheck(user), kPkoNoDriver) << c.what;
    EXPECT_EQ(pkoTermHook(), 0) << c.what;
    EXPECT_FALSE(pkoState().setupDone) << c.what;
    // The client is there in the next run.
    for (int id : handlers_) dosint::removeHandler(id);
    // The ids are already removed, so the list is emptied to keep them from being removed a second
    // time.
    handlers_.clear();
    modreg::installNetworkClient();
    if (c.loggedIn) {
      EXPECT_EQ(logIn(), 0) << c.what;
      EXPECT_TRUE(pkoState().mailAlive) << c.what;
    } else {
      EXPECT_EQ(mtd_mta_setup(), 0) << c.what;
    }
    // This would still be false if the hook had left setupDone standing, because the first probe's
    // result is kept.
    EXPECT_TRUE(pkoState().driverPresent) << c.what;
    EXPECT_EQ(pkoInitCheck(user), 0) << c.what;
    // Counting starts again here, so the number below belongs to the hook alone: one ended session
    // when logged in, none after a mere probe.
    pko::resetCallCounts();
    EXPECT_EQ(pkoTermHook(), 0) << c.what;
    EXPECT_EQ(pko::callCount("PkoEndMailSession"), c.loggedIn ? 1u : 0u) << c.what;
    const PkoSessionState& s = pkoState();
    EXPECT_FALSE(s.setupDone || s.driverPresent || s.apiReady || s.mailAlive || s.networkChecked) << c.what;
    EXPECT_TRUE(s.savedLogin.empty()) << c.what;
  }
}

TEST_F(LogIn, WhatTheMailLibraryOffers) {
  // Without shredding a revision-9 service runs as revision 8 and says so.
  ASSERT_EQ(pko::adminAddFault("missing pkomail.dll PkoShredMailMsg"), pko::kOk);
  EXPECT_EQ(logIn(), kPkoNoShredding);
  EXPECT_EQ(pkoState().mailRevision, 8);
  EXPECT_TRUE(pkoState().extended);
  pkoMtaTerm();
  // Without the newer session call the older start is used.
  pelkoint::resetForTest();
  // The shredding fault from above has to go first, or the second half would run with two
  // functions missing.
  ASSERT_EQ(pko::adminClearFaults(), pko::kOk);
  ASSERT_EQ(pko::adminAddFault("missing pkomail.dll PkoStartMailSession2"), pko::kOk);
  pko::resetCallCounts();
  EXPECT_EQ(logIn(), 0);
  EXPECT_EQ(pko::callCount("PkoStartMailSession"), 1u);
  EXPECT_EQ(pko::callCount("PkoStartMailSession2"), 0u);
  EXPECT_FALSE(pkoState().newerSessionCall);
  // Extended mode is lost together with the newer session call, although the revision setting was
  // not changed.
  EXPECT_FALSE(pkoState().extended);
}

TEST_F(LogIn, ServerRevisions) {
  struct Case {
    const char* revision;
    const char* result;
    StatusCode status;
  } cases[] = {{"41050", "0", kPkoServerTooOld}, {"41051", "0", 0}, {"100", "1080", 0}, {"41100", "8801", 1399}};
  // 41050 and 41051 mark the boundary: with result 0 the first is too old and the second passes.
  // With result 1080 even revision 100 is let through, while 8801 fails the log-in with 1399
  // although 41100 is high enough.
  for (const Case& c : cases) {
    pelkoint::resetForTest();
    pko::resetProcessState();
    ASSERT_EQ(pko::adminSetConfig("server-revision", c.revision), pko::kOk);
    ASSERT_EQ(pko::adminSetConfig("svr-rev-result", c.result), pko::kOk);
    EXPECT_EQ(logIn(), c.status) << c.revision << " " << c.result;
    EXPECT_EQ(pkoState().mailAlive, c.status == 0) << c.revision;
  }
}

TEST_F(LogIn, MailboxFromTheSetmailEntry) {
  struct Case {
    const char* value;
    const char* text;
    const char* mailbox;
  } cases[] = {
      {"MAILSVC", "@Servers@Net", "MAILSVC@Servers@Net"},
      {"\"MAILSVC\"@Servers", "x@Net", "MAILSVC@Servers@Net"},
      {"MAILSVC@Servers", "Net", "MAILSVC@Servers"},
      {"\"MAIL\"SVC@Servers@Net", "@Other", "MAILSVC@Servers@Net"},
      {"A@B@C@D", "@E", "A@B@C@D"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(pkoMailboxFromProfile(c.value, c.text, out), 0);
    EXPECT_EQ(out, c.mailbox) << c.value;
  }
  // On the network: no entry, an empty one, one that is no name, and one
  // that cannot be brought into canonical form (the session still starts).
  struct NetCase {
    const char* value;
    StatusCode status;
  } net[] = {{"", kPkoNoSetmail}, {"@bad", kPkoBadMailbox}, {"MAILSVC@Servers", kPkoMailUnreachable}};
  for (const NetCase& c : net) {
    pelkoint::resetForTest();
    pko::resetProcessState();
    ASSERT_EQ(pko::adminSetProfileEntry(kAnn, "setmail", c.value, ""), pko::kOk);
    EXPECT_EQ(logIn(), c.status) << c.value;
    // Unlike in the other tests, a failing status goes with a live session here:
    // kPkoMailUnreachable is reported after the session has started.
    EXPECT_EQ(pkoState().mailAlive, c.status == kPkoMailUnreachable) << c.value;
  }
}

TEST_F(LogIn, NamesAndTheNetwork) {
  // A name that is no network name, with and without the API.
  auto bad = pstr("a@@b");
  EXPECT_EQ(pkoMtaInit(bad.data(), 0, 0, 0, 0, 0), kPkoBadUserName);
  // A well-formed name gets past the name check and is stopped by the next condition, so the two
  // statuses tell the checks apart.
  auto good = pstr("Ann");
  EXPECT_EQ(pkoMtaInit(good.data(), 0, 0, 0, 0, 0), kPkoNotLoggedIn);
  EXPECT_EQ(pnamCacheSlots(), kNameCacheFirstSlots);
  // A user name the naming service cannot make canonical.
  pelkoint::resetForTest();
  ASSERT_EQ(pko::adminAddFault("fail PkoFormatNcName 1001"), pko::kOk);
  // Called only to use up the earlier lines, so that the search below sees what this log-in wrote.
  newLogLines();
  EXPECT_EQ(logIn("Zed"), kPkoNotCanonical);
  EXPECT_FALSE(pkoState().mailAlive);
  EXPECT_TRUE(hasLine(newLogLines(), "Error Code 3361"));
  ASSERT_EQ(pko::adminClearFaults(), pko::kOk);
  // The server's time is needed.
  pelkoint::resetForTest();
  ASSERT_EQ(pko::adminAddFault("fail PkoGetTime 3012"), pko::kOk);
  EXPECT_EQ(logIn(), kPkoNotLoggedIn);
  EXPECT_FALSE(pkoState().apiReady || pkoState().mailAlive);
  // The failure comes after a session number was obtained; the number stays although both flags
  // are down.
  EXPECT_NE(pkoState().session, 0);
  EXPECT_TRUE(hasLine(newLogLines(), "PkoGetTime 3012"));
}

TEST_F(LogIn, TheCallersNameIsNeverWritten) {
  // A name of 255 characters: the check works on a copy.
  std::vector<uint8_t> name(257, 'x');
  name[0] = 255;
  name[256] = 0x5A;
  const std::vector<uint8_t> before = name;
  EXPECT_EQ(pkoMtaInit(name.data(), 0, 0, 0, 0, 0), kPkoBadUserName);
  EXPECT_EQ(name, before);
}

TEST_F(LogIn, WithoutTheNetworkClient) {
  removeClient();
  // A missing client is no error for the probe itself; the calls after it report the lack, each
  // with its own status.
  EXPECT_EQ(mtd_mta_setup(), 0);
  EXPECT_FALSE(pkoState().driverPresent);
  EXPECT_EQ(mtd_mtl_net_loaded(), kPkoNoDriver);
  EXPECT_TRUE(hasLine(newLogLines(), "mtd_mtl_net_loaded no network driver"));
  EXPECT_EQ(mtd_mtl_getuser(nullptr), kPkoNotFound);
}

TEST_F(LogIn, TheUserIsKnownAfterTheProbe) {
  EXPECT_EQ(mtd_mta_setup(), 0);
  EXPECT_TRUE(pkoState().driverPresent && pkoState().apiReady);
  EXPECT_EQ(pkoState().ownGroup, "Sales");
  PStrByte out[256] = {};
  EXPECT_EQ(mtd_mtl_getuser(out), 0);
  EXPECT_EQ(text(out), "Ann");
  // Nobody logged in at the workstation: the user or the service is missing.
  pelkoint::resetForTest();
  ASSERT_EQ(pko::adminLogout(), pko::kOk);
  EXPECT_EQ(mtd_mta_setup(), 0);
  EXPECT_EQ(mtd_mtl_net_loaded(), kPkoNoLoginName);
  // The buffer starts with a valid name, so a status of 0 with "abc" still in place shows that
  // nothing was written when no user is known.
  PStrByte none[256] = {3, 'a', 'b', 'c'};
  EXPECT_EQ(pkoGetUserIfReady(none), 0);
  EXPECT_EQ(text(none), "abc");
}

TEST_F(LogIn, AnotherUsersMailbox) {
  struct Case {
    const char* what;
    std::vector<std::string> share;  // Bob's share list
    const char* fault;
    uint8_t secure;
    StatusCode status;
  } cases[] = {
      {"shared session, named", {kAnn}, nullptr, 0, 0},
      {"shared session, not named", {}, nullptr, 0, kPkoAccessDenied},
      {"mailbox change, named", {kAnn}, "fail PkoShareMailSession 3076", 0, 0},
      {"mailbox change, not named", {}, "fail PkoShareMailSession 3076", 0, kPkoAccessDenied},
      {"secure mailbox", {kAnn}, "fail PkoShareMailSession 3076", 1, kPkoSecureMailbox},
  };
  for (const Case& c : cases) {
    pelkoint::resetForTest();
    pko::resetProcessState();
    ASSERT_EQ(pko::adminClearFaults(), pko::kOk);
    ASSERT_EQ(pko::adminSetShare(kBob, c.share), pko::kOk);
    if (c.fault) { ASSERT_EQ(pko::adminAddFault(c.fault), pko::kOk); }
    // Static because a lambda without captures can read only such a variable. The initialiser runs
    // just once, so the value is assigned separately for each case.
    static uint8_t secure = 0;
    secure = c.secure;
    pelkoint::setSecureModeSource([] { return secure; });
    // Another user's mailbox is opened only in this mode; the end of the test shows that the same
    // log-in without it opens the caller's own.
    envSetNetStoreMode(true);
    EXPECT_EQ(logIn(kBob), c.status) << c.what;
    EXPECT_EQ(pkoState().mailAlive, c.status == 0) << c.what;
    if (c.status == 0) {
      // The two names part here: savedLogin is the mailbox that was opened, loginCopy the user who
      // is logged in at the workstation.
      EXPECT_EQ(pkoState().savedLogin, kBob) << c.what;
      EXPECT_EQ(pkoState().loginCopy, kAnn) << c.what;
      uint16_t count = 0;
      EXPECT_EQ(pkoapiCountNewMailMsgs(pkoState().session, kBob, count), 0) << c.what;
    }
    // Runs after refused log-ins too, so each case starts with no session open.
    pkoMtaTerm();
  }
  // Not in network-store mode the user's own mailbox opens.
  pelkoint::resetForTest();
  envSetNetStoreMode(false);
  EXPECT_EQ(logIn(kBob), 0);
  EXPECT_EQ(pkoState().savedLogin, kAnn);
}

TEST_F(LogIn, DriverRecords) {
  TransportOptions o;
  // The setting feeds the record, so it is fixed at 0 before the bytes are compared; at 25 the
  // same value appears in f11.
  envSetSettingNumber(32, 0);
  EXPECT_EQ(pkoGetTransportOptions(&o), 0);
  uint8_t bytes[kMtlOptionsSize];
  mtlOptionsToBytes(o, bytes);
  const uint8_t want[kMtlOptionsSize] = {0xE7, 0x03, 80, 0, 3, 2, 0, 9, 0, 63, 0, 0x00, 0x80, 0, 0, 0, 0, 18, 0, 1, 0xE8, 0x03};
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + kMtlOptionsSize), std::vector<uint8_t>(want, want + kMtlOptionsSize));
  envSetSettingNumber(32, 25);
  EXPECT_EQ(pkoGetTransportOptions(&o), 0);
  EXPECT_EQ(o.f11, 25);
  envSetSettingNumber(32, 0);
  EXPECT_EQ(pkoDriverKind(), 2);
  EXPECT_FALSE(pkoStubFalse(1, 2));
  EXPECT_EQ(pkoStubUnsupported(0, 0, 0, 0, 0, 0), kPkoNotBuilt);
  EXPECT_EQ(pkoCompareAddrStub(0, 0, 0, 0), kPkoNotBuilt);
  EXPECT_EQ(pkoMoveMsgStub(0, 0, 0, 0, 0, 0), kPkoNotBuilt);
  EXPECT_EQ(pkoStubNotFoundA(0, 0, 0, 0, 0, 0), kPkoNotFound);
  EXPECT_EQ(pkoStubNotFoundB(0, 0, 0, 0), kPkoNotFound);
  // No log-in has taken place in this test, so the hooks must also return 0 with no session to
  // end.
  for (auto hook : {pkoPendingXmitHook, pkoLogoutHook, pkoTermHook}) { EXPECT_EQ(hook(), 0); }
  EXPECT_EQ(pkoPutAddrHook(1, 2), 0);
  // Retagging is DEROZ's, except in shared mode, where messages keep their
  // character sets.
  EXPECT_NE(pkoTagCharsetIn(nullptr), 0);
  // Shared mode is set up here from the extended flag and network-store mode together; the same
  // null handle that was refused above is then accepted, since nothing is retagged.
  pkoState().extended = true;
  envSetNetStoreMode(true);
  EXPECT_EQ(pkoTagCharsetIn(nullptr), 0);
  EXPECT_EQ(pkoTagCharsetOut(nullptr), 0);
  StoreInfo info;
  EXPECT_EQ(pmsGetStoreInfo(&info), 0);
  EXPECT_EQ(info.kind, 3);
}
