// After an upload: the transaction step on the network store and the
// update step on the local store.
//
// VAVUZO.TRN, written by the upload import: per message created in the
// network store two lines, each ended by LF, of at most 20 characters: the
// FolderId in decimal and the message's id text.
//
// VAVUZO.UPD, written by the transaction step, read by the update step:
// records of 614 bytes, little-endian:
//
//   offset size  field
//   0      2     operation: 1 delete the local message, 2 link it
//   2      50    local message id text, zero-terminated (zero-filled)
//   52     256   local folder name
//   308    50    network message id text
//   358    256   network folder name
//
// A record whose network texts are empty stands for a network parent that
// was not found: the local message then only loses its link (it uploads
// again as a new message), it is never deleted for it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "fstr.h"
#include "mem.h"
#include "ms.h"
#include "txv.h"
#include "val.h"
#include "vavuzo.h"

namespace {

const AttrNumber kLinkFolder = 112, kLinkId = 113, kSyncFlags = 159, kAttachmentSizes = 160;
const AttrNumber kCopyMark = 110, kModifiedMark = 111, kOriginFolder = 114, kOriginId = 115;

unsigned long handleNumber(MsgHandle msg) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(msg) & 0xFFFFFFFFu);
}
unsigned long idNumber(const MsgId& id) {
  return static_cast<unsigned long>(id.bytes[0] | id.bytes[1] << 8 | id.bytes[2] << 16 |
                                    static_cast<uint32_t>(id.bytes[3]) << 24);
}

void putText(uint8_t* at, size_t size, const std::string& text) {
  std::memset(at, 0, size);
  std::memcpy(at, text.data(), std::min(text.size(), size - 1));
}
std::string getText(const uint8_t* at, size_t size) {
  size_t n = 0;
  while (n < size && at[n]) ++n;
  return std::string(reinterpret_cast<const char*>(at), n);
}

}  // namespace

void vavuzoPackUpdateRecord(const UpdateRecord& r, uint8_t* out) {
  out[0] = static_cast<uint8_t>(r.operation & 0xFF);
  out[1] = static_cast<uint8_t>(r.operation >> 8);
  putText(out + 2, 50, r.localId);
  putText(out + 52, 256, r.localFolder);
  putText(out + 308, 50, r.networkId);
  putText(out + 358, 256, r.networkFolder);
}

void vavuzoUnpackUpdateRecord(const uint8_t* in, UpdateRecord* r) {
  r->operation = static_cast<uint16_t>(in[0] | in[1] << 8);
  r->localId = getText(in + 2, 50);
  r->localFolder = getText(in + 52, 256);
  r->networkId = getText(in + 308, 50);
  r->networkFolder = getText(in + 358, 256);
}

namespace {

bool equalNoCase(const std::string& a, const char* b) {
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


// The transaction file's next line: 0, 139 at its end, or the reader's failure.
StatusCode readLine(StreamHandle* trn, std::string* line) {
  uint8_t buffer[256];
  StatusCode st = txvReadLine(trn, buffer, 21);
  if (st) return st;
  *line = vavuzoPStrText(buffer);
  return 0;
}

// Removes the marks of the synchroniser's own bookkeeping (the modified
// mark 111 and the copy mark 110); true when the copy mark was there.
bool clearMarks(MsgHandle msg) {
  AttrValue modified;
  if (vavuzoReadRaw(msg, kModifiedMark, &modified) == 0 && modified.payload[0] && vavuzoRemoveAttr(msg, kModifiedMark))
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 72), handleNumber(msg));
  AttrValue copy;
  bool isCopy = vavuzoReadRaw(msg, kCopyMark, &copy) == 0;
  if (isCopy) {
    if (vavuzoRemoveAttr(msg, kCopyMark)) vavuzoPrint(1, vavuzoText(kOmsnXerr, 73), handleNumber(msg));
  }
  return isCopy;
}

// The link pair as stored (no defaults): false when either is absent.
bool rawLink(MsgHandle msg, std::string* folder, MsgId* parent, bool* parentKnown, uint32_t* firstWord) {
  AttrValue f, i;
  if (vavuzoReadRaw(msg, kLinkFolder, &f)) return false;
  if (vavuzoReadRaw(msg, kLinkId, &i)) {
    return false;
  }
  *folder = f.type == kValText ? vavuzoPStrText(f.payload.data()) : std::string();
  *firstWord = valGet32(i.payload.data());
  *parentKnown = true;
  if (i.type == kValLong) {
    // Older links stored the id's first 32 bits as a number.
    *parent = MsgId{};
    uint32_t n = static_cast<uint32_t>(valLongOf(i));
    for (int b = 0; b < 4; ++b) parent->bytes[b] = static_cast<uint8_t>(n >> (8 * b));
  } else {
    std::string text = i.type == kValText ? vavuzoPStrText(i.payload.data()) : std::string();
    StatusCode st = mtl_MsgStr2Uid(text.c_str(), parent);
    if (st) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 100), long{st});
      *parentKnown = false;
    }
  }
  return true;
}

// The end of a pair's transaction on the network message: its origin (when
// it still has one) and the synchroniser's marks go, the link names the
// message itself. Each change is written apart, so a replay may find any of
// them done: done again they change nothing.
void finishMessage(MsgHandle msg, const std::string& networkFolder, const std::string& networkId, bool origin) {
  if (origin && vavuzoClearLink(1, msg)) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 71), static_cast<long>(handleNumber(msg)));
  } else if (!origin) {
    // What is left of an origin half taken off.
    vavuzoRemoveAttr(msg, kOriginFolder);
    vavuzoRemoveAttr(msg, kOriginId);
  }
  clearMarks(msg);
  if (vavuzoSetLink(0, msg, networkFolder.c_str(), networkId.c_str(), 0, nullptr))
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 77), static_cast<long>(handleNumber(msg)));
  if (msgClose(msg)) vavuzoPrint(1, vavuzoText(kOmsnXerr, 78), static_cast<long>(handleNumber(msg)));
}

// The network ids of the records the update file holds; the file is left
// positioned at its end.
StatusCode recordedPairs(std::set<std::string>* ids) {
  StreamHandle* f = &vavuzoRun().updateFile;
  StatusCode st = fstrSeek(f, 0, 0);
  for (;;) {
    if (st) return st;
    uint8_t bytes[kUpdateRecordSize];
    uint16_t got = 0;
    st = fstrRead(f, bytes, kUpdateRecordSize, &got);
    if (got < kUpdateRecordSize) break;
    UpdateRecord r;
    vavuzoUnpackUpdateRecord(bytes, &r);
    if (!r.networkId.empty()) ids->insert(r.networkId);
  }
  return fstrSeek(f, 0, 2);
}

}  // namespace

StatusCode vavuzoApplyTransactions() {
  VavuzoRun& run = vavuzoRun();
  vavuzoPrint(1, vavuzoText(kOmsnStat, 5), run.storePath);
  StatusCode st = fstrSeek(&run.transactionFile, 0, 0);
  if (st) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 65), run.transactionPath);
    return st;
  }
  UpdateRecord record;
  FolderHandle folder = nullptr;
  FolderRef ref;
  bool haveFolder = false;
  std::string folderName;  // the network folder of the current pairs, kept apart from the record
  // A replay: the pairs whose records the stopped run already wrote.
  std::set<std::string> recorded;
  if (run.replaying && (st = recordedPairs(&recorded))) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 82), run.updatePath);
    return st;
  }
  for (;;) {
    std::string idLine, textLine;
    st = readLine(&run.transactionFile, &idLine);
    if (st == kTxvDataEnd) break;
    if (st == 0) st = readLine(&run.transactionFile, &textLine);
    char* end = nullptr;
    unsigned long folderId = st == 0 ? std::strtoul(idLine.c_str(), &end, 10) : 0;
    if (st == 0 && (idLine.empty() || *end != '\0' || folderId > 0xFFFFFFFFul)) st = kTxvParseError;
    if (st) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 66), run.transactionPath);
      if (haveFolder) fdrRelease(folder);
      return st;
    }
    // Folder.
    if (!haveFolder || ref.id != folderId) {
      if (haveFolder && (st = fdrRelease(folder))) {
        vavuzoPrint(1, vavuzoText(kOmsnXerr, 67), static_cast<unsigned long>(ref.id));
        return st;
      }
      haveFolder = false;
      ref = FolderRef{static_cast<FolderId>(folderId), 0};
      if ((st = fdrGetHandle(ref, &folder))) {
        vavuzoPrint(1, vavuzoText(kOmsnXerr, 68), folderId);
        return st;
      }
      haveFolder = true;
      uint8_t name[256] = {};
      if ((st = fdrGetNameById(ref, name))) {
        vavuzoPrint(1, vavuzoText(kOmsnXerr, 69), folderId, 0ul);
        fdrRelease(folder);
        return st;
      }
      folderName = vavuzoPStrText(name);
      vavuzoPrint(1, vavuzoText(kOmsnStat, 6), folderName.c_str());
    }
    record.networkFolder = folderName;
    // Message. An id text that does not convert names no message: skipped.
    MsgId id;
    if ((st = mtl_MsgStr2Uid(textLine.c_str(), &id))) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 100), long{st});
      continue;
    }
    record.networkId = textLine;
    MsgHandle msg = nullptr;
    if (msgGetHandle(&msg, id, ref)) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 69), static_cast<unsigned long>(ref.id), idNumber(id));
      continue;
    }
    // Origin.
    char localFolder[256], localId[50];
    if ((st = vavuzoGetLink(1, msg, localFolder, sizeof localFolder, localId, sizeof localId, nullptr, nullptr)) ||
        (!localFolder[0] && !localId[0])) {
      if (run.replaying) {
        // Done by the run that stopped, or begun: once its record is written
        // the origin is the first change to go, the rest is finished here.
        if (recorded.count(textLine)) finishMessage(msg, record.networkFolder, record.networkId, false);
        else msgClose(msg);
        continue;
      }
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 70), handleNumber(msg), int{st});
      msgDelete(msg);
      continue;
    }
    record.localFolder = localFolder;
    record.localId = localId;
    if (recorded.count(textLine)) {
      // A stopped run wrote this pair's record but stopped before it took the
      // origin off the network message: only that part is done again.
      finishMessage(msg, record.networkFolder, record.networkId, true);
      continue;
    }
    AttrValue copyMark;
    bool isCopy = vavuzoReadRaw(msg, kCopyMark, &copyMark) == 0;
    record.operation = 2;
    std::string linkFolder;
    MsgId parent;
    bool parentKnown = false;
    uint32_t firstWord = 0;
    bool linked = rawLink(msg, &linkFolder, &parent, &parentKnown, &firstWord);
    // Made on the laptop (no link), a copy, or a parent that cannot be named:
    // the new message stays as it is.
    if (linked && !isCopy && parentKnown) {
      FolderRef parentFolder;
      uint8_t pname[256];
      vavuzoToPStr(linkFolder, pname);
      bool found = fdrFindByName(pname, &parentFolder) == 0;
      MsgHandle parentMsg = nullptr;
      if (found) {
        if (msgClose(msg)) vavuzoPrint(1, vavuzoText(kOmsnXerr, 78), static_cast<long>(handleNumber(msg)));
        msg = nullptr;
        found = msgGetHandle(&parentMsg, parent, parentFolder) == 0;
        if (found) {
          vavuzoPrint(1, "Deleting old parent message.\n");
          if (msgDelete(parentMsg)) vavuzoPrint(1, vavuzoText(kOmsnXerr, 74), static_cast<long>(handleNumber(parentMsg)));
        }
        if ((st = msgGetHandle(&msg, id, ref))) {
          vavuzoPrint(1, vavuzoText(kOmsnXerr, 69), static_cast<unsigned long>(ref.id), idNumber(id));
          fdrRelease(folder);
          return st;
        }
      }
      if (!found) {
        vavuzoPrint(1, vavuzoText(kOmsnXerr, 75), linkFolder.c_str(), static_cast<unsigned long>(firstWord));
        record.operation = 1;
        record.networkFolder.clear();
        record.networkId.clear();
        if (msgDelete(msg)) vavuzoPrint(1, vavuzoText(kOmsnXerr, 76), static_cast<long>(handleNumber(msg)));
        msg = nullptr;
      }
    }
    // The record is in the file before the network message loses its
    // origin: a run stopped in between finds the origin again, or the record.
    uint8_t bytes[kUpdateRecordSize];
    vavuzoPackUpdateRecord(record, bytes);
    uint16_t written = 0;
    st = fstrWrite(&run.updateFile, bytes, kUpdateRecordSize, &written);
    if (st == 0 && written == kUpdateRecordSize) st = fstrFlush(&run.updateFile, 1);
    if (st || written != kUpdateRecordSize) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 79));
      if (msg) msgClose(msg);
      fdrRelease(folder);
      return st ? st : StatusCode{28};
    }
    if (record.operation == 2 && msg) finishMessage(msg, record.networkFolder, record.networkId, true);
  }
  if (haveFolder && (st = fdrRelease(folder))) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 80), static_cast<unsigned long>(ref.id));
    return st;
  }
  return 0;
}

StatusCode vavuzoApplyUpdates() {
  VavuzoRun& run = vavuzoRun();
  vavuzoPrint(1, vavuzoText(kOmsnStat, 7), run.storePath);
  if (!run.updateOpen) {
    vavuzoPrint(1, vavuzoText(kOmsnStat, 8));
    return 0;
  }
  MemHandle work = memNewHandle(256);
  if (!work) return 0xFFFF;
  StatusCode st = fstrSeek(&run.updateFile, 0, 0);
  if (st) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 81), run.updatePath);
    memDisposeHandle(work);
    return st;
  }
  const SyncConfig& cfg = vavuzoConfig();
  StatusCode result = 0;
  for (;;) {
    uint8_t bytes[kUpdateRecordSize];
    uint16_t got = 0;
    st = fstrRead(&run.updateFile, bytes, kUpdateRecordSize, &got);
    if (got < kUpdateRecordSize) break;  // the end, or a short last record
    if (st) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 82), run.updatePath);
      result = st;
      break;
    }
    UpdateRecord record;
    vavuzoUnpackUpdateRecord(bytes, &record);
    enum { kDelete = 1, kLink = 2, kUnlink = 3 } op =
        !equalNoCase(record.localFolder, "Shadow-Trash") && cfg.saveRemote ? kLink : kDelete;
    if (record.networkFolder.empty() && record.networkId.empty()) op = kUnlink;
    char name[256];
    std::snprintf(name, sizeof name, "%s", record.localFolder.c_str());
    vavuzoFromStoreCharset(name);
    uint8_t pname[256];
    vavuzoToPStr(name, pname);
    FolderRef ref;
    if (fdrFindByName(pname, &ref)) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 83), name);
      continue;
    }
    MsgId id;
    if ((st = mtl_MsgStr2Uid(record.localId.c_str(), &id))) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 100), long{st});
      continue;
    }
    MsgHandle msg = nullptr;
    if (msgGetHandle(&msg, id, ref)) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 69), static_cast<unsigned long>(ref.id), idNumber(id));
      continue;
    }
    if (op == kDelete) {
      vavuzoPrint(1, vavuzoText(kOmsnStat, 9));
      if (msgDelete(msg)) vavuzoPrint(1, vavuzoText(kOmsnXerr, 84), static_cast<long>(handleNumber(msg)));
      msg = nullptr;
    } else if (op == kLink) {
      char netFolder[256];
      std::snprintf(netFolder, sizeof netFolder, "%s", record.networkFolder.c_str());
      vavuzoFromStoreCharset(netFolder);
      if (vavuzoSetLink(0, msg, netFolder, record.networkId.c_str(), 0, nullptr))
        vavuzoPrint(1, vavuzoText(kOmsnXerr, 85), static_cast<long>(handleNumber(msg)));
      clearMarks(msg);
    } else {
      const AttrNumber linkAttrs[] = {kLinkFolder, kLinkId, kSyncFlags, kAttachmentSizes};
      for (AttrNumber a : linkAttrs)
        if (vavuzoRemoveAttr(msg, a)) {
          vavuzoPrint(1, vavuzoText(kOmsnXerr, 85), static_cast<long>(handleNumber(msg)));
          break;
        }
      clearMarks(msg);
    }
    if (msg && msgClose(msg)) vavuzoPrint(1, vavuzoText(kOmsnXerr, 87), static_cast<long>(handleNumber(msg)));
  }
  memDisposeHandle(work);
  return result;
}
