// Built-ins of the surroundings: the process environment, settings with the
// rights a rule may not grant itself, the system information topics on a
// demo set-up, the existence test through a fake address book, the system
// information written into a file-store message.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "deroz.h"
#include "env.h"
#include "ms.h"
#include "msf_test_util.h"
#include "net.h"
#include "rule_run_util.h"
#include "rulrunint.h"
#include "stg.h"

using namespace ruletest;

namespace {

// Setting names by string id, handed to the settings code through tableString. SetUp fills it
// again for each test; 0x4283 is 17027, the number under which the rights test stores
// AllowDialogs.
std::map<uint16_t, std::string> gTable;
// An id outside the table gives false and leaves *out as it was.
bool tableString(uint16_t id, std::string* out) {
  auto it = gTable.find(id);
  if (it == gTable.end()) return false;
  *out = it->second;
  return true;
}

std::vector<std::string> gNamesKnown;
// The fake address book has three outcomes: 0 for a known name, 1219 for "broken" as a lookup that
// fails, and kStatusNotFound for the rest. The existence test must keep the last two apart.
StatusCode findName(const uint8_t* name) {
  for (const std::string& n : gNamesKnown)
    if (n == S(name)) return 0;
  return S(name) == "broken" ? 1219 : kStatusNotFound;
}

// Brings up a drive, the message store, the rule engine, the settings layers and the directories,
// in that order, and takes them down again. Handlers are called directly with their arguments on
// the rule stack, so tests see the raw status a handler returns.
class Surroundings : public MsfDrive {
 protected:
  // The stack, the saved state and the file number are members because engineUp gets their
  // addresses and the engine runs on them until engineDown.
  RuleValueStack stack_{};
  RuleStackSave saved_;
  int16_t file_ = -1;

  std::string savedCwd_;
  void SetUp() override {
    char cwd[4096];
    // The directory has to be read before MsfDrive::SetUp, since the drive set-up can move the
    // process elsewhere and TearDown must find its way back.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    savedCwd_ = cwd;
    MsfDrive::SetUp();
    ASSERT_EQ(msfRegisterStore(), 0);
    ASSERT_EQ(msInit(0, 0), 0);
    engineUp(false, nullptr, &stack_, &saved_, &file_);
    RulRunSeams rs;
    rs.findName = findName;
    rulSetRunSeams(&rs);
    gNamesKnown = {"Ann@Sales@Acme"};
    gTable = {{0x4000, "Signature"}, {0x4283, "AllowDialogs"}};
    stgSetStringSource(tableString);
    stgSetNotify(false);
    // Emptying the layers first keeps entries of earlier tests out of the counts that the settings
    // test makes on the user layer. Only the user and administrator layers are then created anew.
    for (uint8_t l : {kStgUser, kStgAdmin, kStgDir, kStgSystem}) stgFreeLayerLists(l);
    ASSERT_EQ(stgNewLayerLists(kStgUser), 0);
    ASSERT_EQ(stgNewLayerLists(kStgAdmin), 0);
    ::unsetenv("OMAIL_RULE_PROBE");
    // The demo set-up: the program in D:\MAIL\, the user's mail below it.
    envResetForTest();
    // Two of the paths end in a backslash and the shared one does not, so the topic test can see
    // how both spellings come back.
    ASSERT_EQ(envSetDirKind(kDirProgram, "D:\\MAIL\\", nullptr), 0);
    ASSERT_EQ(envSetDirKind(kDirUser, "D:\\MAIL\\ANN\\", nullptr), 0);
    ASSERT_EQ(envSetDirKind(kDirShared, "D:\\MAIL\\SHARED", nullptr), 0);
    rulForgetTransportOptions();
  }
  void TearDown() override {
    ::unsetenv("OMAIL_RULE_PROBE");
    for (uint8_t l : {kStgUser, kStgAdmin}) stgFreeLayerLists(l);
    stgSetStringSource(nullptr);
    envResetForTest();
    rulSetRunSeams(nullptr);
    // The engine goes down while the message store is still up, the reverse of the order in SetUp.
    engineDown(&saved_);
    msTerm();
    // The drive's current directory is the process's working directory.
    if (::chdir(savedCwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << savedCwd_;
    MsfDrive::TearDown();
  }
  // Calls a built-in handler with the texts pushed in order.
  StatusCode call(RulBuiltinFn fn, std::vector<AttrValue> args, AttrValue* result) {
    // The handler takes its arguments from the stack by count, so every push has to succeed or it
    // would read the wrong values.
    for (AttrValue& a : args) EXPECT_EQ(rulPushValue(&a), 0);
    return fn(uint16_t(args.size()), result);
  }
  // Gives the result as a string, with "<type N>" for a result that is not a text, so a wrong type
  // shows up as a failed comparison. The status is checked here, and the value is freed once its
  // text has been copied out.
  std::string callText(RulBuiltinFn fn, std::vector<AttrValue> args, StatusCode expected = 0) {
    AttrValue r;
    EXPECT_EQ(call(fn, std::move(args), &r), expected);
    std::string s = r.type == kValText ? S(r.payload.data()) : "<type " + std::to_string(r.type) + ">";
    valFree(&r);
    return s;
  }
};

TEST_F(Surroundings, EnvironmentReadsAndSetsTheProcessEnvironment) {
  EXPECT_EQ(callText(rulBiEnv, {text("OMAIL_RULE_PROBE")}), "");
  // Setting answers with the former value. The name is given in small letters, yet getenv finds it
  // in capitals, so the handler sets the capital form.
  EXPECT_EQ(callText(rulBiEnv, {text("omail_rule_probe"), text("on the way")}), "");
  EXPECT_STREQ(std::getenv("OMAIL_RULE_PROBE"), "on the way");
  struct Case {
    const char* name;
    const char* value;
  };
  // Reading ignores the case of the name as well: all three spellings reach the one variable.
  const Case cases[] = {{"OMAIL_RULE_PROBE", "on the way"}, {"Omail_Rule_Probe", "on the way"},
                        {"omail_rule_probe", "on the way"}};
  for (const Case& c : cases) EXPECT_EQ(callText(rulBiEnv, {text(c.name)}), c.value) << c.name;
  // A later value replaces the earlier one.
  callText(rulBiEnv, {text("OMAIL_RULE_PROBE"), text("second")});
  EXPECT_EQ(callText(rulBiEnv, {text("OMAIL_RULE_PROBE")}), "second");
  // A name that would set another variable is refused; nothing changes.
  EXPECT_EQ(callText(rulBiEnv, {text("OMAIL_RULE_PROBE=x"), text("y")}, kRulBadArgument), "");
  EXPECT_EQ(callText(rulBiEnv, {text(""), text("y")}, kRulBadArgument), "");
  // Both refused calls must have left the variable alone, so it still holds the value set before
  // them.
  EXPECT_EQ(callText(rulBiEnv, {text("OMAIL_RULE_PROBE")}), "second");
  // A value longer than a text gives 103.
  ::setenv("OMAIL_RULE_PROBE", std::string(256, 'v').c_str(), 1);
  // With 256 characters the value does not fit, and no shortened text comes back: the result is
  // not a text at all.
  EXPECT_EQ(callText(rulBiEnv, {text("OMAIL_RULE_PROBE")}, 103), "<type 10>");
  ::setenv("OMAIL_RULE_PROBE", std::string(255, 'v').c_str(), 1);
  // 255 is the longest value that passes, the most a text's length byte can express, and it comes
  // back whole.
  EXPECT_EQ(callText(rulBiEnv, {text("OMAIL_RULE_PROBE")}), std::string(255, 'v'));
}

TEST_F(Surroundings, SettingsGiveTheFormerValueAndKeepTheRights) {
  EXPECT_EQ(callText(rulBiGetSetting, {text("Signature")}), "");
  EXPECT_EQ(callText(rulBiSetSetting, {text("Signature"), text("Ann")}), "");
  // Storing the same value again still answers with the former one, which by now is "Ann".
  EXPECT_EQ(callText(rulBiSetSetting, {text("Signature"), text("Ann")}), "Ann");
  // The name is matched without regard to case.
  EXPECT_EQ(callText(rulBiGetSetting, {text("signature")}), "Ann");
  // Two stores of one setting leave one entry: the second replaced the first.
  EXPECT_EQ(stgLayerEntries(kStgUser).size(), 1u);
  // An unknown name reads and stores nothing.
  EXPECT_EQ(callText(rulBiSetSetting, {text("NoSuchSetting"), text("x")}), "");
  EXPECT_EQ(callText(rulBiGetSetting, {text("NoSuchSetting")}), "");
  EXPECT_EQ(stgLayerEntries(kStgUser).size(), 1u);
  // The administrator's grant is read but never changed by a rule.
  ASSERT_EQ(stgPut(kStgAdmin, kStgKindValue, 17027, "0"), 0);
  EXPECT_EQ(callText(rulBiSetSetting, {text("AllowDialogs"), text("1")}), "0");
  EXPECT_EQ(callText(rulBiGetSetting, {text("AllowDialogs")}), "0");
  EXPECT_EQ(stgGetLong(17027), 0);
  EXPECT_EQ(stgLayerEntries(kStgUser).size(), 1u);
}

TEST_F(Surroundings, SystemInformationTopicsOnTheDemoSetUp) {
  struct Case {
    const char* topic;
    const char* expected;  // a text, or "true"/"false" for the boolean topics
  };
  const Case cases[] = {
      {"mailDir", "D:\\MAIL\\ANN"},      {"version", "2.2"},         {"system", "Windows"},
      {"transport", "Network"},          {"noUserInterface", "false"}, {"programDir", "D:\\MAIL"},
      {"sharedDir", "D:\\MAIL\\SHARED"}, {"inboxDir", ""},           {"adminDir", "D:\\MAIL\\admin"},
      {"ruleBase", "false"},             {"mhsInstalled", "false"},  {"mhsMailbox", "false"},
      {"noMhsNeeded", "false"},          {"mhsServerFile", "false"}, {"mhsGateway", "false"},
      {"MHSUSERDIR", "false"},           {"mhsServer", "false"},     {"lastErrorText", ""},
  };
  for (const Case& c : cases) {
    AttrValue r;
    ASSERT_EQ(call(rulBiSysInfo, {text(c.topic)}, &r), 0) << c.topic;
    // The topic decides the type of the result. A boolean is compared by its word; whatever is not
    // a boolean has to be a text.
    if (r.type == kValBool) {
      EXPECT_EQ(r.payload[0] ? "true" : "false", std::string(c.expected)) << c.topic;
    } else {
      EXPECT_EQ(r.type, kValText) << c.topic;
      EXPECT_EQ(S(r.payload.data()), c.expected) << c.topic;
    }
    valFree(&r);
  }
  // Topic 18 gives the text of the status in variable 41; codes below 1024 give nothing.
  AttrValue code = longValue(1071);
  ASSERT_EQ(rulSetVariable(kRulVarStatus, &code), 0);
  uint8_t expected[256] = {};
  // The expected text is fetched from the message table, so the test does not depend on the
  // wording of message 1071.
  intlMessageText(1071, expected);
  EXPECT_EQ(callText(rulBiSysInfo, {text("lastErrorText")}), S(expected));
  code = longValue(82);
  ASSERT_EQ(rulSetVariable(kRulVarStatus, &code), 0);
  EXPECT_EQ(callText(rulBiSysInfo, {text("lastErrorText")}), "");
  // A topic not in the list.
  for (const char* bad : {"", "nothing", "mailDir2"}) {
    AttrValue r;
    EXPECT_EQ(call(rulBiSysInfo, {text(bad)}, &r), kRulBadArgument) << bad;
    valFree(&r);
  }
  // Without a mail directory topic 1 gives 103.
  envResetForTest();
  AttrValue r;
  EXPECT_EQ(call(rulBiSysInfo, {text("mailDir")}, &r), 103);
  valFree(&r);
}

TEST_F(Surroundings, AnUnknownTopicReachesTheUserAsABadArgument) {
  AttrValue v = text("nothing");
  ASSERT_EQ(rulPushValue(&v), 0);
  const uint8_t operand[4] = {1, 0, 0, 61};
  AttrValue r;
  // Called through rulCallBuiltin, the same bad topic that gives kRulBadArgument from the handler
  // itself comes back as kStatusShown with an error value as result.
  EXPECT_EQ(rulCallBuiltin(operand, &r), kStatusShown);
  EXPECT_EQ(r.type, kRulErrorValue);
  valFree(&r);
}

TEST_F(Surroundings, TheExistenceTestFindsNamesAndFiles) {
  put("HERE.TXT", "x");
  struct Case {
    const char* keyword;
    const char* text;
    StatusCode status;
    bool found;
  };
  // A keyword that is not known is no error: it gives status 0 and false, even for a name or file
  // that exists. Only the failing lookup, 1219, comes through as a status.
  const Case cases[] = {
      {"name", "Ann@Sales@Acme", 0, true}, {"name", "Bob@Sales@Acme", 0, false},
      {"name", "broken", 1219, false},     {"file", "T:\\HERE.TXT", 0, true},
      {"file", "T:\\NONE.TXT", 0, false},  {"unknown", "Ann@Sales@Acme", 0, false},
      {"", "T:\\HERE.TXT", 0, false},
  };
  for (const Case& c : cases) {
    AttrValue r;
    EXPECT_EQ(call(rulBiTest, {text(c.keyword), text(c.text)}, &r), c.status) << c.keyword << " " << c.text;
    // The result is looked at only after success; for the failing lookup the status is all that
    // counts.
    if (c.status == 0) {
      EXPECT_EQ(r.type, kValBool);
      EXPECT_EQ(r.payload[0] != 0, c.found) << c.keyword << " " << c.text;
    }
    valFree(&r);
  }
}

TEST_F(Surroundings, SmallQueries) {
  AttrValue r;
  EXPECT_EQ(call(rulBiNetworkPresent, {}, &r), 0);
  EXPECT_EQ(r.type, kValBool);
  // The network depends on the machine running the test, so the built-in is compared with
  // netGetKinds and not with a fixed answer.
  EXPECT_EQ(r.payload[0] != 0, netGetKinds() != 0);
  // Without an MHS installation nothing is waiting, whatever was pushed.
  EXPECT_EQ(call(rulBiMhsOutgoingCount, {}, &r), 0);
  EXPECT_EQ(r.type, kValLong);
  EXPECT_EQ(valLongOf(r), 0);
  uint16_t kind = 0, major = 0, minor = 0;
  // All three variables start at 0, so the values checked below must have been written by the
  // call. Version 3.10 appears again as the text "3.10" in the message test.
  rulGetWindowsVersion(&kind, &major, &minor);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(major, 3);
  EXPECT_EQ(minor, 10);
  // Without a network driver the default options still name the network's addressing.
  EXPECT_EQ(rulTransportKind(), 1);
  EXPECT_EQ(rulPlatformKind(), 8);
}

TEST_F(Surroundings, SystemInformationGoesIntoAMessage) {
  FolderHandle folder = nullptr;
  FolderRef ref;
  ASSERT_EQ(fdrCreate(PText("Reports").b, &folder), 0);
  // The message is created from the folder's reference, so the handle can be released as soon as
  // the reference is known.
  ASSERT_EQ(fdrGetId(folder, &ref), 0);
  fdrRelease(folder);
  MsgHandle m = nullptr;
  MsgId id;
  ASSERT_EQ(msgCreate(ref, &m, &id), 0);
  ASSERT_EQ(rulFillSystemInfoMessage(m), 0);
  struct Case {
    uint16_t attr;
    const char* text;
  };
  // These attributes have fixed texts under this set-up. 74, 84 and 78 carry the same values as
  // the topics version, system and transport.
  const Case texts[] = {{73, "OrvaneMail Remote"}, {74, "2.2"}, {84, "Windows"}, {85, "3.10"}, {78, "Network"}};
  for (const Case& c : texts) {
    AttrValue v;
    ASSERT_EQ(msgGet(m, c.attr, &v), 0) << c.attr;
    EXPECT_EQ(shownText(v), c.text) << c.attr;
    valFree(&v);
  }
  AttrValue cpu;
  ASSERT_EQ(msgGet(m, 77, &cpu), 0);
  // The processor text varies with the machine, so it only has to be there.
  EXPECT_FALSE(shownText(cpu).empty());
  valFree(&cpu);
  // These numbers also depend on the machine; what is fixed is that they are longs and not
  // negative.
  for (uint16_t attr : {76, 81, 83}) {
    AttrValue v;
    ASSERT_EQ(msgGet(m, attr, &v), 0) << attr;
    EXPECT_EQ(v.type, kValLong) << attr;
    EXPECT_GE(valLongOf(v), 0) << attr;
    valFree(&v);
  }
  EXPECT_EQ(msgClose(m), 0);
}

}  // namespace
