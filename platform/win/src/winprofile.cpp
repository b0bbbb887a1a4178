// Profile strings over real INI files. Files are read afresh on every call:
// the system reads its few settings once at start-up, and a changed file is
// then seen at once, as Windows did.
#include "winprofile.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "win.h"

namespace win {
namespace {

std::string gWindowsDirOverride;

bool sameName(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// The value of key in section of the file, false when absent.
bool lookUp(const std::string& path, const char* section, const char* key, std::string* value) {
  if (!section || !key) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == ';') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      inSection = close != std::string::npos && sameName(trim(t.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    if (sameName(trim(t.substr(0, eq)), key)) {
      *value = trim(t.substr(eq + 1));
      return true;
    }
  }
  return false;
}

// The keys of section in file order, each once (spelled as first met).
std::vector<std::string> keysOf(const std::string& path, const char* section) {
  std::vector<std::string> keys;
  std::ifstream in(path, std::ios::binary);
  if (!in || !section) return keys;
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == ';') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      inSection = close != std::string::npos && sameName(trim(t.substr(1, close - 1)), section);
      continue;
    }
    size_t eq = t.find('=');
    if (!inSection || eq == std::string::npos) continue;
    std::string key = trim(t.substr(0, eq));
    if (key.empty()) continue;
    bool seen = false;
    for (const std::string& k : keys)
      if (sameName(k, key.c_str())) seen = true;
    if (!seen) keys.push_back(key);
  }
  return keys;
}

// Keys separated by NUL and ended by a second NUL. When they do not fit the
// list is cut, its last piece ended by two NULs, and the answer is size - 2.
int16_t copyKeys(const std::vector<std::string>& keys, char* out, int16_t size) {
  if (!out || size <= 0) return 0;
  if (size == 1) {
    out[0] = 0;
    return 0;
  }
  std::string all;
  for (const std::string& k : keys) {
    all += k;
    all += '\0';
  }
  const size_t room = static_cast<size_t>(size);
  if (all.size() + 1 <= room) {
    std::memcpy(out, all.data(), all.size());
    out[all.size()] = 0;
    return static_cast<int16_t>(all.size());
  }
  std::memcpy(out, all.data(), room - 2);
  out[room - 2] = 0;
  out[room - 1] = 0;
  return static_cast<int16_t>(room - 2);
}

int toInt(const std::string& v) {
  size_t i = 0;
  bool negative = false;
  if (i < v.size() && v[i] == '-') {
    negative = true;
    ++i;
  }
  long n = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
    n = n * 10 + (v[i] - '0');
    if (n > 0x7FFFFFFFL) n = 0x7FFFFFFFL;  // keeps an absurd value from overflowing
    ++i;
  }
  return static_cast<int>(negative ? -n : n);
}

int16_t copyOut(const std::string& v, char* out, int16_t size) {
  if (!out || size <= 0) return 0;
  size_t n = v.size() < static_cast<size_t>(size - 1) ? v.size() : static_cast<size_t>(size - 1);
  std::memcpy(out, v.data(), n);
  out[n] = 0;
  return static_cast<int16_t>(n);
}

std::string winIniPath() { return GetWindowsDirectory() + "/WIN.INI"; }

}  // namespace

std::string GetWindowsDirectory() {
  if (!gWindowsDirOverride.empty()) return gWindowsDirOverride;
  const char* env = std::getenv("WINDIR");
  if (env && *env) return env;
  char path[512];
  int16_t n = GetModuleFileName(0, path, sizeof path);
  std::string p(path, n > 0 ? static_cast<size_t>(n) : 0);
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

int GetPrivateProfileInt(const char* section, const char* key, int def, const char* path) {
  std::string v;
  if (!path || !lookUp(path, section, key, &v)) return def;
  return toInt(v);
}

int16_t GetPrivateProfileString(const char* section, const char* key, const char* def, char* out, int16_t size,
                                const char* path) {
  if (!key) return copyKeys(path ? keysOf(path, section) : std::vector<std::string>(), out, size);
  std::string v;
  if (!path || !lookUp(path, section, key, &v)) v = def ? def : "";
  return copyOut(v, out, size);
}

int GetProfileInt(const char* section, const char* key, int def) {
  return GetPrivateProfileInt(section, key, def, winIniPath().c_str());
}

int16_t GetProfileString(const char* section, const char* key, const char* def, char* out, int16_t size) {
  return GetPrivateProfileString(section, key, def, out, size, winIniPath().c_str());
}

namespace test {
void SetWindowsDirectory(const std::string& dir) { gWindowsDirOverride = dir; }
}  // namespace test

}  // namespace win
