// Reminders on a file-store mailbox with the rule database and the event
// manager: one rule and one timer however often a message is reminded, the
// action the rule runs, names that hold quote characters, and a failure at
// each step leaving the message, the rules and the events as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "rule_mailbox_util.h"

using namespace ruletest;

namespace {

// Runs the remind statement, mostly as compiled rule text and in two tests by calling
// rulStmtTickle directly, and checks that three records stay in step: the message's own
// attributes, the standard rules and the timer events. makeCurrent has to come before a reminder
// that is meant to succeed, because the statement works on the current message. The helpers turn
// the three records into text, and state() joins them so that one comparison before and after a
// failed reminder covers them together.
class Reminders : public RulesBox {
 protected:
  FolderRef seven_, one_;
  void SetUp() override {
    RulesBox::SetUp();
    seven_.id = 7;
    one_.id = 1;
  }
  void TearDown() override {
    // The failure is set through a free function and so outlives the fixture object; clearing it
    // here keeps a test that ended early from passing it on to the next.
    rulint::setTickleFailureForTest(0, 0);
    RulesBox::TearDown();
  }
  // Where the message of that subject is, and its reminder attributes.
  std::string messageState(const std::string& subject) {
    // The first match wins, so a test needs a subject of its own to be sure it is looking at its
    // own message.
    for (FolderRef f : {inbox_, seven_, one_, other_}) {
      for (const MsgId& id : idsIn(f)) {
        if (attrText(f, id, 3) != subject) continue;
        return "folder " + std::to_string(f.id) + " due " + attrText(f, id, 65) + " rule " + attrText(f, id, 66) +
               " note " + attrText(f, id, 67);
      }
    }
    return "nowhere";
  }
  // Hands over the first item's compiled code. The pointer is nulled before rdbFreeItem so that
  // freeing the item leaves the handle alive; rulesState disposes of it after copying. Null comes
  // back both for a failed lookup and for an item without code.
  MemHandle itemCode(uint32_t rule) {
    RuleItem item;
    if (rdbGetItemAt(rule, 0, &item)) return nullptr;
    MemHandle code = item.code;
    item.code = nullptr;
    rdbFreeItem(&item);
    return code;
  }
  // Includes the code bytes as well as the ids, so a rule whose action was recompiled in place
  // shows up even though the count is unchanged. Code bytes 1 and 2 in rule 5 read "rule 5 [1,2,]
  // ".
  std::string rulesState() {
    std::string s;
    for (uint32_t r : standardRules()) {
      s += "rule " + std::to_string(r) + " [";
      MemHandle code = itemCode(r);
      const int16_t n = code ? memGetHandleSize(code) : 0;
      std::vector<uint8_t> b(size_t(n > 0 ? n : 0));
      if (n > 0) memCopyOut(code, b.data(), n);
      memDisposeHandle(code);
      for (uint8_t c : b) s += std::to_string(c) + ",";
      s += "] ";
    }
    return s;
  }
  std::string timersState() {
    std::string s;
    for (const EventRecord& e : events(kEvtTimer))
      s += "timer " + std::to_string(evtGetU32(e, kEvtOffTimerId)) + " folder " +
           std::to_string(evtGetU32(e, kEvtOffFolder)) + " due " + std::to_string(e.due) + "; ";
    return s;
  }
  std::string state(const std::string& subject) {
    return messageState(subject) + " | " + rulesState() + " | " + timersState();
  }
  static AttrValue dueValue() {
    RunResult r;
    runText("makeDate(1996, 1, 2)", &r);
    AttrValue v;
    EXPECT_EQ(valCopy(&r.value, &v), 0);
    EXPECT_EQ(valToDateTime(&v), 0);
    return v;
  }
  // A missing or non-numeric attribute reads as 0, which the tests take to mean that no rule is
  // linked.
  uint32_t ruleOfCurrent() {
    AttrValue v;
    EXPECT_EQ(rulGetCurrentMessageAttr(66, 0, &v), 0);
    const uint32_t r = v.type == kValLong ? uint32_t(valLongOf(v)) : 0;
    valFree(&v);
    return r;
  }
};

TEST_F(Reminders, GivenTwiceOneRuleAndOneTimerWithTheSecondDateAndAction) {
  const size_t rulesBefore = standardRules().size();
  makeCurrent(inbox_, message(inbox_, "remind me"));
  ASSERT_EQ(run("remind \"Other\", makeDate(1996, 1, 2), \"call back\";"), 0);
  EXPECT_EQ(standardRules().size(), rulesBefore + 1);
  // Filed into folder 7 to wait, and still current.
  ASSERT_EQ(idsIn(seven_).size(), 1u);
  EXPECT_TRUE(idsIn(inbox_).empty());
  const uint32_t rule = ruleOfCurrent();
  EXPECT_NE(rule, 0u);
  auto timers = events(kEvtTimer);
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(evtGetU32(timers[0], kEvtOffTimerId), rule);
  EXPECT_EQ(evtGetU32(timers[0], kEvtOffFolder), 7u);
  const TimeInterval first = timers[0].due;

  // The two nulls act differently: the null folder replaces "Other" with folder 1 in the rule's
  // action, while the null note leaves "call back" on the message.
  ASSERT_EQ(run("remind null, makeDate(1997, 3, 4), null;"), 0);
  EXPECT_EQ(standardRules().size(), rulesBefore + 1);
  EXPECT_EQ(ruleOfCurrent(), rule);
  timers = events(kEvtTimer);
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_GT(timers[0].due, first);
  EXPECT_EQ(messageState("remind me").substr(0, 8), "folder 7");
  EXPECT_NE(messageState("remind me").find("note call back"), std::string::npos);

  // The rule's action now files the message back into built-in folder 1.
  MemHandle code = itemCode(rule);
  ASSERT_NE(code, nullptr);
  RunResult r;
  runProgram(code, 0, &r);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(idsIn(one_).size(), 1u);
  EXPECT_TRUE(idsIn(seven_).empty());
  rulReleaseCurrentMessage();
}

TEST_F(Reminders, AFolderNameWithQuotesBecomesOneLiteral) {
  const std::string odd = "Odd\" ; delete message; \"";
  folder(odd.c_str());
  MemHandle text = nullptr;
  ASSERT_EQ(rulTickleActionText(P(odd).data(), &text), 0);
  const int16_t n = memGetHandleSize(text);
  std::string source(size_t(n), '\0');
  memCopyOut(text, source.data(), n);
  memDisposeHandle(text);
  // A quote inside the name is doubled and the whole is wrapped in quotes, so the three at the end
  // are the name's last quote, doubled, and the closing one.
  EXPECT_EQ(source, "file in \"Odd\"\" ; delete message; \"\"\";");

  makeCurrent(inbox_, message(inbox_, "odd one"));
  // The local handle called text hides the helper of that name, hence the qualified call.
  AttrValue folderName = ruletest::text(odd), due, note, none;
  valSetEmpty(&note);
  valSetEmpty(&none);
  due = dueValue();
  ASSERT_EQ(rulStmtTickle(&none, &folderName, &due, &note), 0);
  const uint32_t rule = ruleOfCurrent();
  MemHandle code = itemCode(rule);
  RunResult r;
  runProgram(code, 0, &r);
  EXPECT_EQ(r.status, 0);
  // Filed into the folder of that very name, not deleted.
  FolderRef there;
  ASSERT_EQ(fdrFindByName(P(odd).data(), &there), 0);
  ASSERT_EQ(idsIn(there).size(), 1u);
  EXPECT_EQ(attrText(there, idsIn(there)[0], 3), "odd one");
}

TEST_F(Reminders, WithoutAMessageOrWithANamedOne) {
  EXPECT_EQ(run("remind \"Other\", makeDate(1996, 1, 2), \"x\";"), kRulNoCurrentMessage);
  makeCurrent(inbox_, message(inbox_, "named"));
  AttrValue m, f = ruletest::text("Other"), due, note;
  ASSERT_EQ(rulBiCurrentMessage(0, &m), 0);
  valSetEmpty(&note);
  due = dueValue();
  // The value passed is the current message itself, yet naming it explicitly is still answered
  // with kStubNotAvailable and adds no timer.
  EXPECT_EQ(rulStmtTickle(&m, &f, &due, &note), kStubNotAvailable);
  EXPECT_TRUE(events(kEvtTimer).empty());
  rulReleaseCurrentMessage();
}

TEST_F(Reminders, AFailureAtEachStepLeavesEverythingAsItWas) {
  // With second set, the message already has a reminder, so undoing must bring back old values and
  // not just remove new ones. Steps 5 and 6 are tried only on a first reminder, step 7 only on a
  // repeated one.
  struct Case {
    int step;
    bool second;
  } cases[] = {{1, false}, {2, false}, {3, false}, {4, false}, {5, false}, {6, false}, {8, false},
               {1, true},  {2, true},  {3, true},  {4, true},  {7, true},  {8, true}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string subject = "case " + std::to_string(n++);
    makeCurrent(inbox_, message(inbox_, subject.c_str()));
    if (c.second) {
      ASSERT_EQ(run("remind \"Other\", makeDate(1996, 1, 2), \"first note\";"), 0) << subject;
    }
    const std::string before = state(subject);
    rulint::setTickleFailureForTest(c.step, 1259);
    // Folder, date and note all differ from the first reminder's, so a part left behind would
    // change the state text. The injected 1259 must come back unchanged.
    EXPECT_EQ(run("remind \"Inbox Two\", makeDate(1998, 5, 6), \"second note\";"), 1259) << subject;
    rulint::setTickleFailureForTest(0, 0);
    EXPECT_EQ(state(subject), before) << subject << " step " << c.step;
    rulReleaseCurrentMessage();
  }
}

}  // namespace
