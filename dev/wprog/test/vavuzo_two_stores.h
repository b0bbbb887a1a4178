// The synchroniser's tests on two real file-store mailboxes, the second
// registered as the network store (kind 3): drives M (mail: LOCAL and NET)
// and P (program), the core's wiring, a monitor whose output is recorded.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "core.h"
#include "deroz.h"
#include "dosfs.h"
#include "env.h"
#include "fil.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "ms.h"
#include "msf.h"
#include "msjmp.h"
#include "net.h"
#include "procvars.h"
#include "tm.h"
#include "val.h"
#include "vavuzo.h"
#include "win.h"
#include "winuser.h"
#include "wprog_test_books.h"
#include "wprogboot.h"

namespace vavuzotest {

namespace fs = std::filesystem;

// What the core printed on its console.
inline std::string gConsole;
inline void console(const char* text, size_t n) { gConsole.append(text, n); }

// A monitor window for vavuzoPrint to show its texts in (its edit control's
// output is recorded).
inline void makeMonitor() {
  win::test::ResetWindows();
  win::WNDCLASS cls;
  cls.lpfnWndProc = win::DefWindowProc;
  cls.lpszClassName = kVavuzoMonitor;
  win::RegisterClass(&cls);
  win::HWND w = win::CreateWindow(kVavuzoMonitor, kVavuzoMonitor, 0, 0, 0, 100, 100, 0, 0, 1, nullptr);
  win::CreateWindow("EDIT", nullptr, win::WS_CHILD, 0, 0, 0, 0, w, kVavuzoEditId, 1, nullptr);
  win::test::RecordEditOutput();
}

// ---- two real mailboxes --------------------------------------------------------------------

class TwoStores : public ::testing::Test {
 protected:
  fs::path root, mail, prog;

  void SetUp() override {
    fs::current_path(OMAIL_TEST_DIR);
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vzst-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root = templ;
    mail = root / "mail";
    prog = root / "prog";
    fs::create_directories(mail / "LOCAL");
    fs::create_directories(mail / "NET");
    fs::create_directories(prog);
    std::ofstream(mail / "LOCAL" / "OMAIL.CFG", std::ios::binary) << "UserName=ann\r\n";
    std::ofstream(mail / "NET" / "OMAIL.CFG", std::ios::binary) << "UserName=ann\r\nNetworkMessageStore=Y\r\n";
    std::ofstream(prog / "RIZADAD") << "RIZADAD program image";
    fs::copy_file(fs::path(OMAIL_PROGRAM_DIR) / "OMAILUTL.RSC", prog / "ZUVERO.RSC");
    fs::copy_file(fs::path(OMAIL_PROGRAM_DIR) / "OMAILUTL.RSC", prog / "OMAILUTL.RSC");
    win::test::SetModuleFileName((prog / "RIZADAD").string());
    std::string drives = "M=" + mail.string() + ";P=" + prog.string();
    ASSERT_EQ(dos::configure(drives.c_str(), ""), 0);
    // The programs the launcher starts see the same drives.
    ::setenv("OMAIL_DRIVES", drives.c_str(), 1);
    // Earlier tests of the program may have left the working directory in a
    // folder that is gone; the test folder is where the tests run.
    startCwd = OMAIL_TEST_DIR;
    dos::selectDisk('M' - 'A');
    ::setenv("OMAIL", "M:\\", 1);
    ::unsetenv("OMAILUSER");
    ::unsetenv("PELKO_ROOT");
    envResetForTest();
    netResetForTest();
    wprogInstallCore();
    wprogtest::makeBooksAtStart();
    coreHooks().console = console;
    gConsole.clear();
    // A fixed clock for the folder lists' dates.
    TmSeams tm = *tmGetSeams();
    tm.readDate = [](TmSystemDate* d) { *d = TmSystemDate{2026, 12, 24, 4}; };
    tm.readTime = [](TmSystemTime* t) { *t = TmSystemTime{10, 30, 0, 0}; };
    tmSetSeams(&tm);
    vavuzoResetStoreState();
    vavuzoSetStoreHooks(nullptr);
    vavuzoLoadTexts();
    vavuzoSetLogging(false);
    makeMonitor();
    vavuzoRun() = VavuzoRun();
    std::strcpy(vavuzoRun().options.configDir, "M:\\");
    std::strcpy(vavuzoRun().options.userName, "ann");
    CoreHooks& h = coreHooks();
    ASSERT_EQ(h.memInit(), 0);
    ASSERT_EQ(h.lstInit(), 0);
    ASSERT_EQ(h.filInit(), 0);
    vavuzoConfig() = SyncConfig();
    std::strcpy(vavuzoConfig().remoteStore, "M:\\LOCAL\\");
    std::strcpy(vavuzoConfig().networkStore, "M:\\NET\\");
    for (const char* dir : {"M:\\LOCAL\\", "M:\\NET\\"}) {
      procSetMailboxDir(dir);
      ASSERT_EQ(msfCreateMailbox(8), 0);
    }
    ASSERT_EQ(msjRegisterStore(kStoreNetwork, msfStoreOps()), 0);
  }

  // The address books play no part: the core starts and stops without them.
  static void withoutAddressBooks() {
    coreHooks().dirInit = [] { return StatusCode(0); };
    coreHooks().dirTerm = [] { return StatusCode(0); };
  }

  void TearDown() override {
    if (vavuzoCoreLevel() > 0) {
      vavuzoCoreMarkFinal();
      vavuzoCoreDown();
    }
    vavuzoResetStoreState();
    vavuzoRun() = VavuzoRun();
    lstTerm();
    memShutdown();
    logClose();
    wprogReleaseCore();
    coreResetHooks();
    tmSetSeams(nullptr);
    win::test::StopRecordingEditOutput();
    win::test::SetModuleFileName("");
    procSetMailboxDir("");
    ::unsetenv("OMAIL");
    ::unsetenv("OMAIL_DRIVES");
    dos::configure("C=/", "");
    std::error_code ec;
    fs::current_path(startCwd, ec);
    fs::remove_all(root, ec);
  }
  fs::path startCwd;

  StatusCode connect(uint16_t store) { return vavuzoConnectTo(store); }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  FolderRef folder(const char* name) {
    uint8_t p[256];
    p[0] = static_cast<uint8_t>(std::strlen(name));
    std::memcpy(p + 1, name, p[0]);
    FolderRef ref;
    if (fdrFindByName(p, &ref) == 0) return ref;
    FolderHandle h = nullptr;
    EXPECT_EQ(fdrCreate(p, &h), 0);
    EXPECT_EQ(fdrGetId(h, &ref), 0);
    fdrRelease(h);
    return ref;
  }
  // A new message with a subject and the given text attributes.
  MsgId newMessage(FolderRef where, const char* subject, const std::map<AttrNumber, std::string>& texts = {}) {
    MsgHandle m = nullptr;
    MsgId id;
    EXPECT_EQ(msgCreate(where, &m, &id), 0);
    setText(m, 3, subject);
    for (const auto& [attr, text] : texts) setText(m, attr, text.c_str());
    MsgId final;
    EXPECT_EQ(msgRelease(m, &final), 0);
    return final;
  }
  static void setText(MsgHandle m, AttrNumber attr, const char* text) {
    uint8_t p[256];
    p[0] = static_cast<uint8_t>(std::strlen(text));
    std::memcpy(p + 1, text, p[0]);
    AttrValue v;
    valSetText(&v, p);
    EXPECT_EQ(msgSetReplace(m, attr, &v), 0);
  }
  static std::string idText(const MsgId& id) {
    char text[64];
    mtl_MsgUid2Str(&id, text, sizeof text);
    return text;
  }
  static std::string textOf(MsgHandle m, AttrNumber attr) {
    AttrValue v;
    if (vavuzoReadRaw(m, attr, &v)) return "<absent>";
    std::string s = v.type == kValText ? std::string(reinterpret_cast<char*>(v.payload.data() + 1), v.payload[0])
                                       : std::to_string(valLongOf(v));
    return s;
  }
  bool exists(FolderRef f, const MsgId& id) {
    MsgHandle m = nullptr;
    if (msgGetHandle(&m, id, f)) return false;
    msgClose(m);
    return true;
  }
};

}  // namespace vavuzotest
