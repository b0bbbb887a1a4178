// Built-ins that tell a program about its surroundings and change them: the
// process environment, the settings store, the system information topics,
// network presence, the MHS outgoing count; the small system queries they
// use, and the system information written into a message.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "deroz.h"
#include "dpmi.h"
#include "env.h"
#include "fil.h"
#include "log.h"
#include "net.h"
#include "rulrunint.h"
#include "stg.h"
#include "win.h"

static const char kSrc[] = "\\dev\\rule\\src\\rulbienv.cpp";

namespace {

constexpr int16_t kTopics = 275;          // "STR#": the 18 topic keywords
constexpr int16_t kSystemKinds = 267;     // "STR#": by system kind + 1
constexpr int16_t kTransportKinds = 282;  // "STR#": by transport kind + 1
constexpr int16_t kCpuNames = 264;        // "STR#" 264 + high nibble of the class
constexpr int16_t kProductName = 285;     // "STR "
constexpr int16_t kPlatformNames = 1794;  // "CST#": by platform kind
constexpr int16_t kEngineTexts = 268;     // "STR#": string 27 the version
// Topic 3 and rulGetWindowsVersion both report this kind; with 1 added it selects string 3 of the
// list.
constexpr uint16_t kSystemKind = 2;
constexpr StatusCode kTooLong = 103;

// The settings through which an administrator grants rules their rights; a
// rule may read them but never change them.
constexpr SettingId kPermissionSettings[] = {17027};

// The id goes through stgValueId before it is compared, so entries in the list must be in that
// form.
bool isPermissionSetting(SettingId id) {
  for (SettingId p : kPermissionSettings)
    if (stgValueId(id) == p) return true;
  return false;
}

// Holds usable options only while gHaveOptions is true.
TransportOptions gOptions;
bool gHaveOptions = false;

// A C text as a text value; 103 when it does not fit.
StatusCode setCText(AttrValue* result, const char* text) {
  // A null text counts as empty. The limit is 255 because the length is stored in one byte; a
  // longer text is refused, not cut short.
  const size_t n = text ? std::strlen(text) : 0;
  if (n > 255) {
    valSetEmpty(result);
    return kTooLong;
  }
  uint8_t p[256];
  p[0] = uint8_t(n);
  if (n) std::memcpy(p + 1, text, n);
  valSetText(result, p);
  return 0;
}

// Sets a text of length zero, where valSetEmpty is used elsewhere for a value without content.
void setEmptyText(AttrValue* result) {
  const uint8_t empty[1] = {0};
  valSetText(result, empty);
}

const char* dirOfKind(DirKind kind) {
  const char* d = envDirectories().entry[kind];
  return d ? d : "";
}

std::string dropBackslash(std::string s) {
  if (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

bool productFileFound(ProductFileId n) {
  // The zeroed buffer makes a path that was not filled in count as a missing file.
  char path[260] = {};
  envProductPath(n, path, sizeof path);
  return path[0] && filExists(path);
}

// The text of a topic; *isBool set for the boolean topics.
StatusCode topicValue(int index, AttrValue* result) {
  const EnvMhsFlags& mhs = envMhsFlags();
  // Cases that break leave their text here for the common exit, which drops one trailing backslash
  // and checks the length. The other cases set the result themselves and return.
  std::string text;
  switch (index) {
    case 1: {
      text = dirOfKind(kDirUser);
      // The last character is removed below, so 256 characters still fit into 255. The empty check
      // also protects pop_back.
      if (text.empty() || text.size() > 256) {
        valSetEmpty(result);
        return logErrorAt(kSrc, __LINE__)(kTooLong, "mail directory '%s'", text.c_str());
      }
      text.pop_back();
      break;
    }
    case 2: {
      uint8_t p[256] = {};
      intlGetIndString(p, kEngineTexts, 27);
      valSetText(result, p);
      return 0;
    }
    case 3: {
      uint8_t p[256] = {};
      intlGetIndString(p, kSystemKinds, kSystemKind + 1);
      valSetText(result, p);
      return 0;
    }
    case 4: {
      uint8_t p[256] = {};
      intlGetIndString(p, kTransportKinds, rulTransportKind() + 1);
      valSetText(result, p);
      return 0;
    }
    case 5: valSetBool(result, false); return 0;  // nothing here runs the engine without user interface
    case 6: text = dirOfKind(kDirProgram); break;
    case 7: text = dirOfKind(kDirShared); break;
    case 8: text = envMhsMailbox() ? envMhsMailbox() : ""; break;
    // No separator is inserted, so the directory entry must bring its own.
    case 9: text = std::string(dirOfKind(kDirProgram)) + "admin"; break;
    case 10: valSetBool(result, productFileFound(4)); return 0;
    case 11: valSetBool(result, mhs.flavourA || mhs.flavourB); return 0;
    case 12:
    case 16: valSetBool(result, mhs.mailboxFound); return 0;
    case 13: valSetBool(result, mhs.marker61); return 0;
    case 14:
    case 17: valSetBool(result, envMhsServerFilePresent(false) != 0); return 0;
    case 15: valSetBool(result, mhs.flavourB); return 0;
    case 18: {
      AttrValue status;
      // The code stays 0 when the status variable can't be read or isn't a number. Codes below
      // 1024 skip the message lookup and give an empty text.
      int32_t code = 0;
      if (rulGetVariable(kRulVarStatus, &status) == 0) {
        if (valToLong(&status) == 0) code = valLongOf(status);
        valFree(&status);
      }
      uint8_t p[256] = {};
      if (code >= 1024) intlMessageText(StatusCode(code), p);
      std::string s(reinterpret_cast<const char*>(p + 1), p[0]);
      return setCText(result, dropBackslash(s).c_str());
    }
    default: return kRulBadArgument;
  }
  return setCText(result, dropBackslash(text).c_str());
}

}  // namespace

// ---- system queries -------------------------------------------------------------------------

const TransportOptions& rulGetTransportOptions() {
  // The options are fetched on first use and kept until rulForgetTransportOptions is called.
  // Callers get a reference to the shared copy, so a later fetch changes what they see.
  if (!gHaveOptions) {
    mtlGetDefaultOptions(&gOptions);
    gHaveOptions = true;
  }
  return gOptions;
}

void rulForgetTransportOptions() { gHaveOptions = false; }

// The addressing kind is the word at byte 5 of the options: the network
// driver gives 2.
uint16_t rulTransportKind() {
  const uint16_t kind = rulGetTransportOptions().lineBreakStyle;
  return kind == 2 ? 1 : kind != 0 ? 2 : 0;
}

uint16_t rulPlatformKind() {
  // Transport kind 1 decides the platform before the lock mode is asked.
  if (rulTransportKind() == 1) return 8;
  switch (filLockMode()) {
    case 1: return 7;
    case 2: return 8;
    default: return 2;
  }
}

void rulGetWindowsVersion(uint16_t* systemKind, uint16_t* major, uint16_t* minor) {
  // The low byte is the major version and the next one the minor: a low word of 0x0A03 means 3 and
  // 10. Callers may pass null for parts they don't need.
  const uint32_t v = win::GetVersion();
  if (systemKind) *systemKind = kSystemKind;
  if (major) *major = uint16_t(v & 0xFF);
  if (minor) *minor = uint16_t((v >> 8) & 0xFF);
}

StatusCode rulFillSystemInfoMessage(MsgHandle message) {
  // One value is reused for all attributes. The first msgSet that fails ends the work, and
  // attributes set before it stay in the message.
  AttrValue v;
  uint8_t p[256] = {};
  rulint::getString(kProductName, p);
  valSetText(&v, p);
  if (StatusCode st = msgSet(message, 73, &v)) return st;
  intlGetIndString(p, kEngineTexts, 27);
  valSetText(&v, p);
  if (StatusCode st = msgSet(message, 74, &v)) return st;
  uint16_t kind = 0, major = 0, minor = 0;
  rulGetWindowsVersion(&kind, &major, &minor);
  intlGetIndString(p, kSystemKinds, kind + 1);
  valSetText(&v, p);
  if (StatusCode st = msgSet(message, 84, &v)) return st;
  char version[16];
  std::snprintf(version, sizeof version, "%d.%d", int(major), int(minor));
  // The status can be ignored: two byte-sized numbers and a dot are at most seven characters.
  setCText(&v, version);
  if (StatusCode st = msgSet(message, 85, &v)) return st;
  const uint16_t cpu = dpmiCpuClass();
  // The high nibble picks the list and the low nibble the string: class 0x12 reads string 3 of
  // list 265.
  intlGetIndString(p, int16_t(kCpuNames + ((cpu >> 4) & 0x0F)), (cpu & 0x0F) + 1);
  valSetText(&v, p);
  if (StatusCode st = msgSet(message, 77, &v)) return st;
  char platform[256] = {};
  intlGetIndCString(platform, sizeof platform, kPlatformNames, rulPlatformKind());
  setCText(&v, platform);
  if (StatusCode st = msgSet(message, 78, &v)) return st;
  // Pairs each memory kind to query with the message attribute that receives its free space.
  static const struct {
    int16_t kind;
    uint16_t attr;
  } kMemory[] = {{2, 76}, {1, 81}, {3, 83}};
  for (const auto& m : kMemory) {
    uint32_t freeBytes = 0;
    if (memFreeSpace(m.kind, nullptr, nullptr, &freeBytes, nullptr, nullptr) != 0) freeBytes = 0;
    // Stored in units of 1024 bytes, which also keeps any 32-bit count within a signed long. A
    // failed query is stored as 0.
    valSetLong(&v, int32_t(freeBytes >> 10));
    if (StatusCode st = msgSet(message, m.attr, &v)) return st;
  }
  return 0;
}

// ---- built-ins ------------------------------------------------------------------------------

StatusCode rulBiEnv(uint16_t argc, AttrValue* result) {
  setEmptyText(result);
  AttrValue value, name;
  // With two arguments the value lies on top of the name, so it is popped first and must be freed
  // if the name then fails.
  if (argc == 2) {
    if (StatusCode st = rulPopText(&value, false)) return st;
  }
  if (StatusCode st = rulPopText(&name, false)) {
    if (argc == 2) valFree(&value);
    return st;
  }
  // The same case mapping serves reading and setting, so a variable set here is found again
  // however the rule spells its case.
  uint8_t mapped[256] = {};
  intlMapCaseP(name.payload.data(), mapped);
  valFree(&name);
  char key[256];
  pstrToC(mapped, key);
  if (argc == 2) {
    char text[256];
    pstrToC(value.payload.data(), text);
    valFree(&value);
    // A name holding "=" would set another variable than the one named.
    if (!key[0] || std::strchr(key, '=')) return kRulBadArgument;
    if (::setenv(key, text, 1) != 0) return logInternalErrorAt(kSrc, __LINE__)(12, "environment '%s'", key);
    return 0;
  }
  // Reading with an unusable name is no error, unlike setting: the answer is the empty text
  // prepared at the start, as for a variable that does not exist.
  if (!key[0] || std::strchr(key, '=')) return 0;
  const char* found = std::getenv(key);
  if (!found) return 0;
  if (StatusCode st = setCText(result, found)) return logErrorAt(kSrc, __LINE__)(st, "environment '%s'", key);
  return 0;
}

StatusCode rulBiGetSetting(uint16_t, AttrValue* result) {
  setEmptyText(result);
  AttrValue name;
  if (StatusCode st = rulPopText(&name, false)) return st;
  char key[256];
  pstrToC(name.payload.data(), key);
  valFree(&name);
  const SettingId id = stgFindIdByName(key);
  // An unknown name answers with empty text and status 0.
  if (!id) return 0;
  uint8_t p[256] = {};
  stgGetPString(id, p);
  valSetText(result, p);
  return 0;
}

StatusCode rulBiSetSetting(uint16_t, AttrValue* result) {
  setEmptyText(result);
  AttrValue value, name;
  if (StatusCode st = rulPopText(&value, false)) return st;
  if (StatusCode st = rulPopText(&name, false)) {
    valFree(&value);
    return st;
  }
  char key[256];
  pstrToC(name.payload.data(), key);
  valFree(&name);
  const SettingId id = stgFindIdByName(key);
  if (id) {
    // The former value is read before the write because it is the answer of this built-in.
    uint8_t former[256] = {};
    stgGetPString(id, former);
    // A refused change is logged but not reported to the rule, which gets the current value and
    // status 0 just as after a successful change.
    if (isPermissionSetting(id)) {
      logAt(kSrc, __LINE__)(1, "Rules", "a rule may not change the setting '%s'", key);
    } else {
      stgPutPString(id, value.payload.data());
    }
    valSetText(result, former);
  }
  valFree(&value);
  return 0;
}

StatusCode rulBiSysInfo(uint16_t, AttrValue* result) {
  valSetEmpty(result);
  AttrValue topic;
  if (StatusCode st = rulPopText(&topic, false)) return st;
  const int index = intlFindIndString(topic.payload.data(), kTopics);
  valFree(&topic);
  // The 18 keywords map directly to the case numbers in topicValue, so the list and the switch
  // must keep the same order.
  if (index < 1 || index > 18) return kRulBadArgument;
  StatusCode st = topicValue(index, result);
  // Clears anything a failing topic may have put in the result.
  if (st) valSetEmpty(result);
  return st;
}

StatusCode rulBiNetworkPresent(uint16_t, AttrValue* result) {
  valSetBool(result, netGetKinds() != 0);
  return 0;
}

StatusCode rulBiMhsOutgoingCount(uint16_t, AttrValue* result) {
  // Zero is set first, so it stands both when neither flavour is present and when counting fails.
  valSetLong(result, 0);
  const EnvMhsFlags& mhs = envMhsFlags();
  if (!mhs.flavourA && !mhs.flavourB) return 0;
  uint16_t count = 0;
  if (envCountMhsOutgoing(&count) == 0) valSetLong(result, count);
  return 0;
}
