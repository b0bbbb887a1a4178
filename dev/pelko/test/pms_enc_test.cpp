// Network-store message encryption through the store's table and the store
// layer: round trips with up to eight attachments, what the stand-in holds
// while a message is enciphered (read back by an independent decoder), a
// wrong key, and failures at every copy and store leaving the message as it
// was, with nothing left in the temporary directory.
#include <cstdio>
#include <cstring>
#include <set>

#include "attr.h"
#include "cip.h"
#include "deroz.h"
#include "dir.h"
#include "env.h"
#include "ms.h"
#include "mtlpack.h"
#include "nmt.h"
#include "pms_msg_util.h"
#include "tdb.h"
#include "val.h"

using namespace pelkotest;

namespace {

// Enciphers and deciphers stored messages and checks the results in the open block, in a copy
// reopened from the store and, once, in the service's own file read by a separate decoder. A
// helper builds a message with a known subject, text, note, secret and attachments; enciphering
// moves the sensitive attributes into the part ENCRYPT.OVN and replaces the text, and deciphering
// brings them back. Fault tests repeat one operation with the failure one step later each time
// until it succeeds. Faults outlast the call they are set for, so they are switched off before
// results are checked.
std::string bytesOf(size_t n, int seed) {
  std::string s(n, '\0');
  // The seed shifts the pattern, so attachments differ: seed 1 starts 13, 20, 27 and seed 2 starts
  // 26, 33, 40.
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + size_t(seed) * 13) & 0xFF);
  return s;
}
std::string unhex(const std::string& h) {
  std::string out;
  // Takes two digits at a time, so "4142" gives "AB"; a single digit left at the end is dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Case does not count in a key: ArgumentsAndStates deciphers with this one in capitals. One letter
// less is a wrong key.
constexpr const char kKey[] = "Open Sesame";
constexpr const char kSubject[] = "Quarterly figures";
constexpr const char kText[] = "The figures are attached.\r\n";
// Packed but not sensitive, so it must stay out of the bundle; kSecret is sensitive and must go
// into it.
constexpr const char kNote[] = "a packed note";
constexpr const char kSecret[] = "the combination of the safe";
// Exactly 25 bytes with the closing 0x1A, the length that the comparisons of enciphered parts use.
constexpr const char kCipherMark[] = "ENCRYPTED: 0001H, 0001H.\x1a";

// Sets up the network store with its directories, attributes and address books on top of the
// Folders fixture. Blocks made by `block` are kept in messages_, so those a test leaves open, also
// after a failed assertion, are released in TearDown.
class NetCrypt : public Folders {
 protected:
  void SetUp() override {
    Folders::SetUp();
    for (const char* d : {"SHARED", "WORK", "TMP"}) std::filesystem::create_directories(drive_ + "/" + d);
    ASSERT_EQ(envSetDirKind(kDirShared, "T:\\SHARED", nullptr), 0);
    ASSERT_EQ(envSetDirKind(kDirWork, "T:\\WORK", nullptr), 0);
    ASSERT_EQ(envSetTempDir("T:\\TMP"), 0);
    tdbTerm();
    ASSERT_EQ(tdbInit(), 0);
    ASSERT_EQ(lstInit(), 0);
    ASSERT_EQ(valInit(), 0);
    ASSERT_EQ(nmtInit(1), 0);
    ASSERT_EQ(attrInit(0), 0);
    ASSERT_EQ(msgTableCreate(), 0);
    // The body and attachment state and the fault counters outlive a test, so they are cleared
    // here and again in TearDown.
    pmsBodyResetForTest();
    pmsAttachResetForTest();
    pmsEncSetFaultsForTest(0, 0);
    mtlUseStoreMessages();
    mtlSetAttrDefOps(&kRegistryAttrDefs);
    mtlSetAttrOps(&pmse2e::kPackRules);
    fstrSetBodyPartOps(pmsBodyPartOps());
    pkoState().extended = true;
    ASSERT_EQ(openDb(), 0);
    ops_ = pelkoint::networkStoreOps();
    ASSERT_NO_FATAL_FAILURE(dispatchToNetworkStore(ops_));
    dirSetBookOptions(kDirBookPrivate | kDirBookPublic, 0);
    ASSERT_EQ(dirCreate(1, kDirDefaultBookSize), 0);
    ASSERT_EQ(dirCreate(2, kDirDefaultBookSize), 0);
    folder_ = FolderRef{1, kPmsStoreKind};
    note_ = defineAttr("NetNote", kValLongText, false);
    secret_ = defineAttr("NetSecret", kValLongText, true);
  }
  void TearDown() override {
    if (HasFailure() && std::getenv("PMS_SHOW_LOG")) {
      logFlush();
      std::cerr << hostBytes(drive_ + "/OMAIL.LOG");
    }
    // The loop works on a copy of each handle; `release` sets the entry in the vector to null but
    // does not erase it, so the iteration stays valid.
    for (MsgHandle m : messages_) release(m);
    pmsEncSetFaultsForTest(0, 0);
    dirTerm();
    dirTerm();
    stopStoreMessages();
    tdbTerm();
    pko::adminClearFaults();
    pmsBodyResetForTest();
    pmsAttachResetForTest();
    Folders::TearDown();
  }
  void release(MsgHandle& m) {
    if (!m) return;
    // With the new and changed bits off, the block goes away without its unsaved changes, so a
    // later reopen sees only what was stored before.
    m->flags &= uint8_t(~(kMsgNew | kMsgChanged));
    msgReleaseEx(m, kMsgReleaseFree, nullptr);
    // The vector still holds a copy of the caller's handle; setting it to null keeps TearDown from
    // freeing the block twice.
    for (MsgHandle& x : messages_)
      if (x == m) x = nullptr;
    m = nullptr;
  }
  static uint16_t defineAttr(const std::string& name, uint16_t type, bool secret) {
    auto p = pstr(name);
    NameId id = 0;
    EXPECT_EQ(nmtLookup(p.data(), kNmtAttrName, 0, 1, &id), 0);
    AttrDef def;
    def.id = id;
    def.valueType = type;
    def.flags[2] = 1;  // packed
    // The setting that separates the two attributes of this suite: a sensitive one is moved into
    // the enciphered bundle.
    def.flags[5] = secret ? 1 : 0;
    EXPECT_EQ(attrAddDefinition(p.data(), &def, 0), 0);
    return id;
  }
  void revision(uint16_t r) {
    ASSERT_EQ(pko::adminSetConfig("mail-revision", std::to_string(r)), pko::kOk);
    // The revision is handed over when a mail session starts, so the running one would not notice
    // the change.
    newSession();
  }
  MsgHandle block(const MsgId& id, uint8_t flags) {
    MsgHandle m = nullptr;
    EXPECT_EQ(msgNewBlock(folder_, &m, id), 0);
    m->flags = flags;
    EXPECT_EQ(ops_->InitMessage(m), 0);
    messages_.push_back(m);
    return m;
  }
  // A fresh block for the same id takes its contents from the store, so checks on it do not see
  // what an earlier block held in memory.
  MsgHandle reopened(const MsgId& id) {
    MsgHandle m = block(id, kMsgHeaderUnread);
    EXPECT_EQ(ops_->ReadMessage(m), 0);
    return m;
  }
  void set(MsgHandle m, uint16_t attr, AttrValue v) { ASSERT_EQ(msgSetReplace(m, attr, &v), 0); }
  static const MsgAttrEntry* entry(MsgHandle m, uint16_t attr) {
    // An entry whose value is empty counts as absent, since a removed attribute may keep its place
    // in the list.
    for (const MsgAttrEntry& e : m->attrs)
      if (e.attr == attr && (e.value.type & kValTypeBits) != kValEmpty) return &e;
    return nullptr;
  }
  static std::string textOf(MsgHandle m, uint16_t attr) {
    const MsgAttrEntry* e = entry(m, attr);
    return e ? pmsenv::textOf(e->value) : std::string("<absent>");
  }
  static bool boolOf(MsgHandle m, uint16_t attr) {
    const MsgAttrEntry* e = entry(m, attr);
    // An absent attribute and a false one look the same here; for attribute 35 both mean "not
    // enciphered".
    return e && (e->value.type & kValTypeBits) == kValBool && pmsBoolOf(e->value);
  }
  static int32_t longOf(MsgHandle m, uint16_t attr) {
    const MsgAttrEntry* e = entry(m, attr);
    return e ? valLongOf(e->value) : -1;
  }
  std::vector<std::string> names9(MsgHandle m) {
    std::vector<std::string> out;
    const MsgAttrEntry* e = entry(m, 9);
    if (!e) return out;
    std::vector<AttrValue> el;
    EXPECT_EQ(pmsenv::listElements(e->value, el), 0);
    for (auto& x : el) out.push_back(pmsenv::textOf(x));
    return out;
  }
  std::vector<std::string> partNames(MsgHandle m) {
    std::vector<std::string> out;
    EXPECT_EQ(pmsAttachListLoad(m), 0);
    for (const PmsPartInfo& p : pmsMsgData(m)->attach->list) out.push_back(p.name);
    return out;
  }
  std::string partBytes(MsgHandle m, const std::string& name) {
    std::string path;
    if (pmsAttachToTempFile(m, name.c_str(), &path) != 0) return "<none>";
    std::string bytes = hostBytes(hostOf(path));
    // The copy is deleted at once, or the later checks for an empty temporary directory would find
    // it.
    std::filesystem::remove(hostOf(path));
    return bytes;
  }
  std::string hostOf(const std::string& dosPath) const {
    // Drops the three characters of "T:\" and turns the backslashes round: "T:\TMP\A.TMP" becomes
    // "TMP/A.TMP" below drive_.
    std::string rest = dosPath.substr(3);
    for (char& c : rest)
      if (c == '\\') c = '/';
    return drive_ + "/" + rest;
  }
  std::vector<std::string> tempFiles() const {
    std::vector<std::string> out;
    // The address book's work file is the directory services', not ours.
    for (auto& e : std::filesystem::directory_iterator(drive_ + "/TMP"))
      if (e.path().filename() != "ADDRTEMP.TDB") out.push_back(e.path().filename().string());
    return out;
  }
  // A stored message with a subject, a text, a packed note and `count`
  // attachments ATT1.BIN .. of distinct bytes.
  MsgHandle stored(size_t count) {
    MsgId id;
    EXPECT_EQ(ops_->NewMessageId(folder_, &id, 0), 0);
    MsgHandle m = block(id, kMsgNew | kMsgChanged);
    set(m, 3, textValue(kSubject));
    set(m, 8, longText(kText));
    set(m, note_, longText(kNote));
    set(m, secret_, longText(kSecret));
    EXPECT_EQ(ops_->WriteMessage(m), 0);
    for (size_t i = 1; i <= count; ++i) {
      const std::string name = "ATT" + std::to_string(i) + ".BIN";
      hostFile(name, attachment(i));
      EXPECT_EQ(ops_->AddAttachment(m, ("T:\\" + name).c_str(), 3, pstr(name).data()), 0);
    }
    EXPECT_EQ(ops_->WriteMessage(m), 0);
    return m;
  }
  // Sizes differ as well as contents: 1800 bytes for the first, 3300 for the second, 12300 for the
  // eighth.
  static std::string attachment(size_t i) { return bytesOf(300 + i * 1500, int(i)); }
  void hostFile(const std::string& name, const std::string& bytes) const { putHostBytes(drive_ + "/" + name, bytes); }
  StatusCode encrypt(MsgHandle m, const char* key = kKey) {
    // Keys go in as a length byte followed by the characters; `k` owns that buffer and must live
    // until the call returns.
    auto k = pstr(key);
    return ops_->EncryptMessage(m, 1, reinterpret_cast<const char*>(k.data()), 0, 0);
  }
  StatusCode decrypt(MsgHandle m, const char* key = kKey) {
    auto k = pstr(key);
    return ops_->DecryptMessage(m, reinterpret_cast<const char*>(k.data()), 0, 0);
  }
  std::string messageFile(const MsgId& id) {
    for (auto& e : std::filesystem::recursive_directory_iterator(root_ + "/mail"))
      if (e.path().filename() == pmsMsgIdText(id)) return e.path().string();
    return std::string();
  }
  // What the stand-in holds of a plain message: its parts, compared with
  // what was put in.
  void expectPlain(MsgHandle m, size_t count) {
    for (size_t i = 1; i <= count; ++i) {
      const std::string name = "ATT" + std::to_string(i) + ".BIN";
      EXPECT_EQ(partBytes(m, name), attachment(i)) << name;
    }
    // The bundle belongs to the enciphered state only; once the message is plain again it must be
    // gone.
    for (const std::string& n : partNames(m)) EXPECT_FALSE(pelkoint::equalNoCase(n, "ENCRYPT.OVN"));
  }
  // The message `id` reopened is plain: its subject, `attr`'s text, its
  // text part and `count` parts as they were.
  void expectLeftPlain(const MsgId& id, uint16_t attr, const char* text, const std::string& textPart, size_t count) {
    // A block in memory can look right while the store holds something half done, so the check
    // goes through a reopened copy.
    MsgHandle back = reopened(id);
    EXPECT_FALSE(boolOf(back, 35));
    EXPECT_EQ(textOf(back, 3), kSubject);
    EXPECT_EQ(textOf(back, attr), text);
    EXPECT_EQ(partBytes(back, ""), textPart);
    expectPlain(back, count);
    release(back);
  }

  const StoreOps* ops_ = nullptr;
  FolderRef folder_{};
  uint16_t note_ = 0, secret_ = 0;
  std::vector<MsgHandle> messages_;
};

TEST_F(NetCrypt, RoundTripsWithUpToEightAttachments) {
  PStrByte neutral[256] = {};
  intlGetIndString(neutral, 923, 18);
  // An empty neutral text would let the later comparison of the text part pass without proving
  // anything.
  ASSERT_GT(neutral[0], 0);
  for (size_t count = 0; count <= 8; ++count) {
    SCOPED_TRACE(count);
    MsgHandle m = stored(count);
    const MsgId id = m->id;
    ASSERT_EQ(encrypt(m), 0);
    EXPECT_TRUE(boolOf(m, 35));
    EXPECT_EQ(longOf(m, 34), 1);
    EXPECT_EQ(entry(m, 3), nullptr);
    EXPECT_EQ(entry(m, 8), nullptr);
    EXPECT_EQ(entry(m, secret_), nullptr);
    EXPECT_EQ(textOf(m, note_), kNote);
    // Enciphering has already stored the message, so nothing may be left marked for writing.
    EXPECT_EQ(m->flags & (kMsgChanged | kMsgNew), 0);
    EXPECT_TRUE(tempFiles().empty());
    release(m);
    // As the next reader finds it.
    MsgHandle e = reopened(id);
    EXPECT_TRUE(boolOf(e, 35));
    EXPECT_EQ(longOf(e, 34), 1);
    EXPECT_EQ(entry(e, 3), nullptr);
    EXPECT_EQ(entry(e, secret_), nullptr);
    EXPECT_EQ(textOf(e, note_), "<absent>");  // the pack is enciphered too
    // Whoever opens the message without the key finds this standard text in place of the real one.
    EXPECT_EQ(partBytes(e, ""), text(neutral));
    std::vector<std::string> expected;
    for (size_t i = 1; i <= count; ++i) {
      const std::string name = "ATT" + std::to_string(i) + ".BIN";
      const std::string bytes = partBytes(e, name);
      EXPECT_EQ(bytes.compare(0, 25, kCipherMark), 0) << name;
      // The header alone would not prove that the body was changed, so the first 64 plain bytes
      // are looked for as well.
      EXPECT_EQ(bytes.find(attachment(i).substr(0, 64)), std::string::npos);
      expected.push_back(name);
    }
    ASSERT_EQ(decrypt(e), 0);
    EXPECT_FALSE(boolOf(e, 35));
    EXPECT_EQ(entry(e, 34), nullptr);
    EXPECT_EQ(textOf(e, 3), kSubject);
    // The sentence is 25 characters long; the line end that follows it is not compared.
    EXPECT_EQ(textOf(e, 8).substr(0, 25), std::string(kText).substr(0, 25));
    EXPECT_EQ(textOf(e, note_), kNote);
    EXPECT_EQ(textOf(e, secret_), kSecret);
    EXPECT_EQ(names9(e), expected);
    if (count == 0) {
      EXPECT_EQ(entry(e, 9), nullptr);
      EXPECT_EQ(entry(e, 24), nullptr);
    } else {
      EXPECT_EQ(longOf(e, 24), int32_t(count));
    }
    expectPlain(e, count);
    EXPECT_TRUE(tempFiles().empty());
    // Puts the deciphered block in the store, for the reopen that follows to read.
    ASSERT_EQ(ops_->WriteMessage(e), 0);
    release(e);
    MsgHandle back = reopened(id);
    EXPECT_FALSE(boolOf(back, 35));
    EXPECT_EQ(textOf(back, 3), kSubject);
    EXPECT_EQ(textOf(back, note_), kNote);
    EXPECT_EQ(textOf(back, secret_), kSecret);
    expectPlain(back, count);
    release(back);
  }
}

TEST_F(NetCrypt, NineAttachmentsAreRefusedAndTheMessageIsLeftAlone) {
  MsgHandle m = stored(9);
  const MsgId id = m->id;
  const std::vector<std::string> names = names9(m);
  // Eight is the limit. The refusal must leave no trace, which the checks on the block, the
  // temporary directory and the reopened message establish.
  EXPECT_EQ(encrypt(m), kPmsTooManyParts);
  EXPECT_FALSE(boolOf(m, 35));
  EXPECT_EQ(textOf(m, 3), kSubject);
  EXPECT_EQ(names9(m), names);
  EXPECT_TRUE(tempFiles().empty());
  release(m);
  MsgHandle back = reopened(id);
  EXPECT_EQ(textOf(back, 3), kSubject);
  expectPlain(back, 9);
}

TEST_F(NetCrypt, ArgumentsAndStates) {
  MsgHandle m = stored(1);
  auto k = pstr(kKey);
  const char* key = reinterpret_cast<const char*>(k.data());
  auto empty = pstr("");
  struct Case {
    const char* what;
    StatusCode expected;
    StatusCode got;
  };
  // Elements of a braced list are evaluated from left to right, so the calls run in table order
  // and each meets the state left by those above: deciphering a plain message gives 149, the first
  // enciphering succeeds, a second gives 148. Reordering the rows changes the results.
  std::vector<Case> cases = {
      {"reserved 4", 22, ops_->EncryptMessage(m, 1, key, 1, 0)},
      {"reserved 5", 22, ops_->EncryptMessage(m, 1, key, 0, 1)},
      {"empty key", 22, ops_->EncryptMessage(m, 1, reinterpret_cast<const char*>(empty.data()), 0, 0)},
      {"unknown type", 22, ops_->EncryptMessage(m, 2, key, 0, 0)},
      {"plain", 149, ops_->DecryptMessage(m, key, 0, 0)},
      {"first", 0, ops_->EncryptMessage(m, 1, key, 0, 0)},
      {"again", 148, ops_->EncryptMessage(m, 1, key, 0, 0)},
      {"reserved 3", 22, ops_->DecryptMessage(m, key, 1, 0)},
      {"reserved 4 of decrypt", 22, ops_->DecryptMessage(m, key, 0, 1)},
      {"key in another case", 0, decrypt(m, "OPEN SESAME")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(NetCrypt, AWrongKeyLeavesTheMessageEnciphered) {
  MsgHandle m = stored(2);
  const MsgId id = m->id;
  ASSERT_EQ(encrypt(m), 0);
  release(m);
  MsgHandle e = reopened(id);
  // Taken before the wrong key is tried, so a part that was deciphered to rubbish and written back
  // would show.
  const std::string first = partBytes(e, "ATT1.BIN"), second = partBytes(e, "ATT2.BIN");
  EXPECT_EQ(decrypt(e, "Open Sesam"), kCipWrongKey);
  EXPECT_TRUE(boolOf(e, 35));
  EXPECT_EQ(entry(e, 3), nullptr);
  EXPECT_EQ(partBytes(e, "ATT1.BIN"), first);
  EXPECT_EQ(partBytes(e, "ATT2.BIN"), second);
  EXPECT_TRUE(tempFiles().empty());
  ASSERT_EQ(decrypt(e), 0);
  expectPlain(e, 2);
}

TEST_F(NetCrypt, TheStandInsPartsDecipherIndependently) {
#ifdef OMAIL_PYTHON
  MsgHandle m = stored(3);
  const MsgId id = m->id;
  ASSERT_EQ(encrypt(m), 0);
  release(m);
  const std::string file = messageFile(id);
  ASSERT_FALSE(file.empty());
  // Path and key are quoted for the shell because the key contains a space.
  const std::string cmd = std::string(OMAIL_PYTHON) + " " + OMAIL_TEST_DIR + "/fixtures/cip_decode.py '" + file +
                          "' '" + kKey + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  std::map<std::string, std::pair<std::string, std::string>> parts;
  std::string envelope;
  size_t at = 0;
  while (at < out.size()) {
    // A last line without a newline gives npos: substr then takes the rest and `at` moves to the
    // end, which stops the loop.
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    char word[16] = {}, name[140] = {}, state[16] = {};
    int number = 0;
    if (line.rfind("field ", 0) == 0) envelope += unhex(line.substr(line.rfind(' ') + 1)) + "\n";
    // Each buffer is one larger than its width in the format, leaving room for the terminator.
    // Only lines that yield the four values and start with "part" are taken.
    if (std::sscanf(line.c_str(), "%15s %d %139s %15s", word, &number, name, state) == 4 &&
        std::string(word) == "part")
      parts[name] = {state, unhex(line.size() > 0 ? line.substr(line.rfind(' ') + 1) : "")};
  }
  // The envelope carries no sensitive attribute; every part is enciphered.
  EXPECT_EQ(envelope.find(kSubject), std::string::npos) << envelope;
  for (size_t i = 1; i <= 3; ++i) {
    const std::string name = "ATT" + std::to_string(i) + ".BIN";
    EXPECT_EQ(parts[name].first, "deciphered") << name;
    EXPECT_EQ(parts[name].second, attachment(i)) << name;
  }
  ASSERT_EQ(parts["ENCRYPT.OVN"].first, "deciphered") << out;
  const std::string bundle = parts["ENCRYPT.OVN"].second;
  EXPECT_EQ(bundle.rfind("Form: ", 0), 0u) << bundle;
  EXPECT_NE(bundle.find(std::string("Subject: ") + kSubject), std::string::npos) << bundle;
  EXPECT_NE(bundle.find("Text: "), std::string::npos) << bundle;
  EXPECT_NE(bundle.find(std::string("NetSecret: (1 line follows)\r\n") + kSecret), std::string::npos) << bundle;
  EXPECT_EQ(bundle.find(kNote), std::string::npos) << bundle;
  EXPECT_EQ(bundle.find(kKey), std::string::npos) << bundle;
  // The pack is looked at only if the file has one; it must hold the note but none of the
  // sensitive values.
  if (parts.count("ATTRIBS.OVN")) {
    EXPECT_EQ(parts["ATTRIBS.OVN"].first, "deciphered");
    EXPECT_EQ(parts["ATTRIBS.OVN"].second.find(kSubject), std::string::npos);
    EXPECT_EQ(parts["ATTRIBS.OVN"].second.find("figures are"), std::string::npos);
    EXPECT_EQ(parts["ATTRIBS.OVN"].second.find(kSecret), std::string::npos);
    EXPECT_NE(parts["ATTRIBS.OVN"].second.find(kNote), std::string::npos);
  }
#else
  GTEST_SKIP() << "no Python";
#endif
}

TEST_F(NetCrypt, AFailedEncipheringLeavesTheMessageAsItWas) {
  // Every copy and every store in turn, until a run gets through.
  for (int copy = 0; copy <= 1; ++copy)
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE((copy ? "copy " : "store ") + std::to_string(nth));
      // Stops a test that cannot get through; the loop has no upper bound of its own.
      ASSERT_LT(nth, 40);
      MsgHandle m = stored(3);
      const MsgId id = m->id;
      const std::string textPart = partBytes(m, "");
      // Only one counter is set at a time: copy 1 and nth 2 give (2, 0), so the second copy fails;
      // copy 0 and nth 2 give (0, 2), so the second store fails.
      pmsEncSetFaultsForTest(copy ? nth : 0, copy ? 0 : nth);
      const StatusCode st = encrypt(m);
      pmsEncSetFaultsForTest(0, 0);
      // The streamed name is evaluated only if the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(tempFiles().empty()) << tempFiles().front();
      if (st == 0) {
        EXPECT_GT(nth, 3);
        EXPECT_TRUE(boolOf(m, 35));
        release(m);
        break;
      }
      EXPECT_FALSE(boolOf(m, 35));
      EXPECT_EQ(textOf(m, 3), kSubject);
      EXPECT_EQ(names9(m), (std::vector<std::string>{"ATT1.BIN", "ATT2.BIN", "ATT3.BIN"}));
      expectPlain(m, 3);
      release(m);
      expectLeftPlain(id, note_, kNote, textPart, 3);
    }
}

TEST_F(NetCrypt, AFailedDecipheringLeavesItEncipheredOrDeciphered) {
  for (int copy = 0; copy <= 1; ++copy)
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE((copy ? "copy " : "store ") + std::to_string(nth));
      ASSERT_LT(nth, 40);
      MsgHandle m = stored(3);
      const MsgId id = m->id;
      ASSERT_EQ(encrypt(m), 0);
      release(m);
      MsgHandle e = reopened(id);
      std::map<std::string, std::string> before;
      for (const std::string& n : partNames(e))
        if (!n.empty()) before[n] = partBytes(e, n);
      pmsEncSetFaultsForTest(copy ? nth : 0, copy ? 0 : nth);
      const StatusCode st = decrypt(e);
      pmsEncSetFaultsForTest(0, 0);
      EXPECT_TRUE(tempFiles().empty());
      if (st == 0) {
        EXPECT_GT(nth, 2);
        EXPECT_FALSE(boolOf(e, 35));
        EXPECT_EQ(textOf(e, 3), kSubject);
        expectPlain(e, 3);
        release(e);
        break;
      }
      EXPECT_TRUE(boolOf(e, 35));
      EXPECT_EQ(entry(e, 3), nullptr);
      for (const auto& [name, bytes] : before) EXPECT_EQ(partBytes(e, name), bytes) << name;
      // After the failure the same block must still be fit for another try, this time without a
      // fault.
      ASSERT_EQ(decrypt(e), 0);
      EXPECT_EQ(textOf(e, 3), kSubject);
      EXPECT_EQ(textOf(e, note_), kNote);
      expectPlain(e, 3);
      release(e);
    }
}

TEST_F(NetCrypt, ThroughTheStoreLayerAtRevisionNine) {
  revision(9);
  MsgHandle m = stored(2);
  const MsgId id = m->id;
  auto k = pstr(kKey);
  ASSERT_EQ(msgEncrypt(m, 1, reinterpret_cast<const char*>(k.data()), 0, 0), 0);
  EXPECT_TRUE(msgIsEncrypted(m));
  release(m);
  MsgHandle e = reopened(id);
  EXPECT_TRUE(boolOf(e, 35));
  EXPECT_EQ(partBytes(e, "ATT2.BIN").compare(0, 25, kCipherMark), 0);
  ASSERT_EQ(msjDecryptMessage(e, reinterpret_cast<const char*>(k.data()), 0, 0), 0);
  EXPECT_EQ(textOf(e, 3), kSubject);
  ASSERT_EQ(ops_->WriteMessage(e), 0);
  release(e);
  MsgHandle back = reopened(id);
  EXPECT_FALSE(boolOf(back, 35));
  EXPECT_EQ(textOf(back, 3), kSubject);
  expectPlain(back, 2);
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(NetCrypt, ACopyToAFileIsUniqueAndTheOwnersOnly) {
  MsgHandle m = stored(1);
  std::string first, second;
  ASSERT_EQ(pmsAttachToTempFile(m, "ATT1.BIN", &first), 0);
  ASSERT_EQ(pmsAttachToTempFile(m, "ATT1.BIN", &second), 0);
  // Two copies of one part must not share a path, or the second would overwrite the first.
  EXPECT_NE(first, second);
  for (const std::string& p : {first, second}) {
    const auto perms = std::filesystem::status(hostOf(p)).permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none)
        << p;
    EXPECT_EQ(hostBytes(hostOf(p)), attachment(1));
    std::filesystem::remove(hostOf(p));
  }
  std::string none;
  EXPECT_EQ(pmsAttachToTempFile(m, "NOSUCH.BIN", &none), kPkoNotFound);
  EXPECT_TRUE(none.empty());
  hostFile("BACK.BIN", "new bytes");
  EXPECT_EQ(pmsAttachFromFile(m, "NEWPART.BIN", "T:\\BACK.BIN"), 0);
  EXPECT_EQ(partBytes(m, "NEWPART.BIN"), "new bytes");
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(NetCrypt, APartWithoutTheCipherHeaderCountsAsDeciphered) {
  MsgHandle m = stored(2);
  const MsgId id = m->id;
  ASSERT_EQ(encrypt(m), 0);
  release(m);
  MsgHandle e = reopened(id);
  hostFile("PLAIN.BIN", "put back in the clear");
  // Puts plain bytes in place of an enciphered part. Deciphering must pass them through as they
  // are and still decipher the other one.
  ASSERT_EQ(pmsAttachFromFile(e, "ATT2.BIN", "T:\\PLAIN.BIN"), 0);
  ASSERT_EQ(decrypt(e), 0);
  EXPECT_EQ(partBytes(e, "ATT1.BIN"), attachment(1));
  EXPECT_EQ(partBytes(e, "ATT2.BIN"), "put back in the clear");
  EXPECT_EQ(textOf(e, 3), kSubject);
}

TEST_F(NetCrypt, ABundleGivesOnlyTheTypeAndTheSensitiveAttributes) {
  // Received mail: the bundle is another user's bytes.
  MsgHandle m = stored(0);
  const MsgId id = m->id;
  ASSERT_EQ(encrypt(m), 0);
  release(m);
  MsgHandle e = reopened(id);
  const bool unsent = boolOf(e, 25);
  // Form, Subject and NetSecret are allowed in a bundle. Unsent and NetNote are real attributes
  // but not sensitive, so the values given here must be ignored; a name nobody knows must not make
  // the reading fail.
  hostFile("FORGED.TXT", "Form: Memo\r\nSubject: Forged\r\nUnsent: Yes\r\nNetNote: planted\r\n"
                         "No Such Name: kept\r\nNetSecret: from the sender\r\n");
  auto k = pstr(kKey);
  // Uses the message's own key, so the bundle deciphers properly and only the reader's rules keep
  // the other lines out.
  ASSERT_EQ(cipEncryptFile(1, k.data(), "T:\\FORGED.TXT", false), 0);
  ASSERT_EQ(pmsAttachFromFile(e, "ENCRYPT.OVN", "T:\\FORGED.TXT"), 0);
  ASSERT_EQ(decrypt(e), 0);
  EXPECT_EQ(textOf(e, 3), "Forged");
  EXPECT_EQ(textOf(e, secret_), "from the sender");
  EXPECT_EQ(textOf(e, note_), kNote);
  EXPECT_EQ(boolOf(e, 25), unsent);
}

TEST_F(NetCrypt, WithThePackingSettingTheTextPartHoldsTheRemainingLines) {
  envSetSettingNumber(44, 1);
  MsgHandle m = stored(1);
  const MsgId id = m->id;
  const StatusCode st = encrypt(m);
  // Reset before the assertion, because a failed ASSERT returns from the test and would leave the
  // setting on for the next one.
  envSetSettingNumber(44, 0);
  ASSERT_EQ(st, 0);
  const std::string textPart = partBytes(m, "");
  EXPECT_EQ(textPart.find(kSubject), std::string::npos) << textPart;
  EXPECT_EQ(textPart.find("figures are"), std::string::npos) << textPart;
  EXPECT_EQ(textPart.find(kSecret), std::string::npos) << textPart;
  release(m);
  MsgHandle e = reopened(id);
  ASSERT_EQ(decrypt(e), 0);
  EXPECT_EQ(textOf(e, 3), kSubject);
  expectPlain(e, 1);
}

TEST_F(NetCrypt, TheServiceFailingAStoreHalfwayLeavesNoHalfPart) {
  // The second attachment takes two chunks: a failure may fall between them.
  for (int nth = 0;; ++nth) {
    SCOPED_TRACE(nth);
    ASSERT_LT(nth, 60);
    MsgHandle m = stored(2);
    const MsgId id = m->id;
    const std::string textPart = partBytes(m, "");
    // Lets nth calls through and then fails one with code 3002: with 0 the first call fails, with
    // 1 the second. This counts calls to the service, not whole parts, so the failure can fall
    // inside a part.
    ASSERT_EQ(pko::adminAddFault("fail PkoStoreMailBodyPart2 3002 1 after " + std::to_string(nth)), pko::kOk);
    const StatusCode st = encrypt(m);
    pko::adminClearFaults();
    EXPECT_TRUE(tempFiles().empty());
    release(m);
    MsgHandle back = reopened(id);
    if (st == 0) {
      EXPECT_GT(nth, 4);
      EXPECT_TRUE(boolOf(back, 35));
      ASSERT_EQ(decrypt(back), 0);
      expectPlain(back, 2);
      release(back);
      break;
    }
    release(back);
    // Checked with the sensitive attribute this time, the one that would be lost if the message
    // were emptied before its bundle was stored.
    expectLeftPlain(id, secret_, kSecret, textPart, 2);
  }
}

TEST_F(NetCrypt, ANeverStoredMessageIsStoredEnciphered) {
  MsgId id;
  ASSERT_EQ(ops_->NewMessageId(folder_, &id, 0), 0);
  MsgHandle m = block(id, kMsgNew | kMsgChanged);
  set(m, 3, textValue(kSubject));
  set(m, 8, longText(kText));
  set(m, secret_, longText(kSecret));
  set(m, note_, longText(kNote));
  hostFile("NEW.BIN", attachment(1));
  // Only a path is given here; the part takes its name from the file, NEW.BIN.
  ASSERT_EQ(ops_->AddAttachment(m, nullptr, 1, pstr("T:\\NEW.BIN").data()), 0);
  ASSERT_EQ(encrypt(m), 0);
  EXPECT_EQ(m->flags & (kMsgChanged | kMsgNew), 0);
  // Read from the block after enciphering, so the reopen uses the id the message was really stored
  // under.
  const MsgId stored = m->id;
  release(m);
  MsgHandle e = reopened(stored);
  EXPECT_TRUE(boolOf(e, 35));
  EXPECT_EQ(entry(e, 3), nullptr);
  EXPECT_EQ(partBytes(e, "NEW.BIN").compare(0, 25, kCipherMark), 0);
  ASSERT_EQ(decrypt(e), 0);
  EXPECT_EQ(textOf(e, 3), kSubject);
  EXPECT_EQ(textOf(e, secret_), kSecret);
  EXPECT_EQ(textOf(e, note_), kNote);
  EXPECT_EQ(partBytes(e, "NEW.BIN"), attachment(1));
  EXPECT_TRUE(tempFiles().empty());
}

}  // namespace
