// The new-mail poll and the pending list over the stand-in: the first poll
// and the five-minute session check on an injected tick count, counting
// with its retry waits on the module's clock, the pending list of shared
// mode and its hand-over (each new message once, marked processed on the
// server or put aside into "Omail Errors"), and DEROZ's receive through the
// driver's getnew.
#include <algorithm>
#include <cstring>
#include <set>

#include "attr.h"
#include "ms.h"
#include "nmt.h"
#include "pms_pend_test_util.h"
#include "tmr.h"
#include "val.h"
#include "win.h"

using namespace pelkotest;

namespace {

constexpr uint32_t kFiveMinutes = 300000;

class Pending : public NewMail {
 protected:
  void handOverRounds(uint16_t r);
};


// ---- the poll, outside shared mode ---------------------------------------------------------

TEST_F(Pending, FirstPollCountsAtOnceAndTheSessionIsTestedOnlyAfterFiveMinutes) {
  deliver(2, "Hello");
  uint16_t count = 99;
  ASSERT_EQ(pmsPollNewMail(&count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(pko::callCount("PkoCountNewMailMsgs"), 1u);
  EXPECT_EQ(pko::callCount("PkoGetMailboxStats"), 0u);
  // Ticks before the period's end: the session is not tested.
  struct Step {
    uint32_t after;  // milliseconds since the first poll
    size_t stats;    // session tests so far
  };
  const Step steps[] = {{1, 0}, {kFiveMinutes - 1, 0}, {kFiveMinutes, 1}, {kFiveMinutes + 10, 1},
                        {2 * kFiveMinutes - 1, 1}, {2 * kFiveMinutes, 2}};
  const uint32_t start = Tick::now;
  for (const Step& s : steps) {
    Tick::now = start + s.after;
    EXPECT_EQ(pmsPollNewMail(&count), 0) << s.after;
    EXPECT_EQ(pko::callCount("PkoGetMailboxStats"), s.stats) << s.after;
  }
}

TEST_F(Pending, APollWithoutACountOnlyRecordsChanges) {
  uint16_t count = 0;
  ASSERT_EQ(pmsPollNewMail(&count), 0);
  EXPECT_EQ(count, 0);
  // Nothing changed and no count asked for: 82.
  EXPECT_EQ(pmsPollNewMail(nullptr), kPkoNotFound);
  deliver(3, "News");
  const size_t counted = pko::callCount("PkoCountNewMailMsgs");
  EXPECT_EQ(pmsPollNewMail(nullptr), 0);
  EXPECT_EQ(pko::callCount("PkoCountNewMailMsgs"), counted);
  // The service has reported its change already; the next poll with a
  // count counts what was seen.
  ASSERT_EQ(pmsPollNewMail(&count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(pko::callCount("PkoCountNewMailMsgs"), counted + 1);
  // Counted: no change left to count.
  ASSERT_EQ(pmsPollNewMail(&count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(pko::callCount("PkoCountNewMailMsgs"), counted + 1);
}

TEST_F(Pending, CountingRetriesWithWaitsAndGivesUpWith1214) {
  struct Case {
    const char* rule;
    StatusCode status;
    size_t calls;
    uint32_t waited;  // seconds on the module's clock
    bool alive;       // the session afterwards
    const char* line;
  };
  const Case cases[] = {
      {"fail PkoCountNewMailMsgs 100 5", kPkoMailUnreachable, 5, 14, true, "PkoCountNewMailMsgs 100"},
      {"fail PkoCountNewMailMsgs 65535 5", kPkoMailUnreachable, 5, 14, true, "PkoCountNewMailMsgs 65535"},
      {"fail PkoCountNewMailMsgs 100 2", 0, 3, 5, true, "API Call Retry Wait 3 secs"},
      {"fail PkoCountNewMailMsgs 3017 1", kPkoMailUnreachable, 1, 0, false, "PkoCountNewMailMsgs 3017"},
      {"fail PkoCountNewMailMsgs 3002 1", kPkoMailUnreachable, 1, 0, true, "PkoCountNewMailMsgs 3002"},
  };
  deliver(1, "One");
  for (const Case& c : cases) {
    pko::adminClearFaults();
    pkoState().mailAlive = true;
    ASSERT_EQ(pko::adminAddFault(c.rule), pko::kOk);
    pko::resetCallCounts();
    TestClock::paused = 0;
    newLogLines();
    uint16_t count = 7;
    EXPECT_EQ(pmsCountNewMail(&count, false), c.status) << c.rule;
    EXPECT_EQ(count, c.status ? 0 : 1) << c.rule;
    EXPECT_EQ(pko::callCount("PkoCountNewMailMsgs"), c.calls) << c.rule;
    EXPECT_EQ(TestClock::paused, c.waited) << c.rule;
    EXPECT_EQ(pkoState().mailAlive, c.alive) << c.rule;
    const auto lines = newLogLines();
    EXPECT_TRUE(hasLine(lines, c.line)) << c.rule << "\n" << joined(lines);
    if (c.waited == 14) {
      for (const char* w : {"API Call Retry Wait 2 secs", "API Call Retry Wait 3 secs", "API Call Retry Wait 4 secs",
                            "API Call Retry Wait 5 secs"}) {
        EXPECT_TRUE(hasLine(lines, w)) << c.rule << " " << w;
      }
    }
  }
}

TEST_F(Pending, ThePeriodicSessionCheck) {
  uint16_t count = 0;
  ASSERT_EQ(pmsPollNewMail(&count), 0);
  deliver(1, "Later");
  // A failed check that leaves the session alive is the poll's failure.
  ASSERT_EQ(pko::adminAddFault("unreachable mail"), pko::kOk);
  Tick::now += kFiveMinutes;
  EXPECT_EQ(pmsPollNewMail(&count), kPkoMailUnreachable);
  EXPECT_TRUE(pkoState().mailAlive);
  pko::adminClearFaults();
  // The session is found lost at the next check and cannot come back: no
  // count, and no failure, so that DEROZ keeps polling.
  for (const char* rule : {"lose-session", "fail PkoStartMailSession2 3012 1", "fail PkoStartMailSession 3012 1"})
    ASSERT_EQ(pko::adminAddFault(rule), pko::kOk);
  Tick::now += kFiveMinutes;
  count = 5;
  EXPECT_EQ(pmsPollNewMail(&count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(pkoState().mailAlive);
  // The next period's check restores it and counts.
  pko::adminClearFaults();
  Tick::now += kFiveMinutes;
  EXPECT_EQ(pmsPollNewMail(&count), 0);
  EXPECT_TRUE(pkoState().mailAlive);
  EXPECT_EQ(count, 1);
}

// ---- shared mode ---------------------------------------------------------------------------

TEST_F(Pending, ANonEmptyPendingListAnswersWithoutAServerQuery) {
  sharedStore();
  deliver(3, "Shared");
  uint16_t count = 0;
  ASSERT_EQ(pmsPollNewMail(&count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(pmsPendingHasItems());
  pko::resetCallCounts();
  ASSERT_EQ(pmsPollNewMail(&count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(pko::callCount("PkoIsAnyMailChanges"), 0u);
  EXPECT_EQ(pko::callCount("PkoExtListMailMsgs"), 0u);
  // The store's end frees the list.
  EXPECT_EQ(pmsPendingTerm(), 0);
  EXPECT_FALSE(pmsPendingHasItems());
  MsgId id;
  EXPECT_EQ(pmsPendingReceive(&id), kPkoNotFound);
}

// Several polls with deliveries in between: every new message is handed
// over exactly once, and marked processed on the server.
void Pending::handOverRounds(uint16_t r) {
  revision(r);
  sharedStore();
  std::vector<std::string> delivered = deliver(2, "Round");
  std::vector<std::string> handed;
  uint16_t count = 0;
  ASSERT_EQ(pmsPollNewMail(&count), 0);
  EXPECT_EQ(count, 2);
  pko::resetCallCounts();
  {
    MsgId id;
    ASSERT_EQ(pmsPendingReceive(&id), 0);
    handed.push_back(pmsMsgIdText(id));
  }
  // Below revision 9 the envelope is held open, stored and released.
  EXPECT_EQ(pko::callCount("PkoStoreNewMailEnvelope"), r >= 9 ? 0u : 1u);
  EXPECT_EQ(pko::callCount("PkoGetMailEnvelopeFields"), r >= 9 ? 0u : 1u);
  EXPECT_EQ(processedField(handed[0]), "1");
  // The current item answers for the message just handed over.
  std::vector<uint8_t> current;
  EXPECT_EQ(pmsPendingCurrentCopy(&current), 0);
  EXPECT_FALSE(current.empty());
  // More mail arrives while one message still waits in the list.
  std::vector<std::string> later = deliver(1, "Later");
  delivered.insert(delivered.end(), later.begin(), later.end());
  ASSERT_EQ(pmsPollNewMail(&count), 0);
  EXPECT_EQ(count, 1);
  for (const std::string& id : receiveAll()) handed.push_back(id);
  ASSERT_EQ(handed.size(), 2u);
  // The list is empty: the next poll queries again and finds the later one only.
  for (int poll = 0; poll < 3; ++poll) {
    ASSERT_EQ(pmsPollNewMail(&count), 0);
    EXPECT_EQ(count, poll == 0 ? 1 : 0) << poll;
    for (const std::string& id : receiveAll()) handed.push_back(id);
  }
  std::multiset<std::string> got(handed.begin(), handed.end());
  std::multiset<std::string> want(delivered.begin(), delivered.end());
  EXPECT_EQ(got, want);
  for (const std::string& id : delivered) EXPECT_EQ(processedField(id), "1") << id;
  EXPECT_EQ(pmsPendingDropCurrent(), 0);
  EXPECT_EQ(pmsPendingCurrentCopy(&current), kPkoNotFound);
}

TEST_F(Pending, EachNewMessageIsHandedOverOnce) { handOverRounds(9); }
TEST_F(Pending, EachNewMessageIsHandedOverOnceAtRevision6) { handOverRounds(6); }

TEST_F(Pending, HowAPendingMessageIsHandedOver) {
  sharedStore();
  struct Case {
    const char* what;
    bool own;
    std::vector<Part> parts;
    bool opened;  // received fully (opened and written) rather than only marked
  };
  const Case cases[] = {
      {"own product, plain", true, {}, false},
      {"own product with its side attachment", true, {{"ATTRIBS.OVN", ""}}, false},
      {"another mailer, plain", false, {}, false},
      {"another mailer with a side attachment", false, {{"ATTRIBS.OVN", ""}}, true},
  };
  for (const Case& c : cases) {
    sendAs(kBob, kAnn, c.what, "body", c.parts, c.own);
    uint16_t count = 0;
    ASSERT_EQ(pmsCheckPending(&count, true, false), 0) << c.what;
    ASSERT_EQ(count, 1) << c.what;
    pko::resetCallCounts();
    MsgId id;
    ASSERT_EQ(pmsPendingReceive(&id), 0) << c.what;
    EXPECT_EQ(pko::callCount("PkoGetMailBodyPartList") > 0, c.opened) << c.what;
    EXPECT_EQ(processedField(pmsMsgIdText(id)), "1") << c.what;
    EXPECT_EQ(pmsPendingReceive(&id), kPkoNotFound) << c.what;
  }
}

TEST_F(Pending, ANoticeIsReceivedWholeAndItsUndeliveredMessageRecovered) {
  sharedStore();
  // A message of ours to a name the directory does not hold: the service
  // answers with a non-delivery report, which is new mail.
  ASSERT_EQ(pko::adminDeliver(kAnn, {"Nobody@Sales@Acme"}, {}, "Lost", "text", nullptr), pko::kOk);
  uint16_t count = 0;
  ASSERT_EQ(pmsPollNewMail(&count), 0);
  ASSERT_EQ(count, 1);
  pko::resetCallCounts();
  MsgId id;
  ASSERT_EQ(pmsPendingReceive(&id), 0);
  EXPECT_FALSE(msjIsNullId(id));
  EXPECT_EQ(pko::callCount("PkoRecoverMailUndeliv"), 1u);
  EXPECT_EQ(pmsPendingReceive(&id), kPkoNotFound);
  // Written whole: no longer new.
  ASSERT_EQ(pmsCheckPending(&count, true, false), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(Pending, AFullyReceivedMessageGetsItsDefaults) {
  sharedStore();
  PStrByte report[256] = {}, other[256] = {};
  intlGetStdText(4, report);
  intlGetStdText(1, other);
  struct Case {
    const char* what;
    const PStrByte* type;
    bool has125;
    bool want125FromSender;
  };
  const Case cases[] = {
      {"a report without a reply name", report, false, true},
      {"a report with one", report, true, false},
      {"another type", other, false, false},
  };
  for (const Case& c : cases) {
    MsgHandle m = nullptr;
    MsgId id;
    ASSERT_EQ(msgCreate(kInbox, &m, &id), 0) << c.what;
    AttrValue v;
    valSetText(&v, c.type, kValText);
    ASSERT_EQ(msgSetReplace(m, 19, &v), 0) << c.what;
    auto sender = pstr(kBob);
    valSetText(&v, sender.data(), kValAddress);
    ASSERT_EQ(msgSetReplace(m, 2, &v), 0) << c.what;
    if (c.has125) {
      auto carol = pstr(kCarol);
      valSetText(&v, carol.data(), kValAddress);
      ASSERT_EQ(msgSetReplace(m, 125, &v), 0) << c.what;
    }
    valSetLong(&v, 3);
    ASSERT_EQ(msgSetReplace(m, 148, &v), 0) << c.what;
    ASSERT_EQ(msgRelease(m, &id), 0) << c.what;
    ASSERT_EQ(msgGetHandle(&m, id, kInbox), 0) << c.what;
    ASSERT_EQ(pmsPendingFixAttrs(m), 0) << c.what;
    for (const MsgAttrEntry& e : m->attrs) {
      if ((e.value.type & kValTypeBits) != kValEmpty) {
        EXPECT_EQ(e.changed, 1) << c.what << " attribute " << e.attr;
      }
    }
    AttrValue got;
    ASSERT_EQ(msgGet(m, 148, &got), 0) << c.what;
    EXPECT_EQ(valLongOf(got), 0) << c.what;
    const bool has = msgGet(m, 125, &got) == 0;
    EXPECT_EQ(has, c.has125 || c.want125FromSender) << c.what;
    if (has) {
      EXPECT_EQ(pmsenv::textOf(got), c.has125 ? kCarol : kBob) << c.what;
    }
    ASSERT_EQ(msgRelease(m, nullptr), 0) << c.what;
  }
}

TEST_F(Pending, TheMessageHandedOverLastAnswersFromItsSummary) {
  sharedStore();
  deliver(1, "Summary");
  uint16_t count = 0;
  ASSERT_EQ(pmsPollNewMail(&count), 0);
  ASSERT_EQ(count, 1);
  MsgId id;
  ASSERT_EQ(pmsPendingReceive(&id), 0);
  // Folder 1 is not open: only the current item can answer.
  pko::resetCallCounts();
  AttrValue v;
  ASSERT_EQ(pmsFillFromSummary(kInbox, id, 3, &v), 0);
  EXPECT_EQ(pmsenv::textOf(v), "Summary 0");
  EXPECT_EQ(pmsFillFromSummary(kInbox, id, 0, nullptr), 0);
  EXPECT_EQ(pko::callCount("PkoExtListMailMsgs"), 0u);
  MsgId other = id;
  other.bytes[0] ^= 1;
  EXPECT_EQ(pmsFillFromSummary(kInbox, other, 3, &v), kPkoNotFound);
  // Committing a message of folder 1 ends the current item.
  MsgHandle m = nullptr;
  ASSERT_EQ(msgGetHandle(&m, id, kInbox), 0);
  ASSERT_EQ(msgSetReplaceTrue(m, 20), 0);
  ASSERT_EQ(msgRelease(m, nullptr), 0);
  std::vector<uint8_t> current;
  EXPECT_EQ(pmsPendingCurrentCopy(&current), kPkoNotFound);
  EXPECT_EQ(pmsFillFromSummary(kInbox, id, 3, &v), kPkoNotFound);
}

TEST_F(Pending, AMessageThatCannotBeMarkedIsPutAsideIntoOmailErrors) {
  // Delivered before the store starts: its counters know them.
  const std::vector<std::string> ids = deliver(2, "Aside");
  sharedStore();
  uint16_t count = 0;
  ASSERT_EQ(pmsPollNewMail(&count), 0);
  ASSERT_EQ(count, 2);
  const Counts before = counts(kInbox);
  ASSERT_EQ(pko::adminAddFault("fail PkoSetMailEnvelopeFields 3099 1"), pko::kOk);
  newLogLines();
  MsgId id;
  EXPECT_EQ(pmsPendingReceive(&id), kPkoMailFailure);
  EXPECT_TRUE(msjIsNullId(id));
  const auto lines = newLogLines();
  EXPECT_TRUE(hasLine(lines, "Error Polling Pelko Message Subject ** Unreadable Message **")) << joined(lines);
  // On the server the newest message left "General" for the made folder.
  const std::vector<std::string> aside = serverIds("Omail Errors");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0], ids[1]);
  EXPECT_EQ(serverIds("General"), std::vector<std::string>{ids[0]});
  const Counts after = counts(kInbox);
  EXPECT_EQ(after.messages + 1, before.messages);
  EXPECT_EQ(after.unread + 1, before.unread);
  uint8_t name[256] = {12, 'O', 'm', 'a', 'i', 'l', ' ', 'E', 'r', 'r', 'o', 'r', 's'};
  FolderRef errors;
  ASSERT_EQ(pmsFolderIdByName(name, &errors), 0);
  EXPECT_EQ(counts(errors).messages, 1u);
  EXPECT_EQ(counts(errors).unread, 1u);
  // The other message is still handed over.
  EXPECT_EQ(receiveAll(), std::vector<std::string>{ids[0]});
}

TEST_F(Pending, AMessageThatCannotBeReadIsMovedAsideThroughTheStore) {
  sharedStore();
  sendAs(kBob, kAnn, "Broken", "body", {{"ATTRIBS.OVN", ""}}, false);
  uint16_t count = 0;
  ASSERT_EQ(pmsPollNewMail(&count), 0);
  ASSERT_EQ(count, 1);
  const std::vector<std::string> general = serverIds("General");
  ASSERT_EQ(general.size(), 1u);
  // The whole read of the message fails once.
  ASSERT_EQ(pko::adminAddFault("fail PkoListMailEnvelopeFields 3002 1"), pko::kOk);
  newLogLines();
  MsgId id;
  EXPECT_NE(pmsPendingReceive(&id), 0);
  const auto lines = newLogLines();
  EXPECT_TRUE(hasLine(lines, "Error Polling Pelko Message Subject")) << joined(lines);
  EXPECT_TRUE(serverIds("General").empty());
  EXPECT_EQ(serverIds("Omail Errors").size(), 1u);
}

TEST_F(Pending, SharedModeMailReachesTheInboxThroughDerozsReceive) {
  sharedStore();
  pelkoInstall();
  static const MtlRecvStoreOps ops{
      [] { return true; },
      [](void* message, uint8_t out[18]) -> StatusCode {
        MsgId id;
        if (StatusCode st = msgGetId(static_cast<MsgHandle>(message), &id)) return st;
        std::memcpy(out, id.bytes.data(), 18);
        return 0;
      },
      [](void* message) { return msgClose(static_cast<MsgHandle>(message)); }};
  mtlSetRecvStoreOps(&ops);
  mtlPollReset();
  const std::vector<std::string> ids = deliver(3, "Via DEROZ");
  uint16_t count = 0;
  ASSERT_EQ(mtlPollTick(&count), 0);
  EXPECT_EQ(count, 3);
  ListHandle list = nullptr;
  ASSERT_EQ(mtlPollReceive(&list, 10), kPkoNotFound);  // ends when the list is empty
  ASSERT_NE(list, nullptr);
  uint16_t n = 0;
  lstCount(list, &n);
  ASSERT_EQ(n, 3);
  std::set<std::string> got;
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t entry[kMtlReceivedEntrySize] = {};
    ASSERT_EQ(lstGet(list, i, entry), 0);
    MsgId id;
    std::memcpy(id.bytes.data(), entry + 8, 18);
    got.insert(pmsMsgIdText(id));
    // The message is in the store's inbox.
    MsgHandle m = nullptr;
    ASSERT_EQ(msgGetHandle(&m, id, kInbox), 0);
    AttrValue subject;
    ASSERT_EQ(msgGet(m, 3, &subject), 0);
    EXPECT_EQ(pmsenv::textOf(subject).rfind("Via DEROZ", 0), 0u);
    EXPECT_EQ(msgRelease(m, nullptr), 0);
  }
  memDisposeHandle(list);
  EXPECT_EQ(got, std::set<std::string>(ids.begin(), ids.end()));
  // Handed over once: the next poll finds nothing new.
  ASSERT_EQ(mtlPollTick(&count), 0);
  EXPECT_EQ(count, 0);
  msSetHooks(nullptr);
  mtlSetSendDriver(nullptr);
}

}  // namespace
