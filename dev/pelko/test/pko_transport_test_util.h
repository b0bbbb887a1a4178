// The transport driver's tests: the adapter logged in over the stand-in,
// a file-store mailbox on drive T as the laptop's local store, the address
// books of the directory services, DEROZ on the store layer's messages and
// the adapter installed as DEROZ's driver. Users change by logging the
// adapter in again as another user of the same network.
#pragma once

#include <cstring>
#include <set>

#include "attr.h"
#include "deroz.h"
#include "dir.h"
#include "ms.h"
#include "msf.h"
#include "mtlpack.h"
#include "nmt.h"
#include "pms_test_util.h"
#include "procvars.h"
#include "tdb.h"
#include "val.h"

namespace pelkotest {

// Every attribute id is accepted, so these pack rules never leave an attribute out of a message.
inline bool transportPackAll(AttrId) { return true; }
// The type comes from the attribute's registered kAttrPropType property. The output is written
// even when the lookup fails, so a caller must check the status before using the type.
inline StatusCode transportDefinedType(AttrId id, AttrType* type) {
  uint16_t t = 0;
  StatusCode st = attrGetProperty(id, kAttrPropType, &t);
  *type = AttrType(t);
  return st;
}
inline const MtlAttrOps kTransportPackRules = {transportPackAll, transportDefinedType, nullptr};
// The path arrives with its length in the first byte: 3, 'T', ':', '\' becomes the string "T:\".
// The copy supplies the ending NUL that mtlNormalizePath needs, since a counted string need not
// have one.
inline StatusCode transportNormalizePath(const uint8_t* path, uint8_t* out) {
  const std::string text(reinterpret_cast<const char*>(path + 1), path[0]);
  mtlNormalizePath(text.c_str(), out);
  return 0;
}

// The naming-service answers the address library gives the directory:
// a name is checked by its network form, and the books hold no mapping.
inline StatusCode transportCheckName(const PStrByte* address) {
  // Any nonzero answer from pnamValidate becomes kPkoInvalidName. The length it reports is not
  // used.
  const std::string n(reinterpret_cast<const char*>(address + 1), address[0]);
  int16_t length = 0;
  return pnamValidate(n.c_str(), 1, &length) == 0 ? 0 : kPkoInvalidName;
}
// The length byte is cleared before the failure is returned, so the output reads as an empty name
// and not as whatever the buffer held.
inline StatusCode transportLookupName(const PStrByte*, PStrByte* address) {
  address[0] = 0;
  return kPkoNotFound;
}
inline StatusCode transportStubZero(const PStrByte*, DirectoryEntry*) { return 0; }
// The lambda runs once at initialization, which lets the members be set by name while the table
// itself stays const. SetUp hands out its address, so it has to live for the whole program.
inline const DirNameServices kTransportNames = [] {
  DirNameServices d;
  d.addrCheckName = transportCheckName;
  d.addrLookupName = transportLookupName;
  d.addrStubZero = transportStubZero;
  d.pnamFixName = pnamFixName;
  return d;
}();

class Transport : public Folders {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs, so the teardown has to cope
  // with a partly built setup.
  void SetUp() override {
    Folders::SetUp();
    // The directories come first because the settings and the mailbox created below refer to them.
    for (const char* d : {"SHARED", "WORK", "MAIL"}) std::filesystem::create_directories(drive_ + "/" + d);
    ASSERT_EQ(envSetDirKind(kDirShared, "T:\\SHARED", nullptr), 0);
    ASSERT_EQ(envSetDirKind(kDirWork, "T:\\WORK", nullptr), 0);
    // Ends tdb before starting it, so tdbInit begins from a terminated state whatever the base
    // fixture did.
    tdbTerm();
    ASSERT_EQ(tdbInit(), 0);
    ASSERT_EQ(lstInit(), 0);
    ASSERT_EQ(valInit(), 0);
    ASSERT_EQ(nmtInit(1), 0);
    ASSERT_EQ(attrInit(0), 0);
    pmsBodyResetForTest();
    pkoxmitResetForTest();
    pkorecvResetForTest();
    pkorecvSetInboxCountForTest(nullptr);
    mtlUseStoreMessages();
    mtlSetAttrDefOps(&kRegistryAttrDefs);
    mtlSetAttrOps(&kTransportPackRules);
    procSetMailboxDir("T:\\MAIL\\");
    ASSERT_EQ(msfCreateMailbox(1), 0);
    ASSERT_EQ(msfRegisterStore(), 0);
    pelkoInstall();
    // Starts from the hooks in force after pelkoInstall and changes two members, so the others
    // stay as installed. Moving this above the install would lose that base, and msInit must come
    // after it to run with the final hooks.
    MsHooks hooks = *msHooks();
    hooks.normalizePath = transportNormalizePath;
    hooks.isMessageError = pkoIsMessageError;
    msSetHooks(&hooks);
    ASSERT_EQ(msInit(0, 0), 0);
    // compose and inboxIds reach the folders through these two references. The asserts make sure
    // the new folders carry the fixed Inbox and Outbox ids.
    inbox_ = makeFolder("Inbox");
    ASSERT_EQ(inbox_.id, kFolderInbox);
    outbox_ = makeFolder("Outbox");
    ASSERT_EQ(outbox_.id, kFolderOutbox);
    dirSetNameServices(&kTransportNames);
    dirSetBookOptions(kDirBookPrivate | kDirBookPublic, 0);
    ASSERT_EQ(dirCreate(1, kDirDefaultBookSize), 0);
    ASSERT_EQ(dirCreate(2, kDirDefaultBookSize), 0);
    ASSERT_EQ(dirInit(), 0);
  }
  void TearDown() override {
    dirTerm();
    dirTerm();
    dirSetNameServices(nullptr);
    msTerm();
    msfTerm();
    // The null arguments from here on take the test's hooks, drivers and rule tables out again, so
    // the next test does not inherit them.
    msSetHooks(nullptr);
    mtlSetDriver(nullptr);
    mtlSetSendDriver(nullptr);
    mtlSetAttrDefOps(nullptr);
    mtlSetAttrOps(nullptr);
    mtlSetMsgAccess(nullptr);
    mtlScanFree();
    pkorecvSetInboxCountForTest(nullptr);
    pkorecvResetForTest();
    pkoxmitResetForTest();
    // Settings outlive a single test unless they are put back, so the three numbers are returned
    // to null or 0 here.
    envSetSettingText(10, nullptr);
    envSetSettingNumber(9, 0);
    envSetSettingNumber(44, 0);
    attrTerm();
    nmtTerm();
    tdbTerm();
    // Cleared before the base teardown, so that calls made from there on do not run into a fault
    // the test left behind.
    pko::adminClearFaults();
    pmsBodyResetForTest();
    Folders::TearDown();
  }

  // The log of the test's drive.
  std::string driveLog() {
    // Without the flush, lines still buffered would be missing from the file read below.
    logFlush();
    return hostBytes(drive_ + "/OMAIL.LOG");
  }
  // Only the folder's id reference is returned and the handle is released here. EXPECT is used
  // because ASSERT cannot appear in a function that returns a value.
  FolderRef makeFolder(const char* name) {
    FolderHandle f = nullptr;
    auto p = pstr(name);
    EXPECT_EQ(fdrCreate(p.data(), &f), 0);
    FolderRef r;
    fdrGetId(f, &r);
    fdrRelease(f);
    return r;
  }

  // The adapter logged in as another user of the network (mail revision as given).
  void becomeUser(const char* name, const char* shortName, int revision) {
    // The old login ends before the network's user changes. The name cache and the adapter's state
    // are dropped before the new login, so nothing kept for the previous user answers for the new
    // one. A failed ASSERT leaves only this helper, not the calling test.
    pkoMtaTerm();
    ASSERT_EQ(pko::adminSetConfig("mail-revision", std::to_string(revision)), pko::kOk);
    ASSERT_EQ(pko::adminLogin(name), pko::kOk);
    pnamCacheTerm();
    pelkoint::resetForTest();
    pkoxmitResetForTest();
    ASSERT_EQ(logIn(shortName), 0);
  }

  static AttrValue text(const std::string& s, AttrType type = kValText) {
    AttrValue v;
    auto p = pstr(s);
    valSetText(&v, p.data(), type);
    return v;
  }
  static AttrValue list(const std::vector<std::string>& items, AttrType type = kValAddress) {
    AttrValue v;
    EXPECT_EQ(pmsenv::makeAddressList(items, type, &v), 0);
    return v;
  }
  static std::vector<std::string> items(const AttrValue& v) {
    std::vector<std::string> out;
    // A value without the list bit gives a vector of one, so tests can compare single values and
    // lists in the same way.
    if ((v.type & kValListBit) == 0) {
      out.push_back(pelkotest::text(v.payload.data()));
      return out;
    }
    std::vector<AttrValue> e;
    pmsenv::listElements(v, e);
    for (auto& x : e) out.push_back(pelkotest::text(x.payload.data()));
    return out;
  }
  static std::string bytesOf(const AttrValue& v) {
    const uint16_t t = v.type & kValTypeBits;
    // Single text values are returned without their length byte. Lists, even lists of addresses,
    // fall through to the raw value bytes.
    if ((v.type & kValListBit) == 0 && (t == kValText || t == kValText2 || t == kValAddress))
      return pelkotest::text(v.payload.data());
    std::vector<uint8_t> b = valBytesOf(v);
    return std::string(b.begin(), b.end());
  }

  // A text as lines: line ends as LF, no line end at the end.
  static std::string lines(std::string s) {
    // For example "a\r\n\r\nb\r\n" becomes "a\n\nb": blank lines inside the text stay, and those
    // at the end go.
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Hands out the string behind ctx from the front and erases what was given. Five bytes read
  // through a buffer of two give counts of 2, 2, 1 and then 0, which marks the end.
  static StatusCode produce(uintptr_t ctx, uint8_t* buffer, uint16_t size, uint16_t* count) {
    auto* src = reinterpret_cast<std::string*>(ctx);
    *count = uint16_t(std::min<size_t>(size, src->size()));
    std::memcpy(buffer, src->data(), *count);
    src->erase(0, *count);
    return 0;
  }
  // Takes all the bytes offered on each call and appends them, so the pieces join up in the order
  // they arrive.
  static StatusCode consume(uintptr_t ctx, const uint8_t* bytes, uint16_t count, uint16_t* taken) {
    reinterpret_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(bytes), count);
    *taken = count;
    return 0;
  }
  void storeAttachment(MsgHandle m, const std::string& name, std::string data) {
    AttachmentInfo record;
    // data is passed by value because produce empties it. The context points at this local copy,
    // so it is valid only until msgWriteAttachment returns.
    record.context = reinterpret_cast<uintptr_t>(&data);
    // A fixed time, 46 years of 365 days (1,450,656,000 seconds) after kTm1980, keeps runs
    // repeatable.
    record.dateTime = kTm1980 + 46u * 365u * 86400u;
    auto p = pstr(name);
    ASSERT_EQ(msgWriteAttachment(m, p.data(), produce, &record), 0);
  }
  std::string attachmentData(MsgHandle m, const std::string& name) {
    std::string out;
    AttachmentInfo record;
    auto p = pstr(name);
    EXPECT_EQ(msgReadAttachment(m, p.data(), consume, reinterpret_cast<uintptr_t>(&out), &record), 0) << name;
    return out;
  }

  // A message waiting in the Outbox.
  MsgHandle compose(const std::vector<std::string>& to, const std::string& subject, const std::string& body,
                    const std::vector<std::pair<std::string, std::string>>& attachments = {}) {
    MsgHandle m = nullptr;
    MsgId id;
    EXPECT_EQ(msgCreate(outbox_, &m, &id), 0);
    // With no recipients, attribute 1 stays unset instead of holding an empty list.
    if (!to.empty()) {
      AttrValue v = list(to);
      EXPECT_EQ(msgSetReplace(m, 1, &v), 0);
    }
    AttrValue s = text(subject);
    EXPECT_EQ(msgSetReplace(m, 3, &s), 0);
    AttrValue t;
    EXPECT_EQ(valSetLongText(&t, body.data(), body.size()), 0);
    // The body is set as long text first and then converted, because attribute 8 is stored as
    // multi-text.
    EXPECT_EQ(valCoerce(valMask({kValMultiText}), &t), 0);
    EXPECT_EQ(msgSetReplace(m, 8, &t), 0);
    std::vector<std::string> names;
    for (auto& [name, data] : attachments) {
      // Each attachment's data is written to the message before attribute 9 lists the names.
      storeAttachment(m, name, data);
      names.push_back(name);
    }
    if (!names.empty()) {
      AttrValue n = list(names, kValText2);
      EXPECT_EQ(msgSetReplace(m, 9, &n), 0);
    }
    // Set last, once the content is complete. The message handle goes back to the caller still
    // open.
    EXPECT_EQ(msgSetReplaceTrue(m, 25), 0);
    return m;
  }

  // The network's view of a user's folder: (id, kind, class) of each message.
  std::vector<pko::MsgListEntry> netList(const char* user, const char* folder = "General") {
    uint16_t revision = 0, session = 0;
    std::vector<pko::MsgListEntry> out;
    // Opens a session of its own through the library, apart from the adapter's. A failed start
    // gives an empty list, so an empty answer alone does not prove the folder is empty.
    if (pko::PkoStartMailSession(user, user, revision, session) != pko::kOk) return out;
    uint16_t count = 0, more = 0;
    // One request for up to 500 entries; the more flag is not followed.
    pko::PkoListMailMsgs(session, user, folder, out, 0, 500, count, more, 0);
    pko::PkoEndMailSession(session);
    return out;
  }
  size_t inboxCount() { return inboxIds().size(); }
  std::vector<MsgId> inboxIds() {
    FolderHandle f = nullptr;
    std::vector<MsgId> out;
    // A folder that cannot be opened also gives an empty result, which inboxCount reports as 0.
    if (fdrGetHandle(inbox_, &f) != 0) return out;
    ListHandle ids = nullptr;
    if (fdrGetMessageIdList(f, &ids) == 0) {
      uint16_t n = 0;
      lstCount(ids, &n);
      for (uint16_t i = 0; i < n; ++i) {
        MsgId id;
        lstGet(ids, i, id.bytes.data());
        out.push_back(id);
      }
      memDisposeHandle(ids);
    }
    fdrRelease(f);
    return out;
  }
  // Every new message DEROZ's poll hands over (up to `maximum`).
  StatusCode poll(int16_t maximum, size_t* received) {
    // The list may stay null when nothing arrives, and the count is then 0. Only the number is
    // kept; the list is disposed here. Pass null for received when just the status matters.
    ListHandle l = nullptr;
    StatusCode st = mtlPollReceive(&l, maximum);
    uint16_t n = 0;
    if (l) {
      lstCount(l, &n);
      memDisposeHandle(l);
    }
    if (received) *received = n;
    return st;
  }

  // Filled by SetUp, and needed by compose and inboxIds.
  FolderRef inbox_, outbox_;
};

}  // namespace pelkotest
