// Session recovery: a lost session comes back, a changed login ends
// everything until the next log-in, directory assistance and the network.
#include "pelko_test_util.h"

using namespace pelkotest;

// These tests break the simulated service through injected faults or a changed login, let a check
// notice it, and then try to reconnect. The checks clear the alive flags in the shared state and
// the reconnect calls set them again, so a check has to come before the reconnect it prepares.
class Recovery : public Adapter {};

TEST_F(Recovery, ALostSessionIsReconnected) {
  ASSERT_EQ(logIn(), 0);
  const uint16_t first = pkoState().session;
  EXPECT_EQ(Pelko_check_mail_alive(), 0);
  ASSERT_EQ(pko::adminAddFault("lose-session"), pko::kOk);
  EXPECT_EQ(Pelko_check_mail_alive(), kPkoMailUnreachable);
  EXPECT_FALSE(pkoState().mailAlive);
  EXPECT_TRUE(hasLine(newLogLines(), "Pelko_check_mail_alive PkoGetMailboxStats 3017"));
  EXPECT_EQ(pelko_try_mail_reconnect(), 0);
  EXPECT_TRUE(pkoState().mailAlive && pkoState().apiReady);
  // The reconnect opens a new session, so callers must read the number from the state again, as
  // the count below does.
  EXPECT_NE(pkoState().session, first);
  EXPECT_TRUE(hasLine(newLogLines(), "pelko_try_mail_reconnect success"));
  EXPECT_EQ(Pelko_check_mail_alive(), 0);
  uint16_t count = 0;
  EXPECT_EQ(pkoapiCountNewMailMsgs(pkoState().session, kAnn, count), 0);
}

TEST_F(Recovery, TheMailboxCheckRetriesLikeTheWrappers) {
  ASSERT_EQ(logIn(), 0);
  ASSERT_EQ(pko::adminAddFault("busy PkoGetMailboxStats 2"), pko::kOk);
  pko::resetCallCounts();
  const uint32_t before = TestClock::now;
  EXPECT_EQ(Pelko_check_mail_alive(), 0);
  // Two busy answers and the success make three calls; the waits between them move TestClock by 5
  // in total.
  EXPECT_EQ(pko::callCount("PkoGetMailboxStats"), 3u);
  EXPECT_EQ(TestClock::now - before, 5u);
}

TEST_F(Recovery, AnotherLoginEndsEverythingUntilTheNextLogIn) {
  ASSERT_EQ(logIn(), 0);
  // Letter case alone is no change.
  ASSERT_EQ(pko::adminLogin("ann@sales@acme"), pko::kOk);
  EXPECT_EQ(Pelko_check_mail_alive(), 0);
  ASSERT_EQ(pko::adminLogin(kBob), pko::kOk);
  // Discards the lines logged so far, so that those read next come from the failing check alone.
  newLogLines();
  EXPECT_EQ(Pelko_check_mail_alive(), kPkoMailUnreachable);
  const auto lines = newLogLines();
  EXPECT_TRUE(hasLine(lines, "login name has changed from Ann@Sales@Acme to Bob@Sales@Acme")) << joined(lines);
  EXPECT_TRUE(hasLine(lines, "Error Code 84"));
  EXPECT_TRUE(hasLine(lines, "Error Code 1214"));
  EXPECT_FALSE(pkoState().mailAlive || pkoState().reconnectAllowed || pkoState().apiReady);
  // The log-in above already started a session; from here on the reconnect must not try either
  // start call.
  pko::resetCallCounts();
  EXPECT_EQ(pelko_try_mail_reconnect(), kPkoMailUnreachable);
  EXPECT_EQ(pko::callCount("PkoStartMailSession") + pko::callCount("PkoStartMailSession2"), 0u);
  // The next log-in (as the user now at the workstation) works again.
  pelkoint::resetForTest();
  // The reset clears the refusal to reconnect, and the name must match the login now in force.
  EXPECT_EQ(logIn("Bob"), 0);
  EXPECT_EQ(Pelko_check_mail_alive(), 0);
}

TEST_F(Recovery, NoReconnectBeforeALogIn) {
  pko::resetCallCounts();
  EXPECT_EQ(pelko_try_mail_reconnect(), kPkoMailUnreachable);
  EXPECT_EQ(pko::callCount("PkoStartMailSession") + pko::callCount("PkoStartMailSession2"), 0u);
}

TEST_F(Recovery, SharedModeReopensThroughTheStoresHooks) {
  // Set before the log-in, which then has to come up in shared mode.
  envSetNetStoreMode(true);
  ASSERT_EQ(logIn(kAnn), 0);
  ASSERT_TRUE(pkoSharedMode());
  // The folders database is not built yet: its stamp answers 98, once logged.
  ASSERT_EQ(pko::adminAddFault("lose-session"), pko::kOk);
  EXPECT_EQ(Pelko_check_mail_alive(), kPkoMailUnreachable);
  newLogLines();
  EXPECT_EQ(pelko_try_mail_reconnect(), kPkoNotBuilt);
  EXPECT_TRUE(hasLine(newLogLines(), "pmsFolderDbSetStamp: not built yet"));
  // A second attempt fails with the same status but doesn't log the message again.
  EXPECT_EQ(pelko_try_mail_reconnect(), kPkoNotBuilt);
  EXPECT_FALSE(hasLine(newLogLines(), "not built yet"));
  // The lambdas capture nothing, so they can count only in variables with static storage.
  static int stamps = 0, reopens = 0;
  // The initialisers run once per process, so a repeated run of the test needs the counters set
  // back.
  stamps = reopens = 0;
  const pelkoint::RecoveryHooks hooks{[](const std::array<uint8_t, 4>&) { return ++stamps, StatusCode{0}; },
                                      [] { return ++reopens, StatusCode{0}; }};
  pelkoint::setRecoveryHooks(&hooks);
  // With hooks in place, one reconnect calls the stamp and the reopen once each, and only then is
  // mail alive.
  EXPECT_EQ(pelko_try_mail_reconnect(), 0);
  EXPECT_EQ(stamps, 1);
  EXPECT_EQ(reopens, 1);
  EXPECT_TRUE(pkoState().mailAlive);
}

TEST_F(Recovery, DirectoryAssistanceAndTheNetwork) {
  ASSERT_EQ(logIn(), 0);
  EXPECT_EQ(pelko_try_ncda_reconnect(), 0);
  EXPECT_TRUE(pkoState().ncdaAlive);
  EXPECT_TRUE(Verify_ncda_alive());
  ASSERT_EQ(pko::adminAddFault("unreachable ncda"), pko::kOk);
  // A failed check also clears ncdaAlive and logs the service's status, 1904, while callers just
  // get false.
  EXPECT_FALSE(Verify_ncda_alive());
  EXPECT_FALSE(pkoState().ncdaAlive);
  EXPECT_TRUE(hasLine(newLogLines(), "Verify_ncda_alive PkoVerifyNcdaName 1904"));
  EXPECT_EQ(pelko_try_ncda_reconnect(), kPkoNcdaUnreachable);
  // The network part starts without the directory fault, so its results depend on the server
  // alone.
  ASSERT_EQ(pko::adminClearFaults(), pko::kOk);

  EXPECT_EQ(pelko_try_network_reconnect(), 0);
  EXPECT_TRUE(hasLine(newLogLines(), "pelko_try_network_reconnect success"));
  ASSERT_EQ(pko::adminAddFault("unreachable server"), pko::kOk);
  EXPECT_EQ(pelko_try_network_reconnect(), kPkoNoLoginName);
  // Losing the server takes all three flags down, although the reconnect reports a missing login
  // name.
  EXPECT_FALSE(pkoState().apiReady || pkoState().mailAlive || pkoState().ncdaAlive);
  // Still succeeds with the three flags down.
  EXPECT_EQ(pmsPendingInit(), 0);
}
