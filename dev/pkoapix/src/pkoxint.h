// Private to dev/pkoapix: the RPC engine and its marshalling, the error-text
// table, the name conversions, the time-zone settings and the test seams.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkoapix.h"
#include "pko.h"

// ------------------------------------------------------------ buffers

// A message buffer of the engine. Allocation can be made to fail in tests.
class RpcBuffer {
public:
    RpcBuffer() = default;
    ~RpcBuffer() { release(); }
    RpcBuffer(const RpcBuffer&) = delete;
    RpcBuffer& operator=(const RpcBuffer&) = delete;
    RpcBuffer(RpcBuffer&& o) noexcept { *this = std::move(o); }
    RpcBuffer& operator=(RpcBuffer&& o) noexcept;
    bool allocate(size_t size);      // zero-filled; false when out of memory
    void release();
    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t capacity() const { return capacity_; }
    size_t length = 0;               // bytes in use

private:
    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;
};

// Test seam: the next `count` allocations of the library fail.
void pkoxFailAllocations(int count);
bool pkoxAllocationFails();

// ------------------------------------------------------------ transport

struct RpcTransport {
    uint16_t openWord = 0;
    pko::Result (*send)(pko::Exchange&) = nullptr;        // client ordinal 12
    pko::Result (*receive)(pko::Exchange&) = nullptr;     // client ordinal 11
    uint16_t (*close)(uint16_t handle) = nullptr;
    uint16_t (*open)(const uint8_t* address, uint16_t& handle) = nullptr;
    uint16_t (*abort)(uint16_t handle) = nullptr;
    int32_t handle = -1;
    uint16_t receiveSize = 1500;
};
constexpr uint16_t kRpcBaseReceiveSize = 1500;
// The library's transport table; tests may wrap its entries.
RpcTransport& rpcTransport();

uint16_t rpcTransportOpen(const uint8_t* address, uint16_t& handle);
uint16_t rpcTransportAbort(uint16_t handle);
uint16_t rpcTransportClose(uint16_t handle);

// Sends `request` (its length bytes, the header written here) and, unless
// the time-out is 0, receives the reply into `reply`.
uint16_t rpcCall(const uint8_t* address, uint16_t procedure, RpcBuffer& request, int16_t timeout,
                 uint16_t version, uint16_t hint, RpcBuffer& reply);
uint16_t rpcSend(const uint8_t* address, pko::Exchange& x, uint16_t length, uint8_t* buffer);
uint16_t rpcReceive(pko::Exchange& x, RpcBuffer& reply, int16_t timeout, uint16_t hint);

// A directory-service stub: (session, its key, the twelve argument words).
using RpcSessionStub = uint16_t (*)(PkoxNcSession* session, const uint8_t* key, const uint16_t* words);
uint16_t rpcSessionCall(uint16_t noRetry, PkoxNcSession* session, RpcSessionStub stub,
                        const std::array<uint16_t, 12>& words);
bool rpcIsRetryable(uint16_t status);

// Field-by-field copies between the caller's record and the client's.
void pkoxToClientSession(const PkoxNcSession& from, pko::NcSessionRecord& to);
void pkoxFromClientSession(const pko::NcSessionRecord& from, PkoxNcSession& to);

// ------------------------------------------------------------ marshalling

// The marshalling error word: while set, every primitive does nothing and
// reports 0 bytes.
uint16_t rpcMarshalError();
void rpcSetMarshalError(uint16_t status);
void rpcResetMarshal();

// A request being written: bytes past `size` are never written; a field
// that does not fit sets the error word to PKOX_E_TOO_LONG.
struct RpcOut {
    uint8_t* data;
    size_t size;
    size_t at;
};
size_t rpcPutU16(RpcOut& out, uint16_t v);
size_t rpcPutU32(RpcOut& out, uint32_t v);
size_t rpcPutBytes(const uint8_t* source, RpcOut& out, size_t count);          // raw(n), key4
size_t rpcPutString(const char* text, RpcOut& out, size_t fieldSize);           // str(n)
size_t rpcPutBlock(const uint8_t* bytes, uint16_t count, RpcOut& out);          // blk
size_t rpcPutListCount(uint16_t count, RpcOut& out);                            // list's count
size_t rpcPutClientId(const ClientIdentity& id, RpcOut& out);                   // id14

// A reply being read: a field past its received bytes sets the error word
// to PKOX_E_MALFORMED_REPLY and leaves the output as it was.
struct RpcIn {
    const uint8_t* data;
    size_t size;
    size_t at;
};
size_t rpcGetU16(RpcIn& in, uint16_t& v);
size_t rpcGetU32(RpcIn& in, uint32_t& v);
size_t rpcGetBytes(RpcIn& in, uint8_t* dest, size_t count);
// str(n): at most n - 1 bytes kept, terminated; a longer text is stepped
// over whole.
size_t rpcGetString(char* buffer, RpcIn& in, size_t fieldSize);
// blk into an allocated buffer (nothing allocated for 0 bytes).
size_t rpcGetBlock(RpcIn& in, RpcBuffer& out);
// A list's count; above `max` the reply is malformed.
size_t rpcGetListCount(RpcIn& in, uint16_t max, uint16_t& count);

// The stubs of the error-text services.
uint16_t rpcSvrGetErrorText(const uint8_t* address, uint16_t status, const char* clientText, char* text);  // 200
uint16_t rpcNcGetErrorText(const uint8_t* address, uint16_t status, char* text);                          // 255

// Reply decoders as the stubs use them, for the fuzzer: outputs are
// written only when the whole reply decodes.
uint16_t rpcDecodeReply(const uint8_t* bytes, size_t size, uint16_t& type, uint16_t& error);
uint16_t rpcDecodeErrorTextReply(const uint8_t* bytes, size_t size, char* text);

// ------------------------------------------------------------ frame

// The name-conversion table: five groups (1-5) by mode 0-4; null = none.
using NameConversion = pko::Result (*)(char* text);
extern const NameConversion NameConversionTable[5][5];
// Applies group `group`'s entry of `mode` to the text (nothing for a null
// entry or a mode above 4).
void pkoxConvertName(int group, uint16_t mode, char* text);

uint16_t libExit(uint16_t exitCode);
uint16_t pkoxInstance();           // the instance handle LibMain kept
void pkoxResetState();             // every piece of state back to its load value

// Error texts.
uint16_t etxLoadStringCallback(uint16_t id, const char** text);
void etxLocalText(uint16_t status, char* text);
void etxReset();
// Test seam: the string table without `id` (0: every id back).
void etxRemoveStringForTest(uint16_t id);

// ------------------------------------------------------------ time

struct PkoxTzSettings {
    int32_t offset = 28800;       // seconds west of UTC
    uint16_t daylight = 1;
    char standardName[4] = "PST";
    char daylightName[4] = "PDT";
};
// Reads a TZ text into the settings; false (settings untouched) when empty.
bool tzParse(std::string_view text, PkoxTzSettings& out);
const PkoxTzSettings& tzSettings();
void tzReset();
// The clock of the exports that stamp the present time; tests inject one.
int32_t pkoxNow();
void pkoxSetClockForTest(std::function<int32_t()> clock);   // empty: the system clock

// ------------------------------------------------------------ stubs

// One remote call of a client stub: the request is written from byte 12 by
// `write` into a buffer of `bufferSize` bytes, the reply read from byte 4 by
// `read`. Readers read into their own locals and hand them to the caller
// only when rpcMarshalError() is still 0 afterwards.
template <typename Write, typename Read>
uint16_t rpcStub(const uint8_t* address, uint16_t procedure, uint16_t version, int16_t timeout,
                 uint16_t hint, size_t bufferSize, Write&& write, Read&& read) {
    rpcResetMarshal();
    RpcBuffer request;
    if (!request.allocate(bufferSize)) return PKOX_E_NO_MEMORY;
    RpcOut out{request.data(), request.capacity(), 12};
    write(out);
    if (uint16_t e = rpcMarshalError()) return e;
    request.length = out.at;
    RpcBuffer reply;
    if (uint16_t status = rpcCall(address, procedure, request, timeout, version, hint, reply)) return status;
    RpcIn in{reply.data(), reply.length, 4};
    read(in);
    return rpcMarshalError();
}
inline void rpcNoReply(RpcIn&) {}

// A caller's name checked against its limit (characters, terminator
// excluded) and copied into `copy` (limit + 1 bytes): 1001 for null, 1005
// when longer.
uint16_t pkoxCopyName(const char* name, size_t limit, char* copy);
// A text output: at most size - 1 characters, always terminated; nothing
// for a null buffer or size 0.
void pkoxCopyOut(char* buffer, size_t size, const char* text);
// The caller's identity on the network (client ordinal 184).
uint16_t pkoxIdentity(ClientIdentity& out);

// The print service's statuses as callers see them (every revision alike).
uint16_t svcMapPrintStatus(uint32_t revision, uint16_t status);

// The caller's naming session in the client's form, started first when it
// is not yet (the calls that take a session record need an open one).
uint16_t pkoxOpenSession(PkoxNcSession* session, pko::NcSessionRecord& record);

// The NetWare name that stands for a Nomenclave name, from the vendor's
// service at `port`; `nwName` holds 64 bytes.
uint16_t kyMapNcNameToNwName(const uint8_t* port, const char* ncName, char* nwName);

// ------------------------------------------------------------ files and rights

// Path resolution for the file service of a drive: the directory path sent
// (the full path without its drive letter and colon) and the name block
// {L, the L characters, 0} of the last component ("." for none).
uint16_t fsvResolvePath(PkoxNcSession* session, pko::ServiceAddress& port, const char* path,
                        std::string& dirPath, std::string& nameBlock);
// The full DOS path (drive and current directory filled in) into 260 bytes.
uint16_t fsvFullPath(const char* path, char* out);
bool fsvIsDirectory(const char* path);
uint16_t fsvGetServiceRevision(uint8_t drive);   // drive 1 = A; 0 when none
bool fsvIsNewFileService(const char* path);
bool fsvNetworkVersionOk();
uint16_t fsvGetRightsList(const char* path, uint16_t kind, PkoxRightsList& list);
uint16_t fsvSetRightsList(const char* path, PkoxRightsList& list);
uint16_t fsvDuplicateRightsList(const char* source, const char* target);
uint16_t fsvGetUserRights(const char* userName, const char* path, uint16_t kind, uint32_t& rights);
// Reads a list block of a read reply into the caller's list: 0, or 65535
// with the list cleared. For the fuzzer too: any bytes may be given.
uint16_t fsvReadListBlock(const uint8_t* data, size_t size, uint16_t kind, PkoxRightsList& list);
// The old flags of a list entry and the rights they stand for.
uint32_t fsvRightsOfOldFlags(uint16_t flags);
uint16_t fsvOldFlagsOfRights(uint32_t rights);

// An SMB message as built here: header, words, byte count, data.
constexpr size_t kSmbHeader = 32;
constexpr size_t kSmbMessageSize = 1100;
struct SmbMessage {
    uint8_t bytes[kSmbMessageSize] = {};
    size_t length = 0;          // 35 + 2W + B
    bool overflow = false;      // a put that did not fit
};
void smbInit(SmbMessage& m, uint8_t command, uint8_t subFunction, uint8_t words);
void smbPutWord(SmbMessage& m, uint8_t index, uint16_t value);
void smbPutByte(SmbMessage& m, uint8_t value);
void smbPutData(SmbMessage& m, const void* data, size_t count);
uint8_t* smbReserveBytes(SmbMessage& m, size_t count);       // null when it does not fit
void smbPutDataBlock(SmbMessage& m, const void* data, uint16_t count);   // format 1
void smbPutAsciiString(SmbMessage& m, const char* text);                 // format 4
uint8_t smbWordCount(const SmbMessage& m);
uint16_t smbWord(const SmbMessage& m, uint8_t index);
// The data of a message and its byte count (bounded by the message).
const uint8_t* smbData(const SmbMessage& m, size_t& count);
// One exchange with the file service behind a drive through the client's
// redirector (request block function 27 in DOS memory).
uint16_t smbExchange(char drive, const SmbMessage* request, SmbMessage* reply, uint8_t expectedWords,
                     uint16_t dataCapacity, uint8_t flag);
// Checks a reply as smbExchange does: 0, 58, or the reply's error code.
uint16_t smbCheckReply(const SmbMessage* request, const SmbMessage& reply, uint8_t expectedWords);
// A request block at a real-mode address: AX = function * 256 + sub-function.
uint16_t smbNetRequest(uint8_t function, uint8_t subFunction, uint16_t segment, uint16_t offset);
uint8_t smbFindNetInterrupt();                   // 0 when none
uint16_t smbCallNetInterrupt(uint16_t ax, uint16_t es, uint16_t dx);
// The cached interrupt number (0: not found yet); reset at unload.
uint8_t smbCachedInterrupt();
void smbResetInterrupt();
