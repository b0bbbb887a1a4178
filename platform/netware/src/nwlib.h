// The NetWare client's libraries: NETWARE.DRV, NWCALLS.DLL and NWPSRV.DLL.
// Included by nwfake.h; part of its interface.
//
// Absent by default: nothing is registered with the module registry, so a
// program that looks for NETWARE.DRV finds no such loaded module. libEnable
// registers the libraries over a model of file servers as the mode asks:
//   kLibAbsent      nothing (as libDisable)
//   kLibDriverOnly  NETWARE.DRV loaded, without its NetWareRequest entry
//   kLibNoPrint     NETWARE.DRV and NWCALLS.DLL; NWPSRV.DLL cannot be loaded
//   kLibFull        all three
//
// Each exported name has one C++ signature, listed below with the library
// it comes from; a binder casts the registry's address to exactly that
// type. Statuses are NetWare's 16-bit completion codes.
//
// Byte orders as NetWare keeps them: 32-bit object, queue and server ids
// and job numbers travel high byte first. The model holds every id in the
// ordinary order and turns it round at each call, so a caller that does not
// swap sees wrong ids: an argument id is taken as a 32-bit value whose
// first byte in memory is the id's high byte. Job numbers travel as their
// low 16 bits, swapped. Object types travel as the callers give them
// (user 0x0100, group 0x0200, file server 0x0400).
//
// Records the calls fill are byte arrays laid out by offset, with numbers
// at their offsets in the workstation's order except the ids above:
//   connection status, 120 bytes: byte 22 the server's name (48)
//   trustee record, 148 bytes: byte 20 u32 the scanned entry's owner id,
//       from byte 28 twenty entries {u32 object id, u16 rights}
//   directory entry, 132 bytes: 0 u32 sequence, 8 u32 attributes, 14 u8
//       name length, 15 u8 name-length byte the set clears, 16 name (12),
//       28 u32 creation date-time, 32 u32 owner id, 36 u32 archive
//       date-time, 40 u32 archiver id, 44 u32 modify date-time, 48 u32
//       modifier id, 52 u32 size (files), 100 u16 inherited rights (files),
//       102 u16 last access date (files), 104 u16 inherited rights
//       (directories)
// (Date-times are DOS date in the high half, time in the low half.)
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// X(name, library, parameters, arguments): every function the libraries
// export, in binding-table order. Library: C = NWCALLS.DLL, P = NWPSRV.DLL.
#define NW_LIB_FUNCTIONS(X)                                                                                      \
    X(NWAddTrustee, C, (uint16_t conn, uint8_t dirHandle, const char* path, uint32_t objectId, uint16_t rights),  \
      (conn, dirHandle, path, objectId, rights))                                                                 \
    X(NWAttachToFileServer, C, (const char* server, uint16_t* conn), (server, conn))                             \
    X(NWCallsInit, C, (void* in, void* out), (in, out))                                                          \
    X(NWDeleteDriveBase, C, (uint16_t drive, uint16_t scope), (drive, scope))                                    \
    X(NWDeleteTrustee, C, (uint16_t conn, uint8_t dirHandle, const char* path, uint32_t objectId),                \
      (conn, dirHandle, path, objectId))                                                                         \
    X(NWDetachFromFileServer, C, (uint16_t conn), (conn))                                                        \
    X(NWGetConnectionHandle, C, (const char* server, uint16_t* conn), (server, conn))                            \
    X(NWGetConnectionInformation, C,                                                                             \
      (uint16_t conn, uint16_t number, char* objectName, uint16_t* objectType, uint32_t* objectId,               \
       uint8_t* loginTime),                                                                                      \
      (conn, number, objectName, objectType, objectId, loginTime))                                               \
    X(NWGetConnectionNumber, C, (uint16_t conn, uint16_t* number), (conn, number))                               \
    X(NWGetConnectionStatus, C, (uint16_t conn, uint8_t* status, uint16_t size), (conn, status, size))           \
    X(NWGetDirectoryHandlePath, C, (uint16_t conn, uint8_t dirHandle, char* path), (conn, dirHandle, path))      \
    X(NWGetDriveInformation, C, (uint16_t drive, uint16_t mode, uint16_t* conn, uint8_t* dirHandle),             \
      (drive, mode, conn, dirHandle))                                                                            \
    X(NWGetDriveStatus, C, (uint16_t drive, uint16_t format, uint16_t* status), (drive, format, status))         \
    X(NWGetFileServerName, C, (uint16_t conn, char* name), (conn, name))                                         \
    X(NWGetObjectEffectiveRights, C,                                                                             \
      (uint16_t conn, uint32_t objectId, uint8_t dirHandle, const char* path, uint16_t* rights),                 \
      (conn, objectId, dirHandle, path, rights))                                                                 \
    X(NWGetObjectID, C, (uint16_t conn, const char* name, uint16_t type, uint32_t* objectId),                    \
      (conn, name, type, objectId))                                                                              \
    X(NWGetObjectName, C, (uint16_t conn, uint32_t objectId, char* name, uint16_t* type),                        \
      (conn, objectId, name, type))                                                                              \
    X(NWIsObjectInSet, C,                                                                                        \
      (uint16_t conn, const char* name, uint16_t type, const char* property, const char* member,                 \
       uint16_t memberType),                                                                                     \
      (conn, name, type, property, member, memberType))                                                          \
    X(NWLoginToFileServer, C, (uint16_t conn, const char* name, uint16_t type, const char* password),            \
      (conn, name, type, password))                                                                              \
    X(NWReadPropertyValue, C,                                                                                    \
      (uint16_t conn, const char* name, uint16_t type, const char* property, uint8_t segment, uint8_t* value,    \
       uint8_t* more, uint8_t* flags),                                                                           \
      (conn, name, type, property, segment, value, more, flags))                                                 \
    X(NWIntScanDirectoryInformation2, C,                                                                         \
      (uint16_t conn, uint8_t dirHandle, const char* path, uint8_t* sequence, char* name, uint32_t* dateTime,    \
       uint32_t* ownerId, uint8_t* rightsMask, uint16_t augment),                                                \
      (conn, dirHandle, path, sequence, name, dateTime, ownerId, rightsMask, augment))                           \
    X(NWScanForTrustees, C,                                                                                      \
      (uint16_t conn, uint8_t dirHandle, const char* path, uint32_t* iteration, uint16_t* count,                 \
       uint8_t* record),                                                                                         \
      (conn, dirHandle, path, iteration, count, record))                                                         \
    X(NWSetDriveBase, C, (uint16_t drive, uint16_t conn, uint8_t dirHandle, const char* path, uint16_t scope),   \
      (drive, conn, dirHandle, path, scope))                                                                     \
    X(NWSetDirectoryInformation, C,                                                                              \
      (uint16_t conn, uint8_t dirHandle, const char* path, uint32_t dateTime, uint32_t ownerId,                  \
       uint8_t rightsMask),                                                                                      \
      (conn, dirHandle, path, dateTime, ownerId, rightsMask))                                                    \
    X(NWPSCfgAddPrintServer, P, (uint16_t type, uint32_t conn, const char* server), (type, conn, server))        \
    X(NWPSCfgDeletePrintServer, P, (uint16_t type, uint32_t conn, const char* server), (type, conn, server))     \
    X(NWPSCfgGetFirstPrintServer, P, (uint16_t type, uint32_t conn, uint32_t* scan, char* server),               \
      (type, conn, scan, server))                                                                                \
    X(NWPSCfgGetNextPrintServer, P, (uint32_t scan, char* server), (scan, server))                               \
    X(NWPSCfgEndNextPrintServer, P, (uint32_t scan), (scan))                                                     \
    X(NWPSCfgVerifyPrintServer, P, (uint16_t type, uint32_t conn, const char* server), (type, conn, server))     \
    X(NWPSCfgAddPrintServerAttr, P, (uint16_t type, uint32_t conn, const char* server, uint16_t attr,            \
                                     void* value), (type, conn, server, attr, value))                            \
    X(NWPSCfgDeletePrintServerAttr, P, (uint16_t type, uint32_t conn, const char* server, uint16_t attr,         \
                                        void* value), (type, conn, server, attr, value))                         \
    X(NWPSCfgGetFirstPrintServerAttr, P,                                                                         \
      (uint16_t type, uint32_t conn, const char* server, uint16_t attr, uint32_t* scan, void* buffer),           \
      (type, conn, server, attr, scan, buffer))                                                                  \
    X(NWPSCfgGetNextPrintServerAttr, P, (uint32_t scan, const char* server, void* buffer),                       \
      (scan, server, buffer))                                                                                    \
    X(NWPSCfgEndNextPrintServerAttr, P, (uint32_t scan), (scan))                                                 \
    X(NWPSCfgModifyPrintServerAttr, P,                                                                           \
      (uint16_t type, uint32_t conn, const char* server, uint16_t attr, void* oldValue, void* newValue),         \
      (type, conn, server, attr, oldValue, newValue))                                                            \
    X(NWPSCfgAddNServer, P, (uint16_t type, uint32_t conn, const char* server, const char* nserver),             \
      (type, conn, server, nserver))                                                                             \
    X(NWPSCfgDeleteNServer, P, (uint16_t type, uint32_t conn, const char* server, const char* nserver),          \
      (type, conn, server, nserver))                                                                             \
    X(NWPSCfgGetFirstNServer, P, (uint16_t type, uint32_t conn, const char* server, uint32_t* scan,              \
                                  char* nserver), (type, conn, server, scan, nserver))                           \
    X(NWPSCfgGetNextNServer, P, (uint32_t scan, char* nserver), (scan, nserver))                                 \
    X(NWPSCfgEndNextNServer, P, (uint32_t scan), (scan))                                                         \
    X(NWPSCfgAddPrinter, P, (uint16_t type, uint32_t conn, const char* server, const char* printer,              \
                             uint32_t* number), (type, conn, server, printer, number))                           \
    X(NWPSCfgDeletePrinter, P, (uint16_t type, uint32_t conn, const char* server, const char* printer),          \
      (type, conn, server, printer))                                                                             \
    X(NWPSCfgGetFirstPrinter, P, (uint16_t type, uint32_t conn, uint32_t* scan, const char* server,              \
                                  char* printer), (type, conn, scan, server, printer))                           \
    X(NWPSCfgGetNextPrinter, P, (uint32_t scan, const char* server, char* printer), (scan, server, printer))     \
    X(NWPSCfgEndNextPrinter, P, (uint32_t scan), (scan))                                                         \
    X(NWPSCfgVerifyPrinter, P, (uint16_t type, uint32_t conn, const char* server, const char* printer),          \
      (type, conn, server, printer))                                                                             \
    X(NWPSCfgAddPrinterAttr, P, (uint16_t type, uint32_t conn, const char* server, const char* printer,          \
                                 uint16_t attr, void* value), (type, conn, server, printer, attr, value))        \
    X(NWPSCfgDeletePrinterAttr, P, (uint16_t type, uint32_t conn, const char* server, const char* printer,       \
                                    uint16_t attr, void* value), (type, conn, server, printer, attr, value))     \
    X(NWPSCfgGetFirstPrinterAttr, P,                                                                             \
      (uint16_t type, uint32_t conn, const char* server, const char* printer, uint16_t attr, uint32_t* scan,     \
       void* buffer),                                                                                            \
      (type, conn, server, printer, attr, scan, buffer))                                                         \
    X(NWPSCfgGetNextPrinterAttr, P, (uint32_t scan, const char* printer, void* buffer), (scan, printer, buffer)) \
    X(NWPSCfgEndNextPrinterAttr, P, (uint32_t scan), (scan))                                                     \
    X(NWPSCfgModifyPrinterAttr, P,                                                                               \
      (uint16_t type, uint32_t conn, const char* server, const char* printer, uint16_t attr, void* oldValue,     \
       void* newValue),                                                                                          \
      (type, conn, server, printer, attr, oldValue, newValue))                                                   \
    X(NWPSCfgAddPrintQueue, P, (uint16_t type, uint32_t conn, const char* queue, const char* name),              \
      (type, conn, queue, name))                                                                                 \
    X(NWPSCfgDeletePrintQueue, P, (uint16_t type, uint32_t conn, const char* queue), (type, conn, queue))        \
    X(NWPSCfgGetFirstPrintQueue, P, (uint16_t type, uint32_t conn, uint32_t* scan, char* queue),                 \
      (type, conn, scan, queue))                                                                                 \
    X(NWPSCfgGetNextPrintQueue, P, (uint32_t scan, char* queue), (scan, queue))                                  \
    X(NWPSCfgEndNextPrintQueue, P, (uint32_t scan), (scan))                                                      \
    X(NWPSCfgVerifyPrintQueue, P, (uint16_t type, uint32_t conn, const char* queue), (type, conn, queue))        \
    X(NWPSCfgAddPrintQueueAttr, P, (uint16_t type, uint32_t conn, const char* queue, uint16_t attr,              \
                                    void* value), (type, conn, queue, attr, value))                              \
    X(NWPSCfgDeletePrintQueueAttr, P, (uint16_t type, uint32_t conn, const char* queue, uint16_t attr,           \
                                       void* value), (type, conn, queue, attr, value))                           \
    X(NWPSCfgGetFirstPrintQueueAttr, P,                                                                          \
      (uint16_t type, uint32_t conn, const char* queue, uint16_t attr, uint32_t* scan, void* buffer),            \
      (type, conn, queue, attr, scan, buffer))                                                                   \
    X(NWPSCfgGetNextPrintQueueAttr, P, (uint32_t scan, const char* queue, void* buffer), (scan, queue, buffer))  \
    X(NWPSCfgEndNextPrintQueueAttr, P, (uint32_t scan), (scan))                                                  \
    X(NWPSCfgModifyPrintQueueAttr, P,                                                                            \
      (uint16_t type, uint32_t conn, const char* queue, uint16_t attr, void* oldValue, void* newValue),          \
      (type, conn, queue, attr, oldValue, newValue))                                                             \
    X(NWPSComAbortPrintJob, P, (uint16_t spx, uint16_t printer, uint8_t value), (spx, printer, value))           \
    X(NWPSComAddNotifyObject, P,                                                                                 \
      (uint16_t spx, uint16_t printer, const char* server, const char* name, uint16_t type, uint16_t first,      \
       uint16_t next),                                                                                           \
      (spx, printer, server, name, type, first, next))                                                           \
    X(NWPSComAddQueueToPrinter, P,                                                                               \
      (uint16_t spx, uint16_t printer, const char* server, const char* queue, uint8_t priority),                 \
      (spx, printer, server, queue, priority))                                                                   \
    X(NWPSComAttachPServerToNServer, P, (uint16_t spx, const char* server, const char* password),                \
      (spx, server, password))                                                                                   \
    X(NWPSComAttachToPrintServer, P,                                                                             \
      (uint16_t type, uint32_t conn, uint16_t timeout, const char* server, uint16_t* spx),                       \
      (type, conn, timeout, server, spx))                                                                        \
    X(NWPSComCancelDownRequest, P, (uint16_t spx), (spx))                                                        \
    X(NWPSComChangeQueuePriority, P,                                                                             \
      (uint16_t spx, uint16_t printer, const char* server, const char* queue, uint8_t priority),                 \
      (spx, printer, server, queue, priority))                                                                   \
    X(NWPSComChangeServiceMode, P, (uint16_t spx, uint16_t printer, uint8_t mode), (spx, printer, mode))         \
    X(NWPSComDeleteNotifyObject, P,                                                                              \
      (uint16_t spx, uint16_t printer, const char* server, const char* name, uint16_t type),                     \
      (spx, printer, server, name, type))                                                                        \
    X(NWPSComDeleteQueueFromPrinter, P,                                                                          \
      (uint16_t spx, uint16_t printer, const char* server, const char* queue, uint8_t now, uint8_t outcome),     \
      (spx, printer, server, queue, now, outcome))                                                               \
    X(NWPSComDetachFromPrintServer, P, (uint16_t spx), (spx))                                                    \
    X(NWPSComDetachPServerFromNServer, P, (uint16_t spx, const char* server, uint8_t now, uint8_t outcome),      \
      (spx, server, now, outcome))                                                                               \
    X(NWPSComDownPrintServer, P, (uint16_t spx, uint8_t immediate, uint8_t value), (spx, immediate, value))      \
    X(NWPSComEjectForm, P, (uint16_t spx, uint16_t printer), (spx, printer))                                     \
    X(NWPSComGetNotifyObject, P,                                                                                 \
      (uint16_t spx, uint16_t printer, uint8_t* sequence, char* server, char* name, uint16_t* type,              \
       uint16_t* first, uint16_t* next),                                                                         \
      (spx, printer, sequence, server, name, type, first, next))                                                 \
    X(NWPSComGetPrinterStatus, P,                                                                                \
      (uint16_t spx, uint16_t printer, uint8_t* status, uint8_t* online, uint8_t* problem, uint8_t* mode,        \
       uint16_t* form, char* formName, char* name),                                                              \
      (spx, printer, status, online, problem, mode, form, formName, name))                                       \
    X(NWPSComGetPrintJobStatus, P,                                                                               \
      (uint16_t spx, uint16_t printer, char* server, char* queue, uint32_t* job, char* description,              \
       uint16_t* copies, uint32_t* size, uint16_t* copiesDone, uint32_t* bytesDone, uint16_t* form,              \
       uint8_t* state),                                                                                          \
      (spx, printer, server, queue, job, description, copies, size, copiesDone, bytesDone, form, state))         \
    X(NWPSComGetPrintServerInfo, P, (uint16_t spx, uint8_t* buffer, uint16_t size), (spx, buffer, size))         \
    X(NWPSComGetQueuesServiced, P,                                                                               \
      (uint16_t spx, uint16_t printer, uint16_t* sequence, char* server, char* queue, uint16_t* priority),       \
      (spx, printer, sequence, server, queue, priority))                                                         \
    X(NWPSComLoginToPrintServer, P, (uint16_t type, uint32_t conn, uint16_t spx, uint16_t* access),              \
      (type, conn, spx, access))                                                                                 \
    X(NWPSComMarkTopOfForm, P, (uint16_t spx, uint16_t printer, uint8_t mark), (spx, printer, mark))             \
    X(NWPSComRewindPrintJob, P,                                                                                  \
      (uint16_t spx, uint16_t printer, uint8_t byPage, uint8_t relative, uint32_t offset, uint16_t copy),        \
      (spx, printer, byPage, relative, offset, copy))                                                            \
    X(NWPSComSetMountedForm, P, (uint16_t spx, uint16_t printer, uint16_t form), (spx, printer, form))           \
    X(NWPSComStartPrinter, P, (uint16_t spx, uint16_t printer), (spx, printer))                                  \
    X(NWPSComStopPrinter, P, (uint16_t spx, uint16_t printer, uint8_t mode), (spx, printer, mode))               \
    X(NWPSPdfReadForm, P,                                                                                        \
      (uint16_t type, uint32_t conn, const char* form, uint16_t* number, uint16_t* length, uint16_t* width),     \
      (type, conn, form, number, length, width))                                                                 \
    X(NWPSPdfScanForm, P, (uint16_t type, uint32_t conn, uint32_t* scan, char* form), (type, conn, scan, form))  \
    X(NWChangeQueueJobEntry2, C, (uint16_t conn, uint32_t queueId, uint8_t* job), (conn, queueId, job))          \
    X(NWChangeQueueJobPosition2, C, (uint16_t conn, uint32_t queueId, uint32_t job, uint32_t position),          \
      (conn, queueId, job, position))                                                                            \
    X(NWGetQueueJobFileSize2, C, (uint16_t conn, uint32_t queueId, uint32_t job, uint32_t* size),                \
      (conn, queueId, job, size))                                                                                \
    X(NWGetQueueJobList2, C, (uint16_t conn, uint32_t queueId, uint32_t start, uint8_t* list),                   \
      (conn, queueId, start, list))                                                                              \
    X(NWRemoveJobFromQueue2, C, (uint16_t conn, uint32_t queueId, uint32_t job), (conn, queueId, job))           \
    X(NWReadQueueCurrentStatus2, C,                                                                              \
      (uint16_t conn, uint32_t queueId, uint32_t* status, uint32_t* jobs, uint32_t* servers,                     \
       uint32_t* serverIds, uint32_t* serverConns),                                                              \
      (conn, queueId, status, jobs, servers, serverIds, serverConns))                                            \
    X(NWReadQueueJobEntry2, C, (uint16_t conn, uint32_t queueId, uint32_t job, uint8_t* record),                 \
      (conn, queueId, job, record))                                                                              \
    X(NWSetQueueCurrentStatus2, C, (uint16_t conn, uint32_t queueId, uint32_t status), (conn, queueId, status))  \
    X(NWWritePropertyValue, C,                                                                                   \
      (uint16_t conn, const char* name, uint16_t type, const char* property, uint8_t segment,                    \
       const uint8_t* value, uint8_t more),                                                                      \
      (conn, name, type, property, segment, value, more))                                                        \
    X(NWCreateProperty, C,                                                                                       \
      (uint16_t conn, const char* name, uint16_t type, const char* property, uint8_t flags, uint8_t security),   \
      (conn, name, type, property, flags, security))                                                             \
    X(NWGetFileServerInformation, C,                                                                             \
      (uint16_t conn, char* name, uint8_t* major, uint8_t* minor, uint8_t* revision, uint16_t* maxConns,         \
       uint16_t* peakConns, uint16_t* connsInUse, uint16_t* volumes, uint8_t* sft, uint8_t* tts),                \
      (conn, name, major, minor, revision, maxConns, peakConns, connsInUse, volumes, sft, tts))                  \
    X(NWGetFileServerDescription, C,                                                                             \
      (uint16_t conn, char* company, char* revision, char* revisionDate, char* copyright),                       \
      (conn, company, revision, revisionDate, copyright))                                                        \
    X(NWGetNetworkSerialNumber, C, (uint16_t conn, uint32_t* serial, uint16_t* application),                     \
      (conn, serial, application))                                                                               \
    X(NWGetVolumeInfoWithNumber, C,                                                                              \
      (uint16_t conn, uint16_t volume, char* name, uint16_t* totalBlocks, uint16_t* sectors,                     \
       uint16_t* freeBlocks, uint16_t* totalEntries, uint16_t* freeEntries, uint16_t* removable),                \
      (conn, volume, name, totalBlocks, sectors, freeBlocks, totalEntries, freeEntries, removable))              \
    X(NWScanObject, C,                                                                                           \
      (uint16_t conn, const char* search, uint16_t type, uint32_t* lastId, char* name, uint16_t* foundType,      \
       uint8_t* hasProperties, uint8_t* flags, uint8_t* security),                                               \
      (conn, search, type, lastId, name, foundType, hasProperties, flags, security))                             \
    X(NWGetConnectionList, C, (uint16_t mode, uint16_t* list, uint16_t size, uint16_t* count),                   \
      (mode, list, size, count))                                                                                 \
    X(NWAllocTemporaryDirectoryHandle, C,                                                                        \
      (uint16_t conn, uint8_t dirHandle, const char* path, uint8_t* newHandle, uint8_t* rights),                 \
      (conn, dirHandle, path, newHandle, rights))                                                                \
    X(NWDeallocateDirectoryHandle, C, (uint16_t conn, uint8_t dirHandle), (conn, dirHandle))                     \
    X(NWIntScanDirEntryInfo, C,                                                                                  \
      (uint16_t conn, uint8_t dirHandle, uint16_t attributes, uint32_t* sequence, const char* name,              \
       uint8_t* entry, uint16_t augment),                                                                        \
      (conn, dirHandle, attributes, sequence, name, entry, augment))                                             \
    X(NWSetDirEntryInfo, C,                                                                                      \
      (uint16_t conn, uint8_t dirHandle, uint8_t attributes, uint32_t sequence, uint32_t changeBits,             \
       uint8_t* entry),                                                                                          \
      (conn, dirHandle, attributes, sequence, changeBits, entry))                                                \
    X(NWLogoutFromFileServer, C, (uint16_t conn), (conn))                                                        \
    X(NWGetEffectiveRights, C, (uint16_t conn, uint8_t dirHandle, const char* path, uint16_t* rights),           \
      (conn, dirHandle, path, rights))

namespace nw {

// The signature of each exported function: nw::sig::NWGetObjectID and so on.
namespace sig {
#define NW_LIB_SIGNATURE(name, lib, params, args) using name = uint16_t params;
NW_LIB_FUNCTIONS(NW_LIB_SIGNATURE)
#undef NW_LIB_SIGNATURE
}  // namespace sig

// NETWARE.DRV's request entry: AX and BX in, the registers it sets out.
struct NetWareRegs {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
};
using NetWareRequestFn = void(NetWareRegs* regs);

// Completion codes of the model beside the ones callers test for.
enum : uint16_t {
    kNwBadConnection = 0x8801,
    kNwNoSuchServer = 0x880F,
    kNwNoSuchDrive = 0x8836,
    kNwAlreadyExists = 0x89ED,      // a property that exists already
    kNwNoSuchProperty = 0x89FB,
    kNwNoSuchObject = 0x89FC,
    kNwNoSuchSegment = 0x89EC,
    kNwNotInSet = 0x89EA,
    kNwBadPassword = 0x89DE,
    kNwNoRights = 0x898C,
    kNwBadPath = 0x899C,            // also the end of a trustee scan
    kNwNoSuchVolume = 0x8998,
    kNwFailure = 0x89FF,
    kNwNoMoreJobs = 0x89D5,
    kNwDirectoryFull = 0x899D,
    kNwNoSuchQueue = 0x89D0,
    kPsNoMoreObjects = 0x7760,      // an object scan at its end
    kPsNoMoreValues = 0x7762,       // an attribute scan at its end
    kPsNoSuchObject = 0x7763,
    kPsNoSuchValue = 0x7764,
    kPsBadScan = 0x7765,
    kPsNumberInUse = 0x8839,
    kPsBadConnection = 0x7700,
    kPsNoAnswer = 0x7701,
    kPsNoSuchPrinter = 0x7702,
    kPsAlreadyAttached = 262,
    kPsNotServiced = 778,
    kPsAlreadyServiced = 779,
    kPsNoSuchNotify = 781,
};

struct LibProperty {
    uint8_t flags = 0;        // bit 1: a set
    uint8_t security = 0;
    std::vector<std::vector<uint8_t>> segments;   // 128 bytes each
    // A set of the object ids (high byte first, 32 to a segment).
    static LibProperty setOf(const std::vector<uint32_t>& ids);
    // A plain value cut into 128-byte segments (at least one).
    static LibProperty valueOf(const std::vector<uint8_t>& bytes);
};

struct LibObject {
    std::string name;          // upper case
    uint16_t type = 0x0100;    // as callers give it
    uint32_t id = 0;           // the ordinary order
    std::string password;      // compared exactly: letter case matters
    std::map<std::string, LibProperty> properties;
};

struct LibTrustee {
    uint32_t id = 0;
    uint16_t rights = 0;
};

// A file or directory of a volume, by its full path "VOL:DIR\\NAME".
struct LibEntry {
    bool directory = false;
    uint32_t attributes = 0;
    uint32_t ownerId = 0;
    uint32_t creation = 0, modify = 0, archive = 0;   // DOS date-times
    uint16_t lastAccess = 0;
    uint32_t size = 0;
    uint16_t inherited = 0xFFFF;
    uint8_t maxRights = 0xFF;                         // directories
    std::vector<LibTrustee> trustees;
    // Effective rights of objects here; ids listed in `workstationOrder`
    // are granted only when the caller hands the id unswapped.
    std::map<uint32_t, uint16_t> rights;
    std::vector<uint32_t> workstationOrder;
};

// A job of a queue: its 270-byte record with every number in the ordinary
// order (ids at 8, 12 and 64, the job number at 28, the client record's
// u16 at 120); the model turns them round as the record travels.
struct LibJob {
    std::vector<uint8_t> record = std::vector<uint8_t>(270, 0);
    uint32_t fileSize = 0;
    uint16_t number() const { return static_cast<uint16_t>(record[28] | record[29] << 8); }
};

struct LibQueue {
    uint32_t id = 0;
    uint32_t status = 0;
    std::vector<uint32_t> servers;      // servicing servers, at most 25
    std::vector<LibJob> jobs;
};

// Print configuration attribute values as NWPSRV.DLL takes and returns
// them: records of the workstation's own layout, with native pointers,
// passed between the caller and the library (never stored). Which form an
// attribute number takes is psAttrForm's.
enum PsAttrForm {
    kPsNotSupported,   // 1, 12, 13, 20, 21, 24, 25, 37
    kPsData,           // 3: PsDataValue
    kPsNumber,         // 11, 32: a uint32_t
    kPsNotify,         // 14: PsNotifyValue
    kPsWordName,       // 16, 18, 34: PsWordNameValue
    kPsNameNumber,     // 22, 23, 26: PsNameNumberValue
    kPsText,           // the other numbers below 38: a NUL-terminated text
    kPsNone,           // 38 and above, and negative numbers: no value
};
inline PsAttrForm psAttrForm(int attribute) {
    switch (attribute) {
    case 1: case 12: case 13: case 20: case 21: case 24: case 25: case 37:
        return kPsNotSupported;
    case 3:
        return kPsData;
    case 11: case 32:
        return kPsNumber;
    case 14:
        return kPsNotify;
    case 16: case 18: case 34:
        return kPsWordName;
    case 22: case 23: case 26:
        return kPsNameNumber;
    default:
        return attribute >= 0 && attribute < 38 ? kPsText : kPsNone;
    }
}
struct PsDataValue {
    uint32_t length;
    uint8_t* data;
};
struct PsNotifyInner {
    char* name;
    uint32_t number1;
    uint32_t number2;
};
struct PsNotifyValue {
    uint16_t word;
    PsNotifyInner* inner;    // points at `part`
    PsNotifyInner part;
};
struct PsWordNameValue {
    uint16_t word;
    char* name;
};
struct PsNameNumberValue {
    char* name;
    uint32_t number1;
    uint32_t zero;
};

// One attribute value as the model keeps it.
struct LibPsAttr {
    std::string name;
    uint32_t number1 = 0, number2 = 0;
    uint16_t word = 0;
    std::vector<uint8_t> data;
    bool operator==(const LibPsAttr&) const = default;
};
using LibPsAttrs = std::map<int, std::vector<LibPsAttr>>;

struct LibPrinter {
    std::string name;
    uint16_t number = 0;
    LibPsAttrs attrs;
};

struct LibPrintServer {
    std::string name;                 // upper case
    LibPsAttrs attrs;
    std::vector<std::string> nservers;
    std::vector<LibPrinter> printers;
};

struct LibPrintQueue {
    std::string name;
    LibPsAttrs attrs;
};

// A running print server and its printers, as the NWPSCom calls reach it.
struct LibServiced {
    std::string server, queue;
    uint8_t priority = 1;
};
struct LibNotify {
    std::string server, name;   // an empty name with type 0xFFFF: the job's owner
    uint16_t type = 0, first = 0, next = 0;
};
struct LibRunningPrinter {
    uint16_t number = 0;
    uint8_t status = 0, online = 1, problem = 0, mode = 0;
    uint16_t form = 0;
    std::string formName = "PLAIN", name;
    std::vector<LibServiced> queues;
    std::vector<LibNotify> notify;
    // The job printing now.
    std::string jobServer, jobQueue, jobDescription;
    uint32_t job = 0, jobSize = 0, bytesDone = 0;
    uint16_t copies = 0, copiesDone = 0, jobForm = 0;
    uint8_t jobState = 0;
};
struct LibRunningPs {
    std::string name;                  // upper case
    uint16_t accessLevel = 1;
    bool answers = true;               // false: attached, but asking it fails
    bool attachable = true;
    std::vector<LibRunningPrinter> printers;
    std::vector<std::string> attached;   // file servers it attends now
    std::vector<uint8_t> info = std::vector<uint8_t>(20, 0);
};
struct LibForm {
    std::string name;
    uint16_t number = 0, length = 66, width = 80;
};

struct LibServer {
    std::string name;                         // upper case
    uint8_t major = 3, minor = 12, revision = 0;
    uint16_t maxConnections = 250, peakConnections = 5;
    uint16_t connectionsInUse = 3;
    uint8_t sftLevel = 2, ttsLevel = 1;
    uint32_t serial = 0x1234ABCD;
    uint16_t application = 0x0102;
    std::string company = "Fake Networks", revisionText = "v3.12", revisionDate = "1 Jan 1994",
                copyright = "(C) nobody";
    std::vector<std::string> volumes;         // "" = an empty slot
    std::vector<LibObject> objects;
    std::map<std::string, LibEntry> entries;  // "VOL:PATH", upper case
    std::vector<LibQueue> queues;
    std::vector<LibPrintServer> printServers;   // the stored print configuration
    std::vector<LibPrintQueue> printQueues;
    std::vector<LibRunningPs> running;
    std::vector<LibForm> forms;
    // NWGetObjectEffectiveRights with an empty path text fails here.
    bool emptyPathRefused = false;
};

struct LibConnection {
    uint16_t handle = 0;
    size_t server = 0;         // index into servers
    uint16_t number = 0;       // connection number on the server
    uint32_t objectId = 0;     // logged-in object, 0 = attached only
};

struct LibDrive {
    uint16_t conn = 0;         // 0 = not mapped
    uint8_t dirHandle = 0;
    uint8_t depth = 255;       // below the fake root; 255 = none
};

enum LibMode { kLibAbsent, kLibDriverOnly, kLibNoPrint, kLibFull };

struct LibFake {
    std::vector<LibServer> servers;
    std::vector<LibConnection> connections;   // the workstation's, at most 64
    std::map<uint8_t, std::pair<uint16_t, std::string>> dirHandles;  // handle -> {conn, "VOL:PATH"}
    LibDrive drives[27];                      // 1 = A
    // What the model saw.
    std::map<std::string, int> calls;         // calls by function name
    std::vector<uint32_t> idsSeen;            // every object id argument, as it came
    std::vector<std::string> passwordsTried;
    std::vector<uint16_t> requestsSeen;       // AX of each NetWareRequest
    std::vector<uint32_t> queueIdsSeen;       // queue ids and job numbers as they came
    std::vector<uint32_t> jobsSeen;
    std::vector<std::vector<uint8_t>> jobRecordsSeen;   // records handed to NWChangeQueueJobEntry2
    std::vector<std::vector<uint8_t>> entriesSeen;      // records handed to NWSetDirEntryInfo
    // Print-server connections: id -> {server index, print server name}.
    std::map<uint16_t, std::pair<size_t, std::string>> spx;
    std::vector<std::string> commands;        // "StartPrinter 3", one per print-server command
};

// Registers the libraries over this model (replacing an earlier one).
void libEnable(const LibFake& model, LibMode mode);
// Unregisters them; modules already bound keep no entry that still works.
void libDisable();
LibMode libMode();
LibFake& libState();
// Reads a model description from the file $OMAIL_NETWARE names, when it is
// set, and enables it in full mode: false (nothing enabled) when unset, not
// readable by its owner only, or malformed. Lines:
//   server NAME                    a file server (the following lines are its)
//   volume NAME                    a volume slot ("-" for an empty one)
//   user NAME ID PASSWORD          a user object
//   group NAME ID                  a group object
//   connect SERVER USER            a logged-in connection
bool libEnableFromEnvironment();

// The helpers of the model's byte orders.
inline uint32_t swap32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

}  // namespace nw
