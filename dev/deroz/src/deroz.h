// DEROZ: the message transport layer between the message store and the
// transport driver. Its frame (start-up, log-in, log-out, platform settings,
// journal "journal.dat"), the driver interface and its forwarders, the
// attribute text lines (writer and scanner primitives) and the
// character-set tags with retagging.
//
// The transport driver is linked in by a higher module: it installs its
// entry points with mtlSetDriver. Without a driver DEROZ works on its own:
// the driver log-in answers "network absent" (a session-level status) and
// is tolerated, the hooks do nothing.
//
// Neighbours that are not below this module (the message store start-up,
// open messages, the settings store, the tag names) are reached through
// the seams at the end of this header; each has a safe default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "mem.h"
#include "omtypes.h"
#include "val.h"

// ---- statuses ----------------------------------------------------------------
inline constexpr StatusCode kMtlBadArgument = 22;
inline constexpr StatusCode kMtlNotFound = 82;
inline constexpr StatusCode kMtlTooLong = 101;
inline constexpr StatusCode kMtlKeptFull = 103;
inline constexpr StatusCode kMtlNotAccepted = 137;
inline constexpr StatusCode kMtlUnknownName = 1073;
inline constexpr StatusCode kMtlNoMemory = 1024;
inline constexpr StatusCode kMtlNoUser = 1176;
inline constexpr StatusCode kMtlNetworkAbsent = 1218;  // what the absent driver answers
inline constexpr StatusCode kMtlStoreNew = 1160;       // store start-up answers taken as success
inline constexpr StatusCode kMtlStoreRebuilt = 1416;

// ---- transport driver ----------------------------------------------------------
// Options record filled by the driver; stored form 22 bytes, little-endian,
// fields in this order with no gaps. Byte 5 is the low byte of
// lineBreakStyle: 2 = no soft line breaks.
struct TransportOptions {
  uint16_t f1 = 999;
  uint16_t f2 = 80;
  uint8_t f3 = 3;
  uint16_t lineBreakStyle = 2;
  uint16_t f5 = 9;
  uint16_t f6 = 63;
  uint16_t f7 = 0x8000;
  uint16_t f8 = 0;
  uint8_t f9 = 0;
  uint8_t f10 = 0;
  uint16_t f11 = 18;
  uint8_t f12 = 1;
  uint16_t f13 = 1000;
};
inline constexpr size_t kMtlOptionsSize = 22;
void mtlOptionsToBytes(const TransportOptions& o, uint8_t out[kMtlOptionsSize]);
void mtlOptionsFromBytes(const uint8_t in[kMtlOptionsSize], TransportOptions* o);

// The driver's entry points DEROZ calls. A null member means "not offered":
// DEROZ then uses the behaviour of an absent driver for it.
struct TransportDriver {
  StatusCode (*mtd_mta_setup)();
  StatusCode (*pkoMtaInit)(const PStrByte* user, uint16_t w1, uint16_t w2, uint16_t store, uint16_t flags,
                           uint8_t flagByte);
  StatusCode (*pkoLogoutHook)();
  StatusCode (*pkoMtaTerm)();
  StatusCode (*pkoTermHook)();
  StatusCode (*mtd_mtl_net_loaded)();
  bool (*pkoIsMessageError)(StatusCode status);
  StatusCode (*pkoGetTransportOptions)(TransportOptions* out);
  uint16_t (*pkoDriverKind)();
  StatusCode (*mtd_mtl_getuser)(PStrByte* out);  // out may be null
  StatusCode (*pkoGetUserIfReady)(PStrByte* out);
  StatusCode (*pnetGetTime)(uint32_t* out);
  bool (*pkoNewMailHook)(int16_t drive);
  bool (*pkoxmitIsEnvelopeAttrHook)(uint16_t attr, uint8_t flag);
  StatusCode (*pkoPutAddrHook)(const PStrByte* address);
  bool (*pkorecvScanFlag)();
  // One address as its canonical network text (null: unchanged).
  StatusCode (*mtlCanonicalAddress)(const PStrByte* in, PStrByte* out);
};
// Installs the driver (null: no driver). The table must outlive its use.
void mtlSetDriver(const TransportDriver* driver);

// True for the 26 statuses that concern the whole session.
bool mtlIsSessionStatus(StatusCode status);

// Forwarders: each returns the driver's answer unchanged.
StatusCode mtlNetLoaded();
bool mtlIsMessageError(StatusCode status);
StatusCode mtlGetDefaultOptions(TransportOptions* out);
uint16_t mtlGetPlatformCode();
StatusCode mtlGetUser(PStrByte* out);
StatusCode mtlGetUserIfReady(PStrByte* out);
StatusCode mtlGetNetworkTime(uint32_t* out);
bool mtlNewMailHook(int16_t drive);
StatusCode mtlTermHook();
bool mtlIsEnvelopeAttr(uint16_t attr, uint8_t flag);

// ---- start-up, log-in, platform settings ---------------------------------------------
StatusCode mtlInit();
StatusCode mtlTerm();
StatusCode mtlLogin(const PStrByte* user, uint16_t w1, uint16_t w2, uint16_t store, uint16_t flags);
StatusCode mtlLogout();
StatusCode mtlDriverLogin(const PStrByte* user, uint16_t w1, uint16_t w2, uint16_t store, uint16_t flags,
                          uint8_t flagByte);
inline constexpr uint8_t kMtlLoggedDriver = 0x01;
inline constexpr uint8_t kMtlLoggedStore = 0x02;
uint8_t mtlLoginFlags();
int16_t mtlInboxDrive();                // 0 = A .. 25 = Z, -1 unknown
std::string mtlLoginName();             // in ISO 8859, as kept for the sender
StatusCode mtlLoadPlatformSettings();
StatusCode mtlGetPlatformFlag(uint8_t* out);
uint16_t mtlTextRebuildMode();
// Multi-part texts (type 17) before sending, by the text-rebuild mode:
// 0 ask the client facility, 1 rebuild, else leave. Rebuilding keeps only
// the plain text. Another type gives 22.
StatusCode mtlPlatformRebuildText(AttrValue* value);
StatusCode mtlRebuildMultiPart(AttrValue* value);
// The file-name part of a path (without, or with, expansion to a full
// path) as a length-prefixed string; a path that cannot be split is copied.
size_t mtlNormalizePath(const char* path, PStrByte out[256]);
size_t mtlFileNameOfPath(const char* path, PStrByte out[256]);

// ---- journal "journal.dat" -------------------------------------------------------------
inline constexpr uint32_t kMtlJournalLimit = 51200;
inline constexpr size_t kMtlJournalBuffer = 4096;
inline constexpr size_t kMtlJournalTextMax = 233;
inline constexpr size_t kMtlJournalLineMax = 259;
StatusCode mtlJournalOpen(bool useInbox);
StatusCode mtlJournalPrintf(bool useInbox, const char* format, ...) OM_PRINTF(2, 3);
StatusCode mtlJournalWrite(const char* text);
StatusCode mtlJournalFlush();
StatusCode mtlJournalEnd();
bool mtlJournalIsOpen();
// The 24-character date text of a journal line (the C library's ctime form
// without its line end).
void mtlJournalDateText(const std::tm& local, char out[25]);

// ---- attribute text lines ----------------------------------------------------------------
// A byte stream the writer writes to and the scanner reads from.
struct MtlStreamOps {
  int16_t (*getc)(void* ctx);  // 0..255, -1 at the end
  StatusCode (*ungetc)(void* ctx);
  StatusCode (*write)(void* ctx, const uint8_t* data, size_t count);
  StatusCode (*tell)(void* ctx, uint32_t* position);
  StatusCode (*seek)(void* ctx, uint32_t position);
};
struct MtlStream {
  const MtlStreamOps* ops;
  void* ctx;
};
// A stream over a file or body-part stream of the buffered stream module.
MtlStream mtlStreamOf(StreamHandle* stream);

// Long-text line width W (configuration keyword 15); 0 means unset.
void mtlSetLineWidth(uint16_t width);
uint16_t mtlLineWidth();
inline constexpr size_t kMtlHeaderWidth = 74;
inline constexpr size_t kMtlTextMax = 32760;

// Writes the text piece by piece; count mode when stream is null. header:
// header style (width 74) else long-text style (W, or W + 1 without soft
// breaks).
StatusCode mtlPutWrapped(MtlStream* stream, size_t column, const uint8_t* text, size_t length, bool header,
                         bool soft, uint16_t* lines);
StatusCode mtlPutText(MtlStream* stream, size_t column, const AttrValue* value, bool longText, uint16_t* lines);
StatusCode mtlPutAddressList(MtlStream* stream, const AttrValue* value, size_t column);
StatusCode mtlPutLine(MtlStream* stream, const PStrByte* name, const AttrValue* value);
StatusCode mtlPutValue(MtlStream* stream, const PStrByte* name, const AttrValue* value);
StatusCode mtlPutLongText(MtlStream* stream, const AttrValue* value);

// Infotype names as sent: a name becomes its registry alias ("Memo" when
// the registry does not know it); a received alias becomes the registry
// name (kept when unknown). Both work in place and answer 0.
StatusCode mtlInfotypeToWire(PStrByte name[256]);
StatusCode mtlInfotypeFromWire(PStrByte alias[256]);

// Scanner primitives.
bool mtlScanHeaderName(MtlStream* stream, PStrByte name[256], bool* blankLine, bool* hasColon);
StatusCode mtlScanReadLine(MtlStream* stream, std::vector<uint8_t>* dest, bool skipBlanks, bool* soft, bool softMode,
                           bool fixedChunk);
StatusCode mtlScanMarker(MtlStream* stream, std::vector<uint8_t>* dest, uint16_t* count, bool* isMarker);
// Reads the value after a header name into a long text (type 5).
StatusCode mtlScanMessage(MtlStream* stream, const PStrByte* name, AttrValue* value);
// The attribute a received header name names (an attribute name of the
// name table, looked up only); 137 when that attribute may not be set from
// received text, the name table's status when the name is unknown.
StatusCode mtlScanCheckAttribute(const PStrByte* name, uint16_t* attr);
StatusCode mtlScanKeepLine(const PStrByte* name, const AttrValue* value, bool withColon);
std::vector<uint8_t> mtlScanKeptLines();
void mtlScanReset();

// ---- character-set tags ------------------------------------------------------------------
inline constexpr size_t kMtlTagCount = 8;
inline constexpr uint16_t kMtlDefaultCharset = 437;
inline constexpr uint16_t kMtlAttrCharsetTag = 28;
StatusCode mtlLoadTagNames();
StatusCode mtlTagToCharset(const PStrByte* tag, uint16_t* number);
StatusCode mtlCharsetToTag(uint16_t number, PStrByte out[256]);
StatusCode mtlConvertValueCharset(AttrValue* value, uint16_t from, uint16_t to);

// One attribute of an open message.
struct MtlAttrEntry {
  uint16_t attr = 0;
  uint8_t changed = 0;
  AttrValue value;
};
// Open messages as DEROZ sees them (filled by the message store layer).
struct MtlMsgAccess {
  StatusCode (*count)(void* message, uint16_t* count);
  // The entry at index (a copy; the value's handles stay the message's).
  StatusCode (*get)(void* message, uint16_t index, MtlAttrEntry* entry);
  // Replaces the entry at index; the old value's handles are the caller's.
  StatusCode (*put)(void* message, uint16_t index, const MtlAttrEntry* entry);
  StatusCode (*append)(void* message, const MtlAttrEntry* entry);
  void (*markChanged)(void* message);
};
void mtlSetMsgAccess(const MtlMsgAccess* ops);
StatusCode mtlGetCharsetTag(void* message, uint16_t* number, int16_t* index);
// Sets or replaces one attribute of an open message (the old value is freed).
StatusCode mtlPutMessageAttr(void* message, const MtlAttrEntry& entry);
// Attribute 28 := the tag of the loaded resource set's character set.
StatusCode mtlSetDefaultTag(void* message);
StatusCode mtlRetag(void* message, uint16_t envFrom, uint16_t envTo, uint16_t otherFrom, uint16_t otherTo, bool mark,
                    bool setTag, const uint16_t* skip);
// Converts only the attributes of the 0-terminated list `attrs` from one
// character set to the other; the tag is not touched. A failed conversion
// stops the walk (entries already converted stay so).
StatusCode mtlRetagSome(void* message, uint16_t from, uint16_t to, const uint16_t* attrs, bool mark);

// ---- send pipeline -------------------------------------------------------------------

// ---- receiving and polling ------------------------------------------------------------

// ---- seams -----------------------------------------------------------------------------
struct MtlStoreOps {
  StatusCode (*init)(uint16_t store, uint16_t flags);  // default 0
  StatusCode (*term)();                                // default 0
  const char* (*mailboxDir)();                         // default the environment's
  int16_t (*currentDrive)();                           // default the DOS layer's
};
void mtlSetStoreOps(const MtlStoreOps* ops);
// Settings store: default answers 0 for every setting.
void mtlSetSettingReader(int32_t (*getLong)(uint16_t id));
// Tag names by table-920 entry (1..8); default built-in names.
void mtlSetTagNameSource(StatusCode (*name)(uint16_t entry, PStrByte out[256]));
// The infotype registry (filled by the infotype module, which picks the
// registry id): a nonzero answer means "not known". Default: none known.
struct MtlInfotypeOps {
  StatusCode (*alias)(const std::string& name, std::string* alias);
  StatusCode (*nameByAlias)(const std::string& alias, std::string* name);
};
void mtlSetInfotypeOps(const MtlInfotypeOps* ops);
// The attribute definitions (filled by the attribute manager): lookup of
// an attribute name (lookup only, no new names) and a byte property (4-9).
// Default: none, every name is unknown (1073).
inline constexpr uint16_t kMtlPropAcceptHeader = 5;  // 0: not settable from received text
struct MtlAttrDefOps {
  StatusCode (*lookup)(const PStrByte* name, uint16_t* attr);
  StatusCode (*property)(uint16_t attr, uint16_t property, uint8_t* out);
};
void mtlSetAttrDefOps(const MtlAttrDefOps* ops);
// Journal clocks: milliseconds since the program started, and local time.
void mtlSetJournalClocks(uint32_t (*millis)(), std::time_t (*now)());
