// The exporter and importer over a real file store: the golden export files
// made by fixtures/exim_golden.py, the round trip, the transaction lines,
// message-bound rules through a fake rule engine, and the two tools'
// command lines.
#include <algorithm>
#include <map>
#include <random>

#include "attr.h"
#include "deroz.h"
#include "exim_test_util.h"
#include "fstr.h"
#include "mtlpack.h"
#include "procvars.h"
#include "evt.h"

using namespace eximtest;

namespace {

StatusCode produce(uintptr_t ctx, uint8_t* buffer, uint16_t size, uint16_t* count) {
  auto* src = reinterpret_cast<std::string*>(ctx);
  *count = uint16_t(std::min<size_t>(size, src->size()));
  std::memcpy(buffer, src->data(), *count);
  src->erase(0, *count);
  return 0;
}

std::string bytesOf(int n, int seed) {
  std::string s;
  for (int i = 0; i < n; ++i) s += char((i * 37 + seed) & 0xFF);
  return s;
}

// The long texts of the fixture, the wrap cases among them.
std::string hundredWithBlankAt70() {
  std::string s(100, 'a');
  s[70] = ' ';
  return s;
}

}  // namespace

class EximStore : public StoreTest {
 protected:
  void setText(MsgHandle m, uint16_t attr, const std::string& s) {
    AttrValue v;
    valSetText(&v, pstr(s).data());
    ASSERT_EQ(msgSetReplace(m, attr, &v), 0) << attr;
  }
  void setMultiText(MsgHandle m, uint16_t attr, const std::string& s) {
    AttrValue v;
    ASSERT_EQ(valSetLongText(&v, s.data(), s.size()), 0);
    ASSERT_EQ(valToMultiText(&v), 0);
    ASSERT_EQ(msgSetReplace(m, attr, &v), 0) << attr;
  }
  void setList(MsgHandle m, uint16_t attr, AttrType element, const std::vector<std::string>& items) {
    ListHandle l = nullptr;
    ASSERT_EQ(lstCreate(element, kLstVariable, 0, &l), 0);
    for (const std::string& s : items) ASSERT_EQ(lstInsertPStr(l, -1, pstr(s).data()), 0);
    AttrValue v;
    ASSERT_EQ(valSetList(&v, l), 0);
    ASSERT_EQ(msgSetReplace(m, attr, &v), 0) << attr;
  }
  void setLong(MsgHandle m, uint16_t attr, int32_t n) {
    AttrValue v;
    valSetLong(&v, n);
    ASSERT_EQ(msgSetReplace(m, attr, &v), 0) << attr;
  }
  void setBool(MsgHandle m, uint16_t attr, bool b) {
    AttrValue v;
    valSetBool(&v, b);
    ASSERT_EQ(msgSetReplace(m, attr, &v), 0) << attr;
  }
  void setDate(MsgHandle m, uint16_t attr, TimeInterval t) {
    AttrValue v;
    valSetTime(&v, kValDateTime, t);
    ASSERT_EQ(msgSetReplace(m, attr, &v), 0) << attr;
  }
  void attach(MsgHandle m, const std::string& name, std::string data) {
    AttachmentInfo record;
    record.context = reinterpret_cast<uintptr_t>(&data);
    ASSERT_EQ(msgWriteAttachment(m, pstr(name).data(), produce, &record), 0);
  }
  // A name the attribute manager does not define: its value is not checked.
  static uint16_t dynamicAttr(const std::string& name) {
    NameId id = 0;
    EXPECT_EQ(nmtLookup(pstr(name).data(), kNmtAttrName, 0, 0, &id), 0);
    return id;
  }

  // The fixture store: folder Work with two messages holding every value
  // kind and attachments of 0, 38 and 39 bytes; folder Empty with none.
  void buildFixtureStore() {
    FolderRef work = folder("Work");
    folder("Empty");
    MsgHandle m = nullptr;
    MsgId id;
    ASSERT_EQ(msgCreate(work, &m, &id), 0);
    setText(m, 3, "Budget for the third quarter");
    setList(m, 1, kValAddress, {"bob@acme", "carol@acme"});
    setText(m, 19, "Memo");
    setDate(m, 18, 1000000000);
    setBool(m, 20, true);
    setLong(m, 29, 2);
    setMultiText(m, 8, hundredWithBlankAt70());
    setText(m, 122, "alpha, beta, gamma, delta, epsilon, zeta, eta, theta, iota, kappa, lambda, mu, nu");
    {
      ListHandle l = nullptr;
      ASSERT_EQ(lstCreate(kValRaw, 4, 0, &l), 0);
      const uint8_t e1[4] = {0xDE, 0xAD, 0xBE, 0xEF}, e2[4] = {0, 1, 2, 3};
      ASSERT_EQ(lstInsert(l, -1, e1, 4), 0);
      ASSERT_EQ(lstInsert(l, -1, e2, 4), 0);
      AttrValue v;
      ASSERT_EQ(valSetList(&v, l), 0);
      ASSERT_EQ(msgSetReplace(m, dynamicAttr("Binary Data"), &v), 0);
    }
    attach(m, "EMPTY.TXT", "");
    attach(m, "A38.BIN", bytesOf(38, 1));
    attach(m, "B39.BIN", bytesOf(39, 2));
    ASSERT_EQ(msgRelease(m, &id), 0);

    ASSERT_EQ(msgCreate(work, &m, &id), 0);
    setText(m, 3, "(2 lines follow)");
    setMultiText(m, 8, "");
    setText(m, 67, std::string(80, 'x'));
    setMultiText(m, 33, "first line\r\nsecond line\nthird, and a long line that goes past the end of the line width");
    ASSERT_EQ(msgRelease(m, &id), 0);
  }

  std::string runExport(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"EXPORT"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    lastExit = expMain(int(argv.size()), argv.data());
    return std::string();
  }
  std::string runImport(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"IMPORT"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    lastExit = impMain(int(argv.size()), argv.data());
    return std::string();
  }
  int lastExit = -1;
};

// Our file with its Export Date value put into the golden file's place.
std::string withDateOf(const std::string& ours, const std::string& golden) {
  const std::string key = "Export Date: ";
  size_t a = ours.find(key), b = golden.find(key);
  if (a == std::string::npos || b == std::string::npos) return golden;
  const size_t ae = ours.find("\r\n", a), be = golden.find("\r\n", b);
  return golden.substr(0, b) + ours.substr(a, ae - a) + golden.substr(be);
}

fs::path fixture(const std::string& name) { return fs::path(OMAIL_TEST_DIR) / "fixtures" / name; }

// The tool's three attachment forms and the synchroniser's writer give the
// files that the script lays out from the format's description.
TEST_F(EximStore, ExportsEqualTheFilesLaidOutByTheScript) {
  up();
  buildFixtureStore();
  down();
  fs::create_directories(work / "ATT");
  struct Case {
    std::vector<std::string> args;
    const char* output;
    const char* golden;
  } cases[] = {
      {{"T:\\A1.EXP", "-ALL"}, "A1.EXP", "exim_a1.exp"},
      {{"-a0", "T:\\A0.EXP", "-all"}, "A0.EXP", "exim_a0.exp"},
      {{"T:\\A2.EXP", "-A2", "T:\\ATT", "-ALL"}, "A2.EXP", "exim_a2.exp"},
  };
  for (const Case& c : cases) {
    expState().attachmentCounter = 0;
    gPrinted.clear();
    runExport(c.args);
    EXPECT_EQ(lastExit, 0) << c.golden << "\n" << gPrinted;
    const std::string ours = readFile(work / c.output);
    EXPECT_EQ(ours, withDateOf(ours, readFile(fixture(c.golden)))) << c.golden;
  }
  const std::string ours = readFile(work / "ATT" / "x00000.att");
  EXPECT_EQ(ours, withDateOf(ours, readFile(fixture("exim_a2_x00000.att"))));
  for (const char* f : {"x00001.att", "x00002.att", "x00003.att"})
    EXPECT_EQ(readFile(work / "ATT" / f), readFile(fixture(std::string("exim_a2_") + f))) << f;

  // The synchroniser's writer, with a binary list after the last message.
  up();
  uint8_t failed = 0;
  ASSERT_EQ(expOpenFile("ann", "T:\\SYNC.EXS", kVavuzoBannerLines, &failed), 0) << gPrinted;
  FolderRef ref = folder("Work");
  ASSERT_EQ(expWriteFolderStart(pstr("Work").data(), 2, 2, ref.id), 0);
  const std::vector<MsgId> ids = messagesOf(ref);
  ASSERT_EQ(ids.size(), 2u);
  for (size_t j = 0; j < ids.size(); ++j) {
    ASSERT_EQ(expWriteMessageLine(int(j + 1), int(ids.size())), 0);
    MsgHandle m = nullptr;
    ASSERT_EQ(msgGetHandle(&m, ids[j], ref), 0);
    uint8_t packed = 0;
    ASSERT_EQ(expWriteMessage(ref, ids[j], m, &packed), 0);
    if (packed) mtlRemovePackedAttachment(m);
    msgDiscardChanges(m);
    msgClose(m);
  }
  ListHandle l = nullptr;
  ASSERT_EQ(lstCreate(kValRaw, 4, 0, &l), 0);
  const uint8_t e1[4] = {0xDE, 0xAD, 0xBE, 0xEF}, e2[4] = {0, 1, 2, 3};
  lstInsert(l, -1, e1, 4);
  lstInsert(l, -1, e2, 4);
  AttrValue binary;
  ASSERT_EQ(valSetList(&binary, l), 0);
  ASSERT_EQ(expWriteAttributeC(&expState().output, "Binary Data", &binary), 0);
  valFree(&binary);
  ASSERT_EQ(expFinish(), 0);
  ASSERT_EQ(expClose(), 0);
  down();
  const std::string sync = readFile(work / "SYNC.EXS");
  EXPECT_EQ(sync, withDateOf(sync, readFile(fixture("exim_sync.exs"))));
}

namespace {

// A second mailbox in place of the first: the mail directory emptied but
// for the user's configuration, and a new mailbox made.
void freshMailbox(const fs::path& mail, uint32_t firstFolder = 8) {
  for (const auto& e : fs::directory_iterator(mail))
    if (e.path().filename() != "OMAIL.CFG") fs::remove_all(e.path());
  char user[256] = "";
  ASSERT_EQ(coreStartup(user, sizeof user, false, false), 0) << gConsole;
  ASSERT_EQ(msfCreateMailbox(firstFolder), 0);
  coreShutdown();
}

// The message sections of an export file without what names the store's
// identities (uids and positions), sorted: two exports of equal messages in
// any order give equal results.
std::vector<std::string> sections(const std::string& file) {
  std::vector<std::string> out;
  const std::string sep = "-----------------  MESSAGE ";
  size_t at = file.find(sep);
  while (at != std::string::npos) {
    size_t next = file.find(sep, at + 1);
    std::string s = file.substr(at, next == std::string::npos ? std::string::npos : next - at);
    s = s.substr(s.find("\r\n") + 2);
    const size_t uid = s.find("Original Message Uid: ");
    if (uid != std::string::npos) s.erase(uid, s.find("\r\n", uid) + 2 - uid);
    const size_t end = s.find("\r\n===========  EXPORT COMPLETE");
    if (end != std::string::npos) s.erase(end);
    out.push_back(s);
    at = next;
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Random messages exported, imported into a fresh store and exported again
// give the same messages. Their texts hold what could pass for structure:
// marker look-alikes, separator lines, attribute lines, a rule section.
TEST_F(EximStore, RoundTripKeepsRandomMessages) {
  std::mt19937 rng(20261227);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  const char* const pieces[] = {"(2 lines follow)", "(1 line follows)", "=====  FOLDER \"Inbox\"  =====",
                                "-----------------  MESSAGE 1 of 1  -----------------", "Subject: injected",
                                "===========  RULE EXPORT  ===========", "Reminder Rule: 9", "x", "a;b", "c, d",
                                "word:", "%rules"};
  auto textOf = [&](int maxPieces, bool lines) {
    std::string s;
    const int n = 1 + pick(maxPieces);
    for (int i = 0; i < n; ++i) {
      if (i) s += lines && pick(3) == 0 ? "\n" : " ";
      if (pick(4) == 0)
        s += std::string(size_t(1 + pick(120)), char('a' + pick(26)));
      else
        s += pieces[pick(int(sizeof pieces / sizeof pieces[0]))];
    }
    return s;
  };
  up();
  for (int f = 0; f < 3; ++f) {
    FolderRef ref = folder("Box" + std::to_string(f));
    for (int k = 0; k < 4; ++k) {
      MsgHandle m = nullptr;
      MsgId id;
      ASSERT_EQ(msgCreate(ref, &m, &id), 0);
      std::string subject = textOf(3, false).substr(0, 200);
      while (!subject.empty() && subject.back() == ' ') subject.pop_back();
      setText(m, 3, subject.empty() ? "s" : subject);
      setMultiText(m, 8, textOf(12, true));
      setText(m, 122, textOf(4, false).substr(0, 250));
      setList(m, 1, kValAddress, {"ann@x", "bob" + std::to_string(k) + "@y"});
      setDate(m, 18, 900000000 + 86400 * pick(3000));
      setBool(m, 20, pick(2) == 0);
      setLong(m, 29, pick(3));
      for (int a = 0; a < pick(3); ++a) attach(m, "F" + std::to_string(a) + ".BIN", bytesOf(pick(200), k + a));
      ASSERT_EQ(msgRelease(m, &id), 0);
    }
  }
  down();
  runExport({"T:\\ONE.EXP", "-ALL"});
  ASSERT_EQ(lastExit, 0) << gPrinted;
  freshMailbox(mail);
  runImport({"T:\\ONE.EXP", "-ALL"});
  ASSERT_EQ(lastExit, 0) << gPrinted;
  // Nothing in the texts passed for a section: every message and no rules.
  EXPECT_EQ(impState().rulesReached, 0);
  up();
  for (int f = 0; f < 3; ++f) EXPECT_EQ(messagesOf(folder("Box" + std::to_string(f))).size(), 4u) << f;
  down();
  runExport({"T:\\TWO.EXP", "-ALL"});
  ASSERT_EQ(lastExit, 0) << gPrinted;
  const std::string one = readFile(work / "ONE.EXP"), two = readFile(work / "TWO.EXP");
  EXPECT_EQ(sections(one), sections(two));
  EXPECT_NE(one.find("(2 lines follow)"), std::string::npos);
}

// The synchroniser's import with a transaction stream: two LF-ended lines
// per message, the folder's FolderId and the new message's id text. The
// trash flag fills Trash from a Shadow-Trash section.
TEST_F(EximStore, SynchroniserImportWritesTransactionPairs) {
  const std::string file =
      "Export Version: VAVUZO 1.0\r\nAttachments to: [this file]\r\n\r\n"
      "\r\n=================  FOLDER \"Shadow-Trash\"  (1 of 1)  =================\r\nOriginal Folder Uid: 12\r\n"
      "\r\n-----------------  MESSAGE 1 of 2  -----------------\r\n\r\nOriginal Message Uid: 5\r\nSubject: one\r\n"
      "\r\n-----------------  MESSAGE 2 of 2  -----------------\r\n\r\nOriginal Message Uid: 6\r\nSubject: two\r\n"
      "\r\n=================  FOLDER \"Second\"  (2 of 2)  =================\r\nOriginal Folder Uid: 13\r\n"
      "\r\n-----------------  MESSAGE 1 of 1  -----------------\r\n\r\nOriginal Message Uid: 7\r\nSubject: three\r\n"
      "\r\n===========  EXPORT COMPLETE  ===========\r\n\r\n";
  writeFile(work / "VAVUZO.EXS", file);
  up();
  ASSERT_EQ(impTextBufCreate(), 0);
  StreamHandle trn = 0;
  ASSERT_EQ(fstrOpen("T:\\VAVUZO.TRN", "w+", "", &trn), 0);
  impInstallPhases();
  ASSERT_EQ(vavuzoPhases().importFile("ann", true, "T:\\VAVUZO.EXS", &trn, true), 0) << gPrinted;
  ASSERT_EQ(fstrClose(&trn), 0);
  FolderRef trash;
  ASSERT_EQ(fdrFindByName(pstr("Trash").data(), &trash), 0);
  const std::vector<MsgId> ids = messagesOf(trash);
  ASSERT_EQ(ids.size(), 2u);
  std::string expected;
  for (const char* subject : {"one", "two"}) {
    for (const MsgId& id : ids) {
      MsgHandle m = nullptr;
      ASSERT_EQ(msgGetHandle(&m, id, trash), 0);
      AttrValue v;
      const bool match = msgGet(m, 3, &v) == 0 && text(v.payload.data()) == subject;
      msgClose(m);
      if (!match) continue;
      char uid[64];
      ASSERT_EQ(mtl_MsgUid2Str(&id, uid, sizeof uid), 0);
      expected += std::to_string(trash.id) + "\n" + uid + "\n";
    }
  }
  // The last message of a folder is recorded under its own folder.
  const FolderRef second = folder("Second");
  const std::vector<MsgId> third = messagesOf(second);
  ASSERT_EQ(third.size(), 1u);
  char uid[64];
  ASSERT_EQ(mtl_MsgUid2Str(&third[0], uid, sizeof uid), 0);
  expected += std::to_string(second.id) + "\n" + uid + "\n";
  vavuzoResetPhases();
  down();
  EXPECT_EQ(readFile(work / "VAVUZO.TRN"), expected);
}

namespace {

// A rule engine that exports one record per candidate message the exporter
// says it exported, and on import resolves each record.
std::vector<std::pair<FolderRef, MsgId>> gCandidates;
std::vector<StatusCode> gResolved;
std::vector<ImpMessageRef> gRefs;
StatusCode fakeInit() { return 0; }
StatusCode fakeExport(uint16_t selection, uint8_t, StreamHandle* stream) {
  std::string out = "%RULES " + std::to_string(selection) + "\r\n";
  for (const auto& c : gCandidates) {
    if (!expWasExported(c.first, c.second)) continue;
    char uid[64];
    mtl_MsgUid2Str(&c.second, uid, sizeof uid);
    out += "%TICKLE " + std::to_string(c.first.id) + " " + uid + " 5\r\n";
  }
  return expWriteBytes(stream, out.data(), out.size());
}
StatusCode fakeImport(StreamHandle* stream, uint8_t, uint16_t) {
  std::string rest;
  for (int16_t c = fstrGetc(stream); c != -1; c = fstrGetc(stream)) rest += char(c);
  size_t at = 0;
  while ((at = rest.find("%TICKLE ", at)) != std::string::npos) {
    unsigned folder = 0, rule = 0;
    char uid[64] = {};
    std::sscanf(rest.c_str() + at, "%%TICKLE %u %63s %u", &folder, uid, &rule);
    ImpMessageRef ref;
    ref.tickle = 1234567;
    gResolved.push_back(impResolveMessageRef(folder, uid, rule, &ref));
    gRefs.push_back(ref);
    ++at;
  }
  return 0;
}
const EximRuleOps kFakeRules = {fakeInit, fakeExport, fakeImport};

}  // namespace

// Message-bound rules: the exporter answers for the messages it wrote, the
// importer binds a rule to the message it created (0), finds one still in
// place (17) or none (82).
TEST_F(EximStore, MessageBoundRulesFollowTheirMessages) {
  gCandidates.clear();
  gResolved.clear();
  gRefs.clear();
  eximSetRuleOps(&kFakeRules);
  up();
  MsgId kept, other;
  FolderRef tickle = folder("Tickle"), elsewhere = folder("Elsewhere");
  for (auto [ref, id] : {std::pair<FolderRef, MsgId*>{tickle, &kept}, {elsewhere, &other}}) {
    MsgHandle m = nullptr;
    ASSERT_EQ(msgCreate(ref, &m, id), 0);
    setText(m, 3, "remind me");
    setLong(m, 66, 5);
    ASSERT_EQ(msgRelease(m, id), 0);
    gCandidates.push_back({ref, *id});
  }
  down();
  runExport({"T:\\R.EXP", "-F", "Tickle"});
  ASSERT_EQ(lastExit, 0) << gPrinted;
  const std::string file = readFile(work / "R.EXP");
  EXPECT_NE(file.find("===========  RULE EXPORT  ===========\r\n\r\n%RULES 2\r\n%TICKLE "), std::string::npos) << file;
  EXPECT_EQ(file.find("%TICKLE " + std::to_string(elsewhere.id)), std::string::npos);
  // Imported beside the original: the rule goes to the new message.
  runImport({"T:\\R.EXP", "-F", "Tickle"});
  ASSERT_EQ(lastExit, 0) << gPrinted;
  ASSERT_EQ(gResolved.size(), 1u);
  EXPECT_EQ(gResolved[0], 0);
  up();
  const std::vector<MsgId> ids = messagesOf(tickle);
  ASSERT_EQ(ids.size(), 2u);
  const MsgId fresh = msgCompareIds(ids[0], kept) ? ids[1] : ids[0];
  EXPECT_TRUE(msgCompareIds(gRefs[0].id, fresh));
  EXPECT_EQ(gRefs[0].folder, tickle.id);
  MsgHandle m = nullptr;
  ASSERT_EQ(msgGetHandle(&m, fresh, tickle), 0);
  AttrValue v;
  ASSERT_EQ(msgGet(m, 66, &v), 0);
  EXPECT_EQ(valLongOf(v), 5);
  ASSERT_EQ(msgGet(m, 65, &v), 0);
  EXPECT_EQ(valTimeOf(v), 1234567);
  msgClose(m);
  // Without a map: the original still in place, or nothing.
  char uid[64];
  ASSERT_EQ(mtl_MsgUid2Str(&kept, uid, sizeof uid), 0);
  if (impState().importMap) memDisposeHandle(impState().importMap);
  impState().importMap = nullptr;
  EXPECT_EQ(impResolveMessageRef(tickle.id, uid, 5, nullptr), 17);
  EXPECT_EQ(impResolveMessageRef(tickle.id, uid, 6, nullptr), 82);
  EXPECT_EQ(impResolveMessageRef(tickle.id, "FFFFF", 5, nullptr), 82);
  down();
  // The exporter answers 0 once its run is over.
  EXPECT_EQ(expWasExported(tickle, kept), 0);
}

// Without the rule language a file that needs rules fails loudly: the
// export's own file is deleted, the import says the engine is missing.
TEST_F(EximStore, RulesWithoutTheEngineFail) {
  runExport({"T:\\RULES.EXP", "-R", "-ALL"});
  EXPECT_EQ(lastExit, 98);
  EXPECT_NE(gPrinted.find("export: unable to initialize rule engine"), std::string::npos) << gPrinted;
  EXPECT_NE(gPrinted.find("Export failed, 'T:\\RULES.EXP' deleted."), std::string::npos) << gPrinted;
  EXPECT_FALSE(fs::exists(work / "RULES.EXP"));
  writeFile(work / "OLD.RUL", "  %RULES 4\r\n");
  gPrinted.clear();
  runImport({"T:\\OLD.RUL"});
  EXPECT_EQ(lastExit, 98);
  EXPECT_NE(gPrinted.find("Entering compatibility mode...reading rules:"), std::string::npos) << gPrinted;
  EXPECT_NE(gPrinted.find("Error: unable to clear rules"), std::string::npos) << gPrinted;
}

// The synchroniser's download import installs no rules, and an upload's
// file installs only what the synchroniser's scope allows.
TEST_F(EximStore, ExchangeFilesInstallOnlyWhatTheSynchroniserAllows) {
  static uint16_t seen = 0xFFFF;
  static int calls = 0;
  static const EximRuleOps kRecording = {fakeInit, fakeExport, [](StreamHandle*, uint8_t, uint16_t selection) {
                                           seen = selection;
                                           ++calls;
                                           return StatusCode(0);
                                         }};
  eximSetRuleOps(&kRecording);
  // A rules-only file ('%') from elsewhere.
  writeFile(work / "VAVUZO.EXP", "%RULES 7\r\n");
  up();
  calls = 0;
  EXPECT_EQ(impImportFile("ann", false, "T:\\VAVUZO.EXP", nullptr, false), 0) << gPrinted;
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(impImportFile("ann", true, "T:\\VAVUZO.EXP", nullptr, false), 0) << gPrinted;
  EXPECT_EQ(calls, 0);  // the user's rules are outside the default scope
  impSetSyncRuleScope(kRulUser | kRulMessageBound);
  EXPECT_EQ(impImportFile("ann", true, "T:\\VAVUZO.EXP", nullptr, false), 0) << gPrinted;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, kRulUser);
  impSetSyncRuleScope(kRulMessageBound);
  down();
}

// A recovery imports its file again from the start: messages whose link
// pair their folder already holds are not stored twice.
TEST_F(EximStore, RecoveryDoesNotStoreAMessageTwice) {
  const std::string file =
      "Export Version: VAVUZO 1.0\r\n\r\n"
      "\r\n=================  FOLDER \"Inbox2\"  (1 of 1)  =================\r\nOriginal Folder Uid: 3\r\n"
      "\r\n-----------------  MESSAGE 1 of 2  -----------------\r\n\r\nSubject: one\r\n"
      "Primary Folder Name: General\r\nPrimary Message Id: AB12\r\n"
      "\r\n-----------------  MESSAGE 2 of 2  -----------------\r\n\r\nSubject: two\r\n"
      "Primary Folder Name: General\r\nPrimary Message Id: AB13\r\n"
      "\r\n===========  EXPORT COMPLETE  ===========\r\n\r\n";
  writeFile(work / "VAVUZO.EXP", file);
  up();
  ASSERT_EQ(impTextBufCreate(), 0);
  ASSERT_EQ(impImportFile("ann", false, "T:\\VAVUZO.EXP", nullptr, false), 0) << gPrinted;
  EXPECT_EQ(messagesOf(folder("Inbox2")).size(), 2u);
  vavuzoRun().recoveryDetected = 1;
  ASSERT_EQ(impImportFile("ann", false, "T:\\VAVUZO.EXP", nullptr, false), 0) << gPrinted;
  EXPECT_EQ(messagesOf(folder("Inbox2")).size(), 2u);
  vavuzoRun().recoveryDetected = 0;
  ASSERT_EQ(impImportFile("ann", false, "T:\\VAVUZO.EXP", nullptr, false), 0) << gPrinted;
  EXPECT_EQ(messagesOf(folder("Inbox2")).size(), 4u);
  down();
}

// An upload stopped before VAVUZO.TRN named its network copies: uploaded
// again, each message's copy replaces the one with its origin pair; copies
// of other messages and messages with no origin stay.
TEST_F(EximStore, AnUploadAfterAStoppedOneReplacesItsUnrecordedCopies) {
  const std::string file =
      "Export Version: VAVUZO 1.0\r\n\r\n"
      "\r\n=================  FOLDER \"Projects\"  (1 of 1)  =================\r\nOriginal Folder Uid: 9\r\n"
      "\r\n-----------------  MESSAGE 1 of 3  -----------------\r\n\r\nSubject: one\r\n"
      "Origin Folder Name: Projects\r\nOrigin Message Id: 1\r\n"
      "\r\n-----------------  MESSAGE 2 of 3  -----------------\r\n\r\nSubject: two\r\n"
      "Origin Folder Name: Projects\r\nOrigin Message Id: 2\r\n"
      "\r\n-----------------  MESSAGE 3 of 3  -----------------\r\n\r\nSubject: no origin\r\n"
      "\r\n===========  EXPORT COMPLETE  ===========\r\n\r\n";
  writeFile(work / "VAVUZO.EXS", file);
  up();
  ASSERT_EQ(impTextBufCreate(), 0);
  impInstallPhases();
  struct Case {
    const char* what;
    bool stopped;  // VAVUZO.TRN was there at the start of the run
    size_t held;   // messages in the folder afterwards
  };
  const Case cases[] = {
      {"the first upload", false, 3},
      {"again after a stop: the two copies replaced, the one with no origin doubled", true, 4},
      {"again with no stop: nothing is looked for", false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vavuzoRun().uploadStopped = c.stopped ? 1 : 0;
    StreamHandle trn = 0;
    ASSERT_EQ(fstrOpen("T:\\VAVUZO.TRN", "w+", "", &trn), 0);
    ASSERT_EQ(vavuzoPhases().importFile("ann", true, "T:\\VAVUZO.EXS", &trn, true), 0) << gPrinted;
    ASSERT_EQ(fstrClose(&trn), 0);
    const FolderRef projects = folder("Projects");
    const std::vector<MsgId> ids = messagesOf(projects);
    EXPECT_EQ(ids.size(), c.held);
    // VAVUZO.TRN names the three copies made now, each of them still there.
    const std::string trnText = readFile(work / "VAVUZO.TRN");
    size_t named = 0;
    for (const MsgId& id : ids) {
      char uid[64];
      ASSERT_EQ(mtl_MsgUid2Str(&id, uid, sizeof uid), 0);
      if (trnText.find("\n" + std::string(uid) + "\n") != std::string::npos) ++named;
    }
    EXPECT_EQ(named, 3u) << trnText;
  }
  vavuzoRun().uploadStopped = 0;
  vavuzoResetPhases();
  down();
}

// The EXPORT tool's command line: options, errors, exit codes, and the
// output deleted only when this run created it and failed.
TEST_F(EximStore, ExportCommandLines) {
  up();
  buildFixtureStore();
  down();
  std::vector<std::string> many = {"T:\\X.EXP", "-F"};
  for (int i = 0; i < 33; ++i) many.push_back("f" + std::to_string(i));
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* printed;
    const char* output;   // the file that must exist afterwards, or ""
    const char* holds;    // a text the output holds, or ""
    const char* lacks;    // a text the output must not hold, or ""
  } cases[] = {
      {{}, 0, "usage: export", "", "", ""},
      {{"-?"}, 0, "usage: export", "", "", ""},
      {{"-h"}, 0, "usage: export", "", "", ""},
      {{"-Q"}, 1, "export: unknown option 'Q'", "", "", ""},
      {{"T:\\X.EXP", "T:\\Y.EXP"}, 1, "export: command error at 'T:\\Y.EXP'", "", "", ""},
      {{"T:\\X.EXP", "-A2"}, 1, "export: -a2 must be followed by a pathname", "", "", ""},
      {{"T:\\X.EXP", "-a2", "T:\\NOPE"}, 1, "export: directory \"T:\\NOPE\" does not exist", "", "", ""},
      {{"T:\\X.EXP", "-A7"}, 1, "export: unknown command '-a7'", "", "", ""},
      {{"T:\\X.EXP", "-U"}, 1, "export: \"-u\" must be followed by a login name", "", "", ""},
      {{"T:\\X.EXP", "-E", "-ALL"}, 1, "export: \"-e\" must be followed by a directory path", "", "", ""},
      {{"T:\\X.EXP", "-F"}, 1, "export: missing argument for switch -F", "", "", ""},
      {many, 1, "export: too many folders specified (32 maximum)", "", "", ""},
      {{"-ALL"}, 1, "export: No output file specified", "", "", ""},
      {{"T:\\X.EXP", "-F", "Nope"}, 1, "export: no valid folder names found, quitting", "", "", ""},
      {{"T:\\NODIR\\X.EXP", "-ALL"}, 1, "export: error opening file \"T:\\NODIR\\X.EXP\"", "", "", ""},
      {{"T:\\X.EXP", "-T", "-ALL"}, 1, "because the OrvaneMail Inbox is not encrypted", "", "", ""},
      {{"T:\\X.EXP", "-R"}, 98, "Export failed, 'T:\\X.EXP' deleted.", "", "", ""},
      {{"T:\\X.EXP", "-F", "work", "Nope"}, 0, "export: folder 'Nope' not found, ignored", "X.EXP", "FOLDER \"Work\"",
       "FOLDER \"Empty\""},
      {{"T:\\X.EXP", "-Fwork", "-ALL"}, 0, "Writing messages to file: \"T:\\X.EXP\"", "X.EXP", "FOLDER \"Empty\"",
       "FOLDER \"Work\""},
      {{"T:\\X.EXP", "-P", "-ALL"}, 0, "", "X.EXP", "\f\r\n=================  FOLDER", ""},
      {{"T:\\X.EXP", "-ALL", "-U", "ann"}, 0, "Starting export for user: \"ann\"", "X.EXP", "Username: ann\r\n", ""},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove(work / "X.EXP", ec);
    gPrinted.clear();
    runExport(c.args);
    const std::string what = c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(lastExit, c.exit) << what << "\n" << gPrinted;
    EXPECT_NE(gPrinted.find(c.printed), std::string::npos) << what << "\n" << gPrinted;
    EXPECT_EQ(fs::exists(work / "X.EXP"), c.output[0] != 0) << what;
    if (c.output[0]) {
      const std::string out = readFile(work / c.output);
      EXPECT_NE(out.find(c.holds), std::string::npos) << what;
      if (c.lacks[0]) {
        EXPECT_EQ(out.find(c.lacks), std::string::npos) << what;
      }
    }
  }
  // -W: the export goes to the console; a failure there deletes nothing.
  eximSetConsoleSink(captureConsole);
  gConsole.clear();
  runExport({"-W", "-ALL"});
  EXPECT_EQ(lastExit, 0);
  EXPECT_EQ(gConsole.compare(0, 49, std::string(49, '=')), 0) << gConsole.substr(0, 100);
  EXPECT_NE(gConsole.find("EXPORT COMPLETE"), std::string::npos);
  gPrinted.clear();
  runExport({"-W", "-R"});
  EXPECT_EQ(lastExit, 98);
  EXPECT_EQ(gPrinted.find("deleted"), std::string::npos) << gPrinted;
}

// The IMPORT tool's command line.
TEST_F(EximStore, ImportCommandLines) {
  up();
  buildFixtureStore();
  down();
  runExport({"T:\\A1.EXP", "-ALL"});
  ASSERT_EQ(lastExit, 0);
  fs::create_directories(work / "ATT");
  std::vector<std::string> many = {"T:\\A1.EXP", "-F"};
  for (int i = 0; i < 21; ++i) many.push_back("f" + std::to_string(i));
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* printed;
    int workMessages;  // messages in Work afterwards (2 before), -1: not checked
  } cases[] = {
      {{}, 1, "usage: import", -1},
      {{"-?"}, 1, "usage: import", -1},
      {{"-Q"}, 1, "Unknown option 'Q'", -1},
      {{"T:\\A1.EXP", "T:\\B.EXP"}, 1, "Command error at 'T:\\B.EXP'", -1},
      {{"T:\\A1.EXP", "-A2"}, 1, "Command error: \"-a2\" must be followed by a pathname", -1},
      {{"T:\\A1.EXP", "-A2", "T:\\NOPE"}, 1, "Directory \"T:\\NOPE\" does not exist", -1},
      {{"T:\\A1.EXP", "-A9"}, 1, "Unknown command '-a9'", -1},
      {{"T:\\A1.EXP", "-E"}, 1, "Command error: \"-e\" must be followed by a pathname", -1},
      {{"T:\\A1.EXP", "-F"}, 1, "Command error: \"-f\" must be followed by a folder name", -1},
      {{"T:\\A1.EXP", "-U", "-ALL"}, 1, "Command error: \"-u\" must be followed by a login name", -1},
      {many, 1, "too many folders specified (20 maximum)", -1},
      {{"-ALL"}, 1, "Command error:  No input file specified", -1},
      {{"T:\\MISSING.EXP", "-ALL"}, 82, "Error opening file \"T:\\MISSING.EXP\"", 2},
      {{"T:\\A1.EXP", "-F", "Empty"}, 0, "Skipping folder \"Work\", (2 of 2) ...", 2},
      {{"T:\\A1.EXP", "-ALL", "-F", "WORK"}, 0, "Skipping folder \"Work\", (2 of 2) ...", 2},
      {{"T:\\A1.EXP", "-F", "work"}, 0, "Reading folder \"Work\", (2 of 2) ...opened.", 4},
      {{"T:\\A1.EXP", "-ALL", "-C"}, 0, " and cleared", 2},
      {{"T:\\A1.EXP", "-A2", "T:\\ATT", "-ALL"}, 0, "Warning: -a2, specified, but attachments stored in this file.", 4},
  };
  for (const Case& c : cases) {
    gPrinted.clear();
    runImport(c.args);
    const std::string what = c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(lastExit, c.exit) << what << "\n" << gPrinted;
    EXPECT_NE(gPrinted.find(c.printed), std::string::npos) << what << "\n" << gPrinted;
    if (c.workMessages >= 0) {
      up();
      EXPECT_EQ(messagesOf(folder("Work")).size(), size_t(c.workMessages)) << what;
      down();
    }
    // Back to the two messages of the fixture.
    up();
    FolderHandle h = nullptr;
    FolderRef ref = folder("Work");
    if (messagesOf(ref).size() != 2 && fdrGetHandle(ref, &h) == 0) {
      fdrEmpty(h);
      fdrRelease(h);
      down();
      freshMailbox(mail);
      up();
      buildFixtureStore();
    }
    down();
  }
  // -I: the export file from the console.
  static std::string input;
  input = readFile(work / "A1.EXP");
  eximSetConsoleSource([](char* buffer, size_t size) {
    const size_t n = std::min(size, input.size());
    std::memcpy(buffer, input.data(), n);
    input.erase(0, n);
    return n;
  });
  runImport({"-I", "-F", "Work"});
  EXPECT_EQ(lastExit, 0) << gPrinted;
  up();
  EXPECT_EQ(messagesOf(folder("Work")).size(), 4u);
  down();
  // A file-form attachment line naming anything but x<hex>.att is refused.
  const std::string file =
      "Attachments to: T:\\ATT\\*.ATT\r\n\r\n"
      "\r\n=================  FOLDER \"Files\"  (1 of 1)  =================\r\n"
      "\r\n-----------------  MESSAGE 1 of 1  -----------------\r\n\r\nSubject: s\r\n"
      "Attachment Records: [2 attachments follow]\r\n"
      "-----  Attachment  1 written to file \"..\\..\\MAIL\\OMAIL.CFG\"  (\"STOLEN.TXT\")\r\n\r\n\r\n"
      "-----  Attachment  2 written to file \"X0000A.ATT\"  (\"GOOD.TXT\")\r\n\r\n\r\n"
      "\r\n===========  EXPORT COMPLETE  ===========\r\n\r\n";
  fs::create_directories(work / "ATT");
  writeFile(work / "ATT" / "x0000a.att", "good bytes");
  writeFile(work / "F.EXP", file);
  gPrinted.clear();
  runImport({"T:\\F.EXP", "-A2", "T:\\ATT", "-ALL"});
  EXPECT_EQ(lastExit, 0) << gPrinted;
  EXPECT_NE(gPrinted.find("Error opening file \"..\\..\\MAIL\\OMAIL.CFG\"...skipped."), std::string::npos) << gPrinted;
  // What the store holds, as the exporter finds it.
  runExport({"T:\\FILES.EXP", "-F", "Files"});
  ASSERT_EQ(lastExit, 0) << gPrinted;
  const std::string files = readFile(work / "FILES.EXP");
  EXPECT_NE(files.find("ATTACHMENT \"GOOD.TXT\"  (1 of 1)"), std::string::npos) << files;
  EXPECT_NE(files.find("676F6F64206279746573"), std::string::npos) << files;
  EXPECT_EQ(files.find("STOLEN"), std::string::npos) << files;
}

// The synchroniser's download import marks new Inbox mail as processed and
// announces it; a read message, or one in another folder, gets neither.
TEST_F(EximStore, DownloadImportAnnouncesNewInboxMail) {
  const std::string file =
      "Export Version: VAVUZO 1.0\r\n\r\n"
      "\r\n=================  FOLDER \"Inbox\"  (1 of 2)  =================\r\n"
      "\r\n-----------------  MESSAGE 1 of 2  -----------------\r\n\r\nSubject: new\r\n"
      "\r\n-----------------  MESSAGE 2 of 2  -----------------\r\n\r\nSubject: seen\r\nRead: TRUE\r\n"
      "\r\n=================  FOLDER \"Other\"  (2 of 2)  =================\r\n"
      "\r\n-----------------  MESSAGE 1 of 1  -----------------\r\n\r\nSubject: elsewhere\r\n"
      "\r\n===========  EXPORT COMPLETE  ===========\r\n\r\n";
  writeFile(work / "VAVUZO.EXP", file);
  // A mailbox whose first folder is built-in folder 1, the Inbox.
  freshMailbox(mail, kFolderInbox);
  up();
  FolderRef inbox;
  inbox.id = kFolderInbox;
  uint8_t name[256] = {};
  if (fdrGetNameById(inbox, name) != 0 || text(name) != "Inbox") {
    FolderHandle h = nullptr;
    ASSERT_EQ(fdrCreate(pstr("Inbox").data(), &h), 0);
    ASSERT_EQ(fdrGetId(h, &inbox), 0);
    fdrRelease(h);
  }
  if (inbox.id != kFolderInbox) {
    down();
    GTEST_SKIP() << "this mailbox has no built-in Inbox";
  }
  const uint16_t before = evtCount();
  ASSERT_EQ(impTextBufCreate(), 0);
  ASSERT_EQ(impImportFile("ann", false, "T:\\VAVUZO.EXP", nullptr, false), 0) << gPrinted;
  EXPECT_EQ(evtCount(), before + 1);
  auto processed = [](FolderRef ref, const std::string& subject) {
    for (const MsgId& id : messagesOf(ref)) {
      MsgHandle m = nullptr;
      if (msgGetHandle(&m, id, ref) != 0) continue;
      AttrValue v;
      const bool match = msgGet(m, 3, &v) == 0 && text(v.payload.data()) == subject;
      const bool p = msgGetBool(m, 144);
      msgClose(m);
      if (match) return p ? 1 : 0;
    }
    return -1;
  };
  EXPECT_EQ(processed(inbox, "new"), 1);
  EXPECT_EQ(processed(inbox, "seen"), 0);
  EXPECT_EQ(processed(folder("Other"), "elsewhere"), 0);
  down();
}

// The import tool opens the store in the user's mail directory whatever the
// current directory is, and a message waiting to be sent that it files into
// the Outbox is written there (the store layer does not write a waiting
// Outbox message on release), with its attachment.
TEST_F(EximStore, ImportFillsTheOutboxFromAnyDirectory) {
  const std::string file =
      "Export Version: 2.2\r\nAttachments to: [this file]\r\n\r\n"
      "\r\n=================  FOLDER \"Inbox\"  (1 of 2)  =================\r\n"
      "----------------- [No messages in this folder] -----------------\r\n\r\n"
      "\r\n=================  FOLDER \"Outbox\"  (2 of 2)  =================\r\n"
      "\r\n-----------------  MESSAGE 1 of 2  -----------------\r\n\r\nSubject: waiting\r\nUnsent: TRUE\r\n"
      "Attachments: TRIP.TXT\r\nAttachment Records: [1 attachment follows]\r\n"
      "\r\n-----------------  ATTACHMENT \"TRIP.TXT\"  (1 of 1)  -----------------\r\n\r\n"
      "7472697020\r\n\r\n"
      "\r\n-----------------  MESSAGE 2 of 2  -----------------\r\n\r\nSubject: kept\r\n"
      "\r\n===========  EXPORT COMPLETE  ===========\r\n\r\n";
  writeFile(work / "OUT.EXP", file);
  freshMailbox(mail, kFolderInbox);
  procSetMailboxDir("");
  dos::selectDisk('T' - 'A');
  ASSERT_EQ(dos::getCurrentDrive(), 'T' - 'A');
  runImport({"T:\\OUT.EXP", "-ALL"});
  EXPECT_EQ(lastExit, 0) << gPrinted;
  EXPECT_FALSE(fs::exists(work / "folders")) << "the store was made in the current directory";
  procSetMailboxDir("M:\\");
  up();
  FolderRef outbox = folder("Outbox");
  EXPECT_EQ(outbox.id, kFolderOutbox);
  std::map<std::string, std::pair<bool, std::string>> found;  // subject -> unsent, attached
  for (const MsgId& id : messagesOf(outbox)) {
    MsgHandle m = nullptr;
    ASSERT_EQ(msgGetHandle(&m, id, outbox), 0);
    AttrValue v;
    std::string subject = msgGet(m, 3, &v) == 0 ? text(v.payload.data()) : "";
    // The attachment's record (attribute 26) came along.
    AttrValue records;
    const bool attached = msgGet(m, 26, &records) == 0;
    found[subject] = {msgGetBoolRaw(m, 25), attached ? "1" : "0"};
    msgClose(m);
  }
  down();
  procSetMailboxDir("");
  ASSERT_EQ(found.size(), 2u) << gPrinted;
  EXPECT_TRUE(found["waiting"].first);
  EXPECT_EQ(found["waiting"].second, "1");
  EXPECT_FALSE(found["kept"].first);
}
