// Encryption keys (attribute 32) stay in memory: the store only ever holds
// an empty text in their place.
#include <string>

#include "ms_test_util.h"

namespace {

using mstest::StoreFixture;

// Checks that the text of attribute 32 never reaches the store, whichever way a message is
// written, moved, copied or sent. The tests compare what the store holds, what a handle gives back
// and how many keys msKeyHeldCount reports. Messages come from compose, still open, or from
// stored, already written. sendHook takes the place of the transport: it records the key it saw
// and succeeds or fails as gSendResult says. Several tests run a table of cases through the same
// checks, which also require that no message is left open.
const char kKey[] = "s3cret";

// The first payload byte is the length and the characters follow it, so a zero length gives "".
std::string textOf(const AttrValue& v) {
  return std::string(reinterpret_cast<const char*>(v.payload.data() + 1), v.payload[0]);
}

// The send hook: like the transport it enciphers with the key it finds and
// keeps it on success.
StatusCode gSendResult = 0;
std::string gKeyUsed;
StatusCode sendHook(MsgHandle m) {
  AttrValue k;
  // A message without the attribute records "(none)", which keeps it apart from one whose text is
  // empty.
  gKeyUsed = msgGet(m, 32, &k) == 0 ? textOf(k) : std::string("(none)");
  // A null value removes the attribute. After a failure the message is left as it was, so a later
  // attempt can find the key again.
  if (gSendResult == 0) msgSetReplace(m, 32, nullptr);
  return gSendResult;
}

// Public: the cases' routes are plain functions given the fixture.
class Keys : public StoreFixture {
 protected:
  // The two globals outlive a test, so they are reset here; otherwise a failure set by one test
  // would carry over into the next.
  void customise(MsHooks& h) override {
    gSendResult = 0;
    gKeyUsed.clear();
    h.send = sendHook;
  }
  void SetUp() override {
    StoreFixture::SetUp();
    drafts = memstore::addFolder("Drafts");
    other = memstore::addFolder("Other");
  }

 public:
  // TEST_F derives a class from Keys, and C++ doesn't let a derived class reach protected members
  // through a plain Keys pointer, which is what the routes are given.
  FolderId drafts = 0, other = 0;
  static FolderRef ref(FolderId id) { return StoreFixture::ref(id); }
  // A message composed in Drafts with a key, not yet stored.
  MsgHandle compose(bool waiting) {
    MsgHandle m = nullptr;
    EXPECT_EQ(0, msgCreateInFolder(ref(drafts), &m, nullptr));
    AttrValue s = memstore::text("Figures");
    EXPECT_EQ(0, msgSetReplace(m, 3, &s));
    AttrValue k = memstore::text(kKey);
    EXPECT_EQ(0, msgSetReplace(m, 32, &k));
    if (waiting) {
      EXPECT_EQ(0, msgSetReplaceTrue(m, 25));
    }
    return m;
  }
  MsgId stored(bool waiting = false) {
    MsgId id;
    // The release writes the message and ends the handle, so only the id is left to the caller.
    EXPECT_EQ(0, msgRelease(compose(waiting), &id));
    return id;
  }
  // The message's key as the layer gives it ("" for the empty text).
  std::string keyOf(FolderId folder, MsgId id) {
    MsgHandle m = nullptr;
    EXPECT_EQ(0, msgGetHandle(&m, id, ref(folder)));
    // EXPECT_EQ doesn't stop the function, so a failed open has to be caught before the handle is
    // used.
    if (m == nullptr) return "(no message)";
    AttrValue k;
    std::string out = msgGet(m, 32, &k) == 0 ? textOf(k) : std::string("(none)");
    msgClose(m);
    return out;
  }
  // The store holds attribute 32 as an empty text and the key nowhere.
  void expectMarkerOnly(FolderId folder, MsgId id) {
    AttrValue v;
    ASSERT_EQ(0, memstore::storedAttr(folder, id, 32, &v));
    EXPECT_EQ(kValText, v.type);
    EXPECT_EQ(0, v.payload[0]);
    // The whole store is searched, so a key that slipped into another message or attribute fails
    // here too.
    EXPECT_FALSE(memstore::anyStoredHolds(kKey));
  }
};

// Each route must end with the marker in the store and the key readable through a handle. Four of
// them leave one key held. The copy leaves two, because the original in Drafts and the copy in the
// other folder each keep theirs.
TEST_F(Keys, StoredMessagesKeepTheirKeyInMemoryOnly) {
  struct Case {
    const char* name;
    // Stores the message its own way; gives where it ends up.
    void (*route)(Keys* t, FolderId* folder, MsgId* id);
    size_t held;  // keys held afterwards
  };
  const Case cases[] = {
      {"release of a new message", [](Keys* t, FolderId* f, MsgId* id) {
         *f = t->drafts;
         *id = t->stored();
       }, 1},
      {"release of a changed message", [](Keys* t, FolderId* f, MsgId* id) {
         *f = t->drafts;
         *id = memstore::addMessage(t->drafts, {{3, memstore::text("Old")}});
         MsgHandle m = nullptr;
         ASSERT_EQ(0, msgGetHandle(&m, *id, ref(t->drafts)));
         AttrValue k = memstore::text(kKey);
         ASSERT_EQ(0, msgSet(m, 32, &k));
         ASSERT_EQ(0, msgClose(m));
       }, 1},
      {"move", [](Keys* t, FolderId* f, MsgId* id) {
         // The message has been written once, so the store has only the marker and the key that
         // arrives with the move must come from memory.
         MsgId first = t->stored();
         MsgHandle m = nullptr;
         ASSERT_EQ(0, msgGetHandle(&m, first, ref(t->drafts)));
         // A successful move ends the handle, so m isn't closed afterwards; the check on
         // msgOpenCount relies on this.
         ASSERT_EQ(0, msgMove(id, ref(t->other), m));
         *f = t->other;
       }, 1},
      {"move by identity", [](Keys* t, FolderId* f, MsgId* id) {
         MsgId first = t->stored();
         ASSERT_EQ(0, msgMoveById(id, ref(t->other), ref(t->drafts), first));
         *f = t->other;
       }, 1},
      {"copy", [](Keys* t, FolderId* f, MsgId* id) {
         MsgHandle m = t->compose(false);
         ASSERT_EQ(0, msgCopy(id, ref(t->other), m));
         AttrValue k;
         ASSERT_EQ(0, msgGetRaw(m, 32, &k));
         EXPECT_EQ(kKey, textOf(k));  // the original keeps its key in memory
         ASSERT_EQ(0, msgClose(m));
         *f = t->other;
       }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FolderId f = 0;
    MsgId id;
    c.route(this, &f, &id);
    // A failed ASSERT inside a route returns only from that route, so the loop has to look for the
    // failure itself.
    if (HasFatalFailure()) return;
    expectMarkerOnly(f, id);
    EXPECT_EQ(kKey, keyOf(f, id));
    EXPECT_EQ(c.held, msKeyHeldCount());
    EXPECT_EQ(0u, msgOpenCount());
    // Each case starts afresh. msTerm comes before the reset because it drops the held keys and
    // can still write to the store; the folder ids are then taken again, since the reset removed
    // the folders.
    ASSERT_EQ(0, msTerm());
    memstore::reset();
    ASSERT_EQ(0, msInit(0, 0));
    drafts = memstore::addFolder("Drafts");
    other = memstore::addFolder("Other");
  }
}

// With kMsgReleaseKeep the message is written but the handle stays usable. The store gets the
// marker while the handle still shows the key, and kMsgChanged must be clear, so keeping the key
// doesn't count as a new change.
TEST_F(Keys, AnOpenMessageKeepsItsKeyAcrossAWrite) {
  MsgHandle m = compose(false);
  ASSERT_EQ(0, msgReleaseEx(m, kMsgReleaseKeep, nullptr));
  expectMarkerOnly(drafts, m->id);
  AttrValue k;
  ASSERT_EQ(0, msgGetRaw(m, 32, &k));
  EXPECT_EQ(kKey, textOf(k));
  EXPECT_EQ(0, m->flags & kMsgChanged);
  ASSERT_EQ(0, msgFree(m));
}

// The message is opened twice and moved through one handle. The other must still show the key, and
// the message must give it under its new folder and id as well.
TEST_F(Keys, AHolderOfAMovedMessageKeepsItsKey) {
  MsgId id = stored();
  MsgHandle m = nullptr, holder = nullptr;
  ASSERT_EQ(0, msgGetHandle(&m, id, ref(drafts)));
  ASSERT_EQ(0, msgGetHandle(&holder, id, ref(drafts)));
  AttrValue k;
  ASSERT_EQ(0, msgGet(m, 32, &k));
  MsgId moved;
  ASSERT_EQ(0, msgMove(&moved, ref(other), m));
  ASSERT_EQ(0, msgGetRaw(holder, 32, &k));
  EXPECT_EQ(kKey, textOf(k));
  EXPECT_EQ(kKey, keyOf(other, moved));
  EXPECT_FALSE(memstore::anyStoredHolds(kKey));
  ASSERT_EQ(0, msgClose(holder));
}

// The hook fails first with 1300, which the move must return unchanged. The message then has to be
// in Drafts under its old id, still waiting and with only the marker stored. The second attempt
// succeeds and must leave neither message nor key behind, so the next case starts from the same
// state.
TEST_F(Keys, FailedSendKeepsTheKeyOutOfTheStoreAndALaterSendUsesIt) {
  struct Case {
    const char* name;
    bool storedFirst;
    bool byId;
  };
  const Case cases[] = {
      {"composed and moved to the Outbox", false, false},
      {"stored, then moved", true, false},
      {"stored, then moved by identity", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsgHandle m = nullptr;
    MsgId id;
    if (c.storedFirst) {
      id = stored(true);
      ASSERT_EQ(0, msgGetHandle(&m, id, ref(drafts)));
    } else {
      m = compose(true);
      // The id is taken now because the move ends the handle, even when the send fails.
      id = m->id;
    }
    gSendResult = 1300;
    MsgId out;
    if (c.byId) {
      // The handle is closed first so that the move by identity has to open the message itself.
      msgClose(m);
      EXPECT_EQ(1300, msgMoveById(&out, ref(kFolderOutbox), ref(drafts), id));
    } else {
      EXPECT_EQ(1300, msgMove(&out, ref(kFolderOutbox), m));
    }
    EXPECT_EQ(kKey, gKeyUsed);
    EXPECT_EQ(0u, msgOpenCount());
    expectMarkerOnly(drafts, id);
    AttrValue w;
    ASSERT_EQ(0, memstore::storedAttr(drafts, id, 25, &w));
    EXPECT_NE(0, w.payload[0]);  // still waiting

    gSendResult = 0;
    // Clearing the record makes sure the check below sees the key of the second attempt, not that
    // of the first.
    gKeyUsed.clear();
    if (c.byId) {
      EXPECT_EQ(0, msgMoveById(&out, ref(kFolderOutbox), ref(drafts), id));
    } else {
      ASSERT_EQ(0, msgGetHandle(&m, id, ref(drafts)));
      EXPECT_EQ(0, msgMove(&out, ref(kFolderOutbox), m));
    }
    EXPECT_EQ(kKey, gKeyUsed);  // enciphered with the key held in memory
    EXPECT_FALSE(memstore::hasMessage(drafts, id));
    EXPECT_EQ(0u, msKeyHeldCount());
    EXPECT_EQ(0u, msgOpenCount());
  }
}

// The store isn't reset between msTerm and msInit, so the message survives while the held key
// doesn't. keyOf must then give "" and not "(none)".
TEST_F(Keys, ARestartLosesTheKeyAndKeepsTheMarker) {
  MsgId id = stored(true);
  ASSERT_EQ(1u, msKeyHeldCount());
  ASSERT_EQ(0, msTerm());
  EXPECT_EQ(0u, msKeyHeldCount());
  ASSERT_EQ(0, msInit(0, 0));
  // Encryption was asked for: the message reads with the empty text, never
  // as a message without attribute 32.
  EXPECT_EQ("", keyOf(drafts, id));
  expectMarkerOnly(drafts, id);
}

// The message is never released by the test, so msTerm has to write it. Its id is copied
// beforehand because the handle can't be used after that.
TEST_F(Keys, ShutDownWritesOpenMessagesWithoutTheKey) {
  MsgHandle m = compose(false);
  MsgId id = m->id;
  ASSERT_EQ(0, msTerm());
  EXPECT_EQ(0u, msKeyHeldCount());
  expectMarkerOnly(drafts, id);
  ASSERT_EQ(0, msInit(0, 0));
}

// The cases share one store, and each works on a message stored for it. The count of 1 before the
// drop shows that the 0 afterwards is the drop's doing.
TEST_F(Keys, KeysGoWithTheirMessages) {
  struct Case {
    const char* name;
    void (*drop)(Keys* t, MsgId id);
  };
  const Case cases[] = {
      {"deleted through its handle", [](Keys* t, MsgId id) {
         MsgHandle m = nullptr;
         ASSERT_EQ(0, msgGetHandle(&m, id, ref(t->drafts)));
         ASSERT_EQ(0, msgDelete(m));
       }},
      {"deleted by identity", [](Keys* t, MsgId id) { ASSERT_EQ(0, msgDeleteById(ref(t->drafts), id)); }},
      {"key removed and written", [](Keys* t, MsgId id) {
         MsgHandle m = nullptr;
         ASSERT_EQ(0, msgGetHandle(&m, id, ref(t->drafts)));
         AttrValue k;
         ASSERT_EQ(0, msgGet(m, 32, &k));  // loaded: the removal is a change
         ASSERT_EQ(0, msgSetReplace(m, 32, nullptr));
         ASSERT_EQ(0, msgClose(m));
         AttrValue v;
         // The attribute must be gone altogether: a marker left behind would still say that
         // encryption was asked for.
         EXPECT_EQ(82, memstore::storedAttr(t->drafts, id, 32, &v));
       }},
      {"folder emptied", [](Keys* t, MsgId) {
         FolderHandle f = nullptr;
         ASSERT_EQ(0, fdrGetHandle(ref(t->drafts), &f));
         // The messages go without being opened one by one, and their keys must still be given up.
         ASSERT_EQ(0, fdrEmpty(f));
         ASSERT_EQ(0, fdrRelease(f));
       }},
      {"sent by a copy to the Outbox", [](Keys* t, MsgId id) {
         MsgHandle m = nullptr;
         ASSERT_EQ(0, msgGetHandle(&m, id, ref(t->drafts)));
         MsgId out;
         // A copy to another folder leaves two keys held, but here the copy is sent. The
         // original's key must go as well, although its handle stays open until the close below.
         ASSERT_EQ(0, msgCopy(&out, ref(kFolderOutbox), m));
         EXPECT_EQ(kKey, gKeyUsed);
         ASSERT_EQ(0, msgClose(m));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsgId id = stored(true);
    ASSERT_EQ(1u, msKeyHeldCount());
    c.drop(this, id);
    EXPECT_EQ(0u, msKeyHeldCount());
    EXPECT_FALSE(memstore::anyStoredHolds(kKey));
    EXPECT_EQ(0u, msgOpenCount());
  }
}

}  // namespace
