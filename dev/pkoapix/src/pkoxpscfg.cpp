// The stored NetWare print-server configuration: one entry point for NWPSRV's
// print servers, printers and print queues with their numbered attributes
// and the file servers a print server attends. The caller's request names
// the object, the operation and the attribute; the value goes to NWPSRV in
// the packed form of its attribute number and comes back the same way.
// Packed values are records of the workstation's own layout with native
// pointers (nw::PsDataValue and the others): they pass between the library
// and NWPSRV and are never stored.
#include <cstddef>
#include <cstring>

#include "pkoxint.h"
#include "pkoxnwint.h"

namespace {

// Attribute reads hand the library a bare pointer and no length, so this size has to cover the
// largest record together with the texts and data its pointers lead to.
constexpr size_t kReceiveSize = 2048;

// The record is copied flat and its pointer members go on pointing at the caller's value, so that
// value has to stay in place and unchanged until the library call is over.
template <typename T>
uint16_t putRecord(RpcBuffer& block, const T& record, size_t extra = 0) {
    if (!block.allocate(sizeof(T) + extra)) return PKOX_E_NO_MEMORY;
    std::memcpy(block.data(), &record, sizeof record);
    return 0;
}

// A pointer of a returned value: inside the buffer, with `need` bytes
// after it (0: a text, which must end inside the buffer).
bool inside(const void* p, size_t need, const uint8_t* buffer, size_t size) {
    // Compared as integers, since the order of pointers into different objects is not defined and
    // a returned pointer may lead anywhere.
    auto at = reinterpret_cast<uintptr_t>(p), start = reinterpret_cast<uintptr_t>(buffer);
    // A pointer to the byte just past the buffer is refused too, so at least one byte is left
    // below.
    if (!p || at < start || at >= start + size) return false;
    size_t left = start + size - at;
    // The need is held against the bytes left, not added to the address, so a large one cannot
    // wrap. With 2048 bytes and a pointer at offset 2040, a need of 8 passes and 9 fails.
    if (need) return need <= left;
    return std::memchr(p, 0, left) != nullptr;
}

// The target must hold PKOX_NW_SERVER_SIZE bytes; a longer text is cut to leave room for its
// terminator.
void textOut(char* out, const char* text) {
    size_t n = strnlen(text, PKOX_NW_SERVER_SIZE - 1);
    std::memcpy(out, text, n);
    out[n] = 0;
}

}  // namespace

// The block owns the packed bytes and *packed only borrows them, so the block must live through
// the library call. *packed stays null on failure and for an attribute whose form carries no
// value.
uint16_t nwpPackAttr(int attribute, PkoxPrintAttrValue& value, RpcBuffer& block, void** packed) {
    *packed = nullptr;
    switch (nw::psAttrForm(attribute)) {
    case nw::kPsNotSupported:
        return PKOX_E_PRINT_ATTRIBUTE;
    case nw::kPsNone:
        return 0;
    case nw::kPsData: {
        nw::PsDataValue r{PKOX_PRINT_DATA_SIZE, value.data};
        if (uint16_t e = putRecord(block, r)) return e;
        break;
    }
    case nw::kPsNumber: {
        if (!block.allocate(4)) return PKOX_E_NO_MEMORY;
        std::memcpy(block.data(), &value.number1, 4);
        break;
    }
    case nw::kPsNotify: {
        if (!block.allocate(sizeof(nw::PsNotifyValue))) return PKOX_E_NO_MEMORY;
        // The block is allocated before the record is filled because the inner pointer needs its
        // final address. A pointer to the part inside the local record would be dead once this
        // function returns.
        nw::PsNotifyValue r{};
        r.word = value.word;
        // The inner part lies in the same block.
        r.inner = reinterpret_cast<nw::PsNotifyInner*>(block.data() + offsetof(nw::PsNotifyValue, part));
        r.part = nw::PsNotifyInner{value.name, value.number1, value.number2};
        std::memcpy(block.data(), &r, sizeof r);
        break;
    }
    case nw::kPsWordName: {
        nw::PsWordNameValue r{value.word, value.name};
        if (uint16_t e = putRecord(block, r)) return e;
        break;
    }
    case nw::kPsNameNumber: {
        nw::PsNameNumberValue r{value.name, value.number1, 0};
        if (uint16_t e = putRecord(block, r)) return e;
        break;
    }
    case nw::kPsText: {
        if (!block.allocate(PKOX_NW_SERVER_SIZE)) return PKOX_E_NO_MEMORY;
        // This form has no record around it: the block is the text itself, in a buffer of full
        // name size.
        textOut(reinterpret_cast<char*>(block.data()), value.name);
        break;
    }
    }
    *packed = block.data();
    return 0;
}

// Each form makes its size and pointer checks before it writes to the value, so a malformed reply
// leaves the caller's value as it was.
uint16_t nwpUnpackAttr(int attribute, PkoxPrintAttrValue& value, const uint8_t* packed, size_t size) {
    switch (nw::psAttrForm(attribute)) {
    case nw::kPsNotSupported:
        return PKOX_E_PRINT_ATTRIBUTE;
    case nw::kPsNone:
        return 0;
    case nw::kPsData: {
        nw::PsDataValue r;
        if (size < sizeof r) return PKOX_E_MALFORMED_REPLY;
        std::memcpy(&r, packed, sizeof r);
        // Only the low 16 bits of the length count, and the result is cut to the data field:
        // 0x00010010 gives 16 bytes.
        size_t n = r.length & 0xFFFF;
        if (n > PKOX_PRINT_DATA_SIZE) n = PKOX_PRINT_DATA_SIZE;
        // With length 0 the pointer is not looked at and may be null. Data bytes beyond the
        // returned length keep their earlier contents.
        if (n && !inside(r.data, n, packed, size)) return PKOX_E_MALFORMED_REPLY;
        if (n) std::memcpy(value.data, r.data, n);
        break;
    }
    case nw::kPsNumber:
        if (size < 4) return PKOX_E_MALFORMED_REPLY;
        std::memcpy(&value.number1, packed, 4);
        break;
    case nw::kPsNotify: {
        nw::PsNotifyValue r;
        if (size < sizeof r) return PKOX_E_MALFORMED_REPLY;
        std::memcpy(&r, packed, sizeof r);
        nw::PsNotifyInner in;
        // Checked in two steps: the whole inner record must lie in the buffer before it is copied,
        // and only then can its own name pointer be read and checked as a text.
        if (!inside(r.inner, sizeof in, packed, size)) return PKOX_E_MALFORMED_REPLY;
        std::memcpy(&in, r.inner, sizeof in);
        if (!inside(in.name, 0, packed, size)) return PKOX_E_MALFORMED_REPLY;
        value.word = r.word;
        textOut(value.name, in.name);
        value.number1 = in.number1;
        value.number2 = in.number2;
        break;
    }
    case nw::kPsWordName: {
        nw::PsWordNameValue r;
        if (size < sizeof r) return PKOX_E_MALFORMED_REPLY;
        std::memcpy(&r, packed, sizeof r);
        if (!inside(r.name, 0, packed, size)) return PKOX_E_MALFORMED_REPLY;
        value.word = r.word;
        textOut(value.name, r.name);
        break;
    }
    case nw::kPsNameNumber: {
        nw::PsNameNumberValue r;
        if (size < sizeof r) return PKOX_E_MALFORMED_REPLY;
        std::memcpy(&r, packed, sizeof r);
        if (!inside(r.name, 0, packed, size)) return PKOX_E_MALFORMED_REPLY;
        textOut(value.name, r.name);
        value.number1 = r.number1;
        break;
    }
    case nw::kPsText:
        // The text starts at offset 0, so passing the buffer as its own pointer reduces the check
        // to finding a terminator within the size.
        if (!inside(packed, 0, packed, size)) return PKOX_E_MALFORMED_REPLY;
        textOut(value.name, reinterpret_cast<const char*>(packed));
        break;
    }
    return 0;
}

// Operations 3 and 9 start a scan and keep it in the request's scan field, 4 and 10 continue it, 5
// and 11 end it. The caller has to keep scan, kind and attribute unchanged in between, because
// kind and attribute choose the library call that receives the scan and the form used for
// unpacking.
extern "C" PkoxStatus PKOCONFIGNWPRINT(PkoxNwConn* record, PkoxPrintConfigRequest* request) {
    if (!record || !request) return PKOX_E_NAME_NULL;
    uint16_t handle = 0;
    if (uint16_t r = PKOGETNWCONNCONNECTION(record, &handle)) return r;
    const uint16_t T = record->printType;
    const uint32_t H = handle;   // the connection in the low half
    PkoxPrintConfigRequest& q = *request;
    const int A = q.attribute;
    const uint16_t a = static_cast<uint16_t>(q.attribute);
    const char* N1 = q.firstName;
    const char* N2 = q.secondName;
    char* M = q.value.name;

    // Prepared first, released on every return.
    RpcBuffer valueBlock, oldBlock, receive;
    void* W = nullptr;
    void* O = nullptr;
    if (q.operation == 6 || q.operation == 7 || q.operation == 8) {
        if (uint16_t e = nwpPackAttr(A, q.value, valueBlock, &W)) return e;
        if (q.operation == 8)
            if (uint16_t e = nwpPackAttr(A, q.oldValue, oldBlock, &O)) return e;
    } else if (q.operation == 9 || q.operation == 10) {
        if (nw::psAttrForm(A) == nw::kPsNotSupported) return PKOX_E_PRINT_ATTRIBUTE;
        if (!receive.allocate(kReceiveSize)) return PKOX_E_NO_MEMORY;
    }
    void* B = receive.data();
    // Attribute -1 of a print server stands for its file servers. It passes the form check above
    // like a real number, so psAttrForm must not answer kPsNotSupported for it, or these calls
    // would not be reached.
    const bool nservers = q.kind == 0 && A == -1;
    uint16_t status = 0;
    if (q.kind > 2) return PKOX_E_PRINT_KIND;
    if (q.operation > 11 || (nservers && q.operation == 8)) return PKOX_E_PRINT_OPERATION;

    // Kind and operation make one key: kind 1 with operation 9 gives 25, which is 0x19. The range
    // check above matters here, since kind 0 with operation 16 would otherwise land on 0x10,
    // adding a printer.
    switch (q.kind * 16 + q.operation) {
    case 0x00: status = pkox::NWPSCfgAddPrintServer(T, H, N1); break;
    case 0x01: status = pkox::NWPSCfgDeletePrintServer(T, H, N1); break;
    case 0x02: status = pkox::NWPSCfgVerifyPrintServer(T, H, N1); break;
    case 0x03: status = pkox::NWPSCfgGetFirstPrintServer(T, H, &q.scan, q.firstName); break;
    case 0x04: status = pkox::NWPSCfgGetNextPrintServer(q.scan, q.firstName); break;
    case 0x05: status = pkox::NWPSCfgEndNextPrintServer(q.scan); break;
    case 0x06:
        // A file server is passed as the plain name in the value, not as the packed block.
        status = nservers ? pkox::NWPSCfgAddNServer(T, H, N1, M) : pkox::NWPSCfgAddPrintServerAttr(T, H, N1, a, W);
        break;
    case 0x07:
        status = nservers ? pkox::NWPSCfgDeleteNServer(T, H, N1, M)
                          : pkox::NWPSCfgDeletePrintServerAttr(T, H, N1, a, W);
        break;
    case 0x08: status = pkox::NWPSCfgModifyPrintServerAttr(T, H, N1, a, O, W); break;
    case 0x09:
        status = nservers ? pkox::NWPSCfgGetFirstNServer(T, H, N1, &q.scan, M)
                          : pkox::NWPSCfgGetFirstPrintServerAttr(T, H, N1, a, &q.scan, B);
        break;
    case 0x0A:
        status = nservers ? pkox::NWPSCfgGetNextNServer(q.scan, M) : pkox::NWPSCfgGetNextPrintServerAttr(q.scan, N1, B);
        break;
    case 0x0B:
        status = nservers ? pkox::NWPSCfgEndNextNServer(q.scan) : pkox::NWPSCfgEndNextPrintServerAttr(q.scan);
        break;

    // The number goes by address, so the library can change it in the request.
    case 0x10: status = pkox::NWPSCfgAddPrinter(T, H, N1, N2, &q.value.number1); break;
    case 0x11: status = pkox::NWPSCfgDeletePrinter(T, H, N1, N2); break;
    case 0x12: status = pkox::NWPSCfgVerifyPrinter(T, H, N1, N2); break;
    case 0x13: status = pkox::NWPSCfgGetFirstPrinter(T, H, &q.scan, N1, q.secondName); break;
    case 0x14: status = pkox::NWPSCfgGetNextPrinter(q.scan, N1, q.secondName); break;
    case 0x15: status = pkox::NWPSCfgEndNextPrinter(q.scan); break;
    case 0x16: status = pkox::NWPSCfgAddPrinterAttr(T, H, N1, N2, a, W); break;
    case 0x17: status = pkox::NWPSCfgDeletePrinterAttr(T, H, N1, N2, a, W); break;
    case 0x18: status = pkox::NWPSCfgModifyPrinterAttr(T, H, N1, N2, a, O, W); break;
    case 0x19: status = pkox::NWPSCfgGetFirstPrinterAttr(T, H, N1, N2, a, &q.scan, B); break;
    case 0x1A: status = pkox::NWPSCfgGetNextPrinterAttr(q.scan, N2, B); break;
    case 0x1B: status = pkox::NWPSCfgEndNextPrinterAttr(q.scan); break;

    case 0x20: status = pkox::NWPSCfgAddPrintQueue(T, H, N1, M); break;
    case 0x21: status = pkox::NWPSCfgDeletePrintQueue(T, H, N1); break;
    case 0x22: status = pkox::NWPSCfgVerifyPrintQueue(T, H, N1); break;
    case 0x23: status = pkox::NWPSCfgGetFirstPrintQueue(T, H, &q.scan, q.firstName); break;
    case 0x24: status = pkox::NWPSCfgGetNextPrintQueue(q.scan, q.firstName); break;
    case 0x25: status = pkox::NWPSCfgEndNextPrintQueue(q.scan); break;
    case 0x26: status = pkox::NWPSCfgAddPrintQueueAttr(T, H, N1, a, W); break;
    case 0x27: status = pkox::NWPSCfgDeletePrintQueueAttr(T, H, N1, a, W); break;
    case 0x28: status = pkox::NWPSCfgModifyPrintQueueAttr(T, H, N1, a, O, W); break;
    case 0x29: status = pkox::NWPSCfgGetFirstPrintQueueAttr(T, H, N1, a, &q.scan, B); break;
    case 0x2A: status = pkox::NWPSCfgGetNextPrintQueueAttr(q.scan, N1, B); break;
    case 0x2B: status = pkox::NWPSCfgEndNextPrintQueueAttr(q.scan); break;
    default: return PKOX_E_PRINT_OPERATION;
    }
    // Unpacking has to happen while the receive buffer is alive, because the returned pointers
    // lead into it. File-server names need none of this: the library wrote them straight into the
    // value's name.
    if (status == 0 && (q.operation == 9 || q.operation == 10) && !nservers)
        status = nwpUnpackAttr(A, q.value, receive.data(), receive.capacity());
    return status;
}
