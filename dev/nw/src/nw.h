// NetWare services: the NetWare shell's INT 21h interface.
//
// Register-only calls go to INT 21h directly. Calls with buffers copy them
// into the DOS transfer buffer (see dpmi.h) and run the interrupt in real
// mode, since the shell only understands real-mode addresses.
//
// Request and reply packets of functions E2h and E3h:
//
//   +0  u16 length, low byte first (counts the bytes after it)
//   +2  bytes: the subfunction, then its fields
//
// The request is built in the request area (at most 510 bytes after the
// length) and the reply received in the reply area (at most 254). Every
// multi-byte number inside a packet is high byte first.
//
// Without a shell the registers come back as they went in; callers test the
// shell (lock mode 1 after asking for extended locks) before relying on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "omtypes.h"

enum : uint8_t {
    kNwPacketTooLong = 253,
    kNwBadShellTable = 251,
    kNwServerNotConnected = 248,
    kNwNotNetWare = 79,
    kNwBadPath = 22,
    kNwNoTransferBuffer = 255,  // the DOS transfer buffer was never allocated
};
inline constexpr size_t kNwMaxRequest = 510;
inline constexpr size_t kNwMaxReply = 254;
inline constexpr size_t kNwNameSize = 48;  // bindery object and server names

// Drive status flags of nwGetDriveInfo.
enum : uint8_t { kNwDrivePermanent = 0x01, kNwDriveTemporary = 0x02, kNwDriveLocal = 0x80 };

// Shell tables of function EFh.
enum : uint8_t { kNwTableDriveHandles = 0, kNwTableDriveConnections = 2, kNwTableConnectionIds = 3,
                 kNwTableServerNames = 4 };
inline constexpr size_t kNwConnections = 8;
inline constexpr size_t kNwConnectionEntrySize = 32;  // in use, order, address (12), ...

// ---- register calls ----------------------------------------------------------------------
uint8_t nwGetLockMode();
uint8_t nwSetLockMode(uint8_t mode);
uint8_t nwLockLogicalRecordSet(uint16_t timeoutTicks);
uint16_t nwReleaseLogicalRecordSet();
uint16_t nwClearLogicalRecordSet();
uint8_t nwSetPreferredConnection(uint8_t id);
uint8_t nwSetPrimaryConnection(uint8_t id);
uint8_t nwGetPreferredConnection();
uint8_t nwGetDefaultConnection();
uint8_t nwGetPrimaryConnection();
uint16_t nwGetConnectionNumber();
uint16_t nwSwapWord(uint16_t value);
uint32_t nwSwapLong(uint32_t value);
// out receives a length byte and the text (room for 254 bytes); 1 when the
// text is 254 characters or longer (nothing written).
uint8_t nwMakeCountedName(uint8_t* out, const char* text);

// ---- logical records (counted name in DS:DX) ---------------------------------------
uint8_t nwNamedRecordCall(uint8_t function, const uint8_t* countedName, uint8_t al, uint16_t bp);
// directive 0 log only, 1 log and lock exclusively, 3 log and lock shareable.
uint8_t nwLogLogicalRecord(const uint8_t* countedName, uint8_t directive, uint16_t timeoutTicks);
uint8_t nwReleaseLogicalRecord(const uint8_t* countedName);
uint8_t nwClearLogicalRecord(const uint8_t* countedName);

// ---- request/reply calls -------------------------------------------------------------------
// request and reply start with their u16 length (low byte first); the reply's
// is its room on entry. Either may be null.
uint8_t nwBinderyRequest(uint8_t function, const uint8_t* request, uint8_t* reply);

uint8_t nwGetServerInfo(char* name48, uint8_t* version, uint8_t* subversion, uint16_t* maxConnections,
                        uint16_t* connectionsInUse, uint16_t* maxVolumes, uint8_t* revision, uint8_t* sftLevel,
                        uint8_t* ttsLevel, uint16_t* peakConnections);
uint8_t nwGetObjectId(const char* name, uint16_t type, uint32_t* id);
uint8_t nwGetObjectName(uint32_t id, char* name48, uint16_t* type);
uint8_t nwGetConnectionInfo(uint16_t connection, char* name48, uint16_t* type, uint32_t* id, uint8_t* loginTime7);
uint8_t nwScanFileInfo(uint8_t dirHandle, const char* path, uint8_t searchAttributes, uint16_t* sequence,
                       char* name14, uint8_t* attributes, uint8_t* extAttributes, uint32_t* size,
                       uint8_t* creationDate2, uint8_t* lastAccessDate2, uint8_t* lastUpdate4,
                       uint8_t* lastArchive4, uint32_t* ownerId);
uint8_t nwSetFileInfo(uint8_t dirHandle, const char* path, uint8_t searchAttributes, uint8_t attributes,
                      uint8_t extAttributes, const uint8_t* creationDate2, const uint8_t* lastAccessDate2,
                      const uint8_t* lastUpdate4, const uint8_t* lastArchive4, uint32_t ownerId);
uint8_t nwReadPropertyValue(const char* objectName, uint16_t objectType, const char* propertyName,
                            uint8_t segment, uint8_t* value128, uint8_t* moreSegments, uint8_t* propertyFlags);
// The path of a directory handle, NUL-terminated and cut to size - 1.
uint8_t nwGetDirectoryPath(uint8_t dirHandle, char* buffer, size_t size);

// ---- shell information --------------------------------------------------------------------
uint8_t nwGetDriveInfo(uint8_t drive, uint8_t* connection, uint8_t* dirHandle);
// A shell table as a far pointer (see dpmiFarSpan), fetched once per table.
uint8_t nwGetShellTable(uint8_t function, uint8_t table, uint32_t* farPtr);
uint8_t nwConnectionOfServer(const char* serverName, uint8_t* id);
uint8_t nwUseConnectionOfPath(const char* path, uint8_t* previous);
uint8_t nwGetServerVersion(const char* path, uint8_t* version);
