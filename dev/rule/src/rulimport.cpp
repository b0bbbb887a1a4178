// Message import from a text file of field values: one message per line,
// the values in the order of the field names, separated by the list
// separator, in the text dump format (quoted texts, bare numbers and
// words). A field name in brackets names a message attribute, any other
// name a rule variable. The imported messages are those the client's
// message-file reader makes, and they become the selection.
#include <cstring>

#include "fstr.h"
#include "log.h"
#include "rulmsgint.h"
#include "ruleint.h"
#include "stg.h"
#include "txv.h"

using rulint::gCurrent;

namespace {

constexpr uint32_t kSetAllowsDialogs = 0x08;
constexpr SettingId kStgAllowDialogs = 17027;
constexpr FolderId kFolderImported = 4;
constexpr uint16_t kProgressImport = 2;

bool isEmpty(const AttrValue* v) { return !v || v->type == kValEmpty; }

struct MessageSink {
  MsgHandle message = nullptr;
};

StatusCode storeField(void* argument, const uint8_t* name, AttrValue* value) {
  return rulSetNamedField(static_cast<MessageSink*>(argument)->message, name, value);
}

}  // namespace

StatusCode rulCheckPermission() {
  RuleSelection sel;
  if (rulint::seams().saveSelection(&sel) == 0 && (sel.setFlags & kSetAllowsDialogs)) return 0;
  return stgGetLong(kStgAllowDialogs) != 0 ? 0 : kRulNotPermitted;
}

StatusCode rulReadImportRecord(StreamHandle* stream, ListHandle names, RulFieldSink sink, void* argument,
                               uint16_t* fields) {
  *fields = 0;
  uint16_t n = 0;
  if (StatusCode st = lstCount(names, &n)) return st;
  StatusCode ending = 0;
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t name[258] = {};
    uint16_t full = 0;
    if (StatusCode st = lstGetEx(names, i, name, sizeof name, &full)) return st;
    AttrValue v;
    StatusCode st = txvReadValue(stream, &v, intlListSeparator());
    if (st != 0 && st != kTxvLineEnd && st != kTxvDataEnd) {
      valFree(&v);
      return st;
    }
    const bool got = v.type != kValEmpty;
    if (got || st == 0) ++*fields;
    if (got) {
      StatusCode stored = sink(argument, name, &v);
      valFree(&v);
      if (stored) return stored;
    }
    if (st) {
      ending = st;
      break;
    }
  }
  if (ending == 0) {
    // The rest of the line beyond the last field is not read.
    StatusCode st = txvSkipLine(stream);
    if (st == kTxvDataEnd) ending = st;
    else if (st && st != kTxvLineEnd) return st;
  }
  if (*fields == 0) return ending == kTxvDataEnd ? kTxvDataEnd : 0;
  return 0;
}

StatusCode rulImportMessageFile(AttrValue* form, RuleImportRecord* record) {
  uint8_t formName[256] = {};
  if (isEmpty(form)) {
    intlGetStdText(1, formName);
  } else {
    AttrValue copy;
    StatusCode st = valCopy(form, &copy);
    if (st == 0) st = rulValueToPlainText(&copy);
    if (st == 0 || st == kValCut) std::memcpy(formName, copy.payload.data(), size_t(copy.payload[0]) + 1);
    valFree(&copy);
    if (st && st != kValCut) return st;
  }
  StubMessageRequest request;
  request.form = formName;
  if (StatusCode st = stubReadMessageFile("", &request)) return st;
  MessageSink sink;
  sink.message = static_cast<MsgHandle>(request.handle);
  uint16_t fields = 0;
  StatusCode st = rulReadImportRecord(&record->stream, record->names, storeField, &sink, &fields);
  if (st || fields == 0) {
    // Nothing kept: a line without fields, the end of the file, or a failure.
    msgDelete(sink.message);
    return st;
  }
  MsgId id;
  st = msgRelease(sink.message, &id);
  if (st == 0) st = lstInsert(record->ids, -1, id.bytes.data(), kMsgIdSize);
  if (st == 0) ++record->count;
  return st;
}

StatusCode rulStmtImportMessages(ListHandle names, AttrValue* file, AttrValue* form) {
  StatusCode st = rulCheckPermission();
  if (st == 0) {
    st = valToText(file);
    if (st == kValCut) st = 0;
  }
  uint16_t n = 0;
  if (st == 0 && (!names || lstCount(names, &n) != 0 || n == 0)) st = kMsBadArgument;
  RuleImportRecord record;
  record.names = names;
  if (st == 0) st = lstCreate(kLstRawType, kMsgIdSize, 0, &record.ids);
  bool open = false;
  if (st == 0) {
    char path[256] = {};
    pstrToC(file->payload.data(), path);
    st = fstrOpen(path, "r", "r", &record.stream);
    open = st == 0;
  }
  if (st == 0) {
    const bool active = rulProgressBegin(kProgressImport, 0, 0, true);
    while (st == 0) {
      st = rulImportMessageFile(form, &record);
      if (st == 0) st = rulProgressStep(kProgressImport, 1);
    }
    if (!active) rulProgressEnd(kProgressImport);
  }
  if (st == kTxvDataEnd) {
    SearchResult* result = nullptr;
    st = rulNewSearchResult(1, &result);
    if (st == 0) {
      result->entries[0].folder.id = kFolderImported;
      result->entries[0].ids = record.ids;
      record.ids = nullptr;
      if (gCurrent) gCurrent->foundCount = record.count;
      st = rulSetFound(result, record.count);
    }
  }
  if (open) {
    const StatusCode closed = fstrClose(&record.stream);
    if (!st) st = closed;
  }
  memDisposeHandle(record.ids);
  return st;
}

StatusCode rulStmtImport(AttrValue* names, AttrValue* file, AttrValue* form) {
  ListHandle list = nullptr;
  StatusCode st = isEmpty(names) ? 0 : rulFieldNames(names, &list);
  if (st == 0) st = rulStmtImportMessages(list, file, form);
  memDisposeHandle(list);
  valFree(names);
  valFree(file);
  valFree(form);
  return st;
}
