// Finding programs and telling Windows programs from DOS programs.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fil.h"
#include "prgint.h"
#include "proc.h"

using namespace prgint;

bool prgProbeProgram(const char* dir, char* path, size_t size) {
  if (!path || size == 0) return false;
  std::string name = path;
  std::string full = name;
  if (dir) {
    std::string d = dir;
    bool slash = !d.empty() && (d.back() == '/' || d.back() == ':' || d.back() == '\\');
    if (d.size() + name.size() + 6 > size) return false;
    full = upper(d + (slash || d.empty() ? "" : "\\") + name);
  }
  if (full.size() + 1 > size) return false;
  size_t sep = full.find_last_of("\\/");
  size_t dot = full.find('.', sep == std::string::npos ? 0 : sep + 1);
  if (dot == std::string::npos) {
    static const char* const kExtensions[] = {".COM", ".EXE", ".BAT"};
    for (const char* ext : kExtensions) {
      std::string candidate = full + ext;
      if (candidate.size() + 1 > size) return false;
      if (filExists(candidate.c_str())) {
        std::memcpy(path, candidate.c_str(), candidate.size() + 1);
        return true;
      }
    }
    return false;
  }
  if (!filExists(full.c_str())) return false;
  std::memcpy(path, full.c_str(), full.size() + 1);
  return true;
}

bool prgFindProgram(const char* name, char* out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = 0;
  if (!name || !*name) return false;
  std::string n = name;
  auto probe = [&](const char* dir) {
    if (n.size() + 1 > size) return false;
    std::memcpy(out, n.c_str(), n.size() + 1);
    if (prgProbeProgram(dir, out, size)) return true;
    out[0] = 0;
    return false;
  };
  if (n.find_first_of(":\\/") != std::string::npos) return probe(nullptr);
  // A bare name is never looked for in the current directory: a program
  // planted there would run in place of the one meant.
  char dir[kPrgPathMax + 128];
  if (proc::GetWindowsDirectory(dir, sizeof dir) && probe(dir)) return true;
  if (proc::GetSystemDirectory(dir, sizeof dir) && probe(dir)) return true;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(';', start);
    if (end == std::string::npos) end = p.size();
    std::string entry = p.substr(start, end - start);
    // Empty entries and "." would mean the current directory.
    if (!entry.empty() && entry != "." && probe(entry.c_str())) return true;
    start = end + 1;
  }
  out[0] = 0;
  return false;
}

bool prgIsWindowsProgram(const char* path) {
  if (!path) return false;
  std::string p = path;
  if (p.size() < 5 || upper(p.substr(p.size() - 4)) != ".EXE") return false;
  FileNumber f = kFilNoFile;
  if (filOpen(path, "r", "r", &f) != 0) return false;
  bool windows = false;
  uint8_t b[4];
  if (filSeek(&f, 60, 0) == 0 && filReadExact(&f, b, 4) == 0) {
    uint32_t at = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
                  static_cast<uint32_t>(b[3]) << 24;
    uint8_t sig[2];
    if (at <= 0x7FFFFFBFu && filSeek(&f, static_cast<int32_t>(at), 0) == 0 && filReadExact(&f, sig, 2) == 0 &&
        sig[0] == 'N' && sig[1] == 'E' && filSeek(&f, static_cast<int32_t>(at + 62), 0) == 0 &&
        filReadExact(&f, b, 2) == 0) {
      uint16_t version = static_cast<uint16_t>(b[0] | b[1] << 8);
      windows = version >= 0x0100;
    }
  }
  filClose(&f);
  return windows;
}

bool prgLocateProgram(const char* command, char* out, size_t size) {
  std::string c = command ? command : "";
  std::string word = c.substr(0, c.find(' '));
  if (word.size() > 127) word.resize(127);
  char found[kPrgPathMax + 128];
  if (!prgFindProgram(word.c_str(), found, sizeof found)) {
    if (out && size) out[0] = 0;
    return false;
  }
  if (out && size) {
    size_t n = std::strlen(found);
    if (n + 1 > size) {
      out[0] = 0;
      return false;
    }
    std::memcpy(out, found, n + 1);
  }
  return prgIsWindowsProgram(found);
}
