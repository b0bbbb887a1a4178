// Character-set tags: the tag table, a message's tag and retagging of the
// text-like attributes of a message.
#include <cstring>
#include <utility>
#include <vector>

#include "deroz.h"
#include "intl.h"
#include "lst.h"
#include "derozint.h"
#include "log.h"

namespace {

// Converts the text attributes of a message between character sets and keeps its charset tag in
// step. A table ties each charset number to a tag name loaded on first use, and messages are
// reached only through the access table given to mtlSetMsgAccess. Retagging reads the current tag,
// converts copies of the matching values, swaps them into the message and then writes the new tag.
// The name source, the access table and the running-charset source are shared by the whole module,
// so install them before the calls that depend on them.
const char kSrc[] = "\\dev\\deroz\\src\\mtltag.cpp";

struct TagEntry {
  uint16_t charset;
  uint16_t textIndex;  // entry of message table 920
  // Length byte first, then the characters, so 12 bytes hold 11 characters.
  PStrByte name[12];   // at most 11 characters
};

TagEntry gTags[kMtlTagCount] = {{437, 1, {}}, {850, 2, {}}, {860, 3, {}},  {863, 4, {}},
                                {865, 5, {}}, {265, 6, {}}, {8859, 7, {}}, {65533, 8, {}}};
bool gTagsLoaded = false;

// Built-in names used until the program's text table is wired in.
StatusCode builtinTagName(uint16_t entry, PStrByte out[256]) {
  static const char* const kNames[] = {"IBMPC", "IBMPC850", "IBMPC860", "IBMPC863",
                                       "IBMPC865", "MAC", "ISO-8859-1", "UNKNOWN"};
  // Entries count from 1, so entry 1 is the first name and 0 is refused.
  if (entry < 1 || entry > kMtlTagCount) return kMtlNotFound;
  const char* n = kNames[entry - 1];
  out[0] = uint8_t(std::strlen(n));
  std::memcpy(out + 1, n, out[0]);
  return 0;
}
StatusCode (*gTagName)(uint16_t, PStrByte*) = builtinTagName;

// Null until mtlSetMsgAccess is called. Only the pointer is kept, so the table must stay alive
// while messages are handled.
const MtlMsgAccess* gMessages = nullptr;

bool isTextType(uint16_t t) { return t == kValText || t == kValText2 || t == kValAddress; }
bool isTextLike(uint16_t type) {
  const uint16_t base = type & kValTypeBits;
  // A list qualifies only when its elements are short texts. Long and multi texts count only as
  // single values.
  if (type & kValListBit) return isTextType(base);
  return isTextType(base) || base == kValLongText || base == kValMultiText;
}

StatusCode translateBytes(uint16_t from, uint16_t to, std::vector<uint8_t>* bytes, size_t capacity) {
  if (bytes->empty()) return 0;
  // Translation may lengthen the text, so the output gets twice the input size, up to the caller's
  // limit. With a limit of 255, 100 bytes get room for 200, but 200 bytes get 255.
  std::vector<uint8_t> outBytes(std::min(capacity, bytes->size() * 2));
  size_t written = 0;
  if (StatusCode st = intlTranslateBufferCount(from, to, bytes->data(), bytes->size(), outBytes.data(),
                                               outBytes.size(), &written))
    return st;
  outBytes.resize(written);
  *bytes = std::move(outBytes);
  return 0;
}

// Works on a copy of the block, so a failed translation leaves the original bytes alone. A null
// handle or an empty block counts as success.
StatusCode translateHandle(uint16_t from, uint16_t to, MemHandle h) {
  if (!h) return 0;
  int32_t size = memGetHandleSizeLong(h);
  if (size <= 0) return 0;
  std::vector<uint8_t> bytes;
  {
    uint8_t* p = memLockHandle(h);
    if (!p) return logErrorAt(kSrc, __LINE__)(memError(), nullptr);
    bytes.assign(p, p + size);
    memUnlockHandle(h);
  }
  if (StatusCode st = translateBytes(from, to, &bytes, kMtlTextMax)) return st;
  if (memSetHandleSizeLong(h, int32_t(bytes.size())) != 0) return logErrorAt(kSrc, __LINE__)(memError(), nullptr);
  // Locked afresh because resizing can move the block; the earlier pointer must not be reused.
  uint8_t* p = memLockHandle(h);
  if (!p) return logErrorAt(kSrc, __LINE__)(memError(), nullptr);
  std::memcpy(p, bytes.data(), bytes.size());
  memUnlockHandle(h);
  return 0;
}

// Rewrites the string in place. The text can grow to 255 characters, so the buffer behind pstr
// needs room for that plus the length byte.
StatusCode translatePStr(uint16_t from, uint16_t to, uint8_t* pstr) {
  std::vector<uint8_t> bytes(pstr + 1, pstr + 1 + pstr[0]);
  if (StatusCode st = translateBytes(from, to, &bytes, 255)) return st;
  pstr[0] = uint8_t(bytes.size());
  if (!bytes.empty()) std::memcpy(pstr + 1, bytes.data(), bytes.size());
  return 0;
}

// The list ends at a zero, so attribute 0 cannot be listed. A null list matches nothing.
bool inSkip(const uint16_t* skip, uint16_t attr) {
  for (; skip && *skip; ++skip)
    if (*skip == attr) return true;
  return false;
}

}  // namespace

void mtlSetTagNameSource(StatusCode (*name)(uint16_t, PStrByte*)) {
  gTagName = name ? name : builtinTagName;
  // Makes the next lookup reload the names from the new source.
  gTagsLoaded = false;
}

void mtlSetMsgAccess(const MtlMsgAccess* ops) { gMessages = ops; }

// Runs once per name source; both lookups call it first. A name that cannot be fetched stays
// empty, the load still succeeds, and no retry follows until a source is set again.
StatusCode mtlLoadTagNames() {
  if (gTagsLoaded) return 0;
  for (TagEntry& e : gTags) {
    PStrByte text[256] = {};
    e.name[0] = 0;
    if (gTagName(e.textIndex, text) == 0) {
      // Longer names are cut to the 11 characters that fit after the length byte.
      e.name[0] = std::min<uint8_t>(text[0], 11);
      std::memcpy(e.name + 1, text + 1, e.name[0]);
    }
  }
  gTagsLoaded = true;
  return 0;
}

StatusCode mtlTagToCharset(const PStrByte* tag, uint16_t* number) {
  mtlLoadTagNames();
  for (const TagEntry& e : gTags)
    if (e.name[0] && intlCompareP(e.name, tag) == 0) {
      *number = e.charset;
      return 0;
    }
  return kMtlNotFound;
}

// An unknown number yields an empty string along with kMtlNotFound, so out is set either way.
StatusCode mtlCharsetToTag(uint16_t number, PStrByte out[256]) {
  mtlLoadTagNames();
  for (const TagEntry& e : gTags)
    if (e.charset == number) {
      std::memcpy(out, e.name, size_t(e.name[0]) + 1);
      return 0;
    }
  out[0] = 0;
  return kMtlNotFound;
}

// Converts the value in place, by storage: list elements one at a time, long and multi texts
// through their handle, short texts inside the payload. A failure partway through a list leaves
// the earlier elements converted, so a caller that needs all or nothing must pass a copy.
StatusCode mtlConvertValueCharset(AttrValue* v, uint16_t from, uint16_t to) {
  if (from == to || !isTextLike(v->type)) return 0;
  StatusCode st = 0;
  if (v->type & kValListBit) {
    MemHandle list = valGetHandle(v->payload.data());
    uint16_t count = 0;
    if (list) st = lstCount(list, &count);
    for (uint16_t i = 0; st == 0 && i < count; ++i) {
      uint8_t element[260] = {};
      uint16_t full = 0;
      st = lstGetEx(list, i, element, sizeof element, &full);
      if (st == 0) st = translatePStr(from, to, element);
      if (st == 0) st = lstReplacePStr(list, i, element);
    }
  } else if (v->type == kValLongText) {
    st = translateHandle(from, to, valGetHandle(v->payload.data()));
  } else if (v->type == kValMultiText) {
    // The handle sits 4 bytes into the payload, behind a leading 16-bit value; when that value is
    // 0 there is nothing to convert.
    if (valGet16(v->payload.data()) >= 1) st = translateHandle(from, to, valGetHandle(v->payload.data() + 4));
  } else {
    st = translatePStr(from, to, v->payload.data());
  }
  if (st) return logErrorAt(kSrc, __LINE__)(st, "from %u to %u", unsigned(from), unsigned(to));
  return 0;
}

// The first tag entry decides. An index of -1 means the message has none, while an unrecognised
// tag name still gives its index but leaves the default number.
StatusCode mtlGetCharsetTag(void* message, uint16_t* number, int16_t* index) {
  *number = kMtlDefaultCharset;
  *index = -1;
  if (!gMessages || !message) return 0;
  uint16_t count = 0;
  if (StatusCode st = gMessages->count(message, &count)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  for (uint16_t i = 0; i < count; ++i) {
    MtlAttrEntry e;
    if (StatusCode st = gMessages->get(message, i, &e)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    if (e.attr != kMtlAttrCharsetTag) continue;
    *index = int16_t(i);
    if (isTextType(e.value.type)) {
      uint16_t n = 0;
      if (mtlTagToCharset(e.value.payload.data(), &n) == 0) *number = n;
    }
    return 0;
  }
  return 0;
}

// Envelope attributes use the env pair and all others the other pair. A pair with a zero or with
// equal ends is inactive, and its attributes stay as they are. Attributes in skip are left out
// too.
StatusCode mtlRetag(void* message, uint16_t envFrom, uint16_t envTo, uint16_t otherFrom, uint16_t otherTo, bool mark,
                    bool setTag, const uint16_t* skip) {
  if (!gMessages || !message) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "no message");
  uint16_t current = 0;
  int16_t tagIndex = -1;
  if (StatusCode st = mtlGetCharsetTag(message, &current, &tagIndex)) return st;
  const bool hadTag = tagIndex >= 0;
  const bool envActive = envFrom && envTo && envFrom != envTo;
  const bool otherActive = otherFrom && otherTo && otherFrom != otherTo;
  bool converted = false;
  // The new tag is known before anything is converted, and the texts are
  // converted into copies that replace the message's only when all of them
  // converted: a message is never left with some texts in the new set under
  // the old tag.
  const uint16_t target = otherTo ? otherTo : (envTo ? envTo : kMtlDefaultCharset);
  PStrByte tag[256];
  if (setTag && mtlCharsetToTag(target, tag) != 0)
    return logErrorAt(kSrc, __LINE__)(kMtlNotFound, "no tag for %u", unsigned(target));
  if (envActive || otherActive) {
    uint16_t count = 0;
    if (StatusCode st = gMessages->count(message, &count)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    std::vector<std::pair<uint16_t, MtlAttrEntry>> done;
    // Frees the copies only; the message still holds its own values at this stage.
    auto dropDone = [&]() {
      for (auto& d : done) valFree(&d.second.value);
    };
    for (uint16_t i = 0; i < count; ++i) {
      MtlAttrEntry e;
      if (StatusCode st = gMessages->get(message, i, &e)) {
        dropDone();
        return logErrorAt(kSrc, __LINE__)(st, nullptr);
      }
      if (inSkip(skip, e.attr) || !isTextLike(e.value.type)) continue;
      const bool envelope = mtlIsEnvelopeAttr(e.attr, 1);
      if (envelope ? !envActive : !otherActive) continue;
      MtlAttrEntry c = e;
      // The assignment above copies the entry as it stands, so valCopy gives c a value that can be
      // converted and freed without touching the message's.
      if (StatusCode st = valCopy(&e.value, &c.value)) {
        dropDone();
        return logErrorAt(kSrc, __LINE__)(st, nullptr);
      }
      StatusCode st = envelope ? mtlConvertValueCharset(&c.value, envFrom, envTo)
                               : mtlConvertValueCharset(&c.value, otherFrom, otherTo);
      // Stored before the status is checked, so that dropDone also frees a copy whose conversion
      // failed.
      done.emplace_back(i, c);
      if (st) {
        dropDone();
        return st;
      }
    }
    for (auto& [index, c] : done) {
      // The old value is fetched first so that it can be freed once put has replaced it. The
      // message then owns the new value, and c is emptied to give up its claim.
      MtlAttrEntry old;
      if (StatusCode st = gMessages->get(message, index, &old)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
      if (StatusCode st = gMessages->put(message, index, &c)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
      valFree(&old.value);
      valSetEmpty(&c.value);
      converted = true;
    }
  }
  bool tagChanged = false;
  // An untagged message gets a tag even if no text was converted; a tagged one is rewritten only
  // after a conversion.
  if (setTag && (converted || !hadTag)) {
    MtlAttrEntry e;
    e.attr = kMtlAttrCharsetTag;
    e.changed = mark ? 1 : 0;
    valSetText(&e.value, tag);
    StatusCode st = hadTag ? gMessages->put(message, uint16_t(tagIndex), &e) : gMessages->append(message, &e);
    if (st) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    tagChanged = true;
  }
  if (mark && (converted || tagChanged) && gMessages->markChanged) gMessages->markChanged(message);
  return 0;
}

// Here attrs lists the attributes to convert, the reverse of the skip list in mtlRetag. Entries
// are converted and put back one by one, so an error leaves the earlier ones converted.
StatusCode mtlRetagSome(void* message, uint16_t from, uint16_t to, const uint16_t* attrs, bool mark) {
  if (!gMessages || !message) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "no message");
  // Nothing to do for an inactive pair or an empty list; the tag is left alone.
  if (!attrs || !from || !to || from == to) return 0;
  uint16_t count = 0;
  if (StatusCode st = gMessages->count(message, &count)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  bool converted = false;
  for (uint16_t i = 0; i < count; ++i) {
    MtlAttrEntry e;
    if (StatusCode st = gMessages->get(message, i, &e)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    if (!inSkip(attrs, e.attr) || !isTextLike(e.value.type)) continue;
    if (StatusCode st = mtlConvertValueCharset(&e.value, from, to)) {
      // Earlier entries already hold new text, so the message is marked even though the call
      // fails.
      if (mark && converted && gMessages->markChanged) gMessages->markChanged(message);
      return st;
    }
    // Short texts are converted inside the local entry, so without this put the result would be
    // lost.
    if (StatusCode st = gMessages->put(message, i, &e)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    converted = true;
  }
  if (mark && converted && gMessages->markChanged) gMessages->markChanged(message);
  return 0;
}

// Takes over the value in both outcomes: the message holds it on success and it is freed on
// failure. The caller must not free it afterwards.
StatusCode mtlPutNewAttr(void* message, uint16_t attr, AttrValue* value, bool mark) {
  MtlAttrEntry e;
  e.attr = attr;
  e.changed = mark ? 1 : 0;
  e.value = *value;
  if (StatusCode st = mtlPutMessageAttr(message, e)) {
    valFree(value);
    return st;
  }
  if (mark) mtlMarkMessageChanged(message);
  return 0;
}

// Replaces the first entry with the same attribute, or appends when there is none. The old value
// is freed only after put succeeds. On failure e's value is not freed here and remains the
// caller's.
StatusCode mtlPutMessageAttr(void* message, const MtlAttrEntry& e) {
  if (!gMessages || !message) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "no message");
  uint16_t count = 0;
  if (StatusCode st = gMessages->count(message, &count)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  for (uint16_t i = 0; i < count; ++i) {
    MtlAttrEntry old;
    if (StatusCode st = gMessages->get(message, i, &old)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    if (old.attr != e.attr) continue;
    if (StatusCode st = gMessages->put(message, i, &e)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    valFree(&old.value);
    return 0;
  }
  if (StatusCode st = gMessages->append(message, &e)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  return 0;
}

StatusCode mtlGetMessageAttr(void* message, uint16_t attr, AttrValue* out) {
  valSetEmpty(out);
  if (!gMessages || !message) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "no message");
  // When the access table offers getRaw, its answer is final and the entries are not scanned.
  if (gMessages->getRaw) return gMessages->getRaw(message, attr, out);
  uint16_t count = 0;
  if (StatusCode st = gMessages->count(message, &count)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
  for (uint16_t i = 0; i < count; ++i) {
    MtlAttrEntry e;
    if (StatusCode st = gMessages->get(message, i, &e)) return logErrorAt(kSrc, __LINE__)(st, nullptr);
    if (e.attr != attr) continue;
    // An empty entry stands for a removed attribute.
    if ((e.value.type & kValTypeBits) == kValEmpty && !(e.value.type & kValListBit)) return kMtlNotFound;
    *out = e.value;
    return 0;
  }
  return kMtlNotFound;
}

namespace {
uint16_t defaultRunningCharset() { return intlGetLanguage(); }
// Never null, because the setter puts the default back when given null; mtlRunningCharset can call
// it unchecked.
uint16_t (*gRunning)() = defaultRunningCharset;
}  // namespace

void mtlSetRunningCharsetSource(uint16_t (*source)()) { gRunning = source ? source : defaultRunningCharset; }
uint16_t mtlRunningCharset() { return gRunning(); }

StatusCode mtlRetagToRunning(void* message) {
  uint16_t current = 0;
  int16_t index = -1;
  if (StatusCode st = mtlGetCharsetTag(message, &current, &index)) return st;
  const uint16_t running = mtlRunningCharset();
  // A running set without a tag of its own leaves the texts as they are.
  PStrByte tag[256];
  if (mtlCharsetToTag(running, tag) != 0) return 0;
  // Both pairs are the same, so envelope and other texts move together. With the built-in names, a
  // message tagged IBMPC850 under running set 437 is converted from 850 to 437 and tagged IBMPC.
  // The message is not marked as changed.
  return mtlRetag(message, current, running, current, running, false, true, nullptr);
}

// Does nothing when the access table, the message or the optional markChanged callback is absent.
void mtlMarkMessageChanged(void* message) {
  if (gMessages && message && gMessages->markChanged) gMessages->markChanged(message);
}
