// The access list of a shared mailbox: read and set in the running session
// or through a session of its own, which is ended on every path.
#include "lst.h"
#include "pms_test_util.h"
#include "val.h"

using namespace pelkotest;

namespace {

// Sets access lists, reads them back and counts the calls that reach the mail service. The second
// argument of pmsSetAccessRights and pmsGetAccessRights picks the session: with 0 no session start
// or end may be counted, with 1 a get must end exactly one. Names go in through one list handle
// and come back through another, and the test disposes both. Call counts are reset after the input
// is built, so that earlier calls stay out of the figures.
class Rights : public Folders {
 protected:
  void SetUp() override {
    Folders::SetUp();
    pkoState().extended = true;
    envSetNetStoreMode(true);
  }
  void TearDown() override {
    // Cleared before the base teardown, so that a fault left by a test that stopped at an ASSERT
    // can't hit the calls made there.
    pko::adminClearFaults();
    Folders::TearDown();
  }
  static ListHandle names(const std::vector<std::string>& list) {
    ListHandle l = nullptr;
    EXPECT_EQ(lstCreate(int16_t(kValText), kLstVariable, 0, &l), 0);
    for (const std::string& n : list) {
      auto p = pstr(n);
      EXPECT_EQ(lstInsertPStr(l, -1, p.data()), 0);
    }
    return l;
  }
  static std::vector<std::string> texts(ListHandle l) {
    std::vector<std::string> out;
    uint16_t n = 0;
    lstCount(l, &n);
    for (uint16_t i = 0; i < n; ++i) {
      uint8_t b[300] = {};
      uint16_t full = 0;
      lstGetEx(l, i, b, sizeof b, &full);
      out.push_back(text(b));
    }
    return out;
  }
  // A failed ASSERT leaves only this helper; the calling test goes on with the old revision.
  void revision(uint16_t r) { ASSERT_EQ(pko::adminSetConfig("mail-revision", std::to_string(r)), pko::kOk); }
};

TEST_F(Rights, TheOwnListGoesThroughTheRunningSession) {
  ListHandle in = names({kBob, kCarol});
  pko::resetCallCounts();
  ASSERT_EQ(pmsSetAccessRights(in, 0, nullptr), 0);
  memDisposeHandle(in);
  ListHandle out = nullptr;
  ASSERT_EQ(pmsGetAccessRights(&out, 0, nullptr), 0);
  EXPECT_EQ(texts(out), (std::vector<std::string>{kBob, kCarol}));
  memDisposeHandle(out);
  EXPECT_EQ(pko::callCount("PkoStartMailSession"), 0u);
  EXPECT_EQ(pko::callCount("PkoEndMailSession"), 0u);
}

TEST_F(Rights, NamesTravelInIso8859) {
  // "é" is 0x82 in code page 850 and 0xE9 in ISO 8859-1.
  const std::string cp850 = "Ren\x82@Sales@Acme", iso = "Ren\xE9@Sales@Acme";
  ListHandle in = names({cp850});
  ASSERT_EQ(pmsSetAccessRights(in, 0, nullptr), 0);
  memDisposeHandle(in);
  pko::ShareAccess access;
  // Asks the service directly, past the conversion under test, and so sees the bytes as they are
  // stored.
  ASSERT_EQ(pko::PkoGetShareMailboxAccess(pkoState().session, pkoState().savedLogin, access), pko::kOk);
  EXPECT_EQ(access.names, std::vector<std::string>{iso});
  ListHandle out = nullptr;
  ASSERT_EQ(pmsGetAccessRights(&out, 0, nullptr), 0);
  EXPECT_EQ(texts(out), std::vector<std::string>{cp850});
  memDisposeHandle(out);
}

TEST_F(Rights, MoreThanFiveNamesAskNothingOfTheServer) {
  struct Case {
    size_t count;
    StatusCode status;
  } cases[] = {{0, 0}, {5, 0}, {6, kPmsTooManyNames}};
  // The names repeat, so the limit counts entries: six entries with three different names are
  // still refused.
  const char* const pool[] = {kBob, kCarol, kAnn, kBob, kCarol, kAnn};
  for (const Case& c : cases) {
    std::vector<std::string> list(pool, pool + c.count);
    ListHandle in = names(list);
    pko::resetCallCounts();
    EXPECT_EQ(pmsSetAccessRights(in, 0, nullptr), c.status) << c.count;
    // An empty list is a real request and makes one call; six names are refused before any call.
    EXPECT_EQ(pko::callCount("PkoSetShareMailboxAccess"), c.status ? 0u : 1u) << c.count;
    memDisposeHandle(in);
  }
  ListHandle in = names(std::vector<std::string>(pool, pool + 6));
  EXPECT_EQ(pmsSetAccessRights(in, 1, nullptr), kPmsTooManyNames);
  memDisposeHandle(in);
}

TEST_F(Rights, AnOtherSessionIsEndedOnEveryPath) {
  struct Case {
    uint16_t revision;
    bool shared;
    const char* fault;
    StatusCode status;
  } cases[] = {
      {9, true, nullptr, 0},
      {7, true, nullptr, 0},
      {6, true, nullptr, kPmsNotShareable},
      {9, false, nullptr, kPmsNotShareable},
      {9, true, "fail PkoGetShareMailboxAccess 3004", 1},  // any failure
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision);
    revision(c.revision);
    envSetNetStoreMode(c.shared);
    if (c.fault) { ASSERT_EQ(pko::adminAddFault(c.fault), pko::kOk); }
    pko::resetCallCounts();
    ListHandle out = nullptr;
    const StatusCode st = pmsGetAccessRights(&out, 1, nullptr);
    // Status 1 in the table is a marker for "not 0", not a code to compare with.
    if (c.status == 1) {
      EXPECT_NE(st, 0);
    } else {
      EXPECT_EQ(st, c.status);
    }
    // A handle comes back exactly when the status is 0, so a failed get leaves nothing to dispose.
    EXPECT_EQ(out != nullptr, st == 0);
    if (out) memDisposeHandle(out);
    // The refused cases count one end too: the session is already open when revision 6 or the
    // unshared mode is found.
    EXPECT_EQ(pko::callCount("PkoEndMailSession"), 1u);
    pko::adminClearFaults();
  }
}

TEST_F(Rights, AnotherUsersMailboxFromTheProfile) {
  std::string own, box;
  uint16_t session = 0;
  bool shareable = false;
  ASSERT_EQ(pmsOpenOtherMailbox(&own, nullptr, &box, nullptr, nullptr), 0);
  EXPECT_EQ(own, kAnn);
  EXPECT_EQ(box, pkoState().mailbox);
  pko::resetCallCounts();
  ASSERT_EQ(pmsOpenOtherMailbox(nullptr, kBob, &box, nullptr, nullptr), 0);
  EXPECT_EQ(pko::callCount("PkoStartMailSession"), 0u) << "no session asked for";
  revision(9);
  // Passing a session pointer asks for an open session, which then belongs to the caller and is
  // ended below.
  ASSERT_EQ(pmsOpenOtherMailbox(nullptr, nullptr, nullptr, &session, &shareable), 0);
  EXPECT_TRUE(shareable);
  EXPECT_EQ(pko::PkoEndMailSession(session), pko::kOk);
  EXPECT_NE(pmsOpenOtherMailbox(nullptr, "Nobody@Sales@Acme", &box, nullptr, nullptr), 0);
}

}  // namespace
