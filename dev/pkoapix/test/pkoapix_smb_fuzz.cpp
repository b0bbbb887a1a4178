// libFuzzer entry: the bytes are what a service sends back. They go in as
// an SMB reply (its checks and its data), as a list block of a read reply,
// as the old-format entries of an old read, and as the reply of every
// export that reads a record or list from a remote call without a naming
// session (over a transport that hands the bytes back). The same bytes are
// also a request message for the network stand-in's file service.
#include <cstring>
#include <string>
#include <vector>

#include "pkoxint.h"
#include "util_fuzz.h"

namespace {

const uint8_t* gData = nullptr;
size_t gSize = 0;

pko::Result sendNothing(pko::Exchange& x) {
    x.status = 0;
    return 0;
}

pko::Result receiveInput(pko::Exchange& x) {
    if (!gData || gSize > 0xFFFF) {
        x.status = 155;
        return 0;
    }
    if (gSize > x.bufferSize) {
        x.length = static_cast<uint16_t>(gSize);
        return x.status = 156;
    }
    std::memcpy(x.buffer, gData, gSize);
    x.length = static_cast<uint16_t>(gSize);
    x.status = 0;
    gData = nullptr;
    return 0;
}

uint16_t openFixed(const uint8_t*, uint16_t& handle) {
    handle = 1;
    return 0;
}

uint16_t closeNothing(uint16_t) { return 0; }

// A network root for the stand-in's file service, made once.
void makeRoot() {
    static bool made = [] {
        std::string root = fuzz::scratch() + "/root";
        pko::adminCreateRoot(root);
        pko::setRootForTest(root);
        pko::adminSetConfig("drive-F", "FS1:\\VOL");
        return true;
    }();
    (void)made;
}

// The bytes as the request of function 27 for drive F, in a memory of
// their own: segment 1 holds the block, 2 the request, 3 the reply.
void asRequest(const uint8_t* data, size_t size) {
    if (size > 0xFFFF) return;
    std::vector<uint8_t> block(18), message(data, data + size), answer(1100);
    block[0] = 27;
    block[2] = 6;
    block[6] = 2;                                   // request at 2:0
    block[8] = static_cast<uint8_t>(size);
    block[9] = static_cast<uint8_t>(size >> 8);
    block[12] = 3;                                  // reply at 3:0
    block[14] = static_cast<uint8_t>(answer.size());
    block[15] = static_cast<uint8_t>(answer.size() >> 8);
    pko::RealMemory memory = [&](uint16_t segment, uint16_t offset, size_t length) -> uint8_t* {
        std::vector<uint8_t>* area = segment == 1 ? &block : segment == 2 ? &message : segment == 3 ? &answer : nullptr;
        if (!area || offset > area->size() || area->size() - offset < length) return nullptr;
        return area->data() + offset;
    };
    pko::serveNetInterrupt(0x0004, 1, 0, memory);
}

template <typename Call>
void asReply(const uint8_t* data, size_t size, Call call) {
    gData = data;
    gSize = size;
    call();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    makeRoot();
    asRequest(data, size);

    // An SMB reply.
    SmbMessage request, reply;
    smbInit(request, 255, 3, 1);
    size_t n = size < kSmbMessageSize ? size : kSmbMessageSize;
    std::memcpy(reply.bytes, data, n);
    reply.length = n;
    for (uint8_t words : {0, 3}) smbCheckReply(&request, reply, words);
    size_t count = 0;
    const uint8_t* d = smbData(reply, count);
    PkoxRightsList list;
    if (d) fsvReadListBlock(d, count, 1, list);
    fsvReadListBlock(data, size, 0, list);

    // Replies of the remote calls.
    RpcTransport saved = rpcTransport();
    rpcTransport().send = sendNothing;
    rpcTransport().receive = receiveInput;
    rpcTransport().open = openFixed;
    rpcTransport().close = closeNothing;
    rpcTransport().abort = closeNothing;
    PkoxPrintService service{};
    service.address[0] = 1;
    uint8_t address[16] = {1, 0, 0x51, 0x04, 7};
    uint16_t cursor = 0, c = 0;
    PkoxPaper papers[PKOX_PAPER_PAGE];
    asReply(data, size, [&] { PKOGETPAPERFORMATSEX(&service, &cursor, papers, &c); });
    uint32_t v3 = 0, v4 = 0;
    PkoxPsNames names1, names2;
    asReply(data, size, [&] { PKOGETPSQUEUEPROPERTIES(&service, &v3, &v4, &names1, &names2); });
    PkoxFilter filters[PKOX_PRINT_FILTERS_MAX];
    cursor = 0;
    asReply(data, size, [&] { PKOGETPRINTFILTERS(&service, &cursor, filters, &c); });
    PkoxDestSummary dests[PKOX_PRINT_DESTS_MAX];
    cursor = 0;
    asReply(data, size, [&] { PKOGETPRINTDESTLIST(&service, &cursor, dests, &c); });
    PkoxDestination dest;
    uint8_t destData[64];
    uint16_t destLength = 0;
    asReply(data, size, [&] { PKOGETPRINTDESTINFO(&service, "LPT", sizeof destData, &dest, &destLength, destData); });
    PkoxJobStatus job;
    asReply(data, size, [&] { PKOGETPRINTJOBDESTSTATUS(&service, 1, &job); });
    PkoxPhysicalLocation loc;
    uint8_t id[16] = {};
    asReply(data, size, [&] { PKOGETPHYSICALLOCATION(address, id, &loc); });
    char nwName[64];
    asReply(data, size, [&] { kyMapNcNameToNwName(address, "*@*@x", nwName); });
    // The enumerations: a first call fetches, the next ones hand out and end.
    PkoxEnumState state{};
    PkoxSlotInfo slot;
    cursor = 0;
    for (int i = 0; i < 70; ++i) {
        asReply(data, size, [&] { PKOGETSLOTINFO(address, &cursor, &state, &slot); });
        if (cursor == 0 && i > 0) break;
    }
    PkoxEnumState config{};
    PkoxSvrConfig record;
    cursor = 0;
    for (int i = 0; i < 40; ++i) {
        asReply(data, size, [&] { PKOGETSVRCONFIG(address, &cursor, &config, &record); });
        if (cursor == 0) break;
    }
    rpcTransport() = saved;
    rpcTransport().receiveSize = kRpcBaseReceiveSize;
    rpcResetMarshal();
    return 0;
}
