// Typed values: a 16-bit type word and a payload, their conversions,
// comparison and concatenation, and their binary stream forms.
//
// Type word bits 0-13: the AttrType; bit 15: the payload is a u32 list
// handle whose elements are payloads of that type. Types 30 and up are
// invalid. A type mask has bit n set for an acceptable AttrType n.
//
// Payload fields are little-endian. A 32-bit handle in a payload (lists,
// long texts, raw data, multi-part slots) is a handle word of this module:
// valPutHandle stores a memory handle as a word and valGetHandle turns it
// back; 0 is the nil handle.
//
// Multi-part text (type 17) payload: u16 slots in use (0-3), u16 format word,
// then three handle words: slot 1 the text characters, slot 2 further data
// (its first u16 a format number), slot 3 a list of embedded-object
// references.
//
// Stream forms (AttrValueStream), all little-endian:
//   type 0 u32 | 1 one byte | 2, 11, 12 u32 low, u32 high | 3 u16
//   4, 8, 9 length byte and characters | 5, 7 u16 length and the bytes
//   13 the list's stream form | 17 multi-part (valXferMultiText)
//   18 u32 (bytes 0-3), u32 (8-11), u16 (26-27), u32 (28-31)
//   21 seven u16 | every other type: nothing
//   typed form: u16 type code (13 for every list), then the payload
//   sized form: u16 payload size from the type table, then the payload
//   (a list type word: size 4 and no payload bytes)
//
// Ownership: a value owns its list, the handles of 5, 7 and 13, the slots in
// use of 17 and the criteria tree of 27. Free with valFree, copy with valCopy.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "decimal.h"
#include "fstr.h"
#include "lst.h"
#include "mem.h"
#include "nmt.h"
#include "omtypes.h"
#include "tm.h"

using AttrType = uint16_t;
using TypeMask = uint32_t;

inline constexpr AttrType kValLong = 0, kValBool = 1, kValDateTime = 2, kValAttrRef = 3, kValText = 4,
                          kValLongText = 5, kValRaw = 7, kValText2 = 8, kValAddress = 9, kValEmpty = 10,
                          kValDate = 11, kValTime = 12, kValRawList = 13, kValFolderRef = 14, kValMessageRef = 15,
                          kValIndirect = 16, kValMultiText = 17, kValRecord18 = 18, kValDecimal = 21,
                          kValCriteria = 27;
inline constexpr AttrType kValTypeCount = 30;
inline constexpr uint16_t kValListBit = 0x8000;
inline constexpr uint16_t kValTypeBits = 0x3FFF;

inline constexpr TypeMask valMask(std::initializer_list<AttrType> types) {
  TypeMask m = 0;
  for (AttrType t : types) m |= TypeMask(1) << t;
  return m;
}
inline constexpr TypeMask kValAllTypes = (TypeMask(1) << kValTypeCount) - 1;

// Statuses.
inline constexpr StatusCode kValTooLarge = 22;     // a block of 5, 7 or a multi-part slot over 65535 bytes
inline constexpr StatusCode kValBadStreamType = 92;
inline constexpr StatusCode kValCut = 103;
inline constexpr StatusCode kValBadMultiPart = 129;
inline constexpr StatusCode kValNoMemory = 1024;
inline constexpr StatusCode kValNoFolderRef = 1055;
inline constexpr StatusCode kValNoDate = 1069;
inline constexpr StatusCode kValNotFound = 1070;
inline constexpr StatusCode kValUnknownName = 1073;
inline constexpr StatusCode kValDateKind = 1085;
inline constexpr StatusCode kValNoConversion = 1090;
inline constexpr StatusCode kValNoMessageRef = 1100;
inline constexpr StatusCode kValBadDateText = 1116;

inline constexpr size_t kValPayloadMax = 258;

// A value record: type word and payload (at most 260 bytes in all).
struct AttrValue {
  uint16_t type = 0;
  std::array<uint8_t, kValPayloadMax> payload{};
};

// ---- payload fields -------------------------------------------------------------
uint16_t valGet16(const uint8_t* at);
uint32_t valGet32(const uint8_t* at);
void valPut16(uint8_t* at, uint16_t v);
void valPut32(uint8_t* at, uint32_t v);
// Handle words (see above).
MemHandle valGetHandle(const uint8_t* at);
void valPutHandle(uint8_t* at, MemHandle handle);
// Drops a handle's word when its block is released elsewhere.
void valForgetHandle(MemHandle handle);

// Makers of common values.
void valSetEmpty(AttrValue* v);
void valSetLong(AttrValue* v, int32_t n);
void valSetBool(AttrValue* v, bool b);
void valSetText(AttrValue* v, const uint8_t* pstr, AttrType type = kValText);
void valSetTime(AttrValue* v, AttrType type, TimeInterval t);
void valSetDecimal(AttrValue* v, const decimal::DecimalNumber& d);
StatusCode valSetLongText(AttrValue* v, const void* chars, size_t length, AttrType type = kValLongText);
StatusCode valSetList(AttrValue* v, ListHandle list);  // type word from the list's element type
int32_t valLongOf(const AttrValue& v);
TimeInterval valTimeOf(const AttrValue& v);
decimal::DecimalNumber valDecimalOf(const AttrValue& v);
// The bytes of a long text, raw data or slot 1 of a multi-part text.
std::vector<uint8_t> valBytesOf(const AttrValue& v);

// ---- start-up ------------------------------------------------------------------
// Installs the typed values' table into the list manager and the stream
// field transfer of the decimal codec.
StatusCode valInit();

// ---- values ---------------------------------------------------------------------
StatusCode valFree(AttrValue* v);
// The list manager's per-element converter (decimals through the swap
// hook); type - 21.
int16_t valDecimalElementTest(int16_t type, uint8_t* element, int16_t direction);
StatusCode valCopy(const AttrValue* src, AttrValue* dst);
StatusCode valCopyCoerce(const AttrValue* src, AttrValue* dst, TypeMask mask);
uint16_t valPayloadSize(const AttrValue* v);
int32_t valDataSize(const AttrValue* v);
int16_t valTypeSize(AttrType type);  // the table; -1 for 30 and up
uint8_t valPrecedence(AttrType type);

StatusCode valCoerce(TypeMask mask, AttrValue* v);
StatusCode valCoerceList(TypeMask mask, AttrValue* v);
StatusCode valUnify(AttrValue* a, AttrValue* b, TypeMask mask);
StatusCode valUnifyList(AttrValue* a, AttrValue* b, TypeMask mask);

StatusCode valToLong(AttrValue* v);
StatusCode valToBool(AttrValue* v);
StatusCode valToDateTime(AttrValue* v);
StatusCode valToDate(AttrValue* v);
StatusCode valToTime(AttrValue* v);
StatusCode valToAttrRef(AttrValue* v);
StatusCode valToText(AttrValue* v);
StatusCode valToTextRaw(AttrValue* v);
StatusCode valToLongText(AttrValue* v);
StatusCode valToMultiText(AttrValue* v);
StatusCode valToFolderRef(AttrValue* v, void** folder);
StatusCode valToMessageRef(AttrValue* v, void** message);
StatusCode valToDecimal(AttrValue* v);
StatusCode valToIndirect(AttrValue* v);
StatusCode valToList(AttrValue* v, uint8_t sort);
StatusCode valResolveAttrRef(NameId id, uint8_t flag, AttrValue* out);

// Out kind 2, 11 or 12 (10 with 1069 when nothing was found).
StatusCode valParseDateTime(const uint8_t* text, size_t length, uint16_t flags, TimeInterval* out, AttrType* kind,
                            size_t* consumed, uint16_t* resultFlags = nullptr);
StatusCode valParseDateTimeP(const uint8_t* pstr, TimeInterval* out, AttrType* kind);

// -1, 0 or 1. Not an ordering across types: never hand it to a sort; lists
// are sorted by the list manager.
int valCompare(const AttrValue* a, const AttrValue* b);
int valCompareSameType(AttrType type, const uint8_t* a, const uint8_t* b);
StatusCode valConcat(AttrValue* a, const AttrValue* b, AttrValue* dst, uint16_t maximum);

// Takes and clears the decimal kit's first error and maps it to a status.
StatusCode decStatusToCode();

// ---- stream forms ------------------------------------------------------------------
// Direction 1 writes, any other reads; stream null only counts. Byte counts
// are added to *count (valXferPayload sets it).
StatusCode valXferTyped(StreamHandle* stream, AttrValue* v, int16_t direction, uint16_t* count);
StatusCode valXferSized(StreamHandle* stream, uint16_t* typeWord, uint8_t* payload, int16_t direction,
                        uint16_t* count);
StatusCode valXferPayload(StreamHandle* stream, AttrType type, uint8_t* payload, int16_t direction, uint16_t* count);
StatusCode valXferMultiText(StreamHandle* stream, uint8_t* payload, int16_t direction, uint16_t* count);

// ---- seams ----------------------------------------------------------------------------
// What typed values need of the store layer, the rule language, the address
// library and the resource manager. A null entry keeps its default.
struct ValSeams {
  // Resource bytes (default: the resource manager). Truth words "STR#" 1537.
  StatusCode (*resource)(const char* type, int16_t id, std::vector<uint8_t>* out) = nullptr;
  // Rule engine: an attribute of its current message (default 1073).
  StatusCode (*currentMessageAttr)(NameId id, uint8_t flag, AttrValue* out) = nullptr;
  // Rule engine: a variable's value (default 1073).
  StatusCode (*variable)(NameId id, AttrValue* out) = nullptr;
  // Store layer: folder by name (default 82) and name by id (default 1070).
  StatusCode (*folderByName)(const uint8_t* name, uint32_t* folderId) = nullptr;
  StatusCode (*folderName)(uint32_t folderId, uint8_t* name) = nullptr;
  // Store layer: open a folder or a message for an out handle (default 1070).
  StatusCode (*openFolder)(const uint8_t* ref, void** folder) = nullptr;
  StatusCode (*openMessage)(const uint8_t* ref, void** message) = nullptr;
  // Store layer: release a search-criteria tree (default: nothing).
  void (*freeCriteria)(uint32_t tree) = nullptr;
  // Address library (defaults: split and join at the list separator, byte compare).
  StatusCode (*addrListToText)(ListHandle list, AttrValue* out) = nullptr;
  StatusCode (*addrTextToList)(const AttrValue* text, ListHandle* out) = nullptr;
  int (*addrCompare)(const uint8_t* a, const uint8_t* b) = nullptr;
  // Configured maximum length of a list joined into a long text.
  uint16_t maxJoined = 32000;
};
void valSetSeams(const ValSeams* seams);  // null: all defaults
