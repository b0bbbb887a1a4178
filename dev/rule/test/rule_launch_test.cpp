// The launch statements through the landed launcher: a real child with the
// environment a rule set, its exit code, the launch switch as the program
// found it, and the forms that need a current message.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "prg_test_util.h"
#include "rule_run_util.h"

using namespace ruletest;

namespace {

class Launching : public prgtest::Drive {
 protected:
  RuleValueStack stack_{};
  RuleStackSave saved_;
  int16_t file_ = -1;
  std::string savedSwitch_;
  bool hadSwitch_ = false;
  void SetUp() override {
    prgtest::Drive::SetUp();
    ASSERT_EQ(filInit(), 0);
    engineUp(true, nullptr, &stack_, &saved_, &file_);
    const char* s = std::getenv("VIVEZODIZU");
    hadSwitch_ = s != nullptr;
    if (s) savedSwitch_ = s;
    ::unsetenv("VIVEZODIZU");
    ::unsetenv("OMAIL_RULE_CHILD");
    rulint::rereadLaunchSwitch();
  }
  void TearDown() override {
    if (hadSwitch_) ::setenv("VIVEZODIZU", savedSwitch_.c_str(), 1);
    else ::unsetenv("VIVEZODIZU");
    ::unsetenv("OMAIL_RULE_CHILD");
    rulint::rereadLaunchSwitch();
    engineDown(&saved_);
    prgtest::Drive::TearDown();
  }
  StatusCode run(const std::string& program) {
    RunResult r;
    runText(program, &r, 0);
    return r.status;
  }
  int32_t lastExitCode() {
    AttrValue r;
    EXPECT_EQ(rulBiLastExitCode(0, &r), 0);
    return valLongOf(r);
  }
  // Every launch form, called as the statement table calls it.
  std::vector<StatusCode> everyForm() {
    std::vector<StatusCode> out;
    using Fn = StatusCode (*)(AttrValue*, AttrValue*, AttrValue*, AttrValue*, AttrValue*);
    for (Fn fn : {Fn(rulStmtLaunch), Fn(rulStmtLaunchKeys), Fn(rulStmtLaunchKeys2)}) {
      AttrValue cmd = text("JOB"), keys, c, w, s;
      valSetEmpty(&keys);
      valSetBool(&c, false);
      valSetEmpty(&w);
      valSetEmpty(&s);
      out.push_back(fn(&cmd, &keys, &c, &w, &s));
      for (AttrValue* v : {&cmd, &keys, &c, &w, &s}) valFree(v);
    }
    return out;
  }
};

TEST_F(Launching, TheShortFormRunsAChildThatSeesTheRulesEnvironment) {
  script("BIN/JOB.BAT", "printf '%s' \"$OMAIL_RULE_CHILD\" > " + host("OTHER/ENV.TXT") + "\nexit 5");
  EXPECT_EQ(run("status env(\"omail_rule_child\", \"from the rule\"); launch \"JOB\";"), 0);
  EXPECT_EQ(read("OTHER/ENV.TXT"), "from the rule");
  // It was confirmed, waited for and shown.
  ASSERT_EQ(prgtest::asked().size(), 1u);
  EXPECT_EQ(prgtest::asked()[0].text, "Start the program JOB now?");
  EXPECT_EQ(lastExitCode(), 5);
  // Declining at the confirmation runs nothing.
  prgtest::answer() = 1;
  script("BIN/JOB.BAT", "exit 9");
  EXPECT_EQ(run("launch \"JOB\";"), 0);
  EXPECT_EQ(lastExitCode(), 0);
}

TEST_F(Launching, TheSwitchAtStartDisablesEveryForm) {
  script("BIN/JOB.BAT", "exit 4");
  struct Case {
    const char* value;  // null: not set
    bool disabled;
  };
  const Case cases[] = {{nullptr, false}, {"Yes", true}, {"Y", true}, {"yes", false}, {"No", false}, {"", false}};
  for (const Case& c : cases) {
    if (c.value) ::setenv("VIVEZODIZU", c.value, 1);
    else ::unsetenv("VIVEZODIZU");
    rulint::rereadLaunchSwitch();
    SCOPED_TRACE(c.value ? c.value : "(not set)");
    EXPECT_EQ(rulLaunchDisabled(), c.disabled);
    const std::vector<StatusCode> forms = everyForm();
    if (c.disabled) {
      EXPECT_EQ(forms, (std::vector<StatusCode>{kRulLaunchDisabled, kRulLaunchDisabled, kRulLaunchDisabled}));
      EXPECT_EQ(run("launch \"JOB\";"), kRulLaunchDisabled);
    } else {
      EXPECT_EQ(forms[0], 0);
      EXPECT_EQ(lastExitCode(), 4);
      EXPECT_EQ(forms[1], kRulNoCurrentMessage);
    }
  }
  // A rule that sets the switch afterwards changes nothing, nor does one
  // that clears it.
  ::unsetenv("VIVEZODIZU");
  rulint::rereadLaunchSwitch();
  EXPECT_EQ(run("status env(\"VIVEZODIZU\", \"Yes\"); launch \"JOB\";"), 0);
  EXPECT_EQ(lastExitCode(), 4);
  ::setenv("VIVEZODIZU", "Yes", 1);
  rulint::rereadLaunchSwitch();
  EXPECT_EQ(run("status env(\"VIVEZODIZU\", \"No\"); launch \"JOB\";"), kRulLaunchDisabled);
}

TEST_F(Launching, TheKeyFormsNeedACurrentMessage) {
  script("BIN/JOB.BAT", "exit 0");
  EXPECT_EQ(run("launch keys \"JOB\";"), kRulNoCurrentMessage);
  EXPECT_EQ(run("launch keys \"JOB\", \"abc\" wait;"), kRulNoCurrentMessage);
  EXPECT_TRUE(prgtest::asked().empty());
}

}  // namespace
