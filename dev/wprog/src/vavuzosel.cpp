// The download's message review: every selected network message of a
// folder is shown in dialog 101 "Select Message" (Get, Skip, Get Remaining,
// Skip Remaining) before anything of the folder is exported; a message over
// the attachment size limit is shown in dialog 102 "Attachment too large"
// and always leaves the list. A dialog that cannot be made counts as Skip
// Remaining: nothing more of the folder is downloaded.
//
// The dialogs are the program's own resources: text tables "VZDLG101" and
// "VZDLG102", text 0 the caption and then one line per item:
//   size W H | font SIZE NAME | quiet ID |
//   default ID TEXT | button ID TEXT | static ID TEXT | label ID TEXT |
//   field ID (read-only edit) | edit ID
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lst.h"
#include "ms.h"
#include "vavuzo.h"
#include "winuser.h"
#include "zavurav.h"

namespace {

constexpr AttrNumber kAttrSender = 2, kAttrSubject = 3;
constexpr int kFieldSubject = 1004, kFieldSender = 1007, kFieldDate = 1008, kFieldSize = 1010;

void copyCut(const std::string& text, char* out, size_t size) {
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

bool idAt(ListHandle list, uint16_t index, MsgId* id) {
  uint8_t e[300] = {};
  uint16_t full = 0;
  if (lstGetEx(list, index, e, sizeof e, &full) || full < kMsgIdSize) return false;
  std::memcpy(id->bytes.data(), e, kMsgIdSize);
  return true;
}

// "word rest": the first word and what follows its blank.
std::string firstWord(const std::string& line, std::string* rest) {
  const size_t blank = line.find(' ');
  if (blank == std::string::npos) {
    rest->clear();
    return line;
  }
  *rest = line.substr(blank + 1);
  return line.substr(0, blank);
}

}  // namespace

bool vavuzoDialogTemplate(win::HINSTANCE, int id, win::DialogTemplate* out) {
  char name[16];
  std::snprintf(name, sizeof name, "VZDLG%d", id);
  uint16_t count = 0;
  const char* const* texts = zavuravLoadTable(name, &count);
  if (!texts || count == 0 || !texts[0]) return false;
  win::DialogTemplate t;
  t.caption = texts[0];
  for (uint16_t i = 1; i < count; ++i) {
    if (!texts[i] || !*texts[i]) continue;
    std::string rest;
    const std::string kind = firstWord(texts[i], &rest);
    std::string text;
    const std::string number = firstWord(rest, &text);
    const int value = std::atoi(number.c_str());
    if (kind == "size") {
      t.width = value;
      t.height = std::atoi(text.c_str());
      continue;
    }
    if (kind == "font") {
      t.fontSize = value;
      t.font = text;
      continue;
    }
    if (kind == "quiet") {
      t.quietId = static_cast<int16_t>(value);
      continue;
    }
    win::DialogControl c;
    c.id = static_cast<int16_t>(value);
    c.text = text;
    if (kind == "default")
      c.kind = win::DialogItem::DefaultButton;
    else if (kind == "button")
      c.kind = win::DialogItem::Button;
    else if (kind == "static")
      c.kind = win::DialogItem::Static;
    else if (kind == "label")
      c.kind = win::DialogItem::Label;
    else if (kind == "field")
      c.kind = win::DialogItem::ReadOnlyEdit;
    else if (kind == "edit")
      c.kind = win::DialogItem::Edit;
    else
      return false;  // our own table: a word it does not know is a fault of the table
    t.controls.push_back(c);
  }
  *out = t;
  return true;
}

bool vavuzoSelectDlgProc(win::HWND dialog, uint16_t message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_INITDIALOG) {
    vavuzoCentreWindow(dialog);
    const auto* data = reinterpret_cast<const VavuzoReviewData*>(lParam);
    if (data) {
      win::SetDlgItemText(dialog, kFieldSubject, data->subject);
      win::SetDlgItemText(dialog, kFieldSender, data->sender);
      win::SetDlgItemText(dialog, kFieldDate, data->date);
      win::SetDlgItemText(dialog, kFieldSize, data->size);
    }
    return true;
  }
  if (message != win::WM_COMMAND) return false;
  switch (wParam) {
    case 1000: win::EndDialog(dialog, kReviewSkipRemaining); return true;
    case 1001: win::EndDialog(dialog, kReviewGetRemaining); return true;
    case 1002: win::EndDialog(dialog, kReviewGet); return true;
    case 1003: win::EndDialog(dialog, kReviewSkip); return true;
    case 1012: win::EndDialog(dialog, kReviewOk); return true;
    default: return false;
  }
}

void vavuzoReviewMessages(uint8_t limitOn, FolderRef folder, const char* folderName, ListHandle list) {
  uint16_t count = 0;
  if (!list || lstCount(list, &count) || count == 0) return;
  win::SetDialogTemplates(vavuzoDialogTemplate);
  const win::HWND owner = win::FindWindow(kVavuzoMonitor, kVavuzoMonitor);
  const win::HINSTANCE instance = owner ? win::GetWindowInstance(owner) : 0;
  uint16_t k = 0;
  while (k < count) {
    MsgId id;
    MsgHandle msg = nullptr;
    if (!idAt(list, k, &id)) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 33), int{k} + 1);
      ++k;
      continue;
    }
    if (msgGetHandle(&msg, id, folder)) {
      vavuzoPrint(1, vavuzoText(kOmsnXerr, 34), int{k} + 1);
      ++k;
      continue;
    }
    VavuzoReviewData data;
    // Fields of 70, 1030 and 50 bytes: longer texts are cut to fit.
    copyCut(vavuzoTextAttr(msg, kAttrSubject), data.subject, sizeof data.subject);
    copyCut(vavuzoTextAttr(msg, kAttrSender), data.sender, sizeof data.sender);
    copyCut(vavuzoDateText(msg), data.date, sizeof data.date);
    if (limitOn) {
      int32_t total = 0;
      data.tooLarge = vavuzoLogSkipped(msg, folderName, &total) ? 1 : 0;
      std::snprintf(data.size, sizeof data.size, "%ld", static_cast<long>(total));
    }
    int result = win::DialogBoxParam(instance, data.tooLarge ? kVavuzoTooLargeDialog : kVavuzoSelectDialog, owner,
                                     vavuzoSelectDlgProc, reinterpret_cast<win::LPARAM>(&data));
    msgClose(msg);
    // A dialog that could not be made downloads nothing more of the folder.
    if (result < 0) result = kReviewSkipRemaining;
    // A message over the limit leaves the list whatever was answered.
    if (data.tooLarge && result != kReviewSkipRemaining) result = kReviewSkip;
    switch (result) {
      case kReviewGet: ++k; break;
      case kReviewSkip:
      case kReviewOk:
        lstDelete(list, k);
        --count;
        break;
      case kReviewSkipRemaining: lstDeleteRange(list, k, static_cast<uint16_t>(count - k)); return;
      case kReviewGetRemaining: return;
      default: ++k; break;
    }
  }
}
