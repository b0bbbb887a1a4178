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

/* ------------------------------------------------------------ directory objects */

enum {
    PKOX_UPDATE_NAMES_MAX = 16,        /* names of update types 5 and 6 */
    PKOX_UPDATE_SHORT_NAMES_MAX = 64,  /* names of update type 9 */
    PKOX_GROUP_NAMES_MAX = 64,         /* group names a PkoxNameListState holds */
    PKOX_LOCAL_NAME_SIZE = 48,         /* local and server names of PKOGETSNCLOCALNAME */
    PKOX_PROFILE_VALUE_SIZE = 256,     /* the value text of PKOGETPROFILEENTRY */
    PKOX_PROFILE_NAME_SIZE = 32,       /* its name text */
    PKOX_LOG_DATA_MAX = 1300
};

/* The member of each update type, in wire order. */
typedef struct PkoxUpdateType1 {
    uint16_t word1;
    char name[64];
    uint16_t word2;
    uint8_t blocks[3][16];
    uint8_t bytes1[2];
    uint8_t bytes2[2];
    uint32_t value1;
    uint16_t word3;
    uint8_t six1[6];
    uint8_t bytes3[2];
    uint16_t word4;
    uint32_t value2;
    uint16_t word5;
    uint8_t six2[6];
} PkoxUpdateType1;
typedef struct PkoxUpdateType2 {
    uint16_t word1;
    char name[64];
    uint16_t word2;
    uint8_t block[16];
    char text[16];
} PkoxUpdateType2;
typedef struct PkoxUpdateName {            /* types 3 and 4 */
    uint16_t word;
    char name[64];
} PkoxUpdateName;
typedef struct PkoxUpdateNames {           /* types 5 and 6 */
    uint16_t count;
    char names[PKOX_UPDATE_NAMES_MAX][64];
} PkoxUpdateNames;
typedef struct PkoxUpdateBlock {           /* type 8 */
    uint16_t length;
    const uint8_t* data;
} PkoxUpdateBlock;
typedef struct PkoxUpdateShortNames {      /* type 9 */
    char name[64];
    uint16_t count;
    char names[PKOX_UPDATE_SHORT_NAMES_MAX][16];
} PkoxUpdateShortNames;
typedef struct PkoxUpdateType10 {
    uint16_t count;                        /* at most 3 */
    char names[3][16];
    uint8_t block[16];
    char name[64];
    char text[128];
    uint32_t values[8];
} PkoxUpdateType10;
typedef struct PkoxObjectUpdate {
    uint16_t type;                         /* 7 and unknown types carry no member */
    union {
        PkoxUpdateType1 t1;
        PkoxUpdateType2 t2;
        PkoxUpdateName name;
        PkoxUpdateNames names;
        PkoxUpdateBlock block;
        PkoxUpdateShortNames shortNames;
        PkoxUpdateType10 t10;
    } u;
} PkoxObjectUpdate;

/* The group names of a server, handed out one per call. */
typedef struct PkoxNameListState {
    uint16_t next;
    uint16_t count;
    char names[PKOX_GROUP_NAMES_MAX][32];
} PkoxNameListState;

/* PKOGENERATELOG's data, in and out. */
typedef struct PkoxLogData {
    uint16_t length;
    uint8_t data[PKOX_LOG_DATA_MAX];
} PkoxLogData;

PkoxStatus PKOUPDATESNCOBJ(PkoxNcSession* session, uint16_t firstWord, uint16_t secondWord,
                           const char* objectName, const PkoxObjectUpdate* update);              /* 10 */
PkoxStatus PKOGETSNCLOCALNAME(PkoxNcSession* session, uint16_t firstWord, const char* ncName,
                              char* localName, char* serverName, uint16_t lastWord);           /* 11 */
PkoxStatus PKORENAMESNCOBJ(PkoxNcSession* session, uint16_t word, const char* oldName,
                           const char* newName);                                               /* 15 */
PkoxStatus PKOMOVESNCGROUP(PkoxNcSession* session, const char* groupName, const char* targetName,
                           uint32_t value);                                                    /* 16 */
PkoxStatus PKOLISTSNCSVRGROUPS(PkoxNcSession* session, const char* serverName, uint16_t* restart,
                               PkoxNameListState* state, char* buffer, uint16_t length);       /* 17 */
PkoxStatus PKOGENERATELOG(const uint8_t* address, uint16_t value, PkoxLogData* data);           /* 36 */
PkoxStatus PKOREBUILDNCDA(const uint8_t* address, uint16_t value);                              /* 37 */
/* valueText holds PKOX_PROFILE_VALUE_SIZE bytes, nameText PKOX_PROFILE_NAME_SIZE. */
PkoxStatus PKOGETPROFILEENTRY(uint8_t* address, const char* userName, const char* entryKey,
                              uint16_t firstWord, uint16_t secondWord, uint16_t thirdWord,
                              char* valueText, char* nameText);                                /* 107 */

/* ------------------------------------------------------------ server information */

typedef struct PkoxPhysicalLocation {
    char name[16];
    char text[32];
    uint8_t bytes[2];          /* in the order received */
    uint8_t block[16];         /* as received */
} PkoxPhysicalLocation;

/* An enumeration's state: phase 0 the first list, 1 the second, 2 or more
 * finished; the lists are the library's. */
typedef struct PkoxEnumState {
    uint16_t phase;
    void* first;
    void* second;
} PkoxEnumState;

typedef struct PkoxSlotInfo {
    uint16_t w1, w2, w3, w4;
    char name[32];
    char text[64];
} PkoxSlotInfo;

/* kind 1: a first-list record; 2: a second-list record, whose two 16-bit
 * values fill `first` (x in the low half, y in the high half: x first in
 * memory) and leave `second` as it was; 0: the end. */
typedef struct PkoxSvrConfig {
    uint16_t kind;
    char name[14];
    uint32_t first;
    uint32_t second;
} PkoxSvrConfig;

PkoxStatus PKOGETSVRCONFIG(const uint8_t* address, uint16_t* cursor, PkoxEnumState* state,
                           PkoxSvrConfig* out);                                                 /* 9 */
PkoxStatus PKOGETPHYSICALLOCATION(uint8_t* address, const uint8_t* identifier,
                                  PkoxPhysicalLocation* out);                                  /* 13 */
PkoxStatus PKOGETSLOTINFO(const uint8_t* address, uint16_t* cursor, PkoxEnumState* state,
                          PkoxSlotInfo* out);                                                  /* 14 */
/* serverName: 16 bytes or null. */
PkoxStatus PKODELETESVCONSVR(PkoxNcSession* session, const char* serviceName, const char* serverName);  /* 33 */

/* ------------------------------------------------------------ print services */

enum {
    PKOX_PAPER_PAGE = 16,              /* paper formats handed out per call */
    PKOX_PRINT_FILTERS_MAX = 16,       /* filters of one PKOGETPRINTFILTERS reply */
    PKOX_PRINT_DESTS_MAX = 16          /* summaries of one PKOGETPRINTDESTLIST reply */
};

/* The caller's print-service handle: the fields this library reads. */
typedef struct PkoxPrintService {
    uint8_t reserved1[4];
    ClientIdentity identity;           /* sent first in every request */
    uint8_t reserved2[64];
    uint8_t address[PKOX_ADDRESS_SIZE];
    uint32_t revision;
    int16_t minuteOffset;              /* subtracted from job start times */
} PkoxPrintService;

typedef struct PkoxPaper {
    char name[64];
    uint16_t a;                        /* the service's second value */
    uint16_t b;                        /* the service's first value */
} PkoxPaper;

/* Five names; an empty name ends the list. */
typedef struct PkoxPsNames {
    char names[5][64];
} PkoxPsNames;

typedef struct PkoxFilter {
    uint16_t type;
    char name[32];
    uint32_t first;
    uint32_t second;
    char text[64];
    char text2[64];
} PkoxFilter;

typedef struct PkoxDestSummary {
    char name[64];
    uint16_t value;
    char text[128];
    char paper[64];
} PkoxDestSummary;

typedef struct PkoxDestination {
    char name[64];
    char paper[64];
    uint16_t settings[13];
    char text[32];
    char text2[128];
} PkoxDestination;

typedef struct PkoxJobStatus {
    char text1[64];
    char text2[128];
    uint32_t value;
    char text3[32];
} PkoxJobStatus;

/* `formats` holds PKOX_PAPER_PAGE records. */
PkoxStatus PKOGETPAPERFORMATSEX(const PkoxPrintService* service, uint16_t* cursor, PkoxPaper* formats,
                                uint16_t* count);                                              /* 69 */
PkoxStatus PKOGETPSQUEUEPROPERTIES(const PkoxPrintService* service, uint32_t* value3, uint32_t* value4,
                                   PkoxPsNames* names1, PkoxPsNames* names2);                  /* 70 */
PkoxStatus PKOSETPSQUEUEPROPERTIES(const PkoxPrintService* service, const uint32_t* value3,
                                   const uint32_t* value4, const PkoxPsNames* names1,
                                   const PkoxPsNames* names2);                                 /* 71 */
PkoxStatus PKOADDPAPERFORMAT(const PkoxPrintService* service, const PkoxPaper* format);         /* 72 */
PkoxStatus PKOCHANGEPAPERFORMAT(const PkoxPrintService* service, const PkoxPaper* format);      /* 73 */
PkoxStatus PKODELETEPAPERFORMAT(const PkoxPrintService* service, const PkoxPaper* format);      /* 74 */
/* `filters` holds PKOX_PRINT_FILTERS_MAX records. */
PkoxStatus PKOGETPRINTFILTERS(const PkoxPrintService* service, uint16_t* cursor, PkoxFilter* filters,
                              uint16_t* count);                                                /* 75 */
PkoxStatus PKODELETEPRINTFILTER(const PkoxPrintService* service, const PkoxFilter* filter);     /* 76 */
PkoxStatus PKOADDPRINTFILTER(const PkoxPrintService* service, const PkoxFilter* filter, uint16_t type,
                             uint16_t length, const uint8_t* data);                            /* 77 */
/* `dests` holds PKOX_PRINT_DESTS_MAX records. */
PkoxStatus PKOGETPRINTDESTLIST(const PkoxPrintService* service, uint16_t* cursor, PkoxDestSummary* dests,
                               uint16_t* count);                                               /* 78 */
PkoxStatus PKOGETPRINTDESTINFO(const PkoxPrintService* service, const char* destination, uint16_t capacity,
                               PkoxDestination* out, uint16_t* dataLength, uint8_t* data);     /* 79 */
PkoxStatus PKOSETPRINTDESTINFO(const PkoxPrintService* service, const PkoxDestination* destination,
                               uint16_t length, const uint8_t* data);                          /* 80 */
PkoxStatus PKODELETEPRINTDEST(const PkoxPrintService* service, const char* destination);        /* 81 */
PkoxStatus PKOSETPRINTJOBSTARTTIMEALT(const PkoxPrintService* service, uint32_t job, int32_t start);  /* 96 */
PkoxStatus PKOGETPRINTJOBDESTSTATUS(const PkoxPrintService* service, uint32_t job, PkoxJobStatus* out);  /* 97 */

/* ------------------------------------------------------------ NetWare servers */

enum {
    PKOX_E_ARGUMENT_NULL = 154,        /* a required argument of a NetWare-server export is null */
    PKOX_E_NOT_ADMIN = 1033,           /* the caller is not in the server's administrator list */
    PKOX_NW_PROGRAM_BATCH = 10,
    PKOX_NW_SERVICE_BATCH = 14,
    PKOX_NW_VOLUMES_SIZE = 512         /* 32 entries of 16 bytes */
};

typedef struct PkoxNwProgram {
    char name[14];
    char text[64];
    uint16_t value;
    uint8_t bytes[2];                  /* in the order received */
    char text2[64];
} PkoxNwProgram;

typedef struct PkoxNwService {
    char name[64];
    uint16_t value;
} PkoxNwService;

/* A batch enumeration of a NetWare server's programs or services. */
typedef struct PkoxBatchEnumState {
    uint32_t continuation;             /* 0: the last batch has been fetched */
    uint16_t lastBatch;
    uint16_t index;
    uint16_t count;
    union {
        PkoxNwProgram programs[PKOX_NW_PROGRAM_BATCH];
        PkoxNwService services[PKOX_NW_SERVICE_BATCH];
    } batch;
    uint8_t port[PKOX_ADDRESS_SIZE];
} PkoxBatchEnumState;

/* Port caches are 16-byte addresses of the caller, empty until filled. */
PkoxStatus PKOGETNWSVRPROGRAMS(PkoxNcSession* session, uint32_t reserved, const char* serverName,
                               uint16_t* restart, PkoxBatchEnumState* state, PkoxNwProgram* out);  /* 21 */
PkoxStatus PKOGETNWSVRSVCS(PkoxNcSession* session, uint32_t reserved, const char* serverName,
                           uint16_t* restart, PkoxBatchEnumState* state, PkoxNwService* out);      /* 22 */
PkoxStatus PKOGETNWUSERINFO(PkoxNcSession* session, uint8_t* portCache, const char* serverName,
                            const char* userName, char* text, uint16_t textLength, uint32_t* first,
                            uint32_t* second, uint32_t* third, uint16_t* secondCall, uint32_t* fourth,
                            uint32_t* flagsBit, uint32_t* fifth);                                  /* 23 */
PkoxStatus PKOSETNWUSERINFO(PkoxNcSession* session, uint8_t* portCache, const char* serverName,
                            const char* userName, const char* text, uint32_t first, uint32_t second,
                            uint16_t setFlag);                                                     /* 24 */
PkoxStatus PKOGETNWSVRVOLS(PkoxNcSession* session, uint8_t* portCache, uint16_t alternative,
                           const char* serverName, uint32_t* continuation, uint8_t* volumes);      /* 25 */
PkoxStatus PKOGETNWUSERVOLUSAGE(PkoxNcSession* session, uint8_t* portCache, const char* serverName,
                                const char* userName, const char* volumeName, uint32_t* limitSet,
                                uint32_t* limit, uint32_t* inUse);                                 /* 26 */
PkoxStatus PKOSETNWUSERVOLUSAGE(PkoxNcSession* session, uint8_t* portCache, const char* serverName,
                                const char* userName, const char* volumeName, uint16_t flagOne,
                                uint16_t flagTwo, uint32_t limit);                                 /* 27 */
PkoxStatus PKOGETNWPORT(PkoxNcSession* session, const char* serverName, uint8_t* portCache,
                        uint8_t* port);                                                            /* 28 */

/* ------------------------------------------------------------ files and access rights */

enum {
    PKOX_E_NO_INTERRUPT = 1,           /* no network interrupt for a file-service request */
    PKOX_E_BAD_PATH = 87,              /* bad path, kind, count, value or entry type */
    PKOX_E_NETWORK_TOO_OLD = 102,
    PKOX_E_NO_WORK_BUFFER = 1106,
    PKOX_E_OLD_SERVICE_FILE = 1107,    /* an old file service keeps no list for a file */
    PKOX_E_OTHER_DRIVE = 1110,
    PKOX_E_NO_DRIVE = 4877,            /* the path does not begin with a drive letter and a colon */
    PKOX_E_BAD_RIGHTS_DATA = 65535,
    PKOX_PATH_SIZE = 260,              /* paths, and PKOPREPENDROOT's buffer */
    PKOX_RIGHTS_LIST_SIZE = 542
};

typedef struct PkoxFileAttributes {
    char text1[15];
    char text2[32];
    char text3[13];
    uint32_t values[7];
} PkoxFileAttributes;

/* An access-rights list, little-endian, laid out by offset:
 *   0 u16 kind requested (0-2; 3 after a failed read) | 2 u16 kind reported
 *   4 char[64] first name | 68 char[64] second name
 *   132, 140, 148 rights pairs 1-3 {u32 directory rights, u32 file rights}
 *   156 u16 flags (bits 1-3: the list's kind) | 158 u16 value 0-7
 *   160 rights pair 4 | 168 u16 entry count 0-5
 *   170 five 74-byte entries {u32 directory rights, u32 file rights,
 *       u16 type 1, 2, 4 or 8, char name[64]}
 *   540 u16 status word: 1 + the element the service reported on, 0 none */
typedef struct PkoxRightsList {
    uint8_t bytes[PKOX_RIGHTS_LIST_SIZE];
} PkoxRightsList;

/* [X:]\root\path into `buffer` (PKOX_PATH_SIZE bytes); a result that does
 * not fit leaves the buffer empty. */
char* PKOPREPENDROOT(const char* root, const char* path, char* buffer);                        /* 18 */
uint32_t PKOGETFILEATTRIBUTES(PkoxNcSession* session, uint8_t* portCache, const char* path,
                              PkoxFileAttributes* out);                                        /* 19 */
uint32_t PKOSETFILEATTRIBUTES(PkoxNcSession* session, uint8_t* portCache, const char* path,
                              uint32_t value);                                                 /* 20 */
PkoxStatus PKOGETACCESSRIGHTSLIST(const char* path, uint16_t kind, PkoxRightsList* list);      /* 29 */
PkoxStatus PKOSETACCESSRIGHTSLIST(const char* path, PkoxRightsList* list);                     /* 30 */
PkoxStatus PKODUPLICATEACCESSRIGHTSLIST(const char* source, const char* target);               /* 31 */
PkoxStatus PKOGETUSERACCESSRIGHTS(const char* userName, const char* path, uint16_t kind,
                                  uint32_t* rights);                                           /* 32 */
PkoxStatus PKOGETACCESSRIGHTSLISTXLATE(const char* path, uint16_t kind, PkoxRightsList* list); /* 2 = 29 */
PkoxStatus PKOGETUSERACCESSRIGHTSXLATE(const char* userName, const char* path, uint16_t kind,
                                       uint32_t* rights);                                      /* 3 = 32 */
PkoxStatus PKOSETACCESSRIGHTSLISTXLATE(const char* path, PkoxRightsList* list);                /* 4 = 30 */

/* ------------------------------------------------------------ NetWare */

enum {
    PKOX_NW_SERVER_SIZE = 48,          /* server, object and volume names: 47 characters and a NUL */
    PKOX_NW_PATH_MAX = 255,            /* paths given to the NetWare exports */
    PKOX_NW_ENTRY_MAX = 12             /* the last component of a path */
};

/* The caller's NetWare connection record: its naming session, the cached
 * port of the vendor's service on the server, the server, the NetWare
 * connection handle (0: none), the connection type of the print calls and
 * whether the server restricts the connection (-1 not yet asked, 0 no,
 * 1 yes). It holds no pointer into the library and may be copied. */
typedef struct PkoxNwConn {
    PkoxNcSession* session;
    uint8_t port[PKOX_ADDRESS_SIZE];
    char server[PKOX_NW_SERVER_SIZE];
    uint16_t reserved1;
    uint16_t reserved2;
    uint16_t handle;
    uint16_t printType;
    int16_t restricted;
} PkoxNwConn;

/* The trustees of a path, one per call: the batch NetWare returned (28
 * bytes of header, 20 entries {u32 object id, u16 rights}, ids in the
 * workstation's order), its iteration handle, the next entry and the
 * batch's count. */
typedef struct PkoxTrusteeScanState {
    uint8_t record[148];
    uint32_t iteration;
    uint16_t index;
    uint16_t count;
} PkoxTrusteeScanState;

uint16_t PKOISNWAVAILABLE(void);                                                               /* 57 */

void PKOINITNWCONN(PkoxNcSession* session, PkoxNwConn* record);                                /* 56 */
PkoxStatus PKOSETNWCONNSERVER(PkoxNwConn* record, const char* server);                         /* 65 */
PkoxStatus PKOGETNWCONNSERVER(PkoxNwConn* record, char* buffer, uint16_t length);              /* 50 */
PkoxStatus PKOSETNWCONNCONNECTION(PkoxNwConn* record, uint16_t handle);                        /* 64 */
PkoxStatus PKOGETNWCONNCONNECTION(PkoxNwConn* record, uint16_t* handle);                       /* 47 */
PkoxStatus PKOGETNWCONNKYPORT(PkoxNwConn* record, uint8_t* port);                              /* 46 */
PkoxStatus PKOGETNWCONNRESTRICTED(PkoxNwConn* record, uint16_t* flag);                         /* 48 */
PkoxNcSession* PKOGETNWCONNNCSESSION(PkoxNwConn* record);                                      /* 49 */
PkoxStatus PKOLOGINTONWSERVER(PkoxNwConn* record);                                             /* 58 */
PkoxStatus PKOLOGOUTNW(uint16_t handle);                                                       /* 109 */
PkoxStatus PKOGETNWUSERID(PkoxNwConn* record, uint32_t* objectId, uint16_t* supervisor);       /* 110 */
PkoxStatus PKOGETNWLOCALCONNECTIONINFO(uint16_t index, uint16_t* count, uint16_t* handle, char* buffer,
                                       uint16_t length);                                       /* 108 */

PkoxStatus PKOMAPNWIDTONCNAME(PkoxNwConn* record, uint32_t objectId, char* buffer, uint16_t length,
                              uint16_t* kind);                                                 /* 59 */
PkoxStatus PKOMAPNWIDTONWNAME(PkoxNwConn* record, uint32_t objectId, char* buffer, uint16_t length,
                              uint16_t* type);                                                 /* 60 */
PkoxStatus PKOMAPNWNAMETONWID(PkoxNwConn* record, const char* name, uint16_t type, uint32_t* objectId);  /* 61 */
PkoxStatus PKOMAPNWVOLTONCNAME(PkoxNwConn* record, const char* volume, char* buffer, uint16_t length);   /* 62 */
PkoxStatus PKOMAPNCNAMETONWID(PkoxNwConn* record, const char* ncName, uint32_t* objectId);       /* 63 */
PkoxStatus PKOSCANNWBINDERY(PkoxNwConn* record, uint16_t type, uint32_t* lastId, char* buffer, uint16_t length,
                            uint16_t* foundType);                                              /* 106 */
PkoxStatus PKOISNWOBJECTINSET(PkoxNwConn* record, const char* name, uint16_t type, const char* property,
                              const char* member, uint16_t memberType);                        /* 98 */
PkoxStatus PKOGETNWSVRINFO(PkoxNwConn* record, uint16_t* sftLevel, uint16_t* ttsLevel, uint16_t* maxConnections,
                           uint16_t* connectionsInUse, uint16_t* volumes, uint32_t* network, uint32_t* serial,
                           uint16_t* application, char* revision, uint16_t revisionLength, char* revisionDate,
                           uint16_t revisionDateLength, char* node, uint16_t nodeLength);       /* 104 */
PkoxStatus PKOGETNWSVRVOLINFO(PkoxNwConn* record, uint16_t* volume, char* name, uint16_t nameLength, char* ncName,
                              uint16_t ncNameLength, uint16_t* totalBlocks, uint16_t* sectors,
                              uint16_t* freeBlocks, uint16_t* totalEntries, uint16_t* freeEntries,
                              uint16_t* removable);                                            /* 105 */

/* Drives (A = 1), trustees, directory and file information. Paths begin
 * with the letter and colon of a drive NetWare has mapped. */
PkoxStatus PKOGETNWDRIVEMAPPING(PkoxNwConn* record, uint16_t drive, char* dirName, uint16_t dirLength, char* path,
                                uint16_t pathLength);                                          /* 52 */
PkoxStatus PKOSETNWDRIVEMAPPING(PkoxNwConn* record, uint16_t drive, const char* target, const char* subpath);  /* 66 */
PkoxStatus PKODELETENWDRIVEMAPPING(uint16_t drive, uint16_t value);                            /* 45 */
PkoxStatus PKOADDNWFILETRUSTEE(PkoxNwConn* record, const char* path, const char* name, uint16_t type,
                               uint16_t rights);                                               /* 39 */
PkoxStatus PKODELETENWFILETRUSTEE(PkoxNwConn* record, const char* path, const char* name, uint16_t type);  /* 44 */
PkoxStatus PKOGETNWFILETRUSTEE(PkoxNwConn* record, const char* path, uint16_t* restart, PkoxTrusteeScanState* state,
                               uint32_t* objectId, uint16_t* rights);                          /* 54 */
PkoxStatus PKOGETNWDIRECTORYINFORMATION(PkoxNwConn* record, const char* path, char* owner, uint16_t ownerLength,
                                        int32_t* created, uint16_t* rights);                   /* 51 */
PkoxStatus PKOSETNWDIRECTORYINFORMATION(PkoxNwConn* record, const char* path, const char* owner, uint16_t ownerType,
                                        int32_t created, uint16_t rights);                     /* 67 */
PkoxStatus PKOGETNWFILEINFORMATION(PkoxNwConn* record, const char* path, uint32_t* owner, int32_t* created,
                                   int32_t* modified, int32_t* archived, int32_t* accessed, uint32_t* attributes,
                                   uint16_t* inherited, uint16_t* effective, uint32_t* size);  /* 53 */
PkoxStatus PKOSETNWFILEINFORMATION(PkoxNwConn* record, const char* path, uint32_t owner, int32_t created,
                                   int32_t modified, int32_t archived, uint32_t attributes,
                                   uint16_t inherited);                                        /* 68 */
PkoxStatus PKOGETNWUSERACCESSRIGHTS(PkoxNwConn* record, const char* name, uint16_t type, const char* path,
                                    uint16_t* rights);                                         /* 55 */

/* The stored print-server configuration (PKOCONFIGNWPRINT). */
enum {
    PKOX_E_PRINT_KIND = 7780,          /* bad kind (and bad print-server operation) */
    PKOX_E_PRINT_OPERATION = 7781,
    PKOX_E_PRINT_ATTRIBUTE = 7782,     /* attribute not supported */
    PKOX_PRINT_DATA_SIZE = 1072
};

typedef struct PkoxPrintAttrValue {
    char name[PKOX_NW_SERVER_SIZE];
    uint32_t number1;
    uint32_t number2;
    uint8_t data[PKOX_PRINT_DATA_SIZE];
    uint16_t word;
} PkoxPrintAttrValue;

/* kind 0 print server, 1 printer, 2 print queue; operation 0 add, 1 delete,
 * 2 verify, 3 first, 4 next, 5 end scan, 6 add attribute, 7 delete
 * attribute, 8 modify attribute, 9 first attribute, 10 next attribute,
 * 11 end attribute scan; attribute 0-37, or -1 with kind 0 for the list of
 * file servers the print server attends. The request must stay in place
 * during the call: the values handed to NetWare point into it. */
typedef struct PkoxPrintConfigRequest {
    uint16_t kind;
    uint16_t operation;
    char firstName[PKOX_NW_SERVER_SIZE];
    char secondName[PKOX_NW_SERVER_SIZE];
    int16_t attribute;
    uint32_t scan;
    PkoxPrintAttrValue value;
    PkoxPrintAttrValue oldValue;
} PkoxPrintConfigRequest;

PkoxStatus PKOCONFIGNWPRINT(PkoxNwConn* record, PkoxPrintConfigRequest* request);               /* 38 */

/* A running print server and the queues and jobs of a file server. */
enum {
    PKOX_E_NO_MORE_JOBS = 0x7760,
    PKOX_PRINT_AREA_SIZE = 166
};

/* The caller's connection to a running print server through a NetWare
 * connection record: the print server's name, the access level its last
 * login gave (-1 after initialisation, 0 after the end) and the print
 * server connection (0: not attached). */
typedef struct PkoxSpxConn {
    PkoxNwConn* conn;
    char printServer[PKOX_NW_SERVER_SIZE];
    int16_t accessLevel;
    uint16_t id;
} PkoxSpxConn;

/* A print-server command: operation 0-12, printer number, and a result
 * area laid out by offset (little-endian) by operation:
 *   0, 6, 10, 12: u16 argument (its low byte is passed); 2: u16 argument
 *   7: u16 a, u16 b (low bytes passed), u32, u16; 8: u16 form number
 *   4 (job status): u32, u32, u32 at 0, 4, 8; u16 at 12, 14, 16, 18; file
 *     server at 20 (48), queue at 68 (48), description at 116 (50)
 *   5 (printer status): four u16 at 0-7 (one byte each), u16 at 8, form
 *     name at 10 (13), printer name at 23 (the rest)
 *   11 (print server information): six u16 at 0-11 (answer bytes 0-5),
 *     answer bytes 6-9 at 12, u16 at 16 (answer byte 10), u16 at 18 the
 *     connection's access level */
typedef struct PkoxPrintServerRequest {
    uint16_t operation;
    uint16_t printer;
    uint8_t area[PKOX_PRINT_AREA_SIZE];
} PkoxPrintServerRequest;

/* A job request: operation 0 first job, 1 next job, 2 end the list, 3 read
 * the job, 4 change it, 5 change its position, 6 remove it. The job list
 * is the library's, from operation 0 until it is used up or ended. */
typedef struct PkoxJobRequest {
    uint16_t operation;
    uint16_t jobCount;
    uint32_t queueId;
    void* jobList;
    uint32_t clientId;
    uint32_t targetServerId;
    uint32_t servicingServerId;
    uint32_t fileSize;
    int32_t targetTime;
    int32_t entryTime;
    uint16_t state;            /* 1 held, 2 ready, 3 being serviced, 4 waiting for its time */
    uint16_t jobNumber;
    uint16_t position;
    uint16_t tabSize;
    uint16_t copies;
    uint16_t controlFlags[2];  /* job control bits 0x40 and 0x80 */
    uint16_t printFlags[4];    /* client flag bits 0x0800, 0x1000, 0x4000, 0x8000 */
    char description[50];
    char text1[13];
    char text2[13];
    char text3[107];
} PkoxJobRequest;

void PKOINITNWSPXCONN(PkoxNwConn* conn, PkoxSpxConn* record);                                  /* 87 */
void PKOSETNWSPXCONNPRINTSERVER(PkoxSpxConn* record, const char* name);                        /* 88 */
void PKOGETNWSPXCONNPRINTSERVER(PkoxSpxConn* record, char* buffer, uint16_t length);           /* 86 */
void PKOGETNWSPXCONNNWCONNECTION(PkoxSpxConn* record, PkoxNwConn** conn);                      /* 85 */
void PKOGETNWSPXCONNACCESSLEVEL(PkoxSpxConn* record, int16_t* level);                          /* 83 */
PkoxStatus PKOGETNWSPXCONNCONNECTION(PkoxSpxConn* record, uint16_t* id);                       /* 84 */
PkoxStatus PKOENDNWSPXCONN(PkoxSpxConn* record);                                               /* 82 */
PkoxStatus PKOMANAGENWPRINTSERVER(PkoxSpxConn* record, PkoxPrintServerRequest* request);       /* 89 */
PkoxStatus PKOMANAGENWPRINTJOBS(PkoxNwConn* record, PkoxJobRequest* request);                   /* 5 */
PkoxStatus PKOGETNWPRINTQUEUESTATUS(PkoxNwConn* record, uint32_t queueId, uint16_t* acceptsJobs,
                                    uint16_t* acceptsServers, uint16_t* servicing, uint16_t* jobs,
                                    uint16_t* servers, uint8_t* serverIds);                    /* 90 */
PkoxStatus PKOSETNWPRINTQUEUESTATUS(PkoxNwConn* record, uint32_t queueId, uint16_t acceptsJobs,
                                    uint16_t acceptsServers, uint16_t servicing);              /* 91 */
PkoxStatus PKOGETNWPRINTFORM(PkoxNwConn* record, uint32_t* scan, char* name, uint16_t length, uint16_t* number,
                             uint16_t* formLength, uint16_t* width);                           /* 95 */

/* Queue servicing across file servers and notify objects. A list lives in
 * nodes of the library hanging from the caller's anchor between calls:
 * call type 0 builds it and returns its first entry, 1 the next, 2 frees
 * it; an entry is freed as it is returned; the end gives 2. */
typedef struct PkoxPrintList {
    void* first;
} PkoxPrintList;

PkoxStatus PKOCONFIGNWQUEUE(PkoxNcSession* session, const char* queueServer, const char* queue,
                            const char* printServerServer, const char* printServer, const char* printer,
                            uint16_t priority, uint16_t configure, uint16_t running, uint16_t* step);  /* 99 */
PkoxStatus PKOLISTNWSERVICINGPRINTERS(PkoxNcSession* session, const char* fileServer, const char* queue,
                                      uint16_t callType, PkoxPrintList* list, char* printServerServer,
                                      uint16_t printServerServerLength, char* printServer,
                                      uint16_t printServerLength, char* printer, uint16_t printerLength,
                                      uint16_t* number, uint16_t* flags, uint16_t* priority, uint16_t* running,
                                      uint16_t* runningPriority);                              /* 100 */
PkoxStatus PKOLISTNWSERVICEDQUEUES(PkoxNcSession* session, const char* fileServer, const char* printServer,
                                   const char* printer, uint16_t callType, PkoxPrintList* list, char* queueServer,
                                   uint16_t queueServerLength, char* queue, uint16_t queueLength, uint16_t* number,
                                   uint16_t* flags, uint16_t* priority, uint16_t* running,
                                   uint16_t* runningPriority);                                 /* 101 */
PkoxStatus PKOCONFIGNWNOTIFYOBJECT(PkoxNcSession* session, const char* fileServer, const char* printServer,
                                   const char* printer, const char* objectServer, const char* objectName,
                                   uint16_t objectType, uint16_t first, uint16_t next, uint16_t configure,
                                   uint16_t running);                                          /* 102 */
PkoxStatus PKOLISTNWNOTIFYOBJECTS(PkoxNcSession* session, const char* fileServer, const char* printServer,
                                  const char* printer, uint16_t callType, PkoxPrintList* list, char* objectServer,
                                  uint16_t objectServerLength, char* objectName, uint16_t objectNameLength,
                                  uint16_t* objectType, uint16_t* first, uint16_t* next, uint16_t* configured,
                                  uint16_t* running);                                          /* 103 */

/* For programs that link the library: registers "PKOAPIX.DLL" with the
 * module registry, whose first LoadLibrary runs LibMain and whose last
 * FreeLibrary runs WEP. */
void pkoxInstall(void);

#ifdef __cplusplus
}
#endif
