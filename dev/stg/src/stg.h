// Settings store: numbered settings with text values in layers that
// override each other, their lock records, typed accessors, named settings
// (a section and a key joined by a full stop) and the settings text file.
//
// SettingId = 0x4000 + group * 64 + kind * 16 + item (item 0-15, group 0-54):
//   kind 0 the value, 1 its lock record (first character the lock letter),
//   2 the string-table entry of the value's built-in default, 3 a fourth
//   kind read under its own number.
// Layers: 2 user, 3 administrator, 4 built-in defaults, 5 per-directory user
// file, 6 system file. Scope 0 reads 2, 3, 4; scope 1 reads 5, 6, 4.
// Lock records are trusted only from the layer an administrator writes:
// scope 0 reads them from layer 3 (then the default), scope 1 from layer 6,
// and a lock record is never stored in the user layer.
// Lock letters: 'D' the user's value is ignored and the setting hidden,
// 'I' hidden and fixed, 'R' visible but fixed.
//
// Settings text (lines end with LF; CR, LF or a tab ends a line read):
//   ;comment
//   [section]            the numbered section (string 32752) holds setting
//   key=value            names as keys ("P_" + name: its lock record); the
//                        message section (string 464) keys 465 text line,
//                        466 box type, 467 caption, 468 delete mode; any
//                        other section holds named settings section.key.
//   Values escape NUL 7 8 9 10 11 12 13 " ' \ as \0 \a \b \t \n \v \f \r \" \' \\.
//
// One process-wide store, no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "omtypes.h"
#include "tdb.h"

using SettingId = uint16_t;

inline constexpr uint8_t kStgScopeUser = 0, kStgScopeDir = 1;
inline constexpr uint8_t kStgUser = 2, kStgAdmin = 3, kStgDefaults = 4, kStgDir = 5, kStgSystem = 6;
inline constexpr uint8_t kStgKindValue = 1, kStgKindLock = 2;  // kinds of stgGet/stgPut

inline constexpr StatusCode kStgNotFound = 105;
inline constexpr StatusCode kStgAbsent = 82;
inline constexpr StatusCode kStgRefused = 1169;     // a lock record offered to the user layer
inline constexpr StatusCode kStgReadFailed = 1322;
inline constexpr StatusCode kStgWriteFailed = 1323;
inline constexpr StatusCode kStgNoLayer = 1314;
inline constexpr uint16_t kStgChangeMessage = 3026;

// String-table entries the store reads.
inline constexpr uint16_t kStgTextFileName = 5, kStgMsgSection = 464, kStgMsgText = 465, kStgMsgType = 466,
                          kStgMsgCaption = 467, kStgMsgDelete = 468, kStgNumberedSection = 32752,
                          kStgDefaultText = 32756, kStgDefaultCaption = 32757, kStgDeleteText = 32758,
                          kStgDeleteCaption = 32759;
inline constexpr SettingId kStgImportTime = 0x4041, kStgProfile = 0x4042;

// ---- ids -------------------------------------------------------------------------------------
inline constexpr uint16_t stgKindOf(SettingId id) { return (id >> 4) & 3; }
inline constexpr bool stgIsValueId(SettingId id) { return stgKindOf(id) == 0; }
inline constexpr bool stgIsLockId(SettingId id) { return stgKindOf(id) == 1; }
inline constexpr bool stgIsDefaultId(SettingId id) { return stgKindOf(id) == 2; }
inline constexpr bool stgIsKind3Id(SettingId id) { return stgKindOf(id) == 3; }
inline constexpr SettingId stgValueId(SettingId id) { return SettingId(id & ~0x30); }
inline constexpr SettingId stgLockId(SettingId id) { return SettingId((id & ~0x30) | 0x10); }
inline constexpr SettingId stgDefaultId(SettingId id) { return SettingId((id & ~0x30) | 0x20); }
inline constexpr SettingId stgKind3Id(SettingId id) { return SettingId(id | 0x30); }
inline constexpr uint16_t stgGroupOf(SettingId id) { return (id >> 6) & 0xFF; }
// Name of the setting (string-table entry `id`, at most 255 characters); its length.
size_t stgLoadName(SettingId id, std::string* out);
SettingId stgFindIdByName(const std::string& name);

// ---- store -----------------------------------------------------------------------------------
StatusCode stgGet(uint8_t scopeOrLayer, uint8_t kind, SettingId id, std::string* value, uint8_t* layerUsed);
StatusCode stgPut(uint8_t layer, uint8_t kind, SettingId id, const std::string& value);
StatusCode stgDelete(uint8_t layer, uint8_t kind, SettingId id);
StatusCode stgDeleteBlock(uint8_t layer, uint8_t kind, SettingId id);
bool stgSetNotify(bool on);  // previous state
bool stgAdminMode();
bool stgAdminFileAvailable();
void stgSetAdminFileAvailable(bool on);
void stgSetAdminEditing(bool on);
bool stgFromUserLayer(SettingId id);
bool stgFromAdminLayer(SettingId id);
bool stgHasUserValue(SettingId id);
bool stgHasDirUserValue(SettingId id);
bool stgNumberedDirty();
bool stgNamedDirty();
void stgClearDirty();

// Layer lists in memory (a layer without lists reads as empty, 105).
StatusCode stgNewLayerLists(uint8_t layer);  // empty numbered and named lists
void stgFreeLayerLists(uint8_t layer);
bool stgLayerLoaded(uint8_t layer);
// The numbered entries of a layer in list order (ids ascending).
struct StgEntry {
  SettingId id;
  std::string value;
};
std::vector<StgEntry> stgLayerEntries(uint8_t layer);
struct StgNamedEntry {
  std::string name, value;
};
std::vector<StgNamedEntry> stgLayerNamedEntries(uint8_t layer);

// ---- typed accessors -------------------------------------------------------------------------
int32_t stgGetLong(SettingId id);
char stgGetChar(SettingId id);
int16_t stgGetInt(SettingId id);
std::string stgGetString(SettingId id, size_t size);
bool stgPutInt(SettingId id, int16_t value);
bool stgPutChar(SettingId id, char value);
bool stgPutLong(SettingId id, int32_t value);
bool stgPutString(SettingId id, const std::string& value);
bool stgDeleteSetting(SettingId id);
int32_t stgGetDirLong(SettingId id);
char stgGetDirChar(SettingId id);
std::string stgGetDirString(SettingId id, size_t size);
bool stgPutDirInt(SettingId id, int16_t value);
bool stgPutDirLong(SettingId id, int32_t value);
bool stgPutDirString(SettingId id, const std::string& value);
bool stgDeleteDirSetting(SettingId id);
int32_t stgGetDirLongB(SettingId id);  // the same as stgGetDirLong
bool stgPutDirChar(SettingId id, char value);
// Length-prefixed texts (buffers of 256 bytes; longer values are cut at 255).
void stgGetPString(SettingId id, uint8_t* buffer);
void stgGetDirPString(SettingId id, uint8_t* buffer);
bool stgPutPString(SettingId id, const uint8_t* value);
bool stgPutDirPString(SettingId id, const uint8_t* value);
// Layer 5, else the built-in default (fromDefault = true).
std::string stgGetDirDefString(SettingId id, bool* fromDefault);
int16_t stgGetDirDefInt(SettingId id, bool* fromDefault);
int16_t stgGetDirDefIntL(SettingId id, bool* fromDefault);  // 32-bit conversion, low 16 bits
char stgGetDirDefChar(SettingId id, bool* fromDefault);
void stgGetDirDefPString(SettingId id, uint8_t* buffer, bool* fromDefault);

// Lock tests (id of the value); all true in administrator mode.
bool stgIsLocked(SettingId id);
bool stgUserMayChange(SettingId id);
bool stgUserMaySee(SettingId id);
bool stgIsDirLocked(SettingId id);
bool stgUserMayChangeDir(SettingId id);
bool stgUserMaySeeDir(SettingId id);

// ---- named settings (user layer; the Dir forms use layer 5) -----------------------------------
std::string stgJoinName(const std::string& section, const char* key);
void stgSplitName(const std::string& name, std::string* section, std::string* key);
int16_t stgNamedGetInt(const std::string& section, const std::string& key, int16_t def);
size_t stgNamedGetString(const std::string& section, const std::string& key, const char* def, std::string* out);
bool stgNamedPutInt(const std::string& section, const std::string& key, int16_t value);
bool stgNamedPutString(const std::string& section, const std::string& key, const std::string& text);
StatusCode stgNamedDeleteKey(const std::string& section, const std::string& key);
StatusCode stgNamedDeleteSection(const std::string& section);
size_t stgDirNamedGetString(const std::string& section, const std::string& key, const char* def, std::string* out);
bool stgDirNamedPutString(const std::string& section, const std::string& key, const std::string& text);

// ---- settings text ---------------------------------------------------------------------------
std::string stgEscape(const std::string& text);
std::string stgUnescape(const std::string& text);
// The date line of a file time: asctime's text of the local time (25 characters).
std::string stgDateText(uint32_t fileTime);
StatusCode stgExportText(const char* path, int unused, bool numbered, bool named);
StatusCode stgImportText(const char* path);  // null: the user's settings text file
StatusCode stgImportTextToLayer(const char* path, uint8_t layer);
bool stgReimportIfChanged();
bool stgDeleteTextFile(const char* path, bool ask);  // path null: the user's file
bool stgConfirmBox(const char* caption, const char* text, int type);
std::string stgUserTextFile();

// ---- seams -----------------------------------------------------------------------------------
// The program module's string table: the text of entry `id` (false: none).
// The default knows only the store's own texts (section names, prompts).
using StgStringFn = bool (*)(uint16_t id, std::string* out);
void stgSetStringSource(StgStringFn fn);  // null restores the default
bool stgLoadString(uint16_t id, std::string* out);
// Change notification in place of the main window's message: message 3026,
// wParam the group's base id, lParam the item mask. `sent` tells a merge's
// SendMessage from a put's PostMessage. Null: no window, nothing is sent.
using StgNotifyFn = void (*)(uint16_t message, uint16_t wParam, uint32_t lParam, bool sent);
void stgSetNotifySink(StgNotifyFn fn);
// Directory the user's settings text file lives in (default: DirKind 1).
void stgSetUserDirSource(const char* (*dir)());

// ---- life cycle ------------------------------------------------------------------------------
inline constexpr StatusCode kStgNoProductFile = 1132, kStgNoDirectory = 1316, kStgBadKind = 1317,
                            kStgAdminUnavailable = 1324, kStgFileChanged = 1329, kStgUnknownProfile = 1331,
                            kStgCancelled = 104;
inline constexpr uint16_t kStgDefaultProfile = 16482, kStgAdminBusyText = 292, kStgUserBusyText = 293;
inline constexpr SettingId kStgCachedFlag = 0x40C3;
// Start-up: product file 18 must exist (1132); clears the layers, probes the
// administrator file, loads the user layer and the administrator layer of
// the user's profile, re-imports a changed settings text and saves what
// became dirty. 0, or 105 when a failure was reported.
StatusCode stgInit();
// Saves the user layer when dirty and frees layers 2 and 3.
StatusCode stgTerm();
bool stgCachedFlag();  // setting 0x40C3 non-zero, as read by stgInit
// Product files the store reads (18 present, 42 profiles); default envProductPath.
void stgSetProductPathSource(void (*path)(uint16_t file, char* out, size_t size));

// ---- profiles ---------------------------------------------------------------------------------
// Product file 42: lines "text,profile,directory". The profile of the line
// whose directory (given a final backslash) equals `directory` (null: the
// user mail directory), case-insensitively; else the default (string 16482).
void stgDirProfile(std::string* out, const char* directory);
// The default is always valid; another name must be in the administrator
// file's profile list, else it becomes the default and the result is 1331.
StatusCode stgValidateProfile(std::string* name, const char* directory = nullptr);
// Setting 0x4042 of the directory's per-directory layer (loaded here),
// validated; stgDirProfile when that layer cannot be loaded.
StatusCode stgLoadDirProfile(const char* directory, std::string* out);
// Profile names of layer 3's or 6's file.
StatusCode stgReadProfileList(uint8_t layer, const char* directory, std::vector<std::string>* names);

// ---- layer operations (failures other than 105 are reported and give 105) -----------------
StatusCode stgLoadUserLayer();
StatusCode stgLoadAdminLayer();  // the user's profile, validated
StatusCode stgSaveUserLayer();   // only when dirty
// Layer 5 of the directory, then layer 6 for the profile that layer 5 names.
StatusCode stgLoadDirAndSystem(const char* directory);
StatusCode stgLoadDirLayer(const char* directory);
StatusCode stgSaveDirLayer(const char* directory);
// Layer 6 of the profile replaces layer 5's lists.
StatusCode stgSystemIntoDir(const std::string& profile, const char* directory);
void stgCopyDirToSystem();       // layer 6 becomes a copy of layer 5
void stgCopyUserToDir();         // layer 5 becomes the user layer's entries that are not deleted
void stgMoveDirToSystem();
void stgMoveSystemToDir();
void stgNewDirAndSystemLists();
void stgFreeDirAndSystem();
// Layer 5 replaces the user layer; a change message goes out for every group
// whose values differ; both dirty flags are set and the user layer is saved.
StatusCode stgPromoteDirToUser();

// ---- layer files -----------------------------------------------------------------------------
// A new layer file: format mark, a profile list holding `profile`, and four
// empty lists for it.
StatusCode stgCreateLayerFile(uint8_t layer, const char* directory, const std::string& profile);
// First record of the profile's four; with add, a missing profile is appended.
// Opens the layer's file for it (stgFindProfile works on an open file).
StatusCode stgFindProfileRecord(uint8_t layer, const char* directory, const std::string& profile, bool add,
                                uint32_t* first);
// Writes the layer's numbered and named lists to its file (the profile's
// records for layers 3 and 6, profile 0 otherwise); reads them back.
StatusCode stgSaveLayerFile(uint8_t layer, const char* directory, const std::string& profile);
StatusCode stgLoadLayerFile(uint8_t layer, const char* directory, const std::string& profile);
// The same for one kind of list: 1 numbered, 0 named, any other 1317.
// `directory` names the per-directory layer's folder (null: the default).
inline constexpr uint8_t kStgKindNumbered = 1, kStgKindNamed = 0;
StatusCode stgSaveLayer(uint8_t layer, uint8_t kind, const std::string& profile, const char* directory = nullptr);
StatusCode stgLoadLayer(uint8_t layer, uint8_t kind, const std::string& profile, const char* directory = nullptr);
// The DOS path of a layer's file; the default is product files 34 and 35.
void stgSetLayerPathSource(void (*path)(uint8_t layer, const char* directory, char* out, size_t size));
// The layer's file path after the checks: 1314 for another layer, 1316 for
// layer 5 of a directory that is given and does not exist.
StatusCode stgGetFileInfo(uint8_t layer, const char* directory, char* out, size_t size);
// Opening a layer's tiny-database file (default tdbOpenFile); 1169 means in
// use and brings the Retry/Cancel box of string 292 or 293.
using StgLayerOpenFn = StatusCode (*)(TdbFile* file, uint32_t* root, const uint8_t* path, uint8_t mode);
void stgSetLayerOpener(StgLayerOpenFn open);
// Forgets the user file's time (as after reading it afresh).
void stgForgetUserStamp();
