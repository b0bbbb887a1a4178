// The clipboard (text only) and the Windows version. The clipboard holds one
// global block per format; it lives in the process and, when $OMAIL_CLIPBOARD
// names a file, also in that file, so that a person can put text in with an
// editor and read what a program copied. The file holds the CF_TEXT bytes
// without the terminating zero; it is read when the clipboard is opened and
// written when a changed clipboard is closed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "win.h"

namespace win {
namespace {

struct Clipboard {
  bool open = false;
  bool changed = false;
  HWND owner = 0;
  HGLOBAL text = 0;  // CF_TEXT, owned by the clipboard
};
Clipboard gClip;
bool gFailOpen = false;
bool gFailLock = false;

// A handle that names no block: its lock fails.
constexpr HGLOBAL kUnlockable = 0xFFFF;

void dropText() {
  if (gClip.text && gClip.text != kUnlockable) GlobalFree(gClip.text);
  gClip.text = 0;
}

const char* clipFile() {
  const char* p = std::getenv("OMAIL_CLIPBOARD");
  return p && *p ? p : nullptr;
}

// The file's text as the CF_TEXT block: up to its first zero byte, at most
// kClipboardFileMax bytes (the rest is not read). A missing file leaves the
// process's text as it is.
void loadFile() {
  const char* path = clipFile();
  if (!path) return;
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return;
  std::vector<uint8_t> bytes(kClipboardFileMax);
  size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  HGLOBAL h = ClipboardTextFromBytes(bytes.data(), n);
  dropText();
  gClip.text = h;
}

void saveFile() {
  const char* path = clipFile();
  if (!path) return;
  size_t n = 0;
  const uint8_t* p = nullptr;
  if (gClip.text && gClip.text != kUnlockable) {
    p = GlobalLock(gClip.text);
    const uint32_t size = GlobalSize(gClip.text);
    while (p && n < size && p[n]) ++n;
  }
  std::FILE* f = std::fopen(path, "wb");
  if (f) {
    if (n) std::fwrite(p, 1, n, f);
    std::fclose(f);
  }
  if (p) GlobalUnlock(gClip.text);
}

}  // namespace

HGLOBAL ClipboardTextFromBytes(const uint8_t* bytes, size_t count) {
  size_t n = 0;
  while (n < count && n < kClipboardFileMax && bytes[n]) ++n;
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, uint32_t(n + 1));
  if (!h) return 0;
  uint8_t* p = GlobalLock(h);
  if (!p) {
    GlobalFree(h);
    return 0;
  }
  if (n) std::memcpy(p, bytes, n);
  p[n] = 0;
  GlobalUnlock(h);
  return h;
}

bool OpenClipboard(HWND owner) {
  if (gClip.open || gFailOpen) return false;
  gClip.open = true;
  gClip.changed = false;
  gClip.owner = owner;
  loadFile();
  return true;
}

bool EmptyClipboard() {
  if (!gClip.open) return false;
  dropText();
  gClip.changed = true;
  return true;
}

HGLOBAL GetClipboardData(uint16_t format) {
  if (!gClip.open || format != CF_TEXT) return 0;
  if (gFailLock && gClip.text) return kUnlockable;
  return gClip.text;
}

HGLOBAL SetClipboardData(uint16_t format, HGLOBAL data) {
  if (!gClip.open || format != CF_TEXT || !data) return 0;
  if (data != gClip.text) dropText();
  gClip.text = data;
  gClip.changed = true;
  return data;
}

bool CloseClipboard() {
  if (!gClip.open) return false;
  if (gClip.changed) saveFile();
  gClip.open = false;
  gClip.changed = false;
  gClip.owner = 0;
  return true;
}

// Windows 3.10: the major version in the low byte, the minor in the next.
uint32_t GetVersion() { return 0x0A03; }

namespace test {
void FailClipboardOpen(bool on) { gFailOpen = on; }
void FailClipboardLock(bool on) { gFailLock = on; }
void ResetClipboard() {
  gClip.open = false;
  gClip.changed = false;
  dropText();
}
}  // namespace test

}  // namespace win
