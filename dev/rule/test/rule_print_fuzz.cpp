// libFuzzer entry: the printer entries of WIN.INI and the stored device
// mode, as a person or another program may have left them. The input up to
// its first "\n%%\n" is WIN.INI; the rest is the device mode as the
// settings hold it, in pieces of 255 bytes. The printer list is read, the
// choice found and described, the device mode read back and the printer
// dialog's list filled; nothing may be read outside the bytes given.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dosfs.h"
#include "fil.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "prnint.h"
#include "stg.h"
#include "util_fuzz.h"
#include "win.h"
#include "winprofile.h"
#include "winuser.h"

namespace {

bool ready() {
  static const bool done = [] {
    fuzz::mapScratchDrive('T');
    if (filInit() || memInit() || lstInit()) std::abort();
    logSetEnabled(false);
    win::test::SetWindowsDirectory(fuzz::scratch());
    win::test::RecordBoxes({});
    stgSetNotify(false);
    return true;
  }();
  return done;
}

int one(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t mark = input.find("\n%%\n");
  fuzz::writeHost("WIN.INI", input.substr(0, mark));
  const std::string mode = mark == std::string::npos ? std::string() : input.substr(mark + 4);
  stgFreeLayerLists(kStgDir);
  stgFreeLayerLists(kStgUser);
  if (stgNewLayerLists(kStgDir) || stgNewLayerLists(kStgUser)) std::abort();
  for (uint16_t id = kPrnSetModeFirst; id <= kPrnSetModeLast; ++id) {
    const size_t at = size_t(id - kPrnSetModeFirst) * 255;
    if (at < mode.size()) stgPutDirString(id, mode.substr(at, 255));
  }
  prnint::resetForTest();
  win::test::ResetWindows();
  prnReadDevices();
  for (uint16_t i = 0; i < prnCount(); ++i) {
    const PrinterEntry* e = prnEntry(int16_t(i));
    if (!e || e->device.size() > 64 || e->driver.size() > 64 || e->port.size() > 127) std::abort();
    uint8_t d[256];
    prnDescribe(int16_t(i), d);
  }
  if (prnCount() > kPrnMaxPrinters) std::abort();
  std::string device, driver, port;
  prnGetChoice(&device, &driver, &port);
  prnFindCurrent();
  prnPortIndex(port);
  std::string name;
  prnPortName(0, &name);
  const size_t kept = prnDeviceMode().size();
  if (!mode.empty() && kept != std::min<size_t>(mode.size(), 7 * 255)) std::abort();
  win::HWND dialog = win::CreateDialog(0, 190, 0, [](win::HWND, uint16_t, win::WPARAM, win::LPARAM) { return true; });
  prnFillPrinterList(dialog, 1);
  prnTakeListChoice(dialog, 1);
  win::DestroyWindow(dialog);
  stgFreeLayerLists(kStgDir);
  stgFreeLayerLists(kStgUser);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ready();
  one(data, size);
  fuzz::checkHandles(data, size, one);
  return 0;
}
