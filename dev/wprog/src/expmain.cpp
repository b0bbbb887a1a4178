// The message exporter: the synchroniser's exchange files (expOpenFile,
// expWriteMessage, expFinish, expClose) and the EXPORT tool (expMain with
// its folder loop). Writes the export text format of expwrite.cpp.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "core.h"
#include "deroz.h"
#include "env.h"
#include "exim.h"
#include "fil.h"
#include "filsec.h"
#include "intl.h"
#include "log.h"
#include "mem.h"
#include "ms.h"
#include "mtlpack.h"
#include "nmt.h"
#include "tm.h"
#include "vavuzo.h"
#include "zavurav.h"

namespace {

const char kSrc[] = "\\dev\\wprog\\src\\expmain.cpp";

// One state serves the synchroniser's functions and the EXPORT tool alike, handed out by
// expState(), so only one export can run at a time.
ExpState gState;
const char* const* gMsgs = nullptr;
uint16_t gMsgCount = 0;
const char* const* gErrs = nullptr;
uint16_t gErrCount = 0;

// A message that has kAttrTickle brings rules with it. kAttrAttachments is left out of the
// attribute loop of expWriteMessage and written last, with the attachment bodies behind it.
constexpr uint16_t kAttrNames = 9, kAttrSizes = 15, kAttrTotalSize = 24, kAttrAttachments = 26, kAttrTickle = 66;



StatusCode out(const char* text) { return expWriteString(&gState.output, text); }

// A folder name as written: the local store's names in the Windows character set.
std::string folderNameForFile(const uint8_t* name) {
  uint8_t copy[256];
  // The copy is converted in place, so the caller's name stays as the store gave it. A length of
  // at most 255 plus the length byte makes 256 bytes, which the buffer just holds.
  std::memcpy(copy, name, size_t(name[0]) + 1);
  if (expStoreKind() != kStoreNetwork) intlOemToAnsiP(copy);
  return vavuzoPStrText(copy);
}

// The attachment body consumers of msgReadAttachment.
StatusCode toHex(uintptr_t, const uint8_t* bytes, uint16_t count, uint16_t* taken) {
  *taken = count;
  // The context argument is unused because the hex text goes to gState.output. A body may arrive
  // in several pieces, so the caller resets the hex column before the read and ends the body after
  // it.
  return expAttachmentToHex(&gState.output, bytes, count);
}
bool isPackedName(const uint8_t* name) {
  static const char* const kNames[] = {"*packed*", "*orvane*", "ATTRIBS.OVN"};
  for (const char* n : kNames) {
    uint8_t p[256];
    vavuzoToPStr(n, p);
    if (intlCompareP(name, p) == 0) return true;
  }
  return false;
}

}  // namespace

// Consumer for the file form: the context is the address of the caller's open FileNumber, which
// must stay valid until msgReadAttachment returns. The whole count is reported as taken, and a
// failed write shows only in the return value.
StatusCode expAttachmentToFile(uintptr_t context, const uint8_t* bytes, uint16_t count, uint16_t* taken) {
  *taken = count;
  FileNumber* f = reinterpret_cast<FileNumber*>(context);
  return filWriteExact(f, bytes, count);
}

// True when no attachment has one of the packed names, which includes a message without
// attachments and one whose list can't be read. The scan stops at the first hit, and
// expWriteMessage negates the result to choose the arguments of mtlPack.
bool expNeedsPacking(MsgHandle msg) {
  ListHandle list = nullptr;
  bool packed = false;
  if (msgListAttachments(msg, &list) == 0 && list) {
    uint16_t n = 0;
    lstCount(list, &n);
    for (uint16_t i = 0; i < n && !packed; ++i) {
      uint8_t name[258] = {};
      uint16_t full = 0;
      if (lstGetEx(list, i, name, sizeof name, &full) == 0 && isPackedName(name)) packed = true;
    }
    memDisposeHandle(list);
  }
  return !packed;
}

// Reads the 26-byte element built by expWriteMessage: the folder id at offset 0, the second folder
// value at 4, the message id from 8. The value at offset 4 takes no part in the comparison. The
// folder test comes first, so message ids are compared only within one folder.
bool expCompareExported(const uint8_t* element, FolderRef folder, MsgId id) {
  if (valGet32(element) != folder.id) return false;
  MsgId other;
  std::memcpy(other.bytes.data(), element + 8, kMsgIdSize);
  return msgCompareIds(other, id);
}

// The null entry ends the list; expWriteHeader gets no count and walks until it meets it.
const char* const kVavuzoBannerLines[] = {
    "=============================================================\r\n",
    "   Synchronize Local and Remote Orvane Mail Message Stores\r\n",
    "=============================================================\r\n\r\n", nullptr};

namespace {
const char* const kToolBannerLines[] = {"=================================================\r\n",
                                        "   EXPORT of OrvaneMail message and rule store\r\n",
                                        "=================================================\r\n\r\n", nullptr};
}  // namespace

ExpState& expState() { return gState; }

// Frees the list before the assignment below, which would otherwise lose its handle. The output
// stream isn't closed here, so expClose has to run first. The attachment counter survives: after a
// run that ended with x00003.att the next one goes on with x00004.att and leaves the earlier
// attachment files alone.
void expResetState() {
  if (gState.exported) memDisposeHandle(gState.exported);
  const uint16_t counter = gState.attachmentCounter;
  gState = ExpState{};
  // The counter names the files of the file form across runs.
  gState.attachmentCounter = counter;
}

// Loads just the tables still missing, so a repeated call does no work and a call after a failure
// tries again. Both must be present for a true result.
bool expLoadTexts() {
  if (!gMsgs) gMsgs = zavuravLoadTable("EXP_MSGS", &gMsgCount);
  if (!gErrs) gErrs = zavuravLoadTable("EXP_ERR", &gErrCount);
  return gMsgs && gErrs;
}
// A missing table, a number past its end or a null entry gives an empty string, never null, so
// callers may test the first character or pass the result straight to eximPrint.
const char* expMsg(uint16_t n) { return (gMsgs && n < gMsgCount && gMsgs[n]) ? gMsgs[n] : ""; }
const char* expErr(uint16_t n) { return (gErrs && n < gErrCount && gErrs[n]) ? gErrs[n] : ""; }

// Yields 3 for a network store, 1 for another kind and 0 when the kind can't be read; expMain
// compares with the 3 directly.
uint16_t expStoreKind() {
  uint16_t kind = 0;
  if (msGetStoreKind(&kind) != 0) return 0;
  return kind == kStoreNetwork ? 3 : 1;
}

// Makes expFinish leave out the rule section. Call it after the last expWriteMessage, since a
// message with a tickle attribute sets messageBoundRules again.
void expNoRules() {
  gState.rules = 0;
  gState.messageBoundRules = 0;
}

// ---- header and sections -----------------------------------------------------------------------

StatusCode expWriteHeader(const char* const* banner, const char* version, uint8_t* failed) {
  // Each step runs only while st is 0, so the first failure skips the rest and is the one
  // returned. *failed is set to 1 on failure and otherwise left alone, so the caller must clear it
  // beforehand.
  StatusCode st = 0;
  const char* const* lines = banner ? banner : kToolBannerLines;
  for (size_t i = 0; st == 0 && lines[i]; ++i) st = out(lines[i]);
  // The clock is read once, so the main file and x00000.att carry the same export date.
  TimeInterval now = 0;
  tmNowValue(&now);
  uint8_t date[256] = {}, time[256] = {};
  tmFormatDate(static_cast<TimeValue>(now), 0, date);
  tmFormatTime(static_cast<TimeValue>(now), true, time);
  char dateText[600];
  std::snprintf(dateText, sizeof dateText, "%s  %s", vavuzoPStrText(date).c_str(), vavuzoPStrText(time).c_str());
  char attachTo[300];
  if (gState.attachmentsToDirectory)
    std::snprintf(attachTo, sizeof attachTo, "%s*.ATT", gState.attachmentDirectory);
  else
    std::snprintf(attachTo, sizeof attachTo, "[this file]");
  AttrValue v;
  uint8_t p[256];
  if (st == 0) {
    vavuzoToPStr(dateText, p);
    valSetText(&v, p);
    st = expWriteAttributeC(&gState.output, "Export Date", &v);
  }
  if (st == 0) {
    vavuzoToPStr(version, p);
    valSetText(&v, p);
    st = expWriteAttributeC(&gState.output, "Export Version", &v);
  }
  if (st == 0) {
    vavuzoToPStr(gState.userName, p);
    valSetText(&v, p, kValAddress);
    st = expWriteAttributeC(&gState.output, "Username", &v);
  }
  if (st == 0) {
    vavuzoToPStr(attachTo, p);
    valSetText(&v, p);
    st = expWriteAttributeC(&gState.output, "Attachments to", &v);
  }
  if (st == 0) {
    valSetBool(&v, gState.rules != 0);
    st = expWriteAttributeC(&gState.output, "Rules included", &v);
  }
  if (st == 0) st = out("\r\n");
  // The file form gets a second copy of the header, as x00000.att in the attachment directory.
  // Number 0 is free for it because expWriteAttachments raises the counter before it names a file.
  if (st == 0 && gState.attachmentsToDirectory) {
    const std::string path = std::string(gState.attachmentDirectory) + "x00000.att";
    StreamHandle h = 0;
    st = fstrOpen(path.c_str(), gState.enciphered ? "w+e" : "w", "", &h);
    if (st) {
      eximPrint(expErr(16), path.c_str());
    } else {
      std::string text;
      for (size_t i = 0; kToolBannerLines[i]; ++i) {
        text += kToolBannerLines[i];
        text += "\r\n";
      }
      char line[700];
      std::snprintf(line, sizeof line, "%s: %s\r\n", "Export Date", dateText);
      text += line;
      std::snprintf(line, sizeof line, "%s: %s\r\n", "Export Version", version);
      text += line;
      std::snprintf(line, sizeof line, "%s: %s\r\n", "Username", gState.userName);
      text += line;
      std::snprintf(line, sizeof line, "%s: %s\r\n", "Attachments to", attachTo);
      text += line;
      std::snprintf(line, sizeof line, "%s: %s\r\n", "Rules included", gState.rules ? "true" : "false");
      text += line;
      st = expWriteBytes(&h, text.data(), text.size());
      // Closed even after a failed write; a close error counts only when the write went through,
      // so the earlier error is kept.
      const StatusCode closed = fstrClose(&h);
      if (st == 0) st = closed;
    }
  }
  if (st) *failed = 1;
  return st;
}

StatusCode expWriteFolderStart(const uint8_t* name, int i, int n, FolderId id) {
  if (gState.pageBreaks)
    if (StatusCode st = out("\f")) return st;
  // The name has a length byte in front, hence name + 1 and name[0]. The line is a std::string
  // because a name can have up to 255 characters. With i = 2 and n = 5 it ends in (2 of 5).
  const std::string shown = expSeparatorName(name + 1, name[0]);
  std::string line = "\r\n=================  FOLDER \"" + shown + "\"  (" + std::to_string(i) + " of " +
                     std::to_string(n) + ")  =================\r\n";
  if (StatusCode st = expWriteBytes(&gState.output, line.data(), line.size())) return st;
  AttrValue v;
  valSetLong(&v, static_cast<int32_t>(id));
  return expWriteAttributeC(&gState.output, "Original Folder Uid", &v);
}

StatusCode expWriteMessageLine(int j, int m) {
  // No form feed before the first message: with page breaks on, expWriteFolderStart has already
  // begun a new page for the folder.
  if (gState.pageBreaks && j > 1)
    if (StatusCode st = out("\f")) return st;
  char line[120];
  std::snprintf(line, sizeof line, "\r\n-----------------  MESSAGE %d of %d  -----------------\r\n\r\n", j, m);
  return out(line);
}

StatusCode expWriteEmptyFolder() {
  return out("----------------- [No messages in this folder] -----------------\r\n\r\n");
}

StatusCode expOpenFile(const char* userName, const char* path, const char* const* banner, uint8_t* failed) {
  *failed = 0;
  if (!expLoadTexts()) {
    eximPrint("%s", gMsgs ? "ZAVURAV errors not found!" : "ZAVURAV messages not found!");
    *failed = 1;
    return kStatusShown;
  }
  // A list left by an earlier run is freed here, so expWasExported can't answer for this file from
  // the messages of the last one.
  if (gState.exported) memDisposeHandle(gState.exported);
  gState.exported = nullptr;
  std::snprintf(gState.userName, sizeof gState.userName, "%s", userName ? userName : "");
  if (StatusCode st = fstrOpen(path, gState.enciphered ? "w+e" : "w", "", &gState.output)) {
    eximPrint(vavuzoTextOr(kOmsnXerr, 90, "vavuzo: error opening output file: %s \n"), path);
    *failed = 1;
    return st;
  }
  // Set as soon as the stream is open, so that expClose closes it even when the header or the list
  // fails below. The settings that follow fix the synchroniser's form: attachments inside the file
  // and no user rules. Rules bound to messages are switched on later by expWriteMessage.
  gState.outputOpened = 1;
  gState.exportAttachments = 1;
  gState.attachmentsToDirectory = 0;
  gState.messageBoundRules = 0;
  gState.rules = 0;
  gState.rulesOnly = 0;
  eximPrint(vavuzoTextOr(kOmsnStat, 29, "Writing messages and tickle rules to file: %s .\n"), path);
  if (gState.userName[0]) eximPrint(vavuzoTextOr(kOmsnStat, 30, "Starting export for user: %s \n"), gState.userName);
  if (StatusCode st = expWriteHeader(banner, "VAVUZO 1.0", failed)) return st;
  // A failure here leaves the stream open with the header already written, so expClose still has
  // to be called.
  if (lstCreate(kLstRawType, 26, 0, &gState.exported) != 0) {
    gState.exported = nullptr;
    eximPrint("%s", vavuzoTextOr(kOmsnXerr, 91, "export: error allocating memory for list of exported msgs.\n"));
    *failed = 1;
    return 1;
  }
  return 0;
}

// ---- messages ------------------------------------------------------------------------------------

StatusCode expPrepareAttachments(MsgHandle msg) {
  // Cuts the message's attachment list down to the special attachments, for an export without
  // attachments. The edits are made on copies and reach the message only through msgSetReplace, so
  // an early return leaves it unchanged. A message with no name list needs no work and gives 0.
  AttrValue names, sizes;
  if (msgGet(msg, kAttrNames, &names) != 0 || !(names.type & kValListBit)) return 0;
  AttrValue namesCopy, sizesCopy;
  if (StatusCode st = valCopy(&names, &namesCopy)) return st;
  bool haveSizes = msgGet(msg, kAttrSizes, &sizes) == 0 && (sizes.type & kValListBit);
  if (haveSizes && valCopy(&sizes, &sizesCopy) != 0) haveSizes = false;
  ListHandle nl = valGetHandle(namesCopy.payload.data());
  ListHandle sl = haveSizes ? valGetHandle(sizesCopy.payload.data()) : nullptr;
  uint16_t count = 0, sizeCount = 0;
  lstCount(nl, &count);
  if (sl) lstCount(sl, &sizeCount);
  // Goes from the end to the start because a deletion moves the later entries down. With names A,
  // B, C and only B special, i = 2 drops C, i = 1 keeps B and i = 0 drops A. The sizes run
  // parallel, and sizeCount can keep its old value, since the entries up to i haven't moved yet.
  for (int32_t i = int32_t(count) - 1; i >= 0; --i) {
    uint8_t name[258] = {};
    uint16_t full = 0;
    if (lstGetEx(nl, i, name, sizeof name, &full) != 0) continue;
    if (eximIsSpecialAttachment(name)) continue;
    lstDelete(nl, i);
    if (sl && i < sizeCount) lstDelete(sl, i);
  }
  lstCount(nl, &count);
  StatusCode st = 0;
  // With nothing left, the attributes are replaced by null instead of an empty list, and the
  // copies are freed here because they aren't handed to the message.
  if (count == 0) {
    valFree(&namesCopy);
    if (haveSizes) valFree(&sizesCopy);
    msgSetReplace(msg, kAttrNames, nullptr);
    msgSetReplace(msg, kAttrTotalSize, nullptr);
    msgSetReplace(msg, kAttrSizes, nullptr);
    return 0;
  }
  st = msgSetReplace(msg, kAttrNames, &namesCopy);
  // Freed only when the replacement failed; the same rule holds for the sizes below.
  if (st) valFree(&namesCopy);
  AttrValue zero;
  valSetLong(&zero, 0);
  msgSetReplace(msg, kAttrTotalSize, &zero);
  if (haveSizes) {
    if (msgSetReplace(msg, kAttrSizes, &sizesCopy) != 0) valFree(&sizesCopy);
  }
  return st;
}

StatusCode expWriteAttachments(MsgHandle msg, ListHandle names) {
  int16_t type = 0, size = 0;
  uint16_t count = 0;
  if (StatusCode st = lstInfo(names, &type, &size, &count)) {
    eximPrint("%s", expErr(33));
    return st;
  }
  // A first pass counts what will be written, as the heading line and the (a of k) in each
  // separator need the total beforehand. Its filter must match the one in the second loop, or the
  // numbers won't agree.
  uint16_t k = 0;
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t name[258] = {};
    uint16_t full = 0;
    if (lstGetEx(names, i, name, sizeof name, &full) != 0) continue;
    if (gState.exportAttachments || eximIsSpecialAttachment(name)) ++k;
  }
  char line[64];
  std::snprintf(line, sizeof line, k == 1 ? "[%d attachment follows]\r\n" : "[%d attachments follow]\r\n", k);
  if (StatusCode st = out(line)) return st;
  StatusCode last = 0;
  uint16_t a = 0;
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t name[258] = {};
    uint16_t full = 0;
    if (lstGetEx(names, i, name, sizeof name, &full) != 0) continue;
    if (!gState.exportAttachments && !eximIsSpecialAttachment(name)) continue;
    ++a;
    const std::string shown = expSeparatorName(name + 1, name[0]);
    AttachmentInfo record;
    if (gState.attachmentsToDirectory) {
      ++gState.attachmentCounter;
      char file[32];
      // The counter is written as five hexadecimal digits: 26 gives x0001a.att. The export text
      // shows the upper-case form X0001A.ATT with the attachment's own name behind it.
      std::snprintf(file, sizeof file, "x%-5.5x.att", gState.attachmentCounter);
      const std::string path = std::string(gState.attachmentDirectory) + file;
      FileNumber f = 0;
      // A file that can't be opened ends the loop at once, unlike an attachment that can't be
      // read, which is reported before the next one is tried.
      if (StatusCode st = filOpen(path.c_str(), gState.enciphered ? "w+e" : "w", nullptr, &f)) {
        eximPrint(expErr(34), path.c_str());
        eximPrint(expErr(35), a);
        last = st;
        break;
      }
      std::string upper = file;
      for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
      char head[64];
      std::snprintf(head, sizeof head, "-----  Attachment %2u written to file \"", unsigned(a));
      const std::string l = std::string(head) + upper + "\"  (\"" + shown + "\")\r\n\r\n\r\n";
      last = expWriteBytes(&gState.output, l.data(), l.size());
      if (last == 0) {
        last = msgReadAttachment(msg, name, expAttachmentToFile, reinterpret_cast<uintptr_t>(&f), &record);
        if (last) eximPrint(expErr(36), int(shown.size()), shown.c_str());
      }
      // The file is closed whatever the read gave; its close error counts only if nothing failed
      // before.
      const StatusCode closed = filClose(&f);
      if (last == 0) last = closed;
      if (last == kFstrShortWrite) break;
    } else {
      const std::string l = "\r\n-----------------  ATTACHMENT \"" + shown + "\"  (" + std::to_string(a) + " of " +
                            std::to_string(k) + ")  -----------------\r\n\r\n";
      last = expWriteBytes(&gState.output, l.data(), l.size());
      if (last == 0) {
        // The hex column carries over from the last body, so it's reset before each one.
        // expEndHexBody then runs even after a failed read, to finish a partial body before more
        // text follows.
        expResetHexColumn();
        last = msgReadAttachment(msg, name, toHex, 0, &record);
        if (last) eximPrint(expErr(36), int(shown.size()), shown.c_str());
        const StatusCode ended = expEndHexBody(&gState.output);
        if (last == 0) last = ended;
      }
      if (last == kFstrShortWrite) break;
    }
  }
  return last;
}

// Packs the message, then writes its uid, its named attributes and last its attachments. *packed
// becomes 1 once mtlPack succeeds and stays so on a later error, which tells the caller to remove
// the packed attachment again whatever this returns.
StatusCode expWriteMessage(FolderRef folder, MsgId id, MsgHandle msg, uint8_t* packed) {
  *packed = 0;
  // Asked before packing, so the answer describes the message as stored and not what mtlPack
  // leaves.
  const bool alreadyPacked = !expNeedsPacking(msg);
  ListHandle list = nullptr;
  if (StatusCode st = msgDiscardChanges(msg)) return st;
  if (StatusCode st = alreadyPacked ? mtlPack(msg, 2, 1) : mtlPack(msg, 1, 0)) return st;
  *packed = 1;
  AttrValue v;
  if (msgGet(msg, kAttrTickle, &v) == 0) {
    // Only messages with a tickle attribute go into the exported list, where expWasExported looks
    // them up later. messageBoundRules makes expFinish write a rule section even when no user
    // rules were asked for.
    uint8_t element[26] = {};
    valPut32(element, folder.id);
    valPut32(element + 4, folder.second);
    std::memcpy(element + 8, id.bytes.data(), kMsgIdSize);
    if (gState.exported) lstInsert(gState.exported, -1, element, sizeof element);
    gState.messageBoundRules = 1;
  }
  char uid[128] = {};
  // A uid that can't be converted is written as an empty text, so the attribute line is still
  // attempted.
  if (mtl_MsgUid2Str(&id, uid, sizeof uid) != 0) uid[0] = '\0';
  uint8_t p[256];
  vavuzoToPStr(uid, p);
  AttrValue uidValue;
  valSetText(&uidValue, p);
  if (StatusCode st = expWriteAttributeC(&gState.output, "Original Message Uid", &uidValue)) return st;
  // This changes attributes of the open message, so it comes before the field list is opened and
  // the loop below sees the reduced lists.
  if (!gState.exportAttachments)
    if (StatusCode st = expPrepareAttachments(msg)) return st;
  FieldListIter it;
  if (StatusCode st = msgOpenFieldList(&it, msg)) return st;
  StatusCode st = 0;
  AttrNumber attr = 0;
  while (msgFieldListNext(&it, &attr) == 0) {
    if (attr == kAttrAttachments) continue;
    AttrValue value;
    if (msgGet(msg, attr, &value) != 0) continue;
    uint8_t name[256] = {};
    NameKind kind = 0;
    // Attributes without a name, or whose name is of another kind, are left out of the file
    // without an error.
    if (nmtGetName(attr, name, &kind) != 0 || kind != kNmtAttrName) continue;
    if ((st = expWriteAttribute(&gState.output, name, &value))) break;
  }
  // Needed after a break as well as after a full pass, so it stands before the error return.
  if (it.onEnd) it.onEnd(&it);
  if (st) return st;
  if (msgListAttachments(msg, &list) != 0 || !list) return 0;
  uint16_t n = 0, k = 0;
  lstCount(list, &n);
  // Counted first so that a message whose attachments are all filtered out gets no attachment line
  // at all.
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t name[258] = {};
    uint16_t full = 0;
    if (lstGetEx(list, i, name, sizeof name, &full) == 0 && (gState.exportAttachments || eximIsSpecialAttachment(name)))
      ++k;
  }
  if (k > 0) {
    uint8_t name[256] = {};
    nmtGetName(kAttrAttachments, name, nullptr);
    st = expWriteBytes(&gState.output, name + 1, name[0]);
    if (st == 0) st = out(": ");
    if (st == 0) st = expWriteAttachments(msg, list);
  }
  memDisposeHandle(list);
  return st;
}

// ---- the end ---------------------------------------------------------------------------------------

StatusCode expFinish() {
  // With no rules to write, just the closing line is due, and nothing at all for a rules-only run.
  // systemRules isn't tested here: it only widens a rule section that one of the other two flags
  // has called for.
  if (!gState.rules && !gState.messageBoundRules) {
    if (gState.rulesOnly) return 0;
    return out("\r\n===========  EXPORT COMPLETE  ===========\r\n\r\n");
  }
  if (!gState.rulesOnly) {
    if (StatusCode st = out("\r\n\r\n===========  RULE EXPORT  ===========\r\n\r\n")) return st;
    eximPrint("%s", expMsg(24)[0] ? expMsg(24) : "\r\n\r\nExporting rules:\r\n\r\n");
  }
  if (StatusCode st = eximRulInit()) {
    eximPrint("%s", expErr(18)[0] ? expErr(18) : "export: unable to initialize rule engine");
    return st;
  }
  // The flags add up: user rules and a message with tickle rules, but no system rules, give
  // kRulUser | kRulMessageBound.
  uint16_t selection = 0;
  if (gState.rules) selection |= kRulUser;
  if (gState.systemRules) selection |= kRulSystem;
  if (gState.messageBoundRules) selection |= kRulMessageBound;
  StatusCode st = eximRulExportToStream(selection, gState.console, &gState.output);
  // The closing line is written even after a failed rule export, whose error is kept over an error
  // of this line.
  if (!gState.rulesOnly) {
    const StatusCode e = out("\r\n===========  EXPORT COMPLETE  ===========\r\n\r\n");
    if (st == 0) st = e;
  }
  return st;
}

// May be called more than once, or before anything was opened: each part is guarded and marks
// itself as done. Afterwards expWasExported answers 0 for every message, so lookups must come
// first.
StatusCode expClose() {
  StatusCode st = 0;
  if (gState.outputOpened) {
    st = fstrClose(&gState.output);
    gState.outputOpened = 0;
  }
  if (gState.exported) {
    if (StatusCode f = memDisposeHandle(gState.exported)) {
      eximPrint("%s", vavuzoTextOr(kOmsnXerr, 62, "vavuzo export: Unable to release exported list\n"));
      if (st == 0) st = f;
    }
    gState.exported = nullptr;
  }
  return st;
}

// Searches the list from front to back, so a lookup takes longer the more messages are recorded.
// Without a list, as after expClose, the answer is 0.
uint8_t expWasExported(FolderRef folder, MsgId id) {
  if (!gState.exported) return 0;
  uint16_t n = 0;
  lstCount(gState.exported, &n);
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t e[26] = {};
    if (lstGet(gState.exported, i, e) != 0) continue;
    if (expCompareExported(e, folder, id)) return 1;
  }
  return 0;
}

// ---- the tool's folder loop -----------------------------------------------------------------------

StatusCode expWriteFolders() {
  // first keeps the earliest write error while the loop goes on where it can; fatal ends both
  // loops. Folders and messages that can't be opened are reported and skipped without touching
  // first, so they don't fail the export.
  ListHandle folders = nullptr;
  StatusCode first = 0;
  if (StatusCode st = fdrListFolders(&folders, 0)) return st;
  uint16_t n = 0;
  lstCount(folders, &n);
  if (gState.allFolders && gState.folderCount == 0) eximPrint(expMsg(29), n);
  eximPrint("%s", expMsg(25));
  bool fatal = false;
  for (uint16_t i = 0; i < n && !fatal; ++i) {
    uint8_t element[22 + 256] = {};
    uint16_t full = 0;
    // Ten bytes are the least that hold what is read below: the id at 0, the second value at 4 and
    // the 16-bit message count at 8.
    if (lstGetEx(folders, i, element, sizeof element, &full) != 0 || full < 10) {
      eximPrint(expErr(21), i + 1);
      continue;
    }
    FolderRef ref;
    ref.id = valGet32(element);
    ref.second = valGet32(element + 4);
    const uint16_t entryCount = valGet16(element + 8);
    uint8_t storeName[256] = {};
    if (fdrGetNameById(ref, storeName) != 0) {
      eximPrint(expErr(21), i + 1);
      continue;
    }
    const std::string name = folderNameForFile(storeName);
    // Without names each folder is selected. Names select the matches, and names together with
    // allFolders select the rest: with INBOX named, INBOX matches, turns false and is skipped,
    // while SENT turns true.
    bool selected = gState.folderCount == 0;
    for (uint16_t k = 0; k < gState.folderCount && !selected; ++k)
      selected = eximNameMatches(name, gState.folderNames[k]);
    if (gState.folderCount && gState.allFolders) selected = !selected;
    if (!selected) continue;
    FolderHandle handle = nullptr;
    if (fdrGetHandle(ref, &handle) != 0) {
      eximPrint(expErr(22), name.c_str());
      continue;
    }
    OrderHandle order = nullptr;
    ListHandle ids = nullptr;
    if (fdrOpenOrder(&order, handle, 0, 0, &ids) != 0) {
      eximPrint(expErr(23), name.c_str());
      fdrRelease(handle);
      continue;
    }
    uint16_t m = 0;
    if (!ids || lstCount(ids, &m) != 0) {
      eximPrint(expErr(24), name.c_str());
      fdrCloseOrder(order);
      fdrRelease(handle);
      continue;
    }
    // A count that differs from the folder list is only reported; m, the number of ids found,
    // governs the loop.
    if (m != entryCount) eximPrint(expErr(25), name.c_str());
    uint8_t shown[256];
    vavuzoToPStr(name, shown);
    eximPrint(expMsg(7), i + 1, name.c_str(), 0, m);
    StatusCode st = expWriteFolderStart(shown, i + 1, n, ref.id);
    if (st) {
      if (!first) first = st;
      fatal = true;
    }
    for (uint16_t j = 0; j < m && !fatal; ++j) {
      eximPrint(expMsg(7), i + 1, name.c_str(), j + 1, m);
      // The separator goes out before the message is opened, so one that can't be read still has
      // its numbered line and the count stays in step.
      if ((st = expWriteMessageLine(j + 1, m))) {
        if (!first) first = st;
        fatal = true;
        break;
      }
      uint8_t entry[256] = {};
      uint16_t len = 0;
      if (lstGetEx(ids, j, entry, sizeof entry, &len) != 0 || len < kMsgIdSize) {
        eximPrint(expErr(26), j + 1);
        continue;
      }
      MsgId id;
      std::memcpy(id.bytes.data(), entry, kMsgIdSize);
      MsgHandle msg = nullptr;
      if (msgGetHandle(&msg, id, ref) != 0) {
        eximPrint(expErr(27), j + 1);
        continue;
      }
      uint8_t packed = 0;
      st = expWriteMessage(ref, id, msg, &packed);
      // A failed message is reported and the next one tried, except after a short write, which
      // ends the export.
      if (st) {
        eximPrint(expErr(28), j + 1);
        if (!first) first = st;
        if (st == kFstrShortWrite) fatal = true;
      }
      // Undoes the packing also when writing failed. Changes are discarded before the handle is
      // closed, to drop the edits that the export made to the message. A message error from the
      // removal ends the whole run.
      if (packed) {
        const StatusCode removed = mtlRemovePackedAttachment(msg);
        if (removed && mtlIsMessageError(removed)) {
          msgDiscardChanges(msg);
          msgClose(msg);
          if (!first) first = removed;
          fatal = true;
          break;
        }
        msgDiscardChanges(msg);
      }
      if (msgClose(msg) != 0) eximPrint(expErr(29), j + 1);
    }
    eximPrint("\n");
    if (m == 0 && !fatal)
      if ((st = expWriteEmptyFolder()) && !first) first = st;
    // Released in reverse order of opening: the order first, then the folder handle it was opened
    // on.
    if (fdrCloseOrder(order) != 0) eximPrint(expErr(30), name.c_str());
    if (fdrRelease(handle) != 0) eximPrint(expErr(31), name.c_str());
  }
  if (memDisposeHandle(folders) != 0) eximPrint("%s", expErr(32));
  return first;
}
