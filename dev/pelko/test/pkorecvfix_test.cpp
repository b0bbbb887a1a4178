// The after-receipt passes: labelled lines found and inserted, the transit
// details written into a received text, and the address fix-up of
// messages sent on someone's behalf.
#include "pko_transport_test_util.h"

using namespace pelkotest;

namespace {

// The labels of string list 928, as the resource file holds them.
const std::string kTransit = "Transit date:", kSecond = "Posted date:", kAfter = "Routed via:",
                  kTrailing = "---- Transport details ----", kUnknown = "(unknown)", kAuthorTo = "Author To:",
                  kAuthorCc = "Author Cc:", kNetTo = "Transport To:", kNetCc = "Transport Cc:",
                  kNetFrom = "Transport From:";
// Stands in a date list for a date that is not known; the text pass then writes kUnknown in its
// place.
constexpr TimeInterval kNoDate = -1;

TEST(RecvFix, FindLabelTable) {
  // Positions count from 0. In "Name: x\n" the label starts at 0 and the line feed is at 7, so
  // mode 1 gives 0 and mode 0 gives 7. Status 82 means not found, and pos is not compared in those
  // rows.
  const struct {
    std::string text, label;
    size_t from;
    int mode;
    StatusCode st;
    size_t pos;
    std::string value;
  } cases[] = {
      {"", "Name:", 0, 0, 82, 0, ""},
      {"Name: x\n", "Name:", 8, 0, 82, 8, ""},                          // at the end
      {"Name: x\n", "Name:", 0, 0, 0, 7, "x"},                          // mode 0: the line feed
      {"Name: x\n", "Name:", 0, 1, 0, 0, "x"},                          // mode 1: the label
      {"ab Name: \t  x y\r\nz", "Name:", 0, 0, 0, 16, "x y"},           // mid-line, CR LF, blanks
      {"Name: last", "Name:", 0, 0, 82, 0, ""},                         // no line end: not found
      {"Name: a\nName: b\n", "Name:", 7, 0, 0, 15, "b"},                // from a position
      {"name: a\n", "Name:", 0, 0, 82, 0, ""},                          // case-sensitive
      {"Name:" + std::string(300, 'v') + "\n", "Name:", 0, 0, 0, 305, std::string(255, 'v')},  // cut at 255
      {"Name:\n", "Name:", 0, 0, 0, 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    size_t pos = c.from;
    // The old content shows that a failed search empties the value.
    std::string value = "old";
    EXPECT_EQ(pkorecvFindLabel(c.text, c.label, &pos, c.mode, &value), c.st);
    if (c.st == 0) {
      EXPECT_EQ(pos, c.pos);
      EXPECT_EQ(value, c.value);
    } else {
      EXPECT_EQ(value, "");
    }
  }
}

// Gives each test an empty message in the inbox of Bob, the current user, with helpers that set
// attributes and read them back in a form that is easy to compare. The passes under test change
// the message in place, so a test sets attributes, runs the pass and then reads.
class Fix : public Transport {
 protected:
  void SetUp() override {
    Transport::SetUp();
    becomeUser(kBob, "Bob", 9);
    // The date mode is global and outlives the message, so it is put back to 2 both here and in
    // TearDown; one test changes it.
    pkorecvSetDateMode(2);
    MsgId id;
    ASSERT_EQ(msgCreate(inbox_, &m_, &id), 0);
  }
  void TearDown() override {
    // m_ is still null if SetUp failed before creating the message. The message goes before the
    // base class takes its surroundings down.
    if (m_) msgDelete(m_);
    pkorecvSetDateMode(2);
    Transport::TearDown();
  }
  void setText(uint16_t attr, const std::string& s) {
    AttrValue v;
    ASSERT_EQ(valSetLongText(&v, s.data(), s.size()), 0);
    // The value is built as a long text and fitted to the attribute before it is stored.
    ASSERT_EQ(msgCoerceValue(attr, &v), 0);
    ASSERT_EQ(msgSetReplace(m_, attr, &v), 0);
  }
  void setAddr(uint16_t attr, const std::vector<std::string>& names) {
    AttrValue v = list(names);
    ASSERT_EQ(msgSetReplace(m_, attr, &v), 0) << attr;
  }
  void setDate(uint16_t attr, TimeInterval t) {
    AttrValue v;
    valSetTime(&v, kValDateTime, t);
    ASSERT_EQ(msgSetReplace(m_, attr, &v), 0) << attr;
  }
  // Elements are the 8 payload bytes of a date value. An empty vector still stores a list, one
  // without elements, which differs from a missing attribute.
  void setDates(uint16_t attr, const std::vector<TimeInterval>& dates) {
    ListHandle l = nullptr;
    ASSERT_EQ(lstCreate(int16_t(kValDateTime), 8, 0, &l), 0);
    for (TimeInterval t : dates) {
      AttrValue v;
      valSetTime(&v, kValDateTime, t);
      ASSERT_EQ(lstInsert(l, -1, v.payload.data(), 8), 0);
    }
    AttrValue v;
    ASSERT_EQ(valSetList(&v, l), 0);
    ASSERT_EQ(msgSetReplace(m_, attr, &v), 0);
  }
  bool has(uint16_t attr) {
    AttrValue v;
    return msgGetRaw(m_, attr, &v) == 0;
  }
  std::string textOf(uint16_t attr) {
    AttrValue v;
    // A marker rather than an empty string, so that a missing attribute and an empty text can be
    // told apart.
    if (msgGetRaw(m_, attr, &v) != 0) return "<none>";
    AttrValue c;
    // The conversion works in place, so it is done on a copy and the message keeps its own value.
    // Only the copy is freed.
    valCopy(&v, &c);
    valToLongText(&c);
    std::string out = bytesOf(c);
    valFree(&c);
    return out;
  }
  std::vector<std::string> namesOf(uint16_t attr) {
    AttrValue v;
    if (msgGetRaw(m_, attr, &v) != 0) return {"<none>"};
    return items(v);
  }
  TimeInterval dateOf(uint16_t attr) {
    AttrValue v;
    // A missing date gives 0, which matches neither of the test dates.
    if (msgGetRaw(m_, attr, &v) != 0) return 0;
    return valTimeOf(v);
  }
  // The text of a date as the text pass writes it.
  static std::string dateText(TimeInterval t) {
    // Expected dates come from the same conversion as the real ones, so the tables do not fix a
    // date format.
    AttrValue v;
    valSetTime(&v, kValDateTime, t);
    EXPECT_EQ(valToText(&v), 0);
    return pelkotest::text(v.payload.data());
  }

  // A test that needs a fresh message deletes this one and creates another in its place; TearDown
  // deletes the last.
  MsgHandle m_ = nullptr;
};

// Two dates exactly one day apart. The first lies 46 * 365 = 16790 days after kTm1980, with no
// leap days counted.
constexpr TimeInterval kMonday = kTm1980 + 46 * 365 * 86400LL, kTuesday = kMonday + 86400;

TEST_F(Fix, InsertLineTable) {
  // pos names a line feed. The line and a CR LF go in behind it, and pos moves to the new line
  // feed: from 1, "X" adds three bytes and gives 4. The limit is 32760 bytes: 32757 + 3 just fits,
  // 32757 + 4 gives 103 and leaves text and position alone.
  const struct {
    std::string text, line;
    size_t pos;
    StatusCode st;
    std::string result;
    size_t newPos;
  } cases[] = {
      {"a\nb\n", "X", 1, 0, "a\nX\r\nb\n", 4},
      {"a\nb\n", "X", 3, 0, "a\nb\nX\r\n", 6},   // after the text's last character
      {"a\nb\n", "X", 4, 103, "a\nb\n", 4},      // past the end
      {"", "X", 0, 103, "", 0},
      {std::string(32756, 'a') + "\n", "X", 32756, 0, std::string(32756, 'a') + "\nX\r\n", 32759},  // 32760 in all
      {std::string(32756, 'a') + "\n", "XY", 32756, 103, std::string(32756, 'a') + "\n", 32756},  // one more
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    std::string t = c.text;
    size_t pos = c.pos;
    EXPECT_EQ(pkorecvInsertLine(t, c.line, &pos), c.st);
    // Compared as a bool so that a failure prints the size and not 32 KB of text.
    EXPECT_TRUE(t == c.result) << t.size();
    EXPECT_EQ(pos, c.newPos);
  }
  // Two insertions in a row follow each other.
  std::string t = "head\nrest";
  // The line feed after "head". Inserting "one" moves it to 9, the end of that line, so "two"
  // lands behind it.
  size_t pos = 4;
  ASSERT_EQ(pkorecvInsertLine(t, "one", &pos), 0);
  ASSERT_EQ(pkorecvInsertLine(t, "two", &pos), 0);
  EXPECT_EQ(t, "head\none\r\ntwo\r\nrest");
}

TEST_F(Fix, TextLinesTable) {
  const std::string d1 = dateText(kMonday), d2 = dateText(kTuesday);
  const std::string tail = kTrailing + "\r\nend\r\n";
  // Each date becomes a kTransit line behind its own kAfter line, and the part from kTrailing on
  // moves from attribute 8 to 33. If there are fewer kAfter lines than dates, or no kTrailing
  // line, the text stays whole and 33 is not set.
  const struct {
    const char* what;
    std::string text;
    std::vector<TimeInterval> dates;
    bool second;
    std::string body, trailing;
  } cases[] = {
      {"one date, one label-3 line", "Hi\r\n" + kAfter + " A\r\n" + tail, {kMonday}, false,
       "Hi\r\n" + kAfter + " A\r\n" + kTransit + "\t" + d1 + "\r\n", tail},
      {"two dates, two label-3 lines", kAfter + " A\n" + kAfter + " B\n" + tail, {kMonday, kTuesday}, false,
       kAfter + " A\n" + kTransit + "\t" + d1 + "\r\n" + kAfter + " B\n" + kTransit + "\t" + d2 + "\r\n", tail},
      {"two dates, one label-3 line: unchanged", kAfter + " A\n" + tail, {kMonday, kTuesday}, false,
       kAfter + " A\n" + tail, "<none>"},
      {"no label-3 line: unchanged", "plain text\r\n", {kMonday}, false, "plain text\r\n", "<none>"},
      {"unknown date", kAfter + "\n" + tail, {kNoDate}, false, kAfter + "\n" + kTransit + "\t" + kUnknown + "\r\n",
       tail},
      {"no label-4 line: unchanged", kAfter + "\nrest\n", {kMonday}, false, kAfter + "\nrest\n", "<none>"},
      {"second date and transport names", kAfter + "\n" + tail, {kMonday}, true,
       kAfter + "\n" + kTransit + "\t" + d1 + "\r\n",
       kTrailing + "\r\n" + kSecond + "\t" + d2 + "\r\n" + kNetFrom + "\tZed@Sales@Acme\r\n" + kNetTo +
           "\tBob@Sales@Acme, Ann@Sales@Acme\r\nend\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    msgDelete(m_);
    MsgId id;
    ASSERT_EQ(msgCreate(inbox_, &m_, &id), 0);
    setText(8, c.text);
    setDates(157, c.dates);
    if (c.second) {
      // These three become lines directly behind the kTrailing line: 154 as the second date, 106
      // as the sender and 107 as the recipients, joined with a comma.
      setDate(154, kTuesday);
      setAddr(106, {"Zed@Sales@Acme"});
      setAddr(107, {kBob, kAnn});
    }
    ASSERT_EQ(pkorecvTextLines(m_), 0);
    EXPECT_EQ(textOf(8), c.body);
    EXPECT_EQ(textOf(33), c.trailing);
    // Both date attributes are used up, also in the rows that leave the text unchanged.
    EXPECT_FALSE(has(154));
    EXPECT_FALSE(has(157));
  }
  // Without transit dates the text stays and the dates still go.
  msgDelete(m_);
  MsgId id;
  ASSERT_EQ(msgCreate(inbox_, &m_, &id), 0);
  setText(8, "x\n");
  setDate(154, kMonday);
  setDates(157, {});
  ASSERT_EQ(pkorecvTextLines(m_), 0);
  EXPECT_EQ(textOf(8), "x\n");
  EXPECT_FALSE(has(154));
  EXPECT_FALSE(has(157));
  // A date line that would make the text longer than 32760 bytes.
  const std::string big = kAfter + "\n" + std::string(32740, 'a') + "\n" + tail;
  setText(8, big);
  // Up to the trailing part the text has 12 + 32741 = 32753 bytes. A date line needs at least 16
  // (label 13, tab, CR LF), which passes the limit even without the date itself.
  setDates(157, {kMonday});
  ASSERT_EQ(pkorecvTextLines(m_), 0);
  EXPECT_EQ(textOf(8).size(), big.size());
  EXPECT_FALSE(has(157));
}

TEST_F(Fix, CompleteNamesTable) {
  // Only missing parts are filled in: "Zed" gets group and organisation, "Zed@Ops" just the
  // organisation. One completed name is enough to report a change for the whole list.
  const struct {
    std::vector<std::string> in, out;
    bool changed;
  } cases[] = {
      {{"Zed"}, {"Zed@Sales@Acme"}, true},
      {{"Zed@Ops"}, {"Zed@Ops@Acme"}, true},
      {{"Zed@Ops@Other"}, {"Zed@Ops@Other"}, false},
      {{"Zed [SMTP:zed@example.com]"}, {"Zed [SMTP:zed@example.com]"}, false},  // a suffix: left alone
      {{"Zed", "Yan@Ops@Acme"}, {"Zed@Sales@Acme", "Yan@Ops@Acme"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in[0]);
    AttrValue v = list(c.in);
    bool changed = false;
    ASSERT_EQ(pkorecvCompleteNames(&v, "Acme", "Sales", &changed), 0);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(items(v), c.out);
    valFree(&v);
  }
  // A single address is completed too and does not turn into a list.
  AttrValue single = text("Zed", kValAddress);
  bool changed = false;
  ASSERT_EQ(pkorecvCompleteNames(&single, "Acme", "Sales", &changed), 0);
  EXPECT_FALSE(single.type & kValListBit);
  EXPECT_EQ(items(single), std::vector<std::string>{"Zed@Sales@Acme"});
  AttrValue plain = text("Zed");
  // A text that is not of an address type is refused with 22.
  EXPECT_EQ(pkorecvCompleteNames(&plain, "Acme", "Sales", &changed), 22);
}

TEST_F(Fix, MessageWithoutAuthorKeepsSenderAndGetsGroupAndOrganisation) {
  // Attribute 150 is not set, which is what keeps the sender in place.
  setAddr(2, {kAnn});
  setAddr(1, {"Zed", kBob});
  setDate(18, kMonday);
  ASSERT_EQ(pkorecvFixAttrs(m_, 0), 0);
  EXPECT_EQ(namesOf(2), std::vector<std::string>{kAnn});
  EXPECT_EQ(namesOf(1), (std::vector<std::string>{"Zed@Sales@Acme", kBob}));
  // Date mode 2 without an author: 154 is a copy of 18.
  EXPECT_EQ(dateOf(154), kMonday);
  // The former sender is recorded in 106 only when an author replaces it.
  EXPECT_FALSE(has(106));
}

TEST_F(Fix, OnBehalfMessageGetsTheAuthorsSenderAndRecipients) {
  // The message starts with Monday in 18 and Tuesday in 154. Modes 1 and 2 exchange the two; mode
  // 0 keeps 18 and copies it to 154.
  const struct {
    int dateMode;
    TimeInterval date, second;
  } modes[] = {{0, kMonday, kMonday}, {1, kTuesday, kMonday}, {2, kTuesday, kMonday}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.dateMode);
    msgDelete(m_);
    MsgId id;
    ASSERT_EQ(msgCreate(inbox_, &m_, &id), 0);
    pkorecvSetDateMode(uint8_t(mode.dateMode));
    // The author. This attribute makes the message one sent on behalf, and its group and
    // organisation complete the short names below.
    setAddr(150, {"Cid@Ops@Acme"});
    setAddr(2, {kAnn});
    setAddr(1, {kBob});
    setAddr(4, {kCarol});
    setAddr(69, {kBob, "Yan"});
    setDate(18, kMonday);
    setDate(154, kTuesday);
    // The names on the kAuthorTo line replace the recipients: "Dee" becomes "Dee@Ops@Acme", from
    // the author and not from Ann's group. The kAuthorCc line is there but blank, which removes
    // the copy list.
    setText(8, "Text\r\n" + kAuthorTo + " Dee, Eve@Ops@Acme\r\n" + kAuthorCc + " \r\nbody\r\n");
    ASSERT_EQ(pkorecvFixAttrs(m_, 0), 0);
    EXPECT_EQ(namesOf(2), std::vector<std::string>{"Cid@Ops@Acme"});
    // The former sender is kept twice, in 14 and 106. The former recipients go to 107 and 68 in
    // the same way, and the former copy list to 108 and 99.
    EXPECT_EQ(namesOf(14), std::vector<std::string>{kAnn});
    EXPECT_EQ(namesOf(106), std::vector<std::string>{kAnn});
    EXPECT_EQ(namesOf(1), (std::vector<std::string>{"Dee@Ops@Acme", "Eve@Ops@Acme"}));
    EXPECT_EQ(namesOf(107), std::vector<std::string>{kBob});
    EXPECT_EQ(namesOf(68), std::vector<std::string>{kBob});
    EXPECT_EQ(namesOf(4), std::vector<std::string>{"<none>"});  // an empty Cc value: no list
    EXPECT_EQ(namesOf(108), std::vector<std::string>{kCarol});
    EXPECT_EQ(namesOf(99), std::vector<std::string>{kCarol});
    // Bob, the current user, is taken out, "Yan" is completed and the author is added at the end.
    EXPECT_EQ(namesOf(69), (std::vector<std::string>{"Yan@Ops@Acme", "Cid@Ops@Acme"}));
    EXPECT_EQ(textOf(19), "Message");
    // The author has moved to attribute 2, so 150 is removed.
    EXPECT_FALSE(has(150));
    EXPECT_EQ(dateOf(18), mode.date);
    EXPECT_EQ(dateOf(154), mode.second);
  }
}

}  // namespace
