// The tiny database: the system's own record-file engine.
//
// One file of fixed-size blocks holds any number of tables (ordered
// collections of variable-length records) and blobs (byte strings of up to
// 32760 bytes).  Sorted tables are searched with a compare function the
// caller supplies; sequential tables keep their records in one block chain.
// Every block is read and written through one shared block cache; writes are
// deferred until a page is evicted or the cache is flushed.  The byte layout
// is described at the top of tdbint.h.
//
// Statuses: 17 key exists (no duplicates), 22 bad argument, 34 position past
// the end, 82 no matching record, 92 malformed header / block past the end /
// broken chain, 100 not a table or blob, 103 content over 32760 bytes,
// 119/120 scratch pool empty/full, 159 a second large block size, 1169 change
// to a read-only file, 1178 file or descriptor full, 1179 file version not 2,
// 1250/1252 malformed table blocks.  Memory and file-manager statuses pass
// through unchanged.
#pragma once

#include <cstdint>

#include "mem.h"
#include "omtypes.h"

// An open file and an open table: movable memory blocks holding their records.
using TdbFile = MemHandle;
using TdbTable = MemHandle;

// Negative when the key sorts before the record, 0 when they match, positive
// when after.  The record is the stored bytes without their length word.
using TdbCompare = int16_t (*)(uint16_t keyLength, const void* key, uint16_t recordLength, const void* record);

inline constexpr uint16_t kTdbVersion = 2;
inline constexpr uint32_t kTdbDefaultMaxBlocks = 8192;
inline constexpr uint16_t kTdbMaxBlockSize = 16384;
inline constexpr uint16_t kTdbMaxContent = 32760;
inline constexpr uint32_t kTdbAppend = 0xFFFFFFFFu;

// Open modes and flags.
inline constexpr uint8_t kTdbModeRead = 1;
inline constexpr uint8_t kTdbModeReadWrite = 3;
inline constexpr uint8_t kTdbModeEnciphered = 4;
inline constexpr uint16_t kTdbFileMarkInUse = 0x0001;
inline constexpr uint8_t kTdbTableDuplicates = 0x01;
inline constexpr uint8_t kTdbTableSequential = 0x02;

inline constexpr StatusCode kTdbKeyExists = 17;
inline constexpr StatusCode kTdbBadArgument = 22;
inline constexpr StatusCode kTdbPastEnd = 34;
inline constexpr StatusCode kTdbNotFound = 82;
inline constexpr StatusCode kTdbMalformed = 92;
inline constexpr StatusCode kTdbNotObject = 100;
inline constexpr StatusCode kTdbTooLong = 103;
inline constexpr StatusCode kTdbPoolEmpty = 119;
inline constexpr StatusCode kTdbPoolFull = 120;
inline constexpr StatusCode kTdbSecondLargeSize = 159;
inline constexpr StatusCode kTdbReadOnly = 1169;
inline constexpr StatusCode kTdbFull = 1178;
inline constexpr StatusCode kTdbBadVersion = 1179;
inline constexpr StatusCode kTdbEmptyBlock = 1250;
inline constexpr StatusCode kTdbBadBlock = 1252;

// ---- engine ------------------------------------------------------------------------------
StatusCode tdbInit();
StatusCode tdbTerm();
StatusCode tdbSetFlushLevel(uint16_t level);
void tdbSetNoReuse(uint8_t flag);
// Integrity checks (on at start): version at open, kind and owner of every
// table and blob block read.  Returns the old value.
bool tdbSetIntegrityChecks(bool on);
// Presets used before tdbInit by the tools: page-cache slots (1..100; 0 =
// the configured value), large-block budget in bytes (0 = 24576) and
// large-block slots (0 = the configured value, else computed from the budget).
void tdbPresetCache(uint8_t pageSlots, uint32_t largeBudget, uint8_t largeSlots);
// Memory the two caches together may grow to, beyond their slot counts, so
// that the blocks of a large open file stay in memory: a cache takes another
// slot instead of evicting one while the file at hand has more pages than it
// holds.  A cache whose slot count or budget a tool preset keeps its size;
// 0 turns growth off.  Returns the old value; the default is 16 MiB.
inline constexpr uint32_t kTdbDefaultCacheBound = 16u << 20;
uint32_t tdbSetCacheBound(uint32_t bytes);

// ---- files ---------------------------------------------------------------------------------
StatusCode tdbCreateFileEx(TdbFile* file, uint32_t* rootTable, const PStrByte* path, uint8_t mode, uint8_t reserved,
                           uint16_t blockSize, uint16_t unused, uint16_t fileFlags, uint32_t maxBlocks);
StatusCode tdbCreateFile(TdbFile* file, uint32_t* rootTable, const PStrByte* path, uint8_t mode, uint8_t reserved,
                         uint16_t blockSize, uint16_t unused, uint16_t fileFlags);
StatusCode tdbOpenFile(TdbFile* file, uint32_t* rootTable, const PStrByte* path, uint8_t mode, uint8_t reserved,
                       uint16_t unused, uint16_t fileFlags);
StatusCode tdbFlush(TdbFile file);
StatusCode tdbCloseFile(TdbFile file);
StatusCode tdbCloseAndRemoveFile(TdbFile file);
StatusCode tdbGetBlockSize(TdbFile file, uint16_t* blockSize);

// ---- tables ------------------------------------------------------------------------------------
StatusCode tdbCreateTableEx(TdbFile file, TdbTable* table, uint32_t* tableNumber, uint8_t flags);
StatusCode tdbCreateTable(TdbFile file, TdbTable* table, uint32_t* tableNumber, uint8_t duplicates);
StatusCode tdbOpenTable(TdbFile file, uint32_t tableNumber, TdbTable* table, uint8_t duplicates);
StatusCode tdbCloseTable(TdbFile file, TdbTable table);
StatusCode tdbDeleteTable(TdbFile file, TdbTable table);
StatusCode tdbGetRecordCount(TdbFile file, TdbTable table, uint32_t* count);
StatusCode tdbGetTableFlags(TdbFile file, TdbTable table, uint16_t* flags);

// ---- records -------------------------------------------------------------------------------------
StatusCode tdbInsertByKey(TdbFile file, TdbTable table, TdbCompare compare, const void* record, uint16_t length);
StatusCode tdbFindByKey(TdbFile file, TdbTable table, TdbCompare compare, const void* key, uint16_t keyLength,
                        uint16_t bufferSize, uint16_t* recordLength, void* buffer);
StatusCode tdbFindKeyPosition(TdbFile file, TdbTable table, TdbCompare compare, const void* key, uint16_t keyLength,
                              uint32_t* position);
StatusCode tdbDeleteByKey(TdbFile file, TdbTable table, TdbCompare compare, const void* key, uint16_t keyLength);
StatusCode tdbReadRecord(TdbFile file, TdbTable table, uint32_t position, uint16_t bufferSize, uint16_t* recordLength,
                         void* buffer);
StatusCode tdbInsertRecordAt(TdbFile file, TdbTable table, uint32_t position, const void* record, uint16_t length);
StatusCode tdbReplaceRecord(TdbFile file, TdbTable table, uint32_t position, const void* record, uint16_t length);
StatusCode tdbDeleteRecord(TdbFile file, TdbTable table, uint32_t position);

// ---- blobs -----------------------------------------------------------------------------------------
StatusCode tdbCreateBlob(TdbFile file, uint16_t length, const void* data, uint32_t* blobNumber);
StatusCode tdbReadBlob(TdbFile file, uint32_t blobNumber, MemHandle* content);
StatusCode tdbReadBlobInto(TdbFile file, uint32_t blobNumber, uint16_t bufferSize, uint16_t* length, void* buffer);
StatusCode tdbRewriteBlob(TdbFile file, uint32_t blobNumber, uint16_t length, const void* data);
StatusCode tdbDeleteBlob(TdbFile file, uint32_t blobNumber);

// ---- seams filled at start-up ---------------------------------------------------------------------
// Slot counts of the page cache and the large-block cache from the
// configuration (keyword 24).  Default: 25 and 0.
using TdbCacheSlotsFn = void (*)(uint8_t* pageSlots, uint8_t* largeSlots);
void tdbSetCacheSlotsSource(TdbCacheSlotsFn fn);  // null restores the default
// Marks a newly created or opened file in use (file flag bit 0).  Default:
// nothing to do, 0.
using TdbMarkInUseFn = StatusCode (*)(uint16_t* fileNumber);
void tdbSetMarkInUse(TdbMarkInUseFn fn);  // null restores the default
