// Packed attributes: the unpacker.
//
// The file comes from another machine. Every count is checked against the
// bytes present before anything is made from it, the whole file is read once
// without changing the message (a damaged file changes nothing), and only
// attributes that the packer may write and that may be set from received
// data are applied.
#include <cstring>

#include "log.h"
#include "mtlpack.h"
#include "mtlpackint.h"

// Turns the bytes of a packed-attributes file back into attributes of a message. mtlUnpack enters
// through mtlUnpackAttachment, which picks the bytes, has mtlUnpackHeader locate the records and
// decide whether the header belongs to this message, and passes both answers to mtlUnpackRecords.
// That runs runRecords twice over the same bytes, first with Run.apply false and then with it
// true, so both passes must take the same path through the parsing code. Within a record, a Slice
// bounds the reads and a Run carries the context down to the value readers. kMtlSkipped gives up
// one record and is remembered for the final result, while other failures end the pass.
static const char kSrc[] = "\\dev\\mtlpack\\src\\mtlupck.cpp";

namespace mtlint {

// A bounded view of one record's value.
struct Slice {
  // Borrowed from the file's buffer, which must outlive the slice. The readers keep pos at or
  // below size, so left() cannot wrap, and a failed read leaves pos where it was.
  const uint8_t* p;
  size_t size;
  size_t pos;
  size_t fileOffset;  // of p[0] within the file
  size_t left() const { return size - pos; }
  bool get16(uint16_t* v) {
    if (left() < 2) return false;
    *v = uint16_t(p[pos] | (p[pos + 1] << 8));
    pos += 2;
    return true;
  }
  bool get32(uint32_t* v) {
    if (left() < 4) return false;
    *v = leGetU32(p + pos);
    pos += 4;
    return true;
  }
  bool take(size_t n, const uint8_t** at) {
    // Comparing n with what is left, rather than pos + n with size, cannot overflow for a huge
    // count taken from the file.
    if (left() < n) return false;
    *at = p + pos;
    pos += n;
    return true;
  }
};

struct Run {
  void* m;
  // 1 means the message's own attachment. Other kinds mean bytes supplied by the caller, whose
  // objects go to the callback.
  int16_t kind;
  bool apply;  // false: check the file only, change nothing
  MtlObjectFn objects;
  // Attribute of the record being read. runRecords sets it before a value is read, because
  // readPartial fetches the current text by it and mtlUnpackObject writes it into each object
  // reference.
  AttrId id;
};

StatusCode mtlUnpackObject(Run& r, Slice* s, ListHandle list);

}  // namespace mtlint

using namespace mtlint;

namespace {

// Owns a value until released.
struct ValueGuard {
  // To hand the value on, copy v out and then reset it to an empty AttrValue, as readPartial does;
  // otherwise two owners would free the same handles.
  AttrValue v;
  ~ValueGuard() { valFree(&v); }
};

// Copies n bytes into a new handle that the caller owns. With n 0 the result is still a real,
// empty handle, not null.
StatusCode newHandle(const uint8_t* bytes, size_t n, MemHandle* out) {
  *out = nullptr;
  MemHandle h = memNewHandleLong(int32_t(n));
  // 12 stands in when the memory manager reports no error of its own, so a failure can never come
  // back as 0.
  if (!h) return memError() ? memError() : 12;
  if (n) {
    uint8_t* d = memLockHandle(h);
    if (!d) {
      memDisposeHandle(h);
      return memError() ? memError() : 12;
    }
    std::memcpy(d, bytes, n);
    memUnlockHandle(h);
  }
  *out = h;
  return 0;
}

// A list block as the packer checks it. The copy limit becomes at least the
// largest element held, whatever the file said; a larger one is kept.
StatusCode checkReceivedList(uint8_t* b, size_t n) {
  const MtlListCheck check = checkListBlock(b, n);
  if (check.status == kMtlSkipped)
    logAt(kSrc, __LINE__)(1, "Checking type of list", "Invalid type %u found", unsigned(leGetU16(b + 4)));
  if (check.status) return check.status;
  // This writes into the block, so the caller passes a private copy and not the file's bytes. A
  // limit of 10 with a largest element of 32 becomes 32; a limit of 64 stays 64.
  if (leGetU16(b + 8) < check.largest) lePutU16(b + 8, check.largest);
  return 0;
}

// Reads a u16 size and a list block of that size into a list value. The block is checked before
// lstConvertElements works on it, and the handle belongs to this function until valSetList
// succeeds, so each earlier failure disposes of it.
StatusCode readList(Slice* s, AttrValue* out) {
  uint16_t n = 0;
  const uint8_t* at = nullptr;
  if (!s->get16(&n) || !s->take(n, &at)) return kMtlNotPacked;
  std::vector<uint8_t> block(at, at + n);
  if (StatusCode st = checkReceivedList(block.data(), block.size())) return st;
  MemHandle h = nullptr;
  if (StatusCode st = newHandle(block.data(), block.size(), &h)) return st;
  if (StatusCode st = lstConvertElements(0, h)) {
    memDisposeHandle(h);
    // An index error during conversion means the block contradicts itself, so it is reported as
    // damage to the file and not as a list error.
    return st == kLstBadIndex ? kMtlNotPacked : st;
  }
  if (StatusCode st = valSetList(out, h)) {
    memDisposeHandle(h);
    return st;
  }
  return 0;
}

StatusCode readCounted(Slice* s, std::vector<uint8_t>* out) {
  uint16_t n = 0;
  const uint8_t* at = nullptr;
  if (!s->get16(&n) || !s->take(n, &at)) return kMtlNotPacked;
  out->assign(at, at + n);
  return 0;
}

// Lays out a multi-part value: the slot count at byte 0, then the handles of part 1, part 2 and
// the object list at bytes 4, 8 and 12. The value takes over the handles. Whatever v held before
// is overwritten, not freed, so the caller must have moved or disposed of it.
void setMulti(AttrValue* v, uint16_t slots, MemHandle p1, MemHandle p2, ListHandle objects) {
  v->type = kValMultiText;
  v->payload.fill(0);
  valPut16(v->payload.data(), slots);
  valPutHandle(v->payload.data() + 4, p1);
  valPutHandle(v->payload.data() + 8, p2);
  valPutHandle(v->payload.data() + 12, objects);
}

}  // namespace

// One embedded object: u32 size and the data. Kind 1 makes a new object of
// the message from the data; other kinds hand its place in the file to the
// callback. Either way a reference to it is appended to list.
StatusCode mtlint::mtlUnpackObject(Run& r, Slice* s, ListHandle list) {
  uint32_t size = 0;
  const uint8_t* at = nullptr;
  if (!s->get32(&size) || !s->take(size, &at)) return kMtlNotPacked;
  uint32_t number = 0;
  StatusCode st = 0;
  // The checking pass makes no object and leaves number 0, but still builds the reference below,
  // so the list is parsed and filled in the same way in both passes.
  if (r.apply) {
    if (r.kind == 1) {
      try {
        st = objectCreate(r.m, std::vector<uint8_t>(at, at + size), &number);
      } catch (const std::bad_alloc&) {
        // Running out of memory is turned into status 12 here, so the failure takes the same path
        // as a failed create.
        st = 12;
      }
    } else if (r.objects) {
      // The position counts from the start of the caller's file. If the record's value starts at
      // file offset 300 and the object's data lies 8 bytes into it, the callback gets 308.
      st = r.objects(r.m, uint32_t(s->fileOffset + (at - s->p)), size, &number);
    }
  }
  uint8_t ref[32] = {};
  if (st == 0) st = messageRef(r.m, ref);
  // messageRef fills bytes 0 to 25; the attribute number at 26 and the object number at 28
  // complete the 32-byte reference.
  lePutU16(ref + 26, r.id);
  lePutU32(ref + 28, number);
  if (st == 0) st = lstInsert(list, -1, ref, sizeof ref);
  if (st) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  return 0;
}

namespace {

// Embedded objects: u16 count, then each object (mtlUnpackObject). A new
// list of object references in *list (nil for none).
StatusCode readObjects(Run& r, Slice* s, ListHandle* list) {
  *list = nullptr;
  uint16_t count = 0;
  if (!s->get16(&count)) return kMtlNotPacked;
  if (count == 0) return 0;
  ListHandle l = nullptr;
  if (StatusCode st = lstCreate(kValRecord18, 32, 0, &l)) return st;
  // The count is not trusted for any allocation: each object needs at least its 4-byte size, so an
  // excessive count fails as soon as the value runs out.
  for (uint16_t i = 0; i < count; ++i)
    if (StatusCode st = mtlUnpackObject(r, s, l)) {
      memDisposeHandle(l);
      return st;
    }
  *list = l;
  return 0;
}

// Reads form 0 of a multi-part text: counted part 1, counted part 2, then the objects, in that
// order because nothing in the record marks where a part starts.
StatusCode readMultiFull(Run& r, Slice* s, AttrValue* out) {
  std::vector<uint8_t> p1, p2;
  if (StatusCode st = readCounted(s, &p1)) return st;
  if (StatusCode st = readCounted(s, &p2)) return st;
  ListHandle objects = nullptr;
  if (StatusCode st = readObjects(r, s, &objects)) return st;
  MemHandle h1 = nullptr, h2 = nullptr;
  StatusCode st = newHandle(p1.data(), p1.size(), &h1);
  // Objects sit in the third slot, so a part 2 handle is made even for empty formatting when
  // objects exist. A text with one object and no formatting gets 3 slots and an empty part 2;
  // without the object it gets 1 slot.
  if (st == 0 && (!p2.empty() || objects)) st = newHandle(p2.data(), p2.size(), &h2);
  if (st) {
    // h2 needs no release here: it is the last handle made, so when st is set it is still null.
    if (h1) memDisposeHandle(h1);
    if (objects) memDisposeHandle(objects);
    return st;
  }
  setMulti(out, objects ? 3 : h2 ? 2 : 1, h1, h2, objects);
  return 0;
}

// The payload of a fixed-size type from its stream encoding.
StatusCode readSized(Slice* s, AttrType t, AttrValue* out) {
  uint16_t size = 0;
  if (!s->get16(&size)) return kMtlNotPacked;
  out->type = t;
  out->payload.fill(0);
  uint8_t* p = out->payload.data();
  auto copy = [&](size_t to, size_t n) {
    const uint8_t* at = nullptr;
    if (!s->take(n, &at)) return false;
    std::memcpy(p + to, at, n);
    return true;
  };
  bool ok = true;
  switch (t) {
    case kValLong: ok = copy(0, 4); break;
    case kValBool: ok = copy(0, 1); break;
    case kValDateTime:
    case kValDate:
    case kValTime: ok = copy(0, 8); break;
    case kValAttrRef: ok = copy(0, 2); break;
    // An object reference travels as 14 bytes, in four pieces put back at 0, 8, 26 and 28; the
    // bytes between them are not in the stream and stay 0.
    case kValRecord18: ok = copy(0, 4) && copy(8, 4) && copy(26, 2) && copy(28, 4); break;
    case kValDecimal: ok = copy(0, 14); break;
    default: break;
  }
  return ok ? 0 : kMtlNotPacked;
}

// A whole value of a record type (forms 1, 2 and 4 of type 17 excepted).
StatusCode readValue(Run& r, uint16_t type, Slice* s, AttrValue* out) {
  switch (type) {
    case kValText:
    case kValText2:
    case kValAddress: {
      const uint8_t* at = nullptr;
      // The length byte must be known to be present before it is read. The slice taken includes
      // it, so a text of 5 characters takes 6 bytes.
      if (s->left() < 1 || !s->take(size_t(s->p[s->pos]) + 1, &at)) return kMtlNotPacked;
      valSetText(out, at, type);
      return 0;
    }
    case kValLongText:
    case kValRaw: {
      uint16_t n = 0;
      const uint8_t* at = nullptr;
      if (!s->get16(&n)) return kMtlNotPacked;
      // Only this record is lost when the text runs past its value, because the record head has
      // already fixed where the next record starts.
      if (!s->take(n, &at)) return kMtlSkipped;
      return valSetLongText(out, at, n, type);
    }
    case kMtlRecordList: return readList(s, out);
    case kValMultiText: return readMultiFull(r, s, out);
    default: return readSized(s, type, out);
  }
}

// Forms 1, 2 and 4: formatting and objects added to the message's current text.
StatusCode readPartial(Run& r, uint32_t form, Slice* s, ValueGuard* result, bool* skip) {
  *skip = false;
  // Works on a copy owned by this guard, so each early return frees it and leaves the message's
  // text as it was.
  ValueGuard cur;
  StatusCode st = getRaw(r.m, r.id, &cur.v);
  // Check the rest of the record even when there is nothing to extend.
  const bool absent = st == 82;
  if (st && !absent) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  if (!absent && cur.v.type != kValMultiText)
    if (StatusCode c = valCoerce(valMask({kValMultiText}), &cur.v)) return logErrorAt(kSrc, __LINE__)(c, nullptr);
  bool fits = true;
  // The fingerprint tells whether the text in the message is still the one this formatting was
  // made for; applied to another text, the formatting would not match its characters.
  if (form & kMtlFormReduced) {
    const uint8_t* at = nullptr;
    if (!s->take(kMtlFingerprintSize, &at)) return kMtlNotPacked;
    uint8_t buf[kMtlFingerprintSize];
    std::memcpy(buf, at, sizeof buf);
    XferCursor c = xferCursor(buf, sizeof buf);
    MtlFingerprint stored;
    mtlXferFingerprint(&c, &stored, kXferRead, nullptr);
    if (!absent) {
      std::vector<uint8_t> text;
      MemHandle h1 = valGet16(cur.v.payload.data()) >= 1 ? valGetHandle(cur.v.payload.data() + 4) : nullptr;
      if (StatusCode hs = handleBytes(h1, &text)) return logErrorAt(kSrc, __LINE__)(hs, nullptr);
      MtlFingerprint now;
      // A text too long to have a fingerprint cannot be matched, so the record is left out.
      if (mtlTextFingerprint(text.data(), text.size(), &now) != 0) fits = false;
      // A line feed missing at the end of the current text is forgiven. If "ab\n" was packed the
      // record holds count 3 and last byte line feed; the current "ab" gives 2 and 'b', which is
      // adjusted to 3 and line feed before the comparison. An empty text also needs its first byte
      // set.
      if (stored.last == '\n' && now.last != '\n') {
        now.count = uint16_t(now.count + 1);
        now.last = '\n';
        if (now.count == 1) now.first = '\n';
      }
      fits = fits && now.count == stored.count && now.first == stored.first && now.last == stored.last;
    }
  }
  std::vector<uint8_t> part2;
  // In this form the rest of the record is part 2: there is no count before it and no object list
  // after it.
  if (form & kMtlFormPart2) {
    const uint8_t* at = nullptr;
    s->take(s->left(), &at);
    part2.assign(at, at + (s->size - (at - s->p)));
  } else if (StatusCode rs = readCounted(s, &part2)) {
    return rs;
  }
  // Objects are read in full before anything is decided, so a damaged list
  // is found in the checking pass; nothing is made for a record skipped here.
  Run quiet = r;
  if (absent || !fits) quiet.apply = false;
  ListHandle objects = nullptr;
  if (!(form & kMtlFormPart2))
    if (StatusCode os = readObjects(quiet, s, &objects)) return os;
  // A text that is absent or has changed is passed over quietly: skip makes runRecords go on
  // without raising its skipped flag, so this alone does not lead to kMtlSkipped.
  if (absent || !fits || !r.apply) {
    if (objects) memDisposeHandle(objects);
    *skip = true;
    return 0;
  }
  uint8_t* p = cur.v.payload.data();
  const uint16_t slots = valGet16(p);
  MemHandle h1 = slots >= 1 ? valGetHandle(p + 4) : nullptr;
  MemHandle old2 = slots > 1 ? valGetHandle(p + 8) : nullptr;
  ListHandle oldObjects = slots > 2 ? valGetHandle(p + 12) : nullptr;
  MemHandle h2 = nullptr;
  // Both allocations come before any old handle is disposed of, so running out of memory leaves
  // the current value whole for its guard to free.
  st = newHandle(part2.data(), part2.size(), &h2);
  if (st == 0 && !h1) st = newHandle(nullptr, 0, &h1);
  if (st) {
    if (h2) memDisposeHandle(h2);
    if (objects) memDisposeHandle(objects);
    return st;
  }
  if (old2) {
    valForgetHandle(old2);
    memDisposeHandle(old2);
  }
  // Old objects give way only when the record brings new ones; otherwise they stay attached to the
  // text.
  if (objects && oldObjects) {
    valForgetHandle(oldObjects);
    memDisposeHandle(oldObjects);
    oldObjects = nullptr;
  }
  ListHandle keep = objects ? objects : oldObjects;
  setMulti(&cur.v, keep ? 3 : 2, h1, h2, keep);
  result->v = cur.v;
  // Ownership has moved to result; clearing cur keeps its guard from freeing the same handles.
  cur.v = AttrValue{};
  return 0;
}

// Unknown attributes keep their value as a text line.
StatusCode keepUnknown(Run& r, const uint8_t* name, AttrValue* v) {
  std::vector<uint8_t> bytes;
  std::string text;
  if (textOf(*v, &text)) {
    bytes.assign(text.begin(), text.end());
  } else {
    if (v->type != kValLongText)
      if (valToLongText(v) != 0) return kMtlSkipped;
    if (StatusCode st = handleBytes(valGetHandle(v->payload.data()), &bytes)) return st;
  }
  // The conversion above also runs in the checking pass, so a value that cannot become text is
  // found before anything changes.
  if (!r.apply) return 0;
  return keepLine(r.m, name, bytes);
}

// Brings a value to the attribute's defined type and stores it. The coercion runs in both passes,
// so a value that does not convert ends the unpacking in the checking pass, before the message is
// touched.
StatusCode storeKnown(Run& r, AttrValue* v) {
  AttrType defined = 0;
  if (definedType(r.id, &defined) == 0 && defined != v->type) {
    StatusCode st = 0;
    // A list is coerced element by element, and a single value for a list attribute is first made
    // into a list. The list bit is masked off the target because valCoerceList takes the element
    // type.
    if (v->type & kValListBit) {
      st = valCoerceList(valMask({AttrType(defined & kValTypeBits)}), v);
    } else if (defined & kValListBit) {
      st = valToList(v, 0);
      if (st == 0) st = valCoerceList(valMask({AttrType(defined & kValTypeBits)}), v);
    } else {
      st = valCoerce(valMask({defined}), v);
    }
    if (st) return logErrorAt(kSrc, __LINE__)(st, "coerce attribute %u", unsigned(r.id));
  }
  if (!r.apply) return 0;
  // An infotype already equal to standard entry 6, ignoring case, is kept and the received one
  // dropped without an error.
  if (r.id == kMtlAttrInfotype) {
    AttrValue cur;
    if (getRaw(r.m, r.id, &cur) == 0) {
      std::string text;
      const bool same = textOf(cur, &text) && equalsNoCase(text, stdInfotype(6));
      valFree(&cur);
      if (same) return 0;
    }
  }
  if (StatusCode st = setReplace(r.m, r.id, v)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  return 0;
}

// Walks the records from at to the end of the file. Damage that makes the rest unreadable returns
// kMtlNotPacked, while a record that is merely unusable sets *skipped and the walk goes on. It
// never moves at past size, so size - at cannot wrap.
StatusCode runRecords(Run& r, const std::vector<uint8_t>& file, size_t at, bool verified, bool* skipped) {
  *skipped = false;
  const size_t size = file.size();
  while (at < size) {
    if (size - at < kMtlRecordHeadSize) {
      *skipped = true;  // a partial record head ends the file
      return 0;
    }
    uint8_t headBytes[kMtlRecordHeadSize];
    std::memcpy(headBytes, file.data() + at, sizeof headBytes);
    XferCursor c = xferCursor(headBytes, sizeof headBytes);
    MtlRecordHead head;
    mtlXferPackedRecord(&c, &head, kXferRead, nullptr);
    at += kMtlRecordHeadSize;
    // The name table takes a name with a one-byte length in front, so 255 is the longest that fits
    // the buffer.
    if (head.nameLength >= 256) return kMtlNotPacked;
    if (size - at < head.nameLength) {
      *skipped = true;
      return 0;
    }
    uint8_t name[256];
    name[0] = uint8_t(head.nameLength);
    std::memcpy(name + 1, file.data() + at, head.nameLength);
    at += head.nameLength;
    if (head.valueLength > size - at) return kMtlNotPacked;
    Slice s{file.data() + at, head.valueLength, 0, at};
    // Moving past the value before it is read lets each later continue land on the next record,
    // however much of this one was consumed.
    at += head.valueLength;
    if (head.type >= kValTypeCount) return kMtlNotPacked;

    const bool multi = head.type == kValMultiText;
    const uint32_t form = head.form;
    const bool partial = multi && form != 0;
    // Only multi-part texts have forms other than 0, and such a form must have its low 16 bits
    // clear and at least one of bits 16 to 18 set. 0x10000 passes; 0x10001 is skipped.
    if (head.reserved != 0 || (!multi && form != 0) ||
        (partial && ((form & 0xFFFF) != 0 || ((form >> 16) & 7) == 0))) {
      *skipped = true;
      continue;
    }
    // The partial forms extend a text the message already holds, which is supported only for its
    // own attachment; from a caller's file they fail the whole file.
    if (partial && r.kind != 1) return kMtlNotPacked;

    NameId id = 0;
    StatusCode look = head.nameLength ? nmtLookup(name, kNmtAttrName, kNmtLookupOnly, 0, &id) : kNmtBadName;
    const bool known = look == 0;
    // A name this installation does not know goes on only under a verified header, where its value
    // can be kept as a line. Other lookup failures skip the record.
    if (!known && !(verified && (look == kNmtUnknown || look == kNmtBadName))) {
      *skipped = true;
      continue;
    }
    // Received data never sets what the packer does not write, nor the
    // sender, the attachment bookkeeping and the encryption and send state.
    // Without a verified header only formatting of the message's own text applies.
    bool refused = known && (mtlIsRefusedOnReceipt(AttrId(id)) || !packable(AttrId(id)));
    if (!verified && !partial) refused = true;
    if (!known && partial) refused = true;
    r.id = AttrId(id);
    Run check = r;
    // A refused record is still parsed in full, so damage inside it is found, but it makes no
    // objects and is dropped after reading.
    if (refused) check.apply = false;

    ValueGuard value;
    StatusCode st = 0;
    bool skip = false;
    if (partial) {
      uint32_t f = form >> 16;
      // The lowest bit wins when several are set: 0x30000 gives 3, whose bit 0 selects the part 2
      // form.
      uint32_t chosen = (f & 1) ? kMtlFormPart2 : (f & 2) ? kMtlFormNoPrint : kMtlFormReduced;
      st = readPartial(check, chosen, &s, &value, &skip);
    } else {
      st = readValue(check, head.type, &s, &value.v);
    }
    if (st == kMtlSkipped) {
      *skipped = true;
      continue;
    }
    if (st) return st;
    if (refused) {
      *skipped = true;
      continue;
    }
    if (skip) continue;
    if (known) {
      if (StatusCode ks = storeKnown(r, &value.v)) return ks;
    } else {
      StatusCode ks = keepUnknown(r, name, &value.v);
      if (ks == kMtlSkipped) {
        *skipped = true;
        continue;
      }
      if (ks) return logErrorAt(kSrc, __LINE__)(ks, nullptr);
    }
  }
  return 0;
}

// Marks the message as filled from a packed file and clears the kept lines from elsewhere. It must
// run before the applying pass: afterwards it would drop the lines which that pass has just kept.
StatusCode applyVerifiedMarks(void* m) {
  AttrValue t;
  valSetBool(&t, true);
  if (StatusCode st = setReplace(m, kMtlAttrFromPacked, &t)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  StatusCode st = setReplace(m, kMtlAttrKeptLines, nullptr);
  // 82 only says that there were no kept lines to remove.
  if (st && st != 82) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  dropKeptLines(m);
  return 0;
}

std::string fieldText(const uint8_t* f, size_t n) { return std::string(reinterpret_cast<const char*>(f), strnlen(reinterpret_cast<const char*>(f), n)); }

}  // namespace

// Decides whether the header was written for this message, by subject for foreign mail and
// otherwise by reference. With the ownership check switched off, any long header counts as
// verified.
bool mtlCheckProprietaryBlock(void* m, int16_t kind, const MtlPackedHeader& h) {
  if (ownershipCheckOff()) return true;
  AttrValue v;
  // A message without a sender counts as foreign. When the sender is not foreign the first
  // recipient decides, so mail in either direction can be matched by subject.
  bool foreign = true;
  if (getRaw(m, kMtlAttrSender, &v) == 0) {
    foreign = isForeignAddress(v);
    valFree(&v);
  }
  if (!foreign && getRaw(m, kMtlAttrRecipients, &v) == 0) {
    AttrValue first;
    if (v.type & kValListBit) {
      uint8_t buf[256] = {};
      uint16_t full = 0;
      ListHandle list = valGetHandle(v.payload.data());
      // The element's own length byte must agree with the size the list reports before it is used
      // as a text.
      if (list && lstGetEx(list, 0, buf, sizeof buf, &full) == 0 && full > 0 && size_t(buf[0]) + 1 <= full) {
        valSetText(&first, buf, kValAddress);
        foreign = isForeignAddress(first);
      }
    } else {
      foreign = isForeignAddress(v);
    }
    valFree(&first);
    valFree(&v);
  }
  // An empty field proves nothing: it matches no message.
  if (foreign) {
    const std::string want = fieldText(h.subject, kMtlSubjectField);
    std::string subject;
    if (getRaw(m, kMtlAttrSubject, &v) == 0) {
      textOf(v, &subject);
      valFree(&v);
    }
    // Only the first 99 characters of the subject are compared, so a longer subject still matches
    // its shortened copy in the header. A mismatch is not final: the reference below can still
    // prove ownership.
    if (!want.empty() && subject.substr(0, kMtlSubjectField - 1) == want) return true;
  }
  const std::string want = fieldText(h.reference, kMtlReferenceField);
  std::string have;
  // The message's own attachment is matched against attribute 36, a caller's file against the
  // first 16 characters of the message identifier. A missing value means no match.
  if (kind == 1) {
    if (getRaw(m, kMtlAttrReference, &v) != 0) return false;
    const bool text = textOf(v, &have);
    valFree(&v);
    if (!text) return false;
  } else {
    char id[17];
    if (messageIdText(m, id) != 0) return false;
    have.assign(id, strnlen(id, 16));
  }
  return !want.empty() && equalsNoCase(have.substr(0, kMtlReferenceField - 1), want);
}

StatusCode mtlUnpackHeader(void* m, int16_t kind, const std::vector<uint8_t>& file, size_t* recordsAt,
                           bool* verified) {
  *recordsAt = 0;
  *verified = false;
  // 64 bytes is the smaller of the two headers, and both begin with the same 36 bytes: signature,
  // version and reserved field. Reading the short form first is therefore enough to learn the
  // version.
  if (file.size() < kMtlShortHeaderSize) return logErrorAt(kSrc, __LINE__)(kMtlNotPacked, nullptr);
  uint8_t buf[kMtlLongHeaderSize];
  std::memcpy(buf, file.data(), kMtlShortHeaderSize);
  XferCursor c = xferCursor(buf, kMtlShortHeaderSize);
  MtlPackedHeader h;
  mtlXferPackedHeader(&c, &h, kXferRead, nullptr);
  if (fieldText(h.signature, sizeof h.signature) != kMtlSignature)
    return logErrorAt(kSrc, __LINE__)(kMtlNotPacked, nullptr);
  // A short header names no message, so the records are accepted with verified false, and
  // runRecords then applies nothing but formatting of existing text.
  if (h.version <= kMtlShortVersion) {
    *recordsAt = kMtlShortHeaderSize;
    return 0;
  }
  if (h.version != kMtlLongVersion) return logErrorAt(kSrc, __LINE__)(kMtlNotPacked, "version %u", unsigned(h.version));
  if (file.size() < kMtlLongHeaderSize) return logErrorAt(kSrc, __LINE__)(kMtlNotPacked, nullptr);
  // The long form is read again from the start, because the fields after byte 36 lie elsewhere: 36
  // + 100 + 70 + 25 + 28 = 259.
  std::memcpy(buf, file.data(), kMtlLongHeaderSize);
  c = xferCursor(buf, kMtlLongHeaderSize);
  mtlXferPackedHeaderLong(&c, &h, kXferRead, nullptr);
  if (!mtlCheckProprietaryBlock(m, kind, h)) return logErrorAt(kSrc, __LINE__)(kMtlNotPacked, "not this message's");
  *verified = true;
  *recordsAt = kMtlLongHeaderSize;
  return 0;
}

StatusCode mtlUnpackRecords(void* m, int16_t kind, const std::vector<uint8_t>& file, size_t recordsAt, bool verified,
                            MtlObjectFn objects) {
  bool skipped = false;
  // First pass: the whole file is checked and nothing changes.
  Run check{m, kind, false, objects, 0};
  StatusCode st;
  try {
    st = runRecords(check, file, recordsAt, verified, &skipped);
  } catch (const std::bad_alloc&) {
    st = 12;
  }
  if (st) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  if (verified)
    if (StatusCode ms = applyVerifiedMarks(m)) return ms;
  Run apply{m, kind, true, objects, 0};
  try {
    // runRecords resets skipped when it starts, so the result reports what the applying pass left
    // out.
    st = runRecords(apply, file, recordsAt, verified, &skipped);
  } catch (const std::bad_alloc&) {
    st = 12;
  }
  if (st) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  return skipped ? kMtlSkipped : 0;
}

StatusCode mtlFindPackedAttachment(void* m, bool* found, std::string* name) {
  *found = false;
  name->clear();
  std::vector<std::string> names;
  if (StatusCode st = listAttachments(m, &names)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  for (const std::string& n : names)
    if (isSpecialName(n)) {
      *found = true;
      *name = n;
      return 0;
    }
  return 0;
}

StatusCode mtlRemovePackedAttachment(void* m) {
  bool found = false;
  std::string name;
  if (StatusCode st = mtlFindPackedAttachment(m, &found, &name)) return st;
  if (!found) return 0;
  if (StatusCode st = removeAttachment(m, name)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  return 0;
}

namespace {

// Adds one to the attachment count for an attachment that turned out to be ordinary: absent
// becomes 1, and 2 becomes 3. A count of another type, or one that cannot be read, is left alone,
// and a failed store is only logged.
void countOrdinaryAttachment(void* m) {
  AttrValue v;
  StatusCode st = getRaw(m, kMtlAttrAttachCount, &v);
  if (st == 82) {
    valSetLong(&v, 1);
  } else if (st == 0 && v.type == kValLong) {
    valSetLong(&v, valLongOf(v) + 1);
  } else {
    valFree(&v);
    return;
  }
  if (StatusCode ss = setReplace(m, kMtlAttrAttachCount, &v)) logErrorAt(kSrc, __LINE__)(ss, nullptr);
  valFree(&v);
}

}  // namespace

StatusCode mtlUnpackAttachment(void* m, int16_t kind, const std::vector<uint8_t>* callerFile, MtlObjectFn objects) {
  std::vector<uint8_t> own;
  const std::vector<uint8_t>* file = callerFile;
  if (kind == 1) {
    AttrValue enc;
    if (getRaw(m, kMtlAttrEnciphered, &enc) == 0) {
      const bool on = enc.type == kValBool && enc.payload[0] != 0;
      valFree(&enc);
      // While the message is still enciphered nothing is read and the attachment stays in place.
      if (on) return 0;
    }
    bool found = false;
    std::string name;
    if (StatusCode st = mtlFindPackedAttachment(m, &found, &name)) return st;
    if (!found) return 0;
    if (StatusCode st = readAttachment(m, name, &own)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    file = &own;
  } else if (!file) {
    return logInternalErrorAt(kSrc, __LINE__)(kMtlBadRequest, "no stream");
  }
  size_t at = 0;
  bool verified = false;
  StatusCode st = mtlUnpackHeader(m, kind, *file, &at, &verified);
  // Only the message's own attachment is excused this way; a caller's file with a bad header
  // returns the error.
  if (st == kMtlNotPacked && kind == 1) {
    // An ordinary attachment with a special-looking name: it stays and counts.
    countOrdinaryAttachment(m);
    return 0;
  }
  if (st) return st;
  st = mtlUnpackRecords(m, kind, *file, at, verified, objects);
  if (kind != 1) return st;
  if (st == kMtlNotPacked) return 0;  // damaged: nothing applied, the attachment stays
  if (st && st != kMtlSkipped) return st;
  // The attachment goes only after the records were applied, even if some were skipped, since a
  // failure before this point must leave the bytes available. The skipped status still reaches the
  // caller.
  if (StatusCode rs = mtlRemovePackedAttachment(m)) return rs;
  return st;
}

StatusCode mtlUnpack(void* m) {
  StatusCode st = mtlUnpackAttachment(m, 1, nullptr, nullptr);
  if (st != 0 && st != kMtlSkipped) logErrorAt(kSrc, __LINE__)(st, nullptr);
  return st;
}
