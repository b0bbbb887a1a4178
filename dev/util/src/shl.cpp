// Alerts: message boxes for statuses and texts.
#include <cstdio>
#include <cstring>

#include "log.h"
#include "win.h"

namespace {

// Shows statuses and length-prefixed texts as message boxes. Such texts are first copied into a
// CText, which adds the terminating NUL that win::MessageBox gets, and the boxes with a caption of
// the caller's choice go through shlMessageBox. A sub code set beforehand stays pending until the
// next shlError shows and clears it. Resource texts come through callbacks that
// logSetResourceTexts installs; without them the results are empty.
int32_t gSubCode = 0;
LogResourceTexts gTexts{};

// A length-prefixed text as a NUL-terminated one (null gives "").
struct CText {
  char text[kPStrMax + 1];
  explicit CText(const PStrByte* p) {
    // The length byte is at most 255, so the terminator lands at index 255 at the latest, inside
    // the 256-byte array.
    size_t n = p ? p[0] : 0;
    if (n) std::memcpy(text, p + 1, n);
    text[n] = '\0';
  }
};

}  // namespace

StatusCode shlError(StatusCode status) {
  char text[96];
  // Only the low 16 bits are shown, read as signed: 0xFFFF prints as -1.
  int sub = static_cast<int16_t>(gSubCode & 0xFFFF);
  if (sub)
    std::snprintf(text, sizeof text, "shlError: called with status %d sub code %d\n", int{status}, sub);
  else
    std::snprintf(text, sizeof text, "shlError: called with status %d\n", int{status});
  win::MessageBox(win::GetFocus(), text, "shlAlert", win::MB_OK | win::MB_ICONASTERISK);
  gSubCode = 0;
  return 0;
}

void shlSetSubCode(int32_t subCode) { gSubCode = subCode; }
int32_t shlSubCode() { return gSubCode; }

void shlAlert(const PStrByte* text) {
  CText t(text);
  win::MessageBox(win::GetFocus(), t.text, "shlAlert", win::MB_OK | win::MB_ICONASTERISK);
}

void shlAlertEx(const PStrByte* text, uint16_t) { shlAlert(text); }

int16_t shlMessageBox(const PStrByte* text, const PStrByte* caption, int16_t kind) {
  CText t(text);
  CText c(caption);
  uint16_t style = win::MB_TASKMODAL | win::MB_ICONHAND | (kind == 2 ? win::MB_OKCANCEL : win::MB_OK);
  return win::MessageBox(win::GetActiveWindow(), t.text, c.text, style);
}

int16_t shlAlertOk(const PStrByte* text, const PStrByte* caption, uint16_t) { return shlMessageBox(text, caption, 1); }

bool shlConfirmOkCancel(const PStrByte* text, const PStrByte* caption, uint16_t) {
  return shlMessageBox(text, caption, 2) == kShlIdOk;
}

int16_t shlAlertKind3(const PStrByte* text, const PStrByte* caption, uint16_t) {
  return shlMessageBox(text, caption, 3);
}

void intlGetString(int16_t resourceId, PStrByte* out) {
  if (!out) return;
  if (!gTexts.getString || !gTexts.getString(resourceId, out)) out[0] = 0;
}

void shlGetListText(int16_t index, char* out, size_t capacity) {
  if (!out || !capacity) return;
  if (!gTexts.getListText || !gTexts.getListText(index, out, capacity)) out[0] = '\0';
  // Ends the text even when the callback filled the whole capacity.
  out[capacity - 1] = '\0';
}

void logSetResourceTexts(const LogResourceTexts* texts) { gTexts = texts ? *texts : LogResourceTexts{}; }
