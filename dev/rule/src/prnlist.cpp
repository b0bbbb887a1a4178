// Printing: the printer list from WIN.INI ([devices] "device=driver,port,..."
// with the ports' positions among the keys of [ports]), the user's choice
// and the device mode in the settings store, selection, the printer
// dialog's list and the driver's set-up, and saving the state around a
// print into a file.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "intl.h"
#include "log.h"
#include "modreg.h"
#include "prnint.h"
#include "rsc.h"
#include "stg.h"
#include "stub.h"
#include "winprofile.h"
#include "winuser.h"

static const char kSrc[] = "\\dev\\rule\\src\\prnlist.cpp";

namespace prnint {
namespace {
Job gJob;
}  // namespace
Job& job() { return gJob; }
void resetForTest() { gJob = Job{}; }

void programString(uint16_t id, uint8_t* out) {
  // The texts of the program that hosts printing.
  const char* text = "";
  switch (id) {
    case 486: text = "Printing on ^0 (^1)"; break;
    case 487: text = "Mail"; break;
    case 491: text = "Not every printer of WIN.INI could be listed."; break;
    case 492: text = "^0 on ^1"; break;
    case 493: text = "No printer is installed."; break;
    default: break;
  }
  pstrFromC(text, out);
}
}  // namespace prnint

using prnint::job;

namespace {

bool sameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// The choice and the device mode: per directory in this program.
bool perDir() { return stubPrinterSettingsPerDir() != 0; }
// perDir chooses the store, and the put, delete and has helpers make the same test, so that a
// value is looked for where it was written. A setting is read up to 255 bytes, the size of the
// pieces into which prnSetup cuts the device mode.
std::string choiceGet(uint16_t id) { return perDir() ? stgGetDirString(id, 255) : stgGetString(id, 255); }
bool choicePut(uint16_t id, const std::string& v) { return perDir() ? stgPutDirString(id, v) : stgPutString(id, v); }
void choiceDelete(uint16_t id) {
  if (perDir())
    stgDeleteDirSetting(id);
  else
    stgDeleteSetting(id);
}
bool choiceHas(uint16_t id) { return perDir() ? stgHasDirUserValue(id) : stgHasUserValue(id); }

// Joins the stored pieces of the device mode in id order and keeps the result in the job; haveMode
// makes later calls return at once. A new mode therefore has to go to both the job and the
// settings, as prnSetup does.
void readMode() {
  prnint::Job& j = job();
  if (j.haveMode) return;
  j.haveMode = true;
  j.mode.clear();
  for (uint16_t id = kPrnSetModeFirst; id <= kPrnSetModeLast; ++id) {
    if (!choiceHas(id)) continue;
    const std::string piece = choiceGet(id);
    j.mode.insert(j.mode.end(), piece.begin(), piece.end());
  }
  j.savedMode = !j.mode.empty();
  // The zero block only stands in for a mode that is not stored. savedMode stays false, and
  // prnSetup then does not hand the block to the driver.
  if (!j.savedMode) j.mode.assign(win::kTextPrinterModeSize, 0);
}

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

}  // namespace

void prnint::deleteChoice() { choiceDelete(kPrnSetChoice); }

// ---- WIN.INI -----------------------------------------------------------------------------

std::vector<std::string> prnProfileKeys(const char* section, int16_t size, bool* cut) {
  std::vector<char> buffer(size_t(size), 0);
  // A null key asks Windows for the names of all the keys in the section, each ended by a zero
  // byte. When they do not fit, the return value is size - 2, which is what the cut test looks
  // for.
  const int16_t n = win::GetProfileString(section, nullptr, "", buffer.data(), size);
  if (cut) *cut = n == size - 2;
  std::vector<std::string> keys;
  size_t at = 0;
  while (at < size_t(n) && buffer[at]) {
    const size_t end = std::find(buffer.begin() + long(at), buffer.begin() + n, '\0') - buffer.begin();
    keys.emplace_back(buffer.data() + at, end - at);
    at = end + 1;
  }
  // A list cut short ends in a piece of a key.
  if (n == size - 2 && !keys.empty()) keys.pop_back();
  return keys;
}

// A port's number is its position from 0 among the keys of [ports], so it holds only while that
// section keeps its order. prnPortIndex is the way back. On failure *out is left as it was.
bool prnPortName(int16_t number, std::string* out) {
  const std::vector<std::string> ports = prnProfileKeys("ports", 650, nullptr);
  if (number < 0 || size_t(number) >= ports.size()) return false;
  *out = ports[size_t(number)];
  return true;
}

int16_t prnPortIndex(const std::string& port) {
  const std::vector<std::string> ports = prnProfileKeys("ports", 650, nullptr);
  for (size_t i = 0; i < ports.size(); ++i)
    if (sameNoCase(ports[i], port)) return int16_t(i);
  return -1;
}

// A name of fewer than two characters counts as not listed, so an empty stored choice makes
// prnGetChoice take the default device.
bool prnDeviceListed(const std::string& device) {
  if (device.size() < 2) return false;
  for (const std::string& k : prnProfileKeys("devices", 650, nullptr))
    if (sameNoCase(k, device)) return true;
  return false;
}

void prnDefaultDevice(std::string* device, std::string* driver, std::string* port) {
  char text[256] = {};
  win::GetProfileString("windows", "device", ",,,", text, sizeof text);
  const std::string s = text;
  // The value has the form device,driver,port. Text,TTY,LPT1: has its commas at 4 and 8, which
  // gives Text, TTY and LPT1:. Without any comma the driver and the port come back empty.
  const size_t a = s.find(','), b = a == std::string::npos ? a : s.find(',', a + 1);
  *device = trimmed(s.substr(0, a));
  *driver = a == std::string::npos ? std::string() : trimmed(s.substr(a + 1, b == std::string::npos ? b : b - a - 1));
  *port = b == std::string::npos ? std::string() : trimmed(s.substr(b + 1));
}

// Splits at the first = and then at the first comma only: Text=TTY,LPT1:,COM1: gives the port
// LPT1:,COM1: with both names in it. With addExtension the driver becomes TTY.DRV; a driver that
// already has a dot is kept.
void prnParseDeviceLine(const std::string& text, bool addExtension, std::string* driver, std::string* device,
                        std::string* port) {
  const size_t eq = text.find('=');
  *device = trimmed(text.substr(0, eq));
  const std::string rest = eq == std::string::npos ? std::string() : text.substr(eq + 1);
  const size_t comma = rest.find(',');
  *driver = trimmed(rest.substr(0, comma));
  *port = comma == std::string::npos ? std::string() : trimmed(rest.substr(comma + 1));
  if (addExtension && !driver->empty() && driver->find('.') == std::string::npos) *driver += ".DRV";
}

// Makes one entry for each port of a device, not one for each device: TTY,LPT1:,COM1: under one
// name fills two entries. A value without a comma has no port and gives none. Entries past
// kPrnMaxPrinters are dropped.
StatusCode prnReadDevices() {
  prnint::Job& j = job();
  j.count = 0;
  for (const std::string& device : prnProfileKeys("devices", 650, nullptr)) {
    if (j.count >= kPrnMaxPrinters) break;
    char value[340] = {};
    win::GetProfileString("devices", device.c_str(), "", value, sizeof value);
    const std::string v = value;
    size_t comma = v.find(',');
    const std::string driver = trimmed(v.substr(0, comma));
    while (comma != std::string::npos && j.count < kPrnMaxPrinters) {
      const size_t next = v.find(',', comma + 1);
      const std::string port = trimmed(v.substr(comma + 1, next == std::string::npos ? next : next - comma - 1));
      // Must come before the test for an empty port, or the continue would meet the same comma for
      // ever.
      comma = next;
      if (port.empty()) continue;
      PrinterEntry& e = j.entries[j.count++];
      e = PrinterEntry{};
      e.device = cut(device, 64);
      e.driver = cut(driver, 64);
      e.port = cut(port, 127);
      e.portNumber = prnPortIndex(e.port);
    }
  }
  return 0;
}

StatusCode prnLoadPrinters() {
  prnint::Job& j = job();
  // Loads once per job. loaded is set only after the resource has been read, so after a failed
  // call the next one tries again in full.
  if (j.loaded) return 0;
  MemHandle h = rscGetResource("HEXA", 1042);
  if (!h) {
    const StatusCode st = rscLastError() ? rscLastError() : StatusCode(67);
    return logErrorAt(kSrc, __LINE__)(st, "HEXA 1042");
  }
  const uint8_t* p = memLockHandle(h);
  j.hexa.assign(p, p + std::min<size_t>(memGetHandleSize(h), 6));
  memUnlockHandle(h);
  rscReleaseResource("HEXA", 1042);
  intlGetIndString(j.text1024, 1024, 8);
  j.loaded = true;
  prnReadDevices();
  j.s.layout.line = j.s.layout.column = 1;
  j.s.current = -1;
  return 0;
}

uint16_t prnCount() { return job().count; }
// The pointer leads into the job's own table, whose entries prnReadDevices and prnSelect
// overwrite; an index out of range gives null.
const PrinterEntry* prnEntry(int16_t index) {
  if (index < 0 || index >= int16_t(job().count)) return nullptr;
  return &job().entries[index];
}

// ---- the choice -----------------------------------------------------------------------------

const std::vector<uint8_t>& prnDeviceMode() {
  readMode();
  return job().mode;
}

void prnGetChoice(std::string* device, std::string* driver, std::string* port) {
  readMode();
  const std::string c = choiceGet(kPrnSetChoice);
  const size_t a = c.find(','), b = a == std::string::npos ? a : c.find(',', a + 1);
  *device = c.substr(0, a);
  *driver = a == std::string::npos ? std::string() : c.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  *port = b == std::string::npos ? std::string() : c.substr(b + 1);
  // Only the device name is checked. If it has gone from [devices], all three parts are replaced
  // by the default, never a mix of stored and default ones.
  if (!prnDeviceListed(*device)) prnDefaultDevice(device, driver, port);
}

// The arguments come driver first, but the stored text is device first, the order in which
// prnGetChoice splits it.
void prnSaveChoice(const std::string& driver, const std::string& device, const std::string& port) {
  choicePut(kPrnSetChoice, device + "," + driver + "," + port);
}

int16_t prnFindCurrent() {
  std::string device, driver, port;
  prnGetChoice(&device, &driver, &port);
  const prnint::Job& j = job();
  for (uint16_t i = 0; i < j.count; ++i) {
    const PrinterEntry& e = j.entries[i];
    if (sameNoCase(e.device, device) && sameNoCase(e.driver, driver) && sameNoCase(e.port, port)) return int16_t(i);
  }
  return -1;
}

StatusCode prnDescribe(int16_t index, uint8_t* out) {
  out[0] = 0;
  const prnint::Job& j = job();
  if (index == -1) index = j.s.current;
  if (index < 0 || index >= int16_t(j.count)) return kPrnNoPrinter;
  const PrinterEntry& e = j.entries[index];
  uint8_t tmpl[256] = {}, device[256] = {}, port[256] = {};
  intlGetIndString(tmpl, 3000, 4);
  std::string name = cut(e.device, 24);
  name.resize(24, ' ');
  pstrFromC(name.c_str(), device);
  pstrFromC(e.port.c_str(), port);
  pstrFormat(out, tmpl, {device, port});
  return 0;
}

// ---- selection ---------------------------------------------------------------------------

StatusCode prnSelect(int16_t printer, int16_t port, const char* file) {
  if (StatusCode st = prnLoadPrinters()) return st;
  prnint::Job& j = job();
  const bool named = file && *file;
  // Taken before printer is replaced below, since it records what the caller left open and not
  // what was found.
  j.s.defaultSelection = printer < 0 && port < 0 && !named;
  if (printer < 0 || printer >= int16_t(j.count)) {
    // An index out of range means the user's choice. If that is not in the table, a print into a
    // file goes on with entry 0, and other output fails.
    printer = prnFindCurrent();
    if (printer == -1) {
      if (!named) return kPrnNoPrinter;
      printer = 0;
    }
  }
  // A selection starts without an open printer or print file.
  if (j.dc != win::HDC{}) prnClosePrinter(&j.dc);
  if (j.streamOpen) {
    fstrClose(&j.stream);
    j.streamOpen = false;
  }
  PrinterEntry& e = j.entries[printer];
  if (named) {
    j.s.path = file;
    e.flags &= uint8_t(~kPrnToPrinter);
    j.s.toFile = true;
  } else {
    j.s.path = "OMAIL.PRN";
    e.flags |= kPrnToPrinter;
    j.s.toFile = false;
  }
  if (port < 0) port = e.portNumber;
  std::string portName;
  // prnPortName fails for a number with no key in [ports]. Such a port is accepted only with a
  // file name, and then neither the entry's port nor the stored choice changes.
  const bool known = port >= 0 && prnPortName(port, &portName);
  if (known) {
    e.port = cut(portName, 127);
    e.portNumber = port;
    prnSaveChoice(e.driver, e.device, e.port);
  } else if (!named) {
    // A file needs no port: only the printer's own output fails here.
    return kPrnBadPort;
  }
  j.s.layout.minColumn = 1;
  j.s.layout.maxColumn = 77;
  j.s.layout.top = 1;
  j.s.layout.bottom = 60;
  // The limits must be set before this call, since -1 makes prnSetMargins copy minColumn and
  // maxColumn: the margins become 1 and 77.
  prnSetMargins(-1, -1);
  j.s.current = printer;
  return 0;
}

// ---- state around a print into a file ------------------------------------------------------

void prnSaveState(PrnState* out) {
  *out = job().s;
  // The choice is kept in the settings store, where prnGetChoice reads it, so it is added to the
  // copy for prnRestoreState to write back.
  prnGetChoice(&out->device, &out->driver, &out->port);
}

// Puts back the whole state except device, driver and port, which keep the job's present values.
// The saved three go to the settings store instead, and only when none is empty.
void prnRestoreState(const PrnState& in) {
  PrnState& s = job().s;
  const std::string device = s.device, driver = s.driver, port = s.port;
  s = in;
  s.device = device;
  s.driver = driver;
  s.port = port;
  if (!in.device.empty() && !in.driver.empty() && !in.port.empty()) prnSaveChoice(in.driver, in.device, in.port);
}

uint8_t prnGetAppend() { return job().s.layout.append; }
void prnSetAppend(uint8_t value) { job().s.layout.append = value; }
uint8_t prnGetMode2() { return job().s.layout.mode2; }

// ---- the printer dialog --------------------------------------------------------------------

namespace {

// Each device of [devices] with each of its ports but the null port.
struct Pair {
  std::string device, driver, port;
};
// Works from WIN.INI and not from the job's table, so neither kPrnMaxPrinters nor the cut of long
// names applies. prnFillPrinterList and prnTakeListChoice both count in the order it gives.
std::vector<Pair> listPairs(bool* cut) {
  std::vector<Pair> pairs;
  char nullPort[64] = {};
  win::GetProfileString("windows", "NullPort", "", nullPort, sizeof nullPort);
  for (const std::string& device : prnProfileKeys("devices", 650, cut)) {
    char value[340] = {};
    win::GetProfileString("devices", device.c_str(), "", value, sizeof value);
    const std::string v = value;
    size_t comma = v.find(',');
    const std::string driver = trimmed(v.substr(0, comma));
    while (comma != std::string::npos) {
      const size_t next = v.find(',', comma + 1);
      const std::string port = trimmed(v.substr(comma + 1, next == std::string::npos ? next : next - comma - 1));
      comma = next;
      if (!port.empty() && !sameNoCase(port, nullPort)) pairs.push_back(Pair{device, driver, port});
    }
  }
  return pairs;
}

void warn(uint16_t id) {
  uint8_t text[256] = {};
  prnint::programString(id, text);
  shlAlert(text);
}

}  // namespace

// The list control is an edit-less stand-in: the lines go to the dialog's
// item as text, one per line; the choice is the line the item's text names.
StatusCode prnFillPrinterList(win::HWND dialog, int listControl) {
  bool cut = false;
  const std::vector<Pair> pairs = listPairs(&cut);
  if (cut) warn(491);
  if (pairs.empty()) {
    warn(493);
    return kPrnCancelled;
  }
  std::string device, driver, port;
  prnGetChoice(&device, &driver, &port);
  std::string lines;
  size_t chosen = 0;
  uint8_t tmpl[256] = {};
  prnint::programString(492, tmpl);
  for (size_t i = 0; i < pairs.size(); ++i) {
    uint8_t d[256] = {}, p[256] = {}, line[256] = {};
    pstrFromC(pairs[i].device.c_str(), d);
    pstrFromC(pairs[i].port.c_str(), p);
    pstrFormat(line, tmpl, {d, p});
    lines.append(reinterpret_cast<const char*>(line + 1), line[0]);
    lines += '\n';
    // The driver is not compared. Without a match chosen stays 0, the first line.
    if (sameNoCase(pairs[i].device, device) && sameNoCase(pairs[i].port, port)) chosen = i;
  }
  win::SetDlgItemText(dialog, listControl, lines.c_str());
  win::SetDlgItemText(dialog, listControl + 1, std::to_string(chosen).c_str());
  return 0;
}

// Rebuilds the list and uses the number as an index, so WIN.INI must be unchanged since
// prnFillPrinterList for the number to name the same line. Text that is no number reads as 0, the
// first pair.
StatusCode prnTakeListChoice(win::HWND dialog, int listControl) {
  char selected[16] = {};
  win::GetDlgItemText(dialog, listControl + 1, selected, sizeof selected);
  const std::vector<Pair> pairs = listPairs(nullptr);
  const size_t n = size_t(std::strtoul(selected, nullptr, 10));
  if (n >= pairs.size()) return kPrnNoPrinter;
  prnSaveChoice(pairs[n].driver, pairs[n].device, pairs[n].port);
  return 0;
}

StatusCode prnSetup(win::HWND window) {
  std::string device, driver, port;
  prnGetChoice(&device, &driver, &port);
  if (device.empty() || driver.empty() || port.empty()) {
    logErrorAt(kSrc, __LINE__)(kPrnNoPrinter, "no printer chosen");
    shlError(kPrnNoPrinter);
    return kPrnShown;
  }
  const std::string file = driver + ".DRV";
  const uint16_t module = modreg::LoadLibrary(file.c_str());
  if (module < 32) return logErrorAt(kSrc, __LINE__)(kPrnShown, "driver %s not loaded", file.c_str());
  prnint::Job& j = job();
  readMode();
  // The entry at ordinal 90 is preferred; the one at ordinal 13 is looked up only when the first
  // is missing.
  auto ext = reinterpret_cast<win::EXTDEVICEMODE>(modreg::GetProcAddress(module, uint16_t(90)));
  auto old = ext ? nullptr : reinterpret_cast<win::DEVICEMODE>(modreg::GetProcAddress(module, uint16_t(13)));
  StatusCode st = 0;
  int16_t answer = 0;
  std::vector<uint8_t> block;
  if (ext) {
    // With no output block and mode 0 the call only returns the number of bytes the driver's mode
    // needs.
    const int16_t size = ext(window, module, nullptr, device.c_str(), port.c_str(), nullptr, nullptr, 0);
    if (size <= 0) {
      st = logErrorAt(kSrc, __LINE__)(kPrnShown, "driver %s gives no device mode", file.c_str());
    } else {
      block.assign(size_t(size), 0);
      // A saved mode of another device is given this device's name.
      std::vector<uint8_t> in = j.mode;
      if (j.savedMode && in.size() >= 32 &&
          std::strncmp(reinterpret_cast<const char*>(in.data()), device.c_str(), 31) != 0) {
        std::memset(in.data(), 0, 32);
        std::memcpy(in.data(), device.data(), std::min<size_t>(device.size(), 31));
      }
      if (in.size() < block.size()) in.resize(block.size(), 0);
      uint16_t mode = win::DM_COPY;
      if (j.savedMode) mode |= win::DM_MODIFY;
      // The driver is asked to show its dialog only when there is a window; without one it just
      // fills in the block.
      if (window) mode |= win::DM_PROMPT;
      answer = ext(window, module, block.data(), device.c_str(), port.c_str(), j.savedMode ? in.data() : nullptr,
                   nullptr, mode);
    }
  } else if (old) {
    // A driver of this kind takes no mode as an argument: the saved one goes in through the port's
    // environment, and the result is read back from there below.
    if (j.savedMode) win::SetEnvironment(port.c_str(), j.mode.data(), uint16_t(j.mode.size()));
    answer = window ? old(window, module, device.c_str(), port.c_str()) : int16_t(win::IDOK);
    block.assign(win::kTextPrinterModeSize, 0);
    const int16_t got = win::GetEnvironment(port.c_str(), block.data(), uint16_t(block.size()));
    if (got <= 0) {
      // A driver without an environment: only the device name.
      block.assign(32, 0);
      std::memcpy(block.data(), device.data(), std::min<size_t>(device.size(), 31));
    } else {
      block.resize(size_t(got));
    }
  } else {
    st = logErrorAt(kSrc, __LINE__)(kPrnShown, "driver %s has no set-up", file.c_str());
  }
  // ext and old point into the module, so it is freed only after their last call.
  modreg::FreeLibrary(module);
  constexpr size_t kStoredMost = size_t(kPrnSetModeLast - kPrnSetModeFirst + 1) * 255;
  if (st == 0 && answer == win::IDOK && block.size() > kStoredMost) {
    // A mode cut to fit the settings would no longer be the driver's.
    st = logInternalErrorAt(kSrc, __LINE__)(103, "device mode of %u bytes", unsigned(block.size()));
  }
  // An answer other than IDOK leaves both the job's mode and the settings as they were.
  if (st == 0 && answer == win::IDOK) {
    j.mode = block;
    j.savedMode = true;
    for (uint16_t id = kPrnSetModeFirst; id <= kPrnSetModeLast; ++id) {
      // Each id is deleted first, so that a shorter mode leaves no old piece behind for readMode
      // to append. A block of 300 bytes fills two ids, with 255 and 45 bytes.
      choiceDelete(id);
      const size_t at = size_t(id - kPrnSetModeFirst) * 255;
      if (at < block.size())
        choicePut(id, std::string(reinterpret_cast<const char*>(block.data()) + at, std::min<size_t>(255, block.size() - at)));
    }
  }
  if (window) win::SetFocus(window);
  return st;
}
