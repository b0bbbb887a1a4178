// RIZADAD's bring-up on real modules: a temporary mail set-up (a mail
// drive and a program drive), the product resource file that the build
// compiled, and the core start-up and take-down through the wiring.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core.h"
#include "deroz.h"
#include "dir.h"
#include "dosfs.h"
#include "env.h"
#include "fil.h"
#include "intl.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "ms.h"
#include "msjmp.h"
#include "msf.h"
#include "addr.h"
#include "dau.h"
#include "attr.h"
#include "modreg.h"
#include "mtlpack.h"
#include "net.h"
#include "pko.h"
#include "rule.h"
#include "tm.h"
#include "val.h"
#include "win.h"
#include "wprog_test_books.h"
#include "wprogboot.h"

namespace fs = std::filesystem;

namespace {

std::string gConsole;
void captureConsole(const char* text, size_t length) { gConsole.append(text, length); }

// Take-downs seen, in order: 'r' the resource file, 'l' the list manager, 'm' memory.
std::string gTakeDowns;
StatusCode (*gRealRscClose)(int16_t) = nullptr;
StatusCode (*gRealMemShutdown)() = nullptr;
StatusCode (*gRealLstTerm)() = nullptr;
StatusCode countRscClose(int16_t n) {
  gTakeDowns += 'r';
  return gRealRscClose(n);
}
StatusCode countMemShutdown() {
  gTakeDowns += 'm';
  return gRealMemShutdown();
}
StatusCode countLstTerm() {
  gTakeDowns += 'l';
  return gRealLstTerm();
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<uint8_t> pstr(const std::string& s) {
  std::vector<uint8_t> p(s.size() + 1);
  p[0] = static_cast<uint8_t>(s.size());
  std::copy(s.begin(), s.end(), p.begin() + 1);
  return p;
}

class BootTest : public ::testing::Test {
 protected:
  fs::path root, mail, prog;

  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/wprog-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    ASSERT_NE(::mkdtemp(buf.data()), nullptr);
    root = buf.data();
    mail = root / "mail";
    prog = root / "prog";
    fs::create_directories(mail);
    fs::create_directories(prog);
    // The user's own configuration names the user (the secure-mailbox step
    // needs a name when no network user stands behind the mail directory).
    std::ofstream(mail / "OMAIL.CFG", std::ios::binary) << "UserName=ann\r\n";
    // The program's own file: the log's header reads its size and date.
    std::ofstream(prog / "RIZADAD") << "RIZADAD program image";
    win::test::SetModuleFileName((prog / "RIZADAD").string());
    std::string drives = "M=" + mail.string() + ";P=" + prog.string();
    ASSERT_EQ(dos::configure(drives.c_str(), ""), 0);
    ::setenv("OMAIL", "M:\\", 1);
    ::unsetenv("OMAILUSER");
    ::unsetenv("MV");
    ::unsetenv("PELKO_ROOT");
    envResetForTest();
    netResetForTest();

    wprogInstallCore();
    wprogtest::makeBooksAtStart();
    CoreHooks& h = coreHooks();
    h.console = captureConsole;
    gRealRscClose = h.rscCloseFile;
    gRealMemShutdown = h.memShutdown;
    gRealLstTerm = h.lstTerm;
    h.rscCloseFile = countRscClose;
    h.memShutdown = countMemShutdown;
    h.lstTerm = countLstTerm;
    gConsole.clear();
    gTakeDowns.clear();
  }

  void TearDown() override {
    if (coreStartupLevel() > 0) coreShutdown();
    logClose();
    wprogReleaseCore();
    coreResetHooks();
    win::test::SetModuleFileName("");
    ::unsetenv("OMAIL");
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void installResourceFile() {
    fs::copy_file(fs::path(OMAIL_PROGRAM_DIR) / "OMAILUTL.RSC", prog / "OMAILUTL.RSC");
  }
  // A network root with the user ann and `names` directory-assistance
  // entries Smith1 .. SmithN, named by PELKO_ROOT.
  void makeNetwork(int names) {
    fs::path net = root / "net";
    ASSERT_EQ(pko::adminCreateRoot(net.string()), pko::kOk);
    ::setenv("PELKO_ROOT", net.c_str(), 1);
    ASSERT_EQ(pko::adminAddUser("ann@demo@omail", "Ann Demo"), pko::kOk);
    ASSERT_EQ(pko::adminLogin("ann@demo@omail"), pko::kOk);
    for (int i = 1; i <= names; ++i) {
      const std::string name = "Smith" + std::to_string(i) + "@demo@omail";
      ASSERT_EQ(pko::adminAddNcda(0, name, "desc " + std::to_string(i)), pko::kOk);
    }
  }
  // The program wired afresh, a mailbox made and logged in, then the
  // transport driver logged in to the network as ann: its status.
  StatusCode logInToTheNetwork() {
    wprogInstallCore();
    wprogtest::makeBooksAtStart();
    coreHooks().console = captureConsole;
    netResetForTest();
    envResetForTest();
    logInWithAMailbox();
    if (HasFatalFailure()) return 98;
    static const PStrByte kAnn[] = {14, 'a', 'n', 'n', '@', 'd', 'e', 'm', 'o', '@', 'o', 'm', 'a', 'i', 'l'};
    return mtlDriverLogin(kAnn, 0, 0, 0, 0, 0);
  }
  // Makes an empty mailbox in the mail directory, then logs in.
  void logInWithAMailbox() {
    installResourceFile();
    char user[256] = "";
    ASSERT_EQ(coreStartup(user, sizeof user, false, false), 0) << gConsole;
    ASSERT_EQ(msfCreateMailbox(8), 0);
    coreShutdown();
    ASSERT_EQ(coreStartup(user, sizeof user, false, true), 0) << gConsole;
  }
};

// The printer set-up finds the text printer's driver and its set-up entry.
TEST_F(BootTest, TheTextPrintersDriverIsRegistered) {
  const uint16_t module = modreg::LoadLibrary("TEXTPRN.DRV");
  ASSERT_GT(module, 32);
  EXPECT_EQ(modreg::GetProcAddress(module, uint16_t(90)), reinterpret_cast<void*>(win::TextPrinterExtDeviceMode));
  EXPECT_EQ(modreg::GetProcAddress(module, uint16_t(13)), nullptr);
  modreg::FreeLibrary(module);
}

TEST_F(BootTest, ComesUpToLevel12AndDownThroughTheRealModules) {
  installResourceFile();
  char user[256] = "";
  ASSERT_EQ(coreStartup(user, sizeof user, false, false), 0) << gConsole;
  EXPECT_EQ(coreStartupLevel(), kCoreLevelUp);
  EXPECT_EQ(gConsole, "");

  // Each step reached its module.
  EXPECT_STREQ(envProgramDirText(), "P:\\");
  ASSERT_NE(envUserMailDir(), nullptr);
  EXPECT_STREQ(envUserMailDir(), "M:\\");
  size_t size = 0;
  EXPECT_NE(intlFormatRecord(0, &size), nullptr);
  EXPECT_GT(size, 0u);
  // The time module's texts come from the resource file through the wiring.
  uint8_t text[256] = {};
  EXPECT_EQ(tmFormatDate(kTm1980 + 86400 * 40, 0, text), 0);
  EXPECT_GT(text[0], 0);

  logAt("\\dev\\wprog\\test\\wprog_boot_test.cpp", __LINE__)(1, "Start-up", "mail core up");
  coreShutdown();
  EXPECT_EQ(coreStartupLevel(), 0);
  EXPECT_EQ(gTakeDowns, "lrm");
  EXPECT_EQ(gConsole, "");
  ASSERT_EQ(logClose(), 0);

  // The log went to the user's mail directory, opened and closed.
  fs::path log = mail / "omail.log";
  ASSERT_TRUE(fs::exists(log));
  std::string body = readAll(log);
  EXPECT_NE(body.find("Opening log file:"), std::string::npos) << body;
  EXPECT_NE(body.find("Program: RIZADAD"), std::string::npos) << body;
  EXPECT_NE(body.find("mail core up"), std::string::npos) << body;
  EXPECT_NE(body.find("Closing log file:"), std::string::npos) << body;
  EXPECT_NE(body.find("*** Logging Terminated ***"), std::string::npos) << body;
  EXPECT_LT(body.find("Opening log file:"), body.find("Closing log file:"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "omail.log"));
}

TEST_F(BootTest, RulesFindNamesInTheAddressBooks) {
  installResourceFile();
  char user[256] = "";
  ASSERT_EQ(coreStartup(user, sizeof user, false, false), 0) << gConsole;
  DirectoryItem item;
  item.type = kDirTypeList;
  item.name[0] = 7;
  std::memcpy(item.name + 1, "Friends", 7);
  EntryId id = 0;
  ASSERT_EQ(dirAddList(&item, &id), 0);
  struct Case {
    const char* source;
    bool found;
  } cases[] = {{"exists(\"name\", \"Friends\")", true}, {"exists(\"name\", \"Nobody\")", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    MemHandle src = nullptr;
    ASSERT_EQ(memPtrToHand(c.source, &src, int16_t(std::strlen(c.source))), 0);
    MemHandle program = nullptr;
    RuleCompileResult compiled;
    ASSERT_EQ(rulCompile(src, &program, &compiled), 0);
    memDisposeHandle(src);
    AttrValue result;
    EXPECT_EQ(rulRun(program, 4, &result), 0);
    memDisposeHandle(program);
    EXPECT_EQ(result.type, kValBool);
    EXPECT_EQ(result.payload[0], c.found ? 1 : 0);
    valFree(&result);
  }
  coreShutdown();
}

TEST_F(BootTest, RulesSplitNamesThroughTheAddressLibrary) {
  installResourceFile();
  char user[256] = "";
  ASSERT_EQ(coreStartup(user, sizeof user, false, false), 0) << gConsole;
  struct Case {
    const char* source;
    const char* text;
  } cases[] = {
      {"userItem(\"bob@Sales@Acme\")", "bob"},
      {"nameGroup(\"bob@Sales@Acme [gw]\")", "Sales"},
      {"nameFull(\"bob@Sales@Acme\")", "bob@Sales@Acme"},
      // Brackets keep the separator inside a name.
      {"item(2, addressList(\"ann, bob [x,y], sue\"))", "bob [x,y]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    MemHandle src = nullptr;
    ASSERT_EQ(memPtrToHand(c.source, &src, int16_t(std::strlen(c.source))), 0);
    MemHandle program = nullptr;
    RuleCompileResult compiled;
    ASSERT_EQ(rulCompile(src, &program, &compiled), 0);
    memDisposeHandle(src);
    AttrValue result;
    EXPECT_EQ(rulRun(program, 4, &result), 0);
    memDisposeHandle(program);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(result.payload.data() + 1), result.payload[0]), c.text);
    valFree(&result);
  }
  // The store layer checks addresses with the library.
  EXPECT_EQ(msHooks()->addrCheckName, addrCheckName);
  coreShutdown();
}

// The directory-assistance export pages the network's names through DEROZ
// and the adapter (9 names: pages of 7 and 2).
TEST_F(BootTest, DirectoryAssistancePagesReachTheExport) {
  makeNetwork(9);
  ASSERT_EQ(logInToTheNetwork(), 0) << gConsole;
  static const PStrByte kPattern[] = {6, 'S', 'm', 'i', 't', 'h', '*'};
  static const PStrByte kPath[] = {11, 'M', ':', '\\', 'N', 'A', 'M', 'E', 'S', '.', 'Q', 'V'};
  ASSERT_EQ(dauNcdaToQvd(kPattern, kPath, true, 1), 0) << gConsole;
  std::ifstream in(mail / "NAMES.QV", std::ios::binary);
  const std::string qvd((std::istreambuf_iterator<char>(in)), {});
  for (int i = 1; i <= 9; ++i) {
    const std::string name = "Smith" + std::to_string(i) + "@demo";
    EXPECT_NE(qvd.find(name), std::string::npos) << name << "\n" << qvd;
  }
  coreShutdown();
  ::unsetenv("PELKO_ROOT");
}

// A run leaves nothing of itself behind: a run without the network, then
// one with it in the same process, finds the network and logs in.
TEST_F(BootTest, ARunAfterOneWithoutTheNetworkFindsIt) {
  installResourceFile();
  char user[256] = "";
  ASSERT_EQ(coreStartup(user, sizeof user, false, false), 0) << gConsole;
  coreShutdown();
  ASSERT_EQ(logClose(), 0);
  fs::remove(prog / "OMAILUTL.RSC");

  makeNetwork(1);
  EXPECT_EQ(logInToTheNetwork(), 0) << gConsole;
  coreShutdown();
  ::unsetenv("PELKO_ROOT");
}

TEST_F(BootTest, PackedAttributesReadBackThroughThePackersRules) {
  installResourceFile();
  char user[256] = "";
  ASSERT_EQ(coreStartup(user, sizeof user, false, false), 0) << gConsole;
  // A text attribute the registry lets travel packed goes through a pack and
  // back: the packer takes what may be packed and how values are typed from
  // the attribute registry.
  AttrId attr = 0;
  for (AttrId a = 1; a < 400 && !attr; ++a) {
    uint8_t transport = 0;
    uint16_t type = 0;
    if (attrGetProperty(a, kAttrPropTransport, &transport) == 0 && transport &&
        attrGetProperty(a, kAttrPropType, &type) == 0 && type == kValText)
      attr = a;
  }
  ASSERT_NE(attr, 0);
  MsgId id;
  id.bytes[0] = 'A';
  MsgHandle msg = nullptr;
  ASSERT_EQ(msgNewBlock(FolderRef{1, 1}, &msg, id), 0);
  msg->flags = 0;  // a writable block
  const uint8_t subject[] = {5, 'H', 'e', 'l', 'l', 'o'};
  AttrValue v;
  valSetText(&v, subject);
  ASSERT_EQ(msgSet(msg, attr, &v), 0);
  std::vector<uint8_t> bytes;
  const std::vector<AttrId> list = {attr};
  ASSERT_EQ(mtlPackMessage(msg, 2, 0, 1, &bytes, &list, 0), 0);
  AttrValue other;
  const uint8_t changed[] = {3, 'B', 'y', 'e'};
  valSetText(&other, changed);
  ASSERT_EQ(msgSetReplace(msg, attr, &other), 0);
  EXPECT_EQ(mtlUnpackAttachment(msg, 2, &bytes, nullptr), 0) << bytes.size() << " attr " << attr;
  AttrValue back;
  ASSERT_EQ(msgGet(msg, attr, &back), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.payload.data()), 6), "\x05Hello");
  valFree(&back);
  msgReleaseEx(msg, kMsgReleaseFree, nullptr);
  coreShutdown();
}

TEST_F(BootTest, LogHeaderShowsTheWholeInternationalDate) {
  installResourceFile();
  char user[256] = "";
  ASSERT_EQ(coreStartup(user, sizeof user, false, false), 0) << gConsole;
  // The program file's time, as the international date-and-time form gives it.
  struct stat st {};
  ASSERT_EQ(::stat((prog / "RIZADAD").c_str(), &st), 0);
  uint8_t text[256] = {};
  ASSERT_EQ(tmFormatDateTime(static_cast<TimeValue>(st.st_mtime), kTmFmtSeconds, text), 0);
  std::string expected(reinterpret_cast<const char*>(text + 1), text[0]);
  ASSERT_FALSE(expected.empty());

  logAt("\\dev\\wprog\\test\\wprog_boot_test.cpp", __LINE__)(1, "Header", "date");
  ASSERT_EQ(logClose(), 0);
  std::string body = readAll(mail / "omail.log");
  std::string line = "Program date/time: " + expected + ", Program size: 21";
  EXPECT_NE(body.find(line), std::string::npos) << body << "\nexpected: " << line;
}

// The store character set of the program directory's configuration (read in
// the first pass only) reaches the character-set translation (while it is set, OEM/ANSI conversions stay off).
TEST_F(BootTest, ConfiguredStoreCharacterSetReachesTheTranslation) {
  installResourceFile();
  struct Case {
    const char* config;  // the program directory's OMAIL.CFG, null: none
    uint16_t set;
  };
  const Case cases[] = {
      {"StoreCharacterSet=PC850\r\n", 850},
      {"StoreCharacterSet=ANSI\r\n", 1252},
      {"StoreCharacterSet=NoSuchSet\r\n", 8859},  // the default stays
      {nullptr, 8859},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "no configuration file");
    std::error_code ec;
    fs::remove(prog / "OMAIL.CFG", ec);
    if (c.config) std::ofstream(prog / "OMAIL.CFG", std::ios::binary) << c.config;
    envResetForTest();
    char user[256] = "";
    ASSERT_EQ(coreStartup(user, sizeof user, false, false), 0) << gConsole;
    EXPECT_EQ(envStoreCharSet(), c.set);
    EXPECT_EQ(intlStoreCharSet(), c.set);
    coreShutdown();
  }
}

// The network client is there when a network root is set: the start-up's
// detection then finds the workstation's user through it.
TEST_F(BootTest, FindsTheNetworkUserOnlyWithANetworkRoot) {
  installResourceFile();
  // Without a root first: the client is registered once, when a root is set.
  {
    char user[256] = "";
    ASSERT_EQ(coreStartup(user, sizeof user, false, false), 0) << gConsole;
    EXPECT_EQ(netGetKinds() & kNetVendor, 0);
    coreShutdown();
  }
  fs::path net = root / "net";
  ASSERT_EQ(pko::adminCreateRoot(net.string()), pko::kOk);
  ::setenv("PELKO_ROOT", net.c_str(), 1);
  ASSERT_EQ(pko::adminAddUser("ann@demo@omail", "Ann Demo"), pko::kOk);
  ASSERT_EQ(pko::adminLogin("ann@demo@omail"), pko::kOk);
  wprogInstallCore();
  wprogtest::makeBooksAtStart();
  coreHooks().console = captureConsole;
  netResetForTest();
  envResetForTest();

  char user[256] = "";
  ASSERT_EQ(coreStartup(user, sizeof user, false, false), 0) << gConsole;
  EXPECT_EQ(coreStartupLevel(), kCoreLevelUp);
  EXPECT_NE(netGetKinds() & kNetVendor, 0);
  char name[64] = "";
  ASSERT_TRUE(netGetPkoUserName(name, sizeof name));
  EXPECT_STREQ(name, "ann@demo@omail");
  coreShutdown();
  ::unsetenv("PELKO_ROOT");
}

// Every line of what the console showed, trimmed, as it must stand in the
// log: a log line holds at most 160 characters of it.
std::vector<std::string> shownLines(const std::string& console) {
  std::vector<std::string> out;
  std::istringstream in(console);
  std::string line;
  while (std::getline(in, line)) {
    size_t a = line.find_first_not_of(' ');
    if (a == std::string::npos) continue;
    for (size_t at = a; at < line.size(); at += 160) out.push_back(line.substr(at, 160));
  }
  return out;
}

// Failures at a step: what is printed, that the log holds it as shown, and
// which levels are taken down.
TEST_F(BootTest, FailingStepsPrintTheirTextAndTakeDownOnlyWhatWasReached) {
  // The run's current directory is a drive of its own, where a log goes
  // before the mail directory is known.
  const fs::path run = root / "run";
  fs::create_directories(run);
  const fs::path cwd = fs::current_path();
  fs::current_path(run);
  std::string drives = "M=" + mail.string() + ";P=" + prog.string() + ";R=" + run.string();
  ASSERT_EQ(dos::configure(drives.c_str(), ""), 0);
  const fs::path elsewhere = root / "elsewhere" / "RIZADAD";

  struct Case {
    const char* name;
    bool resourceFile;
    const char* omail;         // the "OMAIL" variable, null: unset
    const char* userConfig;    // M:\OMAIL.CFG
    bool programElsewhere;     // the program file lies on no drive
    StatusCode status;         // 0: any non-zero status
    std::vector<std::string> printed;
    std::vector<std::string> notPrinted;
    const char* takeDowns;
  };
  const std::string userName = "UserName=ann\r\n";
  const std::vector<Case> cases = {
      {"missing resource file", false, "M:\\", nullptr, false, 0, {"Opening resource file 'P:\\OMAILUTL.RSC'"}, {}, "m"},
      // A user message with a text is printed with that text instead of the step's.
      {"no mail directory", true, nullptr, nullptr, false, 1127,
       {"\nError 1127: No mail directory was found for this user.\n", "No mail directory is named (set OMAIL"},
       {}, "rm"},
      // The value stops the start-up: said so, with the file and the keyword.
      {"bad configuration value", true, "M:\\", "DatabaseCache=0\r\n", false, 1380,
       {"\nError 1380: A value in a configuration file is not valid, so start-up stops.\n",
        "M:\\OMAIL.CFG: DatabaseCache = 0: not valid; the value must be one or two numbers from 1 to 100"},
       {"ignored"}, "rm"},
      {"missing mail directory", true, "M:\\NOSUCH", nullptr, false, 1101,
       {"\nError 1101: The mail directory does not exist, cannot be made or is not valid.\n",
        "The mail directory M:\\NOSUCH (named by the OMAIL variable) does not exist (" + (mail / "NOSUCH").string() +
            ")."},
       {"work directory"}, "rm"},
      {"program directory", true, "M:\\", nullptr, true, kStatusNotFound,
       {"\nError 82: The OMAIL program directory was not found\n",
        "It is the directory of the program file " + elsewhere.string() + ", which lies on no drive (OMAIL_DRIVES: M=" +
            mail.string() + ";P=" + prog.string() + ";R=" + run.string() + ")."},
       {"Looking for"}, "m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(prog / "OMAILUTL.RSC", ec);
    if (c.resourceFile) installResourceFile();
    if (c.omail)
      ::setenv("OMAIL", c.omail, 1);
    else
      ::unsetenv("OMAIL");
    std::ofstream(mail / "OMAIL.CFG", std::ios::binary | std::ios::trunc)
        << userName << (c.userConfig ? c.userConfig : "");
    win::test::SetModuleFileName((c.programElsewhere ? elsewhere : prog / "RIZADAD").string());
    envResetForTest();
    gConsole.clear();
    gTakeDowns.clear();

    char user[256] = "";
    StatusCode st = coreStartup(user, sizeof user, false, false);
    if (c.status)
      EXPECT_EQ(st, c.status);
    else
      EXPECT_NE(st, 0);
    EXPECT_EQ(coreStartupLevel(), 0);
    for (const std::string& text : c.printed) EXPECT_NE(gConsole.find(text), std::string::npos) << gConsole;
    for (const std::string& text : c.notPrinted) EXPECT_EQ(gConsole.find(text), std::string::npos) << gConsole;
    EXPECT_EQ(gTakeDowns, c.takeDowns);

    // The log holds what the console showed, line by line, wherever it went.
    ASSERT_EQ(logClose(), 0);
    std::string log = readAll(run / "omail.log") + readAll(mail / "omail.log");
    fs::remove(run / "omail.log", ec);
    fs::remove(mail / "omail.log", ec);
    EXPECT_NE(log.find("Shown to the user:"), std::string::npos) << log;
    for (const std::string& line : shownLines(gConsole))
      EXPECT_NE(log.find("Shown to the user:\r\n    " + line + "\r\n"), std::string::npos)
          << "not in the log: " << line << "\n" << log;
  }
  win::test::SetModuleFileName((prog / "RIZADAD").string());
  fs::current_path(cwd);
}

// File times through the file manager and the DOS layer follow the time
// module's zone and daylight-saving rules both ways, across both changes of
// a year: what is set is what the file manager, the DOS layer (in local
// time) and the host's stat give back.
TEST_F(BootTest, FileTimesFollowTheTimeModulesRulesBothWays) {
  installResourceFile();
  char user[256] = "";
  ASSERT_EQ(coreStartup(user, sizeof user, false, false), 0) << gConsole;
  struct Row {
    TimeValue value;    // UTC
    const char* local;  // as the time module shows it
  };
  // The hour after the autumn change reads the same twice and is left out.
  const Row rows[] = {
      {828867600, "1996-04-07 01:00:00"},   // before the spring change
      {828871198, "1996-04-07 01:59:58"},
      {828871200, "1996-04-07 03:00:00"},   // daylight saving from here
      {828874800, "1996-04-07 04:00:00"},
      {836247600, "1996-07-01 12:00:00"},   // summer
      {846403200, "1996-10-27 01:00:00"},
      {846406798, "1996-10-27 01:59:58"},   // the last of daylight saving
      {846410400, "1996-10-27 02:00:00"},
      {846414000, "1996-10-27 03:00:00"},
      {852073200, "1996-12-31 15:00:00"},   // winter
      {1173607198, "2007-03-11 01:59:58"},  // the later rules
      {1173607200, "2007-03-11 03:00:00"},
      {1194166798, "2007-11-04 01:59:58"},
      {1194170400, "2007-11-04 02:00:00"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.local);
    FileNumber n = 0;
    ASSERT_EQ(filOpen("M:\\TIMES.TXT", "w", "rw", &n), 0);
    ASSERT_EQ(filSetTime(&n, r.value), 0);
    TimeValue back = 0;
    ASSERT_EQ(filGetTime(&n, &back), 0);
    EXPECT_EQ(back, r.value);
    uint16_t date = 0, time = 0;
    ASSERT_EQ(dos::getFileTime(static_cast<uint16_t>(filNumberToHandle(&n)), &date, &time), 0);
    int y, mo, d, h, mi, sec;
    dos::unpackDateTime(date, time, &y, &mo, &d, &h, &mi, &sec);
    char local[96];
    std::snprintf(local, sizeof local, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, sec);
    EXPECT_STREQ(local, r.local);
    ASSERT_EQ(filClose(&n), 0);

    struct stat st {};
    ASSERT_EQ(::stat((mail / "TIMES.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, static_cast<time_t>(r.value));
    // The host's time read through the time module's rules is the same local time.
    DateFields f;
    ASSERT_EQ(tmToFields(static_cast<TimeValue>(st.st_mtime), &f), 0);
    std::snprintf(local, sizeof local, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute,
                  f.second);
    EXPECT_STREQ(local, r.local);
    back = 0;
    ASSERT_EQ(filGetPathTime("M:\\TIMES.TXT", &back), 0);
    EXPECT_EQ(back, r.value);
  }
  coreShutdown();
}

// DEROZ joins the start-up: its platform code (this system's transport,
// also without a driver) leads the environment to the user's own mail
// directory, and the log-in starts the file store, which the take-down
// stops again.
TEST_F(BootTest, LogsInThroughDerozAndStartsTheFileStore) {
  installResourceFile();
  char user[256] = "";
  // A mail directory without a mailbox: the store cannot start, the log-in
  // fails and says so.
  EXPECT_EQ(coreStartup(user, sizeof user, false, true), kStatusNotFound);
  EXPECT_NE(gConsole.find("Unable to login as user 'ann'"), std::string::npos) << gConsole;
  EXPECT_EQ(coreStartupLevel(), 0);
  EXPECT_EQ(mtlLoginFlags(), 0);
  gConsole.clear();

  // The mailbox is made once the mail directory is known.
  ASSERT_EQ(coreStartup(user, sizeof user, false, false), 0) << gConsole;
  ASSERT_EQ(msfCreateMailbox(8), 0);
  coreShutdown();
  user[0] = '\0';
  ASSERT_EQ(coreStartup(user, sizeof user, false, true), 0) << gConsole;
  EXPECT_EQ(coreStartupLevel(), kCoreLevelLoggedIn);
  EXPECT_STREQ(user, "ann");
  EXPECT_EQ(mtlGetPlatformCode(), kMtlPlatformCode);
  // No driver is linked in: its log-in is skipped, the store is up.
  EXPECT_EQ(mtlLoginFlags(), kMtlLoggedStore);
  EXPECT_EQ(mtlLoginName(), "ann");
  EXPECT_EQ(mtlInboxDrive(), 'M' - 'A');
  uint16_t kind = 0;
  ASSERT_EQ(msGetStoreKind(&kind), 0);
  EXPECT_EQ(kind, kStoreFile);
  // The store layer asks DEROZ.
  EXPECT_EQ(msHooks()->platformCode(), kMtlPlatformCode);
  EXPECT_FALSE(msHooks()->isMessageError(1218));
  EXPECT_TRUE(msHooks()->isMessageError(22));
  uint16_t style = 0;
  EXPECT_EQ(msHooks()->lineBreakStyle(&style), 0);
  EXPECT_EQ(style, 2);
  uint8_t name[256] = {};
  const uint8_t path[] = "\x0f" "C:\\DIR\\FILE.TXT";
  ASSERT_EQ(msHooks()->normalizePath(path, name), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name + 1), name[0]), "FILE.TXT");
  ASSERT_EQ(msHooks()->userName(name), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name + 1), name[0]), "ann");

  coreShutdown();
  EXPECT_EQ(coreStartupLevel(), 0);
  EXPECT_EQ(mtlLoginFlags(), 0);
  EXPECT_EQ(gConsole, "");
}

// Mail kept through the store layer in the file store the log-in started:
// folders, a message written and read back with its tag, a move, an order.
TEST_F(BootTest, KeepsMailInTheFileStoreOnceLoggedIn) {
  ASSERT_NO_FATAL_FAILURE(logInWithAMailbox());
  FolderHandle work = nullptr, archive = nullptr;
  ASSERT_EQ(fdrCreate(pstr("Work").data(), &work), 0);
  FolderHandle again = nullptr;
  EXPECT_EQ(fdrCreate(pstr("work").data(), &again), 17);
  ASSERT_EQ(fdrCreate(pstr("Archive").data(), &archive), 0);
  FolderRef workRef, archiveRef;
  ASSERT_EQ(fdrGetId(work, &workRef), 0);
  ASSERT_EQ(fdrGetId(archive, &archiveRef), 0);

  // Rule values name folders through the store: a name becomes a folder
  // reference that opens the folder and reads back as the name.
  {
    AttrValue name;
    valSetText(&name, pstr("work").data());
    void* opened = nullptr;
    ASSERT_EQ(valToFolderRef(&name, &opened), 0);
    ASSERT_NE(opened, nullptr);
    FolderRef openedRef;
    ASSERT_EQ(fdrGetId(static_cast<FolderHandle>(opened), &openedRef), 0);
    EXPECT_EQ(openedRef.id, workRef.id);
    fdrRelease(static_cast<FolderHandle>(opened));
    ASSERT_EQ(valToText(&name), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.payload.data() + 1), name.payload[0]), "Work");
    AttrValue missing;
    valSetText(&missing, pstr("Nowhere").data());
    EXPECT_EQ(valToFolderRef(&missing, nullptr), kValNotFound);
  }

  // Two messages, the later one dated first.
  MsgId ids[2];
  for (int k = 0; k < 2; ++k) {
    MsgHandle msg = nullptr;
    ASSERT_EQ(msgCreate(workRef, &msg, &ids[k]), 0);
    AttrValue subject, date;
    valSetText(&subject, pstr(k == 0 ? "Budget" : "Minutes").data());
    ASSERT_EQ(msgSet(msg, 3, &subject), 0);
    valSetTime(&date, kValDateTime, k == 0 ? 2000000 : 1000000);
    ASSERT_EQ(msgSet(msg, 18, &date), 0);
    ASSERT_EQ(msgRelease(msg, nullptr), 0);
  }

  MsgHandle msg = nullptr;
  ASSERT_EQ(msgGetHandle(&msg, ids[0], workRef), 0);
  AttrValue v;
  ASSERT_EQ(msgGet(msg, 3, &v), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.payload.data() + 1), v.payload[0]), "Budget");
  // New messages carry the tag of the resource file's character set.
  uint16_t charset = 0;
  int16_t index = -2;
  ASSERT_EQ(mtlGetCharsetTag(msg, &charset, &index), 0);
  EXPECT_EQ(charset, 437);
  EXPECT_GE(index, 0);  // the message holds the tag

  OrderHandle order = nullptr;
  ListHandle list = nullptr;
  ASSERT_EQ(fdrOpenOrder(&order, work, 18, 1, &list), 0);
  ASSERT_NE(list, nullptr);
  uint16_t count = 0;
  lstCount(list, &count);
  EXPECT_EQ(count, 2);
  fdrCloseOrder(order);

  MsgId moved;
  ASSERT_EQ(msgMove(&moved, archiveRef, msg), 0);
  MsgHandle there = nullptr;
  ASSERT_EQ(msgGetHandle(&there, moved, archiveRef), 0);
  ASSERT_EQ(msgGet(there, 3, &v), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.payload.data() + 1), v.payload[0]), "Budget");
  msgClose(there);
  MsgHandle gone = nullptr;
  EXPECT_NE(msgGetHandle(&gone, ids[0], workRef), 0);

  fdrRelease(work);
  fdrRelease(archive);
  coreShutdown();
  EXPECT_EQ(gConsole, "");
}

// With the product's attribute definitions, encryption moves the sensitive
// subject and text into the bundle, leaves the recipients readable, and
// decryption with the same key brings both back.
TEST_F(BootTest, EncryptionRoundTripsTheSensitiveAttributes) {
  ASSERT_NO_FATAL_FAILURE(logInWithAMailbox());
  auto textOf = [](const AttrValue& v) {
    return std::string(reinterpret_cast<const char*>(v.payload.data() + 1), v.payload[0]);
  };
  FolderHandle work = nullptr;
  ASSERT_EQ(fdrCreate(pstr("Work").data(), &work), 0);
  FolderRef workRef;
  ASSERT_EQ(fdrGetId(work, &workRef), 0);

  MsgHandle msg = nullptr;
  MsgId id;
  ASSERT_EQ(msgCreate(workRef, &msg, &id), 0);
  AttrValue subject, body, to;
  valSetText(&subject, pstr("Budget").data());
  ASSERT_EQ(msgSet(msg, 3, &subject), 0);
  const std::string text = "Figures for the third quarter.";
  ASSERT_EQ(valSetLongText(&body, text.data(), text.size()), 0);
  ASSERT_EQ(valToMultiText(&body), 0);
  ASSERT_EQ(msgSet(msg, 8, &body), 0);
  ListHandle names = nullptr;
  ASSERT_EQ(lstCreate(kValAddress, kLstVariable, 0, &names), 0);
  ASSERT_EQ(lstInsertPStr(names, -1, pstr("ann@sales@acme").data()), 0);
  ASSERT_EQ(valSetList(&to, names), 0);
  ASSERT_EQ(msgSet(msg, 1, &to), 0);

  const std::vector<uint8_t> key = pstr("Secret");
  ASSERT_EQ(msgEncrypt(msg, 1, reinterpret_cast<const char*>(key.data()), 0, 0), 0);
  EXPECT_TRUE(msgIsEncrypted(msg));
  AttrValue v;
  EXPECT_EQ(msgGetRaw(msg, 3, &v), 82);
  EXPECT_EQ(msgGetRaw(msg, 8, &v), 82);
  EXPECT_EQ(msgGetRaw(msg, 1, &v), 0);  // the transport still needs the recipients
  EXPECT_EQ(msgGet(msg, 3, &v), 148);   // withheld while encrypted
  // The bundle's name list has the type the attribute is defined with, so
  // the store layer takes it back (a pending copy, a restore).
  ASSERT_EQ(msgGetRaw(msg, 9, &v), 0);
  uint16_t declared = 0;
  ASSERT_EQ(msHooks()->attrDeclaredType(9, &declared), 0);
  EXPECT_EQ(v.type, declared);

  // Stored and read back: no file of the mailbox holds the subject or the text.
  ASSERT_EQ(msgRelease(msg, nullptr), 0);
  for (const auto& f : fs::recursive_directory_iterator(mail)) {
    if (!f.is_regular_file()) continue;
    const std::string bytes = readAll(f.path());
    EXPECT_EQ(bytes.find("Budget"), std::string::npos) << f.path();
    EXPECT_EQ(bytes.find("third quarter"), std::string::npos) << f.path();
  }
  msg = nullptr;
  ASSERT_EQ(msgGetHandle(&msg, id, workRef), 0);
  EXPECT_TRUE(msgIsEncrypted(msg));

  ASSERT_EQ(msjDecryptMessage(msg, reinterpret_cast<const char*>(key.data()), 0, 0), 0);
  EXPECT_FALSE(msgIsEncrypted(msg));
  ASSERT_EQ(msgGetRaw(msg, 3, &v), 0);
  EXPECT_EQ(textOf(v), "Budget");
  ASSERT_EQ(msgGetRaw(msg, 8, &v), 0);
  MemHandle h = msgTextHandle(&v);
  ASSERT_NE(h, nullptr);
  const uint8_t* chars = memLockHandle(h);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(chars), size_t(memGetHandleSizeLong(h))), text);
  memUnlockHandle(h);
  msgClose(msg);
  fdrRelease(work);
  coreShutdown();
  EXPECT_EQ(gConsole, "");
}

}  // namespace
