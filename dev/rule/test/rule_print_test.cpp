// Printing on a file-store mailbox in a temporary drive: the layout engine
// on file jobs, golden print files, the printer list from WIN.INI, the
// choice and device mode in the settings, the text-grid printer with its
// dialog and abort procedure, the print statements and the dialog
// built-ins.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modreg.h"
#include "ms.h"
#include "msf_test_util.h"
#include "prnint.h"
#include "rule_test_util.h"
#include "rulrunint.h"
#include "stg.h"
#include "stub.h"
#include "winprofile.h"
#include "winuser.h"

using namespace ruletest;

namespace {

// The tests count on positions here. Entries are numbered device by device and port by port: Text
// Printer takes 0 and 1, Wide Printer 2 and 3, Odd Printer 4. The [ports] keys count from 0 too,
// so COM1: is port 2, while None and FILE: have no position. The two blanks in "Wide  Printer" are
// deliberate input for the name lookup in SelectPrinterStatement.
const char kWinIni[] =
    "[windows]\n"
    "device=Text Printer,TEXTPRN,LPT1:\n"
    "NullPort=None\n"
    "[devices]\n"
    "Text Printer=TEXTPRN,LPT1:,None\n"
    "Wide  Printer=TEXTPRN,LPT2:,LPT1:\n"
    "Odd Printer=TEXTPRN,FILE:\n"
    "[ports]\n"
    "LPT1:=\n"
    "LPT2:=\n"
    "COM1:=9600,n,8,1\n";

// Opened in binary mode so that CR LF pairs and form feeds arrive unchanged. A fixture that cannot
// be opened gives an empty string, so it shows up as a failed comparison, not as an error here.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(OMAIL_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tabs as `expand -t8` turns them into blanks.
std::string expand8(const std::string& line) {
  // The length of out serves as the column, which holds because callers pass one line without its
  // line feed.
  std::string out;
  for (char c : line) {
    if (c == '\t') {
      // The do loop adds a blank before it tests, so a tab already on a stop moves a full eight
      // columns: "abcdefgh\ti" gives eight letters, eight blanks and then i.
      do out += ' ';
      while (out.size() % 8);
    } else {
      out += c;
    }
  }
  return out;
}

// Each test gets a fresh store on drive T:, a running rule engine, two empty settings layers, the
// printers of kWinIni and the folders Inbox and Other. Selection, device mode and margins live in
// module state outside this class, so both SetUp and TearDown reset it, and a test that changes
// WIN.INI has to think about what was already read.
class Printing : public MsfDrive {
 protected:
  // engineUp receives the addresses of these three, and engineDown takes saved_ back, so they are
  // members that last from SetUp to TearDown, not locals of SetUp.
  RuleValueStack stack_{};
  RuleStackSave saved_;
  int16_t file_ = -1;
  std::string savedCwd_;
  FolderRef inbox_, other_;

  // The order matters: the store and engine come up first, then the drive mapping, then empty
  // settings, then the printer reset, and WIN.INI is written once the Windows directory points at
  // the drive. The folders come last because they need the registered store.
  void SetUp() override {
    // Taken before the base class sets up its drive, so that TearDown can return to the directory
    // the test program started in.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    savedCwd_ = cwd;
    MsfDrive::SetUp();
    ASSERT_EQ(msfRegisterStore(), 0);
    ASSERT_EQ(msInit(0, 0), 0);
    engineUp(false, nullptr, &stack_, &saved_, &file_);
    // These callbacks connect the value code to the rule engine and the folder store. They capture
    // nothing and work on the engine's and store's global state.
    ValSeams vs;
    vs.variable = [](NameId id, AttrValue* out) { return rulGetVariable(id, out); };
    vs.currentMessageAttr = [](NameId id, uint8_t flag, AttrValue* out) {
      return rulGetCurrentMessageAttr(id, flag, out);
    };
    // The id is copied out whether or not the lookup worked, so the returned status decides if it
    // means anything.
    vs.folderByName = [](const uint8_t* name, uint32_t* id) {
      FolderRef ref;
      StatusCode st = fdrFindByName(name, &ref);
      *id = ref.id;
      return st;
    };
    // A folder reference arrives as eight bytes: the id in the first four and the second part in
    // the next four, both read through valGet32.
    vs.openFolder = [](const uint8_t* ref, void** folder) {
      FolderRef f;
      f.id = valGet32(ref);
      f.second = valGet32(ref + 4);
      FolderHandle h = nullptr;
      StatusCode st = fdrGetHandle(f, &h);
      *folder = h;
      return st;
    };
    valSetSeams(&vs);
    // T: is the test's root directory and LPT1 writes to lpt1.out inside it, which is how tests
    // read what the printer got. LPT2 is left without a file, and the CreateDC test depends on
    // that.
    ASSERT_EQ(dos::configure(("T=" + root).c_str(), ("LPT1=" + root + "/lpt1.out").c_str()), 0);
    dos::selectDisk('T' - 'A');
    stgSetNotify(false);
    // All four layers are dropped, so nothing from an earlier test shows through, but just the
    // user and directory layers are made again. These are the two that TearDown frees.
    for (uint8_t l : {kStgUser, kStgAdmin, kStgDir, kStgSystem}) stgFreeLayerLists(l);
    ASSERT_EQ(stgNewLayerLists(kStgUser), 0);
    ASSERT_EQ(stgNewLayerLists(kStgDir), 0);
    // Tab stops every 8 columns are what expand8 assumes and what the tab case of LayoutOnAFileJob
    // expects.
    ASSERT_TRUE(stgPutString(kPrnSetTabWidth, "8"));
    prnint::resetForTest();
    win::test::ResetPrinters();
    win::test::ResetWindows();
    win::test::SetWindowsDirectory(root);
    winIni(kWinIni);
    modreg::clearRegistry();
    inbox_ = folder("Inbox");
    other_ = folder("Other");
  }
  // Undoes SetUp from the top down: printer state, settings and engine go before the store is
  // closed, and the working directory is restored before the base class removes its own set-up.
  void TearDown() override {
    prnint::resetForTest();
    win::test::ResetPrinters();
    win::test::ResetWindows();
    win::test::SetWindowsDirectory("");
    modreg::clearRegistry();
    for (uint8_t l : {kStgUser, kStgDir}) stgFreeLayerLists(l);
    rulSetRunSeams(nullptr);
    engineDown(&saved_);
    msTerm();
    if (::chdir(savedCwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << savedCwd_;
    MsfDrive::TearDown();
  }
  // Changes the file alone. Tests that need the printer list to follow call prnReadDevices or
  // prnint::resetForTest afterwards.
  void winIni(const std::string& text) { put("WIN.INI", text); }
  // The handle is needed just to learn the folder's reference; it is released at once, and tests
  // keep the reference.
  FolderRef folder(const char* name) {
    FolderHandle h = nullptr;
    FolderRef ref;
    EXPECT_EQ(fdrCreate(PText(name).b, &h), 0);
    EXPECT_EQ(fdrGetId(h, &ref), 0);
    fdrRelease(h);
    return ref;
  }
  // Builds a message from attribute and string pairs. Attribute 8 is stored as long text, the
  // others as plain text, and attribute 20 gets the read flag in every case, so a test can tell
  // read from unread. The id returned is the one msgRelease hands back.
  MsgId message(FolderRef f, std::vector<std::pair<uint16_t, std::string>> fields, bool read = false) {
    MsgHandle m = nullptr;
    MsgId id;
    EXPECT_EQ(msgCreate(f, &m, &id), 0);
    for (auto& [attr, value] : fields) {
      AttrValue v = text(value);
      if (attr == 8) {
        EXPECT_EQ(valSetLongText(&v, value.data(), value.size()), 0);  // the message text
      }
      EXPECT_EQ(msgSet(m, attr, &v), 0);
    }
    AttrValue r;
    valSetBool(&r, read);
    EXPECT_EQ(msgSet(m, 20, &r), 0);
    EXPECT_EQ(msgRelease(m, &id), 0);
    return id;
  }
  // Attribute 2 prints as the From line, 1 as To and 3 as Subject. PrintStatements counts "From:
  // ann" to learn how many of these messages were printed.
  MsgId memo(FolderRef f, bool read = false) {
    return message(f, {{2, "ann"}, {1, "bob"}, {3, "Hello"}, {8, "First line\nSecond line"}}, read);
  }
  // A job into a named file of the drive; what it wrote.
  std::string fileJob(const std::string& name, StatusCode (*body)(), StatusCode want = 0) {
    // The two -1 arguments leave printer and port as they are and the path sends the job to a
    // file. The file is read after prnEndSession, when the job is over. The selection still points
    // at a file afterwards, so a test that then wants the printer must select again.
    EXPECT_EQ(prnSelect(-1, -1, ("T:\\" + name).c_str()), 0);
    EXPECT_EQ(prnBeginSession(), 0);
    EXPECT_EQ(body(), want);
    EXPECT_EQ(prnEndSession(), 0);
    return get(name);
  }
  // fileJob takes a plain function pointer, which cannot carry data, so the text to print travels
  // in this static. Set it before the call.
  static inline std::string gText;
  // The length is passed along with the bytes, so control characters such as Ctrl-Z reach the
  // layout engine as part of the text.
  static StatusCode putText() { return prnPutChars(reinterpret_cast<const uint8_t*>(gText.data()), gText.size()); }
  static StatusCode putWrapped() {
    return prnPutTextWrapped(reinterpret_cast<const uint8_t*>(gText.data()), gText.size());
  }
  // Arguments are pushed first to last, and the function is told their number, as the rule
  // interpreter would do. Passing too few values is how the tests provoke kRulWrongArgCount.
  StatusCode call(RulBuiltinFn fn, std::vector<AttrValue> args, AttrValue* result) {
    for (AttrValue& a : args) EXPECT_EQ(rulPushValue(&a), 0);
    return fn(uint16_t(args.size()), result);
  }
};

// The expected strings follow from a line of 77 columns and a CR LF that every file job writes
// first. "The " takes 4 columns, so 73 of the 90 x fit and 17 go on. After 60 letters and a blank,
// a word of 20 would end at column 81, so it moves down whole, while the blank stays on the upper
// line.
TEST_F(Printing, LayoutOnAFileJob) {
  const std::string x90(90, 'x'), a60(60, 'a'), b20(20, 'b'), c78(78, 'c');
  struct Case {
    const char* what;
    bool wrapped;
    std::string text;
    std::string file;
  } cases[] = {
      {"a line", false, "ab\n", "\r\nab\r\n"},
      {"a form feed at line 1, column 1 does nothing", false, "a\f\fb", "\r\na\r\nb"},
      {"the tab at column 5", false, "abcd\tX", "\r\nabcd    X"},
      {"the 78th character starts the next line", false, c78, "\r\n" + std::string(77, 'c') + "\r\nc"},
      {"no form feed, no Ctrl-Z", false, "a\x1a\fb\n", "\r\na\r\nb\r\n"},
      {"a word of 90 is broken at the right margin", true, "The " + x90,
       "\r\nThe " + std::string(73, 'x') + "\r\n" + std::string(17, 'x')},
      {"a word of 20 moves to the next line", true, a60 + " " + b20, "\r\n" + a60 + " \r\n" + b20},
      {"CR LF pairs of a text", true, "one\r\ntwo\r\n", "\r\none\r\ntwo"},
      {"words after the list separator", true, std::string(75, 'y') + " ab,cd",
       "\r\n" + std::string(75, 'y') + " \r\nab,cd"},
  };
  // A file per case keeps one case's output from being taken for another's.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gText = c.text;
    EXPECT_EQ(fileJob("LAY" + std::to_string(n++) + ".PRN", c.wrapped ? putWrapped : putText), c.file);
  }
  // 61 lines: the 61st starts the next page, and the bottom line's line
  // feed became the page break, printing no empty line.
  std::string lines, expected = "\r\n";
  for (int i = 1; i <= 61; ++i) {
    lines += "L" + std::to_string(i) + "\n";
    expected += "L" + std::to_string(i) + "\r\n";
  }
  gText = lines;
  EXPECT_EQ(fileJob("SIXTY.PRN", putText), expected);
  EXPECT_EQ(prnGetLine(), 2);  // line 1 of the second page was printed
}

// Compares the engine's tabs with expand8 on tabs at the start, in the middle, exactly on a stop
// and at the end of a line. The last kind means trailing blanks have to be written, not trimmed.
TEST_F(Printing, TabsAgreeWithExpand) {
  const std::vector<std::string> lines = {"\tone", "ab\tc\td", "abcdefg\th", "abcdefgh\ti", "\t\tx\t", "a b\t c"};
  std::string text, expected;
  for (const std::string& l : lines) {
    text += l + "\n";
    std::string e = expand8(l);
    expected += e + "\n";
  }
  gText = text;
  std::string got = fileJob("TABS.PRN", putText);
  // The job's opening CR LF is checked and skipped first, since expand8 knows nothing of it; the
  // remaining CRs are dropped because the expected text ends lines with a line feed alone.
  ASSERT_EQ(got.substr(0, 2), "\r\n");
  std::string plain;
  for (size_t i = 2; i < got.size(); ++i)
    if (got[i] != '\r') plain += got[i];
  EXPECT_EQ(plain, expected);
}

TEST_F(Printing, GoldenFiles) {
  std::string body;
  for (int i = 1; i <= 70; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "Line %02d\n", i);
    body += line;
    if (i == 30) body += "\f";
  }
  body += "\f";
  gText = body;
  EXPECT_EQ(fileJob("TWO.PRN", putText), fixture("print_two_pages.prn"));

  // A message printed whole into a file, through the statement's seam.
  const int16_t selected = prnint::job().s.current;
  const MsgId id = memo(inbox_);
  // The print statements work on the current message, so one has to be opened by folder and id
  // first and released at the end.
  RuleMessageIdentity current{inbox_, id};
  ASSERT_EQ(rulOpenMessageRef(&current), 0);
  AttrValue file = text("T:\\MSG.PRN");
  EXPECT_EQ(rulStmtPrintToFile(&file), 0);
  EXPECT_EQ(get("MSG.PRN"), fixture("print_message.prn"));
  // Appending: to a file that exists, and to one that does not.
  put("OLD.PRN", "old text\r\n");
  file = text("T:\\OLD.PRN");
  EXPECT_EQ(rulStmtAppendToFile(&file), 0);
  EXPECT_EQ(get("OLD.PRN"), fixture("print_append_existing.prn"));
  file = text("T:\\NEW.PRN");
  EXPECT_EQ(rulStmtAppendToFile(&file), 0);
  EXPECT_EQ(get("NEW.PRN"), fixture("print_append_missing.prn"));
  // The append statement turns appending on for its own job; were the flag left set, later file
  // jobs would add to old files instead of replacing them.
  EXPECT_EQ(prnGetAppend(), 0);
  // Printing into a file leaves the printer selection as it was.
  EXPECT_EQ(prnint::job().s.current, selected);
  EXPECT_TRUE(prnint::job().s.toFile);  // as the file job before it left it
  rulReleaseCurrentMessage();
}

// A compiled form of type-8 items {attr, four {rule, n}} and its end item.
std::vector<uint8_t> gForm;
// Knows the single form name "Memo" and answers 82 for others. It lends the address of gForm,
// which is a global, so the release function has nothing to free.
StatusCode formSource(const std::string& name, const std::vector<uint8_t>** out) {
  if (name != "Memo") return 82;
  *out = &gForm;
  return 0;
}
StatusCode formRelease(const std::vector<uint8_t>*) { return 0; }
// Writes one 48-byte item: the type in byte 0, the item's length in byte 2, the rule values as low
// byte then high byte from byte 6, and the attribute at bytes 34 and 35. Eight values fill bytes 6
// to 21; 0x0201 is stored as 01 02. Bytes not written stay zero.
void formItem(uint16_t attr, std::initializer_list<uint16_t> rules) {
  std::vector<uint8_t> item(48, 0);
  item[0] = 8;
  item[2] = 48;
  int k = 6;
  for (uint16_t v : rules) {
    item[size_t(k)] = uint8_t(v);
    item[size_t(k + 1)] = uint8_t(v >> 8);
    k += 2;
  }
  item[34] = uint8_t(attr);
  item[35] = uint8_t(attr >> 8);
  gForm.insert(gForm.end(), item.begin(), item.end());
}

// The items are listed out of page order on purpose: Subject comes first in the form but prints
// below From, after nine blanks because its column is 10. Cc has no value in the message, yet its
// label is printed.
TEST_F(Printing, AFormPlacesItsFields) {
  gForm.clear();
  formItem(3, {0, 2, 5, 0, 0, 9, 1, 0});            // lines 3-3, columns 10-77
  formItem(2, {0, 0, 5, 1, 0, 0, 3, 0x0201});       // lines 1-2, columns 1-39
  formItem(1, {2, 0, 5, 0, 0, 0, 1, 0});            // after the others: line 4
  formItem(4, {0, 6, 5, 0, 0, 0, 1, 0});            // line 7, two lines left empty
  // The end item: type 0 and, in the same place as in the other items, its own length of 4.
  gForm.insert(gForm.end(), {0, 0, 4, 0});
  prnint::setDefinitionSource(formSource, formRelease);
  // Attribute 19 names the form, and it must match the name formSource accepts.
  const MsgId id = message(inbox_, {{2, "ann"}, {1, "bob"}, {3, "Hello"}, {19, "Memo"}});
  MsgHandle m = nullptr;
  ASSERT_EQ(msgGetHandle(&m, id, inbox_), 0);
  // Static so that the lambda can use it without capturing; a capturing lambda would not convert
  // to the function pointer fileJob takes.
  static MsgHandle gMessage;
  gMessage = m;
  const std::string out = fileJob("FORM.PRN", [] { return prnPrintMessage(gMessage); });
  EXPECT_EQ(out, "\r\nFrom: ann\r\n         Subject: Hello\r\nTo: bob\r\n\r\n\r\nCc: \r\n\r\n");
  MsgId back;
  msgRelease(m, &back);
  // The source is global, so it is taken out again before another test prints a message.
  prnint::setDefinitionSource(nullptr, nullptr);
}

// Follows a file job through its ways to end: appended, never opened, broken off in the middle,
// and normal again afterwards.
TEST_F(Printing, TheAppendFlagAndAFailedWrite) {
  put("KEEP.PRN", "before\r\n");
  prnSetAppend(1);
  gText = "more\n";
  // An appended job still writes its opening CR LF, hence the empty line between the old text and
  // the new.
  EXPECT_EQ(fileJob("KEEP.PRN", putText), "before\r\n\r\nmore\r\n");
  prnSetAppend(0);
  // A print file that cannot be made is reported once at the job's start.
  win::test::RecordBoxes({});
  // Selecting does not touch the file, so a path in a directory that does not exist is accepted
  // here and fails when the session begins.
  ASSERT_EQ(prnSelect(-1, -1, "T:\\NODIR\\X.PRN"), 0);
  EXPECT_EQ(prnBeginSession(), kPrnShown);
  EXPECT_EQ(win::test::RecordedBoxes().size(), 1u);
  // A write that fails: the file keeps what was written, the rest of the
  // job's output is dropped and its end reports the failure.
  std::string body, full = "\r\n";
  // 200 lines of 60 letters and CR LF make 12,400 bytes, enough that the job has to write more
  // than once before its end.
  for (int i = 0; i < 200; ++i) {
    body += std::string(60, char('a' + i % 26)) + "\n";
    full += std::string(60, char('a' + i % 26)) + "\r\n";
  }
  ASSERT_EQ(prnSelect(-1, -1, "T:\\FAIL.PRN"), 0);
  ASSERT_EQ(prnBeginSession(), 0);
  // The fault is set after the session has begun, so that opening the file succeeds and the
  // failure falls on output.
  dos::TestFaults faults;
  faults.failWriteAt = 2;
  dos::setTestFaults(faults);
  gText = body;
  EXPECT_NE(putText(), 0);
  // Once a write has failed, later output is accepted and thrown away with status 0, so callers
  // must look at the result of prnEndSession to learn of the loss.
  EXPECT_EQ(prnPutText("dropped"), 0);
  EXPECT_NE(prnEndSession(), 0);
  dos::setTestFaults(dos::TestFaults{});
  const std::string kept = get("FAIL.PRN");
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), full.size());
  // What was kept must be an exact beginning of the full output, with no gap and nothing out of
  // order.
  EXPECT_EQ(full.compare(0, kept.size(), kept), 0);
  // The next job writes again.
  gText = "again\n";
  EXPECT_EQ(fileJob("FAIL.PRN", putText), "\r\nagain\r\n");
}

// Reads the list three ways: as kWinIni gives it, with too many entries, and with a key list too
// long for its buffer.
TEST_F(Printing, ThePrinterListFromWinIni) {
  ASSERT_EQ(prnLoadPrinters(), 0);
  // Each port of a device is an entry; ports keep their position in [ports].
  ASSERT_EQ(prnCount(), 5);
  // number is the port's position in [ports], or -1 where the port is not listed there, as with
  // None and FILE:.
  struct Want {
    const char* device;
    const char* port;
    int16_t number;
  } want[] = {{"Text Printer", "LPT1:", 0}, {"Text Printer", "None", -1}, {"Wide  Printer", "LPT2:", 1},
              {"Wide  Printer", "LPT1:", 0}, {"Odd Printer", "FILE:", -1}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(prnEntry(int16_t(i))->device, want[i].device);
    EXPECT_EQ(prnEntry(int16_t(i))->port, want[i].port);
    EXPECT_EQ(prnEntry(int16_t(i))->portNumber, want[i].number);
    EXPECT_EQ(prnEntry(int16_t(i))->driver, "TEXTPRN");
  }
  uint8_t d[256] = {};
  EXPECT_EQ(prnDescribe(2, d), 0);
  EXPECT_EQ(S(d), "Wide  Printer            LPT2:");
  EXPECT_EQ(prnDescribe(5, d), kPrnNoPrinter);
  EXPECT_EQ(prnDescribe(-1, d), kPrnNoPrinter);  // none selected yet

  // At most ten entries.
  std::string many = "[devices]\n";
  // Four devices with three ports each would make 12 entries. P0 to P2 use nine, so the tenth and
  // last is P3 on its first port.
  for (int i = 0; i < 4; ++i) many += "P" + std::to_string(i) + "=TEXTPRN,LPT1:,LPT2:,COM1:\n";
  winIni(many + "[ports]\nLPT1:=\n");
  ASSERT_EQ(prnReadDevices(), 0);
  EXPECT_EQ(prnCount(), 10);
  EXPECT_EQ(prnEntry(9)->device, "P3");
  EXPECT_EQ(prnEntry(9)->port, "LPT1:");

  // A key list cut by the 650-byte buffer loses its last, incomplete key.
  std::string longKeys = "[devices]\n";
  for (int i = 0; i < 30; ++i) longKeys += "Printer number " + std::to_string(100 + i) + " of the floor=TEXTPRN,LPT1:\n";
  winIni(longKeys);
  bool cut = false;
  const std::vector<std::string> keys = prnProfileKeys("devices", 650, &cut);
  EXPECT_TRUE(cut);
  // Twenty keys fill 640 of the 650 bytes, which leaves 10 for a key that needs 32. Numbering
  // starts at 100, so the last whole key is 119.
  EXPECT_EQ(keys.size(), 20u);  // 32 bytes each: the 21st is cut
  EXPECT_EQ(keys.back(), "Printer number 119 of the floor");
  // A missing section gives no keys and also sets cut back to false, so the flag left from the
  // call before does not linger.
  EXPECT_EQ(prnProfileKeys("ports", 650, &cut).size(), 0u);
  EXPECT_FALSE(cut);
}

// Later steps build on earlier ones: each prnSelect that works rewrites the stored choice, in the
// form device, driver, port separated by commas, and one that fails leaves the current index
// alone.
TEST_F(Printing, SelectingAndTheStoredChoice) {
  // Nothing stored: the WIN.INI default names the current printer.
  EXPECT_EQ(prnSelect(-1, -1, nullptr), 0);
  EXPECT_EQ(prnint::job().s.current, 0);
  EXPECT_EQ(stgGetDirString(kPrnSetChoice, 255), "Text Printer,TEXTPRN,LPT1:");
  EXPECT_TRUE(prnint::job().s.defaultSelection);
  EXPECT_EQ(prnint::job().s.path, "OMAIL.PRN");
  // A port number picks the port of [ports].
  EXPECT_EQ(prnSelect(2, 2, nullptr), 0);
  EXPECT_EQ(prnint::job().s.current, 2);
  EXPECT_EQ(stgGetDirString(kPrnSetChoice, 255), "Wide  Printer,TEXTPRN,COM1:");
  EXPECT_EQ(prnFindCurrent(), 2);
  // An entry whose port is not in [ports]: 1082, the current index stays.
  EXPECT_EQ(prnSelect(4, -1, nullptr), kPrnBadPort);
  EXPECT_EQ(prnint::job().s.current, 2);
  // A stored device that WIN.INI does not list gives the WIN.INI default.
  ASSERT_TRUE(stgPutDirString(kPrnSetChoice, "Gone Printer,OLD,LPT3:"));
  std::string device, driver, port;
  prnGetChoice(&device, &driver, &port);
  EXPECT_EQ(device, "Text Printer");
  EXPECT_EQ(driver, "TEXTPRN");
  EXPECT_EQ(port, "LPT1:");
  // A file needs no printer to be listed at all.
  winIni("[windows]\n");
  prnint::resetForTest();
  EXPECT_EQ(prnSelect(-1, -1, nullptr), kPrnNoPrinter);
  gText = "plain\n";
  EXPECT_EQ(fileJob("NOPRN.PRN", putText), "\r\nplain\r\n");
  // Margins stay inside the limits.
  prnSetMargins(5, 200);
  int16_t left = 0, right = 0;
  prnGetMargins(&left, &right);
  EXPECT_EQ(left, 5);
  EXPECT_EQ(right, 77);
  prnSetMargins(-1, 40);
  prnGetMargins(&left, &right);
  EXPECT_EQ(left, 1);
  EXPECT_EQ(right, 40);
}

// A driver with only the old set-up entry (ordinal 13).
int16_t oldSetup(win::HWND, uint16_t, const char*, const char* port) {
  const uint8_t env[40] = {'O', 'l', 'd', 0, 7};
  win::SetEnvironment(port, env, sizeof env);
  return win::IDOK;
}

// The device mode is kept as raw bytes, cut into pieces of 255 over seven settings. The test
// checks storing, reading back, reusing and replacing it with a shorter one.
TEST_F(Printing, TheDeviceModeGoesThroughTheSettings) {
  modreg::registerModule("TEXTPRN.DRV", modreg::ModuleEntry{
                                            [](std::string_view) -> void* { return nullptr; },
                                            [](uint16_t ordinal) -> void* {
                                              // This driver offers ordinal 90 and nothing else, so
                                              // the set-up has to go through the newer entry.
                                              return ordinal == 90 ? reinterpret_cast<void*>(
                                                                         win::TextPrinterExtDeviceMode)
                                                                   : nullptr;
                                            },
                                            nullptr, nullptr});
  ASSERT_EQ(prnSelect(-1, -1, nullptr), 0);
  ASSERT_EQ(prnSetup(0), 0);
  std::string stored;
  for (uint16_t id = kPrnSetModeFirst; id <= kPrnSetModeLast; ++id) {
    const std::string piece = stgGetDirString(id, 255);
    EXPECT_EQ(piece.size(), 255u) << id;
    stored += piece;
  }
  ASSERT_EQ(stored.size(), 1785u);
  // The length 13 is given because the device name's closing zero byte is part of the comparison;
  // a string built without it would stop after 12 characters.
  EXPECT_EQ(stored.substr(0, 13), std::string("Text Printer\0", 13));
  // A fresh start reads the same bytes back.
  std::vector<uint8_t> changed(prnDeviceMode());
  // Byte 1000 lies in the fourth piece (3 * 255 = 765, offset 235), so reading the first piece
  // correctly is not enough. The settings are written directly, and the reset below makes
  // prnDeviceMode read them again.
  changed[1000] = 0x42;
  for (uint16_t id = kPrnSetModeFirst; id <= kPrnSetModeLast; ++id) {
    const size_t at = size_t(id - kPrnSetModeFirst) * 255;
    stgPutDirString(id, std::string(reinterpret_cast<const char*>(changed.data()) + at, 255));
  }
  prnint::resetForTest();
  EXPECT_EQ(prnDeviceMode(), changed);
  // The set-up keeps what the saved mode holds.
  ASSERT_EQ(prnSetup(0), 0);
  EXPECT_EQ(prnDeviceMode(), changed);

  // The old entry: the port's environment is the new mode.
  modreg::registerModule("OLDPRN.DRV", modreg::ModuleEntry{
                                           [](std::string_view) -> void* { return nullptr; },
                                           [](uint16_t ordinal) -> void* {
                                             return ordinal == 13 ? reinterpret_cast<void*>(oldSetup) : nullptr;
                                           },
                                           nullptr, nullptr});
  ASSERT_TRUE(stgPutDirString(kPrnSetChoice, "Text Printer,OLDPRN,LPT2:"));
  winIni(std::string(kWinIni) + "[devices]\n");
  EXPECT_EQ(prnSetup(1), 0);
  EXPECT_EQ(prnDeviceMode().size(), 40u);
  EXPECT_EQ(stgGetDirString(kPrnSetModeFirst, 255).substr(0, 3), "Old");
  // A mode of 40 bytes needs one setting. The next must be emptied, or pieces of the earlier
  // 1785-byte mode would be joined to the new one when it is read back.
  EXPECT_EQ(stgGetDirString(kPrnSetModeFirst + 1, 255), "");
  // A driver that is not there.
  ASSERT_TRUE(stgPutDirString(kPrnSetChoice, "Text Printer,NOPRN,LPT2:"));
  EXPECT_EQ(prnSetup(0), kPrnShown);
}

// Makes the text of GoldenFiles through prnPrintf and prnNewPage, so that one body can run on both
// the printer and a file. The first failing call ends it.
StatusCode twoPages() {
  for (int i = 1; i <= 70; ++i) {
    if (StatusCode st = prnPrintf("Line %02d\n", i)) return st;
    if (i == 30)
      if (StatusCode st = prnNewPage()) return st;
  }
  return prnNewPage();
}

// Prints through the Windows printer interface and compares the result with a fixture and with the
// same job sent to a file.
TEST_F(Printing, TheTextGridPrinter) {
  win::test::RecordPrinter();
  ASSERT_EQ(prnSelect(-1, -1, nullptr), 0);
  ASSERT_EQ(prnBeginSession(), 0);
  ASSERT_EQ(win::test::ModelessDialogs().size(), 1u);
  EXPECT_EQ(win::test::ModelessDialogs()[0].templateId, 190);
  EXPECT_EQ(win::test::ModelessDialogs()[0].item1, "Printing on Text Printer (LPT1:)");
  EXPECT_EQ(twoPages(), 0);
  EXPECT_EQ(prnEndSession(), 0);
  const std::string pages = get("lpt1.out");
  EXPECT_EQ(pages, fixture("print_two_pages.lpt"));
  // The same lines as the job printed into a named file.
  gText.clear();
  std::string file = fileJob("GRID.PRN", twoPages);
  std::string asFile;
  // A file job has a CR LF where the printer gets a form feed, and one more CR LF at its start;
  // with both allowed for, the two outputs must be equal.
  for (char c : pages) asFile += c == '\f' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ("\r\n" + asFile, file);
  int frames = 0;
  for (const auto& c : win::test::PrinterCalls()) frames += c.escape == win::NEWFRAME;
  EXPECT_EQ(frames, 2);  // the final form feed printed no empty page
  EXPECT_EQ(win::FindWindow("#MODELESS", nullptr), 0);  // the dialog is gone
}

// Checks how text is split into output calls and when a page is ended.
TEST_F(Printing, RunsAndPagesOnThePrinter) {
  // Raising the column limit lets prnSetMargins accept 3000, so the 2500 letters stay on one line
  // and any split comes from the size of an output call.
  ASSERT_TRUE(stgPutString(kPrnSetMaxColumn, "3000"));
  win::test::RecordPrinter();
  ASSERT_EQ(prnSelect(-1, -1, nullptr), 0);
  ASSERT_EQ(prnBeginSession(), 0);
  prnSetMargins(1, 3000);
  const std::string wide(2500, 'w');
  EXPECT_EQ(prnPutText(wide.c_str()), 0);
  EXPECT_EQ(prnNewPage(), 0);
  int frames = 0;
  for (const auto& c : win::test::PrinterCalls()) frames += c.escape == win::NEWFRAME;
  EXPECT_EQ(frames, 0);  // the next page starts only with later output
  EXPECT_EQ(prnPutText("z"), 0);
  EXPECT_EQ(prnEndSession(), 0);
  std::vector<size_t> runs;
  frames = 0;
  for (const auto& c : win::test::PrinterCalls()) {
    // Records with escape 0 are text output. 2500 letters go out as 2047 and 453, and the z of the
    // second page makes a run of its own.
    if (c.escape == 0) runs.push_back(c.text.size());
    frames += c.escape == win::NEWFRAME;
  }
  EXPECT_EQ(runs, (std::vector<size_t>{2047, 453, 1}));
  EXPECT_EQ(frames, 2);
  EXPECT_EQ(get("lpt1.out"), wide + "\r\n\fz\r\n\f");
}

TEST_F(Printing, ACancelThroughTheAbortProcedure) {
  ASSERT_EQ(prnSelect(-1, -1, nullptr), 0);
  ASSERT_EQ(prnBeginSession(), 0);
  win::test::SetSpoolerError(win::SP_ERROR);
  // Still succeeds, because a form feed by itself does not end the page. The text after it does,
  // which is when the spooler error is noticed; from then on every call of the job, the end
  // included, returns kPrnCancelled.
  EXPECT_EQ(prnPutText("page one\f"), 0);
  EXPECT_EQ(prnPutText("page two"), kPrnCancelled);
  EXPECT_EQ(prnPutText("more"), kPrnCancelled);
  EXPECT_EQ(prnEndSession(), kPrnCancelled);
  EXPECT_EQ(get("lpt1.out"), "");
  // The dialog's Cancel, waiting in the queue, is seen at the next page.
  ASSERT_EQ(prnBeginSession(), 0);
  const win::HWND dialog = win::FindWindow("#MODELESS", nullptr);
  ASSERT_NE(dialog, 0);
  EXPECT_EQ(prnPutText("first\f"), 0);
  // Posted, not sent, so the command waits until the abort procedure fetches messages while the
  // first page is being ended.
  win::PostMessage(dialog, win::WM_COMMAND, win::WPARAM(win::IDCANCEL), 0);
  EXPECT_EQ(prnPutText("second"), kPrnCancelled);
  EXPECT_EQ(prnEndSession(), kPrnCancelled);
  EXPECT_FALSE(win::IsWindow(dialog));
}

// A printer that cannot be opened is replaced by the WIN.INI default without a message; a box
// appears when that fails as well.
TEST_F(Printing, AFailingCreateDCTriesTheDefaultThenReportsOnce) {
  ASSERT_EQ(prnSelect(2, -1, nullptr), 0);  // Wide Printer on LPT2:, which has no file
  win::test::RecordBoxes({});
  EXPECT_EQ(prnBeginSession(), 0);  // the WIN.INI default took over
  // The stored choice is cleared when the default steps in, so the printer that failed is not
  // tried again from the settings.
  EXPECT_EQ(stgGetDirString(kPrnSetChoice, 255), "");
  EXPECT_EQ(prnEndSession(), 0);
  EXPECT_TRUE(win::test::RecordedBoxes().empty());
  // Two failures are needed, since a single one would be covered by the second attempt.
  win::test::FailNextCreateDC(2);
  EXPECT_EQ(prnBeginSession(), kPrnShown);
  ASSERT_EQ(win::test::RecordedBoxes().size(), 1u);
  EXPECT_NE(win::test::RecordedBoxes()[0].text.find("1081"), std::string::npos);
  EXPECT_EQ(prnEndSession(), 0);
}

// The cases run in order on the same state. The third argument is a port when the flag is false
// and a file path when it is true. "wide printer" finds "Wide  Printer" despite case and the
// doubled blank, and failed selections leave the current index at 0.
TEST_F(Printing, SelectPrinterStatement) {
  struct Case {
    const char* name;
    bool toFile;
    const char* third;
    StatusCode want;
    int16_t current;
  } cases[] = {
      {"wide printer", false, "", 0, 2},
      {"Text Printer", false, "lpt2:", 0, 0},
      {"", false, "", 0, 0},  // keeps the stored choice
      {"Nobody", false, "", kPrnNoPrinter, 0},
      {"Text Printer", false, "LPT9:", kPrnBadPort, 0},
      {"", true, "T:\\SEL.PRN", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttrValue name = text(c.name), flag, third = text(c.third);
    valSetBool(&flag, c.toFile);
    EXPECT_EQ(rulSelectPrinter(&name, &flag, &third), c.want);
    EXPECT_EQ(prnint::job().s.current, c.current);
  }
  EXPECT_TRUE(prnint::job().s.toFile);
  EXPECT_EQ(prnint::job().s.path, "T:\\SEL.PRN");
}

TEST_F(Printing, PrintStatements) {
  // a is unread and b is read; together with c, which has no sender, they let the folder cases
  // tell by their text which messages were printed.
  const MsgId a = memo(inbox_), b = memo(inbox_, true);
  const MsgId c = message(other_, {{3, "Other one"}});
  (void)b;
  AttrValue flag;
  // Nothing to print.
  valSetBool(&flag, false);
  AttrValue name = text(""), toFile, file = text("T:\\ST.PRN");
  valSetBool(&toFile, true);
  ASSERT_EQ(rulSelectPrinter(&name, &toFile, &file), 0);
  valSetBool(&flag, false);
  EXPECT_EQ(rulStmtPrint(&flag), kRulNoCurrentMessage);
  // A selection from two folders: two header lines.
  SearchResult* r = nullptr;
  // The selection holds one entry per folder, each with a list of raw message ids, so printing it
  // has to change folder once and write a header for each.
  ASSERT_EQ(rulNewSearchResult(2, &r), 0);
  r->entries[0].folder = inbox_;
  r->entries[1].folder = other_;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(lstCreate(kLstRawType, kMsgIdSize, 0, &r->entries[i].ids), 0);
  ASSERT_EQ(lstInsert(r->entries[0].ids, -1, a.bytes.data(), kMsgIdSize), 0);
  ASSERT_EQ(lstInsert(r->entries[1].ids, -1, c.bytes.data(), kMsgIdSize), 0);
  ASSERT_EQ(rulSetFound(r, 2), 0);
  valSetBool(&flag, false);
  EXPECT_EQ(rulStmtPrint(&flag), 0);
  const std::string both = get("ST.PRN");
  // 32 blanks centre the 12 characters of "Folder Inbox" in 77 columns: (77 - 12) / 2, rounded
  // down.
  EXPECT_NE(both.find(std::string(32, ' ') + "Folder Inbox\r\n\r\nFrom: ann"), std::string::npos) << both;
  EXPECT_NE(both.find("Folder Other\r\n\r\n"), std::string::npos) << both;
  EXPECT_NE(both.find("Subject: Other one"), std::string::npos);
  rulReleaseCurrentMessage();
  // Summary lines come from the client, which cannot make them.
  RuleMessageIdentity current{inbox_, a};
  ASSERT_EQ(rulOpenMessageRef(&current), 0);
  valSetBool(&flag, true);
  EXPECT_EQ(rulStmtPrint(&flag), kStubNotAvailable);
  rulReleaseCurrentMessage();

  // Folders: skip-read passes over read messages; empty names every folder.
  struct Case {
    const char* what;
    bool skipRead;
    AttrValue folder;
    StatusCode want;
    int froms;
    bool other;
  } cases[] = {
      {"the inbox", false, text("Inbox"), 0, 2, false},
      {"the inbox unread", true, text("Inbox"), 0, 1, false},
      {"every folder", false, AttrValue{}, 0, 2, true},
      {"a folder that is not there", false, text("Nowhere"), 1070, 0, false},
  };
  cases[2].folder.type = kValEmpty;
  int n = 0;
  for (Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string path = "F" + std::to_string(n++) + ".PRN";
    AttrValue nm = text(""), tf, fl = text("T:\\" + path);
    valSetBool(&tf, true);
    ASSERT_EQ(rulSelectPrinter(&nm, &tf, &fl), 0);
    AttrValue summary, skip;
    valSetBool(&summary, false);
    valSetBool(&skip, k.skipRead);
    EXPECT_EQ(rulStmtPrintFolder(&summary, &skip, &k.folder), k.want);
    const std::string out = get(path);
    size_t froms = 0;
    // The search goes on one character past each hit, so every occurrence is counted once.
    for (size_t at = out.find("From: ann"); at != std::string::npos; at = out.find("From: ann", at + 1)) ++froms;
    EXPECT_EQ(froms, size_t(k.froms));
    EXPECT_EQ(out.find("Other one") != std::string::npos, k.other);
  }
}

// With no dialog to show, each function answers with the default in its arguments: for rulBiAsk2,
// 1 gives true and 2 gives false, rulBiAsk3 returns the button's number, and the input functions
// return their default text.
TEST_F(Printing, DialogBuiltinsWithoutDialogs) {
  AttrValue r;
  EXPECT_EQ(call(rulBiAsk2, {text("T"), text("Go on?"), text("Yes"), text("No"), longValue(1)}, &r), 0);
  EXPECT_EQ(r.type, kValBool);
  EXPECT_EQ(r.payload[0], 1);
  EXPECT_EQ(call(rulBiAsk2, {text("T"), text("Go on?"), text("Yes"), text("No"), longValue(2)}, &r), 0);
  EXPECT_EQ(r.payload[0], 0);
  EXPECT_EQ(call(rulBiAsk3, {text("T"), text("Which?"), text("A"), text("B"), text("C"), longValue(2)}, &r), 0);
  EXPECT_EQ(r.type, kValLong);
  EXPECT_EQ(valLongOf(r), 2);
  EXPECT_EQ(call(rulBiInput, {text("T"), text("Name?"), text("the default"), text("")}, &r), 0);
  EXPECT_EQ(S(r.payload.data()), "the default");
  valFree(&r);
  // Set to a long 0 beforehand, so that the boolean true read below can have come from rulBiInput2
  // alone.
  AttrValue cleared = longValue(0);
  rulSetVariable(kRulVarStatus, &cleared);
  EXPECT_EQ(call(rulBiInput2, {text("T"), text("Two?"), text("first"), text(""), text("second")}, &r), 0);
  EXPECT_EQ(S(r.payload.data()), "first");
  valFree(&r);
  AttrValue v41;
  ASSERT_EQ(rulGetVariable(kRulVarStatus, &v41), 0);
  EXPECT_EQ(v41.type, kValBool);
  EXPECT_EQ(v41.payload[0], 1);
  // The status lines the no-dialog mode shows.
  ASSERT_FALSE(statusLines().empty());
  EXPECT_EQ(statusLines()[0].find("Go on?") != std::string::npos, true);
  // Wrong counts.
  EXPECT_EQ(call(rulBiAsk2, {text("T"), text("x")}, &r), kRulWrongArgCount);
  EXPECT_EQ(call(rulBiInput, {text("T")}, &r), kRulWrongArgCount);
  // The text argument becomes one bounded line.
  AttrValue line = text("a\tb\r\nc");
  ASSERT_EQ(rulValueToLine(&line), 0);
  // The tab and the line feed stay, and the CR becomes a blank.
  EXPECT_EQ(S(line.payload.data()), "a\tb \nc");
}

}  // namespace
