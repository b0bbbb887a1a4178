// Compiling source text in tests.
#pragma once

#include <string>
#include <vector>

#include "rule_test_util.h"

namespace ruletest {

// Turns source text into program bytes for tests, keeping the status, the compiler's result record
// and a copy of the code that outlives both handles.
struct Compiled {
  StatusCode status = 0;
  RuleCompileResult result;
  std::vector<uint8_t> code;
};

inline Compiled compileText(const std::string& text) {
  Compiled c;
  MemHandle src = nullptr;
  EXPECT_EQ(memPtrToHand(text.data(), &src, int16_t(text.size())), 0);
  MemHandle program = nullptr;
  c.status = rulCompile(src, &program, &c.result);
  // With no program handle, code stays empty.
  if (program) {
    const int32_t n = memGetHandleSizeLong(program);
    c.code.resize(size_t(n));
    if (n) memCopyOut(program, c.code.data(), int16_t(n));
    memDisposeHandle(program);
  }
  memDisposeHandle(src);
  return c;
}

}  // namespace ruletest
