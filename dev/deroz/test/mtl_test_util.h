// Shared helpers of DEROZ's tests: a memory stream and value makers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "deroz.h"
#include "lst.h"
#include "mem.h"
#include "val.h"

struct MemStream {
  std::vector<uint8_t> data;
  size_t pos = 0;
  MtlStream stream();
  std::string text() const { return std::string(data.begin(), data.end()); }
};

inline int16_t memStreamGetc(void* ctx) {
  auto* m = static_cast<MemStream*>(ctx);
  return m->pos < m->data.size() ? int16_t(m->data[m->pos++]) : int16_t(-1);
}
inline StatusCode memStreamUngetc(void* ctx) {
  auto* m = static_cast<MemStream*>(ctx);
  if (m->pos > 0) --m->pos;
  return 0;
}
inline StatusCode memStreamWrite(void* ctx, const uint8_t* d, size_t n) {
  auto* m = static_cast<MemStream*>(ctx);
  m->data.insert(m->data.end(), d, d + n);
  return 0;
}
inline StatusCode memStreamTell(void* ctx, uint32_t* p) {
  *p = uint32_t(static_cast<MemStream*>(ctx)->pos);
  return 0;
}
inline StatusCode memStreamSeek(void* ctx, uint32_t p) {
  static_cast<MemStream*>(ctx)->pos = p;
  return 0;
}
inline const MtlStreamOps kMemStreamOps = {memStreamGetc, memStreamUngetc, memStreamWrite, memStreamTell,
                                           memStreamSeek};
inline MtlStream MemStream::stream() { return MtlStream{&kMemStreamOps, this}; }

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

inline AttrValue longText(const std::string& s) {
  AttrValue v;
  EXPECT_EQ(valSetLongText(&v, s.data(), s.size()), 0);
  return v;
}

inline std::string bytesOf(const AttrValue& v) {
  if (v.type == kValText || v.type == kValText2 || v.type == kValAddress)
    return std::string(reinterpret_cast<const char*>(v.payload.data() + 1), v.payload[0]);
  std::vector<uint8_t> b = valBytesOf(v);
  return std::string(b.begin(), b.end());
}

inline AttrValue textList(const std::vector<std::string>& items, AttrType type) {
  ListHandle l = nullptr;
  EXPECT_EQ(lstCreate(int16_t(type), -1, 0, &l), 0);
  for (const std::string& s : items) EXPECT_EQ(lstInsertPStr(l, -1, P(s).data()), 0);
  AttrValue v;
  EXPECT_EQ(valSetList(&v, l), 0);
  return v;
}

inline std::vector<std::string> listItems(const AttrValue& v) {
  std::vector<std::string> out;
  ListHandle l = valGetHandle(v.payload.data());
  uint16_t n = 0;
  EXPECT_EQ(lstCount(l, &n), 0);
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t e[260] = {};
    uint16_t full = 0;
    EXPECT_EQ(lstGetEx(l, i, e, sizeof e, &full), 0);
    out.emplace_back(reinterpret_cast<const char*>(e + 1), e[0]);
  }
  return out;
}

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
