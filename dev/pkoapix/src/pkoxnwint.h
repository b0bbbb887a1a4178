// Private to dev/pkoapix: the NetWare side. The binding of the NetWare
// client's libraries with its bound calls and converting wrappers, the
// connection record's internals, and the readers of bindery values and
// returned records (also fed to the fuzzer).
#pragma once

#include <cstddef>
#include <cstdint>

#include "nwfake.h"
#include "pkoapix.h"
#include "pkoxint.h"

// ------------------------------------------------------------ binding

enum : uint16_t {
    PKOX_E_NO_NETWARE = 4889,       // the NetWare client libraries are not available
    PKOX_E_NO_NW_FUNCTION = 4890,   // the library has no function of that name
};

// One slot per bound function, in binding-table order.
enum NwbFunction : uint16_t {
#define NWB_ENUM(name, lib, params, args) kNwb_##name,
    NW_LIB_FUNCTIONS(NWB_ENUM)
#undef NWB_ENUM
    kNwbCount
};

// The binding state (one per loaded library): bound-once flag, the two
// libraries' handles, NETWARE.DRV's request entry and a slot per function.
struct NwBindingTable {
    uint16_t boundOnce = 0;
    uint16_t calls = 0;     // NWCALLS.DLL
    uint16_t psrv = 0;      // NWPSRV.DLL
    nw::NetWareRequestFn* netWareRequest = nullptr;
    void* slots[kNwbCount] = {};
};
NwBindingTable& nwbTable();

uint16_t nwbBind(uint16_t* moduleField, const char* name, void** slot);
void nwbUnbind();
uint16_t nwbFindNetWareRequest(uint16_t driver);
// Back to the load values: the libraries freed, flag and slots cleared.
void nwbResetForLoad();

uint32_t nwbSwapLong(uint32_t v);
uint16_t nwbSwapWord(uint16_t v);
uint32_t nwbSwapWordToLong(uint32_t job);

// The bound calls: each NetWare function by its name, with its arguments;
// 4889 or 4890 when it cannot be bound.
namespace pkox {
#define NWB_DECLARE(name, lib, params, args) uint16_t name params;
NW_LIB_FUNCTIONS(NWB_DECLARE)
#undef NWB_DECLARE
}  // namespace pkox

// The converting wrappers: ids in the workstation's order on this side.
uint16_t nwxGetObjectID(uint16_t conn, const char* name, uint16_t type, uint32_t* objectId);
uint16_t nwxGetObjectName(uint16_t conn, uint32_t objectId, char* name, uint16_t* type);
uint16_t nwxGetConnectionInformation(uint16_t conn, uint16_t number, char* objectName, uint16_t* objectType,
                                     uint32_t* objectId, uint8_t* loginTime);
uint16_t nwxAddTrustee(uint16_t conn, uint8_t dirHandle, const char* path, uint32_t objectId, uint16_t rights);
uint16_t nwxDeleteTrustee(uint16_t conn, uint8_t dirHandle, const char* path, uint32_t objectId);
uint16_t nwxSetDirectoryInformation(uint16_t conn, uint8_t dirHandle, const char* path, uint32_t dateTime,
                                    uint32_t ownerId, uint8_t rightsMask);
uint16_t nwxIntScanDirectoryInformation2(uint16_t conn, uint8_t dirHandle, const char* path, uint8_t* sequence,
                                         char* name, uint32_t* dateTime, uint32_t* ownerId, uint8_t* rightsMask,
                                         uint16_t augment);
uint16_t nwxScanForTrustees(uint16_t conn, uint8_t dirHandle, const char* path, uint32_t* iteration,
                            uint16_t* count, uint8_t* record);
uint16_t nwxIntScanDirEntryInfo(uint16_t conn, uint8_t dirHandle, uint16_t attributes, uint32_t* sequence,
                                const char* name, uint8_t* entry, uint16_t augment);
uint16_t nwxSetDirEntryInfo(uint16_t conn, uint8_t dirHandle, uint8_t attributes, uint32_t sequence,
                            uint32_t changeBits, uint8_t* entry);
uint16_t nwxGetObjectEffectiveRights(uint16_t conn, uint32_t objectId, uint8_t dirHandle, const char* path,
                                     uint16_t* rights);
uint16_t nwxGetQueueJobList2(uint16_t conn, uint32_t queueId, uint32_t start, uint8_t* list);
uint16_t nwxReadQueueJobEntry2(uint16_t conn, uint32_t queueId, uint32_t job, uint8_t* record);
uint16_t nwxChangeQueueJobEntry2(uint16_t conn, uint32_t queueId, uint8_t* record);
uint16_t nwxChangeQueueJobPosition2(uint16_t conn, uint32_t queueId, uint32_t job, uint32_t position);
uint16_t nwxGetQueueJobFileSize2(uint16_t conn, uint32_t queueId, uint32_t job, uint32_t* size);
uint16_t nwxRemoveJobFromQueue2(uint16_t conn, uint32_t queueId, uint32_t job);
uint16_t nwxReadQueueCurrentStatus2(uint16_t conn, uint32_t queueId, uint32_t* status, uint32_t* jobs,
                                    uint32_t* servers, uint32_t* serverIds, uint32_t* serverConns);
uint16_t nwxSetQueueCurrentStatus2(uint16_t conn, uint32_t queueId, uint32_t status);
uint16_t nwxAddNotifyObject(uint16_t spx, uint16_t printer, const char* server, const char* name, uint16_t type,
                            uint16_t first, uint16_t next);
uint16_t nwxDeleteNotifyObject(uint16_t spx, uint16_t printer, const char* server, const char* name,
                               uint16_t type);

// Sizes of the records NetWare fills.
constexpr size_t kNwConnStatusSize = 120;
constexpr size_t kNwTrusteeRecordSize = 148;
constexpr size_t kNwTrusteeBatch = 20;
constexpr size_t kNwEntryRecordSize = 132;
constexpr size_t kNwJobRecordSize = 270;
constexpr size_t kNwJobListSize = 1010;
constexpr uint32_t kNwJobListMax = 250;
constexpr size_t kNwQueueServers = 25;
constexpr size_t kNwPropertySize = 128;

// Little-endian fields of those records.
uint32_t nwGet32(const uint8_t* p);
uint16_t nwGet16(const uint8_t* p);
void nwPut32(uint8_t* p, uint32_t v);
void nwPut16(uint8_t* p, uint16_t v);

// ------------------------------------------------------------ connection

enum : uint16_t {
    PKOX_E_NO_CONNECTION = 4878,    // neither handle nor server name set
    PKOX_E_SERVER_TOO_LONG = 1025,
    PKOX_E_NO_PASSWORD_ITEM = 940,
    PKOX_E_NO_IDENTITY = 941,
};

// The user's network password from the client's profile item and identity,
// at most 15 characters and a NUL in 16 bytes.
uint16_t nwcGetLoginPassword(uint8_t* password);
// Clears memory so that the compiler cannot drop the clearing.
void nwcWipe(void* p, size_t n);
// Test seam: shown both password buffers of a login as it returns.
using NwcPasswordSeam = void (*)(const uint8_t* asRead, const uint8_t* upperCased);
void nwcSetPasswordSeamForTest(NwcPasswordSeam seam);
// The record's connection when one exists already (a connection to the
// server that is logged in); never attaches and never sends the password.
// For servers named by bindery data rather than by the caller.
uint16_t nwcExistingConnection(PkoxNwConn* record, uint16_t* handle);

// ------------------------------------------------------------ paths

// A path's entry: the drive's connection, a temporary directory handle for
// its directory part (the caller releases it), whether it names a
// directory, the search attributes (0x16 directory, 0x06 file), the
// caller's rights on the directory part and the entry name (12 characters
// at most; a longer one is refused with 87). The connection goes into the
// record.
uint16_t nwfResolveEntry(PkoxNwConn* record, const char* path, uint16_t* conn, uint8_t* tempHandle,
                         uint16_t* isDirectory, uint8_t* searchAttributes, uint16_t* rights, char* entryName);

// ------------------------------------------------------------ readers

// NCNAME's value: the text (at most 63 characters) and its kind.
struct NwNcName {
    char text[64] = "";
    uint16_t kind = 0;
};
void nwnReadNcName(const uint8_t* value, size_t size, NwNcName& out);
// One SERVICES segment: in use, the Nomenclave name and the volume.
struct NwServiceEntry {
    bool inUse = false;
    char ncName[64] = "";
    char volume[56] = "";
};
void nwnReadServiceEntry(const uint8_t* value, size_t size, NwServiceEntry& out);
// A decimal object id: false when it is no number or does not fit 32 bits.
bool nwnDecimalId(const char* text, uint32_t& id);
// The trustee batch: how many entries to read, at most 20.
size_t nwfTrusteeCount(uint16_t count);
// The next trustee of the batch in the state, passing over empty slots:
// false when the batch is used up (the index then equals the count).
bool nwfNextTrustee(PkoxTrusteeScanState& state, uint32_t& objectId, uint16_t& rights);
// The job list's count, at most 250.
uint32_t nwqJobCount(const uint8_t* list);

// ------------------------------------------------------------ print configuration

// A packed attribute value: the heap block handed to NWPSRV, kept in
// `block` (`packed` null for an attribute without a value). It points into
// the value record. 0, 104 or 7782.
uint16_t nwpPackAttr(int attribute, PkoxPrintAttrValue& value, RpcBuffer& block, void** packed);
// Reads a value NWPSRV returned in the receive buffer into the record. A
// pointer of the value that leaves the buffer makes it malformed (58).
uint16_t nwpUnpackAttr(int attribute, PkoxPrintAttrValue& value, const uint8_t* packed, size_t size);
inline uint16_t nwpReadPackedForFuzz(int attribute, const uint8_t* packed, size_t size, PkoxPrintAttrValue& value) {
    return nwpUnpackAttr(attribute, value, packed, size);
}

// ------------------------------------------------------------ queue servicing

// A printer's number (attribute 22), or 0xFFFE when it cannot be read.
uint16_t nwpGetPrinterNumber(PkoxNwConn* record, const char* printServer, const char* printer);
// The print server's printer with that number into the buffer (empty, with
// the scan's status, when none has it).
uint16_t nwpFindPrinterByNumber(PkoxNwConn* record, const char* printServer, uint16_t number, char* buffer,
                                uint16_t length);
// The first word of the printer's configuration block (attribute 3).
uint16_t nwpGetPrinterConfigWord(PkoxNwConn* record, const char* printServer, const char* printer, uint16_t* word);
// Test seam: after `after` list nodes the next cannot be taken (-1: none).
void nwpFailNodeForTest(int after);
