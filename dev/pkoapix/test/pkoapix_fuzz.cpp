// libFuzzer entry: the bytes are a reply of a service. They go through the
// reply header and error-text decoders, every field reader, the engine's
// receive (over a transport that hands them back, in pieces of the
// receive buffer's size) and, as text, the TZ reader.
#include <cstring>
#include <string>

#include "pkoxint.h"

namespace {

const uint8_t* gData = nullptr;
size_t gSize = 0;

pko::Result sendNothing(pko::Exchange& x) {
    x.status = 0;
    return 0;
}

// Hands the input back once; a reply larger than the buffer asks for more.
pko::Result receiveInput(pko::Exchange& x) {
    if (!gData) {
        x.status = 155;
        return 0;
    }
    if (gSize > 0xFFFF) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint16_t type = 0, error = 0;
    rpcDecodeReply(data, size, type, error);
    char text[PKOX_ERROR_TEXT_SIZE];
    rpcResetMarshal();
    rpcDecodeErrorTextReply(data, size, text);

    // Every reader in turn, over the same bytes, until one refuses.
    rpcResetMarshal();
    RpcIn in{data, size, 0};
    for (int round = 0; round < 64 && !rpcMarshalError() && in.at < size; ++round) {
        uint16_t v16, count;
        uint32_t v32;
        char field[64];
        uint8_t raw[16];
        RpcBuffer block;
        switch (round % 6) {
        case 0: rpcGetU16(in, v16); break;
        case 1: rpcGetU32(in, v32); break;
        case 2: rpcGetString(field, in, 1 + round % 64); break;
        case 3: rpcGetBlock(in, block); break;
        case 4: rpcGetListCount(in, static_cast<uint16_t>(round), count); break;
        case 5: rpcGetBytes(in, raw, round % 17); break;
        }
    }
    rpcResetMarshal();

    // The engine's receive over the bytes.
    RpcTransport saved = rpcTransport();
    rpcTransport().send = sendNothing;
    rpcTransport().receive = receiveInput;
    rpcTransport().open = openFixed;
    rpcTransport().close = closeNothing;
    rpcTransport().abort = closeNothing;
    gData = data;
    gSize = size;
    RpcBuffer request, reply;
    if (request.allocate(14)) {
        request.length = 14;
        const uint8_t address[16] = {1, 0, 0x51, 0x04, 7};
        if (rpcCall(address, 255, request, 75, 1, 0, reply) == 0)
            rpcDecodeErrorTextReply(reply.data(), reply.length, text);
    }
    rpcTransport() = saved;
    rpcTransport().receiveSize = kRpcBaseReceiveSize;

    PkoxTzSettings tz;
    tzParse(std::string_view(reinterpret_cast<const char*>(data), size), tz);
    return 0;
}
