// The DDE client layer and the DDE statements and built-ins against the
// in-process peer: conversations, transactions, time-outs on the tick
// clock, "ddeErrorLevel", advise events of kind 9 and the event built-ins.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "evt.h"
#include "log_sandbox.h"
#include "rulddeint.h"
#include "rule_run_util.h"
#include "winddeml.h"

namespace {

using namespace ruletest;

// Runs the DDE client against a scripted peer in the same process, on three levels: the client
// functions, single statements with operands pushed by hand, and rules compiled from source. The
// clock is replaced by gTicks, which moves on only while the client waits, so time-outs are exact
// and cost no real time. Many failures do not stop a rule but are left in "ddeErrorLevel", which
// the tests read after a statement. TearDown expects no conversation, instance, string or data
// handle to remain, so a test must give back whatever it takes.
uint32_t gTicks = 0;
uint32_t fakeClock() { return gTicks; }
// Called for each turn of a waiting loop. At 250 ticks a turn, a time-out of 1000 is used up after
// four turns.
void turn() { gTicks += 250; }

class RuleDde : public Engine {
 protected:
  void SetUp() override {
    // Each test starts from the same tick count, whatever the one before it used up.
    gTicks = 5000;
    win::test::SetClock(fakeClock);
    win::test::SetDdeWaitTurn(turn);
    Engine::SetUp();
    win::test::DdePeerScript script;
    script.service = "Sheet";
    script.topic = "Prices";
    // "Empty" exists but has no text, which must stay distinct from an item the peer does not
    // know. "Default" is there for the poke that names no item.
    script.items = {{"Gold", "1200"}, {"Empty", ""}, {"Default", "d"}};
    ASSERT_TRUE(win::test::DdePeerStart(script));
  }
  void TearDown() override {
    // Events still queued own handles for their names and data, so they are freed before the peer
    // and the engine go down and the leftovers are counted.
    drainEvents();
    win::test::DdePeerStop();
    Engine::TearDown();
    // Counted after the engine has shut down, because its own DDE instance must be gone too.
    EXPECT_EQ(win::test::DdeLiveConversations(), 0u);
    EXPECT_EQ(win::test::DdeLiveInstances(), 0u);
    EXPECT_EQ(win::test::DdeLiveStrings(), 0u);
    EXPECT_EQ(win::test::DdeLiveData(), 0u);
    win::test::SetDdeWaitTurn(nullptr);
    win::test::SetClock(nullptr);
  }
  // Passing true takes the event out of the queue. The loop ends on an error or on a type word of
  // 0, which means that no event was found.
  void drainEvents() {
    EventRecord e;
    while (evtNext(uint16_t(1u << kEvtExchange), true, &e) == 0 && e.typeWord) ddeFreeAdviseEvent(e);
  }
  // Gives -1 when the variable holds no long, so a missing value can't pass for level 0.
  int32_t errorLevel() {
    AttrValue v;
    EXPECT_EQ(rulGetVariable(variableId("ddeErrorLevel"), &v), 0);
    const int32_t n = v.type == kValLong ? valLongOf(v) : -1;
    valFree(&v);
    return n;
  }
  // The caller's value is freed here, so it must not be used again afterwards. The assertion on
  // failure leaves only this helper, and the test itself runs on.
  void push(AttrValue v) {
    ASSERT_EQ(rulPushValue(&v), 0);
    valFree(&v);
  }
  // An empty operand stands for one left out: the statement then falls back on the current
  // conversation or on the default topic or item.
  AttrValue null() {
    AttrValue v;
    valSetEmpty(&v);
    return v;
  }
  // Rules keep a conversation as a long whose payload is the handle. Setting the long first gives
  // the value its type; the handle then replaces the number.
  AttrValue conversation(MemHandle h) {
    AttrValue v;
    valSetLong(&v, 0);
    valPutHandle(v.payload.data(), h);
    return v;
  }
  std::string variableText(const char* name) {
    AttrValue v;
    EXPECT_EQ(rulGetVariable(variableId(name), &v), 0);
    std::string s = shownText(v);
    valFree(&v);
    return s;
  }
};

TEST_F(RuleDde, ClientLayerEdgeCases) {
  MemHandle none = nullptr;
  EXPECT_EQ(ddeDisconnect(&none), kDdeNoConversation);
  MemHandle conv = nullptr;
  // Both names differ in case from the peer's script, yet they must match.
  ASSERT_EQ(ddeConnect("sheet", "PRICES", &conv), 0);
  DdeConversation r;
  ASSERT_EQ(ddeReadRecord(conv, &r), 0);
  EXPECT_EQ(r.kind, kDdeClientKind);
  EXPECT_NE(r.conv, 0u);
  EXPECT_EQ(memGetHandleSize(conv), kDdeRecordBytes);
  MemHandle text = nullptr;
  ASSERT_EQ(ddeRequest(conv, "Empty", &text), 0);
  ASSERT_NE(text, nullptr);
  // An item without text yields a real block of size 0, not a null handle, and the caller must
  // still dispose of it.
  EXPECT_EQ(memGetHandleSize(text), 0);
  memDisposeHandle(text);
  ASSERT_EQ(ddeRequest(conv, "Gold", &text), 0);
  // The four characters of "1200" are counted without a terminator.
  EXPECT_EQ(memGetHandleSize(text), 4);
  memDisposeHandle(text);
  EXPECT_EQ(ddeRequest(conv, "Silver", &text), kDdeErrorBase + 9);  // not processed
  EXPECT_EQ(ddeAdviseStop(conv, "Gold"), 0);  // no link at all: nothing to look for
  // A handle that names some other block is no conversation.
  MemHandle other = memNewHandleClear(kDdeRecordBytes);
  // The block has the right size but was never made by ddeConnect, so size alone does not make a
  // conversation.
  EXPECT_EQ(ddeExecute(other, "x"), kDdeNoConversation);
  memDisposeHandle(other);
  EXPECT_EQ(ddeDisconnect(&conv), 0);
  EXPECT_EQ(conv, nullptr);
  // Refused and unknown services: no record, no string handle left behind.
  const size_t strings = win::test::DdeLiveStrings();
  EXPECT_EQ(ddeConnect("Nobody", "Nothing", &conv), kDdeErrorBase + 10);
  EXPECT_EQ(conv, nullptr);
  EXPECT_EQ(win::test::DdeLiveStrings(), strings);
  // No conversation and no error named: still no conversation, nothing kept.
  win::test::DdeSilentConnectFailures(true);
  EXPECT_EQ(ddeConnect("Nobody", "Nothing", &conv), kDdeNoConversation);
  win::test::DdeSilentConnectFailures(false);
  EXPECT_EQ(conv, nullptr);
  EXPECT_EQ(win::test::DdeLiveStrings(), strings);
  // The callback acknowledges only advise data of a linked item.
  EXPECT_EQ(ddeClientCallback(win::XTYP_ADVDATA, win::CF_TEXT, 1, 2, 3, 4, 0, 0), 0u);
  EXPECT_EQ(ddeClientCallback(win::XTYP_DISCONNECT, 0, 1, 0, 0, 0, 0, 0), 0u);
}

TEST_F(RuleDde, CurrentConversationThroughTheStatements) {
  // connect (no target), execute and disconnect without a conversation operand.
  push(text("Sheet"));
  push(text("Prices"));
  // Operands are pushed as service, topic, target. With an empty target the new conversation
  // becomes the current one of the context.
  push(null());
  ASSERT_EQ(rulDdeStatement(opDdeInitiate), 0);
  EXPECT_EQ(errorLevel(), 0);
  ASSERT_NE(rulCurrentContext()->ddeConversation, nullptr);
  push(text("[Recalc]"));
  push(null());
  ASSERT_EQ(rulDdeStatement(opDdeExecute), 0);
  EXPECT_EQ(errorLevel(), 0);
  ASSERT_EQ(win::test::DdePeerExecutes().size(), 1u);
  EXPECT_EQ(win::test::DdePeerExecutes()[0], "[Recalc]");
  // A poke with the default item (variable 45).
  AttrValue item = text("Default");
  ASSERT_EQ(rulSetVariable(kRulVarDdeItem, &item), 0);
  // The order is item, conversation, value. The two empty operands select the default item and the
  // current conversation.
  push(null());
  push(null());
  // The long is sent as text, so the peer receives "42".
  push(longValue(42));
  ASSERT_EQ(rulDdeStatement(opDdePoke), 0);
  EXPECT_EQ(errorLevel(), 0);
  ASSERT_EQ(win::test::DdePeerPokes().size(), 1u);
  EXPECT_EQ(win::test::DdePeerPokes()[0].first, "Default");
  EXPECT_EQ(win::test::DdePeerPokes()[0].second, "42");
  push(null());
  ASSERT_EQ(rulDdeStatement(opDdeTerminate), 0);
  EXPECT_EQ(errorLevel(), 0);
  EXPECT_EQ(rulCurrentContext()->ddeConversation, nullptr);
  // Now there is none.
  push(text("x"));
  push(null());
  // The statement itself succeeds without a conversation. The failure shows only in the error
  // level, so a rule goes on.
  ASSERT_EQ(rulDdeStatement(opDdeExecute), 0);
  EXPECT_EQ(errorLevel(), kDdeNoConversation);
}

TEST_F(RuleDde, StatementsFromSource) {
  // The default topic (variable 44) and a conversation kept in a variable.
  RunResult run;
  // The null topic is filled from ddeTopic. level1 is saved midway because the next DDE statement
  // sets ddeErrorLevel anew.
  runText("ddeTopic := \"Prices\";\n"
          "dde initiate \"Sheet\", null, conv;\n"
          "dde request \"Gold\", conv, got;\n"
          "level1 := ddeErrorLevel;\n"
          "dde poke \"Gold\", conv, \"1300\";\n"
          "dde request \"Gold\", conv, again;\n"
          "dde terminate conv;\n"
          "level2 := ddeErrorLevel;\n",
          &run, 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(variableText("got"), "1200");
  EXPECT_EQ(variableText("again"), "1300");
  EXPECT_EQ(variableText("level1"), "0");
  EXPECT_EQ(variableText("level2"), "0");
  AttrValue conv;
  ASSERT_EQ(rulGetVariable(variableId("conv"), &conv), 0);
  EXPECT_EQ(conv.type, kValEmpty);  // cleared by the disconnect
}

TEST_F(RuleDde, OperandKindsAndStatuses) {
  struct Case {
    const char* what;
    uint8_t op;
    std::vector<AttrValue> operands;  // pushed in this order
    StatusCode status;
    int32_t level;
  };
  AttrValue list = textList({"a"});
  std::vector<Case> cases;
  cases.push_back({"execute, text conversation", opDdeExecute, {text("x"), text("conv")}, 0, kDdeNoConversation});
  cases.push_back({"terminate, boolean", opDdeTerminate, {}, 0, kDdeNoConversation});
  // A target must be something that can be assigned to, so a plain text fails the statement
  // itself. The level -2 marks a row whose error level is not checked.
  cases.push_back({"connect, text target", opDdeInitiate, {text("Sheet"), text("Prices"), text("t")},
                   kRulBadArgument, -2});
  cases.push_back({"connect, refused", opDdeInitiate, {text("Nobody"), text("Prices"), null()}, 0,
                   kDdeErrorBase + 10});
  cases.push_back({"advise stop, no current", opDdeAdviseStop, {text("Gold"), null()}, 0, kDdeNoConversation});
  for (Case& c : cases) {
    // The boolean is made here because valSetBool fills an existing value and can't stand in the
    // row's list.
    if (c.op == opDdeTerminate) {
      AttrValue b;
      valSetBool(&b, true);
      c.operands.push_back(b);
    }
    for (AttrValue& v : c.operands) push(v);
    EXPECT_EQ(rulDdeStatement(c.op), c.status) << c.what;
    if (c.level >= 0) {
      EXPECT_EQ(errorLevel(), c.level) << c.what;
    }
  }
  valFree(&list);
  EXPECT_EQ(rulDdeStatement(opDde135), kRulBadProgram);

  // A variable that does not hold a long names no conversation.
  AttrValue t = text("not a conversation");
  ASSERT_EQ(rulSetVariable(variableId("held"), &t), 0);
  // Pushes a reference to the variable, not its content; the statement has to look up what the
  // variable holds.
  push(attrRef(variableId("held")));
  EXPECT_EQ(rulDdeStatement(opDdeTerminate), 0);
  EXPECT_EQ(errorLevel(), kDdeNoConversation);
  // A request into a text is refused; a disconnected handle is no conversation.
  MemHandle conv = nullptr;
  ASSERT_EQ(ddeConnect("Sheet", "Prices", &conv), 0);
  // This copy keeps the handle after ddeDisconnect has cleared conv, so it later stands for a
  // conversation that is gone.
  AttrValue stale = conversation(conv);
  push(text("Gold"));
  push(conversation(conv));
  push(text("into"));
  // The refusal leaves the conversation open, so the test has to disconnect it.
  EXPECT_EQ(rulDdeStatement(opDdeRequest), kRulBadArgument);
  ASSERT_EQ(ddeDisconnect(&conv), 0);
  push(text("x"));
  push(stale);
  // The handle value is not null but its record no longer exists, and the check must notice that.
  EXPECT_EQ(rulDdeStatement(opDdeExecute), 0);
  EXPECT_EQ(errorLevel(), kDdeNoConversation);
}

TEST_F(RuleDde, LatePeerTimesOutAndTheRuleGoesOn) {
  // The fixture's peer answers at once, so it is replaced by one that delays its data.
  win::test::DdePeerStop();
  win::test::DdePeerScript script;
  script.service = "Sheet";
  script.topic = "Prices";
  script.items = {{"Gold", "1200"}};
  script.lateMs = 4000;
  ASSERT_TRUE(win::test::DdePeerStart(script));
  RunResult run;
  // A time-out of 10 is raised to 1000, as t1 shows. The peer's answer after 4000 misses that
  // limit, but the second request gets it because the rule has set 5000 by then.
  runText("ddeTimeout := 10;\n"
          "t1 := ddeTimeout;\n"
          "dde initiate \"Sheet\", \"Prices\", conv;\n"
          "dde request \"Gold\", conv, got;\n"
          "level := ddeErrorLevel;\n"
          "ddeTimeout := 5000;\n"
          "dde request \"Gold\", conv, got2;\n"
          "dde terminate conv;\n"
          "after := 1;\n",
          &run, 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(variableText("t1"), "1000");
  EXPECT_EQ(variableText("level"), std::to_string(kDdeErrorBase + 2));  // data time-out
  EXPECT_EQ(variableText("got2"), "1200");
  EXPECT_EQ(variableText("after"), "1");
  EXPECT_EQ(rulDdeTimeout(), 5000);
}

TEST_F(RuleDde, FailingDisconnectStopsTheRule) {
  RunResult run;
  runText("dde initiate \"Sheet\", \"Prices\", conv;\n", &run, 0);
  ASSERT_EQ(run.status, 0);
  win::test::DdePeerHangUp();
  push(attrRef(variableId("conv")));
  // Unlike a failed request, this error is the status of the statement, so it would end a rule.
  // The variable is emptied all the same and can't name the lost conversation.
  EXPECT_EQ(rulDdeStatement(opDdeTerminate), kDdeDisconnectFailed);
  AttrValue after;
  ASSERT_EQ(rulGetVariable(variableId("conv"), &after), 0);
  EXPECT_EQ(after.type, kValEmpty);
}

TEST_F(RuleDde, AdviseDataPostsOneEventAndARuleReadsIt) {
  MemHandle conv = nullptr;
  ASSERT_EQ(ddeConnect("Sheet", "Prices", &conv), 0);
  EXPECT_EQ(ddeAdviseStart(conv, "Silver"), kDdeErrorBase + 9);  // the peer has no such item
  ASSERT_EQ(ddeAdviseStart(conv, "Gold"), 0);
  EXPECT_EQ(ddeAdviseCount(), 1u);
  // With another link alive, stopping an item that is not linked is an error. With no links at all
  // the same call returns 0.
  EXPECT_EQ(ddeAdviseStop(conv, "Empty"), kDdeNoLink);
  EXPECT_EQ(ddeAdviseCount(), 1u);
  win::test::DdePeerSetItem("Empty", "no link");  // not linked: no event
  win::test::DdePeerSetItem("Gold", "1250");
  EventRecord e;
  ASSERT_EQ(evtNext(uint16_t(1u << kEvtExchange), true, &e), 0);
  ASSERT_EQ(e.typeWord, kEvtExchange);
  EventRecord none;
  // A second look finds nothing, so one change of the item posted one event.
  ASSERT_EQ(evtNext(uint16_t(1u << kEvtExchange), false, &none), 0);
  EXPECT_EQ(none.typeWord, 0);
  EXPECT_FALSE(evtIsKept(kEvtExchange));
  uint8_t w[4];
  // The event stores its handles as 32-bit numbers. Writing each into four bytes lets valGetHandle
  // turn it back into a handle.
  valPut32(w, evtGetU32(e, kDdeOffConversation));
  EXPECT_EQ(valGetHandle(w), conv);
  valPut32(w, evtGetU32(e, kDdeOffNames));
  MemHandle names = valGetHandle(w);
  valPut32(w, evtGetU32(e, kDdeOffData));
  MemHandle data = valGetHandle(w);
  ASSERT_NE(names, nullptr);
  ASSERT_NE(data, nullptr);
  // The names block has a fixed size. Service, topic and item stand one after another, each led by
  // its length, and the rest is zero: 6 + 7 + 5 = 18 bytes are used here.
  std::vector<uint8_t> expected(kDdeNamesBytes, 0);
  const uint8_t head[] = {5, 'S', 'h', 'e', 'e', 't', 6, 'P', 'r', 'i', 'c', 'e', 's', 4, 'G', 'o', 'l', 'd'};
  std::memcpy(expected.data(), head, sizeof head);
  ASSERT_EQ(memGetHandleSize(names), int16_t(kDdeNamesBytes));
  std::vector<uint8_t> got(kDdeNamesBytes);
  memCopyOut(names, got.data(), int16_t(got.size()));
  EXPECT_EQ(got, expected);
  // The data block holds the bare text, so "1250" is four bytes without a terminator.
  ASSERT_EQ(memGetHandleSize(data), 4);
  char bytes[4];
  memCopyOut(data, bytes, 4);
  EXPECT_EQ(std::string(bytes, 4), "1250");

  // A rule run for the event reads its names and data.
  MemHandle program = compileToHandle("s := eventService();\nt := eventTopic();\ni := eventItem();\n"
                                      "d := eventData();\n");
  AttrValue result;
  // The event is attached to the context only while the rule runs, which is how the four built-ins
  // find it; afterwards the context's event is null again.
  EXPECT_EQ(rulRunForEvent(program, &e, &result), 0);
  rulFreeRunValue(&result);
  memDisposeHandle(program);
  EXPECT_EQ(variableText("s"), "Sheet");
  EXPECT_EQ(variableText("t"), "Prices");
  EXPECT_EQ(variableText("i"), "Gold");
  EXPECT_EQ(variableText("d"), "1250");
  EXPECT_EQ(rulCurrentContext()->event, nullptr);
  // evtNext took this event out of the queue, so its two handles are now the test's to free, and
  // only after the rule has read them.
  ddeFreeAdviseEvent(e);
  // Outside an advise: empty texts.
  for (const char* call : {"eventService()", "eventTopic()", "eventItem()", "eventData()"}) {
    RunResult plain;
    runText(call, &plain);
    EXPECT_EQ(plain.status, 0) << call;
    EXPECT_EQ(shownText(plain.value), "") << call;
  }
  RunResult counted;
  runText("eventService(1)", &counted);
  EXPECT_NE(counted.status, 0);  // no argument allowed

  // The link was started as "Gold"; stopping it finds the item without regard to case.
  ASSERT_EQ(ddeAdviseStop(conv, "gold"), 0);
  EXPECT_EQ(ddeAdviseCount(), 0u);
  EXPECT_EQ(ddeDisconnect(&conv), 0);
}

TEST_F(RuleDde, NamesThatDoNotFitPostNoEvent) {
  win::test::DdePeerStop();
  win::test::DdePeerScript script;
  script.service = std::string(60, 'S');
  script.topic = std::string(60, 'T');
  script.items = {{std::string(9, 'I'), "1"}, {std::string(8, 'I'), "2"}};
  ASSERT_TRUE(win::test::DdePeerStart(script));
  MemHandle conv = nullptr;
  ASSERT_EQ(ddeConnect(script.service.c_str(), script.topic.c_str(), &conv), 0);
  // Both links are accepted. The length of the names counts only when an event is to be posted.
  ASSERT_EQ(ddeAdviseStart(conv, std::string(9, 'I').c_str()), 0);
  ASSERT_EQ(ddeAdviseStart(conv, std::string(8, 'I').c_str()), 0);
  // 60 + 60 + 9 + 3 = 132 bytes: too long; with 8 it is exactly 131.
  win::test::DdePeerSetItem(std::string(9, 'I'), "x");
  EventRecord e;
  ASSERT_EQ(evtNext(uint16_t(1u << kEvtExchange), false, &e), 0);
  EXPECT_EQ(e.typeWord, 0);
  win::test::DdePeerSetItem(std::string(8, 'I'), "y");
  // This only looks at the event and leaves it queued; TearDown drains it and frees its handles.
  ASSERT_EQ(evtNext(uint16_t(1u << kEvtExchange), false, &e), 0);
  EXPECT_EQ(e.typeWord, kEvtExchange);
  // Links end with their conversation.
  EXPECT_EQ(ddeDisconnect(&conv), 0);
  EXPECT_EQ(ddeAdviseCount(), 0u);
}

TEST_F(RuleDde, RequestBuiltIn) {
  RunResult got;
  runText("ddeRequest(\"Sheet\", \"Prices\", \"Gold\")", &got);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(shownText(got.value), "1200");
  EXPECT_EQ(errorLevel(), 0);
  // The built-in opens and closes a conversation of its own and leaves the current one of the
  // context alone.
  EXPECT_EQ(rulCurrentContext()->ddeConversation, nullptr);
  RunResult failed;
  runText("ddeRequest(\"Nobody\", \"Prices\", \"Gold\")", &failed);
  EXPECT_EQ(failed.status, 0);
  EXPECT_EQ(failed.value.type, kValEmpty);
  // A failed connect is reported as no conversation, where ddeConnect itself gives kDdeErrorBase +
  // 10 for an unknown service. The built-in still succeeds, with an empty value.
  EXPECT_EQ(errorLevel(), kDdeNoConversation);
  RunResult wrong;
  runText("ddeRequest(\"Sheet\", \"Prices\")", &wrong);
  // The item may not be left out: two arguments are an error and not a request with defaults.
  EXPECT_NE(wrong.status, 0);
}

}  // namespace
