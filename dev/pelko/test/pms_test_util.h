// The network store's tests: a logged-in adapter over the stand-in, the
// user's mail directory on drive T:, the folders database's file as the
// host sees it, and file writes that fail on demand.
#pragma once

#include "attr.h"
#include "deroz.h"
#include "dosfs.h"
#include "fil.h"
#include "filsec.h"
#include "fstr.h"
#include "nmt.h"
#include "pelko_test_util.h"
#include "pmsint.h"

#include <map>

namespace pelkotest {

// The Nth stream write from now fails (0: none).
struct WriteFault {
  static inline int countdown = 0;
  static inline int writes = 0;
  static StatusCode write(FileNumber* file, void* buffer, uint16_t count, uint16_t* written) {
    ++writes;
    if (countdown > 0 && --countdown == 0) {
      *written = 0;
      return kFstrShortWrite;
    }
    return fstrDefaultFileOps()->write(file, buffer, count, written);
  }
  static const FstrFileOps* ops() {
    static FstrFileOps o = [] {
      FstrFileOps x = *fstrDefaultFileOps();
      x.write = write;
      return x;
    }();
    return &o;
  }
};

class Folders : public Adapter {
 protected:
  void SetUp() override {
    // The drive first: configuring the DOS layer closes every handle.
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/pmsdriveXXXXXX";
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    drive_ = base;
    std::filesystem::create_directories(drive_ + "/USER");
    ASSERT_EQ(dos::configure(("C=/;T=" + drive_).c_str(), ""), 0);
    Adapter::SetUp();
    // The log on the test's drive (the host folder's name is no DOS name).
    ASSERT_EQ(logSetPath("T:\\OMAIL.LOG"), 0);
    ASSERT_EQ(filInit(), 0);
    ASSERT_EQ(envSetDirKind(kDirUser, "T:\\USER", nullptr), 0);
    pmsdbSetTableLimitForTest(0);
    pmsdbSetShortNameUsedForTest(nullptr);
    pmsSetViewHooks(nullptr);
    WriteFault::countdown = 0;
    fstrSetFileOps(WriteFault::ops());
    ASSERT_EQ(logIn(), 0);
  }
  void TearDown() override {
    pmsTerm();
    pmsFolderDbClose();
    fstrSetFileOps(nullptr);
    pmsdbSetTableLimitForTest(0);
    pmsdbSetShortNameUsedForTest(nullptr);
    pmsSetViewHooks(nullptr);
    filSecTerm();
    envTerm();  // frees the directory texts
    Adapter::TearDown();
    dos::configure("C=/", "");
    std::filesystem::remove_all(drive_);
  }

  std::string dbHost() const { return drive_ + "/USER/PELKOFDR.DB"; }
  std::string hostBytes(const std::string& path) const {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void putHostBytes(const std::string& path, const std::string& bytes) const {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string fixture(const std::string& name) {
    std::ifstream f(std::string(OMAIL_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // A network folder with a display name.
  void netFolder(const std::string& shortName, const std::string& display) {
    const PkoSessionState& s = pkoState();
    ASSERT_EQ(pko::PkoCreateMailFolder(s.session, s.savedLogin, shortName), pko::kOk);
    ASSERT_EQ(pko::PkoSetMailFolderName(s.session, s.savedLogin, shortName, display), pko::kOk);
  }
  // The network's folders: short name -> display name.
  std::map<std::string, std::string> netFolders() {
    const PkoSessionState& s = pkoState();
    std::vector<pko::FolderEntry> out;
    uint16_t count = 0, total = 0;
    EXPECT_EQ(pko::PkoGetMailFolders(s.session, s.savedLogin, out, 0, 200, count, total), pko::kOk);
    std::map<std::string, std::string> m;
    for (auto& e : out) m[e.shortName] = e.longName;
    return m;
  }
  // A new mail session of ours, as the next start of the store makes it.
  void newSession() {
    PkoSessionState& s = pkoState();
    pko::PkoEndMailSession(s.session);
    ASSERT_EQ(pkoapiStartMailSession2(s.loginCopy, s.mailbox, s.mailRevision, s.session, s.sessionArea,
                                      s.sessionStamp),
              0);
  }
  // Another client's session of the same mailbox.
  void otherSession() {
    const PkoSessionState& s = pkoState();
    uint16_t revision = 0, session = 0;
    std::array<uint8_t, 4> area{}, stamp{};
    ASSERT_EQ(pko::PkoStartMailSession2(s.loginCopy, s.mailbox, revision, session, area, stamp), pko::kOk);
    pko::PkoEndMailSession(session);
  }
  StatusCode openDb() {
    const PkoSessionState& s = pkoState();
    return pmsFolderDbOpen(s.session, s.mailbox, s.savedLogin);
  }
  // Folder names in the name table's order, each with its FolderId.
  std::vector<std::pair<std::string, uint32_t>> folderList() {
    ListHandle l = nullptr;
    EXPECT_EQ(pmsFolderIdList(&l), 0);
    std::vector<std::pair<std::string, uint32_t>> out;
    uint16_t n = 0;
    lstCount(l, &n);
    for (uint16_t i = 0; i < n; ++i) {
      uint8_t b[300] = {};
      uint16_t len = 0;
      lstGetEx(l, i, b, sizeof b, &len);
      out.emplace_back(text(b + 22), uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24));
    }
    memDisposeHandle(l);
    return out;
  }
  std::vector<std::pair<uint16_t, uint8_t>> sortKeys(uint32_t id) {
    ListHandle l = nullptr;
    std::vector<std::pair<uint16_t, uint8_t>> out;
    if (pmsFolderSortKeys(FolderRef{id, 3}, &l) != 0) return out;
    uint16_t n = 0;
    lstCount(l, &n);
    for (uint16_t i = 0; i < n; ++i) {
      uint8_t b[3];
      lstGet(l, i, b);
      out.emplace_back(uint16_t(b[0] | b[1] << 8), b[2]);
    }
    memDisposeHandle(l);
    return out;
  }
  std::string shortNameOf(uint32_t id) {
    uint8_t s[256] = {};
    if (pmsFolderGetNames(FolderRef{id, 3}, nullptr, s) != 0) return "?";
    return text(s);
  }

  std::string drive_;
};

// DEROZ's attribute definitions from the name table and the attribute
// registry, as the programs' wiring gives them.
inline StatusCode registryLookup(const PStrByte* name, uint16_t* attr) {
  NameId id = 0;
  StatusCode st = nmtLookup(name, kNmtAttrName, kNmtLookupOnly, 0, &id);
  *attr = uint16_t(id);
  return st;
}
inline StatusCode registryProperty(uint16_t attr, uint16_t property, uint8_t* out) {
  return attrGetProperty(attr, property, out);
}
inline StatusCode registryName(uint16_t attr, PStrByte out[256], uint16_t* kind) {
  NameKind k = 0;
  StatusCode st = nmtGetName(attr, out, &k);
  *kind = k;
  return st;
}
inline StatusCode registryType(uint16_t attr, uint16_t* type) { return attrGetProperty(attr, kAttrPropType, type); }
inline const MtlAttrDefOps kRegistryAttrDefs = {registryLookup, registryProperty, registryName, registryType};

}  // namespace pelkotest
