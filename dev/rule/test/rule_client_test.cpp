// Message import and the client-service statements through the test client:
// records of a field file, the permission they need, the message the client
// hands back stored or removed, redirecting, composing with the body's
// wrapping texts, and client services over a selection.
#include <gtest/gtest.h>

#include <string>

#include "rule_mailbox_util.h"
#include "stg.h"

using namespace ruletest;

namespace {

// Runs import, select, redirect, compose and service statements with a test client in place of the
// real one, then checks the run's status, the messages left in folder 4 and the requests the
// client recorded. Permission comes from a flag in the shared rule selection, which the fixture
// sets and some tests clear. Settings live in a fresh user layer for each test. Between runs the
// current message or found selection is released so that the next statement starts without one.
class ClientStatements : public MessageBox {
 protected:
  // Folder 4 is where imported messages and those handed back by the client end up.
  FolderRef four_;
  // The list separator depends on the platform settings, so field lists and test files are built
  // with the one in force.
  std::string sep_;
  void SetUp() override {
    MessageBox::SetUp();
    four_.id = 4;
    sep_ = std::string(1, char(intlListSeparator()));
    rdbSelection() = RuleSelection{};
    // Flag 8 permits import and select; with the flags at 0 both give kRulNotPermitted.
    rdbSelection().setFlags = 8;
    stgSetNotify(false);
    // Layers left from earlier tests are freed first, then a new user layer is made to take the
    // settings that tests store.
    for (uint8_t l : {kStgUser, kStgAdmin, kStgDir, kStgSystem}) stgFreeLayerLists(l);
    ASSERT_EQ(stgNewLayerLists(kStgUser), 0);
  }
  void TearDown() override {
    stgFreeLayerLists(kStgUser);
    rdbSelection() = RuleSelection{};
    MessageBox::TearDown();
  }
  std::vector<std::string> subjectsIn(FolderRef f) {
    std::vector<std::string> out;
    for (const MsgId& id : idsIn(f)) out.push_back(attrText(f, id, 3));
    // Sorted so that the comparisons do not depend on the order of messages in the folder.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string bodyOf(FolderRef f, MsgId id) {
    MsgHandle m = nullptr;
    // "?" means the message could not be opened, which stays distinct from "<empty>" for a missing
    // body.
    if (msgGetHandle(&m, id, f)) return "?";
    AttrValue v;
    std::string s = "<empty>";
    if (rulGetMessageAttr(m, 8, 0, &v) == 0 && v.type != kValEmpty) {
      const std::vector<uint8_t> b = valBytesOf(v);
      s.assign(b.begin(), b.end());
    }
    valFree(&v);
    msgClose(m);
    return s;
  }
  std::string importOf(const std::string& file) {
    return "import \"[Subject]" + sep_ + "[Priority]\", \"T:\\" + file + "\", null;";
  }
  SearchResult* selectionOf(FolderRef f, const std::vector<MsgId>& ids) {
    SearchResult* r = nullptr;
    // Builds a selection with one folder entry whose list holds the raw message ids.
    EXPECT_EQ(rulNewSearchResult(1, &r), 0);
    r->entries[0].folder = f;
    EXPECT_EQ(lstCreate(kLstRawType, kMsgIdSize, 0, &r->entries[0].ids), 0);
    for (const MsgId& m : ids) EXPECT_EQ(lstInsert(r->entries[0].ids, -1, m.bytes.data(), kMsgIdSize), 0);
    return r;
  }
};

TEST_F(ClientStatements, ImportReadsEveryRecord) {
  // The last record has no line end and must still be read.
  put("LAST.TXT", "\"a\"" + sep_ + "1\r\n\"b\"" + sep_ + "2");
  put("GAPS.TXT", "\"c\"" + sep_ + "3\r\n\r\n\"d\"" + sep_ + "4" + sep_ + "ignored\r\n");
  put("ONE.TXT", "\"e\"\r\n");
  EXPECT_EQ(run(importOf("LAST.TXT")), 0);
  EXPECT_EQ(subjectsIn(four_), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(value("foundCount()"), "2");
  // Several records become a found selection, so the count of 2 comes with a selection holding
  // both messages.
  ASSERT_NE(rulint::gCurrent->selection, nullptr);
  EXPECT_EQ(rulCountSelection(rulint::gCurrent->selection), 2);
  rulReleaseCurrentMessage();
  // An empty line makes no message; what follows the last field is skipped.
  EXPECT_EQ(run(importOf("GAPS.TXT")), 0);
  EXPECT_EQ(subjectsIn(four_), (std::vector<std::string>{"a", "b", "c", "d"}));
  rulReleaseCurrentMessage();
  // One record makes its message current.
  EXPECT_EQ(run(importOf("ONE.TXT")), 0);
  EXPECT_EQ(value("foundCount()"), "1");
  // A single record still counts as 1 found, but there is no selection: the message itself is open
  // as the current one.
  EXPECT_EQ(rulint::gCurrent->selection, nullptr);
  EXPECT_NE(gCurrentHandle(), nullptr);
  rulReleaseCurrentMessage();
  // Two, two and one records from the three files make five messages.
  EXPECT_EQ(subjectsIn(four_).size(), 5u);
  EXPECT_EQ(events(2).size(), 0u);
}

TEST_F(ClientStatements, ImportRefusals) {
  put("F.TXT", "\"x\"\r\n");
  struct Case {
    std::string program;
    StatusCode status;
  } cases[] = {
      {"import null, \"T:\\F.TXT\", null;", kMsBadArgument},
      {"import \"\", \"T:\\F.TXT\", null;", kMsBadArgument},
      {importOf("MISSING.TXT"), kStatusNotFound},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.program), c.status) << c.program;
  rdbSelection().setFlags = 0;
  EXPECT_EQ(run(importOf("F.TXT")), kRulNotPermitted);
  // With the flag still cleared, this setting alone is enough to permit the import.
  ASSERT_TRUE(stgPutLong(17027, 1));
  EXPECT_EQ(run(importOf("F.TXT")), 0);
  rulReleaseCurrentMessage();
  // This program's own client reads no message files.
  stubSetClientServicesForTest(nullptr);
  EXPECT_EQ(run(importOf("F.TXT")), kStubNoService);
  // Of all the runs above, only the one permitted by the setting stored a message.
  EXPECT_EQ(subjectsIn(four_).size(), 1u);
}

TEST_F(ClientStatements, AFailedSelectionLeavesNoMessageAndAnEmptyVariable) {
  makeCurrent(inbox_, message(inbox_, "current"));
  // The variable starts with a number to show that select replaces the old value with a message
  // reference.
  EXPECT_EQ(run("v := 5; select v;"), 0);
  AttrValue v;
  ASSERT_EQ(rulGetVariable(variableId("v"), &v), 0);
  EXPECT_EQ(v.type, kValMessageRef);
  valFree(&v);
  EXPECT_EQ(subjectsIn(four_).size(), 1u);
  // The client now fails with 74 yet still hands back a message. That message has to be removed,
  // so the folder count below stays at 1.
  TestClient::answer = 74;
  TestClient::handBackOnFailure = true;
  EXPECT_EQ(run("select v;"), 74);
  EXPECT_EQ(subjectsIn(four_).size(), 1u);
  ASSERT_EQ(rulGetVariable(variableId("v"), &v), 0);
  // The reference from the first select is dropped, so a program cannot mistake the old message
  // for a new choice.
  EXPECT_EQ(v.type, kValEmpty);
  EXPECT_EQ(TestClient::requests, (std::vector<std::string>{"select mode 0 flag 0", "select mode 0 flag 0"}));
  rdbSelection().setFlags = 0;
  EXPECT_EQ(run("select v;"), kRulNotPermitted);
  rulReleaseCurrentMessage();
}

TEST_F(ClientStatements, RedirectingCopiesTheSender) {
  const MsgId id = message(inbox_, "original");
  MsgHandle m = nullptr;
  ASSERT_EQ(msgGetHandle(&m, id, inbox_), 0);
  AttrValue from;
  valSetText(&from, P("Ann@Sales@Acme").data(), kValAddress);
  ASSERT_EQ(msgSet(m, 2, &from), 0);
  MsgId kept;
  // Releasing gives the id under which the message is kept, and that id is the one made current.
  ASSERT_EQ(msgRelease(m, &kept), 0);
  makeCurrent(inbox_, kept);
  EXPECT_EQ(run("redirect \"Bob@Sales@Acme\";"), 0);
  // The order matters: the client first supplies the new message, then is asked to send it.
  EXPECT_EQ(TestClient::requests, (std::vector<std::string>{"select mode 1 flag 1", "send kind 13"}));
  const auto copies = idsIn(four_);
  ASSERT_EQ(copies.size(), 1u);
  // The copy carries the original's sender in attribute 69, while its addressee in attribute 1 is
  // the one named in the statement.
  EXPECT_EQ(attrText(four_, copies[0], 69), "Ann@Sales@Acme");
  EXPECT_EQ(attrText(four_, copies[0], 109), "TRUE");
  EXPECT_EQ(attrText(four_, copies[0], 1), "Bob@Sales@Acme");
  // The original is current again afterwards.
  EXPECT_EQ(rulint::gCurrent->current.folder.id, inbox_.id);
  rulReleaseCurrentMessage();
}

TEST_F(ClientStatements, ComposingWrapsTheBodyWhenAsked) {
  const std::string le = S(rulLineEnd());
  makeCurrent(inbox_, message(inbox_, "current"));
  EXPECT_EQ(run("compose false, \"Hello\";"), 0);
  auto ids = idsIn(four_);
  ASSERT_EQ(ids.size(), 1u);
  // With the wrapping switch unset, the body gets just a line end after it.
  EXPECT_EQ(bodyOf(four_, ids[0]), "Hello" + le);
  // Setting 17667 switches the wrapping on; 17665 holds the text before the body and 17666 the
  // text after it, each set off by two line ends.
  ASSERT_TRUE(stgPutLong(17667, 1));
  ASSERT_TRUE(stgPutPString(17665, P("Dear all").data()));
  ASSERT_TRUE(stgPutPString(17666, P("Bye").data()));
  EXPECT_EQ(run("compose false, \"Again\";"), 0);
  ids = idsIn(four_);
  ASSERT_EQ(ids.size(), 2u);
  std::vector<std::string> bodies = {bodyOf(four_, ids[0]), bodyOf(four_, ids[1])};
  std::sort(bodies.begin(), bodies.end());
  // "Dear all" sorts before "Hello", so index 0 is the wrapped body whatever order the folder
  // gives.
  EXPECT_EQ(bodies[0], "Dear all" + le + le + "Again" + le + le + "Bye");
  EXPECT_EQ(events(13).size(), 2u);
  rulReleaseCurrentMessage();
}

TEST_F(ClientStatements, ClientServices) {
  std::vector<MsgId> ids;
  for (const char* s : {"one", "two", "three"}) ids.push_back(message(inbox_, s));
  ASSERT_EQ(rulSetFound(selectionOf(inbox_, ids), 3), 0);
  // The client cancels at the second of three messages. The run ends with 121 and the third
  // message is not offered, hence two calls.
  TestClient::cancelAt = 2;
  EXPECT_EQ(run("service m, true;"), 121);
  EXPECT_EQ(TestClient::serviceCalls, 2);
  rulReleaseCurrentMessage();
  // A cancel for the current message is no failure; the switch needs no
  // permission when off; variable 41 tells how the service went.
  makeCurrent(inbox_, ids[0]);
  // The call count starts again so that cancelAt = 1 strikes the very next call.
  TestClient::serviceCalls = 0;
  TestClient::cancelAt = 1;
  rdbSelection().setFlags = 0;
  EXPECT_EQ(run("service m, false;"), 0);
  EXPECT_EQ(run("service m, true;"), kRulNotPermitted);
  // The refused run did not touch the variable, which still tells of the cancelled service before
  // it.
  EXPECT_EQ(value("lastStatus"), "FALSE");
  EXPECT_EQ(run("service m, \"first\", \"second\";"), 0);
  EXPECT_EQ(value("lastStatus"), "TRUE");
  // Two entries of 1 come from the selection, 0 from the run with false and 2 from the run with
  // two texts. The refused run left none, so it never reached the client.
  EXPECT_EQ(TestClient::serviceWords, (std::vector<uint16_t>{1, 1, 0, 2}));
  EXPECT_EQ(TestClient::serviceTexts, (std::vector<std::string>{"first", "second"}));
  rulint::setNoUserInterface(true);
  EXPECT_EQ(run("service m, false;"), kRulNoUserInterface);
  // The switch is shared state and would make the later service statement fail for the wrong
  // reason.
  rulint::setNoUserInterface(false);
  // This program's own client: not available.
  stubSetClientServicesForTest(nullptr);
  // Permission is given back so that the failures below come from the client and not from the
  // permission check.
  rdbSelection().setFlags = 8;
  EXPECT_EQ(run("service m, false;"), kStubNotAvailable);
  EXPECT_EQ(run("read \"T:\\X.MSG\" into v;"), kStubNoService);
  EXPECT_EQ(run("select v;"), kStubNoService);
  rulReleaseCurrentMessage();
}

}  // namespace
