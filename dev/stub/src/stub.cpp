// The client facility's fixed answers and its few real routines.
#include "stub.h"

#include "lst.h"
#include "procvars.h"

namespace {
// Leaves the type word unwritten, so a caller must test the result: stubAttrMatchOpcode starts its
// word at 0, which would otherwise read as a valid type and give 18.
bool noAttribute(uint16_t, uint16_t*) { return false; }
StubAttrTypeFn gAttrType = noAttribute;
// Starts with every entry null, so each routine that consults it gives its fixed answer until a
// table is installed.
StubClientServices gClient;
}  // namespace

void stubSetClientServicesForTest(const StubClientServices* services) {
  // The table is copied, so the caller's struct may go out of scope afterwards, but later changes
  // to it have no effect. Null replaces the whole table with empty entries.
  gClient = services ? *services : StubClientServices{};
}

// Reads the switch on each call, so a change shows in the next answer.
uint8_t stubAutoLogoutMode() { return autoLogoutSwitch; }
bool stubConfirmRepackText() { return true; }
StatusCode stubClientObjectRequest(const uint8_t*, uint16_t) { return 0; }
StatusCode stubAskText(const uint8_t*, const uint8_t*, uint8_t*, const uint8_t*, uint8_t*) { return kStubNotAvailable; }
StatusCode stubBuiltin91(void*) { return kStubNotAvailable; }
StatusCode stubClientStatement(uint16_t, const void*, uint8_t) { return kStubNotAvailable; }
StatusCode stubDdeMailRequest(const char*, void*) { return 0; }
StatusCode stubDdeMailExecute(const char*) { return 0; }
void stubPrintItemBegin(const void*) {}
int16_t stubPrintItemKind0(const void*) { return -1; }
int16_t stubPrintItemKind2(const void*) { return -1; }
int16_t stubPrintItemKind4(const void*) { return -1; }
int16_t stubPrintItemKind5(const void*) { return -1; }
int16_t stubPrintItemKind6(const void*) { return -1; }
uint8_t stubPrinterSettingsPerDir() { return 255; }
int16_t stubMessageBoxById(int16_t, uint16_t, int16_t*) { return -1; }
int16_t stubPickAddresses(void*) { return -1; }
StatusCode stubDeleteFromClient(const void* reference) {
  // With no client the deletion counts as done (0), unlike the read and select entries, which
  // report 74.
  if (!gClient.deleteFromClient) return 0;
  // The untyped pointer must address a StubMessageRequest. A null one is still passed on, as a
  // null identity and a false flag.
  const auto* r = static_cast<const StubMessageRequest*>(reference);
  return gClient.deleteFromClient(r ? r->identity : nullptr, r && r->flag);
}
StatusCode stubReadMessageFile(const char* path, void* out) {
  if (!gClient.readMessageFile) return kStubNoService;
  return gClient.readMessageFile(path, static_cast<StubMessageRequest*>(out));
}
StatusCode stubSelectMessage(void* out) {
  if (!gClient.selectMessage) return kStubNoService;
  return gClient.selectMessage(static_cast<StubMessageRequest*>(out));
}
StatusCode stubSelectMessage2(void* out) {
  if (!gClient.selectMessage2) return kStubNoService;
  return gClient.selectMessage2(static_cast<StubMessageRequest*>(out));
}
void stubClientRequest(StubClientRequestRecord* record) {
  // An installed client must set the status itself; nothing is written after it returns.
  if (record && gClient.clientRequest) return gClient.clientRequest(record);
  // The record starts with status 0xFFFF, so without this store the caller would not see success.
  if (record) record->status = 0;
}
StatusCode stubAfterMessageAction(const void* message) {
  return gClient.afterMessageAction ? gClient.afterMessageAction(message) : kStubNoService;
}
void stubBeginBusy() {}
void stubEndBusy() {}
void stubUiEnter() {}
void stubUiLeave() {}
StatusCode stubPrintPort(const char*, const void*) { return kStubNotAvailable; }
bool stubIsCancelled() { return false; }
void stubShowStatus(const uint8_t*) {}
void stubShowProgress(const uint8_t*, int32_t, int32_t) {}
void stubHideProgress() {}
bool stubPollUi() { return false; }
// The service number and value are ignored; an installed client finds its request in the message
// record.
StatusCode stubRuleClientService(void* message, uint16_t, void*) {
  if (!gClient.ruleClientService) return kStubNotAvailable;
  return gClient.ruleClientService(static_cast<StubMessageRequest*>(message));
}
StatusCode stubSendMessage(void* message) {
  if (!gClient.sendMessage) return kStubNotAvailable;
  return gClient.sendMessage(static_cast<StubMessageRequest*>(message));
}
void stubShowMessage(void*) {}
bool stubAskChoice2(const uint8_t*, const uint8_t*) { return true; }
int16_t stubAskChoice3(const uint8_t*, const uint8_t*) { return 3; }
void stubShowErrorDialog(StatusCode, const uint8_t*) {}
StatusCode stubMapStatus(StatusCode status) { return status; }
bool stubClientIsObjectPath(const char*, uint8_t*, uint8_t*, uint8_t*) { return false; }
int16_t stubClientLaunchCheck(void*, const char*) { return 0; }
StatusCode stubClientLaunch(void*, const char*, const char*, bool, bool) { return kStubHandedOver; }
bool stubClientFindProgram(void*, char* out, size_t size) {
  // Writes an empty string when there is room for the terminator; a null or zero-sized buffer is
  // left alone.
  if (out && size) out[0] = 0;
  return true;
}
StatusCode stubClientResolveProgram(void*, char*, size_t) { return kStubNotAvailable; }

StatusCode stubNewObjectList(uint16_t* first, uint16_t* second, ListHandle* list) {
  if (first) *first = 0;
  if (second) *second = 0;
  // Both words are cleared first, so they are 0 even when creating the list fails, and the status
  // returned is that of lstCreate alone.
  return lstCreate(7, 8, 0, list);
}

StatusCode stubFreeObjectList(ListHandle list) {
  if (!list) return 0;
  return memDisposeHandle(list);
}

uint8_t stubAttrMatchOpcode(uint16_t attributeId) {
  uint16_t type = 0;
  if (!gAttrType(attributeId, &type)) return 255;
  // The mask drops the top two bits, so a flagged type matches like its plain form: 0x8004 becomes
  // 4 and gives 24. Type 3 has no case and gives 255.
  switch (type & 0x3FFF) {
    case 0:
    case 1:
    case 2: return 18;
    case 4:
    case 5:
    case 8:
    case 9: return 24;
    default: return 255;
  }
}

// Null becomes the default function, so gAttrType is never null and stubAttrMatchOpcode can call
// it unchecked.
void stubSetAttrTypeSource(StubAttrTypeFn fn) { gAttrType = fn ? fn : noAttribute; }
