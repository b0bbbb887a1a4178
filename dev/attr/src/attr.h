// Attribute manager: every message attribute's definition (number, value
// type, flag bytes) in one table sorted by name, its property queries, and
// the table's cache file.
//
// Table image (also the cache file, all integers little-endian):
//
//   header, 14 bytes
//     0  u16 count          records in the table
//     2  u16 changed        1 after a change, 0 once written (written as 0)
//     4  u16 block size     bytes allocated
//     6  u16 free           bytes unused at the end
//     8  u16 insert hint    offset of the record inserted last, 0 = none
//    10  u32 rule id        rule-database rule of the user-defined definitions
//   records, back to back, sorted by name as the name table gives it
//     0  u16 id             the AttrId (a NameId of kind 5)
//     2  u16 word 1         kept, not read
//     4  u16 value type     bits 0-13 AttrType (valid below 30), bit 15 list
//     6  u16 word 3         kept, not read
//     8  u8 x6 flags 4-9    4 header line, 5 accept header, 6 transport,
//                           7 and 8 kept, 9 sensitive
//    14  u16 database index item position in the attribute rule, 0 predefined
//    16  PStr name          one pad byte when 17 + length is odd
//   A record takes (name length + 18) rounded down to even bytes.
//
// Predefined definitions come from resource "HEXA" 259 (little-endian words:
// u16 N, definitions from byte 2N, each the first 14 record bytes and the
// name PStr, padded to even; id 0 ends). User-defined ones are the items of
// the first (nameless) rule of the rule-database set named by "STR " 1536.
//
// One process-wide table, no locking.
#pragma once

#include <cstdint>
#include <vector>

#include "mem.h"
#include "omtypes.h"

using AttrId = uint16_t;

inline constexpr uint16_t kAttrHeaderSize = 14;
inline constexpr uint16_t kAttrFieldBytes = 14;
inline constexpr uint16_t kAttrGrowStep = 8192;

// Properties of attrGetProperty.
inline constexpr uint16_t kAttrPropId = 0, kAttrPropWord1 = 1, kAttrPropType = 2, kAttrPropWord3 = 3,
                          kAttrPropHeaderLine = 4, kAttrPropAcceptHeader = 5, kAttrPropTransport = 6,
                          kAttrPropFlag7 = 7, kAttrPropFlag8 = 8, kAttrPropSensitive = 9, kAttrPropName = 10;

// Statuses.
inline constexpr StatusCode kAttrEnd = 81;
inline constexpr StatusCode kAttrNotFound = 82;
inline constexpr StatusCode kAttrExists = 17;
inline constexpr StatusCode kAttrNoName = 1073;
inline constexpr StatusCode kAttrRuleNamed = 1179;
inline constexpr StatusCode kAttrCacheStale = 1270;
inline constexpr StatusCode kAttrCacheMissing = 1271;
inline constexpr StatusCode kAttrTableFull = 1576;
inline constexpr StatusCode kAttrCacheDamaged = 139;  // a record runs past the end of the cache file
inline constexpr StatusCode kAttrBadResource = 66;    // "HEXA" 259 ends inside a definition

// One definition as callers see it.
struct AttrDef {
  uint16_t id = 0;
  uint16_t word1 = 0;
  uint16_t valueType = 0;
  uint16_t word3 = 0;
  uint8_t flags[6] = {};  // flags 4..9
  uint16_t dbIndex = 0;
  uint8_t name[256] = {};  // PStr
};

struct AttrIterator {
  uint16_t offset = 0;
  uint16_t unused = 0;
};

// Start-up. Flag 1 loads the cache and re-resolves the user-defined names
// (1270 when the cache was out of date: the loaded table stays, the caller
// rebuilds). A cache that is missing or damaged is rebuilt here from the
// resource and the rule database. Flag 0 builds the table.
StatusCode attrInit(uint16_t loadFlag);  // the flag is a byte; the width fits the core start-up hook
StatusCode attrTerm();
StatusCode attrBuildTable();
StatusCode attrLoadCache();
StatusCode attrSaveCache();
StatusCode attrSyncDatabase(uint8_t loadFlag);

// Property 0-3 as u16, 4-9 as u8, 10 the name as PStr (out holds 256 bytes).
StatusCode attrGetProperty(AttrId id, uint16_t property, void* out);
StatusCode attrGetPropertyUnchecked(AttrId id, uint16_t property, void* out);
StatusCode attrGetDefinition(AttrId id, AttrDef* out);
StatusCode attrGetDefinitionUnchecked(AttrId id, AttrDef* out);
StatusCode attrFirstCursor(AttrIterator* it);
StatusCode attrNextDefinition(AttrIterator* it, AttrDef* out);
StatusCode attrNextDefinitionUnchecked(AttrIterator* it, AttrDef* out);
// `name` is used for user-defined ids; predefined ids keep def's name.
StatusCode attrAddDefinition(const uint8_t* name, const AttrDef* def, uint8_t persist);
StatusCode attrDeleteDefinition(AttrId id, uint8_t persist);

// The table image (header and records; empty when there is no table). The
// table is kept in this module's own block; attrGetTableHandle hands out a copy.
bool attrHasTable();
std::vector<uint8_t> attrTableImage();
// A memory handle holding a copy of the whole table block (header, records
// and the free bytes at its end), owned by the caller; null when there is
// no table.
StatusCode attrGetTableHandle(MemHandle* out);

// True for ids whose high byte (bit 7 ignored) is 0.
inline bool attrIsPredefined(AttrId id) { return ((id >> 8) & 0x7F) == 0; }

// Work on the private rule database (the mailbox import tool); the cache is
// then product file 29 instead of 28.
void attrSetPrivateDatabase(bool on);

// ---- seams -------------------------------------------------------------------------------
// The rule database's attribute rule. The default has no rule database:
// find answers 82 and nothing is stored.
struct AttrRuleOps {
  // Set name (PStr from "STR " 1536); create the set and rule when asked.
  StatusCode (*findRule)(const uint8_t* setName, bool create, bool privateDb, uint32_t* ruleId);
  StatusCode (*itemCount)(uint32_t ruleId, uint16_t* count);
  // Item at index: its name (PStr) and data block (empty: no data).
  StatusCode (*readItem)(uint32_t ruleId, uint16_t index, std::vector<uint8_t>* name, std::vector<uint8_t>* data);
  // Adds an item (17 when one of that name exists) and gives its position.
  StatusCode (*addItem)(uint32_t ruleId, const uint8_t* name, const std::vector<uint8_t>& data, uint16_t* position);
  StatusCode (*deleteItem)(uint32_t ruleId, uint16_t index);
};
void attrSetRuleOps(const AttrRuleOps* ops);  // null restores the default

// Where the resources come from; the default is the resource manager.
struct AttrResourceOps {
  StatusCode (*copy)(const char* type, int16_t id, std::vector<uint8_t>* out);
  void (*release)(const char* type, int16_t id);
};
void attrSetResourceOps(const AttrResourceOps* ops);

// Generation number of the public rule database file (its cache file name
// ends in it). Default 0.
void attrSetGenerationSource(uint16_t (*generation)());
// The cache file's DOS path; the default is the product-file rule above.
void attrSetCachePathSource(void (*path)(char* out, size_t size));
// The default cache path for the current mode.
void attrDefaultCachePath(char* out, size_t size);
