// The folders database: its bytes, when it is loaded, rebuilt or merged,
// how folders are taken from the network, and compaction.
#include "pms_test_util.h"

using namespace pelkotest;

namespace {

// Drives the folder database through open, close, add, remove and lookup, and judges it by its
// answers, by the network's folders and by the raw file. A typical test builds a file in one
// session, closes it, alters the bytes or the network, starts a new session and opens again.
// Whether that open loaded or rebuilt is read from the call count of PkoSetMailFolderName, which
// is why the counts are reset just before it. The fixture adds a known starting file and raw
// access to sort keys.
class FolderDb : public Folders {
 protected:
  // The base mailbox: "Projects" and "Zeta" besides the standard folders,
  // the database built by this session.
  void makeBase() {
    std::filesystem::remove(dbHost());
    auto m = netFolders();
    if (!m.count("Projects")) netFolder("Projects", "Projects");
    if (!m.count("Zeta")) netFolder("Zeta", "Zeta");
    ASSERT_EQ(openDb(), 0);
    ASSERT_EQ(pmsFolderDbClose(), 0);
  }
  // Sort key {3, 1} in record index i of the plain file.
  void customKey(std::string& bytes, size_t index) {
    // The file is a 200-byte header followed by records of 139 bytes, with the sort key 24 bytes
    // into each. Index 7 gives 200 + 973 + 24 = 1197; the key is a 16-bit number, low byte first,
    // then one more byte.
    const size_t at = 200 + 139 * index + 24;
    bytes[at] = 3;
    bytes[at + 1] = 0;
    bytes[at + 2] = 1;
  }
  uint32_t idOf(const std::string& name) {
    for (auto& [n, id] : folderList())
      if (n == name) return id;
    return 0;
  }
};

TEST_F(FolderDb, ANewDatabaseIsLaidOutByteForByte) {
  netFolder("Projects", "Projects");
  netFolder("Zeta", "Zeta");
  ASSERT_EQ(openDb(), 0);
  ASSERT_EQ(pmsFolderDbClose(), 0);
  EXPECT_EQ(hostBytes(dbHost()), fixture("folderdb.bin"));
  // The standard folders exist on the network, General shown as Inbox.
  auto m = netFolders();
  EXPECT_EQ(m["General"], "Inbox");
  EXPECT_EQ(m["Sent Mail"], "Sent Mail");
  EXPECT_EQ(m["Deleted Mail"], "Deleted Mail");
}

TEST_F(FolderDb, WithASecurityKeyTheFileReadsBackTheSameAndDiffersOnDisk) {
  ASSERT_EQ(filSecSetKey("Ann"), 0);
  netFolder("Projects", "Projects");
  netFolder("Zeta", "Zeta");
  ASSERT_EQ(openDb(), 0);
  const auto before = folderList();
  ASSERT_EQ(pmsFolderDbClose(), 0);
  const std::string disk = hostBytes(dbHost());
  EXPECT_EQ(disk.size(), fixture("folderdb.bin").size());
  EXPECT_NE(disk, fixture("folderdb.bin"));
  newSession();
  pko::resetCallCounts();
  ASSERT_EQ(openDb(), 0);
  EXPECT_EQ(pko::callCount("PkoSetMailFolderName"), 0u) << "loaded, not rebuilt";
  EXPECT_EQ(folderList(), before);
  EXPECT_EQ(shortNameOf(8), "Projects");
}

TEST_F(FolderDb, OpenLoadsRebuildsOrMerges) {
  enum Change { kMissing, kCut1172, kSignatureCase, kVersion1, kVersion3, kVersion0, kOtherService, kOtherSession,
                kCurrent, kOutOfOrder, kTruncated, kVanished, kFewRecords };
  struct Case {
    Change change;
    const char* what;
    bool rebuilt;
    bool projectsKept;  // Projects' sort keys survive
    bool zetaKept;      // Zeta's sort keys survive
  };
  // Three outcomes are told apart. Not rebuilt is a plain load; rebuilt with neither key kept
  // starts from nothing; rebuilt with a key kept is a merge that carries over the records it could
  // still use.
  const Case cases[] = {
      {kMissing, "missing", true, false, false},
      {kCut1172, "1172 bytes", true, false, false},
      {kSignatureCase, "signature in other case", true, false, false},
      {kVersion1, "version 1", true, false, false},
      {kVersion3, "version 3", true, false, false},
      {kVersion0, "version 0", false, true, true},
      {kOtherService, "another mail service", true, false, false},
      {kOtherSession, "another client's session", true, true, true},
      {kCurrent, "current", false, true, true},
      {kOutOfOrder, "records out of order", true, false, true},
      {kTruncated, "last record truncated", true, true, false},
      {kVanished, "a folder vanished", true, true, false},
      {kFewRecords, "fewer records than the standard folders", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    newSession();
    makeBase();
    std::string bytes = hostBytes(dbHost());
    ASSERT_EQ(bytes.size(), 200u + 9 * 139);
    // An untouched record has the sort key {18, 0}, so {3, 1} after the open can only have come
    // from this file.
    customKey(bytes, 7);  // Projects
    customKey(bytes, 8);  // Zeta
    switch (c.change) {
      case kMissing: bytes.clear(); break;
      // One byte short of the header and the seven standard records: 200 + 7 * 139 = 1173.
      case kCut1172: bytes.resize(1172); break;
      case kSignatureCase: bytes[0] = 'o'; break;
      case kVersion1: bytes[50] = 1; break;
      case kVersion3: bytes[50] = 3; break;
      case kVersion0: bytes[50] = 0; break;
      case kOtherService: bytes[52] = 'X'; break;
      case kOutOfOrder: {
        // After the swap Zeta stands at index 7 and Projects at 8. The record that comes too late
        // in the order loses its key, so Zeta's survives and Projects' does not.
        const std::string a = bytes.substr(200 + 139 * 7, 139), b = bytes.substr(200 + 139 * 8, 139);
        bytes.replace(200 + 139 * 7, 139, b);
        bytes.replace(200 + 139 * 8, 139, a);
        break;
      }
      // Cuts the last record to 89 of its 139 bytes. Its sort key at 24 to 26 is still in the
      // file, yet an incomplete record must not be used.
      case kTruncated: bytes.resize(bytes.size() - 50); break;
      // Byte 184 is the record count; 5 is below the seven standard folders although the nine
      // records are still there.
      case kFewRecords: bytes[184] = 5; break;
      case kVanished: {
        const PkoSessionState& s = pkoState();
        ASSERT_EQ(pko::PkoDeleteMailFolder(s.session, s.savedLogin, "Zeta"), pko::kOk);
        break;
      }
      default: break;
    }
    if (c.change == kMissing) std::filesystem::remove(dbHost());
    else putHostBytes(dbHost(), bytes);
    // The file itself is sound here; the merge comes from another client's session falling between
    // the one that wrote it and the one that opens it.
    if (c.change == kOtherSession) otherSession();
    newSession();
    pko::resetCallCounts();
    ASSERT_EQ(openDb(), 0);
    EXPECT_EQ(pko::callCount("PkoSetMailFolderName") > 0, c.rebuilt);
    const uint32_t projects = idOf("Projects"), zeta = idOf("Zeta");
    ASSERT_NE(projects, 0u);
    EXPECT_EQ(sortKeys(projects) == (std::vector<std::pair<uint16_t, uint8_t>>{{3, 1}}), c.projectsKept);
    if (c.change == kVanished) {
      EXPECT_EQ(zeta, 0u);
    } else {
      ASSERT_NE(zeta, 0u);
      EXPECT_EQ(sortKeys(zeta) == (std::vector<std::pair<uint16_t, uint8_t>>{{3, 1}}), c.zetaKept);
    }
    // Whatever was done, the file now loads as it is.
    ASSERT_EQ(pmsFolderDbClose(), 0);
    // The second open shows that the first one left a file with the right marks, so a repair is
    // not repeated at each start.
    newSession();
    pko::resetCallCounts();
    ASSERT_EQ(openDb(), 0);
    EXPECT_EQ(pko::callCount("PkoSetMailFolderName"), 0u);
    ASSERT_EQ(pmsFolderDbClose(), 0);
    if (c.change == kVanished) netFolder("Zeta", "Zeta");
  }
}

TEST_F(FolderDb, ADatabaseWithoutItsStandardFoldersIsRebuilt) {
  // Found by the fuzzer: a record count of 0 loaded an empty database.
  putHostBytes(dbHost(), fixture("folderdb_few_records.bin"));
  ASSERT_EQ(openDb(), 0);
  for (uint32_t id = 1; id <= 7; ++id) EXPECT_NE(shortNameOf(id), "?") << id;
}

TEST_F(FolderDb, FoldersAreTakenFromTheNetwork) {
  netFolder("Proj1", "Projects");
  netFolder("Proj2", "Projects");
  ASSERT_EQ(openDb(), 0);
  const auto list = folderList();
  // Seven standard folders and the two own ones; General and Wastebasket
  // have no record of their own.
  ASSERT_EQ(list.size(), 9u);
  EXPECT_NE(idOf("Projects"), 0u);
  EXPECT_NE(idOf("Projects (1)"), 0u);
  EXPECT_EQ(idOf("Wastebasket"), 0u);
  EXPECT_EQ(idOf("General"), 0u);
  EXPECT_EQ(idOf("Inbox"), 1u);
  // The name made unique is also written back to the network, so both sides agree.
  EXPECT_EQ(netFolders()["Proj2"], "Projects (1)");
  // Ids are never handed out twice, also after the highest is removed.
  const uint32_t second = idOf("Projects (1)");
  ASSERT_EQ(pmsFolderDbRemove(FolderRef{second, 3}), 0);
  FolderRef added;
  auto name = pstr("Letters");
  auto shortName = pstr("Letters");
  ASSERT_EQ(pmsFolderDbAdd(name.data(), shortName.data(), &added), 0);
  // The own folders take ids 8 and 9. After 9 is removed the next one gets 10, not 9 again, so an
  // old reference cannot reach the new folder.
  EXPECT_EQ(added.id, second + 1);
  EXPECT_EQ(added.second, 3u);
}

TEST_F(FolderDb, CompactionKeepsTheOtherRecordsReadable) {
  for (const char* which : {"last", "middle"}) {
    SCOPED_TRACE(which);
    std::filesystem::remove(dbHost());
    newSession();
    auto m = netFolders();
    for (const char* n : {"Alpha", "Beta", "Gamma"})
      if (!m.count(n)) netFolder(n, n);
    ASSERT_EQ(openDb(), 0);
    // Removing Gamma only shortens the file, while removing Alpha makes the records behind it move
    // down by 139 bytes.
    const uint32_t victim = idOf(std::string(which) == "last" ? "Gamma" : "Alpha");
    const auto size = hostBytes(dbHost()).size();
    ASSERT_EQ(pmsFolderDbRemove(FolderRef{victim, 3}), 0);
    EXPECT_EQ(hostBytes(dbHost()).size(), size - 139);
    for (const char* n : {"Alpha", "Beta", "Gamma"}) {
      const uint32_t id = idOf(n);
      // Only the victim may be skipped here; the count of 9 below, seven standard folders and two
      // own, would show it if another one had gone with it.
      if (id == 0) continue;
      EXPECT_EQ(shortNameOf(id), n);
      EXPECT_EQ(sortKeys(id), (std::vector<std::pair<uint16_t, uint8_t>>{{18, 0}}));
    }
    EXPECT_EQ(folderList().size(), 9u);
    ASSERT_EQ(pmsFolderDbClose(), 0);
    newSession();
    pko::resetCallCounts();
    ASSERT_EQ(openDb(), 0);
    EXPECT_EQ(pko::callCount("PkoSetMailFolderName"), 0u) << "the compacted file loads";
    ASSERT_EQ(pmsFolderDbClose(), 0);
    // The removed folder is still on the network: the next test run starts
    // afresh without it.
    const PkoSessionState& s = pkoState();
    pko::PkoDeleteMailFolder(s.session, s.savedLogin, which == std::string("last") ? "Gamma" : "Alpha");
  }
}

TEST_F(FolderDb, AWriteFailureAnywhereLeavesTheOldDatabaseWhole) {
  netFolder("Alpha", "Alpha");
  netFolder("Beta", "Beta");
  ASSERT_EQ(openDb(), 0);
  ASSERT_EQ(pmsFolderDbClose(), 0);
  const std::string base = hostBytes(dbHost());
  // Compaction.
  bool done = false;
  for (int n = 1; n < 200 && !done; ++n) {
    SCOPED_TRACE(n);
    putHostBytes(dbHost(), base);
    newSession();
    ASSERT_EQ(openDb(), 0);
    const std::string loaded = hostBytes(dbHost());  // the load records the new mark
    // Makes the n-th write fail. The loop raises n until a run ends before the fault is due, so
    // each write of the removal fails once. Armed only after the open, whose own writes are not
    // under test.
    WriteFault::countdown = n;
    const StatusCode st = pmsFolderDbRemove(FolderRef{8, 3});
    // Has to be read before the reset, since 0 means both "fired" and "off".
    const bool fired = WriteFault::countdown == 0;
    WriteFault::countdown = 0;
    if (!fired) {
      EXPECT_EQ(st, 0);
      done = true;
    } else {
      EXPECT_NE(st, 0);
      EXPECT_EQ(hostBytes(dbHost()), loaded);
      EXPECT_EQ(shortNameOf(8), "Alpha");
      EXPECT_EQ(shortNameOf(9), "Beta");
    }
    pmsFolderDbClose();
  }
  EXPECT_TRUE(done);
  // A merge rebuild.
  done = false;
  for (int n = 1; n < 200 && !done; ++n) {
    SCOPED_TRACE(n);
    putHostBytes(dbHost(), base);
    otherSession();
    newSession();
    // Armed before the open this time, because the open does the merge and its writes.
    WriteFault::countdown = n;
    const StatusCode st = openDb();
    const bool fired = WriteFault::countdown == 0;
    WriteFault::countdown = 0;
    if (!fired) {
      EXPECT_EQ(st, 0);
      done = true;
    } else {
      EXPECT_NE(st, 0);
      EXPECT_FALSE(pmsdbIsOpen());
      // Compared with the untouched base, as no load got far enough to record a new mark.
      EXPECT_EQ(hostBytes(dbHost()), base);
    }
    pmsFolderDbClose();
  }
  EXPECT_TRUE(done);
}

TEST_F(FolderDb, LeftoversOfAKilledRunDoNotMatter) {
  netFolder("Alpha", "Alpha");
  ASSERT_EQ(openDb(), 0);
  ASSERT_EQ(pmsFolderDbClose(), 0);
  const std::string base = hostBytes(dbHost());
  // A run killed while it wrote the rebuilt file or the compacted one.
  putHostBytes(dbHost() + "t", base.substr(0, 300));
  putHostBytes(drive_ + "/USER/omailpfd.tmp", base.substr(0, 500));
  newSession();
  pko::resetCallCounts();
  ASSERT_EQ(openDb(), 0);
  EXPECT_EQ(pko::callCount("PkoSetMailFolderName"), 0u);
  EXPECT_EQ(shortNameOf(8), "Alpha");
  ASSERT_EQ(pmsFolderDbRemove(FolderRef{8, 3}), 0);
  EXPECT_EQ(hostBytes(dbHost()).size(), base.size() - 139);
}

TEST_F(FolderDb, CountersFollowTheChangeKinds) {
  netFolder("Alpha", "Alpha");
  ASSERT_EQ(openDb(), 0);
  const FolderRef f{8, 3};
  struct Step {
    uint16_t kind;
    uint8_t flags, changed;
    uint32_t messages, unread, flag2;
  };
  // Kind 1 adds a message, 2 changes one, 3 removes one and 4 sets the counters to zero. Flag 4
  // counts as unread and flag 2 goes to the third counter, so {1, 6} takes 2, 1, 0 to 3, 2, 1. For
  // kind 2, bits 1 and 2 lower and raise unread and cancel out together, while 4 and 8 raise and
  // lower the third counter. Kind 9 leaves the counters alone.
  const Step steps[] = {
      {1, 0, 0, 1, 0, 0},  {1, 4, 0, 2, 1, 0},  {1, 6, 0, 3, 2, 1}, {2, 0, 1, 3, 1, 1},
      {2, 0, 2, 3, 2, 1},  {2, 0, 3, 3, 2, 1},  {2, 0, 4, 3, 2, 2}, {2, 0, 8, 3, 2, 1},
      {3, 4, 0, 2, 1, 1},  {3, 2, 0, 1, 1, 0},  {9, 6, 15, 1, 1, 0}, {4, 0, 0, 0, 0, 0},
      {3, 6, 0, 0, 0, 0},  // never below 0
  };
  uint32_t stamp = 0, type = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "kind " << s.kind << " flags " << int(s.flags) << " bits " << int(s.changed));
    ASSERT_EQ(pmsFolderUpdateCounts(f, s.kind, s.flags, s.changed), 0);
    uint32_t m = 0, u = 0, f2 = 0;
    ASSERT_EQ(pmsFolderCounts(f, &m, &u, &f2), 0);
    EXPECT_EQ(m, s.messages);
    EXPECT_EQ(u, s.unread);
    EXPECT_EQ(f2, s.flag2);
    FolderInfo info;
    ASSERT_EQ(pmsFolderDbInfo(f, &info), 0);
    EXPECT_EQ(info.messageCount, s.messages);
    EXPECT_EQ(info.unreadCount, s.unread);
    uint32_t nowStamp = 0, nowType = 0;
    pmsStoreStamp(&nowStamp);
    pmsFolderDbType(f, &nowType);
    // Both stamps rise by one for kinds 1 to 4, even when the counters stay put as in the last
    // step.
    const bool counted = s.kind >= 1 && s.kind <= 4;
    EXPECT_EQ(nowStamp, stamp + (counted ? 1 : 0));
    EXPECT_EQ(nowType, type + (counted ? 1 : 0));
    stamp = nowStamp;
    type = nowType;
  }
}

TEST_F(FolderDb, LookupsLeaveTheCallersNamesAlone) {
  netFolder("Alpha", "Alpha");
  ASSERT_EQ(openDb(), 0);
  // A 255-character name fills its buffer: nothing may be written behind it.
  std::vector<uint8_t> full(256, 'x');
  full[0] = 255;
  const auto before = full;
  FolderRef r;
  EXPECT_EQ(pmsFolderIdByName(full.data(), &r), kPkoNotFound);
  EXPECT_FALSE(pmsFolderExists(full.data()));
  EXPECT_FALSE(pmsFolderShortNameUsed(full.data()));
  // Also catches a lookup that folds case in the caller's buffer rather than in a copy.
  EXPECT_EQ(full, before);
  auto alpha = pstr("ALPHA");
  EXPECT_EQ(pmsFolderIdByName(alpha.data(), &r), 0);
  EXPECT_EQ(r.id, 8u);
  EXPECT_TRUE(pmsFolderShortNameUsed(alpha.data()));
  EXPECT_EQ(pmsFolderIdByShortName(alpha.data(), &r), 0);
  EXPECT_EQ(pmsFolderGetNames(FolderRef{99, 3}, nullptr, nullptr), kPkoNotFound);
}

}  // namespace
