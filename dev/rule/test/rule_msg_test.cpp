// The current message and the selection on a file-store mailbox in a
// temporary folder: resolution of absent attributes, found messages,
// visiting the selection, saving and restoring, messages by value and by
// position, and the progress display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ms.h"
#include "msf_test_util.h"
#include "rule_test_util.h"

using namespace ruletest;

namespace {

// Kept in a function so that the vector is made at first use. It lives for the whole process, and
// SetUp clears it.
std::vector<std::string>& progressTexts() {
  static std::vector<std::string> p;
  return p;
}
// The two numbers are ignored because the displayed text already contains them.
void recordProgress(const uint8_t* text, int32_t, int32_t) { progressTexts().push_back(S(text)); }
StatusCode gObjectAnswer = 0;
std::vector<uint16_t>& requests() {
  static std::vector<uint16_t> r;
  return r;
}
// Only the request made before an opening gets the chosen answer; the others succeed. A test can
// thus refuse an opening without disturbing the notice that follows it.
StatusCode objectRequest(const FolderRef*, const MsgId*, uint16_t request) {
  requests().push_back(request);
  return request == kRulRequestBefore ? gObjectAnswer : 0;
}

// Each test starts with three messages, "first", "second" and "third", in the inbox and an empty
// second folder. Tests set a found result or open a message, then look at the engine's context.
// found() and identity() name messages by their position in ids_.
class Mailbox : public MsfDrive {
 protected:
  RuleValueStack stack_{};
  RuleStackSave saved_;
  int16_t file_ = -1;
  FolderRef inbox_, other_;
  std::vector<MsgId> ids_;

  void SetUp() override {
    MsfDrive::SetUp();
    ASSERT_EQ(msfRegisterStore(), 0);
    ASSERT_EQ(msInit(0, 0), 0);
    engineUp(false, [](RulSeams& s) {
      s.showProgress = recordProgress;
      s.clientObjectRequest = objectRequest;
    }, &stack_, &saved_, &file_);
    // The recorders and the answer are static and would otherwise still hold what the previous
    // test left.
    progressTexts().clear();
    requests().clear();
    gObjectAnswer = 0;
    inbox_ = folder("Inbox");
    other_ = folder("Other");
    for (const char* subject : {"first", "second", "third"}) ids_.push_back(message(inbox_, subject));
  }
  // The engine goes down first because its context may still hold a message of the store that
  // msTerm closes.
  void TearDown() override {
    engineDown(&saved_);
    msTerm();
    MsfDrive::TearDown();
  }
  FolderRef folder(const char* name) {
    FolderHandle h = nullptr;
    FolderRef ref;
    EXPECT_EQ(fdrCreate(PText(name).b, &h), 0);
    EXPECT_EQ(fdrGetId(h, &ref), 0);
    fdrRelease(h);
    return ref;
  }
  MsgId message(FolderRef f, const char* subject) {
    MsgHandle m = nullptr;
    MsgId id;
    EXPECT_EQ(msgCreate(f, &m, &id), 0);
    AttrValue v = text(subject);
    EXPECT_EQ(msgSet(m, 3, &v), 0);
    // Releasing writes the id a second time, and this later value is the one kept in ids_.
    EXPECT_EQ(msgRelease(m, &id), 0);
    return id;
  }
  RuleMessageIdentity identity(size_t i) { return RuleMessageIdentity{inbox_, ids_[i]}; }
  // A result of one entry holding the given messages of the inbox.
  SearchResult* found(std::vector<size_t> which) {
    SearchResult* r = nullptr;
    EXPECT_EQ(rulNewSearchResult(1, &r), 0);
    r->entries[0].folder = inbox_;
    EXPECT_EQ(lstCreate(kLstRawType, kMsgIdSize, 0, &r->entries[0].ids), 0);
    for (size_t i : which) EXPECT_EQ(lstInsert(r->entries[0].ids, -1, ids_[i].bytes.data(), kMsgIdSize), 0);
    return r;
  }
  // "?" means that the attribute could not be read, for instance without a current message. An
  // empty string means that it was read but is empty or not a text.
  std::string currentSubject() {
    AttrValue v;
    if (rulGetCurrentMessageAttr(3, 0, &v)) return "?";
    std::string s = v.type == kValText ? S(v.payload.data()) : "";
    valFree(&v);
    return s;
  }
};

TEST_F(Mailbox, AbsentAttributesGiveTheirTypesEmptyValue) {
  declared() = {{3, kValText}, {9, kValListBit | kValText}, {8, kValMultiText}, {20, kValBool}};
  AttrValue ref = attrRef(3), out;
  // Without a current message the reference cannot be read.
  ASSERT_EQ(rulPushValue(&ref), 0);
  // Pushing an attribute reference succeeds without a message; it is resolved when popped, and
  // only then does the missing message show.
  EXPECT_EQ(rulPop(&out), kRulNoCurrentMessage);

  RuleMessageIdentity id = identity(0);
  ASSERT_EQ(rulOpenMessageRef(&id), 0);
  // Attribute 8 is declared as multi-text above but its empty value is a long text, so the
  // expected type is not always the declared one.
  struct Case { NameId attr; uint16_t type; } cases[] = {
      {9, kValListBit | kValText}, {8, kValLongText}, {20, kValBool}};
  for (const auto& c : cases) {
    AttrValue r = attrRef(c.attr);
    ASSERT_EQ(rulPushValue(&r), 0);
    ASSERT_EQ(rulPop(&out), 0) << c.attr;
    EXPECT_EQ(out.type, c.type) << c.attr;
    if (out.type & kValListBit) {
      // Starts at 9 so that a count that is never written cannot pass for an empty list.
      uint16_t n = 9;
      ASSERT_EQ(lstCount(valGetHandle(out.payload.data()), &n), 0);
      EXPECT_EQ(n, 0);
    }
    if (out.type == kValLongText) {
      EXPECT_TRUE(valBytesOf(out).empty());
    }
    valFree(&out);
  }
  // A present attribute is its value; the text of an absent text attribute
  // is the empty text.
  ASSERT_EQ(rulPushValue(&ref), 0);
  ASSERT_EQ(rulPop(&out), 0);
  EXPECT_EQ(out.type, kValText);
  EXPECT_EQ(S(out.payload.data()), "first");
  AttrValue cleared;
  valSetEmpty(&cleared);
  // A null value removes the attribute from the open message. The next pop then has to supply the
  // empty text, whose length byte is 0.
  ASSERT_EQ(msgSet(rulCurrentContext()->message, 3, nullptr), 0);
  ASSERT_EQ(rulPushValue(&ref), 0);
  ASSERT_EQ(rulPop(&out), 0);
  EXPECT_EQ(out.type, kValText);
  EXPECT_EQ(out.payload[0], 0);
  // An attribute the attribute manager does not know is the empty value.
  AttrValue unknown = attrRef(124);
  ASSERT_EQ(rulPushValue(&unknown), 0);
  ASSERT_EQ(rulPop(&out), 0);
  EXPECT_EQ(out.type, kValEmpty);
}

// The number of messages found decides the form: one becomes the current message, more become a
// selection with no current message. Setting a new result replaces what the previous one left.
TEST_F(Mailbox, FoundMessagesBecomeCurrentOrTheSelection) {
  // One message: current, no selection.
  ASSERT_EQ(rulSetFound(found({1}), 1), 0);
  RuleEngineContext* c = rulCurrentContext();
  EXPECT_NE(c->message, nullptr);
  EXPECT_EQ(c->selection, nullptr);
  EXPECT_EQ(currentSubject(), "second");
  // Two: a selection and no current message.
  ASSERT_EQ(rulSetFound(found({0, 2}), 2), 0);
  EXPECT_EQ(c->message, nullptr);
  ASSERT_NE(c->selection, nullptr);
  EXPECT_EQ(rulCountSelection(c->selection), 2);
  // Releasing the current message frees the selection too.
  ASSERT_EQ(rulReleaseCurrentMessage(), 0);
  EXPECT_EQ(c->selection, nullptr);
  uint16_t n = 0;
  SearchResult* taken = nullptr;
  EXPECT_EQ(rulTakeSelection(&n, &taken), kRulNoSelection);
  ASSERT_EQ(rulSetFound(found({0, 1, 2}), 3), 0);
  // Taking the selection empties the context and passes ownership to the caller, which is why the
  // test frees it itself.
  ASSERT_EQ(rulTakeSelection(&n, &taken), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(c->selection, nullptr);
  EXPECT_EQ(rulFreeSearchResult(taken), 0);
  // Every opening asked the client first and told it afterwards.
  EXPECT_EQ(std::count(requests().begin(), requests().end(), kRulRequestBefore),
            std::count(requests().begin(), requests().end(), kRulRequestAfter));
}

// What visitOne is to do and what it saw. failOn2 is returned only for the message "second", and a
// moveTo folder with id 0 means that nothing is moved.
struct Visit {
  std::vector<std::string> subjects;
  StatusCode failOn2 = 0;
  FolderRef moveTo;
};

StatusCode visitOne(void* argument) {
  auto* v = static_cast<Visit*>(argument);
  AttrValue s;
  rulGetCurrentMessageAttr(3, 0, &s);
  v->subjects.push_back(S(s.payload.data()));
  valFree(&s);
  // The subject is recorded before the failure is returned, so a message that fails still counts
  // as visited.
  if (v->subjects.back() == "second" && v->failOn2) return v->failOn2;
  if (v->moveTo.id) {
    MsgId moved;
    RuleMessageIdentity was;
    MsgHandle h = nullptr;
    rulGetCurrentMessage(&was, &h);
    if (StatusCode st = msgMove(&moved, v->moveTo, h)) return st;
    // A move gives the message a new id in the new folder. Opening it there keeps the current
    // message valid, and leaves it with an identity that is no longer the one in the selection.
    RuleMessageIdentity now{v->moveTo, moved};
    return rulOpenMessageRef(&now);
  }
  return 0;
}

TEST_F(Mailbox, VisitingTheSelection) {
  // With a soft failure on "second", all three are visited and two stay selected. With status 22
  // the visit ends after two messages, and all three stay selected.
  struct Case { StatusCode failOn2; bool move; StatusCode want; size_t visited; uint16_t left; } cases[] = {
      {0, false, 0, 3, 3},
      {kStatusNotFound, false, 0, 3, 2},  // a soft failure skips the message
      {kValNotFound, false, 0, 3, 2},
      {22, false, 22, 2, 3},              // a hard one ends the visit
      {0, true, 0, 3, 0},                 // moved messages leave the selection
  };
  for (const auto& c : cases) {
    progressTexts().clear();
    ASSERT_EQ(rulSetFound(found({0, 1, 2}), 3), 0);
    Visit v;
    v.failOn2 = c.failOn2;
    if (c.move) v.moveTo = other_;
    EXPECT_EQ(rulForEachSelected(visitOne, nullptr, &v), c.want);
    EXPECT_EQ(v.subjects.size(), c.visited);
    EXPECT_EQ(rulCountSelection(rulCurrentContext()->selection), c.left);
    EXPECT_EQ(rulCurrentContext()->message, nullptr);
    EXPECT_FALSE(rulProgressActive());
    ASSERT_FALSE(progressTexts().empty());
    EXPECT_EQ(progressTexts()[0], "Working on the selected messages: 0 of 3");
    // Progress counts the messages visited, skipped ones included. The soft failures end at "3 of
    // 3", the hard one at "2 of 3".
    EXPECT_EQ(progressTexts().back(), "Working on the selected messages: " + std::to_string(c.visited) + " of 3");
    rulReleaseCurrentMessage();
    if (c.move) break;  // the inbox is empty now
  }
}

TEST_F(Mailbox, FolderRoutineSoftFailureSkipsTheFolder) {
  // A folder routine that fails softly skips the folder's messages, which
  // stay selected; a hard failure ends the visit with it.
  struct Case { StatusCode folderStatus; StatusCode want; int messages; } cases[] = {
      {kStatusNotFound, 0, 0}, {0, 0, 2}, {22, 22, 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(rulSetFound(found({0, 1}), 2), 0);
    // The routines below are lambdas without captures and can reach only static variables. These
    // keep their values between rounds, so they are set again each time.
    static StatusCode folderStatus;
    static int folders, messages;
    folderStatus = c.folderStatus;
    folders = messages = 0;
    auto perFolder = [](const FolderRef*, FolderHandle h, void*) -> StatusCode {
      ++folders;
      // The folder must arrive already open; a null handle would give status 1 instead of the one
      // chosen.
      return h ? folderStatus : 1;
    };
    auto perMessage = [](void*) -> StatusCode {
      ++messages;
      return 0;
    };
    EXPECT_EQ(rulForEachSelected(perMessage, perFolder, nullptr), c.want);
    // Both messages are in one folder entry, so the folder routine runs once, not once for each
    // message.
    EXPECT_EQ(folders, 1);
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(rulCountSelection(rulCurrentContext()->selection), 2);
    rulReleaseCurrentMessage();
  }
}

TEST_F(Mailbox, RestoreGivesBackTheTriggerIdentity) {
  RuleEngineContext* c = rulCurrentContext();
  RuleMessageIdentity a = identity(0), b = identity(2);
  ASSERT_EQ(rulOpenMessageRef(&a), 0);
  c->trigger = a;
  c->triggerFlag = 1;
  MessageContextSave save;
  ASSERT_EQ(rulSaveMessageContext(&save), 0);
  // The saved message is the one that started the run, and the save record notes this so that
  // restoring can bring the trigger back.
  EXPECT_EQ(save.wasTrigger, 1);
  ASSERT_EQ(rulOpenMessageRef(&b), 0);
  // The trigger is wiped while another message is current, so the values checked after restoring
  // can only come from the save record.
  c->triggerFlag = 0;
  c->trigger = RuleMessageIdentity{};
  EXPECT_EQ(currentSubject(), "third");
  ASSERT_EQ(rulRestoreMessageContext(0, &save), 0);
  EXPECT_EQ(currentSubject(), "first");
  EXPECT_TRUE(msgCompareIds(c->trigger.id, a.id));
  EXPECT_EQ(c->trigger.folder.id, a.folder.id);
  EXPECT_EQ(c->triggerFlag, 1);
  // A failure given to restore is returned; the message is back all the same.
  ASSERT_EQ(rulSaveMessageContext(&save), 0);
  EXPECT_EQ(rulRestoreMessageContext(5, &save), 5);
  EXPECT_EQ(currentSubject(), "first");
  // The selection travels in the save record.
  ASSERT_EQ(rulSetFound(found({0, 1}), 2), 0);
  ASSERT_EQ(rulSaveMessageContext(&save), 0);
  // Saving moves the selection out of the context instead of copying it, so there is one owner at
  // a time.
  EXPECT_EQ(c->selection, nullptr);
  EXPECT_EQ(rulRestoreMessageContext(0, &save), 0);
  EXPECT_EQ(rulCountSelection(c->selection), 2);
}

TEST_F(Mailbox, MessagesByPositionAndByValue) {
  // Positions count from 1: position 1 is ids_[0] and position 3 is ids_[2]. Zero, a negative
  // number and one past the end all give kRulNoSuchMessage.
  struct Case { int32_t n; StatusCode want; int index; } cases[] = {
      {0, kRulNoSuchMessage, -1}, {1, 0, 0}, {2, 0, 1}, {3, 0, 2}, {4, kRulNoSuchMessage, -1}, {-1, kRulNoSuchMessage, -1}};
  for (const auto& c : cases) {
    MsgId id;
    EXPECT_EQ(rulMessageAtIndex(&inbox_, nullptr, c.n, &id), c.want) << c.n;
    if (c.index >= 0) {
      EXPECT_TRUE(msgCompareIds(id, ids_[size_t(c.index)])) << c.n;
    }
  }
  FolderHandle fh = nullptr;
  // The loop passed no folder handle. Here an open one is passed, which the test still owns and
  // releases itself.
  ASSERT_EQ(fdrGetHandle(inbox_, &fh), 0);
  MsgId id;
  EXPECT_EQ(rulMessageAtIndex(&inbox_, fh, 2, &id), 0);
  EXPECT_TRUE(msgCompareIds(id, ids_[1]));
  fdrRelease(fh);

  // A message reference value opens the message; one that names no message
  // gives 1100.
  AttrValue value;
  value.type = kValMessageRef;
  // A message reference is 26 bytes: the folder id, its second part, then the message id from byte
  // 8.
  valPut32(value.payload.data(), inbox_.id);
  valPut32(value.payload.data() + 4, inbox_.second);
  std::memcpy(value.payload.data() + 8, ids_[2].bytes.data(), kMsgIdSize);
  MsgHandle h = nullptr;
  ASSERT_EQ(rulOpenMessageValue(&value, &h), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(rulReleaseMessageValue(&value, h, true), 0);
  // A copy is handed over because the statement takes a pointer it may write to, and the original
  // value is compared and opened again below.
  AttrValue current = value;
  ASSERT_EQ(rulStmtMakeCurrent(&current), 0);
  EXPECT_EQ(currentSubject(), "third");
  AttrValue ref;
  ASSERT_EQ(rulBiCurrentMessage(0, &ref), 0);
  EXPECT_EQ(ref.type, kValMessageRef);
  EXPECT_EQ(0, std::memcmp(ref.payload.data(), value.payload.data(), 26));
  // The message is released before it is deleted from the store. The reference value keeps its
  // bytes but then names nothing.
  rulReleaseCurrentMessage();
  ASSERT_EQ(msgDeleteById(inbox_, ids_[2]), 0);
  EXPECT_EQ(rulOpenMessageValue(&value, &h), kRulNoSuchMessage);
}

TEST_F(Mailbox, BusyClientWithoutSelectionEndsTheRun) {
  gObjectAnswer = kRulClientBusy;
  RuleMessageIdentity a = identity(0);
  // The client's busy answer reaches the caller as kRulExit, not as itself, and no message is left
  // open.
  EXPECT_EQ(rulOpenMessageRef(&a), kRulExit);
  EXPECT_EQ(rulCurrentContext()->message, nullptr);
  // Cleared so that the next opening is not decided by the client's answer.
  gObjectAnswer = 0;
  // An all-zero MsgId opens nothing.
  RuleMessageIdentity none{inbox_, MsgId{}};
  EXPECT_EQ(rulOpenMessageRef(&none), 0);
  EXPECT_EQ(rulCurrentContext()->message, nullptr);
}

TEST_F(Mailbox, TheEventsMessageIsBorrowed) {
  RuleEngineContext* c = rulCurrentContext();
  MsgHandle lent = nullptr;
  ASSERT_EQ(msgGetHandle(&lent, ids_[1], inbox_), 0);
  EventRecord event;
  event.typeWord = 10;
  c->event = &event;
  c->eventMessage = lent;
  c->eventOpenFlags = 0;
  // The trigger names the same message as the lent handle. Opening that identity then gives the
  // event's own handle instead of opening the message a second time.
  c->trigger = identity(1);
  c->triggerFlag = 1;
  RuleMessageIdentity id = identity(1);
  ASSERT_EQ(rulOpenMessageRef(&id), 0);
  EXPECT_EQ(c->message, lent);
  // The open flags are taken from the event too.
  EXPECT_EQ(c->openFlags, 0);
  EXPECT_EQ(currentSubject(), "second");
  ASSERT_EQ(rulReleaseCurrentMessage(), 0);
  EXPECT_EQ(c->eventMessage, lent);  // not closed: still the event's
  // Another message is opened from the store.
  id = identity(0);
  ASSERT_EQ(rulOpenMessageRef(&id), 0);
  EXPECT_NE(c->message, lent);
  rulReleaseCurrentMessage();
  // The context must let go of the event and the handle before the test closes it, since both
  // belong to the test. The successful close also shows that the engine had not closed the handle.
  c->event = nullptr;
  c->eventMessage = nullptr;
  EXPECT_EQ(msgClose(lent), 0);
}

TEST_F(Mailbox, EventArguments) {
  RuleEngineContext* c = rulCurrentContext();
  AttrValue out;
  // A true first argument is refused as a wrong argument count, whether or not an event is there.
  // With false and no event, the result is an empty text.
  EXPECT_EQ(rulGetEventArg(true, &out, 0), kRulWrongArgCount);
  ASSERT_EQ(rulGetEventArg(false, &out, 0), 0);
  EXPECT_EQ(out.type, kValText);
  EXPECT_EQ(out.payload[0], 0);
  EventRecord event;
  event.typeWord = kEvtExchange;
  c->event = &event;
  // Three names packed one after another, each with its length in front: 4 + 6 + 5 = 15 bytes. An
  // argument is found by stepping over the names before it, so "Topic" starts after the 4 bytes of
  // "Srv".
  const uint8_t names[] = {3, 'S', 'r', 'v', 5, 'T', 'o', 'p', 'i', 'c', 4, 'I', 't', 'e', 'm'};
  c->eventNames = memNewHandle(sizeof names);
  ASSERT_EQ(memSetHandleData(names, c->eventNames, sizeof names), 0);
  c->eventData = memNewHandle(4);
  ASSERT_EQ(memSetHandleData("data", c->eventData, 4), 0);
  // Numbers 0 to 2 select a name, 3 lies past the last one and gives an empty text, and -1 gives
  // the event's data as a long text.
  struct Case { int16_t n; uint16_t type; std::string text; } cases[] = {
      {0, kValText, "Srv"}, {1, kValText, "Topic"}, {2, kValText, "Item"}, {3, kValText, ""}, {-1, kValLongText, "data"}};
  for (const auto& k : cases) {
    ASSERT_EQ(rulGetEventArg(false, &out, k.n), 0);
    EXPECT_EQ(out.type, k.type) << k.n;
    // A text holds its length in byte 0 and its characters from byte 1; a long text is read
    // through valBytesOf.
    const std::vector<uint8_t> b = out.type == kValText ? std::vector<uint8_t>(out.payload.begin() + 1, out.payload.begin() + 1 + out.payload[0]) : valBytesOf(out);
    EXPECT_EQ(std::string(b.begin(), b.end()), k.text) << k.n;
    valFree(&out);
  }
  memDisposeHandle(c->eventNames);
  memDisposeHandle(c->eventData);
  // The context outlives this test body while the event is a local variable, so no pointer to it
  // or to the disposed handles may stay behind for TearDown.
  c->eventNames = c->eventData = nullptr;
  c->event = nullptr;
}

}  // namespace
