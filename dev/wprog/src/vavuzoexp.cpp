// The export legs: which folders and messages of the connected store travel
// into the exchange file, tagged with their link attributes.
//
// The upload leg (local store, ".\VAVUZO.EXS") may send the Outbox first and
// then takes the modified messages of the chosen local folders; the download
// leg (network store, ".\VAVUZO.EXP") takes what was not downloaded yet,
// through the server's query where it has one, with the review and the
// attachment size limit. The file itself is written by the exporter
// (exim.h); this leg writes the folder and message separators through it.
//
// A downloaded network message is tagged as downloaded only after its
// section was flushed to the disk with a commit and the tag is in the
// download's journal (vavuzojrn.cpp); with "Save Network Messages" No it is
// deleted only then.
#include <cstdio>
#include <cstring>
#include <string>

#include "deroz.h"
#include "exim.h"
#include "fil.h"
#include "fstr.h"
#include "intl.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "ms.h"
#include "mtlpack.h"
#include "rule.h"
#include "val.h"
#include "vavuzo.h"

namespace {

const char kSrc[] = "\\dev\\wprog\\src\\vavuzoexp.cpp";

constexpr AttrNumber kAttrType = 19, kAttrSend = 25, kAttrCopy = 110, kAttrModified = 111;
constexpr AttrNumber kAttrSubject = 3;
// A download whose re-tag failed leaves this mark in the configuration
// directory: the next download's import then checks the link pairs.
const char kLinkCheckMark[] = "VAVUZO.CHK";

VavuzoRuleSearchFn gSearch = nullptr;
bool gSaidSearch = false;
bool (*gCancelProbe)() = nullptr;

StatusCode defaultSearch(const uint8_t*, FolderRef, MemHandle, uint16_t*, SearchResult**) {
  if (!gSaidSearch) {
    gSaidSearch = true;
    vavuzoPrint(1, "%s: not built yet", "rulSearchFolders");
    logAt(kSrc, __LINE__)(1, nullptr, "%s: not built yet", "rulSearchFolders");
  }
  return 98;
}

bool cancelled() { return vavuzoCancelFlag() != 0 || (gCancelProbe && gCancelProbe()); }

unsigned long handleNumber(MsgHandle msg) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(msg) & 0xFFFFFFFFu);
}

bool sameNameNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

bool listHolds(ListHandle list, const char* name) {
  uint16_t n = 0;
  if (!list || lstCount(list, &n)) return false;
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t e[258] = {};
    uint16_t full = 0;
    if (lstGetEx(list, i, e, sizeof e, &full) == 0 && sameNameNoCase(vavuzoPStrText(e), name)) return true;
  }
  return false;
}

// The number kept in an attribute, or -1 when it has none.
int32_t numberOf(MsgHandle msg, AttrNumber attr) {
  AttrValue v;
  if (vavuzoReadRaw(msg, attr, &v) || (v.type & kValListBit) || (v.type & kValTypeBits) != kValLong) return -1;
  return valLongOf(v);
}

bool idOf(ListHandle list, uint16_t index, MsgId* id) {
  uint8_t e[300] = {};
  uint16_t full = 0;
  if (lstGetEx(list, index, e, sizeof e, &full) || full < kMsgIdSize) return false;
  std::memcpy(id->bytes.data(), e, kMsgIdSize);
  return true;
}

unsigned long idNumber(const MsgId& id) { return static_cast<unsigned long>(valGet32(id.bytes.data())); }

std::string markPath() { return std::string(vavuzoRun().options.configDir) + kLinkCheckMark; }

// ---- the Outbox --------------------------------------------------------------------------

void sendOutbox() {
  FolderRef outbox;
  outbox.id = kFolderOutbox;
  FolderHandle folder = nullptr;
  if (fdrGetHandle(outbox, &folder)) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 6));
    return;
  }
  OrderHandle order = nullptr;
  ListHandle ids = nullptr;
  uint16_t n = 0;
  if (fdrOpenOrder(&order, folder, 0, 0, &ids)) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 7));
    fdrRelease(folder);
    return;
  }
  if (!ids || lstCount(ids, &n)) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 8));
    fdrCloseOrder(order);
    fdrRelease(folder);
    return;
  }
  if (n == 1)
    vavuzoPrint(1, "Processing the message in the Outbox folder.");
  else if (n > 1)
    vavuzoPrint(1, "Processing the %d messages in the Outbox folder.", int{n});
  for (uint16_t k = 1; k <= n; ++k) {
    MsgId id;
    if (!idOf(ids, k - 1, &id)) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 9), int{k});
      continue;
    }
    MsgHandle msg = nullptr;
    if (msgGetHandle(&msg, id, outbox)) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 11), int{k});
      continue;
    }
    if (msgGetBool(msg, kAttrModified) && msgSetReplaceFalse(msg, kAttrModified))
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 12), int{k});
    AttrValue copy;
    if (vavuzoReadRaw(msg, kAttrCopy, &copy) == 0 && vavuzoRemoveAttr(msg, kAttrCopy))
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 15), int{k});
    if (!msgGetBool(msg, kAttrSend)) {
      msgClose(msg);
      continue;
    }
    if (cancelled()) {
      vavuzoPrint(1, "User canceled operation!");
      msgClose(msg);
      break;
    }
    vavuzoPrint(0, "Sending Outbox message %d of %d.\r\n", int{k}, int{n});
    MsgId sent;
    // A message with the send mark moved into the Outbox is sent and deleted.
    if (StatusCode st = msgMove(&sent, outbox, msg)) vavuzoPrint(1, vavuzoText(kOmsnXerr, 21), int{k}, int{st});
  }
  fdrCloseOrder(order);
  if (fdrRelease(folder)) vavuzoPrint(1, vavuzoText(kOmsnXerr, 22));
}

// ---- the folder loop ------------------------------------------------------------------------

struct FolderPass {
  const VavuzoExportFlags* flags = nullptr;
  bool reexamine = false;
  FolderRef ref;
  std::string storeName, displayName;
  int position = 0;  // from 1
  bool shadow = false;
};

// Records the network step that follows a message's section, with the
// exchange file's length once the section is on the disk.
StatusCode noteStep(VavuzoStepKind kind, const FolderPass& f, MsgId id) {
  if (!vavuzoJournalIsOpen()) return 0;
  uint32_t length = 0;
  if (StatusCode st = fstrSize(&expState().output, &length)) return st;
  VavuzoJournalStep step;
  step.kind = kind;
  step.length = length;
  step.folder = f.ref;
  step.id = id;
  step.folderName = f.storeName;
  return vavuzoJournalNote(step);
}

// One message of a folder's list; false ends the folder's message loop.
// *status gets a status that ends the whole leg.
bool exportOne(const FolderPass& f, ListHandle list, uint16_t j, uint16_t m, uint8_t* goOn, uint16_t* count,
               bool* passedFirst, StatusCode* status) {
  const VavuzoExportFlags& flags = *f.flags;
  if (cancelled()) {
    *goOn = 0;
    vavuzoPrint(1, "User canceled operation!");
    return false;
  }
  vavuzoPrint(0, vavuzoText(kOmsnStat, 31), f.position, f.displayName.c_str(), int{j}, int{m});
  MsgId id;
  if (!idOf(list, j - 1, &id)) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 33), int{j});
    return true;
  }
  if (j == 1) *passedFirst = true;
  MsgHandle msg = nullptr;
  if (msgGetHandle(&msg, id, f.ref)) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 34), int{j});
    return true;
  }
  if (flags.network && flags.downloadedTest &&
      vavuzoLinkMatches(msg, f.reexamine ? 0 : 1, f.storeName.c_str(), id, nullptr)) {
    msgClose(msg);
    return true;
  }
  char idText[64] = {};
  if (flags.network && flags.limitOn) {
    int32_t total = 0;
    bool logIt = false;
    if (vavuzoMeasureSkip(msg, &total, &logIt)) {
      vavuzoPrint(1, vavuzoText(kOmsnStat, 37), vavuzoTextAttr(msg, kAttrSubject).c_str());
      // Into the journal before its entry and its tag: after a stop before
      // the tag is stored, the next download tags it without a second entry.
      VavuzoJournalStep step;
      step.kind = VavuzoStepKind::Skip;
      step.length = vavuzoJournalWholeLength();
      step.folder = f.ref;
      step.id = id;
      step.total = total;
      step.logSize = logIt && vavuzoJournalIsOpen() ? int64_t{vavuzoSkipLogSize()} : -1;
      step.folderName = f.storeName;
      if (StatusCode st = vavuzoJournalNote(step)) {
        msgDiscardChanges(msg);
        msgClose(msg);
        *goOn = 0;
        *status = st;
        return false;
      }
      if (logIt) vavuzoAppendSkipLog(msg, f.displayName.c_str(), total);
      if (StatusCode st = mtl_MsgUid2Str(&id, idText, sizeof idText)) {
        vavuzoPrint(1, vavuzoText(kOmsnXerr, 101), long{st});
        msgDiscardChanges(msg);
        msgClose(msg);
        return false;
      }
      vavuzoSetLink(0, msg, f.storeName.c_str(), idText, 1, &total);
      if (msgClose(msg)) vavuzoPrint(1, vavuzoText(kOmsnXerr, 78), handleNumber(msg));
      return true;
    }
  }
  if (flags.modifiedOnly) {
    if (!msgGetBool(msg, kAttrModified)) {
      msgClose(msg);
      return true;
    }
    if (vavuzoHasNoLink(msg)) {
      // Linked to no folder: the network copy is gone. Only a copy counts.
      const int32_t copyMark = numberOf(msg, kAttrCopy);
      AttrValue v;
      if (vavuzoReadRaw(msg, kAttrCopy, &v)) {
        msgClose(msg);
        return true;
      }
      if (f.shadow && copyMark >= 0 && copyMark <= 1) {
        vavuzoPrint(1, vavuzoText(kOmsnStat, 18));
        if (msgDelete(msg)) vavuzoPrint(1, vavuzoText(kOmsnXerr, 36), handleNumber(msg));
        return true;
      }
    }
  }
  if (flags.newAttachments) {
    const StatusCode st = msgStoreNewAttachments(msg);
    if (st && st != kMsNotFound) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 37), unsigned{st}, int{j});
      msgDiscardChanges(msg);
      msgClose(msg);
      return true;
    }
  }
  // The id and the tag first: a message that cannot be tagged is skipped
  // before its separator is in the file.
  if (StatusCode st = mtl_MsgUid2Str(&id, idText, sizeof idText)) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 101), long{st});
    msgDiscardChanges(msg);
    msgClose(msg);
    return false;
  }
  StatusCode tagged = 0;
  if (!flags.deleteAfter) {
    tagged = vavuzoSetLink(flags.linkPair, msg, f.storeName.c_str(), idText, 0, nullptr);
  } else {
    tagged = vavuzoClearLink(0, msg);
    if (!tagged) tagged = vavuzoSetLink(0, msg, "", "", 0, nullptr);
  }
  if (tagged) {
    msgDiscardChanges(msg);
    msgClose(msg);
    return true;
  }
  if (StatusCode st = expWriteMessageLine(j, m)) {
    *goOn = 0;
    *status = st;
    msgDiscardChanges(msg);
    msgClose(msg);
    return false;
  }
  if (f.shadow) {
    const int32_t copyMark = numberOf(msg, kAttrCopy);
    if (copyMark >= 0 && copyMark <= 1 && vavuzoRemoveAttr(msg, kAttrCopy))
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 38), handleNumber(msg));
  }
  uint8_t packed = 0, failed = 0;
  const StatusCode exported = vavuzoExportMessage(f.ref, id, msg, &packed, &failed, goOn, 0, j);
  if (failed) {
    // The export released the message already.
    *goOn = 0;
    *status = exported;
    return false;
  }
  if (exported) {
    msgDiscardChanges(msg);
    msgClose(msg);
    if (exported == 28 || !*goOn) {
      *goOn = 0;
      *status = exported;
    }
    return *goOn != 0;
  }
  if (!flags.deleteAfter) {
    if (msgDiscardChanges(msg)) vavuzoPrint(1, vavuzoText(kOmsnXerr, 103));
    if (msgClose(msg)) vavuzoPrint(1, vavuzoText(kOmsnXerr, 78), handleNumber(msg));
  } else {
    // Deleted only once its section is on the disk and the delete is in
    // the journal.
    StatusCode st = fstrFlush(&expState().output, 1);
    if (st) vavuzoPrint(1, vavuzoText(kOmsnXerr, 99));
    if (!st) st = noteStep(VavuzoStepKind::Delete, f, id);
    if (st) {
      msgDiscardChanges(msg);
      msgClose(msg);
      *goOn = 0;
      *status = st;
      return false;
    }
    msgDiscardChanges(msg);
    if (msgDelete(msg)) vavuzoPrint(1, vavuzoText(kOmsnXerr, 102));
  }
  ++*count;
  if (flags.network && flags.downloadedTest && !flags.deleteAfter) {
    // Tagged as downloaded only once its section is on the disk.
    if (fstrFlush(&expState().output, 1)) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 99));
      vavuzoRun().retagFailed = 1;
      return true;
    }
    // A tag the journal does not hold could be lost with the section
    // behind it: without the line the message stays untagged and the leg
    // ends (the recovery cuts the file before its section).
    if (StatusCode st = noteStep(VavuzoStepKind::Tag, f, id)) {
      vavuzoRun().retagFailed = 1;
      *goOn = 0;
      *status = st;
      return false;
    }
    bool opened = false;
    const StatusCode st = vavuzoTagDownloaded(f.ref, id, f.storeName.c_str(), idText, &opened);
    if (!opened)
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 57), static_cast<unsigned long>(f.ref.id), idNumber(id));
    if (st) vavuzoRun().retagFailed = 1;
  }
  return true;
}

// Frees a folder's message list and releases the folder.
void endFolder(OrderHandle order, ListHandle list, FolderHandle folder, const std::string& shown) {
  StatusCode st = 0;
  if (order)
    st = fdrCloseOrder(order);
  else if (list)
    st = memDisposeHandle(list);
  if (st) vavuzoPrint(1, vavuzoText(kOmsnXerr, 59), shown.c_str());
  if (fdrRelease(folder)) vavuzoPrint(1, vavuzoText(kOmsnXerr, 60), shown.c_str());
}

// The message list of a folder from the server's query; 0 with the list.
StatusCode queryList(const FolderPass& f, bool unreadOnly, const char* filter, ListHandle* out) {
  *out = nullptr;
  std::string text;
  if (!vavuzoBuildQuery(f.displayName.c_str(), f.reexamine, f.flags->limitOn, vavuzoAttachmentLimit(), unreadOnly,
                        filter, &text))
    return logErrorAt(kSrc, __LINE__)(22, nullptr);
  MemHandle block = memNewHandle(static_cast<int16_t>(text.size()));
  if (!block) return logErrorAt(kSrc, __LINE__)(12, nullptr);
  std::memcpy(memLockHandle(block), text.data(), text.size());
  memUnlockHandle(block);
  uint16_t matches = 0;
  SearchResult* result = nullptr;
  StatusCode st = (gSearch ? gSearch : defaultSearch)(nullptr, f.ref, block, &matches, &result);
  memDisposeHandle(block);
  if (st) {
    if (result) rulFreeSearchResult(result);
    return st;
  }
  if (result && result->entries && result->count > 0 && result->entries[0].ids) {
    *out = result->entries[0].ids;
    result->entries[0].ids = nullptr;
  }
  if (result) rulFreeSearchResult(result);
  if (!*out) return lstCreate(kLstRawType, kMsgIdSize, 0, out);
  return 0;
}

}  // namespace

void vavuzoSetRuleSearch(VavuzoRuleSearchFn search) { gSearch = search; }
void vavuzoSetCancelProbe(bool (*probe)()) { gCancelProbe = probe; }
void vavuzoNoRules() { expNoRules(); }

// ---- the query text ------------------------------------------------------------------------

namespace {
// One whole condition: brackets never close more than they opened and all
// are closed again, outside string literals and attribute names.
bool wholeCondition(const char* filter) {
  int depth = 0;
  char quote = 0;
  bool inName = false, any = false;
  for (const char* p = filter; *p; ++p) {
    const char c = *p;
    if (quote) {
      if (c == quote) {
        if (p[1] == quote)
          ++p;
        else
          quote = 0;
      }
      continue;
    }
    if (inName) {
      if (c == ']') inName = false;
      continue;
    }
    if (c != ' ' && c != '\t') any = true;
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      inName = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) return false;
    }
  }
  return any && depth == 0 && !quote && !inName;
}
}  // namespace

bool vavuzoBuildQuery(const char* folderName, bool reexamine, bool limitOn, int32_t threshold, bool unreadOnly,
                      const char* filter, std::string* out) {
  out->clear();
  std::string q = reexamine ? "( ( ( ([Primary Folder Name] != \"" : "( ( ([Primary Folder Name] != \"";
  for (const char* p = folderName; *p; ++p) {
    q += *p;
    if (*p == '"') q += '"';
  }
  q += "\") or (not exists(\"attr\", \"Primary Folder Name\")) )";
  char number[32];
  if (reexamine && limitOn) {
    std::snprintf(number, sizeof number, "%d", 2);
    q += " or ( ([Message Synchronization Flags] = ";
    q += number;
    q += ") and ([Attachment Sizes] <= ";
    std::snprintf(number, sizeof number, "%ld", static_cast<long>(threshold));
    q += number;
    q += ")))";
  } else if (reexamine) {
    std::snprintf(number, sizeof number, "%d", 2);
    q += " or (([Message Synchronization Flags] = ";
    q += number;
    q += ")))";
  }
  q += unreadOnly ? " and ([Read] = FALSE) )" : " )";
  if (filter && *filter) {
    if (!wholeCondition(filter)) return false;
    q += " and (";
    q += filter;
    q += ")";
  }
  if (q.size() > kVavuzoQueryMax) return false;
  *out = q;
  return true;
}

// ---- the legs ---------------------------------------------------------------------------------

VavuzoExportFlags vavuzoExportFlagsFor(bool network) {
  const SyncConfig& cfg = vavuzoConfig();
  const VavuzoOptions& o = vavuzoRun().options;
  VavuzoExportFlags f;
  f.network = network;
  f.allUnread = network && cfg.allUnread;
  f.onlyUnread = network && cfg.onlyUnread;
  f.modifiedOnly = !network;
  f.localRules = !network;
  f.newAttachments = 1;
  f.linkPair = network ? 0 : 1;
  f.downloadedTest = network;
  f.sendOutbox = !network && o.sendOutbox;
  f.deleteAfter = network && !cfg.saveNetwork;
  f.limitOn = network && cfg.useThreshold;
  f.limitChanged = network && cfg.limitChanged;
  f.outboxOnly = !network && o.sendOutbox && !o.upload;
  f.serverQuery = vavuzoServerRevisionAtLeast10();
  f.review = cfg.review;
  return f;
}

StatusCode vavuzoExportFolders(ListHandle folders, const char* filter, const VavuzoExportFlags& flags,
                               uint16_t* count) {
  *count = 0;
  if (flags.sendOutbox) sendOutbox();
  if (flags.outboxOnly) return 0;
  FolderPass pass;
  pass.flags = &flags;
  pass.reexamine = flags.network && (!flags.limitOn || flags.limitChanged);
  if (flags.network && flags.limitChanged && flags.limitOn) vavuzoPrint(1, vavuzoText(kOmsnStat, 41));
  ListHandle all = nullptr;
  if (StatusCode st = fdrListFolders(&all, 0)) return st;
  uint16_t n = 0;
  lstCount(all, &n);
  vavuzoPrint(1, vavuzoText(kOmsnStat, 15));
  vavuzoPrint(1, vavuzoText(kOmsnStat, 16));
  uint8_t goOn = 1;
  StatusCode result = 0;
  for (uint16_t i = 0; i < n && goOn; ++i) {
    uint8_t e[300] = {};
    uint16_t full = 0;
    FolderRef ref;
    uint8_t name[256] = {};
    if (lstGetEx(all, i, e, sizeof e, &full) || full < 12 ||
        (ref.id = valGet32(e), ref.second = valGet32(e + 4), fdrGetNameById(ref, name))) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 24), int{i});
      continue;
    }
    const uint16_t messages = valGet16(e + 8), unread = valGet16(e + 10);
    if (messages == 0) continue;
    const std::string storeName = vavuzoPStrText(name);
    bool shadow = false;
    if (flags.localRules) {
      if (sameNameNoCase(storeName, "Trash")) continue;
      shadow = sameNameNoCase(storeName, "Shadow-Trash");
    }
    bool inList = false;
    if (folders) {
      inList = listHolds(folders, storeName.c_str()) || (flags.localRules && shadow && listHolds(folders, "Trash"));
      if (!inList && !flags.allUnread) continue;
    }
    if (ref.id == kFolderOutbox && ref.second == 0) continue;
    const bool unreadOnly = flags.onlyUnread || (flags.allUnread && !inList);
    if (unreadOnly && unread == 0) continue;
    std::string shown = storeName;
    if (!flags.network) {
      char text[256];
      std::snprintf(text, sizeof text, "%s", storeName.c_str());
      intlOemToAnsiC(text);
      shown = text;
    }
    pass.ref = ref;
    pass.storeName = storeName;
    pass.displayName = shown;
    pass.position = i + 1;
    pass.shadow = shadow;
    FolderHandle folder = nullptr;
    if (fdrGetHandle(ref, &folder)) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 28), shown.c_str());
      continue;
    }
    OrderHandle order = nullptr;
    ListHandle list = nullptr;
    if (flags.network && flags.serverQuery) {
      if (queryList(pass, unreadOnly, filter, &list)) {
        vavuzoPrint(1, vavuzoText(kOmsnXerr, 30), shown.c_str());
        endFolder(nullptr, list, folder, shown);
        continue;
      }
    } else if (unreadOnly) {
      if (fdrGetMessageIdList(folder, &list)) {
        vavuzoPrint(1, vavuzoText(kOmsnXerr, 29), shown.c_str());
        endFolder(nullptr, list, folder, shown);
        continue;
      }
    } else if (fdrOpenOrder(&order, folder, 0, 0, &list)) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 30), shown.c_str());
      endFolder(nullptr, nullptr, folder, shown);
      continue;
    }
    uint16_t m = 0;
    if (!list || lstCount(list, &m)) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 31), shown.c_str());
      endFolder(order, list, folder, shown);
      continue;
    }
    if (!flags.network && !unreadOnly && m != messages) vavuzoPrint(1, vavuzoText(kOmsnXerr, 32), shown.c_str());
    uint8_t shownName[256];
    vavuzoToPStr(shown, shownName);
    if (StatusCode st = expWriteFolderStart(shownName, i + 1, n, ref.id)) {
      goOn = 0;
      result = st;
      endFolder(order, list, folder, shown);
      break;
    }
    if (flags.network && flags.review) {
      vavuzoReviewMessages(flags.limitOn, ref, shown.c_str(), list);
      if (lstCount(list, &m)) {
        vavuzoPrint(1, vavuzoText(kOmsnXerr, 31), shown.c_str());
        m = 0;
      }
    }
    bool passedFirst = false;
    StatusCode ended = 0;
    for (uint16_t j = 1; j <= m && goOn; ++j)
      if (!exportOne(pass, list, j, m, &goOn, count, &passedFirst, &ended)) break;
    vavuzoPrint(1, " ");
    if (ended) result = ended;
    if (!passedFirst && !ended) {
      if (StatusCode st = expWriteEmptyFolder()) {
        goOn = 0;
        result = st;
      }
    }
    endFolder(order, list, folder, shown);
    if (ended && !goOn) break;
  }
  if (memDisposeHandle(all)) vavuzoPrint(1, vavuzoText(kOmsnXerr, 61));
  return result;
}

StatusCode vavuzoExportMessage(FolderRef folder, MsgId id, MsgHandle msg, uint8_t* packed, uint8_t* failed,
                               uint8_t* goOn, uint8_t release, int number) {
  *failed = 0;
  AttrValue type;
  if (vavuzoReadRaw(msg, kAttrType, &type) == 0 && !(type.type & kValListBit) &&
      (type.type & kValTypeBits) == kValText) {
    uint8_t wire[256];
    std::memcpy(wire, type.payload.data(), size_t(type.payload[0]) + 1);
    mtlInfotypeToWire(wire);
    AttrValue v;
    valSetText(&v, wire);
    msgSetReplace(msg, kAttrType, &v);
  }
  const StatusCode st = expWriteMessage(folder, id, msg, packed);
  if (st) {
    vavuzoPrint(1, vavuzoText(kOmsnErr, 23), number);
    if (st == 28) *goOn = 0;
  }
  if (*packed) {
    const StatusCode unpacked = mtlUnpack(msg);
    if (unpacked && mtlIsMessageError(unpacked)) {
      *failed = 1;
      msgDiscardChanges(msg);
      msgClose(msg);
      return unpacked;
    }
  }
  if (release == 1 && msgClose(msg)) vavuzoPrint(1, vavuzoText(kOmsnXerr, 92), number);
  return st;
}

StatusCode vavuzoExportStep() {
  VavuzoRun& run = vavuzoRun();
  SyncConfig& cfg = vavuzoConfig();
  const bool network = vavuzoStoreKind() == 3;
  std::memcpy(run.exchangePath, network ? run.downloadPath : run.uploadPath, sizeof run.exchangePath);
  // The journal of an earlier download first: its last step is done before
  // anything is exported again, and the new one is empty before the file.
  StatusCode result = network ? vavuzoJournalBegin() : 0;
  if (network && result == 0) {
    // A mark of an earlier run's failed re-tag: this run's download import
    // checks the link pairs; a failure of this run leaves the mark again.
    const std::string mark = markPath();
    if (filExists(mark.c_str())) {
      run.linkCheck = 1;
      filDelete(mark.c_str());
    }
    run.retagFailed = 0;
  }
  uint8_t refused = 0;
  if (result == 0) result = expOpenFile(run.options.userName, run.exchangePath, kVavuzoBannerLines, &refused);
  if (result == 0 && refused) result = 1;
  if (result == 0) {
    uint16_t& count = network ? run.downloadCount : run.uploadCount;
    const VavuzoExportFlags flags = vavuzoExportFlagsFor(network);
    // "All" is no list: every folder of the store takes part.
    ListHandle folders = network ? (cfg.networkSelection == 1 ? nullptr : cfg.networkFolders)
                                 : (cfg.localSelection == 1 ? nullptr : cfg.localFolders);
    result = vavuzoExportFolders(folders, cfg.useFilter ? cfg.filter : "", flags, &count);
    if (result == 0) {
      if (count) vavuzoPrint(1, vavuzoText(kOmsnStat, 1), unsigned{count});
      if (network && cfg.noNetworkRules) vavuzoNoRules();
      result = expFinish();
    }
  }
  if (result == 28) vavuzoPrint(1, vavuzoText(kOmsnErr, 18));
  const StatusCode closed = expClose();
  if (!result) result = closed;
  // A finished file leaves nothing pending; otherwise the journal tells the
  // recovery where the whole sections end.
  if (network) vavuzoJournalFinish(result == 0);
  if (result) vavuzoPrint(1, vavuzoText(kOmsnXerr, 63), run.exchangePath);
  if (network && run.retagFailed) {
    FileNumber f = 0;
    const std::string mark = markPath();
    if (filOpen(mark.c_str(), "w", "", &f) == 0) {
      filWriteExact(&f, "link check\r\n", 12);
      filClose(&f);
    }
  }
  return result;
}

void vavuzoResetExportSeams() {
  gSaidSearch = false;
  vavuzoResetNamesSeams();
}
