// The download's recovery journal (VAVUZO.EXL) and the import's progress
// record (VAVUZO.IML): their lines against fixtures made independently
// (fixtures/journal/make_journal.py), damaged lines, and on two real
// mailboxes a download stopped at each of its steps: the recovery imports
// only whole sections, the next export leg redoes the pending network step
// once, and a recovery after a stop inside the import stores nothing twice.
#include <string>
#include <vector>

#include "exim.h"
#include "vavuzo_two_stores.h"
#include "wprog_test_folders.h"

using namespace vavuzotest;

namespace {

std::string fixture(const char* name) {
  std::ifstream in(std::string("fixtures/journal/") + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

MsgId idOf(uint32_t n) {
  MsgId id;
  valPut32(id.bytes.data(), n);
  for (size_t k = 0; k < 14; ++k) id.bytes[4 + k] = static_cast<uint8_t>((n + k) & 0xFF);
  return id;
}

VavuzoJournalStep step(uint32_t length, VavuzoStepKind kind, uint32_t folder, uint32_t second, uint32_t n,
                       const std::string& name, int32_t total = 0, int64_t log = -1) {
  VavuzoJournalStep s;
  s.length = length;
  s.kind = kind;
  s.folder.id = folder;
  s.folder.second = second;
  s.id = idOf(n);
  s.folderName = name;
  s.total = total;
  s.logSize = log;
  return s;
}

bool same(const VavuzoJournalStep& a, const VavuzoJournalStep& b) {
  return a.length == b.length && a.kind == b.kind && a.folder.id == b.folder.id && a.folder.second == b.folder.second &&
         a.id.bytes == b.id.bytes && a.folderName == b.folderName && a.total == b.total && a.logSize == b.logSize;
}

const VavuzoJournalStep kSteps[] = {
    step(0, VavuzoStepKind::Skip, 1, 3, 7, "General", 307200, 0),
    step(2817, VavuzoStepKind::Tag, 1, 3, 8, "General"),
    step(24190, VavuzoStepKind::Delete, 6, 3, 9, "Project 100% \x01" "done"),
    step(24190, VavuzoStepKind::Skip, 6, 3, 10, "", -5, -1),
    step(4294967295u, VavuzoStepKind::Tag, 4294967295u, 4294967295u, 0xFFFFFFFFu, "Last"),
};

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(VavuzoJournal, LinesAreTheFixturesAndReadBack) {
  std::string written;
  for (const VavuzoJournalStep& s : kSteps) {
    const std::string line = vavuzoJournalLine(s);
    written += line;
    VavuzoJournalStep back;
    ASSERT_TRUE(vavuzoJournalParseLine(line.substr(0, line.size() - 2), &back)) << line;
    EXPECT_TRUE(same(back, s)) << line;
  }
  EXPECT_EQ(written, fixture("steps.exl"));
  VavuzoJournalStep last;
  uint32_t damaged = 9;
  const std::string file = fixture("steps.exl");
  ASSERT_TRUE(vavuzoJournalLast(bytesOf(file), file.size(), &last, &damaged));
  EXPECT_EQ(damaged, 0u);
  EXPECT_TRUE(same(last, kSteps[4]));
}

TEST(VavuzoJournal, DamagedLinesAreSkippedAndACutLastLineIgnored) {
  // Three damaged lines before the second sound one, three after it; the
  // last line lacks its CR LF (a stop while it was written).
  const std::string file = fixture("damaged.exl");
  VavuzoJournalStep last;
  uint32_t damaged = 0;
  ASSERT_TRUE(vavuzoJournalLast(bytesOf(file), file.size(), &last, &damaged));
  EXPECT_EQ(damaged, 6u);
  EXPECT_TRUE(same(last, kSteps[1]));
  struct Case {
    const char* line;
  };
  const Case bad[] = {
      {""},
      {"12"},
      {"12 TAG"},
      {"12 TAG 1 3"},
      {"12 TAG 1 3 0800000008090a0b0c0d0e0f101112131415"},      // no blank before the name
      {"12 TAG 1 3 0800000008090a0b0c0d0e0f10111213141g x"},    // not hexadecimal
      {"12 tag 1 3 0800000008090a0b0c0d0e0f101112131415 x"},    // kinds are upper case
      {"-1 TAG 1 3 0800000008090a0b0c0d0e0f101112131415 x"},
      {"12  TAG 1 3 0800000008090a0b0c0d0e0f101112131415 x"},   // two blanks
      {"12 TAG 1 99999999999 0800000008090a0b0c0d0e0f101112131415 x"},
      {"12 SKIP 1 3 0800000008090a0b0c0d0e0f101112131415 5 x"},  // log size missing
      {"12 SKIP 1 3 0800000008090a0b0c0d0e0f101112131415 2147483648 - x"},
      {"12 SKIP 1 3 0800000008090a0b0c0d0e0f101112131415 5 -1 x"},
      {"12 TAG 1 3 0800000008090a0b0c0d0e0f101112131415 a\tb"},  // a control character unescaped
      {"12 TAG 1 3 0800000008090a0b0c0d0e0f101112131415 a%zz"},
  };
  for (const Case& c : bad) {
    VavuzoJournalStep s;
    EXPECT_FALSE(vavuzoJournalParseLine(c.line, &s)) << c.line;
  }
  VavuzoJournalStep s;
  ASSERT_TRUE(vavuzoJournalParseLine("12 SKIP 1 3 0800000008090a0b0c0d0e0f101112131415 -2147483648 7 a b", &s));
  EXPECT_EQ(s.total, INT32_MIN);
  EXPECT_EQ(s.logSize, 7);
  EXPECT_EQ(s.folderName, "a b");
  // Nothing sound: no step.
  const std::string none = "junk\r\n12 TAG 1 3 0800000008090a0b0c0d0e0f101112131415 x";
  EXPECT_FALSE(vavuzoJournalLast(bytesOf(none), none.size(), &s, &damaged));
  EXPECT_EQ(damaged, 1u);
}

TEST(VavuzoJournal, ImportMarksAreTheFixturesAndDamagedOnesAreSkipped) {
  const VavuzoImportMark marks[] = {{1, {1, 0}, 0}, {2, {1, 0}, 1}, {3, {6, 0}, 41}};
  std::string written;
  for (const VavuzoImportMark& m : marks) written += vavuzoImportMarkLine(m);
  EXPECT_EQ(written, fixture("marks.iml"));
  VavuzoImportMark last;
  uint32_t damaged = 9;
  ASSERT_TRUE(vavuzoImportMarkLast(bytesOf(written), written.size(), &last, &damaged));
  EXPECT_EQ(damaged, 0u);
  EXPECT_EQ(last.ordinal, 3u);
  EXPECT_EQ(last.folder.id, 6u);
  EXPECT_EQ(last.count, 41u);
  const std::string file = fixture("damaged.iml");
  ASSERT_TRUE(vavuzoImportMarkLast(bytesOf(file), file.size(), &last, &damaged));
  EXPECT_EQ(damaged, 4u);
  EXPECT_EQ(last.ordinal, 2u);
  EXPECT_EQ(last.count, 1u);
}

// ---- on two mailboxes --------------------------------------------------------------------------

StatusCode produce(uintptr_t ctx, uint8_t* buffer, uint16_t size, uint16_t* count) {
  auto* src = reinterpret_cast<std::string*>(ctx);
  *count = uint16_t(std::min<size_t>(size, src->size()));
  std::memcpy(buffer, src->data(), *count);
  src->erase(0, *count);
  return 0;
}

StatusCode consume(uintptr_t ctx, const uint8_t* bytes, uint16_t count, uint16_t* taken) {
  reinterpret_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(bytes), count);
  *taken = count;
  return 0;
}

// An attachment's bytes, told from any other message's.
std::string contentOf(const std::string& subject, size_t size) {
  std::string data;
  for (size_t k = 0; k < size; ++k) data += static_cast<char>('a' + (k * 7 + subject.size()) % 26);
  return data;
}

std::string gPrinted;
void keepPrinted(const char* text) { gPrinted += text; }

class Journal : public TwoStores {
 protected:
  void SetUp() override {
    TwoStores::SetUp();
    withoutAddressBooks();
    logSetPath((root / "omail.log").string().c_str());
    expResetState();
    impResetState();
    eximSetOutput(EximOutput::Null);
    gPrinted.clear();
    eximSetPrintHook(keepPrinted);
    VavuzoRun& run = vavuzoRun();
    std::strcpy(run.downloadPath, "M:\\VAVUZO.EXP");
    std::strcpy(run.journalPath, "M:\\VAVUZO.EXL");
    std::strcpy(run.importLogPath, "M:\\VAVUZO.IML");
    vavuzoConfig().networkSelection = 1;
    vavuzoConfig().threshold = 10000;
    vavuzoConfig().useThreshold = 1;
    ASSERT_EQ(impTextBufCreate(), 0);
  }
  void TearDown() override {
    vavuzoJournalFinish(false);
    vavuzoImportLogClose();
    impTextBufFree();
    eximSetPrintHook(nullptr);
    expClose();
    TwoStores::TearDown();
  }
  std::string shown() { return win::test::RecordedEditOutput(); }
  // A network message with a subject and one attachment of `size` bytes.
  MsgId make(FolderRef where, const std::string& subject, size_t size) {
    MsgHandle m = nullptr;
    MsgId id;
    EXPECT_EQ(msgCreate(where, &m, &id), 0);
    setText(m, 3, subject.c_str());
    if (size) {
      std::string data = contentOf(subject, size);
      AttachmentInfo record;
      record.context = reinterpret_cast<uintptr_t>(&data);
      uint8_t p[256];
      vavuzoToPStr(subject + ".BIN", p);
      EXPECT_EQ(msgWriteAttachment(m, p, produce, &record), 0);
      ListHandle names = nullptr;
      EXPECT_EQ(lstCreate(kValText2, kLstVariable, 0, &names), 0);
      EXPECT_EQ(lstInsertPStr(names, -1, p), 0);
      AttrValue v;
      EXPECT_EQ(valSetList(&v, names), 0);
      EXPECT_EQ(msgSetReplace(m, 9, &v), 0);
    }
    MsgId final;
    EXPECT_EQ(msgRelease(m, &final), 0);
    return final;
  }
  // The subjects of a folder's messages (with their attachments' sizes), in order.
  std::vector<std::string> subjects(FolderRef f) {
    std::vector<std::string> out;
    for (const MsgId& id : wprogtest::folderMessages(f)) {
      MsgHandle m = nullptr;
      if (msgGetHandle(&m, id, f)) continue;
      std::string s = textOf(m, 3);
      uint8_t name[256];
      vavuzoToPStr(s + ".BIN", name);
      std::string bytes;
      AttachmentInfo record;
      AttrValue names;
      StatusCode rst = vavuzoReadRaw(m, 9, &names);
      if (!rst) rst = msgReadAttachment(m, name, consume, reinterpret_cast<uintptr_t>(&bytes), &record);
      if (rst == 0)
        s += bytes == contentOf(textOf(m, 3), bytes.size()) ? " " + std::to_string(bytes.size()) : " <changed>";
      msgClose(m);
      out.push_back(s);
    }
    return out;
  }
  // Every message of a folder deleted, one by one.
  void emptyFolder(FolderRef f) {
    for (const MsgId& id : wprogtest::folderMessages(f)) {
      MsgHandle m = nullptr;
      ASSERT_EQ(msgGetHandle(&m, id, f), 0);
      ASSERT_EQ(msgDelete(m), 0);
    }
    ASSERT_TRUE(subjects(f).empty());
  }
  std::string attr(FolderRef f, const MsgId& id, AttrNumber a) {
    MsgHandle m = nullptr;
    if (msgGetHandle(&m, id, f)) return "<gone>";
    std::string s = textOf(m, a);
    msgClose(m);
    return s;
  }
  // The network's "Work" folder: five messages, the fourth too large.
  struct Network {
    FolderRef work;
    std::vector<MsgId> ids;
  };
  Network network() {
    Network n;
    n.work = folder("Work");
    n.ids.push_back(make(n.work, "one", 3000));
    n.ids.push_back(make(n.work, "two", 0));
    n.ids.push_back(make(n.work, "three", 9000));
    n.ids.push_back(make(n.work, "big", 20000));
    n.ids.push_back(make(n.work, "five", 200));
    return n;
  }
  // One download export leg on the network store, as the run has it.
  StatusCode exportLeg() {
    EXPECT_EQ(connect(kVavuzoNetwork), 0) << gConsole;
    return vavuzoExportStep();
  }
  // The local store's import of VAVUZO.EXP, as a run or its recovery does it.
  StatusCode importLeg(bool recovery) {
    EXPECT_EQ(connect(kVavuzoLocal), 0) << gConsole;
    vavuzoRun().recoveryDetected = recovery ? 1 : 0;
    StatusCode st = 0;
    if (recovery) st = vavuzoJournalCutExchange();
    if (!st) st = impImportFile("ann", false, vavuzoRun().downloadPath, nullptr, false);
    vavuzoRun().recoveryDetected = 0;
    return st;
  }
  FolderRef localWork() {
    EXPECT_EQ(connect(kVavuzoLocal), 0) << gConsole;
    return folder("Work");
  }
  std::vector<std::string> journalLines() {
    std::vector<std::string> out;
    std::string text = read(mail / "VAVUZO.EXL");
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find("\r\n", at);
      if (end == std::string::npos) break;
      out.push_back(text.substr(at, end + 2 - at));
      at = end + 2;
    }
    return out;
  }
};

// The state a stop leaves: the journal up to some line, VAVUZO.EXP longer
// than that line says (the next section was being written). The recovery
// imports the whole sections only, each message with its whole attachment;
// the next leg redoes the last line's step once and downloads the rest.
TEST_F(Journal, AStopWhileTheFileIsWrittenImportsOnlyWholeSectionsAndRedoesTheLastStepOnce) {
  Network net;
  ASSERT_EQ(connect(kVavuzoNetwork), 0) << gConsole;
  net = network();
  // A whole leg, its journal kept as it stood before the leg finished.
  ASSERT_EQ(vavuzoJournalBegin(), 0);
  {
    uint8_t refused = 0;
    ASSERT_EQ(expOpenFile("ann", vavuzoRun().downloadPath, kVavuzoBannerLines, &refused), 0);
    uint16_t count = 0;
    VavuzoExportFlags flags = vavuzoExportFlagsFor(true);
    flags.serverQuery = 0;
    ASSERT_EQ(vavuzoExportFolders(nullptr, "", flags, &count), 0) << shown();
    EXPECT_EQ(count, 4);
    ASSERT_EQ(expFinish(), 0);
    ASSERT_EQ(expClose(), 0);
    vavuzoJournalFinish(false);
  }
  const std::string whole = read(mail / "VAVUZO.EXP");
  const std::vector<std::string> lines = journalLines();
  // one, two, three tagged; big skipped; five tagged.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[3].find(" SKIP "), std::string::npos);
  std::vector<uint32_t> lengths;
  for (const std::string& l : lines) {
    VavuzoJournalStep s;
    ASSERT_TRUE(vavuzoJournalParseLine(l.substr(0, l.size() - 2), &s)) << l;
    lengths.push_back(s.length);
  }
  const std::string attachLog = read(mail / "ATTACH.LOG");
  ASSERT_NE(attachLog.find("Subject: big"), std::string::npos);

  struct Case {
    const char* what;
    size_t lines;          // journal lines written before the stop
    size_t cutAt;          // VAVUZO.EXP's length at the stop
    bool tagDone;          // the last line's network step happened
    std::vector<std::string> imported;
  };
  const Case cases[] = {
      {"before the first line: nothing whole", 0, 2000, false, {}},
      {"in the second section, the first tagged", 1, lengths[0] + 40, true, {"one 3000"}},
      {"the first section on the disk, its tag pending", 1, lengths[0], false, {"one 3000"}},
      {"in the third section's attachment", 2, lengths[1] + 3000, true, {"one 3000", "two"}},
      {"after the skip was noted, before its entry", 4, lengths[2] + 100, false,
       {"one 3000", "two", "three 9000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The network as the stopped run left it: steps done up to the last line.
    ASSERT_EQ(connect(kVavuzoNetwork), 0);
    for (size_t k = 0; k < net.ids.size(); ++k) {
      MsgHandle m = nullptr;
      ASSERT_EQ(msgGetHandle(&m, net.ids[k], net.work), 0);
      for (AttrNumber a : {112, 113, 159, 160}) vavuzoRemoveAttr(m, a);
      ASSERT_EQ(msgClose(m), 0);
    }
    for (size_t k = 0; k < c.lines; ++k) {
      VavuzoJournalStep s;
      ASSERT_TRUE(vavuzoJournalParseLine(lines[k].substr(0, lines[k].size() - 2), &s));
      if (k + 1 < c.lines || c.tagDone) {
        ASSERT_EQ(vavuzoRedoStep(s), 0);
      }
    }
    std::string journal;
    for (size_t k = 0; k < c.lines; ++k) journal += lines[k];
    std::ofstream(mail / "VAVUZO.EXL", std::ios::binary) << journal;
    std::ofstream(mail / "VAVUZO.EXP", std::ios::binary) << whole.substr(0, c.cutAt);
    std::ofstream(mail / "ATTACH.LOG", std::ios::binary) << (c.lines >= 4 && c.tagDone ? attachLog : "");
    fs::remove(mail / "VAVUZO.IML");
    // The recovery.
    const FolderRef local = localWork();
    emptyFolder(local);
    ASSERT_EQ(importLeg(true), 0) << gPrinted;
    EXPECT_EQ(subjects(local), c.imported);
    EXPECT_TRUE(fs::exists(mail / "VAVUZO.EXL"));  // kept for the next leg
    // The next leg: the pending step once, then what is left.
    fs::remove(mail / "VAVUZO.EXP");
    ASSERT_EQ(exportLeg(), 0) << shown();
    EXPECT_FALSE(fs::exists(mail / "VAVUZO.EXL"));
    EXPECT_EQ(vavuzoRun().downloadCount, 4 - c.imported.size());
    ASSERT_EQ(importLeg(false), 0) << gPrinted;
    EXPECT_EQ(subjects(local), (std::vector<std::string>{"one 3000", "two", "three 9000", "five 200"}));
    // Every network copy tagged once; the big one's entry written once.
    ASSERT_EQ(connect(kVavuzoNetwork), 0);
    for (size_t k = 0; k < net.ids.size(); ++k) {
      EXPECT_EQ(attr(net.work, net.ids[k], 112), "Work") << k;
      EXPECT_EQ(attr(net.work, net.ids[k], 159), k == 3 ? "2" : "1") << k;
    }
    const std::string log = read(mail / "ATTACH.LOG");
    EXPECT_NE(log.find("Subject: big"), std::string::npos);
    EXPECT_EQ(log.find("Subject: big"), log.rfind("Subject: big"));
  }
}

// Each pending step done at the next leg's start, and a step found done
// already (or its message gone) changes nothing.
TEST_F(Journal, APendingTagDeleteOrSkipIsDoneOnce) {
  ASSERT_EQ(connect(kVavuzoNetwork), 0) << gConsole;
  const FolderRef work = folder("Work");
  const MsgId a = make(work, "tag me", 0), b = make(work, "delete me", 0), c = make(work, "skip me", 20000);
  // Every message is linked: the leg itself then downloads nothing.
  auto journalOf = [&](const VavuzoJournalStep& s) {
    std::ofstream(mail / "VAVUZO.EXL", std::ios::binary) << vavuzoJournalLine(s);
  };
  auto stepFor = [&](VavuzoStepKind kind, const MsgId& id, int32_t total, int64_t log) {
    VavuzoJournalStep s;
    s.kind = kind;
    s.length = 10;
    s.folder = work;
    s.id = id;
    s.total = total;
    s.logSize = log;
    s.folderName = "Work";
    return s;
  };
  vavuzoConfig().useThreshold = 0;
  vavuzoConfig().networkSelection = 2;  // a list naming no folder: nothing else is exported
  ASSERT_EQ(lstCreate(kValText, kLstVariable, 0, &vavuzoConfig().networkFolders), 0);
  struct Case {
    const char* what;
    VavuzoJournalStep step;
    int times;
  };
  const Case cases[] = {
      {"a tag", stepFor(VavuzoStepKind::Tag, a, 0, -1), 2},
      {"a delete", stepFor(VavuzoStepKind::Delete, b, 0, -1), 2},
      {"a size skip whose entry is not written", stepFor(VavuzoStepKind::Skip, c, 20000, 0), 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (int t = 0; t < k.times; ++t) {
      journalOf(k.step);
      ASSERT_EQ(exportLeg(), 0) << shown();
      EXPECT_FALSE(fs::exists(mail / "VAVUZO.EXL"));
    }
  }
  EXPECT_EQ(attr(work, a, 112), "Work");
  EXPECT_EQ(attr(work, a, 113), idText(a));
  EXPECT_EQ(attr(work, a, 159), "1");
  EXPECT_EQ(attr(work, b, 3), "<gone>");
  EXPECT_EQ(attr(work, c, 159), "2");
  EXPECT_EQ(attr(work, c, 160), "20000");
  const std::string log = read(mail / "ATTACH.LOG");
  EXPECT_NE(log.find("Subject: skip me"), std::string::npos);
  EXPECT_EQ(log.find("Subject: skip me"), log.rfind("Subject: skip me"));
  // An entry written before the stop: the size is past the noted one.
  journalOf(stepFor(VavuzoStepKind::Skip, c, 20000, 0));
  ASSERT_EQ(exportLeg(), 0);
  EXPECT_EQ(read(mail / "ATTACH.LOG"), log);
  vavuzoFreeConfig();
}

TEST_F(Journal, ADamagedLineIsIgnoredWithAMessage) {
  ASSERT_EQ(connect(kVavuzoNetwork), 0) << gConsole;
  const FolderRef work = folder("Work");
  // The message of the sound line was deleted since.
  VavuzoJournalStep sound = step(120, VavuzoStepKind::Tag, work.id, 0, 0, "Work");
  sound.id = make(work, "deleted since", 0);
  {
    MsgHandle m = nullptr;
    ASSERT_EQ(msgGetHandle(&m, sound.id, work), 0);
    ASSERT_EQ(msgDelete(m), 0);
  }
  std::ofstream(mail / "VAVUZO.EXP", std::ios::binary) << std::string(500, 'x');
  std::ofstream(mail / "VAVUZO.EXL", std::ios::binary) << vavuzoJournalLine(sound) << "120 TAG 1 0 zz Work\r\n";
  ASSERT_EQ(importLeg(true), 0);
  EXPECT_EQ(read(mail / "VAVUZO.EXP"), std::string(120, 'x'));
  EXPECT_NE(shown().find("vavuzo: 1 damaged line(s) of \"M:\\VAVUZO.EXL\" ignored."), std::string::npos) << shown();
  // The leg redoes the sound step: its message is not there, which is no error.
  ASSERT_EQ(exportLeg(), 0) << shown();
  EXPECT_FALSE(fs::exists(mail / "VAVUZO.EXL"));
}

// "Save Network Messages" No: the network copies are gone once exported,
// and the local copies carry an empty link pair. A recovery after a stop
// inside the local import stores each message once.
TEST_F(Journal, ARecoveryAfterAStopInTheImportAddsNothingTwice) {
  ASSERT_EQ(connect(kVavuzoNetwork), 0) << gConsole;
  network();
  vavuzoConfig().saveNetwork = 0;
  vavuzoConfig().useThreshold = 0;
  ASSERT_EQ(exportLeg(), 0) << shown();
  EXPECT_EQ(vavuzoRun().downloadCount, 5);
  EXPECT_FALSE(fs::exists(mail / "VAVUZO.EXL"));
  const std::string file = read(mail / "VAVUZO.EXP");
  const std::vector<std::string> all = {"one 3000", "two", "three 9000", "big 20000", "five 200"};
  // The first import runs whole: its marks are what a stopped one wrote.
  const FolderRef local = localWork();
  ASSERT_EQ(importLeg(false), 0) << gPrinted;
  ASSERT_EQ(subjects(local), all);
  const std::string marks = read(mail / "VAVUZO.IML");
  std::vector<std::string> lines;
  for (size_t at = 0; at < marks.size();) {
    const size_t end = marks.find("\r\n", at);
    lines.push_back(marks.substr(at, end + 2 - at));
    at = end + 2;
  }
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], "3 " + std::to_string(local.id) + " 0 2\r\n");
  EXPECT_EQ(lines[5], "6 0 0 0\r\n");  // read to its end

  struct Case {
    const char* what;
    size_t stored;  // messages the stopped import stored
    size_t marks;   // marks it wrote
  };
  const Case cases[] = {
      {"before the first mark", 0, 0},
      {"after the first mark, before its message", 0, 1},
      {"after the third mark, before its message", 2, 3},
      {"after the third message, before the fourth mark", 3, 3},
      {"after the last message", 5, 5},
      {"after the import read its file to the end", 5, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(connect(kVavuzoLocal), 0);
    emptyFolder(local);
    // What the stopped import stored: the first sections of the file.
    const std::vector<std::string> stored(all.begin(), all.begin() + static_cast<long>(c.stored));
    if (c.stored) {
      size_t cut = file.size();
      if (c.stored < all.size()) {
        const std::string next = "-----------------  MESSAGE " + std::to_string(c.stored + 1) + " of ";
        cut = file.rfind("\r\n", file.find(next));
      }
      std::ofstream(mail / "VAVUZO.EXP", std::ios::binary) << file.substr(0, cut);
      fs::remove(mail / "VAVUZO.IML");
      ASSERT_EQ(importLeg(false), 0) << gPrinted;
      ASSERT_EQ(subjects(local), stored);
    }
    std::string kept;
    for (size_t k = 0; k < c.marks; ++k) kept += lines[k];
    std::ofstream(mail / "VAVUZO.IML", std::ios::binary) << kept;
    std::ofstream(mail / "VAVUZO.EXP", std::ios::binary) << file;
    ASSERT_EQ(importLeg(true), 0) << gPrinted;
    EXPECT_EQ(subjects(local), all);
    // Stopped again at once, the next recovery adds nothing either.
    ASSERT_EQ(importLeg(true), 0) << gPrinted;
    EXPECT_EQ(subjects(local), all);
  }
  // A whole import, then the update after an upload removes a message the
  // folder held before: the stop after it recovers nothing.
  emptyFolder(local);
  const MsgId uploaded = newMessage(local, "uploaded");
  ASSERT_EQ(importLeg(false), 0) << gPrinted;
  {
    MsgHandle m = nullptr;
    ASSERT_EQ(msgGetHandle(&m, uploaded, local), 0);
    ASSERT_EQ(msgDelete(m), 0);
  }
  ASSERT_EQ(importLeg(true), 0) << gPrinted;
  EXPECT_EQ(subjects(local), all);
}

// A message the stopped import stored half way (its file written, the
// folder's record counted, the index entry not) counts as not stored: each
// write of the import failed in turn (a failure ends the import, nothing
// stored in part), the recovery leaves the message once and whole.
TEST_F(Journal, AMessageStoredHalfWayIsImportedAgain) {
  ASSERT_EQ(connect(kVavuzoNetwork), 0) << gConsole;
  network();
  vavuzoConfig().saveNetwork = 0;
  vavuzoConfig().useThreshold = 0;
  ASSERT_EQ(exportLeg(), 0) << shown();
  const std::string file = read(mail / "VAVUZO.EXP");
  const std::string one = file.substr(0, file.rfind("\r\n", file.find("-----------------  MESSAGE 2 of ")));
  const FolderRef local = localWork();
  // The import's writes, counted on a whole one.
  std::ofstream(mail / "VAVUZO.EXP", std::ios::binary) << one;
  const uint64_t before = dos::changesCounted();
  ASSERT_EQ(importLeg(false), 0) << gPrinted;
  const uint64_t writes = dos::changesCounted() - before;
  ASSERT_GT(writes, 3u);
  int halfStored = 0;  // stops where the folder's record counted a message its index lacks
  for (int fault = 1; fault <= static_cast<int>(writes); ++fault) {
    SCOPED_TRACE(fault);
    ASSERT_EQ(connect(kVavuzoLocal), 0);
    emptyFolder(local);
    fs::remove(mail / "VAVUZO.IML");
    std::ofstream(mail / "VAVUZO.EXP", std::ios::binary) << one;
    dos::TestFaults faults;
    faults.failWriteAt = fault;
    dos::setTestFaults(faults);
    importLeg(false);
    dos::setTestFaults(dos::TestFaults{});
    // A new process: the store is read again from its files.
    ASSERT_EQ(connect(kVavuzoNetwork), 0);
    ASSERT_EQ(connect(kVavuzoLocal), 0);
    FolderInfo info;
    ASSERT_EQ(fdrGetInfo(local, &info), 0);
    if (info.messageCount > subjects(local).size()) ++halfStored;
    ASSERT_EQ(importLeg(true), 0) << gPrinted;
    EXPECT_EQ(subjects(local), std::vector<std::string>{"one 3000"});
  }
  EXPECT_GT(halfStored, 0);
}

}  // namespace
