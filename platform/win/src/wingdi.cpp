// GDI of the Windows stand-in: printer device contexts of the text-grid
// printer (see win.h), the stand-in driver's set-up and the ports' saved
// environments.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dosfs.h"
#include "win.h"
#include "winuser.h"

namespace win {
namespace {

// Text is collected per page behind a handle and sent to a printer port. CreateDC opens the DOS
// device and enters a Printer in the shared state, TextOut places characters in that printer's
// rows, and Escape with NEWFRAME writes the rows out. Nothing reaches the port before NEWFRAME,
// and ENDDOC drops rows still waiting. DeleteDC closes the device. The one GdiState, used without
// locking, also holds driver names, environments and the switches set by the test functions.
constexpr int kCellWidth = 8, kCharHeight = 12, kLeading = 4;
constexpr int kLineHeight = kCharHeight + kLeading;
constexpr uint16_t kFirstDC = 0x2000;
constexpr size_t kDeviceNameBytes = 32;

struct Printer {
  uint16_t file = 0;                // DOS handle of the port
  std::map<int, std::string> page;  // line -> characters from column 1
  ABORTPROC abort = nullptr;
  bool started = false;
  // Set when a page could not be written; each later NEWFRAME then answers SP_OUTOFDISK without
  // writing. STARTDOC does not clear it, so printing again takes a new DC.
  bool failed = false;
};

struct GdiState {
  std::map<uint16_t, Printer> printers;
  uint16_t next = kFirstDC;
  std::set<std::string> drivers{"TEXTPRN"};
  std::map<std::string, std::vector<uint8_t>> environments;  // by port, upper case
  bool recording = false;
  std::vector<test::PrinterCall> calls;
  // Passed to the abort procedure by the next NEWFRAME, which resets it to 0.
  int16_t spoolerError = 0;
  int failCreate = 0;
};

GdiState& gs() {
  static GdiState s;
  return s;
}

std::string upper(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The driver name without a ".DRV" extension.
std::string driverKey(const char* driver) {
  std::string key = upper(driver);
  // "textprn.drv" becomes "TEXTPRN"; a bare ".DRV" is exactly four characters long and stays.
  if (key.size() > 4 && key.compare(key.size() - 4, 4, ".DRV") == 0) key.resize(key.size() - 4);
  return key;
}

// The DOS device of a port ("LPT1:" -> "LPT1"); empty for anything that is
// no printer or serial device, so that a port never names a file.
std::string portDevice(const char* port) {
  std::string name = upper(port);
  if (!name.empty() && name.back() == ':') name.pop_back();
  if (name == "PRN" || name == "AUX") return name;
  // One digit from 1 to 9 is required, so "LPT0" and "LPT10" are refused.
  if (name.size() == 4 && (name.compare(0, 3, "LPT") == 0 || name.compare(0, 3, "COM") == 0) && name[3] >= '1' &&
      name[3] <= '9')
    return name;
  return {};
}

// The pointer survives the creation and deletion of other DCs, because map nodes do not move, but
// not DeleteDC of this one or ResetPrinters.
Printer* find(HDC dc) {
  auto it = gs().printers.find(static_cast<uint16_t>(dc));
  return it == gs().printers.end() ? nullptr : &it->second;
}

void record(int16_t escape, int x, int y, std::string text) {
  if (gs().recording) gs().calls.push_back(test::PrinterCall{escape, x, y, std::move(text)});
}

bool writeAll(Printer& p, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    // dos::write takes a 16-bit count, so 40000 bytes go out as 16384, 16384 and 7232.
    const uint16_t chunk = static_cast<uint16_t>(std::min<size_t>(bytes.size() - at, 0x4000));
    uint16_t written = 0;
    // A short count is a failure even without an error code, which is how DOS reports a full disk.
    if (dos::write(p.file, bytes.data() + at, chunk, &written) != 0 || written != chunk) return false;
    at += chunk;
  }
  return true;
}

// The page's lines from line 1 to the last one drawn, then a form feed.
bool emitPage(Printer& p) {
  std::string out;
  const int last = p.page.empty() ? 0 : p.page.rbegin()->first;
  for (int line = 1; line <= last; ++line) {
    auto it = p.page.find(line);
    if (it != p.page.end()) {
      std::string text = it->second;
      while (!text.empty() && text.back() == ' ') text.pop_back();
      out += text;
    }
    out += "\r\n";
  }
  out += '\f';
  // Cleared before the write, so a page that fails is not kept for another try.
  p.page.clear();
  return writeAll(p, out);
}

}  // namespace

HDC CreateDC(const char* driver, const char* device, const char* port, const void*) {
  GdiState& s = gs();
  // Comes before the argument checks, so a call with bad arguments also uses up one forced
  // failure.
  if (s.failCreate > 0) {
    --s.failCreate;
    return HDC{};
  }
  if (!driver || !device || !port || !s.drivers.count(driverKey(driver))) return HDC{};
  const std::string name = portDevice(port);
  if (name.empty()) return HDC{};
  uint16_t file = 0;
  if (dos::open(name.c_str(), dos::kAccessWrite, &file) != 0) return HDC{};
  // The 16-bit counter wraps to 0 after handle 0xFFFF, and 0 would look like a failed CreateDC.
  if (s.next == 0) s.next = kFirstDC;
  const uint16_t handle = s.next++;
  Printer p;
  p.file = file;
  s.printers[handle] = p;
  return static_cast<HDC>(handle);
}

bool DeleteDC(HDC dc) {
  Printer* p = find(dc);
  if (!p) return false;
  dos::close(p->file);
  gs().printers.erase(static_cast<uint16_t>(dc));
  return true;
}

bool GetTextMetrics(HDC dc, TEXTMETRIC* metrics) {
  if (!find(dc) || !metrics) return false;
  metrics->tmHeight = kCharHeight;
  metrics->tmAveCharWidth = kCellWidth;
  metrics->tmMaxCharWidth = kCellWidth;
  metrics->tmExternalLeading = kLeading;
  return true;
}

bool TextOut(HDC dc, int x, int y, const char* text, int count) {
  Printer* p = find(dc);
  if (!p || !text || count < 0) return false;
  record(0, x, y, std::string(text, static_cast<size_t>(count)));
  // What lies left of or above the page's first cell starts in it.
  const int line = std::max(1, y / kLineHeight), column = std::max(1, x / kCellWidth);
  std::string& row = p->page[line];
  const size_t at = static_cast<size_t>(column - 1);
  // Rows only grow, padded with blanks; later text overwrites what it overlaps and leaves the
  // rest.
  if (row.size() < at + static_cast<size_t>(count)) row.resize(at + static_cast<size_t>(count), ' ');
  std::memcpy(row.data() + at, text, static_cast<size_t>(count));
  return true;
}

int16_t Escape(HDC dc, int16_t escape, int16_t, const void* in, void*) {
  Printer* p = find(dc);
  if (!p) return SP_ERROR;
  switch (escape) {
    case SETABORTPROC:
      record(escape, 0, 0, {});
      p->abort = reinterpret_cast<ABORTPROC>(const_cast<void*>(in));
      return 1;
    case STARTDOC:
      record(escape, 0, 0, in ? static_cast<const char*>(in) : "");
      p->started = true;
      return 1;
    case NEWFRAME: {
      record(escape, 0, 0, {});
      const int16_t error = gs().spoolerError;
      gs().spoolerError = 0;
      // Asked before anything is written, even when the error is 0; a false answer discards the
      // page.
      if (p->abort && !p->abort(dc, error)) {
        p->page.clear();
        return SP_APPABORT;
      }
      if (!find(dc)) return SP_ERROR;  // the abort procedure ended the job
      if (p->failed || !emitPage(*p)) {
        p->failed = true;
        return SP_OUTOFDISK;
      }
      return 1;
    }
    case ENDDOC:
      record(escape, 0, 0, {});
      p->started = false;
      p->page.clear();
      return 1;
    default:
      return SP_ERROR;
  }
}

int16_t TextPrinterExtDeviceMode(HWND, uint16_t, uint8_t* out, const char* device, const char*, const uint8_t* in,
                                 const char*, uint16_t mode) {
  if (mode == 0) return static_cast<int16_t>(kTextPrinterModeSize);
  if (mode & DM_COPY) {
    if (!out) return -1;
    // The caller's record is the base only with DM_MODIFY, and must then hold kTextPrinterModeSize
    // bytes; otherwise the result starts as zeros.
    if ((mode & DM_MODIFY) && in) {
      std::memcpy(out, in, kTextPrinterModeSize);
    } else {
      std::memset(out, 0, kTextPrinterModeSize);
    }
    // The mode always names the device it is for.
    std::memset(out, 0, kDeviceNameBytes);
    // At most 31 bytes are copied, so the zeroed field keeps its ending NUL.
    if (device) std::memcpy(out, device, std::min(std::strlen(device), kDeviceNameBytes - 1));
  }
  return IDOK;  // DM_PROMPT: no dialog to show
}

int16_t SetEnvironment(const char* port, const uint8_t* data, uint16_t count) {
  if (!port) return 0;
  auto& e = gs().environments[upper(port)];
  // Null data makes an empty range: the port's entry is emptied and the answer is 0. The key keeps
  // the colon, so "LPT1:" and "LPT1" are separate entries.
  e.assign(data, data ? data + count : data);
  return static_cast<int16_t>(e.size());
}

int16_t GetEnvironment(const char* port, uint8_t* out, uint16_t size) {
  auto it = gs().environments.find(upper(port));
  if (it == gs().environments.end() || !out) return 0;
  const size_t n = std::min<size_t>(size, it->second.size());
  if (n) std::memcpy(out, it->second.data(), n);
  return static_cast<int16_t>(n);
}

namespace test {
void AddPrinterDriver(const std::string& name) { gs().drivers.insert(driverKey(name.c_str())); }
void RecordPrinter() {
  gs().recording = true;
  gs().calls.clear();
}
const std::vector<PrinterCall>& PrinterCalls() { return gs().calls; }
void SetSpoolerError(int16_t error) { gs().spoolerError = error; }
void FailNextCreateDC(int n) { gs().failCreate = n; }
void ResetPrinters() {
  GdiState& s = gs();
  // The devices are closed first, since replacing the state would lose their DOS handles.
  for (auto& [handle, p] : s.printers) dos::close(p.file);
  s = GdiState{};
}
}  // namespace test

}  // namespace win
