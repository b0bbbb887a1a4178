// The receive side's text part: a received text body part into the
// message's attributes. A text whose first line names the message-type
// attribute ("Form: ...") is a block of name-and-value lines written by
// this product; any other text is the plain message text of another
// mailer, whose lone line feeds (soft breaks) are dropped when the switch
// says so.
#include <cstring>
#include <vector>

#include "attr.h"
#include "deroz.h"
#include "env.h"
#include "intl.h"
#include "log.h"
#include "ms.h"
#include "pelkoint.h"
#include "pmsint.h"

// The message being received is plain text from another mailer.
bool recvPlainText = false;

namespace {

const char kSrc[] = "\\dev\\pelko\\src\\pkorecv.cpp";

constexpr uint16_t kAttrText = 8;
constexpr uint16_t kAttrType = 19;
constexpr uint16_t kAttrOwnProduct = 27;
constexpr uint16_t kAttrDeliveredTo = 69;
constexpr StatusCode kUnknownName = 1073;
constexpr StatusCode kUnknownName2 = 1098;

// Reading an encryption bundle: only the message type and the sensitive
// attributes are taken (a bundle of received mail is another user's bytes).
bool gBundleOnly = false;

bool bundleMayHold(uint16_t attr) {
  if (attr == kAttrType) return true;
  uint8_t sensitive = 0;
  return attrGetProperty(attr, kAttrPropSensitive, &sensitive) == 0 && sensitive != 0;
}

StatusCode logCode(StatusCode st, int line) {
  logAt(kSrc, line)(1, nullptr, "Error Code %d", static_cast<int>(st));
  return st;
}
StatusCode internal(StatusCode st, int line) { return logInternalErrorAt(kSrc, line)(st, nullptr); }

// Sets an attribute from received text; the message owns the value then.
StatusCode setValue(MsgHandle msg, uint16_t attr, AttrValue* v) {
  StatusCode st = msgSet(msg, attr, v);
  if (st) {
    valFree(v);
    return internal(st, __LINE__);
  }
  valSetEmpty(v);
  return 0;
}

}  // namespace

void pkorecvSetPlainText(bool on) { recvPlainText = on; }
bool pkorecvPlainText() { return recvPlainText; }
bool pkorecvScanFlag() { return true; }

StatusCode pkorecvStripBareLf(AttrValue* value) {
  const AttrType type = value->type;
  AttrValue copy;
  if (StatusCode st = valCopy(value, &copy)) return internal(st, __LINE__);
  if (copy.type != kValLongText)
    if (StatusCode st = valCoerce(valMask({kValLongText}), &copy)) {
      valFree(&copy);
      return internal(st, __LINE__);
    }
  const std::vector<uint8_t> in = valBytesOf(copy);
  std::vector<uint8_t> kept;
  kept.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i)
    if (in[i] != '\n' || (i > 0 && in[i - 1] == '\r')) kept.push_back(in[i]);
  valFree(&copy);
  AttrValue out;
  if (StatusCode st = valSetLongText(&out, kept.data(), kept.size())) return internal(st, __LINE__);
  if (type != kValLongText)
    if (StatusCode st = valCoerce(valMask({type}), &out)) {
      valFree(&out);
      return internal(st, __LINE__);
    }
  valFree(value);
  *value = out;
  return 0;
}

StatusCode pkorecvHeaderLine(const PStrByte* name, AttrValue* value, uint16_t* attr) {
  *attr = 0;
  StatusCode st = mtlScanCheckAttribute(name, attr);
  if (st == 0) {
    // A value that cannot take the attribute's type is refused: stored as
    // read it would give the attribute a value of another type.
    if (!mtlScanConvertValue(*attr, value)) return logCode(kPkoNotFound, __LINE__);
    return 0;
  }
  if (st == kUnknownName || st == kUnknownName2) mtlScanKeepLine(name, value, true);
  return st;
}

StatusCode pkorecvReadText(StreamHandle* stream, MsgHandle msg, bool* tooLong, bool* header) {
  if (tooLong) *tooLong = false;
  if (header) *header = false;
  MtlStream in = mtlStreamOf(stream);
  PStrByte name[256] = {};
  AttrValue v;
  bool cut = false;
  StatusCode st = mtlScanBody(&in, name, &v, nullptr, &cut);
  if (tooLong) *tooLong = cut;
  if (st) {
    valFree(&v);
    return internal(st, __LINE__);
  }
  if (name[0] == 0 && gBundleOnly) {
    valFree(&v);
    return 0;
  }
  if (name[0] == 0) {
    // Plain text.
    if (recvPlainText && envStripBareLineFeeds() && (st = pkorecvStripBareLf(&v))) {
      valFree(&v);
      return st;
    }
    if (!mtlScanConvertValue(kAttrText, &v)) {
      valFree(&v);
      return logCode(kPmsBadArgument, __LINE__);
    }
    st = msgSetReplace(msg, kAttrText, &v);
    if (st) {
      valFree(&v);
      return internal(st, __LINE__);
    }
    AttrValue type;
    st = msgGetRaw(msg, kAttrType, &type);
    if (st == kPkoNotFound) {
      PStrByte std1[256] = {};
      intlGetStdText(1, std1);
      valSetText(&type, std1);
      return setValue(msg, kAttrType, &type);
    }
    if (st) return logCode(st, __LINE__);
    return 0;
  }
  if (header) *header = true;
  uint16_t attr = 0;
  st = pkorecvHeaderLine(name, &v, &attr);
  if (st == 0 && gBundleOnly && !bundleMayHold(attr)) st = kPkoNotFound;
  if (st == 0) {
    if ((st = setValue(msg, attr, &v))) return st;
  } else {
    valFree(&v);
    st = 0;
  }
  for (;;) {
    bool blank = false, colon = false;
    if (!mtlScanHeaderName(&in, name, &blank, &colon) || name[0] == 0) break;
    if (!colon) continue;
    AttrValue line;
    st = mtlScanMessage(&in, name, &line);
    if (st == kPkoNotFound) {
      st = 0;
      continue;
    }
    if (st) {
      valFree(&line);
      return internal(st, __LINE__);
    }
    if (pkorecvHeaderLine(name, &line, &attr) != 0 || (gBundleOnly && !bundleMayHold(attr))) {
      valFree(&line);
      continue;
    }
    AttrValue have;
    if (attr == kAttrDeliveredTo && msgGetRaw(msg, attr, &have) == 0) {
      valFree(&line);
      continue;
    }
    if ((st = setValue(msg, attr, &line))) return st;
  }
  if (gBundleOnly) return 0;
  AttrValue own;
  valSetBool(&own, true);
  return setValue(msg, kAttrOwnProduct, &own);
}

StatusCode pkorecvReadTextPart(StreamHandle* stream, MsgHandle msg, uint16_t) {
  return pkorecvReadText(stream, msg, nullptr, nullptr);
}

StatusCode pkorecvReadBundle(StreamHandle* stream, void* message) {
  gBundleOnly = true;
  mtlScanReset();
  const StatusCode st = pkorecvReadTextPart(stream, static_cast<MsgHandle>(message), 0);
  mtlScanFree();
  gBundleOnly = false;
  return st;
}
