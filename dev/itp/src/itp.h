// Infotypes: compiling an infotype's stored definition into its run-time
// items, walking and releasing them, and the registry of installed
// infotypes with its text lines and cache file.
//
// Stored definition: items back to back, each
//   0 u8 type (0-17)   1 u8 layout version (0-1)   2 u16 BIG-endian length,
//   header included    4 body; a PStr in a body starts at an even offset.
// Compiled item: the same two bytes, the length little-endian at 2, a body of
// the type's fixed size in which texts are handle words (val's handle
// table), attribute names are AttrIds, pictures 16-bit picture handles and
// embedded lists list handles. A type-0 item ends both forms.
//
// Registry block (little-endian):
//   0 u16 count  2 u16 dirty  4 u16 size  6 u16 free  8 u32 infotype set id
//   12 entries: u32 definition ref, u16 key 1-4 (system kind, country,
//      resource language, user language), u16 id, u16 flags (bit 8: an
//      alias follows), PStr name, [PStr alias], padded to even.
// Registry cache file: the used part of the block, nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "omtypes.h"

inline constexpr StatusCode kItpNoMemory = 12;
inline constexpr StatusCode kItpNotFound = 82;
inline constexpr StatusCode kItpBadLine = 92;
inline constexpr StatusCode kItpBadItem = 1242;     // unknown sub-kind, or a damaged item or block
inline constexpr StatusCode kItpUnknownName = 1256;
inline constexpr StatusCode kItpSkipped = 1569;
inline constexpr StatusCode kItpRebuildFailed = 1234, kItpRebuildPrivateFailed = 1233, kItpEmptySet = 1235;
inline constexpr StatusCode kItpCacheStale = 1268, kItpCacheMissing = 1269, kItpRegistryFull = 1575;

inline constexpr uint8_t kItpMaxType = 17;

// Compiled size of an item type and version (the fixed part; 0 for unknown).
uint16_t itpCompiledSize(uint8_t type, uint8_t version);

// Compiles a stored definition. 0, 1569 when items were skipped (the block
// is still good), or an error with *out empty. A length running past the
// source, a length below 4 or a missing end item is 1242.
StatusCode itpCompileDefinition(const std::vector<uint8_t>& source, std::vector<uint8_t>* out);
// Frees every handle, list and picture the compiler made and empties the block.
StatusCode itpReleaseCompiled(std::vector<uint8_t>* compiled);
// Calls fn for each item whose type bit is in mask, until fn returns nonzero
// or the end item; the number of calls.
using ItpItemFn = uint8_t (*)(const uint8_t* item, uint16_t index, uint8_t compiled, uint32_t user);
uint16_t itpForEachItem(const std::vector<uint8_t>& block, uint32_t mask, uint8_t compiled, ItpItemFn fn,
                        uint32_t user);

// ---- registry --------------------------------------------------------------------------------
struct ItpEntry {
  uint32_t defRef = 0;
  uint16_t key[4] = {};  // system kind, country, resource language, user language
  uint16_t id = 0;
  uint16_t flags = 0;
  std::string name;
  std::string alias;  // with flags bit 8
};
inline constexpr uint16_t kItpAliasFlag = 0x0100;
inline constexpr uint16_t kItpSystemKind = 2;

// A registry text line to an entry (long form "%lu,...,%s" or short form).
StatusCode itpParseLine(const std::string& line, ItpEntry* e);
std::string itpFormatLine(const ItpEntry& e);

struct ItpRegistry {
  std::vector<uint8_t> block;  // header and entries, as in the cache file
};
void itpRegistryNew(ItpRegistry* r, uint32_t setId);
StatusCode itpRegistryAdd(ItpRegistry* r, const ItpEntry& e);
StatusCode itpRegistryRemove(ItpRegistry* r, const ItpEntry& e);
// Removes `old` (82 when absent, nothing added) and adds `e`.
StatusCode itpRegistryReplace(ItpRegistry* r, const ItpEntry& old, const ItpEntry& e);
// Modes 1 name, 2 id, 4 key, 8 alias-or-name (1 and 8 together: 8).
StatusCode itpRegistryFind(const ItpRegistry& r, ItpEntry* query, uint16_t modes);
std::vector<ItpEntry> itpRegistryEntries(const ItpRegistry& r);
// Checks a cache file's bytes against the infotype set (count, set id) and
// walks every entry within the bytes: 0, 1268, or 1242 for a damaged block.
StatusCode itpRegistryFromBytes(const std::vector<uint8_t>& bytes, uint16_t ruleCount, uint32_t setId,
                                ItpRegistry* r);
// Keeps per infotype the variant that best fits the environment.
void itpFilterRegistry(ItpRegistry* r, uint16_t resourceLanguage, uint16_t userLanguage, uint16_t country);

// ---- seams -----------------------------------------------------------------------------------
// Name resolution of attribute names (kind 5, lookup only); default the name table.
void itpSetAttrLookup(StatusCode (*lookup)(const uint8_t* pstr, uint16_t* id));
// Pictures: a 16-bit handle for a bitmap by number (library or program's own),
// 0 when absent; and its release. Default: the picture files below.
struct ItpPictureOps {
  uint16_t (*loadById)(bool fromLibrary, uint16_t id);
  void (*release)(uint16_t handle);
};
void itpSetPictureOps(const ItpPictureOps* ops);
// The folders of the message store for type-15 lists: {u16 word, PStr name}.
struct ItpFolder {
  uint16_t word;
  std::string name;
};
void itpSetFolderSource(std::vector<ItpFolder> (*folders)());

// ---- module state ----------------------------------------------------------------------------
// Start-up: reads the registry cache and reduces it to the environment. A
// cache that is missing, stale or damaged is rebuilt from the infotype set.
StatusCode itpInit();
StatusCode itpTerm();  // writes the cache when the registry changed
StatusCode itpReadRegistry();
StatusCode itpWriteRegistry();
StatusCode itpRebuildRegistry();
const ItpRegistry* itpRegistry();  // null before itpInit
// Alias of the entry with that name and id (its name without alias); "Memo" and 82 when none.
StatusCode itpGetAlias(const std::string& name, std::string* alias, uint16_t id);
// Name of the entry with that id whose alias (or name) is `alias`; the first
// standard infotype name (itpStandardNames) and 82 when none.
StatusCode itpGetNameByAlias(const std::string& alias, std::string* name, uint16_t id);
// The compiled definition (compile true; one-slot cache) or the source bytes.
StatusCode itpLoadDefinition(const std::string& name, uint16_t id, bool compile, const std::vector<uint8_t>** out);
StatusCode itpReleaseDefinition(const std::vector<uint8_t>* compiled);
void itpSetPrivateDatabase(bool on);

// The infotype set of the rule database. The default has none (0 rules).
struct ItpRuleOps {
  StatusCode (*findSet)(bool privateDb, uint32_t* setId, uint16_t* ruleCount);  // 82: no set
  StatusCode (*rule)(uint32_t setId, uint16_t index, std::string* name, uint32_t* ruleId);
  // The rule's items' data blocks, concatenated in item order.
  StatusCode (*definition)(uint32_t ruleId, std::vector<uint8_t>* bytes);
};
void itpSetRuleOps(const ItpRuleOps* ops);  // null: the rule database's infotype set
// The infotype set of the rule database (the default), and a set with no rules.
const ItpRuleOps* itpRdbRuleOps();
const ItpRuleOps* itpNoRuleOps();
// Name of the rule database's infotype set (default "Infotypes"; empty restores it).
void itpSetInfotypeSetName(const std::string& name);
// Start-up with no infotype set, or an empty one, and no cache gives an empty
// registry and 0; itpRebuildRegistry of such a set is 1235.

// ---- name lists ------------------------------------------------------------------------------
// Derived from the registry's entries with id 0, kept until the registry
// changes: all names, or only those without flags bit 0; aliases with
// byAlias. Every standard name must be among them, else 1235 (list empty).
StatusCode itpNameList(bool withoutFlag0, bool byAlias, std::vector<std::string>* out);
// The list in "STR#" form: big-endian u16 count, then the PStrs.
std::vector<uint8_t> itpStrListBytes(const std::vector<std::string>& names);
// Standard infotype names; empty restores the default: the standard text
// list ("STR#" 1031), or "Memo" alone when the resource file has none.
void itpSetStandardNames(const std::vector<std::string>& names);
std::vector<std::string> itpStandardNames();
// Folder names of the message store through the folder seam, in its order.
std::vector<std::string> itpFolderNameList();
// The environment the registry is reduced to.
struct ItpEnvironment {
  uint16_t resourceLanguage, userLanguage, country;
};
void itpSetEnvironmentSource(ItpEnvironment (*env)());
void itpSetGenerationSource(uint16_t (*generation)());  // default: the public rule database's
void itpSetCachePathSource(void (*path)(char* out, size_t size));
void itpDefaultCachePath(char* out, size_t size);

// ---- pictures --------------------------------------------------------------------------------
// Pictures are data: a picture file holds named and numbered bitmaps, read
// whole, little-endian:
//   0 "PICL"   4 u16 count   6 entries, each: u16 number (0: none),
//   PStr name (padded to even), u32 offset, u32 length of the bitmap bytes.
// A loaded bitmap is named by a 16-bit picture handle (0: none).
inline constexpr StatusCode kItpPictureFileBad = 79;
// Opens the infotype picture library (`library`) or the program's own
// pictures (`program`); a file that is missing leaves that source empty.
StatusCode itpOpenPictures(const char* path, bool program);
void itpClosePictures();
uint16_t itpLoadPictureByName(const std::string& name);
uint16_t itpLoadPictureById(bool fromLibrary, uint16_t id);
const std::vector<uint8_t>* itpPictureBytes(uint16_t handle);
void itpReleasePicture(uint16_t handle);
size_t itpLivePictures();
// The infotype's two pictures ("%s1" and "%s2" of the library), cached; the
// shared fallback (program picture 105) and second 0 when it has none.
StatusCode itpGetPictures(const std::string& name, uint16_t* first, uint16_t* second);
// Path of the picture library itpInit opens (default product file 66; null: none).
void itpSetPicturePathSource(void (*path)(char* out, size_t size));
