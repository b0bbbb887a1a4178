// The network store's folder operations on the stand-in: start and stop,
// short names, create, rename, empty and delete, open folders.
#include "ms.h"
#include "pms_test_util.h"

using namespace pelkotest;

namespace {

// Runs the network store's folder calls and checks that a change is either carried out in full or
// leaves nothing behind. The fixture turns C++ strings into the length-prefixed names the calls
// take, and nearly every test starts with pmsInit, because the folder calls work on a started
// store. Results are compared from two sides: netFolders gives the network's folders as short name
// to long name, while hasRecord and shortNameOf ask the store's own records. A test that injects a
// failure has to disarm it before it looks at the state again.
class StoreFolders : public Folders {
 protected:
  // Puts a failure into the returned string as "status N", so one string comparison covers both
  // outcomes; the exhausted case below expects "status 103".
  std::string shortFor(const std::string& longName) {
    auto l = pstr(longName);
    uint8_t out[256] = {};
    const StatusCode st = pmsFolderShortName(l.data(), out);
    return st ? "status " + std::to_string(st) : text(out);
  }
  bool hasRecord(const std::string& longName) {
    auto l = pstr(longName);
    return pmsFolderExists(l.data());
  }
  // The handle stays null when creation fails. On success it goes to the caller through out, who
  // must then release it with freeBlock; without out it is released here, and the folder itself
  // stays on the network.
  StatusCode create(const std::string& longName, FolderHandle* out = nullptr) {
    auto l = pstr(longName);
    FolderInfo info;
    FolderHandle f = nullptr;
    const StatusCode st = pmsCreateFolder(l.data(), &info, &f);
    if (f) {
      if (out) *out = f;
      else freeBlock(f);
    }
    return st;
  }
  // The order matters: closing needs the block intact, and entries must be disposed of while f can
  // still be read.
  static void freeBlock(FolderHandle f) {
    pmsCloseFolder(f);
    if (f->entries) memDisposeHandle(f->entries);
    delete f;
  }
};

TEST_F(StoreFolders, StartNeedsTheNetworkTheNewerSessionAndExtendedMode) {
  struct Case {
    const char* what;
    void (*set)(PkoSessionState&);
    StatusCode expected;
  };
  const Case cases[] = {
      {"mail session down", [](PkoSessionState& s) { s.mailAlive = false; }, kPmsNetworkNotReady},
      {"no driver", [](PkoSessionState& s) { s.driverPresent = false; }, kPmsNetworkNotReady},
      {"no newer session call", [](PkoSessionState& s) { s.newerSessionCall = false; }, kPmsNoNewerSession},
      {"not extended", [](PkoSessionState& s) { s.extended = false; }, kPmsNotExtended},
      {"ready", [](PkoSessionState&) {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, not a reference: pkoState() hands out the live state, and without the copy one
    // case's cleared flag would still be down in the next.
    const PkoSessionState saved = pkoState();
    c.set(pkoState());
    EXPECT_EQ(pmsInit(0, 0), c.expected);
    EXPECT_EQ(pmsIsInitialised(), c.expected == 0);
    EXPECT_EQ(pmsdbIsOpen(), c.expected == 0);
    // Also runs after a refused pmsInit, so stopping a store that never started has to return 0 as
    // well.
    EXPECT_EQ(pmsTerm(), 0);
    EXPECT_FALSE(pmsdbIsOpen());
    pkoState() = saved;
  }
}

TEST_F(StoreFolders, RevisionSixIsNotExtendedMode) {
  // The revision is changed between log-out and log-in because log-in is the step that derives the
  // extended flag from it.
  ASSERT_EQ(pkoMtaTerm(), 0);
  ASSERT_EQ(pko::adminSetConfig("mail-revision", "6"), pko::kOk);
  ASSERT_EQ(logIn(), 0);
  EXPECT_EQ(pmsInit(0, 0), kPmsNotExtended);
  EXPECT_FALSE(pmsIsInitialised());
}

TEST_F(StoreFolders, ShortNamesAreMadeFromLongNames) {
  ASSERT_EQ(pmsInit(0, 0), 0);
  struct Case {
    const char* longName;
    const char* shortName;
  };
  // Long names are cut to ten characters: "Correspondence" gives "Correspond", and
  // "Sales/Marketing" gives "Sales*Mark" with the slash replaced. "Customer Correspondence" gives
  // the whole word "Customer" rather than "Customer C". The lower-case "wastebasket" gets a number
  // although this test has created no folder of that name.
  const Case plain[] = {
      {"Inbox", "Inbox"},
      {"Customer Correspondence", "Customer"},
      {"Correspondence", "Correspond"},
      {"A Longwinded Name", "A Longwind"},
      {"Sales/Marketing", "Sales*Mark"},
      {"wastebasket", "wastebaske000"},
  };
  for (const Case& c : plain) EXPECT_EQ(shortFor(c.longName), c.shortName) << c.longName;
  // shortFor only computes a name; create takes it. With "Customer" taken, the next candidate is
  // "Customer000", and once that is created too, "Customer001".
  ASSERT_EQ(create("Customer Correspondence"), 0);
  EXPECT_EQ(shortFor("Customer Letters"), "Customer000");
  ASSERT_EQ(create("Customer Letters"), 0);
  EXPECT_EQ(shortFor("Customer Notes"), "Customer001");
  EXPECT_EQ(netFolders()["Customer000"], "Customer Letters");
  // Every numbered form taken.
  pmsdbSetShortNameUsedForTest([](const std::string& n) { return n.rfind("Customer", 0) == 0; });
  EXPECT_EQ(shortFor("Customer Files"), "status 103");
}

TEST_F(StoreFolders, CreateIsAllOrNothing) {
  ASSERT_EQ(pmsInit(0, 0), 0);
  ASSERT_EQ(create("Projects"), 0);
  // Names that differ only in letter case count as the same folder.
  EXPECT_EQ(create("PROJECTS"), kPmsExists);
  struct Case {
    const char* what;
    void (*arm)();
  };
  const Case cases[] = {
      {"display name", [] { ASSERT_EQ(pko::adminAddFault("fail PkoSetMailFolderName 3004"), pko::kOk); }},
      {"database write", [] { WriteFault::countdown = 1; }},
      {"tables", [] { pmsdbSetTableLimitForTest(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = netFolders();
    c.arm();
    const StatusCode st = create("Reports");
    // Every fault is disarmed whichever one was armed, before the checks read the folders and
    // before the next case starts.
    WriteFault::countdown = 0;
    pmsdbSetTableLimitForTest(0);
    pko::adminClearFaults();
    EXPECT_NE(st, 0);
    // Only the full table has a fixed status; for the other two cases any failure will do.
    if (std::string(c.what) == "tables") {
      EXPECT_EQ(st, kPmsFolderTablesFull);
    }
    EXPECT_EQ(netFolders(), before);
    EXPECT_FALSE(hasRecord("Reports"));
  }
  // The same name must still be free after three failed attempts, which a leftover folder or
  // record would prevent.
  EXPECT_EQ(create("Reports"), 0);
  EXPECT_TRUE(hasRecord("Reports"));
}

TEST_F(StoreFolders, RenameCarriesOutOrRestores) {
  ASSERT_EQ(pmsInit(0, 0), 0);
  ASSERT_EQ(create("Projects"), 0);
  auto projects = pstr("Projects");
  FolderRef ref;
  ASSERT_EQ(pmsFindFolderByName(projects.data(), &ref), 0);
  // A failed display name: the network folder gets its old name back.
  ASSERT_EQ(pko::adminAddFault("fail PkoSetMailFolderName 3004"), pko::kOk);
  auto plans = pstr("Plans");
  EXPECT_NE(pmsRenameFolder(ref, plans.data()), 0);
  pko::adminClearFaults();
  auto m = netFolders();
  // Absence is tested with count, because operator[] would insert the missing key.
  EXPECT_EQ(m.count("Plans"), 0u);
  EXPECT_EQ(m["Projects"], "Projects");
  EXPECT_EQ(shortNameOf(ref.id), "Projects");
  // Views that refuse the new name: the record goes back as well.
  PmsViewHooks hooks;
  // The kind number itself, cast to a pointer, serves as the view, so nothing is allocated and
  // nothing may follow the pointer.
  hooks.viewCreate = [](uint16_t kind, const std::string&, ListHandle, ListHandle, void** out) -> StatusCode {
    *out = reinterpret_cast<void*>(uintptr_t(kind));
    return 0;
  };
  hooks.viewRename = [](void*, const std::string&) -> StatusCode { return 12; };
  hooks.viewFree = [](void*) -> StatusCode { return 0; };  // the stand-in views are no blocks
  pmsSetViewHooks(&hooks);
  // The folder is opened so that the rename has views to deal with; viewRename then refuses with
  // 12.
  FolderHandle open = nullptr;
  ASSERT_EQ(pmsOpenFolder(&open, ref), 0);
  EXPECT_NE(pmsRenameFolder(ref, plans.data()), 0);
  EXPECT_EQ(shortNameOf(ref.id), "Projects");
  EXPECT_EQ(netFolders()["Projects"], "Projects");
  // Closed while the hooks are still set, since only they can handle views that are numbers rather
  // than blocks.
  pmsCloseFolder(open);
  fdrReleaseHandle(open, 1);
  pmsSetViewHooks(nullptr);
  // A change of letter case is carried out.
  auto lower = pstr("projects");
  ASSERT_EQ(pmsRenameFolder(ref, lower.data()), 0);
  uint8_t name[256] = {};
  ASSERT_EQ(pmsGetFolderName(ref, name), 0);
  EXPECT_EQ(text(name), "projects");
  ASSERT_EQ(pmsRenameFolder(ref, plans.data()), 0);
  EXPECT_EQ(shortNameOf(ref.id), "Plans");
  EXPECT_EQ(netFolders()["Plans"], "Plans");
}

TEST_F(StoreFolders, EmptyDeleteOpenAndClose) {
  ASSERT_EQ(pmsInit(0, 0), 0);
  FolderHandle f = nullptr;
  ASSERT_EQ(create("Projects", &f), 0);
  const FolderRef ref = f->ref;
  EXPECT_EQ(ref.second, 3u);
  EXPECT_EQ(text(f->name.data()), "Projects");
  auto* o = static_cast<PmsFolderObject*>(f->storeData);
  ASSERT_NE(o, nullptr);
  uint16_t n = 0;
  lstCount(o->sortKeys, &n);
  EXPECT_EQ(n, 1u);
  lstCount(o->columns, &n);
  EXPECT_EQ(n, 17u);
  // Moves the counts first, so that the zeros read below are the work of pmsEmptyFolder.
  ASSERT_EQ(pmsFolderUpdateCounts(ref, 1, 4, 0), 0);
  ASSERT_EQ(pmsEmptyFolder(f), 0);
  FolderInfo info;
  ASSERT_EQ(pmsGetFolderInfo(ref, &info), 0);
  EXPECT_EQ(info.messageCount, 0u);
  EXPECT_EQ(info.unreadCount, 0u);
  // Emptying keeps the folder itself; only the delete that follows takes it off the network.
  EXPECT_EQ(netFolders()["Projects"], "Projects");
  ASSERT_EQ(pmsDeleteFolder(f), 0);
  EXPECT_EQ(netFolders().count("Projects"), 0u);
  EXPECT_FALSE(hasRecord("Projects"));
  // pmsDeleteFolder removes the folder and its record but not the caller's block, which is still
  // to be freed here.
  freeBlock(f);
  // The store framework's view of the folders.
  ListHandle l = nullptr;
  ASSERT_EQ(pmsListFolders(&l, 0), 0);
  lstCount(l, &n);
  EXPECT_EQ(n, 7u);
  memDisposeHandle(l);
  uint32_t type = 0;
  EXPECT_EQ(pmsGetFolderType(FolderRef{1, 3}, &type), 0);
  EXPECT_EQ(pmsReserved2(), kPkoNotBuilt);
}

TEST_F(StoreFolders, ChangesNeedTheMailSession) {
  // The store has to start while the session is up: with mailAlive false pmsInit would answer
  // kPmsNetworkNotReady, and create would not be tested on a running store.
  ASSERT_EQ(pmsInit(0, 0), 0);
  pkoState().mailAlive = false;
  pkoState().reconnectAllowed = false;
  EXPECT_EQ(create("Projects"), kPkoMailUnreachable);
  EXPECT_EQ(netFolders().count("Projects"), 0u);
}

}  // namespace
