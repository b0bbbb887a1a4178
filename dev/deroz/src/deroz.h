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

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "lst.h"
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

// One name of a directory-assistance page as the address dialogs show it:
// the class mask (1 users, 2 lists, 4 nicknames, 64 services), the name
// shortened relative to the user's own group and organisation (at most 100
// characters), its description (cut at 100) and the full name as the page
// gave it; all PStr.
struct MtlBrowseEntry {
  uint8_t classMask = 0;
  std::array<uint8_t, 101> name{};
  std::array<uint8_t, 101> description{};
  std::array<uint8_t, 256> fullName{};
};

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
  // The driver's own canonical form of a name (DEROZ does not call it).
  StatusCode (*mtd_mtl_addr_canonical)(const PStrByte* in, PStrByte* out);
  // An address list (elements PStr) as the network's address text; DEROZ
  // makes each address canonical with it (null: addresses stay as written).
  StatusCode (*addrListToText)(ListHandle list, PStrByte out[256]) = nullptr;
  // An address value (type 9 or a list of 9) in the network's name form.
  // *madeList: the driver made a new list in the value, which DEROZ frees.
  StatusCode (*pkoxmitAddrAttrText)(uint16_t attr, AttrValue* value, uint8_t flag, bool* madeList) = nullptr;
  // A name in place as its full network form (text after the name kept).
  void (*pnamExpandName)(PStrByte name[256]) = nullptr;
  // 0 when two address values name the same address, 1 when they differ.
  StatusCode (*addrCompare)(const AttrValue* a, const AttrValue* b) = nullptr;
  // Directory services for the address dialogs and the address book (see
  // mtlBrowseDirectory and the others below).
  StatusCode (*pnammtch)(const PStrByte* itemPattern, const PStrByte* groupPattern, uint8_t classMask,
                         ListHandle* list) = nullptr;
  StatusCode (*pnamBrowseNcda)(uint16_t request, uint8_t classMask, const PStrByte* itemPattern,
                               const PStrByte* groupPattern, const PStrByte* organisation, MtlBrowseEntry* entries,
                               uint16_t wanted, uint16_t* filled, MtlBrowseEntry** first) = nullptr;
  StatusCode (*pnamResolveForDialog)(const PStrByte* name, PStrByte out[256]) = nullptr;
  StatusCode (*pnamExpandForDialog)(const PStrByte* listName, ListHandle* out) = nullptr;
  StatusCode (*pnamGetAssocForDialog)(const PStrByte* name, uint8_t* classMask, PStrByte address[256],
                                      PStrByte description[256]) = nullptr;
  StatusCode (*pnamResolveTyped)(const PStrByte* typed, ListHandle* out) = nullptr;
  // Receiving. The new-mail check: how many messages wait (count may be
  // null); 82 when nothing. The next new message: delivered into the local
  // store (message handle, or with the network mailbox as store only its
  // identifier), 80 when no more; the temporary file it used, if any.
  StatusCode (*pmsPollNewMail)(uint16_t* count) = nullptr;
  StatusCode (*mtd_mtl_mta_getnew)(void** message, uint8_t messageId[18], std::string* tempFile) = nullptr;
  // A received message's texts from the network's character sets to the
  // running one, with its new tag (null: DEROZ converts them itself).
  StatusCode (*pkoTagCharsetIn)(void* message) = nullptr;
};
// Installs the driver (null: no driver). The table must outlive its use.
void mtlSetDriver(const TransportDriver* driver);

// The answers DEROZ gives for a driver entry that is not installed: the
// system then works without a network (set-up succeeds, the network is
// absent, no user is known, nothing arrives, addresses stay as written).
namespace mtlnonet {
StatusCode mtd_mta_setup();
StatusCode mtd_mtl_net_loaded();
StatusCode mtd_mtl_getuser(PStrByte* out);
StatusCode mtd_mtl_mta_getnew(void** message, uint8_t messageId[18], std::string* tempFile);
StatusCode mtd_mtl_addr_canonical(const PStrByte* in, PStrByte* out);
bool pkoIsMessageError(StatusCode status);  // non-zero and not session-level
StatusCode pkoGetUserIfReady(PStrByte* out);  // never ready: 0, nothing written
bool pkoNewMailHook(int16_t drive);          // false: the drive is usable
}  // namespace mtlnonet
// A driver table made of those answers (for a caller that wants the whole
// table of the network-less system).
const TransportDriver* mtlNoNetworkDriver();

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
// Directory services of the driver. Without a driver (or an entry it does
// not offer) the directory is unavailable: 1218 with nothing found, and 82
// for the two that answer "not found" when the network is not ready.
// The names of a class (mask 1 or 128 users, 2 lists, 4 nicknames, 64
// services) matching the item and group patterns (none or empty: "*"),
// appended to *list (made when null).
StatusCode mtlMatchDirectoryName(const PStrByte* itemPattern, const PStrByte* groupPattern, uint8_t classMask,
                                 ListHandle* list);
// Pages of directory-assistance names: request 0 first, 1 next, 2 previous,
// 3 last; class mask 1 users, 2 lists, 4 nicknames, any other services; the
// patterns and organisation may be none. Up to `wanted` entries of the
// caller's array are filled, forwards from its start or backwards from its
// end; *first points at the first filled one.
StatusCode mtlBrowseDirectory(uint16_t request, uint8_t classMask, const PStrByte* itemPattern,
                              const PStrByte* groupPattern, const PStrByte* organisation, MtlBrowseEntry* entries,
                              uint16_t wanted, uint16_t* filled, MtlBrowseEntry** first);
StatusCode mtlResolveForDialog(const PStrByte* name, PStrByte out[256]);
StatusCode mtlExpandForDialog(const PStrByte* listName, ListHandle* out);
// The class (in: the one asked for, 0 or 16 any; out: the one found), the
// address and the description of a name.
StatusCode mtlGetNameRecord(const PStrByte* name, uint8_t* classMask, PStrByte address[256],
                            PStrByte description[256]);
StatusCode mtlResolveNamePattern(const PStrByte* typed, ListHandle* out);
// The transport's platform code of this system's driver: 2, the vendor
// network transport (also while no driver is logged in or installed).
inline constexpr uint16_t kMtlPlatformCode = 2;

// ---- start-up, log-in, platform settings ---------------------------------------------
StatusCode mtlInit();
StatusCode mtlTerm();
StatusCode mtlLogin(const PStrByte* user, uint16_t w1, uint16_t w2, uint16_t store, uint16_t flags);
StatusCode mtlLogout();
StatusCode mtlDriverLogin(const PStrByte* user, uint16_t w1, uint16_t w2, uint16_t store, uint16_t flags,
                          uint8_t flagByte);
// The driver's log-in once more, the store left as it is: for a program
// that logged the user into the network after its first log-in found the
// user unknown to the network (the synchroniser's automatic login). Gives
// the network's status when it still does not know the user.
StatusCode mtlDriverLoginAgain(const PStrByte* user);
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
// A stream over bytes in memory: reads from `position` on, writes append.
struct MtlVectorCursor {
  std::vector<uint8_t>* data = nullptr;
  size_t position = 0;
};
MtlStream mtlVectorStream(MtlVectorCursor* cursor);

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
// One attribute of a message as lines. addresses: address values are first
// put in the network's form (and the recipients expanded); checkNameKind:
// only attributes whose name is an attribute name are written; packableOnly:
// attributes that may not be packed are skipped. The name is fetched into
// `name` (a name given there is used when none can be fetched). Absent
// attributes, empty lists and attribute 26 write nothing.
inline constexpr uint16_t kMtlAttrKeepPaths = 47;
StatusCode mtlPutAttribute(void* message, MtlStream* stream, uint16_t attr, PStrByte name[256], bool addresses,
                           bool checkNameKind, bool packableOnly);
// Attachment names: reduced to their file-name parts unless keepPaths.
StatusCode mtlPutAttachmentNames(MtlStream* stream, const PStrByte* name, const AttrValue* value, bool keepPaths);
// An address attribute of a message in the network's form, before packing;
// the converted value is stored back. Values of other types are left alone.
StatusCode mtlPutConvertAddresses(void* message, uint16_t attr, const AttrValue* value);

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
// Where a received text too long to keep in memory went: saved = 1 and
// the file's path.
struct MtlScanFile {
  uint8_t saved = 0;
  std::string path;
};
// Reads the value after a header name into a long text (type 5); with an
// empty name the body. A text over the memory limit goes to a file when
// `file` is given, else it is cut.
StatusCode mtlScanMessage(MtlStream* stream, const PStrByte* name, AttrValue* value, MtlScanFile* file = nullptr);
// The body, or the first header line of a header block: a text starting
// with the infotype attribute's name and a colon gives that name and its
// value (read as any header value); otherwise the whole rest of the stream
// is the body (name empty). *cut: the body was cut to the memory limit.
inline constexpr uint16_t kMtlAttrHeaderOpen = 19;  // the infotype attribute
inline constexpr uint16_t kMtlAttrKept = 8;
StatusCode mtlScanBody(MtlStream* stream, PStrByte name[256], AttrValue* value, MtlScanFile* file, bool* cut);
bool mtlScanHeaderBlockSeen();
// The rest of the stream into a new file of the user's mail directory; the
// value becomes the notice naming it.
StatusCode mtlScanSaveToFile(MtlStream* stream, AttrValue* value, MtlScanFile* file);
// A scanned long text as the attribute's type; false when it cannot be.
bool mtlScanConvertValue(uint16_t attr, AttrValue* value);
// Appends the kept lines to attribute 8 of the message and drops them.
StatusCode mtlScanSaveKeptLines(void* message);
// The attribute a received header name names (an attribute name of the
// name table, looked up only); 137 when that attribute may not be set from
// received text, the name table's status when the name is unknown.
StatusCode mtlScanCheckAttribute(const PStrByte* name, uint16_t* attr);
StatusCode mtlScanKeepLine(const PStrByte* name, const AttrValue* value, bool withColon);
std::vector<uint8_t> mtlScanKeptLines();
void mtlScanReset();
void mtlScanFree();
// Reads a stream of attribute lines (name, colon, blank, value with its
// continuation lines) into the message: every line naming an attribute is
// stored as that attribute's type; lines of unknown names and values that
// cannot take their attribute's type are skipped. bundleOnly: only the
// attributes an encryption bundle holds are taken (the message type and
// the sensitive ones, property 9); the others are skipped. The scanner is
// reset before and freed after.
inline constexpr uint16_t kMtlPropSensitive = 9;
StatusCode mtlReadTextPart(StreamHandle* stream, void* message, bool bundleOnly = false);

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
  // The attribute's raw value (no defaults; 82 when absent), a copy whose
  // handles stay the message's. Null: found through count and get.
  StatusCode (*getRaw)(void* message, uint16_t attr, AttrValue* out) = nullptr;
};
void mtlSetMsgAccess(const MtlMsgAccess* ops);
// Open messages are the store layer's (MsgHandle), for DEROZ and the packer.
void mtlUseStoreMessages();
StatusCode mtlGetCharsetTag(void* message, uint16_t* number, int16_t* index);
// Sets or replaces one attribute of an open message (the old value is freed).
StatusCode mtlPutMessageAttr(void* message, const MtlAttrEntry& entry);
// The attribute's raw value (handles stay the message's); 82 when absent.
StatusCode mtlGetMessageAttr(void* message, uint16_t attr, AttrValue* out);
// After a store read the message: its texts go from the character set of
// its tag to the running one (the loaded resource set's) and the new tag is
// recorded; the message is not marked changed by this.
StatusCode mtlRetagToRunning(void* message);
// The running character set: the loaded resource set's, as the
// international settings report it (default); tests put in their own.
void mtlSetRunningCharsetSource(uint16_t (*source)());
uint16_t mtlRunningCharset();
// Attribute 28 := the tag of the loaded resource set's character set.
StatusCode mtlSetDefaultTag(void* message);
StatusCode mtlRetag(void* message, uint16_t envFrom, uint16_t envTo, uint16_t otherFrom, uint16_t otherTo, bool mark,
                    bool setTag, const uint16_t* skip);
// Converts only the attributes of the 0-terminated list `attrs` from one
// character set to the other; the tag is not touched. A failed conversion
// stops the walk (entries already converted stay so).
StatusCode mtlRetagSome(void* message, uint16_t from, uint16_t to, const uint16_t* attrs, bool mark);

// ---- send pipeline -------------------------------------------------------------------
// Messages are the store layer's message handles, passed as `void*` so that
// this header does not depend on the store layer.
inline constexpr StatusCode kMtlNoSender = 1112;         // the sender could not be set
inline constexpr StatusCode kMtlNoDate = 1113;           // the date could not be set
inline constexpr StatusCode kMtlTooManyAttachments = 1149;
inline constexpr StatusCode kMtlSendTextTooLong = 1153;  // attribute 8 over 32760 characters other than CR
inline constexpr StatusCode kMtlCopyFolderMissing = 1272;
inline constexpr StatusCode kMtlSpecialMissing = 1277;   // a special attachment is listed but absent
// Attribute 32 is an empty text: encryption was asked for but the key, held
// in memory only, is gone (a restart). The message is refused, left as it
// was, rather than sent unenciphered. The store's wrong-key status.
inline constexpr StatusCode kMtlKeyLost = 1147;
inline constexpr StatusCode kMtlNoStore = 98;            // built without the store layer
inline constexpr uint16_t kMtlMaxAttachmentNames = 62;
inline constexpr size_t kMtlMaxSendText = 32760;

// The driver's send steps, installed by the driver beside its
// TransportDriver table. A null member (or no table) acts as an absent
// driver: the prepare step answers "network absent", hooks answer 0.
struct MtlSendDriver {
  StatusCode (*pkoTagCharsetOut)(void* message);
  StatusCode (*pkoPendingXmitHook)();
  StatusCode (*pkoxmitPrepare)(void* message, bool* send);
  StatusCode (*pkoxmitBegin)(void* message);
  StatusCode (*pkoxmitSetMsgIdAttr)(void* message);
  StatusCode (*pkoxmitFileCopy)(void* message);
  bool (*pkoxmitTransportMode)(void* message, uint8_t* mode, uint8_t* force, uint8_t* infotype);
  bool (*pkoxmitSendFlag)();
  // Normalises an address list in place; *changed says whether it did.
  StatusCode (*pkoxmitResolveAddrList)(AttrValue* list, bool* changed);
  StatusCode (*pkoxmitSend)(void* message, void* pending, uint8_t flag1, uint8_t flag2, uint8_t flag3);
  StatusCode (*pkoxmitEnd)();
};
void mtlSetSendDriver(const MtlSendDriver* driver);

// What the send pipeline needs of higher modules; null members keep their
// defaults: directory services start 0, the message-event post 0, the clock
// the time module's.
struct MtlSendHooks {
  StatusCode (*dirInit)();
  StatusCode (*postMessageEvent)(const uint8_t messageId[18], uint32_t folderId);
  StatusCode (*now)(uint32_t* out);
};
void mtlSetSendHooks(const MtlSendHooks* hooks);

// How a send ended: `sent` once the driver took the message; `warning`
// keeps a session-level status met on the way (network time unavailable,
// envelope release failed) that did not stop the message.
struct MtlSendOutcome {
  bool sent = false;
  StatusCode warning = 0;
};
// Sends one message. 0: sent (or the driver had nothing to send now); a
// failure leaves the message as it was before the call. A session-level
// status means "not sent now, try later".
StatusCode mtlSend(void* message);
StatusCode mtlSendEx(void* message, MtlSendOutcome* outcome);
// A new message in the same folder holding deep copies of every attribute
// and the attachments; on failure nothing is left and *out is null.
StatusCode mtlCopyToPending(void* message, void** out);
// Puts the message back into the state held by its pending copy.
StatusCode mtlRestoreFromCopy(void* copy, void* message);
// Files a copy of a sent message in the folder named by attribute 30.
StatusCode mtlFileCopy(void* message);
// The Outbox (built-in folder 2) scans: messages waiting with attribute 25.
StatusCode mtlCountPendingSends(uint16_t* count);
StatusCode mtlSendPending();
// Characters of a text other than CR (the length rule of attribute 8).
size_t mtlCountTextChars(const uint8_t* text, size_t length);

// ---- receiving and polling ------------------------------------------------------------
inline constexpr StatusCode kMtlNoInboxRoom = 1025;
inline constexpr StatusCode kMtlNoMoreMail = 80;
inline constexpr StatusCode kMtlNilHandle = 77;      // no interval resource for the line-break style
inline constexpr StatusCode kMtlNoListMemory = 12;
inline constexpr uint32_t kMtlMinInboxFree = 25600;  // bytes the inbox drive must keep free
inline constexpr uint32_t kMtlRoomTimerUnits = 1200; // 2 minutes in 100 ms units
inline constexpr size_t kMtlReceivedEntrySize = 26;

// Starts the new-mail timer (interval from resource "HEXA" 910 or 922 by
// the driver's line-break style) and the inbox-room timer. 77 for a style
// that selects no resource, 82 when the resource is missing.
StatusCode mtlStartPollTimers();
// Restarts the new-mail timer with a period of `seconds`.
StatusCode mtlSetPollInterval(uint16_t seconds);
// The next tick asks for new mail and tests the inbox room at once.
void mtlRequestPoll();
// The state of a fresh run: timers not started, a poll due at once, no
// room failures, the inbox drive not yet known, no waiting messages.
void mtlPollReset();
// The periodic check. With a count: how many messages wait (0 when not
// checked now). Without: the driver's answer, 82 when nothing was checked
// or new. 1025 when the inbox has no room.
StatusCode mtlPollTick(uint16_t* count);
// Room for new mail on the inbox drive (always with the network store).
bool mtlHasInboxRoom();
// Takes up to `maximum` new messages from the driver. *list (a list of
// 26-byte entries: u16 1, u16 0, four zero bytes, the 18-byte message
// identifier) holds every message received, also when the call ends with a
// failure; null when none came. 82 when nothing came.
StatusCode mtlPollReceive(ListHandle* list, int16_t maximum);
// A message already delivered that the next receive hands out first.
StatusCode mtlQueueReceived(const uint8_t messageId[18]);
// Completion of received messages (also called by the driver). flag 0
// stores through the message's normal setter (marked changed), otherwise
// without marking the message changed.
StatusCode mtlCompleteAddresses(void* message, uint16_t flag);
StatusCode mtlCompleteDefaults(void* message);
StatusCode mtlFinishReceived(void* message);
// A received (or decrypted, unread) message's texts from the network's
// character sets to the running one, with its tag: the driver's own
// conversion when it offers one, else envelope texts from ISO 8859 and the
// rest from code page 850. Nothing with the network store.
StatusCode mtlTagCharsetIn(void* message);
// What receiving needs of the message store layer besides the attribute
// list (MtlMsgAccess). Default: the store layer when it is in the build
// (otherwise the file store, no identifier, nothing to close).
struct MtlRecvStoreOps {
  bool (*isNetworkStore)();
  StatusCode (*messageId)(void* message, uint8_t out[18]);
  StatusCode (*close)(void* message);
};
void mtlSetRecvStoreOps(const MtlRecvStoreOps* ops);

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
inline constexpr uint16_t kMtlPropPackable = 6;      // 0: not written as a packable attribute
inline constexpr uint16_t kMtlNameKindAttr = 5;      // name-table kind of attribute names
struct MtlAttrDefOps {
  StatusCode (*lookup)(const PStrByte* name, uint16_t* attr);
  StatusCode (*property)(uint16_t attr, uint16_t property, uint8_t* out);
  // The attribute's name in the name table and that name's kind.
  StatusCode (*name)(uint16_t attr, PStrByte out[256], uint16_t* kind) = nullptr;
  // The attribute's defined value type (property 2).
  StatusCode (*type)(uint16_t attr, uint16_t* type) = nullptr;
};
void mtlSetAttrDefOps(const MtlAttrDefOps* ops);
// Texts of the scanner's notices: the body-cut notice (a format with one
// number, the bytes dropped) and the saved-file notice (a format with one
// text) with the default name it shows. Default: built-in texts.
struct MtlTextOps {
  bool (*cutNotice)(std::string* format) = nullptr;
  bool (*savedNotice)(std::string* format) = nullptr;
  bool (*savedName)(std::string* name) = nullptr;
};
void mtlSetTextOps(const MtlTextOps* ops);
// Journal clocks: milliseconds since the program started, and local time.
void mtlSetJournalClocks(uint32_t (*millis)(), std::time_t (*now)());
