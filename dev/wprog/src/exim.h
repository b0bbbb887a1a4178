// Message export and import in the export text format: the value-line
// writer and reader that must agree on the format, the exporter (the
// synchroniser's exchange files and the EXPORT tool), the importer (the
// synchroniser's imports, VAVUZO.TRN, and the IMPORT tool), and the seam to
// the rule language for the rule section.
//
// The format itself is described at the top of expwrite.cpp.
//
// Progress output goes to the console for the tools and through
// vavuzoPrint for the synchroniser (eximSetOutput); texts come from the
// named tables EXP_MSGS, EXP_ERR, IMP_MSGS and IMP_ERR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fstr.h"
#include "lst.h"
#include "msjmp.h"
#include "omtypes.h"
#include "val.h"

// ---- progress output -------------------------------------------------------------
enum class EximOutput : uint8_t { Console, Null, Monitor };
void eximSetOutput(EximOutput output);
EximOutput eximOutput();
void eximPrint(const char* format, ...) OM_PRINTF(1, 2);
// Test seam: every progress text, formatted, also when the output is Null.
void eximSetPrintHook(void (*hook)(const char* text));

// ---- the rule language ---------------------------------------------------------------
// Selection flags of a rule export or import.
inline constexpr uint16_t kRulSystem = 1, kRulMessageBound = 2, kRulUser = 4;
// Filled by the rule language at start-up. Until then each entry logs
// "<routine>: not built yet" once per run and answers 98, so a file that
// needs rules fails with the exporter's and importer's own texts.
struct EximRuleOps {
  StatusCode (*rulInit)();
  // Writes the rule export records of the selection into the stream; the
  // message-bound ones only where expWasExported answers 1.
  StatusCode (*rulExportToStream)(uint16_t selection, uint8_t console, StreamHandle* stream);
  // Reads rule export records from the stream's position to its end and
  // installs those inside the selection; message-bound rules are bound
  // through impResolveMessageRef.
  StatusCode (*rulImportFromStream)(StreamHandle* stream, uint8_t overwrite, uint16_t selection);
};
void eximSetRuleOps(const EximRuleOps* ops);  // null: the defaults
// The exporter's and importer's calls of the three entries.
StatusCode eximRulInit();
StatusCode eximRulExportToStream(uint16_t selection, uint8_t console, StreamHandle* stream);
StatusCode eximRulImportFromStream(StreamHandle* stream, uint8_t overwrite, uint16_t selection);
// Forgets which seams said "not built yet" (a new run logs again).
void eximResetNotBuilt();

// ---- value-line writer ---------------------------------------------------------------
inline constexpr size_t kExpLineWidth = 76;
// The wrapping rule. With write false only counts: *lines gets the number
// of lines the text takes (the final line end not counted).
StatusCode expWrapText(StreamHandle* stream, const uint8_t* text, size_t length, size_t column, bool write,
                       bool block, uint16_t* lines);
// The value after "name: " (column = name length + 2). Writes nothing for
// an empty value.
StatusCode expWriteValue(StreamHandle* stream, size_t column, const AttrValue* value);
// One value line: name (PStr), ": ", the value. An empty value writes no line.
StatusCode expWriteAttribute(StreamHandle* stream, const uint8_t* name, const AttrValue* value);
StatusCode expWriteAttributeC(StreamHandle* stream, const char* name, const AttrValue* value);
// True when a one-line text would be read back as a block marker.
bool expLooksLikeMarker(const uint8_t* text, size_t length);
// Hexadecimal bodies: 76 digits to a line.
void expResetHexColumn();
StatusCode expAttachmentToHex(StreamHandle* stream, const uint8_t* bytes, size_t count);
StatusCode expEndHexBody(StreamHandle* stream);
StatusCode expWriteBytes(StreamHandle* stream, const void* bytes, size_t count);
StatusCode expWriteString(StreamHandle* stream, const char* text);
// A name for a separator line: CR and LF become blanks.
std::string expSeparatorName(const uint8_t* name, size_t length);

// ---- value-line reader ----------------------------------------------------------------
inline constexpr size_t kImpLineKeep = 256;
inline constexpr uint16_t kImpTextMax = 32760;
inline constexpr uint16_t kImpStaging = 512;
StatusCode impTextBufCreate();
StatusCode impTextBufFree();
void impTextBufFreeVoid();
bool impTextBufExists();
StatusCode impTextBufPut(uint8_t c);
StatusCode impTextBufPutString(const uint8_t* text, size_t length);
StatusCode impTextBufFlush();
void impTextBufReset();
StatusCode impTextBufTake(AttrValue* out);  // a long text (type 5)
uint16_t impTextBufLength();

// The reader's input: a stream, read byte by byte with one byte of push-back.
void impSetInput(StreamHandle* stream);
int16_t impGetChar();  // 0..255, -1 at the end
void impUngetChar(int16_t c);
void impSyncInput();
// The marker test after the value's first character c: true with the
// count; otherwise the characters read (in order, CR included) are in
// *read and *ended tells whether the line (or the file) ended inside them.
bool impMatchLineCount(int16_t c, uint32_t* count, std::string* read, bool* ended);
// One line of a block into the text buffer; *soft: it ended CR CR LF;
// *eof: the file ended it. False at the end of the file before any character.
bool impReadLine(bool* soft, bool* eof);
// The value after a colon: type 10 (empty) or a long text (type 5).
StatusCode impReadValue(AttrValue* out);
// Producer of the attachment writer over a hexadecimal body.
StatusCode impReadHexChunk(uintptr_t context, uint8_t* buffer, uint16_t size, uint16_t* count);
void impStartHexBody();
StatusCode impSkipHexBody();

// ---- exporter -----------------------------------------------------------------------
struct ExpState {
  StreamHandle output = 0;
  uint8_t outputOpened = 0;
  uint16_t attachmentCounter = 0;
  uint8_t exportAttachments = 1, attachmentsToDirectory = 0;
  char attachmentDirectory[261] = {};
  uint8_t rules = 0, systemRules = 0, messageBoundRules = 0, messages = 0, rulesOnly = 0;
  uint8_t pageBreaks = 0, enciphered = 0, console = 0, allFolders = 0;
  std::string folderNames[32];
  uint16_t folderCount = 0;
  char userName[256] = {};
  ListHandle exported = nullptr;  // 26-byte elements: folder reference, MsgId
};
ExpState& expState();
void expResetState();  // back to the defaults; the text tables stay loaded
bool expLoadTexts();
const char* expMsg(uint16_t n);
const char* expErr(uint16_t n);

// The synchroniser's three banner lines; the tool's come from EXP_MSGS 8-10.
extern const char* const kVavuzoBannerLines[];
StatusCode expOpenFile(const char* userName, const char* path, const char* const* banner, uint8_t* failed);
StatusCode expWriteHeader(const char* const* banner, const char* version, uint8_t* failed);
StatusCode expWriteFolderStart(const uint8_t* name, int i, int n, FolderId id);
StatusCode expWriteMessageLine(int j, int m);
StatusCode expWriteEmptyFolder();
StatusCode expWriteMessage(FolderRef folder, MsgId id, MsgHandle msg, uint8_t* packed);
StatusCode expPrepareAttachments(MsgHandle msg);
StatusCode expWriteAttachments(MsgHandle msg, ListHandle names);
StatusCode expFinish();
StatusCode expClose();
uint8_t expWasExported(FolderRef folder, MsgId id);
uint16_t expStoreKind();
StatusCode expWriteFolders();
// The synchroniser's network leg (its vavuzoNoRules): the .EXP file
// carries no rules, neither the user's nor message-bound ones.
void expNoRules();
bool eximIsSpecialAttachment(const uint8_t* name);
int expMain(int argc, char** argv);
// Where the EXPORT tool's -W output goes (default: standard output) and
// where the IMPORT tool's -I input comes from (default: standard input;
// the source fills the buffer and answers the count, 0 at the end).
void eximSetConsoleSink(void (*sink)(const char* bytes, size_t count));
void eximSetConsoleSource(size_t (*source)(char* buffer, size_t size));

// ---- importer ------------------------------------------------------------------------
// The record a message-bound rule gets: u16, the rule's tickle time, the
// message's FolderId and MsgId.
struct ImpMessageRef {
  uint16_t word = 0;
  TimeInterval tickle = 0;
  FolderId folder = 0;
  MsgId id;
};
bool impLoadTexts();
const char* impMsg(uint16_t n);
const char* impErr(uint16_t n);

struct ImpState {
  StreamHandle input = 0;
  uint8_t inputOpen = 0;
  StreamHandle transactions = 0;
  uint8_t writeTransactions = 0, trashAsShadow = 0;
  char userName[256] = {};
  uint8_t messages = 1, folderSelected = 1, inHeader = 1, firstFolder = 1;
  uint8_t rules = 0, systemRules = 0, rulesReached = 0, rulesInHeader = 0, rGiven = 0;
  uint8_t attachmentsWanted = 1, attachmentsFromDirectory = 0;
  char attachmentDirectory[261] = {};
  char headerAttachmentDirectory[261] = {};
  uint8_t clearFirst = 0, overwriteRules = 0, enciphered = 0, consoleInput = 0, allFolders = 0;
  std::string folderNames[20];
  uint16_t folderCount = 0;
  FolderRef folder;
  FolderHandle folderHandle = nullptr;
  MsgHandle message = nullptr;
  MsgId messageId;
  uint32_t originalFolderUid = 0, messageOriginalFolderUid = 0;
  char originalMessageUid[256] = {};
  uint8_t messageHasRuleReference = 0;
  ListHandle importMap = nullptr;
  uint8_t mapUsed = 0, markNewMail = 0, synchroniserMode = 0;
  uint8_t intoNetwork = 0;
  uint8_t duplicateCheck = 0;  // skip a message whose link pair its folder holds
  uint8_t warned32 = 0, warned28 = 0;
  uint16_t skippedDuplicates = 0;
  uint16_t ruleScope = kRulMessageBound;  // what the synchroniser lets a file install
};
ImpState& impState();
// Back to the state of a fresh program run (the text buffer and tables stay).
void impResetState();

StatusCode impImportFile(const char* userName, bool intoNetwork, const char* path, StreamHandle* transactions,
                         bool trash);
StatusCode impReadLoop();
StatusCode impSetAttribute(const uint8_t* name, AttrValue* value, bool* taken);
StatusCode impConvertValue(uint16_t attr, AttrValue* value);
StatusCode impOpenFolder(const std::string& word);
StatusCode impStartMessage(const std::string& word);
StatusCode impFinishMessage();
StatusCode impReadAttachment(const std::string& word);
bool impIsSpecialAttachment(const uint8_t* name);
StatusCode impImportRules(uint8_t* reported, uint8_t overwrite);
StatusCode impResolveMessageRef(uint32_t originalFolder, const char* originalUid, uint32_t ruleNumber,
                                ImpMessageRef* out);
StatusCode impClearStore(bool all);
uint16_t impStoreKind();
void impClearProgressLine();
// The synchroniser's scope for rules of an exchange file (default:
// reminders only, the message-bound rules).
void impSetSyncRuleScope(uint16_t selection);
// Fills the synchroniser's import entries (impImportFile and the text
// buffer) and sends the progress output to the monitor.
void impInstallPhases();

// ---- steps of the tools and of reading and writing attachments ------------------------------
void expShowUsage();
void impShowUsage();
// Appends a backslash unless the path is empty or ends with one or a colon.
void expAddBackslash(char* path, size_t size);
void impAddBackslash(char* path, size_t size);
// The attachment body consumer that writes into a file (context: its FileNumber).
StatusCode expAttachmentToFile(uintptr_t context, const uint8_t* bytes, uint16_t count, uint16_t* taken);
// False when the message already carries its packed attributes.
bool expNeedsPacking(MsgHandle msg);
// Whether an element of the exported-messages list names this message.
bool expCompareExported(const uint8_t* element, FolderRef folder, MsgId id);
// The attachment readers: the producer over an attachment file, the file
// form and the inline form of an attachment section.
StatusCode impReadAttachmentChunk(uintptr_t context, uint8_t* buffer, uint16_t size, uint16_t* count);
StatusCode impReadAttachmentFile(const std::string& word);
StatusCode impReadAttachmentInline(const std::string& word);
int impMain(int argc, char** argv);

// A file-form attachment file name as the writer makes it: x, five or more
// hexadecimal digits, ".att", any case.
bool impIsAttachmentFileName(const std::string& name);
// Folder selection by -F names: ASCII letters compared without case.
bool eximNameMatches(const std::string& a, const std::string& b);
