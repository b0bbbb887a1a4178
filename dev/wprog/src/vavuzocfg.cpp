// The synchroniser's settings: VAVUZO.CFG, the signal file VAVUZO.SG1 and
// the configuration summary of option -D.
//
// VAVUZO.CFG is plain text written by the remote front end, one setting a
// line: a key, a colon and the value ("Use Filter: Yes"). Leading blanks and
// tabs are skipped; a key matches the start of the line without regard to
// case, the first key of the table that matches wins; lines that match no
// key are ignored. The value starts after the first colon behind the key
// (blanks and tabs skipped) and ends before the first CR, LF or Ctrl-Z,
// trailing blanks and tabs removed. Lines are read whole, however long; a
// value longer than its setting is a parse error rather than cut.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fil.h"
#include "intl.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "vavuzo.h"

namespace {

// Turns the settings text into one shared SyncConfig and puts derived values beside the parsed
// ones. vavuzoLoadConfig creates the two folder lists, lets vavuzoReadConfig fill the settings
// line by line through the key table, then settles the options that depend on each other. The
// parse helpers report trouble through the shared parseError, which the reader checks after each
// line. vavuzoShowConfig prints the settled values, so it belongs after the load. vavuzoFreeConfig
// disposes of the lists and resets everything, and has to run before a second load, which would
// overwrite the handles.
const char kSrc[] = "\\dev\\wprog\\src\\vavuzocfg.cpp";

// The type decides how many bytes the reader stores at the setting's offset: one for kYesNo and
// kTri, an int32_t for kLong. For kList it reads an existing ListHandle there and adds to that
// list.
enum CfgType : uint8_t { kText, kYesNo, kTri, kList, kLong };

struct CfgKey {
  const char* key;
  CfgType type;
  size_t offset;    // of the setting in SyncConfig
  size_t capacity;  // of a text setting, NUL included
};

// The capacity comes from sizeof the field, so a text setting must be a char array; a pointer
// would give the pointer's size.
#define CFG_TEXT(k, field) {k, kText, offsetof(SyncConfig, field), sizeof(SyncConfig::field)}
#define CFG_OF(k, t, field) {k, t, offsetof(SyncConfig, field), 0}

// A key only has to match the start of a line, so "Network Folders: Inbox" also matches "Network
// Folder" and adds Inbox. A new key that begins with another key's whole text must stand before
// that key, or it is never reached.
const CfgKey kKeys[] = {
    CFG_TEXT("Path of Network Message Store", networkStore),
    CFG_TEXT("Path of Remote Message Store", remoteStore),
    CFG_TEXT("Filter String", filter),
    CFG_TEXT("Get New Mail Folder", newMailFolder),
    CFG_OF("Use Filter", kYesNo, useFilter),
    CFG_OF("Review Messages", kYesNo, review),
    CFG_TEXT("Path of PC Dialin Directory", dialin),
    CFG_OF("Retrieve All Unread Messages", kYesNo, allUnread),
    CFG_OF("Retrieve All Network Folders", kTri, networkSelection),
    CFG_OF("Network Folder", kList, networkFolders),
    CFG_TEXT("Retrieve NCDA Pattern", ncdaPattern),
    CFG_OF("Retrieve NCDA Names", kYesNo, ncdaNames),
    CFG_OF("Retrieve NCDA Aliases", kYesNo, ncdaAliases),
    CFG_OF("Retrieve NCDA Lists", kYesNo, ncdaLists),
    CFG_OF("Retrieve Only Unread", kYesNo, onlyUnread),
    CFG_OF("Output All Remote Folders", kTri, localSelection),
    CFG_OF("Remote Folder", kList, localFolders),
    CFG_OF("Save Remote Messages", kYesNo, saveRemote),
    CFG_OF("Save Network Messages", kYesNo, saveNetwork),
    CFG_OF("Attachment Size Threshold", kLong, threshold),
    CFG_OF("Automatic logout after transfers", kYesNo, autoLogoutAfter),
    CFG_OF("Windows Vavuzo automatic login", kYesNo, autoLogin),
    CFG_OF("Windows Vavuzo automatic logout", kYesNo, autoLogout),
    CFG_OF("Use Attachment Limit Threshold", kYesNo, useThreshold),
};

// The summary's texts, in the order it prints them.
SyncConfig config;

bool blank(char c) { return c == ' ' || c == '\t'; }
bool valueEnd(char c) { return c == '\0' || c == '\r' || c == '\n' || c == 26; }

// A line shorter than the key fails at its NUL, so nothing behind the line's end is read.
bool keyMatches(const char* line, const char* key) {
  for (size_t i = 0; key[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(key[i])))
      return false;
  return true;
}

// The fallback is used when the table's text is empty, so the result is never NUL and an empty
// value cannot match a letter.
char firstOf(VavuzoTable table, uint16_t index, char fallback) {
  const char* t = vavuzoText(table, index);
  return *t ? *t : fallback;
}

// Grows a list's entry buffer into a length-prefixed string.
bool toPStr(const char* value, size_t length, uint8_t* out) {
  // The length has to fit the one prefix byte; out needs room for 256 bytes.
  if (length > 255) return false;
  out[0] = static_cast<uint8_t>(length);
  std::memcpy(out + 1, value, length);
  return true;
}

// Returns 10000 when the file cannot be opened and other codes for later failures, so that
// vavuzoReadConfig can choose between its two messages.
StatusCode readWholeFile(const char* path, std::string* text) {
  FileNumber f = 0;
  if (filOpen(path, "r", "", &f) != 0) return 10000;
  char buffer[4096];
  for (;;) {
    uint16_t got = 0;
    StatusCode st = filRead(&f, buffer, sizeof buffer, &got);
    // Appended before the status is looked at, because the short read that ends the file still
    // delivers its last bytes.
    if (got) text->append(buffer, got);
    if (st == kFilShortRead || (st == 0 && got == 0)) break;
    if (st) {
      filClose(&f);
      return st;
    }
    // A settings file is small; one that is not is no settings file.
    if (text->size() > (1u << 22)) {
      filClose(&f);
      return 22;
    }
  }
  return filClose(&f) == 0 ? 0 : 1;
}

}  // namespace

SyncConfig& vavuzoConfig() { return config; }

// The text passed in starts behind the key, so for "Use Filter: Yes" it is ": Yes" and the result
// points at "Yes". Later colons belong to the value, which keeps a path such as C:\MAIL whole.
const char* vavuzoCfgValueStart(const char* text) {
  const char* colon = std::strchr(text, ':');
  if (!colon) {
    config.parseError = 1;
    return nullptr;
  }
  const char* v = colon + 1;
  while (blank(*v)) ++v;
  return v;
}

size_t vavuzoCfgValueLength(const char* value) {
  size_t n = 0;
  while (!valueEnd(value[n])) ++n;
  while (n > 0 && blank(value[n - 1])) --n;
  return n;
}

size_t vavuzoCfgParseString(const char* text, char* destination, size_t capacity) {
  const char* v = vavuzoCfgValueStart(text);
  if (!v) return 0;
  size_t n = vavuzoCfgValueLength(v);
  // The NUL needs a place too: a capacity of 10 takes at most 9 characters. A refused value leaves
  // the destination as it was, and the returned 0 looks the same as for an empty value; parseError
  // tells them apart.
  if (n >= capacity) {
    config.parseError = 1;
    return 0;
  }
  std::memcpy(destination, v, n);
  destination[n] = '\0';
  return n;
}

// Each matching line adds one entry, and duplicates are not looked for. The list must already
// exist.
void vavuzoCfgParseList(const char* text, ListHandle list) {
  const char* v = vavuzoCfgValueStart(text);
  if (!v) return;
  uint8_t entry[256];
  if (!toPStr(v, vavuzoCfgValueLength(v), entry)) {
    config.parseError = 1;
    return;
  }
  if (lstInsertPStr(list, -1, entry) != 0) {
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 0));
    config.parseError = 1;
  }
}

// The first character alone decides, against the letters of the text table. Any other value, an
// empty one included, counts as No and is no parse error.
uint8_t vavuzoCfgParseYesNo(const char* text) {
  const char* v = vavuzoCfgValueStart(text);
  if (!v || valueEnd(*v)) return 0;
  return *v == firstOf(kOmsnYn, 0, 'Y') || *v == firstOf(kOmsnYn, 1, 'y');
}

// Gives 0 for No, 1 for Yes and 2 for anything else, an empty value included. The load keeps a
// folder list only for 2 and above.
uint8_t vavuzoCfgParseTriState(const char* text) {
  const char* v = vavuzoCfgValueStart(text);
  if (!v) return 2;
  if (*v == firstOf(kOmsnYn, 2, 'N') || *v == firstOf(kOmsnYn, 3, 'n')) return 0;
  if (*v == firstOf(kOmsnYn, 0, 'Y') || *v == firstOf(kOmsnYn, 1, 'y')) return 1;
  return 2;
}

// Reading stops at the first character that is no digit, so "64KB" gives 64; a value without
// digits gives 0.
int32_t vavuzoCfgParseLong(const char* text) {
  const char* v = vavuzoCfgValueStart(text);
  if (!v) return 0;
  bool negative = false;
  if (*v == '-' || *v == '+') negative = *v++ == '-';
  int64_t n = 0;
  bool any = false;
  while (std::isdigit(static_cast<unsigned char>(*v))) {
    n = n * 10 + (*v++ - '0');
    any = true;
    // One more than INT32_MAX passes here because -2147483648 is a valid value; the same digits
    // without the minus are refused after the loop. Testing after each digit also keeps the 64-bit
    // sum from overflowing.
    if (n > int64_t{INT32_MAX} + 1) {
      config.parseError = 1;  // does not fit: refused rather than wrapped
      return 0;
    }
  }
  if (!any) return 0;
  n = negative ? -n : n;
  if (n > INT32_MAX) {
    config.parseError = 1;
    return 0;
  }
  return static_cast<int32_t>(n);
}

// Every failure comes back as 10000. Settings read before the failing line stay in config.
StatusCode vavuzoReadConfig(const char* path) {
  std::string text;
  if (StatusCode st = readWholeFile(path, &text)) {
    if (st == 10000) {
      vavuzoPrint(1, vavuzoText(kOmsnErr, 0), path);
      return 10000;
    }
    vavuzoPrint(1, vavuzoText(kOmsnErr, 1), path);
    return 10000;
  }
  uint8_t* base = reinterpret_cast<uint8_t*>(&config);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // The last line may lack its line feed.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.find('\0') != std::string::npos) line.resize(line.find('\0'));
    const char* p = line.c_str();
    while (blank(*p)) ++p;
    for (const CfgKey& k : kKeys) {
      if (!keyMatches(p, k.key)) continue;
      const char* rest = p + std::strlen(k.key);
      uint8_t* field = base + k.offset;
      switch (k.type) {
        case kText: vavuzoCfgParseString(rest, reinterpret_cast<char*>(field), k.capacity); break;
        case kYesNo: *field = vavuzoCfgParseYesNo(rest); break;
        case kTri: *field = vavuzoCfgParseTriState(rest); break;
        case kList: {
          ListHandle list;
          // The handle is copied out of the setting; vavuzoLoadConfig must have created the list
          // before.
          std::memcpy(&list, field, sizeof list);
          vavuzoCfgParseList(rest, list);
          break;
        }
        case kLong: {
          int32_t n = vavuzoCfgParseLong(rest);
          std::memcpy(field, &n, sizeof n);
          break;
        }
      }
      break;
    }
    // Checked after each line, so the first bad one ends the reading. The flag stays set until
    // vavuzoFreeConfig resets it.
    if (config.parseError) {
      vavuzoPrint(1, vavuzoText(kOmsnErr, 1), path);
      return 10000;
    }
  }
  // Done after all lines, since "Filter String" and "Use Filter" may come in either order.
  if (!config.useFilter) {
    config.filter[0] = '\0';
  } else {
    intlInit();
    // Translated in place from the keyboard's code page to code page 850; the length leaves out
    // the closing NUL.
    intlTranslateBuffer(intlKbCodePage(), 850, reinterpret_cast<const uint8_t*>(config.filter),
                        reinterpret_cast<uint8_t*>(config.filter), std::strlen(config.filter));
  }
  // A threshold of -1 means no limit and overrules "Use Attachment Limit Threshold", whichever
  // line came first.
  if (config.threshold == -1) config.useThreshold = 0;
  // configDir has to end with a backslash: "C:\CFG\" gives "C:\CFG\.\VAVUZO.SG1".
  std::string signal = std::string(vavuzoRun().options.configDir) + ".\\VAVUZO.SG1";
  // The signal is used up here: limitChanged makes this run's download examine messages again, and
  // the next run finds no file. A failed read returns earlier and leaves the signal in place.
  if (filExists(signal.c_str())) {
    config.limitChanged = 1;
    filDelete(signal.c_str());
  }
  return 0;
}

void vavuzoFreeConfig() {
  if (config.networkFolders) memDisposeHandle(config.networkFolders);
  if (config.localFolders) memDisposeHandle(config.localFolders);
  config = SyncConfig();
}

// On failure config keeps what was loaded so far, lists included, for vavuzoFreeConfig to release.
StatusCode vavuzoLoadConfig() {
  StatusCode st = lstCreate(4, kLstVariable, 0, &config.networkFolders);
  if (st) {
    // Zeroed so that vavuzoFreeConfig does not dispose of a handle that was never made.
    config.networkFolders = 0;
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 55));
    return st;
  }
  if ((st = lstCreate(4, kLstVariable, 0, &config.localFolders))) {
    config.localFolders = 0;
    vavuzoPrint(1, vavuzoText(kOmsnXerr, 56));
    return st;
  }
  if ((st = vavuzoReadConfig(vavuzoRun().configPath))) {
    vavuzoPrint(1, vavuzoText(kOmsnErr, 15));
    return st;
  }
  if (config.dialin[0]) {
    char full[261] = {};
    st = filFullPath(config.dialin, full, sizeof full);
    // 259 characters, the backslash that may be added and the NUL fill the 261 bytes exactly.
    if (st == 0 && std::strlen(full) > 259) st = kFilTooLong;
    if (st) {
      vavuzoPrint(1, vavuzoText(kOmsnErr, 16), config.dialin);
      return st;
    }
    size_t n = std::strlen(full);
    // A drive root keeps its backslash: "C:\" stays as it is, while "C:\DIALIN" and "C:\DIALIN\"
    // both end up as "C:\DIALIN\".
    bool driveRoot = n == 3 && full[1] == ':' && full[2] == '\\';
    if (n > 0 && full[n - 1] == '\\' && !driveRoot) full[--n] = '\0';
    if (n == 0 || (full[n - 1] != '\\' && full[n - 1] != ':')) {
      full[n++] = '\\';
      full[n] = '\0';
    }
    std::memcpy(config.dialinAbsolute, full, n + 1);
  }
  const VavuzoOptions& o = vavuzoRun().options;
  if (o.singleFolder) {
    // 3 is a value the parser never gives. It passes the tests for 2 and above, so the one-entry
    // list built here survives the clean-up below.
    config.networkSelection = 3;
    if (config.networkFolders) memDisposeHandle(config.networkFolders);
    config.networkFolders = 0;
    if ((st = lstCreate(4, kLstVariable, 0, &config.networkFolders))) {
      config.networkFolders = 0;
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 55));
      return st;
    }
    uint8_t entry[256];
    toPStr(config.newMailFolder, std::strlen(config.newMailFolder), entry);
    if ((st = lstInsertPStr(config.networkFolders, -1, entry))) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 0));
      return st;
    }
    config.onlyUnread = 1;
    config.allUnread = 0;
  }
  uint16_t n = 0;
  // A list is kept when it can be counted, has entries and its selection calls for one; otherwise
  // the handle becomes 0.
  if (config.localFolders && (lstCount(config.localFolders, &n) != 0 || n == 0 || config.localSelection < 2)) {
    memDisposeHandle(config.localFolders);
    config.localFolders = 0;
  }
  if (config.networkFolders &&
      (lstCount(config.networkFolders, &n) != 0 || n == 0 || config.networkSelection < 2)) {
    memDisposeHandle(config.networkFolders);
    config.networkFolders = 0;
  }
  config.allNetworkFolders = config.networkSelection == 1;
  config.allLocalFolders = config.localSelection == 1;
  // Must follow the single-folder step and the clean-up, as it tests what they change. With a
  // single folder, onlyUnread is 1 and the selection 3, so both alternatives fail and
  // noNetworkRules is set; the export then calls vavuzoNoRules.
  if (o.download && ((config.networkSelection >= 2 && !config.onlyUnread && config.networkFolders) ||
                     (!config.allUnread && config.networkSelection == 1))) {
    config.rulesFollowStore = 1;
  } else {
    config.rulesFollowStore = 0;
    config.noNetworkRules = 1;
  }
  return 0;
}

// Returned even when useThreshold is 0, so a caller has to check that setting itself.
int32_t vavuzoAttachmentLimit() { return config.threshold; }

namespace {

char yn(uint8_t v) { return v ? 'Y' : 'N'; }

// The single-folder value 3 shares the text of 2.
const char* triText(uint8_t v) { return vavuzoText(kOmsnRprt, v == 0 ? 22 : v == 1 ? 23 : 24); }

void showList(ListHandle list, uint16_t entryText) {
  uint16_t count = 0;
  lstCount(list, &count);
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t entry[260] = {};
    uint16_t full = 0;
    // An unreadable entry is left out, but the others keep their position numbers.
    if (lstGetEx(list, i, entry, sizeof entry - 1, &full) != 0) continue;
    char name[256];
    size_t n = std::min<size_t>(entry[0], 255);
    std::memcpy(name, entry + 1, n);
    name[n] = '\0';
    vavuzoPrint(1, vavuzoText(kOmsnRprt, entryText), int{i} + 1, name);
  }
}

}  // namespace

void vavuzoShowConfig() {
  const VavuzoOptions& o = vavuzoRun().options;
  vavuzoPrint(1, vavuzoText(kOmsnRprt, 0), config.networkStore);
  vavuzoPrint(1, vavuzoText(kOmsnRprt, 1), yn(config.allUnread));
  vavuzoPrint(1, vavuzoText(kOmsnRprt, 2), yn(config.allNetworkFolders));
  vavuzoPrint(1, vavuzoText(kOmsnRprt, 3), triText(config.networkSelection));
  // The folder of single-folder mode (selection 3) is not listed here; text 8 is printed instead.
  if (config.networkFolders && config.networkSelection == 2)
    showList(config.networkFolders, 7);
  else
    vavuzoPrint(1, vavuzoText(kOmsnRprt, 8));
  vavuzoPrint(1, vavuzoText(kOmsnRprt, 9), yn(config.onlyUnread));
  vavuzoPrint(1, vavuzoText(kOmsnRprt, 10), config.remoteStore);
  vavuzoPrint(1, vavuzoText(kOmsnRprt, 11), triText(config.localSelection));
  if (config.localFolders)
    showList(config.localFolders, 12);
  else
    vavuzoPrint(1, vavuzoText(kOmsnRprt, 13));
  vavuzoPrint(1, vavuzoText(kOmsnRprt, 14), yn(config.saveRemote));
  vavuzoPrint(1, vavuzoText(kOmsnRprt, 25), yn(config.saveNetwork));
  vavuzoPrint(1, vavuzoText(kOmsnRprt, 27), yn(config.ncdaNames));
  vavuzoPrint(1, vavuzoText(kOmsnRprt, 32), yn(config.ncdaAliases));
  vavuzoPrint(1, vavuzoText(kOmsnRprt, 33), yn(config.ncdaLists));
  vavuzoPrint(1, vavuzoText(kOmsnRprt, 15), config.ncdaPattern);
  vavuzoPrint(1, vavuzoText(kOmsnRprt, 16), config.dialin);
  vavuzoPrint(1, vavuzoText(kOmsnRprt, 28), config.newMailFolder);
  vavuzoPrint(1, vavuzoText(kOmsnRprt, 29), yn(config.review));
  vavuzoPrint(1, vavuzoText(kOmsnRprt, 30), yn(config.useFilter));
  vavuzoPrint(1, vavuzoText(kOmsnRprt, 31), config.filter);
  vavuzoPrint(1, vavuzoText(kOmsnRprt, 17));
  if (o.upload)
    vavuzoPrint(1, vavuzoText(kOmsnRprt, 18));
  else if (o.download)
    vavuzoPrint(1, vavuzoText(kOmsnRprt, 19));
  if (o.flagFile) vavuzoPrint(1, vavuzoText(kOmsnRprt, 20));
  // Going through uint32_t keeps a negative threshold to 32 bits: -2 prints as 4294967294 even
  // where unsigned long is wider.
  if (config.useThreshold) vavuzoPrint(1, vavuzoText(kOmsnRprt, 26), static_cast<unsigned long>(static_cast<uint32_t>(config.threshold)));
  if (o.names) vavuzoPrint(1, vavuzoText(kOmsnRprt, 21));
  // The closing empty line is a line end: the empty text would close the run log.
  vavuzoPrint(1, "\n");
}
