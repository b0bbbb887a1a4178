// What the tests of new mail share: a message sent as another user by
// another mailer (or, with `own`, by this product on another workstation),
// with body parts of its own.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "attr.h"
#include "ms.h"
#include "nmt.h"
#include "pms_msg_util.h"
#include "tmr.h"
#include "val.h"
#include "win.h"

namespace pelkotest {

// A message as another mailer (or, with `own`, this product on another
// workstation) sends it: its own body parts.
struct Part {
  std::string name;
  std::string bytes;
};
inline void sendAs(const char* from, const char* to, const std::string& subject, const std::string& text,
                   const std::vector<Part>& parts, bool own) {
  uint16_t revision = 0, session = 0;
  ASSERT_EQ(pko::PkoStartMailSession(from, from, revision, session), pko::kOk);
  std::string id;
  ASSERT_EQ(pko::PkoInitNewMailEnvelope(session, id), pko::kOk);
  std::vector<pko::BodyPartInfo> list;
  auto info = [](uint8_t part, uint16_t cls, const std::string& name) {
    pko::BodyPartInfo b{};
    b[0] = 1;
    b[1] = part;
    b[2] = uint8_t(cls);
    b[3] = uint8_t(cls >> 8);
    std::memcpy(b.data() + 6, name.data(), std::min<size_t>(name.size(), 127));
    return b;
  };
  list.push_back(info(0, 50, ""));
  for (size_t i = 0; i < parts.size(); ++i) list.push_back(info(uint8_t(i + 1), 48, parts[i].name));
  ASSERT_EQ(pko::PkoStoreMailBodyPartList(session, id, list, uint16_t(list.size())), pko::kOk);
  ASSERT_EQ(pko::PkoStoreMailRecipient(session, id, 1, to), pko::kOk);
  pko::ClassicEnvelope env{};
  std::memcpy(env.data() + 128, subject.data(), std::min<size_t>(subject.size(), 63));
  ASSERT_EQ(pko::PkoStoreMailEnvelope(session, from, "General", id, env), pko::kOk);
  std::vector<pko::EnvelopeField> f(1);
  f[0].ident = "+8S0001";
  f[0].type = '8';
  f[0].value = subject + '\0';
  if (own) {
    f.resize(2);
    f[1].ident = "+4S0219";
    f[1].type = '4';
    f[1].value.assign("\x01\0\0\0", 4);
  }
  uint16_t error = 0;
  ASSERT_EQ(pko::PkoSetMailEnvelopeFields(session, from, "General", id, f, uint16_t(f.size()), error), pko::kOk);
  auto store = [&](uint16_t part, const std::string& bytes) {
    for (size_t at = 0, chunk = 0;; at += 1024, ++chunk) {
      const size_t n = std::min<size_t>(1024, bytes.size() - std::min(at, bytes.size()));
      ASSERT_EQ(pko::PkoStoreMailBodyPart(session, from, "General", id, part,
                                          reinterpret_cast<const uint8_t*>(bytes.data() + at), uint16_t(n),
                                          uint16_t(chunk)),
                pko::kOk);
      if (n < 1024) break;
    }
  };
  store(0, text);
  for (size_t i = 0; i < parts.size(); ++i) store(uint16_t(i + 1), parts[i].bytes);
  ASSERT_EQ(pko::PkoSendMailMsg(session, from, "General", id), pko::kOk);
  pko::PkoShredMailMsg(session, from, "General", id);
  pko::PkoEndMailSession(session);
}

// The tick count of the core's interval timers.
struct Tick {
  static inline uint32_t now = 0;
  static uint32_t read() { return now; }
};


// A logged-in adapter with the message store layer; sharedStore() makes
// the network mailbox the message store.
class NewMail : public Folders {
 protected:
  void SetUp() override {
    Folders::SetUp();
    ASSERT_NO_FATAL_FAILURE(startMessageLayer());
    Tick::now = 5000;
    win::test::SetClock(Tick::read);
    pmsPendingResetForTest();
  }
  void TearDown() override {
    mtlSetRecvStoreOps(nullptr);
    mtlSetDriver(nullptr);
    mtlPollReset();
    stopMessageLayer();
    pmsPendingResetForTest();
    win::test::SetClock(nullptr);
    Folders::TearDown();
  }
  // The network mailbox as the message store (shared mode).
  void sharedStore() {
    pkoState().extended = true;
    envSetNetStoreMode(true);
    ASSERT_EQ(openDb(), 0);
    ASSERT_EQ(pmsQueryCacheInit(), 0);
    ASSERT_NO_FATAL_FAILURE(dispatchToNetworkStore(pelkoint::networkStoreOps()));
  }
  // The log's lines written since the last call (the log is on drive T:).
  std::vector<std::string> newLogLines() {
    logFlush();
    std::ifstream in(drive_ + "/OMAIL.LOG");
    std::vector<std::string> lines;
    std::string line;
    size_t n = 0;
    while (std::getline(in, line))
      if (n++ >= logSeen_) lines.push_back(line);
    logSeen_ = n;
    return lines;
  }
  size_t logSeen_ = 0;
  void revision(uint16_t r) {
    ASSERT_EQ(pko::adminSetConfig("mail-revision", std::to_string(r)), pko::kOk);
    newSession();
  }
  std::vector<std::string> deliver(int n, const std::string& subject) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> one;
      EXPECT_EQ(pko::adminDeliver(kBob, {kAnn}, {}, subject + " " + std::to_string(i), "text", &one), pko::kOk);
      ids.insert(ids.end(), one.begin(), one.end());
    }
    return ids;
  }
  std::vector<std::string> serverIds(const std::string& folder) {
    const PkoSessionState& s = pkoState();
    std::vector<pko::MsgListEntry> out;
    uint16_t count = 0, cont = 0;
    std::vector<std::string> ids;
    if (pko::PkoListMailMsgs(s.session, s.savedLogin, folder, out, 0, 200, count, cont, 0) != pko::kOk) return ids;
    for (auto& e : out) ids.push_back(e.id);
    return ids;
  }
  // The value of the field named after attribute 144 ("" when absent).
  std::string processedField(const std::string& id, const std::string& folder = "General") {
    PStrByte name[256] = {};
    NameKind kind = 0;
    EXPECT_EQ(nmtGetName(144, name, &kind), 0);
    const PkoSessionState& s = pkoState();
    std::vector<pko::EnvelopeField> f(1);
    f[0].ident = text(name);
    f[0].index = 1;
    uint16_t word = 0;
    if (pko::PkoGetMailEnvelopeFields(s.session, s.savedLogin, folder, id, f, 1, word) != pko::kOk ||
        f[0].result != 0)
      return "";
    pko::PkoReleaseMailEnvelope(s.session, id);
    return f[0].value;
  }
  struct Counts {
    uint32_t messages = 0, unread = 0, flag2 = 0;
  };
  static Counts counts(FolderRef f) {
    Counts c;
    EXPECT_EQ(pmsFolderCounts(f, &c.messages, &c.unread, &c.flag2), 0);
    return c;
  }
  // Every message the pending list hands over, until it is empty.
  std::vector<std::string> receiveAll() {
    std::vector<std::string> out;
    for (int guard = 0; guard < 50; ++guard) {
      MsgId id;
      const StatusCode st = pmsPendingReceive(&id);
      if (st == kPkoNotFound) {
        EXPECT_TRUE(msjIsNullId(id));
        break;
      }
      EXPECT_EQ(st, 0);
      if (st) break;
      out.push_back(pmsMsgIdText(id));
    }
    return out;
  }
};


inline const FolderRef kInbox{1, kPmsStoreKind};

}  // namespace pelkotest
