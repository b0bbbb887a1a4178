// The clipboard file as a person may have left it: any bytes.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "util_fuzz.h"
#include "win.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = fuzz::scratch() + "/clip.txt";
  static const bool set = (::setenv("OMAIL_CLIPBOARD", file.c_str(), 1), true);
  (void)set;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  if (win::OpenClipboard(1)) {
    win::HGLOBAL h = win::GetClipboardData(win::CF_TEXT);
    if (const uint8_t* p = win::GlobalLock(h)) {
      const uint32_t n = win::GlobalSize(h);
      uint32_t i = 0;
      while (i < n && p[i]) ++i;
      if (i == n) std::abort();  // the text must end in a zero inside its block
      win::GlobalUnlock(h);
    }
    win::CloseClipboard();
  }
  win::test::ResetClipboard();
  if (win::test::LiveBlocks() != 0) std::abort();
  return 0;
}
