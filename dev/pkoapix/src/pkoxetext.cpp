// Error texts: the eight replaceable rows, the library's string table, the
// local texts of statuses and the error-text services.
#include <cstdio>
#include <cstring>

#include "pkoxint.h"

namespace {

constexpr size_t kRowSize = PKOX_ERROR_TEXT_SIZE;
// Ids run without gaps from 2030 to 2037, and the index is the id less 2030: 2036 is row 6.
constexpr uint16_t kFirstId = 2030;
constexpr size_t kRows = 8;

// The library's string table: the same texts as the rows start with.
const char* const kStringTable[kRows] = {
    "No error",
    "Translation Not Available",
    "BAD ERROR CODE",
    "Service is not responding",
    "Service is not available",
    "Software version unavailable",
    "System error %d, see your Administrator",
    "Server down",
};

struct Row {
    uint16_t id;
    char text[kRowSize];
};
// Must stay in id order, because rowText finds a row by subtraction and never compares the id
// field.
Row gRows[kRows] = {
    {2030, "No error"},
    {2031, "Translation Not Available"},
    {2032, "BAD ERROR CODE"},
    {2033, "Service is not responding"},
    {2034, "Service is not available"},
    {2035, "Software version unavailable"},
    {2036, "System error %d, see your Administrator"},
    {2037, "Server down"},
};
// True once PKOSETERRORTEXTX was given a callback; while false, the next PKOGETERRORTEXTX loads
// the string table first.
bool gLoaded = false;
// Holds the text etxLoadStringCallback last handed out. The next id overwrites it, so the text
// must be copied before the callback runs again.
char gScratch[kRowSize];
bool gRemoved[kRows];

// Does no range check: pass a fixed row id or one that isRowId accepted.
const char* rowText(uint16_t id) { return gRows[id - kFirstId].text; }

// Copies at most 127 characters and the terminating zero.
void copyText(char* to, const char* from) {
    size_t n = strnlen(from, kRowSize - 1);
    std::memcpy(to, from, n);
    to[n] = 0;
}

// "STATUS: TEXT", cut to 127 characters.
void prefixed(char* to, uint16_t status, const char* text) {
    // Eight bytes hold the longest head exactly: "65535: " is seven characters and the zero.
    char head[8];
    int n = std::snprintf(head, sizeof head, "%u: ", static_cast<unsigned>(status));
    size_t at = static_cast<size_t>(n);
    std::memcpy(to, head, at);
    // The head shortens the text: "163: " takes 5 of the 127 characters and leaves 122.
    size_t rest = strnlen(text, kRowSize - 1 - at);
    std::memcpy(to + at, text, rest);
    to[at + rest] = 0;
}

// The row-2036 text with the status in place of its first "%d"; every other
// character is copied as it stands, since a caller may have replaced the row.
void systemErrorText(char* to, uint16_t status) {
    const char* format = rowText(2036);
    char number[8];
    std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(status));
    size_t n = 0;
    bool placed = false;
    for (const char* p = format; *p && n < kRowSize - 1;) {
        // With the standard row, status 170 gives "System error 170, see your Administrator". A
        // second "%d" is copied as plain text, and a row without one shows no number.
        if (!placed && p[0] == '%' && p[1] == 'd') {
            for (const char* d = number; *d && n < kRowSize - 1; ++d) to[n++] = *d;
            placed = true;
            p += 2;
        } else {
            to[n++] = *p++;
        }
    }
    to[n] = 0;
}

bool isRowId(uint16_t id) { return id >= kFirstId && id < kFirstId + kRows; }

}  // namespace

// Restores texts and ids and makes the next query load again. Strings marked as removed stay
// removed until etxRemoveStringForTest(0).
void etxReset() {
    for (size_t i = 0; i < kRows; ++i) {
        gRows[i].id = static_cast<uint16_t>(kFirstId + i);
        copyText(gRows[i].text, kStringTable[i]);
    }
    gLoaded = false;
    std::memset(gScratch, 0, sizeof gScratch);
}

void etxRemoveStringForTest(uint16_t id) {
    if (id == 0) {
        for (bool& r : gRemoved) r = false;
    } else if (isRowId(id)) {
        gRemoved[id - kFirstId] = true;
    }
}

// Returns 0 even without a text; the null pointer then tells PKOSETERRORTEXTX to keep the row's
// present text.
uint16_t etxLoadStringCallback(uint16_t id, const char** text) {
    *text = nullptr;
    if (isRowId(id) && !gRemoved[id - kFirstId]) {
        copyText(gScratch, kStringTable[id - kFirstId]);
        *text = gScratch;
    }
    return 0;
}

// Uses the rows, not the string table, so texts replaced by a caller appear here too.
void etxLocalText(uint16_t status, char* text) {
    switch (status) {
    case 102: copyText(text, rowText(2035)); break;
    case 155:
    case 163: copyText(text, rowText(2033)); break;
    case 157: copyText(text, rowText(2034)); break;
    default: systemErrorText(text, status); break;
    }
}

// Asks the callback for each row in turn and stops at the first failure, with that row's id in
// failingId. Rows before it keep their new texts.
extern "C" PkoxStatus PKOSETERRORTEXTX(PkoxErrorTextCallback callback, uint16_t* failingId) {
    if (!callback) return PKOX_E_NO_CALLBACK;
    // Set before the loop, so even a failed load keeps the string table from being loaded over the
    // caller's texts later.
    gLoaded = true;
    for (Row& row : gRows) {
        const char* text = nullptr;
        if (PkoxStatus r = callback(row.id, &text)) {
            if (failingId) *failingId = row.id;
            return r;
        }
        if (text) copyText(row.text, text);
    }
    if (failingId) *failingId = 0;
    return 0;
}

// Tries the sources in turn: status 0 and 100 to 499 are answered locally and need no address,
// then come the two services, then the rows. The text buffer must hold 128 bytes.
extern "C" PkoxStatus PKOGETERRORTEXTX(const uint8_t* address, uint16_t status, char* text) {
    if (!text) return PKOX_E_NAME_NULL;
    if (!gLoaded) {
        uint16_t failing = 0;
        PKOSETERRORTEXTX(etxLoadStringCallback, &failing);
    }
    if (status == 0) {
        copyText(text, rowText(2030));
        return 0;
    }
    std::array<char, 16> clientText{};
    if (pko::Result r = pko::PkoGetErrorTextTag(clientText)) return r;
    clientText[15] = 0;
    if (status >= 100 && status <= 499) {
        etxLocalText(status, text);
        return 0;
    }
    if (!address) return PKOX_E_NAME_NULL;
    pko::ServiceAddress given{}, service{};
    std::memcpy(given.data(), address, PKOX_ADDRESS_SIZE);
    pko::PkoCopyAddress(given, service);
    const uint16_t serverService = pko::kServerService;
    // Only the service part is replaced; a null pointer stands for each part that is not given.
    pko::PkoSetAddressParts(nullptr, nullptr, nullptr, &serverService, nullptr, nullptr, nullptr, service);
    uint16_t failure = rpcSvrGetErrorText(service.data(), status, clientText.data(), text);
    // Failure 101 leads to a second try at the other service, with the caller's address unchanged
    // and without the client text.
    if (failure == 101) failure = rpcNcGetErrorText(address, status, text);
    if (failure == 0) return 0;
    if (isRowId(status)) {
        copyText(text, rowText(status));
        return 0;
    }
    // The failure code picks the row and the status becomes the prefix: status 1234 with failure
    // 5001 gives "1234: BAD ERROR CODE" and returns 0.
    if (failure == 5001) {
        prefixed(text, status, rowText(2032));
        return 0;
    }
    if (failure == 5029) {
        prefixed(text, status, rowText(2031));
        return 0;
    }
    // The caller gets a usable text together with the non-zero failure.
    etxLocalText(status, text);
    return failure;
}

// The second names of the two entries.
extern "C" PkoxStatus PKOGETERRORTEXT(const uint8_t* address, uint16_t status, char* text)
    __attribute__((alias("PKOGETERRORTEXTX")));
extern "C" PkoxStatus PKOSETERRORTEXT(PkoxErrorTextCallback callback, uint16_t* failingId)
    __attribute__((alias("PKOSETERRORTEXTX")));
