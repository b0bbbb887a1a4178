// Shared by the international services' tests: the module's resources taken
// from res/intl.rsrc and res/xlat.rsrc through the resource compiler's
// parser, served by a fake resource source, and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "intl.h"
#include "rscc.h"
#include "winprofile.h"

// Resources are looked up by type and ID. Tests change the bytes directly to build damaged or
// special ones.
struct FakeResources {
  std::map<std::pair<std::string, int16_t>, std::vector<uint8_t>> items;
  bool mapped = true;  // the language map has entries
};
inline FakeResources gRes;

inline StatusCode fakeLoad(const char* type, int16_t id, std::vector<uint8_t>* out) {
  auto it = gRes.items.find({type, id});
  // A missing resource returns a nonzero status and leaves out as it was.
  if (it == gRes.items.end()) return 67;
  *out = it->second;
  return 0;
}
// Does no mapping of its own: it reports the flag the test chose, even when the load fails.
inline StatusCode fakeLoadMapped(const char* type, int16_t id, std::vector<uint8_t>* out, bool* wasMapped) {
  *wasMapped = gRes.mapped;
  return fakeLoad(type, id, out);
}

// Parses resource source text (and optionally the module's fragment) into gRes.
inline void loadSources(const std::vector<std::string>& texts, bool withModuleFragment) {
  RsccSource s;
  std::vector<std::string> errors;
  if (withModuleFragment) {
    for (const char* fragment : {"/res/intl.rsrc", "/res/xlat.rsrc"}) {
      // A failed ASSERT leaves only this helper, not the calling test, which runs on with the
      // resources of the previous load.
      ASSERT_TRUE(rsccParseFile(std::string(OMAIL_SOURCE_DIR) + fragment, s, errors)) << errors[0];
    }
  }
  for (const std::string& t : texts) { ASSERT_TRUE(rsccParse(t, "test.rsrc", s, errors)) << errors[0]; }
  ASSERT_TRUE(rsccResolve(s, errors)) << errors[0];
  // Each call replaces the whole store, and only once everything has been parsed and resolved.
  // Changes made to gRes by hand must therefore come after it.
  gRes.items.clear();
  for (const RsccResource& r : s.resources)
    gRes.items[{std::string(r.type.begin(), r.type.end()), r.id}] = r.data;
}

// The buffer is always 256 bytes, so functions under test can lengthen the text in place. The text
// may have at most 255 characters.
inline std::vector<uint8_t> P(const std::string& s) {
  std::vector<uint8_t> v(256, 0);
  v[0] = static_cast<uint8_t>(s.size());
  for (size_t i = 0; i < s.size(); ++i) v[1 + i] = static_cast<uint8_t>(s[i]);
  return v;
}
inline std::string S(const uint8_t* pstr) { return std::string(reinterpret_cast<const char*>(pstr + 1), pstr[0]); }

// A file that cannot be opened gives an empty vector, not an error, so callers have to check the
// size.
inline std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A fresh temporary folder holding WIN.INI (empty by default).
class IntlTest : public ::testing::Test {
 protected:
  // Leaves intlInit to the tests, so they can alter resources first. mkdtemp overwrites the X's,
  // which is why it gets a writable, terminated copy of the path.
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/inXXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back(0);
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
    win::test::SetWindowsDirectory(dir_);
    IntlResourceOps ops;
    ops.load = fakeLoad;
    ops.loadMapped = fakeLoadMapped;
    intlSetResourceOps(&ops);
    gRes.mapped = true;
    loadSources({}, true);
  }
  void TearDown() override {
    // Resets the module first, so nothing it kept from this test's resources reaches the next one.
    intlReset();
    intlSetResourceOps(nullptr);
    win::test::SetWindowsDirectory("");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void writeWinIni(const std::string& text) {
    std::ofstream f(dir_ + "/WIN.INI", std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::string dir_;
};
