/*
 * Answers the packer's and unpacker's calls for messages, attribute definitions and the sender
 * from plain maps and vectors. fakeSetUp fills gDefs, builds the name table's resources from it
 * and installs the callback tables, so it has to run before a message is packed or unpacked. The
 * callbacks get the message as an untyped pointer, which msgOf casts back. setReplace logs the ids
 * it is asked to write, while the test's own set functions do not, and checkApplied reads that log
 * after fakeUnpackOne has run a file.
 */
#include "fake_message.h"

#include "log.h"

#include <algorithm>
#include <cstring>

namespace {

std::map<AttrId, FakeAttr> gDefs;

FakeMessage* msgOf(void* m) { return static_cast<FakeMessage*>(m); }

StatusCode getRaw(void* m, AttrId id, AttrValue* out) {
  auto it = msgOf(m)->attrs.find(id);
  if (it == msgOf(m)->attrs.end()) return 82;
  return valCopy(&it->second, out);
}
// A null v removes the attribute, and removing an absent one still returns 0. The id is logged
// first, so removals and failed copies show up in setCalls too. The old value is freed before v is
// copied, so v must not point at the stored entry, and after a failed copy the attribute is gone.
StatusCode setReplace(void* m, AttrId id, const AttrValue* v) {
  FakeMessage* f = msgOf(m);
  f->setCalls.push_back(id);
  auto it = f->attrs.find(id);
  if (it != f->attrs.end()) {
    valFree(&it->second);
    f->attrs.erase(it);
  }
  if (!v) return 0;
  AttrValue copy;
  if (StatusCode st = valCopy(v, &copy)) return st;
  f->attrs[id] = copy;
  return 0;
}
StatusCode listAttributes(void* m, std::vector<AttrId>* out) {
  for (auto& [id, v] : msgOf(m)->attrs) out->push_back(id);
  return 0;
}
StatusCode listAttachments(void* m, std::vector<std::string>* out) {
  for (auto& a : msgOf(m)->attachments) out->push_back(a.first);
  return 0;
}
// Names are not checked for duplicates. With two of the same name, attachment() finds the older
// one and removeAttachment takes out just that one.
StatusCode addAttachment(void* m, const std::string& name, const std::vector<uint8_t>& data) {
  msgOf(m)->attachments.emplace_back(name, data);
  return 0;
}
StatusCode readAttachment(void* m, const std::string& name, std::vector<uint8_t>* out) {
  const std::vector<uint8_t>* a = msgOf(m)->attachment(name);
  if (!a) return 82;
  *out = *a;
  return 0;
}
StatusCode removeAttachment(void* m, const std::string& name) {
  auto& list = msgOf(m)->attachments;
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->first == name) {
      list.erase(it);
      return 0;
    }
  return 82;
}
StatusCode messageIdText(void* m, char out[17]) {
  std::strncpy(out, msgOf(m)->idText.c_str(), 16);
  return 0;
}
StatusCode messageRef(void*, uint8_t out[26]) {
  for (int i = 0; i < 26; ++i) out[i] = uint8_t(0xA0 + i);
  return 0;
}
StatusCode objectRead(void* m, const uint8_t ref[32], std::vector<uint8_t>* out) {
  // The object number is the last four of the reference's 32 bytes, and the other 28 are ignored
  // here. Tests that build references by hand have to put it there.
  const uint32_t n = leGetU32(ref + 28);
  auto it = msgOf(m)->objects.find(n);
  if (it == msgOf(m)->objects.end()) return 82;
  *out = it->second;
  return 0;
}
// Numbers come from nextObject, which starts at 1 and is shared with tests that add objects
// directly, so the two do not collide.
StatusCode objectCreate(void* m, const std::vector<uint8_t>& data, uint32_t* number) {
  FakeMessage* f = msgOf(m);
  *number = f->nextObject++;
  f->objects[*number] = data;
  return 0;
}

bool packable(AttrId id) {
  auto it = gDefs.find(id);
  return it != gDefs.end() && it->second.packable;
}
StatusCode definedType(AttrId id, AttrType* type) {
  auto it = gDefs.find(id);
  if (it == gDefs.end()) return 82;
  *type = it->second.type;
  return 0;
}
StatusCode senderItem(const AttrValue&, std::string* item) {
  *item = "alice";
  return 0;
}

const MtlMessageOps kMsgOps{getRaw,       setReplace,    listAttributes, listAttachments, addAttachment, readAttachment,
                            removeAttachment, messageIdText, messageRef,     objectRead,      objectCreate};

}  // namespace

FakeMessage::~FakeMessage() {
  for (auto& [id, v] : attrs) valFree(&v);
}
void FakeMessage::set(AttrId id, const AttrValue& v) {
  auto it = attrs.find(id);
  if (it != attrs.end()) valFree(&it->second);
  attrs[id] = v;
}
// Builds the length byte followed by the characters, so "REF-7" becomes 5 and five characters. The
// text can be at most 255 bytes, as the length has to fit that byte.
void FakeMessage::setText(AttrId id, const std::string& text, AttrType type) {
  uint8_t p[256];
  p[0] = uint8_t(text.size());
  std::memcpy(p + 1, text.data(), p[0]);
  AttrValue v;
  valSetText(&v, p, type);
  set(id, v);
}
void FakeMessage::setLong(AttrId id, int32_t n) {
  AttrValue v;
  valSetLong(&v, n);
  set(id, v);
}
void FakeMessage::setBool(AttrId id, bool b) {
  AttrValue v;
  valSetBool(&v, b);
  set(id, v);
}
// The pointer goes into the attachments vector and is good until an attachment is added or
// removed.
const std::vector<uint8_t>* FakeMessage::attachment(const std::string& name) const {
  for (auto& a : attachments)
    if (a.first == name) return &a.second;
  return nullptr;
}

namespace {
std::vector<uint8_t> gKinds, gNames;
// Resources other than the two built by fakeSetUp come back as a single zero byte with status 0,
// so a lookup never fails.
StatusCode fakeResource(const char* type, int16_t id, std::vector<uint8_t>* out) {
  if (id == 1536 && std::strcmp(type, "HEXA") == 0)
    *out = gKinds;
  else if (id == 1536 && std::strcmp(type, "STR#") == 0)
    *out = gNames;
  else
    *out = {0};
  return 0;
}
}  // namespace

// Log lines go nowhere: the tests check statuses, not the log file.
const LogFileSink kNoLogFile = {
    [](const char*, uint16_t* n) -> StatusCode {
      *n = 1;
      return 0;
    },
    [](uint16_t*, uint32_t* size) -> StatusCode {
      *size = 0;
      return 0;
    },
    [](uint16_t*) -> StatusCode { return 0; },
    [](uint16_t*, const void*, uint16_t) -> StatusCode { return 0; },
    [](uint16_t*) -> StatusCode { return 0; },
    [](uint16_t*) -> StatusCode { return 0; },
};

void fakeSetUp(const std::vector<FakeAttr>& attrs) {
  logSetFileSink(&kNoLogFile);
  memInit();
  valInit();
  // The attribute names are the name table's predefined names, numbered as the attributes.
  gDefs.clear();
  AttrId top = 0;
  for (const FakeAttr& a : attrs) {
    gDefs[a.id] = a;
    top = std::max(top, a.id);
  }
  gKinds.assign(top, kNmtNoEntry);
  // The list starts with its count, high byte first: the standard set ends at 55, which gives 0x00
  // 0x37. Length-prefixed names follow.
  gNames = {uint8_t(top >> 8), uint8_t(top)};
  // A name's place in the list is its number, so gaps need a filler. In the standard set number 1
  // is "unused" and From lands at 2.
  for (AttrId n = 1; n <= top; ++n) {
    auto it = gDefs.find(n);
    std::string name = it == gDefs.end() ? "unused" : it->second.name;
    if (it != gDefs.end()) gKinds[n - 1] = kNmtAttrName;
    gNames.push_back(uint8_t(name.size()));
    gNames.insert(gNames.end(), name.begin(), name.end());
  }
  static const NmtResourceOps kNames{fakeResource, [](const char*, int16_t) {}};
  nmtSetResourceOps(&kNames);
  nmtTerm();
  nmtInit(1);
  mtlSetMessageOps(&kMsgOps);
  MtlAttrOps ao;
  ao.packable = packable;
  ao.definedType = definedType;
  mtlSetAttrOps(&ao);
  MtlEnvOps eo;
  eo.senderItem = senderItem;
  mtlSetEnvOps(&eo);
  mtlClearKeptLines();
}

// nmtTerm runs while its resource callbacks are still installed. gDefs, gKinds and gNames keep
// their contents until the next fakeSetUp replaces them.
void fakeTearDown() {
  mtlSetMessageOps(nullptr);
  mtlSetAttrOps(nullptr);
  mtlSetEnvOps(nullptr);
  mtlClearKeptLines();
  nmtTerm();
  nmtSetResourceOps(nullptr);
  logSetFileSink(nullptr);
}

// Hidden (52) is the one attribute that is not packable, so a file that gets it applied fails
// checkApplied.
const std::vector<FakeAttr>& fakeStandardAttrs() {
  static const std::vector<FakeAttr> kAttrs = {
      {2, "From", kValAddress, true},          {3, "Subject", kValText, true},
      {24, "AttachCount", kValLong, true},     {26, "Attachments", kValRaw, true},
      {35, "Enciphered", kValBool, true},      {36, "Reference", kValText, true},
      {40, "Priority", kValLong, true},        {41, "Flagged", kValBool, true},
      {42, "Due", kValDateTime, true},         {43, "Link", kValAttrRef, true},
      {44, "Note", kValLongText, true},        {45, "Blob", kValRaw, true},
      {46, "Codes", kValLong | kValListBit, true}, {47, "Body", kValMultiText, true},
      {48, "Amount", kValDecimal, true},       {49, "Keyword", kValText2, true},
      {50, "Reply", kValAddress, true},        {51, "Day", kValDate, true},
      {52, "Hidden", kValText, false},         {53, "Slot", kValRecord18, true},
      {54, "Nothing", kValEmpty, true},        {55, "Tags", kValText | kValListBit, true},
  };
  return kAttrs;
}

std::string fakeText(const AttrValue& v) {
  return std::string(reinterpret_cast<const char*>(v.payload.data() + 1), v.payload[0]);
}

std::vector<uint8_t> fakeBytes(MemHandle h) {
  std::vector<uint8_t> out;
  if (!h) return out;
  int32_t n = memGetHandleSizeLong(h);
  uint8_t* p = memLockHandle(h);
  if (p && n > 0) out.assign(p, p + n);
  memUnlockHandle(h);
  return out;
}

AttrValue fakeMulti(const std::string& part1, const std::string& part2, ListHandle objects) {
  AttrValue v;
  v.type = kValMultiText;
  auto handle = [](const std::string& s) {
    MemHandle h = memNewHandleLong(int32_t(s.size()));
    if (!s.empty()) {
      std::memcpy(memLockHandle(h), s.data(), s.size());
      memUnlockHandle(h);
    }
    return h;
  };
  // Slots are positional: the handles sit at offsets 4, 8 and 12. With objects the count is
  // therefore 3 even if part2 is empty, and slot 2 then gets a block of size 0.
  uint16_t slots = objects ? 3 : part2.empty() ? 1 : 2;
  valPut16(v.payload.data(), slots);
  valPutHandle(v.payload.data() + 4, handle(part1));
  if (slots > 1) valPutHandle(v.payload.data() + 8, handle(part2));
  if (objects) valPutHandle(v.payload.data() + 12, objects);
  return v;
}

namespace {

// Judges the logged ids and not just the final attributes, so a refused attribute that was written
// and then removed is still caught. Three ids have rules of their own and are handled before the
// packable test. has() comes before attrs[], which would insert an entry for a missing id.
std::string checkApplied(FakeMessage& m) {
  for (AttrId id : m.setCalls) {
    if (id == kMtlAttrFromPacked) {
      if (!m.has(id) || m.attrs[id].type != kValBool) return "bad mark";
      continue;
    }
    if (id == kMtlAttrKeptLines) {
      if (m.has(id)) return "kept lines set";
      continue;
    }
    if (id == kMtlAttrAttachCount) {
      if (!m.has(id) || m.attrs[id].type != kValLong) return "bad attachment count";
      continue;
    }
    auto it = gDefs.find(id);
    if (it == gDefs.end() || !it->second.packable || mtlIsRefusedOnReceipt(id))
      return "refused attribute " + std::to_string(id) + " applied";
  }
  if (!m.has(kMtlAttrSender) || fakeText(m.attrs[kMtlAttrSender]) != "me@here@org") return "sender changed";
  return std::string();
}

void prepare(FakeMessage& m) {
  // checkApplied compares with this exact text, so the two have to change together.
  m.setText(kMtlAttrSender, "me@here@org", kValAddress);
  m.setText(kMtlAttrReference, "0123456789ABCDEF");
  m.set(47, fakeMulti("Hi there", ""));
  m.setCalls.clear();
}

}  // namespace

// Each mode gets a message of its own, so the second run does not start from what the first one
// wrote. The status of the network run is not looked at; what counts there is which attributes
// were applied.
std::string fakeUnpackOne(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  {
    FakeMessage m;
    prepare(m);
    auto callback = [](void*, uint32_t, uint32_t, uint32_t* number) -> StatusCode {
      *number = 1;
      return 0;
    };
    mtlUnpackAttachment(&m, 2, &file, callback);
    std::string why = checkApplied(m);
    if (!why.empty()) return "network mode: " + why;
  }
  FakeMessage m;
  prepare(m);
  m.attachments.emplace_back(kMtlPackedName, file);
  const StatusCode st = mtlUnpack(&m);
  std::string why = checkApplied(m);
  if (!why.empty()) return "own attachment: " + why;
  if (st != 0 && st != kMtlSkipped) return std::string();  // a store failure: nothing to check further
  mtlClearKeptLines();
  return std::string();
}
