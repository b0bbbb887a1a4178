// The interpreter beside Lua 5.4: the same tight loop of a million steps
// (a comparison, additions, an if and an assignment per step, the loop
// variable assigned each time), by the general loop alone and with its
// accelerated form; and a search over 10,000 messages of a file-store
// mailbox by a condition the store settles by itself (every message
// matches, none is opened) and by one evaluated message by message.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "dosfs.h"
#include "fil.h"
#include "log.h"
#include "lst.h"
#include "mem.h"
#include "ms.h"
#include "msf.h"
#include "nmt.h"
#include "procvars.h"
#include "rsc.h"
#include "rsc_memory_build.h"
#include "rscc.h"
#include "rule.h"
#include "rulrunint.h"
#include "tm.h"
#include "val.h"

namespace {

// Times running compiled rules and searching a folder, with a Lua loop as the yardstick. engineUp
// starts the engine once over a temporary folder serving as drive T:, and mailboxUp adds an Inbox
// filled with messages, leaving its id in gInbox for search. ruleLoop needs the engine alone, so
// the mailbox is filled only when a search benchmark runs. Both set-up functions keep their first
// result, failure included. The function below supplies a fixed four-byte summary to the store.
StatusCode summary(std::vector<uint8_t>* out) {
  *out = {18, 20, 92, 1};
  return 0;
}

FolderRef gInbox;
constexpr int kMessages = 10000;

bool engineUp() {
  static bool up = [] {
    logSetEnabled(false);
    std::vector<std::string> errors;
    if (!rscmem::build(OMAIL_RES_DIR, {"rule.rsrc", "nmt.rsrc", "prg.rsrc", "rulegram.rsrc", "rulcomp.rsrc", "tm.rsrc", "intl.rsrc"}, &errors)) return false;
    const char* base = std::getenv("TMPDIR");
    static std::string root = std::string(base && *base ? base : "/tmp") + "/rbXXXXXX";
    if (!::mkdtemp(root.data())) return false;
    // mkdtemp has already written the final name into root. Registering the removal here also
    // covers a later set-up step that fails, and since root is constructed first, it is still
    // alive when the handler runs at exit.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    if (dos::configure(("T=" + root).c_str(), "")) return false;
    if (filInit() || memInit() || lstInit() || valInit()) return false;
    rscSetFileOps(&rscmem::kOps);
    rscInit();
    int16_t file = -1;
    if (rscOpenFile("OMAILUTL.RSC", &file) || nmtInit(1)) return false;
    // Connects value evaluation to the rule engine: variables and attributes of the current
    // message are both asked of the rul functions.
    ValSeams vs;
    vs.variable = [](NameId id, AttrValue* out) { return rulGetVariable(id, out); };
    vs.currentMessageAttr = [](NameId id, uint8_t flag, AttrValue* out) {
      return rulGetCurrentMessageAttr(id, flag, out);
    };
    valSetSeams(&vs);
    RulSeams rs;
    // Attribute 29 is the one typed as a long, matching the valSetLong value that mailboxUp stores
    // under it; the others are reported as text.
    rs.attrType = [](uint16_t attr, uint16_t* type) {
      *type = attr == 29 ? kValLong : kValText;
      return StatusCode(0);
    };
    rs.saveSelection = [](RuleSelection* out) {
      *out = RuleSelection{};
      return StatusCode(0);
    };
    rs.restoreSelection = [](const RuleSelection*) { return StatusCode(0); };
    rs.clientObjectRequest = [](const FolderRef*, const MsgId*, uint16_t) { return StatusCode(0); };
    rulSetSeams(&rs);
    if (rulInit()) return false;
    tmInit();
    procSetMailboxDir("T:\\");
    msfSetSummarySource(summary);
    if (msfCreateMailbox(1) || msfRegisterStore() || msInit(0, 0)) return false;
    return true;
  }();
  return up;
}

bool mailboxUp() {
  static bool up = [] {
    if (!engineUp()) return false;
    FolderHandle h = nullptr;
    static const uint8_t kName[] = "\x05Inbox";
    if (fdrCreate(kName, &h) || fdrGetId(h, &gInbox)) return false;
    fdrRelease(h);
    for (int i = 0; i < kMessages; ++i) {
      MsgHandle m = nullptr;
      MsgId id;
      if (msgCreate(gInbox, &m, &id)) return false;
      AttrValue v;
      // Values cycle through 0 to 9, so each occurs in 1000 of the 10,000 messages.
      valSetLong(&v, i % 10);
      msgSet(m, 29, &v);
      if (msgRelease(m, &id)) return false;
    }
    return true;
  }();
  return up;
}

// Turns rule text into a program handle that the caller must dispose of; the source handle is
// given up here. The length goes through int16_t, so the text must stay under 32,768 bytes.
MemHandle compile(const std::string& text) {
  MemHandle src = nullptr, program = nullptr;
  memPtrToHand(text.data(), &src, int16_t(text.size()));
  RuleCompileResult r;
  rulCompile(src, &program, &r);
  memDisposeHandle(src);
  return program;
}

// The loop's count ends in the variable n: a million.
void ruleLoop(benchmark::State& state, bool fast) {
  if (!engineUp()) {
    state.SkipWithError("engine did not start");
    return;
  }
  // i + 1 is never below zero for i from 1 to 1000000, so beep is not reached and the if costs
  // just its test. Each run begins with n := 0, which is why n reads 1000000 after one run or
  // many.
  MemHandle program =
      compile("n := 0; for i = 1 to 1000000 do if i + 1 < 0 then beep; end; n := n + 1; end;");
  NameId n = 0;
  nmtLookup(reinterpret_cast<const uint8_t*>("\x01n"), kNmtVariableName, 0, 0, &n);
  rulint::setFastRuns(fast);
  for (auto _ : state) {
    AttrValue result;
    const StatusCode st = rulRun(program, 0, &result);
    if (st) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(result);
  }
  // The setting outlives this function, so it is put back on for the benchmarks that follow.
  rulint::setFastRuns(true);
  AttrValue count;
  if (rulGetVariable(n, &count) || count.type != kValLong || valLongOf(count) != 1000000)
    state.SkipWithError("the loop counted wrong");
  memDisposeHandle(program);
  state.SetItemsProcessed(state.iterations() * 1000000);
}

void BM_RuleLoopMillion(benchmark::State& state) { ruleLoop(state, true); }
BENCHMARK(BM_RuleLoopMillion)->Unit(benchmark::kMillisecond);

void BM_RuleLoopMillionGeneralLoop(benchmark::State& state) { ruleLoop(state, false); }
BENCHMARK(BM_RuleLoopMillionGeneralLoop)->Unit(benchmark::kMillisecond);

void BM_LuaLoopMillion(benchmark::State& state) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  const char* code =
      "local n = 0 for i = 1, 1000000 do if i + 1 < 0 then n = n - 1 end n = n + 1 end return n";
  if (luaL_loadbuffer(L, code, std::strlen(code), "loop")) {
    state.SkipWithError("lua did not compile");
    lua_close(L);
    return;
  }
  // luaL_ref pops the compiled chunk and keeps it in the registry. lua_pcall consumes the function
  // it calls, so each iteration pushes the chunk again instead of recompiling it.
  const int chunk = luaL_ref(L, LUA_REGISTRYINDEX);
  for (auto _ : state) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, chunk);
    if (lua_pcall(L, 0, 1, 0) || lua_tointeger(L, -1) != 1000000) state.SkipWithError("lua failed");
    benchmark::DoNotOptimize(lua_tointeger(L, -1));
    lua_pop(L, 1);
  }
  lua_close(L);
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_LuaLoopMillion)->Unit(benchmark::kMillisecond);

void search(benchmark::State& state, const char* condition) {
  if (!mailboxUp()) {
    state.SkipWithError("mailbox did not start");
    return;
  }
  const std::string text = condition;
  for (auto _ : state) {
    // The criteria handle is made afresh for each search, so this work counts in the measured
    // time.
    MemHandle criteria = nullptr;
    memPtrToHand(text.data(), &criteria, int16_t(text.size()));
    uint16_t count = 0;
    SearchResult* r = nullptr;
    if (rulSearchFolders(nullptr, gInbox, criteria, &count, &r)) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(count);
    rulFreeSearchResult(r);
    memDisposeHandle(criteria);
  }
  // The rate counts messages in the folder, not matches, so the two conditions can be compared
  // directly.
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_SearchSettledByTheStore(benchmark::State& state) { search(state, "TRUE"); }
BENCHMARK(BM_SearchSettledByTheStore)->Unit(benchmark::kMillisecond);

void BM_SearchEvaluatedPerMessage(benchmark::State& state) { search(state, "[Priority] > 5"); }
BENCHMARK(BM_SearchEvaluatedPerMessage)->Unit(benchmark::kMillisecond);

}  // namespace
