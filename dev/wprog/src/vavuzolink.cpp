// Link attributes: which local message corresponds to which network
// message, kept on the messages themselves.
//
//   112  link folder      text: the linked message's folder in the other store
//   113  link message id  text (older files: a number) of the linked message
//   114  origin folder    text: the local folder an uploaded message came from
//   115  origin id        text
//   159  sync flags       number: 1 linked, 2 not downloaded for its size
//   160  attachment sizes number, recorded with flag 2
//
// "which" selects the pair: 0 the link pair 112/113 (with 159/160), 1 the
// origin pair 114/115.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "ms.h"
#include "val.h"
#include "vavuzo.h"

namespace {

const AttrNumber kLinkFolder = 112, kLinkId = 113, kOriginFolder = 114, kOriginId = 115;
const AttrNumber kSyncFlags = 159, kAttachmentSizes = 160;

unsigned long handleNumber(MsgHandle msg) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(msg) & 0xFFFFFFFFu);
}

// The text of a value: a length-prefixed text, a long text, or a number as
// the older link ids stored it.
std::string textOf(const AttrValue& v) {
  if (v.type == kValText || v.type == kValText2 || v.type == kValAddress)
    return std::string(reinterpret_cast<const char*>(v.payload.data() + 1), v.payload[0]);
  return std::string();
}

bool isNumber(const AttrValue& v) { return v.type == 0; }

void copyOut(const std::string& text, char* out, size_t capacity) {
  if (!out || capacity == 0) return;
  size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

StatusCode setText(MsgHandle msg, AttrNumber attr, const char* text) {
  uint8_t pstr[256];
  size_t n = std::min<size_t>(std::strlen(text), 255);
  pstr[0] = static_cast<uint8_t>(n);
  std::memcpy(pstr + 1, text, n);
  AttrValue v;
  valSetText(&v, pstr);
  return msgSetReplace(msg, attr, &v);
}

StatusCode setNumber(MsgHandle msg, AttrNumber attr, int32_t n) {
  AttrValue v;
  valSetLong(&v, n);
  return msgSetReplace(msg, attr, &v);
}

bool equalNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
    if (!x) return true;
  }
}

}  // namespace

// An attribute as stored, without defaults; a message whose body was not
// read yet is read for it. The value's handles stay the message's.
StatusCode vavuzoReadRaw(MsgHandle msg, AttrNumber attr, AttrValue* out) {
  MsgAttrEntry e;
  StatusCode st = msgFind(msg, attr, &e, nullptr, 1);
  if (st) return st;
  if ((e.value.type & 0x3FFF) == kValEmpty && !(e.value.type & 0x8000)) return kMsNotFound;
  *out = e.value;
  return 0;
}

StatusCode vavuzoRemoveAttr(MsgHandle msg, AttrNumber attr) {
  // Read first: a removal of an attribute that was never loaded would be
  // lost when the stored message is merged with the changes.
  AttrValue v;
  vavuzoReadRaw(msg, attr, &v);
  return msgSetReplace(msg, attr, nullptr);
}

StatusCode vavuzoGetLink(int which, MsgHandle msg, char* folder, size_t folderSize, char* id, size_t idSize,
                         uint8_t* sizeSkipped, int32_t* size) {
  AttrNumber folderAttr = which ? kOriginFolder : kLinkFolder, idAttr = which ? kOriginId : kLinkId;
  AttrValue v;
  StatusCode st = vavuzoReadRaw(msg, folderAttr, &v);
  if (st == kMsNotFound) st = msgGet(msg, folderAttr, &v);
  if (st) return st;
  std::string name = textOf(v);
  char converted[256];
  copyOut(name, converted, sizeof converted);
  if (vavuzoStoreKind() == 1) vavuzoFromStoreCharset(converted);
  copyOut(converted, folder, folderSize);

  AttrValue idValue;
  StatusCode result = vavuzoReadRaw(msg, idAttr, &idValue);
  if (result == 0) {
    if (isNumber(idValue)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%lX", static_cast<unsigned long>(static_cast<uint32_t>(valLongOf(idValue))));
      copyOut(hex, id, idSize);
    } else {
      copyOut(textOf(idValue), id, idSize);
    }
  } else {
    copyOut("", id, idSize);
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 88), handleNumber(msg));
  }
  if (sizeSkipped) {
    *sizeSkipped = 0;
    AttrValue f;
    result = vavuzoReadRaw(msg, kSyncFlags, &f);
    if (result == 0) {
      *sizeSkipped = isNumber(f) && valLongOf(f) == 2;
    } else if (result != kMsNotFound) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 109), int{result});
      return result;
    }
  }
  if (size) {
    *size = 0;
    AttrValue s;
    result = vavuzoReadRaw(msg, kAttachmentSizes, &s);
    if (result == 0) {
      if (isNumber(s)) *size = valLongOf(s);
    } else if (result != kMsNotFound) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 109), int{result});
      return result;
    }
  }
  return result;
}

StatusCode vavuzoSetLink(int which, MsgHandle msg, const char* folder, const char* id, uint8_t sizeSkip,
                         const int32_t* size) {
  char name[256];
  copyOut(folder ? folder : "", name, sizeof name);
  if (vavuzoStoreKind() == 1) vavuzoToStoreCharset(name);
  StatusCode st = setText(msg, which ? kOriginFolder : kLinkFolder, name);
  if (st) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 89), name);
    return st;
  }
  if ((st = setText(msg, which ? kOriginId : kLinkId, id ? id : ""))) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 25), id ? id : "");
    return st;
  }
  if (which) return 0;
  if ((st = setNumber(msg, kSyncFlags, sizeSkip == 1 ? 2 : 1))) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 108), int{st});
    return st;
  }
  if (sizeSkip == 1 && size && (st = setNumber(msg, kAttachmentSizes, *size))) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 108), int{st});
    return st;
  }
  return 0;
}

StatusCode vavuzoClearLink(int which, MsgHandle msg) {
  StatusCode st;
  if (which) {
    if ((st = vavuzoRemoveAttr(msg, kOriginFolder))) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 26));
      return st;
    }
    if ((st = vavuzoRemoveAttr(msg, kOriginId))) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 27));
      return st;
    }
    return 0;
  }
  if ((st = vavuzoRemoveAttr(msg, kAttachmentSizes))) vavuzoPrint(1, vavuzoText(kOmsnXerr, 108), int{st});
  return st;
}

bool vavuzoHasNoLink(MsgHandle msg) {
  char folder[256], id[50];
  return vavuzoGetLink(0, msg, folder, sizeof folder, id, sizeof id, nullptr, nullptr) == 0 && folder[0] == '\0';
}

bool vavuzoLinkMatches(MsgHandle msg, uint8_t notReexamining, const char* folderName, MsgId id,
                       uint8_t* sizeSkipped) {
  char folder[256], idText[50];
  uint8_t skipped = 0;
  if (vavuzoGetLink(0, msg, folder, sizeof folder, idText, sizeof idText, &skipped, nullptr) != 0) return false;
  if (sizeSkipped) *sizeSkipped = skipped;
  MsgId linked;
  if (mtl_MsgStr2Uid(idText, &linked) != 0) return false;
  if (!msgCompareIds(linked, id) || !equalNoCase(folder, folderName ? folderName : "")) return false;
  return notReexamining == 1 || !skipped;
}
