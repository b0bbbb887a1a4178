// The message importer: the section scanner of the export text format, the
// folders, messages, attributes and attachments it recreates in the current
// store, the transaction lines of VAVUZO.TRN, the import map that binds
// message-bound rules to the new messages, and the synchroniser's entry.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "deroz.h"
#include "evt.h"
#include "exim.h"
#include "fil.h"
#include "intl.h"
#include "log.h"
#include "mem.h"
#include "ms.h"
#include "mtlpack.h"
#include "nmt.h"
#include "rdb.h"
#include "tm.h"
#include "txv.h"
#include "vavuzo.h"
#include "zavurav.h"
#include "attr.h"

namespace {

const char kSrc[] = "\\dev\\wprog\\src\\impmain.cpp";

// The one import state, shared by the scanner, the attribute and attachment readers and the rule
// step. impState hands out a reference to it, so changes made there take effect at once.
ImpState gState;
// True only while gState.folder names a folder that messages can be created in. A folder that
// could not be opened leaves it false, and impStartMessage then refuses the next message with 22.
bool gHaveFolder = false;
const char* const* gMsgs = nullptr;
uint16_t gMsgCount = 0;
const char* const* gErrs = nullptr;
uint16_t gErrCount = 0;

// Attribute numbers that need their own treatment here. kAttrText is the one for a value line with
// an empty name, kAttrNames is stored with msgSet instead of msgSetReplace, and kAttrAttachments
// is never set from a value line.
constexpr uint16_t kAttrText = 8, kAttrNames = 9, kAttrType = 19, kAttrRead = 20, kAttrAttachments = 26;
constexpr uint16_t kAttrWaiting = 25;
constexpr uint16_t kAttrTickleTime = 65, kAttrTickle = 66, kAttrLinkA = 112, kAttrLinkB = 113, kAttrProcessed = 144;

// Takes int16_t because impGetChar gives -1 at the end of the input; -1 lies in none of the
// ranges, so the end never counts as a letter or digit.
bool isAsciiAlnum(int16_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiLetter(int16_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The text between the first two double quotes at or after `from`;
// *after is the position behind the closing quote. False without a quote.
bool quoted(const std::string& s, size_t from, std::string* text, size_t* after) {
  const size_t a = s.find('"', from);
  if (a == std::string::npos) return false;
  size_t b = s.find('"', a + 1);
  // Without a closing quote the rest of the string is the text and *after becomes the string's
  // size, so a later search from there finds nothing.
  if (b == std::string::npos) b = s.size();
  *text = s.substr(a + 1, b - a - 1);
  *after = b < s.size() ? b + 1 : b;
  return true;
}

// "i of n" somewhere after `from`: the first two numbers.
void twoNumbers(const std::string& s, size_t from, int* a, int* b) {
  *a = *b = 0;
  // Fewer than two numbers leave zeros in the targets that were not reached.
  int* target[2] = {a, b};
  int k = 0;
  for (size_t i = from; i < s.size() && k < 2; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) continue;
    long v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Further digits are dropped once v has nine of them: the largest result is 999999999, which
      // fits an int of 32 bits.
      if (v < 100000000) v = v * 10 + (s[i] - '0');
      ++i;
    }
    *target[k++] = int(v);
  }
}

// The download import's progress into the local store (vavuzojrn.cpp): the
// messages of the file are numbered, and before each is stored a mark names
// it with its folder's message count. A recovery skips what the stopped
// import stored. With it, a message that cannot be stored whole ends the
// import: its status keeps VAVUZO.EXP, and the recovery starts again there,
// where going on would lose the message once the file is deleted.
struct Progress {
  // Set by impImportFile for a download whose import log is open. While it is off,
  // progressBeforeMessage lets every message through and storing errors mostly do not stop the
  // run.
  bool on = false;
  // Counts the message sections reached in selected folders, skipped messages included, so the
  // same file read with the same selection gives a message the same number in a recovery.
  uint32_t ordinal = 0;
  VavuzoImportMark last;  // the stopped import's last mark
  bool haveLast = false;
  uint32_t count = 0;     // the current folder's messages, while known
  // Cleared when the folder changes and when a deletion or a failed release may have put count out
  // of step; the next message then counts the folder's index again.
  bool countKnown = false;
};
// Set back to its defaults at the start and end of impImportFile's work, so a scan started from
// elsewhere runs with progress off.
Progress gProgress;

// The messages a folder's index lists (a message half stored is not listed).
StatusCode listedMessages(FolderRef folder, uint32_t* count) {
  *count = 0;
  FolderHandle handle = nullptr;
  // The import's own folder is already open. Its handle is borrowed here and must not be released
  // below, since the messages that follow still need it.
  const bool current = gState.folderHandle && folder.id == gState.folder.id && folder.second == gState.folder.second;
  if (current)
    handle = gState.folderHandle;
  else if (StatusCode st = fdrGetHandle(folder, &handle))
    return st;
  OrderHandle order = nullptr;
  ListHandle ids = nullptr;
  StatusCode st = fdrOpenOrder(&order, handle, 0, 0, &ids);
  uint16_t n = 0;
  // A folder without an id list counts as zero messages.
  if (!st && ids) st = lstCount(ids, &n);
  if (order) fdrCloseOrder(order);
  if (!current) fdrRelease(handle);
  *count = n;
  return st;
}

// Before a message of the file is created: false when the stopped import
// stored it already (it is skipped); *st gets a failure that ends the import.
bool progressBeforeMessage(StatusCode* st) {
  *st = 0;
  if (!gProgress.on) return true;
  // Counted before the skip tests, because skipped messages must use up their numbers too.
  const uint32_t ordinal = ++gProgress.ordinal;
  if (gProgress.haveLast && ordinal <= gProgress.last.ordinal) {
    // A mark is written before its message is stored, so every message with a smaller number was
    // dealt with, while the marked one itself is in doubt. With a last mark of ordinal 5 and count
    // 10, messages 1 to 4 are skipped here and 5 is decided by the folder: 11 listed messages mean
    // it was stored, 10 mean it is imported again.
    if (ordinal < gProgress.last.ordinal) return false;
    uint32_t now = 0;
    const StatusCode counted = listedMessages(gProgress.last.folder, &now);
    // Any failure but a missing folder ends the import: without a count it cannot be known whether
    // the marked message was stored, and guessing would lose it or store it twice.
    if (counted && counted != kMsNotFound) {
      eximPrint("%s", impErr(22));
      *st = counted;
      return false;
    }
    // Its folder gone, the message went with it.
    if (!counted && now > gProgress.last.count) return false;
  }
  // The index is read once per folder; after that impFinishMessage raises the count with each
  // stored message.
  if (!gProgress.countKnown) {
    if ((*st = listedMessages(gState.folder, &gProgress.count))) {
      eximPrint("%s", impErr(22));
      return false;
    }
    gProgress.countKnown = true;
  }
  VavuzoImportMark mark;
  mark.ordinal = ordinal;
  mark.folder = gState.folder;
  mark.count = gProgress.count;
  // The mark must be written before msgCreate runs. If it cannot be, the import stops while
  // nothing of this message exists.
  if ((*st = vavuzoImportLogNote(mark))) return false;
  return true;
}

// The message being read is not stored.
void discardMessage() {
  // The pointer is cleared first, so a later impFinishMessage finds no message and cannot store
  // the deleted one.
  MsgHandle msg = gState.message;
  gState.message = nullptr;
  if (msg && msgDelete(msg) != 0) gProgress.countKnown = false;
}

// Any message still being read must be finished or discarded before this, as impFinishMessage
// needs the folder for its duplicate search, import map entry and transaction line.
void releaseFolder() {
  if (gState.folderHandle && fdrRelease(gState.folderHandle) != 0) eximPrint("%s", impErr(19));
  gState.folderHandle = nullptr;
  gState.folder = FolderRef{};
  gHaveFolder = false;
  gProgress.countKnown = false;
}

// The file's folder name in the store's form.
void toStoreName(uint8_t name[256]) {
  // Kind 3 is the network store, whose names stay as they are in the file. For the other kinds,
  // and when the kind cannot be read, the name is converted.
  if (impStoreKind() != 3) intlAnsiToOemP(name);
}

// The other messages of the import's folder whose attributes `first` and
// `second` equal those of `msg`; at most one when `firstOnly`. None when
// `msg` lacks either attribute.
std::vector<MsgId> folderMessagesWithPair(MsgHandle msg, uint16_t first, uint16_t second, bool firstOnly) {
  std::vector<MsgId> found;
  AttrValue a, b;
  if (msgGet(msg, first, &a) != 0 || msgGet(msg, second, &b) != 0) return found;
  OrderHandle order = nullptr;
  ListHandle ids = nullptr;
  // With no open folder there is nothing to compare with, and the result is empty.
  if (!gState.folderHandle || fdrOpenOrder(&order, gState.folderHandle, 0, 0, &ids) != 0) return found;
  uint16_t n = 0;
  if (ids) lstCount(ids, &n);
  for (uint16_t i = 0; i < n && !(firstOnly && !found.empty()); ++i) {
    uint8_t entry[256] = {};
    uint16_t len = 0;
    // An entry too short to hold a message id is passed over, which keeps the copy below within
    // the bytes actually read.
    if (lstGetEx(ids, i, entry, sizeof entry, &len) != 0 || len < kMsgIdSize) continue;
    MsgId id;
    std::memcpy(id.bytes.data(), entry, kMsgIdSize);
    // gState.messageId still holds the id that msgCreate gave in impStartMessage, which keeps the
    // message being finished from being reported as its own twin.
    if (msgCompareIds(id, gState.messageId)) continue;
    MsgHandle other = nullptr;
    if (msgGetHandle(&other, id, gState.folder) != 0) continue;
    AttrValue oa, ob;
    if (msgGet(other, first, &oa) == 0 && msgGet(other, second, &ob) == 0 && valCompare(&a, &oa) == 0 &&
        valCompare(&b, &ob) == 0)
      found.push_back(id);
    msgClose(other);
  }
  fdrCloseOrder(order);
  return found;
}

// Whether a message of the folder already holds the link pair of `msg`
// (an import started again after an interruption brings its messages twice).
bool folderHoldsLinkPair(MsgHandle msg) { return !folderMessagesWithPair(msg, kAttrLinkA, kAttrLinkB, true).empty(); }

// A stopped upload's network copies of the message being imported: they
// carry the same origin pair (the laptop folder and message id) and were
// never recorded in VAVUZO.TRN, or their transaction, which takes the origin
// off, would have run. They go, the copy imported now takes their place.
void removeUnrecordedCopies(MsgHandle msg) {
  constexpr uint16_t kAttrOriginFolder = 114, kAttrOriginId = 115;
  // The ids are collected and the folder's order is closed before the first deletion, so the list
  // is not changed while it is being walked.
  for (const MsgId& id : folderMessagesWithPair(msg, kAttrOriginFolder, kAttrOriginId, false)) {
    MsgHandle other = nullptr;
    if (msgGetHandle(&other, id, gState.folder) != 0) continue;
    // A copy that cannot be deleted is logged and the import goes on; the new message is stored
    // all the same.
    if (StatusCode st = msgDelete(other)) logInternalErrorAt(kSrc, __LINE__)(st, "remove a stopped upload's copy");
  }
}

}  // namespace

ImpState& impState() { return gState; }

// Frees the import map before the state is overwritten and carries the rule scope over, so a scope
// set earlier survives. A folder or message handle is not released here: call it when impReadLoop
// has returned, which closes both on its way out.
void impResetState() {
  if (gState.importMap) memDisposeHandle(gState.importMap);
  const uint16_t scope = gState.ruleScope;
  gState = ImpState{};
  gState.ruleScope = scope;
  gHaveFolder = false;
}

// The mask that impImportRules applies to the selection in synchroniser mode. A kind of rule
// missing from it is not imported, whatever the file holds.
void impSetSyncRuleScope(uint16_t selection) { gState.ruleScope = selection; }

// Loads each table once and keeps it. A table that failed to load stays null and is tried again at
// the next call.
bool impLoadTexts() {
  if (!gMsgs) gMsgs = zavuravLoadTable("IMP_MSGS", &gMsgCount);
  if (!gErrs) gErrs = zavuravLoadTable("IMP_ERR", &gErrCount);
  return gMsgs && gErrs;
}
// A missing table, entry or number gives an empty string, so callers can print without a test.
// Several callers use the result as a format string, so the placeholders of an entry must match
// the arguments passed there.
const char* impMsg(uint16_t n) { return (gMsgs && n < gMsgCount && gMsgs[n]) ? gMsgs[n] : ""; }
const char* impErr(uint16_t n) { return (gErrs && n < gErrCount && gErrs[n]) ? gErrs[n] : ""; }

// Gives 3 for the network store, 1 for another kind and 0 when the kind cannot be read.
uint16_t impStoreKind() {
  uint16_t kind = 0;
  if (msGetStoreKind(&kind) != 0) return 0;
  return kind == kStoreNetwork ? 3 : 1;
}

// Overwrites the line with 79 blanks between two carriage returns, which leaves the cursor at the
// start for the next text.
void impClearProgressLine() { eximPrint("\r%79s\r", ""); }

bool impIsSpecialAttachment(const uint8_t* name) { return eximIsSpecialAttachment(name); }

bool impIsAttachmentFileName(const std::string& name) {
  // x, five or more hexadecimal digits, ".att", any case; nothing else, so
  // that a name from the file cannot leave the attachment directory.
  if (name.size() < 10 || (name[0] != 'x' && name[0] != 'X')) return false;
  // The length test above makes room for x, five digits and the extension. "X0001A.ATT" has 10
  // characters, so dot is 6 and positions 1 to 5 must be hexadecimal digits; "X0001.ATT" has 9 and
  // is refused.
  const size_t dot = name.size() - 4;
  for (size_t i = 1; i < dot; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  if (dot - 1 < 5) return false;
  std::string ext = name.substr(dot);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".att";
}

// ---- attributes -------------------------------------------------------------------------------

StatusCode impConvertValue(uint16_t attr, AttrValue* value) {
  // Turns the text read from the file into the type the store holds for this attribute, replacing
  // *value on success. After a failure *value is still the caller's to free.
  uint16_t type = 0;
  if (StatusCode st = attrGetProperty(attr, kAttrPropType, &type)) return st;
  if (value->type == kValEmpty) return kValNoConversion;
  const std::vector<uint8_t> text = valBytesOf(*value);
  if (type & kValListBit) {
    const uint16_t element = type & kValTypeBits;
    // Binary lists are not decoded: their text stands for them only.
    static const char kBinary[] = "[Binary attachment starts on next line]";
    if (element == kValRaw || element == kValRawList) return kValNoConversion;
    // The marker line that expWriteValue puts in place of a raw list may also stand here for an
    // attribute with another element type; it is no list content and must not be split into
    // elements.
    if (text.size() == sizeof kBinary - 1 && std::memcmp(text.data(), kBinary, text.size()) == 0)
      return kValNoConversion;
    // A text of up to 255 bytes fits a counted string and is parsed as addresses. A longer one
    // takes the general path below, which splits it first and converts the elements afterwards.
    if (element == kValAddress && text.size() <= 255) {
      AttrValue a;
      uint8_t p[256];
      p[0] = uint8_t(text.size());
      if (!text.empty()) std::memcpy(p + 1, text.data(), text.size());
      valSetText(&a, p, kValAddress);
      // The original value is untouched so far, so only the temporary is freed on failure.
      if (StatusCode st = valToList(&a, 0)) {
        valFree(&a);
        return st;
      }
      // The old content is freed and the struct copied over it. Ownership passes with the copy, so
      // the temporary must not be freed afterwards; the list path below ends in the same way.
      valFree(value);
      *value = a;
      return 0;
    }
    MemHandle h = valGetHandle(value->payload.data());
    ListHandle list = nullptr;
    if (StatusCode st = intlSplitList(h, &list)) return st;
    AttrValue l;
    // Until valSetList succeeds the list is owned here and is disposed of directly. After that it
    // belongs to l, and valFree(&l) releases it.
    if (StatusCode st = valSetList(&l, list)) {
      memDisposeHandle(list);
      return st;
    }
    // The mask has the single bit of the element type, which asks for that type and no other.
    if (StatusCode st = valCoerceList(TypeMask(1) << element, &l)) {
      valFree(&l);
      return st;
    }
    valFree(value);
    *value = l;
    return 0;
  }
  if (type == kValLongText) return 0;
  if (type == kValMultiText) return valCoerce(TypeMask(1) << kValMultiText, value);
  // A cut text is accepted and converted as far as it goes; any other failure drops the value.
  if (StatusCode st = valToTextRaw(value); st && st != kValCut) return st;
  // Must come before the shift below, which relies on a type number within the known range.
  if (type >= kValTypeCount) return kValNoConversion;
  return valCoerce(TypeMask(1) << type, value);
}

// Looks the name up as an attribute and sets it on the message being read; names the lookup does
// not know may be header lines, which are kept in gState. *taken becomes true only when the
// message took the value; otherwise impReadLoop still owns it and frees it.
StatusCode impSetAttribute(const uint8_t* name, AttrValue* value, bool* taken) {
  *taken = false;
  uint16_t attr = 0;
  if (name[0] == 0) {
    attr = kAttrText;
  } else {
    NameId id = 0;
    if (nmtLookup(name, kNmtAttrName, kNmtLookupOnly, 0, &id) == 0) {
      attr = id;
    } else {
      const std::string n = vavuzoPStrText(name);
      if (eximNameMatches(n, "Attachments to")) {
        AttrValue v;
        std::string t;
        if (valCopy(value, &v) == 0) {
          StatusCode st = valToTextRaw(&v);
          if (st == 0 || st == kValCut) t = vavuzoPStrText(v.payload.data());
          valFree(&v);
        }
        // "[this file]" means that the attachments are inline. Clearing the text leaves the
        // directory empty, which is how handleSection tells the two forms apart.
        if (!t.empty() && t[0] == '[') t.clear();
        std::snprintf(gState.headerAttachmentDirectory, sizeof gState.headerAttachmentDirectory, "%s", t.c_str());
      } else if (eximNameMatches(n, "Original Message Uid")) {
        const std::vector<uint8_t> t = valBytesOf(*value);
        // Cut to 255 bytes, so that with its final zero the uid fits the entry buffer of
        // impResolveMessageRef.
        const size_t len = t.size() < 255 ? t.size() : 255;
        if (len) std::memcpy(gState.originalMessageUid, t.data(), len);
        gState.originalMessageUid[len] = '\0';
      } else if (eximNameMatches(n, "Original Folder Uid")) {
        AttrValue v;
        // Zero stands for an unknown folder: if the number cannot be read, impFinishMessage makes
        // no import map entry for the folder's messages.
        gState.originalFolderUid = 0;
        if (valCopyCoerce(value, &v, TypeMask(1) << kValLong) == 0) {
          gState.originalFolderUid = static_cast<uint32_t>(valLongOf(v));
          valFree(&v);
        }
      } else if (eximNameMatches(n, "Rules Included")) {
        AttrValue v;
        gState.rulesInHeader = 0;
        if (valCopyCoerce(value, &v, TypeMask(1) << kValBool) == 0) {
          gState.rulesInHeader = v.payload[0] != 0;
          valFree(&v);
        }
      }
      return 0;
    }
  }
  // Value lines ahead of the first message, or behind one that was skipped, have no message to go
  // to. The line of attribute 26 merely announces attachments; their content arrives through
  // msgWriteAttachment.
  if (!gState.message || attr == kAttrAttachments) return 0;
  // Noted before the conversion, so impFinishMessage knows that a rule may refer to this message.
  if (attr == kAttrTickle) gState.messageHasRuleReference = 1;
  // A value that does not convert costs the message this one attribute and is not reported as an
  // error.
  if (impConvertValue(attr, value) != 0) return 0;
  const StatusCode st = attr == kAttrNames ? msgSet(gState.message, attr, value)
                                          : msgSetReplace(gState.message, attr, value);
  if (st) {
    eximPrint(impErr(34), vavuzoPStrText(name).c_str());
    return st;
  }
  *taken = true;
  return 0;
}

// ---- folders and messages ------------------------------------------------------------------------

StatusCode impOpenFolder(const std::string& word) {
  std::string name;
  size_t after = 0;
  // A separator without a quoted name is ignored, and the folder opened before stays current.
  if (!quoted(word, 0, &name, &after)) return 0;
  // Renamed ahead of the selection test, so the list of folder names is compared with "Trash".
  if (gState.trashAsShadow && eximNameMatches(name, "Shadow-Trash")) name = "Trash";
  int i = 0, n = 0;
  // Starts behind the closing quote so that digits in the name do not count: FOLDER "2024"  (1 of
  // 3) gives 1 and 3, not 2024 and 1.
  twoNumbers(word, after, &i, &n);
  // The last message belongs to the folder it was read in.
  if (gState.message) {
    if (const StatusCode st = impFinishMessage()) {
      eximPrint("%s", impErr(24));
      if (gProgress.on) return st;
    }
  }
  releaseFolder();
  // Without a list of names each folder is selected. With one, the named folders are, unless
  // allFolders is set, which turns the list into exceptions: the list "Trash" then selects every
  // folder but Trash.
  bool selected = gState.folderCount == 0;
  for (uint16_t k = 0; k < gState.folderCount && !selected; ++k) selected = eximNameMatches(name, gState.folderNames[k]);
  if (gState.folderCount && gState.allFolders) selected = !selected;
  if (!selected) {
    eximPrint(impMsg(11), name.c_str(), i, n);
    // Until the next folder section, handleSection passes over messages and attachments and
    // impReadLoop frees the values it reads.
    gState.folderSelected = 0;
    return 0;
  }
  gState.folderSelected = 1;
  uint8_t storeName[256];
  vavuzoToPStr(name, storeName);
  toStoreName(storeName);
  eximPrint(impMsg(12), name.c_str(), i, n);
  FolderRef ref;
  if (fdrFindByName(storeName, &ref) != 0) {
    FolderHandle created = nullptr;
    // If the folder cannot be created, its messages go to the Inbox instead. The early return also
    // keeps clearFirst from emptying the Inbox.
    if (fdrCreate(storeName, &created) != 0) {
      eximPrint(impErr(20), name.c_str());
      ref = FolderRef{};
      ref.id = kFolderInbox;
      if (fdrGetHandle(ref, &gState.folderHandle) == 0) {
        gState.folder = ref;
        gHaveFolder = true;
      }
      return 0;
    }
    // fdrCreate gives a handle, but msgCreate needs the folder's reference, so the new folder is
    // looked up by its name.
    if (fdrFindByName(storeName, &ref) != 0) {
      eximPrint(impErr(21), name.c_str());
      fdrRelease(created);
      return 0;
    }
    eximPrint("%s", impMsg(13));
    // The handle from the creation is kept open and is released by releaseFolder.
    gState.folderHandle = created;
    gState.folder = ref;
    gHaveFolder = true;
    return 0;
  }
  if (fdrGetHandle(ref, &gState.folderHandle) != 0) {
    gState.folderHandle = nullptr;
    eximPrint("%s", impErr(22));
    return 0;
  }
  gState.folder = ref;
  gHaveFolder = true;
  eximPrint("opened");
  // Reached only for a folder that existed before and was opened under its own name. It runs
  // before any message is read, so the count taken for the progress marks is that of the emptied
  // folder.
  if (gState.clearFirst) {
    if (fdrEmpty(gState.folderHandle) != 0)
      eximPrint("%s", impErr(23));
    else
      eximPrint("%s", impMsg(14));
  }
  eximPrint(".\n");
  return 0;
}

// Stores the message before, then creates the new one. The value lines and attachments that follow
// go to gState.message until the next message, folder or end section finishes it.
StatusCode impStartMessage(const std::string& word) {
  if (const StatusCode st = impFinishMessage()) {
    eximPrint("%s", impErr(24));
    if (gProgress.on) return st;
  }
  // The status travels through handleSection and ends the scan, as the messages that follow would
  // have no folder either.
  if (!gHaveFolder) {
    eximPrint("%s", impErr(25));
    return 22;
  }
  int j = 0, m = 0;
  twoNumbers(word, 0, &j, &m);
  impClearProgressLine();
  eximPrint("  ...reading message %2d of %2d\r", j, m);
  StatusCode progress = 0;
  // False with a zero status means that the message was stored by the stopped import.
  // gState.message stays null, so its value lines are dropped and its attachments passed over.
  if (!progressBeforeMessage(&progress)) return progress;
  MsgHandle msg = nullptr;
  MsgId id;
  if (StatusCode st = msgCreate(gState.folder, &msg, &id)) {
    eximPrint("%s", impErr(26));
    return st;
  }
  gState.message = msg;
  gState.messageId = id;
  gState.messageOriginalFolderUid = gState.originalFolderUid;
  // Cleared so that a message without its own uid line does not take over the one before it and
  // get a wrong map entry.
  gState.originalMessageUid[0] = '\0';
  gState.messageHasRuleReference = 0;
  return 0;
}

// Completes and stores the message being read. The handle leaves gState first, so a second call
// does nothing and returns 0. Changes to attributes must come before msgRelease; the map entry,
// the transaction lines and the event come after it, because they need the final id.
StatusCode impFinishMessage() {
  MsgHandle msg = gState.message;
  if (!msg) return 0;
  gState.message = nullptr;
  AttrValue v;
  if (msgGet(msg, kAttrType, &v) == 0 && v.type == kValText) {
    uint8_t name[256];
    std::memcpy(name, v.payload.data(), 256);
    // The type is written back only if the conversion changed it; the comparison covers the length
    // byte and the text.
    if (mtlInfotypeFromWire(name) == 0 && std::memcmp(name, v.payload.data(), size_t(name[0]) + 1) != 0) {
      AttrValue t;
      valSetText(&t, name);
      msgSetReplace(msg, kAttrType, &t);
    }
  }
  // A failure here does not keep the message from being stored; it is reported at the end, and
  // only if mtlIsMessageError counts it as one.
  const StatusCode unpack = mtlUnpack(msg);
  bool announce = false;
  if (gState.synchroniserMode && gState.markNewMail && gState.folder.id == kFolderInbox &&
      !msgGetBool(msg, kAttrProcessed) && !msgGetBool(msg, kAttrRead)) {
    // Marked while the message is still open. The event itself waits until the release has given
    // the id, and is not posted if the mark could not be set.
    if (msgSetReplaceTrue(msg, kAttrProcessed) != 0)
      eximPrint("Error marking Omail Processed");
    else
      announce = true;
  }
  if (!gState.synchroniserMode) {
    msgSetReplace(msg, kAttrLinkA, nullptr);
    msgSetReplace(msg, kAttrLinkB, nullptr);
  }
  // A duplicate is deleted instead of released, so it gets no map entry, transaction lines or
  // event. The folder's count is taken afresh for the next mark.
  if (gState.duplicateCheck && folderHoldsLinkPair(msg)) {
    ++gState.skippedDuplicates;
    gProgress.countKnown = false;
    return msgDelete(msg);
  }
  if (gState.writeTransactions && vavuzoRun().uploadStopped) removeUnrecordedCopies(msg);
  // The store layer does not write a message waiting to be sent in the
  // Outbox when it is released (it takes it for one the transport holds):
  // an imported one is written through the store itself, or it would be
  // lost without a word.
  if (msg->folder.id == kFolderOutbox && msg->folder.second == 0 && msgGetBoolRaw(msg, kAttrWaiting) &&
      (msg->flags & (kMsgNew | kMsgChanged))) {
    if (StatusCode st = msjWriteMessage(msg)) {
      logInternalErrorAt(kSrc, __LINE__)(st, "write a waiting Outbox message");
      msgDelete(msg);
      gProgress.countKnown = false;
      return st;
    }
    // Clears the marks of unsaved content, since the message has just been written and the release
    // need not do it again.
    msg->flags &= uint8_t(~(kMsgNew | kMsgChanged));
  }
  MsgId newId;
  // The id is taken from the release, and the steps below use this one instead of the id from
  // msgCreate.
  if (StatusCode st = msgRelease(msg, &newId)) {
    gProgress.countKnown = false;
    return st;
  }
  // Keeps the count in step without reading the index again, so the next mark holds the number of
  // messages listed before its own message.
  if (gProgress.countKnown) ++gProgress.count;
  gState.messageId = newId;
  // An entry is made only for a message with a rule reference and both original ids; without them
  // a rule could not be matched to it.
  if (gState.messageHasRuleReference && gHaveFolder && !msjIsNullId(newId) && gState.messageOriginalFolderUid != 0 &&
      gState.originalMessageUid[0]) {
    const size_t len = std::strlen(gState.originalMessageUid);
    // Layout: new folder at 0 and 4, new message id from 8, original folder at 26, zero at 30,
    // original uid with its final zero from 34. A uid of 10 characters makes 45 bytes.
    // impResolveMessageRef compares everything from 26 on, so both places must change together.
    std::vector<uint8_t> e(35 + len, 0);
    valPut32(e.data(), gState.folder.id);
    valPut32(e.data() + 4, gState.folder.second);
    std::memcpy(e.data() + 8, newId.bytes.data(), kMsgIdSize);
    valPut32(e.data() + 26, gState.messageOriginalFolderUid);
    valPut32(e.data() + 30, 0);
    std::memcpy(e.data() + 34, gState.originalMessageUid, len + 1);
    // Setting mapUsed makes impImportRules run for the message-bound rules even if no other rules
    // were asked for.
    if (gState.importMap && lstInsert(gState.importMap, -1, e.data(), static_cast<uint16_t>(e.size())) == 0)
      gState.mapUsed = 1;
    gState.messageHasRuleReference = 0;
  }
  StatusCode result = 0;
  // The pair of lines names the new message to the transaction step: first the folder number, then
  // the id as text. Without an id there is nothing to name.
  if (gState.writeTransactions && !msjIsNullId(newId)) {
    // Each line ends with a bare LF, as the transaction step reads them.
    char line[64];
    std::snprintf(line, sizeof line, "%lu\n", static_cast<unsigned long>(gState.folder.id));
    if (expWriteString(&gState.transactions, line) != 0) eximPrint("Error writing to transaction file.");
    char uid[128] = {};
    if (StatusCode st = mtl_MsgUid2Str(&newId, uid, sizeof uid)) {
      eximPrint("Error %d making mtl_MsgUid2Str call", st);
      uid[0] = '\0';
    }
    // The pair keeps its two lines even when the id has no text.
    std::string second = uid;
    second += '\n';
    if (StatusCode st = expWriteString(&gState.transactions, second.c_str())) {
      eximPrint("Error writing to transaction file.");
      result = st;
    }
  }
  if (announce) {
    EventRecord e;
    e.typeWord = 1;
    tmNowValue(&e.due);
    evtPutU32(&e, kEvtOffFolder, gState.folder.id);
    evtPutU32(&e, kEvtOffFolder2, gState.folder.second);
    std::memcpy(e.data + kEvtOffMsgId, newId.bytes.data(), kMsgIdSize);
    if (StatusCode st = evtPost(&e)) eximPrint("Error %d posting new mail event.", st);
  }
  // A failed transaction line takes precedence over an unpacking error.
  if (result) return result;
  if (unpack && mtlIsMessageError(unpack)) return unpack;
  return 0;
}

// ---- attachments --------------------------------------------------------------------------------

StatusCode impReadAttachmentChunk(uintptr_t context, uint8_t* buffer, uint16_t size, uint16_t* count) {
  // The context is the address of the file number held by impReadAttachmentFile, so this may be
  // called only while that function is waiting in msgWriteAttachment.
  FileNumber* f = reinterpret_cast<FileNumber*>(context);
  *count = 0;
  if (StatusCode st = filRead(f, buffer, size, count)) {
    eximPrint("%s", impErr(27));
    return st;
  }
  return 0;
}

StatusCode impReadAttachmentFile(const std::string& word) {
  // Without an attachment directory the file cannot be found. This is said once, and the messages
  // are imported without such attachments.
  if (!gState.attachmentsFromDirectory) {
    if (!gState.warned28) eximPrint("%s", impErr(28));
    gState.warned28 = 1;
    return 0;
  }
  // "Attachment %d written to file "X00001.ATT"  ("name")"
  int a = 0, unused = 0;
  // Only the first number is wanted. The second is taken from the digits in the file name: for
  // "X0000A.ATT" it is 0.
  twoNumbers(word, 0, &a, &unused);
  std::string file, name;
  size_t after = 0;
  if (!quoted(word, 0, &file, &after)) return 0;
  // The attachment's own name is the quoted text behind the parenthesis. If it is missing, the
  // attachment is stored with an empty name.
  const size_t open = word.find('(', after);
  size_t after2 = 0;
  if (open == std::string::npos || !quoted(word, open, &name, &after2)) name.clear();
  uint8_t pname[256];
  vavuzoToPStr(name, pname);
  const bool special = impIsSpecialAttachment(pname);
  // Special attachments are read even when attachments were not asked for.
  if (!special && !gState.attachmentsWanted) return 0;
  if (!impIsAttachmentFileName(file)) {
    eximPrint(impErr(29), file.c_str());
    return 0;
  }
  if (!special) {
    char line[600];
    std::snprintf(line, sizeof line, impMsg(16), a, file.c_str(), name.c_str());
    // Padded or cut to 80 characters, so that a shorter line covers what the one before left on
    // the screen.
    std::string shown(80, ' ');
    std::string text = line;
    if (!text.empty()) text[0] = ' ';
    shown.replace(0, std::min<size_t>(text.size(), 80), text.substr(0, 80));
    eximPrint("\r%s\r", shown.c_str());
  }
  // Joined without a separator, so attachmentDirectory must already end with one.
  const std::string path = std::string(gState.attachmentDirectory) + file;
  FileNumber f = 0;
  if (StatusCode st = filOpen(path.c_str(), gState.enciphered ? "r+e" : "r", nullptr, &f)) {
    eximPrint(impErr(29), path.c_str());
    return st;
  }
  uint32_t size = 0;
  filSize(&f, &size);
  AttachmentInfo record;
  record.size = size;
  tmNowValue(&record.dateTime);
  record.context = reinterpret_cast<uintptr_t>(&f);
  // The store pulls the content through impReadAttachmentChunk. The file must stay open until this
  // returns, and is closed below whatever the result.
  StatusCode st = msgWriteAttachment(gState.message, pname, impReadAttachmentChunk, &record);
  if (st) eximPrint("%s", impErr(31));
  filClose(&f);
  return st;
}

StatusCode impReadAttachmentInline(const std::string& word) {
  // The file holds its attachments inline although a directory was given. The warning is shown
  // once and the inline body is read.
  if (gState.attachmentsFromDirectory && !gState.warned32) {
    eximPrint("%s", impErr(32));
    eximPrint(impErr(33), gState.attachmentDirectory);
    gState.warned32 = 1;
  }
  std::string name;
  size_t after = 0;
  quoted(word, 0, &name, &after);
  int a = 0, k = 0;
  twoNumbers(word, after, &a, &k);
  uint8_t pname[256];
  vavuzoToPStr(name, pname);
  const bool special = impIsSpecialAttachment(pname);
  if (!special) {
    impClearProgressLine();
    const char* f = impMsg(17);
    eximPrint(" ");
    // The first character of the text is replaced by the blank printed above; the test keeps an
    // empty text from being read past its end.
    if (f[0]) eximPrint(f + 1, name.c_str(), a, k);
  }
  // The body has to be consumed even if it is not wanted, or the scanner would go through its
  // digits as ordinary lines.
  if (!(gState.attachmentsWanted || special)) return impSkipHexBody();
  // Must come before msgWriteAttachment, which fetches the decoded bytes through impReadHexChunk.
  impStartHexBody();
  AttachmentInfo record;
  record.size = 0;
  tmNowValue(&record.dateTime);
  StatusCode st = msgWriteAttachment(gState.message, pname, impReadHexChunk, &record);
  if (st) {
    impClearProgressLine();
    eximPrint("%s", impErr(31));
  }
  return st;
}

StatusCode impReadAttachment(const std::string& word) {
  if (word.empty()) return 0;
  // The case tells the two forms apart: "Attachment" names a separate file, "ATTACHMENT" has its
  // body in the lines that follow.
  const bool fileForm = word.compare(0, 3, "Att") == 0;
  // An attachment before any message has nowhere to go.
  if (!gState.message) return fileForm ? 0 : impSkipHexBody();
  return fileForm ? impReadAttachmentFile(word) : impReadAttachmentInline(word);
}

// ---- the scanner --------------------------------------------------------------------------------

namespace {

enum class Section { None, Attachment, End, Folder, Message, Rules, Empty, Unknown };

// Finishes the last message while its folder is still open, then releases the folder. At the end
// of the input there can be no rules, so they are switched off; otherwise the input is
// synchronised for the rule reader. The status counts only when progress is kept.
StatusCode endOfMessages(bool eof) {
  const StatusCode st = impFinishMessage();
  releaseFolder();
  if (eof) {
    gState.rules = 0;
  } else {
    eximPrint("%s", impMsg(19));
    impSyncInput();
  }
  if (st) eximPrint("%s", impErr(24));
  return gProgress.on ? st : 0;
}

// Chooses by the first letter of the separator's text, which impReadLoop has made sure is a letter
// or "[". Rule and end sections do not come here. A nonzero result ends the scan.
StatusCode handleSection(const std::string& word) {
  const bool active = gState.folderSelected && gState.messages;
  switch (word[0]) {
    case 'F': {
      gState.inHeader = 0;
      // The header is complete when the first folder appears, so its statements are checked
      // against the options here, once.
      if (gState.firstFolder) {
        gState.firstFolder = 0;
        // The file says that its attachments lie in a directory, but none was given: the import is
        // refused before any folder is opened.
        if (gState.headerAttachmentDirectory[0] && gState.attachmentsWanted && !gState.attachmentsFromDirectory) {
          eximPrint(impErr(35), gState.headerAttachmentDirectory);
          eximPrint("%s", impErr(36));
          return 22;
        }
        // The opposite case: a directory was given but the attachments are inline, so the import
        // goes on without the directory.
        if (!gState.headerAttachmentDirectory[0] && gState.attachmentsFromDirectory) {
          eximPrint("%s", impErr(37));
          gState.attachmentsFromDirectory = 0;
        }
        if (gState.rGiven && !gState.rulesInHeader) eximPrint("Warning: '-r' specified, but no rules in import file.\n");
      }
      if (gState.messages) return impOpenFolder(word);
      return 0;
    }
    case 'M':
      if (active) return impStartMessage(word);
      return 0;
    case 'A':
      if (active) {
        if (StatusCode st = impReadAttachment(word)) {
          eximPrint(impErr(39), st);
          // With progress kept, a failed attachment ends the import, as the message would not be
          // whole. Otherwise the message is stored without it.
          if (gProgress.on) return st;
        }
      }
      return 0;
    // The line "[No messages in this folder]" needs no action.
    case '[':
      return 0;
    default:
      eximPrint(impErr(38), word.c_str());
      return 0;
  }
}

}  // namespace

StatusCode impReadLoop() {
  int16_t c = 0;
  do c = impGetChar();
  while (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v');
  // A file that begins with "%" holds rules alone. The character is put back because the rule
  // reader needs it, and the scan ends before any folder or message is touched.
  if (c == '%') {
    eximPrint("%s", impMsg(18));
    impUngetChar(c);
    impSyncInput();
    gState.rulesReached = 1;
    gState.rules = 1;
    return 0;
  }
  impUngetChar(c);
  // Each round reads one line up to its end, its first colon or a separator; what is read from
  // there decides how the line is handled.
  for (;;) {
    std::string line;
    for (;;) {
      c = impGetChar();
      if (c == -1) return endOfMessages(true);
      if (c == '\r') continue;
      if (c == '\n') break;
      if (c == ':') {
        size_t start = 0;
        while (start < line.size() && line[start] == ' ') ++start;
        uint8_t name[256];
        vavuzoToPStr(line.substr(start), name);
        AttrValue value;
        // Reads the whole value, with the lines that belong to it, so dashes and colons inside it
        // are not taken for structure. It is read even when the value is not wanted, to reach the
        // next line.
        impReadValue(&value);
        bool taken = false;
        // Header lines are accepted even when messages are not imported, because "Rules Included"
        // is needed for the rules.
        if (gState.folderSelected && (gState.messages || gState.inHeader)) impSetAttribute(name, &value, &taken);
        if (!taken) valFree(&value);
        break;
      }
      if (c == '-' || c == '=') {
        const int16_t d = impGetChar();
        // A dash or equals sign directly before a letter or digit belongs to a name, as in "X-Ref:
        // 5". Anything else behind it makes the rest of the line a separator.
        if (isAsciiAlnum(d)) {
          if (line.size() < kImpLineKeep) line += char(c);
          impUngetChar(d);
          continue;
        }
        impUngetChar(d);
        int16_t e = 0;
        for (;;) {
          e = impGetChar();
          if (e == -1) return endOfMessages(true);
          // Passes over the dashes and blanks in front of the text. A line end reached first means
          // a bare ruled line such as the banner's, which is ignored.
          if (e == '\n' || isAsciiLetter(e) || e == '[') break;
        }
        if (e == '\n') break;
        // Collects the text to the end of the line. "-----  MESSAGE 3 of 9  -----" gives "MESSAGE
        // 3 of 9" and two blanks once the closing dashes are removed below.
        std::string word(1, char(e));
        for (;;) {
          e = impGetChar();
          if (e == -1 || e == '\n') break;
          if (e == '\r') continue;
          if (word.size() < kImpLineKeep) word += char(e);
        }
        while (!word.empty() && (word.back() == '-' || word.back() == '=')) word.pop_back();
        // "RULE EXPORT" and "EXPORT COMPLETE" both end the messages, but only the first records
        // that rules follow.
        if (word[0] == 'R' || word[0] == 'E') {
          if (word[0] == 'R') gState.rulesReached = 1;
          return endOfMessages(false);
        }
        if (StatusCode st = handleSection(word)) {
          // A download that keeps its progress stores no message in part:
          // the recovery imports it again from its section.
          if (gProgress.on)
            discardMessage();
          else
            impFinishMessage();
          releaseFolder();
          return st;
        }
        // The last line had no line end: its section has been handled, and now the input is closed
        // off.
        if (e == -1) return endOfMessages(true);
        break;
      }
      // Characters beyond the limit are read and dropped, so a very long line cannot make the
      // buffer grow without end.
      if (line.size() < kImpLineKeep) line += char(c);
    }
  }
}

// ---- rules ----------------------------------------------------------------------------------------

StatusCode impImportRules(uint8_t* reported, uint8_t overwrite) {
  *reported = 0;
  // Rules are read if they were asked for or if an imported message is waiting for its rule.
  // *reported is set when the step failed, or when the header promised rules that did not come.
  if (!gState.rules && !gState.mapUsed) return 0;
  // The download import installs no rules: its writer never puts any there.
  if (gState.synchroniserMode && !gState.intoNetwork) return 0;
  const bool sync = gState.synchroniserMode;
  if (!gState.rulesReached) {
    if (gState.rulesInHeader) {
      eximPrint("%s", sync ? vavuzoTextOr(kOmsnXerr, 1, "Error: No rules found in input file\n") : impErr(17));
      *reported = 1;
    }
    return 0;
  }
  // The rule system is initialised before anything is read from the stream; its failure leaves the
  // rules in the file unread.
  if (StatusCode st = eximRulInit()) {
    eximPrint("%s", sync ? vavuzoTextOr(kOmsnXerr, 64, "Error: unable to clear rules\n") : impErr(16));
    *reported = 1;
    return st;
  }
  // Built from what was asked for and what the messages need: with rules and systemRules off but a
  // map entry made, only kRulMessageBound is set.
  uint16_t selection = 0;
  if (gState.rules) selection |= kRulUser;
  if (gState.systemRules) selection |= kRulSystem;
  if (gState.mapUsed) selection |= kRulMessageBound;
  // The synchroniser decides what an exchange file may install, not the file.
  if (sync) selection &= gState.ruleScope;
  if (!selection) return 0;
  impSyncInput();
  if (StatusCode st = eximRulImportFromStream(&gState.input, overwrite, selection)) {
    *reported = 1;
    return st;
  }
  return 0;
}

StatusCode impResolveMessageRef(uint32_t originalFolder, const char* originalUid, uint32_t ruleNumber,
                                ImpMessageRef* out) {
  // Finds the message a rule was bound to and stores the rule's number in it. Gives 0 if this
  // import brought the message, 17 if it is still in the store under its original id, and
  // kStatusNotFound otherwise.
  const size_t len = std::strlen(originalUid);
  if (gState.importMap) {
    // The same bytes that impFinishMessage puts from offset 26: folder, four zero bytes, uid with
    // its final zero. A uid of 10 characters gives a key of 19, and 26 + 19 matches the entry's
    // 45.
    std::vector<uint8_t> key(9 + len, 0);
    valPut32(key.data(), originalFolder);
    std::memcpy(key.data() + 8, originalUid, len + 1);
    uint16_t n = 0;
    lstCount(gState.importMap, &n);
    for (uint16_t i = 0; i < n; ++i) {
      uint8_t e[35 + 256] = {};
      uint16_t full = 0;
      if (lstGetEx(gState.importMap, i, e, sizeof e, &full) != 0 || full != 26 + key.size()) continue;
      if (std::memcmp(e + 26, key.data(), key.size()) != 0) continue;
      FolderRef ref;
      ref.id = valGet32(e);
      ref.second = valGet32(e + 4);
      MsgId id;
      std::memcpy(id.bytes.data(), e + 8, kMsgIdSize);
      MsgHandle msg = nullptr;
      if (StatusCode st = msgGetHandle(&msg, id, ref)) return st;
      AttrValue v;
      valSetLong(&v, static_cast<int32_t>(ruleNumber));
      msgSetReplace(msg, kAttrTickle, &v);
      // out->tickle is read, not written: the caller supplies the time. The folder and id are
      // filled in with those of the new message.
      if (out) {
        out->folder = ref.id;
        out->id = id;
        AttrValue t;
        valSetTime(&t, kValDateTime, out->tickle);
        msgSetReplace(msg, kAttrTickleTime, &t);
      }
      msgClose(msg);
      return 0;
    }
  }
  // Not in the map, so the message may never have left this store; its original uid and folder are
  // tried directly.
  MsgId id;
  if (mtl_MsgStr2Uid(originalUid, &id) != 0) return kStatusNotFound;
  FolderRef ref;
  ref.id = originalFolder;
  MsgHandle msg = nullptr;
  if (msgGetHandle(&msg, id, ref) != 0) return kStatusNotFound;
  AttrValue v;
  // The message must already carry this rule number. One that is bound to another rule, or to
  // none, does not count as found.
  if (msgGet(msg, kAttrTickle, &v) != 0 || valLongOf(v) != static_cast<int32_t>(ruleNumber)) {
    msgClose(msg);
    return kStatusNotFound;
  }
  if (out) {
    AttrValue t;
    valSetTime(&t, kValDateTime, out->tickle);
    msgSetReplace(msg, kAttrTickleTime, &t);
  }
  msgClose(msg);
  return 17;
}

StatusCode impClearStore(bool all) {
  // Rebuilds the event files and the rule database from nothing. The order matters, and each step
  // runs only if the one before it succeeded.
  if (all) {
    StatusCode st = evtTerm();
    if (st == 0) st = evtDeleteFiles();
    if (st == 0) st = evtInit();
    if (st == 0) st = rdbClose();
    if (st == 0) st = rdbCreate();
    if (st == 0) st = rdbOpen();
    if (st == 0) st = rdbCreateDefaults(true);
    return st;
  }
  uint16_t sets = 0;
  if (StatusCode st = rdbCountSets(&sets)) return st;
  // Walks from the last set to the first, as do the rules below, so that a deletion does not move
  // the entries still to be visited. The signed counter can reach -1, which ends the loop even
  // when there are no sets.
  for (int32_t s = int32_t(sets) - 1; s >= 0; --s) {
    RuleIndexEntry set;
    if (StatusCode st = rdbGetSetAt(static_cast<uint16_t>(s), &set)) return st;
    // Sets with this flag are left alone together with their rules.
    if (set.setFlags & 2) continue;
    uint16_t rules = 0;
    if (StatusCode st = rdbCountEntries(set.tableId, &rules)) return st;
    for (int32_t r = int32_t(rules) - 1; r >= 0; --r) {
      RuleIndexEntry rule;
      if (StatusCode st = rdbGetRuleEntryAt(set.tableId, static_cast<uint16_t>(r), &rule)) return st;
      // Events belonging to the rule are removed before the rule itself, while its table id still
      // stands for it.
      if (rule.trigger.type == 4 || rule.trigger.type == 7) evtRemoveMatching(nullptr, rule.tableId, nullptr);
      if (StatusCode st = rdbDeleteRule(rule.tableId, true)) return st;
    }
    // A set with flag 4 loses its rules but stays.
    if (!(set.setFlags & 4))
      if (StatusCode st = rdbDeleteSet(set.tableId, false)) return st;
  }
  return 0;
}

// ---- the synchroniser's import -------------------------------------------------------------------

StatusCode impImportFile(const char* userName, bool intoNetwork, const char* path, StreamHandle* transactions,
                         bool trash) {
  // Opens the file, scans its messages, then reads its rules, and puts the shared state back at
  // the end. Options not set here, such as attachmentsWanted and the folder list, keep what the
  // caller left in gState.
  std::snprintf(gState.userName, sizeof gState.userName, "%s", userName ? userName : "");
  gState.synchroniserMode = 1;
  gState.markNewMail = 0;
  if (!impLoadTexts()) {
    eximPrint("%s", gMsgs ? "ZAVURAV errors not found!" : "ZAVURAV messages not found!");
    return kStatusShown;
  }
  gState.messages = 1;
  gState.rules = gState.mapUsed = gState.attachmentsFromDirectory = gState.consoleInput = 0;
  gState.rulesReached = 0;
  // Also decides about the rules: impImportRules installs none for a download.
  gState.intoNetwork = intoNetwork ? 1 : 0;
  gState.markNewMail = (mtlGetPlatformCode() == 2 && !intoNetwork) ? 1 : 0;
  gState.trashAsShadow = trash ? 1 : 0;
  gState.writeTransactions = 0;
  // A recovery imports its file from the start again: what an interrupted
  // import stored already is not stored twice.
  // A download whose re-tag failed may hold messages stored already too.
  gState.duplicateCheck = (vavuzoRun().recoveryDetected || (vavuzoRun().linkCheck && !intoNetwork)) ? 1 : 0;
  eximPrint(vavuzoTextOr(kOmsnStat, 10, "Reading messages and tickle rules from file: \"%s\".\n"), path);
  if (StatusCode st = fstrOpen(path, gState.enciphered ? "r+e" : "r", "", &gState.input)) {
    eximPrint(vavuzoTextOr(kOmsnXerr, 2, "vavuzo: error opening file \"%s\"\n"), path);
    return st;
  }
  gState.inputOpen = 1;
  gProgress = Progress{};
  // The download into the local store keeps its progress; the upload has
  // VAVUZO.TRN for the same purpose.
  if (!intoNetwork) {
    if (StatusCode st = vavuzoImportLogStart(vavuzoRun().recoveryDetected != 0, &gProgress.last, &gProgress.haveLast)) {
      fstrClose(&gState.input);
      gState.inputOpen = 0;
      return st;
    }
    // Progress counts only if the log is really open; otherwise the import runs without marks.
    gProgress.on = vavuzoImportLogIsOpen();
  }
  if (transactions) {
    // The import works on a copy of the caller's stream handle, which is copied back at the end so
    // that the caller goes on from the state the writes left.
    gState.transactions = *transactions;
    gState.writeTransactions = 1;
  }
  if (gState.userName[0]) eximPrint("Starting import for user: \"%s\"\n", gState.userName);
  // An earlier run whose rule step reported an error leaves its map behind; it is freed before a
  // new one is made.
  if (gState.importMap) memDisposeHandle(gState.importMap);
  gState.importMap = nullptr;
  lstCreate(kLstRawType, kLstVariable, 0, &gState.importMap);
  impSetInput(&gState.input);
  StatusCode first = impReadLoop();
  if (!first && gProgress.on) {
    // Every message of the file is stored: the mark of the one after the
    // last. A recovery then stores none again, even when a later step of
    // the run (the update after an upload) removed messages of a folder.
    VavuzoImportMark end;
    // After a file of 5 messages the mark has ordinal 6, so in a recovery 1 to 5 are all smaller
    // and are skipped without looking at any folder.
    end.ordinal = gProgress.ordinal + 1;
    vavuzoImportLogNote(end);
  }
  if (first) {
    eximPrint("Error %u: %s\n", unsigned(first), vavuzoTextOr(kOmsnXerr, 4, "Import of messages failed"));
    eximPrint("%s", vavuzoTextOr(kOmsnXerr, 5, "Aborting VAVUZO IMPORT\n"));
  } else {
    // Rules come after all messages, because message-bound rules are matched through the map that
    // the messages filled.
    uint8_t reported = 0;
    first = impImportRules(&reported, 0);
    if (!reported) {
      if (gState.importMap) memDisposeHandle(gState.importMap);
      gState.importMap = nullptr;
      eximPrint("\n*** End of input file ***");
    }
  }
  if (gState.writeTransactions && transactions) *transactions = gState.transactions;
  // The scanner lets go of the stream before it is closed below.
  impSetInput(nullptr);
  vavuzoImportLogClose();
  gProgress = Progress{};
  const StatusCode closed = fstrClose(&gState.input);
  gState.inputOpen = 0;
  gState.writeTransactions = 0;
  gState.duplicateCheck = 0;
  // The import's own failure takes precedence; a failed close is reported only if everything else
  // went well.
  return first ? first : closed;
}

namespace {
StatusCode phaseImport(const char* user, bool intoNetwork, const char* path, StreamHandle* transactions, bool trash) {
  eximSetOutput(EximOutput::Monitor);
  return impImportFile(user, intoNetwork, path, transactions, trash);
}
}  // namespace

void impInstallPhases() {
  // In the synchroniser the exporter and importer print through the monitor.
  eximSetOutput(EximOutput::Monitor);
  // The synchroniser calls the importer through this table, so these entries must be filled before
  // it starts an import.
  VavuzoPhases& p = vavuzoPhases();
  p.impTextBufCreate = impTextBufCreate;
  p.impTextBufFree = impTextBufFreeVoid;
  p.importFile = phaseImport;
}
