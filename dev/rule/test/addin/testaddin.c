/* The test add-in library: a complete library of the add-in protocol, built
 * in variants by the test's CMake rules (TESTADDIN_VERSION, a LibInit that
 * refuses, one without LibTerm). Its LibTerm appends the library's tag to the
 * file named by $OMAIL_ADDIN_LOG, so a test sees the order of shut-down. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "omail_addin.h"

#ifndef TESTADDIN_VERSION
#define TESTADDIN_VERSION 2
#endif

static int gInits = 0;
static char gTag[32] = "?";
static uint16_t gInitArgs[5];

uint16_t LibVer(void) { return TESTADDIN_VERSION; }

int16_t LibInit(uint16_t kind, uint16_t number, uint16_t transport, uint16_t window, uint16_t instance) {
    gInitArgs[0] = kind;
    gInitArgs[1] = number;
    gInitArgs[2] = transport;
    gInitArgs[3] = window;
    gInitArgs[4] = instance;
    ++gInits;
#ifdef TESTADDIN_REFUSE
    return 0;
#else
    return 1;
#endif
}

#ifndef TESTADDIN_NO_TERM
void LibTerm(void) {
    const char* log = getenv("OMAIL_ADDIN_LOG");
    FILE* f = log ? fopen(log, "a") : NULL;
    if (f) {
        fprintf(f, "%s\n", gTag);
        fclose(f);
    }
}
#endif

static void put(OmAddInResult* result, const char* text) {
    size_t n = strlen(text);
    if (n > result->capacity) n = result->capacity;
    memcpy(result->buffer, text, n);
    result->buffer[n] = 0;
}

/* Its first argument upper-cased; exactly one argument. */
OM_ADDIN_FUNCTION(Upper) {
    if (count != 1) return OM_ADDIN_WRONG_COUNT;
    size_t n = strlen(slots[0].text);
    if (n > result->capacity) n = result->capacity;
    for (size_t i = 0; i < n; ++i) {
        char c = slots[0].text[i];
        result->buffer[i] = (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
    }
    result->buffer[n] = 0;
    return (int32_t)n;
}

/* Every argument joined with "|"; returns the count. */
OM_ADDIN_FUNCTION(Join) {
    char text[4096] = "";
    for (uint16_t i = 0; i < count; ++i) {
        if (i) strncat(text, "|", sizeof text - strlen(text) - 1);
        strncat(text, slots[i].text, sizeof text - strlen(text) - 1);
    }
    put(result, text);
    return count;
}

/* Writes nothing. */
OM_ADDIN_FUNCTION(Nothing) {
    (void)result;
    (void)count;
    (void)slots;
    return 42;
}

/* A bad argument. */
OM_ADDIN_FUNCTION(Refuse) {
    (void)result;
    (void)slots;
    return count ? OM_ADDIN_BAD_ARGUMENT2 : OM_ADDIN_BAD_ARGUMENT;
}

/* How often LibInit ran, and its arguments. */
OM_ADDIN_FUNCTION(Inits) {
    char text[64];
    (void)count;
    (void)slots;
    snprintf(text, sizeof text, "%d:%u,%u,%u", gInits, gInitArgs[0], gInitArgs[1], gInitArgs[2]);
    put(result, text);
    return gInits;
}

/* The tag LibTerm writes. */
OM_ADDIN_FUNCTION(Tag) {
    if (count != 1) return OM_ADDIN_WRONG_COUNT;
    snprintf(gTag, sizeof gTag, "%s", slots[0].text);
    result->buffer[0] = 0;
    return 0;
}

/* A name of exactly 32 characters. */
OM_ADDIN_FUNCTION(ThirtyTwoCharacterFunctionNameXY) {
    (void)count;
    (void)slots;
    put(result, "32");
    return 32;
}
