// RIZADAD's bring-up wiring.
//
// Every core module was written against seams with safe defaults, so that
// it could be built and tested alone. This file is where the program joins
// them: the core start-up's steps get the real modules, and each module's
// seams get the module that provides what it asks for. The adapters here are
// one-liners where a seam's shape differs from the provider's (argument
// order, a bool where a status is expected, ...).
//
// Steps whose modules are not part of the program yet stay empty in
// coreHooks() (an empty step succeeds); the comment at each says where it
// goes when the module lands.
#include "wprogboot.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "addr.h"
#include "attr.h"
#include "cip.h"
#include "dau.h"
#include "core.h"
#include "dec.h"
#include "deroz.h"
#include "dir.h"
#include "dosfs.h"
#include "dpmi.h"
#include "env.h"
#include "exim.h"
#include "evt.h"
#include "fil.h"
#include "filsec.h"
#include "filsem.h"
#include "intl.h"
#include "itp.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "nmt.h"
#include "modreg.h"
#include "ms.h"
#include "msf.h"
#include "mtlpack.h"
#include "net.h"
#include "nw.h"
#include "pelko.h"
#include "prgimppk.h"
#include "prg.h"
#include "procvars.h"
#include "rdb.h"
#include "rsc.h"
#include "rule.h"
#include "stg.h"
#include "tdb.h"
#include "tm.h"
#include "val.h"
#include "win.h"
#include "xfer.h"

namespace {

const char kSrc[] = "\\dev\\wprog\\src\\wprogboot.cpp";

// ---- core steps ---------------------------------------------------------------

// The semaphore module hooks its marker removal into the file manager as
// soon as files can be opened.
StatusCode wprogStepFilInit() {
  StatusCode st = filInit();
  if (st == 0) filSemInit();
  return st;
}

// Typed values give the list manager its table of value types.
StatusCode wprogStepLstInit() {
  StatusCode st = lstInit();
  return st ? st : valInit();
}

// The public rule database belongs to the installation, which this build
// does not have: the first start-up in a program directory without one
// creates its first generation, empty, and opens the databases again.
StatusCode wprogStepRdbOpen() {
  StatusCode st = rdbOpen();
  if (st != 1099) return st;
  if (StatusCode made = rdbCreatePublic()) return made;
  rdbClose();
  return rdbOpen();
}

// A store switch brings the core up again: the key of the previous mailbox
// goes first, or the secure-mailbox step refuses a second key.
StatusCode wprogStepFilSecInit(bool secure) {
  filSecTerm();
  return filSecInit(secure);
}

// A program that names no mailbox directory of its own (the export and
// import tools, ZADUZEVE) opens the store in the user's mail directory that
// the environment established, not in whatever the current directory is.
// The synchroniser names the store's directory before every bring-up.
// The environment's take-down forgets it again, so a run leaves nothing of
// itself behind for the next one in the process.
bool gMailboxDirFromEnv = false;
StatusCode wprogStepEnvInit(const PStrByte* userName, uint16_t flags) {
  StatusCode st = envInitFlags(userName, flags);
  if (st == 0 && mailboxDir.empty() && envUserMailDir() && envUserMailDir()[0]) {
    procSetMailboxDir(envUserMailDir());
    gMailboxDirFromEnv = true;
  }
  return st;
}
StatusCode wprogStepEnvTerm() {
  envTerm();
  if (gMailboxDirFromEnv) procSetMailboxDir("");
  gMailboxDirFromEnv = false;
  return 0;
}

// The configuration files are read by the environment's start-up search;
// what they say about the store's character set goes to the translation.
StatusCode wprogStepReadConfigFiles() {
  StatusCode st = envReadConfigFiles();
  if (st == 0) intlSetStoreCharSet(envStoreCharSet());
  return st;
}

bool wprogStepMessageText(StatusCode status, char* out, size_t capacity) {
  if (!out || capacity == 0) return false;
  uint8_t text[kPStrMax + 1] = {};
  intlMessageText(status, text);
  if (text[0] == 0) return false;
  size_t n = text[0] < capacity - 1 ? text[0] : capacity - 1;
  std::memcpy(out, text + 1, n);
  out[n] = '\0';
  return true;
}

// What the environment found wrong when its step failed: the file and
// keyword of a bad value, a missing directory's path.
bool wprogStepFailureDetail(StatusCode, char* out, size_t capacity) {
  const char* detail = envFailureDetail();
  if (!out || capacity == 0 || !detail || !*detail) return false;
  std::snprintf(out, capacity, "%s", detail);
  return true;
}

// A failure the console showed goes to the log as it was shown, a line of
// the screen to a line of the log (a long one in pieces, so that none is
// cut at the log's line length).
void wprogLogShownText(const char* text) {
  constexpr size_t kPiece = 160;
  std::string shown(text ? text : "");
  size_t pos = 0;
  while (pos < shown.size()) {
    size_t end = shown.find('\n', pos);
    if (end == std::string::npos) end = shown.size();
    std::string line = shown.substr(pos, end - pos);
    pos = end + 1;
    size_t a = line.find_first_not_of(' ');
    if (a == std::string::npos) continue;
    line.erase(0, a);
    for (size_t at = 0; at < line.size(); at += kPiece)
      logAt(kSrc, __LINE__)(1, "Shown to the user", "%s", line.substr(at, kPiece).c_str());
  }
}

// ---- DEROZ ---------------------------------------------------------------------------

// The core logs in with two driver words and its flags; the store word
// that DEROZ hands to the store layer's start-up is 0.
StatusCode wprogStepMtlLogin(PStrByte* name, uint16_t a, uint16_t b, uint16_t flags) {
  return mtlLogin(name, a, b, 0, flags);
}

int wprogPlatformCode() { return mtlGetPlatformCode(); }

// Store layer hooks that DEROZ answers.
StatusCode wprogMsSend(MsgHandle msg) { return mtlSend(msg); }
StatusCode wprogMsSetDefaultTag(MsgHandle msg) { return mtlSetDefaultTag(msg); }
StatusCode wprogMsNormalizePath(const uint8_t* path, uint8_t* out) {
  const std::string text(reinterpret_cast<const char*>(path + 1), path[0]);
  mtlNormalizePath(text.c_str(), out);
  return 0;
}
StatusCode wprogMsLineBreakStyle(uint16_t* style) {
  TransportOptions options;
  StatusCode st = mtlGetDefaultOptions(&options);
  *style = options.lineBreakStyle;
  return st;
}
StatusCode wprogMsReadConverter(MsgBlock* msg) { return mtlRetagToRunning(msg); }
// The sender of read receipts: the name DEROZ logged in with.
StatusCode wprogMsUserName(uint8_t* out) {
  const std::string name = mtlLoginName();
  const size_t n = name.size() < kPStrMax ? name.size() : kPStrMax;
  out[0] = static_cast<uint8_t>(n);
  std::memcpy(out + 1, name.data(), n);
  return 0;
}

// Attribute definitions for the text lines: names from the name table,
// properties from the attribute manager.
StatusCode wprogMtlAttrLookup(const PStrByte* name, uint16_t* attr) {
  NameId id = 0;
  StatusCode st = nmtLookup(name, kNmtAttrName, kNmtLookupOnly, 0, &id);
  *attr = static_cast<uint16_t>(id);
  return st;
}
StatusCode wprogMtlAttrProperty(uint16_t attr, uint16_t property, uint8_t* out) {
  return attrGetProperty(attr, property, out);
}
StatusCode wprogMtlAttrName(uint16_t attr, PStrByte out[256], uint16_t* kind) {
  NameKind k = 0;
  StatusCode st = nmtGetName(attr, out, &k);
  *kind = k;
  return st;
}
StatusCode wprogMtlAttrType(uint16_t attr, uint16_t* type) { return attrGetProperty(attr, kAttrPropType, type); }
const MtlAttrDefOps kMtlAttrDefs = {wprogMtlAttrLookup, wprogMtlAttrProperty, wprogMtlAttrName, wprogMtlAttrType};

int32_t wprogMtlSetting(uint16_t id) { return stgGetLong(id); }

// What the file store's encryption needs: the attribute-line writer and
// reader, the packer and the received-message conversion.
StatusCode wprogCryptPutLine(const uint8_t* name, const AttrValue* value, std::vector<uint8_t>* out) {
  MtlVectorCursor cursor{out, out->size()};
  MtlStream stream = mtlVectorStream(&cursor);
  return mtlPutLine(&stream, name, value);
}
StatusCode wprogCryptPutAttribute(MsgBlock* msg, uint16_t attr, std::vector<uint8_t>* out) {
  MtlVectorCursor cursor{out, out->size()};
  MtlStream stream = mtlVectorStream(&cursor);
  PStrByte name[256] = {};
  return mtlPutAttribute(msg, &stream, attr, name, false, false, false);
}
// A bundle only ever holds the message type and the sensitive attributes.
StatusCode wprogCryptReadTextPart(StreamHandle* stream, MsgBlock* msg) { return pkorecvReadBundle(stream, msg); }

StatusCode wprogCryptPack(MsgBlock* msg) { return mtlPack(msg, 1, 0); }
StatusCode wprogCryptUnpack(MsgBlock* msg) { return mtlUnpack(msg); }
StatusCode wprogCryptTagCharsetIn(MsgBlock* msg) { return mtlTagCharsetIn(msg); }

// What the file store's moves, copies and orders need of the store layer.
StatusCode wprogMsfCopy(MsgId* newId, FolderRef target, MsgBlock* msg) { return msgCopyRaw(msg, target, newId); }

// The store layer's questions to the attribute manager.
StatusCode wprogMsDeclaredType(AttrNumber attr, uint16_t* type) { return attrGetProperty(attr, kAttrPropType, type); }
bool wprogMsSensitive(AttrNumber attr) {
  uint8_t flag = 0;
  return attrGetProperty(attr, kAttrPropSensitive, &flag) == 0 && flag != 0;
}

// The packer's rules from the attribute registry: property 6 says whether an
// attribute may be packed, property 2 its defined type.
bool wprogMtlPackable(AttrId id) {
  uint8_t transport = 0;
  return attrGetProperty(id, kAttrPropTransport, &transport) == 0 && transport != 0;
}
StatusCode wprogMtlDefinedType(AttrId id, AttrType* type) {
  uint16_t t = 0;
  const StatusCode st = attrGetProperty(id, kAttrPropType, &t);
  *type = AttrType(t);
  return st;
}
const MtlAttrOps kMtlAttrRules = {wprogMtlPackable, wprogMtlDefinedType, nullptr};

// A page of directory-assistance names as address-book items: the name
// shortened relative to the user's own group, its description, and the
// full name as its address.
StatusCode wprogDauBrowse(uint16_t op, uint8_t kind, const PStrByte* pattern, DirectoryItem* area, uint16_t pageSize,
                          uint16_t* count, DirectoryItem** first) {
  *count = 0;
  *first = area;
  std::vector<MtlBrowseEntry> entries(pageSize);
  uint16_t filled = 0;
  MtlBrowseEntry* start = nullptr;
  const StatusCode st =
      mtlBrowseDirectory(op, kind, pattern, nullptr, nullptr, entries.data(), pageSize, &filled, &start);
  if (st) return st;
  for (uint16_t k = 0; k < filled && k < pageSize; ++k) {
    const MtlBrowseEntry& e = start[k];
    DirectoryItem& item = area[k];
    item = DirectoryItem{};
    item.type = kind;
    std::memcpy(item.name, e.name.data(), size_t(e.name[0]) + 1);
    std::memcpy(item.description, e.description.data(), size_t(e.description[0]) + 1);
    std::memcpy(item.address, e.fullName.data(), size_t(e.fullName[0]) + 1);
  }
  *count = filled < pageSize ? filled : pageSize;
  return 0;
}

void wprogInstallDeroz() {
  // Open messages are the store layer's; the file store is store kind 1.
  mtlUseStoreMessages();
  mtlSetAttrDefOps(&kMtlAttrDefs);
  mtlSetAttrOps(&kMtlAttrRules);
  mtlSetSettingReader(wprogMtlSetting);
  if (StatusCode st = msfRegisterStore()) logErrorAt(kSrc, __LINE__)(st, "file store");
  // The network adapter: DEROZ's transport driver and the network store.
  pelkoInstall();
  msfSetReadConverter(wprogMsReadConverter);
  msfSetAttrTypeSource(wprogMsDeclaredType);
  static MsfCryptHooks crypt;
  crypt.putLine = wprogCryptPutLine;
  crypt.putAttribute = wprogCryptPutAttribute;
  crypt.readTextPart = wprogCryptReadTextPart;
  crypt.pack = wprogCryptPack;
  crypt.unpack = wprogCryptUnpack;
  crypt.tagCharsetIn = wprogCryptTagCharsetIn;
  msfSetCryptHooks(&crypt);
  static MsfLayerHooks layer;
  layer.cacheFind = msgCacheFind;
  layer.getHandle = msgGetHandle;
  layer.release = msgClose;
  layer.deleteMessage = msgDelete;
  layer.copyMessage = wprogMsfCopy;
  layer.hasObjects = msOleHasObjects;
  layer.retargetObjects = msOleRetargetObjects;
  layer.userName = wprogMsUserName;
  msfSetLayerHooks(&layer);
  MsHooks hooks = *msHooks();
  hooks.attrDeclaredType = wprogMsDeclaredType;
  hooks.attrSensitive = wprogMsSensitive;
  hooks.send = wprogMsSend;
  hooks.platformCode = mtlGetPlatformCode;
  hooks.isMessageError = mtlIsMessageError;
  hooks.setDefaultTag = wprogMsSetDefaultTag;
  hooks.normalizePath = wprogMsNormalizePath;
  hooks.lineBreakStyle = wprogMsLineBreakStyle;
  hooks.userName = wprogMsUserName;
  msSetHooks(&hooks);
  // The address library's checks and comparison in the store layer and DEROZ,
  // and the naming services the address books use.
  addrInstall();
  static const DirNameServices kNames = [] {
    DirNameServices n;
    n.addrCheckName = addrCheckName;
    n.addrLookupName = addrLookupName;
    n.addrStubZero = [](const PStrByte* address, DirectoryEntry*) -> StatusCode { return addrStubZero(address); };
    n.pnamFixName = pnamFixName;
    n.addrMapName = addrMapName;
    n.addrIsListMember = [](const PStrByte* list, const PStrByte* member, uint16_t flags) {
      return addrIsListMember(member, list, flags);
    };
    n.addrExpandList = addrExpandList;
    return n;
  }();
  dirSetNameServices(&kNames);
  // The directory-assistance export pages through DEROZ's directory browser.
  DauSeams dau;
  dau.browse = wprogDauBrowse;
  // Its network-book source is the mailbox import tool's address-book import.
  dau.importAddressBook = ipkImportAddressBook;
  dauSetSeams(&dau);
}

// ---- date and time ---------------------------------------------------------------

// File times in the DOS layer follow this module's local time, daylight
// saving included, both ways: a time set in summer reads back as set.
bool wprogTmUtcToLocal(int64_t utc, int64_t* local) {
  if (utc < 0 || utc > static_cast<int64_t>(UINT32_MAX)) return false;
  DateFields f;
  if (tmToFields(static_cast<TimeValue>(utc), &f) != 0) return false;
  std::tm t{};
  t.tm_year = f.year - 1900;
  t.tm_mon = f.month - 1;
  t.tm_mday = f.day;
  t.tm_hour = f.hour;
  t.tm_min = f.minute;
  t.tm_sec = f.second;
  *local = static_cast<int64_t>(::timegm(&t));
  return true;
}

bool wprogTmLocalToUtc(int64_t local, int64_t* utc) {
  const time_t when = static_cast<time_t>(local);
  std::tm t{};
  if (!::gmtime_r(&when, &t) || t.tm_year + 1900 < 1980 || t.tm_year + 1900 > 2105) return false;
  DateFields f;
  f.year = static_cast<int16_t>(t.tm_year + 1900);
  f.month = static_cast<int16_t>(t.tm_mon + 1);
  f.day = static_cast<int16_t>(t.tm_mday);
  f.hour = static_cast<int16_t>(t.tm_hour);
  f.minute = static_cast<int16_t>(t.tm_min);
  f.second = static_cast<int16_t>(t.tm_sec);
  TimeValue v = 0;
  if (tmFromFields(&f, &v) != 0) return false;
  *utc = static_cast<int64_t>(v);
  return true;
}

void wprogTmZoneToDos(int32_t offsetWest, bool daylight, const char*, const char*) {
  dos::setZone(offsetWest);
  dos::LocalTimeRules rules;
  rules.toLocal = wprogTmUtcToLocal;
  rules.toUtc = wprogTmLocalToUtc;
  dos::setLocalTimeRules(daylight ? &rules : nullptr);
}

StatusCode wprogTmResource(const char* type, uint16_t id, std::vector<uint8_t>* out) {
  return rscCopyResource(type, static_cast<int16_t>(id), out);
}

int wprogTmCountry() { return intlGetCountry(); }

int wprogTmCompareN(const uint8_t* a, size_t la, const uint8_t* b, size_t lb, bool* prefix) {
  return intlCompareN(a, b, la, lb, prefix);
}

int wprogTmCharKind(uint8_t c) { return intlCharClass(&c) & kIntlKindMask; }

void wprogTmReport(const char* src, int line, StatusCode status, const char* detail) {
  if (detail && *detail)
    logErrorAt(src, line)(status, "%s", detail);
  else
    logErrorAt(src, line)(status, nullptr);
}

// ---- decimal numbers ---------------------------------------------------------------

char wprogDecSeparator() {
  size_t size = 0;
  const uint8_t* record = intlFormatRecord(0, &size);
  return record && size > 0 && record[0] ? static_cast<char>(record[0]) : '.';
}

// ---- environment ---------------------------------------------------------------------

char* wprogEnvAlloc(size_t size) {
  if (size == 0 || size > static_cast<size_t>(kMemMaxHandleSize)) return nullptr;
  return reinterpret_cast<char*>(memNewPtr(static_cast<int16_t>(size)));
}

void wprogEnvFree(char* block) { memDisposePtr(block); }

int wprogEnvKindOfPath(const char* path) { return netKindOfPath(path); }

StatusCode wprogEnvUserForPath(const char* path, char* out, size_t size) {
  return netGetUserNameForPath(path, out, size) ? 0 : kStatusNotFound;
}

// The environment takes version 3 for a server that does not answer.
uint8_t wprogEnvServerVersion(const char* path) {
  uint8_t version = 0;
  return nwGetServerVersion(path, &version) == 0 ? version : 3;
}

StatusCode wprogEnvDsCheckLogin() { return nwDsCheckLogin() == 0 ? 0 : 1; }

void wprogEnvAnsiToOem(char* text) {
  if (text) intlAnsiToOemC(text);
}

char wprogEnvListSeparator() { return static_cast<char>(intlListSeparator()); }

// ---- file manager -----------------------------------------------------------------------

// A directory on a NetWare server below version 3 needs DOS create-unique.
bool wprogFilUseDosUnique(const char* dir) {
  uint8_t version = 0;
  return dir && netKindOfPath(dir) == kNetNetWare && nwGetServerVersion(dir, &version) == 0 && version < 3;
}

// ---- log ------------------------------------------------------------------------------------

// The program's date in the log's header line. The log drops the text's last
// character (the line break that ends the standard library's date text), so
// the international form gets one too.
void wprogLogDateText(time_t when, char* out, size_t capacity) {
  if (!out || capacity == 0) return;
  out[0] = '\0';
  if (capacity < 2) return;
  size_t size = 0;
  if (intlFormatRecord(0, &size) && when >= static_cast<time_t>(kTm1980) && when <= static_cast<time_t>(UINT32_MAX)) {
    uint8_t text[kPStrMax + 1] = {};
    if (tmFormatDateTime(static_cast<TimeValue>(when), kTmFmtSeconds, text) == 0 && text[0]) {
      size_t n = text[0];
      if (n + 2 > capacity) n = capacity - 2;
      std::memcpy(out, text + 1, n);
      out[n] = '\n';
      out[n + 1] = '\0';
      return;
    }
  }
  const std::tm* local = std::localtime(&when);
  if (!local || std::strftime(out, capacity, "%a %b %e %H:%M:%S %Y\n", local) == 0) out[0] = '\0';
}

bool wprogLogString(int16_t resourceId, PStrByte* out) {
  std::vector<uint8_t> bytes;
  if (!out || rscCopyResource("STR ", resourceId, &bytes) != 0 || bytes.empty()) return false;
  size_t n = bytes.size() < kPStrMax + 1 ? bytes.size() : kPStrMax + 1;
  std::memcpy(out, bytes.data(), n);
  if (out[0] > n - 1) out[0] = static_cast<PStrByte>(n - 1);
  return out[0] != 0;
}

bool wprogLogListText(int16_t index, char* out, size_t capacity) {
  if (!out || capacity == 0) return false;
  out[0] = '\0';
  intlGetIndCString(out, capacity, 1024, index);
  return out[0] != '\0';
}

const LogResourceTexts kLogTexts = {wprogLogString, wprogLogListText};

// ---- memory figures ----------------------------------------------------------------------------

void wprogMemEmsPages(uint32_t* freePages, uint32_t* totalPages) {
  uint8_t major = 0, minor = 0;
  uint32_t freeBytes = 0, totalBytes = 0;
  bool ems = dpmiEmsQuery(&major, &minor, &freeBytes, &totalBytes);
  if (freePages) *freePages = ems ? freeBytes / 16384 : 0;
  if (totalPages) *totalPages = ems ? totalBytes / 16384 : 0;
}

uint32_t wprogMemConventionalKb() {
  uint32_t total = 0;
  return dpmiConventionalMemory(nullptr, &total) ? total / 1024 : 640;
}

uint32_t wprogMemProtectedFree() {
  uint32_t freeBytes = 0;
  return dpmiMemoryInfo(&freeBytes, nullptr) ? freeBytes : 0;
}

uint32_t wprogMemProtectedTotal() {
  uint32_t total = 0;
  return dpmiMemoryInfo(nullptr, &total) ? total : 0;
}

const MemSystemQueries kMemQueries = {wprogMemEmsPages, wprogMemConventionalKb, wprogMemProtectedFree,
                                     wprogMemProtectedTotal};

// ---- rule language ---------------------------------------------------------------------------------

// Typed values resolve attribute and variable names through the engine.
StatusCode wprogValMessageAttr(NameId id, uint8_t flag, AttrValue* out) {
  return rulGetCurrentMessageAttr(id, flag, out);
}
StatusCode wprogValVariable(NameId id, AttrValue* out) { return rulGetVariable(id, out); }

// Folder names and folder and message references in rule values go through
// the store layer. A folder reference holds the folder's two ids; a message
// reference its folder's reference and then the message id.
StatusCode wprogValFolderByName(const uint8_t* name, uint32_t* folderId) {
  FolderRef ref;
  if (fdrFindByName(name, &ref)) return kStatusNotFound;
  *folderId = ref.id;
  return 0;
}
StatusCode wprogValFolderName(uint32_t folderId, uint8_t* name) {
  FolderRef ref;
  ref.id = folderId;
  return fdrGetNameById(ref, name) ? StatusCode(kValNotFound) : 0;
}
StatusCode wprogValOpenFolder(const uint8_t* ref8, void** folder) {
  FolderRef ref;
  ref.id = valGet32(ref8);
  ref.second = valGet32(ref8 + 4);
  FolderHandle h = nullptr;
  const StatusCode st = fdrGetHandle(ref, &h);
  *folder = h;
  return st;
}
StatusCode wprogValOpenMessage(const uint8_t* ref26, void** message) {
  FolderRef ref;
  ref.id = valGet32(ref26);
  ref.second = valGet32(ref26 + 4);
  MsgId id;
  std::memcpy(id.bytes.data(), ref26 + 8, kMsgIdSize);
  MsgHandle h = nullptr;
  const StatusCode st = msgGetHandle(&h, id, ref);
  *message = h;
  return st;
}

// The launcher hands its values over as value records.
StatusCode wprogPrgPlainText(const void* value, char* out, size_t size) {
  if (!out || size == 0) return 22;
  out[0] = '\0';
  if (!value) return 0;
  AttrValue v;
  if (StatusCode st = valCopy(static_cast<const AttrValue*>(value), &v)) return st;
  StatusCode st = rulValueToPlainText(&v);
  if (st == 0 && v.type == kValText) {
    const size_t n = v.payload[0] < size - 1 ? v.payload[0] : size - 1;
    std::memcpy(out, v.payload.data() + 1, n);
    out[n] = '\0';
  }
  valFree(&v);
  return st;
}
void* wprogPrgCurrentContext() { return rulCurrentContext(); }
void* wprogPrgSwitchContext(void* context) { return rulSwitchContext(static_cast<RuleEngineContext*>(context)); }

// ---- the wiring ------------------------------------------------------------------------------------

void wprogInstallSteps() {
  CoreHooks& h = coreHooks();
  h.netDetect = netDetect;
  h.memInit = memInit;
  h.envInitProgramDir = envInitProgramDir;
  h.programDir = envProgramDirText;
  h.filInit = wprogStepFilInit;
  h.rscInit = rscInit;
  h.rscOpenFile = rscOpenFile;
  h.intlInit = intlInit;
  h.mtlInit = mtlInit;
  h.envInit = wprogStepEnvInit;
  h.envReadConfigFiles = wprogStepReadConfigFiles;
  h.filSecInit = wprogStepFilSecInit;
  h.tdbInit = tdbInit;
  h.tdbTerm = tdbTerm;
  h.lstInit = wprogStepLstInit;
  h.lstTerm = lstTerm;
  h.nmtInit = nmtInit;
  h.nmtTerm = nmtTerm;
  h.tmInit = tmInit;
  h.tmLoadDstFile = tmLoadDstFile;
  h.ruleDatabasePath = envRuleDatabasePath;
  h.filExists = filExists;
  h.rdbCreate = rdbCreate;
  h.rdbOpen = wprogStepRdbOpen;
  h.rdbClose = rdbClose;
  h.evtInit = evtInit;
  h.evtTerm = evtTerm;
  h.attrInit = attrInit;
  h.attrBuildTable = attrBuildTable;
  h.attrTerm = attrTerm;
  h.itpInit = itpInit;
  h.itpTerm = itpTerm;
  // Directory services: the core opens the books at start-up and closes
  // them at take-down; DEROZ opens them before sending.
  h.dirInit = dirInit;
  h.dirTerm = dirTerm;
  // A message filed by a send posts its arrival event to the rule engine.
  static const MtlSendHooks kSendHooks = {dirInit, rulPostMessageEventHook, nullptr};
  mtlSetSendHooks(&kSendHooks);
  h.rulInit = rulInit;
  h.rulShutdown = rulShutdown;
  h.configUserName = envConfigUserNamePStr;
  h.setConfigUserName = envSetConfigUserNamePStr;
  h.mtlLogin = wprogStepMtlLogin;
  h.mtlIsMessageError = mtlIsMessageError;
  h.mtlLogout = mtlLogout;
  h.mtlTerm = mtlTerm;
  h.rscCloseFile = rscCloseFile;
  h.memShutdown = memShutdown;
  h.envTerm = wprogStepEnvTerm;
  h.filSecTerm = filSecTerm;
  h.intlReset = [] { return intlReset(), StatusCode{0}; };
  h.msInit = msInit;
  h.msTerm = msTerm;
  h.messageText = wprogStepMessageText;
  h.failureDetail = wprogStepFailureDetail;
  h.logText = wprogLogShownText;
}

namespace {

// The rule language's view of the address books: a book flag word (bit 0
// private, bit 1 public and the naming service) is the rules' scope.
void wprogRuleEntry(const DirectoryEntry& e, RulDirEntry* out) {
  out->type = e.type;
  out->isPublic = e.bookFlag != 0;
  std::memcpy(out->name, e.name, size_t{e.name[0]} + 1);
  out->id = e.id;
  std::memcpy(out->address, e.address, size_t{e.address[0]} + 1);
}

StatusCode wprogRuleFind(const uint8_t* name, uint16_t scope, RulDirEntry* out) {
  DirectoryEntry e;
  StatusCode st = dirRuleFind(name, scope, &e);
  if (!st) wprogRuleEntry(e, out);
  return st;
}

StatusCode wprogRuleFindOrNet(const uint8_t* name, uint16_t scope, RulDirEntry* out) {
  DirectoryEntry e;
  StatusCode st = dirRuleFindOrNet(name, scope, &e);
  if (!st) wprogRuleEntry(e, out);
  return st;
}

StatusCode wprogRuleDescription(const uint8_t* name, uint8_t type, uint16_t scope, uint8_t* out) {
  DirectoryItem item;
  StatusCode st = dirRuleGetItem(name, type, scope, &item);
  if (!st) std::memcpy(out, item.description, size_t{item.description[0]} + 1);
  return st;
}

StatusCode wprogRuleAliasTarget(uint32_t aliasId, RulDirEntry* out) {
  DirectoryEntry e;
  StatusCode st = dirReadAliasTarget(aliasId, &e);
  if (!st) wprogRuleEntry(e, out);
  return st;
}

// The rule language's name services from the address library.
StatusCode wprogRuleSplitName(const uint8_t* name, uint8_t* item, uint8_t* group) {
  NameParts parts;
  if (StatusCode st = addrSplitName(name, &parts)) return st;
  std::memcpy(item, parts.slots[kNameSlotItem].data(), parts.slots[kNameSlotItem][0] + 1u);
  std::memcpy(group, parts.slots[kNameSlotGroup].data(), parts.slots[kNameSlotGroup][0] + 1u);
  return 0;
}
StatusCode wprogRuleTextToList(const AttrValue* longText, ListHandle* out) {
  *out = nullptr;
  if ((longText->type & kValTypeBits) != kValLongText || (longText->type & kValListBit)) return 22;
  return addrTextToList(valGetHandle(longText->payload.data()), out);
}

// The message export and import carry rules: the export format's rule
// section is the rule language's export file on the same stream, and the
// rule language asks the exporter which messages it wrote and the importer
// which messages it made.
void wprogInstallRuleTransfer() {
  EximRuleOps ops;
  // The core's bring-up has started the engine already.
  ops.rulInit = [] { return rulMainContext() ? StatusCode(0) : rulInit(); };
  ops.rulExportToStream = [](uint16_t selection, uint8_t console, StreamHandle* stream) {
    return rulExportToStream(0, 0, -1, stream, console, selection);
  };
  ops.rulImportFromStream = [](StreamHandle* stream, uint8_t overwrite, uint16_t selection) {
    return rulImportFromStream(stream, overwrite, 0, selection);
  };
  eximSetRuleOps(&ops);
  RulExchangeSeams x;
  x.wasExported = [](FolderRef folder, const MsgId& id) { return expWasExported(folder, id); };
  x.resolveMessageRef = [](uint32_t folderId, const char* text, uint32_t ruleId, RulMessageRef* trigger) {
    ImpMessageRef ref;
    if (trigger) ref.tickle = trigger->due;
    const StatusCode st = impResolveMessageRef(folderId, text, ruleId, trigger ? &ref : nullptr);
    if (trigger && st == 0) {
      trigger->folderId = ref.folder;
      trigger->id = ref.id;
    }
    return st;
  };
  rulSetExchangeSeams(&x);
}

void wprogInstallRuleBooks() {
  RulNameSeams names;
  names.expandName = pnamExpandName;
  names.shortenName = addrShortenName;
  names.splitName = wprogRuleSplitName;
  names.textToList = [](AttrValue* longText, ListHandle* out) { return wprogRuleTextToList(longText, out); };
  names.getNameAttr = pnamGetNameAttr;
  names.setNameAttr = pnamSetNameAttr;
  names.dirInit = dirInit;
  names.find = wprogRuleFind;
  names.findOrNet = wprogRuleFindOrNet;
  names.listMembers = dirRuleListMembers;
  names.search = dirRuleSearch;
  names.description = wprogRuleDescription;
  names.isMember = dirRuleIsMember;
  names.aliasTarget = wprogRuleAliasTarget;
  rulSetNameSeams(&names);
  // The interpreter's existence test and membership: both books.
  RulRunSeams run;
  run.findName = [](const uint8_t* name) {
    DirectoryEntry e;
    return dirRuleFind(name, 3, &e);
  };
  run.isReachable = [](const uint8_t* target, const uint8_t* name) { return dirRuleIsReachable(target, name, 3); };
  run.addressTextToList = wprogRuleTextToList;
  rulSetRunSeams(&run);
}

// The text printer's driver: the printer set-up finds its ExtDeviceMode
// by ordinal.
void wprogInstallPrinterDriver() {
  modreg::registerModule("TEXTPRN.DRV",
                         modreg::ModuleEntry{[](std::string_view) -> void* { return nullptr; },
                                             [](uint16_t ordinal) -> void* {
                                               return ordinal == 90 ? reinterpret_cast<void*>(
                                                                          win::TextPrinterExtDeviceMode)
                                                                    : nullptr;
                                             },
                                             nullptr, nullptr});
}

}  // namespace

void wprogInstallSeams() {
  // Date and time: the international settings, the resource file, the
  // environment's rule file, the DOS layer's zone and the error recorder.
  // The clock stays the host's (the default).
  TmSeams tm;
  tm.setPlatformZone = wprogTmZoneToDos;
  tm.loadResource = wprogTmResource;
  tm.formatRecord = intlFormatRecord;
  tm.country = wprogTmCountry;
  tm.compareN = wprogTmCompareN;
  tm.charKind = wprogTmCharKind;
  tm.blankChar = intlBlankChar;
  tm.zeroDigit = intlZeroDigit;
  tm.dstRuleFilePath = envDstRuleFilePath;
  tm.report = wprogTmReport;
  tmSetSeams(&tm);

  decSetSeparatorSource(wprogDecSeparator);
  decSetStreamXfer(xferStream16);

  // Environment: the network's answers, the international settings, the
  // memory manager for its tracked strings and the semaphore module's in-use
  // marking of the rule database; the transport's platform code from DEROZ.
  EnvSeams env;
  env.inUseTest = [](const char* path) { return filInUseCreate(path, false); };
  env.releaseUse = [](const char* path) { filReleaseUse(path); };
  env.allocText = wprogEnvAlloc;
  env.freeText = wprogEnvFree;
  env.netKindOfPath = wprogEnvKindOfPath;
  env.netGetKinds = netGetKinds;
  env.netGetUserNameForPath = wprogEnvUserForPath;
  env.nwGetServerVersion = wprogEnvServerVersion;
  env.nwDsCheckLogin = wprogEnvDsCheckLogin;
  env.nwDsRelease = nwDsRelease;
  env.ansiToOem = wprogEnvAnsiToOem;
  env.listSeparator = wprogEnvListSeparator;
  env.platformCode = wprogPlatformCode;
  envSetSeams(&env);

  // Network: keyboard code page and translation from the international
  // settings, the platform code from DEROZ.
  NetSeams net;
  net.kbCodePage = intlKbCodePage;
  net.translate = intlTranslateC;
  net.platformCode = wprogPlatformCode;
  netSetSeams(net);

  // File manager: NetWare 2 servers need DOS create-unique. The semaphore
  // hooks (filSetSemRemoveHook, slot flags) belong to the semaphore module.
  filSetUseDosUniqueHook(wprogFilUseDosUnique);

  // Log: header date, resource texts, memory figures. The file manager plugs
  // in the log's file itself (filInit), the environment its mail directory.
  logSetDateText(wprogLogDateText);
  logSetResourceTexts(&kLogTexts);
  memSetSystemQueries(&kMemQueries);

  // Tiny database: cache sizes from the configuration, in-use marking from
  // the semaphore module. Enciphered message files compare names in the
  // locale's case.
  tdbSetCacheSlotsSource(envTdbCacheSlots);

  // Secure mailbox: the network user behind the mail directory, the
  // network's administrator test (failing closed), and names
  // compared in the locale's order. Product paths and the configured user
  // come from the environment by default.
  static FilSecSeams sec{};
  sec.netUserNameForPath = netGetUserNameForPath;
  sec.compareNames = intlCompareC;
  sec.platformCode = wprogPlatformCode;
  sec.isAdministrator = pkoAdministratorCheck;
  filSecSetSeams(&sec);
  tdbSetMarkInUse(filMarkInUse);
  cipSetCaseMap([](const uint8_t* src, uint8_t* dst) { intlMapCaseP(src, dst); });

  wprogInstallDeroz();

  // Rule language: the typed values' name resolution and the launcher's
  // plain text, contexts and three-button question.
  ValSeams val;
  val.currentMessageAttr = wprogValMessageAttr;
  val.variable = wprogValVariable;
  val.folderByName = wprogValFolderByName;
  val.folderName = wprogValFolderName;
  val.openFolder = wprogValOpenFolder;
  val.openMessage = wprogValOpenMessage;
  valSetSeams(&val);
  PrgSeams prg;
  prg.rulValueToPlainText = wprogPrgPlainText;
  prg.rulCurrentContext = wprogPrgCurrentContext;
  prg.rulSwitchContext = wprogPrgSwitchContext;
  prg.rulDialogAsk3 = rulDialogAsk3;
  prgSetSeams(&prg);
  wprogInstallRuleBooks();
  wprogInstallRuleTransfer();
  wprogInstallPrinterDriver();

  // procSetPump waits for the synchroniser.
}

// The network client stand-in is there only when a network root is set.
bool gOwnsDosBuffer = false;

void wprogInstallNetwork(bool takeDosBuffer) {
  static bool installed = false;
  const char* root = std::getenv("PELKO_ROOT");
  if (!installed && root && *root) {
    modreg::installNetworkClient();
    installed = true;
  }
  // Every NetWare and vendor-network call goes through the DOS transfer
  // buffer. The synchroniser takes it itself, at the start of its run.
  if (!takeDosBuffer) return;
  if (StatusCode st = dpmiAllocDosBuffer())
    logErrorAt(kSrc, __LINE__)(st, "no DOS transfer buffer");
  else
    gOwnsDosBuffer = true;
}

}  // namespace

void wprogInstallCore(bool takeDosBuffer) {
  // Message boxes answered without the user say so in the log too.
  win::SetBoxNotice(logBoxNotice);
  logSetProgramName("RIZADAD");
  wprogInstallSeams();
  wprogInstallSteps();
  wprogInstallNetwork(takeDosBuffer);
}

void wprogReleaseCore() {
  if (gOwnsDosBuffer) dpmiFreeDosBuffer();
  gOwnsDosBuffer = false;
}
