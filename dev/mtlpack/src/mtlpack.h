// Packed attributes: the "ATTRIBS.OVN" file that carries the attributes a
// transport cannot carry, its writer (the packer) and its reader (the
// unpacker).
//
// File (little-endian): a header, then attribute records up to the end of
// the file; no record count, no trailer.
//   short header (version 10), 64 bytes: signature[30], u16 version,
//     u32 reserved, trailer text[28]
//   long header (version 40), 259 bytes: signature[30], u16 version,
//     u32 reserved, subject[100], sender[70], reference[25], trailer[28]
//   record: head of 32 bytes {u16 type, u16 reserved, u32 form,
//     u16 name length, u32 value length, 18 reserved}, the name, the value.
//   list value (record type 13): u16 block size, then the list block as the
//     list manager holds it; the elements of a text list (types 4, 8, 9)
//     are length-prefixed texts.
//
// The packer refuses (22) a list its own reader would refuse (a text list
// whose elements are bare characters, a list of handles or of empty values,
// a block past the stream limit): written, it would cost the receiver the
// whole file.
//
// Records are keyed by attribute name; the reader maps names to this
// installation's numbers through the name table.
//
// The file is built and read in memory: the packer hands the finished bytes
// to the store as the attachment's data (no temporary file on disk), and the
// reader takes the attachment's bytes and checks every count against the
// bytes present before it makes a value. Packed files come from other
// people's machines: the reader applies only attributes that the packer may
// write and that may be set from received data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lst.h"
#include "omtypes.h"
#include "val.h"
#include "xfer.h"

using AttrId = uint16_t;

// ---- names and statuses ------------------------------------------------------
inline constexpr char kMtlPackedName[] = "ATTRIBS.OVN";
inline constexpr char kMtlPackedAltName[] = "*orvane*";
inline constexpr char kMtlSignature[] = "Orvane Packed Attributes";
inline constexpr char kMtlTrailer[] = "Orvane Proprietary Data\x1A";

inline constexpr uint16_t kMtlShortVersion = 10;
inline constexpr uint16_t kMtlLongVersion = 40;
inline constexpr uint16_t kMtlShortHeaderSize = 64;
inline constexpr uint16_t kMtlLongHeaderSize = 259;
inline constexpr uint16_t kMtlRecordHeadSize = 32;
inline constexpr uint16_t kMtlFingerprintSize = 14;
inline constexpr uint16_t kMtlSubjectField = 100, kMtlSenderField = 70, kMtlReferenceField = 25;

inline constexpr uint16_t kMtlRecordList = 13;        // record type of every list value
inline constexpr uint32_t kMtlFormReduced = 0x40000;  // fingerprint, part 2, objects
inline constexpr uint32_t kMtlFormPart2 = 0x10000;    // the value is the bytes of part 2
inline constexpr uint32_t kMtlFormNoPrint = 0x20000;  // part 2 and objects, no fingerprint

inline constexpr StatusCode kMtlBadRequest = 22;   // bad type or form for a writer, bad header on update
inline constexpr StatusCode kMtlObjectShort = 92;  // an embedded object ended early
inline constexpr StatusCode kMtlNotPacked = 1278;  // not a usable packed-attributes file, or damaged
inline constexpr StatusCode kMtlSkipped = 1279;    // read, but at least one record was skipped

// Attribute numbers the packer and unpacker treat specially.
inline constexpr AttrId kMtlAttrSender = 2, kMtlAttrSubject = 3, kMtlAttrBody5 = 5, kMtlAttrKeptLines = 8,
                        kMtlAttrAttachNames = 9, kMtlAttrAttachInfo = 15, kMtlAttrRef16 = 16,
                        kMtlAttrInfotype = 19, kMtlAttrAttachCount = 24, kMtlAttrAttachments = 26,
                        kMtlAttrFromPacked = 27, kMtlAttrCharset = 28, kMtlAttrCharsetMode = 29,
                        kMtlAttrPrivate33 = 33, kMtlAttrEnciphered = 35, kMtlAttrReference = 36,
                        kMtlAttrRecipients = 69, kMtlAttrAllow33 = 87;

// ---- stored records ------------------------------------------------------------------
struct MtlPackedHeader {
  uint8_t signature[30] = {};
  uint16_t version = 0;
  uint32_t reserved = 0;
  uint8_t subject[kMtlSubjectField] = {};      // long form only
  uint8_t sender[kMtlSenderField] = {};        // long form only
  uint8_t reference[kMtlReferenceField] = {};  // long form only
  uint8_t trailer[28] = {};
};

struct MtlRecordHead {
  uint16_t type = 0;
  uint16_t reserved = 0;
  uint32_t form = 0;
  uint16_t nameLength = 0;
  uint32_t valueLength = 0;
  uint8_t reserved2[18] = {};
};

struct MtlFingerprint {
  uint16_t count = 0;
  uint8_t first = 0;
  uint8_t last = 0;
  uint8_t zero[10] = {};
};

// Field codecs: direction 1 writes the record at the cursor, 0 reads it;
// *count receives the bytes moved. 139 short read, 28 short write.
StatusCode mtlXferPackedHeader(XferCursor* c, MtlPackedHeader* h, int16_t direction, uint16_t* count);
StatusCode mtlXferPackedHeaderLong(XferCursor* c, MtlPackedHeader* h, int16_t direction, uint16_t* count);
StatusCode mtlXferProprietaryBlock(XferCursor* c, MtlPackedHeader* h, int16_t direction, uint16_t* count);
StatusCode mtlXferPackedRecord(XferCursor* c, MtlRecordHead* r, int16_t direction, uint16_t* count);
StatusCode mtlXferFingerprint(XferCursor* c, MtlFingerprint* f, int16_t direction, uint16_t* count);

// Fingerprint of a text: its byte count, first and last byte (all 0 when
// empty). 22 for more than 65535 bytes.
StatusCode mtlTextFingerprint(const uint8_t* text, size_t length, MtlFingerprint* out);

// ---- what the packer and unpacker need of others ------------------------------------
// The message store layer. `message` is the caller's message handle, passed
// through unchanged. Values handed out are owned by the caller (valFree);
// values handed in are copied by the store.
struct MtlMessageOps {
  // Raw value without defaults; 82 when absent.
  StatusCode (*getRaw)(void* message, AttrId id, AttrValue* out) = nullptr;
  // Stores a copy of *value; a null value removes the attribute.
  StatusCode (*setReplace)(void* message, AttrId id, const AttrValue* value) = nullptr;
  // Every attribute number of the message (loads them all).
  StatusCode (*listAttributes)(void* message, std::vector<AttrId>* out) = nullptr;
  // Attachment names in the message's order.
  StatusCode (*listAttachments)(void* message, std::vector<std::string>* out) = nullptr;
  // Adds an attachment with its data in one step.
  StatusCode (*addAttachment)(void* message, const std::string& name, const std::vector<uint8_t>& data) = nullptr;
  StatusCode (*readAttachment)(void* message, const std::string& name, std::vector<uint8_t>* out) = nullptr;
  StatusCode (*removeAttachment)(void* message, const std::string& name) = nullptr;
  // The first 16 characters of the identifier's text form (NUL-padded).
  StatusCode (*messageIdText)(void* message, char out[17]) = nullptr;
  // Bytes 0-25 of an object reference of this message: folder reference and identifier.
  StatusCode (*messageRef)(void* message, uint8_t out[26]) = nullptr;
  // Embedded objects: the data of the object a 32-byte reference names, and a new object.
  StatusCode (*objectRead)(void* message, const uint8_t ref[32], std::vector<uint8_t>* out) = nullptr;
  StatusCode (*objectCreate)(void* message, const std::vector<uint8_t>& data, uint32_t* number) = nullptr;
};

// Attribute definitions (the attribute manager) and their use on receipt.
struct MtlAttrOps {
  // Property 6: may the packer write the attribute (default: no).
  bool (*packable)(AttrId id) = nullptr;
  // Property 2: the defined value type (default 82: none, no coercion).
  StatusCode (*definedType)(AttrId id, AttrType* type) = nullptr;
  // Further attributes a site refuses from received data (default: none).
  bool (*refuseOnReceipt)(AttrId id) = nullptr;
};

// Transport, address and configuration answers; every default is given.
struct MtlEnvOps {
  // Travels the attribute in the transport's envelope (default no).
  bool (*isEnvelopeAttr)(AttrId id, int16_t flag) = nullptr;
  // The item part of the sender's full network name (default: empty).
  StatusCode (*senderItem)(const AttrValue& sender, std::string* item) = nullptr;
  // A foreign address: no valid network name or a bracketed suffix (default no).
  bool (*isForeignAddress)(const AttrValue& address) = nullptr;
  // Configuration keyword 14: the ownership check is off (default no).
  bool (*ownershipCheckOff)() = nullptr;
  // Configuration keyword 44: alternative name, skip 106-108 (default no).
  bool (*keyword44)() = nullptr;
  // Message-table text 920 entry 1, list 1031 texts 1 and 6 (defaults empty).
  std::string (*defaultCharset)() = nullptr;
  std::string (*stdInfotype)(int16_t entry) = nullptr;
  // Infotype to its wire name (default: unchanged).
  std::string (*infotypeToWire)(const std::string& infotype) = nullptr;
  // Address conversion before packing: 0, 1049 to skip, else a failure (default 0).
  StatusCode (*convertAddresses)(void* message, AttrId id, AttrValue* value) = nullptr;
  // Kept lines of unknown attributes (default: mtlKeptLines collects them).
  StatusCode (*keepLine)(void* message, const uint8_t* name, const std::vector<uint8_t>& value) = nullptr;
  // Drops the text scanner's pending kept lines (default: the collected ones).
  void (*dropKeptLines)(void* message) = nullptr;
};

// Null entries keep their defaults; a null table restores every default.
void mtlSetMessageOps(const MtlMessageOps* ops);
void mtlSetAttrOps(const MtlAttrOps* ops);
void mtlSetEnvOps(const MtlEnvOps* ops);

// Kept lines collected by the default keepLine: "name: value" per line.
const std::vector<std::string>& mtlKeptLines();
void mtlClearKeptLines();

// True for attributes never taken from received data: the sender, the
// attachment bookkeeping, the encryption and send state and the marks the
// unpacker sets itself.
bool mtlIsRefusedOnReceipt(AttrId id);

// ---- packer --------------------------------------------------------------------------
// mode 1: pack the message's attributes and attach the file as "ATTRIBS.OVN";
// mode 2: write the file into *out (network mode; nothing attached), packing
// the attributes of *list in order. kind 1: reduced pack of multi-part texts
// only; 2 or 3: full pack skipping envelope attributes (flag 1 for kind 2,
// 0 for kind 3); other: full pack. force 0: nothing when already packed.
StatusCode mtlPackMessage(void* message, int16_t mode, int16_t kind, int16_t force, std::vector<uint8_t>* out,
                          const std::vector<AttrId>* list, int16_t infotypeFlag);
StatusCode mtlPack(void* message, int16_t kind, int16_t force);
StatusCode mtlPackToAttachmentEx(void* message, int16_t kind, int16_t force, int16_t infotypeFlag);
StatusCode mtlPackObjects(void* message, int16_t force);
// Appends one record to *file (full-form flag 1 full, 0 reduced).
StatusCode mtlPackAttribute(void* message, std::vector<uint8_t>* file, int16_t fullForm, AttrId id,
                            const AttrValue* value);
// Starts *file with the short or the long header (mode 1 reference from
// attribute 36, mode 2 from the message identifier).
StatusCode mtlPackWriteHeader(void* message, int16_t mode, int16_t longForm, std::vector<uint8_t>* file);
// Refills the proprietary block of a version-40 file in network mode; 22 otherwise.
StatusCode mtlPackUpdateHeader(void* message, std::vector<uint8_t>* file);
StatusCode mtlIsDefaultValue(void* message, AttrId id, bool* isDefault, int16_t infotypeFlag);
// The same test on a value the caller holds (null: not a default).
StatusCode mtlIsDefaultValueEx(void* message, const AttrValue* value, AttrId id, bool* isDefault,
                               int16_t infotypeFlag);
StatusCode mtlHasPackedAttachment(void* message, bool* has);

// ---- unpacker ------------------------------------------------------------------------
// Object callback of network mode: the object's data lies at `position` of
// the caller's file, `size` bytes; returns the object number to record.
using MtlObjectFn = StatusCode (*)(void* message, uint32_t position, uint32_t size, uint32_t* number);

// mtlUnpackAttachment(message, 1, null, null), recording any result other than 0 and 1279.
StatusCode mtlUnpack(void* message);
// kind 1: the message's own special attachment is read and removed here.
// Other kinds: *file holds the caller's bytes from the file's start; objects
// go to the callback.
StatusCode mtlUnpackAttachment(void* message, int16_t kind, const std::vector<uint8_t>* file, MtlObjectFn objects);
StatusCode mtlFindPackedAttachment(void* message, bool* found, std::string* name);
StatusCode mtlRemovePackedAttachment(void* message);
// Reads and checks the header; *recordsAt is where the records start.
StatusCode mtlUnpackHeader(void* message, int16_t kind, const std::vector<uint8_t>& file, size_t* recordsAt,
                           bool* verified);
StatusCode mtlUnpackRecords(void* message, int16_t kind, const std::vector<uint8_t>& file, size_t recordsAt,
                            bool verified, MtlObjectFn objects);
bool mtlCheckProprietaryBlock(void* message, int16_t kind, const MtlPackedHeader& header);
