// Attributes of a network name, read from the naming service or from
// directory assistance and written to the naming service, as typed values.
//
// Numbers travel as 32-bit values, most significant byte first, both ways:
// a value written reads back as the same number or list of numbers.
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "mem.h"
#include "pelkoint.h"
#include "val.h"

namespace {

// Moves one attribute of a name between the network library and an AttrValue. The get and set
// entry points take a length-prefixed name and go on to the read and write functions only when
// mtd_mtl_net_loaded() returns 0. Reading fetches a type, a count and raw bytes from the source
// that mode selects, and buildValue turns them into a value; writing works the other way round and
// replaces what is stored by deleting it first. Naming-service calls run in a session opened and
// ended within one function, while directory assistance uses the session kept in pkoState().
const char kSrc[] = "\\dev\\pelko\\src\\pkoattr.cpp";

constexpr uint16_t kNcdaBufferSize = 4096;
constexpr uint32_t kTypeNone = 1, kTypeBytes = 2, kTypeText = 3, kTypeNumbers = 4, kTypeText5 = 5;

// The log gets the library's own result number and the caller the mapped status. An open session
// stays open, so ending it is up to the caller.
StatusCode failed(int line, pko::Result r) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(r));
  return pkoapiMapNcError(r);
}

uint32_t bigEndian(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
void putBigEndian(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// A name that cannot be mapped is looked up as a user. The switch compares the whole mask, so a
// value that matches no case exactly also ends at users.
uint8_t ncdaSelector(const std::string& name) {
  PStrByte p[256], mapped[256];
  pelkoint::toPStr(name, p);
  uint8_t mask = 0;
  if (pnamMapName(p, mapped, &mask) != 0) return kNcdaUsers;
  switch (mask) {
    case kMaskList: return kNcdaLists;
    case kMaskNickname:
    case 8: return kNcdaNicknames;
    case kMaskService: return kNcdaServices;
    case kMaskTypedUser: return kNcdaInclusions;
    default: return kNcdaUsers;
  }
}

// The typed value of what the library answered.
StatusCode buildValue(uint32_t type, uint32_t count, const std::string& data, AttrValue* out) {
  valSetEmpty(out);
  switch (type) {
    case kTypeBytes:
      return valSetLongText(out, data.data(), data.size(), kValRaw);
    case kTypeText:
    case kTypeText5: {
      // Text is stored with its terminator, so it ends at the first zero byte, or at the end of
      // the data when there is none: the four bytes "abc" and 0 give n = 3.
      const size_t n = ::strnlen(data.data(), data.size());
      if (StatusCode st = valSetLongText(out, data.data(), n, kValLongText)) return st;
      // A short text counts its characters in one byte, so 255 characters are converted and 256
      // stay long text. If the conversion fails, the caller gets an empty value with the error.
      if (n < 256) {
        if (StatusCode st = valCoerce(valMask({kValText}), out)) {
          valFree(out);
          valSetEmpty(out);
          return st;
        }
      }
      return 0;
    }
    case kTypeNumbers: {
      // The count is held down to the whole numbers that really arrived, so the loop cannot read
      // past the data: a count of 5 with 12 bytes becomes 3.
      const size_t held = data.size() / 4;
      if (count > held) count = static_cast<uint32_t>(held);
      if (count == 0) return 0;
      const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
      // One number comes back as a plain long, even if it was written as a list of one.
      if (count == 1) {
        valSetLong(out, static_cast<int32_t>(bigEndian(p)));
        return 0;
      }
      ListHandle list = nullptr;
      if (StatusCode st = lstCreate(kValLong, 4, 0, &list)) return st;
      for (uint32_t k = 0; k < count; ++k) {
        uint8_t element[4];
        const uint32_t v = bigEndian(p + 4 * k);
        valPut32(element, v);
        if (StatusCode st = lstInsert(list, -1, element, 4)) {
          memDisposeHandle(list);
          return logInternalErrorAt(kSrc, __LINE__)(st, nullptr);
        }
      }
      // Until valSetList succeeds the list belongs to this function, which is why the failure
      // paths dispose of it; after that it goes with the value.
      if (StatusCode st = valSetList(out, list)) {
        memDisposeHandle(list);
        return st;
      }
      return 0;
    }
    default:
      return 0;  // no value, or a type this system does not know
  }
}

}  // namespace

StatusCode pnamReadNameAttr(const char* name, uint32_t first, uint32_t second, AttrValue* out, uint8_t mode) {
  valSetEmpty(out);
  const pko::NcAttrId id{first, second};
  const std::string text(name);
  // Runs at most twice: only mode 1 repeats, and it sets mode to 0 before doing so.
  for (;;) {
    uint32_t type = 0, count = 0;
    std::string data;
    pko::Result r = 0;
    pko::NcSession session;
    bool sessionOpen = false;
    if (mode == 0) {
      if (pko::Result s = pko::PkoStartNcSession(session)) return failed(__LINE__, s);
      sessionOpen = true;
      uint32_t size = 0;
      // The shape is asked for first because the low 16 bits of its size limit how many of the
      // bytes read below are kept.
      r = pko::PkoGetNcAttrShape(session, text, 0, id, type, count, size);
      if (r == 0) {
        uint32_t unused1 = 0, unused2 = 0;
        r = pko::PkoReadNcAttr(session, text, 0, id, type, unused1, count, data, unused2);
        if (data.size() > (size & 0xFFFF)) data.resize(size & 0xFFFF);
      }
    } else {
      const uint8_t selector = ncdaSelector(text);
      pko::NcdaAttrRequest request;
      request.first = first;
      request.second = second;
      request.bufferSize = kNcdaBufferSize;
      request.buffer = &data;
      r = pko::PkoReadNcdaAttr(pkoState().ncdaSession, text, selector, 1, request);
      type = request.type;
      // Directory assistance holds as many numbers as its bytes make.
      count = type == kTypeNumbers ? static_cast<uint32_t>(data.size() / 4) : 1;
    }
    if (r != 0) {
      // No session is open here, since mode 1 used directory assistance, so the retry leaves
      // nothing behind.
      if (r == pko::kNcdaAttrAbsent && mode == 1) {
        mode = 0;  // the naming service's answer, once
        continue;
      }
      StatusCode st = failed(__LINE__, r);
      if (sessionOpen) pko::PkoEndNcSession(session);
      // An absent attribute is no error: the caller gets 0 and the empty value set at the start.
      return st == kPkoNotFound ? 0 : st;
    }
    const StatusCode st = buildValue(type, count, data, out);
    if (sessionOpen) pko::PkoEndNcSession(session);
    return st == kPkoNotFound ? 0 : st;
  }
}

StatusCode pnamWriteNameAttr(const char* name, uint32_t first, uint32_t second, const AttrValue* value) {
  pko::NcSession session;
  if (pko::Result s = pko::PkoStartNcSession(session)) return failed(__LINE__, s);
  // The coercion to long text below changes a value in place, so the work is done on a copy and
  // the caller's value stays as it was.
  AttrValue copy;
  StatusCode result = valCopy(value, &copy);
  if (result) {
    pko::PkoEndNcSession(session);
    return result;
  }
  uint32_t type = kTypeNone;
  std::vector<uint8_t> data;
  const uint16_t kind = copy.type & kValTypeBits;
  if (kind == kValEmpty && !(copy.type & kValListBit)) {
    type = kTypeNone;
  } else if (kind == kValLong && (copy.type & kValListBit)) {
    type = kTypeNumbers;
    ListHandle list = valGetHandle(copy.payload.data());
    int16_t elementType = 0, size = 0;
    uint16_t count = 0;
    // A null list handle counts as a list without elements and is written as zero numbers.
    result = list ? lstInfo(list, &elementType, &size, &count) : 0;
    for (uint16_t k = 0; result == 0 && k < count; ++k) {
      uint8_t element[8] = {};
      uint16_t full = 0;
      // A failed read ends the loop, and the result test before the delete then leaves the stored
      // attribute untouched.
      result = lstGetEx(list, k, element, sizeof element, &full);
      data.resize(data.size() + 4);
      putBigEndian(data.data() + data.size() - 4, valGet32(element));
    }
  } else if (kind == kValLong) {
    type = kTypeNumbers;
    data.resize(4);
    putBigEndian(data.data(), static_cast<uint32_t>(valLongOf(copy)));
  } else if (kind == kValRaw && !(copy.type & kValListBit)) {
    type = kTypeBytes;
    data = valBytesOf(copy);
  } else {
    type = kTypeText;
    // Whatever is neither empty, numeric nor raw is written as text. The terminator is part of the
    // length, so "abc" is written with length 4.
    result = valCoerce(valMask({kValLongText}), &copy);
    if (result == 0) {
      data = valBytesOf(copy);
      data.push_back(0);
    }
  }
  if (result == 0) {
    const pko::NcAttrId id{first, second};
    const std::string text(name);
    // An attribute that is absent already is as good as deleted. After any other failure of the
    // delete nothing is written.
    pko::Result r = pko::PkoDeleteNcAttr(session, text, 0, id);
    if (r == 0 || r == pko::kNcAttrAbsent) {
      uint32_t unused1 = 0, unused2 = 0;
      // The length counts numbers for the number type and bytes for the rest: three numbers are 12
      // bytes with length 3.
      const uint32_t length = type == kTypeNumbers ? static_cast<uint32_t>(data.size() / 4)
                                                   : static_cast<uint32_t>(data.size());
      r = pko::PkoWriteNcAttr(session, text, 0, id, type, unused1, length, data.empty() ? nullptr : data.data(),
                              unused2);
    }
    if (r != 0) result = failed(__LINE__, r);
  }
  valFree(&copy);
  pko::PkoEndNcSession(session);
  return result;
}

StatusCode pnamGetNameAttr(const PStrByte* name, uint32_t first, uint32_t second, AttrValue* out, uint8_t mode) {
  // Emptied before the first check, so the caller holds a valid value even when the call stops
  // there.
  valSetEmpty(out);
  if (StatusCode st = mtd_mtl_net_loaded()) return st;
  const std::string text = pelkoint::fromPStr(name);
  return pnamReadNameAttr(text.c_str(), first, second, out, mode);
}

StatusCode pnamSetNameAttr(const PStrByte* name, uint32_t first, uint32_t second, const AttrValue* value) {
  if (StatusCode st = mtd_mtl_net_loaded()) return st;
  const std::string text = pelkoint::fromPStr(name);
  return pnamWriteNameAttr(text.c_str(), first, second, value);
}
