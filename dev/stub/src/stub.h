// Client facility entries.  The mail core is shared with an interactive mail
// client; where core code needs a service only that client's user interface
// gives (a dialog, a selection, the progress display, sending through the
// client), it calls one of these entries.  This system has no such client:
// each entry gives a fixed answer, and the callers act on that answer.
//
// Answers: 1032 and 74 mean the service is not available; 79 means the
// request was handed over.  A few real routines live here too (the object
// list of a transmitted text, the comparison opcode of an attribute).
#pragma once

#include <cstddef>
#include <cstdint>

#include "mem.h"
#include "omtypes.h"

using ListHandle = MemHandle;

inline constexpr StatusCode kStubNotAvailable = 1032;
inline constexpr StatusCode kStubNoService = 74;
inline constexpr StatusCode kStubHandedOver = 79;

// ---- fixed answers ---------------------------------------------------------------
uint8_t stubAutoLogoutMode();  // the process-wide autoLogoutSwitch
bool stubConfirmRepackText();  // true
StatusCode stubClientObjectRequest(const uint8_t* reference8, uint16_t request);  // 0
StatusCode stubAskText(const uint8_t* title, const uint8_t* prompt1, uint8_t* answer1, const uint8_t* prompt2,
                       uint8_t* answer2);  // 1032
StatusCode stubBuiltin91(void* arguments);  // 1032
StatusCode stubClientStatement(uint16_t window, const void* value, uint8_t isStatement68);  // 1032
StatusCode stubDdeMailRequest(const char* item, void* out);  // 0
StatusCode stubDdeMailExecute(const char* command);          // 0
void stubPrintItemBegin(const void* item);
int16_t stubPrintItemKind0(const void* item);  // -1 each
int16_t stubPrintItemKind2(const void* item);
int16_t stubPrintItemKind4(const void* item);
int16_t stubPrintItemKind5(const void* item);
int16_t stubPrintItemKind6(const void* item);
uint8_t stubPrinterSettingsPerDir();  // 255
int16_t stubMessageBoxById(int16_t stringId, uint16_t style, int16_t* answer);  // -1, answer untouched
int16_t stubPickAddresses(void* arguments);  // -1
StatusCode stubDeleteFromClient(const void* reference);  // 0
StatusCode stubReadMessageFile(const char* path, void* out);  // 74
StatusCode stubSelectMessage(void* out);   // 74
StatusCode stubSelectMessage2(void* out);  // 74
// The record a rule message action fills for the client. A failed action
// (status 154) names the "STR " text that tells why.
struct StubClientRequestRecord {
  uint16_t status = 0xFFFF;
  uint16_t action = 0;
  const void* message = nullptr;
  const uint8_t* identity = nullptr;  // 26 bytes: folder reference, MsgId
  int16_t textId = 0;
};
// A rule's client-service request: the switch word (1 and 0), or the kind
// word 2 with two texts (PStrs).
struct StubServiceRequest {
  uint16_t word = 0;
  const uint8_t* text1 = nullptr;
  const uint8_t* text2 = nullptr;
};
// What the rule engine's message services pass through their `void*`: the
// current message (26-byte identity and its handle), the selection mode and
// flag, the form of a message read from a file (PStr), the client service's
// request or the send request's kind and event record
// (an EventRecord) to fill; the client fills in the new message's identity
// and handle.
struct StubMessageRequest {
  const uint8_t* current = nullptr;
  void* currentHandle = nullptr;
  uint16_t mode = 0;
  uint8_t flag = 0;
  const uint8_t* form = nullptr;
  const struct StubServiceRequest* request = nullptr;
  uint16_t kind = 0;
  void* event = nullptr;
  uint8_t identity[26] = {};
  void* handle = nullptr;
};
void stubClientRequest(StubClientRequestRecord* record);  // status word 0
StatusCode stubAfterMessageAction(const void* record);   // 74
void stubBeginBusy();
void stubEndBusy();
void stubUiEnter();
void stubUiLeave();
StatusCode stubPrintPort(const char* port, const void* job);  // 1032
bool stubIsCancelled();  // false
void stubShowStatus(const uint8_t* text);
void stubShowProgress(const uint8_t* text, int32_t done, int32_t total);
void stubHideProgress();
bool stubPollUi();  // false
StatusCode stubRuleClientService(void* message, uint16_t service, void* value);  // 1032
StatusCode stubSendMessage(void* message);  // 1032
void stubShowMessage(void* message);
bool stubAskChoice2(const uint8_t* title, const uint8_t* text);  // true
int16_t stubAskChoice3(const uint8_t* title, const uint8_t* text);  // 3
void stubShowErrorDialog(StatusCode status, const uint8_t* text);
StatusCode stubMapStatus(StatusCode status);  // unchanged
bool stubClientIsObjectPath(const char* path, uint8_t* dir, uint8_t* name, uint8_t* extension);  // false
int16_t stubClientLaunchCheck(void* message, const char* command);  // 0 (-1 would mean no)
StatusCode stubClientLaunch(void* message, const char* command, const char* keystrokes, bool wait, bool show);  // 79
bool stubClientFindProgram(void* message, char* out, size_t size);                // true
StatusCode stubClientResolveProgram(void* message, char* program, size_t size);    // 1032

// ---- real routines ---------------------------------------------------------------------
// Clears both words and makes an empty list (element type 7, size 8) of the
// embedded objects of a transmitted text.
StatusCode stubNewObjectList(uint16_t* first, uint16_t* second, ListHandle* list);
// 0 for a nil list, else the status of disposing it.
StatusCode stubFreeObjectList(ListHandle list);
// First opcode of the rule interpreter's comparison family for the
// attribute's value type: 18 for types 0-2, 24 for 4, 5, 8 and 9, else 255
// (also for an unknown attribute).
uint8_t stubAttrMatchOpcode(uint16_t attributeId);

// Seam for tests: a client that serves the message services (a null entry,
// or a null table, keeps the fixed answer). Product code never installs one.
struct StubClientServices {
  StatusCode (*readMessageFile)(const char* path, StubMessageRequest* request) = nullptr;
  StatusCode (*selectMessage)(StubMessageRequest* request) = nullptr;
  StatusCode (*selectMessage2)(StubMessageRequest* request) = nullptr;
  StatusCode (*ruleClientService)(StubMessageRequest* request) = nullptr;
  StatusCode (*sendMessage)(StubMessageRequest* request) = nullptr;
  void (*clientRequest)(StubClientRequestRecord* record) = nullptr;
  StatusCode (*afterMessageAction)(const void* message) = nullptr;
  StatusCode (*deleteFromClient)(const uint8_t* folder8, bool deleteFolder) = nullptr;
};
void stubSetClientServicesForTest(const StubClientServices* services);

// Seam: attribute property 2 (the type word) of an attribute; false when the
// attribute is unknown.  Default (no attribute manager linked): unknown.
using StubAttrTypeFn = bool (*)(uint16_t attributeId, uint16_t* typeWord);
void stubSetAttrTypeSource(StubAttrTypeFn fn);  // nullptr: the default
