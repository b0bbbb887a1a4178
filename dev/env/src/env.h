// The environment: where everything lives, and how the mail core is set up.
//
// At start-up this module reads the environment variables ("MV", "OMAIL",
// "OMAILUSER", "VUREDIRO"), establishes the directory table, finds or
// creates the user's mail directory through the "OMAIL.INI" files of
// candidate directories, reads the configuration files (keyword = value
// lines) in passes and, for the MHS transport, detects an MHS installation
// and reads its setup file.  Every other module asks it for the path of a
// product file by number (envProductPath).
//
// Directory entries and text settings are tracked strings: copies owned by
// this module that stay valid until the next envResetSettings/envTerm.
//
// Product files: entry n of "CST#" 1792 of the product resource file is one
// byte holding the directory kind (1-6) followed by the name.  Keywords:
// entry n of "CST#" 1793 is configuration keyword n.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "omtypes.h"

// ---- directory kinds and product files ------------------------------------------
using DirKind = uint8_t;
inline constexpr DirKind kDirUser = 1;      // the user's mail directory
inline constexpr DirKind kDirProgram = 2;   // program directory
inline constexpr DirKind kDirShared = 3;    // shared configuration directory
inline constexpr DirKind kDirWork = 4;      // work directory (temporary files)
inline constexpr DirKind kDirMailRoot = 5;  // network mail root
inline constexpr DirKind kDirNone = 6;      // bare names, relative to the current directory

using ProductFileId = uint16_t;
using ConfigKeyword = uint8_t;
inline constexpr int kEnvKeywordCount = 73;

// Each entry ends in '\' (or ':' for a bare drive), or is null when unset.
// Entry 6 is a constant empty text.
struct EnvDirectories {
    const char* entry[7] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ""};  // by DirKind; [0] unused
    const char* mailDirsRoot = nullptr;  // base of the users' mail directories
};
const EnvDirectories& envDirectories();

inline constexpr size_t kEnvPathMax = 256;   // path buffers, NUL included
inline constexpr size_t kEnvPoolSize = 80;   // tracked strings remembered for the reset

// Statuses of this module.
inline constexpr StatusCode kEnvNoMemory = 12;
inline constexpr StatusCode kEnvBadArgument = 22;
inline constexpr StatusCode kEnvResourceMissing = 1029;
inline constexpr StatusCode kEnvInUse = 1034;
inline constexpr StatusCode kEnvBadUserDir = 1101;
inline constexpr StatusCode kEnvNoWorkDir = 1108;
inline constexpr StatusCode kEnvNoMailDir = 1127;
inline constexpr StatusCode kEnvNoMailRoot = 1140;
inline constexpr StatusCode kEnvMissingDir = 1197;   // message shown, then 105 returned
inline constexpr StatusCode kEnvBadValue = 1380;
inline constexpr StatusCode kEnvNoExtraConfig = 1382;
inline constexpr StatusCode kEnvNoUserDir = 1408;
inline constexpr StatusCode kEnvNoBase = 1409;
inline constexpr StatusCode kEnvBaseMissing = 1410;
inline constexpr StatusCode kEnvNoUserName = 1411;
inline constexpr StatusCode kEnvCannotEstablish = 1412;
inline constexpr StatusCode kEnvMhsServerA = 1485;
inline constexpr StatusCode kEnvMhsServerB = 1492;

// ---- start-up and shut-down ----------------------------------------------------------
StatusCode envInitProgramDir();
StatusCode envSetProgramDir();
// userName: length-prefixed text or null.  1408, 1411 and 1412 come back as 1127.
StatusCode envInit(const uint8_t* userName, bool create);
// The whole start-up search.  Empty texts count as null.  userName may be
// converted in place to the OEM character set, so it must be writable.
StatusCode envSetup(char* userName, const char* userDir, const char* mailRoot, bool full, bool create,
                    bool noEnvironmentUser);
StatusCode envReadConfigFiles();  // the files are read by envSetup: 0
// What envInitProgramDir or envSetup found wrong when it failed, for the user:
// the file and keyword of a bad value, the path of a missing directory, where
// the program directory was looked for.  "" after a start-up call that
// succeeded or has nothing to add.
const char* envFailureDetail();
void envResetSettings();
StatusCode envResetSettingsStatus();  // the same, with the status of re-making the kept texts
void envTerm();
bool envInitialised();

// Entry points in the shapes of the core start-up's hooks.
// flags bit 0: create the user's mail directory when it is missing.
StatusCode envInitFlags(const uint8_t* userName, uint16_t flags);
const char* envProgramDirText();     // DirKind 2, "" when unknown
const char* envRuleDatabasePath();   // product file 4; valid until the next call
bool envConfigUserNamePStr(uint8_t* name);          // keyword 17 as a length-prefixed text
void envSetConfigUserNamePStr(const uint8_t* name);

// The extra configuration file (the tools' configuration option); null: none.
// The text is copied.
StatusCode envSetExtraConfigFile(const char* path);
// The product-directory override used instead of "OMAIL" when set (the tools' -E).
StatusCode envSetUserDirOverride(const char* path);

// ---- tracked strings ---------------------------------------------------------------------
// New tracked copy of text in *out.  12 when no block can be had.  Past the
// pool's 80 remembered entries a copy is still made and returned; it is kept
// in an overflow list that only envTerm frees (envPoolOverflow counts it).
StatusCode envStrDup(const char* text, const char** out);
// The same with the destination first, as the synchroniser's code spells it.
inline StatusCode envStrDup(const char** out, const char* text) { return envStrDup(text, out); }
size_t envPoolCount();
size_t envPoolOverflow();

// ---- directories and product paths ------------------------------------------------------
StatusCode envSetDirectory(const char* text, const char** entry, const char* messageName);
StatusCode envSetDirKind(DirKind kind, const char* text, const char* messageName);
// Directory of the kind followed by the name; "" for a number without an entry
// or with a kind outside 1-6.  The result is cut at size - 1.
void envProductPath(ProductFileId n, char* out, size_t size);
std::string envProductPathString(ProductFileId n);
// Product file 59 as a host path (the daylight-saving rules of the time module).
bool envDstRuleFilePath(std::string* path);

// ---- user directory search -----------------------------------------------------------------
// base: null for the mail directories root.  size: of outPath.
StatusCode envFindUserDir(const char* base, const char* userName, size_t size, char* outPath, char* outName13);
StatusCode envMakeUserDir(const char* base, const char* userName, size_t size, char* outPath, char* outName13);
std::string envDeriveDirName(const char* userName);
// 0 and the value, 82 when the key or file is missing, 12 without memory.
StatusCode envReadIniValue(const char* file, char separator, const char* key, char* out, size_t size);

// ---- text files ----------------------------------------------------------------------------------
// A loaded text: NUL-terminated, owned by the block.
struct EnvTextBlock {
    std::vector<char> bytes;  // empty when not loaded; else ends in NUL
    const char* text() const { return bytes.empty() ? "" : bytes.data(); }
};
StatusCode envLoadTextFile(const char* path, EnvTextBlock* block);
void envFreeTextFile(EnvTextBlock* block);
// Copies the next line (tabs turned into blanks) into line (cut at size - 1);
// the position after it, or null at the end of the text.
const char* envNextLine(const char* position, char* line, size_t size);

// ---- configuration ---------------------------------------------------------------------------------
StatusCode envParseConfig(const char* text, bool firstPass, bool directoryOnly);
bool envParseText(size_t size, const char* value, char* out);
bool envParseBool(const char* value, uint8_t* out);
bool envParseLong(const char* value, int32_t* out);
bool envParseInt(const char* value, int16_t* out);
bool envParseChar(const char* value, char* out);
bool envLookupWord(const char* text, int16_t listId, int* index);
// Cuts *text at the first separator: *length is the piece's length, *text
// moves past the separator (or to the end).  False when nothing is left.
bool envSplitAt(const char** text, char separator, size_t* length);
// Copies the trimmed text after the first '=' of line.
bool envParseKeyValue(const char* line, size_t size, char* out);
// Entry n (from 1) of a "CST#" list; false when the list or entry is missing or empty.
bool envListEntry(int16_t listId, int n, std::string* out);

// Settings by keyword number.  Booleans are 0/1; enumerations, numbers and
// the flag word as stored.  Keyword 33 names the setting of keyword 12.
int32_t envSettingNumber(ConfigKeyword keyword);
void envSetSettingNumber(ConfigKeyword keyword, int32_t value);
const char* envSettingText(ConfigKeyword keyword);  // null when unset
StatusCode envSetSettingText(ConfigKeyword keyword, const char* text);
void envTdbCacheSlots(uint8_t* pageSlots, uint8_t* largeSlots);  // keyword 24
uint8_t envNetStoreModeConfigured();                          // keyword 54 as read
uint16_t envStoreCharSet();                                   // keyword 50

// Settings by meaning (each is one of the numbered settings above).
const char* envUserMailDir();                 // DirKind 1
const char* envTempDir();                     // DirKind 4
StatusCode envSetTempDir(const char* dir);    // remembered and restored by the synchroniser
inline bool envNetStoreMode() { return envSettingNumber(54) != 0; }
inline void envSetNetStoreMode(bool on) { envSetSettingNumber(54, on ? 1 : 0); }
inline uint16_t envLineWidth() { return static_cast<uint16_t>(envSettingNumber(15)); }
inline void envSetLineWidth(uint16_t w) { envSetSettingNumber(15, w); }
inline uint8_t envNameDisplay() { return static_cast<uint8_t>(envSettingNumber(11)); }
inline uint16_t envNcdaValue() { return static_cast<uint16_t>(envSettingNumber(70)); }
inline uint8_t envTransportValue() { return static_cast<uint8_t>(envSettingNumber(32)); }
inline bool envRightsByInterrupt() { return envSettingNumber(69) != 0; }
inline bool envTextSizeCheck() { return envSettingNumber(9) != 0; }
inline const char* envReceivedFolder() { return envSettingText(10); }
inline bool envStripBareLineFeeds() { return envSettingNumber(28) != 0; }
inline bool envPackStepSwitch() { return envSettingNumber(14) != 0; }
inline bool envPackingSetting() { return envSettingNumber(44) != 0; }
inline uint8_t envSenderDisplay() { return static_cast<uint8_t>(envSettingNumber(71)); }
inline bool envTrackModified() { return envSettingNumber(51) != 0; }
inline void envSetTrackModified(bool on) { envSetSettingNumber(51, on ? 1 : 0); }
inline bool envTrackCopied() { return envSettingNumber(52) != 0; }
inline void envSetTrackCopied(bool on) { envSetSettingNumber(52, on ? 1 : 0); }
inline uint32_t envFlagWord() { return static_cast<uint32_t>(envSettingNumber(25)); }
inline const char* envConfiguredUserName() { return envSettingText(17); }
inline bool envEventOption() { return envSettingNumber(64) != 0; }
inline const char* envAddInDir() { return envSettingText(5); }

// ---- identity and MHS state -------------------------------------------------------------------------
const char* envUserName();       // tracked; null when unknown
const char* envUserAddress();
const char* envSecondAddress();
const char* envMhsMailbox();
const char* envLockPath();       // "" when no lock is held

struct EnvMhsFlags {
    bool flavourA = false;          // product file 54 exists
    bool flavourB = false;          // product file 64 exists
    bool networkSwitch = false;     // "VUREDIRO" starts with Y
    bool mailRootFromEnv = false;   // "MV" or the argument set DirKind 5
    bool marker61 = false;
    bool userDirHoldsRules = false;
    bool mailboxFound = false;
    bool userMode = false;          // mode letter 'P'
    bool kindConfigured = false;    // keyword 41 given
    bool kindSet = false;
    bool exchangeEnabled = false;
    uint16_t kind = 70;
    uint8_t mailRootServerVersion = 3;
    uint8_t programServerVersion = 3;
    bool mixedServerVersions = false;
    bool dsContextHeld = false;
};
const EnvMhsFlags& envMhsFlags();

// ---- MHS installation files ----------------------------------------------------------------------------
// In memory only; filled from the MHS setup file (product file 56), keyword
// k of "CST#" 1803 naming field k.
struct MhsConfig {
    char mode = 0;            // 1: 'P' = user mode
    char f2[254] = {};
    char f3[9] = {};          // workgroup of the user address
    char f4[254] = {};
    char f5[9] = {};          // MHS user name
    char f6[254] = {};
    char f7[9] = {};
    char f8[9] = {};
    char f9[25] = {};
    char f10[61] = {};
    uint8_t f11 = 0;
    uint8_t f12 = 0;
    char f13[6] = {};
    char f14[8] = {};
    uint16_t f15 = 0;
    uint16_t f16 = 0;
    char f17[40] = {};
    char f18[129] = {};
    char f19[37] = {};
    char f20[9] = {};
    char f21[9] = {};
    int32_t f22 = 0;
    char f23[33] = {};
    char f24[33] = {};
    char f25[33] = {};
    char f26[254] = {};
    char f27[33] = {};
    char f28[33] = {};
    char f28b[33] = {};       // keyword 28 fills this too
    char f29[254] = {};
    char f30[254] = {};
    char f31[9] = {};
    char f32[9] = {};
    char f33[9] = {};
    char f34[9] = {};
    char f35[9] = {};
    uint16_t f36 = 0;         // MHS kind number
    char f37 = 0;
    char f39[256] = {};       // MHS installation root
    char root[256] = {};      // network mail root, base of the "mhs\" paths
};

struct MhsRouting {
    char t1[33] = {}, t2[33] = {}, t3[254] = {}, t4[33] = {}, t5[33] = {}, t6[254] = {}, t7[254] = {};
    const char* text[7] = {};  // null: the open section did not give that text
};

// The record held by the start-up (null when none).
const MhsConfig* envMhsConfig();
// A new record read from product file 56 (null without memory); the caller owns it.
MhsConfig* envReadMhsConfig();
void envFreeMhsConfig(MhsConfig* record);
StatusCode envWriteMhsConfig(const MhsConfig* record);
StatusCode envCheckMhsConfig(const MhsConfig* record);
StatusCode envMhsServerFilePresent(bool report);
StatusCode envCountMhsOutgoing(uint16_t* count);
// Names (without extension) of the MHS files "mhs\sys\*.mdf", "*.net", "*.hst".
// false for an empty root field (no list).
bool envListMhsDomains(std::vector<std::string>* out);
bool envListMhsNetworks(std::vector<std::string>* out);
bool envListMhsHosts(std::vector<std::string>* out);
// The member list of a domain file; false for a refused or missing name.
bool envReadMhsDomainList(const char* name, std::vector<std::string>* out);
StatusCode envReadMhsRouting(const char* network, const char* host, MhsRouting* record);
// format: a literal of the caller's code with two "%s" (keyword, value).
void envFormatSetting(char* out, size_t size, const char* format, const char* keyword, const char* value);

// ---- seams ------------------------------------------------------------------------------------------------
// What this module needs from modules above or beside it.  Each entry has a
// safe default; the core start-up fills in the real providers, tests fakes.
struct EnvSeams {
    // Resource (type, id) of the product resource file.  Default: the resource
    // manager when it is linked, else none (false).
    bool (*loadResource)(const char* type, int16_t id, std::vector<uint8_t>* out) = nullptr;
    // Memory for tracked strings.  Default: the heap.  Null result: 12.
    char* (*allocText)(size_t size) = nullptr;
    void (*freeText)(char* block) = nullptr;
    // Error recorder / log.  Default: nothing.
    void (*report)(const char* src, int line, StatusCode status, bool logged, const char* text) = nullptr;
    // Shows a user message with one text argument.  Default: standard error.
    void (*showError)(StatusCode code, const char* argument) = nullptr;
    // Transport platform code K: 0 MHS on NetWare, 2 the vendor network, 7 a third kind.  Default 2.
    int (*platformCode)() = nullptr;
    // Network detection.  Defaults: no NetWare drive (0), no networks (0),
    // no user name (82), version 3, no directory services (1).
    int (*netKindOfPath)(const char* path) = nullptr;
    uint16_t (*netGetKinds)() = nullptr;
    StatusCode (*netGetUserNameForPath)(const char* path, char* out, size_t size) = nullptr;
    uint8_t (*nwGetServerVersion)(const char* path) = nullptr;
    StatusCode (*nwDsCheckLogin)() = nullptr;
    void (*nwDsRelease)() = nullptr;
    // ANSI to OEM in place.  Default: unchanged.
    void (*ansiToOem)(char* text) = nullptr;
    // The synchroniser's switch that lets the start-up take the network store
    // path from its configuration.  Default: set.
    bool (*storeLookupSwitch)() = nullptr;
    // In-use test of the private rule database and its release.  Default: an
    // open of the file that denies every other opener, held until released.
    StatusCode (*inUseTest)(const char* path) = nullptr;
    void (*releaseUse)(const char* path) = nullptr;
    // Module file name of the program (128 characters).  Default: the
    // process's executable through the DOS layer's drive map.
    bool (*moduleFileName)(char* out, size_t size) = nullptr;
    // List separator of the international settings.  Default ','.
    char (*listSeparator)() = nullptr;
    // The log's own settings (keywords 65, 66) and its mail directory.  Default: nothing.
    void (*logSetPath)(const char* path) = nullptr;
    void (*logSetFlushEach)(bool on) = nullptr;
    void (*logSetUserDir)(const char* dir) = nullptr;
    // Environment variable.  Default: the process environment.
    const char* (*getEnv)(const char* name) = nullptr;
};
void envSetSeams(const EnvSeams* seams);  // nullptr: all defaults
const EnvSeams* envGetSeams();
// Test seam: envTerm, then every setting and flag as at program start
// (the reset keeps some of them for the life of the process).
void envResetForTest();
