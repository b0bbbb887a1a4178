// Name classification and mapping on a seeded network root, with the
// stand-in's call counts showing which questions were asked.
#include <cstring>

#include "pelko_test_util.h"

using namespace pelkotest;

class Mapping : public Adapter {
 protected:
  void SetUp() override {
    Adapter::SetUp();
    // Directory assistance knows Bob as a user, a list, a nickname and an
    // inclusion; the directory knows Carol, a nickname of Ann, the team
    // list and a group of another organisation.
    ASSERT_EQ(pko::adminAddNcda(0, kBob, "Bob in sales"), pko::kOk);
    ASSERT_EQ(pko::adminAddNcda(0, "Helpdesk", "the help desk", kCarol), pko::kOk);
    ASSERT_EQ(pko::adminAddNcda(1, "Sales@Sales@Acme", "all of sales"), pko::kOk);
    ASSERT_EQ(pko::adminAddNcda(5, "Robert@Sales@Acme", "Bob again"), pko::kOk);
    ASSERT_EQ(pko::adminAddNickname("Annie@Sales@Acme", kAnn), pko::kOk);
    ASSERT_EQ(pko::adminAddNickname("Robert@Sales@Acme", kBob), pko::kOk);
    ASSERT_EQ(pko::adminAddList("Team@Ops@Acme", {kCarol}), pko::kOk);
    ASSERT_EQ(pko::adminAddUser("Xena@Other@Org", ""), pko::kOk);
    ASSERT_EQ(logIn(), 0);
    pkoState().mailPermission = true;
    pko::resetCallCounts();
  }
  StatusCode classify(const std::string& name, int strict = 1) { return pnamClassifyName(pstr(name).data(), strict); }
  // The cached class and text of a name (by itself or its full form).
  std::pair<int, std::string> cached(const std::string& name) {
    char text[kNameCacheTextMax + 1] = {};
    uint8_t cls = 99;
    if (pnamCacheClass(name.c_str(), text, &cls) != 0) return {-1, ""};
    return {cls, text};
  }
  size_t calls(const char* name) { return pko::callCount(name); }
};

TEST_F(Mapping, ClassesOfNames) {
  struct Case {
    std::string name;
    StatusCode status;
    int cls;
    std::string text;
    size_t formatCalls;  // PkoFormatNcName calls the classification made
  } cases[] = {
      {"bob", 0, kNameClassUser, "bob@Sales@Acme", 0},  // the full form as typed                         // directory assistance alone
      {"helpdesk", 0, kNameClassInclusion, kCarol, 0},
      {"sales", 0, kNameClassList, "sales@Sales@Acme", 0},
      {"robert", 0, kNameClassNickname, "", 0},                    // a nickname only by name
      {"annie", 0, kNameClassNickname, kAnn, 1},
      {"carol@ops", 0, kNameClassCanonical, kCarol, 1},
      {"ghost", kPkoNotFound, kNameClassNone, "", 1},
      {"pelkosrv", 0, kNameClassServer, "pelkosrv", 1},
      {"MAILSVC@Servers@Net", 0, kNameClassCanonical, "MAILSVC@Servers@Net", 1},
  };
  for (const Case& c : cases) {
    const size_t before = calls("PkoFormatNcName");
    EXPECT_EQ(classify(c.name), c.status) << c.name;
    EXPECT_EQ(calls("PkoFormatNcName") - before, c.formatCalls) << c.name;
    const auto [cls, text] = cached(c.name);
    EXPECT_EQ(cls, c.cls) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
  // Every answer is cached, the unknown name's too: asked once only.
  pko::resetCallCounts();
  for (const Case& c : cases) EXPECT_EQ(classify(c.name), c.status) << c.name;
  EXPECT_EQ(calls("PkoFormatNcName") + calls("PkoVerifyNcdaName") + calls("PkoFormatNcGroup"), 0u);
}

TEST_F(Mapping, Patterns) {
  struct Case {
    std::string name;
    int strict;
    bool permitted;
    StatusCode status;
    size_t groupCalls, orgCalls;
  } cases[] = {
      {"sales*", 1, true, 0, 0, 0},
      {"*", 1, true, 0, 0, 0},
      {"sales*@Other@Org", 1, true, 0, 1, 0},
      {"*@None@Org", 1, true, kPkoNoPatternGroup, 1, 0},
      {"*@*@Acme", 1, true, 0, 0, 0},
      {"*@*@Org", 1, true, 0, 0, 1},
      {"*@*@Nowhere", 1, true, kPkoNoPatternGroup, 0, 1},
      {"a?c@Sales@Acme", 1, true, kPkoPatternRefused, 0, 0},
      {"a?c@Sales@Acme", 0, true, 0, 0, 0},
      {"x*y@Sales@Acme", 1, true, kPkoPatternRefused, 0, 0},
      {"x*y@Sales@Acme", 0, true, 0, 0, 0},
      {"bob@Sales@Acme*", 1, false, kPkoOrgPatternRefused, 0, 0},
      {"bob@Sales@Acme*", 1, true, kPkoPatternRefused, 0, 0},
  };
  for (const Case& c : cases) {
    pkoState().mailPermission = c.permitted;
    pko::resetCallCounts();
    EXPECT_EQ(classify(c.name, c.strict), c.status) << c.name << " " << c.strict;
    EXPECT_EQ(calls("PkoFormatNcGroup"), c.groupCalls) << c.name;
    EXPECT_EQ(calls("PkoCheckNcOrg"), c.orgCalls) << c.name;
    EXPECT_EQ(calls("PkoFormatNcName") + calls("PkoVerifyNcdaName"), 0u) << c.name;
  }
  // An accepted pattern is cached under its full form, as class 4.
  EXPECT_EQ(cached("sales*"), (std::pair<int, std::string>{kNameClassCanonical, "sales*@Sales@Acme"}));
  EXPECT_EQ(cached("a?c@Sales@Acme").first, -1) << "a pattern let through is not cached";
  // The group check retries a busy answer on the module's clock.
  ASSERT_EQ(pko::adminAddFault("busy PkoFormatNcGroup 2"), pko::kOk);
  pko::resetCallCounts();
  const uint32_t before = TestClock::now;
  EXPECT_EQ(classify("x*@Other@Org"), 0);
  EXPECT_EQ(calls("PkoFormatNcGroup"), 3u);
  EXPECT_EQ(TestClock::now - before, 5u);
}

TEST_F(Mapping, FailuresAndLimits) {
  // Parts over 63 characters together: 82 with no call.
  // (55 characters, with the own group and organisation 64.)
  const std::string longName(55, 'a');
  EXPECT_EQ(classify(longName), kPkoNotFound);
  EXPECT_EQ(calls("PkoFormatNcName") + calls("PkoVerifyNcdaName") + calls("PkoOpenNcdaSocket"), 0u);
  EXPECT_EQ(classify("a@@b"), kPkoInvalidName);
  // The naming service unreachable: 1218, nothing cached.
  ASSERT_EQ(pko::adminAddFault("busy PkoFormatNcName 1"), pko::kOk);
  EXPECT_EQ(classify("carol@ops"), kPkoNotLoggedIn);
  EXPECT_EQ(cached("carol@ops").first, -1);
  EXPECT_TRUE(hasLine(newLogLines(), "PkoFormatNcName 163"));
  EXPECT_EQ(classify("carol@ops"), 0);
  // A failing directory-assistance question re-opens the session once.
  ASSERT_EQ(pko::adminAddFault("fail PkoVerifyNcdaName 1909 1"), pko::kOk);
  pko::resetCallCounts();
  EXPECT_EQ(classify("Bob@Sales"), 0);
  EXPECT_EQ(calls("PkoStartNcdaSession"), 1u);
  EXPECT_EQ(cached("bob").first, kNameClassUser);
  EXPECT_TRUE(hasLine(newLogLines(), "PkoVerifyNcdaName 1909"));
  // Failing twice: directory assistance is given up for the run's session,
  // and the naming service answers.
  pnamCacheInit();
  ASSERT_EQ(pko::adminAddFault("fail PkoVerifyNcdaName 1909 2"), pko::kOk);
  ASSERT_EQ(pko::adminAddFault("fail PkoStartNcdaSession 1909 1"), pko::kOk);
  EXPECT_EQ(classify("bob"), kPkoNotFound);
  EXPECT_FALSE(pkoState().ncdaAlive);
}

TEST_F(Mapping, CanonicalFormsAndMasks) {
  struct Case {
    std::string name;
    StatusCode status;
    std::string canonical;
    uint8_t mask;
  } cases[] = {
      {"bob", 0, "bob@Sales@Acme", 1},          // directory assistance: the full form
      {"carol@ops", 0, kCarol, 1},             // class 4 refined by its own record
      {"team@ops", 0, "Team@Ops@Acme", 2},
      {"annie", 0, kAnn, 4},
      {"robert", 0, kBob, 4},                  // the naming service names the target
      {"helpdesk", 0, kCarol, 128},
      {"MAILSVC@Servers@Net", 0, "MAILSVC@Servers@Net", 64},
      {"ghost", kPkoNotFound, "", 0},
      {"a?c", kPkoNotFound, "", 0},            // 1225 becomes 82
      {"a@@b", kPkoNotFound, "", 0},
  };
  for (const Case& c : cases) {
    PStrByte out[256] = {};
    uint8_t mask = 99;
    EXPECT_EQ(pnamMapName(pstr(c.name).data(), out, &mask), c.status) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(text(out), c.canonical) << c.name;
      EXPECT_EQ(mask, c.mask) << c.name;
    }
  }
  EXPECT_EQ(cached("robert").second, kBob) << "the target is kept";
  char name[256] = "annie";
  EXPECT_EQ(pnamCanonicalName(name), 0);
  EXPECT_STREQ(name, kAnn);
  char tooLong[256];
  std::memset(tooLong, 'n', 64);
  tooLong[64] = 0;
  EXPECT_EQ(pnamCanonicalName(tooLong), kPkoNotFound);
  pkoState().namingPresent = false;
  PStrByte out[256];
  EXPECT_EQ(pnamLookupMapped(pstr("bob").data(), out), kPkoNotFound);
  EXPECT_EQ(pnamCheckName(pstr("anything").data()), 0);
  EXPECT_EQ(pnamCheckName(pstr("a@@b").data()), kPkoInvalidName);
  pkoState().namingPresent = true;
  EXPECT_EQ(pnamCheckName(pstr("ghost").data()), kPkoUnknownName);
  EXPECT_EQ(pnamCheckName(pstr("bob").data()), 0);
  uint8_t masks[8];
  for (uint8_t c = 0; c < 8; ++c) masks[c] = pnamClassMask(c);
  EXPECT_EQ(std::vector<uint8_t>(masks, masks + 8), (std::vector<uint8_t>{0, 1, 2, 4, 16, 64, 128, 0}));
}

TEST_F(Mapping, ComparedNames) {
  struct Case {
    const char* a;
    const char* b;
    StatusCode status;
  } cases[] = {
      {"bob@G@O", "BOB @ g @ o", 0},
      {"bob@G@O [x]", "bob@G@O [y]", kPkoNamesDiffer},
      {"bob@G@O [x y]", "bob@g@o[xy]", 0},
      {"bob", "bob@Sales@Acme", 0},
      {"bob@H", "bob@Sales", kPkoNamesDiffer},
      {"a@@b", "bob", kPkoInvalidName},
  };
  for (const Case& c : cases) EXPECT_EQ(pnamCompareNames(pstr(c.a).data(), pstr(c.b).data()), c.status) << c.a;
  auto p = pstr(" a \t b ");
  pnamSqueeze(p.data());
  EXPECT_EQ(text(p.data()), "ab");
}
