// Platform helpers: the text rebuild of multi-part texts before sending,
// the file-name part of attachment paths, and the default tag of new
// messages.
#include <algorithm>
#include <cstring>

#include "deroz.h"
#include "fil.h"
#include "intl.h"
#include "log.h"
#include "stub.h"

namespace {

// Prepares values for a message about to go out. The text rebuild follows the mode loaded with the
// platform settings, so mtlLoadPlatformSettings has to run before a mode other than 0 can apply.
// The path helpers return a length-prefixed name and its length, and the default tag comes from
// the running character set.
const char kSrc[] = "\\dev\\deroz\\src\\mtlplat.cpp";

size_t toPStr(const char* text, PStrByte out[256]) {
  const size_t n = std::min<size_t>(std::strlen(text), 255);
  out[0] = uint8_t(n);
  std::memcpy(out + 1, text, n);
  return n;
}

}  // namespace

StatusCode mtlRebuildMultiPart(AttrValue* value) {
  AttrValue copy;
  if (StatusCode st = valCopy(value, &copy)) return logErrorAt(kSrc, __LINE__)(st, "copy");
  // Goes through one long text and back to multi-part form. Both steps work on the copy, so value
  // is unchanged when either fails.
  StatusCode st = valCoerce(valMask({kValLongText}), &copy);
  if (st == 0) st = valCoerce(valMask({kValMultiText}), &copy);
  if (st) {
    valFree(&copy);
    return logErrorAt(kSrc, __LINE__)(st, "rebuild");
  }
  // The old content is released only now; afterwards value owns what the copy held, and the copy
  // must not be freed.
  valFree(value);
  *value = copy;
  return 0;
}

StatusCode mtlPlatformRebuildText(AttrValue* value) {
  if (value->type != kValMultiText) return logErrorAt(kSrc, __LINE__)(kMtlBadArgument, "type %u", unsigned(value->type));
  const uint16_t mode = mtlTextRebuildMode();
  // Mode 0 asks each time and mode 1 rebuilds without asking. A refusal, or another mode, returns
  // 0 with the text as it was.
  if (mode == 0) return stubConfirmRepackText() ? mtlRebuildMultiPart(value) : 0;
  if (mode == 1) return mtlRebuildMultiPart(value);
  return 0;
}

size_t mtlNormalizePath(const char* path, PStrByte out[256]) {
  char dir[kFilPathMax];
  char name[kFilPathMax];
  // A path that cannot be split is used whole, so out is filled in either case; the result is cut
  // at 255 characters.
  if (filSplitFile(path, dir, sizeof dir, name, sizeof name) != 0) return toPStr(path, out);
  return toPStr(name, out);
}

size_t mtlFileNameOfPath(const char* path, PStrByte out[256]) {
  char dir[kFilPathMax];
  char name[kFilPathMax];
  if (filSplitPath(path, dir, sizeof dir, name, sizeof name) != 0) return toPStr(path, out);
  return toPStr(name, out);
}

StatusCode mtlSetDefaultTag(void* message) {
  PStrByte tag[256];
  const uint16_t set = mtlRunningCharset();
  // A character set without a tag is an error, and the message is left untouched.
  if (StatusCode st = mtlCharsetToTag(set, tag)) return logErrorAt(kSrc, __LINE__)(st, "no tag for %u", unsigned(set));
  MtlAttrEntry e;
  e.attr = kMtlAttrCharsetTag;
  e.changed = 1;
  valSetText(&e.value, tag);
  return mtlPutMessageAttr(message, e);
}
