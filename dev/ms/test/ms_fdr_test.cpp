// Folder handles: the cache and its eviction, rename, delete, empty.
#include <cstring>
#include <string>

#include "ms_test_util.h"

namespace {

using mstest::StoreFixture;

// Drives the folder functions against the test store and checks their status codes together with
// the store's own counters and contents. Names go in as length-prefixed bytes built by p, and
// openReleased fills the cache with folders nobody holds, in a known order of use. The tests
// depend on balanced references: a successful open is matched by a release, except where a
// successful delete has ended the handle.
class Folders : public StoreFixture {
 protected:
  // The length byte comes first and no terminator follows, so "Gone" becomes 4, G, o, n, e and an
  // empty name is a single zero. The length must fit one byte, which limits a name to 255
  // characters.
  static std::vector<uint8_t> p(const std::string& s) {
    std::vector<uint8_t> v(1, static_cast<uint8_t>(s.size()));
    v.insert(v.end(), s.begin(), s.end());
    return v;
  }
  // Opens n folders and gives each reference back; their last use follows
  // the opening order.
  std::vector<FolderHandle> openReleased(size_t n, std::vector<FolderId>* ids) {
    std::vector<FolderHandle> out;
    for (size_t i = 0; i < n; ++i) {
      FolderId id = memstore::addFolder("F" + std::to_string(i));
      ids->push_back(id);
      FolderHandle f = nullptr;
      EXPECT_EQ(0, fdrGetHandle(ref(id), &f));
      EXPECT_EQ(0, fdrRelease(f));
      out.push_back(f);
    }
    return out;
  }
};

// Ten released folders fill the cache to its limit. Using ids[0] again leaves ids[1] as the
// oldest, so opening the eleventh closes that one and the count stays at 10.
TEST_F(Folders, LeastRecentlyUsedUnreferencedFolderIsEvictedPastTheLimit) {
  std::vector<FolderId> ids;
  openReleased(10, &ids);
  // Touch the first so the second becomes the oldest.
  FolderHandle first = nullptr;
  ASSERT_EQ(0, fdrGetHandle(ref(ids[0]), &first));
  fdrRelease(first);
  ASSERT_EQ(10u, fdrCachedCount());
  FolderId eleventh = memstore::addFolder("F10");
  FolderHandle f = nullptr;
  ASSERT_EQ(0, fdrGetHandle(ref(eleventh), &f));
  EXPECT_EQ(10u, fdrCachedCount());
  EXPECT_EQ(10, fdrLimit());
  FolderHandle probe = nullptr;
  // Only the lookup that succeeds is followed by a release, because finding a folder takes a
  // reference on it.
  EXPECT_EQ(82, fdrCacheFind(ref(ids[1]), &probe));
  EXPECT_EQ(0, fdrCacheFind(ref(ids[0]), &probe));
  fdrRelease(probe);
  EXPECT_EQ(1, memstore::counters().folderCloses);
  fdrRelease(f);
}

// With all ten folders referenced there is nothing to evict, so the eleventh raises the limit from
// 10 to 11 and the store sees no close.
TEST_F(Folders, LimitGrowsWhenEveryFolderIsHeld) {
  std::vector<FolderHandle> held;
  for (int i = 0; i < 10; ++i) {
    FolderHandle f = nullptr;
    ASSERT_EQ(0, fdrGetHandle(ref(memstore::addFolder("H" + std::to_string(i))), &f));
    held.push_back(f);
  }
  FolderHandle f = nullptr;
  ASSERT_EQ(0, fdrGetHandle(ref(memstore::addFolder("H10")), &f));
  EXPECT_EQ(11, fdrLimit());
  EXPECT_EQ(11u, fdrCachedCount());
  EXPECT_EQ(0, memstore::counters().folderCloses);
  for (FolderHandle h : held) fdrRelease(h);
  fdrRelease(f);
}

// A second release of an unreferenced folder still succeeds and leaves the count at 0. A block
// that never came from the cache gets 22, null is accepted, and folder id 0 can't be opened.
TEST_F(Folders, ReleaseNeverGoesBelowZeroAndStrangersAreRefused) {
  FolderHandle f = nullptr;
  ASSERT_EQ(0, fdrGetHandle(ref(memstore::addFolder("A")), &f));
  EXPECT_EQ(0, fdrRelease(f));
  EXPECT_EQ(0, fdrRelease(f));
  EXPECT_EQ(0, f->refCount);
  FolderBlock stranger;
  EXPECT_EQ(22, fdrRelease(&stranger));
  EXPECT_EQ(0, fdrRelease(nullptr));
  EXPECT_EQ(22, fdrGetHandle(ref(0), &f));
}

TEST_F(Folders, RenameChecks) {
  FolderId a = memstore::addFolder("Projects");
  memstore::addFolder("Archive");
  FolderHandle f = nullptr;
  ASSERT_EQ(0, fdrGetHandle(ref(a), &f));
  struct Case {
    const char* to;
    StatusCode want;
    const char* stored;
  } cases[] = {
      {"Projects", 0, "Projects"},   // the same name: nothing done
      {"PROJECTS", 0, "PROJECTS"},   // a change of case finds the folder itself
      {"archive", 17, "PROJECTS"},   // another folder's name
      {"", 22, "PROJECTS"},
      {"Plans", 0, "Plans"},
  };
  // The cases run in order on one folder, each starting from the name the last one left. That is
  // why both refused names still expect "PROJECTS".
  for (const Case& c : cases) {
    std::vector<uint8_t> name = p(c.to);
    EXPECT_EQ(c.want, fdrSetName(f, name.data())) << c.to;
    EXPECT_EQ(c.stored, memstore::folderName(a)) << c.to;
    // One length byte and up to 255 characters fill the buffer exactly.
    uint8_t got[256];
    fdrGetName(f, got);
    EXPECT_EQ(std::string(c.stored), std::string(reinterpret_cast<char*>(got + 1), got[0])) << c.to;
  }
  EXPECT_EQ(1, f->refCount);  // the name lookups gave their references back
  FolderHandle inbox = nullptr;
  ASSERT_EQ(0, fdrGetHandle(ref(1), &inbox));
  std::vector<uint8_t> name = p("Elsewhere");
  // The name is valid and unused, so the 22 comes from the folder itself, which may not be
  // renamed.
  EXPECT_EQ(22, fdrSetName(inbox, name.data()));
  fdrRelease(inbox);
  fdrRelease(f);
}

// Each refusal has its own cause: 22 for the Outbox, 80 for a folder with a second reference, 102
// for one that holds messages. The last folder is empty and held once, so it goes.
TEST_F(Folders, DeleteRefusals) {
  FolderId busy = memstore::addFolder("Busy");
  FolderId full = memstore::addFolder("Full", 2);
  FolderId gone = memstore::addFolder("Gone");
  FolderHandle inbox = nullptr, b1 = nullptr, b2 = nullptr, fu = nullptr, g = nullptr;
  ASSERT_EQ(0, fdrGetHandle(ref(kFolderOutbox), &inbox));
  ASSERT_EQ(0, fdrGetHandle(ref(busy), &b1));
  ASSERT_EQ(0, fdrGetHandle(ref(busy), &b2));
  ASSERT_EQ(0, fdrGetHandle(ref(full), &fu));
  ASSERT_EQ(0, fdrGetHandle(ref(gone), &g));
  EXPECT_EQ(22, fdrDelete(inbox));
  EXPECT_EQ(80, fdrDelete(b1));
  EXPECT_EQ(102, fdrDelete(fu));
  // There is no release of g below, since the successful delete ends the handle.
  EXPECT_EQ(0, fdrDelete(g));
  FolderRef found;
  std::vector<uint8_t> name = p("Gone");
  EXPECT_EQ(82, fdrFindByName(name.data(), &found));
  EXPECT_EQ(1055, fdrFindByName(p("").data(), &found));
  fdrRelease(inbox);
  fdrRelease(b2);
  fdrRelease(b1);
  fdrRelease(fu);
}

TEST_F(Folders, EmptyingAnEmptyFolderDoesNotAskTheStore) {
  FolderHandle none = nullptr, some = nullptr;
  ASSERT_EQ(0, fdrGetHandle(ref(memstore::addFolder("None")), &none));
  FolderId s = memstore::addFolder("Some", 3);
  ASSERT_EQ(0, fdrGetHandle(ref(s), &some));
  // The store's counter shows whether it was asked: it stays at 0 for the empty folder and rises
  // to 1 for the one with three messages, whose count in the handle must also drop to 0.
  EXPECT_EQ(0, fdrEmpty(none));
  EXPECT_EQ(0, memstore::counters().empties);
  EXPECT_EQ(0, fdrEmpty(some));
  EXPECT_EQ(1, memstore::counters().empties);
  EXPECT_EQ(0, some->messageCount);
  EXPECT_EQ(0u, memstore::messageCount(s));
  fdrRelease(none);
  fdrRelease(some);
}

// A handle opened while the folder was empty keeps the count of its
// opening; messages stored since must still be emptied, and must keep the
// folder from being deleted with them.
TEST_F(Folders, MessagesStoredAfterTheOpeningCount) {
  FolderId f = memstore::addFolder("Later");
  FolderHandle h = nullptr;
  ASSERT_EQ(0, fdrGetHandle(ref(f), &h));
  ASSERT_EQ(0, h->messageCount);
  // These messages go straight into the store, so the open handle isn't told and its count stays
  // 0. The 102 below therefore has to come from what the store holds, not from messageCount.
  memstore::addMessage(f, {{3, memstore::text("one")}});
  memstore::addMessage(f, {{3, memstore::text("two")}});
  EXPECT_EQ(102, fdrDelete(h));
  EXPECT_EQ(2u, memstore::messageCount(f));
  EXPECT_EQ(0, fdrEmpty(h));
  EXPECT_EQ(1, memstore::counters().empties);
  EXPECT_EQ(0u, memstore::messageCount(f));
  EXPECT_EQ(0, fdrDelete(h));
}

// A created folder comes back referenced and already in the table. The refused calls, 17 for the
// duplicate and 22 for the empty name, give no handle, so only f is released.
TEST_F(Folders, CreateEntersTheTableAndRefusesDuplicates) {
  FolderHandle f = nullptr;
  std::vector<uint8_t> name = p("New");
  ASSERT_EQ(0, fdrCreate(name.data(), &f));
  EXPECT_TRUE(fdrInTable(f));
  FolderHandle again = nullptr;
  EXPECT_EQ(17, fdrCreate(name.data(), &again));
  EXPECT_EQ(22, fdrCreate(p("").data(), &again));
  fdrRelease(f);
}

}  // namespace
