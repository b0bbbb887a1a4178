// The engine on a file-store mailbox in a temporary drive, with the event
// manager and the rule database there too, folder names resolved through
// the store, a fake attribute manager declaring the attributes the message
// statements use, and a test client that makes the messages it hands back
// in built-in folder 4 and records each request.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "evt.h"
#include "ms.h"
#include "msf_test_util.h"
#include "rdb.h"
#include "rule_run_util.h"
#include "rulmsgint.h"
#include "stub.h"
#include "tdb.h"

namespace ruletest {

// Asks only for the handle: the null first argument leaves the identity out. The handle starts as
// null and the call's status is dropped, so a call that writes nothing gives null.
inline MsgHandle gCurrentHandle() {
  MsgHandle h = nullptr;
  rulGetCurrentMessage(nullptr, &h);
  return h;
}

// State is static because the services are plain static functions with no object to hold it. It
// therefore outlives a test, and install() has to reset it before the next one. A test sets the
// answers, runs a program, then reads what the requests recorded.
struct TestClient {
  static inline std::vector<std::string> requests;
  static inline StatusCode answer = 0;     // of the selection, reader and service requests
  static inline StatusCode sendAnswer = 0;
  static inline StatusCode readAnswer = 0;
  // With this set, a selection that fails still makes its message and fills in the request before
  // it returns the failing answer.
  static inline bool handBackOnFailure = false;
  // One word for each service call that carries a request. The texts below grow by two for each
  // request with word 2, so the texts of the n-th such request, counted from 0, are at 2n and 2n +
  // 1.
  static inline std::vector<uint16_t> serviceWords;
  static inline std::vector<std::string> serviceTexts;
  static inline int serviceCalls = 0;
  static inline int cancelAt = 0;  // the service call (from 1) that the user cancels

  // Creates the message in folder 4, sets attribute 25, and releases it so that it is stored. It
  // is then opened again by its stored id, because the request must carry an open handle together
  // with the identity under which the store knows the message. The reopened handle is left open
  // for the requester.
  static StatusCode makeMessage(StubMessageRequest* r) {
    FolderRef four;
    four.id = 4;
    MsgHandle m = nullptr;
    MsgId id;
    if (StatusCode st = msgCreate(four, &m, &id)) return st;
    AttrValue unsent;
    valSetBool(&unsent, true);
    msgSet(m, 25, &unsent);
    MsgId stored;
    if (StatusCode st = msgRelease(m, &stored)) return st;
    if (StatusCode st = msgGetHandle(&m, stored, four)) return st;
    // The identity is packed as two 32-bit folder numbers, 4 and 0, followed by the message id
    // from byte 8. MessageBox::openMessage reads the same layout.
    valPut32(r->identity, 4);
    valPut32(r->identity + 4, 0);
    std::memcpy(r->identity + 8, stored.bytes.data(), kMsgIdSize);
    r->handle = m;
    return 0;
  }
  static StatusCode select(StubMessageRequest* r, const char* what) {
    requests.push_back(std::string(what) + " mode " + std::to_string(r->mode) + " flag " + std::to_string(r->flag));
    // This test comes before the message is made, so an ordinary failure leaves folder 4 as it
    // was. The request is recorded either way.
    if (answer && !handBackOnFailure) return answer;
    if (StatusCode st = makeMessage(r)) return st;
    return answer;
  }
  static StatusCode selectMessage(StubMessageRequest* r) { return select(r, "select"); }
  static StatusCode selectMessage2(StubMessageRequest* r) { return select(r, "select2"); }
  static StatusCode readMessageFile(const char* path, StubMessageRequest* r) {
    requests.push_back(std::string("read ") + (path ? path : "") + " form " + (r->form ? S(r->form) : "?"));
    if (readAnswer) return readAnswer;
    return makeMessage(r);
  }
  static StatusCode service(StubMessageRequest* r) {
    ++serviceCalls;
    requests.push_back("service");
    // A call without a request still counts and is still recorded, but adds no word. Null texts
    // are kept as empty strings so that the pairs in serviceTexts stay aligned.
    if (r->request) {
      serviceWords.push_back(r->request->word);
      if (r->request->word == 2) {
        serviceTexts.push_back(r->request->text1 ? S(r->request->text1) : "");
        serviceTexts.push_back(r->request->text2 ? S(r->request->text2) : "");
      }
    }
    // Cancelling takes precedence over the general answer. With cancelAt 2, the first call returns
    // answer, the second 104 and the third answer again; 0 turns it off, since the count starts at
    // 1.
    if (cancelAt && serviceCalls == cancelAt) return 104;
    return answer;
  }
  static StatusCode send(StubMessageRequest* r) {
    requests.push_back("send kind " + std::to_string(r->kind));
    if (sendAnswer) return sendAnswer;
    // A successful send fills the caller's event: type 13, and the 26-byte identity of the current
    // message as its data. A failing answer has returned by now and leaves the event untouched.
    auto* e = static_cast<EventRecord*>(r->event);
    e->typeWord = 13;
    std::memcpy(e->data, r->current, 26);
    return 0;
  }
  static void install() {
    requests.clear();
    serviceWords.clear();
    serviceTexts.clear();
    answer = sendAnswer = readAnswer = 0;
    handBackOnFailure = false;
    serviceCalls = cancelAt = 0;
    StubClientServices s;
    s.selectMessage = selectMessage;
    s.selectMessage2 = selectMessage2;
    s.readMessageFile = readMessageFile;
    s.ruleClientService = service;
    s.sendMessage = send;
    stubSetClientServicesForTest(&s);
  }
};

// SetUp builds the layers from the bottom up: drive, store, engine, value seams, event manager,
// client, folders. TearDown takes them down in reverse. The static functions below are the value
// seams that turn folder names and packed references into store calls.
class MessageBox : public MsfDrive {
 protected:
  RuleValueStack stack_{};
  RuleStackSave saved_;
  int16_t file_ = -1;
  FolderRef inbox_, other_;

  // A failed lookup of any kind is reported as kStatusNotFound, and the id is written only on
  // success.
  static StatusCode folderByName(const uint8_t* name, uint32_t* id) {
    FolderRef ref;
    if (fdrFindByName(name, &ref)) return kStatusNotFound;
    *id = ref.id;
    return 0;
  }
  static StatusCode folderName(uint32_t id, uint8_t* name) {
    FolderRef ref;
    ref.id = id;
    return fdrGetNameById(ref, name) ? StatusCode(kValNotFound) : 0;
  }
  // The reference is two 32-bit numbers, the folder id at byte 0 and the second part at byte 4.
  // The result is stored even on failure, so the local handle starts as null to keep a stale
  // pointer from reaching the caller.
  static StatusCode openFolder(const uint8_t* ref8, void** out) {
    FolderRef ref;
    ref.id = valGet32(ref8);
    ref.second = valGet32(ref8 + 4);
    FolderHandle h = nullptr;
    StatusCode st = fdrGetHandle(ref, &h);
    *out = h;
    return st;
  }
  static StatusCode openMessage(const uint8_t* ref26, void** out) {
    FolderRef ref;
    ref.id = valGet32(ref26);
    ref.second = valGet32(ref26 + 4);
    MsgId id;
    std::memcpy(id.bytes.data(), ref26 + 8, kMsgIdSize);
    MsgHandle h = nullptr;
    StatusCode st = msgGetHandle(&h, id, ref);
    *out = h;
    return st;
  }

  void SetUp() override {
    MsfDrive::SetUp();
    ASSERT_EQ(msfRegisterStore(), 0);
    ASSERT_EQ(msInit(0, 0), 0);
    // The stack, the save record and the file number are members because the engine goes on using
    // them after SetUp returns; engineDown needs the same save record.
    engineUp(false, nullptr, &stack_, &saved_, &file_);
    ValSeams vs;
    vs.variable = [](NameId id, AttrValue* out) { return rulGetVariable(id, out); };
    vs.currentMessageAttr = [](NameId id, uint8_t flag, AttrValue* out) {
      return rulGetCurrentMessageAttr(id, flag, out);
    };
    vs.folderByName = folderByName;
    vs.folderName = folderName;
    vs.openFolder = openFolder;
    vs.openMessage = openMessage;
    valSetSeams(&vs);
    // Maps attribute numbers to value types for the fake attribute manager. Attribute 3 is the
    // text that message() writes as the subject, and 25 the flag it sets for unsent messages.
    // kValListBit marks a list of the type beside it.
    declared() = {{1, kValListBit | kValAddress}, {2, kValAddress},  {3, kValText},   {8, kValLongText},
                  {9, kValListBit | kValText},    {18, kValDateTime}, {20, kValBool},  {25, kValBool},
                  {29, kValLong},                 {35, kValBool},     {48, kValBool},  {65, kValDateTime},
                  {66, kValLong},                 {67, kValText},     {69, kValAddress}, {109, kValBool}};
    EvtSeams es;
    es.eventFilePath = [](bool copy, char* out, size_t size) {
      std::snprintf(out, size, "%s", copy ? "T:\\EVENTS.TMP" : "T:\\EVENTS.DAT");
    };
    es.showError = [](StatusCode) {};
    evtSetSeams(&es);
    ASSERT_EQ(evtInit(), 0);
    TestClient::install();
    rulint::setNoUserInterface(false);
    rulForgetTransportOptions();
    // The built-in folders 1 to 7 first, so that the user's folders come after them.
    for (const char* name : {"Inbox", "Outbox", "Archive", "Imported", "Drafts", "Sent", "Reminders"}) folder(name);
    // These follow the seven built-in folders. TestClient makes its messages in folder 4, the
    // fourth of those names, so neither the list nor its order can change freely.
    inbox_ = folder("Inbox Two");
    other_ = folder("Other");
  }
  // The client services go first. The event manager ends while its path seam is still set, and the
  // engine goes down before the message store it works on.
  void TearDown() override {
    stubSetClientServicesForTest(nullptr);
    evtTerm();
    evtSetSeams(nullptr);
    engineDown(&saved_);
    msTerm();
    MsfDrive::TearDown();
  }
  // The store layer keeps an open folder's counts as they were when it was
  // opened: dropping the kept handle makes the next opening read them anew.
  static void forgetFolder(FolderRef f) {
    FolderHandle h = nullptr;
    if (fdrGetHandle(f, &h) == 0) fdrReleaseHandle(h, 1);
  }
  FolderRef folder(const char* name) {
    FolderHandle h = nullptr;
    FolderRef ref;
    EXPECT_EQ(fdrCreate(PText(name).b, &h), 0);
    EXPECT_EQ(fdrGetId(h, &ref), 0);
    fdrReleaseHandle(h, 1);
    return ref;
  }
  // The id returned is the one msgRelease writes, which replaces the one from msgCreate. The
  // folder is forgotten afterwards so that the next opening counts the new message.
  MsgId message(FolderRef f, const char* subject, bool unsent = false) {
    MsgHandle m = nullptr;
    MsgId id;
    EXPECT_EQ(msgCreate(f, &m, &id), 0);
    AttrValue v = text(subject);
    EXPECT_EQ(msgSet(m, 3, &v), 0);
    if (unsent) {
      EXPECT_EQ(msgSetTrue(m, 25), 0);
    }
    EXPECT_EQ(msgRelease(m, &id), 0);
    forgetFolder(f);
    return id;
  }
  void makeCurrent(FolderRef f, MsgId id) {
    RuleMessageIdentity identity{f, id};
    ASSERT_EQ(rulOpenMessageRef(&identity), 0);
  }
  // An attribute of a message as text ("<empty>" when absent, "<error n>").
  std::string attrText(FolderRef f, MsgId id, uint16_t attr) {
    MsgHandle m = nullptr;
    if (StatusCode st = msgGetHandle(&m, id, f)) return "<error " + std::to_string(st) + ">";
    AttrValue v;
    StatusCode st = rulGetMessageAttr(m, attr, 0, &v);
    std::string s = st ? "<error " + std::to_string(st) + ">" : v.type == kValEmpty ? "<empty>" : shownText(v);
    valFree(&v);
    msgClose(m);
    return s;
  }
  // Gives an empty vector both for an empty folder and for one that cannot be opened, so a test
  // that expects no messages should know that the folder exists. The id list belongs to this
  // function, which disposes of it before releasing the folder.
  std::vector<MsgId> idsIn(FolderRef f) {
    std::vector<MsgId> out;
    FolderHandle h = nullptr;
    if (fdrGetHandle(f, &h)) return out;
    ListHandle ids = nullptr;
    if (fdrGetMessageIdList(h, &ids) == 0) {
      uint16_t n = 0;
      lstCount(ids, &n);
      for (uint16_t i = 0; i < n; ++i) {
        MsgId id;
        lstGet(ids, i, id.bytes.data());
        out.push_back(id);
      }
      memDisposeHandle(ids);
    }
    fdrRelease(h);
    return out;
  }
  // The pending events of a type, in table order.
  std::vector<EventRecord> events(uint16_t type) {
    std::vector<EventRecord> out;
    for (uint16_t i = 0; i < evtCount(); ++i) {
      EventRecord e;
      int16_t slot = 0;
      // Only the low byte is the type; the high byte is ignored. A type word of 0x010D gives 0x0D
      // and so matches type 13. Entries that cannot be read are skipped.
      if (evtEntryAt(i, &e, &slot) && (e.typeWord & 0xFF) == type) out.push_back(e);
    }
    return out;
  }
  // Folds three kinds of failure into one number: compiling, running, and a run that ends normally
  // with an error value. Zero means that none of them happened.
  StatusCode run(const std::string& source) {
    RunResult r;
    StatusCode compiled = 0;
    MemHandle program = compileToHandle(source, &compiled);
    // The offset keeps compile errors apart from run errors: compile status 5 is returned as
    // 90005, run status 5 as 5.
    if (compiled) return 90000 + compiled;
    runProgram(program, 0, &r);
    if (r.status) return r.status;
    return r.value.type == kRulErrorValue ? valGet16(r.value.payload.data()) : 0;
  }
  // A program's value (mode 4).
  std::string value(const std::string& source, StatusCode* status = nullptr) {
    RunResult r;
    runText(source, &r);
    // The run's status is reported only through this pointer; the returned string shows just the
    // value, or the code of an error value.
    if (status) *status = r.status;
    if (r.value.type == kRulErrorValue) return "<error " + std::to_string(valGet16(r.value.payload.data())) + ">";
    return r.value.type == kValEmpty ? "<empty>" : shownText(r.value);
  }
};

// The same with the rule database (private and public files) in the drive.
class RulesBox : public MessageBox {
 protected:
  // Both rule files are created, closed and opened again before the defaults are added, so the
  // tests work on a database read back from its files. tdbTerm comes first so that the table layer
  // starts afresh for this drive.
  void SetUp() override {
    MessageBox::SetUp();
    RdbSeams s;
    s.privatePath = [](char* out, size_t size) { std::snprintf(out, size, "T:\\RULES.DB"); };
    s.publicSetPath = [](char* out, size_t size) { std::snprintf(out, size, "T:\\PUBLIC.R??"); };
    rdbSetSeams(&s);
    tdbTerm();
    ASSERT_EQ(tdbInit(), 0);
    ASSERT_EQ(rdbCreate(), 0);
    ASSERT_EQ(rdbCreatePublic(), 0);
    ASSERT_EQ(rdbClose(), 0);
    ASSERT_EQ(rdbOpen(), 0);
    ASSERT_EQ(rdbCreateDefaults(true), 0);
  }
  // The database is closed while the table layer and the drive under it are still there.
  void TearDown() override {
    rdbClose();
    rdbSetSeams(nullptr);
    tdbTerm();
    MessageBox::TearDown();
  }
  // The rules of the standard set.
  std::vector<uint32_t> standardRules() {
    std::vector<uint32_t> out;
    RuleIndexEntry set;
    uint8_t name[256] = {};
    intlGetIndString(name, 2568, 1);
    if (rdbFindSet(name, &set)) return out;
    uint16_t n = 0;
    rdbCountEntries(set.tableId, &n);
    for (uint16_t i = 0; i < n; ++i) {
      RuleIndexEntry e;
      if (rdbGetRuleEntryAt(set.tableId, i, &e) == 0) out.push_back(e.tableId);
    }
    return out;
  }
};

}  // namespace ruletest
