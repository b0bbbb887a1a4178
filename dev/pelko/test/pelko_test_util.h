// A fresh network root, a seeded directory, the adapter's fresh start, a
// clock that advances when waited on, and the lines the adapter logs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dpmi.h"
#include "env.h"
#include "log.h"
#include "mem.h"
#include "modreg.h"
#include "pelko.h"
#include "pelkoint.h"
#include "pko.h"
#include "realmode.h"
#include "rsc.h"
#include "rsc_host_files.h"
#include "intl.h"
#include "tm.h"

namespace pelkotest {

// Whole seconds; each pause (a read of the clock while a wait lasts)
// moves it one second on, and the waits are recorded.
struct TestClock {
  static inline uint32_t now = 1000000000;
  static inline uint32_t paused = 0;
  static uint32_t read() { return now; }
  static void pause() {
    ++now;
    ++paused;
  }
};

inline std::vector<uint8_t> pstr(std::string_view text) {
  std::vector<uint8_t> p(256, 0);
  p[0] = static_cast<uint8_t>(text.size());
  std::copy(text.begin(), text.end(), p.begin() + 1);
  return p;
}

inline std::string text(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

class Adapter : public ::testing::Test {
 protected:
  static constexpr const char* kAnn = "Ann@Sales@Acme";
  static constexpr const char* kBob = "Bob@Sales@Acme";
  static constexpr const char* kCarol = "Carol@Ops@Acme";

  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelkoXXXXXX";
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    dir_ = base;
    root_ = dir_ + "/net";
    ASSERT_EQ(logSetPath((dir_ + "/omail.log").c_str()), 0);
    logSetEnabled(true);
    ASSERT_EQ(memInit(), 0);
    // The product resource file: translation tables and message texts.
    rscSetFileOps(rsctest::hostFileOps());
    rscInit();
    ASSERT_EQ(rscOpenFile((std::string(OMAIL_PROGRAM_DIR) + "/OMAILUTL.RSC").c_str(), &rscFile_), 0);
    intlSetResourceOps(nullptr);
    ASSERT_EQ(intlInit(), 0);
    tmInit();
    pko::resetProcessState();
    pko::setRootForTest(root_);
    netClock_ = 800000000;
    pko::setClockForTest([this] { return netClock_; });
    ASSERT_EQ(pko::adminCreateRoot(root_), pko::kOk);
    for (const char* u : {kAnn, kBob, kCarol}) ASSERT_EQ(pko::adminAddUser(u, ""), pko::kOk);
    ASSERT_EQ(pko::adminLogin(kAnn), pko::kOk);
    modreg::clearRegistry();
    modreg::installNetworkClient();
    pelkoint::resetForTest();
    TestClock::paused = 0;
    static const PelkoClock clock{TestClock::read, TestClock::pause};
    pelkoSetClock(&clock);
    envSetNetStoreMode(false);
    envSetLineWidth(80);
    pko::resetCallCounts();
  }

  void TearDown() override {
    pnamCacheTerm();
    pelkoint::resetForTest();
    pelkoSetClock(nullptr);
    modreg::clearRegistry();
    for (int id : handlers_) dosint::removeHandler(id);
    pko::resetProcessState();
    pko::setRootForTest("");
    pko::setClockForTest(nullptr);
    envSetNetStoreMode(false);
    if (rscFile_ >= 0) rscCloseFile(rscFile_);
    rscInit();
    rscSetFileOps(nullptr);
    rsctest::closeHostFiles();
    logClose();
    std::filesystem::remove_all(dir_);
  }

  // The workstation without the network client.
  void removeClient() {
    modreg::clearRegistry();
    handlers_.push_back(dosint::addHandler([](uint8_t n, dosint::RealRegs& r) {
      if (n != 0x2F) return false;
      dosint::setLo(r.ebx, 0);
      return true;
    }));
  }

  // Probe, API and log-in as the workstation's user.
  StatusCode logIn(std::string_view name = "Ann") {
    EXPECT_EQ(mtd_mta_setup(), 0);
    auto p = pstr(name);
    return pkoMtaInit(p.data(), 0, 0, 0, 0, 0);
  }

  // The log's lines written since the last call.
  std::vector<std::string> newLogLines() {
    logFlush();
    std::ifstream in(dir_ + "/omail.log");
    std::vector<std::string> lines;
    std::string line;
    size_t n = 0;
    while (std::getline(in, line))
      if (n++ >= seenLines_) lines.push_back(line);
    seenLines_ = n;
    return lines;
  }
  // Whether some line of `lines` contains `part`.
  static bool hasLine(const std::vector<std::string>& lines, std::string_view part) {
    for (auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  static std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (auto& l : lines) all += l + "\n";
    return all;
  }

  std::string dir_, root_;
  uint32_t netClock_ = 0;
  size_t seenLines_ = 0;
  std::vector<int> handlers_;
  int16_t rscFile_ = -1;
};

}  // namespace pelkotest
