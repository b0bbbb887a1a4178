// Add-in libraries with the test add-in (dev/rule/test/addin): loading once,
// the directories tried in turn, results and variable 41, the function
// name's length, the errors a function returns, names that would leave the
// directories, the protocol checks and the order of LibTerm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "env.h"
#include "modreg.h"
#include "rule_xfile_util.h"

using namespace rulxtest;

namespace {

// Calls add-in functions from compiled rule source and checks the value, the number in variable 41
// and the set of loaded libraries. SetUp points the program and user directories at PROG and USER
// on the test drive and puts a good build there as TESTADD. run compiles and executes one program
// and folds an error value into the returned status. Libraries stay loaded from one call to the
// next, so counts and tags carry over within a test until rulUnloadAddIns.
class AddIns : public Rules {
 protected:
  void SetUp() override {
    Rules::SetUp();
    std::filesystem::create_directories(host("PROG"));
    std::filesystem::create_directories(host("USER"));
    ASSERT_EQ(envSetDirKind(kDirProgram, "T:\\PROG\\", nullptr), 0);
    ASSERT_EQ(envSetDirKind(kDirUser, "T:\\USER\\", nullptr), 0);
    install(ADDIN_GOOD, "PROG/TESTADD.DLL");
    ::setenv("OMAIL_ADDIN_LOG", host("term.log").c_str(), 1);
  }
  void TearDown() override {
    // Unloading comes first because LibTerm reads OMAIL_ADDIN_LOG at that moment; without the
    // variable it writes no line.
    rulUnloadAddIns();
    ::unsetenv("OMAIL_ADDIN_LOG");
    envResetSettings();
    Rules::TearDown();
  }
  // One build can be installed under several names. Each copy then counts as a library of its own,
  // with its own tag and LibInit count.
  void install(const char* built, const std::string& as) {
    std::filesystem::copy_file(built, host(as), std::filesystem::copy_options::overwrite_existing);
  }
  struct Call {
    StatusCode status = 0;
    std::string text;
    AttrType type = 0;
  };
  Call run(const std::string& source) {
    Call c;
    MemHandle program = compile(source);
    AttrValue v;
    c.status = rulRun(program, 4, &v);
    memDisposeHandle(program);
    c.type = v.type;
    // An error value carries its number in the first 16 bits of the payload. It replaces the run's
    // status, so tests compare codes such as 1281 in one place.
    if (v.type == kRulErrorValue) {
      c.status = valGet16(v.payload.data());
    } else {
      AttrValue t;
      // The conversion to text works on a copy, so v keeps its own value until it is freed below.
      valCopy(&v, &t);
      valToText(&t);
      c.text = S(t.payload.data());
      valFree(&t);
    }
    valFree(&v);
    return c;
  }
  int32_t status41() {
    AttrValue v;
    EXPECT_EQ(rulGetVariable(kRulVarStatus, &v), 0);
    const int32_t n = valLongOf(v);
    valFree(&v);
    return n;
  }
};

TEST_F(AddIns, LoadedOnceAndResultsKept) {
  Call c = run("call \"TESTADD\" \"Upper\" (\"abc\")");
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.type, kValLongText);
  EXPECT_EQ(c.text, "ABC");
  // Upper returns the length it wrote, 3 for "abc", and that return value lands in variable 41.
  EXPECT_EQ(status41(), 3);
  // The lower-case name has to find the library already loaded as TESTADD; a second load would
  // raise the count checked below.
  c = run("call \"testadd\" \"Inits\" ()");
  EXPECT_EQ(c.text.substr(0, 6), "1:1,3,");  // LibInit once: kind 1, the number 3
  EXPECT_EQ(modreg::addInsLoaded(), 1u);
  // Nothing written: the empty long text, and the number still in 41.
  c = run("call \"TESTADD\" \"Nothing\" (1, 2)");
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.type, kValLongText);
  EXPECT_EQ(c.text, "");
  EXPECT_EQ(status41(), 42);
  c = run("call \"TESTADD\" \"Join\" (\"a\", 2, \"c\")");
  EXPECT_EQ(c.text, "a|2|c");
  // A function name of 32 characters is taken, 33 is 1281; a missing one too.
  c = run("call \"TESTADD\" \"ThirtyTwoCharacterFunctionNameXY\" ()");
  EXPECT_EQ(c.text, "32");
  EXPECT_EQ(run("call \"TESTADD\" \"ThirtyTwoCharacterFunctionNameXYZ\" ()").status, 1281);
  EXPECT_EQ(run("call \"TESTADD\" \"Missing\" ()").status, 1281);
}

TEST_F(AddIns, ARefusingLibraryIsLookedForInTheProductDirectories) {
  // The build in PROG returns 0 from LibInit, so the search goes on to USER, where the good build
  // answers with "X".
  install(ADDIN_REFUSE, "PROG/TWICE.DLL");
  install(ADDIN_GOOD, "USER/TWICE.DLL");
  Call c = run("call \"TWICE\" \"Upper\" (\"x\")");
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.text, "X");
  EXPECT_EQ(modreg::addInsLoaded(), 1u);  // the refusing one was freed
  // Nowhere to be found.
  EXPECT_EQ(run("call \"NOWHERE\" \"Upper\" (\"x\")").status, 1280);
}

TEST_F(AddIns, ErrorsOfTheFunctionAreShownWithItsNames) {
  struct Case {
    const char* call;
    const char* shown;
  };
  // Refuse returns one code without arguments and another with one; both must lead to the same
  // text.
  const Case cases[] = {
      {"call \"TESTADD\" \"Upper\" (\"a\", \"b\")", "TESTADD!Upper was called with a wrong number"},
      {"call \"TESTADD\" \"Refuse\" ()", "TESTADD!Refuse was given an argument"},
      {"call \"TESTADD\" \"Refuse\" (1)", "TESTADD!Refuse was given an argument"},
  };
  for (const Case& c : cases) {
    // Recording starts afresh for each case, so exactly one box is expected every time.
    win::test::RecordBoxes({});
    EXPECT_EQ(run(c.call).status, kStatusShown) << c.call;
    const auto boxes = boxTexts();
    ASSERT_EQ(boxes.size(), 1u) << c.call;
    EXPECT_NE(boxes[0].find(c.shown), std::string::npos) << boxes[0];
  }
}

TEST_F(AddIns, NamesThatWouldLeaveTheDirectoriesAreRefused) {
  install(ADDIN_GOOD, "OUTSIDE.DLL");  // beside PROG, not in it
  install(ADDIN_GOOD, "PROG/A.B.DLL");
  // OUTSIDE.DLL and A.B.DLL do exist, so for those names 1280 comes from the check of the name and
  // not from a missing file.
  for (const char* name : {"..\\OUTSIDE", "../OUTSIDE", "T:OUTSIDE", "\\OUTSIDE", "A.B", "NINECHARS", "", "A B",
                           "a*"}) {
    uint16_t module = 0;
    EXPECT_EQ(rulLoadAddIn(name, 0, &module), 1280) << name;
  }
  EXPECT_EQ(modreg::addInsLoaded(), 0u);
  uint16_t module = 0;
  EXPECT_EQ(rulLoadAddIn("Test_Add", 0, &module), 1280);  // well formed, but no such file
  // A plain name still loads with the same directories, so the refusals above are not caused by
  // the set-up.
  EXPECT_EQ(rulLoadAddIn("TESTADD", 0, &module), 0);
}

TEST_F(AddIns, ProtocolChecks) {
  install(ADDIN_V1, "PROG/OLD.DLL");
  install(ADDIN_V3, "PROG/NEW.DLL");
  install(ADDIN_NOTERM, "PROG/NOTERM.DLL");
  // A resource file under a library's name cannot be loaded at all, and gives the same 1280 as a
  // missing file.
  std::filesystem::copy_file(std::string(OMAIL_RES_DIR) + "/rule.rsrc", host("PROG/TEXT.DLL"));
  struct Case {
    const char* name;
    StatusCode status;
  };
  // The accepted version is 2: an older build gives 1283, a newer one 1284, and a build without
  // LibTerm 1282.
  const Case cases[] = {{"OLD", 1283}, {"NEW", 1284}, {"NOTERM", 1282}, {"TEXT", 1280}};
  for (const Case& c : cases) {
    uint16_t module = 0;
    EXPECT_EQ(rulLoadAddIn(c.name, 0, &module), c.status) << c.name;
  }
  EXPECT_EQ(modreg::addInsLoaded(), 0u);
}

TEST_F(AddIns, LibTermRunsLastFirstAndTheListIsEmptied) {
  install(ADDIN_GOOD, "PROG/AAA.DLL");
  install(ADDIN_GOOD, "PROG/BBB.DLL");
  // Each library is given its own name as tag, so the log shows whose LibTerm wrote which line.
  for (const char* lib : {"BBB", "TESTADD", "AAA"})
    EXPECT_EQ(run(std::string("call \"") + lib + "\" \"Tag\" (\"" + lib + "\")").status, 0) << lib;
  EXPECT_EQ(modreg::addInsLoaded(), 3u);
  EXPECT_EQ(rulUnloadAddIns(), 0);
  // Loading went BBB, TESTADD, AAA, so this is not the reverse of loading. It is the order of the
  // names, taken from the last to the first.
  EXPECT_EQ(get("term.log"), "TESTADD\nBBB\nAAA\n");
  EXPECT_EQ(modreg::addInsLoaded(), 0u);
  // Loaded afresh by the next call, LibInit again.
  EXPECT_EQ(run("call \"AAA\" \"Inits\" ()").text.substr(0, 2), "1:");
}

// A module the program registered under the file's name comes first.
uint16_t regVer() { return 2; }
int16_t regInit(uint16_t, uint16_t, uint16_t, uint16_t, uint16_t) { return 1; }
void regTerm() {}
// The layout has to match the result record the caller passes, because regHello is handed over as
// a bare pointer and no compiler check applies.
struct RegResult {
  uint16_t capacity, reserved;
  char* buffer;
};
int32_t regHello(RegResult* r, uint16_t, const void*) {
  std::snprintf(r->buffer, r->capacity, "registered");
  return 7;
}

TEST_F(AddIns, ARegisteredModuleComesFirst) {
  // The three protocol functions are asked for by their plain names, a callable function with an
  // underscore in front: "Hello" becomes "_Hello". No REGD.DLL is installed, so only the
  // registration can answer.
  modreg::registerModule("REGD.DLL", [](std::string_view name) -> void* {
    if (name == "LibVer") return reinterpret_cast<void*>(regVer);
    if (name == "LibInit") return reinterpret_cast<void*>(regInit);
    if (name == "LibTerm") return reinterpret_cast<void*>(regTerm);
    if (name == "_Hello") return reinterpret_cast<void*>(regHello);
    return nullptr;
  });
  const Call c = run("call \"REGD\" \"Hello\" ()");
  EXPECT_EQ(c.text, "registered");
  EXPECT_EQ(status41(), 7);
  // The add-in is unloaded while its module is still registered; the registration goes last.
  rulUnloadAddIns();
  modreg::unregisterModule("REGD.DLL");
}

}  // namespace
