/* Add-in libraries for the rule language: what a library exports.
 *
 * An add-in is a shared object (built with -shared -fPIC) whose file name is
 * the library name (1 to 8 letters, digits or "_") with the extension ".DLL",
 * placed in the program's directory or in one of the add-in directories.
 * See ADDINS.md beside this header.
 */
#ifndef OMAIL_ADDIN_H
#define OMAIL_ADDIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The result of a call: the function writes a zero-terminated text of at
 * most `capacity` bytes (the terminator not counted) into `buffer`, which
 * the caller has set to the empty text. */
typedef struct OmAddInResult {
    uint16_t capacity;
    uint16_t reserved; /* 0 */
    char* buffer;
} OmAddInResult;

/* One argument: a zero-terminated text. */
typedef struct OmAddInArgument {
    uint16_t reserved; /* 0 */
    const char* text;
} OmAddInArgument;

#define OM_ADDIN_SLOTS 30
#define OM_ADDIN_VERSION 2

/* Return values of a function besides success. */
#define OM_ADDIN_WRONG_COUNT (-1)
#define OM_ADDIN_BAD_ARGUMENT (-2)
#define OM_ADDIN_BAD_ARGUMENT2 (-3)

#if defined(__GNUC__)
#define OM_ADDIN_EXPORT __attribute__((visibility("default")))
#else
#define OM_ADDIN_EXPORT
#endif

/* Every library exports these three. */
OM_ADDIN_EXPORT uint16_t LibVer(void);
OM_ADDIN_EXPORT int16_t LibInit(uint16_t kind, uint16_t number, uint16_t transport, uint16_t window,
                                uint16_t instance);
OM_ADDIN_EXPORT void LibTerm(void);

/* A callable function `Name` is exported under the symbol "_Name":
 *
 *     OM_ADDIN_FUNCTION(Upper) {
 *         ... result, count and slots are the parameters ...
 *     }
 *
 * `count` is the number of arguments the rule passed (0 to 30); `slots`
 * points at 30 slots, of which the first `count` hold texts. */
#define OM_ADDIN_FUNCTION(name)                                                                          \
    OM_ADDIN_EXPORT int32_t omAddIn_##name(OmAddInResult* result, uint16_t count,                       \
                                           const OmAddInArgument* slots) __asm__("_" #name);             \
    int32_t omAddIn_##name(OmAddInResult* result, uint16_t count, const OmAddInArgument* slots)

#ifdef __cplusplus
}
#endif

#endif /* OMAIL_ADDIN_H */
