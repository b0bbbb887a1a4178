// The adapter installed as DEROZ's transport driver and as the store
// dispatch's network store.
#include "deroz.h"
#include "msjmp.h"
#include "pelko_test_util.h"

using namespace pelkotest;

// The local store as DEROZ starts and stops it.
StatusCode storeInit(uint16_t, uint16_t) { return 0; }
StatusCode storeTerm() { return 0; }
const char* storeDir() { return "C:\\MAIL"; }
int16_t storeDrive() { return 2; }
const MtlStoreOps kLocalStore = {storeInit, storeTerm, storeDir, storeDrive};

// Puts the adapter in place on top of the Adapter fixture and takes it out again. The drivers and
// the network store are registered outside the test object, so TearDown clears each of them;
// otherwise the next test would run against a leftover.
class Installed : public Adapter {
 protected:
  void SetUp() override {
    Adapter::SetUp();
    pelkoInstall();
    mtlSetStoreOps(&kLocalStore);
  }
  void TearDown() override {
    mtlSetStoreOps(nullptr);
    mtlSetDriver(nullptr);
    mtlSetSendDriver(nullptr);
    msjRegisterStore(kStoreNetwork, nullptr);
    Adapter::TearDown();
  }
};

TEST_F(Installed, DerozLogsInAndOutThroughTheDriver) {
  ASSERT_EQ(pko::adminSetConfig("zone-minutes", "300"), pko::kOk);
  ASSERT_EQ(pko::adminSetConfig("zone-name", "EST"), pko::kOk);
  ASSERT_EQ(mtlInit(), 0);
  EXPECT_TRUE(pkoState().driverPresent);
  EXPECT_EQ(mtlNetLoaded(), 0);
  auto ann = pstr("Ann");
  ASSERT_EQ(mtlLogin(ann.data(), 0, 0, 0, 0), 0);
  EXPECT_TRUE(mtlLoginFlags() & kMtlLoggedDriver);
  EXPECT_TRUE(pkoState().mailAlive);
  EXPECT_EQ(pkoState().savedLogin, kAnn);
  PStrByte user[256] = {};
  EXPECT_EQ(mtlGetUser(user), 0);
  EXPECT_EQ(text(user), "Ann");
  EXPECT_FALSE(mtlIsMessageError(kPkoMailUnreachable));
  EXPECT_TRUE(mtlIsMessageError(kPkoMailFailure));

  uint32_t when = 0;
  EXPECT_EQ(mtlGetNetworkTime(&when), 0);
  // The expected time comes from calling the conversion directly on the service's clock, with the
  // zone configured above: 300 minutes and the name EST. The two settings and this record must
  // stay in step.
  NetTimeRecord server;
  server.seconds = netClock_;
  server.zone = 300;
  server.zoneName = {'E', 'S', 'T', 0};
  uint32_t want = 0;
  pnetTimeToLocal(0, nullptr, nullptr, &server, &want);
  EXPECT_EQ(when, want);

  // Counting starts here, so the one PkoEndMailSession below belongs to the logout and not to the
  // login.
  pko::resetCallCounts();
  EXPECT_EQ(mtlLogout(), 0);
  EXPECT_EQ(pko::callCount("PkoEndMailSession"), 1u);
  EXPECT_FALSE(pkoState().mailAlive || pkoState().apiReady);
  EXPECT_EQ(mtlTerm(), 0);
}

TEST_F(Installed, TheNetworkStoreAnswersWhatIsBuilt) {
  const StoreOps* ops = msjStoreOps(kStoreNetwork);
  ASSERT_NE(ops, nullptr);
  StoreInfo info;
  ASSERT_EQ(ops->GetStoreInfo(&info), 0);
  EXPECT_EQ(info.kind, 3);
  EXPECT_EQ(info.word1, 255);
  EXPECT_EQ(info.word2, 2);
  EXPECT_EQ(info.word3, 2);
  EXPECT_EQ(info.attachmentsPerMessage, 9);
  EXPECT_EQ(info.flag, 1);
  EXPECT_EQ(info.word4, 1000);
  for (uint8_t b : info.reserved) { EXPECT_EQ(b, 0); }
  // Drops the lines logged so far; the next call then returns only what the three store calls
  // below wrote.
  newLogLines();
  // Encryption is built: no message is a bad argument (22).
  EXPECT_EQ(ops->EncryptMessage(nullptr, 0, nullptr, 0, 0), 22);
  EXPECT_EQ(ops->DecryptMessage(nullptr, nullptr, 0, 0), 22);
  // The reserved slots answer 98 as the store's own answer.
  EXPECT_EQ(ops->Reserved3(), kPkoNotBuilt);
  const auto lines = newLogLines();
  // The status alone can't tell who answered 98. The absence of this text in the log shows that
  // the slot itself did.
  for (auto& l : lines) EXPECT_EQ(l.find("not built yet"), std::string::npos) << joined(lines);
}
