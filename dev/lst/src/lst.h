// List manager: lists of fixed- or variable-size elements in one movable
// block, their stream form, search, sort and set operations.
//
// List block (little-endian words), header then the elements packed one
// after another:
//
//   offset size  field
//   0      u16   reserved word (carried by duplication and the stream form)
//   2      u16   count
//   4      i16   element type (an AttrType; 7 raw bytes; negative: 4 bytes)
//   6      i16   element size in bytes, or -1 for variable-size elements
//   8      u16   largest element (copy limit of lstGet)
//   10     u16   header word 5 (carried by the stream form)
//   12     u8    flags: 0x02 changed, 0x04 sorted
//   13     ...   elements; a variable element is a u16 data length followed
//                by that many data bytes
//
// ListStream, the stream form (lstXfer), little-endian:
//
//   u16 block size (the block adjusted to stream element sizes; 0 = no list)
//   u16 reserved, u16 count, u16 element type, u16 stream element size,
//   u16 largest element, u16 header word 5, u8 flags,
//   then per element: [u16 length, variable lists only] data
//
// Element data on the stream is raw for types 5 and 7 and the type's
// payload encoding for every other type (registered by the typed values,
// lstSetValueOps).
//
// Index -1 means the last element for reading, replacing, deleting and
// moving, and "after the last" for inserting.
#pragma once

#include <cstdint>

#include "fstr.h"
#include "mem.h"
#include "omtypes.h"

using ListHandle = MemHandle;

inline constexpr uint16_t kLstHeaderSize = 13;
inline constexpr int16_t kLstVariable = -1;
inline constexpr int16_t kLstRawType = 7;
inline constexpr uint8_t kLstChanged = 0x02;
inline constexpr uint8_t kLstSorted = 0x04;
// The stream form and element conversion refuse larger blocks.
inline constexpr int32_t kLstStreamMax = 32760;

inline constexpr StatusCode kLstBadIndex = 22;
inline constexpr StatusCode kLstDamaged = 139;     // stream element data overruns its list block
inline constexpr StatusCode kLstBadType = 1152;    // stream element type 30 or more

// Search modes: the low byte is the order, bit 15 forbids duplicates in a
// sorted insertion and keeps a search from backing up over equal elements.
inline constexpr uint16_t kLstUnordered = 0;
inline constexpr uint16_t kLstDescending = 1;
inline constexpr uint16_t kLstAscending = 2;
inline constexpr uint16_t kLstNoDuplicates = 0x8000;

// ---- What the typed values provide ------------------------------------------
// Sizes, stream encoders and comparison of element types.  The default
// table knows the payload sizes of the value types, moves the plain
// fixed-width payloads (types 0-3, 11, 12, 18, 21) and texts (4, 8, 9), and
// compares only numbers (0, 1, 3) and date-times (2); the typed values
// install the full table at start-up.
struct LstValueOps {
    // Payload bytes of a type in memory; -1 for a type that has none (30 and up).
    int16_t (*payloadSize)(int16_t type);
    // Bytes the payload encoding of a fixed-size type takes on the stream.
    int16_t (*streamSize)(int16_t type);
    // The payload encoding (valXferPayload): stream by number, or null to count only.
    StatusCode (*xferPayload)(StreamHandle* stream, int16_t type, uint8_t* payload, int16_t direction,
                              uint16_t* count);
    // valCompareSameType: only the sign counts.
    int (*compareSameType)(int16_t type, const uint8_t* a, const uint8_t* b);
    // valDecimalElementTest: element conversion between memory and file forms.
    int16_t (*decimalElementTest)(int16_t type, uint8_t* element, int16_t direction);
};
const LstValueOps* lstDefaultValueOps();
// Null restores the default table.  The table must outlive its use.
void lstSetValueOps(const LstValueOps* ops);

// A caller's compare routine: the list, an element's data, the key (or a
// second element when sorting); negative, 0 or positive.
using LstCompareFn = int (*)(ListHandle list, const uint8_t* element, const void* key);
// lstForEach: element data, index, data length, two user words; non-zero stops.
using LstWalkFn = StatusCode (*)(uint8_t* data, int32_t index, uint16_t length, intptr_t user1, intptr_t user2);

// ---- Lists -----------------------------------------------------------------
StatusCode lstInit();
StatusCode lstTerm();
StatusCode lstCreate(int16_t type, int16_t size, uint16_t ignored, ListHandle* list);
StatusCode lstSetElementType(ListHandle list, int16_t type);
StatusCode lstCount(ListHandle list, uint16_t* count);
StatusCode lstInfo(ListHandle list, int16_t* type, int16_t* size, uint16_t* count);
// Copies the element's data, at most largest-element bytes: the buffer must
// hold that many.
StatusCode lstGet(ListHandle list, int32_t index, void* buffer);
StatusCode lstGetEx(ListHandle list, int32_t index, void* buffer, uint16_t bufferSize, uint16_t* fullLength);
// A fixed-size element takes the first `size` bytes of the data; data shorter
// than the element size is padded with zeros.
StatusCode lstInsert(ListHandle list, int32_t index, const void* data, uint16_t length);
StatusCode lstInsertPStr(ListHandle list, int32_t index, const uint8_t* pstr);
StatusCode lstReplace(ListHandle list, int32_t index, const void* data, uint16_t length);
StatusCode lstReplacePStr(ListHandle list, int32_t index, const uint8_t* pstr);
StatusCode lstDelete(ListHandle list, int32_t index);
// Range operations serve fixed-size lists only (22 for a variable list).
StatusCode lstDeleteRange(ListHandle list, int32_t index, uint16_t n);
StatusCode lstInsertRange(ListHandle list, int32_t index, uint16_t n);  // the gap is zeroed
StatusCode lstReplaceRange(ListHandle target, int32_t index, uint16_t n, ListHandle source);
StatusCode lstMove(ListHandle list, int32_t from, int32_t to);
StatusCode lstClear(ListHandle list);
StatusCode lstDuplicate(ListHandle* copy, ListHandle list);
StatusCode lstConcat(ListHandle a, ListHandle b, ListHandle* out);
bool lstIsSorted(ListHandle list);
StatusCode lstSetSorted(ListHandle list, bool sorted);
// Address of element `index` (of its length prefix for variable lists) in a
// locked list block; index may be the count (the end).  Null when outside.
uint8_t* lstElementAddress(uint8_t* block, int32_t index);
StatusCode lstForEach(ListHandle list, LstWalkFn fn, intptr_t user1, intptr_t user2);
StatusCode lstConvertElements(int16_t direction, ListHandle list);
// The ListStream form on a stream by number (null: count only).  Reading
// replaces *list; a list made before a failure is left to the caller.
StatusCode lstXfer(StreamHandle* stream, ListHandle* list, int16_t direction, uint16_t* count);

// ---- Search, sort and sets -------------------------------------------------
// 0 and the index of the match, or the one's complement of the insertion
// point.  For fixed-size raw lists without an offset the key is taken to be
// one element long.
StatusCode lstFind(ListHandle list, uint16_t mode, const void* key, uint16_t keyLength, int32_t offset,
                   int32_t* index);
StatusCode lstFindElement(ListHandle list, uint16_t mode, const void* key, uint16_t keyLength, int32_t* index);
StatusCode lstFindPStr(ListHandle list, uint16_t mode, const uint8_t* pstr, int32_t* index);
// 0 and the first match, or 82 and the insertion point.  matchCount (may be
// null) receives the number of equal elements, 1 with firstOnly.
StatusCode lstSearch(ListHandle list, LstCompareFn fn, const void* key, bool bisect, bool firstOnly,
                     int32_t* index, uint16_t* matchCount);
StatusCode lstInsertSorted(ListHandle list, uint16_t mode, const void* data, uint16_t length, int32_t* index);
StatusCode lstInsertSorted(ListHandle list, LstCompareFn fn, const void* data, uint16_t length, int32_t* index);
StatusCode lstInsertSortedPStr(ListHandle list, uint16_t mode, const uint8_t* pstr, int32_t* index);
StatusCode lstSort(ListHandle list, uint16_t order);
StatusCode lstSort(ListHandle list, LstCompareFn fn);
StatusCode lstAddList(ListHandle a, ListHandle b, uint16_t mode, ListHandle* out);
StatusCode lstRemoveList(ListHandle a, ListHandle b, uint16_t mode, ListHandle* out);
// result: -1 an element of B is missing from A; 1 A holds more (see the mode); 0 equal sets.
StatusCode lstCompareSets(ListHandle a, ListHandle b, uint16_t mode, int16_t* result);
