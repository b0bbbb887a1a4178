// DOS parse-file-name (INT 21h 29h) into a file control block, and the disk
// transfer area address (INT 21h 2Fh / 1Ah).
//
// Parsing: blanks and tabs are always skipped; with control bit 0 also the
// separators ":.;,=+". "X:" sets the drive byte (1 = A); without one the
// byte becomes 0 unless bit 1 keeps it. The name and the extension are taken
// up to a terminator, upper-cased, blank-padded to 8 and 3 characters (extra
// characters are dropped); '*' fills the rest of its field with '?'. A field
// the text does not give is blanked unless bits 2 (name) or 3 (extension)
// keep it. Answer: 0, 1 when the result holds '?', 0xFF for a drive that is
// not mapped (the name is parsed all the same).

#include <cstring>

#include "dosfs.h"

namespace dos {
namespace {

bool isTerminator(char c) {
    return static_cast<unsigned char>(c) <= ' ' || std::strchr(".\"/\\[]:|<>+=;,", c) != nullptr;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// One field of `width` characters; true when something was given.
bool parseField(const char** p, uint8_t* field, int width) {
    const char* s = *p;
    if (isTerminator(*s) && *s != '*') return false;
    int pos = 0;
    for (; *s && !isTerminator(*s); ++s) {
        if (*s == '*') {
            while (pos < width) field[pos++] = '?';
            continue;
        }
        if (pos < width) field[pos++] = static_cast<uint8_t>(upper(*s));
    }
    while (pos < width) field[pos++] = ' ';
    *p = s;
    return true;
}

uint8_t gDefaultDta[128];
void* gDta = gDefaultDta;

}  // namespace

uint8_t parseFileName(const char* text, uint8_t control, uint8_t* fcb, const char** end) {
    const char* p = text ? text : "";
    uint8_t answer = 0;
    while (*p == ' ' || *p == '\t') ++p;
    if (control & 0x01) {
        while (*p && std::strchr(":.;,=+ \t", *p)) ++p;
    }
    if (((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')) && p[1] == ':') {
        const uint8_t drive = static_cast<uint8_t>(upper(*p) - 'A');
        if (!isDriveMapped(drive)) answer = 0xFF;
        fcb[0] = static_cast<uint8_t>(drive + 1);
        p += 2;
    } else if (!(control & 0x02)) {
        fcb[0] = 0;
    }
    uint8_t name[8], ext[3];
    if (parseField(&p, name, 8)) std::memcpy(fcb + 1, name, 8);
    else if (!(control & 0x04)) std::memset(fcb + 1, ' ', 8);
    bool gotExt = false;
    if (*p == '.') {
        ++p;
        gotExt = parseField(&p, ext, 3);
    }
    if (gotExt) std::memcpy(fcb + 9, ext, 3);
    else if (!(control & 0x08)) std::memset(fcb + 9, ' ', 3);
    if (answer == 0 && std::memchr(fcb + 1, '?', 11)) answer = 1;
    if (end) *end = p;
    return answer;
}

void* getDta() { return gDta; }
void setDta(void* address) { gDta = address ? address : gDefaultDta; }

}  // namespace dos
