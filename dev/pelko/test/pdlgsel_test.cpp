// The address dialogs' side of the driver: directory-assistance pages and
// browsing, name matches, a name's class and description, and typed names
// resolved and checked.
#include <cstring>

#include "pelko_test_util.h"

using namespace pelkotest;

namespace {

std::string ptext(const uint8_t* p) { return text(p); }

class Dialogs : public Adapter {
 protected:
  // Logged in as Ann (group Sales, organisation Acme) with directory
  // assistance open.
  void open() {
    ASSERT_EQ(logIn(), 0);
    ASSERT_EQ(pkoNcdaOpen(), 0);
    ASSERT_TRUE(pkoState().ncdaAlive);
  }
  static void seedUsers(int n, const char* group = "Sales@Acme") {
    for (int i = 1; i <= n; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "User%02d@%s", i, group);
      ASSERT_EQ(pko::adminAddNcda(0, name, std::string("desc ") + name), pko::kOk);
    }
  }
  // One browse; the full names handed out, in array order from *first.
  std::vector<std::string> browse(uint16_t request, uint16_t wanted, StatusCode* status = nullptr,
                                  const char* item = nullptr, uint8_t mask = 1, size_t* offset = nullptr) {
    std::vector<NcdaBrowseEntry> entries(wanted);
    uint16_t filled = 99;
    NcdaBrowseEntry* first = nullptr;
    auto p = pstr(item ? item : "");
    const StatusCode st =
        pnamBrowseNcda(request, mask, item ? p.data() : nullptr, nullptr, nullptr, entries.data(), wanted, &filled, &first);
    if (status) *status = st;
    else EXPECT_EQ(st, 0);
    std::vector<std::string> out;
    if (st == 0) {
      EXPECT_NE(first, nullptr);
      if (offset) *offset = static_cast<size_t>(first - entries.data());
      for (uint16_t k = 0; k < filled; ++k) out.push_back(text(first[k].fullName.data()));
    }
    return out;
  }
  static std::vector<std::string> users(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "User%02d@Sales@Acme", i);
      out.push_back(name);
    }
    return out;
  }
};

TEST_F(Dialogs, BrowsesPageByPage) {
  seedUsers(10);
  open();
  // Ten names as 7 and 3; a next after the last page gives nothing.
  pko::resetCallCounts();
  EXPECT_EQ(browse(0, 10), users(1, 10));
  EXPECT_EQ(pko::callCount("PkoGetNcdaNames"), 2u);
  EXPECT_EQ(browse(1, 10), std::vector<std::string>{});
  // First, then next on page two.
  EXPECT_EQ(browse(0, 7), users(1, 7));
  EXPECT_EQ(browse(1, 7), users(8, 10));
  EXPECT_EQ(browse(1, 7), std::vector<std::string>{});
  // A previous right after a first (no organisation) and a next right after
  // a last give nothing.
  EXPECT_EQ(browse(0, 3), users(1, 3));
  EXPECT_EQ(browse(2, 3), std::vector<std::string>{});
  size_t offset = 9;
  EXPECT_EQ(browse(3, 7, nullptr, nullptr, 1, &offset), users(4, 10));
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(browse(1, 7), std::vector<std::string>{});
  // Backwards from the last page: the previous names fill the array's end.
  EXPECT_EQ(browse(3, 7), users(4, 10));
  EXPECT_EQ(browse(2, 7, nullptr, nullptr, 1, &offset), users(1, 3));
  EXPECT_EQ(offset, 4u);
  // Entries: the shortened name, the description, the class mask.
  std::vector<NcdaBrowseEntry> e(2);
  uint16_t filled = 0;
  NcdaBrowseEntry* first = nullptr;
  ASSERT_EQ(pnamBrowseNcda(0, 1, nullptr, nullptr, nullptr, e.data(), 2, &filled, &first), 0);
  ASSERT_EQ(filled, 2);
  EXPECT_EQ(ptext(e[0].name.data()), "User01@Sales");
  EXPECT_EQ(ptext(e[0].description.data()), "desc User01@Sales@Acme");
  EXPECT_EQ(e[0].classMask, 1);
  // Any class but users, lists and nicknames browses services, marked 64.
  ASSERT_EQ(pko::adminAddNcda(4, "Fax@Gate@Acme", "fax"), pko::kOk);
  ASSERT_EQ(pnamBrowseNcda(0, 9, nullptr, nullptr, nullptr, e.data(), 2, &filled, &first), 0);
  ASSERT_EQ(filled, 1);
  EXPECT_EQ(e[0].classMask, 64);
  // Bad requests; a request other than first without a page.
  EXPECT_EQ(pnamBrowseNcda(4, 1, nullptr, nullptr, nullptr, e.data(), 2, &filled, &first), 22);
  pnamBrowseReset();
  EXPECT_EQ(pnamBrowseNcda(1, 1, nullptr, nullptr, nullptr, e.data(), 2, &filled, &first), 22);
}

TEST_F(Dialogs, ExactlySevenNamesEndWithAnEmptyPage) {
  seedUsers(7);
  open();
  pko::resetCallCounts();
  EXPECT_EQ(browse(0, 10), users(1, 7));
  EXPECT_EQ(pko::callCount("PkoGetNcdaNames"), 2u);
}

TEST_F(Dialogs, NamesKnownOnlyAsTyped) {
  ASSERT_EQ(pko::adminAddNcda(0, "bob", "bob as typed"), pko::kOk);
  seedUsers(2);
  open();
  EXPECT_EQ(browse(0, 7, nullptr, "bob"), std::vector<std::string>{"bob"});
  EXPECT_EQ(browse(0, 7, nullptr, "User01"), std::vector<std::string>{"User01@Sales@Acme"});
  EXPECT_EQ(browse(0, 7, nullptr, "User*"), users(1, 2));
}

TEST_F(Dialogs, PageFailures) {
  seedUsers(3);
  open();
  pko::NcdaNamesPage page;
  uint8_t count = 7;
  // A session the service does not know: 1909 twice (one re-establishment
  // in between that also fails) is a rejected query.
  ASSERT_EQ(pko::adminAddFault("fail PkoGetNcdaNames 1950 2"), pko::kOk);
  EXPECT_EQ(pnamGetNcdaPage(1, 0, &count, "*", "*", "", &page), kPkoNotBuilt);
  EXPECT_EQ(count, 0);
  // A second failure of another kind: unreachable.
  ASSERT_EQ(pko::adminAddFault("fail PkoGetNcdaNames 1904 2"), pko::kOk);
  count = 7;
  EXPECT_EQ(pnamGetNcdaPage(1, 0, &count, "*", "*", "", &page), kPkoNcdaUnreachable);
  EXPECT_FALSE(pkoState().ncdaAlive);
  // One failure is retried after re-establishing the session.
  ASSERT_EQ(pnamNcdaReady(), 0);
  ASSERT_EQ(pko::adminAddFault("fail PkoGetNcdaNames 1904 1"), pko::kOk);
  count = 7;
  EXPECT_EQ(pnamGetNcdaPage(1, 0, &count, "*", "*", "", &page), 0);
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(hasLine(newLogLines(), "PkoGetNcdaNames 1904"));
}

TEST_F(Dialogs, MatchesNamesOfAClass) {
  seedUsers(9);
  ASSERT_EQ(pko::adminAddNcda(1, "Team@Sales@Acme", "a list"), pko::kOk);
  open();
  static const PStrByte kStar[2] = {1, '*'};
  struct Case {
    std::string item;
    uint8_t mask;
    StatusCode status;
    size_t count;
  } cases[] = {
      {"", 1, 0, 9},      {"User0*", 1, 0, 9}, {"User05", 1, 0, 1}, {"User05", 128, 0, 1}, {"User5", 128, kPkoNotFound, 0},
      {"", 2, 0, 1},      {"", 4, kPkoNotFound, 0}, {"", 3, 22, 0},
  };
  for (const Case& c : cases) {
    ListHandle list = nullptr;
    auto p = pstr(c.item);
    EXPECT_EQ(pnammtch(p.data(), kStar, c.mask, &list), c.status) << c.item << " " << int(c.mask);
    uint16_t n = 0;
    if (list) {
      lstCount(list, &n);
      memDisposeHandle(list);
    }
    EXPECT_EQ(n, c.count) << c.item << " " << int(c.mask);
  }
  // Names are shortened; a list given is appended to.
  ListHandle list = nullptr;
  ASSERT_EQ(lstCreate(kAddressListType, kLstVariable, 0, &list), 0);
  auto p = pstr("User01");
  ASSERT_EQ(pnammtch(p.data(), nullptr, 1, &list), 0);
  PStrByte e[258] = {};
  uint16_t full = 0;
  ASSERT_EQ(lstGetEx(list, 0, e, sizeof e, &full), 0);
  EXPECT_EQ(ptext(e), "User01@Sales");
  memDisposeHandle(list);
}

TEST_F(Dialogs, AssociationLookups) {
  ASSERT_EQ(pko::adminAddNcda(0, "Twice@Sales@Acme", "one"), pko::kOk);
  ASSERT_EQ(pko::adminAddNcda(0, "Twice@Sales@Acme", "two"), pko::kOk);
  ASSERT_EQ(pko::adminAddNcda(4, "Fax@Gate@Acme", "the fax"), pko::kOk);
  ASSERT_EQ(pko::adminAddNcda(1, "Team@Sales@Acme", "the team"), pko::kOk);
  ASSERT_EQ(pko::adminAddService("Print@Gate@Acme", "printing"), pko::kOk);
  open();
  struct Case {
    std::string name;
    uint8_t mask;
    StatusCode status;
    uint8_t found;
    std::string outName, description;
  } cases[] = {
      {"Twice", 0, kPkoNotFound, 0, "", ""},
      {"Twice", 16, kPkoNotFound, 16, "", ""},
      {"Fax@Gate", 0, 0, 64, "Fax@Gate@Acme", "the fax"},
      {"Team", 2, 0, 2, "Team@Sales@Acme", "the team"},
      {"Team", 1, kPkoNotFound, 0, "", ""},  // not a user, and not in the directory
      // Not in directory assistance: the association record.
      {"Bob", 16, 0, 16, "", ""},
      {"Bob", 0, 0, 1, "Bob@Sales@Acme", ""},
      {"Bob", 1, 0, 1, "Bob@Sales@Acme", ""},
      {"Bob", 2, 0, 16, "", ""},
      {"Print@Gate", 0, 0, 64, "Print@Gate@Acme", "printing"},
      {"Nobody", 0, kPkoNotFound, 0, "", ""},
      {std::string(64, 'x'), 0, kPkoNotFound, 0, "", ""},
  };
  for (const Case& c : cases) {
    auto p = pstr(c.name);
    uint8_t mask = c.mask;
    PStrByte name[256] = {}, description[256] = {};
    EXPECT_EQ(pnamGetAssocForDialog(p.data(), &mask, name, description), c.status) << c.name << " " << int(c.mask);
    if (c.status == 0) {
      EXPECT_EQ(mask, c.found) << c.name << " " << int(c.mask);
      EXPECT_EQ(ptext(name), c.outName) << c.name;
      EXPECT_EQ(ptext(description), c.description) << c.name;
    }
  }
  // Without the naming service nothing is done.
  pkoState().namingPresent = false;
  auto p = pstr("Bob");
  uint8_t mask = 0;
  PStrByte name[256] = {3}, description[256] = {3};
  EXPECT_EQ(pnamGetAssocForDialog(p.data(), &mask, name, description), 0);
  EXPECT_EQ(mask, 0);
}

TEST_F(Dialogs, ResolvesTypedNames) {
  ASSERT_EQ(pko::adminAddList("Team@Sales@Acme", {kAnn, "Ghost@Sales@Acme", kBob}), pko::kOk);
  ASSERT_EQ(pko::adminAddNickname("Bobby@Sales@Acme", kBob), pko::kOk);
  open();
  struct Case {
    std::string typed;
    StatusCode status;
    unsigned checks;
  } cases[] = {
      {"Team", kPkoNotFound, 3},  // the unknown member fails, the others are still checked
      {"Bob", 0, 1},
      {"Bobby", 0, 1},
      {"Nobody", 0, 0},
      {"a@@b", kPkoInvalidName, 0},
  };
  for (const Case& c : cases) {
    pko::resetCallCounts();
    auto p = pstr(c.typed);
    EXPECT_EQ(pnamResolveTyped(p.data(), nullptr), c.status) << c.typed;
    EXPECT_EQ(pko::callCount("PkoCheckNcName"), c.checks) << c.typed;
  }
  // Wildcards: the directory-assistance users that match.
  ASSERT_EQ(pko::adminAddNcda(0, kAnn, ""), pko::kOk);
  ASSERT_EQ(pko::adminAddNcda(0, "Al@Sales@Acme", ""), pko::kOk);
  pko::resetCallCounts();
  auto p = pstr("A*");
  EXPECT_EQ(pnamResolveTyped(p.data(), nullptr), kPkoNotFound);  // Al is not in the directory
  EXPECT_EQ(pko::callCount("PkoCheckNcName"), 2u);
  pkoState().apiReady = false;
  EXPECT_EQ(pnamResolveTyped(p.data(), nullptr), kPkoNotBuilt);
}

TEST_F(Dialogs, DialogResolutionAndExpansion) {
  ASSERT_EQ(pko::adminAddList("Team@Sales@Acme", {kAnn, kCarol}), pko::kOk);
  open();
  auto p = pstr("bob");
  PStrByte out[256] = {};
  ASSERT_EQ(pnamResolveForDialog(p.data(), out), 0);
  EXPECT_EQ(ptext(out), "Bob@Sales");
  ListHandle list = nullptr;
  auto team = pstr("Team");
  ASSERT_EQ(pnamExpandForDialog(team.data(), &list), 0);
  ASSERT_NE(list, nullptr);
  uint16_t n = 0;
  lstCount(list, &n);
  EXPECT_EQ(n, 2);
  memDisposeHandle(list);
  pkoState().apiReady = false;
  EXPECT_EQ(pnamExpandForDialog(team.data(), &list), kPkoNotFound);
  EXPECT_EQ(list, nullptr);
  pkoState().namingPresent = false;
  EXPECT_EQ(pnamResolveForDialog(p.data(), out), kPkoNotFound);
}

// DEROZ's directory browser pages the seeded names in the form the
// directory-assistance export asks for them: kind 1, page size 7, first and
// then next pages until one holds fewer than 7.
TEST_F(Dialogs, DerozPagesDirectoryAssistanceNames) {
  seedUsers(9);
  pelkoInstall();
  open();
  MtlBrowseEntry area[7];
  uint16_t filled = 0;
  MtlBrowseEntry* first = nullptr;
  static const PStrByte kEmpty[1] = {0};
  std::vector<std::string> names;
  std::vector<uint16_t> pages;
  ASSERT_EQ(mtlBrowseDirectory(0, 1, kEmpty, nullptr, nullptr, area, 7, &filled, &first), 0);
  for (;;) {
    pages.push_back(filled);
    for (uint16_t k = 0; k < filled; ++k) names.push_back(text(first[k].fullName.data()));
    const bool last = filled < 7;
    ASSERT_EQ(mtlBrowseDirectory(1, 1, kEmpty, nullptr, nullptr, area, 7, &filled, &first), 0);
    if (last) break;
  }
  EXPECT_EQ(pages, (std::vector<uint16_t>{7, 2}));
  EXPECT_EQ(names, users(1, 9));
  mtlSetDriver(nullptr);
}

}  // namespace
