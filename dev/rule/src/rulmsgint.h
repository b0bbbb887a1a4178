// Private to the rule engine's message sources and their tests: message
// attributes and assignment, the message and folder built-ins, the folder
// and message actions, reminders, message import and the statements whose
// work the mail client does.
#pragma once

#include <cstdint>

#include "rule.h"
#include "stub.h"

// ---- attributes, assignment, attachments ------------------------------------------------
inline constexpr StatusCode kRulBadValueType = 1090;
inline constexpr StatusCode kRulDateOutOfRange = 1109;
inline constexpr StatusCode kRulSubjectTooLong = 1232;
inline constexpr StatusCode kRulNoSuchFile = 1143;
inline constexpr StatusCode kRulFileTooLarge = 1144;
inline constexpr StatusCode kRulNotUnsent = 1129;
inline constexpr StatusCode kRulEncrypted = 148;

// The longest subject the default transport options allow.
uint16_t rulSubjectLimit();
// Op 55: name (unresolved), message or empty, value. Op 56 without a value.
StatusCode rulStmtAssign(AttrValue* name, AttrValue* message, AttrValue* value);
StatusCode rulStmtClear(AttrValue* name, AttrValue* message);
StatusCode rulAssignSelectedCb(void* argument);
// A field named by text on a message: "[name]" an attribute, else a variable.
StatusCode rulGetNamedFieldOf(MsgHandle message, const uint8_t* name, AttrValue* out);
StatusCode rulSetNamedField(MsgHandle message, const uint8_t* name, AttrValue* value);
StatusCode rulStmtAttachFile(AttrValue* path, AttrValue* message);
StatusCode rulStmtSaveAttachment(AttrValue* name, AttrValue* path);
StatusCode rulStmtAppendBody(AttrValue* value, AttrValue* fileFlag, AttrValue* message);
// value: a long text, a short text, or (isFile) a PStr path in a text.
StatusCode rulAppendToBody(MsgHandle message, AttrValue* value, bool isFile);

// ---- message and folder built-ins --------------------------------------------------------
StatusCode rulBiMessageAt(uint16_t argc, AttrValue* result);
StatusCode rulBiMessageCount(uint16_t argc, AttrValue* result);
StatusCode rulBiUnreadCount(uint16_t argc, AttrValue* result);
StatusCode rulBiFolders(uint16_t argc, AttrValue* result);
StatusCode rulBiAttachmentSize(uint16_t argc, AttrValue* result);
// index from 0, or -1 for every attachment and embedded object.
StatusCode rulAttachmentBytes(MsgHandle message, int32_t index, uint32_t* total);

// ---- folder and message actions -------------------------------------------------------------
inline constexpr StatusCode kRulNotOutgoing = 1570;
StatusCode rulStmtFileInFolder(AttrValue* folder, AttrValue* out);
StatusCode rulStmtCopyToFolder(AttrValue* folder, AttrValue* out);
StatusCode rulStmtFileInFolder3();
StatusCode rulStmtDeleteMessage();
StatusCode rulStmtCreateFolder(AttrValue* name);
StatusCode rulStmtRenameFolder(AttrValue* folder, AttrValue* name);
StatusCode rulStmtEmptyFolder(AttrValue* folder);
StatusCode rulStmtDeleteFolder(AttrValue* folder);
StatusCode rulStmtSendMessage(AttrValue* message);
// out: null, or a slot that becomes the message reference of the result.
StatusCode rulStmtFileMessage(AttrValue* out, FolderRef target);
StatusCode rulStmtCopyMessage(AttrValue* out, FolderRef target);
StatusCode rulEmptyFolder(AttrValue* folder, bool deleteFolder);
StatusCode rulFileSelectedCb(void* argument);
StatusCode rulCopySelectedCb(void* argument);
StatusCode rulDropTimerRuleCb(const EventRecord* event);
StatusCode rulClientMessageRequest(const RuleMessageIdentity* identity, MsgHandle message);
// The send of the message whose arrival (event kind 13) started the run.
StatusCode rulSendTriggerMessage(const RuleMessageIdentity* identity, MsgHandle message);

// ---- reminders and message import ------------------------------------------------------------
inline constexpr StatusCode kRulNotPermitted = 1118;
inline constexpr uint16_t kRulAttrDue = 65, kRulAttrReminderRule = 66, kRulAttrNote = 67;
StatusCode rulStmtTickle(AttrValue* message, AttrValue* folder, AttrValue* due, AttrValue* note);
// The note is freed; the action's code stays the caller's.
StatusCode rulSetTickle(AttrValue* due, AttrValue* note, MemHandle action);
StatusCode rulCompileWithPrefix(MemHandle text, MemHandle* code, RuleCompileResult* result);
// The reminder's action text for a folder name (PStr): the name becomes
// one text literal of the rule language.
StatusCode rulTickleActionText(const uint8_t* folderName, MemHandle* text);
// Dialog statements and imports: the running set's flag 8 or setting 17027.
StatusCode rulCheckPermission();
// Field names: a list of texts as given, anything else split at the list separator.
StatusCode rulFieldNames(AttrValue* names, ListHandle* out);
StatusCode rulStmtImport(AttrValue* names, AttrValue* file, AttrValue* form);
StatusCode rulStmtImportMessages(ListHandle names, AttrValue* file, AttrValue* form);
struct RuleImportRecord {
  StreamHandle stream = 0;
  ListHandle names = nullptr;  // texts: the field names in the file's order
  ListHandle ids = nullptr;    // raw 18-byte MsgIds of the imported messages
  uint16_t count = 0;
};
StatusCode rulImportMessageFile(AttrValue* form, RuleImportRecord* record);
// One record of an import file: the values in the order of the names, each
// non-empty one handed to the sink (which takes it). *fields counts the
// values read; 0 with *fields 0 is an empty line, 139 the end of the file
// before any value.
using RulFieldSink = StatusCode (*)(void* argument, const uint8_t* name, AttrValue* value);
StatusCode rulReadImportRecord(StreamHandle* stream, ListHandle names, RulFieldSink sink, void* argument,
                               uint16_t* fields);

// ---- client-service statements ---------------------------------------------------------------
inline constexpr StatusCode kRulNoUserInterface = 3365;
StatusCode rulStmtReadMessageFile(AttrValue* path, AttrValue* variable);
StatusCode rulStmtSelectMessage(AttrValue* variable);
StatusCode rulStmtSelectMessage2(AttrValue* variable);
StatusCode rulStmtSelectUi2(AttrValue* addresses, AttrValue* variable);
StatusCode rulStmtRedirect(AttrValue* addresses);
StatusCode rulStmtComposeAndSend(AttrValue* fileFlag, AttrValue* text);
StatusCode rulStmtComposeAndSend2(AttrValue* addresses, AttrValue* fileFlag, AttrValue* text);
StatusCode rulStmtClientService(AttrValue* message, AttrValue* flag);
StatusCode rulStmtClientService2(AttrValue* message, AttrValue* text1, AttrValue* text2);
StatusCode rulSelectMessageUi(AttrValue* variable, uint16_t mode, uint8_t flag);
StatusCode rulStoreSelectedMessage(const RuleMessageIdentity* identity, MsgHandle* handle, AttrValue* variable);
StatusCode rulDiscardSelectedMessage(RuleMessageIdentity* identity, MsgHandle* handle, AttrValue* variable);
StatusCode rulCallClientService(const StubServiceRequest* request, const RuleMessageIdentity* identity,
                                MsgHandle message);
StatusCode rulWrapBody();
// For-each callbacks of the statements above (argument: their operands).
StatusCode rulRedirectSelectedCb(void* argument);
StatusCode rulComposeSelectedCb(void* argument);
StatusCode rulComposeSelected2Cb(void* argument);
StatusCode rulClientServiceSelectedCb(void* argument);
StatusCode rulFinishAndSend(AttrValue* fileFlag, AttrValue* text);

namespace rulint {
// The identity of a message reference value, and the value of an identity.
void identityOfRef(const AttrValue& v, RuleMessageIdentity* out);
void messageRef(const FolderRef& folder, const MsgId& id, AttrValue* out);
// The no-user-interface flag (tests set it; the program runs with it off).
// Test hook: step n of setting a reminder fails with the status (0: none).
// 1 note, 2 due date, 3 the rule database read, 4 its write, 5 the rule's
// id, 6 filing into folder 7, 7 removing the old timer, 8 adding the timer.
void setTickleFailureForTest(int step, StatusCode status);
void setNoUserInterface(bool on);
bool noUserInterface();
}  // namespace rulint
