// The rule compiler on a 4 KB filter query (the shape of the message
// export's folder query, its clauses joined by "or") beside Lua 5.4
// compiling Lua source of the same size and shape.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "log.h"
#include "lst.h"
#include "mem.h"
#include "nmt.h"
#include "rsc.h"
#include "rsc_memory_build.h"
#include "rscc.h"
#include "rule.h"
#include "tm.h"
#include "val.h"

namespace {


// Times compiling a query from source text in two engines. ruleQuery and luaQuery each grow a
// condition clause by clause to at least 4000 characters, and each benchmark compiles its text
// once per iteration without running it. The rule side first needs engineUp, which builds its
// resources in memory and starts the modules; the static result means this happens once per
// process, and a failed start is remembered, not retried.
bool engineUp() {
  static bool up = [] {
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
  }();
  return up;
}

std::string ruleQuery() {
  std::string q = "( ([Primary Folder Name] != \"Inbox\") or (not exists(\"attr\", \"Primary Folder Name\")) )";
  int i = 0;
  // The counter makes each added clause different. The last clause overshoots 4000 by less than
  // its own length, which keeps the size well inside the int16_t passed to memPtrToHand.
  while (q.size() < 4000)
    q += " or ( ([Message Synchronization Flags] = " + std::to_string(++i) + ") and ([Attachment Sizes] <= 5000))";
  return q;
}

std::string luaQuery() {
  std::string q = "return ( (f.primary ~= \"Inbox\") or (not exists(\"attr\", \"Primary Folder Name\")) )";
  int i = 0;
  while (q.size() < 4000) q += " or ( (f.sync_flags == " + std::to_string(++i) + ") and (f.attachment_sizes <= 5000))";
  return q;
}

void BM_RuleCompile4K(benchmark::State& state) {
  if (!engineUp()) {
    state.SkipWithError("engine start-up failed");
    return;
  }
  const std::string q = ruleQuery();
  // The source handle is made once and reused, so an iteration covers the compile and the disposal
  // of its program.
  MemHandle source = nullptr;
  memPtrToHand(q.data(), &source, int16_t(q.size()));
  for (auto _ : state) {
    MemHandle program = nullptr;
    RuleCompileResult r;
    if (rulCompile(source, &program, &r)) {
      state.SkipWithError("compile failed");
      break;
    }
    memDisposeHandle(program);
  }
  memDisposeHandle(source);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(q.size()));
}
BENCHMARK(BM_RuleCompile4K);

void BM_LuaCompile4K(benchmark::State& state) {
  const std::string q = luaQuery();
  lua_State* L = luaL_newstate();
  for (auto _ : state) {
    if (luaL_loadbuffer(L, q.data(), q.size(), "query") != 0) {
      state.SkipWithError("lua compile failed");
      break;
    }
    // luaL_loadbuffer leaves the compiled chunk on the stack; popping it keeps the stack from
    // growing with each iteration.
    lua_pop(L, 1);
  }
  lua_close(L);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(q.size()));
}
BENCHMARK(BM_LuaCompile4K);

}  // namespace
