// Moving, deleting and copying network-store messages through the message
// layer: the server's folders, the folder counters, the open folders'
// views, the pending list, the wastebasket and shredding, and a cached
// move that opens no message.
#include <cstring>

#include "attr.h"
#include "ms.h"
#include "nmt.h"
#include "pms_msg_util.h"
#include "val.h"

using namespace pelkotest;

namespace {

// Drives moves, copies and deletes of messages through the message layer and checks the outcome
// from both ends: what the mail service lists in a folder, and what the local counters, cached
// views and open handles say. The fixture starts the layer on the network store, adds a second
// folder and seeds three unread messages in folder 1, whose ids the tests use as starting points.
// Checks of counters are relative: a test takes them before the operation and compares afterwards.
// This counter is bumped by a view hook without captures, so it lives outside the fixture and is
// zeroed in each set-up.
int gPendingDrops = 0;

class NetOps : public Folders {
 protected:
  // The order matters: "Work" is created before the database opens so that its id can be looked
  // up, and the dispatch to the network store comes before made(), so the seeded messages are
  // written there. The ASSERT_NO_FATAL_FAILURE wrappers are needed because a fatal failure inside
  // a helper only returns from that helper.
  void SetUp() override {
    Folders::SetUp();
    ASSERT_NO_FATAL_FAILURE(startMessageLayer());
    pkoState().extended = true;
    netFolder("Work", "Work");
    ASSERT_EQ(openDb(), 0);
    ASSERT_EQ(pmsQueryCacheInit(), 0);
    gPendingDrops = 0;
    PmsViewHooks hooks;
    hooks.pendingTerm = [] {
      ++gPendingDrops;
      return StatusCode(0);
    };
    pmsSetViewHooks(&hooks);
    ASSERT_NO_FATAL_FAILURE(dispatchToNetworkStore(pelkoint::networkStoreOps()));
    // A length-prefixed name: the first byte, 4, counts the letters that follow.
    uint8_t work[256] = {4, 'W', 'o', 'r', 'k'};
    ASSERT_EQ(pmsFolderIdByShortName(work, &work_), 0);
    for (int i = 0; i < 3; ++i) seeded_.push_back(made("Note " + std::to_string(i)));
  }
  void TearDown() override {
    stopMessageLayer();
    Folders::TearDown();
  }
  // The setting is changed first and a new session opened after it, so the tests run on a session
  // begun under revision r.
  void revision(uint16_t r) {
    ASSERT_EQ(pko::adminSetConfig("mail-revision", std::to_string(r)), pko::kOk);
    newSession();
  }
  static MsgId idOf(const std::string& text) {
    MsgId id;
    EXPECT_EQ(pmsTextToMsgId(text.c_str(), &id), 0);
    return id;
  }
  // The message ids the server holds in a folder (empty: no such folder).
  std::vector<std::string> serverIds(const std::string& folder) {
    const PkoSessionState& s = pkoState();
    std::vector<pko::MsgListEntry> out;
    uint16_t count = 0, cont = 0;
    std::vector<std::string> ids;
    // A failed listing gives an empty vector too and records no test failure. At most 200 entries
    // are asked for.
    if (pko::PkoListMailMsgs(s.session, s.savedLogin, folder, out, 0, 200, count, cont, 0) != pko::kOk) return ids;
    for (auto& e : out) ids.push_back(e.id);
    return ids;
  }
  static bool holds(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  struct Counts {
    uint32_t messages = 0, unread = 0, flag2 = 0;
    // flag2 is left out, so two Counts that differ only there compare equal.
    bool operator==(const Counts& o) const { return messages == o.messages && unread == o.unread; }
  };
  static Counts counts(FolderRef f) {
    Counts c;
    EXPECT_EQ(pmsFolderCounts(f, &c.messages, &c.unread, &c.flag2), 0);
    return c;
  }
  // A new unread message in folder 1, written through the message layer.
  std::string made(const std::string& subject, FolderRef folder = FolderRef{1, kPmsStoreKind}) {
    MsgHandle m = nullptr;
    MsgId id;
    EXPECT_EQ(msgCreate(folder, &m, &id), 0);
    if (!m) return "";
    auto p = pstr(subject);
    AttrValue v;
    valSetText(&v, p.data(), kValText);
    EXPECT_EQ(msgSetReplace(m, 3, &v), 0);
    EXPECT_EQ(msgSetReplaceFalse(m, 20), 0);
    EXPECT_EQ(msgRelease(m, &id), 0);
    return pmsMsgIdText(id);
  }
  // Marks a seeded message read through the message layer.
  void markRead(const std::string& id) {
    MsgHandle m = nullptr;
    ASSERT_EQ(msgGetHandle(&m, idOf(id), inbox_), 0);
    ASSERT_EQ(msgSetReplaceTrue(m, 20), 0);
    ASSERT_EQ(msgRelease(m, nullptr), 0);
  }
  // Folder 1 open with its views' first page loaded.
  FolderHandle openInbox() {
    FolderHandle h = nullptr;
    EXPECT_EQ(fdrGetHandle(inbox_, &h), 0);
    for (uint16_t order : {1, 2}) {
      MsgId id;
      MessageSummary s;
      EXPECT_EQ(pmsGetSummaryByIndexAt(h, order, 0, false, 0, &id, &s), 0);
    }
    return h;
  }
  static PmsFolderView* view(FolderHandle h, int i) {
    return static_cast<PmsFolderView*>(pmsFolderObject(h)->views[size_t(i)]);
  }
  // False can also mean that the message didn't open, but then the EXPECT has already failed the
  // test. The handle is closed here, so the open count is left as it was.
  bool boolAttr(FolderRef f, const MsgId& id, uint16_t attr) {
    MsgHandle m = nullptr;
    EXPECT_EQ(msgGetHandle(&m, id, f), 0);
    if (!m) return false;
    const bool b = msgGetBool(m, attr);
    msgClose(m);
    return b;
  }

  std::vector<std::string> seeded_;
  FolderRef inbox_{1, kPmsStoreKind};
  FolderRef work_;
};

TEST_F(NetOps, MovesByIdKeepTheIdAndTheCounters) {
  markRead(seeded_[1]);
  // Message 0 is still unread and message 1 was just marked read. Starting from an empty "Work",
  // the first case brings it to 1 message and 1 unread, the second to 2 messages and still 1
  // unread.
  struct Case {
    size_t message;
    bool unread;
  } cases[] = {{0, true}, {1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Counts inboxBefore = counts(inbox_), workBefore = counts(work_);
    const int drops = gPendingDrops;
    MsgId out;
    // The target folder comes before the source here; pmsMoveMessageById takes the source first.
    ASSERT_EQ(msgMoveById(&out, work_, inbox_, idOf(seeded_[c.message])), 0);
    EXPECT_EQ(pmsMsgIdText(out), seeded_[c.message]);
    EXPECT_EQ(pmsMsgIdKind(out), kPmsStoreKind);
    EXPECT_FALSE(holds(serverIds("General"), seeded_[c.message]));
    EXPECT_TRUE(holds(serverIds("Work"), seeded_[c.message]));
    EXPECT_GT(gPendingDrops, drops) << "leaving folder 1 drops the pending list";
    const Counts inboxAfter = counts(inbox_), workAfter = counts(work_);
    // The 1 is added to the smaller side because the counters are unsigned: subtracting from a
    // zero would wrap round.
    EXPECT_EQ(inboxAfter.messages + 1, inboxBefore.messages);
    EXPECT_EQ(workAfter.messages, workBefore.messages + 1);
    EXPECT_EQ(inboxAfter.unread + (c.unread ? 1 : 0), inboxBefore.unread);
    EXPECT_EQ(workAfter.unread, workBefore.unread + (c.unread ? 1 : 0));
  }
  EXPECT_EQ(msgOpenCount(), 0u);
}

TEST_F(NetOps, TheWastebasketIsMadeWhenMissingAndNoOtherFolderIs) {
  // The mailbox made again as the service makes new ones: without a wastebasket.
  ASSERT_EQ(pko::adminSetConfig("wastebasket-at-start", "0"), pko::kOk);
  // Only the mailbox whose owner file names the test's user loses its folder list; the new session
  // below then builds the list again under the changed setting.
  for (auto& e : std::filesystem::directory_iterator(root_ + "/mail")) {
    std::ifstream owner(e.path() / "owner");
    std::string name;
    std::getline(owner, name);
    if (name == kAnn) std::filesystem::remove(e.path() / "folders");
  }
  newSession();
  ASSERT_EQ(netFolders().count("Wastebasket"), 0u);
  ASSERT_EQ(netFolders().count("General"), 1u);
  // A folder the database knows but the server lost.
  netFolder("Gone", "Gone");
  // Reopening lets the database learn of "Gone", so goneRef can be resolved. The folder is then
  // deleted straight through the mail service, which leaves the database's reference pointing at a
  // folder the server no longer has.
  ASSERT_EQ(pmsFolderDbClose(), 0);
  ASSERT_EQ(openDb(), 0);
  uint8_t gone[256] = {4, 'G', 'o', 'n', 'e'};
  FolderRef goneRef;
  ASSERT_EQ(pmsFolderIdByShortName(gone, &goneRef), 0);
  ASSERT_EQ(pko::PkoDeleteMailFolder(pkoState().session, pkoState().savedLogin, "Gone"), pko::kOk);
  const Counts before = counts(inbox_);
  MsgId out;
  EXPECT_EQ(msgMoveById(&out, goneRef, inbox_, idOf(seeded_[0])), kPkoNotFound);
  EXPECT_TRUE(holds(serverIds("General"), seeded_[0]));
  EXPECT_TRUE(counts(inbox_) == before);
  EXPECT_EQ(netFolders().count("Gone"), 0u);
  // Deleting below revision 9 goes to the wastebasket, made on the way.
  revision(8);
  ASSERT_EQ(msgDeleteById(inbox_, idOf(seeded_[0])), 0);
  EXPECT_EQ(netFolders().count("Wastebasket"), 1u);
  EXPECT_TRUE(holds(serverIds("Wastebasket"), seeded_[0]));
  // The counts taken before the failed move still serve here, since that move was just shown to
  // change nothing.
  EXPECT_EQ(counts(inbox_).messages + 1, before.messages);
}

TEST_F(NetOps, DeletingShredsFromRevisionNineInExtendedMode) {
  // Shredding needs both conditions. With extended mode at revision 9 the message is in neither
  // folder afterwards; with revision 8, or with extended mode off, it turns up in the wastebasket.
  // Each case uses up its own seeded message.
  struct Case {
    bool extended;
    uint16_t revision;
    bool shredded;
  } cases[] = {{true, 9, true}, {true, 8, false}, {false, 9, false}};
  size_t i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    revision(c.revision);
    // Set after revision(), which opens a new session, so that the case's mode is the one in force
    // for the delete.
    pkoState().extended = c.extended;
    const std::string id = seeded_[i++];
    ASSERT_EQ(msgDeleteById(inbox_, idOf(id)), 0);
    EXPECT_FALSE(holds(serverIds("General"), id));
    EXPECT_EQ(holds(serverIds("Wastebasket"), id), !c.shredded);
  }
  pkoState().extended = true;
}

TEST_F(NetOps, ACachedMoveOpensNoMessageAndMendsTheViews) {
  FolderHandle h = openInbox();
  // These must hold first, or the null results after the move would prove nothing.
  ASSERT_NE(pmsSummaryRecordOf(view(h, 0), idOf(seeded_[0])), nullptr);
  ASSERT_NE(pmsSummaryRecordOf(view(h, 1), idOf(seeded_[0])), nullptr);
  // 9 is neither flag value, so reading 0 afterwards shows that the call really wrote the result.
  uint8_t read = 9;
  ASSERT_EQ(pmsCachedReadFlag(inbox_, idOf(seeded_[0]), &read), 0);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(pmsCachedReadFlag(work_, idOf(seeded_[0]), &read), kPkoNotFound) << "folder not open";
  // Reset right before the move, so that the envelope reads made while seeding and loading the
  // views aren't counted.
  pko::resetCallCounts();
  MsgId out;
  ASSERT_EQ(msgMoveById(&out, work_, inbox_, idOf(seeded_[0])), 0);
  EXPECT_EQ(pko::callCount("PkoGetMailEnvelope"), 0u);
  EXPECT_EQ(pko::callCount("PkoGetMailEnvelopeFields"), 0u);
  EXPECT_EQ(pko::callCount("PkoMoveMailMsg"), 1u);
  EXPECT_EQ(msgOpenCount(), 0u);
  EXPECT_EQ(pmsSummaryRecordOf(view(h, 0), idOf(seeded_[0])), nullptr);
  EXPECT_EQ(pmsSummaryRecordOf(view(h, 1), idOf(seeded_[0])), nullptr);
  EXPECT_NE(pmsSummaryRecordOf(view(h, 0), idOf(seeded_[1])), nullptr) << "the others stay cached";
  // Deleting a cached message mends the views the same way.
  ASSERT_EQ(msgDeleteById(inbox_, idOf(seeded_[1])), 0);
  EXPECT_EQ(pmsSummaryRecordOf(view(h, 0), idOf(seeded_[1])), nullptr);
  EXPECT_EQ(msgOpenCount(), 0u);
  fdrRelease(h);
}

TEST_F(NetOps, AnUnreadMessageMovedIntoFolderOneIsMarkedProcessed) {
  const std::string id = made("Elsewhere", work_);
  const MsgId out = idOf(id);
  MsgHandle m = nullptr;
  // The mark cleared on the server (a store write would set it again).
  ASSERT_EQ(msgGetHandle(&m, out, work_), 0);
  ASSERT_EQ(msgSetReplaceFalse(m, 144), 0);
  ASSERT_EQ(pmsMsgCommit(m, 0), 0);
  ASSERT_EQ(msgClose(m), 0);
  // Confirms that the mark is off, so finding it on after the move can only be the move's doing.
  ASSERT_FALSE(boolAttr(work_, out, 144));
  ASSERT_EQ(msgGetHandle(&m, out, work_), 0);
  MsgId back;
  // m must not be closed or used after this call, unlike after msgCopy, which leaves the handle
  // with the caller.
  ASSERT_EQ(msgMove(&back, inbox_, m), 0);
  EXPECT_EQ(pmsMsgIdText(back), id);
  EXPECT_EQ(msgOpenCount(), 0u) << "the move took the handle over";
  EXPECT_TRUE(boolAttr(inbox_, back, 144));
  EXPECT_TRUE(holds(serverIds("General"), id));
  EXPECT_FALSE(holds(serverIds("Work"), id));
}

TEST_F(NetOps, ASharedHandleMovesAsACopy) {
  MsgHandle a = nullptr, b = nullptr;
  ASSERT_EQ(msgGetHandle(&a, idOf(seeded_[0]), inbox_), 0);
  ASSERT_EQ(msgGetHandle(&b, idOf(seeded_[0]), inbox_), 0);
  // Opening the same message twice gives one shared handle, so the move through a uses up one hold
  // while b still keeps the source open. The target therefore gets a copy under a new id, and the
  // source leaves "General" only when b is closed.
  ASSERT_EQ(a, b);
  MsgId out;
  ASSERT_EQ(msgMove(&out, work_, a), 0);
  EXPECT_NE(pmsMsgIdText(out), seeded_[0]) << "the copy's id";
  EXPECT_EQ(serverIds("Work"), std::vector<std::string>{pmsMsgIdText(out)}) << "one message in the target";
  EXPECT_TRUE(holds(serverIds("General"), seeded_[0])) << "held: it goes at the last release";
  ASSERT_EQ(msgClose(b), 0);
  EXPECT_FALSE(holds(serverIds("General"), seeded_[0]));
  EXPECT_EQ(serverIds("Work").size(), 1u);
}

TEST_F(NetOps, CopiesByTheServerOrThroughTheMessageLayer) {
  // Revision 9 takes the server's copy and revision 8 the way through the message layer; both must
  // give the same result. "Work" keeps the first round's copy, so the counts are taken again in
  // each round.
  for (uint16_t r : {9, 8}) {
    SCOPED_TRACE(r);
    revision(r);
    MsgHandle m = nullptr;
    ASSERT_EQ(msgGetHandle(&m, idOf(seeded_[0]), inbox_), 0);
    // Not yet committed: the server copy still has it, the source is committed first.
    AttrValue subject;
    uint8_t text[] = {7, 'C', 'h', 'a', 'n', 'g', 'e', 'd'};
    valSetText(&subject, text, kValText);
    ASSERT_EQ(msgSetReplace(m, 3, &subject), 0);
    const Counts before = counts(work_);
    MsgId out;
    ASSERT_EQ(msgCopy(&out, work_, m), 0);
    ASSERT_EQ(msgClose(m), 0);
    EXPECT_NE(pmsMsgIdText(out), seeded_[0]);
    EXPECT_TRUE(holds(serverIds("Work"), pmsMsgIdText(out)));
    EXPECT_TRUE(holds(serverIds("General"), seeded_[0]));
    EXPECT_EQ(counts(work_).messages, before.messages + 1);
    EXPECT_EQ(counts(work_).unread, before.unread + 1);
    MsgHandle c = nullptr;
    ASSERT_EQ(msgGetHandle(&c, out, work_), 0);
    AttrValue got;
    ASSERT_EQ(msgGet(c, 3, &got), 0);
    // The payload starts with its length: payload[0] is 7 and the letters of "Changed" begin one
    // byte later.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.payload.data() + 1), got.payload[0]), "Changed");
    msgClose(c);
  }
  EXPECT_EQ(msgOpenCount(), 0u);
}

TEST_F(NetOps, AnUnreadCopyIntoFolderOneIsMarkedProcessed) {
  MsgId moved, copy;
  // The message has to sit outside folder 1 before it can be copied into it. The counts are taken
  // after this move, so the copy alone accounts for the extra message and the extra unread one.
  ASSERT_EQ(msgMoveById(&moved, work_, inbox_, idOf(seeded_[0])), 0);
  const Counts before = counts(inbox_);
  MsgHandle m = nullptr;
  ASSERT_EQ(msgGetHandle(&m, moved, work_), 0);
  ASSERT_EQ(msgCopy(&copy, inbox_, m), 0);
  ASSERT_EQ(msgClose(m), 0);
  EXPECT_TRUE(boolAttr(inbox_, copy, 144));
  EXPECT_EQ(counts(inbox_).messages, before.messages + 1);
  EXPECT_EQ(counts(inbox_).unread, before.unread + 1);
}

TEST_F(NetOps, AServerCopyThatCannotBeOpenedIsRemoved) {
  revision(9);
  MsgHandle m = nullptr;
  ASSERT_EQ(msgGetHandle(&m, idOf(seeded_[0]), inbox_), 0);
  const Counts before = counts(work_);
  // The source is opened before the fault is added, so only the copy meets it: the server makes
  // its copy, opening that copy fails, and the copy has to be taken away again. The source handle
  // stays usable, and the second msgCopy runs on it once the faults are cleared.
  ASSERT_EQ(pko::adminAddFault("fail PkoListMailEnvelopeFields 3004"), pko::kOk);
  MsgId out;
  EXPECT_NE(msgCopy(&out, work_, m), 0);
  EXPECT_TRUE(serverIds("Work").empty()) << "a retry must not make two";
  EXPECT_TRUE(counts(work_) == before);
  pko::adminClearFaults();
  ASSERT_EQ(msgCopy(&out, work_, m), 0);
  EXPECT_EQ(serverIds("Work").size(), 1u);
  ASSERT_EQ(msgClose(m), 0);
  EXPECT_EQ(msgOpenCount(), 0u);
}

TEST_F(NetOps, WithoutASessionTheOperationsAnswerUnreachable) {
  // Besides ending the session, the state is marked dead and reconnecting is forbidden, so the
  // calls have to report the lost connection instead of logging in again.
  pko::PkoEndMailSession(pkoState().session);
  pkoState().mailAlive = false;
  pkoState().reconnectAllowed = false;
  MsgId out;
  EXPECT_EQ(pmsMoveMessageById(inbox_, idOf(seeded_[0]), work_, &out), kPkoMailUnreachable);
  EXPECT_EQ(pmsDeleteMessage(inbox_, idOf(seeded_[0])), kPkoMailUnreachable);
}

}  // namespace
