// The engine set up for tests: its resources compiled from the product's
// sources (res/rule.rsrc, res/nmt.rsrc and the shared lists' other
// fragments) and served from memory, the name table with its predefined
// names, a fake attribute manager, and the boxes recorded.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fil.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "nmt.h"
#include "rscc.h"
#include "rsc_memory_file.h"
#include "rsc.h"
#include "rule.h"
#include "ruleint.h"
#include "val.h"
#include "win.h"

namespace ruletest {

inline const RsccSource& source() {
  static RsccSource s;
  static bool built = false;
  if (!built) {
    std::vector<std::string> errors;
    for (const char* f :
         {"rule.rsrc", "nmt.rsrc", "prg.rsrc", "rulegram.rsrc", "rulcomp.rsrc", "tm.rsrc", "intl.rsrc", "pelko.rsrc", "rulenv.rsrc", "rulmsg.rsrc", "prn.rsrc", "rdb.rsrc"})
      EXPECT_TRUE(rsccParseFile(std::string(OMAIL_RES_DIR) + "/" + f, s, errors)) << f;
    EXPECT_TRUE(rsccResolve(s, errors));
    for (const std::string& e : errors) ADD_FAILURE() << e;
    built = true;
  }
  return s;
}

inline const std::vector<uint8_t>& fileBytes() {
  static std::vector<uint8_t> bytes;
  if (bytes.empty()) {
    std::vector<std::string> errors;
    EXPECT_TRUE(rsccBuildResourceFile(source(), bytes, errors));
    for (const std::string& e : errors) ADD_FAILURE() << e;
  }
  return bytes;
}

// Declared attribute types of the fake attribute manager.
inline std::map<uint16_t, uint16_t>& declared() {
  static std::map<uint16_t, uint16_t> d;
  return d;
}
inline StatusCode attrType(uint16_t attr, uint16_t* type) {
  auto it = declared().find(attr);
  if (it == declared().end()) return 82;
  *type = it->second;
  return 0;
}

// The rule database's selection as the engine saves and restores it.
inline RuleSelection& rdbSelection() {
  static RuleSelection s;
  return s;
}
inline StatusCode saveSelection(RuleSelection* out) {
  *out = rdbSelection();
  return 0;
}
inline StatusCode restoreSelection(const RuleSelection* in) {
  rdbSelection() = *in;
  return 0;
}

// Status lines shown by the dialogs in no-dialog mode.
inline std::vector<std::string>& statusLines() {
  static std::vector<std::string> s;
  return s;
}
inline void showStatus(const uint8_t* text) {
  if (text && text[0]) statusLines().emplace_back(reinterpret_cast<const char*>(text + 1), text[0]);
}

inline std::vector<uint8_t> P(const std::string& s) {
  std::vector<uint8_t> p(256, 0);
  p[0] = uint8_t(std::min<size_t>(s.size(), 255));
  std::memcpy(p.data() + 1, s.data(), p[0]);
  return p;
}
inline std::string S(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

inline AttrValue text(const std::string& s) {
  AttrValue v;
  valSetText(&v, P(s).data());
  return v;
}
inline AttrValue longValue(int32_t n) {
  AttrValue v;
  valSetLong(&v, n);
  return v;
}
inline AttrValue attrRef(NameId id) {
  AttrValue v;
  v.type = kValAttrRef;
  valPut16(v.payload.data(), id);
  return v;
}

// Brings the engine up over memory, lists and values that the caller
// started (or starts them when `startCore`).
inline void engineUp(bool startCore, void (*customise)(RulSeams&), RuleValueStack* stack, RuleStackSave* saved,
                     int16_t* file) {
  logSetEnabled(false);
  if (startCore) {
    ASSERT_EQ(memInit(), 0);
    ASSERT_EQ(lstInit(), 0);
    ASSERT_EQ(valInit(), 0);
  }
  rscmem::bytes() = fileBytes();
  rscSetFileOps(&rscmem::kOps);
  rscInit();
  ASSERT_EQ(rscOpenFile("OMAILUTL.RSC", file), 0);
  ASSERT_EQ(nmtInit(1), 0);
  ValSeams vs;
  vs.variable = [](NameId id, AttrValue* out) { return rulGetVariable(id, out); };
  vs.currentMessageAttr = [](NameId id, uint8_t flag, AttrValue* out) {
    return rulGetCurrentMessageAttr(id, flag, out);
  };
  valSetSeams(&vs);
  declared().clear();
  statusLines().clear();
  rdbSelection() = RuleSelection{};
  RulSeams rs;
  rs.attrType = attrType;
  rs.saveSelection = saveSelection;
  rs.restoreSelection = restoreSelection;
  rs.showStatus = showStatus;
  if (customise) customise(rs);
  rulSetSeams(&rs);
  rulint::resetForTest();
  win::test::RecordBoxes({});
  ASSERT_EQ(rulInit(), 0);
  rulStackBegin(stack, saved);
}

inline void engineDown(const RuleStackSave* saved) {
  rulStackEnd(saved);
  EXPECT_EQ(rulShutdown(), 0);
  rulSetSeams(nullptr);
  valSetSeams(nullptr);
  win::test::StopRecording();
  nmtTerm();
  rscInit();
  rscSetFileOps(nullptr);
}

class Engine : public ::testing::Test {
 protected:
  RuleValueStack stack_{};
  RuleStackSave saved_;
  int16_t file_ = -1;

  void SetUp() override { engineUp(true, nullptr, &stack_, &saved_, &file_); }
  void TearDown() override { engineDown(&saved_); }
};

}  // namespace ruletest
