// The event manager: the one queue of events that drives the rules, the
// event file that keeps the events which must survive a restart, recurring
// schedules, and the trigger values that say what starts a rule.
//
// Stored forms owned here (little-endian, fields in this order):
//
//   EventRecord (48 bytes)   +0 u16 type word (low byte type 0-15, high byte
//                            flags, 0x8000 done) | +2 8-byte due time
//                            (TimeValue low, 0 above) | +10 38 bytes type data:
//                            types 1-3: u32 folder id, u32 folder word 2, MsgId
//                            type 4: the same 26 bytes, then u32 timer id
//                            type 7: u16 kind, u16 0, u32 base, u32 schedule id
//   event file               "EVNT" | u8 version 2 | u8 0 | u16 48, then one
//                            48-byte record per file slot (type word 0 = free).
//                            On disk the MsgId's first 16 bytes take the form
//                            of the current store kind, then its final u16.
//   version-1 event file     no header; 22-byte records: u16 type word, 8-byte
//                            due time, 12 bytes of data (see evtqueue.cpp)
//   packed trigger           evtPack: u16 type, then type 4: 8 due, u32 folder,
//                            u32 first MsgId word; type 7: u16 kind, 8 base;
//                            type 9: 131 bytes; others: 128 text bytes, u16 0,
//                            u32 folder id; always 136 bytes in all
//   compact trigger          evtPackTrigger: u16 type; types 2, 3: u32 folder id
//                            then PStr; type 9: three PStrs; types 1, 11-15:
//                            PStr; types 4-8, 10: nothing
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "omtypes.h"
#include "tm.h"

// ---- statuses ---------------------------------------------------------------
inline constexpr StatusCode kEvtBadArgument = 22;   // type outside 1-13, schedule kind above 10
inline constexpr StatusCode kEvtNotFound = 82;      // no timer with that id
inline constexpr StatusCode kEvtBadTime = 1069;     // not a time of day
inline constexpr StatusCode kEvtNoRoom = 1259;      // the table cannot grow
inline constexpr StatusCode kEvtBadMagic = 1291;    // event file without "EVNT"
inline constexpr StatusCode kEvtBadHeader = 1505;   // event file header unreadable
inline constexpr StatusCode kEvtBadVersion = 1506;  // version above 2 or record size not 48

// ---- event records ------------------------------------------------------------
inline constexpr size_t kEvtRecordBytes = 48;
inline constexpr size_t kEvtDataBytes = 38;
inline constexpr size_t kEvtMsgIdBytes = 18;
inline constexpr size_t kEvtV1RecordBytes = 22;
inline constexpr uint16_t kEvtDone = 0x8000;
inline constexpr uint16_t kEvtFileVersion = 2;

enum EvtType : uint16_t {
    kEvtNewMessage = 1,
    kEvtMessageFiled = 2,
    kEvtMessageOther = 3,
    kEvtTimer = 4,
    kEvtStartup = 5,
    kEvtSchedule = 7,
    kEvtExchange = 9,
};

// Offsets inside the type data (which starts at byte 10 of the stored record).
inline constexpr size_t kEvtOffFolder = 0;      // u32 folder id
inline constexpr size_t kEvtOffFolder2 = 4;     // u32 second word of the folder reference
inline constexpr size_t kEvtOffMsgId = 8;       // 18-byte MsgId
inline constexpr size_t kEvtOffTimerId = 26;    // u32 timer id (type 4)
inline constexpr size_t kEvtOffKind = 0;        // u16 schedule kind (type 7)
inline constexpr size_t kEvtOffBase = 4;        // u32 base (type 7)
inline constexpr size_t kEvtOffScheduleId = 8;  // u32 schedule id (type 7)

struct EventRecord {
    uint16_t typeWord = 0;
    TimeInterval due = 0;
    uint8_t data[kEvtDataBytes] = {};
};

// Field access on the type data (little-endian).
uint16_t evtGetU16(const EventRecord& e, size_t off);
uint32_t evtGetU32(const EventRecord& e, size_t off);
void evtPutU16(EventRecord* e, size_t off, uint16_t v);
void evtPutU32(EventRecord* e, size_t off, uint32_t v);

uint16_t evtPriority(uint16_t type);  // 0 for types outside 0-15
bool evtIsKept(uint16_t type);        // written to the event file

// Stored 48-byte form; storeKind decides the form of the MsgId of types 1-4.
void evtRecordToBytes(const EventRecord& e, uint8_t out[kEvtRecordBytes]);
void evtRecordFromBytes(const uint8_t in[kEvtRecordBytes], EventRecord* e);

// ---- the queue ----------------------------------------------------------------
StatusCode evtInit();
StatusCode evtTerm();
StatusCode evtDeleteFiles();
StatusCode evtAdd(const EventRecord* e);
StatusCode evtPost(EventRecord* e);
// folderAndMsg: 26 bytes (8-byte folder reference, MsgId) or nullptr.
StatusCode evtAddTimer(TimeInterval due, uint32_t timerId, const uint8_t* folderAndMsg);
StatusCode evtNext(uint16_t typeMask, bool take, EventRecord* out);
bool evtMatch(const EventRecord& e, const EventRecord& pattern);
StatusCode evtRemoveMatching(const EventRecord* pattern, uint32_t id, const EventRecord* replacement);
// oldRef/newRef: 26 bytes (8-byte folder reference, MsgId).  The callback may
// stop the walk with a non-zero status.
using EvtRebindFn = StatusCode (*)(const EventRecord* e);
StatusCode evtRebindTimers(const uint8_t* oldRef, const uint8_t* newRef, EvtRebindFn callback);

// Table inspection, for the program's own checks and tests.
uint16_t evtCount();
uint16_t evtCapacity();
bool evtEntryAt(uint16_t index, EventRecord* out, int16_t* slot);

// ---- trigger values ---------------------------------------------------------------
inline constexpr size_t kEvtTriggerBytes = 136;
inline constexpr size_t kEvtTriggerTextMax = 127;
inline constexpr size_t kEvtTriggerNameBytes = 131;

struct TriggerValue {
    uint16_t type = 0;
    uint8_t text[128] = {};       // PStr (types 1-3, 11-15)
    uint32_t folderId = 0;        // types 2, 3, 4
    TimeInterval due = 0;         // type 4
    uint8_t msgId[kEvtMsgIdBytes] = {};  // type 4
    uint16_t kind = 0;            // type 7
    TimeInterval base = 0;        // type 7
    uint8_t names[kEvtTriggerNameBytes] = {};  // type 9: three PStrs back to back
};

int evtCompareTriggers(const TriggerValue& a, const TriggerValue& b);
bool evtMatchTrigger(bool withText, const TriggerValue& value, const uint8_t* pattern, size_t patternSize);
bool evtMatchTriggerFull(const TriggerValue& pattern, const TriggerValue& value);
// out holds at least kEvtTriggerBytes; 22 for a type outside 1-15 or bad parts.
StatusCode evtPackTrigger(const TriggerValue& value, uint8_t* out, uint16_t* size);
StatusCode evtUnpackTrigger(const uint8_t* in, size_t size, TriggerValue* out);
// Portable form through a cursor: direction 1 writes the value at *cursor,
// otherwise reads it; the cursor moves 136 bytes.  end bounds the buffer.
StatusCode evtPack(uint8_t** cursor, const uint8_t* end, TriggerValue* value, int direction);

// ---- schedules -------------------------------------------------------------------
inline constexpr uint16_t kEvtScheduleHourly = 0;
inline constexpr uint16_t kEvtScheduleDaily = 1;
inline constexpr uint16_t kEvtScheduleMonthly = 2;
inline constexpr uint16_t kEvtScheduleSunday = 3;    // 3-9: Sunday ... Saturday
inline constexpr uint16_t kEvtScheduleInterval = 10;

// Next due time of a schedule after now, without adding it.
StatusCode evtScheduleDue(uint16_t kind, uint32_t base, TimeInterval now, TimeInterval* due);
StatusCode evtSchedule(uint16_t kind, uint32_t base, uint32_t scheduleId);
StatusCode evtParseTime(const PStrByte* text, TimeInterval* seconds, bool noSeconds);
StatusCode evtFindTimer(uint32_t timerId, TriggerValue* out);

// ---- descriptions ------------------------------------------------------------------
inline constexpr size_t kEvtDescText = 256;
struct TriggerDescription {
    char kind[kEvtDescText] = {};    // trigger kind name
    char detail[kEvtDescText] = {};  // text, schedule kind or due time; type 9: service
    char time[kEvtDescText] = {};    // schedule time; type 4: folder name
    char folder[kEvtDescText] = {};  // folder name; type 9: topic
    char msgId[kEvtDescText] = {};   // message identifier text
    char extra[kEvtDescText] = {};   // type 9: item
};
StatusCode evtScheduleTimeText(uint32_t base, PStrByte* out, bool hourly);
StatusCode evtDescribeTrigger(uint32_t timerId, const TriggerValue& value, TriggerDescription* out);
StatusCode evtFindTimerDescribed(uint32_t timerId, TriggerValue* out, TriggerDescription* description);
StatusCode evtLoadTriggerTexts();
void evtFreeTriggerTexts();

// ---- seams ------------------------------------------------------------------------
// What the event manager needs of the product paths, the configuration and
// the message store.  A null entry keeps its default.
struct EvtSeams {
    // Event file (product file 3) and its rewrite copy (product file 8).
    // Default: the product paths of the environment module.
    void (*eventFilePath)(bool rewriteCopy, char* out, size_t size) = nullptr;
    // Configuration switch for committing message events.  Default: off.
    bool (*commitMessageEvents)() = nullptr;
    // Current message store kind: 1 file store, 3 network store.  Default: 1.
    uint16_t (*storeKind)() = nullptr;
    // 0 when both 18-byte message identifiers name the same message.
    // Default: byte comparison.
    int (*compareMsgIds)(const uint8_t* a, const uint8_t* b) = nullptr;
    // Locale comparison of two texts; 0 when equal.  Default: intlCompareN.
    int (*compareText)(const uint8_t* a, size_t la, const uint8_t* b, size_t lb) = nullptr;
    // Standard text 1 of the message attributes, as a PStr.  Default: intlGetStdText.
    void (*stdText1)(PStrByte* out) = nullptr;
    // Shows a failure to the user.  Default: shlError.
    void (*showError)(StatusCode status) = nullptr;
    // Name of a folder by id ("" for 0 or unknown).  Default: "".
    void (*folderName)(uint32_t folderId, char* out, size_t size) = nullptr;
    // Text of a message identifier.  Default: 36 hexadecimal digits.
    void (*msgIdText)(const uint8_t* msgId, char* out, size_t size) = nullptr;
    // Text of a date-time value.  Default: the time module's date-time text.
    void (*dateTimeText)(TimeInterval value, char* out, size_t size) = nullptr;
    // Copy of a resource.  Default: the resource manager.
    StatusCode (*loadResource)(const char* type, int16_t id, std::vector<uint8_t>* out) = nullptr;
};
void evtSetSeams(const EvtSeams* seams);  // nullptr: all defaults
