/* PKOAPIX: the network API extensions library.
 *
 * The exports, with the names and ordinals other programs bind to, and the
 * records and statuses they pass. Every export is a C function; a pointer
 * stands for a far pointer, uint16_t for a 16-bit word, int32_t for a
 * 32-bit time value (seconds since 1970-01-01 00:00 UTC). Records laid out
 * by byte offset are byte arrays; the others are plain records.
 *
 * Programs that link the library call pkoxInstall() once, which makes it
 * loadable as "PKOAPIX.DLL" through LoadLibrary. Outside programs load the
 * shared object PKOAPIX.DLL from the program directory and bind by name or
 * through PkoxExportTable.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t PkoxStatus;

/* The library's own statuses; the network's statuses pass through as they are. */
enum {
    PKOX_OK = 0,
    PKOX_E_NO_CALLBACK = 1,         /* PKOSETERRORTEXTX without a callback */
    PKOX_E_MALFORMED_REPLY = 58,    /* a reply shorter than its fields say, or a list count above its maximum */
    PKOX_E_NO_MEMORY = 104,
    PKOX_E_NO_REPLY = 155,          /* the transport's statuses after which a session restarts */
    PKOX_E_REPLY_TOO_LARGE = 156,   /* handled inside the RPC engine */
    PKOX_E_NO_SERVICE = 157,
    PKOX_E_BUSY = 163,
    PKOX_E_NAME_NULL = 1001,        /* a required name (or text buffer) is null */
    PKOX_E_TOO_LONG = 1005,         /* a name too long for its field, or a request too large for its buffer */
    PKOX_E_SESSION_NULL = 1017,
    PKOX_E_NO_RETRY = 1039,         /* a restartable failure, and the caller asked for no retry */
    PKOX_E_LIST_END = 1041
};

enum {
    PKOX_ADDRESS_SIZE = 16,         /* a service address */
    PKOX_ERROR_TEXT_SIZE = 128,     /* the text buffer of PKOGETERRORTEXTX */
    PKOX_TIME6_SIZE = 6             /* the year-month-day-hour-minute-second form */
};

/* The caller's naming session (28 bytes): the directory service's address,
 * the session key, the name-conversion mode 0-4, started (0: not yet) and
 * the value handed to the client library when the session starts. */
typedef struct PkoxNcSession {
    uint8_t address[PKOX_ADDRESS_SIZE];
    uint8_t key[4];
    uint16_t mode;
    uint16_t started;
    uint32_t startValue;
} PkoxNcSession;

/* The caller's identity on the network, sent as 6 bytes then two u32. */
typedef struct ClientIdentity {
    uint8_t station[6];
    uint32_t user;
    uint32_t connection;
} ClientIdentity;

/* Sets *text to a zero-terminated text for the string id, or leaves it
 * null to keep the current text; a non-zero result stops the replacement. */
typedef PkoxStatus (*PkoxErrorTextCallback)(uint16_t id, const char** text);

/* Names of PKOINITTZ: at most three characters of each are kept. */
typedef struct PkoxTzNames {
    const char* standardName;
    const char* daylightName;
} PkoxTzNames;

/* One export: ordinal, name, entry. The table ends with an all-zero entry. */
typedef struct PkoxExport {
    uint16_t ordinal;
    const char* name;
    void* entry;
} PkoxExport;
extern const PkoxExport PkoxExportTable[];

/* Library entry and exit. */
uint16_t LibMain(uint16_t instance, uint16_t dataSegment, uint16_t heapSize, const char* commandLine);
uint16_t WEP(uint16_t exitCode);                                          /* 1 */
PkoxStatus PKODONE(void);                                                 /* 12 */

/* Error texts; `text` holds PKOX_ERROR_TEXT_SIZE bytes. */
PkoxStatus PKOGETERRORTEXTX(const uint8_t* address, uint16_t status, char* text);        /* 7 */
PkoxStatus PKOSETERRORTEXTX(PkoxErrorTextCallback callback, uint16_t* failingId);        /* 8 */
PkoxStatus PKOGETERRORTEXT(const uint8_t* address, uint16_t status, char* text);         /* 34 = 7 */
PkoxStatus PKOSETERRORTEXT(PkoxErrorTextCallback callback, uint16_t* failingId);         /* 35 = 8 */

/* Time conversions in local time. 0 (DOS forms) and a first byte 0xFF
 * (six-byte form) stand for no time. */
int32_t PKOCONVDOSDATETIMETOTIMET(uint32_t dosDateTime);                  /* 40 */
int32_t PKOCONVDOSDATETOTIMET(uint16_t dosDate);                          /* 41 */
uint32_t PKOCONVTIMETTODOSDATETIME(int32_t t);                            /* 42 */
uint16_t PKOCONVTIMETTODOSDATE(int32_t t);                                /* 43 */
int32_t PKOCONVYYMMDDHHMMSSTOTIMET(const uint8_t* time6);                 /* 92 */
void PKOCONVTIMETTOYYMMDDHHMMSS(int32_t t, uint8_t* time6);               /* 93 */
void PKOINITTZ(uint16_t daylight, int32_t offset, const PkoxTzNames* names);  /* 94 */

/* For programs that link the library: registers "PKOAPIX.DLL" with the
 * module registry, whose first LoadLibrary runs LibMain and whose last
 * FreeLibrary runs WEP. */
void pkoxInstall(void);

#ifdef __cplusplus
}
#endif
