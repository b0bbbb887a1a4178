// The transport driver end to end: messages composed in the laptop's file
// store go out through DEROZ's send and the adapter to the stand-in's mail
// service, and come in through DEROZ's poll into another user's inbox, at
// mail revisions 6 (classic envelope) and 9 (envelope fields).
#include "pko_transport_test_util.h"

using namespace pelkotest;

namespace {

// Adds a private list and a receive helper to the transport fixture. The tests switch users with
// becomeUser, so one test plays both the sender and the receiver.
class Send : public Transport {
 protected:
  // A private list of Bob, Carol and two names the network does not know.
  void makeTeam() {
    DirectoryItem item;
    item.type = kDirTypeList;
    auto n = pstr("Team");
    // The name is a counted string: its first byte is the length, so one byte more than the length
    // is copied.
    std::memcpy(item.name, n.data(), size_t(n[0]) + 1);
    EntryId id = 0;
    ASSERT_EQ(dirAddList(&item, &id), 0);
    for (const char* member : {kBob, kCarol, "Zed@Sales@Acme", "Yan@Ops@Acme"}) {
      auto p = pstr(member);
      ASSERT_EQ(dirAddMember(id, p.data(), 1), 0) << member;
    }
  }
  // Receives everything new for the adapter's user; the messages' ids.
  std::vector<MsgId> receiveAll(size_t* count) {
    // The new messages are found by comparing the inbox before and after, so messages received
    // earlier don't disturb the result. They come back in the order of the inbox.
    const std::vector<MsgId> before = inboxIds();
    // The poll has to end because no mail is left and not because ten messages were taken;
    // otherwise some would stay behind.
    EXPECT_EQ(poll(10, count), kMtlNoMoreMail);
    std::vector<MsgId> after = inboxIds(), fresh;
    for (const MsgId& id : after) {
      bool old = false;
      for (const MsgId& b : before) old = old || msgCompareIds(b, id);
      if (!old) fresh.push_back(id);
    }
    return fresh;
  }
};

// Each round has Ann send to Bob directly and through the list, then reads the message as Bob and
// as Carol. Bob is named twice but must receive one copy, and the names the network does not know
// must not stop the send.
TEST_F(Send, AnnToBobAndAListArrivesOnceForEachUserAtRevisions6And9) {
  for (int revision : {6, 9}) {
    SCOPED_TRACE(revision);
    becomeUser(kAnn, "Ann", revision);
    EXPECT_EQ(pkoState().extended, revision >= 7);
    // A message Ann files into her own "General" is not new mail to her.
    {
      const PkoSessionState& s = pkoState();
      std::string id;
      ASSERT_EQ(pko::PkoInitNewMailEnvelope(s.session, id), pko::kOk);
      pko::ClassicEnvelope env{};
      // The subject of a classic envelope starts at byte 128; the other fields stay zero.
      std::memcpy(env.data() + 128, "filed by Ann", 12);
      ASSERT_EQ(pko::PkoStoreMailEnvelope(s.session, s.savedLogin, "General", id, env), pko::kOk);
      ASSERT_EQ(pko::PkoReleaseMailEnvelope(s.session, id), pko::kOk);
      // Starts from a wrong value, so the poll has to write the zero itself.
      size_t got = 9;
      EXPECT_EQ(poll(3, &got), kMtlNoMoreMail);
      EXPECT_EQ(got, 0u);
      EXPECT_EQ(netList(kAnn).size(), 1u);
      // Removed so that Ann's "General" holds nothing but the service's reports when it is checked
      // after the send.
      ASSERT_EQ(pko::PkoShredMailMsg(s.session, s.savedLogin, "General", id), pko::kOk);
    }
    // The list is made once and used again in the second round.
    if (revision == 6) makeTeam();
    const std::string body = "Hello Bob and Carol.\r\nSecond line.";
    MsgHandle m = compose({kBob, "Team"}, "Quarterly figures", body,
                          {{"report.txt", "first report"}, {"C:\\OLD\\REPORT.TXT", "second report"}});
    // Attribute 10 is set only to be found again on the receiver's side.
    ASSERT_EQ(msgSetReplaceTrue(m, 10), 0);
    // The file store keeps one file for names alike: what it gives for each
    // name is what must arrive under that name's unique form.
    const std::string first = attachmentData(m, "report.txt");
    const std::string second = attachmentData(m, "C:\\OLD\\REPORT.TXT");
    const StatusCode sent = mtlSend(m);
    ASSERT_EQ(sent, 0) << driveLog();
    // The message is deleted at the sender before anybody reads it, so what arrives can't depend
    // on it.
    ASSERT_EQ(msgDelete(m), 0);
    EXPECT_EQ(pkoxmitOpenEnvelope(), "");
    // Ann's own copy left "General"; the service reported the two unknown
    // names to her.
    for (const pko::MsgListEntry& e : netList(kAnn)) EXPECT_EQ(e.msgClass, 'U') << e.id;

    for (const auto& [user, shortName] : {std::pair{kBob, "Bob"}, std::pair{kCarol, "Carol"}}) {
      SCOPED_TRACE(user);
      becomeUser(user, shortName, revision);
      ASSERT_EQ(netList(user).size(), 1u);
      size_t count = 0;
      std::vector<MsgId> fresh = receiveAll(&count);
      ASSERT_EQ(count, 1u) << driveLog();
      ASSERT_EQ(fresh.size(), 1u);
      FolderInfo info;
      ASSERT_EQ(fdrGetInfo(inbox_, &info), 0);
      // Two separate sources must agree: the count kept for the folder and the number of ids
      // listed.
      EXPECT_EQ(info.messageCount, inboxIds().size()) << "the inbox count the receive checks";
      EXPECT_TRUE(netList(user).empty()) << "no General keeps a handled message";
      MsgHandle r = nullptr;
      ASSERT_EQ(msgGetHandle(&r, fresh[0], inbox_), 0);
      AttrValue v;
      ASSERT_EQ(msgGet(r, 2, &v), 0);
      EXPECT_EQ(bytesOf(v), kAnn);
      ASSERT_EQ(msgGet(r, 3, &v), 0);
      EXPECT_EQ(bytesOf(v), "Quarterly figures");
      ASSERT_EQ(msgGet(r, 1, &v), 0);
      // The receiver sees the members in place of "Team", including a name that could not be
      // delivered to.
      std::vector<std::string> to = items(v);
      EXPECT_NE(std::find(to.begin(), to.end(), kBob), to.end());
      EXPECT_NE(std::find(to.begin(), to.end(), kCarol), to.end());
      EXPECT_NE(std::find(to.begin(), to.end(), "Zed@Sales@Acme"), to.end());
      ASSERT_EQ(msgGet(r, 10, &v), 0);
      EXPECT_TRUE(pmsBoolOf(v));
      ASSERT_EQ(msgGet(r, 8, &v), 0);
      EXPECT_EQ(lines(bytesOf(v)), lines(body));
      ASSERT_EQ(msgGet(r, 18, &v), 0);
      ASSERT_EQ(msgGet(r, 36, &v), 0);
      ASSERT_EQ(msgGet(r, 9, &v), 0);
      std::vector<std::string> names = items(v);
      // Names are compared in upper case, because report.txt and REPORT.TXT would be one file to
      // the store.
      std::set<std::string> upper;
      for (std::string n : names) {
        for (char& c : n) c = char(std::toupper(static_cast<unsigned char>(c)));
        upper.insert(n);
      }
      EXPECT_EQ(upper.size(), names.size()) << "attachment names are unique";
      ASSERT_GE(names.size(), 2u);
      EXPECT_EQ(names[0], "report.txt");
      // The first attachment keeps its name and the second has to give way. Contents are then
      // checked by position, so a swap would be noticed.
      EXPECT_NE(names[0], names[1]);
      EXPECT_EQ(attachmentData(r, names[0]), first);
      EXPECT_EQ(attachmentData(r, names[1]), second);
      msgClose(r);
    }
    // Back to Ann: the non-delivery report is hers to collect.
    becomeUser(kAnn, "Ann", revision);
    // The next round expects exactly one message in Ann's "General" after filing one, so the
    // reports of this round have to go.
    for (const pko::MsgListEntry& e : netList(kAnn)) {
      const PkoSessionState& s = pkoState();
      pko::PkoShredMailMsg(s.session, s.savedLogin, "General", e.id);
    }
  }
}


TEST_F(Send, SendLimits) {
  becomeUser(kAnn, "Ann", 6);
  DirectoryItem item;
  item.type = kDirTypeList;
  auto n = pstr("Nobody");
  std::memcpy(item.name, n.data(), size_t(n[0]) + 1);
  EntryId empty = 0;
  // The list gets no members, so a message addressed to it alone has a To entry but no recipient.
  ASSERT_EQ(dirAddList(&item, &empty), 0);
  const std::string s63(63, 's'), s64(64, 't');
  auto attachments = [](int count) {
    std::vector<std::pair<std::string, std::string>> a;
    for (int i = 0; i < count; ++i) a.push_back({"file" + std::to_string(i) + ".dat", "data " + std::to_string(i)});
    return a;
  };
  // Nine attachments are the limit, and the text takes one place when it travels as an attachment:
  // 8 + 1 goes out, 9 + 1 answers 1149. The subject is read back from the sender's own message,
  // since the cut from 64 to 63 characters is made there.
  struct Case {
    const char* what;
    std::vector<std::string> to;
    std::string subject;
    int attachments;
    bool textAsAttachment;
    StatusCode result;
    std::string subjectAfter;
  } cases[] = {
      {"63 characters go as they are", {kBob}, s63, 0, false, 0, s63},
      {"64 are cut to 63 in the message", {kBob}, s64, 0, false, 0, s64.substr(0, 63)},
      {"no To", {}, "x", 0, false, 1111, "x"},
      {"a To list of no network name", {"Nobody"}, "x", 0, false, 1111, "x"},
      {"nine attachments and the packed attributes", {kBob}, "nine", 9, false, 0, "nine"},
      {"ten attachments", {kBob}, "ten", 10, false, 1149, "ten"},
      {"eight with the text as an attachment", {kBob}, "eight", 8, true, 0, "eight"},
      {"nine with the text as an attachment", {kBob}, "nine more", 9, true, 1149, "nine more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    envSetSettingNumber(9, c.textAsAttachment ? 1 : 0);
    // The switch alone is not enough: the text also has to make the message large enough, which
    // 7000 characters do and "short" does not.
    const std::string body = c.textAsAttachment ? std::string(7000, 'x') : "short";
    MsgHandle m = compose(c.to, c.subject, body, attachments(c.attachments));
    const size_t before = netList(kBob).size();
    EXPECT_EQ(mtlSend(m), c.result) << driveLog();
    AttrValue v;
    ASSERT_EQ(msgGet(m, 3, &v), 0);
    EXPECT_EQ(bytesOf(v), c.subjectAfter);
    // Bob's messages pile up over the cases, so the count is compared with the one taken before
    // the send.
    EXPECT_EQ(netList(kBob).size(), before + (c.result == 0 ? 1 : 0));
    // A refused send has to close its envelope as well, or the next begin would fail.
    EXPECT_EQ(pkoxmitOpenEnvelope(), "");
    // The sender keeps no copy in "General" on any path.
    EXPECT_TRUE(netList(kAnn).empty());
    msgDelete(m);
  }
  envSetSettingNumber(9, 0);
}

TEST_F(Send, TextTravelsAsAnAttachmentFrom6144Bytes) {
  becomeUser(kAnn, "Ann", 6);
  MsgHandle m = compose({kBob}, "size", std::string(6000, 'a'));
  // Gives the message a text of n letters and returns the size of the whole message, which is more
  // than the text alone. The limit applies to that size.
  auto sizeWith = [&](size_t n) {
    AttrValue t;
    const std::string body(n, 'a');
    EXPECT_EQ(valSetLongText(&t, body.data(), body.size()), 0);
    EXPECT_EQ(valCoerce(valMask({kValMultiText}), &t), 0);
    EXPECT_EQ(msgSetReplace(m, 8, &t), 0);
    uint32_t size = 0;
    EXPECT_EQ(pmsMsgSize(m, &size, false), 0);
    return size;
  };
  const uint32_t at6000 = sizeWith(6000);
  // Keeps the unsigned subtraction below from wrapping around.
  ASSERT_LT(at6000, 6143u);
  // Each further letter adds one byte. If 6000 letters made a message of 6100 bytes, n would be
  // 6043 and the message 6143 bytes, the last size that stays in the text part.
  const size_t n = 6000 + (6143 - at6000);
  ASSERT_EQ(sizeWith(n), 6143u);
  // At 6143 bytes the text stays where it is even with the switch on. One byte more moves it, but
  // only with the switch; without it a much longer text stays too.
  struct Case {
    size_t length;
    int32_t sizeSwitch;
    bool asAttachment;
  } cases[] = {{n, 1, false}, {n + 1, 1, true}, {n + 1, 0, false}, {n + 2000, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    envSetSettingNumber(9, c.sizeSwitch);
    sizeWith(c.length);
    // Starts as the opposite of the expected answer, so a check that leaves the flag alone fails.
    bool flag = !c.asAttachment;
    EXPECT_EQ(pkoxmitCheckSize(m, &flag, false), 0);
    EXPECT_EQ(flag, c.asAttachment);
  }
  msgDelete(m);

  // Through the whole send: part 0 holds the placeholder, "orvane.txt" the
  // text; the receiver gets the text back as the message text.
  envSetSettingNumber(9, 1);
  std::string body;
  for (int i = 0; body.size() < 9000; ++i) body += "line " + std::to_string(i) + "\r\n";
  m = compose({kBob}, "long", body);
  ASSERT_EQ(mtlSend(m), 0) << driveLog();
  msgDelete(m);
  envSetSettingNumber(9, 0);
  std::vector<std::string> partNames;
  {
    // Bob's parts are looked at through a session of the test's own, before the adapter receives
    // the message and removes it from "General".
    uint16_t revision = 0, session = 0;
    ASSERT_EQ(pko::PkoStartMailSession(kBob, kBob, revision, session), pko::kOk);
    auto list = netList(kBob);
    ASSERT_EQ(list.size(), 1u);
    std::vector<pko::BodyPartInfo> parts;
    uint16_t count = 0;
    ASSERT_EQ(pko::PkoGetMailBodyPartList(session, list[0].id, parts, count), pko::kOk);
    // The name of a part starts at byte 6 of its entry.
    for (uint16_t i = 0; i < count; ++i)
      partNames.emplace_back(reinterpret_cast<const char*>(parts[i].data() + 6));
    pko::PkoEndMailSession(session);
  }
  EXPECT_NE(std::find(partNames.begin(), partNames.end(), "orvane.txt"), partNames.end());
  becomeUser(kBob, "Bob", 6);
  size_t count = 0;
  std::vector<MsgId> fresh = receiveAll(&count);
  ASSERT_EQ(fresh.size(), 1u) << driveLog();
  MsgHandle r = nullptr;
  ASSERT_EQ(msgGetHandle(&r, fresh[0], inbox_), 0);
  AttrValue v;
  ASSERT_EQ(msgGet(r, 8, &v), 0);
  EXPECT_EQ(lines(bytesOf(v)), lines(body));
  EXPECT_NE(msgGet(r, 9, &v), 0) << "the text part is no attachment";
  msgClose(r);
}

TEST_F(Send, ASessionThatCannotBeHadPostsTheMessageAsPending) {
  becomeUser(kAnn, "Ann", 6);
  MsgHandle m = compose({kBob}, "later", "text");
  PkoSessionState& s = pkoState();
  // With the session gone and reconnecting forbidden, the prepare step has no way to get one.
  s.mailAlive = false;
  s.reconnectAllowed = false;
  bool goOn = true;
  // Success together with goOn false means that the message has been dealt with by posting it and
  // the caller must not go on sending.
  ASSERT_EQ(pkoxmitPrepare(m, &goOn), 0);
  EXPECT_FALSE(goOn);
  // The message itself is deleted first, so the one found in the Outbox must be a copy of its own.
  msgDelete(m);
  // One copy waits in the Outbox; nothing reached the network.
  size_t waiting = 0;
  FolderHandle f = nullptr;
  ASSERT_EQ(fdrGetHandle(outbox_, &f), 0);
  ListHandle ids = nullptr;
  ASSERT_EQ(fdrGetMessageIdList(f, &ids), 0);
  uint16_t n = 0;
  lstCount(ids, &n);
  for (uint16_t i = 0; i < n; ++i) {
    MsgId id;
    lstGet(ids, i, id.bytes.data());
    MsgHandle w = nullptr;
    ASSERT_EQ(msgGetHandle(&w, id, outbox_), 0);
    AttrValue wv;
    // Attribute 25 marks a waiting message. A message without it, or with a value of another type,
    // is simply not counted.
    if (msgGet(w, 25, &wv) == 0 && wv.type == kValBool && pmsBoolOf(wv)) ++waiting;
    msgClose(w);
  }
  memDisposeHandle(ids);
  fdrRelease(f);
  EXPECT_EQ(waiting, 1u);
  EXPECT_TRUE(netList(kBob).empty());
  // Begin without a session: 1214; an envelope left open: 98 at the next begin.
  EXPECT_EQ(pkoxmitBegin(nullptr), kPkoMailUnreachable);
  // Becoming Ann again brings back the session that was taken away above.
  becomeUser(kAnn, "Ann", 6);
  ASSERT_EQ(pkoxmitBegin(nullptr), 0);
  EXPECT_EQ(pkoxmitBegin(nullptr), kPkoNotBuilt);
  // Each begin needs its end: the refused second begin leaves the first envelope open, and this
  // call closes it.
  EXPECT_EQ(pkoxmitEnd(), 0);
  EXPECT_EQ(pkoxmitOpenEnvelope(), "");
  ASSERT_EQ(pko::adminAddFault("fail PkoInitNewMailEnvelope 3010"), pko::kOk);
  // A failure of the service to start an envelope comes out as 77 and not as the service's own
  // 3010.
  EXPECT_EQ(pkoxmitBegin(nullptr), 77);
}

// A message as another mailer sends it: its own body parts and names.
struct ForeignPart {
  // One part in the form foreignSend stores it. The name and the creator may be empty, and the
  // contents may have any length.
  std::string name;
  std::string creator;
  uint16_t format = 0;
  uint16_t partClass = 48;
  std::string bytes;
};
// Builds a message with direct library calls in a session of its own, so the tests choose each
// name, class and creator. The part list, the recipient, the envelope and the contents are stored
// before the send. A failed ASSERT leaves only this function; the calling test goes on and fails
// when it looks for the message.
void foreignSend(const char* from, const char* to, const std::string& subject, const std::string& text,
                 const std::vector<ForeignPart>& parts, uint16_t textClass = 50) {
  uint16_t revision = 0, session = 0;
  ASSERT_EQ(pko::PkoStartMailSession(from, from, revision, session), pko::kOk);
  std::string id;
  ASSERT_EQ(pko::PkoInitNewMailEnvelope(session, id), pko::kOk);
  std::vector<pko::BodyPartInfo> list;
  // Fills one entry: the part number in byte 1, the class and the format low byte first from 2 and
  // 4, the name from 6 and the creator from 134. Longer names are cut to 127 bytes and creators to
  // 10. The rest stays zero, which ends the name.
  auto info = [](uint8_t part, uint16_t cls, uint16_t format, const std::string& name, const std::string& creator) {
    pko::BodyPartInfo b{};
    b[0] = 1;
    b[1] = part;
    b[2] = uint8_t(cls);
    b[3] = uint8_t(cls >> 8);
    b[4] = uint8_t(format);
    b[5] = uint8_t(format >> 8);
    std::memcpy(b.data() + 6, name.data(), std::min<size_t>(name.size(), 127));
    std::memcpy(b.data() + 134, creator.data(), std::min<size_t>(creator.size(), 10));
    return b;
  };
  // Part 0 is the message text and has no name, so the attachments are numbered from 1.
  list.push_back(info(0, textClass, 0, "", ""));
  for (size_t i = 0; i < parts.size(); ++i)
    list.push_back(info(uint8_t(i + 1), parts[i].partClass, parts[i].format, parts[i].name, parts[i].creator));
  ASSERT_EQ(pko::PkoStoreMailBodyPartList(session, id, list, uint16_t(list.size())), pko::kOk);
  ASSERT_EQ(pko::PkoStoreMailRecipient(session, id, 1, to), pko::kOk);
  pko::ClassicEnvelope env{};
  std::memcpy(env.data() + 128, subject.data(), std::min<size_t>(subject.size(), 63));
  ASSERT_EQ(pko::PkoStoreMailEnvelope(session, from, "General", id, env), pko::kOk);
  auto store = [&](uint16_t part, const std::string& bytes) {
    for (size_t at = 0, chunk = 0;; at += 1024, ++chunk) {
      // The piece is what is left, at most 1024 bytes. A piece shorter than that ends the part, so
      // 2048 bytes go out as 1024, 1024 and an empty one, and an empty part still stores one empty
      // piece.
      const size_t n = std::min<size_t>(1024, bytes.size() - std::min(at, bytes.size()));
      ASSERT_EQ(pko::PkoStoreMailBodyPart(session, from, "General", id, part,
                                          reinterpret_cast<const uint8_t*>(bytes.data() + at), uint16_t(n),
                                          uint16_t(chunk)),
                pko::kOk);
      if (n < 1024) break;
    }
  };
  store(0, text);
  for (size_t i = 0; i < parts.size(); ++i) store(uint16_t(i + 1), parts[i].bytes);
  ASSERT_EQ(pko::PkoSendMailMsg(session, from, "General", id), pko::kOk);
  // The sender's copy is removed, so the sender's "General" is not filled by the tests.
  pko::PkoShredMailMsg(session, from, "General", id);
  pko::PkoEndMailSession(session);
}

// Stands in for the inbox count. The receive code takes a plain function, which can't carry a
// value with it, so the number is kept in a static member that the test sets.
struct InboxCount {
  static inline uint32_t value = 0;
  static StatusCode get(uint32_t* out) {
    *out = value;
    return 0;
  }
};

// Each test starts as Bob at revision 6, with mail sent to him by foreignSend or by the service's
// own delivery.
class Receive : public Send {
 protected:
  void SetUp() override {
    Send::SetUp();
    becomeUser(kBob, "Bob", 6);
  }
  // The one message received now.
  MsgHandle receiveOne() {
    // Reports a failure and returns null unless exactly one message came in, so callers check the
    // handle before use. The caller closes it.
    size_t count = 0;
    std::vector<MsgId> fresh = receiveAll(&count);
    EXPECT_EQ(fresh.size(), 1u) << driveLog();
    if (fresh.size() != 1) return nullptr;
    MsgHandle r = nullptr;
    EXPECT_EQ(msgGetHandle(&r, fresh[0], inbox_), 0);
    return r;
  }
};

TEST_F(Receive, PartNamesBecomeUniqueAndSafeLocalNames) {
  // The second name differs from the first only in case, and the next three can't serve as file
  // names. The last has the name that the adapter gives a text part, but another creator.
  foreignSend(kAnn, kBob, "parts", "see the files",
              {{"notes.txt", "", 0, 48, "one"},
               {"NOTES.TXT", "", 0, 48, "two"},
               {"..", "", 0, 48, "three"},
               {"C:", "", 0, 48, "four"},
               {"", "", 0, 48, "five"},
               {"orvane.txt", "SomeoneEls", 3841, 48, "six"}});
  MsgHandle r = receiveOne();
  ASSERT_NE(r, nullptr);
  AttrValue v;
  ASSERT_EQ(msgGet(r, 9, &v), 0);
  std::vector<std::string> names = items(v);
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names[0], "notes.txt");
  std::set<std::string> upper;
  // Works on copies, because the names themselves are needed below to fetch the contents.
  for (std::string n : names) {
    EXPECT_EQ(n.find_first_of(":\\/"), std::string::npos) << n;
    EXPECT_NE(n, "..");
    EXPECT_FALSE(n.empty());
    for (char& c : n) c = char(std::toupper(static_cast<unsigned char>(c)));
    upper.insert(n);
  }
  EXPECT_EQ(upper.size(), 6u);
  EXPECT_EQ(names[5], "orvane.txt") << "another creator's part is an ordinary attachment";
  const char* contents[] = {"one", "two", "three", "four", "five", "six"};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(attachmentData(r, names[i]), contents[i]) << names[i];
  // The text still comes from part 0; the part called orvane.txt has not replaced it.
  ASSERT_EQ(msgGet(r, 8, &v), 0);
  EXPECT_EQ(lines(bytesOf(v)), "see the files");
  msgClose(r);
}

TEST_F(Receive, PlainTextLosesBareLineFeedsOnlyWithTheSwitch) {
  struct Case {
    int32_t on;
    // With the switch on, the lone line feed goes and its lines run together, while the one that
    // follows a carriage return stays.
    const char* expected;
  } cases[] = {{1, "onetwo\r\nthree"}, {0, "one\ntwo\r\nthree"}};
  for (const Case& c : cases) {
    envSetSettingNumber(28, c.on);
    foreignSend(kAnn, kBob, "lf", "one\ntwo\r\nthree", {});
    MsgHandle r = receiveOne();
    ASSERT_NE(r, nullptr);
    AttrValue v;
    ASSERT_EQ(msgGet(r, 8, &v), 0);
    // Only the beginning is compared, so what may follow the text does not matter.
    EXPECT_EQ(bytesOf(v).substr(0, std::strlen(c.expected)), c.expected) << c.on;
    msgClose(r);
  }
  envSetSettingNumber(28, 0);
}

TEST_F(Receive, InboxLimitAndListingBatches) {
  pkorecvSetInboxCountForTest(InboxCount::get);
  ASSERT_EQ(pko::adminDeliver(kAnn, {kBob}, {}, "one", "text", nullptr), pko::kOk);
  // One above the limit: the poll must refuse with 1123 before it asks the service for a list, and
  // Bob's message stays. At 32000 it is received.
  InboxCount::value = 32001;
  pko::resetCallCounts();
  size_t got = 0;
  EXPECT_EQ(poll(1, &got), 1123);
  EXPECT_EQ(pko::callCount("PkoListMailMsgs"), 0u);
  EXPECT_EQ(netList(kBob).size(), 1u);
  InboxCount::value = 32000;
  // The result is 0 and not kMtlNoMoreMail, since the one message asked for was found.
  EXPECT_EQ(poll(1, &got), 0);
  EXPECT_EQ(got, 1u);
  pkorecvSetInboxCountForTest(nullptr);

  // Sixty messages that are no longer new: three listings of 25, 25 and 10.
  std::vector<std::string> ids;
  ASSERT_EQ(pko::adminSeedMessages(kBob, "General", 60, "seen", &ids), pko::kOk);
  {
    const PkoSessionState& s = pkoState();
    for (size_t i = 0; i < ids.size(); ++i) {
      // One message is left new, the fifth. It lies in the first 25, so the search below may list
      // only once.
      if (i == 4) continue;
      std::vector<pko::EnvelopeField> f(1);
      f[0].ident = "-0S000E";
      f[0].type = '0';
      f[0].value = "0";
      uint16_t error = 0;
      ASSERT_EQ(pko::PkoSetMailEnvelopeFields(s.session, s.savedLogin, "General", ids[i], f, 1, error), pko::kOk);
    }
  }
  char id[14] = {};
  char cls = 0;
  pko::resetCallCounts();
  ASSERT_EQ(pkorecvFindNext("General", '1', id, &cls), 0);
  EXPECT_EQ(std::string(id), ids[4]);
  EXPECT_EQ(pko::callCount("PkoListMailMsgs"), 1u) << "found in the first batch";
  {
    const PkoSessionState& s = pkoState();
    std::vector<pko::EnvelopeField> f(1);
    f[0].ident = "-0S000E";
    f[0].type = '0';
    f[0].value = "0";
    uint16_t error = 0;
    // Now the last new message is marked like the others, and the search has to go through the
    // three lists before it gives up with 3346.
    ASSERT_EQ(pko::PkoSetMailEnvelopeFields(s.session, s.savedLogin, "General", ids[4], f, 1, error), pko::kOk);
  }
  pko::resetCallCounts();
  EXPECT_EQ(pkorecvFindNext("General", '1', id, &cls), 3346);
  EXPECT_EQ(pko::callCount("PkoListMailMsgs"), 3u);
  EXPECT_EQ(poll(2, &got), kMtlNoMoreMail);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(netList(kBob).size(), 60u) << "messages no longer new stay where they are";
}

TEST_F(Receive, FilingFolderIsCutTo13AndAFailedFilingDeletesFromThenOn) {
  envSetSettingText(10, "ReceivedMailFolder");
  ASSERT_EQ(pko::adminDeliver(kAnn, {kBob}, {}, "filed", "text", nullptr), pko::kOk);
  size_t got = 0;
  EXPECT_EQ(poll(2, &got), kMtlNoMoreMail);
  EXPECT_EQ(got, 1u);
  // The setting has 18 characters; the first 13 make the folder's name.
  EXPECT_EQ(netList(kBob, "ReceivedMailF").size(), 1u);
  EXPECT_TRUE(netList(kBob).empty());

  envSetSettingText(10, "Bad\tName");
  ASSERT_EQ(pko::adminDeliver(kAnn, {kBob}, {}, "deleted", "text", nullptr), pko::kOk);
  EXPECT_EQ(poll(2, &got), kMtlNoMoreMail);
  // The failed filing does not undo the receive: the message counts as received and goes to the
  // "Wastebasket" instead.
  EXPECT_EQ(got, 1u);
  EXPECT_TRUE(netList(kBob).empty());
  EXPECT_EQ(netList(kBob, "Wastebasket").size(), 1u);
  // Filing stays off for the rest of the run, whatever the setting says now.
  envSetSettingText(10, "ReceivedMailFolder");
  ASSERT_EQ(pko::adminDeliver(kAnn, {kBob}, {}, "deleted too", "text", nullptr), pko::kOk);
  EXPECT_EQ(poll(2, &got), kMtlNoMoreMail);
  EXPECT_EQ(got, 1u);
  // The good name is back in the setting, but the filing folder still has its one message and the
  // new one has joined the other in the "Wastebasket".
  EXPECT_EQ(netList(kBob, "ReceivedMailF").size(), 1u);
  EXPECT_EQ(netList(kBob, "Wastebasket").size(), 2u);
}

// Every library call of a send failing in turn: the message goes out once
// or stays waiting to go, and Ann keeps no copy in "General".
TEST_F(Send, EachFailingCallOfASendLeavesOneCopyOrNone) {
  becomeUser(kAnn, "Ann", 6);
  size_t sentAtOnce = 0;
  // Round n lets n library calls pass and makes the next one fail once. The sweep ends with the
  // first round whose send finishes before the fault is reached; 80 only keeps it from running on.
  for (int after = 0; after < 80; ++after) {
    SCOPED_TRACE(after);
    // A fault in the round before may have cost the session, so each round starts with a new one.
    becomeUser(kAnn, "Ann", 6);
    MsgHandle m = compose({kBob}, "fault " + std::to_string(after), "text", {{"a.txt", "attached"}});
    ASSERT_EQ(pko::adminAddFault("fail * 3002 1 after " + std::to_string(after)), pko::kOk);
    const StatusCode st = mtlSend(m);
    std::vector<std::string> left;
    ASSERT_EQ(pko::adminListFaults(left), pko::kOk);
    // A rule that has done its work is gone from the list. One still there means that the send
    // made too few calls to reach it.
    const bool hit = left.empty();
    // Cleared before anything is counted, or a rule not yet used would hit the checks themselves.
    ASSERT_EQ(pko::adminClearFaults(), pko::kOk);
    size_t copies = netList(kBob).size();
    if (st == 0) {
      EXPECT_EQ(copies, 1u);
    } else {
      EXPECT_EQ(copies, 0u) << st;
      // Sent again once the service works: exactly one copy.
      becomeUser(kAnn, "Ann", 6);
      // A failed send has to leave the message fit to be sent again, without a second copy.
      EXPECT_EQ(mtlSend(m), 0) << driveLog();
      copies = netList(kBob).size();
      EXPECT_EQ(copies, 1u);
    }
    for (const pko::MsgListEntry& e : netList(kAnn)) {
      ADD_FAILURE() << "left in General: " << e.id << " " << e.kind << e.msgClass << " status " << st;
    }
    msgDelete(m);
    {
      // Bob's copies are removed in a separate session, so each round counts from zero.
      uint16_t revision = 0, session = 0;
      ASSERT_EQ(pko::PkoStartMailSession(kBob, kBob, revision, session), pko::kOk);
      for (const pko::MsgListEntry& e : netList(kBob)) pko::PkoShredMailMsg(session, kBob, "General", e.id);
      pko::PkoEndMailSession(session);
    }
    if (!hit) {
      sentAtOnce = size_t(after);
      break;
    }
  }
  // Also fails when no round ran clean, as the value then stays 0.
  EXPECT_GT(sentAtOnce, 5u) << "the sweep reached a send that no fault touched";
}

// Every library call of a receive failing in turn: the message arrives once,
// or nothing of it is left locally and it is not left new in "General".
TEST_F(Receive, EachFailingCallOfAReceiveLeavesNoHalfMessage) {
  size_t clean = 0;
  for (int after = 0; after < 80; ++after) {
    SCOPED_TRACE(after);
    becomeUser(kBob, "Bob", 6);
    // The message is delivered before the fault is set, so the fault can hit only calls of the
    // receive.
    foreignSend(kAnn, kBob, "fault " + std::to_string(after), "text", {{"a.txt", "", 0, 48, "attached"}});
    const size_t before = inboxCount();
    ASSERT_EQ(pko::adminAddFault("fail * 3002 1 after " + std::to_string(after)), pko::kOk);
    size_t got = 0;
    const StatusCode st = poll(1, &got);
    std::vector<std::string> left;
    ASSERT_EQ(pko::adminListFaults(left), pko::kOk);
    const bool hit = left.empty();
    ASSERT_EQ(pko::adminClearFaults(), pko::kOk);
    if (st == 0) {
      EXPECT_EQ(got, 1u);
      EXPECT_EQ(inboxCount(), before + 1);
      EXPECT_TRUE(netList(kBob).empty());
    } else {
      EXPECT_EQ(inboxCount(), before) << "no half message";
      // Either untouched and still new, or moved out of "General".
      for (const pko::MsgListEntry& e : netList(kBob)) EXPECT_EQ(e.kind, '1');
      becomeUser(kBob, "Bob", 6);
      // Either 1, when the message was left alone and is still new, or 0, when it was moved away.
      // The second poll must bring in just that many.
      const size_t waiting = netList(kBob).size();
      EXPECT_EQ(poll(2, &got), kMtlNoMoreMail);
      EXPECT_EQ(got, waiting);
      EXPECT_EQ(inboxCount(), before + waiting);
    }
    EXPECT_TRUE(netList(kBob).empty());
    // The message is in the inbox or in "Omail Errors", once.
    const size_t errors = netList(kBob, "Omail Errors").size();
    // Adds up both places: received at once or at the second try, the inbox has one more; given
    // up, "Omail Errors" has it. A sum of 0 is a lost message and 2 a doubled one.
    EXPECT_EQ(inboxCount() - before + errors, 1u);
    {
      uint16_t revision = 0, session = 0;
      ASSERT_EQ(pko::PkoStartMailSession(kBob, kBob, revision, session), pko::kOk);
      // The error folder is emptied, or the sum in the next round would count this message again.
      for (const pko::MsgListEntry& e : netList(kBob, "Omail Errors"))
        pko::PkoShredMailMsg(session, kBob, "Omail Errors", e.id);
      pko::PkoEndMailSession(session);
    }
    if (!hit) {
      clean = size_t(after);
      break;
    }
  }
  EXPECT_GT(clean, 5u);
}

}  // namespace
