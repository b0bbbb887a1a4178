// Writing message attributes: the declared-type check every change goes
// through, assignment and clearing, fields named by text, attaching files,
// saving an attachment and appending to the body.
#include <cstring>
#include <vector>

#include "deroz.h"
#include "fil.h"
#include "log.h"
#include "rulmsgint.h"
#include "rulrunint.h"

using rulint::gCurrent;

namespace {

// Changes message attributes and rule variables, with each attribute write ending in
// rulSetMessageAttr. That function converts the value in place to the declared type, checks it,
// hands it to the store and leaves it empty on success, so the callers can free their operands on
// every path. Statements pick their target in order: a message named by an operand, opened and
// closed through NamedMessage, otherwise the current one; assignment also covers a selection.
// Attaching and appending read the old attribute, extend it and write the whole back.
constexpr uint16_t kAttrSubject = 3, kAttrBody = 8, kAttrAttachments = 9, kAttrUnsent = 25, kAttrEncrypted = 35;

bool isEmpty(const AttrValue* v) { return !v || v->type == kValEmpty; }

// The bracket characters of a field name ("CSTR" 277, third and fourth).
void brackets(uint8_t* open, uint8_t* close) {
  size_t count = 0;
  // Each character falls back to its plain bracket if the resource text is too short to supply it.
  const uint8_t* p = rulPunctuation(&count);
  *open = count > 2 ? p[2] : '[';
  *close = count > 3 ? p[3] : ']';
}

// The message named by a non-empty operand, opened for one statement.
struct NamedMessage {
  AttrValue* value = nullptr;
  MsgHandle handle = nullptr;
  bool opened = false;
  StatusCode open(AttrValue* v) {
    value = v;
    StatusCode st = rulOpenMessageValue(v, &handle);
    opened = st == 0;
    return st;
  }
  StatusCode close(StatusCode first) {
    if (!opened) return first;
    opened = false;
    const StatusCode st = rulReleaseMessageValue(value, handle, true);
    handle = nullptr;
    return first ? first : st;
  }
};

MsgHandle currentHandle() { return gCurrent ? gCurrent->message : nullptr; }

// Converts to a text (PStr of a type 8 text) for a file path.
StatusCode pathText(AttrValue* v, char* path) {
  StatusCode st = valToText(v);
  if (st == kValCut) st = 0;
  if (st) return st;
  pstrToC(v->payload.data(), path);
  return 0;
}

struct AssignArgs {
  uint16_t attr = 0;
  const AttrValue* value = nullptr;
};

}  // namespace

uint16_t rulSubjectLimit() { return rulGetTransportOptions().f6; }

// An empty or null value clears the attribute and skips the type checks. On success the value's
// contents belong to the store; on failure they still belong to the caller, possibly already
// converted.
StatusCode rulSetMessageAttr(MsgHandle message, uint16_t attr, AttrValue* value) {
  if (!message) return kRulNoCurrentMessage;
  const bool given = !isEmpty(value);
  if (given) {
    uint16_t declared = 0;
    StatusCode st = rulint::seams().attrType(attr, &declared);
    if (st == kStatusNotFound) return kRulNoEmptyValue;
    if (st) return st;
    if (declared & kValListBit) {
      // The element type is the declared type without its list bit, turned into a one-bit mask:
      // element type 3 gives mask 8.
      const TypeMask element = TypeMask(1) << (declared & kValTypeBits);
      st = valCoerceList(element, value);
      // A single value becomes a list of one, so a lone text can be assigned to a list attribute.
      // The second coercion handles elements that still differ from the declared type after
      // wrapping.
      if (st == 0 && !(value->type & kValListBit)) st = valToList(value, 0);
      if (st == 0 && value->type != declared) st = valCoerceList(element, value);
    } else if ((declared & kValTypeBits) < kValTypeCount) {
      // The range test above keeps the shift within the known types. A type outside it is not
      // converted and must match exactly below.
      st = valCoerce(TypeMask(1) << (declared & kValTypeBits), value);
    }
    if (st) return st;
    if (value->type != declared) return kRulBadValueType;
    if (declared == kValDateTime || declared == kValDate) {
      DateRecord d;
      // The conversion is run only for its result code; the date itself is not used.
      if (tmToDate(valTimeOf(*value), &d) == 34) return kRulDateOutOfRange;
    }
    // The first payload byte is the text's length, so this compares characters without the length
    // byte.
    if (attr == kAttrSubject && value->payload[0] > rulSubjectLimit()) return kRulSubjectTooLong;
  }
  StatusCode st = msgSet(message, attr, given ? value : nullptr);
  if (st == 0 && given) *value = AttrValue{};  // the store keeps what it held
  return st;
}

// ---- assignment --------------------------------------------------------------------------

StatusCode rulAssignSelectedCb(void* argument) {
  const AssignArgs& a = *static_cast<const AssignArgs*>(argument);
  AttrValue copy;
  // Each message gets its own copy because a successful write empties the value. Without it the
  // second selected message would receive an empty value and have its attribute cleared.
  StatusCode st = isEmpty(a.value) ? 0 : valCopy(a.value, &copy);
  if (st == 0) st = rulSetMessageAttr(currentHandle(), a.attr, isEmpty(a.value) ? nullptr : &copy);
  valFree(&copy);
  return st;
}

StatusCode rulStmtAssign(AttrValue* name, AttrValue* message, AttrValue* value) {
  // The name operand becomes a name id in place; the name table is then asked only for the kind,
  // which decides between variable and attribute.
  StatusCode st = valToAttrRef(name);
  NameKind kind = 0;
  NameId id = 0;
  if (st == 0) {
    id = valGet16(name->payload.data());
    uint8_t spelling[256] = {};
    st = nmtGetName(id, spelling, &kind);
  }
  if (st == 0 && value) st = rulResolveValues(value, nullptr);
  if (st == 0) {
    // A variable belongs to no message, so the message operand is ignored for it. Clearing one
    // stores an empty value.
    if (kind == kNmtVariableName) {
      AttrValue none;
      valSetEmpty(&none);
      st = rulSetVariable(id, value ? value : &none);
    } else if (!isEmpty(message)) {
      NamedMessage m;
      st = m.open(message);
      if (st == 0) st = m.close(rulSetMessageAttr(m.handle, id, value));
    } else if (gCurrent && gCurrent->selection) {
      // The arguments only borrow the value, which stays owned here and is freed after the walk.
      AssignArgs a{id, value};
      st = rulForEachSelected(rulAssignSelectedCb, nullptr, &a);
    } else {
      st = rulSetMessageAttr(currentHandle(), id, value);
    }
  }
  valFree(name);
  valFree(message);
  if (value) valFree(value);
  return st;
}

// The null value is what marks clearing: rulStmtAssign then skips resolving and writes an empty
// value.
StatusCode rulStmtClear(AttrValue* name, AttrValue* message) { return rulStmtAssign(name, message, nullptr); }

// ---- fields named by text ------------------------------------------------------------------

namespace {

// The attribute or variable a field name names; bracketed tells which.
StatusCode fieldId(const uint8_t* name, bool create, NameId* id, bool* bracketed) {
  uint8_t open = 0, close = 0;
  brackets(&open, &close);
  uint8_t bare[256] = {};
  *bracketed = name[0] >= 2 && name[1] == open && name[name[0]] == close;
  if (*bracketed) {
    // For "[Subject]" the length byte is 9; the bare name gets length 7 and its characters start
    // at offset 2, behind the length byte and the opening bracket.
    bare[0] = uint8_t(name[0] - 2);
    std::memcpy(bare + 1, name + 2, bare[0]);
  } else {
    std::memcpy(bare, name, size_t(name[0]) + 1);
  }
  // Attribute names are only looked up, even when create is set; an unknown variable name is added
  // only when the caller writes to it.
  const uint16_t flags = *bracketed || !create ? kNmtLookupOnly : 0;
  return nmtLookup(bare, *bracketed ? kNmtAttrName : kNmtVariableName, flags, 0, id);
}

}  // namespace

StatusCode rulGetNamedFieldOf(MsgHandle message, const uint8_t* name, AttrValue* out) {
  valSetEmpty(out);
  NameId id = 0;
  bool bracketed = false;
  StatusCode st = fieldId(name, false, &id, &bracketed);
  if (st == kValUnknownName && !bracketed) return 0;  // a variable never written is empty
  if (st) return st;
  return bracketed ? rulGetMessageAttr(message, id, 0, out) : rulGetVariable(id, out);
}

StatusCode rulSetNamedField(MsgHandle message, const uint8_t* name, AttrValue* value) {
  NameId id = 0;
  bool bracketed = false;
  // An unknown bracketed name is an error here, while an unknown variable comes into being with
  // this write.
  if (StatusCode st = fieldId(name, true, &id, &bracketed)) return st;
  return bracketed ? rulSetMessageAttr(message, id, value) : rulSetVariable(id, value);
}

// ---- attachments and the body ----------------------------------------------------------------

StatusCode rulStmtAttachFile(AttrValue* path, AttrValue* message) {
  char file[256] = {};
  StatusCode st = pathText(path, file);
  // Checked before any message is opened, so a wrong path costs no open and close.
  if (st == 0 && !filExists(file)) st = kRulNoSuchFile;
  NamedMessage m;
  MsgHandle h = nullptr;
  if (st == 0) {
    if (!isEmpty(message)) {
      st = m.open(message);
      h = m.handle;
    } else {
      h = currentHandle();
      if (!h) st = kRulNoCurrentMessage;
    }
  }
  if (st == 0) {
    AttrValue unsent;
    st = rulGetMessageAttr(h, kAttrUnsent, 0, &unsent);
    // Only an unsent message may gain attachments; a missing or non-boolean flag is refused as
    // well.
    if (st == 0 && !(unsent.type == kValBool && unsent.payload[0])) st = kRulNotUnsent;
    valFree(&unsent);
  }
  if (st == 0) {
    AttrValue list;
    st = rulGetMessageAttr(h, kAttrAttachments, 0, &list);
    // An absent attribute and an empty list are treated alike, as having no attachments yet.
    bool none = list.type == kValEmpty;
    if (st == 0 && !none && (list.type & kValListBit)) {
      uint16_t n = 0;
      st = lstCount(valGetHandle(list.payload.data()), &n);
      none = st == 0 && n == 0;
    }
    if (st == 0 && none) {
      valFree(&list);
      // The path is written directly, and rulSetMessageAttr wraps it in a list of one if the
      // attribute is declared as a list. The write empties path, so freeing it below stays
      // correct.
      st = rulSetMessageAttr(h, kAttrAttachments, path);
    } else if (st == 0) {
      // An attachment stored as a single value is turned into a list first, so that the new path
      // can be added beside it.
      if (!(list.type & kValListBit)) st = valToList(&list, 0);
      if (st == 0) st = lstInsertPStr(valGetHandle(list.payload.data()), -1, path->payload.data());
      if (st == 0) st = rulSetMessageAttr(h, kAttrAttachments, &list);
      valFree(&list);
    }
  }
  // Passes st through unchanged when the current message was used.
  st = m.close(st);
  valFree(path);
  valFree(message);
  return st;
}

StatusCode rulStmtSaveAttachment(AttrValue* name, AttrValue* path) {
  StatusCode st = 0;
  MsgHandle h = currentHandle();
  if (!h) st = kRulNoCurrentMessage;
  if (st == 0) {
    AttrValue enc;
    st = rulGetMessageAttr(h, kAttrEncrypted, 0, &enc);
    // Attachments of an encrypted message are not saved; the test comes before either operand is
    // converted.
    if (st == 0 && enc.type == kValBool && enc.payload[0]) st = kRulEncrypted;
    valFree(&enc);
  }
  char file[256] = {};
  if (st == 0) st = pathText(path, file);
  if (st == 0) {
    st = valToText(name);
    if (st == kValCut) st = 0;
  }
  if (st == 0) st = msgSaveAttachmentByName(h, name->payload.data(), file);
  valFree(name);
  valFree(path);
  return st;
}

StatusCode rulStmtAppendBody(AttrValue* value, AttrValue* fileFlag, AttrValue* message) {
  StatusCode st = valToBool(fileFlag);
  const bool isFile = st == 0 && fileFlag->payload[0] != 0;
  if (st == 0) {
    if (isFile) {
      st = valToText(value);
      if (st == kValCut) st = 0;
    } else {
      MemHandle h = nullptr;
      uint8_t* chars = nullptr;
      size_t length = 0;
      st = rulValueText(value, false, &h, &chars, &length);
    }
  }
  NamedMessage m;
  MsgHandle h = nullptr;
  if (st == 0) {
    if (!isEmpty(message)) {
      st = m.open(message);
      h = m.handle;
    } else {
      h = currentHandle();
      if (!h) st = kRulNoCurrentMessage;
    }
  }
  if (st == 0) st = rulAppendToBody(h, value, isFile);
  st = m.close(st);
  valFree(value);
  valFree(fileFlag);
  valFree(message);
  return st;
}

namespace {

// For an empty file this sets empty and returns 0 without touching out, so the caller has to test
// the flag before using the text.
StatusCode readFileText(const char* path, AttrValue* out, bool* empty) {
  *empty = false;
  FileNumber f = kFilNoFile;
  StatusCode st = filOpen(path, "r", "r", &f);
  if (st == kFilMissing) return kRulNoSuchFile;
  if (st) return st;
  uint32_t size = 0;
  st = filSize(&f, &size);
  std::vector<uint8_t> bytes;
  if (st == 0 && size == 0) *empty = true;
  // This has to come before the read, whose length is cut to 16 bits: 70000 bytes would become
  // 4464.
  if (st == 0 && size > uint32_t(memMaxHandleSize())) st = kRulFileTooLarge;
  if (st == 0 && size) {
    bytes.resize(size);
    st = filReadExact(&f, bytes.data(), uint16_t(size));
  }
  // The file is closed after a failed read too, and the read's error is the one kept.
  const StatusCode closed = filClose(&f);
  if (st == 0) st = closed;
  if (st || *empty) return st;
  std::vector<uint8_t> normal(bytes.size());
  // Goes in as the room in the output buffer and comes back as the length of the normalized text,
  // which is what gets stored.
  size_t count = normal.size();
  intlNormalizeSpace(&count, normal.data(), kIntlKeepTab | kIntlKeepLf | kIntlBounded, bytes.size(), bytes.data());
  return valSetLongText(out, normal.data(), count);
}

}  // namespace

StatusCode rulAppendToBody(MsgHandle message, AttrValue* value, bool isFile) {
  AttrValue body;
  StatusCode st = rulGetMessageAttr(message, kAttrBody, 0, &body);
  // A message without a body starts from an empty long text, so joining has a left operand.
  if (st == 0 && body.type == kValEmpty) st = valSetLongText(&body, "", 0);
  AttrValue appended;
  bool shortText = false;
  bool nothing = false;
  if (st == 0) {
    if (isFile) {
      char path[256] = {};
      pstrToC(value->payload.data(), path);
      st = readFileText(path, &appended, &nothing);
    } else {
      // Short texts are followed by a line end, so that successive appends land on separate lines;
      // long texts and file contents are joined as they are.
      shortText = value->type == kValText || value->type == kValText2 || value->type == kValAddress;
      st = valCopy(value, &appended);
    }
  }
  // An empty file leaves the body unwritten and counts as success.
  if (st == 0 && !nothing) {
    st = rulMatchOrConcat(&body, &appended, opConcat);  // frees appended, and body on failure
    if (st == 0 && shortText) {
      AttrValue end;
      valSetText(&end, rulLineEnd());
      st = rulMatchOrConcat(&body, &end, opConcat);
    }
    // Joining may yield a shorter text type, so the result is made a long text before it is
    // written back.
    if (st == 0 && body.type != kValLongText) st = valToLongText(&body);
    if (st == 0) st = rulSetMessageAttr(message, kAttrBody, &body);
  }
  valFree(&appended);
  valFree(&body);
  // The file layer's own length error is reported in the same way as the size check in
  // readFileText.
  return st == kFilTooLong ? kRulFileTooLarge : st;
}
