// The clipboard and the current directory as rule variables 40 and 42.
// Inside the engine the clipboard's text is a long text with LF line ends;
// on the clipboard it is CF_TEXT with CR LF line ends and a terminating zero.
#include <cstring>
#include <vector>

#include "fil.h"
#include "log.h"
#include "ruleint.h"
#include "win.h"

static const char kSrc[] = "\\dev\\rule\\src\\rulclip.cpp";

namespace {

constexpr StatusCode kNoClipboard = 3262;
constexpr StatusCode kNoMemory = 12;
constexpr StatusCode kNoDirValue = 1285;
constexpr StatusCode kNoCurrentDir = 96;

// The window the clipboard is opened for: the program has none of its own.
constexpr win::HWND kOwner = 0;

}  // namespace

StatusCode rulClipboardGetText(AttrValue* out) {
  valSetEmpty(out);
  if (!win::OpenClipboard(kOwner)) return logErrorAt(kSrc, __LINE__)(kNoClipboard, "open the clipboard");
  StatusCode st = 0;
  const win::HGLOBAL data = win::GetClipboardData(win::CF_TEXT);
  if (const uint8_t* p = data ? win::GlobalLock(data) : nullptr) {
    const size_t size = win::GlobalSize(data);
    size_t n = 0;
    while (n < size && p[n]) ++n;
    const int16_t largest = memMaxHandleSize();
    if (largest >= 0 && n > size_t(largest)) n = size_t(largest);
    // CR LF pairs become LF first, so that a line does not end in a blank.
    std::vector<uint8_t> lines;
    lines.reserve(n);
    for (size_t i = 0; i < n; ++i)
      if (!(p[i] == '\r' && i + 1 < n && p[i + 1] == '\n')) lines.push_back(p[i]);
    win::GlobalUnlock(data);
    std::vector<uint8_t> clean(lines.size() + 1);
    size_t count = 0;
    intlNormalizeSpace(&count, clean.data(), kIntlKeepTab | kIntlKeepLf, lines.size(), lines.data());
    st = valSetLongText(out, clean.data(), count);
    if (st) valSetEmpty(out);
  }
  win::CloseClipboard();
  return st;
}

StatusCode rulClipboardSetText(AttrValue* value) {
  StatusCode st = kNoClipboard;
  const bool opened = win::OpenClipboard(kOwner);
  if (opened && win::EmptyClipboard()) st = 0;
  if (st == kNoClipboard) logErrorAt(kSrc, __LINE__)(kNoClipboard, "open the clipboard");
  if (st == 0 && value && value->type != kValEmpty) {
    st = valToLongText(value);
    std::vector<uint8_t> text;
    if (st == 0) text = valBytesOf(*value);
    if (st == 0 && !text.empty()) {
      size_t feeds = 0;
      for (uint8_t c : text) feeds += c == '\n';
      const win::HGLOBAL block = win::GlobalAlloc(win::GMEM_MOVEABLE, uint32_t(text.size() + feeds + 1));
      uint8_t* p = block ? win::GlobalLock(block) : nullptr;
      if (!p) {
        // The clipboard stays empty; the caller learns that memory ran out.
        if (block) win::GlobalFree(block);
        st = logErrorAt(kSrc, __LINE__)(kNoMemory, "clipboard text of %u bytes", unsigned(text.size()));
      } else {
        size_t w = 0;
        for (uint8_t c : text) {
          if (c == '\n') p[w++] = '\r';
          p[w++] = c;
        }
        p[w] = 0;
        win::GlobalUnlock(block);
        win::SetClipboardData(win::CF_TEXT, block);
      }
    }
  }
  if (opened) win::CloseClipboard();
  if (value) valFree(value);
  return st;
}

StatusCode rulGetCurrentDir(AttrValue* out) {
  valSetEmpty(out);
  char dir[256] = {};
  StatusCode st = filGetDir(dir, sizeof dir);
  if (st == kNoCurrentDir) st = 0;
  if (st) return st;
  const size_t n = std::strlen(dir);
  uint8_t p[256];
  p[0] = uint8_t(n > 255 ? 255 : n);
  std::memcpy(p + 1, dir, p[0]);
  valSetText(out, p);
  return 0;
}

StatusCode rulSetCurrentDir(AttrValue* value) {
  if (!value || value->type == kValEmpty) {
    if (value) valFree(value);
    return logErrorAt(kSrc, __LINE__)(kNoDirValue, nullptr);
  }
  StatusCode st = valToText(value);
  char dir[256] = {};
  if (st == 0) pstrToC(value->payload.data(), dir);
  valFree(value);
  if (st) return st;
  char full[129] = {};
  st = filFullPath(dir, full, sizeof full);
  if (st == 0) st = filSetDir(full);
  if (st == 0 && full[0] && full[1] == ':') st = filSetDrive(full[0]);
  if (st == kFilBadPath) return kRulBadArgument;
  if (st == kFilTooLong) return kRulTextTooLong;
  return st;
}
