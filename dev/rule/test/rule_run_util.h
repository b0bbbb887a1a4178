// Running programs in tests: source compiled into a block, programs built
// from bytes, and runs in mode 4 or 0.
#pragma once

#include <string>
#include <vector>

#include "rule_test_util.h"
#include "rulrunint.h"
#include "tm.h"

namespace ruletest {

inline MemHandle compileToHandle(const std::string& text, StatusCode* status = nullptr) {
  MemHandle src = nullptr;
  EXPECT_EQ(memPtrToHand(text.data(), &src, int16_t(text.size())), 0);
  MemHandle program = nullptr;
  RuleCompileResult result;
  const StatusCode st = rulCompile(src, &program, &result);
  memDisposeHandle(src);
  if (status) *status = st;
  else EXPECT_EQ(st, 0) << text;
  return program;
}

// A program block from its bytes; the header is added in front when asked.
inline MemHandle programBytes(std::vector<uint8_t> body, bool header = true) {
  if (header) body.insert(body.begin(), {0, 8, 0, 0, 0, 0, 0, 0});
  MemHandle h = nullptr;
  EXPECT_EQ(memPtrToHand(body.data(), &h, int16_t(body.size())), 0);
  return h;
}

struct RunResult {
  StatusCode status = 0;
  AttrValue value;
  ~RunResult() { rulFreeRunValue(&value); }
};

inline void runProgram(MemHandle program, uint16_t mode, RunResult* out) {
  out->status = rulRun(program, mode, &out->value);
  memDisposeHandle(program);
}

inline void runText(const std::string& text, RunResult* out, uint16_t mode = 4) {
  StatusCode compiled = 0;
  MemHandle program = compileToHandle(text, &compiled);
  ASSERT_EQ(compiled, 0) << text;
  runProgram(program, mode, out);
}

inline NameId variableId(const char* name) {
  NameId id = 0;
  EXPECT_EQ(nmtLookup(P(name).data(), kNmtVariableName, 0, 0, &id), 0);
  return id;
}

// A list value of texts.
inline AttrValue textList(const std::vector<std::string>& items) {
  ListHandle list = nullptr;
  EXPECT_EQ(lstCreate(kValText, kLstVariable, 0, &list), 0);
  for (const std::string& s : items) EXPECT_EQ(lstInsertPStr(list, -1, P(s).data()), 0);
  AttrValue v;
  EXPECT_EQ(valSetList(&v, list), 0);
  return v;
}

inline std::string shownText(const AttrValue& v) {
  AttrValue copy;
  EXPECT_EQ(valCopy(&v, &copy), 0);
  valToText(&copy);
  std::string s = S(copy.payload.data());
  valFree(&copy);
  return s;
}

}  // namespace ruletest
