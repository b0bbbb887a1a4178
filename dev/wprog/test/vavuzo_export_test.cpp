// The export legs on two real mailboxes (the local file store and a second
// one as the network store): the server query's text, the attachment size
// limit with ATTACH.LOG, the upload with the Outbox sent through DEROZ's
// scripted driver, the download's tags, size skips and their re-examine,
// cancelling, a delete-after-export leg under write faults, the review
// dialogs, and the directory-assistance names phase on a fake library.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "../../deroz/test/mtl_fake_driver.h"
#include "exim.h"
#include "rule.h"
#include "vavuzo_two_stores.h"

using namespace vavuzotest;

namespace {

// ---- the query text --------------------------------------------------------------------

TEST(VavuzoQuery, TextsOfEveryCombination) {
  // Each row is one mix of switches with a user filter. The limit alone changes nothing: its text
  // equals the plain one, because the size test is only added inside the re-examine clause. The
  // filter goes last in brackets of its own, so an "or" inside it cannot widen the conditions
  // before it.
  struct Case {
    bool reexamine, limit, unread;
    const char* filter;
    const char* text;
  };
  // The folder name holds double quotes: they are written twice.
  const char* name = "Say \"hi\"";
  const Case cases[] = {
      {false, false, false, "",
       "( ( ([Primary Folder Name] != \"Say \"\"hi\"\"\") or (not exists(\"attr\", \"Primary Folder Name\")) ) )"},
      {false, false, true, "",
       "( ( ([Primary Folder Name] != \"Say \"\"hi\"\"\") or (not exists(\"attr\", \"Primary Folder Name\")) ) and "
       "([Read] = FALSE) )"},
      {false, true, false, "",
       "( ( ([Primary Folder Name] != \"Say \"\"hi\"\"\") or (not exists(\"attr\", \"Primary Folder Name\")) ) )"},
      {false, true, true, "[Subject] = \"x\"",
       "( ( ([Primary Folder Name] != \"Say \"\"hi\"\"\") or (not exists(\"attr\", \"Primary Folder Name\")) ) and "
       "([Read] = FALSE) ) and ([Subject] = \"x\")"},
      {true, false, false, "",
       "( ( ( ([Primary Folder Name] != \"Say \"\"hi\"\"\") or (not exists(\"attr\", \"Primary Folder Name\")) ) or "
       "(([Message Synchronization Flags] = 2))) )"},
      {true, false, true, "",
       "( ( ( ([Primary Folder Name] != \"Say \"\"hi\"\"\") or (not exists(\"attr\", \"Primary Folder Name\")) ) or "
       "(([Message Synchronization Flags] = 2))) and ([Read] = FALSE) )"},
      {true, true, false, "",
       "( ( ( ([Primary Folder Name] != \"Say \"\"hi\"\"\") or (not exists(\"attr\", \"Primary Folder Name\")) ) or "
       "( ([Message Synchronization Flags] = 2) and ([Attachment Sizes] <= 100000))) )"},
      {true, true, true, "([Size] > 1) or ([Size] < 0)",
       "( ( ( ([Primary Folder Name] != \"Say \"\"hi\"\"\") or (not exists(\"attr\", \"Primary Folder Name\")) ) or "
       "( ([Message Synchronization Flags] = 2) and ([Attachment Sizes] <= 100000))) and ([Read] = FALSE) ) and "
       "(([Size] > 1) or ([Size] < 0))"},
      {false, false, false, "[From] = \"a)b\"",
       "( ( ([Primary Folder Name] != \"Say \"\"hi\"\"\") or (not exists(\"attr\", \"Primary Folder Name\")) ) ) and "
       "([From] = \"a)b\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string q;
    // The threshold is passed in every row, with the limit off too, so a number that slipped into
    // the wrong text would show. The last row's filter has a bracket inside a quoted string, which
    // must not be counted when the brackets are matched.
    ASSERT_TRUE(vavuzoBuildQuery(name, c.reexamine, c.limit, 100000, c.unread, c.filter, &q));
    EXPECT_EQ(q, c.text);
  }
  // The threshold as a signed number of its full 32 bits.
  std::string q;
  ASSERT_TRUE(vavuzoBuildQuery("A", true, true, -5, false, "", &q));
  EXPECT_NE(q.find("([Attachment Sizes] <= -5)"), std::string::npos);
}

TEST(VavuzoQuery, RefusedNeverCut) {
  std::string q;
  // Not one whole condition: it would undo the not-yet-downloaded clause.
  for (const char* bad : {"1) or (1", ")", "(", "[Subject] = \"x", "  "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(vavuzoBuildQuery("Inbox", false, false, 0, false, bad, &q));
    // A refusal leaves no partial text that a caller could send.
    EXPECT_TRUE(q.empty());
  }
  // The block's 4096 bytes: a text that fits exactly passes, one more is refused.
  ASSERT_TRUE(vavuzoBuildQuery("Inbox", false, false, 0, false, "", &q));
  // Everything but the filter's own characters: the text without a filter, the six characters of "
  // and (" and the closing bracket. A filter of kVavuzoQueryMax minus this length fills the block
  // to the last byte.
  const size_t fixed = q.size() + std::string(" and (").size() + 1;
  std::string filter(kVavuzoQueryMax - fixed, 'x');
  ASSERT_TRUE(vavuzoBuildQuery("Inbox", false, false, 0, false, filter.c_str(), &q));
  EXPECT_EQ(q.size(), kVavuzoQueryMax);
  filter += 'x';
  EXPECT_FALSE(vavuzoBuildQuery("Inbox", false, false, 0, false, filter.c_str(), &q));
  // The folder name and the filter come to 4200 characters by themselves, so this is too long
  // before any fixed text is added.
  std::string longName(4000, 'n');
  EXPECT_FALSE(vavuzoBuildQuery(longName.c_str(), true, true, 1, true, std::string(200, 'y').c_str(), &q));
}

// ---- the fixture -----------------------------------------------------------------------

StatusCode produce(uintptr_t ctx, uint8_t* buffer, uint16_t size, uint16_t* count) {
  // ctx is the address of the string that make() fills for one attachment. Each call hands out up
  // to size bytes and removes them from the front: with a size of 512, 1200 bytes come as 512, 512
  // and 176, and a further call gives a count of 0.
  auto* src = reinterpret_cast<std::string*>(ctx);
  *count = uint16_t(std::min<size_t>(size, src->size()));
  std::memcpy(buffer, src->data(), *count);
  src->erase(0, *count);
  return 0;
}

// What the fake rule search got and answers.
struct SearchFake {
  std::vector<std::string> criteria;
  std::vector<int> blockSizes;
  std::vector<std::vector<MsgId>> answer;  // lists of the result entries
  // Anything but 0 makes fakeSearch return before it builds a result, leaving its two outputs
  // untouched.
  StatusCode status = 0;
};
SearchFake gSearch;

// Stands in for the rule search. It records the criteria block and its size, then builds a result
// with one entry for each list in gSearch.answer. The match count is the total over all entries,
// so {{b}, {a, c}} reports 3. The finished result is handed to the caller, and nothing is kept of
// it here.
StatusCode fakeSearch(const uint8_t* form, FolderRef, MemHandle criteria, uint16_t* matches, SearchResult** out) {
  EXPECT_EQ(form, nullptr);
  const int size = memGetHandleSize(criteria);
  gSearch.blockSizes.push_back(size);
  // The text is taken by the block's size, not up to a zero byte, so a terminator included in the
  // block would show as a difference. The pointer is used only while the block is locked.
  gSearch.criteria.emplace_back(reinterpret_cast<const char*>(memLockHandle(criteria)), size);
  memUnlockHandle(criteria);
  if (gSearch.status) return gSearch.status;
  SearchResult* r = nullptr;
  EXPECT_EQ(rulNewSearchResult(static_cast<uint16_t>(gSearch.answer.size()), &r), 0);
  *matches = 0;
  for (size_t k = 0; k < gSearch.answer.size(); ++k) {
    ListHandle l = nullptr;
    EXPECT_EQ(lstCreate(kLstRawType, kMsgIdSize, 0, &l), 0);
    for (const MsgId& id : gSearch.answer[k]) lstInsert(l, -1, id.bytes.data(), kMsgIdSize);
    r->entries[k].ids = l;
    *matches = static_cast<uint16_t>(*matches + gSearch.answer[k].size());
  }
  *out = r;
  return 0;
}

int gCancelAfter = -1;  // messages before the cancel; -1 never
// Says yes once: with gCancelAfter at 2 the calls give no, no, yes. The counter then stands at -1,
// and later calls say no again.
bool cancelProbe() { return gCancelAfter >= 0 && gCancelAfter-- == 0; }

// The fixture of the export legs. On top of the two mailboxes it sets the exchange paths on drive
// M, an attachment limit of 1000 bytes, a counting cancel probe and a dialog recorder. These seams
// are process-wide, so TearDown takes the hooks and drivers back before the base class takes its
// stores down, and the next test does not inherit them.
class Export : public TwoStores {
 protected:
  void SetUp() override {
    TwoStores::SetUp();
    withoutAddressBooks();
    // Static, so that the address handed over stays good after SetUp returns.
    static const MtlSendHooks kNoBooks = {[] { return StatusCode(0); }, nullptr, nullptr};
    mtlSetSendHooks(&kNoBooks);
    logSetPath((root / "omail.log").string().c_str());
    expResetState();
    eximSetOutput(EximOutput::Null);
    std::strcpy(vavuzoRun().uploadPath, "M:\\VAVUZO.EXS");
    std::strcpy(vavuzoRun().downloadPath, "M:\\VAVUZO.EXP");
    vavuzoConfig().threshold = 1000;
    gSearch = SearchFake{};
    gCancelAfter = -1;
    vavuzoSetCancelProbe(cancelProbe);
    // With no search set, a leg that asks for the server query reports that none is built and
    // skips the folder; a test sets fakeSearch when it wants answers.
    vavuzoSetRuleSearch(nullptr);
    win::test::RecordDialogs({});
  }
  void TearDown() override {
    win::test::StopRecordingDialogs();
    win::SetDialogTemplates(nullptr);
    vavuzoSetCancelProbe(nullptr);
    vavuzoSetRuleSearch(nullptr);
    mtlSetDriver(nullptr);
    mtlSetSendDriver(nullptr);
    mtlSetSendHooks(nullptr);
    // Faults go off before the stores are taken down, or a write of the tear-down could be the one
    // that fails.
    dos::setTestFaults(dos::TestFaults{});
    expClose();
    TwoStores::TearDown();
  }
  std::string shown() { return win::test::RecordedEditOutput(); }
  // A message with a subject, texts, numbers and attachments of the sizes given.
  MsgId make(FolderRef where, const char* subject, const std::map<AttrNumber, std::string>& texts = {},
             const std::map<AttrNumber, int32_t>& numbers = {}, const std::vector<size_t>& attachments = {},
             bool modified = false) {
    MsgHandle m = nullptr;
    MsgId id;
    EXPECT_EQ(msgCreate(where, &m, &id), 0);
    setText(m, 3, subject);
    {
      uint8_t p[256];
      // Every message gets the same sender, which the ATTACH.LOG lines and the review dialog's
      // fields are compared with.
      vavuzoToPStr("bob@acme", p);
      AttrValue v;
      valSetText(&v, p, kValAddress);
      EXPECT_EQ(msgSetReplace(m, 2, &v), 0);
    }
    for (const auto& [attr, text] : texts) setText(m, attr, text.c_str());
    for (const auto& [attr, n] : numbers) {
      AttrValue v;
      valSetLong(&v, n);
      EXPECT_EQ(msgSetReplace(m, attr, &v), 0);
    }
    for (size_t k = 0; k < attachments.size(); ++k) {
      std::string data(attachments[k], 'a');
      AttachmentInfo record;
      // The record carries the address of a string that lives for this turn of the loop only;
      // produce() empties it while msgWriteAttachment runs.
      record.context = reinterpret_cast<uintptr_t>(&data);
      const std::string name = "A" + std::to_string(k) + ".BIN";
      uint8_t p[256];
      vavuzoToPStr(name, p);
      EXPECT_EQ(msgWriteAttachment(m, p, produce, &record), 0);
    }
    if (modified) {
      // The modified mark is set only on request: the upload test tells changed messages from
      // unchanged ones by it.
      EXPECT_EQ(msgSetReplaceTrue(m, 111), 0);
    }
    MsgId final;
    // The release reports the id the message ends up with, and that one is returned rather than
    // the one msgCreate gave.
    EXPECT_EQ(msgRelease(m, &final), 0);
    return final;
  }
  // Reads one attribute as text. "<gone>" means the message cannot be opened in that folder under
  // that id, which is how the tests see a deletion; a message that is there but lacks the
  // attribute is expected to give "<absent>" instead.
  std::string attr(FolderRef f, const MsgId& id, AttrNumber a) {
    MsgHandle m = nullptr;
    if (msgGetHandle(&m, id, f)) return "<gone>";
    std::string s = textOf(m, a);
    msgClose(m);
    return s;
  }
  // The list belongs to the caller, who disposes of it with memDisposeHandle after the leg.
  ListHandle names(std::initializer_list<const char*> list) {
    ListHandle l = nullptr;
    EXPECT_EQ(lstCreate(kValText, kLstVariable, 0, &l), 0);
    for (const char* n : list) {
      uint8_t p[256];
      vavuzoToPStr(n, p);
      lstInsertPStr(l, -1, p);
    }
    return l;
  }
  // One leg on the connected store, the file's text returned.
  StatusCode leg(ListHandle folders, const VavuzoExportFlags& flags, uint16_t* count, std::string* file) {
    // Opens the exchange file, exports, finishes and closes, and returns the first status that is
    // not 0. The store's side picks the file: VAVUZO.EXP for the network, VAVUZO.EXS for the local
    // one. The close happens whatever failed before it, so the text can be read back afterwards,
    // and its own status counts only when nothing went wrong earlier.
    const bool network = flags.network;
    const char* path = network ? vavuzoRun().downloadPath : vavuzoRun().uploadPath;
    uint8_t refused = 0;
    StatusCode st = expOpenFile("ann", path, kVavuzoBannerLines, &refused);
    EXPECT_EQ(st, 0);
    if (st == 0) st = vavuzoExportFolders(folders, "", flags, count);
    if (st == 0) st = expFinish();
    const StatusCode closed = expClose();
    if (!st) st = closed;
    *file = read(mail / (network ? "VAVUZO.EXP" : "VAVUZO.EXS"));
    return st;
  }
  static size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search moves on by one character after a hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

// ---- the attachment size limit ------------------------------------------------------------

TEST_F(Export, SizeLimitEdgeCasesAndTheLog) {
  ASSERT_EQ(connect(kVavuzoNetwork), 0) << gConsole;
  FolderRef work = folder("Work");
  struct Case {
    const char* what;
    int32_t threshold;
    std::vector<size_t> attachments;
    int32_t recorded;  // attribute 160, -1 none
    // What the failing object changes: at 1200 the attachments alone are over the limit, so the
    // message is too large, yet no log entry is written. At 800 it is let through and the total
    // comes back as 0, not 800.
    bool brokenObject;
    bool tooLarge;
    int32_t total;
    bool logged;
  };
  // The limit itself still passes: 600 + 400 = 1000 is accepted and 600 + 401 = 1001 is not. A
  // recorded total is used in place of the attachments' sizes, which is why the message with 3000
  // bytes attached gives 1500. A threshold of -1 switches the limit off and leaves the total at 0,
  // while a threshold of 0 still passes a message with nothing attached.
  const Case cases[] = {
      {"no limit", -1, {5000}, -1, false, false, 0, false},
      {"equal to the limit", 1000, {600, 400}, -1, false, false, 1000, false},
      {"one byte over", 1000, {600, 401}, -1, false, true, 1001, true},
      {"recorded total, nothing opened", 1000, {}, 1500, false, true, 1500, true},
      {"recorded total that fits now", 2000, {3000}, 1500, false, false, 1500, false},
      {"nothing attached", 0, {}, -1, false, false, 0, false},
      {"attachments over, object fails", 1000, {1200}, -1, true, true, 1200, false},
      {"attachments under, object fails", 1000, {800}, -1, true, false, 0, false},
  };
  std::string expectedLog;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vavuzoConfig().threshold = c.threshold;
    std::map<AttrNumber, int32_t> numbers;
    if (c.recorded >= 0) numbers[160] = c.recorded;
    MsgId id = make(work, c.what, {}, numbers, c.attachments);
    MsgHandle m = nullptr;
    ASSERT_EQ(msgGetHandle(&m, id, work), 0);
    if (c.brokenObject) {
      // A multi-part value naming an object of this message that is not there.
      ListHandle refs = nullptr;
      // One 30-byte reference: the folder id at the start, the message id from byte 8 and the
      // object number low byte first in the last two bytes, 33 01 for 0x133.
      ASSERT_EQ(lstCreate(kLstRawType, 30, 0, &refs), 0);
      uint8_t b[30] = {};
      valPut32(b, work.id);
      std::memcpy(b + 8, id.bytes.data(), kMsgIdSize);
      b[26] = 8;
      b[28] = 0x33;  // object 0x133
      b[29] = 0x01;
      lstInsert(refs, -1, b, sizeof b);
      AttrValue v;
      v.type = kValMultiText;
      valPut16(v.payload.data(), 3);
      valPutHandle(v.payload.data() + 12, refs);
      ASSERT_EQ(msgSetReplaceUnchanged(m, 8, &v), 0);
    }
    // No row expects -7, so a total that was never set cannot pass.
    int32_t total = -7;
    EXPECT_EQ(vavuzoLogSkipped(m, "Work", &total), c.tooLarge);
    EXPECT_EQ(total, c.total);
    // Drops the broken value put in above, so that closing the message does not store it.
    msgDiscardChanges(m);
    msgClose(m);
    if (c.logged) {
      // The expected line takes its date and time from a second reading of the clock, so it
      // matches only if the clock shows the same as it did for the log entry.
      TimeValue now = 0;
      tmNow(&now);
      uint8_t date[256], time[256];
      tmFormatDate(now, 0, date);
      tmFormatTime(now, false, time);
      char line[300];
      // Date and time are counted texts, so the count byte is passed as the precision instead of
      // relying on a zero byte.
      std::snprintf(line, sizeof line,
                    "Message not downloaded on %.*s at %.*s, %lu byte attachments > %lu byte maximum.\r\n", date[0],
                    date + 1, time[0], time + 1, static_cast<unsigned long>(c.total),
                    static_cast<unsigned long>(c.threshold));
      expectedLog += line;
      expectedLog += "Folder: Work\r\nSubject: " + std::string(c.what) + "\r\nFrom: bob@acme\r\nDate/Time: \r\n";
    }
  }
  // Two entries of five lines each, no line between them.
  EXPECT_EQ(read(mail / "ATTACH.LOG"), expectedLog);
  EXPECT_EQ(occurrences(expectedLog, "\r\n"), 10u);
  EXPECT_NE(expectedLog.find("12/24/26"), std::string::npos) << expectedLog;
}

// ---- the upload ---------------------------------------------------------------------------

TEST_F(Export, UploadSendsTheOutboxFirstAndTakesModifiedMessages) {
  mtltest::gScript = mtltest::MtlScript{};
  mtlSetDriver(mtltest::scriptedDriver());
  mtlSetSendDriver(&mtltest::kScriptedSendDriver);
  // A local mailbox whose first folders are the built-in Inbox and Outbox.
  procSetMailboxDir("M:\\LOCAL\\");
  // The folder file is removed and the mailbox made again with 1, so that the folders created next
  // get the built-in numbers. The Inbox has to come first and the Outbox second; the two asserts
  // below check the outcome.
  fs::remove(mail / "LOCAL" / "folders");
  ASSERT_EQ(msfCreateMailbox(1), 0);
  ASSERT_EQ(connect(kVavuzoNetwork), 0) << gConsole;
  // Made while the network store is connected, because the link of "downloaded and changed" below
  // has to name an id from there.
  MsgId parent = make(folder("Inbox"), "network parent");
  ASSERT_EQ(connect(kVavuzoLocal), 0) << gConsole;
  FolderRef outbox;
  outbox.id = kFolderOutbox;
  FolderRef inbox = folder("Inbox");
  ASSERT_EQ(inbox.id, kFolderInbox);
  ASSERT_EQ(folder("Outbox").id, kFolderOutbox);
  FolderRef trash = folder("Trash"), shadow = folder("Shadow-Trash"), other = folder("Other");
  // The Outbox: one waiting message, one that is not waiting.
  MsgId waiting = make(outbox, "to send", {}, {{110, 1}}, {}, true);
  {
    MsgHandle m = nullptr;
    ASSERT_EQ(msgGetHandle(&m, waiting, outbox), 0);
    // Together with the 110 of 1 given above, this sets the message apart from the draft, which
    // has neither and is not sent.
    ASSERT_EQ(msgSetReplaceTrue(m, 25), 0);
    ASSERT_EQ(msjWriteMessage(m), 0);
    msgFree(m);
  }
  MsgId draft = make(outbox, "draft", {}, {}, {}, true);
  // From here on the messages vary what the export looks at: the modified mark, the link pair in
  // 112 and 113, the copy mark in 110, and the folder. The table of expected subjects below says
  // which of them are taken.
  MsgId laptop = make(inbox, "written on the laptop", {}, {}, {}, true);
  MsgId unchanged = make(inbox, "not modified");
  MsgId linked = make(inbox, "downloaded and changed", {{112, "Inbox"}, {113, idText(parent)}}, {}, {}, true);
  MsgId noFolder = make(inbox, "linked to no folder", {{112, ""}, {113, ""}}, {}, {}, true);
  // The same empty link as in the message before, but the copy mark of 2 lets it through.
  MsgId copied = make(inbox, "linked to no folder, a copy", {{112, ""}, {113, ""}}, {{110, 2}}, {}, true);
  // In Shadow-Trash an empty link makes the message an orphan, which the leg deletes without
  // exporting it. The next one has no link attributes at all and is uploaded.
  MsgId orphan = make(shadow, "orphan", {{112, ""}, {113, ""}}, {{110, 1}}, {}, true);
  MsgId deleted = make(shadow, "deleted on the laptop", {}, {{110, 1}}, {}, true);
  MsgId inTrash = make(trash, "in the trash", {}, {}, {}, true);
  MsgId elsewhere = make(other, "folder not chosen", {}, {}, {}, true);

  struct Row {
    const char* what;
    uint8_t upload, sendOutbox;
    uint16_t count;
  };
  // -3 alone: the Outbox only, nothing exported.
  vavuzoRun().options.sendOutbox = 1;
  vavuzoRun().options.upload = 0;
  // The flags are worked out from the run's options, so the options must be set first and the call
  // repeated after they change.
  VavuzoExportFlags flags = vavuzoExportFlagsFor(false);
  EXPECT_TRUE(flags.outboxOnly);
  // Starts at 9 so that the expected 0 shows the leg has set it.
  uint16_t count = 9;
  std::string file;
  // Trash is chosen but must get no section in the file, whereas Shadow-Trash is not named here
  // and does get one.
  ListHandle chosen = names({"Inbox", "Trash"});
  ASSERT_EQ(leg(chosen, flags, &count, &file), 0) << shown();
  EXPECT_EQ(count, 0);
  EXPECT_EQ(file.find("FOLDER"), std::string::npos);
  EXPECT_EQ(mtltest::gScript.sends, 1);
  EXPECT_EQ(mtltest::gScript.subjectsSent, std::vector<std::string>{"to send"});
  // The count takes in the draft, although only one of the two messages is sent.
  EXPECT_NE(shown().find("Processing the 2 messages in the Outbox folder."), std::string::npos) << shown();
  EXPECT_NE(shown().find("Sending Outbox message 1 of 2."), std::string::npos);
  EXPECT_EQ(attr(outbox, waiting, 3), "<gone>");  // sent and deleted
  EXPECT_EQ(attr(outbox, draft, 3), "draft");
  EXPECT_EQ(attr(outbox, draft, 111), "0");  // its marks cleared and saved

  // -3 and -1: the Outbox (empty of waiting messages now), then the folders.
  vavuzoRun().options.upload = 1;
  flags = vavuzoExportFlagsFor(false);
  EXPECT_FALSE(flags.outboxOnly);
  ASSERT_EQ(leg(chosen, flags, &count, &file), 0) << shown();
  // Still one send: the waiting message went out in the first leg and was deleted then.
  EXPECT_EQ(mtltest::gScript.sends, 1);
  // Three messages from the Inbox and one from Shadow-Trash, the rows marked true below.
  EXPECT_EQ(count, 4) << file;
  const struct {
    const char* subject;
    bool uploaded;
  } expected[] = {{"written on the laptop", true},         {"downloaded and changed", true},
                  {"linked to no folder, a copy", true},    {"deleted on the laptop", true},
                  {"not modified", false},                  {"linked to no folder", false},
                  {"orphan", false},                        {"in the trash", false},
                  {"folder not chosen", false},             {"draft", false}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.subject);
    // The line end is part of the match. Without it "linked to no folder" would be found inside
    // "linked to no folder, a copy".
    EXPECT_EQ(file.find(std::string("Subject: ") + e.subject + "\r\n") != std::string::npos, e.uploaded);
  }
  // The Shadow-Trash orphan is gone; the origin pair is in the file only.
  EXPECT_NE(shown().find("Deleting orphan message in Shadow-Trash folder."), std::string::npos);
  EXPECT_EQ(attr(shadow, orphan, 3), "<gone>");
  EXPECT_NE(file.find("FOLDER \"Shadow-Trash\""), std::string::npos);
  EXPECT_EQ(file.find("FOLDER \"Trash\""), std::string::npos);
  EXPECT_NE(file.find(idText(laptop)), std::string::npos);
  EXPECT_EQ(attr(inbox, laptop, 114), "<absent>");
  EXPECT_EQ(attr(inbox, linked, 112), "Inbox");
  // Its copy mark of 1 leaves a Shadow-Trash message on the way out.
  EXPECT_EQ(attr(shadow, deleted, 110), "1");
  (void)unchanged, (void)noFolder, (void)copied, (void)inTrash, (void)elsewhere;
  memDisposeHandle(chosen);
}

// ---- the download -------------------------------------------------------------------------

TEST_F(Export, DownloadTagsSkipsForSizeAndReexamines) {
  ASSERT_EQ(connect(kVavuzoNetwork), 0) << gConsole;
  FolderRef work = folder("Work");
  folder("Empty Later");
  MsgId small = make(work, "small", {}, {}, {100});
  MsgId big = make(work, "big", {}, {}, {5000});
  MsgId done = make(work, "downloaded before");
  {
    MsgHandle m = nullptr;
    ASSERT_EQ(msgGetHandle(&m, done, work), 0);
    // Gives the message the link that a download would leave on it, to its own folder and id, so
    // the leg has to pass over it as already downloaded.
    ASSERT_EQ(vavuzoSetLink(0, m, "Work", idText(done).c_str(), 0, nullptr), 0);
    ASSERT_EQ(msgClose(m), 0);
  }
  VavuzoExportFlags flags = vavuzoExportFlagsFor(true);
  // Without the server query the leg tests each message itself. The limit is the 1000 from SetUp,
  // so "small" with 100 bytes fits and "big" with 5000 does not.
  flags.serverQuery = 0;
  flags.limitOn = 1;
  ASSERT_TRUE(flags.downloadedTest);
  uint16_t count = 0;
  std::string file;
  // No list of folders is given, and the leg then goes over the folders of the store itself.
  ASSERT_EQ(leg(nullptr, flags, &count, &file), 0) << shown();
  EXPECT_EQ(count, 1);
  EXPECT_NE(file.find("Subject: small\r\n"), std::string::npos);
  EXPECT_EQ(file.find("Subject: big\r\n"), std::string::npos);
  EXPECT_EQ(file.find("Subject: downloaded before"), std::string::npos);
  // The tags: in the file and, after the re-tag, on the network message.
  EXPECT_NE(file.find("Primary Folder Name: Work"), std::string::npos) << file;
  EXPECT_EQ(attr(work, small, 112), "Work");
  EXPECT_EQ(attr(work, small, 113), idText(small));
  // Attribute 159 is 1 on a downloaded message and 2 on one passed over for its size. The 2 keeps
  // "big" out of the next leg and marks it for another look once the limit changes, after which it
  // turns into 1.
  EXPECT_EQ(attr(work, small, 159), "1");
  // The big one: tagged as skipped with its total, logged.
  EXPECT_EQ(attr(work, big, 159), "2");
  EXPECT_EQ(attr(work, big, 160), "5000");
  EXPECT_NE(shown().find("Message subject \"big\". skipped"), std::string::npos);
  EXPECT_NE(read(mail / "ATTACH.LOG").find("Subject: big"), std::string::npos);

  // The same limit again: nothing new.
  ASSERT_EQ(leg(nullptr, flags, &count, &file), 0);
  EXPECT_EQ(count, 0);
  // The limit changed (VAVUZO.SG1 seen) and the big one fits now: re-examined.
  vavuzoConfig().threshold = 6000;
  // The flags are not worked out anew here, so the change is set by hand. The recorded 5000 is now
  // under the limit of 6000, and "big" goes out.
  flags.limitChanged = 1;
  ASSERT_EQ(leg(nullptr, flags, &count, &file), 0);
  EXPECT_EQ(count, 1);
  EXPECT_NE(file.find("Subject: big\r\n"), std::string::npos);
  EXPECT_EQ(attr(work, big, 159), "1");
  EXPECT_NE(shown().find("Attachment size limit changed."), std::string::npos);
}

TEST_F(Export, ServerQueryTakesTheFirstResultsList) {
  ASSERT_EQ(connect(kVavuzoNetwork), 0) << gConsole;
  // The quotes in the name are doubled in the query only; the FOLDER line and the messages show
  // the name as it is.
  FolderRef work = folder("Work \"A\"");
  MsgId a = make(work, "first"), b = make(work, "second"), c = make(work, "third");
  VavuzoExportFlags flags = vavuzoExportFlagsFor(true);
  flags.serverQuery = 1;
  flags.limitOn = 0;
  uint16_t count = 0;
  std::string file;
  // Not filled yet: the folder is skipped with its text.
  ASSERT_EQ(leg(nullptr, flags, &count, &file), 0);
  EXPECT_NE(shown().find("rulSearchFolders: not built yet"), std::string::npos);
  EXPECT_NE(shown().find("Can't get list of messages for folder \"Work \"A\"\""), std::string::npos) << shown();
  EXPECT_EQ(count, 0);
  vavuzoSetRuleSearch(fakeSearch);
  // Three matches in two lists, of which only b, in the first list, may reach the file.
  gSearch.answer = {{b}, {a, c}};
  ASSERT_EQ(leg(nullptr, flags, &count, &file), 0);
  EXPECT_EQ(count, 1);
  EXPECT_NE(file.find("Subject: second"), std::string::npos);
  EXPECT_EQ(file.find("Subject: first"), std::string::npos);
  ASSERT_EQ(gSearch.criteria.size(), 1u);
  std::string expected;
  // With the limit off the leg also asks for messages skipped earlier, whatever their size, hence
  // true for re-examine and false for the limit. The 1000 does not appear in such a text.
  ASSERT_TRUE(vavuzoBuildQuery("Work \"A\"", true, false, 1000, false, "", &expected));
  EXPECT_EQ(gSearch.criteria[0], expected);
  // Equal sizes mean that the block holds the bare text with no zero byte after it.
  EXPECT_EQ(gSearch.blockSizes[0], static_cast<int>(expected.size()));
  // Nothing matched: the FOLDER line and the empty-folder line.
  gSearch.answer = {};
  // Without lists the fake returns a result of no entries, so the leg must not reach for a first
  // one.
  ASSERT_EQ(leg(nullptr, flags, &count, &file), 0);
  EXPECT_EQ(count, 0);
  EXPECT_NE(file.find("FOLDER \"Work \"A\"\"  (1 of 1)"), std::string::npos) << file;
  EXPECT_NE(file.find("----------------- [No messages in this folder] -----------------\r\n\r\n"), std::string::npos);
  (void)c;
}

TEST_F(Export, CancelAfterNMessagesLeavesAFinishedFile) {
  ASSERT_EQ(connect(kVavuzoNetwork), 0) << gConsole;
  FolderRef work = folder("Work");
  for (int k = 0; k < 4; ++k) make(work, ("message " + std::to_string(k)).c_str());
  VavuzoExportFlags flags = vavuzoExportFlagsFor(true);
  flags.serverQuery = 0;
  flags.limitOn = 0;
  // The probe says no for two messages and yes when asked the third time, so two of the four are
  // exported. Cancelling is no error: the leg still returns 0.
  gCancelAfter = 2;
  uint16_t count = 0;
  std::string file;
  ASSERT_EQ(leg(nullptr, flags, &count, &file), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(occurrences(file, "-----------------  MESSAGE "), 2u);
  EXPECT_NE(shown().find("User canceled operation!"), std::string::npos);
  // Finished and closed: the end line is there.
  EXPECT_NE(file.find("===========  EXPORT COMPLETE  ==========="), std::string::npos);
}

TEST_F(Export, DeleteAfterExportUnderWriteFaultsLosesNoMessage) {
  ASSERT_EQ(connect(kVavuzoNetwork), 0) << gConsole;
  VavuzoExportFlags flags = vavuzoExportFlagsFor(true);
  flags.serverQuery = 0;
  flags.limitOn = 0;
  flags.deleteAfter = 1;
  // Each write of the leg fails in turn, until a leg goes through whole.
  for (int fault = 1;; ++fault) {
    SCOPED_TRACE(fault);
    // Bounds the loop, which would otherwise never end if no leg went through whole.
    ASSERT_LT(fault, 200);
    const std::string name = "W" + std::to_string(fault);
    // A new folder for each turn, and a list naming it alone, so that messages left by an earlier
    // failed leg do not mix into this one.
    FolderRef work = folder(name.c_str());
    std::vector<MsgId> ids;
    for (int k = 0; k < 3; ++k) ids.push_back(make(work, ("message " + std::to_string(k)).c_str()));
    ListHandle only = names({name.c_str()});
    dos::TestFaults faults;
    faults.failWriteAt = fault;
    // Switched on only after the folder and its messages are made, so that their writes are not
    // the ones that fail.
    dos::setTestFaults(faults);
    uint16_t count = 0;
    std::string file;
    const StatusCode st = leg(only, flags, &count, &file);
    // Off again before the store is looked at, so that the check itself does not run into the
    // fault.
    dos::setTestFaults(dos::TestFaults{});
    memDisposeHandle(only);
    int gone = 0;
    for (int k = 0; k < 3; ++k) {
      const std::string subject = "message " + std::to_string(k);
      // The rule under test: a message may be missing from the store only if the file holds it.
      // After a fault it may well be in both, but never in neither.
      if (attr(work, ids[k], 3) == "<gone>") {
        ++gone;
        EXPECT_NE(file.find("Subject: " + subject + "\r\n"), std::string::npos) << subject;
      }
    }
    // A status of 0 is not enough to stop: all three messages must be gone too, or the next write
    // is tried.
    if (st == 0 && gone == 3) {
      EXPECT_EQ(count, 3);
      // The local copies carry no network link.
      EXPECT_EQ(file.find("Primary Folder Name: " + name), std::string::npos);
      break;
    }
  }
}

// ---- the review ---------------------------------------------------------------------------

TEST_F(Export, ReviewAnswersPruneTheList) {
  ASSERT_EQ(connect(kVavuzoNetwork), 0) << gConsole;
  FolderRef work = folder("Work");
  std::vector<MsgId> ids;
  // Only m2, with 5000 bytes, is over the limit of 1000; the others have 10.
  for (int k = 0; k < 4; ++k) ids.push_back(make(work, ("m" + std::to_string(k)).c_str(), {}, {}, {k == 2 ? 5000u : 10u}));
  struct Case {
    const char* what;
    uint8_t limitOn;
    std::vector<int16_t> presses;
    std::vector<int> kept;  // indexes into ids
    std::vector<int> dialogs;
  };
  // The buttons are 1002 for get, 1003 for skip, 1001 for get and 1000 for skip all that remain;
  // 1012 answers dialog 102. In "get, skip, get remaining" m0 is kept, m1 dropped, and the third
  // press keeps m2 and m3 with no further dialog, so four messages need three. When the presses
  // run out, as after the single 1002, the rest is skipped.
  const Case cases[] = {
      {"skip on every one", 0, {1003, 1003, 1003, 1003}, {}, {101, 101, 101, 101}},
      {"skip remaining on the first", 0, {1000}, {}, {101}},
      {"get remaining on the first", 0, {1001}, {0, 1, 2, 3}, {101}},
      {"get, skip, get remaining", 0, {1002, 1003, 1001}, {0, 2, 3}, {101, 101, 101}},
      {"no answer: skip remaining", 0, {1002}, {0}, {101, 101}},
      {"too large shows 102 and leaves", 1, {1002, 1002, 1012, 1002}, {0, 1, 3}, {101, 101, 102, 101}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListHandle list = nullptr;
    ASSERT_EQ(lstCreate(kLstRawType, kMsgIdSize, 0, &list), 0);
    for (const MsgId& id : ids) lstInsert(list, -1, id.bytes.data(), kMsgIdSize);
    // Removed for each row, so that the check below speaks for this row alone.
    fs::remove(mail / "ATTACH.LOG");
    win::test::RecordDialogs(c.presses);
    vavuzoReviewMessages(c.limitOn, work, "Work", list);
    uint16_t n = 0;
    lstCount(list, &n);
    // The ids left in the list are turned back into indexes in list order, so the comparison
    // covers the order as well.
    std::vector<int> kept;
    for (uint16_t i = 0; i < n; ++i) {
      uint8_t e[kMsgIdSize];
      lstGet(list, i, e);
      for (size_t k = 0; k < ids.size(); ++k)
        if (std::memcmp(e, ids[k].bytes.data(), kMsgIdSize) == 0) kept.push_back(static_cast<int>(k));
    }
    EXPECT_EQ(kept, c.kept);
    std::vector<int> shownDialogs;
    for (const win::test::Dialog& d : win::test::RecordedDialogs()) shownDialogs.push_back(d.templateId);
    EXPECT_EQ(shownDialogs, c.dialogs);
    // Only the row with the limit on finds m2 too large, so only that row writes the log.
    EXPECT_EQ(fs::exists(mail / "ATTACH.LOG"), c.limitOn == 1);
    if (!win::test::RecordedDialogs().empty()) {
      const win::test::Dialog& d = win::test::RecordedDialogs()[0];
      EXPECT_EQ(d.caption, "Select Message");
      ASSERT_EQ(d.fields.size(), 4u);
      EXPECT_EQ(d.fields[0], (std::pair<int16_t, std::string>(1004, "m0")));
      EXPECT_EQ(d.fields[1], (std::pair<int16_t, std::string>(1007, "bob@acme")));
      // The last field is the attachment size, filled in only with the limit on: "10" for m0,
      // otherwise empty.
      EXPECT_EQ(d.fields[3].second, c.limitOn ? "10" : "");
    }
    if (c.limitOn) {
      // The third dialog belongs to m2, the one message over the limit.
      const win::test::Dialog& d = win::test::RecordedDialogs()[2];
      EXPECT_EQ(d.caption, "Attachment too large");
      EXPECT_EQ(d.fields[3].second, "5000");
    }
    memDisposeHandle(list);
  }
}

TEST_F(Export, ReviewedFolderThatLostEveryMessageGetsTheEmptyLine) {
  ASSERT_EQ(connect(kVavuzoNetwork), 0) << gConsole;
  FolderRef work = folder("Work");
  make(work, "one");
  make(work, "two");
  VavuzoExportFlags flags = vavuzoExportFlagsFor(true);
  flags.serverQuery = 0;
  flags.limitOn = 0;
  flags.review = 1;
  // Both messages are skipped by hand, so the review empties a list that was not empty to begin
  // with.
  win::test::RecordDialogs({1003, 1003});
  uint16_t count = 0;
  std::string file;
  ASSERT_EQ(leg(nullptr, flags, &count, &file), 0);
  EXPECT_EQ(count, 0);
  EXPECT_NE(file.find("FOLDER \"Work\""), std::string::npos);
  EXPECT_NE(file.find("[No messages in this folder]"), std::string::npos);
  // Not tagged: offered again next time.
  EXPECT_EQ(win::test::RecordedDialogs().size(), 2u);
}

TEST_F(Export, ExportStepWritesTheExchangeFileOfTheStore) {
  ASSERT_EQ(connect(kVavuzoLocal), 0) << gConsole;
  vavuzoConfig().localSelection = 1;
  ASSERT_EQ(vavuzoExportStep(), 0) << shown();
  // The connected store decides the direction: the local one writes to the upload path, while the
  // network store in the next test gets the download path.
  EXPECT_STREQ(vavuzoRun().exchangePath, "M:\\VAVUZO.EXS");
  EXPECT_EQ(vavuzoRun().uploadCount, 0);
  const std::string file = read(mail / "VAVUZO.EXS");
  // rfind from position 0 can match only at the very start, so the file has to open with the first
  // banner line.
  EXPECT_EQ(file.rfind(kVavuzoBannerLines[0], 0), 0u);
  EXPECT_NE(file.find("EXPORT COMPLETE"), std::string::npos);
  // An exchange file that cannot be opened fails the leg and says so.
  std::strcpy(vavuzoRun().uploadPath, "Q:\\NOWHERE\\VAVUZO.EXS");
  EXPECT_NE(vavuzoExportStep(), 0);
  EXPECT_NE(shown().find("Vavuzo export failed!  Q:\\NOWHERE\\VAVUZO.EXS deleted."), std::string::npos) << shown();
}

TEST_F(Export, ALeftMarkOfAFailedRetagMakesTheImportCheckLinks) {
  ASSERT_EQ(connect(kVavuzoNetwork), 0) << gConsole;
  // The mark is a plain file on drive M, laid down here by hand in place of a run whose re-tag
  // failed.
  std::ofstream(mail / "VAVUZO.CHK") << "link check\r\n";
  vavuzoConfig().networkSelection = 1;
  ASSERT_EQ(vavuzoExportStep(), 0) << shown();
  EXPECT_STREQ(vavuzoRun().exchangePath, "M:\\VAVUZO.EXP");
  EXPECT_EQ(vavuzoRun().linkCheck, 1);
  // Taken: this run's re-tags went through, so no mark is left for the next.
  EXPECT_FALSE(fs::exists(mail / "VAVUZO.CHK"));
}

TEST_F(Export, ReviewFieldsAreCutToTheirSize) {
  ASSERT_EQ(connect(kVavuzoNetwork), 0) << gConsole;
  FolderRef work = folder("Work");
  const std::string subject(80, 's');
  MsgId id = make(work, subject.c_str());
  ListHandle list = nullptr;
  ASSERT_EQ(lstCreate(kLstRawType, kMsgIdSize, 0, &list), 0);
  lstInsert(list, -1, id.bytes.data(), kMsgIdSize);
  win::test::RecordDialogs({1002});
  vavuzoReviewMessages(0, work, "Work", list);
  ASSERT_EQ(win::test::RecordedDialogs().size(), 1u);
  // The field takes 69 characters, so 11 of the 80 are dropped.
  EXPECT_EQ(win::test::RecordedDialogs()[0].fields[0].second, std::string(69, 's'));
  memDisposeHandle(list);
}

// ---- the names phase ------------------------------------------------------------------------

struct NamesFake {
  // The step that is to fail. Besides the names of steps, "empty name" lets dauTempName succeed
  // but return an empty path.
  std::string failAt;
  std::vector<std::string> calls;
  std::string temp;
  bool ended = false;
  uint16_t exportKinds = 0, importKinds = 0, options = 0;
  // The kinds from the last options call. The export and import steps read them to see which were
  // in force at that moment.
  uint16_t runKinds = 0;
};
NamesFake gNames;
// The host directory behind drive M. It is kept outside the fixture because the lambdas in
// kFakeNames capture nothing and cannot reach its members.
fs::path gTempDir;

// Notes the call and gives its status, 1300 for the step named in failAt and 0 for the others. A
// failing step is noted too.
StatusCode namesStep(const std::string& name) {
  gNames.calls.push_back(name);
  return gNames.failAt == name ? 1300 : 0;
}

// A fake directory library that works through gNames. The entries are matched to VavuzoNamesOps by
// position, so their order must follow that type.
const VavuzoNamesOps kFakeNames = {
    [](uint32_t* n) {
      *n = 12;
      return namesStep("dirCount");
    },
    [](uint32_t n) {
      EXPECT_EQ(n, 12u);
      gNames.ended = false;
      return namesStep("dauInit");
    },
    [] {
      gNames.ended = true;
      return namesStep("dauEnd");
    },
    [](char* path, size_t size) {
      StatusCode st = namesStep("dauTempName");
      // An empty path together with a status of 0 is a failure that the phase has to notice for
      // itself.
      std::snprintf(path, size, "%s", gNames.failAt == "empty name" ? "" : "M:\\DAU00001.QVD");
      return st;
    },
    [](const uint8_t* pattern, const char* path, uint16_t mode, uint16_t kinds) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(pattern + 1), pattern[0]), "Sm*");
      EXPECT_EQ(mode, 0);
      gNames.exportKinds = kinds;
      // The options must already carry the same kinds as the argument when the export starts.
      EXPECT_EQ(gNames.runKinds, kinds);
      gNames.temp = path;
      // The file is written before the status is given, so a failing export still leaves one
      // behind for the phase to remove.
      std::ofstream(gTempDir / "DAU00001.QVD") << "qvd";
      return namesStep("dauNcdaToQvd");
    },
    [](const char* path) {
      EXPECT_EQ(std::string(path), gNames.temp);
      gNames.importKinds = gNames.runKinds;
      return namesStep("dauQvdImport");
    },
    [](uint16_t options, uint16_t kinds) {
      gNames.options = options;
      gNames.runKinds = kinds;
    },
    [] { gNames.calls.push_back("clear"); },
    [](uint32_t* ok, uint32_t* failed) {
      *ok = 40;
      *failed = 2;
    },
};

TEST_F(Export, NamesPhaseCountsAndCleansUpAtEveryFailure) {
  gTempDir = mail;
  vavuzoSetNamesOps(&kFakeNames);
  std::strcpy(vavuzoConfig().ncdaPattern, "Sm*");
  vavuzoConfig().ncdaAliases = 0;  // names and lists
  for (const char* failAt : {"", "dirCount", "dauInit", "dauTempName", "empty name", "dauNcdaToQvd", "dauQvdImport",
                             "dauEnd"}) {
    SCOPED_TRACE(failAt);
    gNames = NamesFake{};
    gNames.failAt = failAt;
    makeMonitor();
    vavuzoRun().options.names = 1;
    const StatusCode st = vavuzoGetNcdaNames();
    // The option is cleared on failure as well, so the names are asked for only once.
    EXPECT_EQ(vavuzoRun().options.names, 0);
    // Holds in every row, including those where the export or import fails with the file already
    // written.
    EXPECT_FALSE(fs::exists(mail / "DAU00001.QVD"));
    // The library has to be ended once its start went through. These two rows fail at or before
    // the start, so nothing is asked of them.
    const bool started = std::string(failAt) != "dirCount" && std::string(failAt) != "dauInit";
    if (started) {
      EXPECT_TRUE(gNames.ended);
    }
    if (*failAt == 0) {
      EXPECT_EQ(st, 0);
      // The export is limited to the kinds chosen in the configuration while the import gets 7, so
      // the options have to be set again between the two.
      EXPECT_EQ(gNames.exportKinds, 5);
      EXPECT_EQ(gNames.importKinds, 7);  // the import always takes every kind
      EXPECT_EQ(gNames.options, 35);
      EXPECT_NE(shown().find("40 records successfully processed."), std::string::npos) << shown();
      EXPECT_NE(shown().find("2 records unsuccessfully processed."), std::string::npos);
      EXPECT_EQ(gNames.calls.front(), "clear");
    } else {
      EXPECT_NE(st, 0);
      EXPECT_NE(shown().find("Error attempting to retrieve Pelko Nomenclave Names."), std::string::npos) << shown();
    }
  }
  // Not filled: each routine says so, the phase fails and the run goes on.
  vavuzoSetNamesOps(nullptr);
  vavuzoResetNamesSeams();
  makeMonitor();
  // With no table set the first routine, dirCount, already answers with 98, and the phase returns
  // that status.
  EXPECT_EQ(vavuzoGetNcdaNames(), 98);
  EXPECT_NE(shown().find("dirCount: not built yet"), std::string::npos) << shown();
  EXPECT_NE(shown().find("Error: Error in DAU Setup 98"), std::string::npos);
}

}  // namespace
