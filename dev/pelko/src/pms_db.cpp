// The network folders database: the mapping from the mail service's short
// folder names to the store's FolderIds, long names, counters, sort keys
// and summary columns.
//
// File format (one file per mailbox, in the user's mail directory, read and
// written through buffered streams with the file cipher; little-endian):
//
//   header, 200 bytes at offset 0
//     0   char[50] signature "Orvane Proprietary Pelko Folders Database", NUL, zeros
//     50  u16      version: 2 written, 0 and 2 accepted
//     52  char[64] mail service name, NUL-terminated
//     116 char[64] login name of the mailbox's user, NUL-terminated
//     180 u32      session mark of the session that last wrote it (0: any)
//     184 u32      number of records
//     188 u32      next FolderId to hand out
//     192 u32      store kind of that id: 3
//     196 u32      zero
//   record i, 139 bytes at 200 + 139 * i, in ascending FolderId order
//     0   u16      flags: 0
//     2   u32      FolderId
//     6   u32      store kind: 3
//     10  char[14] short network name, NUL-terminated
//     24  5 x {u16 attribute, u8 order flag}: sort keys, ended by attribute 0
//     39  50 x u16 summary column attributes, ended by 0
//
// FolderIds 1-7 are the standard folders (string list 911); others count up
// from 8 and are never reused while the file lives. Long names and counters
// live only in memory.
//
// A rebuilt or compacted database is written whole into a second file and
// put in place of the old one in one step, so that a failure or a crash at
// any point leaves either the old database or the new one.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "env.h"
#include "fil.h"
#include "fstr.h"
#include "intl.h"
#include "log.h"
#include "ms.h"
#include "pelkoint.h"
#include "pmsint.h"

namespace {

// Both logging helpers pass this path together with the __LINE__ of the failing call, so a log
// entry names the exact check that gave up.
const char kSrc[] = "\\dev\\pelko\\src\\pms_db.cpp";
const char kTempName[] = "omailpfd.tmp";
// Smallest size Open accepts as a database: the header and the seven standard records, 200 + 7 *
// 139 = 1173 bytes. Anything shorter is built afresh from the mail service.
constexpr uint32_t kMinValidSize = kFolderDbHeaderSize + 7 * kFolderDbRecordSize;  // 1173
constexpr size_t kListBlockMax = 32760;
constexpr size_t kListHeader = 13;
// The fixed part of an entry as counted against the table limit. The length byte and the text of
// the long name come on top, so a 10-character name costs 46 + 1 + 10 = 57 bytes here and 22 + 1 +
// 10 = 33 in the name table. These are accounting sizes, not sizeof of the structs below.
constexpr size_t kIdEntryFixed = 46;
constexpr size_t kNameEntryFixed = 22;
constexpr uint16_t kDefaultColumns[] = {24, 10, 153, 148, 29, 3, 18, 20, 150, 2, 1, 154, 19, 35, 149, 92, 144};

using PName = std::array<uint8_t, kPStrMax + 1>;

// One folder as held in memory, kept in ascending id order so that findId can search by halves. It
// carries the full 32-bit counters and is the master copy: changes are made here first, and
// refreshEntry then carries them to the name entry and to an open folder object.
struct IdEntry {
  uint16_t flags = 0;
  FolderRef ref;
  // Byte offset of the folder's record in the file, not its index. It has to be lowered when a
  // record in front of it is removed.
  uint32_t position = 0;
  std::string shortName;
  // Counts the changes made through refreshEntry. pmsFolderDbType and the type field of FolderInfo
  // hand this number out, so a caller can tell that a folder changed by comparing two values.
  uint32_t updates = 0;
  uint32_t messages = 0;
  uint32_t unread = 0;
  uint32_t flag2 = 0;
  // Position of this folder in the name table, or -1 if it has no entry there. An insertion or
  // removal in that table shifts the positions, so recomputeIndexes has to run afterwards.
  int16_t nameIndex = -1;
  PName longName{};
};

// The same folder as seen by the list sorted by long name, from which pmsFolderIdList is filled.
// Its counters are 16 bits wide and are copies of the id entry's, so they must not be changed on
// their own.
struct NameEntry {
  FolderRef ref;
  uint16_t messages = 0;
  uint16_t unread = 0;
  uint16_t flag2 = 0;
  PName longName{};
};

// The single open database. The file, both tables and the byte totals have to agree: each folder
// in one table is in the other, and idBytes and nameBytes equal the summed entry sizes. There is
// no locking here, so callers must not enter these functions from several threads at once.
struct DbState {
  bool open = false;
  StreamHandle file = 0;
  std::string path;
  // Empty or ending in a path separator, so a file name can be appended directly.
  std::string dir;
  uint16_t session = 0;
  std::string login;
  std::vector<IdEntry> ids;
  std::vector<NameEntry> names;
  size_t idBytes = 0;
  size_t nameBytes = 0;
  // Raised on each addition, removal and entry refresh, and set to 0 when a database has been
  // opened. pmsStoreStamp hands it out, so it is comparable only within one open period.
  uint32_t changes = 0;
};

DbState g;
size_t gTableLimit = 0;
bool (*gShortNameUsedForTest)(const std::string&) = nullptr;

// Without a test limit the room is 32760 - 13 = 32747 bytes for each table. With 10-character
// names the id table fills first: 574 entries take 574 * 57 = 32718 bytes, and one more would pass
// the limit.
size_t tableLimit() { return gTableLimit ? gTableLimit : kListBlockMax - kListHeader; }

// Logs an expected failure and gives the status back, so that it can stand directly in a return
// statement. internal below does the same through the internal error log.
StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

// ---- bytes -------------------------------------------------------------------------------
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

template <size_t N>
void setText(std::array<char, N>& field, std::string_view text) {
  field.fill(0);
  std::memcpy(field.data(), text.data(), std::min(text.size(), N - 1));
}
template <size_t N>
std::string textOf(const std::array<char, N>& field) {
  size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return std::string(field.data(), n);
}

PName pname(std::string_view text) {
  PName p{};
  pelkoint::toPStr(text, p.data());
  return p;
}
std::string pstrText(const uint8_t* p) { return pelkoint::fromPStr(p); }
// A copy of a caller's PStr with room for a NUL behind its text, so that no
// compare writes into the caller's buffer.
PName localCopy(const PStrByte* p) {
  PName c{};
  if (p) std::memcpy(c.data(), p, size_t(p[0]) + 1);
  return c;
}
// Writes the length byte and the text, plus a NUL when the name is shorter than the maximum. The
// caller's buffer therefore needs up to two bytes more than the name has characters.
void putOut(PStrByte* out, const PName& p) {
  std::memcpy(out, p.data(), size_t(p[0]) + 1);
  if (p[0] < kPStrMax) out[p[0] + 1] = 0;
}

// ---- stream helpers -------------------------------------------------------------------
StatusCode readAt(StreamHandle* s, uint32_t pos, uint8_t* buf, uint16_t n, uint16_t* got) {
  *got = 0;
  if (StatusCode st = fstrSeek(s, int32_t(pos), 0)) return st;
  return fstrRead(s, buf, n, got);
}
// Turns a write that stored fewer bytes than asked into an error, so callers need to look only at
// the status.
StatusCode writeAt(StreamHandle* s, uint32_t pos, const uint8_t* buf, uint16_t n) {
  if (StatusCode st = fstrSeek(s, int32_t(pos), 0)) return st;
  uint16_t done = 0;
  if (StatusCode st = fstrWrite(s, buf, n, &done)) return st;
  return done == n ? 0 : kFstrShortWrite;
}
StatusCode readHeader(StreamHandle* s, FolderDbHeader* h) {
  uint8_t b[kFolderDbHeaderSize];
  uint16_t got = 0;
  if (StatusCode st = readAt(s, 0, b, kFolderDbHeaderSize, &got)) return st;
  if (got != kFolderDbHeaderSize) return kPmsShortRead;
  *h = pmsdbHeaderFromBytes(b);
  return 0;
}
// Flushes after writing, which also pushes out a record written just before through the same
// stream. writeRecord does not flush, so a change that touches only a record needs its own flush,
// as in Rename.
StatusCode writeHeader(StreamHandle* s, const FolderDbHeader& h) {
  uint8_t b[kFolderDbHeaderSize];
  pmsdbHeaderToBytes(h, b);
  if (StatusCode st = writeAt(s, 0, b, kFolderDbHeaderSize)) return st;
  return fstrFlush(s, 1);
}
// Record at a position; *full false on a short read.
StatusCode readRecord(StreamHandle* s, uint32_t pos, FolderDbRecord* r, bool* full) {
  uint8_t b[kFolderDbRecordSize];
  uint16_t got = 0;
  *full = false;
  if (StatusCode st = readAt(s, pos, b, kFolderDbRecordSize, &got)) return st;
  if (got != kFolderDbRecordSize) return 0;
  *r = pmsdbRecordFromBytes(b);
  *full = true;
  return 0;
}
StatusCode writeRecord(StreamHandle* s, uint32_t pos, const FolderDbRecord& r) {
  uint8_t b[kFolderDbRecordSize];
  pmsdbRecordToBytes(r, b);
  return writeAt(s, pos, b, kFolderDbRecordSize);
}
// Index 0 lies right behind the header. Record 3, for instance, starts at 200 + 3 * 139 = 617.
uint32_t recordPos(uint32_t i) { return uint32_t(kFolderDbHeaderSize + kFolderDbRecordSize * i); }

uint32_t markOf(const std::array<uint8_t, 4>& b) { return get32(b.data()); }

// ---- names of the resource file ------------------------------------------------------------
PName stdName(int k) {
  PName p{};
  intlGetIndString(p.data(), kPmsStdNamesList, k);
  return p;
}
// Compares lengths first and then bytes, so differences in case count. The literal \"General\" is
// included because the mail service uses it for folder 1 even where the resource file has another
// name for it.
bool isStdName(const PName& n) {
  for (int k = 1; k <= kPmsStandardFolders; ++k) {
    PName s = stdName(k);
    if (s[0] == n[0] && std::memcmp(s.data() + 1, n.data() + 1, n[0]) == 0) return true;
  }
  return pstrText(n.data()) == "General";
}
bool sameBytes(const PName& a, const std::string& b) { return pstrText(a.data()) == b; }

// ---- the tables --------------------------------------------------------------------------------
void clearTables() {
  g.ids.clear();
  g.names.clear();
  g.idBytes = g.nameBytes = 0;
}

// Drops the session and login along with the tables, so Open has to set those after this call and
// not before. Closing comes first because the assignment would lose the stream handle.
void resetState() {
  if (g.open) fstrClose(&g.file);
  clearTables();
  g = DbState{};
}

// Rebuilds the links from scratch for all entries. The work grows with the square of the folder
// count, which is why a build calls this once at the end and not for each record.
void recomputeIndexes() {
  for (auto& e : g.ids) {
    e.nameIndex = -1;
    for (size_t i = 0; i < g.names.size(); ++i)
      if (g.names[i].ref.id == e.ref.id) e.nameIndex = int16_t(i);
  }
}

// Relies on the id order of the table. The pointer is valid only until the next insertion into or
// removal from g.ids.
IdEntry* findId(uint32_t id) {
  auto it = std::lower_bound(g.ids.begin(), g.ids.end(), id,
                             [](const IdEntry& e, uint32_t v) { return e.ref.id < v; });
  return it != g.ids.end() && it->ref.id == id ? &*it : nullptr;
}
NameEntry* findName(uint32_t id) {
  for (auto& n : g.names)
    if (n.ref.id == id) return &n;
  return nullptr;
}

// Searches for the first entry that sorts after the new one, so a name that compares equal lands
// behind those already there. The comparison must be the one the table was sorted with, or the
// search goes wrong.
void insertName(const NameEntry& n) {
  PName key = n.longName;
  auto it = std::upper_bound(g.names.begin(), g.names.end(), key, [](const PName& k, const NameEntry& e) {
    return intlCompareP(k.data(), e.longName.data()) < 0;
  });
  g.names.insert(it, n);
}

// The counters are cut to 16 bits: 70000 messages in the id entry appear as 70000 - 65536 = 4464
// here.
NameEntry nameOf(const IdEntry& e) {
  NameEntry n;
  n.ref = e.ref;
  n.messages = uint16_t(e.messages);
  n.unread = uint16_t(e.unread);
  n.flag2 = uint16_t(e.flag2);
  n.longName = e.longName;
  return n;
}

// Adds a folder to both tables; 101 when a table's block cannot take it.
StatusCode addToTables(const FolderDbRecord& r, uint32_t position, uint32_t messages, uint32_t unread,
                       const PName& longName) {
  const size_t idSize = kIdEntryFixed + 1 + longName[0];
  const size_t nameSize = kNameEntryFixed + 1 + longName[0];
  // Both tables are checked before either is changed, so a refusal leaves no folder that is in one
  // table only.
  if (g.idBytes + idSize > tableLimit() || g.nameBytes + nameSize > tableLimit()) return kPmsNoMemory;
  IdEntry e;
  e.flags = r.flags;
  e.ref = FolderRef{r.id, kPmsStoreKind};
  e.position = position;
  e.shortName = textOf(r.shortName);
  e.messages = messages;
  e.unread = unread;
  e.longName = longName;
  auto it = std::lower_bound(g.ids.begin(), g.ids.end(), r.id,
                             [](const IdEntry& x, uint32_t v) { return x.ref.id < v; });
  g.ids.insert(it, e);
  // The link in nameIndex is still -1 after this. The caller runs recomputeIndexes once it has
  // finished adding.
  insertName(nameOf(e));
  g.idBytes += idSize;
  g.nameBytes += nameSize;
  return 0;
}

// Takes off the sizes that addToTables put on, using the name length held in each table's own
// entry, so it has to read that length before erasing. An id that is not there changes nothing.
void removeFromTables(uint32_t id) {
  for (size_t i = 0; i < g.ids.size(); ++i)
    if (g.ids[i].ref.id == id) {
      g.idBytes -= kIdEntryFixed + 1 + g.ids[i].longName[0];
      g.ids.erase(g.ids.begin() + long(i));
      break;
    }
  for (size_t i = 0; i < g.names.size(); ++i)
    if (g.names[i].ref.id == id) {
      g.nameBytes -= kNameEntryFixed + 1 + g.names[i].longName[0];
      g.names.erase(g.names.begin() + long(i));
      break;
    }
  recomputeIndexes();
}

// The id entry's counters and long name into its name entry (re-sorted when
// the name changed) and into the open folder, if any.
void refreshEntry(IdEntry& e) {
  ++e.updates;
  ++g.changes;
  NameEntry* n = findName(e.ref.id);
  if (n) {
    // The length is compared as well, so that a name the text comparison takes as equal but that
    // became longer or shorter is still sorted anew.
    const bool renamed = intlCompareFlagsP(n->longName.data(), e.longName.data(), true) != 0 ||
                         n->longName[0] != e.longName[0];
    // Must run while n still holds the old name. The difference may wrap around for a shorter
    // name, but unsigned addition brings the total out right: going from 12 to 9 characters lowers
    // it by 3.
    g.nameBytes += size_t(e.longName[0]) - size_t(n->longName[0]);
    if (renamed) {
      // The entry is erased and inserted again because its place depends on the name. After the
      // erase, n no longer points to this folder's entry and must not be used.
      for (size_t i = 0; i < g.names.size(); ++i)
        if (g.names[i].ref.id == e.ref.id) {
          g.names.erase(g.names.begin() + long(i));
          break;
        }
      insertName(nameOf(e));
    } else {
      *n = nameOf(e);
    }
  }
  recomputeIndexes();
  FolderHandle open = nullptr;
  // Only a folder already in the cache is updated. The one found has to be released again at the
  // end of the block.
  if (fdrCacheFind(e.ref, &open) == 0 && open) {
    open->messageCount = uint16_t(e.messages);
    open->counterA = uint16_t(e.unread);
    open->counterB = uint16_t(e.flag2);
    if (auto* o = static_cast<PmsFolderObject*>(open->storeData)) {
      o->messages = uint16_t(e.messages);
      o->unread = uint16_t(e.unread);
      o->flag2 = uint16_t(e.flag2);
      o->updates = e.updates;
    }
    fdrRelease(open);
  }
}

// ---- the mail service's folder list -----------------------------------------------------------
NetFolderEntry* findNetByLong(std::vector<NetFolderEntry>& list, const PName& longName) {
  for (auto& n : list)
    if (sameBytes(longName, n.longName)) return &n;
  return nullptr;
}
NetFolderEntry* findNetByShort(std::vector<NetFolderEntry>& list, const std::string& shortName) {
  for (auto& n : list)
    if (n.shortName == shortName) return &n;
  return nullptr;
}

// ---- building ---------------------------------------------------------------------------------
struct Builder {
  StreamHandle out = 0;
  bool outOpen = false;
  std::string tempPath;
  uint32_t count = 0;
  bool full = false;
};

StatusCode appendRecord(Builder& b, const FolderDbRecord& r, uint32_t messages, uint32_t unread,
                        const PName& longName) {
  const uint32_t pos = recordPos(b.count);
  // The tables come first because they can refuse for lack of room. In that case nothing has been
  // written and the file ends cleanly after the previous record. If the write fails, the table
  // entries are taken out again.
  if (StatusCode st = addToTables(r, pos, messages, unread, longName)) {
    if (st == kPmsNoMemory) b.full = true;
    return st;
  }
  if (StatusCode st = writeRecord(&b.out, pos, r)) {
    removeFromTables(r.id);
    return st;
  }
  ++b.count;
  return 0;
}

// Creates a standard folder on the mail service.
StatusCode createStdNetFolder(int k, const PName& longName, std::vector<NetFolderEntry>& list, std::string* netName) {
  PName shortName{};
  // Folder 1 has the fixed network name \"General\". Others get a generated short name if the long
  // one exceeds the limit, or else the long name itself converted for the network.
  if (k == 1) {
    shortName = pname("General");
  } else if (longName[0] > kPmsFolderShortMax) {
    if (StatusCode st = pmsFolderShortName(longName.data(), shortName.data())) return internal(st, __LINE__);
  } else {
    shortName = longName;
    if (StatusCode st = pmsFolderNameToNet(shortName.data())) return internal(st, __LINE__);
  }
  *netName = pstrText(shortName.data());
  if (StatusCode st = pkoapiCreateMailFolder(g.session, g.login, *netName)) return internal(st, __LINE__);
  if (StatusCode st = pmsSetNetFolderName(g.session, g.login, *netName, longName.data()))
    return internal(st, __LINE__);
  NetFolderEntry n;
  n.shortName = *netName;
  n.longName = pstrText(longName.data());
  // Marked as used from the start, because the caller writes its record at once and the later pass
  // over the list would otherwise add the folder a second time.
  n.matched = 1;
  list.push_back(n);
  return 0;
}

// A name that no folder of the tables has: blanks squeezed, then " (n)".
PName uniqueName(const PName& name) {
  auto taken = [](const PName& n) {
    for (auto& e : g.names)
      if (intlCompareP(e.longName.data(), n.data()) == 0) return true;
    return false;
  };
  if (!taken(name)) return name;
  PName squeezed{};
  intlSqueezeSpacesP(name.data(), squeezed.data());
  const std::string base = pstrText(squeezed.data());
  for (uint32_t n = 1;; ++n) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, " (%u)", n);
    std::string text = base;
    // The base is shortened and not the suffix. Otherwise a name of maximum length would lose its
    // number and each candidate would equal the one before, so the loop would not end.
    if (text.size() + std::strlen(suffix) > kPStrMax) text.resize(kPStrMax - std::strlen(suffix));
    PName candidate = pname(text + suffix);
    if (!taken(candidate)) return candidate;
  }
}

// Fills the output file in three passes whose order gives ascending ids: the standard folders 1 to
// 7, then in merge mode the surviving old records, then folders new to the database. The matched
// marks in the list carry from pass to pass which folders already have a record, so they must be
// clear at the start.
StatusCode buildBody(bool merge, std::vector<NetFolderEntry>& list, Builder& b, FolderDbHeader& header) {
  FolderDbHeader oldHeader;
  if (merge)
    if (StatusCode st = readHeader(&g.file, &oldHeader)) return internal(st, __LINE__);
  // Holds the header's place with zeros until the counts are known. A file left half built
  // therefore has no signature and would not pass the check in Open.
  uint8_t zero[kFolderDbHeaderSize] = {};
  if (StatusCode st = writeAt(&b.out, 0, zero, kFolderDbHeaderSize)) return internal(st, __LINE__);
  // The merge reads the old records from the file, not from the tables, so these can be emptied
  // here.
  clearTables();

  uint32_t oldIndex = 0;
  uint32_t lastId = 0;
  // Standard folders.
  for (int k = 1; k <= kPmsStandardFolders && !b.full; ++k) {
    const PName longName = stdName(k);
    NetFolderEntry* net = findNetByLong(list, longName);
    // Folder 1 may bear another long name on the mail service, so its fixed short name is tried as
    // well before a new folder is created.
    if (!net && k == 1) net = findNetByShort(list, "General");
    std::string netName;
    if (net) {
      net->matched = 1;
      netName = net->shortName;
    } else {
      if (StatusCode st = createStdNetFolder(k, longName, list, &netName)) return st;
      // Creating a folder appends to the list and may move its elements. Pointers taken earlier
      // are invalid from then on, so this one is taken afresh.
      net = &list.back();
    }
    FolderDbRecord r = pmsdbNewRecord(uint32_t(k), netName);
    if (merge && oldIndex < oldHeader.recordCount) {
      FolderDbRecord old;
      bool fullRead = false;
      if (StatusCode st = readRecord(&g.file, recordPos(oldIndex), &old, &fullRead)) return internal(st, __LINE__);
      // A record cut short gets an id outside the standard range, so it cannot match k and the
      // fresh record is used.
      if (!fullRead) old.id = 8;
      // The old record is kept for its sort keys and columns, while the short name comes from the
      // mail service. The index moves on only after a match: if the old file lacks folder 3, its
      // record for 4 does not match k = 3 and is still waiting when k is 4.
      if (old.id == uint32_t(k)) {
        r = old;
        setText(r.shortName, netName);
        ++oldIndex;
      }
    }
    StatusCode st = appendRecord(b, r, net->messages, net->unread, longName);
    if (st == kPmsNoMemory) break;
    if (st) return internal(st, __LINE__);
    lastId = uint32_t(k);
  }
  uint32_t nextId = 8;
  // Surviving records of the old file.
  if (merge && !b.full) {
    for (uint32_t i = oldIndex; i < oldHeader.recordCount; ++i) {
      FolderDbRecord old;
      bool fullRead = false;
      if (StatusCode st = readRecord(&g.file, recordPos(i), &old, &fullRead)) return internal(st, __LINE__);
      if (!fullRead) break;
      if (old.id <= uint32_t(kPmsStandardFolders)) continue;
      // Records must stay in ascending order: one out of order is dropped.
      if (old.id <= lastId) continue;
      NetFolderEntry* net = findNetByShort(list, textOf(old.shortName));
      // A folder gone from the mail service loses its record here. One already matched is skipped
      // too, so two old records with the same short name cannot both survive.
      if (!net || net->matched) continue;
      net->matched = 1;
      StatusCode st = appendRecord(b, old, net->messages, net->unread, pname(net->longName));
      if (st == kPmsNoMemory) break;
      if (st) return internal(st, __LINE__);
      lastId = old.id;
    }
    // Taken over from the old header even if the highest records were dropped, so that an id once
    // given to a deleted folder is not handed out again.
    nextId = oldHeader.nextId;
  }
  // Ids are never reused: the next one lies above every record kept.
  if (nextId <= lastId) nextId = lastId + 1;
  if (nextId < 8) nextId = 8;

  if (StatusCode st = pmsSetNetFolderName(g.session, g.login, "General", stdName(1).data()))
    return internal(st, __LINE__);

  // Every other folder of the mail service.
  for (size_t i = 0; i < list.size() && !b.full; ++i) {
    NetFolderEntry& n = list[i];
    if (n.matched) continue;
    // These two names never become ordinary folders. The standard pass has dealt with \"General\",
    // and a long name equal to a standard one is passed over below.
    if (n.shortName == "Wastebasket" || n.shortName == "General") continue;
    PName longName = pname(n.longName);
    if (isStdName(longName)) continue;
    PName unique = uniqueName(longName);
    if (unique != longName) {
      // The changed name goes to the mail service as well. Long names are not stored in the file,
      // so the next load would otherwise bring the clashing name back.
      if (StatusCode st = pmsSetNetFolderName(g.session, g.login, n.shortName, unique.data()))
        return internal(st, __LINE__);
      n.longName = pstrText(unique.data());
    }
    n.matched = 1;
    FolderDbRecord r = pmsdbNewRecord(nextId, n.shortName);
    StatusCode st = appendRecord(b, r, n.messages, n.unread, unique);
    if (st == kPmsNoMemory) break;
    if (st) return internal(st, __LINE__);
    // Advanced only after the record is in place, so running out of room does not use up an id.
    ++nextId;
  }

  header = FolderDbHeader{};
  setText(header.signature, kFolderDbSignature);
  header.version = 2;
  setText(header.service, pkoState().mailbox);
  setText(header.login, g.login);
  header.sessionMark = markOf(pkoState().sessionStamp);
  header.recordCount = b.count;
  header.nextId = nextId;
  header.nextKind = kPmsStoreKind;
  if (StatusCode st = writeHeader(&b.out, header)) return internal(st, __LINE__);
  return 0;
}

// For callers that need the record: unlike readRecord, it reports a short read as an error.
StatusCode recordOf(const IdEntry& e, FolderDbRecord* r) {
  bool fullRead = false;
  if (StatusCode st = readRecord(&g.file, e.position, r, &fullRead)) return st;
  return fullRead ? 0 : kPmsShortRead;
}

// Copies `count` bytes from `from` (at its position) to `to`.
StatusCode copyBytes(StreamHandle* from, StreamHandle* to, uint32_t count, std::vector<uint8_t>& buffer) {
  while (count > 0) {
    // The buffer's size must fit 16 bits, since the stream calls take and return 16-bit counts. It
    // must not be empty, or the loop would make no progress.
    const uint16_t n = uint16_t(std::min<uint32_t>(count, uint32_t(buffer.size())));
    uint16_t got = 0;
    if (StatusCode st = fstrRead(from, buffer.data(), n, &got)) return st;
    if (got != n) return kPmsShortRead;
    uint16_t done = 0;
    if (StatusCode st = fstrWrite(to, buffer.data(), n, &done)) return st;
    if (done != n) return kFstrShortWrite;
    count -= n;
  }
  return 0;
}

}  // namespace

// Builds the database from the mail service's folders, keeping in merge
// mode what the open old file holds of surviving folders. The new file is
// written beside the old one and takes its place in one step.
StatusCode pmsFolderDbCreate(bool merge, std::vector<NetFolderEntry>* given) {
  std::vector<NetFolderEntry> fetched;
  std::vector<NetFolderEntry>& list = given ? *given : fetched;
  if (!given) {
    StatusCode st = pmsGetNetFolderList(fetched);
    if (st && st != kPmsFull) return internal(st, __LINE__);
  }
  // A fresh build has no use for the old file and closes it now. A merge leaves it open because
  // buildBody reads its header and records.
  if (!merge && g.open) {
    fstrClose(&g.file);
    g.open = false;
  }
  Builder b;
  b.tempPath = g.path + "t";
  // Removes what an interrupted earlier build may have left under this name. The result is not
  // looked at, since usually there is nothing to delete.
  filDelete(b.tempPath.c_str());
  if (StatusCode st = fstrOpen(b.tempPath.c_str(), "ce", "rw", &b.out)) return internal(st, __LINE__);
  b.outOpen = true;
  FolderDbHeader header;
  StatusCode st = buildBody(merge, list, b, header);
  // The status of the close counts as part of the write: buffered data may reach the disk only
  // now, and a failure here must keep the new file from replacing the old.
  if (st == 0) st = fstrClose(&b.out);
  else fstrClose(&b.out);
  b.outOpen = false;
  if (st) {
    filDelete(b.tempPath.c_str());
    clearTables();
    return st;
  }
  // In a merge the old file is still open at this point and has to be closed before another takes
  // its name.
  if (g.open) {
    fstrClose(&g.file);
    g.open = false;
  }
  if ((st = filReplace(b.tempPath.c_str(), g.path.c_str(), true))) {
    filDelete(b.tempPath.c_str());
    clearTables();
    return internal(st, __LINE__);
  }
  if ((st = fstrOpen(g.path.c_str(), "r+e", "rw", &g.file))) {
    clearTables();
    return internal(st, __LINE__);
  }
  g.open = true;
  recomputeIndexes();
  // Running out of table room is reported, but the database is open and usable with the folders
  // that fitted. Open treats this status as a success for that reason.
  return b.full ? kPmsTablesFull : 0;
}

// Reads the file as it stands and joins each record with the mail service's entry of the same
// short name, which supplies the long name and the counters. At the first mismatch it discards
// what it has and runs a merge. Folders that are only on the mail service's side do not cause a
// rebuild here.
StatusCode pmsFolderDbLoad() {
  FolderDbHeader h;
  clearTables();
  if (StatusCode st = readHeader(&g.file, &h)) return internal(st, __LINE__);
  std::vector<NetFolderEntry> list;
  StatusCode st = pmsGetNetFolderList(list);
  if (st && st != kPmsFull) return internal(st, __LINE__);
  uint32_t lastId = 0;
  bool rebuild = false;
  bool full = false;
  for (uint32_t i = 0; i < h.recordCount && !rebuild; ++i) {
    FolderDbRecord r;
    bool fullRead = false;
    if ((st = readRecord(&g.file, recordPos(i), &r, &fullRead))) return internal(st, __LINE__);
    NetFolderEntry* net = fullRead ? findNetByShort(list, textOf(r.shortName)) : nullptr;
    // The first seven records are the standard folders 1 to 7.
    const bool standardOk = i >= uint32_t(kPmsStandardFolders) || r.id == i + 1;
    // Any of these means that file and mail service no longer agree or that the order is broken: a
    // cut record, a folder that is gone, two records for one folder, an id that does not rise, or
    // a standard folder out of place.
    if (!fullRead || !net || net->matched || r.id <= lastId || !standardOk) {
      rebuild = true;
      break;
    }
    net->matched = 1;
    lastId = r.id;
    st = addToTables(r, recordPos(i), net->messages, net->unread, pname(net->longName));
    // The remaining records stay in the file and merely have no table entry. No rebuild follows,
    // as it would meet the same limit.
    if (st == kPmsNoMemory) {
      full = true;
      break;
    }
    if (st) return internal(st, __LINE__);
  }
  // A next id that an existing record already has would be handed out again;
  // a file without all the standard folders would leave the store without them.
  if (!full && (h.nextId <= lastId || h.recordCount < uint32_t(kPmsStandardFolders))) rebuild = true;
  if (rebuild) {
    // The loop above has marked folders as used. Without clearing this, the merge would take them
    // as already written and skip their records.
    for (auto& n : list) n.matched = 0;
    clearTables();
    return pmsFolderDbCreate(true, &list);
  }
  // Written only after all records were accepted, so the mark does not vouch for a file whose
  // loading failed.
  h.sessionMark = markOf(pkoState().sessionStamp);
  if ((st = writeHeader(&g.file, h))) return internal(st, __LINE__);
  recomputeIndexes();
  return full ? kPmsTablesFull : 0;
}


// ---- records ---------------------------------------------------------------------------
void pmsdbHeaderToBytes(const FolderDbHeader& h, uint8_t out[kFolderDbHeaderSize]) {
  // Zeroing first gives the same bytes for the same header and leaves nothing undefined in the
  // file.
  std::memset(out, 0, kFolderDbHeaderSize);
  std::memcpy(out, h.signature.data(), kFolderDbSignatureSize);
  put16(out + 50, h.version);
  std::memcpy(out + 52, h.service.data(), 64);
  std::memcpy(out + 116, h.login.data(), 64);
  put32(out + 180, h.sessionMark);
  put32(out + 184, h.recordCount);
  put32(out + 188, h.nextId);
  put32(out + 192, h.nextKind);
  put32(out + 196, h.zero);
}

FolderDbHeader pmsdbHeaderFromBytes(const uint8_t in[kFolderDbHeaderSize]) {
  FolderDbHeader h;
  std::memcpy(h.signature.data(), in, kFolderDbSignatureSize);
  h.version = get16(in + 50);
  std::memcpy(h.service.data(), in + 52, 64);
  std::memcpy(h.login.data(), in + 116, 64);
  h.sessionMark = get32(in + 180);
  h.recordCount = get32(in + 184);
  h.nextId = get32(in + 188);
  h.nextKind = get32(in + 192);
  h.zero = get32(in + 196);
  return h;
}

void pmsdbRecordToBytes(const FolderDbRecord& r, uint8_t out[kFolderDbRecordSize]) {
  std::memset(out, 0, kFolderDbRecordSize);
  put16(out, r.flags);
  put32(out + 2, r.id);
  put32(out + 6, r.kind);
  std::memcpy(out + 10, r.shortName.data(), 14);
  for (int i = 0; i < kFolderDbSortKeys; ++i) {
    // Each sort key takes three bytes without padding, so key 2 has its attribute at 24 + 6 = 30
    // and its order flag at 32. That is why the fields are stored one by one and not as a struct
    // copy.
    put16(out + 24 + 3 * i, r.sortKeys[size_t(i)].attr);
    out[24 + 3 * i + 2] = r.sortKeys[size_t(i)].order;
  }
  for (int i = 0; i < kFolderDbColumns; ++i) put16(out + 39 + 2 * i, r.columns[size_t(i)]);
}

FolderDbRecord pmsdbRecordFromBytes(const uint8_t in[kFolderDbRecordSize]) {
  FolderDbRecord r;
  r.flags = get16(in);
  r.id = get32(in + 2);
  r.kind = get32(in + 6);
  std::memcpy(r.shortName.data(), in + 10, 14);
  r.shortName[13] = 0;  // a name always ends within its field
  for (int i = 0; i < kFolderDbSortKeys; ++i) {
    r.sortKeys[size_t(i)].attr = get16(in + 24 + 3 * i);
    r.sortKeys[size_t(i)].order = in[24 + 3 * i + 2];
  }
  for (int i = 0; i < kFolderDbColumns; ++i) r.columns[size_t(i)] = get16(in + 39 + 2 * i);
  return r;
}

// Starts a folder with one sort key, attribute 18 with order flag 0, and the 17 default columns at
// the front of the column array.
FolderDbRecord pmsdbNewRecord(uint32_t id, const std::string& shortName) {
  FolderDbRecord r;
  r.id = id;
  r.kind = kPmsStoreKind;
  setText(r.shortName, shortName);
  r.sortKeys[0] = {18, 0};
  size_t i = 0;
  for (uint16_t c : kDefaultColumns) r.columns[i++] = c;
  return r;
}

// ---- the mail service's folder list --------------------------------------------------------------
StatusCode pmsGetNetFolderList(std::vector<NetFolderEntry>& out) {
  out.clear();
  const PName general = stdName(1);
  uint16_t start = 0;
  for (;;) {
    std::vector<pko::FolderEntry> page;
    uint16_t count = 0, total = 0;
    if (StatusCode st = pkoapiGetMailFolders(g.session, g.login, page, start, 100, count, total)) {
      out.clear();
      return logCode(st, __LINE__);
    }
    // Bounded by both the reported count and the entries really delivered, in case the two differ.
    for (size_t i = 0; i < page.size() && i < count; ++i) {
      NetFolderEntry n;
      n.shortName = page[i].shortName.substr(0, pko::kFolderMax);
      n.messages = page[i].messages;
      n.unread = page[i].unread;
      PName longName = pname(page[i].longName);
      // The conversion works in place and may have changed the name before failing, so the name is
      // taken from the page again.
      if (pmsFolderNameFromNet(longName.data()) != 0) longName = pname(page[i].longName);
      n.longName = pstrText(longName.data());
      // A folder 1 that still has its raw network name is shown under the resource file's name.
      // That lets the standard pass of a build find it by long name.
      if (n.shortName == "General" && page[i].longName == "General") n.longName = pstrText(general.data());
      out.push_back(n);
    }
    if (count < 100) break;
    start = uint16_t(start + count);
  }
  return 0;
}

// ---- open and close ---------------------------------------------------------------------------
StatusCode pmsFolderDbOpen(uint16_t session, const std::string& service, const std::string& login) {
  resetState();
  g.session = session;
  g.login = login;
  PName fileName{};
  intlGetIndString(fileName.data(), kPmsDbNameList, 1);
  const char* dir = envUserMailDir();
  g.dir = dir ? dir : "";
  if (!g.dir.empty() && g.dir.back() != '\\' && g.dir.back() != '/') g.dir += '\\';
  g.path = g.dir + pstrText(fileName.data());

  StatusCode st = 0;
  if (!filExists(g.path.c_str())) {
    st = pmsFolderDbCreate(false, nullptr);
  } else if ((st = fstrOpen(g.path.c_str(), "r+e", "rw", &g.file))) {
    st = internal(st, __LINE__);
  } else {
    g.open = true;
    uint32_t size = 0;
    FolderDbHeader h;
    bool valid = fstrSize(&g.file, &size) == 0 && size >= kMinValidSize && readHeader(&g.file, &h) == 0;
    if (valid) {
      const size_t sigLen = std::strlen(kFolderDbSignature);
      // The comparison includes the NUL behind the signature, so a longer text that merely begins
      // with it is refused.
      valid = std::memcmp(h.signature.data(), kFolderDbSignature, sigLen + 1) == 0 &&
              (h.version == 0 || h.version == 2);
    }
    if (!valid || !pelkoint::equalNoCase(textOf(h.service), service)) {
      st = pmsFolderDbCreate(false, nullptr);
    } else if (h.sessionMark != 0 && h.sessionMark != markOf(pkoState().sessionArea)) {
      st = pmsFolderDbCreate(true, nullptr);
    } else {
      st = pmsFolderDbLoad();
    }
  }
  if (st && st != kPmsTablesFull) {
    resetState();
    return st;
  }
  g.changes = 0;
  return st;
}

// State is dropped even if closing the file fails. The status only tells the caller that the last
// writes may not have reached the disk.
StatusCode pmsFolderDbClose() {
  StatusCode st = 0;
  if (g.open) st = fstrClose(&g.file);
  g.open = false;
  clearTables();
  g = DbState{};
  return st;
}

bool pmsdbIsOpen() { return g.open; }
std::string pmsdbPath() { return g.open ? g.path : std::string(); }
// Passing 0 brings back the normal limit.
void pmsdbSetTableLimitForTest(size_t bytes) { gTableLimit = bytes; }
void pmsdbSetShortNameUsedForTest(bool (*used)(const std::string&)) { gShortNameUsedForTest = used; }

// ---- changes -------------------------------------------------------------------------------------
StatusCode pmsFolderDbAdd(const PStrByte* longName, const PStrByte* shortName, FolderRef* out) {
  if (!g.open) return internal(kPmsBadArgument, __LINE__);
  FolderDbHeader h;
  if (StatusCode st = readHeader(&g.file, &h)) return internal(st, __LINE__);
  uint32_t id = h.nextId < 8 ? 8 : h.nextId;
  uint32_t tries = 0;
  while (findId(id)) {
    if (++tries == 0xFFFFFFFFu) return logCode(kPmsFull, __LINE__);
    ++id;
  }
  const PName name = localCopy(longName);
  const FolderDbRecord r = pmsdbNewRecord(id, pstrText(localCopy(shortName).data()));
  const size_t idSize = kIdEntryFixed + 1 + name[0];
  const size_t nameSize = kNameEntryFixed + 1 + name[0];
  // The same sum as in addToTables, made before anything is written. Otherwise a full table would
  // be noticed only when the record is already in the file.
  if (g.idBytes + idSize > tableLimit() || g.nameBytes + nameSize > tableLimit())
    return logCode(kPmsNoMemory, __LINE__);
  // The record goes at the end; it must come after the last one.
  if (h.recordCount > 0) {
    FolderDbRecord last;
    bool fullRead = false;
    if (StatusCode st = readRecord(&g.file, recordPos(h.recordCount - 1), &last, &fullRead)) return internal(st, __LINE__);
    if (!fullRead) return logCode(kPmsShortRead, __LINE__);
    // Load requires rising ids, so a record that would break the order is refused instead of
    // forcing a rebuild at the next open.
    if (id <= last.id) return logCode(kPkoNotBuilt, __LINE__);
  }
  const uint32_t pos = recordPos(h.recordCount);
  if (StatusCode st = writeRecord(&g.file, pos, r)) return internal(st, __LINE__);
  h.recordCount += 1;
  h.nextId = id + 1;
  if (StatusCode st = writeHeader(&g.file, h)) return internal(st, __LINE__);
  if (StatusCode st = addToTables(r, pos, 0, 0, name)) return internal(st, __LINE__);
  recomputeIndexes();
  ++g.changes;
  if (out) *out = FolderRef{id, kPmsStoreKind};
  return 0;
}

StatusCode pmsFolderDbRename(FolderRef folder, const PStrByte* longName, const PStrByte* shortName) {
  IdEntry* e = g.open ? findId(folder.id) : nullptr;
  if (!e) return internal(kPkoNotFound, __LINE__);
  const PName name = localCopy(longName);
  const std::string newShort = pstrText(localCopy(shortName).data());
  // The old length stands on the right side so that nothing is subtracted from an unsigned total.
  // With 32740 bytes used, replacing a 10-character name by one of 15 is tested as 32755 against
  // 32757 and fits.
  if (g.nameBytes + name[0] > tableLimit() + e->longName[0] || g.idBytes + name[0] > tableLimit() + e->longName[0])
    return logCode(kPmsNoMemory, __LINE__);
  FolderDbRecord r;
  // The whole record is read back and only its name changed, since the sort keys and columns are
  // not kept in memory.
  if (StatusCode st = recordOf(*e, &r)) return internal(st, __LINE__);
  setText(r.shortName, newShort);
  if (StatusCode st = writeRecord(&g.file, e->position, r)) return internal(st, __LINE__);
  if (StatusCode st = fstrFlush(&g.file, 1)) return internal(st, __LINE__);
  // Done before the entry takes the new name, while the old length is still there to subtract. The
  // name table's total is adjusted in refreshEntry.
  g.idBytes += size_t(name[0]) - size_t(e->longName[0]);
  e->shortName = textOf(r.shortName);
  e->longName = name;
  refreshEntry(*e);
  return 0;
}

// Copies the file without the one record into a second file and swaps the two. Memory is changed
// only after the swap has succeeded, so after an earlier failure the tables still describe the old
// file.
StatusCode pmsFolderDbRemove(FolderRef folder) {
  IdEntry* e = g.open ? findId(folder.id) : nullptr;
  if (!e) return internal(kPkoNotFound, __LINE__);
  const uint32_t removed = e->position;
  const std::string tempPath = g.dir + kTempName;
  filDelete(tempPath.c_str());
  StreamHandle temp = 0;
  if (StatusCode st = fstrOpen(tempPath.c_str(), "ce", "rw", &temp)) return internal(st, __LINE__);
  std::vector<uint8_t> buffer(4096);
  uint32_t size = 0;
  StatusCode st = fstrSize(&g.file, &size);
  if (!st) st = fstrSeek(&g.file, 0, 0);
  if (!st) st = copyBytes(&g.file, &temp, removed, buffer);
  // Skipped when the last record is removed. Removing record 7 of 9, at 1173 in a file of 1451
  // bytes, copies the first 1173 bytes and then the 139 bytes from 1312 on.
  if (!st && size > removed + kFolderDbRecordSize) {
    st = fstrSeek(&g.file, int32_t(removed + kFolderDbRecordSize), 0);
    if (!st) st = copyBytes(&g.file, &temp, size - removed - uint32_t(kFolderDbRecordSize), buffer);
  }
  FolderDbHeader h;
  // The count is lowered in the copy alone. The next id stays as it was, so the removed id does
  // not come back.
  if (!st) st = readHeader(&temp, &h);
  if (!st) {
    if (h.recordCount > 0) --h.recordCount;
    st = writeHeader(&temp, h);
  }
  if (!st) st = fstrClose(&temp);
  else fstrClose(&temp);
  if (st) {
    filDelete(tempPath.c_str());
    return internal(st, __LINE__);
  }
  fstrClose(&g.file);
  g.open = false;
  st = filReplace(tempPath.c_str(), g.path.c_str(), true);
  if (st) filDelete(tempPath.c_str());
  // Opened again whether or not the swap worked: after a failed one the old file is still there,
  // and the tables still match it.
  const StatusCode reopen = fstrOpen(g.path.c_str(), "r+e", "rw", &g.file);
  if (reopen) {
    clearTables();
    return internal(reopen, __LINE__);
  }
  g.open = true;
  if (st) return internal(st, __LINE__);
  // Each record behind the gap has moved forward by one record length. An entry missed here would
  // read and overwrite its neighbour's record.
  for (auto& x : g.ids)
    if (x.position > removed) x.position -= uint32_t(kFolderDbRecordSize);
  removeFromTables(folder.id);
  ++g.changes;
  return 0;
}

// Kind 1 counts a message in, 3 counts one out, 2 applies changes to its flags and 4 empties the
// folder. For 1 and 3, messageFlags tells which of the other counters take part: a message with
// flags 6 raises all three. Nothing is written to the file.
StatusCode pmsFolderUpdateCounts(FolderRef folder, uint16_t kind, uint8_t messageFlags, uint8_t changedBits) {
  IdEntry* e = g.open ? findId(folder.id) : nullptr;
  if (!e) return internal(kPkoNotFound, __LINE__);
  auto add = [](uint32_t& v, int d) {
    if (d < 0 && v == 0) return;  // a counter never goes below 0
    v = uint32_t(int64_t(v) + d);
  };
  switch (kind) {
    case 1:
      add(e->messages, 1);
      if (messageFlags & 4) add(e->unread, 1);
      if (messageFlags & 2) add(e->flag2, 1);
      break;
    case 2:
      // In changedBits, 1 and 2 lower and raise unread, while 4 and 8 raise and lower flag2. The
      // order of the directions is reversed between the two pairs.
      if (changedBits & 1) add(e->unread, -1);
      if (changedBits & 2) add(e->unread, 1);
      if (changedBits & 4) add(e->flag2, 1);
      if (changedBits & 8) add(e->flag2, -1);
      break;
    case 3:
      add(e->messages, -1);
      if (messageFlags & 4) add(e->unread, -1);
      if (messageFlags & 2) add(e->flag2, -1);
      break;
    case 4:
      e->messages = e->unread = e->flag2 = 0;
      break;
    default:
      // An unknown kind is accepted without effect and leaves the change counters as they were.
      return 0;
  }
  refreshEntry(*e);
  return 0;
}

// Books newly arrived mail on folder 1. A message count known from the cached open folder takes
// precedence over adding up, since it may already include the new messages.
StatusCode pmsFolderCountNew(uint32_t count) {
  IdEntry* e = g.open ? findId(1) : nullptr;
  if (!e) return internal(kPkoNotFound, __LINE__);
  const PkoSessionState& s = pkoState();
  bool haveCount = false;
  FolderHandle open = nullptr;
  if (fdrCacheFind(e->ref, &open) == 0 && open) {
    uint32_t n = 0;
    if (pmsViewHooks().cachedMessageCount(open, &n) == 0) {
      e->messages = n;
      haveCount = true;
    }
    fdrRelease(open);
  }
  // Here the caller's count is added as it is. Otherwise it is ignored and the mail service is
  // asked for the number of new messages.
  if (s.extended && s.mailRevision >= 9) {
    e->unread += count;
    if (!haveCount) e->messages += count;
  } else {
    uint16_t fresh = 0;
    if (StatusCode st = pkoapiCountNewMailMsgs(s.session, s.savedLogin, fresh)) return internal(st, __LINE__);
    if (!haveCount) {
      // Only the rise is added to the messages: with 3 unread before and 5 now, two have arrived.
      // A fall is logged and does not lower the message count.
      if (fresh > e->unread) e->messages += fresh - e->unread;
      else if (fresh < e->unread) logCode(kPmsShortRead, __LINE__);
    }
    e->unread = fresh;
  }
  refreshEntry(*e);
  return 0;
}

StatusCode pmsFolderDbSetStamp(uint32_t mark) {
  if (!g.open) return internal(kPmsBadArgument, __LINE__);
  FolderDbHeader h;
  if (StatusCode st = readHeader(&g.file, &h)) return internal(st, __LINE__);
  h.sessionMark = mark;
  if (StatusCode st = writeHeader(&g.file, h)) return internal(st, __LINE__);
  return 0;
}

// With no database open there is nothing to mark, and this counts as success.
StatusCode pmsFolderDbStampHook(const std::array<uint8_t, 4>& stamp) {
  return g.open ? pmsFolderDbSetStamp(markOf(stamp)) : 0;
}

StatusCode pmsFolderDbUnsupported() {
  // The call is logged, but the caller gets 0 and goes on.
  logCode(kPkoNotBuilt, __LINE__);
  return 0;
}

// ---- lookups ---------------------------------------------------------------------------------------
StatusCode pmsStoreStamp(uint32_t* out) {
  *out = g.changes;
  return 0;
}

// Returns the folders in name order as items of varying length: id and store kind in the first 8
// bytes, three 16-bit counters from byte 8, zeros up to byte 22, then the long name with its
// length byte. The caller owns the list; on an error it is disposed of here and *out stays null.
StatusCode pmsFolderIdList(ListHandle* out) {
  *out = nullptr;
  ListHandle l = nullptr;
  if (StatusCode st = lstCreate(kLstRawType, kLstVariable, 0, &l)) return internal(st, __LINE__);
  for (const auto& n : g.names) {
    uint8_t b[kNameEntryFixed + 256] = {};
    put32(b, n.ref.id);
    put32(b + 4, n.ref.second);
    put16(b + 8, n.messages);
    put16(b + 10, n.unread);
    put16(b + 12, n.flag2);
    std::memcpy(b + kNameEntryFixed, n.longName.data(), size_t(n.longName[0]) + 1);
    if (StatusCode st = lstInsert(l, -1, b, uint16_t(kNameEntryFixed + 1 + n.longName[0]))) {
      memDisposeHandle(l);
      return internal(st, __LINE__);
    }
  }
  *out = l;
  return 0;
}

StatusCode pmsFolderDbInfo(FolderRef folder, FolderInfo* out) {
  const IdEntry* e = g.open ? findId(folder.id) : nullptr;
  if (!e) return internal(kPkoNotFound, __LINE__);
  *out = FolderInfo{};
  out->ref = e->ref;
  out->messageCount = uint16_t(e->messages);
  out->unreadCount = uint16_t(e->unread);
  out->type = e->updates;
  std::memcpy(out->name.data(), e->longName.data(), size_t(e->longName[0]) + 1);
  return 0;
}

StatusCode pmsFolderDbType(FolderRef folder, uint32_t* out) {
  const IdEntry* e = g.open ? findId(folder.id) : nullptr;
  if (!e) return internal(kPkoNotFound, __LINE__);
  *out = e->updates;
  return 0;
}

StatusCode pmsFolderCounts(FolderRef folder, uint32_t* messages, uint32_t* unread, uint32_t* flag2) {
  const IdEntry* e = g.open ? findId(folder.id) : nullptr;
  // Returned without a log entry, unlike the lookups around it.
  if (!e) return kPkoNotFound;
  if (messages) *messages = e->messages;
  if (unread) *unread = e->unread;
  if (flag2) *flag2 = e->flag2;
  return 0;
}

StatusCode pmsFolderGetNames(FolderRef folder, PStrByte* longName, PStrByte* shortName) {
  const IdEntry* e = g.open ? findId(folder.id) : nullptr;
  if (!e) return internal(kPkoNotFound, __LINE__);
  if (longName) putOut(longName, e->longName);
  if (shortName) putOut(shortName, pname(e->shortName));
  return 0;
}

StatusCode pmsFolderIdByName(const PStrByte* longName, FolderRef* out) {
  // Scans in id order, so if two names compare equal the lower id is found. A miss is not logged,
  // since pmsFolderExists asks this as an ordinary question.
  const PName key = localCopy(longName);
  for (const auto& e : g.ids)
    if (intlCompareAbs(e.longName.data(), key.data()) == 0) {
      *out = e.ref;
      return 0;
    }
  return kPkoNotFound;
}

StatusCode pmsFolderIdByShortName(const PStrByte* shortName, FolderRef* out) {
  const std::string key = pstrText(localCopy(shortName).data());
  // Short names are compared without regard to case here, whereas matching records with the mail
  // service's list requires identical text.
  for (const auto& e : g.ids)
    if (pelkoint::equalNoCase(e.shortName, key)) {
      *out = e.ref;
      return 0;
    }
  return internal(kPkoNotFound, __LINE__);
}

bool pmsFolderExists(const PStrByte* longName) {
  FolderRef r;
  return pmsFolderIdByName(longName, &r) == 0;
}

bool pmsFolderShortNameUsed(const PStrByte* shortName) {
  const std::string key = pstrText(localCopy(shortName).data());
  // The test hook replaces the table search completely, so a test can declare names as used
  // without creating folders.
  if (gShortNameUsedForTest) return gShortNameUsedForTest(key);
  for (const auto& e : g.ids)
    if (pelkoint::equalNoCase(e.shortName, key)) return true;
  return false;
}

// Reads the keys from the file on each call, as the tables do not hold them. Items are 3 bytes,
// laid out as in the record: the attribute, then the order flag.
StatusCode pmsFolderSortKeys(FolderRef folder, ListHandle* out) {
  *out = nullptr;
  const IdEntry* e = g.open ? findId(folder.id) : nullptr;
  if (!e) return internal(kPkoNotFound, __LINE__);
  FolderDbRecord r;
  if (StatusCode st = recordOf(*e, &r)) return internal(st, __LINE__);
  ListHandle l = nullptr;
  if (StatusCode st = lstCreate(kLstRawType, 3, 0, &l)) return internal(st, __LINE__);
  for (const auto& k : r.sortKeys) {
    // Attribute 0 ends the keys. A record that uses all the slots has no such end mark, and the
    // loop then stops with the array.
    if (k.attr == 0) break;
    uint8_t b[3];
    put16(b, k.attr);
    b[2] = k.order;
    if (StatusCode st = lstInsert(l, -1, b, 3)) {
      memDisposeHandle(l);
      return internal(st, __LINE__);
    }
  }
  *out = l;
  return 0;
}

// Works like pmsFolderSortKeys, with items of 2 bytes. The caller takes over the list on success
// and finds *out null on any failure.
StatusCode pmsFolderColumns(FolderRef folder, ListHandle* out) {
  *out = nullptr;
  const IdEntry* e = g.open ? findId(folder.id) : nullptr;
  if (!e) return internal(kPkoNotFound, __LINE__);
  FolderDbRecord r;
  if (StatusCode st = recordOf(*e, &r)) return internal(st, __LINE__);
  ListHandle l = nullptr;
  if (StatusCode st = lstCreate(kLstRawType, 2, 0, &l)) return internal(st, __LINE__);
  for (uint16_t c : r.columns) {
    if (c == 0) break;
    uint8_t b[2];
    put16(b, c);
    if (StatusCode st = lstInsert(l, -1, b, 2)) {
      memDisposeHandle(l);
      return internal(st, __LINE__);
    }
  }
  *out = l;
  return 0;
}
