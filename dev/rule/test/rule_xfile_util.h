// A file-store mailbox on drive T with the rule database, the event file
// and the engine on it, over the whole product resource file compiled from
// res/ and served from memory; the clock fixed; the boxes recorded.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "evt.h"
#include "ms.h"
#include "msf_test_util.h"
#include "rdb.h"
#include "rscc.h"
#include "rsc_memory_file.h"
#include "rsc.h"
#include "rule.h"
#include "ruleint.h"
#include "tdb.h"
#include "tm.h"
#include "win.h"

namespace rulxtest {

// Gives the rule tests a fixture that starts a mail store, a rule database and the engine, with
// helpers that write rules, import and export text, and read the database back as plain structs.
// The compiled resource bytes are kept in a static vector, so later tests reuse them. Time comes
// from one shared DateFields: a test changes clock(), and readDate and readTime report it. SetUp
// installs seams before starting the modules that use them, and TearDown ends the modules before
// the fixture's drive goes. Builders work top down: addSet returns the id addRule needs, and
// addRule the id addItem needs.
inline const std::vector<uint8_t>& resourceBytes() {
  static std::vector<uint8_t> bytes;
  if (bytes.empty()) {
    RsccSource s;
    std::vector<std::string> errors, files;
    if (DIR* d = opendir(OMAIL_RES_DIR)) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        // The length test keeps size() - 5 from wrapping and asks for a name before the suffix:
        // "a.rsrc" has 6 characters and passes, ".rsrc" alone has 5 and does not.
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".rsrc") == 0) files.push_back(n);
      }
      closedir(d);
    }
    // readdir promises no order, so sorting gives the same parse order on every run.
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) EXPECT_TRUE(rsccParseFile(std::string(OMAIL_RES_DIR) + "/" + f, s, errors)) << f;
    EXPECT_TRUE(rsccResolve(s, errors));
    EXPECT_TRUE(rsccBuildResourceFile(s, bytes, errors));
    for (const std::string& e : errors) ADD_FAILURE() << e;
  }
  return bytes;
}

// The function-local static is one instance for the whole program, returned by reference so that
// tests can move the time.
inline DateFields& clock() {
  static DateFields f;
  return f;
}
inline void readDate(TmSystemDate* d) {
  // Works on a copy, so computing the weekday leaves the shared clock as the test set it.
  DateFields w = clock();
  tmWeekdayOf(&w);
  d->year = w.year;
  d->month = uint8_t(w.month);
  d->day = uint8_t(w.day);
  // Shifts the weekday from counting from 1 to counting from 0: 1 becomes 0 and 7 becomes 6.
  d->dayOfWeek = uint8_t(w.weekday - 1);
}
inline void readTime(TmSystemTime* t) {
  t->hour = uint8_t(clock().hour);
  t->minute = uint8_t(clock().minute);
  t->second = uint8_t(clock().second);
  t->hundredths = 0;
}
inline TimeInterval localTime(int y, int mo, int d, int h, int mi, int s) {
  DateFields f;
  f.year = int16_t(y);
  f.month = int16_t(mo);
  f.day = int16_t(d);
  f.hour = int16_t(h);
  f.minute = int16_t(mi);
  f.second = int16_t(s);
  TimeValue v = 0;
  EXPECT_EQ(tmFromFields(&f, &v), 0);
  return TimeInterval(v);
}

// Builds a length-prefixed string: "abc" gives 3, 'a', 'b', 'c' and then zeros. Text beyond 255
// bytes is cut. The size is a fixed 256 because callers copy that many bytes out of it.
inline std::vector<uint8_t> P(const std::string& s) {
  std::vector<uint8_t> p(256, 0);
  p[0] = uint8_t(std::min<size_t>(s.size(), 255));
  std::memcpy(p.data() + 1, s.data(), p[0]);
  return p;
}
// Takes the length from the first byte and looks for no terminator, so zero bytes inside the text
// survive.
inline std::string S(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

class Rules : public MsfDrive {
 protected:
  RuleValueStack stack_{};
  RuleStackSave saved_;
  int16_t file_ = -1;

  void SetUp() override {
    MsfDrive::SetUp();
    TmSeams ts;
    ts.readDate = readDate;
    ts.readTime = readTime;
    tmSetSeams(&ts);
    tmClearRules();
    // The clock outlives a test, so every field is reset before noon on 1 January 2000 is set.
    clock() = DateFields{};
    clock().year = 2000;
    clock().month = 1;
    clock().day = 1;
    clock().hour = 12;
    ASSERT_EQ(msfRegisterStore(), 0);
    ASSERT_EQ(msInit(0, 0), 0);
    // The bytes and the file operations go in before rscOpenFile, which is then served from
    // memory.
    rscmem::bytes() = resourceBytes();
    rscSetFileOps(&rscmem::kOps);
    rscInit();
    ASSERT_EQ(rscOpenFile("OMAILUTL.RSC", &file_), 0);
    ASSERT_EQ(nmtInit(1), 0);
    ASSERT_EQ(tmInit(), 0);
    // Ended first, so that tdbInit does not build on what an earlier test left.
    tdbTerm();
    ASSERT_EQ(tdbInit(), 0);
    RdbSeams rs;
    rs.privatePath = [](char* out, size_t size) { std::snprintf(out, size, "T:\\RULES.DB"); };
    rs.publicSetPath = [](char* out, size_t size) { std::snprintf(out, size, "T:\\PUBLIC.R??"); };
    rdbSetSeams(&rs);
    ASSERT_EQ(rdbCreate(), 0);
    ASSERT_EQ(rdbCreatePublic(), 0);
    // Closing and opening again makes each test start on a database that went through rdbOpen, not
    // on the state left by creation.
    ASSERT_EQ(rdbClose(), 0);
    ASSERT_EQ(rdbOpen(), 0);
    EvtSeams es;
    es.eventFilePath = [](bool copy, char* out, size_t size) {
      std::snprintf(out, size, "%s", copy ? "T:\\EVENTS.TMP" : "T:\\EVENTS.DAT");
    };
    es.showError = [](StatusCode) {};
    evtSetSeams(&es);
    ASSERT_EQ(evtInit(), 0);
    RulSeams seams;
    seams.saveSelection = rdbSaveSelection;
    seams.restoreSelection = rdbRestoreSelection;
    rulSetSeams(&seams);
    rulint::resetForTest();
    rulSetExchangeSeams(nullptr);
    win::test::RecordBoxes({});
    ASSERT_EQ(rulInit(), 0);
    // Begun last, once the engine runs; TearDown ends it first, before rulShutdown.
    rulStackBegin(&stack_, &saved_);
  }
  void TearDown() override {
    rulStackEnd(&saved_);
    EXPECT_EQ(rulShutdown(), 0);
    rulSetSeams(nullptr);
    rulSetExchangeSeams(nullptr);
    win::test::StopRecording();
    evtTerm();
    evtSetSeams(nullptr);
    rdbClose();
    rdbSetSeams(nullptr);
    tdbTerm();
    tmTerm();
    nmtTerm();
    rscInit();
    rscSetFileOps(nullptr);
    msTerm();
    tmSetSeams(nullptr);
    MsfDrive::TearDown();
  }

  // ---- building a database ----
  uint32_t addSet(const std::string& name, uint32_t flags, MemHandle data = nullptr) {
    RuleSetHeader h;
    std::memcpy(h.name, P(name).data(), 256);
    h.flags = flags;
    h.data = data;
    uint32_t id = 0;
    EXPECT_EQ(rdbAddSet(kRdbAppend, &h, &id), 0) << name;
    memDisposeHandle(data);
    return id;
  }
  // The set must exist already, as its id comes from addSet. The data handle is disposed here too.
  uint32_t addRule(uint32_t set, const std::string& name, const TriggerValue& t, MemHandle data = nullptr) {
    RuleRecord r;
    std::memcpy(r.name, P(name).data(), 256);
    r.trigger = t;
    r.data = data;
    uint32_t id = 0;
    EXPECT_EQ(rdbAddRule(set, &r, &id), 0) << name;
    memDisposeHandle(data);
    return id;
  }
  // The length is passed as int16_t, so a script must stay within 32767 bytes. The source block is
  // freed here; the program belongs to the caller, as in addItem, which disposes it.
  static MemHandle compile(const std::string& text) {
    MemHandle src = nullptr;
    EXPECT_EQ(memPtrToHand(text.data(), &src, int16_t(text.size())), 0);
    MemHandle program = nullptr;
    RuleCompileResult result;
    EXPECT_EQ(rulCompile(src, &program, &result), 0) << text;
    memDisposeHandle(src);
    return program;
  }
  static MemHandle bytes(const std::vector<uint8_t>& b) {
    MemHandle h = memNewHandleLong(int32_t(b.size()));
    if (!b.empty()) {
      uint8_t* p = memLockHandle(h);
      std::memcpy(p, b.data(), b.size());
      memUnlockHandle(h);
    }
    return h;
  }
  // An empty source makes an item without code, which dump() shows as code == false. Both handles
  // are disposed after the add.
  void addItem(uint32_t rule, const std::string& name, const std::string& source, MemHandle data = nullptr) {
    RuleItem item;
    std::memcpy(item.name, P(name).data(), 256);
    item.code = source.empty() ? nullptr : compile(source);
    item.data = data;
    EXPECT_EQ(rdbAddItem(rule, &item), 0) << name;
    memDisposeHandle(item.code);
    memDisposeHandle(data);
  }
  FolderRef makeFolder(const char* name) {
    FolderHandle h = nullptr;
    FolderRef ref;
    EXPECT_EQ(fdrCreate(PText(name).b, &h), 0);
    EXPECT_EQ(fdrGetId(h, &ref), 0);
    fdrRelease(h);
    return ref;
  }
  MsgId makeMessage(FolderRef f) {
    MsgHandle m = nullptr;
    MsgId id;
    EXPECT_EQ(msgCreate(f, &m, &id), 0);
    // The id's address goes to the release as well, so the value returned is the one that stands
    // after it.
    EXPECT_EQ(msgRelease(m, &id), 0);
    return id;
  }

  // ---- files on T ----
  std::string exportToFile(uint16_t scope, StatusCode want = 0) {
    // Pass want to expect a failing export; the file is read back in either case.
    EXPECT_EQ(rulExport(0, 0, -1, "T:\\OUT.RUL", 1, scope), want);
    return get("OUT.RUL");
  }
  // The status is returned unchecked, so a test can assert failures as well as success.
  StatusCode importText(const std::string& text, uint8_t overwrite = 1, uint16_t scope = kRulScopeAll,
                        uint8_t quiet = 0) {
    put("IN.RUL", text);
    return rulImport("T:\\IN.RUL", overwrite, quiet, scope);
  }

  // ---- reading the database back ----
  struct ItemDump {
    std::string name;
    // Tells only whether the item has a program, not what is in it.
    bool code = false;
    std::vector<uint8_t> data;
  };
  struct RuleDump {
    std::string name;
    TriggerValue trigger;
    uint32_t id = 0;
    std::vector<ItemDump> items;
  };
  struct SetDump {
    std::string name;
    uint32_t flags = 0;
    uint32_t id = 0;
    std::vector<RuleDump> rules;
  };
  // A null handle and an empty block both give an empty vector, so a dump cannot tell them apart.
  static std::vector<uint8_t> handleBytes(MemHandle h) {
    std::vector<uint8_t> out;
    if (!h) return out;
    const int32_t n = memGetHandleSizeLong(h);
    const uint8_t* p = memLockHandle(h);
    out.assign(p, p + n);
    memUnlockHandle(h);
    return out;
  }
  // Walks three levels by table id: the set's tableId counts and finds its rules, and each rule's
  // tableId its items.
  std::vector<SetDump> dump() {
    std::vector<SetDump> out;
    uint16_t sets = 0;
    EXPECT_EQ(rdbCountSets(&sets), 0);
    for (uint16_t i = 0; i < sets; ++i) {
      RuleIndexEntry e;
      EXPECT_EQ(rdbGetSetAt(i, &e), 0);
      SetDump s{S(e.name), e.setFlags, e.tableId, {}};
      uint16_t rules = 0;
      EXPECT_EQ(rdbCountEntries(e.tableId, &rules), 0);
      for (uint16_t r = 0; r < rules; ++r) {
        RuleIndexEntry re;
        EXPECT_EQ(rdbGetRuleEntryAt(e.tableId, r, &re), 0);
        RuleDump rd{S(re.name), re.trigger, re.tableId, {}};
        uint16_t items = 0;
        EXPECT_EQ(rdbCountEntries(re.tableId, &items), 0);
        for (uint16_t k = 0; k < items; ++k) {
          RuleItem item;
          EXPECT_EQ(rdbGetItemAt(re.tableId, k, &item), 0);
          rd.items.push_back({S(item.name), item.code != nullptr, handleBytes(item.data)});
          // Freed only after the name and data have been copied into the dump.
          rdbFreeItem(&item);
        }
        s.rules.push_back(rd);
      }
      out.push_back(s);
    }
    return out;
  }
  // The result points into d, so the vector must outlive it; do not pass a temporary dump(). With
  // duplicate names the first set wins.
  const SetDump* findSet(const std::vector<SetDump>& d, const std::string& name) {
    for (const SetDump& s : d)
      if (s.name == name) return &s;
    return nullptr;
  }
  static std::vector<std::string> boxTexts() {
    std::vector<std::string> out;
    for (const win::test::Box& b : win::test::RecordedBoxes()) out.push_back(b.text);
    return out;
  }
};

}  // namespace rulxtest
