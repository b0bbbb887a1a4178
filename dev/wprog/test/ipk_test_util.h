// ZADUZEVE's tests: the store of eximtest::StoreTest (drives M and P, the
// program's wiring), a scratch network root where ann@demo@omail is logged
// in, and the tool's texts and answers through its seams.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "exim_test_util.h"
#include "modreg.h"
#include "pelko.h"
#include "pko.h"
#include "prgimppk.h"

namespace ipktest {

namespace fs = std::filesystem;

inline const char kAnn[] = "ann@demo@omail";
inline std::string gOut;
inline std::deque<std::string> gAnswers;
inline std::map<FolderId, uint32_t> gCounts;  // folder counts the store seems to hold
inline void write(const char* text, size_t n) { gOut.append(text, n); }
inline bool readLine(std::string* line) {
  if (gAnswers.empty()) return false;
  *line = gAnswers.front();
  gAnswers.pop_front();
  return true;
}
inline StatusCode folderCount(FolderRef folder, uint32_t* count) {
  auto it = gCounts.find(folder.id);
  if (it != gCounts.end()) {
    *count = it->second;
    return 0;
  }
  FolderInfo info;
  if (StatusCode st = fdrGetInfo(folder, &info)) return st;
  *count = info.messageCount;
  return 0;
}

class IpkTest : public eximtest::StoreTest {
 protected:
  fs::path net;

  void SetUp() override {
    eximtest::StoreTest::SetUp();
    // The mailbox's built-in folders, as the product's set-up makes them.
    // The mailbox again, its folder ids counted from 1.
    fs::remove(mail / "folders");
    char user[256] = "";
    ASSERT_EQ(coreStartup(user, sizeof user, false, false), 0) << eximtest::gConsole;
    ASSERT_EQ(msfCreateMailbox(1), 0);
    coreShutdown();
    up();
    for (const char* name : {"Inbox", "Outbox", "Sent Mail", "Drafts", "Filed Mail", "Receipts", "Deleted Mail"})
      folder(name);
    for (FolderId id = 1; id <= 7; ++id) {
      uint8_t name[256] = {};
      EXPECT_EQ(fdrGetNameById(builtIn(id), name), 0) << id;
    }
    down();
    net = root / "net";
    pko::resetProcessState();
    pko::setRootForTest(net.string());
    ::setenv("PELKO_ROOT", net.string().c_str(), 1);
    modreg::clearRegistry();
    modreg::installNetworkClient();
    ASSERT_EQ(pko::adminCreateRoot(net.string()), pko::kOk);
    ASSERT_EQ(pko::adminAddUser(kAnn, "Ann"), pko::kOk);
    ASSERT_EQ(pko::adminLogin(kAnn), pko::kOk);
    pkoState() = PkoSessionState();
    ::setenv("OMAILUSER", "ann", 1);
    gOut.clear();
    gAnswers.clear();
    gCounts.clear();
    IpkSeams seams;
    seams.write = write;
    seams.readLine = readLine;
    seams.folderCount = folderCount;
    ipkSetSeams(&seams);
  }
  void TearDown() override {
    ipkSetSeams(nullptr);
    pnamCacheTerm();
    pkoState() = PkoSessionState();
    pko::adminClearFaults();
    pko::resetProcessState();
    pko::setRootForTest("");
    ::unsetenv("PELKO_ROOT");
    modreg::clearRegistry();
    ::unsetenv("OMAILUSER");
    eximtest::StoreTest::TearDown();
  }

  // Runs the tool with these arguments; its exit status.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "zaduzeve");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return ipkMain(static_cast<int>(args.size()), argv.data());
  }

  // A mail session of ann's for setting the network up.
  struct Session {
    uint16_t id = 0;
    Session() {
      uint16_t revision = 0;
      EXPECT_EQ(pko::PkoStartMailSession(kAnn, "MAILSVC@Servers@Net", revision, id), pko::kOk);
    }
    ~Session() { pko::PkoEndMailSession(id); }
  };
  void makeFolder(const std::string& name) {
    Session s;
    ASSERT_EQ(pko::PkoCreateMailFolder(s.id, kAnn, name), pko::kOk);
  }
  // Files messages with subjects "SUBJECT 1" ...; each gets the status
  // character of `statuses`, in turn.
  std::vector<std::string> seed(const std::string& folder, uint32_t count, const std::string& subject,
                                const std::string& statuses = "1") {
    std::vector<std::string> ids;
    EXPECT_EQ(pko::adminSeedMessages(kAnn, folder, count, subject, &ids), pko::kOk);
    for (size_t i = 0; i < ids.size(); ++i)
      EXPECT_EQ(pko::adminSetMessageStatus(kAnn, ids[i], statuses[i % statuses.size()]), pko::kOk);
    return ids;
  }
  // The ids of the network messages of a folder.
  std::vector<std::string> netMessages(const std::string& folder) {
    Session s;
    std::vector<std::string> out;
    for (uint16_t start = 0;;) {
      std::vector<pko::MsgListEntry> page;
      uint16_t count = 0, more = 0;
      if (pko::PkoListMailMsgs(s.id, kAnn, folder, page, start, 25, count, more, 1) != pko::kOk) break;
      for (auto& e : page) out.push_back(e.id);
      start = static_cast<uint16_t>(start + count);
      if (!more || count == 0) break;
    }
    return out;
  }

  // What a store folder holds: subject -> those of the flags 10, 20, 25,
  // 27 and 47 that are true, as "20 25".
  std::map<std::string, std::string> storeFolder(FolderRef ref) {
    std::map<std::string, std::string> out;
    for (const MsgId& id : messagesOf(ref)) {
      MsgHandle m = nullptr;
      if (msgGetHandle(&m, id, ref) != 0) continue;
      AttrValue v;
      std::string subject = msgGet(m, 3, &v) == 0 && v.type == kValText
                                ? std::string(reinterpret_cast<const char*>(v.payload.data() + 1), v.payload[0])
                                : "?";
      std::string flags;
      for (AttrNumber a : {10, 20, 25, 27, 47})
        if (msgGetBool(m, a)) flags += (flags.empty() ? "" : " ") + std::to_string(a);
      out[subject] = flags;
      msgClose(m);
    }
    return out;
  }
  FolderRef builtIn(FolderId id) {
    FolderRef r;
    r.id = id;
    return r;
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

}  // namespace ipktest
