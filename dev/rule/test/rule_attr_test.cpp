// Message attributes on a file-store mailbox: assignment through the
// declared types, clearing, the subject limit, named fields, attaching
// files and appending to the body.
#include <gtest/gtest.h>

#include <string>

#include "rule_mailbox_util.h"

using namespace ruletest;

namespace {

// Changes attributes of one unsent message, id_, through rule programs or direct calls, and
// compares what the store holds afterwards. Programs work on the current message, while attr and
// body read the stored one by folder and id. Tests therefore release the current message before
// reading back and make it current again before the next program. Some case tables run on the same
// message without a reset, so the order of their rows matters.
class Attributes : public MessageBox {
 protected:
  MsgId id_;
  void SetUp() override {
    MessageBox::SetUp();
    id_ = message(inbox_, "start", true);
  }
  std::string attr(uint16_t a) { return attrText(inbox_, id_, a); }
  // The body's characters as stored.
  std::string body() {
    MsgHandle m = nullptr;
    // A message that cannot be opened gives "?", one without a body "<empty>", so a failed read is
    // not mistaken for an empty body.
    if (msgGetHandle(&m, id_, inbox_)) return "?";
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
};

TEST_F(Attributes, AssignmentTakesTheDeclaredType) {
  makeCurrent(inbox_, id_);
  // Values are converted to the attribute's type: 42 is stored as the text "42", the text "7" is
  // accepted for the priority. A text that is no date fails and leaves the date empty.
  struct Case {
    const char* program;
    StatusCode status;
    uint16_t attr;
    const char* after;
  } cases[] = {
      {"[Subject] := 42;", 0, 3, "42"},
      {"[Priority] := \"7\";", 0, 29, "7"},
      {"[Date] := \"no date at all\";", kValNoDate, 18, "<empty>"},
      {"[Subject] := null;", 0, 3, "<empty>"},
      {"[Subject] := \"back\"; clear [Subject];", 0, 3, "<empty>"},
      {"[Read] := true;", 0, 20, "TRUE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.program), c.status) << c.program;
    // The change has to be released to the store before attr reads it; the message is made current
    // again for the next row.
    rulReleaseCurrentMessage();
    EXPECT_EQ(attr(c.attr), c.after) << c.program;
    makeCurrent(inbox_, id_);
  }
  // An attribute the attribute manager does not know.
  AttrValue v = text("x");
  EXPECT_EQ(rulSetMessageAttr(gCurrentHandle(), 61, &v), kRulNoEmptyValue);
  valFree(&v);
  // A date-time outside the calendar.
  AttrValue late;
  valSetTime(&late, kValDateTime, TimeInterval(1) << 40);
  EXPECT_EQ(rulSetMessageAttr(gCurrentHandle(), 18, &late), kRulDateOutOfRange);
  valFree(&late);
  rulReleaseCurrentMessage();
  EXPECT_EQ(run("[Subject] := \"none\";"), kRulNoCurrentMessage);
}

TEST_F(Attributes, TheSubjectLimitOfTheTransportOptions) {
  makeCurrent(inbox_, id_);
  EXPECT_EQ(rulSubjectLimit(), 63);
  const std::string s63(63, 's'), s64(64, 's');
  EXPECT_EQ(run("[Subject] := \"" + s63 + "\";"), 0);
  // One character over the limit is refused outright, not cut: the stored subject is still the one
  // with 63 characters.
  EXPECT_EQ(run("[Subject] := \"" + s64 + "\";"), kRulSubjectTooLong);
  rulReleaseCurrentMessage();
  EXPECT_EQ(attr(3), s63);
}

TEST_F(Attributes, AssignmentToVariablesSelectionsAndNamedMessages) {
  const MsgId second = message(inbox_, "second", true);
  makeCurrent(inbox_, id_);
  EXPECT_EQ(run("x := 5;"), 0);
  AttrValue x;
  EXPECT_EQ(rulGetVariable(variableId("x"), &x), 0);
  EXPECT_EQ(valLongOf(x), 5);
  valFree(&x);
  // A message named by its reference.
  EXPECT_EQ(run("m := currentMessage(); [Subject] of m := \"named\";"), 0);
  rulReleaseCurrentMessage();
  EXPECT_EQ(attr(3), "named");
  // Every selected message.
  SearchResult* r = nullptr;
  ASSERT_EQ(rulNewSearchResult(1, &r), 0);
  r->entries[0].folder = inbox_;
  ASSERT_EQ(lstCreate(kLstRawType, kMsgIdSize, 0, &r->entries[0].ids), 0);
  for (const MsgId& m : {id_, second}) ASSERT_EQ(lstInsert(r->entries[0].ids, -1, m.bytes.data(), kMsgIdSize), 0);
  ASSERT_EQ(rulSetFound(r, 2), 0);
  // With a selection of two, one assignment without "of" reaches both messages.
  EXPECT_EQ(run("[Subject] := \"both\";"), 0);
  rulReleaseCurrentMessage();
  EXPECT_EQ(attr(3), "both");
  EXPECT_EQ(attrText(inbox_, second, 3), "both");
}

TEST_F(Attributes, NamedFields) {
  makeCurrent(inbox_, id_);
  struct Case {
    const char* name;
    // Brackets make the name a message field; without them it is a variable. The field holds
    // "start", while the variable was not set and reads as empty with status 0.
    const char* expected;
  } cases[] = {{"[Subject]", "start"}, {"Subject", "<empty>"}};
  for (const Case& c : cases) {
    AttrValue v;
    EXPECT_EQ(rulGetNamedFieldOf(gCurrentHandle(), P(c.name).data(), &v), 0) << c.name;
    EXPECT_EQ(v.type == kValEmpty ? "<empty>" : shownText(v), c.expected) << c.name;
    valFree(&v);
  }
  // The same word is written once as a variable and once as a field. Reading both back shows that
  // neither write touched the other.
  AttrValue v = text("into variable");
  EXPECT_EQ(rulSetNamedField(gCurrentHandle(), P("Subject").data(), &v), 0);
  valFree(&v);
  v = text("into field");
  EXPECT_EQ(rulSetNamedField(gCurrentHandle(), P("[Subject]").data(), &v), 0);
  valFree(&v);
  AttrValue got;
  EXPECT_EQ(rulGetNamedFieldOf(gCurrentHandle(), P("Subject").data(), &got), 0);
  EXPECT_EQ(shownText(got), "into variable");
  valFree(&got);
  EXPECT_EQ(rulGetNamedFieldOf(gCurrentHandle(), P("[Subject]").data(), &got), 0);
  EXPECT_EQ(shownText(got), "into field");
  valFree(&got);
  // An unknown field in brackets is an error, unlike an unset variable, which is just empty.
  EXPECT_EQ(rulGetNamedFieldOf(gCurrentHandle(), P("[No Such Field]").data(), &got), kValUnknownName);
}

TEST_F(Attributes, AttachCreatesThenAppends) {
  put("ONE.TXT", "one");
  put("TWO.TXT", "two!");
  makeCurrent(inbox_, id_);
  // The missing file is reported and adds nothing: the list has exactly one entry after the next
  // attach.
  EXPECT_EQ(run("attach \"T:\\NONE.TXT\";"), kRulNoSuchFile);
  EXPECT_EQ(run("attach \"T:\\ONE.TXT\";"), 0);
  AttrValue list;
  ASSERT_EQ(rulGetCurrentMessageAttr(9, 0, &list), 0);
  // Attribute 9 is a list of texts, created by the first attach and extended by the second.
  ASSERT_EQ(list.type, kValListBit | kValText);
  uint16_t n = 0;
  EXPECT_EQ(lstCount(valGetHandle(list.payload.data()), &n), 0);
  EXPECT_EQ(n, 1);
  valFree(&list);
  EXPECT_EQ(run("attach \"T:\\TWO.TXT\";"), 0);
  ASSERT_EQ(rulGetCurrentMessageAttr(9, 0, &list), 0);
  EXPECT_EQ(lstCount(valGetHandle(list.payload.data()), &n), 0);
  EXPECT_EQ(n, 2);
  uint8_t second[256] = {};
  // List positions start at 0, so 1 is the second file. The entry is the full path as given in the
  // program.
  EXPECT_EQ(lstGet(valGetHandle(list.payload.data()), 1, second), 0);
  EXPECT_EQ(S(second), "T:\\TWO.TXT");
  valFree(&list);
  // Only unsent messages take attachments.
  rulReleaseCurrentMessage();
  makeCurrent(inbox_, message(inbox_, "received"));
  EXPECT_EQ(run("attach \"T:\\ONE.TXT\";"), kRulNotUnsent);
  rulReleaseCurrentMessage();
}

TEST_F(Attributes, AppendingToTheBody) {
  put("EMPTY.TXT", "");
  put("LINES.TXT", "a\tb\r\nc\n");
  put("BIG.TXT", std::string(32761, 'x'));
  makeCurrent(inbox_, id_);
  // The line end is taken from the program's own function, so the expected bodies hold for
  // whatever it returns.
  const std::string lineEnd = S(rulLineEnd());
  // The rows build on each other. The second operand chooses between literal text (false) and a
  // file (true). Text gets a line end after it, an empty file adds nothing, and the missing and
  // the 32761-byte file fail without changing the body. The number 12 is appended as text.
  struct Case {
    const char* program;
    StatusCode status;
    std::string body;
  } cases[] = {
      {"append body \"first\", false;", 0, "first" + lineEnd},
      {"append body \"T:\\EMPTY.TXT\", true;", 0, "first" + lineEnd},
      {"append body \"T:\\MISSING.TXT\", true;", kRulNoSuchFile, "first" + lineEnd},
      {"append body \"T:\\BIG.TXT\", true;", kRulFileTooLarge, "first" + lineEnd},
      {"append body 12, false;", 0, "first" + lineEnd + "12" + lineEnd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.program), c.status) << c.program;
    rulReleaseCurrentMessage();
    EXPECT_EQ(body(), c.body) << c.program;
    makeCurrent(inbox_, id_);
  }
  EXPECT_EQ(run("append body \"T:\\LINES.TXT\", true;"), 0);
  rulReleaseCurrentMessage();
  // Only the file's own characters are added: "a", tab, "b", CR, LF, "c", LF becomes "a", tab,
  // "b", blank, LF, "c", LF, with no further line end.
  const std::string after = body();
  // Tabs and line feeds stay; a carriage return becomes a blank.
  EXPECT_EQ(after, "first" + lineEnd + "12" + lineEnd + "a\tb \nc\n");
}

TEST_F(Attributes, SavingAnAttachmentNeedsAPlainMessage) {
  EXPECT_EQ(run("save attachment \"ONE.TXT\" to \"T:\\OUT.TXT\";"), kRulNoCurrentMessage);
  const MsgId locked = message(inbox_, "locked");
  MsgHandle m = nullptr;
  ASSERT_EQ(msgGetHandle(&m, locked, inbox_), 0);
  // Attribute 35 alone brings the refusal. ONE.TXT is not attached to this message, so the check
  // comes before any search for the attachment.
  ASSERT_EQ(msgSetTrue(m, 35), 0);
  MsgId kept;
  // The handle is released before makeCurrent opens the message, so the action finds the attribute
  // set.
  ASSERT_EQ(msgRelease(m, &kept), 0);
  makeCurrent(inbox_, locked);
  EXPECT_EQ(run("save attachment \"ONE.TXT\" to \"T:\\OUT.TXT\";"), kRulEncrypted);
  rulReleaseCurrentMessage();
}

}  // namespace
