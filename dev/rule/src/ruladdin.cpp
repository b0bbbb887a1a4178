// Add-in libraries: rule programs call functions of libraries that follow a
// small protocol (opcode 142). A library is loaded on the first call that
// names it, from the program's directory or one of the product directories,
// asked for its protocol version, started once with LibInit and kept until
// the engine shuts down, when LibTerm runs, the last loaded first.
//
// The library name comes from the rule program, and so from imported rules
// too: only names of 1 to 8 letters, digits or "_" are taken, so that the
// path (directory, name, extension) never leaves the directory.
//
// The protocol in its C form is described in docs/ADDINS.md and the header
// docs/omail_addin.h.
#include <cstring>
#include <string>
#include <vector>

#include "env.h"
#include "log.h"
#include "modreg.h"
#include "ruleint.h"
#include "win.h"
#include "winuser.h"

static const char kSrc[] = "\\dev\\rule\\src\\ruladdin.cpp";

namespace {

// The add-in's view of a call: the result descriptor and the argument slots.
struct AddInResult {
  uint16_t capacity;
  uint16_t reserved;
  char* buffer;
};
struct AddInArgument {
  uint16_t reserved;
  const char* text;
};
constexpr uint16_t kMaxArguments = 30;
using AddInFunction = int32_t (*)(AddInResult* result, uint16_t count, const AddInArgument* slots);
using LibVerFn = uint16_t (*)();
using LibInitFn = int16_t (*)(uint16_t kind, uint16_t number, uint16_t transport, uint16_t window,
                              uint16_t instance);
using LibTermFn = void (*)();

constexpr StatusCode kNoExtension = 1029, kNoLibrary = 1280, kNoFunction = 1281, kNoProtocol = 1282,
                     kVersionLow = 1283, kVersionHigh = 1284;
constexpr size_t kNameField = 9, kElementBytes = kNameField + 2;
constexpr size_t kFunctionNameMax = 32;
constexpr uint16_t kDirectories[] = {0, 36, 38, 39, 41};

ListHandle gAddIns = nullptr;    // {name[9], u16 module}, sorted by name, ASCII case folded
MemHandle gResult = nullptr;     // the result buffer, kept from the first call

char fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

int compareNames(const char* a, const char* b) {
  for (size_t i = 0; i < kNameField; ++i) {
    const char x = fold(a[i]), y = fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
  return 0;
}

bool safeName(const std::string& name) {
  if (name.empty() || name.size() > 8) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The index of the library in the list, or where it goes (found false).
int32_t findAddIn(const char* name, bool* found) {
  *found = false;
  uint16_t n = 0;
  if (gAddIns) lstCount(gAddIns, &n);
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t e[kElementBytes] = {};
    if (lstGet(gAddIns, i, e) != 0) continue;
    const int c = compareNames(reinterpret_cast<const char*>(e), name);
    if (c == 0) *found = true;
    if (c >= 0) return i;
  }
  return n;
}

uint16_t moduleAt(int32_t index) {
  uint8_t e[kElementBytes] = {};
  if (lstGet(gAddIns, index, e) != 0) return 0;
  return uint16_t(e[kNameField] | (e[kNameField + 1] << 8));
}

std::string valueText(AttrValue* v) {
  uint8_t* chars = nullptr;
  size_t length = 0;
  MemHandle h = nullptr;
  if (rulValueText(v, true, &h, &chars, &length) != 0 || !chars) return {};
  std::string s(reinterpret_cast<const char*>(chars), length);
  if (h) memUnlockHandle(h);
  const size_t nul = s.find('\0');
  return nul == std::string::npos ? s : s.substr(0, nul);
}

StatusCode popText(std::string* out) {
  AttrValue v;
  if (StatusCode st = rulPopText(&v, true)) return st;
  *out = valueText(&v);
  valFree(&v);
  return 0;
}

}  // namespace

int rulCompareAddInNames(ListHandle, const uint8_t* element, const void* key) {
  return compareNames(reinterpret_cast<const char*>(element), static_cast<const char*>(key));
}

StatusCode rulLoadAddIn(const char* name, uint16_t directory, uint16_t* module) {
  *module = 0;
  const std::string given = name ? name : "";
  if (!safeName(given)) return logErrorAt(kSrc, __LINE__)(kNoLibrary, "add-in name refused");
  if (!gAddIns)
    if (StatusCode st = lstCreate(kValRaw, int16_t(kElementBytes), 0, &gAddIns)) return st;
  bool found = false;
  const int32_t at = findAddIn(given.c_str(), &found);
  if (found) {
    *module = moduleAt(at);
    return 0;
  }
  std::string dir;
  if (directory == 0) {
    dir = envProgramDirText();
  } else {
    char path[260] = {};
    envProductPath(ProductFileId(directory), path, sizeof path);
    dir = path;
  }
  if (dir.empty()) return logErrorAt(kSrc, __LINE__)(kNoLibrary, "no directory for add-ins");
  std::vector<uint8_t> extension;
  if (rulint::loadResource("CSTR", 1797, &extension) != 0 || extension.empty())
    return logErrorAt(kSrc, __LINE__)(kNoExtension, nullptr);
  std::string file = given + std::string(extension.begin(), extension.end());
  const size_t nul = file.find('\0');
  if (nul != std::string::npos) file.resize(nul);
  for (char& c : file) c = fold(c);
  for (char& c : dir) c = fold(c);
  const uint16_t h = modreg::LoadAddIn(dir.c_str(), file.c_str());
  if (h <= 32) return logErrorAt(kSrc, __LINE__)(kNoLibrary, nullptr);
  StatusCode st = 0;
  auto ver = reinterpret_cast<LibVerFn>(modreg::GetProcAddress(h, "LibVer"));
  auto init = reinterpret_cast<LibInitFn>(modreg::GetProcAddress(h, "LibInit"));
  auto term = reinterpret_cast<LibTermFn>(modreg::GetProcAddress(h, "LibTerm"));
  if (!ver) {
    st = kNoProtocol;
  } else if (const uint16_t v = ver(); v != 2) {
    st = v < 2 ? kVersionLow : kVersionHigh;
  } else if (!init) {
    st = kNoProtocol;
  } else {
    uint8_t number[256] = {};
    intlGetIndString(number, 268, 28);
    int32_t n = 0;
    if (number[0]) intlStrToLong(number, &n);
    const uint16_t transport = uint16_t(rulTransportKind() + 1);
    const win::HWND window = win::GetActiveWindow();
    if (init(1, uint16_t(n), transport, window, win::GetWindowInstance(window)) == 0) st = kNoLibrary;
    else if (!term) st = kNoProtocol;
  }
  if (st == 0) {
    uint8_t e[kElementBytes] = {};
    std::memcpy(e, given.data(), given.size());
    e[kNameField] = uint8_t(h & 0xFF);
    e[kNameField + 1] = uint8_t(h >> 8);
    st = lstInsert(gAddIns, at, e, uint16_t(kElementBytes));
  }
  if (st) {
    modreg::FreeLibrary(h);
    return logErrorAt(kSrc, __LINE__)(st, nullptr);
  }
  *module = h;
  return 0;
}

int32_t rulCallAddInThunk(void* function, void* result, uint16_t count, const void* arguments) {
  return reinterpret_cast<AddInFunction>(function)(static_cast<AddInResult*>(result), count,
                                                   static_cast<const AddInArgument*>(arguments));
}

StatusCode rulCallAddIn(uint8_t argc, AttrValue* out) {
  valSetEmpty(out);
  if (!gResult) {
    gResult = memNewHandleLong(kMemMaxHandleSize);
    if (!gResult) return memError();
  }
  if (argc > kMaxArguments) return kRulWrongArgCount;
  std::vector<std::string> texts(argc);
  StatusCode st = 0;
  for (int i = int(argc) - 1; i >= 0 && st == 0; --i) {
    AttrValue v;
    st = rulPopTyped(&v, valMask({kValLongText}));
    if (st == 0) texts[size_t(i)] = valueText(&v);
    valFree(&v);
  }
  std::string function, library;
  if (st == 0) st = popText(&function);
  if (st == 0) st = popText(&library);
  if (st) return st;
  // This system supplies no linked-in add-in tables: every function comes
  // from a library.
  uint16_t module = 0;
  st = kNoLibrary;
  for (uint16_t d : kDirectories) {
    st = rulLoadAddIn(library.c_str(), d, &module);
    if (st != kNoLibrary) break;
  }
  if (st) return st;
  if (function.size() > kFunctionNameMax) return logErrorAt(kSrc, __LINE__)(kNoFunction, nullptr);
  void* entry = modreg::GetProcAddress(module, ("_" + function).c_str());
  if (!entry) return logErrorAt(kSrc, __LINE__)(kNoFunction, nullptr);
  AddInArgument slots[kMaxArguments] = {};
  for (size_t i = 0; i < texts.size(); ++i) slots[i].text = texts[i].c_str();
  char* buffer = reinterpret_cast<char*>(memLockHandle(gResult));
  if (!buffer) return memError();
  buffer[0] = 0;
  AddInResult result{uint16_t(kMemMaxHandleSize - 1), 0, buffer};
  const int32_t answer = rulCallAddInThunk(entry, &result, argc, slots);
  buffer[kMemMaxHandleSize - 1] = 0;  // whatever the library wrote, the text ends inside the buffer
  if (answer == -1 || answer == -2 || answer == -3) {
    memUnlockHandle(gResult);
    uint8_t name[256] = {};
    size_t count = 0;
    const uint8_t* punctuation = rulPunctuation(&count);
    const std::string shown = library + (count > 5 ? std::string(1, char(punctuation[5])) : "") + function;
    name[0] = uint8_t(std::min<size_t>(shown.size(), 255));
    std::memcpy(name + 1, shown.data(), name[0]);
    rulShowBuiltinError(answer == -1 ? kRulWrongCountText : kRulBadArgumentText, name);
    return kStatusShown;
  }
  AttrValue status;
  valSetLong(&status, answer);
  rulSetVariable(kRulVarStatus, &status);
  st = valSetLongText(out, buffer, std::strlen(buffer));
  memUnlockHandle(gResult);
  if (st) valFree(out);
  return st;
}

StatusCode rulCallAddInOp(uint8_t argc, AttrValue* out) { return rulCallAddIn(argc, out); }

StatusCode rulUnloadAddIns() {
  if (gAddIns) {
    uint16_t n = 0;
    lstCount(gAddIns, &n);
    for (int32_t i = int32_t(n) - 1; i >= 0; --i) {
      const uint16_t h = moduleAt(i);
      if (auto term = reinterpret_cast<LibTermFn>(modreg::GetProcAddress(h, "LibTerm"))) term();
      modreg::FreeLibrary(h);
    }
    memDisposeHandle(gAddIns);
    gAddIns = nullptr;
  }
  memDisposeHandle(gResult);
  gResult = nullptr;
  return 0;
}
