// The RPC engine: one request and one reply per call over the client
// library's message transport, the shared endpoint and receive size, the
// session wrapper of directory-service calls, the wire encodings and the
// error-text stubs. Every integer on the wire is big-endian.
#include <cstdlib>
#include <cstring>

#include "pkoxint.h"

namespace {

// First error met while encoding or decoding a message. It is sticky: once nonzero, room() and
// have() refuse further work, so a run of put or get calls can go unchecked and be tested once at
// the end. rpcResetMarshal clears it before a new message.
uint16_t gMarshalError = 0;
int gFailAllocations = 0;

pko::Result clientSend(pko::Exchange& x) { return pko::PkoSendMessage(x); }
pko::Result clientReceive(pko::Exchange& x) { return pko::PkoReceiveMessage(x); }

// rpcSend and rpcReceive reach the transport through these pointers, so replacing an entry in the
// table rpcTransport() returns redirects later calls.
RpcTransport loadTransport() {
    RpcTransport t;
    t.openWord = 0;
    t.send = clientSend;
    t.receive = clientReceive;
    t.close = rpcTransportClose;
    t.open = rpcTransportOpen;
    t.abort = rpcTransportAbort;
    // -1 marks that no endpoint is open; rpcTransportOpen tests for it.
    t.handle = -1;
    t.receiveSize = kRpcBaseReceiveSize;
    return t;
}

RpcTransport gTransport = loadTransport();

void put16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v >> 8); p[1] = static_cast<uint8_t>(v); }
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Room for `n` more bytes, else the error word is set.
bool room(RpcOut& out, size_t n) {
    if (gMarshalError) return false;
    // Testing `at > size` first keeps the subtraction from wrapping, and comparing what remains
    // avoids an overflow in `at + n`. Exactly `n` bytes left is enough.
    if (!out.data || out.at > out.size || out.size - out.at < n) {
        gMarshalError = PKOX_E_TOO_LONG;
        return false;
    }
    return true;
}

bool have(RpcIn& in, size_t n) {
    if (gMarshalError) return false;
    // Data that ends early, or is null, counts as a malformed reply, so decoding an empty reply
    // sets the error word and reads nothing.
    if (!in.data || in.at > in.size || in.size - in.at < n) {
        gMarshalError = PKOX_E_MALFORMED_REPLY;
        return false;
    }
    return true;
}

}  // namespace

// ------------------------------------------------------------ buffers

RpcBuffer& RpcBuffer::operator=(RpcBuffer&& o) noexcept {
    // On self-assignment release() would free the very block about to be taken over.
    if (this != &o) {
        release();
        data_ = o.data_;
        capacity_ = o.capacity_;
        length = o.length;
        // Emptying the source leaves the block with one owner; a later release() on the source
        // then frees nothing.
        o.data_ = nullptr;
        o.capacity_ = 0;
        o.length = 0;
    }
    return *this;
}

// Drops the old contents first, even when the new allocation then fails. On success the bytes are
// zero and `length` is 0, to be set by whoever fills the buffer.
bool RpcBuffer::allocate(size_t size) {
    release();
    if (pkoxAllocationFails()) return false;
    // At least one byte is asked for, so a zero-size request still gives a non-null block and null
    // means failure; `capacity_` stays 0 in that case.
    data_ = static_cast<uint8_t*>(std::calloc(size ? size : 1, 1));
    if (!data_) return false;
    capacity_ = size;
    return true;
}

void RpcBuffer::release() {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
    length = 0;
}

void pkoxFailAllocations(int count) { gFailAllocations = count; }

// Uses up one forced failure per call: after pkoxFailAllocations(2) the next two calls return true
// and the third returns false.
bool pkoxAllocationFails() {
    if (gFailAllocations <= 0) return false;
    --gFailAllocations;
    return true;
}

// ------------------------------------------------------------ transport

RpcTransport& rpcTransport() { return gTransport; }

// All calls share one endpoint, opened on first use and whatever the address is. A failed open
// leaves the handle at -1, so the next call tries again.
uint16_t rpcTransportOpen(const uint8_t* /*address*/, uint16_t& handle) {
    if (gTransport.handle == -1) {
        std::array<uint8_t, 24> scratch{};
        uint16_t h = 0;
        if (pko::Result r = pko::PkoOpenSocket(gTransport.openWord, scratch, -1, 1, 3, h)) return r;
        gTransport.handle = h;
    }
    handle = static_cast<uint16_t>(gTransport.handle);
    return 0;
}

uint16_t rpcTransportAbort(uint16_t handle) {
    pko::PkoCloseSocket(handle);
    // Forgetting the handle makes the next rpcTransportOpen open a fresh endpoint.
    gTransport.handle = -1;
    return 0;
}

// The endpoint stays open for the next call.
uint16_t rpcTransportClose(uint16_t /*handle*/) { return 0; }

uint16_t rpcSend(const uint8_t* address, pko::Exchange& x, uint16_t length, uint8_t* buffer) {
    std::memcpy(x.address.data(), address, PKOX_ADDRESS_SIZE);
    x.buffer = buffer;
    x.bufferSize = length;
    // Cleared before the send because rpcReceive adds whatever this field then holds to its time
    // limit.
    x.length = 0;
    x.timeLimit = 0;
    x.mode = address[2] != 0xFF ? 2 : 0;
    if (uint16_t r = gTransport.open(address, x.handle)) return r;
    uint16_t status = gTransport.send(x);
    // The transport reports failure either through its result or in the exchange's own status;
    // both are folded into one value.
    if (status == 0) status = x.status;
    if (status != 0) {
        gTransport.close(x.handle);
        // After a failed send the shared endpoint is dropped, so the next call starts with a new
        // one.
        gTransport.abort(x.handle);
    }
    return status;
}

// Waits for the reply to the exchange rpcSend filled in. On success `reply` takes over the receive
// buffer; on an error return it is left as it was.
uint16_t rpcReceive(pko::Exchange& x, RpcBuffer& reply, int16_t timeout, uint16_t hint) {
    RpcBuffer buf;
    uint16_t size = gTransport.receiveSize;
    if (!buf.allocate(size)) {
        // The shared size may have grown after an earlier large reply. When that much memory is
        // not to be had, the size falls back to the base and is tried once more.
        if (size <= kRpcBaseReceiveSize) return PKOX_E_NO_MEMORY;
        size = gTransport.receiveSize = kRpcBaseReceiveSize;
        if (!buf.allocate(size)) return PKOX_E_NO_MEMORY;
    }
    x.bufferSize = size;
    x.mode = 0;
    // -1 gives the limit 0xFFFF; otherwise a timeout of 75 with 10 in `x.length` gives 85.
    x.timeLimit = timeout == -1 ? 0xFFFF : static_cast<uint16_t>(timeout + x.length);
    x.buffer = buf.data();
    for (;;) {
        uint16_t status = gTransport.receive(x);
        if (status == 0) status = x.status;
        if (status == PKOX_E_REPLY_TOO_LARGE) {
            // With this status `x.length` is taken as the size needed. The old block is freed by
            // allocate(), so both the pointer and the size in the exchange must be set again
            // before the next receive. The larger size is kept for later calls.
            uint16_t needed = x.length;
            if (buf.allocate(needed)) {
                x.buffer = buf.data();
                x.bufferSize = needed;
                gTransport.receiveSize = needed;
                continue;
            }
            status = PKOX_E_NO_MEMORY;
        }
        if (status != 0) {
            gTransport.close(x.handle);
            buf.release();
            x.buffer = nullptr;
            // These two statuses also give up the shared endpoint; after other errors it stays
            // open for the next call.
            if (status == 163 || status == pko::kEndpointClosed) gTransport.abort(x.handle);
            return status;
        }
        // A reply that fits the base size brings the shared size back down, so one large reply
        // does not enlarge the buffer of later calls for good.
        if (x.length <= kRpcBaseReceiveSize) gTransport.receiveSize = kRpcBaseReceiveSize;
        gTransport.close(x.handle);
        uint16_t type = 0, error = 0;
        buf.length = x.length;
        uint16_t decoded = rpcDecodeReply(buf.data(), buf.length, type, error);
        if (decoded) return decoded;            // too short for its header
        // These types carry an error word, which becomes the status of the whole call.
        if (type == 1 || type == 3) return error;
        if (type == 2) {
            if (hint != 0) {
                RpcBuffer probe;
                // Tests that `hint` + 100 bytes can be had, then frees them at once. If not, the
                // call fails with no memory although the reply has arrived.
                if (!probe.allocate(size_t{hint} + 100)) return PKOX_E_NO_MEMORY;
            }
            reply = std::move(buf);
            x.buffer = nullptr;
            return 0;
        }
        // Any other message is not ours to answer: read the next one.
    }
}

// Writes the 12-byte header in front of arguments already placed from offset 12, then sends. The
// request buffer is consumed: it is released on every return path, so a caller that wants to
// repeat the call must build it again.
uint16_t rpcCall(const uint8_t* address, uint16_t procedure, RpcBuffer& request, int16_t timeout,
                 uint16_t version, uint16_t hint, RpcBuffer& reply) {
    // The lower bound keeps the header writes inside the request; the upper one keeps the length
    // within the 16 bits rpcSend takes.
    if (!request.data() || request.length < 12 || request.length > 0xFFFF) {
        request.release();
        return PKOX_E_TOO_LONG;
    }
    uint8_t* h = request.data();
    put16(h + 0, 0);           // call
    put16(h + 2, 0);           // transaction
    put16(h + 4, 0);           // program number
    put16(h + 6, 0);
    put16(h + 8, version);
    put16(h + 10, procedure);
    pko::Exchange x;
    uint16_t status = rpcSend(address, x, static_cast<uint16_t>(request.length), request.data());
    request.release();
    // The pointer referred to the request memory just freed.
    x.buffer = nullptr;
    // A timeout of 0 means no reply is awaited: the send status is the result and `reply` stays
    // untouched.
    if (timeout == 0) {
        gTransport.close(x.handle);
        return status;
    }
    if (status) return status;
    return rpcReceive(x, reply, timeout, hint);
}

// ------------------------------------------------------------ sessions

void pkoxToClientSession(const PkoxNcSession& from, pko::NcSessionRecord& to) {
    std::memcpy(to.address.data(), from.address, sizeof from.address);
    std::memcpy(to.key.data(), from.key, sizeof from.key);
    to.mode = from.mode;
    to.started = from.started;
    to.startValue = from.startValue;
}

void pkoxFromClientSession(const pko::NcSessionRecord& from, PkoxNcSession& to) {
    std::memcpy(to.address, from.address.data(), sizeof to.address);
    std::memcpy(to.key, from.key.data(), sizeof to.key);
    to.mode = from.mode;
    to.started = from.started;
    to.startValue = from.startValue;
}

// On these statuses rpcSessionCall ends the session; unless `noRetry` is set, it then starts a new
// one for its second attempt.
bool rpcIsRetryable(uint16_t status) {
    return status == 155 || status == 157 || status == 163 || status == 1017;
}

namespace {

void endSession(PkoxNcSession* session) {
    pko::NcSessionRecord r;
    pkoxToClientSession(*session, r);
    pko::PkoEndNcSessionX(r);
    pkoxFromClientSession(r, *session);
}

}  // namespace

uint16_t rpcSessionCall(uint16_t noRetry, PkoxNcSession* session, RpcSessionStub stub,
                        const std::array<uint16_t, 12>& words) {
    if (!session) return PKOX_E_SESSION_NULL;
    uint16_t status = 0;
    // At most two attempts. A retryable failure of the second also ends the session, but its own
    // status is returned.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (session->started == 0) {
            pko::NcSessionRecord r;
            pkoxToClientSession(*session, r);
            uint16_t s = pko::PkoStartNcSessionX(0, 0, session->mode, session->startValue, r);
            // Copied back before the status is tested, so the caller's session reflects the record
            // even when the start failed.
            pkoxFromClientSession(r, *session);
            if (s) return s;
        }
        // The key is passed after the start above, which may have written a new one into the
        // session.
        status = stub(session, session->key, words.data());
        if (status == 0 || !rpcIsRetryable(status)) return status;
        endSession(session);
        // The session has already been ended here, so the caller's next call starts a new one.
        if (noRetry) return PKOX_E_NO_RETRY;
    }
    return status;
}

// ------------------------------------------------------------ marshalling

uint16_t rpcMarshalError() { return gMarshalError; }
// The first error is kept, since later ones may merely follow from it.
void rpcSetMarshalError(uint16_t status) { if (!gMarshalError) gMarshalError = status; }
void rpcResetMarshal() { gMarshalError = 0; }

size_t rpcPutU16(RpcOut& out, uint16_t v) {
    if (!room(out, 2)) return 0;
    put16(out.data + out.at, v);
    out.at += 2;
    return 2;
}

// High half first: 0x00012345 goes out as 00 01 23 45.
size_t rpcPutU32(RpcOut& out, uint32_t v) {
    if (!room(out, 4)) return 0;
    put16(out.data + out.at, static_cast<uint16_t>(v >> 16));
    put16(out.data + out.at + 2, static_cast<uint16_t>(v));
    out.at += 4;
    return 4;
}

size_t rpcPutBytes(const uint8_t* source, RpcOut& out, size_t count) {
    if (!room(out, count)) return 0;
    if (count) std::memcpy(out.data + out.at, source, count);
    out.at += count;
    return count;
}

// Writes a length word, the text without its zero byte, and a zero pad when the length is odd.
// "abc" becomes 00 03 61 62 63 00, six bytes. At most `fieldSize` - 1 characters are sent; null
// text is sent as length 0.
size_t rpcPutString(const char* text, RpcOut& out, size_t fieldSize) {
    size_t len = text && fieldSize ? strnlen(text, fieldSize - 1) : 0;
    size_t total = 2 + len + (len % 2);
    if (!room(out, total)) return 0;
    put16(out.data + out.at, static_cast<uint16_t>(len));
    if (len) std::memcpy(out.data + out.at + 2, text, len);
    if (len % 2) out.data[out.at + 2 + len] = 0;
    out.at += total;
    return total;
}

// Unlike a string, a block of odd length gets no pad byte.
size_t rpcPutBlock(const uint8_t* bytes, uint16_t count, RpcOut& out) {
    if (!room(out, size_t{2} + count)) return 0;
    put16(out.data + out.at, count);
    if (count) std::memcpy(out.data + out.at + 2, bytes, count);
    out.at += size_t{2} + count;
    return size_t{2} + count;
}

size_t rpcPutListCount(uint16_t count, RpcOut& out) { return rpcPutU16(out, count); }

size_t rpcPutClientId(const ClientIdentity& id, RpcOut& out) {
    // Checking all 14 bytes up front means the identity is written whole or not at all.
    if (!room(out, 14)) return 0;
    rpcPutBytes(id.station, out, 6);
    rpcPutU32(out, id.user);
    rpcPutU32(out, id.connection);
    return 14;
}

size_t rpcGetU16(RpcIn& in, uint16_t& v) {
    if (!have(in, 2)) return 0;
    v = get16(in.data + in.at);
    in.at += 2;
    return 2;
}

size_t rpcGetU32(RpcIn& in, uint32_t& v) {
    if (!have(in, 4)) return 0;
    v = static_cast<uint32_t>(get16(in.data + in.at)) << 16 | get16(in.data + in.at + 2);
    in.at += 4;
    return 4;
}

size_t rpcGetBytes(RpcIn& in, uint8_t* dest, size_t count) {
    if (!have(in, count)) return 0;
    if (count) std::memcpy(dest, in.data + in.at, count);
    in.at += count;
    return count;
}

// Text longer than the field is cut, yet the position moves past all of it and its pad. Length 70
// into a 64-byte field keeps 63 characters and advances 72 bytes, so the next item is still read
// from its proper place.
size_t rpcGetString(char* buffer, RpcIn& in, size_t fieldSize) {
    if (!have(in, 2) || fieldSize == 0) return 0;
    size_t len = get16(in.data + in.at);
    size_t total = 2 + len + (len % 2);
    if (!have(in, total)) return 0;
    size_t keep = len < fieldSize - 1 ? len : fieldSize - 1;
    std::memcpy(buffer, in.data + in.at + 2, keep);
    buffer[keep] = 0;
    in.at += total;
    return total;
}

// An empty block leaves `out` as it was. The position moves after the copy, so a failed allocation
// consumes nothing.
size_t rpcGetBlock(RpcIn& in, RpcBuffer& out) {
    if (!have(in, 2)) return 0;
    size_t n = get16(in.data + in.at);
    if (!have(in, 2 + n)) return 0;
    if (n) {
        if (!out.allocate(n)) {
            gMarshalError = PKOX_E_NO_MEMORY;
            return 0;
        }
        std::memcpy(out.data(), in.data + in.at + 2, n);
        out.length = n;
    }
    in.at += 2 + n;
    return 2 + n;
}

size_t rpcGetListCount(RpcIn& in, uint16_t max, uint16_t& count) {
    if (!have(in, 2)) return 0;
    uint16_t k = get16(in.data + in.at);
    // Callers size their storage from this count, so one above `max` is refused before anything is
    // reserved.
    if (k > max) {
        gMarshalError = PKOX_E_MALFORMED_REPLY;
        return 0;
    }
    count = k;
    in.at += 2;
    return 2;
}

// ------------------------------------------------------------ decoders

uint16_t rpcDecodeReply(const uint8_t* bytes, size_t size, uint16_t& type, uint16_t& error) {
    // Four bytes hold the transaction and type words; an error reply needs two more. 00 03 00 00
    // 13 8A gives type 3, error 5002.
    if (!bytes || size < 4) return PKOX_E_MALFORMED_REPLY;
    uint16_t t = get16(bytes);
    if ((t == 1 || t == 3) && size < 6) return PKOX_E_MALFORMED_REPLY;
    type = t;
    error = (t == 1 || t == 3) ? get16(bytes + 4) : 0;
    return 0;
}

// `text` must hold 64 bytes and is written only when decoding succeeds.
uint16_t rpcDecodeErrorTextReply(const uint8_t* bytes, size_t size, char* text) {
    char got[64];
    RpcIn in{bytes, size, 4};
    // The error word is set aside so the returned status is about this reply alone; afterwards an
    // earlier error takes precedence over a new one.
    uint16_t saved = gMarshalError;
    gMarshalError = 0;
    rpcGetString(got, in, sizeof got);
    uint16_t status = gMarshalError;
    gMarshalError = saved ? saved : status;
    if (status) return status;
    std::memcpy(text, got, std::strlen(got) + 1);
    return 0;
}

// ------------------------------------------------------------ stubs

namespace {

// Sends a request written by `write` into a buffer of `bufferSize` bytes and
// reads an error-text reply into `text`.
template <typename Write>
uint16_t errorTextStub(const uint8_t* address, uint16_t procedure, int16_t timeout, size_t bufferSize,
                       Write write, char* text) {
    rpcResetMarshal();
    RpcBuffer request;
    if (!request.allocate(bufferSize)) return PKOX_E_NO_MEMORY;
    // Writing starts at 12 to leave room for the header rpcCall fills in.
    RpcOut out{request.data(), request.capacity(), 12};
    write(out);
    if (gMarshalError) return gMarshalError;
    request.length = out.at;
    RpcBuffer reply;
    uint16_t status = rpcCall(address, procedure, request, timeout, 1, 0, reply);
    if (status) return status;
    rpcDecodeErrorTextReply(reply.data(), reply.length, text);
    return gMarshalError;
}

}  // namespace

uint16_t rpcSvrGetErrorText(const uint8_t* address, uint16_t status, const char* clientText, char* text) {
    // 32 bytes is the header (12), the status (2) and the longest string of a 16-byte field (2 +
    // 15 + 1 pad).
    return errorTextStub(address, 200, 900, 32, [&](RpcOut& out) {
        rpcPutU16(out, status);
        rpcPutString(clientText, out, 16);
    }, text);
}

uint16_t rpcNcGetErrorText(const uint8_t* address, uint16_t status, char* text) {
    return errorTextStub(address, 255, 75, 14, [&](RpcOut& out) { rpcPutU16(out, status); }, text);
}
