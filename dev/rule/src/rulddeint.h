// Private to the rule engine's DDE sources and their tests: the client
// layer over DDEML, the DDE statements and built-ins, and the ZUVERO server.
//
// Conversation record (a movable block of kDdeRecordBytes, little-endian;
// its handle word is the conversation's identity in the rule language):
//   +0 u16 kind (2 client, 3 a server's Mail conversation)
//   +2 u32 DDEML conversation handle
//   +6 u32 service string handle
//   +10 u32 topic string handle
//   the rest zero (a Mail conversation's cursor and engine context are kept
//   beside the record, by its handle).
//
// Advise link (element of the advise lists, 8 bytes little-endian):
//   +0 u32 conversation record handle word, +4 u32 item string handle.
//
// Advise event (kind 9) type data: +0 u32 conversation record handle word,
// +4 u32 names block handle word, +8 u32 data text handle word. The names
// block (131 bytes) holds service, topic and item as length-prefixed
// strings one after the other, the rest zero.
#pragma once

#include <cstdint>
#include <string>

#include "rule.h"
#include "win.h"
#include "winddeml.h"

inline constexpr StatusCode kDdeDisconnectFailed = 3228;
inline constexpr StatusCode kDdeErrorBase = 3229;  // + (DDEML error - 0x4000)
inline constexpr StatusCode kDdeErrorLast = 3246;
inline constexpr StatusCode kDdeNoConversation = 3247;
inline constexpr StatusCode kDdeNoMessages = 3248;
inline constexpr StatusCode kDdeNamesTooLong = 3249;
inline constexpr StatusCode kDdeNoLink = 3250;
inline constexpr StatusCode kDdeNoWaitingMail = 3251;
inline constexpr StatusCode kDdeNoMessageToShow = 3253;
inline constexpr StatusCode kDdeUnknownItem = 3217;
inline constexpr StatusCode kDdeBadItemArgument = 3218;
inline constexpr StatusCode kDdeAtFirst = 3219;
inline constexpr StatusCode kDdeAtLast = 3220;
inline constexpr StatusCode kDdeUnknownCommand = 3221;
inline constexpr StatusCode kDdeNotInParentheses = 3222;

inline constexpr int16_t kDdeRecordBytes = 32;
inline constexpr uint16_t kDdeClientKind = 2;
inline constexpr uint16_t kDdeMailKind = 3;
inline constexpr size_t kDdeNamesBytes = 131;
inline constexpr size_t kDdeOffConversation = 0, kDdeOffNames = 4, kDdeOffData = 8;

// A conversation record's fields.
struct DdeConversation {
  uint16_t kind = 0;
  win::HCONV conv = 0;
  win::HSZ service = 0;
  win::HSZ topic = 0;
};
void ddeRecordToBytes(const DdeConversation& r, uint8_t* out);
void ddeRecordFromBytes(const uint8_t* in, DdeConversation* r);
// A new record block (its handle known to the layer as a conversation).
StatusCode ddeNewRecord(const DdeConversation& r, MemHandle* out);
// Copies a live record out; 3247 for a null handle or one that names no
// conversation record.
StatusCode ddeReadRecord(MemHandle record, DdeConversation* out);
void ddeFreeRecord(MemHandle record);
// The conversation context both sides use (size 16, the rest zero).
const win::CONVCONTEXT& ddeContext();

// ---- client layer --------------------------------------------------------
StatusCode ddeClientInit();
StatusCode ddeClientTerm();
uint32_t ddeClientInstance();
StatusCode ddeLastError();
StatusCode ddeConnect(const char* service, const char* topic, MemHandle* conversation);
StatusCode ddeDisconnect(MemHandle* conversation);
StatusCode ddeExecute(MemHandle conversation, const char* command);
StatusCode ddePoke(MemHandle conversation, const char* item, MemHandle dataText);
StatusCode ddeRequest(MemHandle conversation, const char* item, MemHandle* text);
StatusCode ddeAdviseStart(MemHandle conversation, const char* item);
StatusCode ddeAdviseStop(MemHandle conversation, const char* item);
win::HDDEDATA ddeClientCallback(uint16_t type, uint16_t format, win::HCONV conv, win::HSZ hsz1, win::HSZ hsz2,
                                win::HDDEDATA data, uintptr_t data1, uintptr_t data2);
// Frees the names block and data text of an advise event taken from the queue.
void ddeFreeAdviseEvent(const EventRecord& e);
// Links in the client's advise list.
uint16_t ddeAdviseCount();

// ---- statements and built-ins ------------------------------------------
StatusCode rulDdeStatement(uint8_t opcode);
StatusCode rulBiEventService(uint16_t argc, AttrValue* result);
StatusCode rulBiEventTopic(uint16_t argc, AttrValue* result);
StatusCode rulBiEventItem(uint16_t argc, AttrValue* result);
StatusCode rulBiEventData(uint16_t argc, AttrValue* result);
StatusCode rulBiDdeRequest(uint16_t argc, AttrValue* result);

// ---- server -----------------------------------------------------------------
StatusCode ddeServerStart();  // instance, ZUVERO registered, the tables' handles
StatusCode ddeServerStop();
uint32_t ddeServerInstance();
StatusCode ddeServerRegister();
StatusCode ddeServerUnregister();
win::HDDEDATA ddeServerCallback(uint16_t type, uint16_t format, win::HCONV conv, win::HSZ hsz1, win::HSZ hsz2,
                                win::HDDEDATA data, uintptr_t data1, uintptr_t data2);
win::HDDEDATA ddeSysTopics(uint16_t type, win::HSZ topic, win::HSZ item);
win::HDDEDATA ddeSysItems(uint16_t type, win::HSZ topic, win::HSZ item);
win::HDDEDATA ddeSysFormats(uint16_t type, win::HSZ topic, win::HSZ item);
win::HDDEDATA ddeSysHelp(uint16_t type, win::HSZ topic, win::HSZ item);
// The System topic's execute buffer (the last command).
const char* ddeServerExecuteBuffer();
uint16_t ddeServerConversationCount();
uint16_t ddeMailConversationCount();

// Mail building blocks.
// A Mail conversation's message cursor: a folder's messages (mode 1) or
// the entries of a selection (mode 0), with the open message.
struct DdeMailCursor {
  bool open = false;
  uint8_t mode = 0;  // 1 folder, 0 selection
  ListHandle ids = nullptr;
  FolderHandle folder = nullptr;
  FolderRef folderRef;
  MsgHandle message = nullptr;
  MsgId current;
  uint16_t count = 0;  // folder mode: messages; selection mode: 1
  int32_t index = 0;
  OrderHandle order = nullptr;
  uint32_t folderType = 0;
  int32_t entry = 0;
  uint16_t entryCount = 0;
  SearchResult* selection = nullptr;
};
StatusCode ddeMailConnect(win::HCONV conv, win::HSZ service, win::HSZ topic, MemHandle* record);
StatusCode ddeMailDisconnect(MemHandle record);
// The record's cursor and engine context (null when it is not a Mail record).
DdeMailCursor* ddeMailCursorOf(MemHandle record);
RuleEngineContext* ddeMailContextOf(MemHandle record);
StatusCode ddeMailOpenFolder(DdeMailCursor* cursor, const uint8_t* folderName);
StatusCode ddeMailOpenSelection(DdeMailCursor* cursor);
StatusCode ddeMailTopMsg(DdeMailCursor* cursor);
StatusCode ddeMailBottomMsg(DdeMailCursor* cursor);
StatusCode ddeMailPrevMsg(DdeMailCursor* cursor);
StatusCode ddeMailNextMsg(DdeMailCursor* cursor);
StatusCode ddeMailCloseCursor(DdeMailCursor* cursor);
// The cursor's open message and its identity (false without one).
bool ddeMailCurrent(const DdeMailCursor* cursor, MsgId* id, MsgHandle* message);

// Parsers and producers. The argument outputs hold 256 bytes (item) or
// 4096 (command) and end with a NUL.
StatusCode ddeMailParseItem(const char* item, int16_t* index, char* argument);
StatusCode ddeMailParseCommand(const uint8_t* text, size_t length, int16_t* index, char* argument);
StatusCode ddeMailBracketArg(const char* argument, std::string* out);
StatusCode ddeMailParenArg(const char* argument, std::string* out);
// Data texts with their NUL.
std::string ddeMailFlagData(bool flag);
std::string ddeMailStatusData(StatusCode status);
StatusCode ddeMailVariableData(const char* name, std::string* out);
StatusCode ddeMailAttributeData(DdeMailCursor* cursor, const char* name, std::string* out);
// The advise notification: 13 values for the host's Mail data handler.
StatusCode ddeServerNotify(const uint16_t values[13]);
