// VAVUZO, the synchroniser: its monitor window, the main sequence of one
// run and its configuration.
//
// One run per start: the monitor window asks the user to confirm, then
// vavuzoMain runs inside the handler of the monitor's start message. Every
// text of a run goes through vavuzoPrint, which shows it in the monitor and
// copies it to VAVUZO.LOG in the configuration directory (CR LF line ends;
// the previous run's log becomes VAVUZO.BAK).
//
// The phases that later modules provide (store switching, login, export
// legs, import, transactions, names) are reached through VavuzoPhases; an
// entry not built yet says so on the monitor and in the log and succeeds,
// so that a run goes through to its end.
#pragma once

#include <cstdint>
#include <string>

#include "fstr.h"
#include "lst.h"
#include "ms.h"
#include "msjmp.h"
#include "omtypes.h"
#include "winuser.h"

// ---- monitor window ------------------------------------------------------------
inline constexpr const char kVavuzoMonitor[] = "VaVuzo Monitor";
inline constexpr uint16_t kVavuzoStartMessage = 1025;
inline constexpr uint16_t kVavuzoDoneMessage = 1026;
inline constexpr int kVavuzoEditId = 1;

// The program's arguments as the run time parsed them (vavuzoMain gets them).
void vavuzoSetArguments(int argc, char** argv);
// The program's entry: registers and creates the monitor and runs its message
// loop. The exit code is the quit message's: 0 after a run whose status was 0,
// 1 after a failed run, 2 when nothing ran (start cancelled, wrong text table).
int vavuzoRunWindow(win::HINSTANCE instance, win::HINSTANCE previous, const char* commandLine, int show);
win::LRESULT rizadaDndProc(win::HWND window, uint16_t message, win::WPARAM wParam, win::LPARAM lParam);
win::LRESULT vavuzoEditProc(win::HWND window, uint16_t message, win::WPARAM wParam, win::LPARAM lParam);
void vavuzoCentreWindow(win::HWND window);
// Shows a text in the monitor and appends it to the run log. The empty text
// closes the run log. Texts come from the program's own text tables.
void vavuzoPrint(int newline, const char* format, ...);
// The synchroniser's pump, installed with procSetPump while a run goes on.
uint16_t vavuzoMonitorPump(bool (*condition)(void*), uint16_t flags, uint16_t window, void* state);
// 3 while the network store is connected, 1 for the file store; 0 when unknown.
uint16_t vavuzoStoreKind();
// In place, between the core's configured character set and code page 850.
void vavuzoToStoreCharset(char* text);
void vavuzoFromStoreCharset(char* text);
// Set to 1 by Ctrl-Break (and SIGINT) during a run; never cleared.
uint16_t vavuzoCancelFlag();
// The logging switch: on, the texts go to the run log too.
void vavuzoSetLogging(bool on);
// Closes the run log when open and forgets the run's monitor counts (for tests).
void vavuzoResetLog();

// ---- text tables -----------------------------------------------------------------
enum VavuzoTable : uint8_t { kOmsnHlp, kOmsnYn, kOmsnRprt, kOmsnStat, kOmsnErr, kOmsnXerr, kVavuzoTableCount };
// Loads the six tables (once per run; false when one is missing).
bool vavuzoLoadTexts();
// Text `index` of a table, "" when it has none.
const char* vavuzoText(VavuzoTable table, uint16_t index);
// The same, or fallback when the table has no such text.
const char* vavuzoTextOr(VavuzoTable table, uint16_t index, const char* fallback);
// A length-prefixed text as a string, and a string (cut at 255) as one.
std::string vavuzoPStrText(const uint8_t* pstr);
void vavuzoToPStr(const std::string& text, uint8_t out[256]);

// ---- configuration -----------------------------------------------------------------
struct SyncConfig {
  char networkStore[260] = {};    // 1 "Path of Network Message Store"
  char remoteStore[260] = {};     // 2 "Path of Remote Message Store"
  char filter[4096] = {};         // 3 "Filter String"
  char newMailFolder[256] = {};   // 4 "Get New Mail Folder"
  uint8_t useFilter = 0;          // 5
  uint8_t review = 0;             // 6
  char dialin[260] = {};          // 7 "Path of PC Dialin Directory"
  uint8_t allUnread = 0;          // 8
  uint8_t networkSelection = 0;   // 9: 0 None, 1 All, 2 Selected, 3 Single
  ListHandle networkFolders = nullptr;  // 10
  char ncdaPattern[200] = {};     // 11
  uint8_t ncdaNames = 1;          // 12
  uint8_t ncdaAliases = 1;        // 13
  uint8_t ncdaLists = 1;          // 14
  uint8_t onlyUnread = 0;         // 15
  uint8_t localSelection = 0;     // 16: 0 None, 1 All, 2 Selected
  ListHandle localFolders = nullptr;    // 17
  uint8_t saveRemote = 1;         // 18
  uint8_t saveNetwork = 1;        // 19
  int32_t threshold = -1;         // 20
  uint8_t autoLogoutAfter = 0;    // 21
  uint8_t autoLogin = 0;          // 22
  uint8_t autoLogout = 1;         // 23
  uint8_t useThreshold = 1;       // 24
  // Derived.
  uint8_t parseError = 0;
  char dialinAbsolute[261] = {};
  uint8_t allNetworkFolders = 0;
  uint8_t allLocalFolders = 0;
  uint8_t limitChanged = 0;
  uint8_t rulesFollowStore = 0;
  uint8_t noNetworkRules = 0;
};
SyncConfig& vavuzoConfig();
StatusCode vavuzoLoadConfig();
StatusCode vavuzoReadConfig(const char* path);
const char* vavuzoCfgValueStart(const char* text);
size_t vavuzoCfgValueLength(const char* value);
size_t vavuzoCfgParseString(const char* text, char* destination, size_t capacity);
void vavuzoCfgParseList(const char* text, ListHandle list);
uint8_t vavuzoCfgParseYesNo(const char* text);
uint8_t vavuzoCfgParseTriState(const char* text);
int32_t vavuzoCfgParseLong(const char* text);
int32_t vavuzoAttachmentLimit();
void vavuzoShowConfig();
// Frees the two folder lists (when they exist) and sets every setting back
// to its default.
void vavuzoFreeConfig();

// ---- main sequence -------------------------------------------------------------------
inline constexpr uint16_t kVavuzoLocal = 2;    // wanted / connected store: the laptop's file store
inline constexpr uint16_t kVavuzoNetwork = 1;  // the network store

struct VavuzoOptions {
  uint8_t upload = 0, download = 0, sendOutbox = 0, singleFolder = 0, phaseGiven = 0;
  uint8_t showConfig = 0, flagFile = 0, names = 0;
  char userName[255] = {};
  char configDir[261] = {};  // ends with a backslash
};

struct VavuzoRun {
  VavuzoOptions options;
  uint8_t loggedInAtStart = 0;
  uint8_t recoveryDetected = 0;
  uint8_t downloadComplete = 0;
  uint8_t transactionOpen = 0, updateOpen = 0;
  uint8_t storeConnected = 0;   // set by the store switching
  uint16_t wantedStore = kVavuzoLocal;
  uint16_t uploadCount = 0, downloadCount = 0;
  char storePath[261] = {};     // path of the connected store (set by the store switching)
  char updatePath[272] = {}, transactionPath[272] = {}, downloadPath[272] = {}, uploadPath[272] = {};
  char configPath[272] = {};
  // The download's export journal and the progress record of its import
  // (vavuzojrn.cpp); empty: none is kept.
  char journalPath[272] = {}, importLogPath[272] = {};
  char exchangePath[272] = {};  // the current exchange file
  char startDir[261] = {};
  StreamHandle transactionFile = 0, updateFile = 0;
  StatusCode status = 0;        // first failure of the phases and the end
  uint8_t failedPrinted = 0;    // "Vavuzo failed!" was printed
  uint8_t somethingRan = 0;     // the run got past its options
  // Work files of an earlier run whose step did not end are applied again
  // at the start: a transaction already done is then left alone.
  uint8_t replaying = 0;
  uint8_t transactionsDone = 0, updatesDone = 0;  // the step ran to its end
  // Login state (login and logout).
  uint8_t loggedIn = 0, notLoggedInMark = 0, logoutDone = 0;
  uint8_t coreTouched = 0;  // a bring-up was tried: the end takes the core down
  // A download's re-tag failed (retagFailed) in this run or an earlier one
  // (linkCheck): the download import checks the link pairs.
  uint8_t linkCheck = 0, retagFailed = 0;
  // VAVUZO.TRN was there at the start: an upload stopped, and its network
  // copies that VAVUZO.TRN does not name are replaced when uploaded again.
  uint8_t uploadStopped = 0;
};
VavuzoRun& vavuzoRun();

// The entries of the phases that other modules provide.
struct VavuzoPhases {
  StatusCode (*impTextBufCreate)();
  void (*impTextBufFree)();
  // The transport driver's set-up: *present false when no network is there.
  StatusCode (*networkSetup)(bool* present);
  StatusCode (*connectStore)();                 // connects vavuzoRun().wantedStore
  StatusCode (*disconnect)(uint16_t store);     // switches away, keeping `store`
  StatusCode (*coreDown)();
  StatusCode (*login)();
  StatusCode (*logout)();
  StatusCode (*exportStep)();                   // export leg of the connected store
  StatusCode (*importFile)(const char* user, bool intoNetwork, const char* path, StreamHandle* transactions,
                           bool trash);
  StatusCode (*applyTransactions)();
  StatusCode (*applyUpdates)();
  StatusCode (*getNcdaNames)();
};
VavuzoPhases& vavuzoPhases();
// Back to the entries built in (those not built yet say so).
void vavuzoResetPhases();

// ---- store switching and core bring-up ---------------------------------------------
// What the store switching asks of the clock and of the network adapter.
struct VavuzoStoreHooks {
  uint32_t (*seconds)();            // whole seconds
  void (*sleep)(uint32_t seconds);  // the busy store's wait
  bool (*revisionAtLeast10)();      // the mail service's revision test
  StatusCode (*driverTerm)();       // the transport driver's take-down
  StatusCode (*netLoaded)();        // DEROZ: 0 when the network is ready
};
// Null restores the defaults.
void vavuzoSetStoreHooks(const VavuzoStoreHooks* hooks);
// Forgets every store and level (for tests and a new run).
void vavuzoResetStoreState();
StatusCode vavuzoConnectStore();
StatusCode vavuzoDisconnect(uint16_t keep);
StatusCode vavuzoCoreUp(const char* userName, const char* resourceName, bool secure);
StatusCode vavuzoCoreDown();
bool vavuzoOtherStoreUp(bool wantLocal);
bool rizadaDantedStoreDown();
void rizadaDriteFolderList();
// 0 none, 1 network, 2 local.
uint16_t vavuzoStoreUp();
uint16_t vavuzoCoreLevel();
bool vavuzoServerRevisionAtLeast10();
const char* vavuzoTempDirRemembered();
// Before the final take-down: the core counts as no longer started.
void vavuzoCoreMarkFinal();
// Disconnects what is not `store`, then connects it.
StatusCode vavuzoConnectTo(uint16_t store);

// ---- login, logout and program runs ------------------------------------------------------
StatusCode vavuzoLogin();
StatusCode vavuzoLogout();
StatusCode vavuzoRunProgram(uint16_t flags, const char* command, const char* directory);
std::string vavuzoJoinCommand(const char* directory, const char* command);
StatusCode vavuzoChangeDir(const char* path);
StatusCode vavuzoSetDriveDir(char drive, const char* directory);

// ---- link attributes ---------------------------------------------------------------
// An attribute as stored, without defaults (the message is read for it when
// needed); 82 when absent. The value's handles stay the message's.
StatusCode vavuzoReadRaw(MsgHandle msg, AttrNumber attr, AttrValue* out);
// Removes an attribute of an open message, loaded or not.
StatusCode vavuzoRemoveAttr(MsgHandle msg, AttrNumber attr);
// which: 0 the link pair 112/113 (with the sync flags 159 and sizes 160),
// 1 the origin pair 114/115.
StatusCode vavuzoGetLink(int which, MsgHandle msg, char* folder, size_t folderSize, char* id, size_t idSize,
                         uint8_t* sizeSkipped, int32_t* size);
StatusCode vavuzoSetLink(int which, MsgHandle msg, const char* folder, const char* id, uint8_t sizeSkip,
                         const int32_t* size);
StatusCode vavuzoClearLink(int which, MsgHandle msg);
bool vavuzoHasNoLink(MsgHandle msg);
bool vavuzoLinkMatches(MsgHandle msg, uint8_t notReexamining, const char* folderName, MsgId id,
                       uint8_t* sizeSkipped);

// ---- attachment size limit ---------------------------------------------------------
// True when the message's attachments and embedded objects exceed "Attachment
// Size Threshold" (never with -1); the entry is then in ATTACH.LOG of the
// configuration directory. *total (when given) gets the total measured, or
// the one recorded in attribute 160.
bool vavuzoLogSkipped(MsgHandle msg, const char* folderName, int32_t* total);
// The measure of vavuzoLogSkipped without its entry: *logIt tells whether a
// too-large message gets one (not when only its attachments were measured).
bool vavuzoMeasureSkip(MsgHandle msg, int32_t* total, bool* logIt);
// Appends the message's entry to ATTACH.LOG (a failure is silent).
void vavuzoAppendSkipLog(MsgHandle msg, const char* folderName, int32_t total);
// The size of ATTACH.LOG, 0 when it cannot be read.
uint32_t vavuzoSkipLogSize();
// Attribute 18 as text, and a text attribute; "" when absent.
std::string vavuzoDateText(MsgHandle msg);
std::string vavuzoTextAttr(MsgHandle msg, AttrNumber attr);

// ---- export legs ----------------------------------------------------------------
// The selection flags of vavuzoExportFolders, in their order.
struct VavuzoExportFlags {
  uint8_t network = 0;          // the connected store is the network store
  uint8_t allUnread = 0;
  uint8_t onlyUnread = 0;
  uint8_t modifiedOnly = 0;
  uint8_t localRules = 0;       // skip Trash, Shadow-Trash handling
  uint8_t newAttachments = 1;
  uint8_t linkPair = 0;         // 0 the link pair, 1 the origin pair
  uint8_t downloadedTest = 0;   // already-downloaded test and re-tagging
  uint8_t sendOutbox = 0;
  uint8_t deleteAfter = 0;
  uint8_t limitOn = 0;
  uint8_t limitChanged = 0;
  uint8_t outboxOnly = 0;
  uint8_t serverQuery = 0;
  uint8_t review = 0;
};
// The flags of the connected store's leg, from the run and the settings.
VavuzoExportFlags vavuzoExportFlagsFor(bool network);
StatusCode vavuzoExportStep();
StatusCode vavuzoExportFolders(ListHandle folders, const char* filter, const VavuzoExportFlags& flags,
                               uint16_t* count);
StatusCode vavuzoExportMessage(FolderRef folder, MsgId id, MsgHandle msg, uint8_t* packed, uint8_t* failed,
                               uint8_t* goOn, uint8_t release, int number);
void vavuzoNoRules();
// A folder's server query; false (nothing written) when it does not fit its
// 4096-byte block or the filter is not one whole condition.
inline constexpr size_t kVavuzoQueryMax = 4096;
bool vavuzoBuildQuery(const char* folderName, bool reexamine, bool limitOn, int32_t threshold, bool unreadOnly,
                      const char* filter, std::string* out);
// The rule language's folder search: compiles the condition (criteria, a
// memory block of exactly its length) and runs it on the folder's messages.
// The rule language fills it at start-up; until then it logs
// "rulSearchFolders: not built yet" once per run and answers 98.
struct SearchResult;
using VavuzoRuleSearchFn = StatusCode (*)(const uint8_t* formName, FolderRef folder, MemHandle criteria,
                                          uint16_t* matches, SearchResult** results);
void vavuzoSetRuleSearch(VavuzoRuleSearchFn search);  // null: the default
// Test seam: the export's message loop looks at this before each message
// as well as at the cancel flag (null: none).
void vavuzoSetCancelProbe(bool (*probe)());

// ---- the download's recovery journal -----------------------------------------------------
// VAVUZO.EXL: what the download export leg does on the network after each
// message's section is on the disk (the format is described in vavuzojrn.cpp).
enum class VavuzoStepKind : uint8_t { Tag, Delete, Skip };
struct VavuzoJournalStep {
  VavuzoStepKind kind = VavuzoStepKind::Tag;
  uint32_t length = 0;     // VAVUZO.EXP's whole length when the line was written
  FolderRef folder;        // the network message
  MsgId id;
  int32_t total = 0;       // Skip: the attachments' total
  int64_t logSize = -1;    // Skip: ATTACH.LOG's size before its entry; -1: no entry
  std::string folderName;  // as the store names the folder
};
// One line, CR LF included, and back (the text without its CR LF).
std::string vavuzoJournalLine(const VavuzoJournalStep& step);
bool vavuzoJournalParseLine(const std::string& line, VavuzoJournalStep* out);
// Lines of a work file: whole lines only (CR LF ended), a last line without
// its line end ignored, damaged lines counted and skipped.
struct VavuzoLineScan {
  std::string partial;
  uint32_t lines = 0, damaged = 0;
  bool overlong = false;
};
// Feeds bytes; each whole line goes to take, which says whether it is sound.
void vavuzoScanLines(VavuzoLineScan* scan, const uint8_t* bytes, size_t count,
                     bool (*take)(const std::string& line, void* context), void* context);
// The last sound step of a journal's bytes; false when it has none.
bool vavuzoJournalLast(const uint8_t* bytes, size_t count, VavuzoJournalStep* last, uint32_t* damaged);
// The export leg of the network store: redoes an old journal's last step,
// removes it and starts the new one empty (nothing when the run keeps none).
StatusCode vavuzoJournalBegin();
// Appends a step, committed to the disk; 0 without an open journal.
StatusCode vavuzoJournalNote(const VavuzoJournalStep& step);
// The length the last note recorded (0 before the first).
uint32_t vavuzoJournalWholeLength();
bool vavuzoJournalIsOpen();
// Closes the journal; removes it when the exchange file is finished.
void vavuzoJournalFinish(bool finished);
// The recovery: VAVUZO.EXP cut to the length of the journal's last step
// (to nothing without one). The journal stays for the next export leg.
StatusCode vavuzoJournalCutExchange();
// Redoes one step on the connected network store; a message gone counts as done.
StatusCode vavuzoRedoStep(const VavuzoJournalStep& step);
// Tags a downloaded network message with its link pair (and the processed
// mark): the export's step, redone as it is. *opened false when the message
// could not be opened (its status returned).
StatusCode vavuzoTagDownloaded(FolderRef folder, MsgId id, const char* folderName, const char* idText, bool* opened);

// VAVUZO.IML: the download import's progress into the local store, one mark
// before each message is stored.
struct VavuzoImportMark {
  uint32_t ordinal = 0;  // the message's place in the exchange file, from 1
  FolderRef folder;      // where it goes
  uint32_t count = 0;    // that folder's messages before it
};
std::string vavuzoImportMarkLine(const VavuzoImportMark& mark);
bool vavuzoImportMarkParseLine(const std::string& line, VavuzoImportMark* out);
bool vavuzoImportMarkLast(const uint8_t* bytes, size_t count, VavuzoImportMark* last, uint32_t* damaged);
// Opens the record (nothing when the run keeps none): a recovery reads the
// last mark of the stopped import and appends; a new import starts it empty.
StatusCode vavuzoImportLogStart(bool recovering, VavuzoImportMark* last, bool* haveLast);
StatusCode vavuzoImportLogNote(const VavuzoImportMark& mark);
bool vavuzoImportLogIsOpen();
void vavuzoImportLogClose();

// ---- message review -------------------------------------------------------------------
inline constexpr int kVavuzoSelectDialog = 101, kVavuzoTooLargeDialog = 102;
// What the review dialogs show.
struct VavuzoReviewData {
  char subject[70] = {};
  char sender[1030] = {};
  char date[50] = {};
  char size[12] = {};
  uint8_t tooLarge = 0;
};
// Dialog results.
enum : int { kReviewGet = 0, kReviewSkip = 1, kReviewSkipRemaining = 2, kReviewGetRemaining = 3, kReviewOk = 4 };
// Reviews a folder's message list in place (removes what the user skips).
void vavuzoReviewMessages(uint8_t limitOn, FolderRef folder, const char* folderName, ListHandle list);
bool vavuzoSelectDlgProc(win::HWND dialog, uint16_t message, win::WPARAM wParam, win::LPARAM lParam);
// The dialog templates of the program, from its text tables "VZDLG101" and
// "VZDLG102"; installed with win::SetDialogTemplates by the review.
bool vavuzoDialogTemplate(win::HINSTANCE instance, int id, win::DialogTemplate* out);

// ---- directory-assistance names ------------------------------------------------------------
// The directory administration library (and the address book's count),
// filled at start-up by that library. Until then each entry logs
// "<routine>: not built yet" once per run and answers 98.
struct VavuzoNamesOps {
  StatusCode (*dirCount)(uint32_t* count);
  StatusCode (*dauInit)(uint32_t records);
  StatusCode (*dauEnd)();
  StatusCode (*dauTempName)(char* path, size_t size);  // "" when none is left
  StatusCode (*dauNcdaToQvd)(const uint8_t* pattern, const char* qvdPath, uint16_t mode, uint16_t kinds);
  StatusCode (*dauQvdImport)(const char* qvdPath);
  // The library's option and kind words and its two counters.
  void (*setRun)(uint16_t options, uint16_t kinds);
  void (*clearCounters)();
  void (*counters)(uint32_t* succeeded, uint32_t* failed);
};
void vavuzoSetNamesOps(const VavuzoNamesOps* ops);  // null: the defaults
// Fills the search and names seams with the rule language and the
// directory administration library (the program's start-up).
void vavuzoInstallPartners();
StatusCode vavuzoGetNcdaNames();
// A new run says the seams' "not built yet" again.
void vavuzoResetExportSeams();
void vavuzoResetNamesSeams();

// ---- transactions and updates ---------------------------------------------------------
inline constexpr uint16_t kUpdateRecordSize = 614;
struct UpdateRecord {
  uint16_t operation = 0;  // 1 delete the local message, 2 link it
  std::string localId, localFolder, networkId, networkFolder;
};
void vavuzoPackUpdateRecord(const UpdateRecord& record, uint8_t* out);
void vavuzoUnpackUpdateRecord(const uint8_t* in, UpdateRecord* record);
StatusCode vavuzoApplyTransactions();
StatusCode vavuzoApplyUpdates();

StatusCode vavuzoMain(int argc, char** argv);
StatusCode vavuzoInit();
StatusCode vavuzoTerm();
void vavuzoShowHelp();
void vavuzoPrintStoreBanner(bool import);
StatusCode vavuzoRecover();
// The run's outcome as an exit code: 0 when its status was 0, else 1.
int vavuzoExitCode();
