// Private parts of the network module shared by its source files.
#pragma once

#include "net.h"

namespace netint {

int platformCode();
uint16_t kbCodePage();
StatusCode translate(uint16_t fromSet, uint16_t toSet, char* text);
void resetBindings();
void resetDetection();

// Copies at most size - 1 bytes of text and a NUL; nothing for a null or empty buffer.
void copyCut(char* out, size_t size, const char* text, size_t len);
inline void copyCut(char* out, size_t size, const char* text) {
    size_t n = 0;
    if (text)
        while (text[n]) ++n;
    copyCut(out, size, text, n);
}

}  // namespace netint
