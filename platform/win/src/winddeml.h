// DDEML inside one process: instances with callbacks, string handles, data
// handles, conversations between a client and a server instance, and the
// transactions that run over them. Nothing here is reachable from another
// process; programs of this system that run in the same process meet
// through it.
//
// String handles are shared by every instance and compare ignoring case;
// each instance counts its own uses and loses them at DdeUninitialize. Data
// handles belong to the instance that made them. Callbacks run on the
// caller's thread, inside the call that causes them. A transaction whose
// server answers CBR_BLOCK waits on the tick count until the server is
// enabled again (DdeEnableCallback) or the time-out passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace win {

using HSZ = uint32_t;       // 0: none
using HCONV = uint32_t;     // 0: none
using HDDEDATA = uint32_t;  // 0: none; 1 (TRUE) as a flag result
using HCONVLIST = uint32_t;

// The callback's data words are wide enough to carry an address (the
// connect transactions pass the client's CONVCONTEXT in data1).
using DdeCallback = HDDEDATA (*)(uint16_t type, uint16_t format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                                 uintptr_t data1, uintptr_t data2);

// The conversation context a client offers and a server checks (16 bytes).
struct CONVCONTEXT {
  uint16_t cb = 16;
  uint16_t wFlags = 0;
  uint16_t wCountryID = 0;
  int16_t iCodePage = 0;
  uint32_t dwLangID = 0;
  uint32_t dwSecurity = 0;
};

// Transaction classes and types.
inline constexpr uint16_t XCLASS_MASK = 0xFC00;
inline constexpr uint16_t XCLASS_BOOL = 0x1000;
inline constexpr uint16_t XCLASS_DATA = 0x2000;
inline constexpr uint16_t XCLASS_FLAGS = 0x4000;
inline constexpr uint16_t XCLASS_NOTIFICATION = 0x8000;
inline constexpr uint16_t XTYPF_NOBLOCK = 0x0002;
inline constexpr uint16_t XTYPF_NODATA = 0x0004;
inline constexpr uint16_t XTYPF_ACKREQ = 0x0008;
inline constexpr uint16_t XTYP_ADVDATA = 0x0010 | XCLASS_FLAGS;
inline constexpr uint16_t XTYP_ADVREQ = 0x0020 | XCLASS_DATA | XTYPF_NOBLOCK;
inline constexpr uint16_t XTYP_ADVSTART = 0x0030 | XCLASS_BOOL;
inline constexpr uint16_t XTYP_ADVSTOP = 0x0040 | XCLASS_NOTIFICATION;
inline constexpr uint16_t XTYP_EXECUTE = 0x0050 | XCLASS_FLAGS;
inline constexpr uint16_t XTYP_CONNECT = 0x0060 | XCLASS_BOOL | XTYPF_NOBLOCK;
inline constexpr uint16_t XTYP_CONNECT_CONFIRM = 0x0070 | XCLASS_NOTIFICATION | XTYPF_NOBLOCK;
inline constexpr uint16_t XTYP_POKE = 0x0090 | XCLASS_FLAGS;
inline constexpr uint16_t XTYP_REQUEST = 0x00B0 | XCLASS_DATA;
inline constexpr uint16_t XTYP_DISCONNECT = 0x00C0 | XCLASS_NOTIFICATION | XTYPF_NOBLOCK;
inline constexpr uint16_t XTYP_WILDCONNECT = 0x00E0 | XCLASS_DATA | XTYPF_NOBLOCK;
inline constexpr uint16_t XTYP_MASK = 0x00F0;

// Answers of a callback.
inline constexpr HDDEDATA DDE_FACK = 0x8000;
inline constexpr HDDEDATA DDE_FBUSY = 0x4000;
inline constexpr HDDEDATA DDE_FNOTPROCESSED = 0x0000;
inline constexpr HDDEDATA CBR_BLOCK = 0xFFFFFFFFu;

inline constexpr uint16_t CP_WINANSI = 1004;
inline constexpr uint32_t APPCMD_CLIENTONLY = 0x00000010;
inline constexpr uint16_t DNS_REGISTER = 0x0001;
inline constexpr uint16_t DNS_UNREGISTER = 0x0002;
inline constexpr uint16_t EC_ENABLEALL = 0;
inline constexpr uint32_t QID_SYNC = 0xFFFFFFFFu;
inline constexpr uint32_t CADV_LATEACK = 0xFFFF;

// Errors (DdeGetLastError).
inline constexpr uint16_t DMLERR_NO_ERROR = 0;
inline constexpr uint16_t DMLERR_FIRST = 0x4000;
inline constexpr uint16_t DMLERR_ADVACKTIMEOUT = 0x4000;
inline constexpr uint16_t DMLERR_BUSY = 0x4001;
inline constexpr uint16_t DMLERR_DATAACKTIMEOUT = 0x4002;
inline constexpr uint16_t DMLERR_DLL_NOT_INITIALIZED = 0x4003;
inline constexpr uint16_t DMLERR_DLL_USAGE = 0x4004;
inline constexpr uint16_t DMLERR_EXECACKTIMEOUT = 0x4005;
inline constexpr uint16_t DMLERR_INVALIDPARAMETER = 0x4006;
inline constexpr uint16_t DMLERR_MEMORY_ERROR = 0x4008;
inline constexpr uint16_t DMLERR_NOTPROCESSED = 0x4009;
inline constexpr uint16_t DMLERR_NO_CONV_ESTABLISHED = 0x400A;
inline constexpr uint16_t DMLERR_POKEACKTIMEOUT = 0x400B;
inline constexpr uint16_t DMLERR_SERVER_DIED = 0x400E;
inline constexpr uint16_t DMLERR_UNADVACKTIMEOUT = 0x4010;
inline constexpr uint16_t DMLERR_LAST = 0x4011;

// What DdeQueryConvInfo tells of a conversation.
struct CONVINFO {
  uint32_t cb = sizeof(CONVINFO);
  HCONV hConvPartner = 0;
  HSZ hszSvcPartner = 0;
  HSZ hszServiceReq = 0;
  HSZ hszTopic = 0;
  HSZ hszItem = 0;
  uint16_t wFmt = 0;
  uint16_t wType = 0;
  uint16_t wLastError = 0;
  bool client = false;
  CONVCONTEXT ConvCtxt;
};

// ---- instances ------------------------------------------------------------
// 0 (DMLERR_NO_ERROR) and *instance set, or an error.
uint16_t DdeInitialize(uint32_t* instance, DdeCallback callback, uint32_t commands, uint32_t reserved);
bool DdeUninitialize(uint32_t instance);
// The instance's last error, cleared by the call.
uint16_t DdeGetLastError(uint32_t instance);
// Registers or drops a service name of a server instance (non-zero on success).
HDDEDATA DdeNameService(uint32_t instance, HSZ service, HSZ reserved, uint16_t command);
// Lets a server whose callback answered CBR_BLOCK take transactions again.
bool DdeEnableCallback(uint32_t instance, HCONV conv, uint16_t command);

// ---- string handles -----------------------------------------------------
HSZ DdeCreateStringHandle(uint32_t instance, const char* text, int codePage);
bool DdeFreeStringHandle(uint32_t instance, HSZ hsz);
bool DdeKeepStringHandle(uint32_t instance, HSZ hsz);
// Length of the text; with a buffer, at most capacity - 1 characters and a NUL.
uint32_t DdeQueryString(uint32_t instance, HSZ hsz, char* buffer, uint32_t capacity, int codePage);
// 0 equal (ignoring case), -1 or 1 otherwise.
int DdeCmpStringHandles(HSZ a, HSZ b);

// ---- data handles --------------------------------------------------------
HDDEDATA DdeCreateDataHandle(uint32_t instance, const uint8_t* source, uint32_t bytes, uint32_t offset, HSZ item,
                             uint16_t format, uint16_t commands);
// Bytes copied (without a buffer: the data's size).
uint32_t DdeGetData(HDDEDATA data, uint8_t* buffer, uint32_t capacity, uint32_t offset);
uint8_t* DdeAccessData(HDDEDATA data, uint32_t* size);
bool DdeUnaccessData(HDDEDATA data);
bool DdeFreeDataHandle(HDDEDATA data);

// ---- conversations and transactions -------------------------------------
HCONV DdeConnect(uint32_t instance, HSZ service, HSZ topic, const CONVCONTEXT* context);
bool DdeDisconnect(HCONV conv);
// Every server's answer to a wild connect, each pair a conversation.
HCONVLIST DdeConnectList(uint32_t instance, HSZ service, HSZ topic, HCONVLIST reserved, const CONVCONTEXT* context);
HCONV DdeQueryNextServer(HCONVLIST list, HCONV previous);
bool DdeDisconnectList(HCONVLIST list);
// data/bytes: the transaction's data, copied into a data handle for the
// server. A request answers a data handle the caller frees; the others
// answer TRUE (1) or 0. *result, when given, receives the server's flags.
HDDEDATA DdeClientTransaction(const uint8_t* data, uint32_t bytes, HCONV conv, HSZ item, uint16_t format,
                              uint16_t type, uint32_t timeout, uint32_t* result);
bool DdePostAdvise(uint32_t instance, HSZ topic, HSZ item);
// The size of the filled record, 0 for an unknown conversation.
uint32_t DdeQueryConvInfo(HCONV conv, uint32_t transaction, CONVINFO* info);

// ---- test seams ------------------------------------------------------------
namespace test {
// Live string handles, data handles, conversations and instances.
size_t DdeLiveStrings();
size_t DdeLiveData();
size_t DdeLiveConversations();
size_t DdeLiveInstances();
// Called at every turn of a blocked transaction's wait (tests move their
// clock there); nullptr: the real wait, a millisecond a turn.
void SetDdeWaitTurn(void (*turn)());
// A connect that finds no server leaves no error behind (as some DDEML
// versions do).
void DdeSilentConnectFailures(bool on);
// The pairs {service, topic} of the last wild connect's answers, the ending
// zero pair included.
std::vector<std::pair<HSZ, HSZ>> DdeLastWildPairs();

// The scriptable peer: a server instance of its own offering one service
// and topic. Requests answer the item's text; pokes set it; executes are
// recorded; an advise link reports every change of its item made with
// DdePeerSetItem.
struct DdePeerScript {
  std::string service;
  std::string topic;
  std::vector<std::pair<std::string, std::string>> items;
  bool refuseConnect = false;
  // Every transaction but connect answers this many milliseconds late
  // (0: at once).
  uint32_t lateMs = 0;
};
bool DdePeerStart(const DdePeerScript& script);
void DdePeerStop();
void DdePeerSetItem(const std::string& item, const std::string& data);  // posts an advise
std::vector<std::string> DdePeerExecutes();
std::vector<std::pair<std::string, std::string>> DdePeerPokes();
std::vector<std::string> DdePeerLinks();  // items with an advise link
// The peer ends its side of every conversation.
void DdePeerHangUp();
uint32_t DdePeerInstance();
}  // namespace test

}  // namespace win
