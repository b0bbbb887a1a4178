// Statement dispatch: the table of statement opcodes with the operands each
// pops (the last pushed first) and its handler, and the engine's own
// handlers: alerts, status texts, name resolution, printing into a file and
// writing message fields into a text file. Rows whose handlers are not part
// of the program yet pop their operands and answer 1295.
#include <cstring>
#include <vector>

#include "deroz.h"
#include "fil.h"
#include "fstr.h"
#include "log.h"
#include "rulmsgint.h"
#include "rulrunint.h"
#include "stub.h"
#include "txv.h"

using rulint::gCurrent;

namespace {

using Slots = AttrValue* [5];
using Handler = StatusCode (*)(Slots& s, uint8_t operand);

// One bit per operand slot: bit i stands for s[i], so S3 = 0x04 is tested as 1u << 2 and means the
// third value.
enum : uint8_t { S1 = 0x01, S2 = 0x02, S3 = 0x04, S4 = 0x08, S5 = 0x10 };

// One statement opcode: what has to come off the value stack, how, and whether the code must be
// released around the call to fn.
struct StmtRow {
  uint8_t op;
  // Slots left out of this mask reach the handler as empty values, which is how a handler tells
  // that an operand was not given.
  uint8_t slots;  // the slots popped
  // Matters only for bits also set in slots. A raw slot keeps an attribute reference as a
  // reference, where rulPop would replace it by the attribute's value.
  uint8_t raw;    // the slots popped without resolution
  bool unlocked;  // the handler may move memory: the code is unlocked
  Handler fn;
};

[[maybe_unused]] StatusCode unavailable(Slots&, uint8_t) { return kRulUnavailable; }
// Gives a listed opcode the same answer as one that has no row at all.
StatusCode badProgram(Slots&, uint8_t) { return kRulBadProgram; }
StatusCode search(Slots& s, uint8_t) { return rulStmtSearch(s[0], s[1], s[2]); }
// The rows for this handler and the next pop S2 alone, so the file name is in s[1] and s[0] stays
// empty. fileInFolder and copyToFolder follow the same pattern.
StatusCode printToFile(Slots& s, uint8_t) { return rulStmtPrintToFile(s[1]); }
StatusCode appendToFile(Slots& s, uint8_t) { return rulStmtAppendToFile(s[1]); }
StatusCode beep(Slots&, uint8_t) { return rulStmtBeep(); }
// Serves two opcodes: opAlert pops the text only, so s[1] is empty and counts as number 0, while
// opAlert2 pops both.
StatusCode alert(Slots& s, uint8_t) { return rulStmtAlert(s[0], s[1]); }
StatusCode exitRun(Slots&, uint8_t) { return rulStmtExit(); }
StatusCode resolveNames(Slots& s, uint8_t) { return rulStmtResolveNames(s[0], s[1]); }
// The two client statements differ only in the last argument, 1 here and 0 in the next.
StatusCode client68(Slots& s, uint8_t) { return stubClientStatement(0, s[0], 1); }
StatusCode client69(Slots& s, uint8_t) { return stubClientStatement(0, s[0], 0); }
StatusCode status(Slots& s, uint8_t) { return rulStmtStatus(s[0]); }
StatusCode exitIf(Slots& s, uint8_t) { return rulStmtExitIf(s[0]); }
StatusCode makeCurrent(Slots& s, uint8_t) { return rulStmtMakeCurrent(s[0]); }
StatusCode writeFields(Slots& s, uint8_t) { return rulStmtWriteFields(s[0], s[1], s[2], s[3]); }
// The three declarations take nothing from the stack; n is the byte that follows the opcode in the
// code, and the handler only picks the scope.
StatusCode declareLocal(Slots&, uint8_t n) { return rulDeclareVariables(kRulLocal, n); }
StatusCode declareContext(Slots&, uint8_t n) { return rulDeclareVariables(kRulContext, n); }
StatusCode declareGlobal(Slots&, uint8_t n) { return rulDeclareVariables(kRulGlobal, n); }
StatusCode quit(Slots&, uint8_t) { return rulStmtQuit(); }
StatusCode setTrace(Slots& s, uint8_t) { return rulStmtSetTrace(s[0]); }
// Shared by the short and the Ex opcodes: opLaunch fills s[0] to s[2] and leaves s[3] and s[4]
// empty, opLaunchEx fills all five. launchKeys is shared in the same way, with two slots or five.
StatusCode launch(Slots& s, uint8_t) { return rulStmtLaunch(s[0], s[1], s[2], s[3], s[4]); }
StatusCode launchKeys(Slots& s, uint8_t) { return rulStmtLaunchKeys(s[0], s[1], s[2], s[3], s[4]); }
StatusCode launchKeys2(Slots& s, uint8_t) { return rulStmtLaunchKeys2(s[0], s[1], s[2], s[3], s[4]); }
StatusCode remoteMhs(Slots&, uint8_t count) { return rulStmtRemoteMhs(count); }
StatusCode selectPrinter(Slots& s, uint8_t) { return rulSelectPrinter(s[0], s[1], s[2]); }
StatusCode print(Slots& s, uint8_t) { return rulStmtPrint(s[0]); }
StatusCode printFolder(Slots& s, uint8_t) { return rulStmtPrintFolder(s[0], s[1], s[2]); }
// Message attributes, actions, reminders, import and the client's statements.
StatusCode assign(Slots& s, uint8_t) { return rulStmtAssign(s[0], s[1], s[2]); }
StatusCode clear(Slots& s, uint8_t) { return rulStmtClear(s[0], s[1]); }
StatusCode attachFile(Slots& s, uint8_t) { return rulStmtAttachFile(s[0], s[1]); }
StatusCode saveAttachment(Slots& s, uint8_t) { return rulStmtSaveAttachment(s[0], s[1]); }
StatusCode appendBody(Slots& s, uint8_t) { return rulStmtAppendBody(s[0], s[1], s[2]); }
StatusCode fileInFolder(Slots& s, uint8_t) { return rulStmtFileInFolder(s[1], nullptr); }
StatusCode copyToFolder(Slots& s, uint8_t) { return rulStmtCopyToFolder(s[1], nullptr); }
StatusCode fileInFolder3(Slots&, uint8_t) { return rulStmtFileInFolder3(); }
StatusCode createFolder(Slots& s, uint8_t) { return rulStmtCreateFolder(s[0]); }
StatusCode renameFolder(Slots& s, uint8_t) { return rulStmtRenameFolder(s[0], s[1]); }
// Reached with a popped folder from opEmptyFolder2, or with the folder reference that rulStatement
// builds for opEmptyFolder.
StatusCode emptyFolder(Slots& s, uint8_t) { return rulStmtEmptyFolder(s[0]); }
StatusCode deleteFolder(Slots& s, uint8_t) { return rulStmtDeleteFolder(s[0]); }
StatusCode sendMessage(Slots& s, uint8_t) { return rulStmtSendMessage(s[0]); }
StatusCode deleteMessage(Slots&, uint8_t) { return rulStmtDeleteMessage(); }
StatusCode tickle(Slots& s, uint8_t) { return rulStmtTickle(s[0], s[1], s[2], s[3]); }
StatusCode import(Slots& s, uint8_t) { return rulStmtImport(s[0], s[1], s[2]); }
StatusCode composeAndSend(Slots& s, uint8_t) { return rulStmtComposeAndSend(s[0], s[1]); }
StatusCode composeAndSend2(Slots& s, uint8_t) { return rulStmtComposeAndSend2(s[0], s[1], s[2]); }
StatusCode selectMessage(Slots& s, uint8_t) { return rulStmtSelectMessage(s[0]); }
StatusCode selectMessage2(Slots& s, uint8_t) { return rulStmtSelectMessage2(s[0]); }
StatusCode selectUi2(Slots& s, uint8_t) { return rulStmtSelectUi2(s[0], s[1]); }
StatusCode readMessageFile(Slots& s, uint8_t) { return rulStmtReadMessageFile(s[0], s[1]); }
StatusCode redirect(Slots& s, uint8_t) { return rulStmtRedirect(s[0]); }
StatusCode clientService(Slots& s, uint8_t) { return rulStmtClientService(s[0], s[1]); }
StatusCode clientService2(Slots& s, uint8_t) { return rulStmtClientService2(s[0], s[1], s[2]); }

// The masks for the first two to five slots: 0x03, 0x07, 0x0F and 0x1F.
constexpr uint8_t S12 = S1 | S2, S123 = S1 | S2 | S3, S1234 = S123 | S4, S12345 = S1234 | S5;

// The slots of a row must match what the program pushes for that opcode, or the stack is out of
// step for the instructions after it. A row whose handler can move memory needs unlocked set. An
// opcode with an operand byte must also be named in the test at the start of rulStatement,
// otherwise its handler sees 0.
const StmtRow kStatements[] = {
    {opSetTrace, S1, 0, false, setTrace},
    {opSelectPrinter, S123, 0, false, selectPrinter},
    {opComposeAndSend, S12, 0, true, composeAndSend},
    {opComposeAndSend2, S123, 0, true, composeAndSend2},
    {opSearch, S123, 0, true, search},
    {opAppendBody, S123, 0, false, appendBody},
    {opSelectMessage, S1, S1, false, selectMessage},
    {opSelectUi2, S12, S2, false, selectUi2},
    {opFileInFolder3, 0, 0, false, fileInFolder3},
    {opCreateFolder, S1, 0, false, createFolder},
    {opRenameFolder, S12, 0, false, renameFolder},
    {opFileInFolder, S2, 0, false, fileInFolder},
    {opCopyToFolder, S2, 0, false, copyToFolder},
    {opEmptyFolder, 0, 0, true, emptyFolder},
    {opAttachFile, S12, 0, false, attachFile},
    {opSaveAttachment, S12, 0, false, saveAttachment},
    {opPrintToFile, S2, 0, true, printToFile},
    {opAppendToFile, S2, 0, true, appendToFile},
    {opAssign, S123, S1, true, assign},
    {opClear, S12, S1, false, clear},
    {opBeep, 0, 0, false, beep},
    {opAlert, S1, 0, false, alert},
    {opExit, 0, 0, false, exitRun},
    {opResolveNames, S12, 0, false, resolveNames},
    {opDeleteFolder, S1, 0, true, deleteFolder},
    {opEmptyFolder2, S1, 0, true, emptyFolder},
    {opClientStatement, S1, 0, false, client68},
    {opClientStatement2, S1, 0, false, client69},
    {opPrint, S1, 0, true, print},
    {opPrintFolder, S123, 0, true, printFolder},
    {opReadMessageFile, S12, S2, false, readMessageFile},
    {opSendMessage, S1, 0, true, sendMessage},
    {opStatus, S1, 0, false, status},
    {opTickle, S1234, 0, true, tickle},
    {opLaunch, S123, 0, true, launch},
    {opLaunchKeys, S12, 0, true, launchKeys},
    {opAlert2, S12, 0, false, alert},
    {opExitIf, S1, 0, false, exitIf},
    {opMakeCurrent, S1, 0, false, makeCurrent},
    {opWriteFields, S1234, 0, true, writeFields},
    {opImport, S123, 0, true, import},
    {opSelectMessage2, S1, S1, false, selectMessage2},
    {opRedirect, S1, 0, true, redirect},
    {opDeclareLocal, 0, 0, false, declareLocal},
    {opDeclareContext, 0, 0, false, declareContext},
    {opDeclareGlobal, 0, 0, false, declareGlobal},
    {opStatement126, 0, 0, false, badProgram},
    {opStatement127, 0, 0, false, badProgram},
    {opLaunchEx, S12345, 0, true, launch},
    {opLaunchKeysEx, S12345, 0, true, launchKeys},
    {opClientService, S12, S1, true, clientService},
    {opQuit, 0, 0, false, quit},
    {opLaunchKeys2, S12345, 0, true, launchKeys2},
    {opClientService2, S123, S1, true, clientService2},
    {opRemoteMhs, 0, 0, true, remoteMhs},
    {opDeleteMessage, 0, 0, false, deleteMessage},
};

// Takes the first matching row, so a second row for the same opcode would never be reached; null
// when there is none.
const StmtRow* findRow(uint8_t op) {
  for (const StmtRow& r : kStatements)
    if (r.op == op) return &r;
  return nullptr;
}

}  // namespace

// Runs one statement whose opcode is at ip. The caller lends the first three slots as working
// space; they are released again before the normal return, so no result comes back through them.
StatusCode rulStatement(uint8_t op, const uint8_t* ip, RuleCodeRecord* code, AttrValue* first, AttrValue* second,
                        AttrValue* third) {
  const StmtRow* row = findRow(op);
  if (!row) return kRulBadProgram;
  uint8_t operand = 0;
  // The operand is read before anything is popped and before the code is unlocked, because ip
  // points into the code, which may move after that. The read is bounded by the end of the code.
  if (op == opDeclareLocal || op == opDeclareContext || op == opDeclareGlobal || op == opRemoteMhs) {
    if (StatusCode st = rulReadU8(ip + 1, rulCodeEnd(code), &operand)) return st;
  }
  AttrValue fourth, fifth;
  Slots s = {first, second, third, &fourth, &fifth};
  // Every slot must hold a valid empty value first: slots that are not popped are still looked at
  // by handlers and released at the end.
  for (AttrValue* v : s) valSetEmpty(v);
  StatusCode st = 0;
  // Runs from the highest slot down because the last value pushed comes off first. For S12 (0x03),
  // i = 4, 3 and 2 are skipped, then the top value goes to s[1] and the one under it to s[0]. A
  // failed pop ends the loop and the handler is not called.
  for (int i = 4; i >= 0 && st == 0; --i) {
    if (!(row->slots & (1u << i))) continue;
    st = (row->raw & (1u << i)) ? rulPopRaw(s[i]) : rulPop(s[i]);
  }
  if (st == 0 && op == opEmptyFolder) {
    // The built-in folder 3.
    *first = AttrValue{};
    // The folder number goes into the first four payload bytes, the place where rulPopFolderRef
    // reads the id.
    first->type = kValFolderRef;
    valPut32(first->payload.data(), 3);
  }
  if (st == 0) {
    // If the unlock fails, neither the handler nor the relock runs.
    if (row->unlocked) st = rulCodeUnlock(code);
    if (st == 0) {
      st = row->fn(s, operand);
      if (row->unlocked) {
        // The code is locked again whatever the handler answered. A relock failure replaces
        // success or a cancellation, but any other handler error is kept as the first cause.
        if (StatusCode re = rulCodeRelock(code); re && (st == 0 || st == kRulCancelled)) st = re;
      }
    }
  }
  // Also covers values popped before a later pop failed. The handlers further down have already
  // freed their arguments, so a freed value has to stay fit for being released again.
  for (AttrValue* v : s) rulFreeRunValue(v);
  return st;
}

// ---- the engine's handlers ---------------------------------------------------------------

StatusCode rulStmtAlert(AttrValue* text, AttrValue* code) {
  StatusCode st = 0;
  int32_t number = 0;
  // No code means number 0 and the plain alert; a code that does not convert to a number stops the
  // statement before anything is shown.
  if (code->type != kValEmpty) {
    st = valToLong(code);
    if (st == 0) number = valLongOf(*code);
  }
  if (st == 0) {
    st = valToText(text);
    // A text that was cut to fit is still worth showing, so the cut is not an error here.
    if (st == kValCut) st = 0;
  }
  if (st == 0) {
    // One line: line ends become blanks.
    uint8_t line[256] = {};
    // The first byte is the length, so at most 255 characters plus that byte fill the 256 of line.
    // The copy leaves the value itself unchanged; a CR LF pair turns into two blanks.
    std::memcpy(line, text->payload.data(), size_t(text->payload[0]) + 1);
    for (int i = 1; i <= line[0]; ++i)
      if (line[i] == '\r' || line[i] == '\n') line[i] = ' ';
    RuleEngineContext* was = rulCurrentContext();
    if (number != 0) shlAlertEx(line, uint16_t(number));
    else shlAlert(line);
    // If another run's context is current when the alert returns, this run's is put back, since
    // the stack and the handlers work on whichever context is current.
    if (rulCurrentContext() != was) rulSwitchContext(was);
  }
  valFree(text);
  valFree(code);
  return st;
}

StatusCode rulStmtStatus(AttrValue* value) {
  StatusCode st = valToText(value);
  // As in rulStmtAlert, a shortened text is shown rather than refused.
  if (st == kValCut) st = 0;
  if (st == 0) rulint::seams().showStatus(value->payload.data());
  valFree(value);
  return st;
}

StatusCode rulStmtResolveNames(AttrValue* pattern, AttrValue* address) {
  StatusCode st = valToText(pattern);
  if (st == kValCut) st = 0;
  // The address only has to convert to kValAddress; the converted value is not passed on to the
  // name lookup.
  if (st == 0) st = valCoerce(valMask({kValAddress}), address);
  if (st == 0) {
    ListHandle names = nullptr;
    // The names found are dropped at once: the statement reports only whether the lookup
    // succeeded.
    st = mtlResolveNamePattern(pattern->payload.data(), &names);
    memDisposeHandle(names);
    if (st == 98) st = kRulClientOnly;
  }
  valFree(pattern);
  valFree(address);
  return st;
}

namespace {

// Leaves the value as kValText2, the form the file functions here read. Unlike the alert and
// status texts, a cut is an error, because a shortened path would name a different file.
StatusCode fileText(AttrValue* file) {
  StatusCode st = valToText(file);
  if (st == 0 && file->type != kValText2) st = valCoerce(valMask({kValText2}), file);
  return st;
}

// Takes over the value: it is freed on success and on failure, so callers must not use it
// afterwards.
StatusCode printInto(AttrValue* file, bool append) {
  StatusCode st = fileText(file);
  if (st == 0) st = rulint::runSeams().printToFile(file->payload.data(), append);
  valFree(file);
  return st;
}

}  // namespace

StatusCode rulStmtPrintToFile(AttrValue* file) { return printInto(file, false); }

StatusCode rulStmtAppendToFile(AttrValue* file) {
  // The name is converted here already because the existence test needs it as a path; printInto
  // then works on the converted value.
  StatusCode st = fileText(file);
  if (st) {
    valFree(file);
    return st;
  }
  char path[256];
  pstrToC(file->payload.data(), path);
  // Appending is asked for only when the file is there; otherwise this does the same as
  // rulStmtPrintToFile.
  return printInto(file, filExists(path));
}

StatusCode rulGetNamedField(const uint8_t* name, AttrValue* out) {
  // Without a run the field is asked for with a null message. rulStmtWriteFields relies on this
  // reading the context's message at the time of the call.
  return rulGetNamedFieldOf(gCurrent ? gCurrent->message : nullptr, name, out);
}

namespace {

// The state shared by the lines of one write: it travels through the untyped argument of
// rulWriteMessageFields, so each selected message is written to the same stream with the same
// names. rulStmtWriteFields closes the stream and disposes of the list.
struct FieldWriter {
  StreamHandle stream = 0;
  ListHandle names = nullptr;
};

}  // namespace

// One message's fields, each as text, separated and ended as a line.
StatusCode rulWriteMessageFields(void* argument) {
  FieldWriter& w = *static_cast<FieldWriter*>(argument);
  uint16_t n = 0;
  if (StatusCode st = lstCount(w.names, &n)) return st;
  size_t count = 0;
  const uint8_t* punctuation = rulPunctuation(&count);
  // The line end is the second entry of the punctuation table; a table with fewer entries gives a
  // plain newline.
  const uint8_t lineEnd = count > 1 ? punctuation[1] : '\n';
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t name[258] = {};
    uint16_t full = 0;
    if (StatusCode st = lstGetEx(w.names, i, name, sizeof name, &full)) return st;
    AttrValue v;
    if (StatusCode st = rulGetNamedField(name, &v)) return st;
    // The separator goes between fields and the line end after the last: with three names, i = 0
    // and 1 get the list separator and i = 2 the line end. An empty name list writes nothing, not
    // even a line end.
    StatusCode st = txvWriteValue(&w.stream, &v, i + 1 < n ? intlListSeparator() : lineEnd);
    valFree(&v);
    // A field that was cut counts as written; any other error stops here and leaves the fields
    // before it in the file.
    if (st && st != kValCut) return st;
  }
  return 0;
}

// The file named by the value (as a file name text), opened for appending or
// anew.
StatusCode rulWriteFieldsToFile(AttrValue* file, bool appending, StreamHandle* stream) {
  // The value is converted in place and stays with the caller, who frees it. The stream is open
  // only when the result is 0.
  if (StatusCode st = fileText(file)) return st;
  char path[256];
  pstrToC(file->payload.data(), path);
  return fstrOpen(path, appending ? "a" : "w", nullptr, stream);
}

namespace {

// The names: a list of texts as given; anything else split at the list separator.
StatusCode fieldNames(AttrValue* names, ListHandle* out) {
  *out = nullptr;
  // The list is duplicated so that the caller owns *out in both cases and can dispose of it apart
  // from the value.
  if ((names->type & kValListBit) && (names->type & kValTypeBits) == kValText) {
    return lstDuplicate(out, valGetHandle(names->payload.data()));
  }
  // Leaves anything but an attribute reference as it is, so values that rulPop already resolved
  // pass through.
  if (StatusCode st = rulResolveAttrValue(names)) return st;
  if (StatusCode st = valToLongText(names)) return st;
  return intlSplitList(valGetHandle(names->payload.data()), out);
}

}  // namespace

StatusCode rulFieldNames(AttrValue* names, ListHandle* out) { return fieldNames(names, out); }

StatusCode rulStmtWriteFields(AttrValue* names, AttrValue* message, AttrValue* file, AttrValue* append) {
  FieldWriter w;
  // From here on errors are carried in st instead of returned, so that the one exit below closes
  // the stream and frees the names and all four values.
  StatusCode st = fieldNames(names, &w.names);
  bool appending = false;
  // An empty value means the file is written anew.
  if (st == 0 && append->type != kValEmpty) {
    st = valToBool(append);
    appending = st == 0 && append->payload[0] != 0;
  }
  bool open = false;
  // Opened only after the names and the append flag have proved good, since opening anew discards
  // what the file held.
  if (st == 0) {
    st = rulWriteFieldsToFile(file, appending, &w.stream);
    open = st == 0;
  }
  if (st == 0) {
    if (message->type != kValEmpty) {
      MsgHandle handle = nullptr;
      st = rulOpenMessageValue(message, &handle);
      if (st == 0) {
        // The named message is written as if it were current.
        RuleEngineContext* c = gCurrent;
        MsgHandle was = c ? c->message : nullptr;
        // rulWriteMessageFields finds its message through the context, so the handle is put there
        // for the call. The old message goes back before the handle is released, so the context
        // never keeps a released one.
        if (c) c->message = handle;
        st = rulWriteMessageFields(&w);
        if (c) c->message = was;
        const StatusCode released = rulReleaseMessageValue(message, handle, true);
        // The release error counts only if the writing itself went well.
        if (!st) st = released;
      }
    } else if (gCurrent && gCurrent->selection) {
      // A selection takes precedence over the current message and gives one line for each message
      // in it.
      st = rulForEachSelected(rulWriteMessageFields, nullptr, &w);
    } else if (gCurrent && gCurrent->message) {
      st = rulWriteMessageFields(&w);
    } else {
      st = kRulNoCurrentMessage;
    }
  }
  if (open) {
    // A failed close is reported when nothing failed before it, so output lost at that point does
    // not pass for success.
    StatusCode closed = fstrClose(&w.stream);
    if (!st) st = closed;
  }
  memDisposeHandle(w.names);
  valFree(names);
  valFree(message);
  valFree(file);
  valFree(append);
  return st;
}
