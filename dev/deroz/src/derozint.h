// DEROZ's private helpers shared between its files.
#pragma once

#include "deroz.h"

bool mtlHasDriver();
StatusCode mtlDriverSetup();
StatusCode mtlDriverMtaInit(const PStrByte* user, uint16_t w1, uint16_t w2, uint16_t store, uint16_t flags,
                            uint8_t flagByte);
StatusCode mtlDriverLogoutHook();
StatusCode mtlDriverMtaTerm();
StatusCode mtlDriverPutAddrHook(const PStrByte* address);
bool mtlDriverRecvScanFlag();
StatusCode mtlDriverCanonicalAddress(const PStrByte* in, PStrByte* out);
// Drops the options copies of the writer and the scanner.
void mtlForgetOptions();
// True when text starts with a full line-count marker.
bool mtlLooksLikeMarker(const uint8_t* text, size_t length);
void mtlSetContinuationMode(int16_t mode);
