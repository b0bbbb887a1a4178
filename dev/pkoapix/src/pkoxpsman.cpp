// A running NetWare print server and the print queues of a file server: the
// print-server connection (attached and logged in on demand), the print
// server's commands, the jobs of a queue one per call, the queue's status
// and the print forms. Job records travel as NWReadQueueJobEntry2 fills
// them:
//
//   8 u32 client id | 12 u32 target server id | 16 six-byte target time
//   22 six-byte entry time | 28 u32 job number | 34 u16 position
//   36 u16 control flags (0x20 held, 0x40, 0x80) | 64 u32 servicing server
//   68 description (50) | 118 client record: 1 tab size, 2 u16 copies,
//   4 u16 flags (0x0800, 0x1000, 0x4000, 0x8000), texts at 10 (13),
//   32 (13) and 45 (the rest)
//
// The job list the library keeps between calls is NWGetQueueJobList2's
// reply followed by the index of the next job:
//   0 u32 maximum (250) | 4 u32 count | 8 250 u32 job numbers | 1008 u16 index
#include <cstdlib>
#include <cstring>

#include "pkoxint.h"
#include "pkoxnwint.h"

namespace {

// The index follows the last job number: 8 + 4 * 250 = 1008.
constexpr size_t kListIndex = 1008;
constexpr size_t kClient = 118;
// The third text takes what remains of the job record after offset 45 of the client record.
constexpr size_t kText3Size = kNwJobRecordSize - kClient - 45;

// Folds ASCII letters only, independent of the locale. The last comparison is true only if both
// texts ended together, so "PS1" equals "ps1" but not "ps10".
bool sameIgnoringCase(const char* a, const char* b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (; *a && *b; ++a, ++b)
        if (lower(*a) != lower(*b)) return false;
    return *a == *b;
}

void put16(uint8_t* area, size_t at, uint16_t v) { nwPut16(area + at, v); }
uint16_t get16(const uint8_t* area, size_t at) { return nwGet16(area + at); }

// Zeroed memory from calloc, to be released with std::free. A null return means no memory, or that
// pkoxAllocationFails asked for a failure.
uint8_t* newJobList() {
    if (pkoxAllocationFails()) return nullptr;
    return static_cast<uint8_t*>(std::calloc(1, kNwJobListSize));
}

// Clearing the pointer makes a second release harmless and lets a later "next job" call see that
// no list is open.
void freeJobList(PkoxJobRequest& q) {
    std::free(q.jobList);
    q.jobList = nullptr;
}

// The field in the record may lack a terminator, so at most size - 1 bytes are taken. The target
// must hold size bytes, and size must not be 0.
void textOf(const uint8_t* p, size_t size, char* out) {
    size_t n = strnlen(reinterpret_cast<const char*>(p), size - 1);
    std::memcpy(out, p, n);
    out[n] = 0;
}

// Copies the text without a terminator and does not touch the field's last byte; the bytes after
// the text stay as they are in the record.
void textInto(uint8_t* p, size_t size, const char* text) {
    size_t n = strnlen(text, size - 1);
    std::memcpy(p, text, n);
}

// The job whose number is in the request, read into it.
uint16_t readJob(uint16_t conn, PkoxJobRequest& q) {
    RpcBuffer buffer;
    if (!buffer.allocate(kNwJobRecordSize)) return PKOX_E_NO_MEMORY;
    uint8_t* rec = buffer.data();
    uint16_t status = nwxReadQueueJobEntry2(conn, q.queueId, q.jobNumber, rec);
    if (status == 0) {
        uint32_t size = 0;
        // A file size that cannot be read is reported as 0 and does not make the job itself fail.
        q.fileSize = nwxGetQueueJobFileSize2(conn, q.queueId, q.jobNumber, &size) == 0 ? size : 0;
    } else {
        // The fields below are filled even after a failed read, so the record is cleared first to
        // keep them from showing leftover bytes. The status still goes back to the caller.
        std::memset(rec, 0, kNwJobRecordSize);
    }
    q.clientId = nwGet32(rec + 8);
    q.targetServerId = nwGet32(rec + 12);
    q.targetTime = PKOCONVYYMMDDHHMMSSTOTIMET(rec + 16);
    q.entryTime = PKOCONVYYMMDDHHMMSSTOTIMET(rec + 22);
    q.position = nwGet16(rec + 34);
    uint16_t control = nwGet16(rec + 36);
    uint32_t servicing = nwGet32(rec + 64);
    // The order decides: a held job is state 1 even if a server is named. Otherwise a servicing
    // server gives 3, a target time still ahead gives 4, and anything else gives 2. The servicing
    // server id is set with state 3 only.
    if (control & 0x20) {
        q.state = 1;
    } else if (servicing) {
        q.state = 3;
        q.servicingServerId = servicing;
    } else {
        q.state = q.targetTime > pkoxNow() ? 4 : 2;
    }
    q.controlFlags[0] = (control & 0x40) ? 1 : 0;
    q.controlFlags[1] = (control & 0x80) ? 1 : 0;
    textOf(rec + 68, sizeof q.description, q.description);
    const uint8_t* client = rec + kClient;
    q.tabSize = client[1];
    q.copies = nwGet16(client + 2);
    uint16_t flags = nwGet16(client + 4);
    // The order of the bits fixes the meaning of each printFlags entry and must match the table in
    // changeJob. Flags 0x9000 set entries 1 and 3.
    const uint16_t bits[4] = {0x0800, 0x1000, 0x4000, 0x8000};
    for (int i = 0; i < 4; ++i) q.printFlags[i] = (flags & bits[i]) ? 1 : 0;
    textOf(client + 10, sizeof q.text1, q.text1);
    textOf(client + 32, sizeof q.text2, q.text2);
    // The length comes from the record, not from the request's field, so text3 must hold at least
    // kText3Size bytes.
    textOf(client + 45, kText3Size, q.text3);
    return status;
}

// Builds a new record from the request instead of patching the stored one, so the caller should
// have read the job first: each field placed here is sent, changed or not. Offsets and bits mirror
// readJob.
uint16_t changeJob(uint16_t conn, const PkoxJobRequest& q) {
    RpcBuffer buffer;
    if (!buffer.allocate(kNwJobRecordSize)) return PKOX_E_NO_MEMORY;
    uint8_t* rec = buffer.data();
    nwPut32(rec + 12, q.targetServerId);
    PKOCONVTIMETTOYYMMDDHHMMSS(q.targetTime, rec + 16);
    nwPut32(rec + 28, q.jobNumber);
    nwPut16(rec + 34, q.position);
    uint16_t control = static_cast<uint16_t>((q.controlFlags[0] ? 0x40 : 0) | (q.controlFlags[1] ? 0x80 : 0));
    nwPut16(rec + 36, control);
    textInto(rec + 68, sizeof q.description, q.description);
    uint8_t* client = rec + kClient;
    // The tab size has one byte in the record, so 256 would be sent as 0.
    client[1] = static_cast<uint8_t>(q.tabSize);
    nwPut16(client + 2, q.copies);
    const uint16_t bits[4] = {0x0800, 0x1000, 0x4000, 0x8000};
    uint16_t flags = 0;
    for (int i = 0; i < 4; ++i)
        if (q.printFlags[i]) flags |= bits[i];
    nwPut16(client + 4, flags);
    textInto(client + 10, sizeof q.text1, q.text1);
    textInto(client + 32, sizeof q.text2, q.text2);
    textInto(client + 45, kText3Size, q.text3);
    return nwxChangeQueueJobEntry2(conn, q.queueId, rec);
}

}  // namespace

// Opens nothing. An id of 0 marks the record as not attached, and the attach waits for the first
// call that needs the connection. The record borrows conn, which must outlive it.
extern "C" void PKOINITNWSPXCONN(PkoxNwConn* conn, PkoxSpxConn* record) {
    if (!record) return;
    record->conn = conn;
    record->printServer[0] = 0;
    record->accessLevel = -1;
    record->id = 0;
}

extern "C" void PKOSETNWSPXCONNPRINTSERVER(PkoxSpxConn* record, const char* name) {
    if (!record || !name) return;
    // Cut before comparing, so that an overlong name is matched in the length a name can have here
    // and does not look new on each call.
    char cut[PKOX_NW_SERVER_SIZE];
    pkoxCopyOut(cut, sizeof cut, name);
    if (sameIgnoringCase(cut, record->printServer)) return;
    // Ending the old connection also empties the stored name, so the new one has to be copied
    // after it.
    PKOENDNWSPXCONN(record);
    pkoxCopyOut(record->printServer, sizeof record->printServer, name);
}

extern "C" void PKOGETNWSPXCONNPRINTSERVER(PkoxSpxConn* record, char* buffer, uint16_t length) {
    if (record) pkoxCopyOut(buffer, length, record->printServer);
}

extern "C" void PKOGETNWSPXCONNNWCONNECTION(PkoxSpxConn* record, PkoxNwConn** conn) {
    if (record && conn) *conn = record->conn;
}

extern "C" void PKOGETNWSPXCONNACCESSLEVEL(PkoxSpxConn* record, int16_t* level) {
    if (record && level) *level = record->accessLevel;
}

extern "C" PkoxStatus PKOGETNWSPXCONNCONNECTION(PkoxSpxConn* record, uint16_t* id) {
    if (!record || !record->conn) return PKOX_E_NAME_NULL;
    uint16_t status = 0;
    // A nonzero id means attached and logged in, and is reused without asking the print server
    // again.
    if (record->id == 0) {
        uint16_t handle = 0;
        status = PKOGETNWCONNCONNECTION(record->conn, &handle);
        uint16_t got = 0;
        const uint16_t type = record->conn->printType;
        if (status == 0) status = pkox::NWPSComAttachToPrintServer(type, handle, 15, record->printServer, &got);
        if (status == 0) {
            uint16_t level = 0;
            status = pkox::NWPSComLoginToPrintServer(type, handle, got, &level);
            if (status == 0) {
                // The record changes only once the login has succeeded. After a failure its id is
                // still 0, which the caller receives, and the next call tries again.
                record->accessLevel = static_cast<int16_t>(level);
                record->id = got;
            } else {
                // Attached but not logged in: not kept, so not left attached.
                pkox::NWPSComDetachFromPrintServer(got);
            }
        }
    }
    if (id) *id = record->id;
    return status;
}

// Ending an unattached record does nothing and returns 0. Otherwise the record is reset even if
// the detach fails, and a print-server name has to be set before the next use.
extern "C" PkoxStatus PKOENDNWSPXCONN(PkoxSpxConn* record) {
    if (!record || record->id == 0) return 0;
    uint16_t status = pkox::NWPSComDetachFromPrintServer(record->id);
    record->id = 0;
    record->accessLevel = 0;
    record->printServer[0] = 0;
    return status;
}

extern "C" PkoxStatus PKOMANAGENWPRINTSERVER(PkoxSpxConn* record, PkoxPrintServerRequest* request) {
    if (!record || !request) return PKOX_E_NAME_NULL;
    uint8_t* area = request->area;
    uint16_t id = 0;
    if (uint16_t r = PKOGETNWSPXCONNCONNECTION(record, &id)) {
        // For the information request an unreachable print server is itself an answer: the first
        // word becomes 2 and the call succeeds. The rest of the area is left alone.
        if (request->operation == 11) {
            put16(area, 0, 2);
            return 0;
        }
        return r;
    }
    const uint16_t P = request->printer;
    // The area carries arguments in and results out, so its first word is read before a case
    // clears it. Commands that take a byte get the low half: 0x0102 passes 2.
    const uint16_t a = get16(area, 0);
    const uint8_t lowA = static_cast<uint8_t>(a);
    switch (request->operation) {
    case 0: return pkox::NWPSComAbortPrintJob(id, P, lowA);
    case 1: return pkox::NWPSComCancelDownRequest(id);
    // One word feeds both arguments: 0 gives 0 and 0, while 5 gives 1 and 5.
    case 2: return pkox::NWPSComDownPrintServer(id, a ? 1 : 0, lowA);
    case 3: return pkox::NWPSComEjectForm(id, P);
    case 4: {
        char server[PKOX_NW_SERVER_SIZE] = "", queue[PKOX_NW_SERVER_SIZE] = "", description[50] = "";
        uint32_t v1 = 0, v2 = 0, v3 = 0;
        uint16_t w1 = 0, w2 = 0, w3 = 0;
        uint8_t b = 0;
        uint16_t status = pkox::NWPSComGetPrintJobStatus(id, P, server, queue, &v1, description, &w1, &v2, &w2, &v3,
                                                         &w3, &b);
        // Cleared whatever the status, so a failed call leaves zeros instead of the arguments or
        // an earlier reply.
        std::memset(area, 0, PKOX_PRINT_AREA_SIZE);
        if (status == 0) {
            nwPut32(area + 0, v1);
            nwPut32(area + 4, v2);
            nwPut32(area + 8, v3);
            put16(area, 12, w1);
            put16(area, 14, w2);
            put16(area, 16, w3);
            put16(area, 18, b);
            // The last byte of each text is forced to 0, so the copies below end even if the
            // library filled a buffer completely.
            server[sizeof server - 1] = queue[sizeof queue - 1] = description[sizeof description - 1] = 0;
            // The texts lie back to back after the words: 20 + 48 = 68 and 68 + 48 = 116, with the
            // last ending at 166. Server and queue are cut to their 48 bytes.
            pkoxCopyOut(reinterpret_cast<char*>(area + 20), 48, server);
            pkoxCopyOut(reinterpret_cast<char*>(area + 68), 48, queue);
            pkoxCopyOut(reinterpret_cast<char*>(area + 116), 50, description);
        }
        return status;
    }
    case 5: {
        uint8_t s1 = 0, s2 = 0, s3 = 0, s4 = 0;
        uint16_t form = 0;
        char formName[13] = "", name[PKOX_PRINT_AREA_SIZE] = "";
        uint16_t status = pkox::NWPSComGetPrinterStatus(id, P, &s1, &s2, &s3, &s4, &form, formName, name);
        std::memset(area, 0, PKOX_PRINT_AREA_SIZE);
        if (status == 0) {
            put16(area, 0, s1);
            put16(area, 2, s2);
            put16(area, 4, s3);
            put16(area, 6, s4);
            put16(area, 8, form);
            formName[sizeof formName - 1] = 0;
            name[sizeof name - 1] = 0;
            pkoxCopyOut(reinterpret_cast<char*>(area + 10), 13, formName);
            // The name takes the rest of the area, which begins at 10 + 13 = 23.
            pkoxCopyOut(reinterpret_cast<char*>(area + 23), PKOX_PRINT_AREA_SIZE - 23, name);
        }
        return status;
    }
    case 6: return pkox::NWPSComMarkTopOfForm(id, P, lowA);
    case 7:
        return pkox::NWPSComRewindPrintJob(id, P, lowA, static_cast<uint8_t>(get16(area, 2)), nwGet32(area + 4),
                                           get16(area, 8));
    case 8: return pkox::NWPSComSetMountedForm(id, P, a);
    case 9: return pkox::NWPSComStartPrinter(id, P);
    case 10: return pkox::NWPSComStopPrinter(id, P, lowA);
    case 11: {
        uint8_t info[20] = {};
        uint16_t status = pkox::NWPSComGetPrintServerInfo(id, info, sizeof info);
        // A running connection that no longer answers is dropped here, so a later call attaches
        // afresh. The area then shows 2 in its first word as above, but this time the error is
        // returned as well.
        if (status != 0) {
            std::memset(info, 0, sizeof info);
            info[0] = 2;
            PKOENDNWSPXCONN(record);
        }
        // Six single bytes are widened to words at offsets 0 to 10. The next four are copied as
        // they are to 12, and byte 10 becomes the word at 16.
        for (int i = 0; i < 6; ++i) put16(area, 2 * i, info[i]);
        std::memcpy(area + 12, info + 6, 4);
        put16(area, 16, info[10]);
        put16(area, 18, static_cast<uint16_t>(record->accessLevel));
        return status;
    }
    case 12: return pkox::NWPSComChangeServiceMode(id, P, lowA);
    default: return PKOX_E_PRINT_KIND;
    }
}

extern "C" PkoxStatus PKOMANAGENWPRINTJOBS(PkoxNwConn* record, PkoxJobRequest* request) {
    if (!record || !request) return PKOX_E_NAME_NULL;
    uint16_t conn = 0;
    if (uint16_t r = PKOGETNWCONNCONNECTION(record, &conn)) return r;
    PkoxJobRequest& q = *request;
    switch (q.operation) {
    case 0: {
        // A list left from an earlier scan is released first, so starting over does not leak it.
        freeJobList(q);
        uint8_t* list = newJobList();
        if (!list) return PKOX_E_NO_MEMORY;
        nwPut32(list, kNwJobListMax);
        uint16_t status = nwxGetQueueJobList2(conn, q.queueId, 0, list);
        if (status) {
            std::free(list);
            return status;
        }
        uint32_t n = nwqJobCount(list);
        q.jobCount = static_cast<uint16_t>(n);
        if (n == 0) {
            std::free(list);
            return PKOX_E_NO_MORE_JOBS;
        }
        // From here the request owns the list, and it stays owned even if reading the first job
        // fails. The caller has to go on to the end or use operation 2 to release it.
        q.jobList = list;
        // Entry 0 is read now, so the next call starts at 1. With three jobs, two more calls read
        // entries 1 and 2, and the one after finds index 3, frees the list and reports no more
        // jobs.
        nwPut16(list + kListIndex, 1);
        q.jobNumber = static_cast<uint16_t>(nwGet32(list + 8));
        return readJob(conn, q);
    }
    case 1: {
        auto* list = static_cast<uint8_t*>(q.jobList);
        uint16_t index = list ? nwGet16(list + kListIndex) : 0;
        if (!list || index >= nwqJobCount(list)) {
            freeJobList(q);
            return PKOX_E_NO_MORE_JOBS;
        }
        q.jobNumber = static_cast<uint16_t>(nwGet32(list + 8 + 4 * index));
        // Advanced before the read, so a job that cannot be read, for instance because it has left
        // the queue since the list was taken, is passed over by the next call.
        nwPut16(list + kListIndex, static_cast<uint16_t>(index + 1));
        return readJob(conn, q);
    }
    case 2:
        freeJobList(q);
        return 0;
    case 3:
        return readJob(conn, q);
    case 4:
        return changeJob(conn, q);
    case 5:
        return nwxChangeQueueJobPosition2(conn, q.queueId, q.jobNumber, q.position);
    case 6:
        return nwxRemoveJobFromQueue2(conn, q.queueId, q.jobNumber);
    default:
        return 0;
    }
}

extern "C" PkoxStatus PKOGETNWPRINTQUEUESTATUS(PkoxNwConn* record, uint32_t queueId, uint16_t* acceptsJobs,
                                               uint16_t* acceptsServers, uint16_t* servicing, uint16_t* jobs,
                                               uint16_t* servers, uint8_t* serverIds) {
    uint16_t conn = 0;
    if (!record) return PKOX_E_NAME_NULL;
    if (uint16_t r = PKOGETNWCONNCONNECTION(record, &conn)) return r;
    uint32_t status = 0, second = 0, third = 0;
    uint32_t ids[kNwQueueServers] = {};
    uint16_t r = nwxReadQueueCurrentStatus2(conn, queueId, &status, &second, &third, ids, nullptr);
    // On failure the outputs are still written, from zeros, so the three flags come out as 1. They
    // mean something only when the return value is 0.
    if (r != 0) {
        status = second = third = 0;
        std::memset(ids, 0, sizeof ids);
    }
    // The status bits say what is refused, the outputs what is allowed. Status 5 gives acceptsJobs
    // 0, acceptsServers 1 and servicing 0.
    if (acceptsJobs) *acceptsJobs = (status & 1) ? 0 : 1;
    if (acceptsServers) *acceptsServers = (status & 2) ? 0 : 1;
    if (servicing) *servicing = (status & 4) ? 0 : 1;
    if (jobs) *jobs = static_cast<uint16_t>(second);
    if (servers) *servers = static_cast<uint16_t>(third);
    // The array must hold 4 * kNwQueueServers bytes, as unused entries are written too.
    if (serverIds)
        for (size_t i = 0; i < kNwQueueServers; ++i) nwPut32(serverIds + 4 * i, ids[i]);
    return r;
}

extern "C" PkoxStatus PKOSETNWPRINTQUEUESTATUS(PkoxNwConn* record, uint32_t queueId, uint16_t acceptsJobs,
                                               uint16_t acceptsServers, uint16_t servicing) {
    uint16_t conn = 0;
    if (!record) return PKOX_E_NAME_NULL;
    if (uint16_t r = PKOGETNWCONNCONNECTION(record, &conn)) return r;
    // The reverse of the reading above: 1, 0, 1 gives status 2. All three bits are sent together,
    // so to change one the caller must pass the current state of the others.
    uint32_t status = (acceptsJobs ? 0u : 1u) | (acceptsServers ? 0u : 2u) | (servicing ? 0u : 4u);
    return nwxSetQueueCurrentStatus2(conn, queueId, status);
}

extern "C" PkoxStatus PKOGETNWPRINTFORM(PkoxNwConn* record, uint32_t* scan, char* name, uint16_t length,
                                        uint16_t* number, uint16_t* formLength, uint16_t* width) {
    uint16_t conn = 0;
    if (!record || !scan) return PKOX_E_NAME_NULL;
    if (uint16_t r = PKOGETNWCONNCONNECTION(record, &conn)) return r;
    char form[16] = "";
    uint16_t n = 0, l = 0, w = 0;
    // Each call yields one form: the scan supplies the next name and the read looks up its numbers
    // by that name. The caller keeps the scan value between calls.
    uint16_t status = pkox::NWPSPdfScanForm(record->printType, conn, scan, form);
    form[sizeof form - 1] = 0;
    if (status == 0) {
        status = pkox::NWPSPdfReadForm(record->printType, conn, form, &n, &l, &w);
    } else {
        // Without a form the name comes back empty and the numbers stay 0.
        form[0] = 0;
    }
    pkoxCopyOut(name, length, form);
    if (number) *number = n;
    if (formLength) *formLength = l;
    if (width) *width = w;
    return status;
}
