// Network-store messages through the message store layer: made in this
// process, read back whole by another process on the same network root at
// mail revisions 6, 8 and 9; the stand-in's message file and the packed
// part decoded by the fixtures' own readers; commits failed at each call of
// the mail service in turn and repeated.
#include <sys/wait.h>

#include <cstring>

#include "pms_msg_util.h"

using namespace pelkotest;

namespace {

AttrValue longValue(int32_t n) {
  AttrValue v;
  valSetLong(&v, n);
  return v;
}
AttrValue textList(const std::vector<std::string>& items) {
  ListHandle list = nullptr;
  EXPECT_EQ(lstCreate(int16_t(kValText), kLstVariable, 0, &list), 0);
  for (const std::string& s : items) {
    auto p = pstr(s);
    EXPECT_EQ(lstInsertPStr(list, -1, p.data()), 0);
  }
  AttrValue v;
  EXPECT_EQ(valSetList(&v, list), 0);
  v.type = uint16_t(kValListBit | kValText);
  return v;
}

// Output and exit status of a shell command.
int run(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::map<std::string, std::string> linesByName(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t sp = line.find('\t');
    if (sp != std::string::npos) m[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return m;
}

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

class NetStore : public NetMessages {
 protected:
  // The adapter's mode follows the session's revision (see revision()).
  NetStore() : NetMessages(false) {}

  // In the order the reading process defines them.
  void defineAttributes() override { ASSERT_EQ(pmse2e::defineSiteAttrs(&site_), 0); }
  void SetUp() override {
    NetMessages::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(fdrTableCreate(), 0);
    inbox_ = folder_;
  }
  // A session at revision r, in the mode a log-in at r gives.
  void revision(uint16_t r) {
    NetMessages::revision(r);
    pkoState().extended = r >= 7 && pkoState().newerSessionCall;
  }
  uint16_t site(const char* name) { return site_.at(name); }
  // Through the message store layer, as the product sets values.
  void set(MsgHandle m, uint16_t attr, AttrValue v) { ASSERT_EQ(msgSet(m, attr, &v), 0); }

  // One of each kind of attribute: envelope fields, custom fields, packed values and the text.
  void fill(MsgHandle m, const std::string& tag) {
    set(m, 3, textValue("Quarterly figures " + tag));
    set(m, 8, longText("Dear all,\r\nthe figures for " + tag + ".\r\n"));
    set(m, site("NetNote"), longText("first note " + tag));
    set(m, site("NetMemo"), longText("second memo " + tag));
    set(m, site("NetCode"), textValue("code-" + tag));
    set(m, site("NetCount"), longValue(-12345));
    set(m, site("NetFlag"), boolValue(true));
    AttrValue when;
    valSetTime(&when, kValDateTime, TimeInterval(900000000));
    set(m, site("NetWhen"), when);
    set(m, site("NetTags"), textList({"alpha", "beta", "gamma"}));
  }
  static std::vector<std::string> filledNames() {
    std::vector<std::string> names;
    for (const pmse2e::SiteAttr& a : pmse2e::kSiteAttrs) names.push_back(a.name);
    names.push_back(pmse2e::nameOf(3));
    return names;
  }

  // The message read whole by another process: name -> "TYPE VALUEHEX".
  std::map<std::string, std::string> readElsewhere(const MsgId& id, std::string* raw = nullptr) {
    std::string out;
    // Run in the test's folder: files a process makes beside it stay there.
    const std::string cmd = "cd '" + dir_ + "' && OMAIL_DRIVES='C=/;T=" + drive_ + "' PELKO_ROOT='" + root_ + "' '" + PMS_MSG_READER +
                            "' '" + OMAIL_PROGRAM_DIR + "' '" + dir_ + "/reader.log' '" + pmsMsgIdText(id) + "' " +
                            (pkoState().extended ? "1" : "0") + " 2>&1";
    EXPECT_EQ(run(cmd, &out), 0) << out;
    if (raw) *raw = out;
    return linesByName(out);
  }

  // The stand-in's file of a message, decoded by the fixture reader (PART: its bytes too).
  std::string serviceFile(const MsgId& id, int part = -1) {
    std::string file;
    for (auto& e : std::filesystem::recursive_directory_iterator(root_ + "/mail"))
      if (e.path().filename() == pmsMsgIdText(id)) file = e.path().string();
    EXPECT_FALSE(file.empty());
    std::string out;
    const std::string cmd = std::string(OMAIL_PYTHON) + " " + OMAIL_TEST_DIR + "/fixtures/pkom_msg.py '" + file +
                            "'" + (part >= 0 ? " " + std::to_string(part) : "");
    EXPECT_EQ(run(cmd, &out), 0) << out;
    return out;
  }
  // The packed part's records as the fixture decoder reads them.
  std::string packRecords(const std::vector<uint8_t>& bytes) {
    const std::string path = dir_ + "/pack.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    std::string out;
    EXPECT_EQ(run(std::string(OMAIL_PYTHON) + " " + OMAIL_TEST_DIR + "/fixtures/packed_attrs.py '" + path + "'", &out), 0)
        << out;
    return out;
  }
  std::vector<uint8_t> partBytes(const MsgId& id, int part) {
    const std::string out = serviceFile(id, part);
    const size_t at = out.find("bytes ");
    if (at == std::string::npos) return {};
    return fromHex(out.substr(at + 6, out.find('\n', at) - at - 6));
  }

  // The log's lines so far (failures show them).
  std::string logText() {
    logFlush();
    return hostBytes(drive_ + "/OMAIL.LOG");
  }

  std::map<std::string, uint16_t> site_;
  FolderRef inbox_;
};

TEST_F(NetStore, AMessageMadeHereReadsBackWholeInAnotherProcess) {
#ifdef OMAIL_PYTHON
  for (uint16_t r : {6, 8, 9}) {
    SCOPED_TRACE(r);
    revision(r);
    MsgHandle m = nullptr;
    MsgId id;
    ASSERT_EQ(msgCreate(inbox_, &m, &id), 0);
    fill(m, "r" + std::to_string(r));
    const auto written = pmse2e::dump(m);
    ASSERT_EQ(msgRelease(m, &id), 0) << logText();
    EXPECT_EQ(pmsBodySlotsInUse(), 0);
    EXPECT_FALSE(pmsScratchInUse());

    std::string raw;
    const auto back = readElsewhere(id, &raw);
    for (const std::string& name : filledNames()) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(written.count(name));
      EXPECT_EQ(back.count(name) ? back.at(name) : "<none>", written.at(name)) << raw;
    }
    // The text comes back with its lines.
    const std::string text = pmse2e::nameOf(8);
    ASSERT_TRUE(back.count(text)) << raw;
    const std::vector<uint8_t> body = fromHex(back.at(text).substr(back.at(text).find(' ') + 1));
    EXPECT_NE(std::string(body.begin(), body.end()).find("the figures for r" + std::to_string(r) + "."),
              std::string::npos)
        << raw;
    EXPECT_EQ(back.at("flags"), std::to_string(kMsgAllLoaded)) << raw;
    EXPECT_EQ(back.at("slots"), "0 scratch 0") << raw;
    // The other process sees exactly what a read in this one gives.
    ASSERT_EQ(msgGetHandle(&m, id, inbox_), 0);
    FieldListIter it;
    ASSERT_EQ(msgOpenFieldList(&it, m), 0);
    AttrNumber a = 0;
    while (msgFieldListNext(&it, &a) == 0) {
    }
    auto here = pmse2e::dump(m);
    ASSERT_EQ(msgRelease(m, nullptr), 0);
    auto there = back;
    there.erase("flags");
    there.erase("slots");
    EXPECT_EQ(there, here) << raw;

    // Below extended mode the envelope carries only the status fields; the
    // subject and the site's values travel packed.
    const std::string file = serviceFile(id);
    EXPECT_EQ(file.find("field +8S0001") == std::string::npos, r < 7) << file;
    EXPECT_EQ(file.find("field NetCode") == std::string::npos, r < 7) << file;
    EXPECT_NE(file.find("field +4S0219 4 1 01000000\n"), std::string::npos) << file;
    EXPECT_NE(file.find("part 1 48 0 ATTRIBS.OVN 01"), std::string::npos) << file;
  }
#else
  GTEST_SKIP() << "no python3";
#endif
}

// The names of the pack's records, in order, and each record's line.
std::vector<std::string> recordNames(const std::string& decoded, std::map<std::string, std::string>* lines = nullptr) {
  std::vector<std::string> names;
  std::istringstream in(decoded);
  std::string word, type, form, name, value;
  while (in >> word) {
    if (word == "header") {
      std::string rest;
      std::getline(in, rest);
      continue;
    }
    in >> type >> form >> name;
    std::getline(in, value);
    names.push_back(name);
    if (lines) (*lines)[name] = type + " " + form + value;
  }
  return names;
}

std::string hexText(const std::string& s) { return pmse2e::hexOf(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST_F(NetStore, AChangedPackedAttributeRewritesThePackWithEveryPackableAttributeInOrder) {
#ifdef OMAIL_PYTHON
  MsgHandle m = nullptr;
  MsgId id;
  ASSERT_EQ(msgCreate(inbox_, &m, &id), 0);
  fill(m, "p");
  ASSERT_EQ(msgRelease(m, &id), 0) << logText();

  // The message file: the envelope's fields with their types and bytes, the pack's descriptor.
  const std::string file = serviceFile(id);
  const char* const fields[] = {
      "field +8S0001 8 1 ",  // subject, zero-terminated
      "field NetCode 8 1 ",  "field NetCount 5 1 c7cfffff\n", "field NetFlag 1 1 31\n",
      "field NetTags 8 1 ", "field NetTags 8 2 ", "field NetTags 8 3 ", "field +4S0219 4 1 01000000\n",
      "field -0S000E 0 1 31\n", "part 0 50 0 - 00000000000000000000\n", "part 1 48 0 ATTRIBS.OVN 01",
  };
  for (const char* f : fields) EXPECT_NE(file.find(f), std::string::npos) << f << "\n" << file;
  EXPECT_NE(file.find("field +8S0001 8 1 " + hexText("Quarterly figures p") + "00\n"), std::string::npos) << file;
  EXPECT_NE(file.find("field NetCode 8 1 " + hexText("code-p") + "00\n"), std::string::npos) << file;
  EXPECT_NE(file.find("field NetTags 8 3 " + hexText("gamma") + "00\n"), std::string::npos) << file;

  std::map<std::string, std::string> before;
  const std::vector<std::string> first = recordNames(packRecords(partBytes(id, 1)), &before);
  ASSERT_TRUE(before.count("NetMemo")) << packRecords(partBytes(id, 1));

  // Read whole here, one packed attribute changed, written again.
  ASSERT_EQ(msgGetHandle(&m, id, inbox_), 0);
  FieldListIter it;
  ASSERT_EQ(msgOpenFieldList(&it, m), 0);
  AttrNumber a = 0;
  while (msgFieldListNext(&it, &a) == 0) {
  }
  set(m, site("NetMemo"), longText("changed memo"));
  std::vector<std::string> expected;
  for (const MsgAttrEntry& e : m->attrs)
    if ((e.value.type & kValTypeBits) != kValEmpty && !pmsIsEnvelopeType(e.attr)) expected.push_back(pmse2e::nameOf(e.attr));
  pko::resetCallCounts();
  ASSERT_EQ(msgRelease(m, &id), 0) << logText();
  EXPECT_GE(pko::callCount("PkoStoreMailBodyPart2"), 1u);

  std::map<std::string, std::string> after;
  const std::string decoded = packRecords(partBytes(id, 1));
  EXPECT_EQ(recordNames(decoded, &after), expected) << decoded;
  // The unchanged records are written again as they were, the changed one
  // anew; the text comes back as the text part's reader makes it.
  const std::string textName = pmse2e::nameOf(8);
  for (const std::string& name : first)
    if (name != "NetMemo" && name != textName) {
      EXPECT_EQ(after[name], before[name]) << name;
    }
  const std::string memo = "changed memo";
  EXPECT_EQ(after["NetMemo"], "5 0 " + pmse2e::hexOf(std::vector<uint8_t>{uint8_t(memo.size()), 0}.data(), 2) +
                                  hexText(memo));
  // The descriptor was reused: still one pack, at part 1.
  const std::string again = serviceFile(id);
  EXPECT_NE(again.find("part 1 48 0 ATTRIBS.OVN 01"), std::string::npos) << again;
  EXPECT_EQ(again.find("ATTRIBS.OVN"), again.rfind("ATTRIBS.OVN")) << again;
#else
  GTEST_SKIP() << "no python3";
#endif
}

// Each call of the mail service that a commit makes fails in turn (a fault
// rule that lets the calls before it pass): the commit answers the failure,
// the message stays changed (and never stored, when it was new), no body-part
// slot or scratch block stays in use; the commit repeated succeeds and the
// message reads back whole.
TEST_F(NetStore, EveryCallOfACommitFailedInTurn) {
  const char* const calls[] = {"PkoStoreMailBodyPart", "PkoStoreMailBodyPart2", "PkoSetMailEnvelopeFields",
                               "PkoStoreMailBodyPartList", "PkoStoreNewMailEnvelope"};
  for (uint16_t r : {6, 9}) {
    revision(r);
    for (bool stored : {false, true}) {
      std::map<std::string, size_t> failed;
      for (const char* call : calls) {
        for (int after = 0;; ++after) {
          SCOPED_TRACE(std::string(call) + " after " + std::to_string(after) + (stored ? " stored" : " new") +
                       " revision " + std::to_string(r));
          ASSERT_LT(after, 60);
          MsgHandle m = nullptr;
          MsgId id;
          const std::string tag = std::to_string(after) + call;
          if (stored) {
            ASSERT_EQ(msgCreate(inbox_, &m, &id), 0);
            fill(m, "first");
            ASSERT_EQ(msgRelease(m, &id), 0);
            ASSERT_EQ(msgGetHandle(&m, id, inbox_), 0);
            FieldListIter it;
            ASSERT_EQ(msgOpenFieldList(&it, m), 0);
            AttrNumber a = 0;
            while (msgFieldListNext(&it, &a) == 0) {
            }
            set(m, 3, textValue("Changed " + tag));
            set(m, site("NetMemo"), longText("memo " + tag));
            set(m, site("NetCount"), longValue(after));
          } else {
            ASSERT_EQ(msgCreate(inbox_, &m, &id), 0);
            fill(m, tag);
          }
          const uint8_t flags = m->flags & (kMsgChanged | kMsgNew);
          pko::adminClearFaults();
          ASSERT_EQ(pko::adminAddFault(std::string("fail ") + call + " 3002 1 after " + std::to_string(after)),
                    pko::kOk);
          pko::resetCallCounts();
          const StatusCode st = msgReleaseEx(m, kMsgReleaseKeep, &id);
          const size_t made = pko::callCount(call);
          pko::adminClearFaults();
          EXPECT_EQ(pmsBodySlotsInUse(), 0);
          EXPECT_FALSE(pmsScratchInUse());
          if (made <= size_t(after)) {
            // The commit makes no more calls of this kind: the rule was never reached.
            EXPECT_EQ(st, 0) << logText();
            ASSERT_EQ(msgRelease(m, nullptr), 0);
            break;
          }
          EXPECT_NE(st, 0) << "a failed call reported as success";
          EXPECT_EQ(m->flags & (kMsgChanged | kMsgNew), flags);
          ++failed[call];
          ASSERT_EQ(msgReleaseEx(m, kMsgReleaseKeep, &id), 0) << logText();
          EXPECT_EQ(m->flags & (kMsgChanged | kMsgNew), 0);
          const auto written = pmse2e::dump(m);
          ASSERT_EQ(msgRelease(m, nullptr), 0);
          EXPECT_EQ(pmsBodySlotsInUse(), 0);
          // Read back whole into a fresh block.
          ASSERT_EQ(msgGetHandle(&m, id, inbox_), 0);
          FieldListIter it;
          ASSERT_EQ(msgOpenFieldList(&it, m), 0);
          AttrNumber a = 0;
          while (msgFieldListNext(&it, &a) == 0) {
          }
          const auto back = pmse2e::dump(m);
          for (const char* name : {"NetNote", "NetMemo", "NetCode", "NetCount", "NetFlag", "NetWhen", "NetTags"}) {
            EXPECT_EQ(back.count(name) ? back.at(name) : "<none>", written.at(name)) << name;
          }
          EXPECT_EQ(back.at(pmse2e::nameOf(3)), written.at(pmse2e::nameOf(3)));
          ASSERT_EQ(msgRelease(m, nullptr), 0);
        }
      }
      // Every kind of call was reached: chunks (of the revision's size),
      // fields, the body-part list (a stored message's stays as it is) and
      // the store.
      EXPECT_GE(failed["PkoStoreMailBodyPart"] + failed["PkoStoreMailBodyPart2"], 1u);
      EXPECT_EQ(failed["PkoStoreMailBodyPartList"] >= 1, !stored) << r;
      for (const char* call : {"PkoSetMailEnvelopeFields", "PkoStoreNewMailEnvelope"}) {
        EXPECT_GE(failed[call], 1u) << call << (stored ? " stored" : " new") << " revision " << r;
      }
    }
  }
}

}  // namespace
