// List expansion, membership tests and canonical addresses on a seeded
// network root.
#include <cstring>

#include "pelko_test_util.h"

using namespace pelkotest;

// Seeds lists with the shapes that make expansion hard: one that contains itself, two that contain
// each other, one nested in another with a shared member, and one of 40 names that needs several
// pages.
class Lists : public Adapter {
 protected:
  void SetUp() override {
    Adapter::SetUp();
    ASSERT_EQ(lstInit(), 0);
    ASSERT_EQ(pko::adminAddList("Loop@Sales@Acme", {"Loop@Sales@Acme", kBob}), pko::kOk);
    ASSERT_EQ(pko::adminAddList("Ping@Sales@Acme", {"Pong@Sales@Acme", kAnn}), pko::kOk);
    ASSERT_EQ(pko::adminAddList("Pong@Sales@Acme", {"Ping@Sales@Acme", kCarol}), pko::kOk);
    ASSERT_EQ(pko::adminAddList("Inner@Ops@Acme", {kCarol, kBob}), pko::kOk);
    ASSERT_EQ(pko::adminAddList("Outer@Ops@Acme", {kCarol, "Inner@Ops@Acme"}), pko::kOk);
    std::vector<std::string> forty;
    for (int i = 0; i < 40; ++i) forty.push_back("m" + std::to_string(i) + "@Ops@Acme");
    ASSERT_EQ(pko::adminAddList("Forty@Ops@Acme", forty), pko::kOk);
    ASSERT_EQ(pko::adminAddNickname("Bobby@Sales@Acme", kBob), pko::kOk);
    // Inner gets an entry here and Outer does not. The pattern rows of the membership test depend
    // on that difference.
    ASSERT_EQ(pko::adminAddNcda(1, "Inner@Ops@Acme", "the inner list"), pko::kOk);
    ASSERT_EQ(logIn(), 0);
    // Setting up and logging in make calls of their own, which must not count in the tests.
    pko::resetCallCounts();
  }
  void TearDown() override {
    free(list_);
    Adapter::TearDown();
  }
  // Clears the caller's handle as well, so freeing the same variable again, as TearDown does with
  // list_, does nothing.
  static void free(ListHandle& l) {
    if (l) memDisposeHandle(l);
    l = nullptr;
  }
  static std::vector<std::string> names(ListHandle l) {
    std::vector<std::string> out;
    uint16_t count = 0;
    // A null list gives no names, which lets a table row expect an empty result whether or not a
    // list was handed out.
    if (!l || lstCount(l, &count) != 0) return out;
    for (uint16_t i = 0; i < count; ++i) {
      PStrByte p[256] = {};
      uint16_t full = 0;
      EXPECT_EQ(lstGetEx(l, i, p, sizeof p, &full), 0);
      out.push_back(text(p));
    }
    return out;
  }
  StatusCode member(const std::string& m, const std::string& l, uint16_t flags) {
    return plstmem(pstr(m).data(), pstr(l).data(), flags);
  }
  ListHandle list_ = nullptr;
};

// In the recursive rows each different name costs one page call. Outer takes 4: Outer, Carol,
// Inner and Bob, with Carol not asked again as a member of Inner. Ping also takes 4, since coming
// back to Ping through Pong starts no second expansion.
TEST_F(Lists, Expansion) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    uint8_t recursive;
    StatusCode status;
    V names;
    size_t pages;  // calls of the members page
  } cases[] = {
      {"Loop@Sales@Acme", 1, 0, {"Bob@Sales"}, 2},          // itself: expanded once
      {"Ping@Sales@Acme", 1, 0, {"Carol@Ops", "Ann@Sales"}, 4},
      {"Outer@Ops@Acme", 1, 0, {"Carol@Ops", "Bob@Sales"}, 4},   // Carol once
      {"Forty@Ops@Acme", 0, 0, {}, 3},
      {"Carol@Ops@Acme", 1, 0, {"Carol@Ops"}, 1},           // a user: the name itself
      {"Carol@Ops@Acme", 0, 0, {}, 1},                      // flat: nothing
      {"Outer@Ops@Acme", 0, 0, {"Carol@Ops", "Inner@Ops"}, 1},
  };
  for (const Case& c : cases) {
    pko::resetCallCounts();
    ListHandle l = nullptr;
    EXPECT_EQ(pnamExpandList(c.name, c.recursive, &l), c.status) << c.name;
    const V got = names(l);
    // The names of this row are left empty in the table; the count and the first name are checked
    // instead. Its 3 calls show that the 40 names come in pages.
    if (std::string(c.name) == "Forty@Ops@Acme") {
      EXPECT_EQ(got.size(), 40u);
      EXPECT_EQ(got.front(), "m0@Ops");
    } else {
      EXPECT_EQ(got, c.names) << c.name << " " << int(c.recursive);
    }
    EXPECT_EQ(pko::callCount("PkoGetSNcListMembers"), c.pages) << c.name << " " << int(c.recursive);
    // Every naming-service session that was started must have been ended, whatever the list looked
    // like.
    EXPECT_EQ(pko::callCount("PkoStartNcSession"), pko::callCount("PkoEndNcSession")) << c.name;
    free(l);
  }
  // A naming-service failure ends the expansion; nothing is handed out.
  ASSERT_EQ(pko::adminAddFault("fail PkoGetSNcListMembers 1002 2"), pko::kOk);
  // The fault is good for two failures, one for each of the next two expansions. The overlong name
  // after them is therefore refused for its own sake, with kPkoNotFound.
  EXPECT_EQ(pnamExpandList("Outer@Ops@Acme", 1, &list_), kPkoMailFailure);
  EXPECT_EQ(list_, nullptr);
  EXPECT_EQ(pnamExpandList("Outer@Ops@Acme", 0, &list_), kPkoMailFailure);
  EXPECT_EQ(list_, nullptr);
  EXPECT_EQ(pnamExpandList(std::string(64, 'x').c_str(), 1, &list_), kPkoNotFound);
}

TEST_F(Lists, ExpansionByName) {
  EXPECT_EQ(pnamExpandListByName(pstr("outer@ops").data(), 1, &list_), 0);
  EXPECT_EQ(names(list_), (std::vector<std::string>{"Carol@Ops", "Bob@Sales"}));
  free(list_);
  // Differs from pnamExpandList, where a user expands to the name itself: asked for by name, a
  // user is refused as not being a list.
  EXPECT_EQ(pnamExpandListByName(pstr("carol@ops").data(), 1, &list_), kPkoNotAList);
  EXPECT_EQ(list_, nullptr);
  pkoState().apiReady = false;
  EXPECT_EQ(pnamExpandListByName(pstr("outer@ops").data(), 1, &list_), kPkoNotFound);
}

// The rows run in order and share the membership cache, which is not cleared between them. Asking
// for Carol costs one question the first time and none the second, and the negative answer for Ann
// is kept in the same way. With flags 0 no test is made, so even a real member is not found.
TEST_F(Lists, MembershipByFlags) {
  struct Case {
    const char* member;
    const char* list;
    uint16_t flags;
    StatusCode status;
    size_t tests;  // membership questions asked of the naming service
  } cases[] = {
      {"outer@ops", "Outer@Ops@Acme", kMemberSelf, 0, 0},
      {"ghost", "ghost", kMemberSelf, kPkoNotFound, 0},   // itself, but not known
      {"bob", "Team*@Ops@Acme", kMemberAsk, kPkoNotFound, 0},
      {"a@@b", "Outer@Ops@Acme", kMemberAsk, kPkoNotFound, 0},
      {"bob", "a@@b", kMemberAsk, kPkoInvalidName, 0},
      {"bobby", "bob", kMemberCanonical, 0, 0},
      {"carol@ops", "Inner@Ops@Acme", kMemberAsk, 0, 1},
      {"carol@ops", "Inner@Ops@Acme", kMemberAsk, 0, 0},      // cached
      {"ann", "Inner@Ops@Acme", kMemberAsk, kPkoNotFound, 1},
      {"ann", "Inner@Ops@Acme", kMemberAsk, kPkoNotFound, 0},
      {"*@Sales@Acme", "bob", kMemberPattern, 0, 0},
      {"*@Sales@Acme", "carol@ops", kMemberPattern, kPkoNotFound, 0},
      {"*@Ops@Acme", "Inner@Ops@Acme", kMemberPattern, kPkoNotFound, 0},  // a list matches no pattern
      {"*@Ops@Acme", "Outer@Ops@Acme", kMemberPattern, 0, 0},  // unless only the naming service knows it
      {"*@Sales@Acme", "bob", kMemberAsk, kPkoNotFound, 0},
      {"carol@ops", "Inner@Ops@Acme", 0, kPkoNotFound, 0},
  };
  for (const Case& c : cases) {
    // Clears the call counts for the row but leaves the cache as it is.
    pko::resetCallCounts();
    EXPECT_EQ(member(c.member, c.list, c.flags), c.status) << c.member << " " << c.list << " " << c.flags;
    EXPECT_EQ(pko::callCount("PkoTestNcMembership"), c.tests) << c.member << " " << c.list;
  }
  // Without the API a name is a member of itself and nothing else is asked.
  pkoState().apiReady = false;
  EXPECT_EQ(member("x@y@z", "x@y@z", kMemberSelf), 0);
  EXPECT_EQ(member("carol", "Outer@Ops@Acme", kMemberAsk | kMemberCanonical), kPkoNotFound);
}

TEST_F(Lists, AFailedMembershipTestIsNotCached) {
  ASSERT_EQ(pko::adminAddFault("busy PkoTestNcMembership 1"), pko::kOk);
  EXPECT_EQ(member("carol@ops", "Inner@Ops@Acme", kMemberAsk), kPkoNotLoggedIn);
  // Drops the failed question from the count. The one that remains shows the naming service was
  // asked again; a cached failure would have given 0.
  pko::resetCallCounts();
  EXPECT_EQ(member("carol@ops", "Inner@Ops@Acme", kMemberAsk), 0);
  EXPECT_EQ(pko::callCount("PkoTestNcMembership"), 1u);
}

// A short name, a nickname and a name with blanks around the "@" must all lead to the full
// address. An unknown name gives kPkoNoCanonical and leaves the output empty.
TEST_F(Lists, CanonicalAddresses) {
  struct Case {
    const char* in;
    StatusCode status;
    const char* out;
  } cases[] = {
      {"bob", 0, kBob},
      {"bobby", 0, kBob},
      {"carol @ ops", 0, kCarol},
      {"ghost", kPkoNoCanonical, ""},
  };
  for (const Case& c : cases) {
    PStrByte out[256] = {};
    EXPECT_EQ(mtd_mtl_addr_canonical(pstr(c.in).data(), out), c.status) << c.in;
    EXPECT_EQ(text(out), c.out) << c.in;
  }
  EXPECT_TRUE(hasLine(newLogLines(), "Internal error 1379"));
  EXPECT_EQ(pnamCanonicalEqual(pstr("bobby").data(), pstr("BOB@sales").data()), 0);
  EXPECT_EQ(pnamCanonicalEqual(pstr("bob").data(), pstr("ann").data()), kPkoNamesDiffer);
  // A name without a canonical form is reported as different, not with an error of its own.
  EXPECT_EQ(pnamCanonicalEqual(pstr("bob").data(), pstr("ghost").data()), kPkoNamesDiffer);
}
