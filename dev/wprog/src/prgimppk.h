// ZADUZEVE, the network mailbox import tool: copies every message of the
// user's network mail folders into the local message store (-M), the
// private address book that the naming service keeps for the user into the
// private book of the directory services (-D), and can then empty the
// network mailbox (-P) and the network address book (-F). It brings up its
// own chain of core libraries and starts its own mail session.
//
// The network address book is the association record of type 20 of the
// user's full network name (at most 1024 bytes):
//
//   +--------+-----------+--------+-----------+-- ... --+--------+
//   | off0   | name0 NUL | off1   | name1 NUL |         | 0x0000 |
//   | u16 BE |           | u16 BE |           |         |        |
//   +--------+-----------+--------+-----------+-- ... --+--------+
//   ... member texts, each NUL-ended, at the offsets the headers give
//
// An offset counts from the start of the record; a zero header (or the
// record's end) ends the entries. A member text holds the entry's members
// separated by commas or line feeds; inside square brackets (nesting
// counted) a comma does not separate. Every offset and terminator is
// checked against the record's length: a damaged record imports nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "lst.h"
#include "ms.h"
#include "omtypes.h"

inline constexpr StatusCode kIpkBadParameters = 22;
inline constexpr StatusCode kIpkFolderFull = 1123;
inline constexpr StatusCode kIpkBadClass = 3341;
inline constexpr StatusCode kIpkNotLoggedIn = 1218;
inline constexpr StatusCode kIpkMailUnreachable = 1214;
inline constexpr uint32_t kIpkFolderMax = 32000;
inline constexpr uint16_t kIpkPage = 10;
inline constexpr uint16_t kIpkAssocKind = 20;
inline constexpr size_t kIpkAssocMax = 1024;
inline constexpr int16_t kIpkUserVariable = 1057;  // "CSTR": the name of the user variable

// Text tables, in the order of IpkState::tables.
enum IpkTable : uint8_t { kIpkErr, kIpkCpy, kIpkHlp, kIpkPrm, kIpkKwd, kIpkMem, kIpkTableCount };

struct IpkState {
  uint8_t importMessages = 0;
  uint8_t importAddressBook = 0;
  uint8_t quiet = 0;
  uint8_t rearrange = 0;
  uint8_t emptyMailbox = 0;
  uint8_t emptyAddressBook = 0;
  uint8_t help = 0;
  uint8_t memoryReport = 0;
  uint8_t librariesUp = 0;
  uint8_t sessionStarted = 0;
  uint8_t mailboxImported = 0;   // the message import ran in this run
  uint8_t tablesLoaded = 0;
  int16_t level = 0;             // start-up steps reached (for the take-down)
  int16_t resourceFile = -1;
  std::string mailbox;           // the user's full network name
  std::string mailService;
  uint16_t session = 0;
  char productDir[261] = {};
  // The network messages this run copied into the store (ids are unique in
  // a mailbox and survive the move to "Wastebasket").
  std::set<std::string> imported;
  uint32_t failedMessages = 0;
  uint32_t skippedEntries = 0;   // address-book entries that were not added
  const char* const* tables[kIpkTableCount] = {};
  uint16_t counts[kIpkTableCount] = {};
};
IpkState& ipkState();
void ipkResetState();

// Test seams (null members keep their defaults).
struct IpkSeams {
  // Where the tool's texts go (default: the console's standard output).
  void (*write)(const char* text, size_t length) = nullptr;
  // One typed line; false at the end of the input (default: standard input).
  bool (*readLine)(std::string* line) = nullptr;
  // The number of messages a store folder holds (default: the store's count).
  StatusCode (*folderCount)(FolderRef folder, uint32_t* count) = nullptr;
};
void ipkSetSeams(const IpkSeams* seams);

// A text of a table ("" when the table or the text is missing).
const char* ipkText(IpkTable table, uint16_t n);
void ipkPrint(const char* format, ...) OM_PRINTF(1, 2);
// Reads one word; true when its first letter is the yes answer.
bool ipkAskYes();

// ---- the tool -----------------------------------------------------------------------------
int ipkMain(int argc, char** argv);
bool ipkLoadTables();
StatusCode ipkParseOptions(int argc, char** argv);
StatusCode ipkStart();
StatusCode ipkStartLibraries();
void ipkOpenResources(PStrByte user[256]);
void ipkStopLibraries();
int ipkExit();
void ipkShowHelp();
void ipkShowBanner();
void ipkReportStatus(StatusCode status);

StatusCode ipkImportMailbox();
// total: the folder's message count as the folder listing gave it.
StatusCode ipkImportFolder(const std::string& folder, uint32_t total = 0);
StatusCode ipkImportMessage(const std::string& folder, const std::string& id, char msgClass, char status,
                            const std::string& title);
StatusCode ipkFindOrCreateFolder(const std::string& netFolder, char status, FolderRef* out, bool rearrange);
StatusCode ipkEmptyMailbox();
StatusCode ipkEmptyFolder(const std::string& folder, uint32_t* stayed);

// ---- the network address book -----------------------------------------------------------------
// count: raised by one for each entry imported (may be null); the second
// argument is not used.
StatusCode ipkImportAddressBook(uint32_t* count, uint32_t* unused);
// Checks every header, name and member text of a record against its length:
// 0, or 3341 for a damaged record.
StatusCode ipkCheckAddressRecord(const uint8_t* record, size_t length);
// One header at pos: the offset of its member text (0: the entries end)
// and where the next header begins, each checked against the length.
StatusCode ipkParseAddressField(const uint8_t* record, size_t length, size_t pos, size_t* offset, size_t* next);
StatusCode ipkNextAddressEntry(const uint8_t* record, size_t length, uint32_t index, PStrByte name[256],
                               ListHandle members, uint8_t* end);
StatusCode ipkParseAddressMembers(const uint8_t* text, size_t length, ListHandle members);
StatusCode ipkImportAddressEntry(const PStrByte* name, ListHandle members);
StatusCode ipkRemoveOldEntry(const PStrByte* name, uint8_t* keep);
StatusCode ipkAddAddressEntry(const PStrByte* name, ListHandle members);
StatusCode ipkEmptyAddressBook();
StatusCode ipkUniqueRecipientName(PStrByte out[256]);

