// The send pipeline over the file store, with a scripted transport driver:
// failures at every step leave the message as it was and send nothing;
// a message is sent once; the attachment and text limits; the key of an
// enciphered message stays out of copies; file copies; the Outbox scans.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../../msfil/test/msf_test_util.h"
#include "deroz.h"
#include "env.h"
#include "ms.h"
#include "msjmp.h"
#include "mtl_fake_driver.h"
#include "mtl_test_util.h"
#include "mtlpack.h"
#include "nmt.h"
#include "xfer.h"

namespace {

// Two kinds of failure the pipeline treats differently. At the network time step kOwnFault stops
// the send, while kSessionFault only leaves a warning and the local clock is used. In an Outbox
// scan kSessionFault becomes the result of the scan and the message stays waiting; kOwnFault takes
// the message out of the waiting state and the scan returns 0.
constexpr StatusCode kOwnFault = 2001;        // a per-message status
constexpr StatusCode kSessionFault = 1218;    // a session-level status
constexpr uint32_t kNetTime = mtltest::kScriptedNetTime;
// Has to differ from kNetTime, since attribute 18 is compared with one or the other to tell which
// clock stamped the message.
constexpr uint32_t kLocalTime = 500000000;

// ---- the store: the file store, with attachments kept beside it -----------------------
// Attachments by message ("folder:uid"), each a name and its data.
struct Attachment {
  std::string name;
  std::string data;
};
// The key joins folder and uid, so a pending copy in the same folder has an entry of its own.
// Lookups use operator[], which makes an empty entry when there is none: a message without
// attachments and an unknown one look alike. The map outlives a test, so SetUp clears it.
std::map<std::string, std::vector<Attachment>> gAttach;
std::string gLastKey;           // the key handed to the store's encryption
StatusCode gEncryptFault = 0;
// Any value but 0 makes opCopyAttachments fail. Both making the pending copy and restoring from it
// depend on that operation, so the moment at which this is set decides which of the two fails.
StatusCode gCopyFault = 0;

// Only the first four bytes of the id take part, so two ids that differ further on would share an
// attachment entry.
uint32_t uidOf(const MsgId& id) { return leGetU32(id.bytes.data()); }
std::string keyOf(MsgHandle m) { return std::to_string(m->folder.id) + ":" + std::to_string(uidOf(m->id)); }
// Reads a length-prefixed string: the first byte is the length and the text follows without a
// terminator. The bytes 3, 'a', 'b', 'c' give "abc". The pointer must not be null.
std::string nameOf(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// Compares without regard to case, so "Plan.TXT" matches "plan.txt". The cast to uint8_t is needed
// because toupper is undefined for negative values, which a plain char above 127 can be.
bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(uint8_t(a[i])) != std::toupper(uint8_t(b[i]))) return false;
  return true;
}

// A message without attachments yields an empty list and status 0, not an error. On success the
// list is handed out through the pointer; if it cannot be created, the pointer is not written.
StatusCode opListAttachments(MsgHandle m, ListHandle* out) {
  ListHandle l = nullptr;
  if (StatusCode st = lstCreate(kValText, kLstVariable, 0, &l)) return st;
  for (const Attachment& a : gAttach[keyOf(m)]) lstInsertPStr(l, -1, P(a.name).data());
  *out = l;
  return 0;
}
// Absence is reported through the flag and never through the status, so the status is 0 either
// way.
StatusCode opAttachmentExists(MsgHandle m, const uint8_t* name, bool* out) {
  *out = false;
  for (const Attachment& a : gAttach[keyOf(m)])
    if (sameName(a.name, nameOf(name))) *out = true;
  return 0;
}
// Removes the first entry whose name matches and leaves later ones of the same name. It returns
// straight after the erase because the iterator is no longer valid then. No match gives 82.
StatusCode opRemoveAttachment(MsgHandle m, const uint8_t* name) {
  auto& v = gAttach[keyOf(m)];
  for (auto it = v.begin(); it != v.end(); ++it)
    if (sameName(it->name, nameOf(name))) {
      v.erase(it);
      return 0;
    }
  return 82;
}
// The scripted fault is checked before anything is touched, so a failed copy leaves both messages
// as they were. A target that already has attachments is refused with 1169, so copying back into a
// message requires its entry to be emptied first.
StatusCode opCopyAttachments(MsgHandle from, MsgHandle to, uint16_t) {
  if (gCopyFault) return gCopyFault;
  if (!gAttach[keyOf(to)].empty()) return 1169;  // never overwrites
  // Both lookups may insert an entry. That is harmless in a std::map, where an insertion does not
  // invalidate references to other elements.
  gAttach[keyOf(to)] = gAttach[keyOf(from)];
  return 0;
}
// One fixed time for any attachment. The limits test therefore checks how many times attribute 15
// holds, not their values.
StatusCode opGetAttachmentTime(MsgHandle, const uint8_t*, TimeInterval* out) {
  *out = 444;
  return 0;
}
// Stands in for the store's encryption. The key arrives length-prefixed behind a char pointer and
// is recorded before the fault check, so gLastKey is set even when encryption is made to fail. The
// fault returns before the bundle is added and attribute 35 is set, so a failed call changes
// nothing in the message.
StatusCode opEncrypt(MsgHandle m, uint16_t type, const char* key, uint32_t, uint32_t) {
  EXPECT_EQ(type, 1);
  gLastKey = nameOf(reinterpret_cast<const uint8_t*>(key));
  if (gEncryptFault) return gEncryptFault;
  gAttach[keyOf(m)].push_back({"ENCRYPT.OVN", "bundle"});
  return msgSetReplaceTrue(m, 35);
}
// Drops the entry kept beside the store, then lets the file store do its own part. Without the
// erase, attachments would outlive the message's files.
StatusCode opDiscard(MsgHandle m) {
  gAttach.erase(keyOf(m));
  return msfStoreOps()->DiscardMessageFiles(m);
}
// There is no handle here, so the key is put together by hand. It must have the same form as in
// keyOf, or the entry would stay behind.
StatusCode opDelete(FolderRef f, MsgId id) {
  gAttach.erase(std::to_string(f.id) + ":" + std::to_string(uidOf(id)));
  return msfStoreOps()->DeleteMessage(f, id);
}

// Copies the file store's table by value and replaces single entries, so the original table stays
// as it is and the operations not named here still go to real files.
StoreOps makeStore() {
  StoreOps o = *msfStoreOps();
  o.ListAttachments = opListAttachments;
  o.AttachmentExists = opAttachmentExists;
  o.RemoveAttachment = opRemoveAttachment;
  o.CopyAttachments = opCopyAttachments;
  o.GetAttachmentTime = opGetAttachmentTime;
  o.EncryptMessage = opEncrypt;
  o.StoreNewAttachments = [](MsgHandle) { return StatusCode(0); };  // every attachment is in the store
  o.DiscardMessageFiles = opDiscard;
  o.DeleteMessage = opDelete;
  return o;
}
// Made on first use: the file store's table is itself built at start-up.
const StoreOps* store() {
  // The table lives until the program ends, so the pointer handed to msjRegisterStore stays good
  // across tests.
  static const StoreOps ops = makeStore();
  return &ops;
}

// The packer's view of a message: the store layer's handle.
MsgHandle H(void* m) { return static_cast<MsgHandle>(m); }
// Built by a lambda that is called on the spot, which lets the finished table be const. Values are
// copied in both directions, so the packer and the message do not share one value. MtlSendOnDisk
// switches away from this table in its SetUp.
const MtlMessageOps kPackOps = [] {
  MtlMessageOps o;
  o.getRaw = [](void* m, AttrId id, AttrValue* out) -> StatusCode {
    AttrValue v;
    if (StatusCode st = msgGetRaw(H(m), id, &v)) return st;
    return valCopy(&v, out);
  };
  o.setReplace = [](void* m, AttrId id, const AttrValue* v) -> StatusCode {
    // A null value has nothing to copy and is passed on as null.
    if (!v) return msgSetReplace(H(m), id, nullptr);
    AttrValue c;
    if (StatusCode st = valCopy(v, &c)) return st;
    return msgSetReplace(H(m), id, &c);
  };
  o.listAttributes = [](void* m, std::vector<AttrId>* out) -> StatusCode {
    out->clear();
    // An entry with the empty type is skipped unless its list bit is set: a list counts as present
    // whatever its base type. snapshot uses the same rule.
    for (const MsgAttrEntry& e : H(m)->attrs)
      if ((e.value.type & kValTypeBits) != kValEmpty || (e.value.type & kValListBit)) out->push_back(e.attr);
    return 0;
  };
  o.listAttachments = [](void* m, std::vector<std::string>* out) -> StatusCode {
    out->clear();
    for (const Attachment& a : gAttach[keyOf(H(m))]) out->push_back(a.name);
    return 0;
  };
  // Appends without looking for the same name, so adding a name twice leaves two entries.
  o.addAttachment = [](void* m, const std::string& name, const std::vector<uint8_t>& data) -> StatusCode {
    gAttach[keyOf(H(m))].push_back({name, std::string(data.begin(), data.end())});
    return 0;
  };
  o.removeAttachment = [](void* m, const std::string& name) -> StatusCode {
    return opRemoveAttachment(H(m), P(name).data());
  };
  return o;
}();

// ---- the scripted driver (mtl_fake_driver.h) -------------------------------------------
using mtltest::gScript;
using Script = mtltest::MtlScript;
const TransportDriver& kDriver = *mtltest::scriptedDriver();
const MtlSendDriver& kSendDriver = mtltest::kScriptedSendDriver;

// Any status other than 0 counts as "not there"; a failed read is not told apart from a missing
// attribute.
bool hasAttr(MsgHandle m, uint16_t a) {
  AttrValue v;
  return msgGetRaw(m, a, &v) == 0;
}

// One entry per posted event: the 18 bytes of the message id and the folder. The file copy tests
// turn the bytes back into a MsgId to open the copy, whose id they could not know otherwise.
std::vector<std::pair<std::vector<uint8_t>, uint32_t>> gEvents;

// A message's attributes as text, for before-and-after comparisons.
std::map<uint16_t, std::string> snapshot(MsgHandle m) {
  std::map<uint16_t, std::string> out;
  FieldListIter it;
  EXPECT_EQ(msgOpenFieldList(&it, m), 0);
  for (const MsgAttrEntry& e : m->attrs) {
    const AttrValue& v = e.value;
    if ((v.type & kValTypeBits) == kValEmpty && !(v.type & kValListBit)) continue;
    // The text is the type number, a colon and the value. The subject becomes "4:Quarterly
    // figures" and a true attribute 25 becomes "1:1". With the type in front, a change of type
    // shows up even when the content stays the same.
    std::string s = std::to_string(v.type) + ":";
    if (v.type & kValListBit) {
      // Only lists of the two text types are spelled out item by item; a list with another base
      // type is recorded by its type number alone.
      if ((v.type & kValTypeBits) == kValText || (v.type & kValTypeBits) == kValText2)
        for (const std::string& i : listItems(v)) s += i + "|";
    } else if (v.type == kValText || v.type == kValText2 || v.type == kValAddress || v.type == kValLongText) {
      s += bytesOf(v);
    } else if (v.type == kValLong || v.type == kValBool) {
      s += std::to_string(valLongOf(v));
    } else if (v.type == kValDateTime) {
      s += std::to_string(valTimeOf(v));
    }
    out[e.attr] = s;
  }
  return out;
}

std::vector<std::string> attachmentsOf(MsgHandle m) {
  std::vector<std::string> out;
  for (const Attachment& a : gAttach[keyOf(m)]) out.push_back(a.name);
  return out;
}

// Runs the pipeline on a temporary drive. A test composes a message, scripts faults through
// gScript or the store's fault variables, calls mtlSend, and then compares the message, the
// folders and gAttach with what they were. The globals are shared by all tests, so a new one needs
// a reset in SetUp as well.
class MtlSend : public MsfDrive {
 protected:
  FolderRef drafts, outbox, sent;
  void SetUp() override {
    MsfDrive::SetUp();
    gAttach.clear();
    gLastKey.clear();
    gEncryptFault = 0;
    gCopyFault = 0;
    gScript = Script{};
    gEvents.clear();
    // The store is registered before msInit. MtlSendOnDisk keeps the same order and calls msTerm
    // first, so that the table is exchanged only while the layer is down.
    ASSERT_EQ(msjRegisterStore(kStoreFile, store()), 0);
    msSetHooks(nullptr);
    msjSetLock(0);
    ASSERT_EQ(msInit(0, 0), 0);
    outbox.id = kFolderOutbox;
    // This folder is made only to take the first id, so that the next one created gets
    // kFolderOutbox, which the assertion below checks. drafts is assigned again two lines on.
    // Changing the order of creation breaks the setup.
    drafts = makeFolder("Inbox");  // folder 1
    ASSERT_EQ(makeFolder("Outbox").id, kFolderOutbox);
    drafts = makeFolder("Drafts");
    sent = makeFolder("Sent");
    mtlSetDriver(&kDriver);
    mtlSetSendDriver(&kSendDriver);
    MtlSendHooks hooks{};
    hooks.now = [](uint32_t* out) {
      *out = kLocalTime;
      return StatusCode(0);
    };
    hooks.postMessageEvent = [](const uint8_t id[18], uint32_t folder) {
      gEvents.emplace_back(std::vector<uint8_t>(id, id + 18), folder);
      return StatusCode(0);
    };
    mtlSetSendHooks(&hooks);
    mtlSetMessageOps(&kPackOps);
    // Starting values the tests count on. 18 chooses how addresses are resolved, 43 decides
    // whether a file copy keeps its attachments, and 46 lets send flag 3 go on when a pack is
    // sent.
    envSetSettingNumber(18, 0);
    envSetSettingNumber(43, 1);
    envSetSettingNumber(46, 1);
  }
  void TearDown() override {
    // The layer is shut down while the driver, hooks and store of the test are still in place;
    // they are taken away only afterwards.
    EXPECT_EQ(msTerm(), 0);
    mtlSetDriver(nullptr);
    mtlSetSendDriver(nullptr);
    mtlSetSendHooks(nullptr);
    mtlSetMessageOps(nullptr);
    mtlSetMsgAccess(nullptr);
    msSetHooks(nullptr);
    // Puts the plain file store back, so that whatever runs next in the same program does not work
    // on gAttach.
    msfRegisterStore();
    envSetSettingNumber(18, 0);
    envSetSettingNumber(43, 1);
    // Left at 0, unlike the 1 that SetUp gives it.
    envSetSettingNumber(46, 0);
    MsfDrive::TearDown();
  }
  // Gives back a reference and releases the handle, so the tests hold no folder open.
  FolderRef makeFolder(const char* name) {
    FolderHandle f = nullptr;
    EXPECT_EQ(fdrCreate(P(name).data(), &f), 0);
    FolderRef r;
    fdrGetId(f, &r);
    fdrRelease(f);
    return r;
  }
  // A message being composed: subject, text, recipients, key, waiting mark.
  MsgHandle compose(FolderRef folder, const std::string& key = "") {
    // The message comes back open and not yet written to its folder. The caller must free it with
    // msgFree or store it with msgRelease.
    MsgHandle m = nullptr;
    EXPECT_EQ(msgCreateInFolder(folder, &m, nullptr), 0);
    AttrValue s = textValue("Quarterly figures");
    EXPECT_EQ(msgSetReplace(m, 3, &s), 0);
    AttrValue t = longText("Dear all,\r\nthe figures.\r\n");
    EXPECT_EQ(msgSetReplace(m, 8, &t), 0);
    AttrValue to = textList({"ann@sales@acme"}, kValAddress);
    EXPECT_EQ(msgSetReplace(m, 1, &to), 0);
    EXPECT_EQ(msgSetReplaceTrue(m, 25), 0);
    // Without a key attribute 32 is left out altogether instead of being set to an empty text, so
    // the message counts as one that is not to be enciphered.
    if (!key.empty()) {
      AttrValue k = textValue(key);
      EXPECT_EQ(msgSetReplace(m, 32, &k), 0);
    }
    return m;
  }
  // An attachment exists in two places: its name in attribute 9 of the message and its data in the
  // store. With inStore false only the name is listed, either to test a missing file or because
  // storeAttachment has already written the data to disk.
  void attach(MsgHandle m, const std::vector<std::string>& names, bool inStore = true) {
    AttrValue l = textList(names, kValText2);
    ASSERT_EQ(msgSetReplace(m, 9, &l), 0);
    if (inStore)
      for (const std::string& n : names) gAttach[keyOf(m)].push_back({n, "data of " + n});
  }
  // Counts the ids the folder lists. A message that was composed but never written is not among
  // them, which is why tests expect 0 in Drafts while their message is still open.
  size_t messagesIn(FolderRef f) {
    FolderHandle h = nullptr;
    EXPECT_EQ(fdrGetHandle(f, &h), 0);
    ListHandle ids = nullptr;
    EXPECT_EQ(fdrGetMessageIdList(h, &ids), 0);
    uint16_t n = 0;
    lstCount(ids, &n);
    memDisposeHandle(ids);
    fdrRelease(h);
    return n;
  }
  // Stores a waiting message in the Outbox (release keeps waiting ones unwritten).
  MsgId waitInOutbox(const std::string& subject, bool waiting) {
    MsgHandle m = compose(outbox);
    AttrValue s = textValue(subject);
    EXPECT_EQ(msgSetReplace(m, 3, &s), 0);
    // compose has already set the waiting mark, so only the other case needs a change.
    if (!waiting) {
      EXPECT_EQ(msgSetReplaceFalse(m, 25), 0);
    }
    EXPECT_EQ(msjWriteMessage(m), 0);
    // The id is copied out first because the handle is gone after msgFree.
    MsgId id = m->id;
    msgFree(m);
    return id;
  }
};

// The plain case: no key, no file copy and no pack. The exact list of calls is compared, so a
// driver step that is added, dropped or moved fails here first.
TEST_F(MtlSend, SendsOnceThroughEveryStep) {
  MsgHandle m = compose(drafts);
  MtlSendOutcome o;
  ASSERT_EQ(mtlSendEx(m, &o), 0);
  EXPECT_TRUE(o.sent);
  EXPECT_EQ(o.warning, 0);
  EXPECT_EQ(gScript.sends, 1);
  EXPECT_EQ(gScript.calls, (std::vector<std::string>{"prepare", "begin", "msgid", "mode", "send", "end"}));
  EXPECT_TRUE(gScript.pendingSeen);
  EXPECT_EQ(gScript.subjectSent, "Quarterly figures");
  AttrValue v;
  ASSERT_EQ(msgGetRaw(m, 18, &v), 0);
  EXPECT_EQ(valTimeOf(v), kNetTime);
  ASSERT_EQ(msgGetRaw(m, 2, &v), 0);
  // compose sets no sender, so attribute 2 can only come from the send.
  // DeclinedByTheDriverEndsQuietly relies on the same fact to show that it was taken back.
  EXPECT_EQ(v.type, kValAddress);
  EXPECT_FALSE(msgGetBoolRaw(m, 25));
  // No pack (the driver declined a transport mode): send flag 3 off.
  EXPECT_EQ(gScript.flags[2], 0);
  // The pending copy is gone: only the message is open, nothing was stored.
  EXPECT_EQ(msgOpenCount(), 1u);
  EXPECT_EQ(messagesIn(drafts), 0u);
  msgFree(m);
}

// Runs one fully loaded message per table row: a key, a pack, a file copy and attachments, so that
// the named step has something to do. Rows that fail must leave the message unchanged and able to
// go on a second try.
TEST_F(MtlSend, FailureAtAnyStepRestoresAndSendsNothing) {
  struct Case {
    const char* step;
    StatusCode status;
    // What mtlSendEx returns. For a message that went, the fault moves to the warning instead: the
    // nettime row with 1218 expects a result of 0 and a warning of 1218.
    StatusCode want;
    bool sent;
  };
  const Case cases[] = {
      {"prepare", kOwnFault, kOwnFault, false},      {"prepare", kSessionFault, kSessionFault, false},
      {"begin", kOwnFault, kOwnFault, false},        {"msgid", kSessionFault, kSessionFault, false},
      {"filecopy", kOwnFault, kOwnFault, false},     {"send", kOwnFault, kOwnFault, false},
      {"send", kSessionFault, kSessionFault, false}, {"nettime", kOwnFault, kOwnFault, false},
      {"encrypt", kOwnFault, kOwnFault, false},      {"tag", kOwnFault, kOwnFault, false},
      // Sent: what fails afterwards, or a network time that is not there,
      // is a warning; the message must not go a second time.
      {"nettime", kSessionFault, 0, true},           {"end", kOwnFault, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.status));
    gScript = Script{};
    gScript.infotype = 1;
    gScript.packs = true;
    gScript.mode = 2;
    gAttach.clear();
    MsgHandle m = compose(drafts, "s3cret");
    AttrValue fc = textValue("Sent");
    ASSERT_EQ(msgSetReplace(m, 30, &fc), 0);
    ASSERT_EQ(msgSetReplaceTrue(m, 11), 0);
    // ATTRIBS.OVN is also the name the pack uses. Having one beforehand means the restore must
    // bring back the old attachment and not merely delete the new one.
    attach(m, {"plan.txt", "ATTRIBS.OVN"});
    const auto before = snapshot(m);
    const auto filesBefore = attachmentsOf(m);
    // Two steps are not scripted by name: the network time has its own status in the script, and
    // encryption fails inside the fake store.
    if (std::string(c.step) == "nettime") {
      gScript.netTime = c.status;
    } else if (std::string(c.step) == "encrypt") {
      gEncryptFault = c.status;
    } else {
      gScript.faults[c.step] = c.status;
    }
    MtlSendOutcome o;
    EXPECT_EQ(mtlSendEx(m, &o), c.want);
    EXPECT_EQ(o.sent, c.sent);
    EXPECT_EQ(gScript.sends, c.sent ? 1 : 0);
    // The envelope is released last on every path, including those where prepare or begin failed.
    EXPECT_EQ(gScript.calls.back(), "end");
    if (c.sent) {
      EXPECT_EQ(o.warning, c.status);
    } else {
      EXPECT_EQ(snapshot(m), before);
      EXPECT_EQ(attachmentsOf(m), filesBefore);
      // Once the fault is gone the message goes, and only once.
      gScript.faults.clear();
      gScript.netTime = 0;
      gEncryptFault = 0;
      // The script is not reset here, so sends counts both attempts: 0 from the failed one and 1
      // from this one. The retry also needs the key back in the message, because it enciphers
      // again.
      EXPECT_EQ(mtlSend(m), 0);
      EXPECT_EQ(gScript.sends, 1);
    }
    EXPECT_EQ(msgOpenCount(), 1u);
    msgFree(m);
    gEncryptFault = 0;
  }
  // Neither the pending copies nor the failed sends left anything in Drafts;
  // the Sent folder holds one file copy per message that went.
  EXPECT_EQ(messagesIn(drafts), 0u);
  // There are 12 rows and each message goes exactly once, 2 at the first attempt and 10 at the
  // second. A copy filed by a failed attempt would make the number larger.
  EXPECT_EQ(messagesIn(sent), std::size(cases));
}

TEST_F(MtlSend, ARestoreThatFailsKeepsThePendingCopy) {
  gScript.faults["send"] = kOwnFault;
  // The fault is switched on from inside the send step because the pending copy must already exist
  // by then. Set any earlier, it would stop the copy from being made and the send would end there.
  gScript.onSend = [] { gCopyFault = 1167; };  // the store fails from the send step on
  MsgHandle m = compose(drafts, "s3cret");
  attach(m, {"plan.txt"});
  // The result is the status of the failed send, not the 1167 of the restore that failed after it.
  EXPECT_EQ(mtlSend(m), kOwnFault);
  msgFree(m);
  gCopyFault = 0;
  // The copy holds the message as it was, key included, waiting as before.
  ASSERT_EQ(messagesIn(drafts), 1u);
  FolderHandle f = nullptr;
  ASSERT_EQ(fdrGetHandle(drafts, &f), 0);
  ListHandle ids = nullptr;
  ASSERT_EQ(fdrGetMessageIdList(f, &ids), 0);
  MsgId id;
  ASSERT_EQ(lstGet(ids, 0, id.bytes.data()), 0);
  memDisposeHandle(ids);
  fdrRelease(f);
  MsgHandle c = nullptr;
  ASSERT_EQ(msgGetHandle(&c, id, drafts), 0);
  auto s = snapshot(c);
  EXPECT_EQ(s[3], "4:Quarterly figures");
  EXPECT_EQ(s[32], "4:s3cret");
  EXPECT_EQ(s[25], "1:1");
  EXPECT_EQ(attachmentsOf(c), (std::vector<std::string>{"plan.txt"}));
  msgClose(c);
}

TEST_F(MtlSend, NetworkTimeMissingUsesTheLocalClock) {
  // The same step with kOwnFault would stop the send, as the table in
  // FailureAtAnyStepRestoresAndSendsNothing shows.
  gScript.netTime = kSessionFault;
  MsgHandle m = compose(drafts);
  EXPECT_EQ(mtlSend(m), 0);
  AttrValue v;
  ASSERT_EQ(msgGetRaw(m, 18, &v), 0);
  EXPECT_EQ(valTimeOf(v), kLocalTime);
  EXPECT_EQ(gScript.sends, 1);
  msgFree(m);
}

TEST_F(MtlSend, DeclinedByTheDriverEndsQuietly) {
  gScript.sendNow = false;
  MsgHandle m = compose(drafts);
  // Status 0 alone does not mean that the message went: here the driver declined after prepare,
  // and neither begin nor send was called.
  EXPECT_EQ(mtlSend(m), 0);
  EXPECT_EQ(gScript.calls, (std::vector<std::string>{"prepare", "end"}));
  EXPECT_EQ(gScript.sends, 0);
  EXPECT_EQ(msgOpenCount(), 1u);
  msgFree(m);

  // Declined, and the envelope's release fails: that is the result, and the
  // message is as it was (no sender set).
  gScript = Script{};
  gScript.sendNow = false;
  gScript.faults["end"] = kOwnFault;
  m = compose(drafts);
  EXPECT_EQ(mtlSend(m), kOwnFault);
  EXPECT_FALSE(hasAttr(m, 2));
  msgFree(m);
}

TEST_F(MtlSend, FailuresBeforeTheSteps) {
  // Directory services down: nothing is changed, no copy is made, the
  // envelope is released.
  MtlSendHooks hooks{};
  // Only this hook is set, so the clock and event hooks of the fixture are off for the rest of the
  // test.
  hooks.dirInit = [] { return StatusCode(kOwnFault); };
  mtlSetSendHooks(&hooks);
  MsgHandle m = compose(drafts, "s3cret");
  const auto before = snapshot(m);
  EXPECT_EQ(mtlSend(m), kOwnFault);
  EXPECT_EQ(gScript.calls, (std::vector<std::string>{"end"}));
  EXPECT_EQ(snapshot(m), before);
  EXPECT_EQ(msgOpenCount(), 1u);
  msgFree(m);
  mtlSetSendHooks(nullptr);

  // No pending copy: the send ends at once, the message keeps its key.
  gScript = Script{};
  gCopyFault = kOwnFault;
  m = compose(drafts, "s3cret");
  const auto before2 = snapshot(m);
  EXPECT_EQ(mtlSend(m), kOwnFault);
  // Not even "end" is called here, while the failed dirInit above does lead to it.
  EXPECT_TRUE(gScript.calls.empty());
  EXPECT_EQ(snapshot(m), before2);
  EXPECT_EQ(msgOpenCount(), 1u);
  msgFree(m);
}

// Tries each limit on both sides: 62 names pass and 63 do not; kMtlMaxSendText characters pass and
// one more does not. A refused message must come back unchanged.
TEST_F(MtlSend, AttachmentAndTextLimits) {
  struct Case {
    size_t names;
    size_t chars;
    size_t crs;
    StatusCode want;
  };
  const Case cases[] = {
      {62, 10, 0, 0},
      {63, 10, 0, kMtlTooManyAttachments},
      {0, kMtlMaxSendText, 5000, 0},
      {0, kMtlMaxSendText + 1, 0, kMtlSendTextTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.names) + " names, " + std::to_string(c.chars) + " characters");
    gScript = Script{};
    MsgHandle m = compose(drafts);
    std::vector<std::string> names;
    for (size_t i = 0; i < c.names; ++i) names.push_back("file" + std::to_string(i) + ".txt");
    if (!names.empty()) attach(m, names);
    std::string text(c.chars, 'x');
    // The third row is 5000 characters longer than the limit in raw length and still passes,
    // because carriage returns are not counted.
    text.insert(0, std::string(c.crs, '\r'));
    AttrValue t = longText(text);
    ASSERT_EQ(msgSetReplace(m, 8, &t), 0);
    const auto before = snapshot(m);
    EXPECT_EQ(mtlSend(m), c.want);
    EXPECT_EQ(gScript.sends, c.want ? 0 : 1);
    if (c.want) {
      EXPECT_EQ(snapshot(m), before);
    }
    if (!c.want && c.names) {
      // Attribute 15: one date-time per name, from the store's records.
      AttrValue v;
      ASSERT_EQ(msgGetRaw(m, 15, &v), 0);
      uint16_t n = 0;
      // The value holds a list, so its handle is read from the payload before the items can be
      // counted.
      lstCount(valGetHandle(v.payload.data()), &n);
      EXPECT_EQ(n, c.names);
    }
    msgFree(m);
  }
}

TEST_F(MtlSend, KeyStaysOutOfCopiesAndGoesToTheStoreOnly) {
  gScript.packs = true;
  gScript.mode = 2;
  MsgHandle m = compose(drafts, "s3cret");
  ASSERT_EQ(mtlSend(m), 0);
  EXPECT_EQ(gLastKey, "s3cret");
  // The script notes whether the driver ever came across a key, in the message or in the pending
  // copy. Both must stay false even though the store was given the key.
  EXPECT_FALSE(gScript.keySeen);
  EXPECT_FALSE(gScript.pendingKeySeen);
  // An encryption key forces the pack of mode 1; enciphered: send flag 2.
  EXPECT_EQ(gScript.flags[0], 0);
  EXPECT_EQ(gScript.flags[1], 1);
  EXPECT_FALSE(hasAttr(m, 32));
  for (const Attachment& a : gAttach[keyOf(m)]) EXPECT_EQ(a.data.find("s3cret"), std::string::npos) << a.name;
  msgFree(m);

  // Not sent: the message has its key back.
  gScript = Script{};
  gScript.faults["send"] = kOwnFault;
  m = compose(drafts, "s3cret");
  EXPECT_EQ(mtlSend(m), kOwnFault);
  AttrValue k;
  ASSERT_EQ(msgGetRaw(m, 32, &k), 0);
  EXPECT_EQ(bytesOf(k), "s3cret");
  msgFree(m);
}

TEST_F(MtlSend, PackedAttributesGoInTheMessage) {
  // Mode 2: the full pack, leaving out what the envelope carries.
  gScript.packs = true;
  gScript.mode = 2;
  // A name table without predefined names: the attribute gets a dynamic id.
  static const NmtResourceOps kNoResources{[](const char*, int16_t, std::vector<uint8_t>* out) {
                                             *out = {0};
                                             return StatusCode(0);
                                           },
                                           [](const char*, int16_t) {}};
  // The resource functions are set before the name table is closed and opened again, because the
  // table is to be built from them. The end of the test undoes this, or later tests would see this
  // table.
  nmtSetResourceOps(&kNoResources);
  nmtTerm();
  ASSERT_EQ(nmtInit(0), 0);
  // Static so that the lambda for packable can use it without a capture. The lookup fills it in
  // before any send.
  static NameId project = 0;
  ASSERT_EQ(nmtLookup(P("Project code").data(), kNmtAttrName, 0, 1, &project), 0);
  MtlAttrOps attrs;
  attrs.packable = [](AttrId id) { return id == project; };
  mtlSetAttrOps(&attrs);
  MsgHandle m = compose(drafts);
  AttrValue x = textValue("kept across");
  ASSERT_EQ(msgSetReplace(m, project, &x), 0);
  EXPECT_EQ(mtlSend(m), 0);
  EXPECT_EQ(attachmentsOf(m), (std::vector<std::string>{"ATTRIBS.OVN"}));
  EXPECT_EQ(gScript.flags[0], 1);
  EXPECT_EQ(gScript.flags[2], 1);  // configuration keyword 46
  const std::string& file = gAttach[keyOf(m)][0].data;
  // 24 is the length of the text it is compared with, so the two must change together. The check
  // covers only the beginning of the file; the next one looks for the value of the packed
  // attribute.
  EXPECT_EQ(file.compare(0, 24, "Orvane Packed Attributes"), 0);
  EXPECT_NE(file.find("kept across"), std::string::npos);
  msgFree(m);
  mtlSetAttrOps(nullptr);
  nmtTerm();
  nmtSetResourceOps(nullptr);
}

TEST_F(MtlSend, OnlyThePackedAttachmentIsRemoved) {
  // An enciphered message sent as it is keeps its bundle.
  MsgHandle m = compose(drafts);
  ASSERT_EQ(msgSetReplaceTrue(m, 35), 0);
  ASSERT_EQ(msgSetReplaceTrue(m, 57), 0);
  attach(m, {"ENCRYPT.OVN", "ATTRIBS.OVN", "plan.txt"});
  EXPECT_EQ(mtlSend(m), 0);
  // Of the two special names only ATTRIBS.OVN goes. The bundle is part of the enciphered message,
  // and without it the receiver could not open the message.
  EXPECT_EQ(attachmentsOf(m), (std::vector<std::string>{"ENCRYPT.OVN", "plan.txt"}));
  EXPECT_EQ(gScript.flags[0], 1);
  EXPECT_EQ(gScript.flags[1], 0);
  msgFree(m);

  // A special attachment that is listed must be there.
  gScript = Script{};
  m = compose(drafts);
  // Listed with a full path and not in the store. The special name is still recognised behind the
  // path, and the send is refused before the driver sends anything.
  attach(m, {"C:\\MAIL\\ENCRYPT.OVN"}, false);
  EXPECT_EQ(mtlSend(m), kMtlSpecialMissing);
  EXPECT_EQ(gScript.sends, 0);
  msgFree(m);

  // An already enciphered message gets its bundle listed.
  gScript = Script{};
  m = compose(drafts);
  ASSERT_EQ(msgSetReplaceTrue(m, 35), 0);
  EXPECT_EQ(mtlSend(m), 0);
  AttrValue names;
  ASSERT_EQ(msgGetRaw(m, 9, &names), 0);
  // This looks at attribute 9, the list in the message, and not at the store as attachmentsOf
  // does. compose left the attribute out, so the name was added by the send.
  EXPECT_EQ(listItems(names), (std::vector<std::string>{"ENCRYPT.OVN"}));
  msgFree(m);
}

TEST_F(MtlSend, AddressResolutionMode) {
  struct Case {
    int32_t keyword;
    bool changes;
    uint8_t flag1;
    bool resolved;
  };
  // With keyword 0 or 1 the driver is not asked, so its scripted change has no effect. With 2 it
  // is asked, and the answer decides: no change keeps the pack and flag 3 is 1, a change sends the
  // addresses as they are and flag 3 is 0.
  const Case cases[] = {{0, true, 1, false}, {1, true, 1, false}, {2, false, 1, true}, {2, true, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyword);
    gScript = Script{};
    gScript.packs = true;
    gScript.mode = 2;
    gScript.resolveChanges = c.changes;
    envSetSettingNumber(18, c.keyword);
    MsgHandle m = compose(drafts);
    EXPECT_EQ(mtlSend(m), 0);
    const bool asked = std::find(gScript.calls.begin(), gScript.calls.end(), "resolve") != gScript.calls.end();
    EXPECT_EQ(asked, c.resolved);
    EXPECT_EQ(gScript.flags[0], c.flag1);
    // As-is (keyword 1, or a changed address) sends no pack: flag 3 off.
    const bool asIs = c.keyword == 1 || (c.keyword == 2 && c.changes);
    EXPECT_EQ(gScript.flags[2], asIs ? 0 : 1);
    msgFree(m);
  }
  envSetSettingNumber(18, 0);
}

TEST_F(MtlSend, FileCopyOfASentMessage) {
  MsgHandle m = compose(drafts, "s3cret");
  AttrValue fc = textValue("Sent");
  ASSERT_EQ(msgSetReplace(m, 30, &fc), 0);
  ASSERT_EQ(msgSetReplaceTrue(m, 11), 0);
  ASSERT_EQ(mtlSend(m), 0);
  msgFree(m);
  ASSERT_EQ(messagesIn(sent), 1u);
  ASSERT_EQ(gEvents.size(), 1u);
  EXPECT_EQ(gEvents[0].second, sent.id);
  MsgId id;
  std::copy(gEvents[0].first.begin(), gEvents[0].first.end(), id.bytes.begin());
  MsgHandle c = nullptr;
  ASSERT_EQ(msgGetHandle(&c, id, sent), 0);
  auto s = snapshot(c);
  EXPECT_EQ(s.count(32), 0u);  // never the key
  EXPECT_EQ(s.count(30), 0u);
  // The mark is kept but switched off, and the folder name in attribute 30 is gone, so the filed
  // copy does not ask for a copy of its own.
  EXPECT_EQ(s[11], "1:0");
  EXPECT_EQ(s[2], "9:NET USER");
  EXPECT_EQ(s[3], "4:Quarterly figures");
  msgClose(c);

  struct Case {
    const char* folder;
    StatusCode want;
  };
  // A copy aimed at the Outbox returns 0 but files nothing, as the count below shows. A folder
  // that does not exist is an error, and a message without attribute 30 gives kMtlNotFound.
  const Case cases[] = {{"Outbox", 0}, {"Nowhere", kMtlCopyFolderMissing}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.folder);
    MsgHandle n = compose(drafts);
    AttrValue f = textValue(k.folder);
    ASSERT_EQ(msgSetReplace(n, 30, &f), 0);
    EXPECT_EQ(mtlFileCopy(n), k.want);
    msgFree(n);
  }
  EXPECT_EQ(messagesIn(outbox), 0u);
  MsgHandle n = compose(drafts);
  EXPECT_EQ(mtlFileCopy(n), kMtlNotFound);
  msgFree(n);
}

TEST_F(MtlSend, OutboxScanKeepsUnsentMail) {
  waitInOutbox("not waiting", false);
  MsgId waiting = waitInOutbox("waiting", true);
  uint16_t count = 0;
  ASSERT_EQ(mtlCountPendingSends(&count), 0);
  EXPECT_EQ(count, 1);
  // Counting asks the driver once through its pending hook and starts no send.
  EXPECT_EQ(gScript.calls, (std::vector<std::string>{"pendingHook"}));

  struct Case {
    const char* step;
    StatusCode status;
    StatusCode want;
    size_t left;
    bool stillWaiting;
  };
  // A session failure keeps the message waiting; a failure of the message
  // itself keeps it, no longer waiting, and the scan ends with the status of
  // that change; success removes it.
  const Case cases[] = {
      {"send", kSessionFault, kSessionFault, 2, true},
      {"begin", kSessionFault, kSessionFault, 2, true},
      {"send", kOwnFault, 0, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.status));
    gScript = Script{};
    gScript.faults[c.step] = c.status;
    // With kOwnFault the result is 0 although nothing went, so a caller cannot tell from the
    // status alone that a message was given up.
    EXPECT_EQ(mtlSendPending(), c.want);
    EXPECT_EQ(gScript.sends, 0);
    EXPECT_EQ(messagesIn(outbox), c.left);
    MsgHandle m = nullptr;
    ASSERT_EQ(msgGetHandle(&m, waiting, outbox), 0);
    EXPECT_EQ(msgGetBool(m, 25), c.stillWaiting);
    EXPECT_EQ(hasAttr(m, 69), false);
    // Puts the waiting mark back and writes the message, so that the next row starts from the same
    // Outbox. Without this the final scan would find nothing to send.
    if (!c.stillWaiting) {
      ASSERT_EQ(msgSetReplaceTrue(m, 25), 0);
    }
    ASSERT_EQ(msjWriteMessage(m), 0);
    msgFree(m);
  }
  gScript = Script{};
  EXPECT_EQ(mtlSendPending(), 0);
  EXPECT_EQ(gScript.sends, 1);
  EXPECT_EQ(gScript.subjectSent, "waiting");
  EXPECT_EQ(messagesIn(outbox), 1u);
  // The message that is left is the one not waiting, and a scan without anything to send reports
  // kMtlNotFound instead of 0.
  EXPECT_EQ(mtlSendPending(), kMtlNotFound);
  EXPECT_EQ(msgOpenCount(), 0u);
}

TEST_F(MtlSend, NoNetworkNoScan) {
  mtlSetDriver(nullptr);
  waitInOutbox("waiting", true);
  // Starts at 9 so that the 0 expected below proves the count was written.
  uint16_t count = 9;
  EXPECT_EQ(mtlCountPendingSends(&count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(mtlSendPending(), kMtlNotFound);
  EXPECT_EQ(messagesIn(outbox), 1u);
}

TEST_F(MtlSend, CountsTextWithoutCarriageReturns) {
  // Six characters, three of them carriage returns: 'a', the line feed and 'b' remain, so line
  // feeds do count.
  const std::string t = "a\r\nb\r\r";
  EXPECT_EQ(mtlCountTextChars(reinterpret_cast<const uint8_t*>(t.data()), t.size()), 3u);
}

}  // namespace

namespace {

// The same pipeline over the file store as it is: attachments in side
// files, the packer writing through the store layer.
class MtlSendOnDisk : public MtlSend {
 protected:
  void SetUp() override {
    MtlSend::SetUp();
    // The base class has already started everything on the store with gAttach. The layer is
    // closed, the store exchanged and the layer opened again; the folders made before remain on
    // the drive.
    ASSERT_EQ(msTerm(), 0);
    ASSERT_EQ(msfRegisterStore(), 0);
    ASSERT_EQ(msInit(0, 0), 0);
    mtlUseStoreMessages();
  }
  // Hands out the text piece by piece and removes from the string what it has given. "the plan, in
  // full" has 17 characters, so a buffer of 8 gets 8, 8 and 1, and a further call gives 0 because
  // nothing is left.
  static StatusCode produce(uintptr_t ctx, uint8_t* buffer, uint16_t size, uint16_t* count) {
    auto* src = reinterpret_cast<std::string*>(ctx);
    *count = uint16_t(std::min<size_t>(size, src->size()));
    std::memcpy(buffer, src->data(), *count);
    src->erase(0, *count);
    return 0;
  }
  static StatusCode consume(uintptr_t ctx, const uint8_t* bytes, uint16_t count, uint16_t* taken) {
    reinterpret_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(bytes), count);
    *taken = count;
    return 0;
  }
  // The text is taken by value because produce empties it while the store writes. It has to live
  // until msgWriteAttachment returns, since the record holds only its address as a number.
  void storeAttachment(MsgHandle m, const std::string& name, std::string data) {
    AttachmentInfo record;
    record.context = reinterpret_cast<uintptr_t>(&data);
    ASSERT_EQ(msgWriteAttachment(m, P(name).data(), produce, &record), 0);
  }
  std::string attachmentData(MsgHandle m, const std::string& name) {
    std::string out;
    AttachmentInfo record;
    EXPECT_EQ(msgReadAttachment(m, P(name).data(), consume, reinterpret_cast<uintptr_t>(&out), &record), 0);
    return out;
  }
  std::vector<std::string> stored(MsgHandle m) {
    ListHandle l = nullptr;
    std::vector<std::string> out;
    // A failed listing gives an empty result, the same as a message without attachments.
    if (msjListAttachments(m, &l) != 0) return out;
    AttrValue v;
    // The list is wrapped in a value so that listItems can read it and valFree can clean up. The
    // names are copied out before that.
    valSetList(&v, l);
    out = listItems(v);
    valFree(&v);
    return out;
  }
  // Every file of the folder's directory.
  std::set<std::string> folderFiles(FolderRef f) {
    // A sorted set, because the order in which a directory is walked is not defined and two
    // listings must compare equal.
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(host(msfHexId(f.id) + ".fdr")))
      out.insert(e.path().filename().string());
    return out;
  }
};

TEST_F(MtlSendOnDisk, RestoredAttachmentsAfterAFailedSend) {
  static const NmtResourceOps kNoResources{[](const char*, int16_t, std::vector<uint8_t>* out) {
                                             *out = {0};
                                             return StatusCode(0);
                                           },
                                           [](const char*, int16_t) {}};
  nmtSetResourceOps(&kNoResources);
  nmtTerm();
  ASSERT_EQ(nmtInit(0), 0);
  static NameId project = 0;
  ASSERT_EQ(nmtLookup(P("Project code").data(), kNmtAttrName, 0, 1, &project), 0);
  MtlAttrOps attrs;
  attrs.packable = [](AttrId id) { return id == project; };
  mtlSetAttrOps(&attrs);

  MsgHandle m = compose(drafts);
  storeAttachment(m, "plan.txt", "the plan, in full");
  attach(m, {"plan.txt"}, false);
  AttrValue x = textValue("kept across");
  ASSERT_EQ(msgSetReplace(m, project, &x), 0);
  // Written before the file names are taken, so that the message's own file belongs to the
  // starting state and only leftovers of the send can make a difference.
  ASSERT_EQ(msjWriteMessage(m), 0);
  const auto filesBefore = folderFiles(drafts);
  const auto before = snapshot(m);

  // Packed (mode 2), then the send fails: the pack goes again.
  gScript.packs = true;
  gScript.mode = 2;
  gScript.faults["send"] = kOwnFault;
  EXPECT_EQ(mtlSend(m), kOwnFault);
  EXPECT_EQ(stored(m), (std::vector<std::string>{"plan.txt"}));
  EXPECT_EQ(attachmentData(m, "plan.txt"), "the plan, in full");
  EXPECT_EQ(snapshot(m), before);
  // The pending copy left no side file behind.
  EXPECT_EQ(folderFiles(drafts), filesBefore);

  gScript = Script{};
  gScript.packs = true;
  gScript.mode = 2;
  EXPECT_EQ(mtlSend(m), 0);
  EXPECT_EQ(gScript.sends, 1);
  EXPECT_EQ(stored(m), (std::vector<std::string>{"plan.txt", "ATTRIBS.OVN"}));
  msgFree(m);
  mtlSetAttrOps(nullptr);
  nmtTerm();
  nmtSetResourceOps(nullptr);
}

}  // namespace

namespace {

// Every file under the drive that holds the text.
std::vector<std::string> filesHolding(const std::string& root, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(f)), {});
    // Searches the raw bytes, so a key written as plain text is found in any kind of file, whether
    // a message, an attachment or an index.
    if (b.find(text) != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

TEST_F(MtlSendOnDisk, EncipheredSendLeavesNoKeyOnDisk) {
  // The bundle's lines: a stand-in writer (the bundle's format is not at issue).
  MsfCryptHooks crypt;
  // Only the subject counts as sensitive. The two writers below put out the name and the number of
  // an attribute but no value, so the bundle made here never contains text from the message.
  crypt.sensitive = [](uint16_t attr) { return attr == 3; };
  crypt.putLine = [](const uint8_t* name, const AttrValue*, std::vector<uint8_t>* out) {
    out->insert(out->end(), name + 1, name + 1 + name[0]);
    return StatusCode(0);
  };
  crypt.putAttribute = [](MsgBlock*, uint16_t attr, std::vector<uint8_t>* out) {
    out->push_back(uint8_t(attr));
    return StatusCode(0);
  };
  msfSetCryptHooks(&crypt);
  // Predefined attribute names 1..40 ("A1" ...), as the resource file gives them.
  static std::vector<uint8_t> kinds, names;
  kinds.assign(40, kNmtAttrName);
  // A two-byte count, high byte first, followed by length-prefixed names: "A1" is stored as 2,
  // 'A', '1'. The count, the loop and the 40 kinds above must agree.
  names = {0, 40};
  for (int n = 1; n <= 40; ++n) {
    std::string t = "A" + std::to_string(n);
    names.push_back(uint8_t(t.size()));
    names.insert(names.end(), t.begin(), t.end());
  }
  // The two prepared resources are found by type and id; any other request gets a single zero
  // byte. The lambda has no capture, which is why the two tables are static.
  static const NmtResourceOps kNames{[](const char* type, int16_t id, std::vector<uint8_t>* out) {
                                       if (id == 1536 && std::strcmp(type, "HEXA") == 0)
                                         *out = kinds;
                                       else if (id == 1536 && std::strcmp(type, "STR#") == 0)
                                         *out = names;
                                       else
                                         *out = {0};
                                       return StatusCode(0);
                                     },
                                     [](const char*, int16_t) {}};
  nmtSetResourceOps(&kNames);
  nmtTerm();
  ASSERT_EQ(nmtInit(1), 0);
  MsgHandle m = compose(drafts, "s3cret");
  storeAttachment(m, "plan.txt", "the plan, in full");
  attach(m, {"plan.txt"}, false);
  // Not sent: the key is back in the message, in memory.
  gScript.faults["send"] = kOwnFault;
  EXPECT_EQ(mtlSend(m), kOwnFault);
  AttrValue k;
  ASSERT_EQ(msgGetRaw(m, 32, &k), 0);
  EXPECT_EQ(bytesOf(k), "s3cret");
  EXPECT_EQ(filesHolding(root, "s3cret"), std::vector<std::string>{});
  // The store had enciphered it already: back to plain, without the bundle.
  EXPECT_EQ(gScript.flags[1], 1);
  EXPECT_FALSE(msgGetBool(m, 35));
  EXPECT_EQ(stored(m), (std::vector<std::string>{"plan.txt"}));
  EXPECT_EQ(attachmentData(m, "plan.txt"), "the plan, in full");

  gScript = Script{};
  ASSERT_EQ(mtlSend(m), 0);
  EXPECT_EQ(gScript.flags[1], 1);
  EXPECT_TRUE(msgGetBool(m, 35));
  EXPECT_FALSE(hasAttr(m, 32));
  // Written as the driver leaves it: still no key anywhere on the drive.
  ASSERT_EQ(msjWriteMessage(m), 0);
  EXPECT_EQ(filesHolding(root, "s3cret"), std::vector<std::string>{});
  msgFree(m);
  msfSetCryptHooks(nullptr);
  nmtTerm();
  nmtSetResourceOps(nullptr);
}

}  // namespace

namespace {

TEST_F(MtlSendOnDisk, FileCopyCarriesTheAttachments) {
  MsgHandle m = compose(drafts);
  storeAttachment(m, "plan.txt", "the plan, in full");
  attach(m, {"plan.txt"}, false);
  AttrValue fc = textValue("Sent");
  ASSERT_EQ(msgSetReplace(m, 30, &fc), 0);
  ASSERT_EQ(msgSetReplaceTrue(m, 11), 0);
  ASSERT_EQ(mtlSend(m), 0);
  msgFree(m);
  ASSERT_EQ(gEvents.size(), 1u);
  MsgId id;
  std::copy(gEvents[0].first.begin(), gEvents[0].first.end(), id.bytes.begin());
  MsgHandle c = nullptr;
  ASSERT_EQ(msgGetHandle(&c, id, sent), 0);
  EXPECT_EQ(stored(c), (std::vector<std::string>{"plan.txt"}));
  EXPECT_EQ(attachmentData(c, "plan.txt"), "the plan, in full");
  msgClose(c);

  // Keyword 43 off: the copy has no attachment records.
  envSetSettingNumber(43, 0);
  // Cleared so that entry 0 is the event of the second message. Apart from keyword 43 the two
  // messages are made in the same way.
  gEvents.clear();
  m = compose(drafts);
  storeAttachment(m, "plan.txt", "the plan, in full");
  attach(m, {"plan.txt"}, false);
  ASSERT_EQ(msgSetReplace(m, 30, &fc), 0);
  ASSERT_EQ(msgSetReplaceTrue(m, 11), 0);
  ASSERT_EQ(mtlSend(m), 0);
  msgFree(m);
  ASSERT_EQ(gEvents.size(), 1u);
  std::copy(gEvents[0].first.begin(), gEvents[0].first.end(), id.bytes.begin());
  ASSERT_EQ(msgGetHandle(&c, id, sent), 0);
  EXPECT_TRUE(stored(c).empty());
  msgClose(c);
  envSetSettingNumber(43, 1);
}

}  // namespace

namespace {

// The store layer sends through the pipeline, as the running system has it.
StatusCode sendThroughPipeline(MsgHandle m) { return mtlSend(m); }
bool perMessage(StatusCode st) { return mtlIsMessageError(st); }

TEST_F(MtlSend, AKeyHeldInMemoryOnlyAndALostKeyIsRefused) {
  MsHooks hooks{};
  // With this hook a move to the Outbox runs the whole pipeline, which is how the test sends from
  // here on.
  hooks.send = sendThroughPipeline;
  hooks.isMessageError = perMessage;
  msSetHooks(&hooks);
  // Opens the stored message afresh from Drafts, so nothing set in memory on an earlier handle can
  // help it. Returns the status of the move, or 82 if the message cannot be opened.
  auto moveToOutbox = [&](MsgId id) {
    MsgHandle m = nullptr;
    EXPECT_EQ(msgGetHandle(&m, id, drafts), 0);
    MsgId out;
    return m ? msgMove(&out, outbox, m) : StatusCode(82);
  };
  // Looks in Drafts, so a true result also shows that the failed move left the message in its old
  // folder.
  auto stillWaiting = [&](MsgId id) {
    MsgHandle m = nullptr;
    EXPECT_EQ(msgGetHandle(&m, id, drafts), 0);
    bool waiting = m && msgGetBool(m, 25);
    msgClose(m);
    return waiting;
  };

  // Saved before sending: the message file has no key.
  MsgId id;
  ASSERT_EQ(msgRelease(compose(drafts, "s3cret"), &id), 0);
  EXPECT_EQ(filesHolding(root, "s3cret"), std::vector<std::string>{});
  // A failed send keeps it waiting, still without the key on disk.
  gScript.faults["send"] = kOwnFault;
  EXPECT_EQ(moveToOutbox(id), kOwnFault);
  EXPECT_EQ(gLastKey, "s3cret");
  EXPECT_TRUE(stillWaiting(id));
  EXPECT_EQ(filesHolding(root, "s3cret"), std::vector<std::string>{});
  // The next attempt enciphers with the key kept in memory.
  gScript = Script{};
  // Cleared so that the key seen after the next attempt must come from that attempt.
  gLastKey.clear();
  EXPECT_EQ(moveToOutbox(id), 0);
  EXPECT_EQ(gScript.sends, 1);
  EXPECT_EQ(gLastKey, "s3cret");
  EXPECT_EQ(gScript.flags[1], 1);
  // Once the message has gone, the key held for it is dropped.
  EXPECT_EQ(msKeyHeldCount(), 0u);

  // After a restart the key is gone: the message is refused, not sent in the clear.
  ASSERT_EQ(msgRelease(compose(drafts, "s3cret"), &id), 0);
  // Closing the layer forgets the keys held in memory, which stands for a restart; the message in
  // Drafts stays on disk without its key.
  ASSERT_EQ(msTerm(), 0);
  EXPECT_EQ(msKeyHeldCount(), 0u);
  ASSERT_EQ(msInit(0, 0), 0);
  gScript = Script{};
  gLastKey.clear();
  EXPECT_EQ(moveToOutbox(id), kMtlKeyLost);
  EXPECT_EQ(gScript.sends, 0);
  // The refusal comes before the first driver call, so there is no envelope to release and no
  // "end" either.
  EXPECT_EQ(gScript.calls, std::vector<std::string>{});
  EXPECT_EQ(gLastKey, "");
  EXPECT_TRUE(stillWaiting(id));
  MsgHandle m = nullptr;
  ASSERT_EQ(msgGetHandle(&m, id, drafts), 0);
  // Called directly this time, which shows that the pipeline itself refuses the message and not
  // only the move through the store layer.
  EXPECT_EQ(mtlSend(m), kMtlKeyLost);
  EXPECT_EQ(gScript.calls, std::vector<std::string>{});
  // A key given again is taken.
  AttrValue k = textValue("n3w");
  ASSERT_EQ(msgSetReplace(m, 32, &k), 0);
  EXPECT_EQ(mtlSend(m), 0);
  EXPECT_EQ(gLastKey, "n3w");
  msgFree(m);
  EXPECT_EQ(filesHolding(root, "s3cret"), std::vector<std::string>{});
}

}  // namespace
