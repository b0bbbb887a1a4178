// The NetWare binding layer. The library is not linked against NetWare's
// client: on the first NetWare call it decides once, for as long as it is
// loaded, whether NETWARE.DRV is running, loads NWCALLS.DLL and NWPSRV.DLL
// if so, and binds each function by name the first time it is called. The
// converting wrappers turn the 32-bit ids that NetWare keeps high byte
// first into the workstation's order and back at that boundary.
#include <cstring>

#include "modreg.h"
#include "pkoxnwint.h"

namespace {

enum Library : uint8_t { kLibC, kLibP };

struct BoundName {
    const char* name;
    Library library;
};

// The table is indexed by NwbFunction, so its entries must stand in the same order as that
// enumeration. Generating it from NW_LIB_FUNCTIONS keeps each name beside its library: a lib of C
// is pasted into kLibC.
constexpr BoundName kBound[kNwbCount] = {
#define NWB_NAME(name, lib, params, args) {#name, kLib##lib},
    NW_LIB_FUNCTIONS(NWB_NAME)
#undef NWB_NAME
};

static_assert(kNwbCount == 114, "50 functions of NWCALLS.DLL and 73 of NWPSRV.DLL, less the nine never called");

// Static storage starts zeroed: no module handles, empty slots, and boundOnce at 0. Every binding
// path here reads or changes this one table.
NwBindingTable gTable;

// The address of the handle is passed on, not its value, because on the first call the handle is
// still 0 and nwbBind fills it in before reading it through this pointer.
uint16_t* moduleFieldOf(NwbFunction f) { return kBound[f].library == kLibC ? &gTable.calls : &gTable.psrv; }

template <typename Sig, typename... A>
uint16_t callBound(NwbFunction f, A... args) {
    // The slot is a reference into the table, so a successful bind is remembered and later calls
    // skip the lookup. A failed bind leaves it null, and the next call tries again. The binding
    // error is handed back as if it were the NetWare function's own status, so callers see one
    // kind of result.
    void*& slot = gTable.slots[f];
    if (!slot)
        if (uint16_t r = nwbBind(moduleFieldOf(f), kBound[f].name, &slot)) return r;
    return reinterpret_cast<Sig*>(slot)(args...);
}

}  // namespace

NwBindingTable& nwbTable() { return gTable; }

// A nonzero result makes nwbBind load neither DLL, so a driver without this entry point counts as
// no NetWare at all. The table is changed only on success.
uint16_t nwbFindNetWareRequest(uint16_t driver) {
    void* entry = modreg::GetProcAddress(driver, "NetWareRequest");
    if (!entry) return 2;
    gTable.netWareRequest = reinterpret_cast<nw::NetWareRequestFn*>(entry);
    return 0;
}

// Both the one-time load and the lookup by name happen here. A missing NWCALLS.DLL fails every
// lookup, even one for NWPSRV.DLL; a missing NWPSRV.DLL fails just its own functions, with
// PKOX_E_NO_NW_FUNCTION.
uint16_t nwbBind(uint16_t* moduleField, const char* name, void** slot) {
    // The flag is set before any loading because NWCallsInit below comes back into this function
    // through callBound; set later, it would start the load again without end. It also makes a
    // negative answer last: a driver that starts afterwards is not noticed until nwbResetForLoad.
    if (!gTable.boundOnce) {
        gTable.boundOnce = 1;
        // The driver is the sign of a running NetWare client; it is never
        // loaded from here.
        uint16_t driver = modreg::GetModuleHandle("NETWARE.DRV");
        if (driver && nwbFindNetWareRequest(driver) == 0) {
            uint16_t h = modreg::LoadLibrary("NWCALLS.DLL");
            // LoadLibrary reports failure as a small number rather than a null handle. A result of
            // 2, for example, is stored as 0, so the rest of the layer needs to test for zero
            // alone.
            gTable.calls = h > 32 ? h : 0;
            h = modreg::LoadLibrary("NWPSRV.DLL");
            gTable.psrv = h > 32 ? h : 0;
            // The calls handle must already be stored at this point, since this call is itself
            // bound by name through it.
            if (gTable.calls) pkox::NWCallsInit(nullptr, nullptr);
        }
    }
    if (!gTable.calls) return PKOX_E_NO_NETWARE;
    // A null or empty name asks only whether NetWare is there: no lookup is made and the slot is
    // not touched.
    if (!name || !*name) return 0;
    void* entry = moduleField && *moduleField ? modreg::GetProcAddress(*moduleField, name) : nullptr;
    // The slot is written on failure too, with null, which is what makes callBound look the name
    // up again next time.
    if (slot) *slot = entry;
    return entry ? 0 : PKOX_E_NO_NW_FUNCTION;
}

// Zero handles are skipped, so a second call, or one made before anything was loaded, does
// nothing.
void nwbUnbind() {
    if (gTable.calls) modreg::FreeLibrary(gTable.calls);
    if (gTable.psrv) modreg::FreeLibrary(gTable.psrv);
    // Freed handles are not used again (the layer is reset only with the
    // library's other state).
    gTable.calls = 0;
    gTable.psrv = 0;
}

// The libraries are freed first, as blanking the table would lose their handles. The blank table
// then drops the slots that point into the freed code and clears boundOnce, so the next NetWare
// call decides afresh.
void nwbResetForLoad() {
    nwbUnbind();
    gTable = NwBindingTable{};
}

// With no slot given, nothing is bound for the caller, but the first use does run the whole
// loading step.
extern "C" uint16_t PKOISNWAVAILABLE(void) { return nwbBind(&gTable.calls, "", nullptr) == 0 ? 1 : 0; }

// Reverses the four bytes: 0x12345678 becomes 0x78563412. Applying it twice gives the value back,
// so one function serves both directions.
uint32_t nwbSwapLong(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

uint16_t nwbSwapWord(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// Job numbers are swapped within their low 16 bits, and the upper half is dropped: 0x00000102
// becomes 0x00000201. A second pass restores the number as long as it fits in 16 bits.
uint32_t nwbSwapWordToLong(uint32_t job) { return nwbSwapWord(static_cast<uint16_t>(job)); }

// Built byte by byte, least significant first, so the result depends neither on the alignment of p
// nor on the processor's own order. The other three accessors follow the same rule, and p must
// have all the bytes they touch.
uint32_t nwGet32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t nwGet16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void nwPut32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void nwPut16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// ------------------------------------------------------------ bound calls

// Each definition forwards its arguments through the slot.
#define NWB_ARGS(...) __VA_ARGS__
// The args list arrives in its own parentheses; placing NWB_ARGS before it turns those into a
// macro call and strips them, so the arguments follow the function's index as ordinary ones.
#define NWB_DEFINE(name, lib, params, args) \
    uint16_t name params { return callBound<nw::sig::name>(kNwb_##name, NWB_ARGS args); }
namespace pkox {
NW_LIB_FUNCTIONS(NWB_DEFINE)
}  // namespace pkox
#undef NWB_DEFINE
#undef NWB_ARGS

// ------------------------------------------------------------ converting wrappers

namespace {

// Changes the field in place, so a second call on the same field undoes the first.
void swapAt(uint8_t* p) { nwPut32(p, nwbSwapLong(nwGet32(p))); }
void jobAt(uint8_t* p) { nwPut32(p, nwbSwapWordToLong(nwGet32(p))); }

// The ids of a directory entry record: archiver and owner always, the
// modifier unless attribute bit 2 says the field holds something else.
void convertEntry(uint8_t* entry) {
    // The bit is read from offset 8, which the swaps leave alone. A second conversion therefore
    // makes the same choice and restores the record exactly, which nwxSetDirEntryInfo relies on.
    bool modifier = !(nwGet32(entry + 8) & 0x4u);
    swapAt(entry + 32);
    swapAt(entry + 40);
    if (modifier) swapAt(entry + 48);
}

// The five fields of a job record that travel in NetWare's order.
void convertJob(uint8_t* job) {
    // Offsets 8, 12 and 64 are full 32-bit values, 28 is a job number swapped as a word, and 120
    // is a 16-bit field. The whole conversion undoes itself when the job number fits in 16 bits.
    swapAt(job + 8);
    swapAt(job + 12);
    swapAt(job + 64);
    jobAt(job + 28);
    nwPut16(job + 120, nwbSwapWord(nwGet16(job + 120)));
}

}  // namespace

uint16_t nwxGetObjectID(uint16_t conn, const char* name, uint16_t type, uint32_t* objectId) {
    uint16_t status = pkox::NWGetObjectID(conn, name, type, objectId);
    // On failure the output is left as the call left it, since there may be no id in it to
    // convert. The other wrappers that read ids follow the same rule.
    if (status == 0 && objectId) *objectId = nwbSwapLong(*objectId);
    return status;
}

uint16_t nwxGetObjectName(uint16_t conn, uint32_t objectId, char* name, uint16_t* type) {
    return pkox::NWGetObjectName(conn, nwbSwapLong(objectId), name, type);
}

uint16_t nwxGetConnectionInformation(uint16_t conn, uint16_t number, char* objectName, uint16_t* objectType,
                                     uint32_t* objectId, uint8_t* loginTime) {
    uint16_t status = pkox::NWGetConnectionInformation(conn, number, objectName, objectType, objectId, loginTime);
    if (status == 0 && objectId) *objectId = nwbSwapLong(*objectId);
    return status;
}

uint16_t nwxAddTrustee(uint16_t conn, uint8_t dirHandle, const char* path, uint32_t objectId, uint16_t rights) {
    return pkox::NWAddTrustee(conn, dirHandle, path, nwbSwapLong(objectId), rights);
}

uint16_t nwxDeleteTrustee(uint16_t conn, uint8_t dirHandle, const char* path, uint32_t objectId) {
    return pkox::NWDeleteTrustee(conn, dirHandle, path, nwbSwapLong(objectId));
}

// Of the values passed in, only the owner's id changes order; dateTime goes through as given.
uint16_t nwxSetDirectoryInformation(uint16_t conn, uint8_t dirHandle, const char* path, uint32_t dateTime,
                                    uint32_t ownerId, uint8_t rightsMask) {
    return pkox::NWSetDirectoryInformation(conn, dirHandle, path, dateTime, nwbSwapLong(ownerId), rightsMask);
}

uint16_t nwxIntScanDirectoryInformation2(uint16_t conn, uint8_t dirHandle, const char* path, uint8_t* sequence,
                                         char* name, uint32_t* dateTime, uint32_t* ownerId, uint8_t* rightsMask,
                                         uint16_t augment) {
    uint16_t status = pkox::NWIntScanDirectoryInformation2(conn, dirHandle, path, sequence, name, dateTime, ownerId,
                                                           rightsMask, augment);
    if (status == 0 && ownerId) *ownerId = nwbSwapLong(*ownerId);
    return status;
}

uint16_t nwxScanForTrustees(uint16_t conn, uint8_t dirHandle, const char* path, uint32_t* iteration,
                            uint16_t* count, uint8_t* record) {
    uint16_t status = pkox::NWScanForTrustees(conn, dirHandle, path, iteration, count, record);
    if (status == 0 && record) {
        swapAt(record + 20);
        // Trustee ids stand 6 bytes apart from offset 28, so the third is at 40. The full batch is
        // converted whatever count says: the record must have room for all kNwTrusteeBatch places,
        // and an unused place holding zero stays zero.
        for (size_t i = 0; i < kNwTrusteeBatch; ++i) swapAt(record + 28 + 6 * i);
    }
    return status;
}

uint16_t nwxIntScanDirEntryInfo(uint16_t conn, uint8_t dirHandle, uint16_t attributes, uint32_t* sequence,
                                const char* name, uint8_t* entry, uint16_t augment) {
    uint16_t status = pkox::NWIntScanDirEntryInfo(conn, dirHandle, attributes, sequence, name, entry, augment);
    if (status == 0 && entry) convertEntry(entry);
    return status;
}

uint16_t nwxSetDirEntryInfo(uint16_t conn, uint8_t dirHandle, uint8_t attributes, uint32_t sequence,
                            uint32_t changeBits, uint8_t* entry) {
    // The record is the caller's: it is turned back whatever the outcome.
    if (entry) convertEntry(entry);
    uint16_t status = pkox::NWSetDirEntryInfo(conn, dirHandle, attributes, sequence, changeBits, entry);
    if (entry) convertEntry(entry);
    return status;
}

uint16_t nwxGetObjectEffectiveRights(uint16_t conn, uint32_t objectId, uint8_t dirHandle, const char* path,
                                     uint16_t* rights) {
    // Servers differ in the order they want the id in and in how they take
    // the directory itself; every form is tried before giving up.
    const uint32_t swapped = nwbSwapLong(objectId);
    const struct {
        uint32_t id;
        const char* path;
    } tries[] = {{swapped, path}, {objectId, path}, {swapped, ""}, {objectId, ""}, {swapped, nullptr},
                 {objectId, nullptr}};
    uint16_t status = 0;
    // Two id orders are combined with three forms of the path, stopping at the first success. If
    // all six fail, the caller gets the status of the last try, not that of the first.
    for (const auto& t : tries) {
        status = pkox::NWGetObjectEffectiveRights(conn, t.id, dirHandle, t.path, rights);
        if (status == 0) return 0;
    }
    return status;
}

uint16_t nwxGetQueueJobList2(uint16_t conn, uint32_t queueId, uint32_t start, uint8_t* list) {
    uint16_t status = pkox::NWGetQueueJobList2(conn, nwbSwapLong(queueId), start, list);
    if (status == 0 && list) {
        // Job numbers start at offset 8, four bytes each, after the count at offset 4. The count
        // is capped by nwqJobCount, so a large one cannot carry the loop past kNwJobListMax
        // entries.
        uint32_t n = nwqJobCount(list);
        for (uint32_t i = 0; i < n; ++i) jobAt(list + 8 + 4 * i);
    }
    return status;
}

uint16_t nwxReadQueueJobEntry2(uint16_t conn, uint32_t queueId, uint32_t job, uint8_t* record) {
    uint16_t status = pkox::NWReadQueueJobEntry2(conn, nwbSwapLong(queueId), nwbSwapWordToLong(job), record);
    if (status == 0 && record) convertJob(record);
    return status;
}

uint16_t nwxChangeQueueJobEntry2(uint16_t conn, uint32_t queueId, uint8_t* record) {
    // The caller's record is converted for the call and converted back whether or not the call
    // succeeds, so it can be used again unchanged in order.
    if (record) convertJob(record);
    uint16_t status = pkox::NWChangeQueueJobEntry2(conn, nwbSwapLong(queueId), record);
    if (record) convertJob(record);
    return status;
}

uint16_t nwxChangeQueueJobPosition2(uint16_t conn, uint32_t queueId, uint32_t job, uint32_t position) {
    return pkox::NWChangeQueueJobPosition2(conn, nwbSwapLong(queueId), nwbSwapWordToLong(job), position);
}

uint16_t nwxGetQueueJobFileSize2(uint16_t conn, uint32_t queueId, uint32_t job, uint32_t* size) {
    return pkox::NWGetQueueJobFileSize2(conn, nwbSwapLong(queueId), nwbSwapWordToLong(job), size);
}

uint16_t nwxRemoveJobFromQueue2(uint16_t conn, uint32_t queueId, uint32_t job) {
    return pkox::NWRemoveJobFromQueue2(conn, nwbSwapLong(queueId), nwbSwapWordToLong(job));
}

uint16_t nwxReadQueueCurrentStatus2(uint16_t conn, uint32_t queueId, uint32_t* status, uint32_t* jobs,
                                    uint32_t* servers, uint32_t* serverIds, uint32_t* serverConns) {
    uint16_t r = pkox::NWReadQueueCurrentStatus2(conn, nwbSwapLong(queueId), status, jobs, servers, serverIds,
                                                 serverConns);
    if (r == 0) {
        if (jobs) *jobs = nwbSwapLong(*jobs);
        // Both arrays are converted over their full length, without regard to the number in
        // servers, so each one given must hold kNwQueueServers entries. The status and servers
        // values are passed back as received.
        for (size_t i = 0; i < kNwQueueServers; ++i) {
            if (serverIds) serverIds[i] = nwbSwapLong(serverIds[i]);
            if (serverConns) serverConns[i] = nwbSwapLong(serverConns[i]);
        }
    }
    return r;
}

uint16_t nwxSetQueueCurrentStatus2(uint16_t conn, uint32_t queueId, uint32_t status) {
    return pkox::NWSetQueueCurrentStatus2(conn, nwbSwapLong(queueId), status);
}

uint16_t nwxAddNotifyObject(uint16_t spx, uint16_t printer, const char* server, const char* name, uint16_t type,
                            uint16_t first, uint16_t next) {
    // The object type is a word, so its two bytes are exchanged: 0x0100 goes out as 0x0001.
    // nwxDeleteNotifyObject does the same, so both calls name the same object.
    return pkox::NWPSComAddNotifyObject(spx, printer, server, name, nwbSwapWord(type), first, next);
}

uint16_t nwxDeleteNotifyObject(uint16_t spx, uint16_t printer, const char* server, const char* name,
                               uint16_t type) {
    return pkox::NWPSComDeleteNotifyObject(spx, printer, server, name, nwbSwapWord(type));
}

// Readers of a job list should take the count from here rather than from offset 4, so that they
// stop where the conversion stopped.
uint32_t nwqJobCount(const uint8_t* list) {
    uint32_t n = nwGet32(list + 4);
    return n > kNwJobListMax ? kNwJobListMax : n;
}

// Limits a reported count to the places one trustee record has.
size_t nwfTrusteeCount(uint16_t count) { return count > kNwTrusteeBatch ? kNwTrusteeBatch : count; }
