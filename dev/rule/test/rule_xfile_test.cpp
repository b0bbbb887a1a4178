// Rule export files: the golden file written from a database built here,
// reading it back, the import's states, questions and messages, targets,
// and a full disk at every write.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include "rule_xfile_util.h"

using namespace rulxtest;

namespace {

// Checks rule export files in both directions: a database built through the fixture is exported
// and compared with a stored golden text, and texts are imported and the resulting sets, rules,
// items and timers inspected. Many tests call RecordBoxes before an import or export, which drops
// the boxes seen so far and queues the answers for the next questions; boxTexts then gives what
// was shown. Rules live in the rule database but reminder timers in the event store, so setting
// up, clearing and checking a reminder touches both. The hooks for message references answer from
// globals that a test sets before it imports or exports.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(OMAIL_RULE_FIXTURES) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Gives a fixed pattern in which neighbouring bytes differ, so lost or swapped bytes show. It
// starts 1, 14, 27 and wraps at 256: byte 20 is 20 * 13 + 1 = 261, stored as 5.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + 1);
  return b;
}


class XFile : public Rules {
 protected:
  // The second of the two messages made in Projects, and the one the golden reminder's timer
  // points at.
  MsgId reminded_;
  // The database the golden file was made from.
  void buildGolden() {
    const FolderRef inbox = makeFolder("Inbox");  // folder 1, the default
    const FolderRef projects = makeFolder("Projects");
    makeMessage(projects);
    reminded_ = makeMessage(projects);
    const uint32_t mine = addSet("Mine", 0, bytes(counting(21)));
    TriggerValue filed;
    filed.type = 2;
    filed.folderId = projects.id;
    (void)inbox;
    // The field holds a length byte and up to 127 characters, hence 128 bytes; a text of 128
    // characters is refused on import, as the reader error cases show.
    std::memcpy(filed.text, P("urgent").data(), 128);
    const uint32_t watch = addRule(mine, "Watch", filed, bytes({}));
    // One item with both code and data and one with code alone, so that the data block is seen to
    // be optional.
    addItem(watch, "first", "status \"Hello\"; beep;", bytes({1, 2, 3}));
    addItem(watch, "second", "beep;");
    TriggerValue timer;
    timer.type = kEvtTimer;
    const uint32_t remind = addRule(mine, "", timer);
    addItem(remind, "remind", "status \"Call back\";");
    // The timer's reference has the folder id at offset 0 and the message id from offset 8;
    // whatever is not filled in stays zero.
    uint8_t ref[26] = {};
    valPut32(ref, projects.id);
    std::memcpy(ref + 8, reminded_.bytes.data(), kMsgIdSize);
    // The timer is stored under the rule's id, so the rule has to exist first. It also lies
    // outside the rule database, which is why clearDatabase removes events separately.
    ASSERT_EQ(evtAddTimer(localTime(2000, 2, 3, 4, 5, 0), remind, ref), 0);
    TriggerValue daily;
    daily.type = kEvtSchedule;
    daily.kind = kEvtScheduleDaily;
    // Times of day are seconds since midnight: 8:30 is 28800 + 1800 = 30600.
    daily.base = 8 * 3600 + 30 * 60;
    addItem(addRule(mine, "", daily), "daily", "beep; status 1 + 2;");
    TriggerValue often;
    often.type = kEvtSchedule;
    often.kind = kEvtScheduleInterval;
    often.base = 90 * 60;
    // An item with data but no source text. The interval is 90 * 60 = 5400 seconds, an hour and a
    // half.
    addItem(addRule(mine, "Often", often), "often", "", bytes({0xFF, 0x00, 0x7F}));
    TriggerValue dde;
    dde.type = kEvtExchange;
    // Service, topic and item lie back to back as counted strings: 1 + 3, 1 + 5 and 1 + 4 bytes,
    // 15 in all.
    const uint8_t names[] = {3, 'S', 'V', 'C', 5, 'T', 'O', 'P', 'I', 'C', 4, 'I', 'T', 'E', 'M'};
    std::memcpy(dde.names, names, sizeof names);
    addItem(addRule(mine, "Dde", dde), "advise", "beep;");
    TriggerValue start;
    start.type = kEvtStartup;
    addRule(mine, "Empty", start);  // no items: not written
    // A set without rules is still written, unlike a rule without items; ReadBackValues expects to
    // find it empty.
    addSet("Other", 0);
  }
};

// Removes the golden sets with their events, leaving an empty database.
void clearDatabase() {
  uint16_t sets = 0;
  // A failed ASSERT leaves this helper only; the calling test carries on with the failure
  // recorded.
  ASSERT_EQ(rdbCountSets(&sets), 0);
  // Goes from the last set to the first, because deleting one moves those after it down. With two
  // sets the indexes are 1 and 0; with none, the signed counter starts at -1 and the loop is
  // skipped.
  for (int32_t i = int32_t(sets) - 1; i >= 0; --i) {
    RuleIndexEntry set;
    ASSERT_EQ(rdbGetSetAt(uint16_t(i), &set), 0);
    uint16_t rules = 0;
    ASSERT_EQ(rdbCountEntries(set.tableId, &rules), 0);
    for (uint16_t r = 0; r < rules; ++r) {
      RuleIndexEntry rule;
      ASSERT_EQ(rdbGetRuleEntryAt(set.tableId, r, &rule), 0);
      // Has to happen while the set still exists, since its entries supply the rule ids the events
      // are found by.
      evtRemoveMatching(nullptr, rule.tableId, nullptr);
    }
    ASSERT_EQ(rdbForceDeleteSet(set.tableId, true), 0);
  }
}

// Three comparisons with the same text separate the causes of a failure: the first tests the
// writer alone, the second the reader as well, and the third the matching of rules that are
// already stored.
TEST_F(XFile, GoldenFileWrittenAndReadBack) {
  buildGolden();
  const std::string golden = fixture("golden.rul");
  // A fixture that cannot be opened reads as an empty string, so this tells a missing file apart
  // from a wrong export.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(exportToFile(kRulScopeUser), golden);
  // Into an empty database and out again.
  clearDatabase();
  ASSERT_EQ(importText(golden), 0);
  EXPECT_EQ(exportToFile(kRulScopeUser), golden);
  // Over the same rules: each is matched and replaced, none is doubled.
  ASSERT_EQ(importText(golden, 1), 0);
  EXPECT_EQ(exportToFile(kRulScopeUser), golden);
  const auto d = dump();
  const SetDump* mine = findSet(d, "Mine");
  ASSERT_NE(mine, nullptr);
  // Watch, the reminder, the daily and the interval schedule and the exchange rule; a sixth would
  // mean that a rule was doubled.
  EXPECT_EQ(mine->rules.size(), 5u);
  EXPECT_TRUE(boxTexts().empty());
}

// Skips buildGolden on purpose: the folder, the rules and the timer can come from the file alone,
// which the comparison of two exports would not show.
TEST_F(XFile, ReadBackValues) {
  const std::string golden = fixture("golden.rul");
  ASSERT_EQ(importText(golden), 0) << (boxTexts().empty() ? "" : boxTexts()[0]);
  const auto d = dump();
  const SetDump* mine = findSet(d, "Mine");
  ASSERT_NE(mine, nullptr);
  ASSERT_EQ(mine->rules.size(), 5u);  // the rule without items was not written
  EXPECT_EQ(mine->rules[0].name, "Watch");
  EXPECT_EQ(mine->rules[0].trigger.type, 2);
  EXPECT_EQ(S(mine->rules[0].trigger.text), "urgent");
  ASSERT_EQ(mine->rules[0].items.size(), 2u);
  EXPECT_TRUE(mine->rules[0].items[0].code);
  EXPECT_EQ(mine->rules[0].items[0].data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(mine->rules[1].trigger.type, kEvtTimer);
  EXPECT_EQ(mine->rules[2].trigger.kind, kEvtScheduleDaily);
  EXPECT_EQ(mine->rules[2].trigger.base, 8 * 3600 + 30 * 60);
  EXPECT_EQ(mine->rules[3].trigger.kind, kEvtScheduleInterval);
  EXPECT_EQ(mine->rules[3].trigger.base, 90 * 60);
  // Data without source text comes back as an item without code, not as an empty program.
  EXPECT_FALSE(mine->rules[3].items[0].code);
  const uint8_t names[] = {3, 'S', 'V', 'C', 5, 'T', 'O', 'P', 'I', 'C', 4, 'I', 'T', 'E', 'M'};
  EXPECT_EQ(std::memcmp(mine->rules[4].trigger.names, names, sizeof names), 0);
  // The folder named by the file was created; the reminder's timer is armed.
  FolderRef projects;
  ASSERT_EQ(fdrFindByName(PText("Projects").b, &projects), 0);
  EXPECT_EQ(mine->rules[0].trigger.folderId, projects.id);
  TriggerValue timer;
  // Looked up by the id that the rule received in this import, because the event store links a
  // timer to its rule by that id.
  ASSERT_EQ(evtFindTimer(mine->rules[1].id, &timer), 0);
  EXPECT_EQ(timer.folderId, projects.id);
  EXPECT_EQ(timer.due, localTime(2000, 2, 3, 4, 5, 0));
  const SetDump* other = findSet(d, "Other");
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(other->rules.empty());
}

TEST_F(XFile, DataBlocksOfZeroAndTwentyOneBytes) {
  // The 21 bytes run over two lines with a comment between them: 20 pairs from 00 to 13
  // hexadecimal, then 14, which is 20 decimal. The count in the record, not the line end, decides
  // when the block is complete.
  const std::string text =
      "%SET S\r\n%SETFLAGS 0\r\n%DATA 0\r\n%TRIGGER Start-up\r\n%DATA 21\r\n"
      "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13\r\n; a comment between pairs\r\n14\r\n"
      "%ITEM i\r\n%DATA 1\r\nff\r\n";  // no end record: the end of the file ends it
  ASSERT_EQ(importText(text), 0);
  const auto d = dump();
  const SetDump* s = findSet(d, "S");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->rules.size(), 1u);
  RuleSetHeader h;
  ASSERT_EQ(rdbGetSetHeader(s->id, &h), 0);
  // A block of zero bytes leaves no handle at all, not an empty one.
  EXPECT_EQ(h.data, nullptr);
  rdbFreeSetHeader(&h);
  RuleRecord r;
  ASSERT_EQ(rdbGetRule(s->rules[0].id, &r), 0);
  EXPECT_EQ(handleBytes(r.data), counting(21).size() == 21 ? [] {
    std::vector<uint8_t> b(21);
    for (int i = 0; i < 21; ++i) b[size_t(i)] = uint8_t(i);
    return b;
  }() : std::vector<uint8_t>{});
  rdbFreeRule(&r);
  EXPECT_EQ(s->rules[0].items[0].data, (std::vector<uint8_t>{0xFF}));
}

// Each bad file: its status, and the one alert naming the record's keyword.
TEST_F(XFile, ReaderErrorsNameTheirKeyword) {
  // One character more than the 127 that a trigger text can hold.
  const std::string longText(128, 'x');
  // With its length byte a name takes 61 bytes. Two make 122 and fit in 131; the third makes 183,
  // so the error has to name DDEITEM and not an earlier record.
  const std::string name60(60, 'n');
  struct Case {
    const char* what;
    std::string text;
    StatusCode status;
    const char* shown;  // a piece of the one box, "" for none
  };
  // The first case stands apart: a percent sign after blanks gives 92 and no box. The others give
  // 105 and a box holding the keyword or the line itself.
  const Case cases[] = {
      {"percent after blanks", "%SET S\r\n  %RULE R\r\n", 92, ""},
      {"line of text", "%SET S\r\nhello\r\n", 105, "hello"},
      {"unknown keyword", "%SET S\r\n%BOGUS 1\r\n", 105, "%BOGUS 1"},
      {"rule outside a set", "%RULE R\r\n", 105, "RULE"},
      {"kind outside a set", "%TRIGGER Timer\r\n", 105, "TRIGGER"},
      {"item without a kind", "%SET S\r\n%RULE R\r\n%ITEM i\r\nbeep;\r\n", 105, "ITEM"},
      {"flags outside a set", "%SET S\r\n%TRIGGER Timer\r\n%SETFLAGS 1\r\n", 105, "SETFLAGS"},
      {"data before a set", "%DATA 1\r\n00\r\n", 105, "DATA"},
      {"bad hexadecimal", "%SET S\r\n%DATA 2\r\n00 zz\r\n", 105, "DATA"},
      {"unknown kind", "%SET S\r\n%TRIGGER Sometimes\r\n", 105, "TRIGGER"},
      {"kind in other capitals", "%SET S\r\n%TRIGGER auto-tickle\r\n", 105, "TRIGGER"},
      {"unknown schedule", "%SET S\r\n%TRIGGER Schedule\r\n%SCHEDULE Never\r\n", 105, "SCHEDULE"},
      {"schedule for a timer", "%SET S\r\n%TRIGGER Timer\r\n%SCHEDULE Every day\r\n", 105, "SCHEDULE"},
      {"hourly with an hour", "%SET S\r\n%TRIGGER Schedule\r\n%SCHEDULE Every hour\r\n%TIME 1:15\r\n", 105, "TIME"},
      {"bad due time", "%SET S\r\n%TRIGGER Timer\r\n%TIME soon\r\n", 105, "TIME"},
      {"text over 127", "%SET S\r\n%TRIGGER New message\r\n%TEXT " + longText + "\r\n", 105, "TEXT"},
      {"text for a schedule", "%SET S\r\n%TRIGGER Schedule\r\n%TEXT x\r\n", 105, "TEXT"},
      {"folder for a schedule", "%SET S\r\n%TRIGGER Schedule\r\n%FOLDER F\r\n", 105, "FOLDER"},
      {"message for a folder rule", "%SET S\r\n%TRIGGER New message\r\n%MESSAGE 1\r\n", 105, "MESSAGE"},
      {"topic before service", "%SET S\r\n%TRIGGER Exchange notification\r\n%DDETOPIC t\r\n", 105, "DDETOPIC"},
      {"service for a timer", "%SET S\r\n%TRIGGER Timer\r\n%DDESERVICE s\r\n", 105, "DDESERVICE"},
      {"names over 131 bytes",
       "%SET S\r\n%TRIGGER Exchange notification\r\n%DDESERVICE " + name60 + "\r\n%DDETOPIC " + name60 +
           "\r\n%DDEITEM " + name60 + "\r\n",
       105, "DDEITEM"},
      {"empty set name", "%SET\r\n", 105, "SET"},
  };
  for (const Case& c : cases) {
    // Started afresh for every case, so that a box from the case before cannot satisfy the check.
    win::test::RecordBoxes({});
    EXPECT_EQ(importText(c.text), c.status) << c.what;
    const auto boxes = boxTexts();
    if (c.shown[0]) {
      // One alert with the reader's text; an engine message may come first.
      ASSERT_FALSE(boxes.empty()) << c.what;
      EXPECT_NE(boxes.back().find(c.shown), std::string::npos) << c.what << ": " << boxes.back();
      EXPECT_LE(boxes.size(), 2u) << c.what;
    } else {
      EXPECT_TRUE(boxes.empty()) << c.what;
    }
  }
  // Quiet through the stream entry: nothing is shown, the status is 105.
  win::test::RecordBoxes({});
  // The same text as the case of a rule outside a set, so the way in is the one difference.
  put("Q.RUL", "%RULE R\r\n");
  StreamHandle s = 0;
  ASSERT_EQ(fstrOpen("T:\\Q.RUL", "r", "", &s), 0);
  EXPECT_EQ(rulImportFromStream(&s, 0, 1, kRulScopeUser), 105);
  fstrClose(&s);
  EXPECT_TRUE(boxTexts().empty());
}

// Each variant must give one set S holding one rule of the expected kind with one compiled item; a
// record that was misread would change one of these counts.
TEST_F(XFile, AcceptedForms) {
  struct Case {
    const char* what;
    std::string text;
    uint16_t kind;
  };
  // Ordinary kinds are matched in any capitals, but Auto-Tickle must be spelled exactly so: the
  // reader error cases refuse it in lower case. In the last text, everything after the byte 1A is
  // ignored, even a line that looks like a record.
  const Case cases[] = {
      {"Auto-Tickle reads as a reminder", "%SET S\r\n%TRIGGER Auto-Tickle\r\n%ITEM i\r\nbeep;\r\n", kEvtTimer},
      {"kind found ignoring case", "%SET S\r\n%TRIGGER TIMER\r\n%ITEM i\r\nbeep;\r\n", kEvtTimer},
      {"comments and blank lines", "# head\r\n\r\n%SET S\r\n ; note\r\n%TRIGGER Start-up\r\n\t\r\n%ITEM i\r\nbeep;\r\n%END\r\n",
       kEvtStartup},
      {"lone LF and lone CR", "%SET S\n%TRIGGER Start-up\r%ITEM i\nbeep;\n", kEvtStartup},
      {"ctrl-z ends the file", "%SET S\r\n%TRIGGER Start-up\r\n%ITEM i\r\nbeep;\r\n\x1a%RULE junk\r\n", kEvtStartup},
  };
  for (const Case& c : cases) {
    // The cases share the set name S, so what the last one stored would be matched or added to.
    clearDatabase();
    win::test::RecordBoxes({});
    EXPECT_EQ(importText(c.text), 0) << c.what;
    const auto d = dump();
    const SetDump* s = findSet(d, "S");
    ASSERT_NE(s, nullptr) << c.what;
    ASSERT_EQ(s->rules.size(), 1u) << c.what;
    EXPECT_EQ(s->rules[0].trigger.type, c.kind) << c.what;
    ASSERT_EQ(s->rules[0].items.size(), 1u) << c.what;
    EXPECT_TRUE(s->rules[0].items[0].code) << c.what;
  }
}

TEST_F(XFile, CompileErrorShowsItsLine) {
  win::test::RecordBoxes({});
  // The bad statement is on the fifth line of the file but the second of the item's source, and
  // the message counts in the source.
  EXPECT_EQ(importText("%SET S\r\n%TRIGGER Start-up\r\n%ITEM broken\r\nbeep;\r\nbeep beep;\r\n"), 105);
  const auto boxes = boxTexts();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("Rule set S, item broken"), std::string::npos) << boxes[0];
  EXPECT_NE(boxes[0].find("line 2"), std::string::npos) << boxes[0];
  // The marker stands just before the word the compiler stopped at, splitting the source line in
  // two.
  EXPECT_NE(boxes[0].find("beep  <<< beep;"), std::string::npos) << boxes[0];
  // Through the stream entry nothing is shown.
  win::test::RecordBoxes({});
  put("C.RUL", "%SET S\r\n%TRIGGER Start-up\r\n%ITEM broken\r\nbeep beep;\r\n");
  StreamHandle s = 0;
  ASSERT_EQ(fstrOpen("T:\\C.RUL", "r", "", &s), 0);
  EXPECT_EQ(rulImportFromStream(&s, 0, 0, kRulScopeUser), 105);
  fstrClose(&s);
  EXPECT_TRUE(boxTexts().empty());
}

TEST_F(XFile, ItemsWithoutCodeOrDataAndPassedReminders) {
  win::test::RecordBoxes({});
  // Neither the reminder whose time has passed nor the empty item makes the import fail; it goes
  // on and returns 0.
  ASSERT_EQ(importText("%SET S\r\n%RULE Late\r\n%TRIGGER Timer\r\n%TIME 1/1/99 1:00 PM\r\n%ITEM i\r\nbeep;\r\n"
                       "%RULE Blank\r\n%TRIGGER Start-up\r\n%ITEM nothing\r\n%ITEM real\r\nbeep;\r\n"),
            0);
  const auto d = dump();
  const SetDump* s = findSet(d, "S");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->rules.size(), 2u);
  TriggerValue timer;
  EXPECT_EQ(evtFindTimer(s->rules[0].id, &timer), kEvtNotFound);  // stored, no timer
  ASSERT_EQ(s->rules[1].items.size(), 1u);
  EXPECT_EQ(s->rules[1].items[0].name, "real");
  const auto boxes = boxTexts();
  // The single box is about the empty item; the passed reminder is stored without a word.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("\"nothing\" has neither code nor data"), std::string::npos) << boxes[0];
}

TEST_F(XFile, CountOnlyStoresNothing) {
  const std::string golden = fixture("golden.rul");
  put("G.RUL", golden);
  std::vector<std::pair<uint8_t, uint16_t>> calls;
  // The callback is a lambda without captures and so cannot reach the local vector; a static
  // pointer, set again on each run, leads it there.
  static std::vector<std::pair<uint8_t, uint16_t>>* seen;
  seen = &calls;
  StreamHandle s = 0;
  ASSERT_EQ(fstrOpen("T:\\G.RUL", "r", "", &s), 0);
  uint16_t items = 0;
  ASSERT_EQ(rulImportWithProgress(&s, 1, 0, &items, [](uint8_t c, uint16_t n) { seen->push_back({c, n}); }), 0);
  fstrClose(&s);
  // The items are first, second, remind, daily, often and advise; sets and rules are not counted.
  EXPECT_EQ(items, 6);
  ASSERT_EQ(calls.size(), 6u);
  // The callback receives the count-only flag and the running count, so the last call carries the
  // total.
  EXPECT_EQ(calls.back(), (std::pair<uint8_t, uint16_t>{1, 6}));
  EXPECT_TRUE(dump().empty());
  FolderRef ref;
  // Counting must not create the folder that the file names either.
  EXPECT_EQ(fdrFindByName(PText("Projects").b, &ref), kStatusNotFound);
  // Then the import itself.
  calls.clear();
  // Opened again so that the import starts at the top of the file, not where the count stopped.
  ASSERT_EQ(fstrOpen("T:\\G.RUL", "r", "", &s), 0);
  ASSERT_EQ(rulImportWithProgress(&s, 0, 0, &items, [](uint8_t c, uint16_t n) { seen->push_back({c, n}); }), 0);
  fstrClose(&s);
  EXPECT_EQ(items, 6);
  EXPECT_EQ(calls.back(), (std::pair<uint8_t, uint16_t>{0, 6}));
  EXPECT_EQ(dump().size(), 2u);
}

TEST_F(XFile, OverwriteQuestions) {
  const uint32_t set = addSet("S", 0);
  TriggerValue t;
  t.type = kEvtStartup;
  const uint32_t rule = addRule(set, "R", t);
  addItem(rule, "a", "beep;");
  TriggerValue daily;
  daily.type = kEvtSchedule;
  daily.kind = kEvtScheduleDaily;
  // Stored as 1:00 while the file says 2:00, so the base tells which one survived: 3600 after
  // "No", 7200 after "Yes".
  daily.base = 3600;
  addItem(addRule(set, "", daily), "daily", "beep;");
  const std::string text =
      "%SET S\r\n%RULE R\r\n%TRIGGER Start-up\r\n%ITEM a\r\nbeep; beep;\r\n"
      "%TRIGGER Schedule\r\n%SCHEDULE Every day\r\n%TIME 2:00\r\n%ITEM daily\r\nbeep; beep;\r\n";
  // "No" to both: the item and the schedule rule stay as they were.
  win::test::RecordBoxes({win::IDNO, win::IDNO});
  ASSERT_EQ(importText(text, 0, kRulScopeUser), 0);
  auto boxes = boxTexts();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_NE(boxes[0].find("Replace the existing \"a\"?"), std::string::npos) << boxes[0];
  EXPECT_NE(boxes[1].find("Replace the existing \"daily\"?"), std::string::npos) << boxes[1];
  auto d = dump();
  ASSERT_EQ(d[0].rules.size(), 2u);
  EXPECT_EQ(d[0].rules[1].trigger.base, 3600);
  // "Yes": the unnamed schedule is found by its first item and replaced.
  win::test::RecordBoxes({win::IDYES, win::IDYES});
  ASSERT_EQ(importText(text, 0, kRulScopeUser), 0);
  d = dump();
  // Still two: a schedule without a name that went unrecognised would have been added as a third
  // rule.
  ASSERT_EQ(d[0].rules.size(), 2u);
  EXPECT_EQ(d[0].rules[1].trigger.base, 7200);
  // With overwrite nothing is asked.
  win::test::RecordBoxes({});
  ASSERT_EQ(importText(text, 1, kRulScopeUser), 0);
  EXPECT_TRUE(boxTexts().empty());
  EXPECT_EQ(dump()[0].rules.size(), 2u);
}

TEST_F(XFile, ProtectedSetsAndScopes) {
  const uint32_t prot = addSet("Prot", kRdbSetBuiltins);
  TriggerValue t;
  t.type = kEvtStartup;
  addItem(addRule(prot, "Old", t), "a", "beep;");
  const std::string text = "%SET Prot\r\n%SETFLAGS 8\r\n%RULE New\r\n%TRIGGER Start-up\r\n%ITEM b\r\nbeep;\r\n"
                           "%SET Standard rules\r\n%SETFLAGS 2\r\n%RULE Std\r\n%TRIGGER Start-up\r\n%ITEM c\r\nbeep;\r\n"
                           "%SET Extra\r\n%SETFLAGS 2\r\n%RULE X\r\n%TRIGGER Start-up\r\n%ITEM d\r\nbeep;\r\n";
  // From a file (no scope bit 3): the protected set blocks its namesake.
  win::test::RecordBoxes({});
  // Overwriting is on, yet it does not lift the protection. The set is passed over with one box,
  // and the import still returns 0 and takes the sets that follow.
  ASSERT_EQ(importText(text, 1, kRulScopeAll), 0);
  auto boxes = boxTexts();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("\"Prot\" is protected"), std::string::npos) << boxes[0];
  auto d = dump();
  ASSERT_NE(findSet(d, "Prot"), nullptr);
  EXPECT_EQ(findSet(d, "Prot")->rules[0].name, "Old");
  EXPECT_EQ(findSet(d, "Standard rules")->flags, 2u);
  // Through the caller's stream with bit 3: replaced whole, its flag kept.
  put("P.RUL", text);
  StreamHandle s = 0;
  ASSERT_EQ(fstrOpen("T:\\P.RUL", "r", "", &s), 0);
  ASSERT_EQ(rulImportFromStream(&s, 1, 0, kRulScopeAll), 0);
  fstrClose(&s);
  d = dump();
  const SetDump* p = findSet(d, "Prot");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->flags, kRdbSetBuiltins);
  // The old rule is gone, so the set was replaced and not merged with the new one.
  ASSERT_EQ(p->rules.size(), 1u);
  EXPECT_EQ(p->rules[0].name, "New");
  // Reminders alone take only the first standard set.
  clearDatabase();
  // Extra carries the same flags as Standard rules but comes later in the file, so its absence
  // shows that the first such set alone is taken.
  ASSERT_EQ(importText(text, 1, kRulScopeReminders | kRulScopeUser), 0);
  d = dump();
  EXPECT_EQ(findSet(d, "Prot"), nullptr);
  EXPECT_EQ(findSet(d, "Extra"), nullptr);
  EXPECT_NE(findSet(d, "Standard rules"), nullptr);
}

// The hook is told just a folder and a message, so the message that counts as exported is passed
// through this global. While it is null, none does.
const MsgId* gExported = nullptr;
uint8_t exportedOnly(FolderRef, const MsgId& id) { return gExported && msgCompareIds(id, *gExported); }

TEST_F(XFile, ExportScopeOfReminders) {
  const FolderRef inbox = makeFolder("Inbox");
  const FolderRef box = makeFolder("Box");
  const MsgId sent = makeMessage(box), kept = makeMessage(box);
  (void)inbox;
  const uint32_t std = addSet("Standard rules", kRdbSetFirst);
  const uint32_t user = addSet("Mine", 0);
  TriggerValue timer;
  timer.type = kEvtTimer;
  // The two reminders differ in their message and item name alone, so which of them is written
  // depends on the hook's answer.
  for (const MsgId* id : {&sent, &kept}) {
    const uint32_t r = addRule(std, "", timer);
    addItem(r, id == &sent ? "sent" : "kept", "beep;");
    uint8_t ref[26] = {};
    valPut32(ref, box.id);
    std::memcpy(ref + 8, id->bytes.data(), kMsgIdSize);
    ASSERT_EQ(evtAddTimer(localTime(2001, 1, 1, 0, 0, 0), r, ref), 0);
  }
  TriggerValue start;
  start.type = kEvtStartup;
  addItem(addRule(std, "Plain", start), "plain", "beep;");
  addItem(addRule(user, "U", start), "user", "beep;");
  gExported = &sent;
  RulExchangeSeams x;
  x.wasExported = exportedOnly;
  rulSetExchangeSeams(&x);
  struct Case {
    uint16_t scope;
    std::vector<std::string> items;
  };
  // The reminder bit narrows the choice to messages the hook accepts, even together with the
  // standard bit, where "kept" drops out; the standard bit alone brings both reminders. In the
  // last case the user's set is written first, although it was made second.
  const Case cases[] = {
      {kRulScopeReminders, {"sent"}},
      {kRulScopeReminders | kRulScopeStandard, {"sent", "plain"}},
      {kRulScopeStandard, {"sent", "kept", "plain"}},
      {kRulScopeUser, {"user"}},
      {kRulScopeUser | kRulScopeReminders, {"user", "sent"}},
  };
  for (const Case& c : cases) {
    const std::string out = exportToFile(c.scope);
    std::vector<std::string> items;
    // Takes what follows the six characters of "%ITEM " up to the carriage return. For a record at
    // 0 reading "%ITEM sent", the return is at 10, and 10 - 0 - 6 leaves 4 characters.
    for (size_t at = out.find("%ITEM "); at != std::string::npos; at = out.find("%ITEM ", at + 1))
      items.push_back(out.substr(at + 6, out.find('\r', at) - at - 6));
    EXPECT_EQ(items, c.items) << c.scope;
  }
  // One rule, one item; the stream form writes no end record under bit 3.
  const auto d = dump();
  // Third in the set, after the two reminders, in the order in which they were added.
  const uint32_t plain = findSet(d, "Standard rules")->rules[2].id;
  StreamHandle s = 0;
  ASSERT_EQ(fstrOpen("T:\\ONE.RUL", "w", "", &s), 0);
  ASSERT_EQ(rulExportToStream(std, plain, 0, &s, 1, kRulScopeStream), 0);
  fstrClose(&s);
  EXPECT_EQ(get("ONE.RUL"),
            "%SET Standard rules\r\n%SETFLAGS 2\r\n%RULE Plain\r\n%TRIGGER Start-up\r\n%ITEM plain\r\nbeep;\r\n");
}

// The import's reference to a message: the test answers for the importer.
StatusCode gAnswer = 0;
// The folder that answerRef reports for the message; a test sets it before the import asks.
FolderId gNewFolder = 0;
std::vector<std::string> gAsked;
// Records each question as folder and text, with a plus sign when the caller wants the reference
// filled in. It fills it in only when the answer is 0, giving an id whose first byte is 9 and the
// rest zero, which the test can recognise later.
StatusCode answerRef(uint32_t folderId, const char* text, uint32_t, RulMessageRef* trigger) {
  gAsked.push_back(std::to_string(folderId) + ":" + text + (trigger ? "+" : ""));
  if (trigger && gAnswer == 0) {
    trigger->folderId = gNewFolder;
    trigger->id = MsgId{};
    trigger->id.bytes[0] = 9;
  }
  return gAnswer;
}

TEST_F(XFile, RemindersRepointed) {
  makeFolder("Inbox");
  const FolderRef box = makeFolder("Box");
  gNewFolder = box.id;
  RulExchangeSeams x;
  x.resolveMessageRef = answerRef;
  rulSetExchangeSeams(&x);
  const std::string text =
      "%SET S\r\n%TRIGGER Timer\r\n%FOLDER Box\r\n%MESSAGE 5\r\n%TIME 2/3/00 4:05 AM\r\n%ITEM r\r\nbeep;\r\n";
  // 0: re-pointed at the message this import made.
  gAnswer = 0;
  gAsked.clear();
  // The file says message 5, but the timer must end up with the id from the hook: the reference in
  // the file is merely what the hook is asked about.
  ASSERT_EQ(importText(text, 0, kRulScopeUser), 0);
  auto d = dump();
  ASSERT_EQ(d[0].rules.size(), 1u);
  TriggerValue timer;
  ASSERT_EQ(evtFindTimer(d[0].rules[0].id, &timer), 0);
  EXPECT_EQ(timer.msgId[0], 9);
  EXPECT_EQ(gAsked, (std::vector<std::string>{std::to_string(box.id) + ":5+"}));
  // Again: the stored one is found by folder and message; it still names the
  // rule (17), so the question comes; "Yes" replaces it.
  gAnswer = 17;
  gAsked.clear();
  win::test::RecordBoxes({win::IDYES});
  // Names message 9 because that is what the stored timer points at after the first import.
  const std::string again =
      "%SET S\r\n%TRIGGER Timer\r\n%FOLDER Box\r\n%MESSAGE 9\r\n%TIME 2/3/00 4:05 AM\r\n%ITEM r\r\nbeep;\r\n";
  ASSERT_EQ(importText(again, 0, kRulScopeUser), 0);
  auto boxes = boxTexts();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("already has a reminder"), std::string::npos) << boxes[0];
  // The old reminder was replaced, so the message does not end up with two.
  EXPECT_EQ(dump()[0].rules.size(), 1u);
  // 82: the reminder's message is gone; the rule is removed, message 16.
  gAnswer = kStatusNotFound;
  win::test::RecordBoxes({});
  // Overwriting is on here, so no question comes first. A reminder whose message is gone is not an
  // error of the import: the rule is dropped with a box, the set stays, and the status is 0.
  ASSERT_EQ(importText(again, 1, kRulScopeUser), 0);
  boxes = boxTexts();
  ASSERT_FALSE(boxes.empty());
  EXPECT_NE(boxes.back().find("no longer exists"), std::string::npos) << boxes.back();
  EXPECT_TRUE(dump()[0].rules.empty());
}

TEST_F(XFile, ExportTargets) {
  struct Case {
    const char* path;
    const char* target;
    uint8_t kind;
  };
  // Names are put in capitals, and .RUL is added when the last part has no extension; the dot in
  // the directory of a.b\rules does not count. Kind 2 is a port, 1 the console and 0 a file. A
  // port is recognised by its whole last part, even behind a path, so company, combo.txt and lpt10
  // are files. A trailing colon is dropped.
  const Case cases[] = {
      {"lpt1", "LPT1", 2},       {"COM2", "COM2", 2},           {"lpt1:", "LPT1", 2},
      {"con", "CON", 1},         {"CON:", "CON", 1},            {"rules", "RULES.RUL", 0},
      {"a.b\\rules", "A.B\\RULES.RUL", 0}, {"company", "COMPANY.RUL", 0}, {"lpt10", "LPT10.RUL", 0},
      {"combo.txt", "COMBO.TXT", 0}, {"d:\\x\\com1", "D:\\X\\COM1", 2}, {"x/y", "X/Y.RUL", 0},
  };
  for (const Case& c : cases) {
    char out[260];
    // A value that no case expects, so a kind that was not set would show.
    uint8_t kind = 9;
    rulExportTarget(c.path, out, sizeof out, &kind);
    EXPECT_STREQ(out, c.target) << c.path;
    EXPECT_EQ(kind, c.kind) << c.path;
  }
}

TEST_F(XFile, DevicesConsoleAndFiles) {
  buildGolden();
  const std::string golden = fixture("golden.rul");
  // The printer port is led to a file in the scratch directory, where the test can read what was
  // printed.
  ASSERT_EQ(dos::configure(("T=" + root).c_str(), ("LPT1=" + root + "/printer.out").c_str()), 0);
  // Drives are numbered from A = 0, which makes T 19.
  dos::selectDisk('T' - 'A');
  ASSERT_EQ(rulExport(0, 0, -1, "lpt1", 0, kRulScopeUser), 0);
  // A port gets a form feed after the text to eject the page; the file and the console below must
  // match the golden text without one.
  EXPECT_EQ(get("printer.out"), golden + "\x0C");
  ASSERT_EQ(rulExport(0, 0, -1, "T:\\company", 0, kRulScopeUser), 0);
  EXPECT_EQ(get("COMPANY.RUL"), golden);
  testing::internal::CaptureStdout();
  win::test::RecordBoxes({});
  // The status is kept and checked later, once the capture has been closed.
  const StatusCode st = rulExport(0, 0, -1, "con", 0, kRulScopeUser);
  const std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_EQ(st, 0);
  EXPECT_EQ(shown, golden);
  EXPECT_TRUE(boxTexts().empty());
  // A target that cannot be opened: message 22 and its status.
  win::test::RecordBoxes({});
  EXPECT_NE(rulExport(0, 0, -1, "T:\\NODIR\\X.RUL", 0, kRulScopeUser), 0);
  const auto boxes = boxTexts();
  ASSERT_FALSE(boxes.empty());
  EXPECT_NE(boxes[0].find("cannot be opened"), std::string::npos) << boxes[0];
  // A missing import file: message 21.
  win::test::RecordBoxes({});
  EXPECT_EQ(rulImport("T:\\NONE.RUL", 0, 0, kRulScopeUser), kStatusNotFound);
  ASSERT_EQ(boxTexts().size(), 1u);
  EXPECT_NE(boxTexts()[0].find("T:\\NONE.RUL does not exist"), std::string::npos);
}

TEST_F(XFile, ANameHoldingALineEndIsRefused) {
  addSet("two\nlines", 0);
  put("OUT.RUL", "previous contents\r\n");
  // The name is written on the %SET line, so a line feed inside it would break the record in two.
  // The refusal must come without harm to the file already there.
  EXPECT_EQ(rulExport(0, 0, -1, "T:\\OUT.RUL", 1, kRulScopeUser), kRulRecordBadValue);
  EXPECT_EQ(get("OUT.RUL"), "previous contents\r\n");
}

TEST_F(XFile, FullDiskAtEveryWriteKeepsThePreviousFile) {
  buildGolden();
  // Enough items for several buffers of the stream.
  const uint32_t big = addSet("Big", 0);
  TriggerValue t;
  t.type = kEvtStartup;
  const uint32_t r = addRule(big, "Many", t);
  // At roughly 60 bytes an item this comes to about 18 KB, so the faults can strike in the middle
  // of the file as well as at its end.
  for (int i = 0; i < 300; ++i) addItem(r, "item" + std::to_string(i), "status \"a fairly long text to fill the file\";");
  put("OUT.RUL", "previous contents\r\n");
  // Comparing the list of files later shows whether a failed export left a temporary one behind.
  const std::set<std::string> before = files();
  int failures = 0;
  // The failing write moves on by one each round until an export succeeds, which means the fault
  // now lies beyond the last write and every earlier one has been tried.
  for (int n = 1;; ++n) {
    dos::TestFaults f;
    f.failWriteAt = n;
    dos::setTestFaults(f);
    const StatusCode st = rulExport(0, 0, -1, "T:\\OUT.RUL", 1, kRulScopeUser);
    // Switched off before the checks, which use the disk themselves.
    dos::setTestFaults(dos::TestFaults{});
    if (st == 0) break;
    ++failures;
    EXPECT_EQ(get("OUT.RUL"), "previous contents\r\n") << n;
    EXPECT_EQ(files(), before) << n;
    // Stops the loop should the export never succeed.
    ASSERT_LT(n, 50);
  }
  // Guards the test itself: with fewer writes, the loop would hardly have tried a failure halfway
  // through.
  EXPECT_GE(failures, 3);
  // A disk that takes nothing: the short write is 28.
  put("OUT.RUL", "previous contents\r\n");
  dos::TestFaults full;
  full.diskFull = true;
  dos::setTestFaults(full);
  EXPECT_EQ(rulExport(0, 0, -1, "T:\\OUT.RUL", 1, kRulScopeUser), kFstrShortWrite);
  dos::setTestFaults(dos::TestFaults{});
  EXPECT_EQ(get("OUT.RUL"), "previous contents\r\n");
  EXPECT_EQ(files(), before);
  // With the faults gone the same database exports normally, so the failures did not harm it.
  const std::string whole = exportToFile(kRulScopeUser);
  EXPECT_EQ(whole.substr(0, 9), "%SET Mine");
}

}  // namespace
