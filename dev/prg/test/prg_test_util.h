// Test set-up shared by the launcher's tests: a drive T mapped onto a fresh
// temporary folder (also handed to child programs through $OMAIL_DRIVES),
// the launcher's resources compiled from res/prg.rsrc, and the seams
// pointed at the folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dosfs.h"
#include "fil.h"
#include "prg.h"
#include "proc.h"
#include "procvars.h"
#include "rscc.h"
#include "win.h"

namespace prgtest {

// Parses and resolves the resources on the first call and keeps them in a function static, so
// later tests share one set. The flag goes up even after errors, so a broken resource file is
// reported once, by the test that asked first.
inline RsccSource& resources() {
  static RsccSource s;
  static bool built = false;
  if (!built) {
    std::vector<std::string> errors;
    EXPECT_TRUE(rsccParseFile(std::string(OMAIL_RES_DIR) + "/prg.rsrc", s, errors));
    EXPECT_TRUE(rsccResolve(s, errors));
    for (const std::string& e : errors) ADD_FAILURE() << e;
    built = true;
  }
  return s;
}

// Resources that a test removed (type + id).
inline std::vector<std::pair<std::string, int16_t>>& hidden() {
  static std::vector<std::pair<std::string, int16_t>> h;
  return h;
}

inline StatusCode loadResource(const char* type, int16_t id, std::vector<uint8_t>* out) {
  // The hidden list is searched first, so a test can make a resource that exists look missing. The
  // answer is the same 67 that an unknown resource gets.
  for (const auto& [t, i] : hidden())
    if (t == type && i == id) return 67;
  for (const RsccResource& r : resources().resources) {
    if (std::memcmp(r.type.data(), type, 4) == 0 && r.id == id) {
      *out = r.data;
      return 0;
    }
  }
  return 67;
}

// The host folder behind drive T. SetUp fills it before the path helpers and fixtures use it.
inline std::string& root() {
  static std::string r;
  return r;
}

// Knows only product files 6 and 7; another number gives an empty path. snprintf cuts the text to
// size and ends it with a zero.
inline void productPath(uint16_t n, char* out, size_t size) {
  const char* p = n == 6 ? "T:\\PROG\\DOSSTART.EXE" : n == 7 ? "T:\\WORK\\OMLAUNCH.PIF" : "";
  std::snprintf(out, size, "%s", p);
}

inline const char* tempDir() { return "T:\\WORK\\"; }

// Answers of the three-button question, and what it was asked.
struct Asked {
  std::string title, text, first, second, third;
  int16_t defaultButton = 0;
};
inline std::vector<Asked>& asked() {
  static std::vector<Asked> a;
  return a;
}
// The button that ask3 reports. A test may assign to it, and SetUp puts 3 back.
inline int16_t& answer() {
  static int16_t a = 3;
  return a;
}
// Byte 0 is the length and the text starts at byte 1, so the bytes 2, 'O', 'K' give "OK".
inline std::string fromP(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }
// Takes the place of the dialog: it records the question and returns the prepared answer at once,
// so no test waits for a user.
inline int16_t ask3(const uint8_t* title, const uint8_t* text, const uint8_t* a, const uint8_t* b, const uint8_t* c,
                    int16_t def) {
  asked().push_back({fromP(title), fromP(text), fromP(a), fromP(b), fromP(c), def});
  return answer();
}

class Drive : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    savedCwd_ = cwd;
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    std::string tmpl = base + "/prgXXXXXX";
    // mkdtemp replaces the six X's in place, which is why it gets the string's own buffer. The
    // changed string is then the folder's name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root() = tmpl;
    for (const char* d : {"WIN", "WIN/SYSTEM", "BIN", "CUR", "WORK", "PROG", "OTHER"})
      std::filesystem::create_directories(root() + "/" + d);
    // C is the host's root and T the new folder, for example "C=/;T=/tmp/prgAb12Cd". The variable
    // carries the mapping to child programs, configure to this process.
    drives_ = "C=/;T=" + root();
    ::setenv("OMAIL_DRIVES", drives_.c_str(), 1);
    ASSERT_EQ(dos::configure(drives_.c_str(), ""), 0);
    ASSERT_EQ(dos::chdir("T:\\CUR"), 0);
    // Drives are numbered from A = 0, so T is 19.
    uint8_t drive = 'T' - 'A';
    dos::selectDisk(drive);
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    ::setenv("PATH", "T:\\BIN", 1);
    proc::test::Reset();
    proc::test::SetWindowsDirectory("T:\\WIN");
    proc::test::SetSystemDirectory("T:\\WIN\\SYSTEM");
    PrgSeams s;
    s.loadResource = loadResource;
    s.productPath = productPath;
    s.tempDir = tempDir;
    s.rulDialogAsk3 = ask3;
    prgSetSeams(&s);
    // These lists are function statics that outlive a test, so what the previous test left must be
    // cleared here.
    hidden().clear();
    asked().clear();
    answer() = 3;
    procSetPump(nullptr);
    win::test::SetClock(nullptr);
    installStarter();
  }
  void TearDown() override {
    proc::test::Reset();
    prgSetSeams(nullptr);
    procSetPump(nullptr);
    win::test::SetClock(nullptr);
    ::setenv("PATH", savedPath_.c_str(), 1);
    // The process goes back to its old directory before the temporary folder is removed.
    if (::chdir(savedCwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << savedCwd_;
    ::setenv("OMAIL_DRIVES", "C=/", 1);
    dos::configure("C=/", "");
    std::error_code ec;
    // With an error code argument a failed removal does not throw out of TearDown.
    std::filesystem::remove_all(root(), ec);
  }
  std::string host(const std::string& rel) const { return root() + "/" + rel; }
  void write(const std::string& rel, const std::string& bytes, bool executable = false) const {
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before the mode changes or a program is started.
    std::ofstream(host(rel), std::ios::binary) << bytes;
    if (executable) ::chmod(host(rel).c_str(), 0700);
  }
  std::string read(const std::string& rel) const {
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(host(rel), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void copyFixture(const std::string& name, const std::string& rel) const {
    std::filesystem::copy_file(std::string(OMAIL_TEST_DIR) + "/fixtures/" + name, host(rel),
                               std::filesystem::copy_options::overwrite_existing);
  }
  void installStarter() const {
    std::filesystem::copy_file(DOSSTART_PATH, host("PROG/DOSSTART.EXE"),
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(host("PROG/DOSSTART.EXE").c_str(), 0700);
  }
  // A shell script program: the lines after "#!/bin/sh".
  void script(const std::string& rel, const std::string& body) const {
    write(rel, "#!/bin/sh\n" + body + "\n", true);
  }
  std::vector<std::string> filesIn(const std::string& rel) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(host(rel))) out.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order; sorting lets tests compare with a written list.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string drives_;
  std::string savedPath_;
  std::string savedCwd_;
};

}  // namespace prgtest
