// Private helpers shared by the packer and the unpacker.
#pragma once

#include <string>
#include <vector>

#include "mtlpack.h"

namespace mtlint {

StatusCode getRaw(void* m, AttrId id, AttrValue* out);
StatusCode setReplace(void* m, AttrId id, const AttrValue* v);
StatusCode listAttributes(void* m, std::vector<AttrId>* out);
StatusCode listAttachments(void* m, std::vector<std::string>* out);
StatusCode addAttachment(void* m, const std::string& name, const std::vector<uint8_t>& data);
StatusCode readAttachment(void* m, const std::string& name, std::vector<uint8_t>* out);
StatusCode removeAttachment(void* m, const std::string& name);
StatusCode messageIdText(void* m, char out[17]);
StatusCode messageRef(void* m, uint8_t out[26]);
StatusCode objectRead(void* m, const uint8_t ref[32], std::vector<uint8_t>* out);
StatusCode objectCreate(void* m, const std::vector<uint8_t>& data, uint32_t* number);

bool packable(AttrId id);
StatusCode definedType(AttrId id, AttrType* type);

bool isForeignAddress(const AttrValue& a);
bool ownershipCheckOff();
std::string stdInfotype(int16_t entry);
StatusCode keepLine(void* m, const uint8_t* name, const std::vector<uint8_t>& value);
void dropKeptLines(void* m);

std::string pstrText(const uint8_t* p);
bool textOf(const AttrValue& v, std::string* out);
bool equalsNoCase(const std::string& a, const std::string& b);
bool isSpecialName(const std::string& name);
StatusCode handleBytes(MemHandle h, std::vector<uint8_t>* out);

// What the reader makes of a list block (header, then the elements filling
// the block to its end): 0, kMtlSkipped (element type refused) or
// kMtlNotPacked (damaged). The packer runs the same test, so it never writes
// a list the reader refuses.
struct MtlListCheck {
  StatusCode status = 0;
  const char* what = nullptr;  // what is wrong, for the log
  uint32_t element = 0;        // the element concerned, where there is one
  uint16_t largest = 0;        // the largest element actually held
};
MtlListCheck checkListBlock(const uint8_t* block, size_t size);

// ---- steps of packing ---------------------------------------------------------------
// Record writers by value type; each appends one record to *file.
StatusCode mtlPackTextRecord(void* m, std::vector<uint8_t>* file, int16_t fullForm, AttrId id, const AttrValue& v);
StatusCode mtlPackHandleRecord(void* m, std::vector<uint8_t>* file, int16_t fullForm, AttrId id, const AttrValue& v);
StatusCode mtlPackListRecord(void* m, std::vector<uint8_t>* file, int16_t fullForm, AttrId id, const AttrValue& v);
StatusCode mtlPackMultiPartRecord(void* m, std::vector<uint8_t>* file, int16_t fullForm, AttrId id,
                                  const AttrValue& v);
StatusCode mtlPackValueRecord(void* m, std::vector<uint8_t>* file, int16_t fullForm, AttrId id, const AttrValue& v);
// A multi-part text with more than one part and a non-empty part 2.
bool mtlHasFormatting(const AttrValue& v);
// Subject, sender item and reference (mode 2 the message identifier, mode 1
// attribute 36) into the header's proprietary block.
StatusCode mtlFillProprietaryBlock(void* m, int16_t mode, MtlPackedHeader* h);
// The attribute loop of the full pack: the records of the attributes in ids
// that travel, the file started on the first one in mode 1.
StatusCode mtlPackAttributes(void* m, int16_t mode, int16_t kind, const std::vector<AttrId>& ids,
                             int16_t infotypeFlag, std::vector<uint8_t>* file);
// Hands the packing to the store as the attachment (kind 1 register, 2 store
// the data, 3 both).
StatusCode mtlAttachPackFile(void* m, int16_t kind, std::vector<uint8_t>* file);
// Ends a packing: the file's bytes are released.
StatusCode mtlPackClose(void* m, std::vector<uint8_t>* file);

}  // namespace mtlint
