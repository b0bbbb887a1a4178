// The rule language's printing: the statements that choose a printer (38),
// print the current or selected messages (71) and print folders (72), each
// inside one print run so that a statement's output is one job; printing
// into a file for ops 53 and 54; and the question and input built-ins
// (14, 15, 70, 71).
#include <cstring>
#include <string>

#include "intl.h"
#include "log.h"
#include "prnint.h"
#include "rulrunint.h"
#include "stub.h"

static const char kSrc[] = "\\dev\\rule\\src\\rulprint.cpp";

using rulint::gCurrent;

namespace {

constexpr uint16_t kAttrRead = 20;
// Begin, step and end must all name the same progress, so they share this constant.
constexpr uint16_t kProgressPrint = 22;

// Both default to false. rulStmtPrint sets only `summary`, so messages already read are printed
// there too.
struct PrintOptions {
  bool summary = false;
  bool skipRead = false;
};

// An empty value counts as false. Another type is converted in place, so the caller's value
// changes, and `out` is written only on success.
StatusCode toFlag(AttrValue* v, bool* out) {
  if (v->type == kValEmpty) {
    *out = false;
    return 0;
  }
  if (StatusCode st = valToBool(v)) return st;
  *out = v->payload[0] != 0;
  return 0;
}

// A failure to get or convert the attribute counts as unread, so in doubt a message is printed and
// not silently skipped.
bool isRead(MsgHandle message) {
  AttrValue v;
  if (rulGetMessageAttr(message, kAttrRead, 0, &v) != 0) return false;
  bool read = false;
  if (v.type != kValEmpty && valToBool(&v) == 0) read = v.payload[0] != 0;
  valFree(&v);
  return read;
}

struct SelectionPrint {
  PrintOptions options;
};

StatusCode printSelectedFolder(const FolderRef*, FolderHandle handle, void* argument) {
  return rulPrintSummaryHeader(handle, static_cast<SelectionPrint*>(argument)->options.summary,
                               static_cast<SelectionPrint*>(argument)->options.skipRead);
}

// The callback receives no message of its own; it depends on gCurrent naming the one whose turn it
// is.
StatusCode printSelectedMessage(void* argument) {
  const PrintOptions& o = static_cast<SelectionPrint*>(argument)->options;
  return rulPrintOneMessage(gCurrent->message, o.summary, o.skipRead);
}

}  // namespace

// ---- supporting operations ------------------------------------------------------------------

StatusCode rulValueToLine(AttrValue* value) {
  MemHandle h = nullptr;
  uint8_t* chars = nullptr;
  size_t n = 0;
  StatusCode st = rulValueText(value, true, &h, &chars, &n);
  uint8_t line[256] = {};
  if (st == 0) {
    // Goes in as the room for text, 255 characters after the length byte, and comes back as the
    // length used.
    size_t count = 255;
    intlNormalizeSpace(&count, line + 1, kIntlBounded | kIntlKeepLf | kIntlKeepTab, n, chars);
    line[0] = uint8_t(count > 255 ? 255 : count);
  }
  // The lock is released and the value freed only after the text has been copied to `line`,
  // because `chars` may point into either. After an error the value has been freed as well.
  if (h) memUnlockHandle(h);
  valFree(value);
  if (st) return st;
  valSetText(value, line);
  return 0;
}

StatusCode rulPrintSummaryHeader(FolderHandle folder, bool, bool) {
  uint8_t name[256] = {};
  // A folder whose name cannot be read gets a header with an empty name instead of stopping the
  // print.
  if (fdrGetName(folder, name) != 0) name[0] = 0;
  char format[256] = {}, folderName[256] = {}, line[256] = {};
  intlGetIndCString(format, sizeof format, 268, 14);
  pstrToC(name, folderName);
  // The resource's format is checked: only its one text is filled in.
  rulFormatMessage(line, sizeof line, format, {RulBoxArg(static_cast<const char*>(folderName))});
  if (StatusCode st = prnPrintLabelLine(line, 0, 2)) return st;
  return prnNewLine();
}

StatusCode rulPrintSummaryLine(FolderHandle folder, const MsgId&) {
  int16_t left = 0, right = 0;
  prnGetMargins(&left, &right);
  int16_t width = int16_t(right - left);
  // 133 is the most that `line` can take: its terminator then falls on the last of the 134 bytes.
  // A negative width is treated as 0 further down.
  if (width > 133) width = 133;
  // The client formats the summary line of that width; this program's
  // client cannot, so nothing is printed.
  char line[134] = {};
  if (StatusCode st = stubPrintPort(nullptr, folder)) return st;
  line[width < 0 ? 0 : width] = 0;
  if (StatusCode st = prnPutText(line)) return st;
  return prnNewLine();
}

StatusCode rulPrintOneMessage(MsgHandle message, bool summary, bool skipRead) {
  if (!message) return kRulNoCurrentMessage;
  // A skipped message counts as success, so a walk over several messages goes on.
  if (skipRead && isRead(message)) return 0;
  if (!summary) return prnPrintMessage(message);
  FolderHandle folder = nullptr;
  if (StatusCode st = fdrGetHandle(gCurrent->current.folder, &folder)) return st;
  // The summary line takes its folder and id from gCurrent, so `message` should be the current
  // message when `summary` is set.
  StatusCode st = rulPrintSummaryLine(folder, gCurrent->current.id);
  fdrRelease(folder);
  return st;
}

StatusCode rulPrintFolderMessages(FolderHandle folder, bool summary, bool skipRead) {
  OrderHandle order = nullptr;
  ListHandle ids = nullptr;
  if (StatusCode st = fdrOpenOrder(&order, folder, 0, 1, &ids)) return st;
  uint16_t n = 0;
  StatusCode st = lstCount(ids, &n);
  // An empty folder ends here with status 0, before any progress display or header.
  if (st || n == 0) {
    fdrCloseOrder(order);
    return st;
  }
  FolderRef ref;
  fdrGetId(folder, &ref);
  // rulProgressBegin returns 0 on success; the end call below is made only if the display was
  // really started.
  const bool started = !rulProgressBegin(kProgressPrint, 0, n, false);
  uint16_t printed = 0;
  for (uint16_t i = 0; i < n && st == 0; ++i) {
    if ((st = rulProgressStep(kProgressPrint, 1)) != 0) break;  // 87: the user stopped it
    MsgId id;
    if ((st = lstGet(ids, i, id.bytes.data())) != 0) break;
    MsgHandle message = nullptr;
    if ((st = msgGetHandle(&message, id, ref)) != 0) break;
    if (!(skipRead && isRead(message))) {
      if (summary) {
        // The header waits for the first message that is not skipped, so a folder in which all
        // messages are to be skipped prints none.
        if (printed == 0) st = rulPrintSummaryHeader(folder, summary, skipRead);
        if (st == 0) st = rulPrintSummaryLine(folder, id);
      } else {
        st = prnPrintMessage(message);
      }
      if (st == 0) ++printed;
    }
    MsgId released;
    // Reached after a failed print too, so the message is released before the loop condition sees
    // the error.
    msgRelease(message, &released);
  }
  if (summary && printed > 0 && st == 0) st = prnNewLine();
  if (started) rulProgressEnd(kProgressPrint);
  fdrCloseOrder(order);
  return st;
}

// ---- statements --------------------------------------------------------------------------

StatusCode rulSelectPrinter(AttrValue* name, AttrValue* toFile, AttrValue* third) {
  // The third text has two meanings: a file path when `toFile` is true, otherwise a port name.
  // Errors fall through the steps below by way of `st`, so the three values are freed at the
  // single exit.
  StatusCode st = rulValueToPlainText(name);
  if (st == 0) st = rulValueToPlainText(third);
  bool file = false;
  if (st == 0) st = toFlag(toFile, &file);
  int16_t port = -1, printer = -1;
  char path[256] = {};
  if (st == 0 && !file && third->payload[0] != 0) {
    const std::vector<std::string> ports = prnProfileKeys("ports", 512, nullptr);
    // Set in advance, so running through the list without a match leaves this error; a match
    // clears it.
    st = kPrnBadPort;
    for (size_t i = 0; i < ports.size(); ++i) {
      uint8_t a[256] = {};
      pstrFromC(ports[i].c_str(), a);
      if (intlCompareP(a, third->payload.data()) == 0) {
        port = int16_t(i);
        st = 0;
        break;
      }
    }
  }
  if (st == 0 && file) pstrToC(third->payload.data(), path);
  // An empty name leaves `printer` at -1 and skips the search.
  if (st == 0 && name->payload[0] != 0) {
    if ((st = prnLoadPrinters()) == 0) {
      for (int16_t i = 0;; ++i) {
        uint8_t d[256] = {};
        // This also ends the search: past the last printer the call fails, and its status becomes
        // the result for a name that was not found.
        if ((st = prnDescribe(i, d)) != 0) break;
        // The description up to its last blank, blanks squeezed.
        while (d[0] && d[d[0]] != ' ') --d[0];
        while (d[0] && d[d[0]] == ' ') --d[0];
        // A description "Office  Printer LPT1:" loses its last word and the blanks before it, then
        // the double blank, and is compared as "Office Printer".
        uint8_t squeezed[256] = {};
        intlSqueezeSpacesP(d, squeezed);
        if (intlCompareP(squeezed, name->payload.data()) == 0) {
          printer = i;
          break;
        }
      }
    }
  }
  if (st == 0) st = prnSelect(printer, port, file ? path : nullptr);
  valFree(name);
  valFree(toFile);
  valFree(third);
  return st;
}

StatusCode rulStmtPrint(AttrValue* summary) {
  SelectionPrint p;
  StatusCode st = toFlag(summary, &p.options.summary);
  valFree(summary);
  if (st) return st;
  if ((st = prnBeginSession()) != 0) return st;
  // A selection takes precedence over the current message; with neither, the statement fails but
  // still passes through the session's end.
  if (gCurrent && gCurrent->selection) {
    st = rulForEachSelected(printSelectedMessage, printSelectedFolder, &p);
  } else if (gCurrent && gCurrent->message) {
    st = rulPrintOneMessage(gCurrent->message, p.options.summary, false);
  } else {
    st = kRulNoCurrentMessage;
  }
  const StatusCode ended = prnEndSession();
  // The first error wins; a failure to end the session is reported only when the printing itself
  // went well.
  return st ? st : ended;
}

StatusCode rulStmtPrintFolder(AttrValue* summary, AttrValue* skipRead, AttrValue* folder) {
  PrintOptions o;
  StatusCode st = toFlag(summary, &o.summary);
  // Both flags are settled before the session begins, so a value that cannot be converted starts
  // no print job. The folder value is freed on these early exits too.
  if (st == 0) st = toFlag(skipRead, &o.skipRead);
  valFree(summary);
  valFree(skipRead);
  if (st) {
    valFree(folder);
    return st;
  }
  if ((st = prnBeginSession()) != 0) {
    valFree(folder);
    return st;
  }
  // An empty folder value stands for all folders in the list; the first error stops the walk.
  if (folder->type == kValEmpty) {
    ListHandle all = nullptr;
    st = fdrListFolders(&all, 0);
    uint16_t n = 0;
    if (st == 0) st = lstCount(all, &n);
    for (uint16_t i = 0; st == 0 && i < n; ++i) {
      uint8_t e[22 + 256] = {};
      uint16_t full = 0;
      if ((st = lstGetEx(all, i, e, sizeof e, &full)) != 0) break;
      FolderRef ref;
      // An entry begins with the two 32-bit halves of the folder's reference, at offsets 0 and 4;
      // the rest is not needed here.
      ref.id = valGet32(e);
      ref.second = valGet32(e + 4);
      FolderHandle handle = nullptr;
      if ((st = fdrGetHandle(ref, &handle)) != 0) break;
      st = rulPrintFolderMessages(handle, o.summary, o.skipRead);
      fdrRelease(handle);
    }
    memDisposeHandle(all);
  } else {
    void* handle = nullptr;
    st = valToFolderRef(folder, &handle);
    // A conversion that succeeds without giving a handle prints nothing and is no error.
    if (st == 0 && handle) {
      st = rulPrintFolderMessages(static_cast<FolderHandle>(handle), o.summary, o.skipRead);
      fdrRelease(static_cast<FolderHandle>(handle));
    }
  }
  valFree(folder);
  const StatusCode ended = prnEndSession();
  return st ? st : ended;
}

StatusCode rulPrintCurrent() {
  AttrValue no;
  valSetBool(&no, false);
  // rulStmtPrint frees the value, so there is nothing left to free here.
  return rulStmtPrint(&no);
}

StatusCode rulPrintIntoFile(const uint8_t* file, bool append) {
  char path[256];
  pstrToC(file, path);
  PrnState saved;
  prnSaveState(&saved);
  // The append setting is saved apart from the printer state and put back after it, even when
  // selecting or printing failed. With `append` false, the setting in force is left as it is.
  const uint8_t appendWas = prnGetAppend();
  if (append) prnSetAppend(1);
  StatusCode st = prnSelect(-1, -1, path);
  if (st == 0) st = rulPrintCurrent();
  prnRestoreState(saved);
  prnSetAppend(appendWas);
  return st;
}

// ---- built-ins -------------------------------------------------------------------------------

namespace {

// The built-ins' texts: PStrs of 256 bytes.
StatusCode popText(uint8_t* out) {
  AttrValue v;
  StatusCode st = rulPopText(&v, true);
  // Copies the length byte and the text, at most 256 bytes, which is the size `out` must have.
  if (st == 0) std::memcpy(out, v.payload.data(), size_t(v.payload[0]) + 1);
  valFree(&v);
  return st;
}

// Unlike popText, this normalizes the spaces and keeps line feeds and tabs, as suits the longer
// text of a dialog.
StatusCode popLine(uint8_t* out) {
  AttrValue v;
  StatusCode st = rulPop(&v);
  if (st == 0) st = rulValueToLine(&v);
  if (st == 0) std::memcpy(out, v.payload.data(), size_t(v.payload[0]) + 1);
  valFree(&v);
  return st;
}

}  // namespace

StatusCode rulBiAsk2(uint16_t argc, AttrValue* result) {
  if (argc != 5) return kRulWrongArgCount;
  int16_t def = 0;
  uint8_t title[256] = {}, text[256] = {}, c1[256] = {}, c2[256] = {};
  // Arguments come off the stack last one first, so the default button is popped before the texts
  // and the title comes last. This order must match the order in which a rule writes them.
  StatusCode st = rulPopLong(&def);
  if (st == 0) st = popText(c2);
  if (st == 0) st = popText(c1);
  if (st == 0) st = popLine(text);
  if (st == 0) st = popText(title);
  if (st) return st;
  valSetBool(result, rulDialogAsk2(title, text, c1, c2, def));
  return 0;
}

StatusCode rulBiAsk3(uint16_t argc, AttrValue* result) {
  if (argc != 6) return kRulWrongArgCount;
  int16_t def = 0;
  uint8_t title[256] = {}, text[256] = {}, c1[256] = {}, c2[256] = {}, c3[256] = {};
  StatusCode st = rulPopLong(&def);
  if (st == 0) st = popText(c3);
  if (st == 0) st = popText(c2);
  if (st == 0) st = popText(c1);
  if (st == 0) st = popLine(text);
  if (st == 0) st = popText(title);
  if (st) return st;
  // The dialog's number is returned as it is, since three choices do not fit the true or false of
  // rulBiAsk2.
  valSetLong(result, rulDialogAsk3(title, text, c1, c2, c3, def));
  return 0;
}

StatusCode rulBiInput(uint16_t argc, AttrValue* result) {
  if (argc != 4) return kRulWrongArgCount;
  uint8_t title[256] = {}, prompt[256] = {}, answer[256] = {}, fourth[256] = {};
  // Popped although the dialog does not receive it: the arguments beneath can only be reached once
  // it is off the stack.
  StatusCode st = popText(fourth);
  if (st == 0) st = popText(answer);
  if (st == 0) st = popLine(prompt);
  if (st == 0) st = popText(title);
  if (st) return st;
  // The client's dialog may change the text; without one it keeps the default.
  rulDialogInput(title, prompt, answer);
  valSetText(result, answer);
  return 0;
}

StatusCode rulBiInput2(uint16_t argc, AttrValue* result) {
  if (argc != 5) return kRulWrongArgCount;
  uint8_t title[256] = {}, prompt[256] = {}, answer[256] = {}, fourth[256] = {}, fifth[256] = {};
  StatusCode st = popText(fifth);
  if (st == 0) st = popText(fourth);
  if (st == 0) st = popText(answer);
  if (st == 0) st = popLine(prompt);
  if (st == 0) st = popText(title);
  if (st) return st;
  // Whether the user answered does not show in the text returned, so it goes separately into the
  // status variable below.
  const bool answered = rulDialogInput2(title, prompt, answer, fifth);
  valSetText(result, answer);
  AttrValue flag;
  valSetBool(&flag, answered);
  if (StatusCode set = rulSetVariable(kRulVarStatus, &flag)) {
    // The result already holds the answer, so it has to be freed before the error is returned.
    valFree(result);
    return logErrorAt(kSrc, __LINE__)(set, "variable 41");
  }
  return 0;
}
