// Built-in 62, the existence test: whether a text names an address-book
// entry, a folder, a file, or (keyword 5) an attribute of the current
// message, which the interpreter tests itself.
#include <cstring>

#include "fil.h"
#include "rulrunint.h"

namespace {

// The keywords of "STR#" 276: 1 any of name, folder and file, 2 a name,
// 3 a folder, 4 a file, 5 an attribute.
constexpr int16_t kKeywords = 276;

}  // namespace

StatusCode rulBiTest(uint16_t, AttrValue* result) {
  valSetBool(result, false);
  AttrValue text, keyword;
  if (StatusCode st = rulPop(&text)) return st;
  if (StatusCode st = rulPopText(&keyword, true)) {
    valFree(&text);
    return st;
  }
  const int index = intlFindIndString(keyword.payload.data(), kKeywords);
  valFree(&keyword);
  if (index == 5) {
    // The interpreter takes the text back as the attribute's name.
    StatusCode st = rulPushValue(&text);
    if (st) {
      valFree(&text);
      return kRulCannotPush;
    }
    valSetEmpty(result);
    return kRulPresenceTest;
  }
  StatusCode st = valToText(&text);
  if (st == kValCut) st = 0;
  if (st) {
    valFree(&text);
    return st;
  }
  bool found = false;
  if (index == 1 || index == 2) {
    st = rulint::runSeams().findName(text.payload.data());
    if (st == 0) found = true;
    else if (st == kStatusNotFound) st = 0;
  }
  if (st == 0 && !found && (index == 1 || index == 3)) {
    uint8_t squeezed[256] = {};
    intlSqueezeSpacesP(text.payload.data(), squeezed);
    FolderRef folder;
    st = fdrFindByName(squeezed, &folder);
    if (st == 0) found = true;
    else if (st == kStatusNotFound || st == kValNotFound) st = 0;
  }
  if (st == 0 && !found && (index == 1 || index == 4)) {
    char path[256];
    pstrToC(text.payload.data(), path);
    found = path[0] && filExists(path);
  }
  valFree(&text);
  if (st) return st;
  valSetBool(result, found);
  return 0;
}
