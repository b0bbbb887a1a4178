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

}  // namespace mtlint
