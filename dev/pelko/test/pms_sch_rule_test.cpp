// A rule search over a network-store folder: a condition the server can
// answer selects through a server query and opens no message; one it
// cannot is evaluated message by message, with the same answer.
#include <cstring>
#include <set>

#include "attr.h"
#include "ms.h"
#include "nmt.h"
#include "pms_msg_util.h"
#include "rule.h"
#include "val.h"

using namespace pelkotest;

namespace {

int gOpens = 0;
StatusCode countOpens(const FolderRef*, const MsgId*, uint16_t request) {
  if (request == kRulRequestBefore) ++gOpens;
  return 0;
}

class RuleSearch : public Folders {
 protected:
  void SetUp() override {
    Folders::SetUp();
    ASSERT_NO_FATAL_FAILURE(startMessageLayer());
    pkoState().extended = true;
    pkoState().mailRevision = 9;
    ASSERT_EQ(openDb(), 0);
    ASSERT_EQ(pmsQueryCacheInit(), 0);
    ASSERT_NO_FATAL_FAILURE(dispatchToNetworkStore(pelkoint::networkStoreOps()));
    RulSeams rs;
    rs.clientObjectRequest = countOpens;
    rulSetSeams(&rs);
    ASSERT_EQ(rulInit(), 0);
    rulStackBegin(&stack_, &saved_);
    // The program's wiring: values name the rule engine's message and variables.
    ValSeams vs;
    vs.variable = [](NameId id, AttrValue* out) { return rulGetVariable(id, out); };
    vs.currentMessageAttr = [](NameId id, uint8_t flag, AttrValue* out) {
      return rulGetCurrentMessageAttr(id, flag, out);
    };
    valSetSeams(&vs);
    gOpens = 0;
    // The messages are made through the message layer, as the client makes them.
    for (const char* subject : {"fix the box", "X-ray", "plain", "next week", "other", "nothing"}) {
      MsgHandle m = nullptr;
      MsgId id;
      ASSERT_EQ(msgCreate(FolderRef{1, kPmsStoreKind}, &m, &id), 0);
      auto p = pstr(subject);
      AttrValue v;
      valSetText(&v, p.data(), kValText);
      ASSERT_EQ(msgSetReplace(m, 3, &v), 0);
      ASSERT_EQ(msgRelease(m, &id), 0);
      subjectOf_[pmsMsgIdText(id)] = subject;
    }
  }
  void TearDown() override {
    valSetSeams(nullptr);
    rulStackEnd(&saved_);
    rulShutdown();
    rulSetSeams(nullptr);
    stopMessageLayer();
    Folders::TearDown();
  }

  // The subjects of General's messages that the condition selects.
  std::set<std::string> search(const std::string& condition, uint16_t* count = nullptr) {
    MemHandle text = nullptr;
    EXPECT_EQ(memPtrToHand(condition.data(), &text, int16_t(condition.size())), 0);
    SearchResult* r = nullptr;
    uint16_t n = 0;
    EXPECT_EQ(rulSearchFolders(nullptr, FolderRef{1, kPmsStoreKind}, text, &n, &r), 0) << condition;
    memDisposeHandle(text);
    if (count) *count = n;
    std::set<std::string> out;
    if (!r) return out;
    for (uint16_t i = 0; i < r->count; ++i) {
      const SearchResultEntry& e = r->entries[i];
      if (!e.ids) break;
      uint16_t k = 0;
      lstCount(e.ids, &k);
      for (uint16_t j = 0; j < k; ++j) {
        MsgId id;
        lstGet(e.ids, j, id.bytes.data());
        out.insert(subjectOf_[reinterpret_cast<const char*>(id.bytes.data())]);
      }
    }
    rulFreeSearchResult(r);
    return out;
  }

  RuleValueStack stack_{};
  RuleStackSave saved_;
  std::map<std::string, std::string> subjectOf_;
};

TEST_F(RuleSearch, TheServerSelectsWhatItCanAnswer) {
  const std::set<std::string> withX = {"fix the box", "X-ray", "next week"};
  struct Case {
    const char* condition;
    std::set<std::string> found;
    bool server;  // the server's answer is final: no message is opened
  } cases[] = {
      {"[Subject] match \"x\"", withX, true},
      {"[Subject] = \"plain\" or [Subject] = \"other\"", {"plain", "other"}, true},
      {"[Subject] <> \"plain\" and [Subject] match \"o\"", {"fix the box", "other", "nothing"}, true},
      // A part that is no criterion: every message is evaluated.
      {"[Subject] = \"plain\" and 1 = 1", {"plain"}, false},
      {"[Subject] match \"x\" and 2 > 1", withX, false},
  };
  for (const Case& c : cases) {
    gOpens = 0;
    pko::resetCallCounts();
    uint16_t count = 0;
    EXPECT_EQ(search(c.condition, &count), c.found) << c.condition;
    EXPECT_EQ(count, c.found.size()) << c.condition;
    if (c.server) {
      EXPECT_EQ(gOpens, 0) << c.condition;
      EXPECT_EQ(pko::callCount("PkoOpenMailQuery"), 1u) << c.condition;
    } else {
      EXPECT_EQ(gOpens, 6) << c.condition;
      EXPECT_EQ(pko::callCount("PkoOpenMailQuery"), 0u) << c.condition;
    }
  }
}

}  // namespace
