// The DDE service ZUVERO through the in-process broker: the System topic's
// items, wild connects, the context checks, Mail conversations with their
// engine contexts, the message cursor over the file store, and the Mail
// topic's parsers and data texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_sandbox.h"
#include "ms.h"
#include "msf_test_util.h"
#include "msjmp.h"
#include "rulddeint.h"
#include "rule_run_util.h"
#include "winddeml.h"

namespace {

using namespace ruletest;

// Drives the ZUVERO server from a client instance in the same process, and calls its parsers,
// cursor and data-text functions directly. Client stores its instance id in gClient, which the
// string and conversation calls then share, so a test keeps one Client at a time. DdeSystem tests
// run on the engine without a message store. DdeMail adds a file store with the folders Inbox and
// Other, and its tests delete messages beneath an open cursor to see how it moves on. Counts of
// conversations and open messages show whether closing released what opening took.
uint32_t gClient = 0;
// Nothing in these tests arrives through the callback: transactions are synchronous and hand back
// their result directly, so answering 0 to everything is enough. DdeInitialize still needs a
// function to register.
win::HDDEDATA clientCallback(uint16_t, uint16_t, win::HCONV, win::HSZ, win::HSZ, win::HDDEDATA, uintptr_t,
                             uintptr_t) {
  return 0;
}

// A client of the server: its own instance, as another program would have.
struct Client {
  Client() { EXPECT_EQ(win::DdeInitialize(&gClient, clientCallback, win::APPCMD_CLIENTONLY, 0), 0); }
  ~Client() { win::DdeUninitialize(gClient); }
  win::HSZ hsz(const char* s) { return win::DdeCreateStringHandle(gClient, s, win::CP_WINANSI); }
  // A null cc reaches DdeConnect as it is, which lets a test connect without a context. The
  // service is written in lower case here although the server registers as "ZUVERO", so each
  // connect also relies on names matching without regard to case. Both string handles belong to
  // this method and are freed whether or not the connect succeeds.
  win::HCONV connect(const char* topic, const win::CONVCONTEXT* cc) {
    win::HSZ s = hsz("zuvero"), t = hsz(topic);
    win::HCONV h = win::DdeConnect(gClient, s, t, cc);
    win::DdeFreeStringHandle(gClient, s);
    win::DdeFreeStringHandle(gClient, t);
    return h;
  }
  // The item's text, or "<none>".
  std::string request(win::HCONV conv, const char* item, uint16_t format = win::CF_TEXT) {
    win::HSZ i = hsz(item);
    win::HDDEDATA d = win::DdeClientTransaction(nullptr, 0, conv, i, format, win::XTYP_REQUEST, 1000, nullptr);
    win::DdeFreeStringHandle(gClient, i);
    // A zero handle means the server did not process the request. It becomes a visible text so
    // that it can't be mistaken for an empty answer.
    if (!d) return "<none>";
    uint32_t size = 0;
    const uint8_t* p = win::DdeAccessData(d, &size);
    // The string takes the full block size, so the terminating NUL stays in it. That is why
    // expected texts append '\0': "TEXT" arrives as five bytes.
    std::string s(reinterpret_cast<const char*>(p), size);
    // The data handle of a synchronous request belongs to the client, and p points into it, so it
    // is freed only after the copy.
    win::DdeFreeDataHandle(d);
    return s;
  }
};

class DdeSystem : public Engine {};

TEST_F(DdeSystem, SystemItems) {
  Client client;
  win::CONVCONTEXT cc;
  win::HCONV conv = client.connect("SYSTEM", &cc);
  ASSERT_NE(conv, 0u);
  EXPECT_EQ(ddeServerConversationCount(), 1u);
  struct Case {
    const char* item;
    std::string text;
  } cases[] = {
      {"Topics", std::string("System\tMail") + '\0'},
      {"sysitems", std::string("Topics\tSysItems\tFormats\tHelp") + '\0'},
      {"Formats", std::string("TEXT") + '\0'},
      {"Help", std::string("ZUVERO: the topics System and Mail.\r\nSystem: Topics, SysItems, Formats, Help.\r\n"
                           "Mail: the messages of the user's mailbox, one at a time.") +
                   '\0'},
      {"Nothing", "<none>"},
  };
  // "sysitems" is spelled in lower case on purpose: item names match without regard to case.
  for (const Case& c : cases) EXPECT_EQ(client.request(conv, c.item), c.text) << c.item;
  EXPECT_EQ(client.request(conv, "Topics", 7), "<none>");  // a format it does not offer
  // Advise start answers TRUE; execute fills the buffer.
  win::HSZ i = client.hsz("Topics");
  EXPECT_EQ(win::DdeClientTransaction(nullptr, 0, conv, i, win::CF_TEXT, win::XTYP_ADVSTART, 1000, nullptr), 1u);
  win::DdeFreeStringHandle(gClient, i);
  const std::string big(5000, 'x');
  const uint8_t* cmd = reinterpret_cast<const uint8_t*>(big.c_str());
  // The 5000 characters go out with their NUL, 5001 bytes in all. The server still acknowledges
  // the command but keeps only the first 4095 characters and a terminator.
  EXPECT_EQ(win::DdeClientTransaction(cmd, uint32_t(big.size() + 1), conv, 0, win::CF_TEXT, win::XTYP_EXECUTE, 1000,
                                      nullptr),
            1u);
  EXPECT_EQ(std::strlen(ddeServerExecuteBuffer()), 4095u);
  EXPECT_TRUE(win::DdeDisconnect(conv));
  EXPECT_EQ(ddeServerConversationCount(), 0u);

  // "SysItems" of the Mail topic: its 11 data items.
  win::HSZ mail = client.hsz("Mail"), sys = client.hsz("SysItems");
  // Called directly because the server answers no request on a Mail conversation, so this list
  // can't be fetched through the client.
  win::HDDEDATA d = ddeSysItems(win::XTYP_REQUEST, mail, sys);
  ASSERT_NE(d, 0u);
  // No size is asked for here, so the read depends on the block ending in a NUL.
  std::string s(reinterpret_cast<const char*>(win::DdeAccessData(d, nullptr)));
  EXPECT_EQ(s, "CurrentMsg_All\tCurrentMsg_\tUserVariable_\tUserVariableSys_\tNewMsg_All\tNewMsg_\t"
               "SelectedMsg_All\tSelectedMsg_\tLastError\tConvBusy\tTopicItemList");
  win::DdeFreeDataHandle(d);
  // Only the transaction type differs from the call above, so the zero shows that a poke gets no
  // item list.
  EXPECT_EQ(ddeSysItems(win::XTYP_POKE, mail, sys), 0u);
  win::DdeFreeStringHandle(gClient, mail);
  win::DdeFreeStringHandle(gClient, sys);
}

TEST_F(DdeSystem, ContextChecks) {
  Client client;
  struct Case {
    const char* what;
    bool give;
    uint16_t flags;
    int16_t codePage;
    uint32_t security;
    bool accepted;
  } cases[] = {
      {"zero context", true, 0, 0, 0, true},
      {"flags", true, 1, 0, 0, false},
      {"code page", true, 0, int16_t(win::CP_WINANSI), 0, false},
      {"security", true, 0, 0, 5, false},
      {"no context", false, 0, 0, 0, false},
  };
  // Each refused row with a context changes a single field of the accepted zero context, so a
  // failure points at the check of that field. The last row passes no context at all.
  for (const Case& c : cases) {
    win::CONVCONTEXT cc;
    cc.wFlags = c.flags;
    cc.iCodePage = c.codePage;
    cc.dwSecurity = c.security;
    win::HCONV h = client.connect("System", c.give ? &cc : nullptr);
    EXPECT_EQ(h != 0, c.accepted) << c.what;
    if (h) win::DdeDisconnect(h);
  }
  EXPECT_EQ(client.connect("Elsewhere", nullptr), 0u);
  // Without a message store the Mail cursor cannot open: the connect is refused.
  win::CONVCONTEXT cc;
  EXPECT_EQ(client.connect("Mail", &cc), 0u);
  // The refused connect must not leave a half-made record behind.
  EXPECT_EQ(ddeMailConversationCount(), 0u);
}

TEST_F(DdeSystem, WildConnects) {
  Client client;
  win::CONVCONTEXT cc;
  // Zero for both service and topic is a wildcard, so the server offers each topic it has and the
  // broker opens a conversation for each pair.
  win::HCONVLIST list = win::DdeConnectList(gClient, 0, 0, 0, &cc);
  ASSERT_NE(list, 0u);
  auto pairs = win::test::DdeLastWildPairs();
  // Two topics and the pair of zeros that ends the list make three.
  ASSERT_EQ(pairs.size(), 3u);
  char name[32];
  win::DdeQueryString(gClient, pairs[0].second, name, sizeof name, win::CP_WINANSI);
  EXPECT_STREQ(name, "System");
  win::DdeQueryString(gClient, pairs[1].second, name, sizeof name, win::CP_WINANSI);
  EXPECT_STREQ(name, "Mail");
  win::DdeQueryString(gClient, pairs[1].first, name, sizeof name, win::CP_WINANSI);
  EXPECT_STREQ(name, "ZUVERO");
  EXPECT_EQ(pairs[2], (std::pair<win::HSZ, win::HSZ>(0, 0)));
  // The Mail conversation of a wild connect has no record waiting (3251).
  EXPECT_EQ(ddeServerConversationCount(), 2u);
  EXPECT_EQ(ddeMailConversationCount(), 0u);
  EXPECT_TRUE(win::DdeDisconnectList(list));
  EXPECT_EQ(ddeServerConversationCount(), 0u);
  win::HSZ mail = client.hsz("mail");
  list = win::DdeConnectList(gClient, 0, mail, 0, &cc);
  // Naming the topic narrows the offer to Mail: one pair and the closing zeros. The lower-case
  // spelling must match here too.
  EXPECT_EQ(win::test::DdeLastWildPairs().size(), 2u);
  win::DdeDisconnectList(list);
  win::HSZ other = client.hsz("Other");
  EXPECT_EQ(win::DdeConnectList(gClient, other, 0, 0, &cc), 0u);
  EXPECT_EQ(win::DdeConnectList(gClient, 0, 0, 0, nullptr), 0u);  // no acceptable context
  win::DdeFreeStringHandle(gClient, mail);
  win::DdeFreeStringHandle(gClient, other);
}

TEST(DdeParsers, ItemNames) {
  struct Case {
    std::string item;
    StatusCode status;
    int16_t index;
    std::string argument;
  } cases[] = {
      {"CurrentMsg_All", 0, 0, ""},
      {"currentmsg_all[x]", 0, 0, "[x]"},
      {"CurrentMsg_[Subject]", 0, 1, "[Subject]"},
      {"UserVariable_count", 0, 2, "count"},
      {"UserVariableSys_count", 0, 3, "count"},
      {"LastError", 0, 8, ""},
      {"TopicItemList", 0, 10, ""},
      {"CurrentMsg", kDdeUnknownItem, -1, ""},
      {"Bogus", kDdeUnknownItem, -1, ""},
      {"", kDdeUnknownItem, -1, ""},
      {"NewMsg_" + std::string(254, 'a'), 0, 5, std::string(254, 'a')},
      {"NewMsg_" + std::string(255, 'a'), kDdeBadItemArgument, -1, ""},
  };
  // The index is the item's position in the list that SysItems gives for Mail, counted from 0, so
  // LastError is 8. "CurrentMsg_All" must win over its own prefix "CurrentMsg_", or it would come
  // out as index 1 with the argument "All". An argument may have 254 characters; one of 255 is
  // refused.
  for (const Case& c : cases) {
    // 99 is no valid result, so the -1 expected on failure proves that the parser wrote the index.
    int16_t index = 99;
    // Left unset and read back even after a failure, so the parser must always end it with a NUL.
    char argument[256];
    EXPECT_EQ(ddeMailParseItem(c.item.c_str(), &index, argument), c.status) << c.item;
    EXPECT_EQ(index, c.index) << c.item;
    EXPECT_EQ(std::string(argument), c.argument) << c.item;
  }
}

TEST(DdeParsers, CommandsBracketsAndParentheses) {
  struct Command {
    std::string text;
    StatusCode status;
    int16_t index;
    std::string argument;
  } commands[] = {
      {"NextMsg", 0, 0, ""},
      {"previousmsg", 0, 1, ""},
      {"SwitchTo_(Inbox)", 0, 4, "(Inbox)"},
      {"SetForm (Memo)", 0, 9, " (Memo)"},
      {"Next", kDdeUnknownCommand, -1, ""},
  };
  for (const Command& c : commands) {
    int16_t index = 99;
    std::vector<char> argument(4096);
    // The size passed leaves out the string's NUL, so the parser has to stop at the given length
    // and not look for a terminator.
    EXPECT_EQ(ddeMailParseCommand(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), &index,
                                  argument.data()),
              c.status)
        << c.text;
    EXPECT_EQ(index, c.index) << c.text;
    // What follows the command name is handed on untouched: "SetForm (Memo)" keeps the blank
    // before the parenthesis, and skipping it is left to ddeMailParenArg.
    EXPECT_EQ(std::string(argument.data()), c.argument) << c.text;
  }
  // A command longer than the buffer keeps its first 4095 bytes.
  std::string longCommand = "RunRule" + std::string(5000, 'r');
  int16_t index = 0;
  std::vector<char> argument(4096);
  EXPECT_EQ(ddeMailParseCommand(reinterpret_cast<const uint8_t*>(longCommand.data()), longCommand.size(), &index,
                                argument.data()),
            0);
  // The text has 5007 bytes, of which 4095 are kept. The name "RunRule" takes 7 of them and leaves
  // an argument of 4088.
  EXPECT_EQ(std::strlen(argument.data()), 4095u - 7u);

  struct Arg {
    const char* text;
    StatusCode status;
    const char* inner;
  } brackets[] = {
      {"[Subject]", 0, "Subject"}, {"[]", 0, ""},        {"Subject", kDdeBadItemArgument, ""},
      {"[Subject", kDdeBadItemArgument, ""}, {"", kDdeBadItemArgument, ""}, {"x[y]", kDdeBadItemArgument, ""},
  };
  for (const Arg& a : brackets) {
    // The "?" must be gone afterwards even on failure, so the reader clears its output before it
    // reports an error.
    std::string out = "?";
    EXPECT_EQ(ddeMailBracketArg(a.text, &out), a.status) << a.text;
    EXPECT_EQ(out, a.inner) << a.text;
  }
  Arg parens[] = {
      {"(Inbox)", 0, "Inbox"},       {" \t(  Inbox )", 0, "Inbox "}, {"(a(b)c) tail", 0, "a(b)c"},
      {"Inbox", kDdeNotInParentheses, ""}, {"(Inbox", kDdeNotInParentheses, ""}, {"", kDdeNotInParentheses, ""},
  };
  // Blanks before the parenthesis and just inside it are skipped, but a blank before the closing
  // one stays: " \t(  Inbox )" gives "Inbox ". Inner pairs are kept and text after the closing
  // parenthesis is dropped, so "(a(b)c) tail" gives "a(b)c".
  for (const Arg& a : parens) {
    std::string out = "?";
    EXPECT_EQ(ddeMailParenArg(a.text, &out), a.status) << a.text;
    EXPECT_EQ(out, a.inner) << a.text;
  }
  EXPECT_EQ(ddeMailFlagData(true), std::string("1") + '\0');
  EXPECT_EQ(ddeMailFlagData(false), std::string("0") + '\0');
}

TEST_F(DdeSystem, StatusAndVariableData) {
  // The number is padded with zeros to four digits, then come a comma, a blank, the text and a
  // NUL.
  EXPECT_EQ(ddeMailStatusData(0), std::string("0000, No error") + '\0');
  EXPECT_EQ(ddeMailStatusData(22), std::string("0022, System error") + '\0');
  const std::string user = ddeMailStatusData(1071);
  // Only the number and the terminator are checked for this status; its wording is left open.
  EXPECT_EQ(user.substr(0, 6), "1071, ");
  EXPECT_EQ(user.back(), '\0');
  AttrValue v = longValue(5);
  ASSERT_EQ(rulSetVariable(variableId("count"), &v), 0);
  std::string out;
  EXPECT_EQ(ddeMailVariableData("count", &out), 0);
  // The variable holds a long, and the client receives it as decimal text with a NUL.
  EXPECT_EQ(out, std::string("5") + '\0');
  EXPECT_EQ(ddeMailVariableData("neverNamed", &out), kNmtUnknown);
  uint16_t values[13] = {};
  EXPECT_EQ(ddeServerNotify(values), 0);  // no advise link: nothing to post
}

// ---- Mail: the file store behind the server ---------------------------------------------

class DdeMail : public MsfDrive {
 protected:
  // The engine gets pointers to these in SetUp, and saved_ goes back to engineDown, so they have
  // to live as long as the fixture.
  RuleValueStack stack_{};
  RuleStackSave saved_;
  int16_t file_ = -1;
  FolderRef inbox_, other_;
  // The ids stand in the order the messages were added, so inboxIds_[1] is "two" and otherIds_[0]
  // is "four".
  std::vector<MsgId> inboxIds_, otherIds_;

  // The store is registered before msInit, and the engine comes up on the running message system.
  // Folders and messages are made last because they need all of it. TearDown goes back in the
  // reverse order.
  void SetUp() override {
    MsfDrive::SetUp();
    ASSERT_EQ(msfRegisterStore(), 0);
    ASSERT_EQ(msInit(0, 0), 0);
    engineUp(false, nullptr, &stack_, &saved_, &file_);
    ASSERT_EQ(tmInit(), 0);
    inbox_ = folder("Inbox");
    other_ = folder("Other");
    // The order matters to the tests: a cursor opens on the last message, which is "three" in
    // Inbox and "five" when both folders are selected.
    for (const char* s : {"one", "two", "three"}) inboxIds_.push_back(add(inbox_, s));
    for (const char* s : {"four", "five"}) otherIds_.push_back(add(other_, s));
  }
  void TearDown() override {
    tmTerm();
    engineDown(&saved_);
    msTerm();
    msjRegisterStore(1, nullptr);
    MsfDrive::TearDown();
  }
  // Looks the folder up first and creates it only when it is not found, so a repeated call yields
  // the existing one. Only the reference is kept; the handle of a new folder is released at once.
  FolderRef folder(const char* name) {
    FolderRef ref;
    if (fdrFindByName(PText(name).b, &ref) == 0) return ref;
    FolderHandle h = nullptr;
    EXPECT_EQ(fdrCreate(PText(name).b, &h), 0);
    EXPECT_EQ(fdrGetId(h, &ref), 0);
    fdrRelease(h);
    return ref;
  }
  MsgId add(FolderRef f, const char* subject) {
    MsgHandle m = nullptr;
    MsgId id;
    EXPECT_EQ(msgCreate(f, &m, &id), 0);
    AttrValue v = text(subject);
    // Attribute 3 is the one that the Mail topic reads under the name "Subject".
    EXPECT_EQ(msgSet(m, 3, &v), 0);
    // The release writes the id again, and that is the value returned.
    EXPECT_EQ(msgRelease(m, &id), 0);
    return id;
  }
  // Names the message under the cursor, so moves can be checked by subject. The message handle is
  // not released here: it stays with the cursor, and the open count returns to zero once the
  // cursor is closed.
  std::string subjectAt(DdeMailCursor* c) {
    MsgHandle m = nullptr;
    if (!ddeMailCurrent(c, nullptr, &m)) return "<none>";
    AttrValue v;
    if (msgGet(m, 3, &v)) return "<unreadable>";
    std::string s = shownText(v);
    valFree(&v);
    return s;
  }
  // Builds a search result with one entry per folder, each holding a raw list of 18-byte message
  // ids. Inserting at -1 appends, so the cursor later meets the ids in the order given.
  SearchResult* selectionOf(std::vector<std::pair<FolderRef, std::vector<MsgId>>> entries) {
    SearchResult* r = nullptr;
    EXPECT_EQ(rulNewSearchResult(uint16_t(entries.size()), &r), 0);
    for (size_t i = 0; i < entries.size(); ++i) {
      r->entries[i].folder = entries[i].first;
      EXPECT_EQ(lstCreate(kLstRawType, 18, 0, &r->entries[i].ids), 0);
      for (const MsgId& id : entries[i].second) EXPECT_EQ(lstInsert(r->entries[i].ids, -1, id.bytes.data(), 18), 0);
    }
    return r;
  }
};

TEST_F(DdeMail, ConnectConfirmAndDisconnectMakeAndFreeTheContext) {
  Client client;
  win::CONVCONTEXT cc;
  win::HCONV conv = client.connect("Mail", &cc);
  ASSERT_NE(conv, 0u);
  ASSERT_EQ(ddeMailConversationCount(), 1u);
  EXPECT_EQ(ddeServerConversationCount(), 1u);
  // The host answers nothing on Mail.
  EXPECT_EQ(client.request(conv, "CurrentMsg_All"), "<none>");
  const uint8_t next[] = "NextMsg";
  EXPECT_EQ(win::DdeClientTransaction(next, sizeof next, conv, 0, win::CF_TEXT, win::XTYP_EXECUTE, 1000, nullptr),
            0u);
  EXPECT_TRUE(win::DdeDisconnect(conv));
  EXPECT_EQ(ddeMailConversationCount(), 0u);
  EXPECT_EQ(ddeServerConversationCount(), 0u);

  // The record's own fields, its cursor on the folder of string 420 and its context.
  MemHandle record = nullptr;
  // Plain numbers serve as handles here, which shows that the record stores what it is given.
  ASSERT_EQ(ddeMailConnect(77, 1, 2, &record), 0);
  DdeConversation r;
  ASSERT_EQ(ddeReadRecord(record, &r), 0);
  EXPECT_EQ(r.conv, 77u);
  EXPECT_EQ(r.service, 1u);
  EXPECT_EQ(r.topic, 2u);
  EXPECT_NE(ddeMailContextOf(record), nullptr);
  // Each conversation runs in a context of its own, apart from the engine's main one.
  EXPECT_NE(ddeMailContextOf(record), rulMainContext());
  EXPECT_EQ(subjectAt(ddeMailCursorOf(record)), "three");
  EXPECT_EQ(ddeMailDisconnect(record), 0);
  // The cursor kept its current message open, so disconnecting must close that as well as free the
  // record.
  EXPECT_EQ(msgOpenCount(), 0u);
}

TEST_F(DdeMail, FolderCursor) {
  DdeMailCursor* c = nullptr;
  MemHandle record = nullptr;
  ASSERT_EQ(ddeMailConnect(0, 0, 0, &record), 0);
  // The cursor belongs to the record and ends with ddeMailDisconnect; the test must not close it
  // itself.
  c = ddeMailCursorOf(record);
  EXPECT_EQ(subjectAt(c), "three");
  EXPECT_EQ(ddeMailNextMsg(c), kDdeAtLast);
  EXPECT_EQ(subjectAt(c), "three");  // left where it was
  EXPECT_EQ(ddeMailPrevMsg(c), 0);
  EXPECT_EQ(subjectAt(c), "two");
  EXPECT_EQ(ddeMailTopMsg(c), 0);
  EXPECT_EQ(subjectAt(c), "one");
  EXPECT_EQ(ddeMailPrevMsg(c), kDdeAtFirst);
  EXPECT_EQ(ddeMailBottomMsg(c), 0);
  EXPECT_EQ(subjectAt(c), "three");
  // A message that vanished is skipped and leaves the list.
  ASSERT_EQ(msgDeleteById(inbox_, inboxIds_[1]), 0);
  // The cursor stands on "three" and the deletion went past it, through the store. Moving back
  // tries "two", fails to open it and goes on to "one".
  EXPECT_EQ(ddeMailPrevMsg(c), 0);
  EXPECT_EQ(subjectAt(c), "one");
  // "two" is no longer listed, so a single step leads from "one" to "three".
  EXPECT_EQ(ddeMailNextMsg(c), 0);
  EXPECT_EQ(subjectAt(c), "three");
  EXPECT_EQ(ddeMailNextMsg(c), kDdeAtLast);
  EXPECT_EQ(ddeMailDisconnect(record), 0);
  EXPECT_EQ(msgOpenCount(), 0u);

  // An empty folder opens with no message; moving in it gives 3248.
  DdeMailCursor empty;
  folder("Empty");
  // An empty folder is no error for the open itself; only the moves report that there is nothing.
  ASSERT_EQ(ddeMailOpenFolder(&empty, PText("Empty").b), 0);
  EXPECT_EQ(subjectAt(&empty), "<none>");
  EXPECT_EQ(ddeMailNextMsg(&empty), kDdeNoMessages);
  EXPECT_EQ(ddeMailTopMsg(&empty), kDdeNoMessages);
  ddeMailCloseCursor(&empty);
  EXPECT_NE(ddeMailOpenFolder(&empty, PText("Absent").b), 0);
  // After a failed open the cursor has no current message, and both outputs may be null when only
  // the answer matters.
  EXPECT_FALSE(ddeMailCurrent(&empty, nullptr, nullptr));
}

TEST_F(DdeMail, SelectionCursorOverTwoFolders) {
  DdeMailCursor c;
  // Neither a selection nor a current message exists yet, so there is nothing to open on.
  EXPECT_EQ(ddeMailOpenSelection(&c), kDdeNoMessageToShow);
  ddeMailCloseCursor(&c);
  ASSERT_EQ(rulSetFound(selectionOf({{inbox_, {inboxIds_[0], inboxIds_[1]}}, {other_, otherIds_}}), 4), 0);
  ASSERT_EQ(ddeMailOpenSelection(&c), 0);
  EXPECT_EQ(rulCurrentContext()->selection, nullptr);  // taken
  // The opening position is the last message of the last entry, not of the first folder.
  EXPECT_EQ(subjectAt(&c), "five");
  EXPECT_EQ(ddeMailNextMsg(&c), kDdeAtLast);
  // "two" vanished: moving back from "four" skips it into the first folder.
  ASSERT_EQ(msgDeleteById(inbox_, inboxIds_[1]), 0);
  EXPECT_EQ(ddeMailPrevMsg(&c), 0);
  EXPECT_EQ(subjectAt(&c), "four");
  // "four" is the first id of its entry, so this step has to cross into Inbox, where the deleted
  // "two" is passed over.
  EXPECT_EQ(ddeMailPrevMsg(&c), 0);
  EXPECT_EQ(subjectAt(&c), "one");
  EXPECT_EQ(ddeMailPrevMsg(&c), kDdeAtFirst);
  EXPECT_EQ(ddeMailNextMsg(&c), 0);
  EXPECT_EQ(subjectAt(&c), "four");
  EXPECT_EQ(ddeMailTopMsg(&c), 0);
  EXPECT_EQ(subjectAt(&c), "one");
  EXPECT_EQ(ddeMailBottomMsg(&c), 0);
  EXPECT_EQ(subjectAt(&c), "five");
  // An entry whose every message vanished is dropped.
  ASSERT_EQ(msgDeleteById(inbox_, inboxIds_[0]), 0);
  // Both Inbox ids are gone now, so the first message is "four", and the move back below finds no
  // earlier entry.
  EXPECT_EQ(ddeMailTopMsg(&c), 0);
  EXPECT_EQ(subjectAt(&c), "four");
  EXPECT_EQ(ddeMailPrevMsg(&c), kDdeAtFirst);
  ddeMailCloseCursor(&c);
  EXPECT_EQ(msgOpenCount(), 0u);

  // Without a selection, the current message alone.
  RuleMessageIdentity identity{other_, otherIds_[0]};
  ASSERT_EQ(rulOpenMessageRef(&identity), 0);
  ASSERT_EQ(ddeMailOpenSelection(&c), 0);
  EXPECT_EQ(subjectAt(&c), "four");
  EXPECT_EQ(ddeMailNextMsg(&c), kDdeAtLast);
  ddeMailCloseCursor(&c);
  // rulOpenMessageRef made this the engine's current message; closing the cursor does not give it
  // up, so the test does.
  rulReleaseCurrentMessage();
}

TEST_F(DdeMail, AttributeData) {
  DdeMailCursor c;
  std::string out;
  // The cursor has not been opened, which counts as having no messages.
  EXPECT_EQ(ddeMailAttributeData(&c, "Subject", &out), kDdeNoMessages);
  MsgHandle m = nullptr;
  MsgId id;
  ASSERT_EQ(msgCreate(inbox_, &m, &id), 0);
  AttrValue v;
  const char body[] = "line one\nline two";
  // The length leaves out the NUL of the array, so a terminator in the result can only come from
  // ddeMailAttributeData.
  ASSERT_EQ(valSetLongText(&v, body, sizeof body - 1), 0);
  ASSERT_EQ(msgSet(m, 3, &v), 0);
  ASSERT_EQ(msgRelease(m, &id), 0);
  // The new message was added after "three", so it is the last and the cursor opens on it.
  ASSERT_EQ(ddeMailOpenFolder(&c, PText("Inbox").b), 0);
  ASSERT_EQ(ddeMailAttributeData(&c, "Subject", &out), 0);
  // A bare line feed becomes a carriage return and line feed for the client, and a NUL is
  // appended.
  EXPECT_EQ(out, std::string("line one\r\nline two") + '\0');
  EXPECT_EQ(ddeMailAttributeData(&c, "No Such Attribute", &out), kNmtUnknown);
  ddeMailCloseCursor(&c);
}

}  // namespace
