// Secure mailboxes: the security key, the security file, the member list,
// the start-up decision, and secured copies of "e" files.
//
// A secure mailbox stores its files scrambled ("e" modes of the file
// manager) under a 32-bit key derived from the owner's user name.  Its
// security file (product file 13, rewritten through product file 14) lists
// who may use it; in network message store mode the members of a shared
// mailbox live in the mailbox's access-rights list on the network instead.
//
// Security file, as read back from its "e" file (little-endian):
//
//   offset  size  content
//   0       2     0xFACE
//   2       2     0xDEED
//   4       2     format version, 1
//   6       1     check byte: the byte sum of the whole file is 0 (mod 256)
//   7       1     platform marker: 1 made under platform code 0, 0 under 2
//   8       2     flags: bit 0 creation flag; bits 1-4 states this system
//                 only reads and clears (bit 3 refuses the open, 1393)
//   10      26    reserved, zero
//   36      ...   entries: u8 access (1-4), the user name, a NUL
//
// Access: 1 owner (exactly one, the key user), 2 refused while the secure
// mode is on, 3 member, 4 an entry that may repeat another's name (purged at
// open while flags bits 1-4 are set).
//
// Combined index over both sources: 0 the file's owner entry, 1..m the
// member list's entries, m + k the file's entry k (k >= 1).
//
// Key derivation: the key starts at the key start value; for each character
// (ASCII lower case upper-cased) the key's low byte is XORed with it, an
// 8-bit running sum adds it, and the key is multiplied by that sum (low 32
// bits kept).  A final 0 becomes the start value; no name gives no key.
// The start value is a setting shared by every program that reads the
// mailboxes: filSecSetKeyStart, else the environment variable
// "OMAILKEYSTART" (hexadecimal), else kFilSecDefaultKeyStart.  Keys and the
// start value are never logged or shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fil.h"
#include "omtypes.h"

inline constexpr uint32_t kFilSecDefaultKeyStart = 0x5A3C96E1u;
inline constexpr uint16_t kFilSecMagic1 = 0xFACE;
inline constexpr uint16_t kFilSecMagic2 = 0xDEED;
inline constexpr uint16_t kFilSecVersion = 1;
inline constexpr size_t kFilSecHeaderBytes = 36;
inline constexpr uint16_t kFilSecFlagStates = 0x1E;  // bits 1-4
inline constexpr uint16_t kFilSecFlagRefuse = 0x08;  // bit 3

inline constexpr uint16_t kFilSecFile = 13;        // product file: the security file
inline constexpr uint16_t kFilSecRewriteFile = 14; // its rewrite companion
inline constexpr uint16_t kFilSecMemberFile = 52;  // members, one name a line

// Statuses.
inline constexpr StatusCode kFilSecBadArgument = 22;
inline constexpr StatusCode kFilSecAbsent = 82;
inline constexpr StatusCode kFilSecUnused = 98;
inline constexpr StatusCode kFilSecKeyAlreadySet = 122;
inline constexpr StatusCode kFilSecBlankName = 123;
inline constexpr StatusCode kFilSecNotAtStart = 124;
inline constexpr StatusCode kFilSecTooLong = 127;
inline constexpr StatusCode kFilSecNoFile = 128;
inline constexpr StatusCode kFilSecNoKey = 151;
inline constexpr StatusCode kFilSecCorrupt = 1310;
inline constexpr StatusCode kFilSecBadVersion = 1311;
inline constexpr StatusCode kFilSecNotSecurityFile = 1368;
inline constexpr StatusCode kFilSecBadOwner = 1370;
inline constexpr StatusCode kFilSecMayNotUse = 1371;
inline constexpr StatusCode kFilSecNotMember = 1372;
inline constexpr StatusCode kFilSecNotRemote = 1373;
inline constexpr StatusCode kFilSecNoUserName = 1375;
inline constexpr StatusCode kFilSecListed = 1376;
inline constexpr StatusCode kFilSecRefused = 1393;
inline constexpr StatusCode kFilSecMemberFailure = 1397;
inline constexpr StatusCode kFilSecNothingToAdd = 1398;

// ---- start-up, key ---------------------------------------------------------------------
StatusCode filSecInit(bool secure);
StatusCode filSecTerm();
uint8_t filGetSecureMode();
bool filSecKeyIsSet();
StatusCode filSecSetKey(const char* userName);
uint32_t filSecKeyFromName(const char* userName);
const char* filSecKeyUser();  // "" when no key is set
void filSecSetKeyStart(uint32_t start);  // 0: back to the environment or the default
uint32_t filSecKeyStart();

// ---- the security file -----------------------------------------------------------------------
// "No file" is kFilNoFile (the file manager's numbers are never 0).
StatusCode filSecOpen(const char* ownName, uint16_t* count, FileNumber* number);
StatusCode filSecVerify(FileNumber* number, const char* ownName, uint16_t* count);
StatusCode filSecReadEntry(FileNumber* number, int entry, uint8_t* access, char* name, size_t size);
// entry -1 appends; a name replaces entry n; no (or an empty) name deletes it.
StatusCode filSecReplaceEntry(FileNumber* number, int entry, const char* name, uint8_t access, uint16_t* count);
StatusCode filSecFindAccess(FileNumber* number, uint8_t access, int* index, char* name, size_t size);
StatusCode filSecCountEntries(FileNumber* number, uint16_t* count);
StatusCode filSecReadFlags(FileNumber* number, uint16_t* flags);
StatusCode filSecWriteFlags(FileNumber* number, uint16_t flags);
StatusCode filSecFixCheckByte(FileNumber* number);
StatusCode filSecCheckSum(FileNumber* number);
StatusCode filSecClose(FileNumber* number);
StatusCode filSecCreate(FileNumber* number, uint16_t flag, const char* owner);
bool filSecNamesEqual(const char* a, const char* b);

// ---- combined index ---------------------------------------------------------------------------
StatusCode filSecFindUser(FileNumber* number, const char* name, int* index, uint8_t* access);
StatusCode filSecGetEntry(FileNumber* number, int index, uint8_t* access, char* name, size_t size);
StatusCode filSecFindAccessAll(FileNumber* number, uint8_t access, int* index, char* name, size_t size);
StatusCode filSecSetEntry(FileNumber* number, int index, const char* name, uint8_t access, uint16_t* count);
StatusCode filSecAddEntry(FileNumber* number, const char* name, uint8_t access, uint16_t* count);
StatusCode filSecDeleteEntry(FileNumber* number, int index, uint16_t* count);
StatusCode filSecOpenShared(const char* ownName, uint16_t* count, FileNumber* number);

// ---- member list --------------------------------------------------------------------------------
StatusCode filSecMembersLoad();
uint16_t filSecMemberCount();
StatusCode filSecMemberGet(int n, char* name, size_t size, uint8_t* access);
StatusCode filSecMemberFind(const char* name, int* index);
StatusCode filSecMemberFirst(uint8_t access, int* index, char* name, size_t size);
StatusCode filSecMemberSet(int n, const char* name, uint8_t access, uint16_t* count);

// ---- secured copies -------------------------------------------------------------------------------
// Copies a file raw while enciphering (1) or deciphering (0) it with the key.
StatusCode filSecCopy(bool encipher, const char* source, const char* target);
StatusCode filSecCopyData(bool encipher, FileNumber* source, FileNumber* target);

// ---- what this module needs from others ------------------------------------------------------------
// Each entry may be null; the defaults are safe.
struct FilSecSeams {
    // Path of a product file.  Default: the environment module when linked, else "".
    void (*productPath)(uint16_t file, char* out, size_t size);
    // Configured user name (configuration keyword 17); null or "" when none.
    const char* (*configuredUserName)();
    bool (*netStoreMode)();          // network message store mode
    const char* (*userMailDir)();    // the user's mail directory
    const char* (*mailRoot)();       // the network mail root; null when unset
    // Network user name for a path.  Default: unknown (false).
    bool (*netUserNameForPath)(const char* path, char* out, size_t size);
    // 1 administrator, 0 not, -1 cannot tell (treated as not).  Default: -1.
    int (*isAdministrator)(const char* userName);
    int (*platformCode)();           // transport platform code.  Default 2.
    // The access-rights list of a mailbox.  Default: not available (98).
    StatusCode (*getAccessRights)(int flag, const char* mailbox, std::vector<std::string>* names);
    StatusCode (*setAccessRights)(int flag, const char* mailbox, const std::vector<std::string>& names);
    // Locale comparison of names (0 equal).  Default: ASCII letters without case.
    int (*compareNames)(const char* a, const char* b);
    // Under platform code 2: the network's canonical comparison of two
    // names in code page 850 (translated by the seam).  Default: none.
    bool (*canonicalEqual)(const char* a, const char* b);
    const char* (*getEnv)(const char* name);  // default: the process environment
};
void filSecSetSeams(const FilSecSeams* seams);  // null: all defaults
