// The rule database: named sets of rules, each rule with a trigger and an
// ordered list of named items (a data block and compiled code).  Two
// tiny-database files: the user's private database and the shared public
// one.  One of them is current; every operation works on it.
//
// Stored records (little-endian, in this order; a block is a u16 length and
// that many bytes, a missing handle is a block of length 0):
//
//   set index entry  (root records 1..n)  u32 set table | PStr name | u32 flags
//   rule index entry (set records 1..n)   u32 rule table | PStr name | trigger (136)
//   set header       (set record 0)       PStr name | PStr text | block data | u32 flags
//   rule record      (rule record 0)      PStr name | PStr text | block data |
//                                         trigger (136) | u32 owning set
//   item             (rule records 1..n)  [u32 0xFFFFFFFF | u8 flags | u8 0]
//                                         PStr name | PStr text | block data |
//                                         flags 0x80: u32 blob of the code, else block code
//
// Triggers are in the 136-byte portable form of the event manager (evtPack).
// The code moves to a blob when name + text + data + code lengths + 6 pass 2000.
#pragma once

#include <cstddef>
#include <cstdint>

#include "evt.h"
#include "mem.h"
#include "omtypes.h"
#include "tdb.h"

// ---- statuses ---------------------------------------------------------------------
inline constexpr StatusCode kRdbNameUsed = 17;
inline constexpr StatusCode kRdbBadArgument = 22;
inline constexpr StatusCode kRdbPastEnd = 34;
inline constexpr StatusCode kRdbNone = 71;
inline constexpr StatusCode kRdbNotFound = 82;
inline constexpr StatusCode kRdbTooLong = 92;
inline constexpr StatusCode kRdbIndexFailed = 98;
inline constexpr StatusCode kRdbNotEmpty = 102;
inline constexpr StatusCode kRdbPrivateMissing = 1076;
inline constexpr StatusCode kRdbBadSetFlags = 1096;
inline constexpr StatusCode kRdbPublicMissing = 1099;
inline constexpr StatusCode kRdbGuarded = 1169;
inline constexpr StatusCode kRdbPublicBusy = 1210;
inline constexpr StatusCode kRdbPublicHoles = 1209;
inline constexpr StatusCode kRdbPublicTooMany = 1208;
inline constexpr StatusCode kRdbNoAccessAdmin = 1211;
inline constexpr StatusCode kRdbBadItemName = 1236;
inline constexpr StatusCode kRdbPublicCousins = 1273;
inline constexpr StatusCode kRdbNeverDeleted = 1276;
inline constexpr StatusCode kRdbNoAccess = 1306;

inline constexpr uint16_t kRdbPublic = 1;
inline constexpr uint16_t kRdbPrivate = 2;
inline constexpr uint16_t kRdbAppend = 0xFFFF;
inline constexpr uint16_t kRdbBlockSize = 2048;
inline constexpr size_t kRdbRecordBuffer = 2048;
inline constexpr size_t kRdbInlineLimit = 2000;
inline constexpr uint8_t kRdbItemInBlob = 0x80;

// Set flags.
inline constexpr uint32_t kRdbSetMatching = 0x01;
inline constexpr uint32_t kRdbSetFirst = 0x02;
inline constexpr uint32_t kRdbSetGuarded = 0x04;
inline constexpr uint32_t kRdbSetBuiltins = 0x08;
inline constexpr uint32_t kRdbSetUnguard = 0x10;
inline constexpr uint32_t kRdbSetPermanent = 0xFF00;

// ---- in-memory records -----------------------------------------------------------
struct RuleSetHeader {
    PStrByte name[256] = {};
    PStrByte text[256] = {};
    MemHandle data = nullptr;
    uint32_t flags = 0;
};

struct RuleRecord {
    PStrByte name[256] = {};
    PStrByte text[256] = {};
    MemHandle data = nullptr;
    TriggerValue trigger;
};

struct RuleItem {
    PStrByte name[256] = {};
    PStrByte text[256] = {};
    MemHandle data = nullptr;
    MemHandle code = nullptr;
};

struct RuleIndexEntry {
    PStrByte name[256] = {};
    uint16_t position = 0;
    uint32_t tableId = 0;
    uint32_t setFlags = 0;   // set entries
    TriggerValue trigger;    // rule entries
};

struct RuleSelection {
    uint16_t database = 0;
    uint32_t setId = 0;
    uint32_t setFlags = 0;
    uint32_t ruleId = 0;
    uint16_t itemPosition = 0;
};

// ---- files and selection ---------------------------------------------------------
StatusCode rdbOpen();
StatusCode rdbOpenAdmin();
StatusCode rdbClose();
StatusCode rdbCreate();
StatusCode rdbCreatePublic();
uint16_t rdbCurrent();
StatusCode rdbSelect(uint16_t database);
StatusCode rdbMapError(StatusCode code);
uint16_t rdbPublicGeneration();

// ---- reading -----------------------------------------------------------------------
StatusCode rdbCountSets(uint16_t* count);
StatusCode rdbCountEntries(uint32_t tableId, uint16_t* count);
StatusCode rdbGetSetAt(uint16_t position, RuleIndexEntry* out);
StatusCode rdbGetRuleEntryAt(uint32_t setId, uint16_t position, RuleIndexEntry* out);
StatusCode rdbFindSet(const PStrByte* name, RuleIndexEntry* out);
StatusCode rdbFindRuleByName(uint32_t setId, const PStrByte* name, RuleIndexEntry* out);
StatusCode rdbFindItem(uint32_t ruleId, const PStrByte* name, uint16_t* position);
StatusCode rdbGetSetHeader(uint32_t setId, RuleSetHeader* out);
StatusCode rdbGetRule(uint32_t ruleId, RuleRecord* out);
StatusCode rdbGetItemAt(uint32_t ruleId, uint16_t position, RuleItem* out);
StatusCode rdbGetItemName(uint32_t ruleId, uint16_t position, PStrByte* name);

// ---- changing ------------------------------------------------------------------------
StatusCode rdbAddSet(uint16_t position, const RuleSetHeader* header, uint32_t* setId);
StatusCode rdbAddRule(uint32_t setId, const RuleRecord* rule, uint32_t* ruleId);
StatusCode rdbAddItem(uint32_t ruleId, const RuleItem* item);
StatusCode rdbInsertItemAt(uint32_t ruleId, uint16_t position, const RuleItem* item);
StatusCode rdbPutItemAt(uint32_t ruleId, uint16_t position, const RuleItem* item);
StatusCode rdbUpdateSet(uint32_t setId, const RuleSetHeader* header);
StatusCode rdbUpdateRule(uint32_t ruleId, const RuleRecord* rule);
StatusCode rdbDeleteItem(uint32_t ruleId, uint16_t position);
StatusCode rdbDeleteRule(uint32_t ruleId, bool force);
StatusCode rdbDeleteSetEx(uint32_t setId, bool withRules, bool force);
StatusCode rdbDeleteSet(uint32_t setId, bool withRules);
StatusCode rdbForceDeleteSet(uint32_t setId, bool withRules);
void rdbFreeSetHeader(RuleSetHeader* header);
void rdbFreeRule(RuleRecord* rule);
void rdbFreeItem(RuleItem* item);
StatusCode rdbSaveSelection(RuleSelection* out);
StatusCode rdbRestoreSelection(const RuleSelection* in);

// ---- standard contents, trigger index, matching ------------------------------------
StatusCode rdbCreateDefaults(bool force);
StatusCode rdbEnsureSet(const PStrByte* name, uint32_t flags, bool force);
StatusCode rdbEnsureDefaultRule(bool force, uint32_t* setId, uint32_t* ruleId);
StatusCode rdbWriteDefaultItems(bool force);
StatusCode rdbEnsureDefaultItem(const uint8_t* data, uint16_t length, uint32_t ruleId, uint16_t position,
                                const PStrByte* name, bool force);
void rdbInvalidateTriggerIndex();
// The index bytes stay owned by the database; valid until the next change.
StatusCode rdbBuildTriggerIndex(const uint8_t** index, uint16_t* used);
using RdbRunFn = StatusCode (*)(uint16_t word1, uint16_t word2, MemHandle code);
StatusCode rdbRunMatchingRules(uint16_t word1, uint16_t word2, const TriggerValue* event, RdbRunFn callback);
StatusCode rdbAnyRuleMatches(const TriggerValue* event, bool withText, uint8_t* any);
// The rule that runs now (set while rdbRunMatchingRules calls its callback).
RuleSelection rdbRuleContext();

// ---- seams ---------------------------------------------------------------------------
struct RdbSeams {
    // Private database (product path 4) and public set path (product path 22,
    // ending in "??").  Default: the environment's product paths.
    void (*privatePath)(char* out, size_t size) = nullptr;
    void (*publicSetPath)(char* out, size_t size) = nullptr;
    // Standard name n of "STR#" 2568 (1, 2, 5, 9) as a PStr.  Default: built-in names.
    void (*standardName)(int n, PStrByte* out) = nullptr;
    // Locale comparison of two PStrs.  Default: intlCompareP.
    int (*compareNames)(const PStrByte* a, const PStrByte* b) = nullptr;
};
void rdbSetSeams(const RdbSeams* seams);  // nullptr: all defaults
