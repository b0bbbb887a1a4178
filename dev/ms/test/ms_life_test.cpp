// Message life cycle and the layer's start-up and shut-down.
#include <cstring>
#include <string>
#include <vector>

#include "lst.h"
#include "ms_test_util.h"

namespace {

using mstest::StoreFixture;

class Life : public StoreFixture {};

// Both handles stand for one open message. The change made through a stays in memory when a is
// closed, and the write count goes from 0 to 1 only when b, the last hold, is released.
TEST_F(Life, ChangeIsWrittenOnceAtTheLastRelease) {
  FolderId f = memstore::addFolder("Work");
  MsgId id = memstore::addMessage(f, {{3, memstore::text("Old")}});
  MsgHandle a = nullptr, b = nullptr;
  ASSERT_EQ(0, msgGetHandle(&a, id, ref(f)));
  ASSERT_EQ(0, msgGetHandle(&b, id, ref(f)));
  AttrValue v = memstore::text("New");
  ASSERT_EQ(0, msgSet(a, 3, &v));
  ASSERT_EQ(0, msgClose(a));
  EXPECT_EQ(0, memstore::counters().writes);
  MsgId out;
  ASSERT_EQ(0, msgRelease(b, &out));
  EXPECT_EQ(1, memstore::counters().writes);
  EXPECT_EQ(id.bytes, out.bytes);
  AttrValue stored;
  ASSERT_EQ(0, memstore::storedAttr(f, id, 3, &stored));
  AttrValue want = memstore::text("New");
  EXPECT_EQ(0, valCompare(&stored, &want));
}

TEST_F(Life, UnchangedMessageIsNotWritten) {
  FolderId f = memstore::addFolder("Work");
  MsgId id = memstore::addMessage(f, {});
  MsgHandle m = nullptr;
  ASSERT_EQ(0, msgGetHandle(&m, id, ref(f)));
  ASSERT_EQ(0, msgClose(m));
  EXPECT_EQ(0, memstore::counters().writes);
}

TEST_F(Life, DeletionOnRelease) {
  FolderId f = memstore::addFolder("Work");
  // A new message marked deleted is never written: its side data goes.
  MsgHandle fresh = nullptr;
  MsgId freshId;
  ASSERT_EQ(0, msgCreateInFolder(ref(f), &fresh, &freshId));
  AttrValue v = memstore::text("draft");
  ASSERT_EQ(0, msgSet(fresh, 3, &v));
  // The delete also gives up the only hold, so its outcome can be checked at once and no close
  // follows.
  ASSERT_EQ(0, msgDelete(fresh));
  EXPECT_EQ(0, memstore::counters().writes);
  EXPECT_EQ(1, memstore::counters().discards);
  EXPECT_FALSE(memstore::hasMessage(f, freshId));
  // A changed stored message is written before it is deleted.
  MsgId id = memstore::addMessage(f, {});
  MsgHandle m = nullptr, other = nullptr;
  ASSERT_EQ(0, msgGetHandle(&m, id, ref(f)));
  ASSERT_EQ(0, msgGetHandle(&other, id, ref(f)));
  ASSERT_EQ(0, msgSetTrue(m, 20));
  // This gives up m's hold, but other still has one, so the message stays in the store. Closing
  // other is the last release, which writes the change made through m and then deletes.
  ASSERT_EQ(0, msgDelete(m));
  EXPECT_TRUE(memstore::hasMessage(f, id));  // still held
  ASSERT_EQ(0, msgClose(other));
  // The counters run on from the first half, which wrote and deleted nothing in the store, so both
  // ones belong to this message.
  EXPECT_EQ(1, memstore::counters().writes);
  EXPECT_EQ(1, memstore::counters().deletes);
  EXPECT_FALSE(memstore::hasMessage(f, id));
  EXPECT_EQ(0u, msgOpenCount());
}

// Used as the leaving hook; both delete calls are expected to hand this status back unchanged.
StatusCode refuse(FolderRef, MsgId) { return 1234; }

TEST_F(Life, RefusedDeleteKeepsTheMessage) {
  FolderId f = memstore::addFolder("Work");
  MsgId id = memstore::addMessage(f, {});
  MsgHandle m = nullptr;
  ASSERT_EQ(0, msgGetHandle(&m, id, ref(f)));
  msgSetLeavingHook(refuse);
  EXPECT_EQ(1234, msgDelete(m));
  EXPECT_EQ(1234, msgDeleteById(ref(f), id));
  // The hook is taken out before the close, so the message survives because the deletes were
  // refused and not because of a refusal at the close. The refused msgDelete has kept the hold,
  // which is why m still has to be closed.
  msgSetLeavingHook(nullptr);
  ASSERT_EQ(0, msgClose(m));
  EXPECT_TRUE(memstore::hasMessage(f, id));
}

TEST_F(Life, DeleteByIdOfAnOpenMessageWaitsForItsHolder) {
  FolderId f = memstore::addFolder("Work");
  MsgId id = memstore::addMessage(f, {});
  MsgHandle m = nullptr;
  ASSERT_EQ(0, msgGetHandle(&m, id, ref(f)));
  ASSERT_EQ(0, msgDeleteById(ref(f), id));
  // The delete by id leaves the count at the one hold taken above, so the single close below is
  // the last release and carries out the deletion.
  EXPECT_EQ(1, m->useCount);
  EXPECT_TRUE(memstore::hasMessage(f, id));
  ASSERT_EQ(0, msgClose(m));
  EXPECT_FALSE(memstore::hasMessage(f, id));
}

// Shared by the send stubs and the tests. Sending::customise sets both back to 0, so a count or a
// failure from one test does not reach the next.
int gSends = 0;
StatusCode gSendResult = 0;
StatusCode countSend(MsgHandle) {
  ++gSends;
  return gSendResult;
}

class Sending : public StoreFixture {
  void customise(MsHooks& h) override {
    gSends = 0;
    gSendResult = 0;
    h.send = countSend;
  }
};

TEST_F(Sending, WaitingMessageInOutboxIsNotWritten) {
  MsgHandle m = nullptr;
  ASSERT_EQ(0, msgCreateInFolder(ref(kFolderOutbox), &m, nullptr));
  // With the waiting mark, attribute 25, set on a message in the outbox, the last close leaves the
  // store untouched, although the message is new and changed.
  ASSERT_EQ(0, msgSetTrue(m, 25));
  ASSERT_EQ(0, msgClose(m));
  EXPECT_EQ(0, memstore::counters().writes);
}

TEST_F(Sending, MoveToOutboxSendsAndDeletes) {
  FolderId f = memstore::addFolder("Drafts");
  AttrValue t;
  valSetBool(&t, true);
  MsgId id = memstore::addMessage(f, {{25, t}});
  MsgHandle m = nullptr;
  ASSERT_EQ(0, msgGetHandle(&m, id, ref(f)));
  // The id starts out non-null, so the null check below proves that msgMove cleared it.
  MsgId out = memstore::idOf(77);
  // A waiting message moved to the outbox is sent instead of being filed there: it leaves its old
  // folder, the outbox stays empty and the move uses up the handle.
  ASSERT_EQ(0, msgMove(&out, ref(kFolderOutbox), m));
  EXPECT_TRUE(msjIsNullId(out));
  EXPECT_EQ(1, gSends);
  EXPECT_FALSE(memstore::hasMessage(f, id));
  EXPECT_EQ(0u, memstore::messageCount(kFolderOutbox));
  EXPECT_EQ(0u, msgOpenCount());
}

StatusCode sendClearingTheMark(MsgHandle m) {
  ++gSends;
  return msgSetReplaceFalse(m, 25);
}

// The send clears the waiting mark in memory; written before the deletion,
// a stop in between would leave a sent message that never goes again.
TEST_F(Sending, SentMessageIsDeletedWithoutWritingItsMarks) {
  FolderId f = memstore::addFolder("Drafts");
  AttrValue t;
  valSetBool(&t, true);
  MsgId id = memstore::addMessage(f, {{25, t}});
  // Starts from the hooks the fixture installed and replaces the send alone, so the other hooks
  // stay in force.
  MsHooks h = *msHooks();
  h.send = sendClearingTheMark;
  msSetHooks(&h);
  MsgHandle m = nullptr;
  ASSERT_EQ(0, msgGetHandle(&m, id, ref(f)));
  MsgId out;
  ASSERT_EQ(0, msgMove(&out, ref(kFolderOutbox), m));
  EXPECT_EQ(1, gSends);
  // The cleared mark is a change in memory, and an ordinary delete would write it first, as
  // DeletionOnRelease shows. Here the deletion has to come with no write at all.
  EXPECT_EQ(0, memstore::counters().writes);
  EXPECT_EQ(1, memstore::counters().deletes);
  EXPECT_FALSE(memstore::hasMessage(f, id));
  EXPECT_EQ(0u, msgOpenCount());
}

TEST_F(Sending, FailedSendKeepsTheMessageWaiting) {
  FolderId f = memstore::addFolder("Drafts");
  AttrValue t;
  valSetBool(&t, true);
  MsgId id = memstore::addMessage(f, {{25, t}});
  MsgHandle m = nullptr;
  ASSERT_EQ(0, msgGetHandle(&m, id, ref(f)));
  gSendResult = 1300;
  MsgId out;
  EXPECT_EQ(1300, msgMove(&out, ref(kFolderOutbox), m));
  EXPECT_TRUE(memstore::hasMessage(f, id));
  AttrValue v;
  ASSERT_EQ(0, memstore::storedAttr(f, id, 25, &v));
  // The stored mark is still set, so the message can be sent later. The failed move has released
  // the handle all the same, as the open count shows.
  EXPECT_NE(0, v.payload[0]);
  EXPECT_EQ(0u, msgOpenCount());
}

TEST_F(Life, OrdinaryMoveGoesThroughTheStore) {
  FolderId a = memstore::addFolder("A");
  FolderId b = memstore::addFolder("B");
  MsgId id = memstore::addMessage(a, {{3, memstore::text("s")}});
  MsgHandle m = nullptr;
  ASSERT_EQ(0, msgGetHandle(&m, id, ref(a)));
  MsgId out;
  // Neither the waiting mark nor the outbox is involved, so the store's MoveMessage does the work.
  // It files the message under a new id and releases the handle itself, so no close follows.
  ASSERT_EQ(0, msgMove(&out, ref(b), m));
  EXPECT_FALSE(msjIsNullId(out));
  EXPECT_TRUE(memstore::hasMessage(b, out));
  EXPECT_FALSE(memstore::hasMessage(a, id));
  EXPECT_EQ(0u, msgOpenCount());
}

int gReadHooks = 0;
StatusCode countRead(MsgHandle) {
  ++gReadHooks;
  return 0;
}

class Receipts : public StoreFixture {
  void customise(MsHooks& h) override {
    gReadHooks = 0;
    h.onMsgRead = countRead;
  }
};

// Setting attribute 20 while the request in attribute 10 stands runs the hook and clears the
// request. Clearing and setting 20 again then finds no request, so the count stays at 1.
TEST_F(Receipts, ReadingRunsTheReadHookOnce) {
  FolderId f = memstore::addFolder("Work");
  AttrValue t;
  valSetBool(&t, true);
  MsgId id = memstore::addMessage(f, {{10, t}});
  MsgHandle m = nullptr;
  ASSERT_EQ(0, msgGetHandle(&m, id, ref(f)));
  ASSERT_EQ(0, msgSetTrue(m, 20));
  EXPECT_EQ(1, gReadHooks);
  EXPECT_FALSE(msgGetBool(m, 10));
  ASSERT_EQ(0, msgSetFalse(m, 20));
  ASSERT_EQ(0, msgSetTrue(m, 20));
  EXPECT_EQ(1, gReadHooks);
  msgClose(m);
}

int gReceiptSends = 0;
StatusCode gReceiptResult = 0;
StatusCode receiptSend(MsgHandle) {
  ++gReceiptSends;
  return gReceiptResult;
}
// Splits send failures in two: 1500 concerns the one message, while others, such as 1350, count as
// failures of the session.
bool onlyMessageErrors(StatusCode st) { return st == 1500; }

class ReceiptSend : public StoreFixture {
  void customise(MsHooks& h) override {
    gReceiptSends = 0;
    gReceiptResult = 0;
    h.send = receiptSend;
    h.isMessageError = onlyMessageErrors;
  }
};

TEST_F(ReceiptSend, OutcomeDecidesWhatIsKept) {
  struct Case {
    StatusCode sendResult;
    StatusCode want;
    size_t outbox;     // receipts waiting for a later send
    bool requestKept;  // the original still asks for a receipt
  } cases[] = {
      {0, 0, 0, false},
      {1350, 0, 1, false},   // session failure (offline): kept for later
      {1500, 1500, 0, true}, // this receipt failed: the request stays
  };
  for (const Case& c : cases) {
    // Each case gets an empty store and a restarted layer. Otherwise the receipt that the 1350
    // case leaves in the outbox would be counted in the 1500 case, which expects none.
    memstore::reset();
    ASSERT_EQ(0, msTerm());
    ASSERT_EQ(0, msInit(0, 0));
    gReceiptResult = c.sendResult;
    FolderId f = memstore::addFolder("Work");
    AttrValue t;
    valSetBool(&t, true);
    AttrValue from = memstore::text("boss@office");
    // memstore::text builds text values only, so the type is changed afterwards and the payload
    // stays as it is.
    from.type = kValAddress;
    MsgId id = memstore::addMessage(f, {{10, t}, {17, from}, {3, memstore::text("Plan")}});
    MsgHandle m = nullptr;
    ASSERT_EQ(0, msgGetHandle(&m, id, ref(f)));
    EXPECT_EQ(c.want, msgSendReadReceipt(m)) << c.sendResult;
    EXPECT_EQ(c.outbox, memstore::messageCount(kFolderOutbox)) << c.sendResult;
    EXPECT_EQ(0u, memstore::messageCount(kFolderInbox)) << c.sendResult;
    EXPECT_EQ(c.requestKept, msgGetBool(m, 10)) << c.sendResult;
    AttrValue v;
    // Attributes 10 and 17 go together: when the request is dropped, the address can no longer be
    // read either.
    EXPECT_EQ(c.requestKept, msgGet(m, 17, &v) == 0) << c.sendResult;
    msgClose(m);
  }
}

TEST_F(Life, AttachmentCountLeavesOutCarriers) {
  MsgHandle m = nullptr;
  ASSERT_EQ(0, msgCreateInFolder(ref(1), &m, nullptr));
  ListHandle list = nullptr;
  ASSERT_EQ(0, lstCreate(kValText, kLstVariable, 0, &list));
  for (const char* n : {"REPORT.DOC", "ATTRIBS.OVN", "PLAN.TXT"}) {
    uint8_t p[32];
    // The list takes strings with a leading length byte: "REPORT.DOC" is stored as 10 and then its
    // ten characters.
    p[0] = static_cast<uint8_t>(std::strlen(n));
    std::memcpy(p + 1, n, p[0]);
    ASSERT_EQ(0, lstInsertPStr(list, -1, p));
  }
  AttrValue names;
  ASSERT_EQ(0, valSetList(&names, list));
  ASSERT_EQ(0, msgSet(m, 9, &names));
  AttrValue count;
  ASSERT_EQ(0, msgGet(m, 24, &count));
  // Three names went in, but ATTRIBS.OVN is a carrier and is not counted, which leaves 2.
  EXPECT_EQ(2, valLongOf(count));

  memstore::setAttachmentLimit(2);
  AttrValue copy;
  ASSERT_EQ(0, valCopy(&names, &copy));
  EXPECT_EQ(1149, msgSet(m, 9, &copy));
  // A refused set leaves the value with the caller, so the copy is freed here.
  valFree(&copy);
  msgDiscardChanges(m);
  msgClose(m);
}

// The number, padded to three digits, replaces the extension, or is added when there is none. The
// part before the dot is cut to nine characters, so VERYLONGNAME with 12 becomes VERYLONGN.012.
TEST_F(Life, AttachmentNames) {
  struct Case {
    const char* name;
    uint16_t n;
    const char* want;
  } cases[] = {{"REPORT.DOC", 5, "REPORT.005"}, {"VERYLONGNAME.TXT", 12, "VERYLONGN.012"}, {"PLAIN", 0, "PLAIN.000"}};
  for (const Case& c : cases) {
    uint8_t in[64], out[256];
    in[0] = static_cast<uint8_t>(std::strlen(c.name));
    std::memcpy(in + 1, c.name, in[0]);
    ASSERT_EQ(0, msgMakeAttachmentName(out, c.n, in));
    EXPECT_EQ(std::string(c.want), std::string(reinterpret_cast<char*>(out + 1), out[0]));
  }
}

TEST_F(Life, IdentityTextForm) {
  char text[32];
  MsgId id = memstore::idOf(255);
  ASSERT_EQ(0, mtl_MsgUid2Str(&id, text, sizeof text));
  EXPECT_STREQ("FF", text);
  MsgId back;
  ASSERT_EQ(0, mtl_MsgStr2Uid("FF", &back));
  EXPECT_EQ(id.bytes, back.bytes);
  EXPECT_EQ(22, mtl_MsgStr2Uid("zz", &back));
}

TEST_F(Life, ShutDownReleasesMessagesStillOpen) {
  FolderId f = memstore::addFolder("Work");
  MsgId a = memstore::addMessage(f, {});
  MsgId b = memstore::addMessage(f, {});
  MsgHandle ma = nullptr, mb = nullptr;
  ASSERT_EQ(0, msgGetHandle(&ma, a, ref(f)));
  ASSERT_EQ(0, msgGetHandle(&mb, b, ref(f)));
  ASSERT_EQ(0, msgSetTrue(ma, 20));
  // Shut-down releases both messages but writes only the one changed through ma, hence a single
  // write. Neither handle may be used after this call.
  ASSERT_EQ(0, msTerm());
  EXPECT_EQ(0u, msgOpenCount());
  EXPECT_EQ(1, memstore::counters().writes);
  EXPECT_EQ(1, memstore::counters().terms);
  // Leaves the layer running, as the test found it.
  ASSERT_EQ(0, msInit(0, 0));
}

TEST_F(Life, StartUpKeepsTheStoreWarning) {
  // The layer is already running here, so it is stopped before the start-ups under test. Each
  // start-up is followed by msTerm, which succeeds even after a start that returned a status other
  // than 0.
  ASSERT_EQ(0, msTerm());
  memstore::setInitStatus(1416);
  EXPECT_EQ(1416, msInit(0, 0));
  ASSERT_EQ(0, msTerm());
  memstore::setInitStatus(1234);
  EXPECT_EQ(1234, msInit(0, 0));
  ASSERT_EQ(0, msTerm());
  // With the store answering 0 again, the 98 below can come only from the lock.
  memstore::setInitStatus(0);
  msjSetLock(1);
  EXPECT_EQ(98, msInit(0, 0));
  msjSetLock(0);
  ASSERT_EQ(0, msTerm());
  ASSERT_EQ(0, msInit(0, 0));
}

}  // namespace

namespace {

class Switches : public mstest::StoreFixture {
  void customise(MsHooks& h) override {
    h.stampingOn = [] { return true; };
    h.copyCountingOn = [] { return true; };
  }
};

// A copy of a message without attribute 110 gets the count 1, and one that already holds 2 gets 3.
// Attribute 111 has to be set on the copy in both cases.
TEST_F(Switches, CopiesAreCountedAndStamped) {
  FolderId a = memstore::addFolder("A");
  FolderId b = memstore::addFolder("B");
  AttrValue two;
  valSetLong(&two, 2);
  struct Case {
    std::vector<std::pair<uint16_t, AttrValue>> attrs;
    int32_t count;
  } cases[] = {{{}, 1}, {{{110, two}}, 3}};
  for (const Case& c : cases) {
    MsgId id = memstore::addMessage(a, c.attrs);
    MsgHandle m = nullptr;
    ASSERT_EQ(0, msgGetHandle(&m, id, ref(a)));
    MsgId copy;
    ASSERT_EQ(0, msgCopy(&copy, ref(b), m));
    AttrValue v;
    ASSERT_EQ(0, memstore::storedAttr(b, copy, 110, &v));
    EXPECT_EQ(c.count, valLongOf(v));
    ASSERT_EQ(0, memstore::storedAttr(b, copy, 111, &v));
    EXPECT_NE(0, v.payload[0]);
    // Unlike msgMove, msgCopy leaves the caller's hold in place, so each round closes its handle.
    msgClose(m);
  }
}

}  // namespace
