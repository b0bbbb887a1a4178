// The address library: how the core, the store framework, the rule language
// and the directory services reach the network's name services without
// knowing the adapter. Address texts and address lists both ways, the
// comparison of two addresses, names shortened relative to the user's own
// group and organisation, and forwarders to the adapter's name services.
//
// Names are PStr; an address list is a list of AttrType 9 elements, an
// address value AttrType 9 (one name) or 0x8009 (an address list).
#pragma once

#include <cstdint>

#include "lst.h"
#include "mem.h"
#include "ms.h"
#include "omtypes.h"
#include "pelko.h"
#include "val.h"

inline constexpr StatusCode kAddrBadArgument = 22;

// ---- conversion and checks (addrlist) --------------------------------------------
StatusCode addrTextToList(MemHandle text, ListHandle* out);
// 22 (recorded) for a list whose elements are not address texts.
StatusCode addrListToText(ListHandle list, MemHandle* out);
// Blanks (as the international character classes count them) removed.
void addrSqueeze(char* text);
StatusCode addrCheckName(const PStrByte* name);
StatusCode addrLookupName(const PStrByte* name, PStrByte out[256]);
StatusCode addrMapName(const PStrByte* name, PStrByte out[256], uint8_t* mask);
StatusCode addrExpandList(const PStrByte* listName, ListHandle* out);
StatusCode addrIsListMember(const PStrByte* member, const PStrByte* list, uint16_t flags);
bool addrStubZero(const PStrByte* address);
StatusCode addrCanonical(const PStrByte* name, PStrByte out[256]);
StatusCode addrCanonicalEqual(const PStrByte* a, const PStrByte* b);
StatusCode addrCheckListLength(ListHandle list);
StatusCode addrSplitName(const PStrByte* name, NameParts* out);
StatusCode addrShortenName(PStrByte name[256]);

// ---- comparison (addrcmp) -------------------------------------------------------------
// 0 the same address, 1 different (also whatever cannot be compared).
uint8_t addrCompare(const AttrValue* a, const AttrValue* b);
uint8_t addrCompareByDriver(const AttrValue* a, const AttrValue* b);

// ---- shortening (addrstrp) -----------------------------------------------------------
// keepGroup 1: names of the user's own group become the item alone.
StatusCode addrStripList(ListHandle list, uint8_t keepGroup);
void addrStripValue(uint16_t attr, AttrValue* value);
// Every address attribute of a message shortened; 81 at the walk's end.
StatusCode addrStripFolder(MsgHandle msg);

// ---- installation ----------------------------------------------------------------------
// Puts the library into the store layer's and DEROZ's address seams (after
// pelkoInstall).
void addrInstall();
