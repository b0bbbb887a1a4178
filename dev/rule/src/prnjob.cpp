// Printing: print runs and their one job, the printer's device context with
// its printing dialog and abort procedure, and the device output of single
// characters, into the print file or as text runs on the printer's page.
#include <algorithm>
#include <cstring>

#include "intl.h"
#include "log.h"
#include "prnint.h"
#include "stg.h"
#include "stub.h"
#include "txv.h"
#include "winuser.h"

// Runs one print job at a time, sending single characters either to a text stream or, gathered
// into runs, to a printer page. The outermost session selects a printer if needed and begins the
// job; nested sessions share it, and the last one to end closes it. All steps work on the one
// state from job(), whose layout position, kept by the callers, decides where a run is drawn. A
// failure during output is remembered there and becomes the job's result at its end.
static const char kSrc[] = "\\dev\\rule\\src\\prnjob.cpp";

using prnint::job;

namespace {

// A run is drawn when it reaches this length; prnOpenPrinter reserves one byte more, so the buffer
// does not grow while printing.
constexpr size_t kRunMax = 2047;
constexpr int kDialogTemplate = 190;

// A layout setting as a number; an absent or unreadable one keeps def.
int16_t layoutSetting(uint16_t id, int16_t def) {
  const std::string v = stgGetString(id, 32);
  if (v.empty()) return def;
  // Zero is accepted, since a tab width of 0 has a meaning; callers that need at least 1 raise it
  // themselves.
  const int32_t n = stgGetLong(id);
  return n < 0 || n > 32000 ? def : int16_t(n);
}

// Every command from the dialog counts as cancelling, whichever control sent it. The cancelled
// flag then stops prnPutChar and makes abortProc return false.
bool dialogProc(win::HWND dialog, uint16_t message, win::WPARAM, win::LPARAM) {
  if (message == win::WM_INITDIALOG) return true;
  if (message != win::WM_COMMAND) return false;
  prnint::Job& j = job();
  if (j.s.current >= 0 && j.s.current < int16_t(j.count)) j.entries[j.s.current].flags |= kPrnFailed;
  j.cancelled = true;
  // The main window must be enabled before the dialog goes, or Windows would activate another
  // program's window.
  if (j.mainWindow && j.mainWasEnabled) win::EnableWindow(j.mainWindow, true);
  win::DestroyWindow(dialog);
  // Forgetting the handle keeps prnClosePrinter from destroying the dialog a second time.
  if (j.dialog == dialog) j.dialog = 0;
  return true;
}

// GDI calls this while it prints, and false ends the job. It also keeps the dialog alive by
// handling waiting messages, as the printing code has no message loop of its own.
bool abortProc(win::HDC, int16_t error) {
  prnint::Job& j = job();
  // SP_OUTOFDISK only means that the spooler waits for room. Other errors are posted to the dialog
  // as a cancel, which the loop below delivers to dialogProc.
  if (error != 0 && error != win::SP_OUTOFDISK) {
    if (j.dialog)
      win::PostMessage(j.dialog, win::WM_COMMAND, win::WPARAM(win::IDCANCEL), 0);
    else
      j.cancelled = true;
  }
  win::MSG msg;
  while (!j.cancelled && win::PeekMessage(&msg, 0, 0, 0, win::PM_REMOVE)) {
    if (!j.dialog || !win::IsDialogMessage(j.dialog, &msg)) {
      win::TranslateMessage(&msg);
      win::DispatchMessage(&msg);
    }
  }
  return !j.cancelled;
}

// Draws the gathered characters at the position noted for the first of them. Without a device
// context they are dropped.
StatusCode flushRun() {
  prnint::Job& j = job();
  if (j.run.empty() || j.dc == win::HDC{}) {
    j.run.clear();
    return 0;
  }
  win::TextOut(j.dc, j.runX, j.runY, reinterpret_cast<const char*>(j.run.data()), int(j.run.size()));
  j.run.clear();
  return 0;
}

StatusCode newFrame() {
  prnint::Job& j = job();
  const int16_t r = win::Escape(j.dc, win::NEWFRAME, 0, nullptr, nullptr);
  // Escape reports success with a positive value, so zero counts as a failure too.
  if (r > 0) return 0;
  if (j.cancelled || r == win::SP_APPABORT) {
    j.cancelled = true;
    return kPrnCancelled;
  }
  if (j.s.current >= 0 && j.s.current < int16_t(j.count)) j.entries[j.s.current].flags |= kPrnFailed;
  // Only the first failure is kept, as later ones tend to follow from it.
  if (!j.outputStatus) j.outputStatus = kFstrShortWrite;
  return logErrorAt(kSrc, __LINE__)(kFstrShortWrite, "the printer took no page (%d)", int(r));
}

StatusCode printerPutChar(uint8_t c) {
  prnint::Job& j = job();
  PrnLayout& l = j.s.layout;
  if (j.pagePending) {
    flushRun();
    j.pagePending = false;
    if (StatusCode st = newFrame()) return st;
    l.line = l.column = 1;
  }
  // The line number is not advanced here; the next run takes its place from the layout.
  if (c == '\n') return flushRun();
  if (c == '\f') {
    flushRun();
    if (l.line > 1 || l.column > 1) j.pagePending = true;
    return 0;
  }
  if (j.run.empty()) {
    j.runX = l.column * j.cellWidth;
    j.runY = l.line * j.lineHeight;
  }
  j.run.push_back(c);
  if (j.run.size() >= kRunMax) flushRun();
  return 0;
}

}  // namespace

StatusCode prnFilePutChar(uint8_t c) {
  prnint::Job& j = job();
  if (c == 26) return 0;  // Ctrl-Z would end the file for its readers
  PrinterEntry* e = j.s.current >= 0 && j.s.current < int16_t(kPrnMaxPrinters) ? &j.entries[j.s.current] : nullptr;
  const uint8_t flags = e ? e->flags : 0;
  // After a failure the rest of the job is swallowed with status 0, so the error is returned once
  // here and again by prnEndJob.
  if ((flags & kPrnFailed) || !j.streamOpen) return 0;
  // A form feed is kept only for output marked as going to a printer.
  if (c == '\f' && !(flags & kPrnToPrinter)) c = '\n';
  StatusCode st = txvPutc(c, &j.stream);
  if (st == 0) return 0;
  if (e) e->flags |= kPrnFailed;
  if (st == 1169 && (flags & kPrnToPrinter)) st = kPrnShown;
  if (!j.outputStatus) j.outputStatus = st;
  return logErrorAt(kSrc, __LINE__)(st, "print file %s", j.s.path.c_str());
}

void prnSetMainWindow(win::HWND window) { job().mainWindow = window; }

void prnReadLayoutSettings() {
  PrnLayout& l = job().s.layout;
  // Each lower bound is settled before its upper one, which is raised to meet it: columns 20 and
  // 10 become 20 and 20. An absent tab width falls back to 8, not to the previous job's value.
  l.minColumn = std::max<int16_t>(1, layoutSetting(kPrnSetMinColumn, l.minColumn));
  l.maxColumn = std::max(l.minColumn, layoutSetting(kPrnSetMaxColumn, l.maxColumn));
  l.top = std::max<int16_t>(1, layoutSetting(kPrnSetTopLine, l.top));
  l.bottom = std::max(l.top, layoutSetting(kPrnSetBottomLine, l.bottom));
  job().tabWidth = layoutSetting(kPrnSetTabWidth, 8);
}

StatusCode prnPutChar(uint8_t c) {
  prnint::Job& j = job();
  if (j.cancelled) return kPrnCancelled;
  return j.s.toFile ? prnFilePutChar(c) : printerPutChar(c);
}

// ---- the printer ---------------------------------------------------------------------------

StatusCode prnOpenPrinter(win::HDC* dc) {
  prnint::Job& j = job();
  if (*dc != win::HDC{}) prnClosePrinter(dc);
  std::string device, driver, port;
  prnGetChoice(&device, &driver, &port);
  if (device.empty() || driver.empty() || port.empty()) {
    logErrorAt(kSrc, __LINE__)(kPrnNoPrinter, "no printer chosen");
    shlError(kPrnNoPrinter);
    // The user has now seen the error, and this status keeps prnBeginJob from showing it again.
    return kPrnShown;
  }
  *dc = win::CreateDC(driver.c_str(), device.c_str(), port.c_str(), prnDeviceMode().data());
  if (*dc == win::HDC{}) {
    // The stored choice fails: once more with the WIN.INI default.
    prnint::deleteChoice();
    prnGetChoice(&device, &driver, &port);
    if (!device.empty() && !driver.empty() && !port.empty())
      *dc = win::CreateDC(driver.c_str(), device.c_str(), port.c_str(), prnDeviceMode().data());
  }
  j.run.clear();
  j.run.reserve(kRunMax + 1);
  if (*dc == win::HDC{}) return logErrorAt(kSrc, __LINE__)(kPrnNoPrinter, "no device context for %s", device.c_str());
  uint8_t tmpl[256] = {}, text[256] = {}, d[256] = {}, p[256] = {}, doc[256] = {};
  prnint::programString(486, tmpl);
  pstrFromC(device.c_str(), d);
  pstrFromC(port.c_str(), p);
  pstrFormat(text, tmpl, {d, p});
  j.focus = win::GetFocus();
  j.mainWasEnabled = j.mainWindow && win::IsWindowEnabled(j.mainWindow);
  // The dialog is modeless, so disabling the main window is what keeps the user from working in it
  // during the job.
  if (j.mainWasEnabled) win::EnableWindow(j.mainWindow, false);
  j.dialog = win::CreateDialog(0, kDialogTemplate, j.mainWindow, dialogProc);
  char shown[256];
  pstrToC(text, shown);
  if (j.dialog) win::SetDlgItemText(j.dialog, 1, shown);
  // The abort procedure has to be set before STARTDOC for GDI to use it in this document.
  win::Escape(*dc, win::SETABORTPROC, 0, reinterpret_cast<const void*>(abortProc), nullptr);
  prnint::programString(487, doc);
  char name[256];
  pstrToC(doc, name);
  win::Escape(*dc, win::STARTDOC, int16_t(std::strlen(name)), name, nullptr);
  win::TEXTMETRIC m;
  if (win::GetTextMetrics(*dc, &m)) {
    // The widest character sets the cell, so columns do not overlap in a proportional font.
    j.cellWidth = m.tmMaxCharWidth > 0 ? m.tmMaxCharWidth : 8;
    j.lineHeight = m.tmHeight + m.tmExternalLeading > 0 ? m.tmHeight + m.tmExternalLeading : 16;
  }
  j.s.layout.line = j.s.layout.column = 0;
  prnReadLayoutSettings();
  return 0;
}

StatusCode prnClosePrinter(win::HDC* dc) {
  prnint::Job& j = job();
  if (*dc == win::HDC{}) return 0;
  StatusCode st = 0;
  // A cancelled job neither draws its last run nor ejects a page. Otherwise the page goes out if a
  // form feed is pending or the position has moved past 1, so an untouched page is not printed.
  if (!j.cancelled) {
    flushRun();
    if (j.pagePending || j.s.layout.line > 1 || j.s.layout.column > 1) st = newFrame();
  }
  j.run.clear();
  j.pagePending = false;
  win::Escape(*dc, win::ENDDOC, 0, nullptr, nullptr);
  if (j.mainWindow && j.mainWasEnabled) win::EnableWindow(j.mainWindow, true);
  if (j.dialog) win::DestroyWindow(j.dialog);
  j.dialog = 0;
  if (j.focus) win::SetFocus(j.focus);
  win::DeleteDC(*dc);
  *dc = win::HDC{};
  return st;
}

StatusCode prnGetDC(win::HDC* dc) {
  // The context is opened at the first request and shared afterwards; on failure the caller's dc
  // stays unchanged.
  if (job().dc == win::HDC{}) {
    if (StatusCode st = prnOpenPrinter(&job().dc)) return st;
  }
  *dc = job().dc;
  return 0;
}

// ---- jobs ------------------------------------------------------------------------------------

StatusCode prnBeginJob() {
  prnint::Job& j = job();
  PrinterEntry* e = j.s.current >= 0 && j.s.current < int16_t(kPrnMaxPrinters) ? &j.entries[j.s.current] : nullptr;
  const bool append = (j.s.layout.append & 3) != 0;
  if (e) {
    if (append)
      e->flags |= kPrnAppending;
    else
      e->flags &= uint8_t(~kPrnAppending);
    // A failure mark left by an earlier job would make prnFilePutChar discard this one.
    e->flags &= uint8_t(~kPrnFailed);
  }
  j.cancelled = false;
  j.outputStatus = 0;
  j.pagePending = false;
  StatusCode st = 0;
  if (j.s.toFile) {
    st = fstrOpen(j.s.path.c_str(), append ? "a" : "w", nullptr, &j.stream);
    if (st == 1169) st = kPrnFileRefused;
    // Only a stream that did open is closed by prnEndJob.
    j.streamOpen = st == 0;
    j.s.layout.line = j.s.layout.column = 0;
    prnReadLayoutSettings();
  } else {
    win::HDC dc{};
    st = prnGetDC(&dc);
  }
  if (st) {
    if (j.dc != win::HDC{}) prnClosePrinter(&j.dc);
    // Any other error is shown here and then turned into kPrnShown, so callers have nothing left
    // to display.
    if (st != kPrnShown) {
      logErrorAt(kSrc, __LINE__)(st, "print job %s", j.s.toFile ? j.s.path.c_str() : "on the printer");
      shlError(st);
      st = kPrnShown;
    }
  }
  prnSetMargins(-1, -1);
  j.lastStatus = st;
  return st;
}

StatusCode prnEndJob() {
  prnint::Job& j = job();
  StatusCode st = 0;
  PrinterEntry* e = j.s.current >= 0 && j.s.current < int16_t(kPrnMaxPrinters) ? &j.entries[j.s.current] : nullptr;
  if (j.streamOpen) {
    st = fstrClose(&j.stream);
    j.streamOpen = false;
    if (st) {
      if (e) e->flags |= kPrnFailed;
      logErrorAt(kSrc, __LINE__)(st, "print file %s", j.s.path.c_str());
    }
  }
  const StatusCode closed = prnClosePrinter(&j.dc);
  // The first trouble wins, in this order: closing the file, closing the printer, cancelling, then
  // output. A failed write followed by a clean close thus still returns the write's status.
  if (!st) st = closed;
  // What went wrong during the job is its result.
  if (!st && j.cancelled) st = kPrnCancelled;
  if (!st) st = j.outputStatus;
  j.lastStatus = st;
  if (e) e->flags &= uint8_t(~kPrnFailed);
  j.dc = win::HDC{};
  j.stream = 0;
  return st;
}

StatusCode prnBeginSession() {
  if (StatusCode st = prnLoadPrinters()) return st;
  prnint::Job& j = job();
  // Nesting starts at -1 and rests at 0 after a run; both mean that no job is open. The first
  // begin leaves it at 1, a nested one at 2.
  if (j.nesting <= 0) {
    if (j.s.defaultSelection) {
      if (StatusCode st = prnSelect(-1, -1, nullptr)) return st;
    }
    // A failed begin does not raise the nesting, so it must not be paired with prnEndSession,
    // which would end an outer session's job early.
    if (StatusCode st = prnBeginJob()) return st;
    j.nesting = 0;
  }
  ++j.nesting;
  return 0;
}

StatusCode prnEndSession() {
  prnint::Job& j = job();
  if (j.nesting <= 0) return 0;
  // Inner ends return 0 whatever has happened; the job's result comes from the outermost one.
  if (--j.nesting > 0) return 0;
  return prnEndJob();
}
