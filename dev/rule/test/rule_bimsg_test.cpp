// Message and folder built-ins on a file-store mailbox: the current message,
// messages by position, counts, folder sets and attachment sizes.
#include <gtest/gtest.h>

#include <string>

#include "rule_mailbox_util.h"

using namespace ruletest;

namespace {

// Runs message and folder built-ins against a mailbox holding three messages in one folder, and
// reads the results back as subjects, counts or folder names. Several built-ins fall back on the
// current message when arguments are left out, so tests make a message current, run programs and
// release it again. The last tests add attachments and an embedded object to check sizes.
class MessageBuiltins : public MessageBox {
 protected:
  // Kept in order of creation, which is also the order of positions: ids_[1] is "two", the message
  // at position 2.
  std::vector<MsgId> ids_;
  void SetUp() override {
    MessageBox::SetUp();
    for (const char* s : {"one", "two", "three"}) ids_.push_back(message(inbox_, s));
  }
  // The subject of the message a reference value names.
  std::string subjectOf(const std::string& program) {
    RunResult r;
    runText(program, &r);
    // Each way of not getting a message becomes its own bracketed text, so a single comparison
    // covers both success and failure, for example "<status 1100>".
    if (r.status) return "<status " + std::to_string(r.status) + ">";
    if (r.value.type == kRulErrorValue) return "<error " + std::to_string(valGet16(r.value.payload.data())) + ">";
    if (r.value.type == kValEmpty) return "<empty>";
    if (r.value.type != kValMessageRef) return "<type " + std::to_string(r.value.type) + ">";
    RuleMessageIdentity id;
    rulint::identityOfRef(r.value, &id);
    return attrText(id.folder, id.id, 3);
  }
  // Gives the run's status unchanged: a bad argument reported in a box stays kStatusShown (105)
  // here.
  StatusCode statusOf(const std::string& program) {
    win::test::RecordBoxes({});
    RunResult r;
    runText(program, &r);
    return r.status;
  }
};

TEST_F(MessageBuiltins, WithoutACurrentMessage) {
  // Asking for the current message when there is none gives an empty value, while built-ins that
  // need its folder or content fail.
  EXPECT_EQ(subjectOf("currentMessage()"), "<empty>");
  EXPECT_EQ(subjectOf("thisMessage()"), "<empty>");
  EXPECT_EQ(statusOf("messageAt()"), kRulNoCurrentMessage);
  EXPECT_EQ(statusOf("attachmentSize()"), kRulNoCurrentMessage);
  EXPECT_EQ(value("foundCount()"), "0");
}

TEST_F(MessageBuiltins, MessagesByPosition) {
  // Positions count from 1 and a missing position means 1. Position 4 is past the three messages
  // and gives 1100, whereas 0 is refused as an argument.
  struct Case {
    const char* program;
    std::string expected;
  } cases[] = {
      {"messageAt(\"Inbox Two\", 3)", "three"},
      {"messageAt(\"Inbox Two\", 1)", "one"},
      {"messageAt(\"Inbox Two\")", "one"},
      {"messageAt(\"Inbox Two\", 4)", "<status 1100>"},
      {"messageAt(\"Inbox Two\", 0)", "<status 105>"},  // 1084, shown with the built-in's name
      {"messageAt(\"No Such Folder\", 1)", "<status 1070>"},
  };
  for (const Case& c : cases) EXPECT_EQ(subjectOf(c.program), c.expected) << c.program;
  // With "two" current, a null folder means the current message's folder. With no arguments at all
  // the position is still 1, so the result is "one" and not the current message.
  makeCurrent(inbox_, ids_[1]);
  EXPECT_EQ(subjectOf("currentMessage()"), "two");
  EXPECT_EQ(subjectOf("messageAt(null, 2)"), "two");
  EXPECT_EQ(subjectOf("messageAt()"), "one");
  rulReleaseCurrentMessage();
}

TEST_F(MessageBuiltins, Counts) {
  message(other_, "lone");
  struct Case {
    const char* program;
    const char* expected;
  } cases[] = {
      {"messageCount(\"Inbox Two\")", "3"}, {"folderSize(\"Other\")", "1"},
      {"messageCount(\"Nowhere\")", "0"},   {"unreadCount(\"Nowhere\")", "0"},
      {"unreadCount(\"Inbox Two\")", "3"},
  };
  for (const Case& c : cases) EXPECT_EQ(value(c.program), c.expected) << c.program;
}

TEST_F(MessageBuiltins, FolderSets) {
  auto names = [&](const std::string& program) {
    RunResult r;
    runText(program, &r);
    std::vector<std::string> out;
    // A failed run or a value that is not a list becomes one descriptive entry, so a mismatch
    // shows the status and type.
    if (r.status || !(r.value.type & kValListBit)) {
      out.push_back("<status " + std::to_string(r.status) + " type " + std::to_string(r.value.type) + ">");
      return out;
    }
    ListHandle l = valGetHandle(r.value.payload.data());
    uint16_t n = 0;
    lstCount(l, &n);
    for (uint16_t i = 0; i < n; ++i) {
      // Room for a length byte and 255 characters.
      uint8_t e[256] = {};
      lstGet(l, i, e);
      out.push_back(S(e));
    }
    return out;
  };
  std::vector<std::string> builtIn;
  // The names of folders 1 to 7 are looked up, not written out, so the expected list follows
  // whatever the folder module calls them.
  for (FolderId id = 1; id <= 7; ++id) {
    FolderRef ref;
    ref.id = id;
    uint8_t name[256] = {};
    ASSERT_EQ(fdrGetNameById(ref, name), 0) << id;
    builtIn.push_back(S(name));
  }
  std::vector<std::string> sorted = builtIn;
  // The expected order is that of the platform's text comparison, which can differ from plain byte
  // order.
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return intlCompareP(P(a).data(), P(b).data()) < 0;
  });
  EXPECT_EQ(names("folders(\"builtin\")"), sorted);
  EXPECT_EQ(names("folders(\"user\")"), (std::vector<std::string>{"Inbox Two", "Other"}));
  const std::vector<std::string> all = names("folders()");
  // The two extra names are the user folders "Inbox Two" and "Other".
  EXPECT_EQ(all.size(), builtIn.size() + 2);
  // An unknown set name is no failure and gives the full list.
  EXPECT_EQ(names("folders(\"no such set\")"), all);
  EXPECT_EQ(names("folders(\"all\")"), all);
  makeCurrent(inbox_, ids_[0]);
  EXPECT_EQ(value("folders(\"own\")"), "Inbox Two");
  rulReleaseCurrentMessage();
  // messageAt("Other", 1) below needs a message in that folder. Passing a message makes "own" mean
  // that message's folder, with no current message needed.
  const MsgId there = message(other_, "there");
  (void)there;
  EXPECT_EQ(value("folders(\"own\", messageAt(\"Other\", 1))"), "Other");
}

TEST_F(MessageBuiltins, AttachmentSizes) {
  makeCurrent(inbox_, ids_[0]);
  // Without a number the built-in gives the total, 0 when nothing is attached; a number must name
  // an existing attachment, counted from 1.
  EXPECT_EQ(value("attachmentSize()"), "0");
  EXPECT_EQ(statusOf("attachmentSize(1)"), kStatusNotFound);
  EXPECT_EQ(statusOf("attachmentSize(0)"), kStatusShown);
  rulReleaseCurrentMessage();
  // An unsent message with a file of 82 bytes attached, kept where it is.
  msfSetIsLocalHook([](const MsfMessage*) { return true; });
  put("PART.TXT", std::string(82, 'p'));
  const MsgId out = message(inbox_, "with file", true);
  makeCurrent(inbox_, out);
  ASSERT_EQ(run("attach \"T:\\PART.TXT\";"), 0);
  EXPECT_EQ(value("attachmentSize()"), "82");
  // With one attachment the total and the size of number 1 agree at 82 bytes; number 2 does not
  // exist and gives 34.
  EXPECT_EQ(value("attachmentSize(1)"), "82");
  EXPECT_EQ(statusOf("attachmentSize(2)"), 34);
  rulReleaseCurrentMessage();
  // The hook outlives the test, so it is taken away before other tests run.
  msfSetIsLocalHook(nullptr);
}

TEST_F(MessageBuiltins, EmbeddedObjectsCount) {
  const MsgId holder = message(inbox_, "holder");
  MsgHandle m = nullptr;
  ASSERT_EQ(msgGetHandle(&m, holder, inbox_), 0);
  StreamHandle s = 0;
  uint16_t number = 0;
  ASSERT_EQ(msOleCreateObject(m, &s, &number), 0);
  const std::string bytes(40, 'o');
  uint32_t written = 0;
  ASSERT_EQ(msOleWriteObject(m, s, 0, uint32_t(bytes.size()), reinterpret_cast<const uint8_t*>(bytes.data()), &written), 0);
  // The object is written and closed before its size is asked for below.
  ASSERT_EQ(msOleCloseObject(m, s), 0);
  // A multi-part text whose third slot lists the object.
  ListHandle refs = nullptr;
  ASSERT_EQ(lstCreate(kLstRawType, 30, 0, &refs), 0);
  // A 30-byte entry: folder id at 0, message id at 8, and two 16-bit values at 26 and 28, the last
  // being the number the object got when created.
  uint8_t ref[30] = {};
  valPut32(ref, inbox_.id);
  std::memcpy(ref + 8, holder.bytes.data(), kMsgIdSize);
  valPut16(ref + 26, 8);
  valPut16(ref + 28, number);
  ASSERT_EQ(lstInsert(refs, -1, ref, 30), 0);
  AttrValue body;
  ASSERT_EQ(valSetLongText(&body, "see", 3), 0);
  ASSERT_EQ(valToMultiText(&body), 0);
  // The first word is raised to 3 so that the third slot counts; its list handle goes in at byte
  // 12.
  valPut16(body.payload.data(), 3);
  valPutHandle(body.payload.data() + 12, refs);
  ASSERT_EQ(msgSet(m, 8, &body), 0);
  // The value as the open message holds it.
  RuleMessageIdentity identity{inbox_, holder};
  // The handle is passed on while still open, so the body just set is seen without storing the
  // message first.
  ASSERT_EQ(rulOpenMessage(1, m, &identity), 0);
  EXPECT_EQ(value("attachmentSize()"), "40");
  rulReleaseCurrentMessage();
}

}  // namespace
