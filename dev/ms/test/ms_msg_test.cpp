// Message handles: sharing, lazy loading, get and set, iteration.
#include <functional>

#include "lst.h"

#include "ms_test_util.h"

namespace {

using mstest::StoreFixture;

// Runs with the fixture's default hooks: only the clock, stamping and copy counting are filled in,
// so no attribute has a declared type or counts as sensitive here.
class MsgHandles : public StoreFixture {};

// The second open returns the first handle with useCount raised from 1 to 2. Each successful open
// therefore needs its own close, and the block leaves the open count only at the last one.
TEST_F(MsgHandles, SameMessageOpenedTwiceSharesOneHandle) {
  FolderId f = memstore::addFolder("Work");
  MsgId id = memstore::addMessage(f, {{3, memstore::text("Hello")}});
  MsgHandle a = nullptr, b = nullptr;
  ASSERT_EQ(0, msgGetHandle(&a, id, ref(f)));
  ASSERT_EQ(0, msgGetHandle(&b, id, ref(f)));
  EXPECT_EQ(a, b);
  EXPECT_EQ(2, a->useCount);
  EXPECT_EQ(1u, msgOpenCount());
  EXPECT_EQ(0, msgClose(b));
  // Reading through a is still valid because one reference remains after b is closed.
  EXPECT_EQ(1, a->useCount);
  EXPECT_EQ(0, msgClose(a));
  EXPECT_EQ(0u, msgOpenCount());
}

TEST_F(MsgHandles, UnknownMessageIsNotFoundAndLeavesNothingOpen) {
  FolderId f = memstore::addFolder("Work");
  MsgHandle m = nullptr;
  EXPECT_EQ(82, msgGetHandle(&m, memstore::idOf(999), ref(f)));
  EXPECT_EQ(nullptr, m);
  EXPECT_EQ(0u, msgOpenCount());
  // A default-constructed id gets the same status as an unknown one.
  EXPECT_EQ(82, msgGetHandle(&m, MsgId{}, ref(f)));
}

TEST_F(MsgHandles, LoadingIsLazyBySummaryHeaderAndWhole) {
  FolderId f = memstore::addFolder("Work");
  AttrValue prio;
  valSetLong(&prio, 5);
  MsgId id = memstore::addMessage(f, {{3, memstore::text("Subject")}, {40, prio}});
  MsgHandle m = nullptr;
  ASSERT_EQ(0, msgGetHandle(&m, id, ref(f)));
  // Taken by reference, so the checks below see the live counts.
  memstore::Counters& c = memstore::counters();

  AttrValue v;
  ASSERT_EQ(0, msgGet(m, 3, &v));  // a summary attribute: no header read
  AttrValue want = memstore::text("Subject");
  EXPECT_EQ(0, valCompare(&v, &want));
  EXPECT_EQ(0, c.headerReads);
  EXPECT_EQ(0, c.wholeReads);

  // Attribute 40 is stored but not yet in memory, so 82 from the raw getter means "not loaded",
  // not "absent".
  EXPECT_EQ(82, msgGetRaw(m, 40, &v));  // raw never reads
  EXPECT_EQ(0, c.headerReads + c.wholeReads);

  ASSERT_EQ(0, msgGet(m, 40, &v));  // a body attribute: the whole message
  EXPECT_EQ(5, valLongOf(v));
  EXPECT_EQ(1, c.wholeReads);
  EXPECT_TRUE(m->flags & kMsgAllLoaded);

  EXPECT_EQ(82, msgGet(m, 41, &v));  // loaded: absent without asking again
  EXPECT_EQ(1, c.wholeReads);
  // The count was still 0 after the raw get, so going from the summary to the whole message cost
  // one header read and one whole read.
  EXPECT_EQ(1, c.headerReads);
  msgClose(m);
}

// The cases share one message and run in order: the identical-text case must come before the one
// that stores "HELLO". A setter that finds nothing to change still returns 0, so only the changed
// flag tells the two outcomes apart.
TEST_F(MsgHandles, SettersStoreOnlyRealChanges) {
  FolderId f = memstore::addFolder("Work");
  MsgId id = memstore::addMessage(f, {{3, memstore::text("Hello")}});
  MsgHandle m = nullptr;
  ASSERT_EQ(0, msgGetHandle(&m, id, ref(f)));
  struct Case {
    const char* what;
    std::function<StatusCode()> set;
    bool changed;
  } cases[] = {
      {"false boolean when absent", [&] { return msgSetFalse(m, 47); }, false},
      {"identical text", [&] { AttrValue v = memstore::text("Hello"); return msgSet(m, 3, &v); }, false},
      {"same text, other case", [&] { AttrValue v = memstore::text("HELLO"); return msgSet(m, 3, &v); }, true},
      {"true boolean", [&] { return msgSetTrue(m, 47); }, true},
  };
  for (const Case& c : cases) {
    // The flag stays set once raised. Without this, the last case would pass on the change left by
    // the case before it.
    msgClearChanged(m);
    EXPECT_EQ(0, c.set()) << c.what;
    EXPECT_EQ(c.changed, (m->flags & kMsgChanged) != 0) << c.what;
  }
  msgClose(m);
}

// Setting null removes the value but keeps the entry: a get answers 82, while iteration still
// yields number 3 before ending with 81.
TEST_F(MsgHandles, RemovedAttributeLeavesEmptyEntry) {
  MsgHandle m = nullptr;
  ASSERT_EQ(0, msgCreateInFolder(ref(1), &m, nullptr));
  AttrValue v = memstore::text("x");
  ASSERT_EQ(0, msgSet(m, 3, &v));
  ASSERT_EQ(0, msgSet(m, 3, nullptr));
  EXPECT_EQ(82, msgGet(m, 3, &v));
  FieldListIter it;
  ASSERT_EQ(0, msgOpenLoadedFieldList(&it, m));
  AttrNumber a = 0;
  ASSERT_EQ(0, msgFieldListNext(&it, &a));
  EXPECT_EQ(3, a);
  EXPECT_EQ(81, msgFieldListNext(&it, &a));
  msgDiscardChanges(m);
  msgClose(m);
}

// Declares attribute 3 as text and answers 82 for other attributes, leaving *type untouched.
StatusCode declaredText(AttrNumber attr, uint16_t* type) {
  if (attr != 3) return 82;
  *type = kValText;
  return 0;
}

class TypedAttrs : public StoreFixture {
  // SetUp calls this before it installs the hooks and starts the layer, so the declaration is in
  // force from the start.
  void customise(MsHooks& h) override { h.attrDeclaredType = declaredText; }
};

TEST_F(TypedAttrs, TypeMismatchChangesNothing) {
  MsgHandle m = nullptr;
  ASSERT_EQ(0, msgCreateInFolder(ref(1), &m, nullptr));
  // Starts from a clear flag, so the check below reflects the two refused setters alone.
  msgClearChanged(m);
  AttrValue n;
  valSetLong(&n, 3);
  // The same mismatch has two statuses: 129 from the replacing setter, 82 from the plain one.
  EXPECT_EQ(129, msgSetReplace(m, 3, &n));
  EXPECT_EQ(82, msgSet(m, 3, &n));
  EXPECT_EQ(0, m->flags & kMsgChanged);
  EXPECT_TRUE(m->attrs.empty());
  msgDiscardChanges(m);
  msgClose(m);
}

TEST_F(MsgHandles, DateChangeReordersStoredMessagesOnly) {
  FolderId f = memstore::addFolder("Work");
  MsgId id = memstore::addMessage(f, {});
  MsgHandle stored = nullptr, fresh = nullptr;
  ASSERT_EQ(0, msgGetHandle(&stored, id, ref(f)));
  ASSERT_EQ(0, msgCreateInFolder(ref(f), &fresh, nullptr));
  AttrValue d;
  // Both messages get the same date, so the differing reorder counts come only from one being
  // stored and the other newly created.
  valSetTime(&d, kValDateTime, 500000000);
  ASSERT_EQ(0, msgSet(fresh, 18, &d));
  EXPECT_EQ(0, memstore::counters().reorders);
  ASSERT_EQ(0, msgSet(stored, 18, &d));
  EXPECT_EQ(1, memstore::counters().reorders);
  msgDiscardChanges(fresh);
  msgClose(fresh);
  msgClose(stored);
}

}  // namespace

namespace {

// A multi-part value whose slot 3 names object `number` of message `id`.
AttrValue multiPartNaming(FolderId folder, MsgId id, uint16_t attr, uint16_t number) {
  ListHandle refs = nullptr;
  // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that returns
  // a value.
  EXPECT_EQ(0, lstCreate(kLstRawType, 30, 0, &refs));
  // Element layout: folder id in bytes 0-3, low byte first, message id in 8-25, attribute in 26,
  // object number in 28-29. Bytes 4-7 and 27 stay zero. Number 7 gives b[28] = 7 and b[29] = 0.
  uint8_t b[30] = {};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(folder >> (8 * i));
  for (size_t i = 0; i < 18; ++i) b[8 + i] = id.bytes[i];
  // Only the low byte is stored, so attr must be below 256.
  b[26] = static_cast<uint8_t>(attr);
  b[28] = static_cast<uint8_t>(number);
  b[29] = static_cast<uint8_t>(number >> 8);
  EXPECT_EQ(0, lstInsert(refs, -1, b, sizeof b));
  AttrValue v;
  v.type = kValMultiText;
  valPut16(v.payload.data(), 3);
  // The list is not freed here; the returned value carries its handle.
  valPutHandle(v.payload.data() + 12, refs);
  return v;
}

class Objects : public mstest::StoreFixture {};

TEST_F(Objects, StoredValueAdoptsAnotherMessagesObjectsOnce) {
  FolderId f = memstore::addFolder("Work");
  MsgId a = memstore::addMessage(f, {});
  memstore::addObject(f, a, 7);
  MsgId b = memstore::addMessage(f, {});
  MsgHandle mb = nullptr;
  ASSERT_EQ(0, msgGetHandle(&mb, b, ref(f)));
  AttrValue v = multiPartNaming(f, a, 8, 7);
  ASSERT_EQ(0, msgSet(mb, 8, &v));
  EXPECT_EQ(1, memstore::counters().objectCopies);
  // Object 7 of message A arrives in B under a new number, 100.
  EXPECT_TRUE(memstore::hasObject(f, b, 100));
  EXPECT_TRUE(mb->flags & kMsgObjectsChanged);
  uint8_t has = 0;
  ASSERT_EQ(0, msOleHasObjects(mb, &has));
  EXPECT_EQ(1, has);
  // The same value again names B already: nothing is copied.
  AttrValue again;
  ASSERT_EQ(0, msgGet(mb, 8, &again));
  ASSERT_EQ(0, msgSet(mb, 8, &again));
  // The counters are cumulative, so an unchanged 1 proves that the second set copied nothing.
  EXPECT_EQ(1, memstore::counters().objectCopies);
  EXPECT_EQ(0, memstore::counters().objectDeletes);
  // A value without references drops B's object.
  ASSERT_EQ(0, msgSet(mb, 8, nullptr));
  EXPECT_EQ(1, memstore::counters().objectDeletes);
  EXPECT_FALSE(memstore::hasObject(f, b, 100));
  msgDiscardChanges(mb);
  msgClose(mb);
}

}  // namespace

namespace {

bool subjectSensitive(AttrNumber attr) { return attr == 40; }

class Encrypted : public mstest::StoreFixture {
  void customise(MsHooks& h) override { h.attrSensitive = subjectSensitive; }
};

// Attribute 35 marks the message encrypted. Attributes 40 and 41 are both absent, but the
// sensitive one answers 148 instead of 82, so a caller can tell withheld from missing. The raw
// getter makes no such distinction.
TEST_F(Encrypted, AbsentSensitiveAttributeIsWithheld) {
  FolderId f = memstore::addFolder("Work");
  AttrValue t;
  valSetBool(&t, true);
  MsgId id = memstore::addMessage(f, {{35, t}});
  MsgHandle m = nullptr;
  ASSERT_EQ(0, msgGetHandle(&m, id, ref(f)));
  AttrValue v;
  EXPECT_EQ(148, msgGet(m, 40, &v));
  EXPECT_EQ(82, msgGet(m, 41, &v));
  EXPECT_EQ(82, msgGetRaw(m, 40, &v));
  msgClose(m);
}

TEST_F(MsgHandles, RawListGoesOutAsAListOfItsElementType) {
  MsgHandle m = nullptr;
  ASSERT_EQ(0, msgCreateInFolder(ref(1), &m, nullptr));
  ListHandle list = nullptr;
  // The list is empty, so the text type can come only from the element type given here.
  ASSERT_EQ(0, lstCreate(kValText, kLstVariable, 0, &list));
  AttrValue raw;
  raw.type = kValRawList;
  valPutHandle(raw.payload.data(), list);
  ASSERT_EQ(0, msgSetReplace(m, 60, &raw));
  AttrValue v;
  ASSERT_EQ(0, msgGet(m, 60, &v));
  EXPECT_EQ(kValListBit | kValText, v.type);
  // The entry held in the message has the list type too, not just the value handed out.
  EXPECT_EQ(kValListBit | kValText, m->attrs.back().value.type);
  msgDiscardChanges(m);
  msgClose(m);
}

}  // namespace
