// DEROZ's private helpers shared between its files.
#pragma once

#include "deroz.h"

bool mtlHasDriver();
// The installed driver table, or null.
const TransportDriver* mtlDriverTable();
StatusCode mtlDriverSetup();
StatusCode mtlDriverMtaInit(const PStrByte* user, uint16_t w1, uint16_t w2, uint16_t store, uint16_t flags,
                            uint8_t flagByte);
StatusCode mtlDriverLogoutHook();
StatusCode mtlDriverMtaTerm();
StatusCode mtlDriverPutAddrHook(const PStrByte* address);
bool mtlDriverRecvScanFlag();
// One address as its canonical network text: a one-element address list
// converted by the driver's addrListToText (without it, a copy).
StatusCode mtlCanonicalAddress(const PStrByte* in, PStrByte* out);
StatusCode mtlDriverAddrAttrText(uint16_t attr, AttrValue* value, uint8_t flag, bool* madeList);
void mtlDriverExpandName(PStrByte name[256]);
StatusCode mtlDriverAddrCompare(const AttrValue* a, const AttrValue* b);
// The user's mail directory as the store seam names it (may be null).
const char* mtlMailboxDir();
// The installed attribute definitions, or null.
const MtlAttrDefOps* mtlAttrDefs();
// Drops the options copies of the writer and the scanner.
void mtlForgetOptions();
// True when text starts with a full line-count marker.
bool mtlLooksLikeMarker(const uint8_t* text, size_t length);
void mtlSetContinuationMode(int16_t mode);
// Marks an open message changed, so that it is written on release.
void mtlMarkMessageChanged(void* message);
// Stores a value the caller made; on failure the caller's value is freed.
// mark: the entry and the message are marked changed (the normal setter);
// otherwise the value is stored without marking anything.
StatusCode mtlPutNewAttr(void* message, uint16_t attr, AttrValue* value, bool mark);
