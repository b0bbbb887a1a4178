/*
 * Keeps a whole message store in memory and offers it to the message layer as a table of
 * operations, counting calls so that tests can see what reached the store. Each folder maps
 * message numbers to lists of attribute entries, which own their values. Reading copies stored
 * entries into the open message, writing merges the message's entries back, and moving files them
 * under a fresh number. The functions after the table fill and inspect the same maps directly,
 * without raising a counter. reset has to run first, since it creates folders 1 to 7 and registers
 * the table.
 */
#include "ms_memstore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "intl.h"

namespace memstore {
namespace {

struct Folder {
  std::string name;
  std::map<uint32_t, std::vector<MsgAttrEntry>> messages;
};

std::map<FolderId, Folder> gFolders;
Counters gCounters;
// One counter serves all folders, so a number is not used twice between resets, and a moved or
// copied message gets a new one.
uint32_t gNextNumber = 1;
// Ids 1 to 7 belong to the folders that reset creates.
FolderId gNextFolder = 8;
uint16_t gAttachmentLimit = 62;
StatusCode gInitStatus = 0;
// Keyed by folder, message number and object number. Only the presence of a key matters; the
// mapped value is always 1.
std::map<std::tuple<FolderId, uint32_t, uint16_t>, int> gObjects;
uint16_t gNextObject = 100;

// Reads the first four bytes, lowest first: 1, 2, 0, 0 gives 1 + 2 * 256 = 513. The top byte is
// cast before the shift because a value of 128 or more would not fit a signed int.
uint32_t numberOf(const MsgId& id) {
  return id.bytes[0] | (id.bytes[1] << 8) | (id.bytes[2] << 16) | (static_cast<uint32_t>(id.bytes[3]) << 24);
}

// These two attributes are what a header read loads and what FillFromSummary can answer.
bool isSummary(uint16_t attr) { return attr == 2 || attr == 3; }

// Puts the length in front as one byte, so s may have at most 255 characters. "Work" becomes 4 and
// then its four letters.
std::vector<uint8_t> pstr(const std::string& s) {
  std::vector<uint8_t> p(s.size() + 1);
  p[0] = static_cast<uint8_t>(s.size());
  std::copy(s.begin(), s.end(), p.begin() + 1);
  return p;
}
std::string str(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// Looks up without creating anything, which operator[] on the maps would do. The pointer is valid
// until the message is erased.
std::vector<MsgAttrEntry>* find(FolderId folder, const MsgId& id) {
  auto f = gFolders.find(folder);
  if (f == gFolders.end()) return nullptr;
  auto m = f->second.messages.find(numberOf(id));
  return m == f->second.messages.end() ? nullptr : &m->second;
}

void freeEntries(std::vector<MsgAttrEntry>& entries) {
  // The entries own their values, so each is freed before the list is emptied.
  for (MsgAttrEntry& e : entries) valFree(&e.value);
  entries.clear();
}

// Merges the message's entries into a stored list (copies of the values).
void merge(std::vector<MsgAttrEntry>& stored, const MsgBlock& msg) {
  for (const MsgAttrEntry& e : msg.attrs) {
    auto it = stored.begin();
    while (it != stored.end() && it->attr != e.attr) ++it;
    // The old entry goes first and the new one is appended, so an attribute occurs at most once in
    // the list.
    if (it != stored.end()) {
      valFree(&it->value);
      stored.erase(it);
    }
    // An empty value stands for a removed attribute: the old entry is already gone, and nothing is
    // put in its place. A value with the list bit is kept even if its type bits say empty.
    if ((e.value.type & kValTypeBits) == kValEmpty && !(e.value.type & kValListBit)) continue;
    MsgAttrEntry c;
    c.attr = e.attr;
    valCopy(&e.value, &c.value);
    stored.push_back(c);
  }
}

void load(MsgHandle msg, bool summaryOnly) {
  std::vector<MsgAttrEntry>* stored = find(msg->folder.id, msg->id);
  if (!stored) return;
  for (const MsgAttrEntry& e : *stored) {
    if (summaryOnly && !isSummary(e.attr)) continue;
    bool present = false;
    for (const MsgAttrEntry& have : msg->attrs) present = present || have.attr == e.attr;
    // What the message already holds wins over the store, so a change that is not yet written
    // survives a later read.
    if (present) continue;
    AttrValue c;
    valCopy(&e.value, &c);
    // Entered as unchanged; otherwise merely reading a message would cause a write at its release.
    msgSetReplaceUnchanged(msg, e.attr, &c);
  }
}

// The folder must exist, because operator[] would otherwise add a nameless one. The new block
// starts with one reference, which goes to the caller.
FolderHandle makeBlock(FolderId id) {
  auto* f = new FolderBlock{};
  f->ref.id = id;
  std::vector<uint8_t> p = pstr(gFolders[id].name);
  std::memcpy(f->name.data(), p.data(), p.size());
  f->messageCount = static_cast<uint16_t>(gFolders[id].messages.size());
  f->refCount = 1;
  return f;
}

StatusCode Init(uint16_t, uint16_t) {
  ++gCounters.inits;
  return gInitStatus;
}
StatusCode Term() {
  ++gCounters.terms;
  return 0;
}
StatusCode GetStoreInfo(StoreInfo* out) {
  *out = StoreInfo{};
  out->kind = 1;
  out->word1 = 255;
  out->word2 = out->word3 = 1;
  // Read at each call, so a limit set by a test shows the next time the store is asked.
  out->attachmentsPerMessage = gAttachmentLimit;
  return 0;
}
StatusCode ReorderMessage(MsgHandle) {
  ++gCounters.reorders;
  return 0;
}
StatusCode IsSummaryAttribute(uint16_t attr, FolderRef, bool* out) {
  *out = isSummary(attr);
  return 0;
}
StatusCode CompareMsgIds(MsgId a, MsgId b, bool* out) {
  *out = a.bytes == b.bytes;
  return 0;
}
StatusCode CreateFolder(const uint8_t* name, FolderInfo* info, FolderHandle* out) {
  // A name already in use gives 17 and leaves both outputs untouched. The comparison is the one
  // FindFolderByName uses, so a name refused here is a name found there.
  for (auto& [id, f] : gFolders)
    if (intlCompareFlagsP(pstr(f.name).data(), name, false) == 0) return 17;
  FolderId id = gNextFolder++;
  gFolders[id].name = str(name);
  *out = makeBlock(id);
  info->ref.id = id;
  return 0;
}
StatusCode DeleteFolder(FolderHandle folder) {
  gFolders.erase(folder->ref.id);
  return 0;
}
StatusCode EmptyFolder(FolderHandle folder) {
  ++gCounters.empties;
  // Frees the values before the lists are dropped; the folder itself stays, with its name and id.
  for (auto& [n, e] : gFolders[folder->ref.id].messages) freeEntries(e);
  gFolders[folder->ref.id].messages.clear();
  return 0;
}
StatusCode RenameFolder(FolderRef folder, const uint8_t* name) {
  // Checked first because operator[] below would create the missing folder.
  if (!gFolders.count(folder.id)) return 82;
  gFolders[folder.id].name = str(name);
  return 0;
}
StatusCode GetFolderName(FolderRef folder, uint8_t* name) {
  if (!gFolders.count(folder.id)) return 82;
  std::vector<uint8_t> p = pstr(gFolders[folder.id].name);
  std::memcpy(name, p.data(), p.size());
  return 0;
}
StatusCode GetFolderInfo(FolderRef folder, FolderInfo* out) {
  if (!gFolders.count(folder.id)) return 82;
  *out = FolderInfo{};
  out->ref = folder;
  out->messageCount = static_cast<uint16_t>(gFolders[folder.id].messages.size());
  std::vector<uint8_t> p = pstr(gFolders[folder.id].name);
  std::memcpy(out->name.data(), p.data(), p.size());
  return 0;
}
StatusCode OpenFolder(FolderHandle* out, FolderRef folder) {
  if (!gFolders.count(folder.id)) return 82;
  ++gCounters.folderOpens;
  *out = makeBlock(folder.id);
  // Each open makes a new block and enters it in the folder table, whose status becomes the
  // result.
  return fdrTableAdd(*out);
}
StatusCode CloseFolder(FolderHandle) {
  ++gCounters.folderCloses;
  return 0;
}
StatusCode FindFolderByName(const uint8_t* name, FolderRef* out) {
  for (auto& [id, f] : gFolders)
    if (intlCompareFlagsP(pstr(f.name).data(), name, false) == 0) {
      out->id = id;
      out->second = 0;
      return 0;
    }
  return 82;
}
StatusCode Reserved() { return 98; }
StatusCode MoveMessage(MsgHandle msg, FolderRef target, MsgId* newId) {
  std::vector<MsgAttrEntry>* stored = find(msg->folder.id, msg->id);
  if (!stored || !gFolders.count(target.id)) return 82;
  // The entries are taken over as they are and the old list is erased without freeing, so the
  // values change owner. This must come before the erase, which ends the life of what stored
  // points to.
  std::vector<MsgAttrEntry> moved = *stored;
  gFolders[msg->folder.id].messages.erase(numberOf(msg->id));
  // Changes not yet written travel with the message to its new folder.
  merge(moved, *msg);
  uint32_t n = gNextNumber++;
  gFolders[target.id].messages[n] = moved;
  *newId = idOf(n);
  // Must be set before the release. A write at the last release would go to the old folder and
  // number, and WriteMessage would create the message there again.
  msg->flags2 |= kMsgNoWrite;
  return msgReleaseEx(msg, kMsgReleaseOne, nullptr);
}
StatusCode MoveMessageById(FolderRef source, MsgId id, FolderRef target, MsgId* newId) {
  std::vector<MsgAttrEntry>* stored = find(source.id, id);
  if (!stored || !gFolders.count(target.id)) return 82;
  // Values change owner as in MoveMessage, but no open message is involved, so there is nothing to
  // merge or release.
  std::vector<MsgAttrEntry> moved = *stored;
  gFolders[source.id].messages.erase(numberOf(id));
  uint32_t n = gNextNumber++;
  gFolders[target.id].messages[n] = moved;
  *newId = idOf(n);
  return 0;
}
StatusCode CopyMessage(MsgHandle msg, FolderRef target, MsgId* newId) {
  std::vector<MsgAttrEntry>* stored = find(msg->folder.id, msg->id);
  if (!gFolders.count(target.id)) return 82;
  std::vector<MsgAttrEntry> copy;
  // A new message that was never written has no stored list; the merge below then supplies the
  // whole copy.
  if (stored)
    for (const MsgAttrEntry& e : *stored) {
      MsgAttrEntry c;
      c.attr = e.attr;
      // Source and copy both live on and free their own values, so each needs its own.
      valCopy(&e.value, &c.value);
      copy.push_back(c);
    }
  merge(copy, *msg);
  uint32_t n = gNextNumber++;
  gFolders[target.id].messages[n] = copy;
  *newId = idOf(n);
  return 0;
}
StatusCode DeleteMessage(FolderRef folder, MsgId id) {
  std::vector<MsgAttrEntry>* stored = find(folder.id, id);
  if (!stored) return 82;
  ++gCounters.deletes;
  // The values are freed while the list still exists; the erase below makes stored invalid.
  freeEntries(*stored);
  gFolders[folder.id].messages.erase(numberOf(id));
  return 0;
}
StatusCode NewMessageId(FolderRef, MsgId* out, uint16_t) {
  *out = idOf(gNextNumber++);
  return 0;
}
StatusCode FillFromSummary(FolderRef folder, MsgId id, uint16_t attr, AttrValue* out) {
  std::vector<MsgAttrEntry>* stored = find(folder.id, id);
  if (!stored) return 82;
  if (attr == 0) return 0;  // primed: the message is known
  // Counted before the attribute is checked, so requests for attributes outside the summary count
  // too, while priming with 0 does not.
  ++gCounters.summaryFills;
  if (!isSummary(attr)) return 82;
  for (const MsgAttrEntry& e : *stored)
    if (e.attr == attr) return valCopy(&e.value, out);
  return 82;
}
StatusCode ReadMessageHeader(MsgHandle msg) {
  if (!find(msg->folder.id, msg->id)) return 82;
  ++gCounters.headerReads;
  load(msg, true);
  // The header is now loaded and the body is not, so the next request for another attribute can
  // still lead to a whole read.
  msg->flags = static_cast<uint8_t>((msg->flags & ~(kMsgHeaderUnread | kMsgAllLoaded)) | kMsgBodyUnread);
  return 0;
}
StatusCode ReadMessage(MsgHandle msg) {
  // A new message has nothing stored yet, so this succeeds without counting a read.
  if (msg->flags & kMsgNew) return 0;
  if (!find(msg->folder.id, msg->id)) return 82;
  ++gCounters.wholeReads;
  load(msg, false);
  msg->flags = static_cast<uint8_t>((msg->flags & ~(kMsgHeaderUnread | kMsgBodyUnread)) | kMsgAllLoaded);
  return 0;
}
StatusCode WriteMessage(MsgHandle msg) {
  if (!gFolders.count(msg->folder.id)) return 82;
  ++gCounters.writes;
  // On the first write operator[] creates the empty list that the merge then fills.
  merge(gFolders[msg->folder.id].messages[numberOf(msg->id)], *msg);
  // The store now holds these values. A changed mark left standing would get them written again,
  // and kMsgNew would make ReadMessage skip the store.
  msgClearChanged(msg);
  msg->flags &= static_cast<uint8_t>(~kMsgNew);
  return 0;
}
StatusCode Nothing(MsgHandle) { return 0; }
StatusCode Discard(MsgHandle) {
  ++gCounters.discards;
  return 0;
}
StatusCode MsgIdToText(const MsgId* id, char* text, size_t size) {
  // Hexadecimal without leading zeros: number 255 gives "FF".
  std::snprintf(text, size, "%lX", static_cast<unsigned long>(numberOf(*id)));
  return 0;
}
StatusCode TextToMsgId(const char* text, MsgId* out) {
  char* end = nullptr;
  unsigned long n = std::strtoul(text, &end, 16);
  // The text must be hexadecimal to its end: in "zz" the conversion stops at the first z, so *end
  // is not 0 and the result is 22. Empty text needs its own check, since *end is 0 there.
  if (text[0] == 0 || *end != 0 || n > 0xFFFFFFFFul) return 22;
  *out = idOf(static_cast<uint32_t>(n));
  return 0;
}
StatusCode ListAttachments(MsgHandle msg, ListHandle* out) {
  AttrValue v;
  if (msgGet(msg, 9, &v) != 0) return 82;
  // The caller gets a list of its own, and the message keeps the one in attribute 9.
  return lstDuplicate(out, valGetHandle(v.payload.data()));
}
StatusCode NoAccess(ListHandle*, uint16_t, const uint8_t*) { return 98; }
StatusCode NoSearch(uint16_t, const AttrValue*, const AttrValue*, CriteriaHandle*, uint32_t) { return 74; }

StatusCode CopyObject(MsgHandle target, FolderRef source, MsgId sourceId, uint16_t, uint16_t number,
                      uint16_t* newNumber) {
  // The source object stays; the copy is entered under the target message with the next number,
  // the first after a reset being 100.
  if (!gObjects.count({source.id, numberOf(sourceId), number})) return 82;
  ++gCounters.objectCopies;
  *newNumber = gNextObject++;
  gObjects[{target->folder.id, numberOf(target->id), *newNumber}] = 1;
  return 0;
}
StatusCode DeleteObject(MsgHandle msg, uint16_t, uint16_t number) {
  ++gCounters.objectDeletes;
  gObjects.erase({msg->folder.id, numberOf(msg->id), number});
  return 0;
}
StatusCode ObjectExists(MsgHandle msg, uint16_t, uint16_t number, uint8_t* out) {
  *out = gObjects.count({msg->folder.id, numberOf(msg->id), number}) ? 1 : 0;
  return 0;
}

StoreOps makeOps() {
  // Value-initialised, so an operation not assigned below is null.
  StoreOps o{};
  o.CopyObject = CopyObject;
  o.DeleteObject = DeleteObject;
  o.ObjectExists = ObjectExists;
  o.Init = Init;
  o.Term = Term;
  o.GetStoreInfo = GetStoreInfo;
  o.ReorderMessage = ReorderMessage;
  o.IsSummaryAttribute = IsSummaryAttribute;
  o.CompareMsgIds = CompareMsgIds;
  o.CreateFolder = CreateFolder;
  o.DeleteFolder = DeleteFolder;
  o.EmptyFolder = EmptyFolder;
  o.RenameFolder = RenameFolder;
  o.GetFolderName = GetFolderName;
  o.GetFolderInfo = GetFolderInfo;
  o.OpenFolder = OpenFolder;
  o.CloseFolder = CloseFolder;
  o.FindFolderByName = FindFolderByName;
  o.Reserved2 = Reserved;
  o.Reserved3 = Reserved;
  o.MoveMessage = MoveMessage;
  o.MoveMessageById = MoveMessageById;
  o.CopyMessage = CopyMessage;
  o.DeleteMessage = DeleteMessage;
  o.NewMessageId = NewMessageId;
  o.FillFromSummary = FillFromSummary;
  o.ReadMessageHeader = ReadMessageHeader;
  o.ReadMessage = ReadMessage;
  o.WriteMessage = WriteMessage;
  o.InitMessage = Nothing;
  o.FreeMessage = Nothing;
  o.DiscardMessageFiles = Discard;
  o.MsgIdToText = MsgIdToText;
  o.TextToMsgId = TextToMsgId;
  o.ListAttachments = ListAttachments;
  o.GetAccessRights = NoAccess;
  o.NewSearchCriterion = NoSearch;
  return o;
}
const StoreOps kOps = makeOps();

}  // namespace

Counters& counters() { return gCounters; }

void reset() {
  // The values are freed before the maps are cleared, as clearing the maps alone would not call
  // valFree.
  for (auto& [id, f] : gFolders)
    for (auto& [n, e] : f.messages) freeEntries(e);
  gFolders.clear();
  gCounters = Counters{};
  gNextNumber = 1;
  gNextFolder = 8;
  gAttachmentLimit = 62;
  gInitStatus = 0;
  gObjects.clear();
  gNextObject = 100;
  for (FolderId id = 1; id <= 7; ++id) gFolders[id].name = "Built-in " + std::to_string(id);
  msjRegisterStore(kStoreFile, &kOps);
}

const StoreOps* ops() { return &kOps; }

FolderId addFolder(const std::string& name, uint16_t messageCount) {
  FolderId id = gNextFolder++;
  gFolders[id].name = name;
  for (uint16_t i = 0; i < messageCount; ++i) addMessage(id, {});
  return id;
}

// The values are stored as passed, without valCopy, so they belong to the store from here on and
// the caller must not free them.
MsgId addMessage(FolderId folder, const std::vector<std::pair<uint16_t, AttrValue>>& attrs) {
  uint32_t n = gNextNumber++;
  std::vector<MsgAttrEntry>& stored = gFolders[folder].messages[n];
  for (const auto& [attr, v] : attrs) {
    MsgAttrEntry e;
    e.attr = attr;
    e.value = v;
    stored.push_back(e);
  }
  return idOf(n);
}

bool hasMessage(FolderId folder, MsgId id) { return find(folder, id) != nullptr; }

// Hands out the stored value itself, not a copy. The caller must not free it, and may use it only
// until the attribute is written again or the message is deleted.
StatusCode storedAttr(FolderId folder, MsgId id, uint16_t attr, AttrValue* out) {
  std::vector<MsgAttrEntry>* stored = find(folder, id);
  if (!stored) return 82;
  for (const MsgAttrEntry& e : *stored)
    if (e.attr == attr) {
      *out = e.value;
      return 0;
    }
  return 82;
}

// Searches the payload and the bytes valBytesOf returns, so a match in either is found. A match
// has to lie within one value.
bool anyStoredHolds(const std::string& bytes) {
  for (const auto& [id, f] : gFolders)
    for (const auto& [n, entries] : f.messages)
      for (const MsgAttrEntry& e : entries) {
        std::string direct(reinterpret_cast<const char*>(e.value.payload.data()), e.value.payload.size());
        if (direct.find(bytes) != std::string::npos) return true;
        std::vector<uint8_t> data = valBytesOf(e.value);
        if (std::string(data.begin(), data.end()).find(bytes) != std::string::npos) return true;
      }
  return false;
}

// The count check keeps operator[] from adding an unknown folder; such a folder reports 0
// messages.
size_t messageCount(FolderId folder) { return gFolders.count(folder) ? gFolders[folder].messages.size() : 0; }
std::string folderName(FolderId folder) { return gFolders.count(folder) ? gFolders[folder].name : std::string(); }
void setAttachmentLimit(uint16_t limit) { gAttachmentLimit = limit; }
void setInitStatus(StatusCode st) { gInitStatus = st; }

void addObject(FolderId folder, MsgId id, uint16_t number) { gObjects[{folder, numberOf(id), number}] = 1; }
bool hasObject(FolderId folder, MsgId id, uint16_t number) { return gObjects.count({folder, numberOf(id), number}) != 0; }

// Inverse of numberOf, lowest byte first: 513 gives 1, 2, 0, 0.
MsgId idOf(uint32_t number) {
  MsgId id;
  for (int i = 0; i < 4; ++i) id.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(number >> (8 * i));
  return id;
}

AttrValue text(const char* s) {
  // Room for the length byte and kPStrMax characters, so s must not be longer than that.
  uint8_t p[kPStrMax + 1];
  size_t n = std::strlen(s);
  p[0] = static_cast<uint8_t>(n);
  std::memcpy(p + 1, s, n);
  AttrValue v;
  valSetText(&v, p);
  return v;
}

}  // namespace memstore
