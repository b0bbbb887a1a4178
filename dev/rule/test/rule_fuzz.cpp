// libFuzzer entry: one rule program block per call, as the rule database or
// another installation may hand it over. Every section is walked to its end
// with the length rule and every operand is read through the checked reads;
// nothing may be read outside the block.
#include <cstdint>
#include <cstring>
#include <vector>

#include "rule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> block(data, data + size);  // exactly the bytes: ASan watches the end
  const uint8_t* code = block.data();
  const uint8_t* end = code + block.size();
  for (int n = 0; n < 4; ++n) {
    uint16_t start = 0;
    if (rulSectionStart(code, block.size(), n, &start) || start == 0) continue;
    const uint8_t* at = code + start;
    for (int steps = 0; steps < 40000; ++steps) {
      StatusCode st = 0;
      const uint8_t op = rulPeekInstr(at, end, &st);
      if (st || op == opEnd) break;
      uint8_t u8 = 0;
      uint16_t u16 = 0;
      int32_t i32 = 0;
      rulReadU8(at + 1, end, &u8);
      rulReadU16(at + 1, end, &u16);
      rulReadI32(at + 1, end, &i32);
      rulInstrLength(at, end, false, &st);
      rulNextInstr(&at, end, true, &st);
      if (st) break;
    }
  }
  return 0;
}
