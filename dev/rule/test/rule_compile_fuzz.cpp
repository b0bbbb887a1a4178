// libFuzzer entries over the compiler and the lister.
// rule_compile_fuzz: arbitrary source text. A compile either fails with a
// status and no program, or gives a program whose section 0 walks with the
// length rule to its opEnd, whose jumps all land inside the block, and
// whose listing compiles back to the same bytes.
// rule_list_fuzz (RULE_FUZZ_LIST): arbitrary program bytes through the
// analyser: a status or a listing, nothing read outside the block.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lst.h"
#include "mem.h"
#include "nmt.h"
#include "rsc.h"
#include "rsc_memory_build.h"
#include "rscc.h"
#include "rule.h"
#include "tm.h"
#include "val.h"
#include "log.h"

namespace {


bool start() {
  logSetEnabled(false);
  std::vector<std::string> errors;
  if (!rscmem::build(OMAIL_RES_DIR, {"rule.rsrc", "nmt.rsrc", "prg.rsrc", "rulegram.rsrc", "rulcomp.rsrc", "tm.rsrc"}, &errors)) return false;
  if (memInit() || lstInit() || valInit()) return false;
  rscSetFileOps(&rscmem::kOps);
  rscInit();
  int16_t file = -1;
  if (rscOpenFile("OMAILUTL.RSC", &file) || nmtInit(1) || rulInit()) return false;
  tmInit();
  return true;
}

}  // namespace

#ifdef RULE_FUZZ_LIST
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool up = start();
  if (!up) abort();
  if (size > 8000) return 0;
  MemHandle program = nullptr;
  if (memPtrToHand(data, &program, int16_t(size))) return 0;
  for (uint8_t options : {uint8_t(0), uint8_t(0xA0)}) {
    RuleAnalysis a;
    const StatusCode st = rulAnalyze(program, options, &a);
    if (st && (a.sections[1].text || a.lineMap)) abort();
    rulFreeAnalysis(&a);
  }
  memDisposeHandle(program);
  return 0;
}
#else
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool up = start();
  if (!up) abort();
  if (size > 8000) return 0;
  MemHandle source = nullptr;
  if (memPtrToHand(data, &source, int16_t(size))) return 0;
  MemHandle program = nullptr;
  RuleCompileResult r;
  const StatusCode st = rulCompile(source, &program, &r);
  memDisposeHandle(source);
  if (st) {
    if (program || r.errorPosition < 0 || size_t(r.errorPosition) > size) abort();
    return 0;
  }
  std::vector<uint8_t> code(size_t(memGetHandleSizeLong(program)));
  memCopyOut(program, code.data(), int16_t(code.size()));
  memDisposeHandle(program);
  if (code.size() != r.length || code.size() < 9 || code.back() != opEnd) abort();
  const uint8_t* at = code.data() + 8;
  const uint8_t* end = code.data() + code.size();
  while (*at != opEnd) {
    StatusCode ls = 0;
    const uint16_t n = rulInstrLength(at, end, false, &ls);
    if (ls || n == 0) abort();
    if (OpcodeAttributes[*at][1] & kOpJump) {
      const size_t operand = size_t(at + 1 - code.data());
      const size_t target = uint16_t(operand + ((at[1] << 8) | at[2]));
      if (target < 8 || target >= code.size()) abort();
    }
    at += n;
    if (at >= end) abort();
  }
  // What compiles lists, and the listing compiles back to the same code.
  MemHandle again = nullptr;
  if (memPtrToHand(code.data(), &again, int16_t(code.size()))) return 0;
  MemHandle text = nullptr;
  const StatusCode ls = rulListProgram(again, 0, &text);
  memDisposeHandle(again);
  // Code nested deeper than the lister's piece stack holds (32 pieces, 512
  // characters before one item), or a text past the block limit, gives 1072.
  if (ls == 1072 && !text) return 0;
  if (ls) abort();
  MemHandle back = nullptr;
  RuleCompileResult r2;
  const StatusCode st2 = rulCompile(text, &back, &r2);
  memDisposeHandle(text);
  if (st2) abort();
  std::vector<uint8_t> code2(size_t(memGetHandleSizeLong(back)));
  memCopyOut(back, code2.data(), int16_t(code2.size()));
  memDisposeHandle(back);
  if (code2 != code) abort();
  return 0;
}
#endif
