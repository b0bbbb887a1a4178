// Delivery reports and notices: the status codes, the report layouts and
// status texts, and the notices Ann gets when she sends to unknown names,
// through DEROZ's send and poll at mail revisions 6 and 9.
#include "pko_transport_test_util.h"

using namespace pelkotest;

namespace {

// Fixture for the tests of notices. Most tests work by difference: they note what the inbox and
// folder 6 hold, deliver or send something, poll, and look at what has been added. That matters
// because one test runs through two revisions on the same folders, so the second round starts with
// the messages of the first still there.
class Notices : public Transport {
 protected:
  void SetUp() override {
    Transport::SetUp();
    // Built-in folder 6 takes the notices' copies and undelivered messages.
    for (int i = 0; i < 8 && reports_.id != 6; ++i) reports_ = makeFolder(("Folder " + std::to_string(i)).c_str());
    // The loop above makes at most eight folders and stops at the one that gets id 6. Tests that
    // count copies rely on this id, so a store that numbers its folders differently ends the test
    // here and not later with a wrong count.
    ASSERT_EQ(reports_.id, 6u);
  }
  // Every message of a folder, read or not, in date order.
  std::vector<MsgId> idsOf(FolderRef folder) {
    FolderHandle f = nullptr;
    std::vector<MsgId> out;
    // A folder that cannot be opened gives an empty list, the same result as an empty folder.
    if (fdrGetHandle(folder, &f) != 0) return out;
    ListHandle ids = nullptr;
    OrderHandle order = nullptr;
    if (fdrOpenOrder(&order, f, 18, 1, &ids) == 0 && ids) {
      uint16_t n = 0;
      lstCount(ids, &n);
      for (uint16_t i = 0; i < n; ++i) {
        MsgId id;
        lstGet(ids, i, id.bytes.data());
        out.push_back(id);
      }
    }
    // The order was opened on the folder handle, so it is closed before the handle is released.
    if (order) fdrCloseOrder(order);
    fdrRelease(f);
    return out;
  }
  // The one message of the inbox that is not among `before`.
  MsgId newcomer(const std::vector<MsgId>& before) {
    // Compares by id against the earlier list, not by position. With no new message the result is
    // a default MsgId, with several it is the last one found; both cases are reported by the count
    // below.
    MsgId found;
    int n = 0;
    for (const MsgId& id : inboxIds()) {
      bool old = false;
      for (const MsgId& b : before) old = old || msgCompareIds(b, id);
      if (!old) {
        found = id;
        ++n;
      }
    }
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
    // function that returns one. The caller goes on with whatever id was found.
    EXPECT_EQ(n, 1);
    return found;
  }
  // Copies of a message's attributes that stay usable after the message is closed. An attribute
  // the message does not have leaves its member empty, so a missing attribute and an empty one
  // look alike here.
  struct Seen {
    std::string type, subject, text, first, sender;
    std::vector<std::string> concerned, lines;
  };
  Seen read(FolderRef folder, MsgId id) {
    Seen s;
    MsgHandle m = nullptr;
    EXPECT_EQ(msgGetHandle(&m, id, folder), 0);
    // A message that cannot be opened has already failed the expectation above; the empty result
    // keeps the caller from working on a null handle.
    if (!m) return s;
    AttrValue v;
    if (msgGet(m, 19, &v) == 0) s.type = bytesOf(v);
    if (msgGet(m, 3, &v) == 0) s.subject = bytesOf(v);
    if (msgGet(m, 8, &v) == 0) s.text = bytesOf(v);
    if (msgGet(m, 61, &v) == 0) s.first = bytesOf(v);
    // Attribute 125 is a list of which the first name alone is kept; an empty list has no item 0
    // and is turned into an empty string first.
    if (msgGet(m, 125, &v) == 0) s.sender = items(v).empty() ? "" : items(v)[0];
    if (msgGet(m, 39, &v) == 0) s.concerned = items(v);
    if (msgGet(m, 152, &v) == 0) s.lines = items(v);
    msgClose(m);
    return s;
  }
  // Type names are fetched by number, so the tests do not depend on their wording. As used below,
  // 1 is an ordinary message, 4 a receipt, 5 a status report and 6 a non-delivery notice.
  static std::string stdText(int n) {
    PStrByte p[256] = {};
    intlGetStdText(n, p);
    return pelkotest::text(p);
  }
  // What a folder view of the network store shows for a message whose
  // notice kind (attribute 148) is `kind`.
  static std::string viewedType(int32_t kind) {
    // Builds a summary from the one attribute 148, with no message behind it, and reads the type
    // name from field 4. The fields are put into the empty state first because the summary is a
    // plain local whose values are handed to the call.
    AttrValue v;
    valSetLong(&v, kind);
    MessageSummary view;
    for (AttrValue& f : view.fields) valSetEmpty(&f);
    EXPECT_EQ(pmsSummaryFromMsg(&view, 148, v), 0);
    return pmsenv::textOf(view.fields[4]);
  }
  FolderRef reports_;
};

// Runs the two parsers in the order a report needs: the head first, then recipient lines until one
// is refused. A head of 82 means the text does not have the layout. After a good head, 82 means
// there is no further recipient line, and 22 means a line is there but lacks its colon or its line
// end.
TEST_F(Notices, ClassicLayoutsTable) {
  const struct {
    const char* what;
    std::string text;
    StatusCode head;
    std::string subject;
    std::vector<std::pair<std::string, std::string>> lines;  // code, name
    StatusCode end;                                          // after the last line
  } cases[] = {
      {"good", "To: Ann\nCc: \nSubject: Figures\n\tPKM3042: Zed@Sales@Acme\n\tPKM3011:  Yan\n", 0, "Figures",
       {{"PKM3042", "Zed@Sales@Acme"}, {"PKM3011", "Yan"}}, 82},
      {"CR LF", "To: Ann\r\nCc: x\r\nSubject:\tHi\r\n\t PKM3042: Zed\r\n", 0, "Hi", {{"PKM3042", "Zed"}}, 82},
      {"empty subject, NUL end", std::string("To: A\nCc:\nSubject:") + '\0', 0, "", {}, 82},
      {"not at the start", " To: Ann\nCc:\nSubject: x\n", 82, "", {}, 82},
      {"no Cc line", "To: Ann\nSubject: x\n", 82, "", {}, 82},
      {"Cc not at a line start", "To: Ann Cc:\nSubject: x\n", 82, "", {}, 82},
      {"no subject line end", "To: Ann\nCc:\nSubject: x", 82, "", {}, 82},
      {"empty", "", 82, "", {}, 82},
      {"line without colon", "To: A\nCc:\nSubject: s\n\tPKM3042 Zed\n", 0, "s", {}, 22},
      {"line without end", "To: A\nCc:\nSubject: s\n\tPKM3042: Zed", 0, "s", {}, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string subject;
    // The position is shared by the calls below: the head parser leaves it where the recipient
    // lines begin, and each line parsed moves it on to the next. Resetting it between calls would
    // read the head as a recipient.
    size_t pos = 0;
    ASSERT_EQ(pkorecvParseReportHead(c.text, &subject, &pos), c.head);
    // After a refused head neither the subject nor the position is used.
    if (c.head) continue;
    EXPECT_EQ(subject, c.subject);
    for (const auto& [code, name] : c.lines) {
      // In the first row the second line is a tab, the code, a colon and two blanks before "Yan";
      // the name must come out as "Yan", without the blanks.
      std::string gotCode, gotName;
      ASSERT_EQ(pkorecvParseRecipientLine(c.text, &pos, true, &gotCode, &gotName), 0);
      EXPECT_EQ(gotCode, code);
      EXPECT_EQ(gotName, name);
    }
    std::string code, name;
    // One call more than the row has lines. For the first row this is the third call, which finds
    // the text used up and gives 82.
    EXPECT_EQ(pkorecvParseRecipientLine(c.text, &pos, true, &code, &name), c.end);
  }
  // A status report's line is a name alone.
  const std::string status = "To: Ann\nCc:\nSubject: Figures\n\t  Bob@Sales@Acme\n";
  std::string subject, code, name;
  size_t pos = 0;
  ASSERT_EQ(pkorecvParseReportHead(status, &subject, &pos), 0);
  // With false the parser looks for no code: the tab and the two blanks are skipped and the rest
  // of the line is the name. The same line would be refused with true, since it has no colon.
  ASSERT_EQ(pkorecvParseRecipientLine(status, &pos, false, &code, &name), 0);
  EXPECT_EQ(name, "Bob@Sales@Acme");
}

// Reads the second text of a report, made of labelled lines. Each recipient block here is followed
// by another "RECIPIENT:" line, so r1 and r2 joined have two of them in a row and must still give
// just two recipients. The number after STATUS comes back with "PKM" put before it: 3042 becomes
// PKM3042.
TEST_F(Notices, StatusTextsTable) {
  const std::string r1 = "RECIPIENT:\nNAME: Zed@Sales@Acme\nSTATUS: 3042\nRECIPIENT:\n";
  const std::string r2 = "RECIPIENT:\nNAME:\tYan\nSTATUS: 3011\nRECIPIENT:\n";
  const struct {
    const char* what;
    std::string text;
    StatusCode st;
    std::string msgId;
    int type;
    std::vector<std::string> names, codes;
  } cases[] = {
      {"non-delivery", "MSGID: M00000000012\nMSGTYPE: 1\n" + r1 + r2, 0, "M00000000012", 1,
       {"Zed@Sales@Acme", "Yan"}, {"PKM3042", "PKM3011"}},
      {"receipt", "MSGID: M1\nMSGTYPE: 2\n" + r1, 0, "M1", 2, {"Zed@Sales@Acme"}, {"PKM3042"}},
      {"status", "MSGID:M1\nMSGTYPE:   3\n", 0, "M1", 3, {}, {}},
      {"none", "MSGID: M1\nMSGTYPE: 4\n", 0, "M1", 4, {}, {}},
      {"no MSGID", "MSGTYPE: 1\n" + r1, 0, "", 0, {}, {}},
      {"no MSGTYPE", "MSGID: M1\n" + r1, 0, "M1", 0, {}, {}},
      {"type not a number", "MSGID: M1\nMSGTYPE: x\n", 0, "M1", -1, {}, {}},
      {"broken block", "MSGID: M1\nMSGTYPE: 1\nRECIPIENT:\nSTATUS: 1\n", 0, "M1", 1, {}, {}},
      {"27-character STATUS", "MSGID: M1\nMSGTYPE: 1\nRECIPIENT:\nNAME: Z\nSTATUS: " + std::string(27, '1') +
                                  "\nRECIPIENT:\n",
       0, "M1", 1, {"Z"}, {"PKM" + std::string(27, '1')}},
      {"28-character STATUS", "MSGID: M1\nMSGTYPE: 1\nRECIPIENT:\nNAME: Z\nSTATUS: " + std::string(28, '1') +
                                  "\nRECIPIENT:\n",
       79, "M1", 1, {}, {}},
  };
  // The rows pin down how far a damaged text is read. Without MSGID the type stays 0 although a
  // MSGTYPE line follows; a type that is not a number gives -1; a block without NAME gives no
  // recipient, yet the status is 0. A STATUS of 27 characters makes a code of 30 and passes, while
  // 28 would make 31 and is refused with 79.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string msgId;
    // No row expects 9, so a parser that left the type unset would fail in every row.
    int type = 9;
    std::vector<PkoStatusRecipient> out;
    EXPECT_EQ(pkorecvParseStatusText(c.text, true, &msgId, &type, &out), c.st);
    EXPECT_EQ(msgId, c.msgId);
    EXPECT_EQ(type, c.type);
    std::vector<std::string> names, codes;
    // Names and codes are split into two lists and compared in order, so both a swapped pair and a
    // missing recipient show up.
    for (auto& r : out) {
      names.push_back(r.name);
      codes.push_back(r.code);
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(codes, c.codes);
  }
}

// Letter case does not matter in a code. An unknown, cut-off, empty or overlong code is no error:
// the call returns 0 and the empty text is the sign that there is no row for it.
TEST_F(Notices, StatusCodesTable) {
  const struct {
    std::string code;
    bool known;
  } cases[] = {
      {"PKM3042", true}, {"pkm3042", true}, {"PkM3042", true}, {"PKM3011", true}, {"PKM3049", true},
      {"PKM3050", false}, {"PKM304", false}, {"", false}, {std::string(100, 'P'), false},
  };
  // Holds the text of PKM3042 from the first row for the two rows that spell the code differently,
  // so that row has to stay ahead of them.
  std::string first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.substr(0, 20));
    // The old content must be gone after an unknown code; a call that left the string alone would
    // look like a known code.
    std::string text = "old";
    EXPECT_EQ(pkorecvStatusText(c.code, &text), 0);
    EXPECT_EQ(!text.empty(), c.known);
    if (c.code == "PKM3042") first = text;
    if (c.known && (c.code == "pkm3042" || c.code == "PkM3042")) {
      EXPECT_EQ(text, first);
    }
  }
  // A code the table has no row for gives the line of the code alone.
  EXPECT_NE(pkorecvStatusLineText("PKM3042").find(first), std::string::npos);
  EXPECT_NE(pkorecvStatusLineText("PKM9999").find("PKM9999"), std::string::npos);
}

// Ann writes to one known and two unknown names. The server puts a single report for both failures
// into her General, and one poll must turn it into notices plus the message that came back.
// Revision 6 makes a notice for each name, revision 9 one notice with a line for each name.
TEST_F(Notices, AnnGetsNonDeliveryNoticesAndTheUndeliveredMessageAtRevisions6And9) {
  for (int revision : {6, 9}) {
    SCOPED_TRACE(revision);
    becomeUser(kAnn, "Ann", revision);
    // Both counts are taken anew for each revision, since the messages of the round at revision 6
    // are still in the folders when revision 9 begins.
    const std::vector<MsgId> inboxBefore = inboxIds();
    const size_t reportsBefore = idsOf(reports_).size();
    MsgHandle m = compose({kBob, "Zed@Sales@Acme", "Yan@Ops@Acme"}, "Figures", "Hello.");
    ASSERT_EQ(mtlSend(m), 0) << driveLog();
    ASSERT_EQ(msgDelete(m), 0);
    ASSERT_EQ(netList(kAnn).size(), 1u);
    size_t count = 0;
    // kMtlNoMoreMail is the good outcome here: the poll has worked through the mailbox.
    ASSERT_EQ(poll(10, &count), kMtlNoMoreMail);
    EXPECT_TRUE(netList(kAnn).empty()) << "no General keeps a handled message";
    ASSERT_EQ(inboxIds().size(), inboxBefore.size() + 1) << driveLog();
    const Seen notice = read(inbox_, newcomer(inboxBefore));
    EXPECT_EQ(notice.type, stdText(6));
    EXPECT_EQ(viewedType(1), notice.type) << "a folder view names the notice as it is typed";
    EXPECT_EQ(notice.subject, "Figures");
    const std::vector<MsgId> reports = idsOf(reports_);
    std::vector<Seen> inReports;
    // The list is in date order, so the entries from index reportsBefore on are the ones this
    // round added.
    for (size_t i = reportsBefore; i < reports.size(); ++i) inReports.push_back(read(reports_, reports[i]));
    // Collects the names from the inbox notice and from its copies in folder 6. At revision 6 each
    // of the two holds one name, at revision 9 the inbox notice holds both, so the same two names
    // must come together either way.
    std::vector<std::string> concerned = notice.concerned;
    size_t undelivered = 0;
    for (const Seen& s : inReports) {
      if (s.type == stdText(6)) {
        concerned.insert(concerned.end(), s.concerned.begin(), s.concerned.end());
        EXPECT_EQ(s.lines.size(), 1u);
      } else {
        // Whatever is not typed as a non-delivery notice is taken for the returned message and
        // must carry its subject and text.
        ++undelivered;
        EXPECT_NE(s.subject.find("Figures"), std::string::npos) << s.subject;
        EXPECT_EQ(lines(s.text), "Hello.");
      }
    }
    EXPECT_EQ(undelivered, 1u) << "the undelivered message, once" << driveLog();
    // Which unknown name is reported first is left open; sorting makes the comparison independent
    // of it.
    std::sort(concerned.begin(), concerned.end());
    EXPECT_EQ(concerned, (std::vector<std::string>{"Yan@Ops@Acme", "Zed@Sales@Acme"}));
    EXPECT_NE(notice.first.find("PKM3042"), std::string::npos) << notice.first;
    if (revision == 6) {
      // One notice per name: the report itself and a copy in folder 6.
      EXPECT_EQ(inReports.size(), 2u);
      // Two entries at revision 6 are one notice copy and the returned message; the single entry
      // at revision 9 is the returned message.
      EXPECT_EQ(notice.concerned.size(), 1u);
    } else {
      EXPECT_EQ(inReports.size(), 1u);
      EXPECT_EQ(notice.lines.size(), 2u);
    }
    // Bob's copy is not Ann's business here.
    becomeUser(kBob, "Bob", revision);
    // Bob did get his copy. It is removed within his own login, so the next round does not start
    // with it. The list is fetched once, before the first removal, so removing entries does not
    // disturb the loop.
    for (const pko::MsgListEntry& e : netList(kBob)) {
      const PkoSessionState& s = pkoState();
      pko::PkoShredMailMsg(s.session, s.savedLogin, "General", e.id);
    }
  }
}

// A report whose first text does not follow the layout must not be lost. The 'S' text has no head
// at all; the 'U' text has a good head, but its next line has neither a tab nor a colon, so the
// failure comes after parsing has begun. Both must arrive as one ordinary message, with no notice
// copy left in folder 6.
TEST_F(Notices, ClassicReportOfAnotherLayoutArrivesAsAnOrdinaryMessage) {
  becomeUser(kAnn, "Ann", 6);
  const struct {
    char msgClass;
    std::string part0;
  } cases[] = {
      {'S', "Read by Bob\n"},
      {'U', "To: Ann\nCc:\nSubject: x\nno recipient line\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msgClass);
    const std::vector<MsgId> before = inboxIds();
    const size_t reportsBefore = idsOf(reports_).size();
    std::string id;
    ASSERT_EQ(pko::adminDeliverReport(kAnn, c.msgClass, '1', std::string(1, c.msgClass), c.part0, "", &id), pko::kOk);
    size_t count = 0;
    ASSERT_EQ(poll(10, &count), kMtlNoMoreMail);
    ASSERT_EQ(inboxIds().size(), before.size() + 1) << driveLog();
    const Seen s = read(inbox_, newcomer(before));
    EXPECT_EQ(s.type, stdText(1));
    // Compares the beginning only, so the message may hold more after the report's own text.
    EXPECT_EQ(s.text.substr(0, c.part0.size()), c.part0);
    EXPECT_EQ(idsOf(reports_).size(), reportsBefore) << "no copy is left";
    EXPECT_TRUE(netList(kAnn).empty());
  }
}

// The two texts of this report differ on purpose: the first has the classic status layout, the
// second says MSGTYPE 2, a receipt. The type of the notice therefore shows which text was used,
// the first at revision 6 and the second at revision 9.
TEST_F(Notices, StatusReportAndReceiptNotice) {
  for (int revision : {6, 9}) {
    SCOPED_TRACE(revision);
    becomeUser(kAnn, "Ann", revision);
    const std::vector<MsgId> before = inboxIds();
    std::string id;
    ASSERT_EQ(pko::adminDeliverReport(kAnn, 'S', '1', "S", "To: Ann\nCc:\nSubject: Figures\n\tBob@Sales@Acme\n",
                                      "MSGID: M1\nMSGTYPE: 2\nRECIPIENT:\nNAME: Bob@Sales@Acme\nSTATUS: 0\nRECIPIENT:\n",
                                      &id),
              pko::kOk);
    size_t count = 0;
    ASSERT_EQ(poll(10, &count), kMtlNoMoreMail);
    ASSERT_EQ(inboxIds().size(), before.size() + 1) << driveLog();
    const Seen s = read(inbox_, newcomer(before));
    EXPECT_EQ(s.type, stdText(revision == 6 ? 5 : 4)) << driveLog();
    // Kind 3 a status report, kind 2 a read receipt.
    EXPECT_EQ(viewedType(revision == 6 ? 3 : 2), s.type) << "a folder view names the notice as it is typed";
    EXPECT_EQ(s.subject, "Figures");
    if (revision == 6) {
      // The status report names Bob as the one it concerns, while the receipt below has him as its
      // sender.
      EXPECT_EQ(s.concerned, std::vector<std::string>{"Bob@Sales@Acme"});
    } else {
      EXPECT_EQ(s.sender, "Bob@Sales@Acme") << "the reader sends the receipt";
    }
    EXPECT_TRUE(netList(kAnn).empty());
  }
}

}  // namespace

namespace {

// Every network call of a report's receive failing in turn: the report
// becomes its notices once or goes to "Omail Errors"; no copy in folder 6
// is left from a failed one; the undelivered message arrives at most once.
TEST_F(Notices, EachFailingCallOfAReportReceiveLeavesNoHalfNotice) {
  // Each round sends the same message and lets one later network call fail, moving the failing
  // call on by one each time. The fault is set after the send, so the counted calls are those of
  // the receive.
  for (int revision : {6, 9}) {
    SCOPED_TRACE(revision);
    becomeUser(kAnn, "Ann", revision);
    bool reachedEnd = false;
    // The round in which the fault is left unused ends the loop. The limit of 60 keeps a receive
    // that never gets through from looping forever; the check after the loop then fails.
    for (int n = 0; n < 60 && !reachedEnd; ++n) {
      SCOPED_TRACE(n);
      const std::vector<MsgId> inboxBefore = inboxIds();
      const size_t reportsBefore = idsOf(reports_).size();
      const size_t errorsBefore = netList(kAnn, "Omail Errors").size();
      MsgHandle m = compose({kBob, "Zed@Sales@Acme", "Yan@Ops@Acme"}, "Figures", "Hello.");
      ASSERT_EQ(mtlSend(m), 0) << driveLog();
      ASSERT_EQ(msgDelete(m), 0);
      // The fault lets n calls of whatever name pass and fails the next one with 3099. With n = 0
      // the first call of the poll fails, with n = 1 the second.
      ASSERT_EQ(pko::adminAddFault("fail * 3099 1 after " + std::to_string(n)), pko::kOk);
      size_t count = 0;
      // The result is not checked, because this poll may well end with the injected failure.
      poll(10, &count);
      std::vector<std::string> left;
      pko::adminListFaults(left);
      reachedEnd = !left.empty();  // the fault was never reached: every call passed
      ASSERT_EQ(pko::adminClearFaults(), pko::kOk);
      // With the fault gone, a second poll takes in whatever the first left on the server, so the
      // counts below describe the settled state.
      poll(10, &count);
      const std::vector<MsgId> inbox = inboxIds();
      size_t notices = 0, arrived = 0;
      for (const MsgId& id : inbox) {
        bool old = false;
        for (const MsgId& b : inboxBefore) old = old || msgCompareIds(b, id);
        if (old) continue;
        ++arrived;
        // A report may also arrive as an ordinary message, so arrivals and notices are counted
        // separately.
        if (read(inbox_, id).type == stdText(6)) ++notices;
      }
      size_t copies = 0, undelivered = 0;
      const std::vector<MsgId> reports = idsOf(reports_);
      for (size_t i = reportsBefore; i < reports.size(); ++i)
        (read(reports_, reports[i]).type == stdText(6) ? copies : undelivered) += 1;
      // The error folder is not emptied between rounds, so what counts is its growth in this one.
      const size_t errors = netList(kAnn, "Omail Errors").size() - errorsBefore;
      EXPECT_LE(arrived, 1u) << "the report arrives once";
      EXPECT_LE(undelivered, 1u) << "never brought back twice";
      if (arrived == 0) {
        EXPECT_EQ(copies, 0u) << "no copy from a failed report";
        EXPECT_GE(errors, 1u) << "the report went to the error folder";
      }
      if (notices == 1) {
        // Once a notice stands in the inbox its set must be complete: at revision 6 the second
        // name's notice is in folder 6, at revision 9 one notice covers both names.
        EXPECT_EQ(copies, revision == 6 ? 1u : 0u);
      }
      // The undelivered message is received, or kept on the server.
      EXPECT_TRUE(undelivered == 1 || errors >= 1) << driveLog();
      EXPECT_TRUE(netList(kAnn).empty()) << "no General keeps a handled message";
      // Finds nothing when the expectation above holds. When it fails, the test goes on, and the
      // leftovers are removed so that they do not count in the next round.
      for (const pko::MsgListEntry& e : netList(kAnn)) {
        const PkoSessionState& s = pkoState();
        pko::PkoShredMailMsg(s.session, s.savedLogin, "General", e.id);
      }
    }
    EXPECT_TRUE(reachedEnd);
  }
}

}  // namespace

namespace {

// The stand-in's side of a recovery: the report gives its undelivered
// message back into "General" as new mail once, and then nothing (3019).
TEST_F(Notices, RecoveringFromAReportGivesTheUndeliveredMessageOnce) {
  becomeUser(kAnn, "Ann", 9);
  MsgHandle m = compose({"Zed@Sales@Acme"}, "Figures", "Hello.");
  ASSERT_EQ(mtlSend(m), 0) << driveLog();
  ASSERT_EQ(msgDelete(m), 0);
  // The list is a copy from before the recovery. The report's id is taken from it throughout,
  // while the recovered message has to be looked up in a fresh list.
  const std::vector<pko::MsgListEntry> general = netList(kAnn);
  ASSERT_EQ(general.size(), 1u);
  EXPECT_EQ(general[0].msgClass, 'U');
  const PkoSessionState& s = pkoState();
  std::string recovered, again;
  // The message comes back under an id of its own, which the call hands out; the report itself
  // stays addressable, as the next call shows by answering for the same id.
  ASSERT_EQ(pko::PkoRecoverMailUndeliv(s.session, s.savedLogin, "General", general[0].id, recovered), pko::kOk);
  EXPECT_EQ(pko::PkoRecoverMailUndeliv(s.session, s.savedLogin, "General", general[0].id, again), pko::kNotFound);
  bool found = false;
  for (const pko::MsgListEntry& e : netList(kAnn))
    if (e.id == recovered) {
      found = true;
      EXPECT_EQ(e.kind, '1');
      EXPECT_EQ(e.msgClass, 'M');
    }
  EXPECT_TRUE(found);
  // Nothing is left to detach either.
  std::string detached;
  // Recovering and detaching draw on the same stored message, so having recovered it leaves
  // nothing for this call.
  EXPECT_EQ(pko::PkoDetachMailUndeliv(s.session, s.savedLogin, "General", general[0].id, detached), pko::kNotFound);
}

}  // namespace
