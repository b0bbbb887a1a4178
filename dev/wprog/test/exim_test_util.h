// Shared by the export and import tests: a temporary mail set-up with a
// fresh file store brought up through the program's wiring, helpers to fill
// it, and the progress output captured.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core.h"
#include "dosfs.h"
#include "env.h"
#include "exim.h"
#include "fil.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "ms.h"
#include "msf.h"
#include "net.h"
#include "nmt.h"
#include "val.h"
#include "vavuzo.h"
#include "win.h"
#include "wprog_test_books.h"
#include "wprog_test_folders.h"
#include "wprogboot.h"

namespace eximtest {

namespace fs = std::filesystem;

// Builds a complete temporary mail set-up for each test and takes it apart again afterwards. SetUp
// makes three host directories, maps them to drives M, P and T, installs the core wiring and
// creates the mailbox, then shuts the core down, so a test begins with the core stopped and
// brackets its own work with up() and down(). Printed and console text is appended to process-wide
// strings that SetUp clears; a test that compares the output of single steps has to clear them in
// between.
inline std::string gPrinted;
inline void capturePrint(const char* text) { gPrinted += text; }
inline std::string gConsole;
inline void captureConsole(const char* text, size_t length) { gConsole.append(text, length); }

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}
// The buffer is 256 bytes whatever the length: byte 0 is the count and the text follows, so "Work"
// gives 4, the four letters and zeros. The text may have at most 255 bytes, the most that one
// count byte can state.
inline std::vector<uint8_t> pstr(const std::string& s) {
  std::vector<uint8_t> p(256, 0);
  p[0] = static_cast<uint8_t>(s.size());
  std::memcpy(p.data() + 1, s.data(), s.size());
  return p;
}
inline std::string text(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// A mail drive M (the mailbox) and a program drive P with the compiled
// resource file; a work drive T for export files.
class StoreTest : public ::testing::Test {
 protected:
  fs::path root, mail, prog, work;

  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/exim-XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable, zero-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    ASSERT_NE(::mkdtemp(buf.data()), nullptr);
    root = buf.data();
    mail = root / "mail";
    prog = root / "prog";
    work = root / "work";
    fs::create_directories(mail);
    fs::create_directories(prog);
    fs::create_directories(work);
    std::ofstream(mail / "OMAIL.CFG", std::ios::binary) << "UserName=ann\r\n";
    std::ofstream(prog / "RIZADAD") << "RIZADAD program image";
    win::test::SetModuleFileName((prog / "RIZADAD").string());
    std::string drives = "M=" + mail.string() + ";P=" + prog.string() + ";T=" + work.string();
    ASSERT_EQ(dos::configure(drives.c_str(), ""), 0);
    ::setenv("OMAIL", "M:\\", 1);
    ::unsetenv("OMAILUSER");
    ::unsetenv("MV");
    ::unsetenv("PELKO_ROOT");
    envResetForTest();
    netResetForTest();
    logSetPath((root / "omail.log").string().c_str());
    wprogInstallCore();
    wprogtest::makeBooksAtStart();
    coreHooks().console = captureConsole;
    fs::copy_file(fs::path(OMAIL_PROGRAM_DIR) / "OMAILUTL.RSC", prog / "OMAILUTL.RSC");
    gPrinted.clear();
    gConsole.clear();
    eximSetPrintHook(capturePrint);
    eximSetOutput(EximOutput::Null);
    eximSetRuleOps(nullptr);
    impResetState();
    expResetState();
    char user[256] = "";
    // The mailbox is created in a start of its own, whose last argument is false where up() passes
    // true.
    ASSERT_EQ(coreStartup(user, sizeof user, false, false), 0) << gConsole;
    ASSERT_EQ(msfCreateMailbox(8), 0);
    coreShutdown();
  }

  void TearDown() override {
    // A fatal assertion can leave a test between up() and down(); the core must stop before its
    // hooks and files go.
    if (coreStartupLevel() > 0) coreShutdown();
    eximSetPrintHook(nullptr);
    eximSetConsoleSink(nullptr);
    eximSetConsoleSource(nullptr);
    eximSetRuleOps(nullptr);
    impTextBufFree();
    logClose();
    wprogReleaseCore();
    coreResetHooks();
    win::test::SetModuleFileName("");
    ::unsetenv("OMAIL");
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // tear-down.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void up() {
    char user[256] = "";
    ASSERT_EQ(coreStartup(user, sizeof user, false, true), 0) << gConsole;
  }
  void down() { coreShutdown(); }

  static uint16_t attrId(const std::string& name) {
    NameId id = 0;
    EXPECT_EQ(nmtLookup(pstr(name).data(), kNmtAttrName, kNmtLookupOnly, 0, &id), 0) << name;
    return id;
  }
  // Looks first and creates only when the lookup fails, so asking twice for one name gives the
  // same folder. The handle serves only to read the new id and is released before the return.
  static FolderRef folder(const std::string& name) {
    FolderRef ref;
    if (fdrFindByName(pstr(name).data(), &ref) == 0) return ref;
    FolderHandle h = nullptr;
    EXPECT_EQ(fdrCreate(pstr(name).data(), &h), 0);
    EXPECT_EQ(fdrGetId(h, &ref), 0);
    fdrRelease(h);
    return ref;
  }
  // Every message of a folder, in its order.
  static std::vector<MsgId> messagesOf(FolderRef ref) { return wprogtest::folderMessages(ref); }
};

}  // namespace eximtest
