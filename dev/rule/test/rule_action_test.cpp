// Folder and message actions on a file-store mailbox, with the events read
// back from the event manager: filing, copying, deleting, folders created,
// renamed, emptied and deleted, reminder timers moved or removed, sending.
#include <gtest/gtest.h>

#include <string>

#include "rule_mailbox_util.h"

using namespace ruletest;

namespace {

// Runs short rule programs against a mailbox and checks what each one leaves behind: its status,
// the messages in the folders and the events still queued. A test makes messages, picks one with
// makeCurrent or a whole selection with rulSetFound, calls run, then reads back through idsIn and
// events. The current message is state shared by all these steps. Filing, deleting or sending it
// leaves none current, so makeCurrent has to come again before the next action that needs a
// message.
class Actions : public RulesBox {
 protected:
  // A rule of the standard set standing for a message's reminder, and its timer.
  uint32_t reminderFor(FolderRef f, MsgId id) {
    RuleIndexEntry set;
    uint8_t name[256] = {};
    // The rule goes into the set whose name is string 1 of list 2568, so that set has to exist
    // already.
    intlGetIndString(name, 2568, 1);
    EXPECT_EQ(rdbFindSet(name, &set), 0);
    RuleRecord r;
    r.trigger.type = kEvtTimer;
    uint32_t rule = 0;
    EXPECT_EQ(rdbAddRule(set.tableId, &r, &rule), 0);
    // The reference is 26 bytes: folder id at 0, the folder's second half at 4, message id from 8.
    // That leaves 18 bytes for kMsgIdSize.
    uint8_t ref[26];
    valPut32(ref, f.id);
    valPut32(ref + 4, f.second);
    std::memcpy(ref + 8, id.bytes.data(), kMsgIdSize);
    // The rule's id serves as the timer's id. This ties the two together, and tests read it back
    // at kEvtOffTimerId to tell whose timer is left.
    EXPECT_EQ(evtAddTimer(TimeInterval(1) << 33, rule, ref), 0);
    return rule;
  }
  bool ruleExists(uint32_t rule) {
    RuleRecord r;
    // The status is taken before the record is freed, and the record is freed whether or not the
    // rule was found.
    const bool there = rdbGetRule(rule, &r) == 0;
    rdbFreeRule(&r);
    return there;
  }
  static std::string nameOf(FolderId id) {
    FolderRef ref;
    ref.id = id;
    uint8_t name[256] = {};
    EXPECT_EQ(fdrGetNameById(ref, name), 0);
    // The quotes are part of the result, so a caller can paste it straight into program text as a
    // folder name.
    return "\"" + S(name) + "\"";
  }
  static MsgId idOf(const EventRecord& e) {
    MsgId id;
    std::memcpy(id.bytes.data(), e.data + kEvtOffMsgId, kMsgIdSize);
    return id;
  }
};

TEST_F(Actions, FilingIntoItsOwnFolderChangesNothing) {
  const MsgId id = message(inbox_, "stay");
  makeCurrent(inbox_, id);
  // "Inbox Two" is the name of inbox_ itself, so source and target are the same folder. The action
  // succeeds, yet no arrival (event type 2) may appear.
  EXPECT_EQ(run("file in \"Inbox Two\";"), 0);
  EXPECT_EQ(idsIn(inbox_).size(), 1u);
  EXPECT_TRUE(events(2).empty());
}

TEST_F(Actions, FilingMovesTheMessageAndItsTimers) {
  const MsgId id = message(inbox_, "move me");
  const uint32_t rule = reminderFor(inbox_, id);
  makeCurrent(inbox_, id);
  EXPECT_EQ(run("file in \"Other\";"), 0);
  EXPECT_TRUE(idsIn(inbox_).empty());
  ASSERT_EQ(idsIn(other_).size(), 1u);
  // The id is read afresh from the target folder, so the test does not rely on filing keeping the
  // old one.
  const MsgId moved = idsIn(other_)[0];
  const auto arrivals = events(2);
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(evtGetU32(arrivals[0], kEvtOffFolder), other_.id);
  EXPECT_TRUE(msgCompareIds(idOf(arrivals[0]), moved));
  // The timer must follow the message: still one event, now with the new folder and id, while its
  // rule stays in place.
  const auto timers = events(kEvtTimer);
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(evtGetU32(timers[0], kEvtOffFolder), other_.id);
  EXPECT_TRUE(msgCompareIds(idOf(timers[0]), moved));
  EXPECT_TRUE(ruleExists(rule));
  // The message is no longer current.
  EXPECT_EQ(gCurrentHandle(), nullptr);
}

TEST_F(Actions, FilingIntoAFolderNameNotThereCreatesIt) {
  makeCurrent(inbox_, message(inbox_, "new home"));
  EXPECT_EQ(run("file in \"Brand New\";"), 0);
  FolderRef made;
  ASSERT_EQ(fdrFindByName(P("Brand New").data(), &made), 0);
  EXPECT_EQ(idsIn(made).size(), 1u);
  // Creating a folder that already exists counts as success, not as an error.
  EXPECT_EQ(run("create folder \"Brand New\";"), 0);
  EXPECT_EQ(run("create folder \"Second New\";"), 0);
  EXPECT_EQ(fdrFindByName(P("Second New").data(), &made), 0);
}

TEST_F(Actions, DeletingRemovesRemindersWithTheirRules) {
  const MsgId id = message(inbox_, "doomed");
  const MsgId other = message(inbox_, "kept");
  const uint32_t rule = reminderFor(inbox_, id);
  // The second reminder is the control. Both messages share a folder, so removal that matched on
  // the folder alone would take this timer too.
  const uint32_t keptRule = reminderFor(inbox_, other);
  makeCurrent(inbox_, id);
  EXPECT_EQ(run("delete message;"), 0);
  ASSERT_EQ(idsIn(inbox_).size(), 1u);
  EXPECT_FALSE(ruleExists(rule));
  EXPECT_TRUE(ruleExists(keptRule));
  const auto timers = events(kEvtTimer);
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(evtGetU32(timers[0], kEvtOffTimerId), keptRule);
  EXPECT_TRUE(events(2).empty());
  EXPECT_EQ(run("delete message;"), kRulNoCurrentMessage);
}

TEST_F(Actions, AnUnsentMessageFiledIntoTheOutboxPostsNoArrival) {
  makeCurrent(inbox_, message(inbox_, "to go", true));
  // Without a transport the store refuses the send.
  const StatusCode st = run("file in " + nameOf(2) + ";");
  // The status of the send is only printed on failure, not checked. What counts is that no arrival
  // is posted.
  EXPECT_TRUE(events(2).empty()) << st;
}

TEST_F(Actions, FilingASelectionMovesEachWithItsOwnArrival) {
  std::vector<MsgId> ids;
  for (const char* s : {"a", "b", "c"}) ids.push_back(message(inbox_, s));
  SearchResult* r = nullptr;
  ASSERT_EQ(rulNewSearchResult(1, &r), 0);
  // The selection has one entry per folder: the folder and a list of raw message ids. The total of
  // 3 given to rulSetFound matches that list.
  r->entries[0].folder = inbox_;
  ASSERT_EQ(lstCreate(kLstRawType, kMsgIdSize, 0, &r->entries[0].ids), 0);
  for (const MsgId& m : ids) ASSERT_EQ(lstInsert(r->entries[0].ids, -1, m.bytes.data(), kMsgIdSize), 0);
  ASSERT_EQ(rulSetFound(r, 3), 0);
  EXPECT_EQ(run("file in \"Other\";"), 0);
  EXPECT_TRUE(idsIn(inbox_).empty());
  EXPECT_EQ(idsIn(other_).size(), 3u);
  EXPECT_EQ(events(2).size(), 3u);
  // Every selected message left: the selection is empty.
  EXPECT_EQ(rulCountSelection(rulint::gCurrent->selection), 0);
  rulReleaseCurrentMessage();
}

TEST_F(Actions, CopyingKeepsTheOriginal) {
  const MsgId id = message(inbox_, "twin");
  makeCurrent(inbox_, id);
  EXPECT_EQ(run("copy to \"Other\";"), 0);
  EXPECT_EQ(run("copy to \"Inbox Two\";"), 0);  // into its own folder too
  // The original and its copy make two here, with one more in Other. Each copy posts an arrival,
  // even the one into the same folder, where filing would post none.
  EXPECT_EQ(idsIn(inbox_).size(), 2u);
  EXPECT_EQ(idsIn(other_).size(), 1u);
  EXPECT_EQ(events(2).size(), 2u);
  rulReleaseCurrentMessage();
}

TEST_F(Actions, RenamingAFolder) {
  // Blanks at both ends are dropped and the run of three inside shrinks to one, giving "Other
  // Name". The lookup by id shows that it is still the same folder.
  EXPECT_EQ(run("rename folder \"Other\" to \"  Other   Name \";"), 0);
  uint8_t name[256] = {};
  ASSERT_EQ(fdrGetNameById(other_, name), 0);
  EXPECT_EQ(S(name), "Other Name");
  EXPECT_EQ(run("rename folder \"Nowhere\" to \"x\";"), kValNotFound);
}

TEST_F(Actions, EmptyingRemovesTheMessagesAndTheirTimers) {
  const MsgId id = message(other_, "first");
  const uint32_t rule = reminderFor(other_, id);
  message(other_, "second");
  const uint32_t elsewhere = reminderFor(inbox_, message(inbox_, "elsewhere"));
  makeCurrent(other_, id);
  EXPECT_EQ(run("empty folder \"Other\";"), 0);
  EXPECT_TRUE(idsIn(other_).empty());
  // The current message was in the emptied folder, so it must be let go as well.
  EXPECT_EQ(gCurrentHandle(), nullptr);
  EXPECT_FALSE(ruleExists(rule));
  EXPECT_TRUE(ruleExists(elsewhere));
  const auto timers = events(kEvtTimer);
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(evtGetU32(timers[0], kEvtOffTimerId), elsewhere);
  EXPECT_EQ(idsIn(inbox_).size(), 1u);
}

TEST_F(Actions, DeletingFolders) {
  message(other_, "gone with it");
  EXPECT_EQ(run("delete folder \"Other\";"), 0);
  FolderRef ref;
  EXPECT_NE(fdrFindByName(P("Other").data(), &ref), 0);
  // A built-in folder is refused before anything is removed.
  FolderRef inbox;
  inbox.id = kFolderInbox;
  makeCurrent(inbox_, message(inbox_, "x"));
  // A message is put into built-in folder 1 first, so the refusal below can be seen to leave the
  // contents alone.
  ASSERT_EQ(run("file in " + nameOf(1) + ";"), 0);
  ASSERT_EQ(idsIn(inbox).size(), 1u);
  EXPECT_EQ(run("delete folder " + nameOf(1) + ";"), kMsBadArgument);
  EXPECT_EQ(idsIn(inbox).size(), 1u);
  // Emptying the archive (op 50) works on built-in folder 3.
  FolderRef archive;
  archive.id = 3;
  // Filing left no message current, so the one now in folder 1 is picked again before archiving.
  makeCurrent(inbox, idsIn(inbox)[0]);
  ASSERT_EQ(run("archive;"), 0);
  ASSERT_EQ(idsIn(archive).size(), 1u);
  EXPECT_EQ(run("empty;"), 0);
  EXPECT_TRUE(idsIn(archive).empty());
}

TEST_F(Actions, SendingGoesThroughTheClient) {
  const MsgId received = message(inbox_, "received");
  makeCurrent(inbox_, received);
  EXPECT_EQ(run("send null;"), kRulNotOutgoing);
  const MsgId out = message(inbox_, "outgoing", true);
  makeCurrent(inbox_, out);
  EXPECT_EQ(run("send null;"), 0);
  EXPECT_EQ(TestClient::requests, (std::vector<std::string>{"send kind 13"}));
  EXPECT_EQ(events(13).size(), 1u);
  EXPECT_EQ(attrText(inbox_, out, 48), "TRUE");
  EXPECT_EQ(gCurrentHandle(), nullptr);
  // This program's own client has no send service.
  stubSetClientServicesForTest(nullptr);
  makeCurrent(inbox_, out);
  EXPECT_EQ(run("send null;"), kStubNotAvailable);
  // The failed send above still gave up the current message, so a second try reports that none is
  // current instead of the same error.
  EXPECT_EQ(run("send null;"), kRulNoCurrentMessage);
}

TEST_F(Actions, SendingTheTriggerMessageGoesToTheRequestService) {
  const MsgId id = message(inbox_, "arrived", true);
  EventRecord started;
  started.typeWord = 13;
  // The run is made to look started by this event, with the trigger naming the same folder and
  // message as the current one. The event is a local, so the pointer is cleared before the test
  // ends.
  rulint::gCurrent->event = &started;
  rulint::gCurrent->trigger = RuleMessageIdentity{inbox_, id};
  rulint::gCurrent->triggerFlag = 1;
  makeCurrent(inbox_, id);
  // The request service takes it; this program's after-action service does not.
  EXPECT_EQ(run("send null;"), kStubNoService);
  // The flag is cleared even though the action failed, which is why it is set again before the
  // second run.
  EXPECT_EQ(rulint::gCurrent->triggerFlag, 0);
  EXPECT_TRUE(TestClient::requests.empty());
  // A failed action is shown with its text and reported once.
  StubClientServices s;
  s.clientRequest = [](StubClientRequestRecord* r) {
    r->status = 154;
    r->textId = 278;
  };
  stubSetClientServicesForTest(&s);
  rulint::gCurrent->triggerFlag = 1;
  makeCurrent(inbox_, id);
  statusLines().clear();
  // The service's own status 154 does not come back. The caller gets kStatusShown, and one status
  // line was written.
  EXPECT_EQ(run("send null;"), kStatusShown);
  EXPECT_EQ(statusLines().size(), 1u);
  rulint::gCurrent->event = nullptr;
}

}  // namespace
