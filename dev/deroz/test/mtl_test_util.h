// Shared helpers of DEROZ's tests: a memory stream and value makers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "deroz.h"
#include "log_sandbox.h"
#include "lst.h"
#include "mem.h"
#include "rsc.h"
#include "val.h"

// Reads and writes share the buffer but not a position: pos belongs to reading, telling and
// seeking, while writes go to the end of data.
struct MemStream {
  std::vector<uint8_t> data;
  size_t pos = 0;
  // The returned stream keeps a pointer to this object, which must stay in place for as long as
  // the stream is used.
  MtlStream stream();
  std::string text() const { return std::string(data.begin(), data.end()); }
};

// Bytes come back as 0 to 255, so a data byte FF reads as 255 and cannot be taken for the end,
// which is -1 and leaves pos where it is.
inline int16_t memStreamGetc(void* ctx) {
  auto* m = static_cast<MemStream*>(ctx);
  return m->pos < m->data.size() ? int16_t(m->data[m->pos++]) : int16_t(-1);
}
// Takes no byte: it steps back over the one last read, and at the start it does nothing. It
// belongs after a read that returned a byte, since a read at the end did not advance.
inline StatusCode memStreamUngetc(void* ctx) {
  auto* m = static_cast<MemStream*>(ctx);
  if (m->pos > 0) --m->pos;
  return 0;
}
// Appends without moving pos, so text written after some reading is found by reading on.
inline StatusCode memStreamWrite(void* ctx, const uint8_t* d, size_t n) {
  auto* m = static_cast<MemStream*>(ctx);
  m->data.insert(m->data.end(), d, d + n);
  return 0;
}
inline StatusCode memStreamTell(void* ctx, uint32_t* p) {
  *p = uint32_t(static_cast<MemStream*>(ctx)->pos);
  return 0;
}
// A position past the end is accepted; the next read then reports the end.
inline StatusCode memStreamSeek(void* ctx, uint32_t p) {
  static_cast<MemStream*>(ctx)->pos = p;
  return 0;
}
inline const MtlStreamOps kMemStreamOps = {memStreamGetc, memStreamUngetc, memStreamWrite, memStreamTell,
                                           memStreamSeek};
inline MtlStream MemStream::stream() { return MtlStream{&kMemStreamOps, this}; }

// Makes a length-prefixed string in a zeroed 256-byte buffer. The text may have at most 255 bytes:
// the length is one byte, and 1 + 255 fills the buffer.
inline std::vector<uint8_t> P(const std::string& s) {
  std::vector<uint8_t> v(256, 0);
  v[0] = uint8_t(s.size());
  std::memcpy(v.data() + 1, s.data(), s.size());
  return v;
}

inline AttrValue textValue(const std::string& s, AttrType type = kValText) {
  AttrValue v;
  valSetText(&v, P(s).data(), type);
  return v;
}

// For text that may exceed the 255 bytes a length-prefixed string can hold.
inline AttrValue longText(const std::string& s) {
  AttrValue v;
  EXPECT_EQ(valSetLongText(&v, s.data(), s.size()), 0);
  return v;
}

// The three short types keep a length byte and the text in the payload itself; the remaining types
// are read through valBytesOf.
inline std::string bytesOf(const AttrValue& v) {
  if (v.type == kValText || v.type == kValText2 || v.type == kValAddress)
    return std::string(reinterpret_cast<const char*>(v.payload.data() + 1), v.payload[0]);
  std::vector<uint8_t> b = valBytesOf(v);
  return std::string(b.begin(), b.end());
}

// Inserting at -1 keeps the given order, which the tests rely on when they compare elements by
// position. The list's handle ends up in the value, where listItems finds it again.
inline AttrValue textList(const std::vector<std::string>& items, AttrType type) {
  ListHandle l = nullptr;
  EXPECT_EQ(lstCreate(int16_t(type), -1, 0, &l), 0);
  for (const std::string& s : items) EXPECT_EQ(lstInsertPStr(l, -1, P(s).data()), 0);
  AttrValue v;
  EXPECT_EQ(valSetList(&v, l), 0);
  return v;
}

// The value must hold a list, because its payload is read as a handle without a look at the type.
inline std::vector<std::string> listItems(const AttrValue& v) {
  std::vector<std::string> out;
  ListHandle l = valGetHandle(v.payload.data());
  uint16_t n = 0;
  EXPECT_EQ(lstCount(l, &n), 0);
  for (uint16_t i = 0; i < n; ++i) {
    // 260 bytes hold the longest element, a length byte and 255 characters. Zeroing makes a failed
    // read come out as an empty string.
    uint8_t e[260] = {};
    uint16_t full = 0;
    EXPECT_EQ(lstGetEx(l, i, e, sizeof e, &full), 0);
    out.emplace_back(reinterpret_cast<const char*>(e + 1), e[0]);
  }
  return out;
}

// Base fixture that starts memory and values and puts the library's global settings to a known
// state. A derived SetUp calls this one first, and a derived TearDown calls it after freeing its
// own values.
class MtlValues : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(memInit(), 0);
    ASSERT_EQ(valInit(), 0);
    mtlSetDriver(nullptr);
    mtlSetLineWidth(76);
    mtlScanReset();
  }
  void TearDown() override {
    mtlSetDriver(nullptr);
    mtlScanReset();
    lstSetValueOps(nullptr);
  }
};

// An open message for the writer and the scanner: its attribute list.
struct FakeMessage {
  std::vector<MtlAttrEntry> entries;
  bool changed = false;
  // The value is stored in the entry, and clear is what later frees it; the struct has no
  // destructor of its own.
  void add(uint16_t attr, const AttrValue& v) {
    MtlAttrEntry e;
    e.attr = attr;
    e.value = v;
    entries.push_back(e);
  }
  // Returns the first match, or null. The pointer goes into the vector, so adding or clearing
  // entries makes it stale.
  const AttrValue* find(uint16_t attr) const {
    for (const MtlAttrEntry& e : entries)
      if (e.attr == attr) return &e.value;
    return nullptr;
  }
  void clear() {
    for (MtlAttrEntry& e : entries) valFree(&e.value);
    entries.clear();
    changed = false;
  }
};
inline StatusCode fakeCount(void* m, uint16_t* n) {
  *n = uint16_t(static_cast<FakeMessage*>(m)->entries.size());
  return 0;
}
inline StatusCode fakeGet(void* m, uint16_t i, MtlAttrEntry* e) {
  *e = static_cast<FakeMessage*>(m)->entries.at(i);
  return 0;
}
inline StatusCode fakePut(void* m, uint16_t i, const MtlAttrEntry* e) {
  static_cast<FakeMessage*>(m)->entries.at(i) = *e;
  return 0;
}
inline StatusCode fakeAppend(void* m, const MtlAttrEntry* e) {
  static_cast<FakeMessage*>(m)->entries.push_back(*e);
  return 0;
}
inline void fakeMark(void* m) { static_cast<FakeMessage*>(m)->changed = true; }
inline const MtlMsgAccess kFakeMessages = {fakeCount, fakeGet, fakePut, fakeAppend, fakeMark};

// Attribute definitions: names, kinds, types and the packable property.
struct FakeAttr {
  uint16_t attr;
  const char* name;
  uint16_t kind;
  uint16_t type;
  uint8_t packable;
  uint8_t accept;
};
// One list for the whole program, empty at first. Definitions stay until a test removes them, so a
// test has to set up the ones it needs.
inline std::vector<FakeAttr>& fakeAttrs() {
  static std::vector<FakeAttr> attrs;
  return attrs;
}
inline const FakeAttr* fakeAttr(uint16_t attr) {
  for (const FakeAttr& a : fakeAttrs())
    if (a.attr == attr) return &a;
  return nullptr;
}
// The name must match exactly, including case. A failure here is kMtlUnknownName, unlike the
// look-ups by number, which give kMtlNotFound.
inline StatusCode fakeAttrLookup(const PStrByte* name, uint16_t* attr) {
  const std::string n(reinterpret_cast<const char*>(name + 1), name[0]);
  for (const FakeAttr& a : fakeAttrs())
    if (n == a.name) {
      *attr = a.attr;
      return 0;
    }
  return kMtlUnknownName;
}
inline StatusCode fakeAttrProperty(uint16_t attr, uint16_t property, uint8_t* out) {
  const FakeAttr* a = fakeAttr(attr);
  if (!a) return kMtlNotFound;
  *out = property == kMtlPropPackable ? a->packable : property == kMtlPropAcceptHeader ? a->accept : 0;
  return 0;
}
// Writes the length byte and the characters without a closing zero; names must fit in 255 bytes.
inline StatusCode fakeAttrName(uint16_t attr, PStrByte out[256], uint16_t* kind) {
  const FakeAttr* a = fakeAttr(attr);
  if (!a) return kMtlNotFound;
  out[0] = uint8_t(std::strlen(a->name));
  std::memcpy(out + 1, a->name, out[0]);
  *kind = a->kind;
  return 0;
}
inline StatusCode fakeAttrType(uint16_t attr, uint16_t* type) {
  const FakeAttr* a = fakeAttr(attr);
  if (!a) return kMtlNotFound;
  *type = a->type;
  return 0;
}
inline const MtlAttrDefOps kFakeAttrDefs = {fakeAttrLookup, fakeAttrProperty, fakeAttrName, fakeAttrType};

// The new-mail intervals of the product resource file (fixtures/pollrsc.bin:
// "HEXA" 910 = 50 units, 922 = 30 units), served to the resource manager
// from memory. The log-in starts the poll timers from them.
// Read when the program starts: later tests move the working directory.
inline std::vector<uint8_t> readTestFixture(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
// A file that cannot be read leaves this empty without an error; load() is where that becomes a
// test failure.
inline const std::vector<uint8_t> kPollRscBytes = readTestFixture("fixtures/pollrsc.bin");

// The file operations carry no context pointer, so the contents and the position are static. That
// allows one open file at a time, whatever name is asked for.
struct PollResources {
  static inline std::vector<uint8_t> bytes;
  static inline size_t at = 0;
  static StatusCode open(const char*, FileNumber* file) {
    at = 0;
    *file = 1;
    return bytes.empty() ? StatusCode(82) : StatusCode(0);
  }
  static StatusCode seek(FileNumber*, int32_t offset) {
    at = size_t(offset);
    return 0;
  }
  // Gives what is left: with 10 bytes, position 8 and a count of 4 it copies 2. Reading at the end
  // is status 0 with a count of 0, so the count is the sign to look at.
  static StatusCode read(FileNumber*, void* buffer, uint16_t count, uint16_t* got) {
    const size_t n = at < bytes.size() ? std::min<size_t>(count, bytes.size() - at) : 0;
    if (n) std::memcpy(buffer, bytes.data() + at, n);
    at += n;
    *got = uint16_t(n);
    return 0;
  }
  static StatusCode close(FileNumber*) { return 0; }
  static inline const RscFileOps kOps = {open, seek, read, close};

  void load() {
    // The bytes must be set before the file is opened, since open answers 82 for an empty buffer.
    bytes = kPollRscBytes;
    ASSERT_FALSE(bytes.empty());
    rscSetFileOps(&kOps);
    rscInit();
    ASSERT_EQ(rscOpenFile("OMAILUTL.RSC", &file), 0);
  }
  void unload() {
    rscInit();
    rscSetFileOps(nullptr);
  }
  int16_t file = -1;
};
