// Typed values: coercion by mask, conversions, comparison, concatenation,
// common types, lists and copies.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dec.h"
#include "intl.h"
#include "val.h"

namespace {

// Builds a length-prefixed text: byte 0 holds the count, the characters follow, and the rest stays
// zero. The text may have at most 255 bytes, since the count is one byte and the buffer has 255
// left after it. "Inbox" becomes 5, I, n, b, o, x. Callers pass data() of a temporary, so the
// pointer is good only until the end of that statement.
std::vector<uint8_t> P(const std::string& s) {
  std::vector<uint8_t> v(256, 0);
  v[0] = uint8_t(s.size());
  std::memcpy(v.data() + 1, s.data(), s.size());
  return v;
}
// The inverse of P: takes the length from byte 0, so neither a terminator nor a zero byte inside
// the text matters.
std::string S(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// Truth words as the product resource file carries them.
std::vector<uint8_t> truthWords() {
  // The control byte and the word are separate literals because a hex escape takes every hex digit
  // after it: written together, the F and A of FALSE would become part of the number.
  std::vector<std::string> words = {"FALSE", "TRUE", "\x01" "FALSE", "\x02" "TRUE", "\x01" "NO", "\x02" "YES"};
  // A two-byte count, high byte first (0, 6), then each word with its own length byte in front.
  std::vector<uint8_t> b = {0, uint8_t(words.size())};
  for (const std::string& w : words) {
    b.push_back(uint8_t(w.size()));
    b.insert(b.end(), w.begin(), w.end());
  }
  return b;
}
// Answers a single resource, STR# 1537. The type is compared as four bytes, so it needs no
// terminator. Any other request gets 67 and leaves *out alone.
StatusCode resource(const char* type, int16_t id, std::vector<uint8_t>* out) {
  if (std::memcmp(type, "STR#", 4) == 0 && id == 1537) {
    *out = truthWords();
    return 0;
  }
  return 67;
}
// Rule engine and store stand-ins.
StatusCode currentAttr(NameId, uint8_t, AttrValue* out) {
  // Every attribute has this same text, whatever its id, so a test that sees it knows the value
  // came through this seam.
  valSetText(out, P("from the message").data());
  return 0;
}
StatusCode variable(NameId, AttrValue* out) {
  // Every rule variable is the long 41, which AttributeReferences expects after converting its
  // variable to a long.
  valSetLong(out, 41);
  return 0;
}
// Knows one folder, Inbox, under the number that folderName accepts, so name and number convert
// both ways. Any other name gets 82 with *id untouched; the table row for Outbox relies on that.
StatusCode folderByName(const uint8_t* name, uint32_t* id) {
  if (S(name) == "Inbox") {
    *id = 0x1234;
    return 0;
  }
  return 82;
}
StatusCode folderName(uint32_t id, uint8_t* name) {
  if (id != 0x1234) return 82;
  // Six bytes are the length byte and the five letters; no terminator is written.
  std::memcpy(name, P("Inbox").data(), 6);
  return 0;
}

// With fixedTime this pins the clock, so the start-of-day mark is the same in each run. 21
// December 2026 is a Monday, which dayOfWeek carries as 1.
void fixedDate(TmSystemDate* d) {
  d->year = 2026;
  d->month = 12;
  d->day = 21;
  d->dayOfWeek = 1;
}
void fixedTime(TmSystemTime* t) {
  t->hour = 10;
  t->minute = 0;
  t->second = 0;
  t->hundredths = 0;
}

// Gives each test the same surroundings: memory and value services started, the outside world
// replaced by the functions above, the clock fixed, and a name table that loads no names of its
// own. A test may therefore rely on the names it looks up itself and on nothing from an earlier
// test.
class Val : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(memInit(), 0);
    ASSERT_EQ(valInit(), 0);
    ValSeams s;
    s.resource = resource;
    s.currentMessageAttr = currentAttr;
    s.variable = variable;
    s.folderByName = folderByName;
    s.folderName = folderName;
    valSetSeams(&s);
    TmSeams t;
    t.readDate = fixedDate;
    t.readTime = fixedTime;
    tmSetSeams(&t);
    // The mark belongs to the day the time service started, so the service is stopped and started
    // again once the fixed clock is in place. A start before that would have taken its day from
    // another clock.
    tmTerm();
    ASSERT_EQ(tmInit(), 0);
    // Static, so that the table outlives SetUp: its address stays installed until TearDown. The
    // loader answers one zero byte for any request, and the release function has nothing to do.
    static const NmtResourceOps kNoNames{[](const char*, int16_t, std::vector<uint8_t>* out) -> StatusCode {
                                           *out = {0};
                                           return 0;
                                         },
                                         [](const char*, int16_t) {}};
    nmtSetResourceOps(&kNoNames);
    ASSERT_EQ(nmtInit(0), 0);
  }
  // The name table is ended while its resource functions are still installed; only then are the
  // seams taken away.
  void TearDown() override {
    nmtTerm();
    nmtSetResourceOps(nullptr);
    valSetSeams(nullptr);
    tmSetSeams(nullptr);
    lstSetValueOps(nullptr);
  }
};

// One line per value, so that a table can say what it expects.
std::string show(const AttrValue& v) {
  char buf[64];
  // Lists come first because their type number carries the list bit on top of the element type and
  // would match no case below. Only element type and count are shown: two longs give list0/2.
  if (v.type & kValListBit) {
    uint16_t n = 0;
    lstCount(valGetHandle(v.payload.data()), &n);
    std::snprintf(buf, sizeof buf, "list%u/%u", unsigned(v.type & kValTypeBits), n);
    return buf;
  }
  switch (v.type) {
    case kValLong: return "L:" + std::to_string(valLongOf(v));
    case kValBool: return "B:" + std::to_string(v.payload[0]);
    case kValDateTime: case kValDate: case kValTime:
      // Times are shown in seconds from the mark, so the expected strings do not depend on the
      // date: ten o'clock is DT:36000.
      return std::string(v.type == kValDateTime ? "DT:" : v.type == kValDate ? "D:" : "T:") +
             std::to_string(valTimeOf(v) - tmStartOfDayMark());
    case kValAttrRef: return "R:" + std::to_string(valGet16(v.payload.data()));
    case kValText: return "T4:" + S(v.payload.data());
    case kValText2: return "T8:" + S(v.payload.data());
    case kValAddress: return "T9:" + S(v.payload.data());
    case kValLongText: {
      // Long texts can exceed what a length byte can count, so their bytes are fetched through
      // valBytesOf and not read from the payload as the short texts are.
      auto b = valBytesOf(v);
      return "LT:" + std::string(b.begin(), b.end());
    }
    case kValMultiText: {
      auto b = valBytesOf(v);
      return "MT:" + std::string(b.begin(), b.end());
    }
    case kValEmpty: return "E";
    case kValFolderRef: std::snprintf(buf, sizeof buf, "F:%x", valGet32(v.payload.data())); return buf;
    case kValDecimal: {
      char t[kDecTextMax];
      decimal::DecimalNumber d = valDecimalOf(v);
      return std::string("N:") + (decToText(t, sizeof t, &d) ? t : "?");
    }
    case kValIndirect: return "I";
    default: return "type" + std::to_string(v.type);
  }
}

// Builds a list of four-byte longs, type 0. The checks are EXPECT because ASSERT needs a function
// that returns void. The caller owns the list: the tests either hand it to a value with valSetList
// and free that, or dispose of it themselves.
ListHandle longList(std::initializer_list<int32_t> values) {
  ListHandle l = nullptr;
  EXPECT_EQ(lstCreate(0, 4, 0, &l), 0);
  for (int32_t v : values) {
    uint8_t b[4];
    valPut32(b, uint32_t(v));
    EXPECT_EQ(lstInsert(l, -1, b, 4), 0);
  }
  return l;
}

// The answer of decFromText is not looked at, so pass only well-formed literals.
decimal::DecimalNumber dec(const char* text) {
  decimal::DecimalNumber d;
  decFromText(text, &d);
  return d;
}

using Maker = std::function<void(AttrValue*)>;
// The makers capture their arguments by value, so a table row can keep one after the arguments are
// gone. Building a value only when the maker is called gives each row its own, which matters
// because conversions change a value in place.
Maker longV(int32_t n) { return [=](AttrValue* v) { valSetLong(v, n); }; }
Maker textV(std::string s, AttrType t = kValText) { return [=](AttrValue* v) { valSetText(v, P(s).data(), t); }; }
Maker longTextV(std::string s) { return [=](AttrValue* v) { valSetLongText(v, s.data(), s.size()); }; }
// The offset is in seconds, and the mark is read when the maker runs, after SetUp has started the
// time service.
Maker timeV(AttrType t, int64_t fromMark) { return [=](AttrValue* v) { valSetTime(v, t, tmStartOfDayMark() + fromMark); }; }
// A multi-part text is reached by way of a long text, which valToMultiText then converts in place.
Maker multiV(std::string s) {
  return [=](AttrValue* v) {
    valSetLongText(v, s.data(), s.size());
    valToMultiText(v);
  };
}

// Each row coerces one value to a set of allowed types and checks status and result. A value whose
// type is in the mask is kept: text 12 under long-or-text stays T4:12. Otherwise the allowed types
// are tried in an order of precedence: the long text 12 becomes L:12 under the same mask, but
// T4:12 under text-or-decimal.
TEST_F(Val, CoercionTable) {
  const TypeMask mLong = valMask({0}), mBool = valMask({1}), mDT = valMask({2}), mRef = valMask({3}),
                 mText = valMask({4}), mLongText = valMask({5}), mDate = valMask({11}), mTime = valMask({12}),
                 mMulti = valMask({17}), mDec = valMask({21}), mLongOrText = valMask({0, 4}),
                 mTextOrDec = valMask({4, 21}), mTextual = valMask({4, 5, 17}), mTexts = valMask({4, 9}),
                 mFolder = valMask({14}), mTimes = valMask({2, 11, 12}), mNumbers = valMask({0, 21});
  const int64_t ten = 10 * 3600;
  // Longer than the 255 characters a short text can hold, so that conversions to it have to cut.
  const std::string digits300(300, '7');
  struct Case {
    const char* what;
    Maker make;
    TypeMask mask;
    StatusCode status;
    std::string want;  // show() of the result; "" keeps the value as it was
  } cases[] = {
      // long
      {"long to bool", longV(12), mBool, 0, "B:1"},
      {"long 0 to bool", longV(0), mBool, 0, "B:0"},
      {"long to text", longV(-12), mText, 0, "T4:-12"},
      {"long to long text", longV(12), mLongText, 0, "LT:12"},
      {"long to date-time", longV(90), mDT, kValNoDate, ""},
      {"long to time", longV(90), mTime, 0, "T:90"},
      {"long to decimal", longV(-3), mDec, 0, "N:-3"},
      {"long to reference", longV(3), mRef, kValNoConversion, ""},
      {"long to multi-part", longV(7), mMulti, 0, "MT:7"},
      // boolean
      {"bool to long", [](AttrValue* v) { valSetBool(v, true); }, mLong, 0, "L:1"},
      {"bool to text", [](AttrValue* v) { valSetBool(v, true); }, mText, 0, "T4:TRUE"},
      {"bool to decimal", [](AttrValue* v) { valSetBool(v, true); }, mDec, 0, "N:1"},
      {"bool to date", [](AttrValue* v) { valSetBool(v, true); }, mDate, kValNoDate, ""},
      // date-time, date, time
      {"date-time to date (relabelled)", timeV(2, ten), mDate, 0, "D:36000"},
      {"date-time to time", timeV(2, ten), mTime, 0, "T:36000"},
      {"date-time to long", timeV(2, ten), mLong, kValDateKind, ""},
      {"date-time to bool", timeV(2, ten), mBool, kValDateKind, ""},
      {"date to date-time", timeV(11, 0), mDT, 0, "DT:0"},
      {"date to time", timeV(11, 0), mTime, kValDateKind, ""},
      {"time to long", timeV(12, 95), mLong, 0, "L:95"},
      {"time to decimal", timeV(12, 95), mDec, 0, "N:95"},
      {"time to date", timeV(12, 95), mDate, kValDateKind, ""},
      {"date-time among times", timeV(2, ten), mTimes, 0, "DT:36000"},
      // texts
      {"text 12 to long", textV("12"), mLong, 0, "L:12"},
      {"text 12x to long", textV("12x"), mLong, 1122, ""},
      {"text 12 with trailing blanks", textV("12  "), mLong, 0, "L:12"},
      {"text yes to bool", textV("yes"), mBool, 0, "B:1"},
      {"text N to bool", textV("N"), mBool, 0, "B:0"},
      {"text 5 to bool", textV("5"), mBool, 0, "B:1"},
      {"text maybe to bool", textV("maybe"), mBool, kValNoConversion, ""},
      {"text 1.5 to decimal", textV("1.5"), mDec, 0, "N:1.5"},
      {"text to long text", textV("ab"), mLongText, 0, "LT:ab"},
      {"text to second text", textV("ab"), valMask({8}), 0, "T8:ab"},
      {"address to text", textV("a@b", kValAddress), mText, 0, "T4:a@b"},
      {"text folder name", textV("Inbox"), mFolder, 0, "F:1234"},
      {"text unknown folder", textV("Outbox"), mFolder, kValNotFound, ""},
      {"text to time-only kinds", textV("abc"), mTimes, kValNoDate, ""},
      {"text 12 long or text", textV("12"), mLongOrText, 0, "T4:12"},
      // long texts
      {"long text 12, long or text", longTextV("12"), mLongOrText, 0, "L:12"},
      {"long text 12, text or decimal", longTextV("12"), mTextOrDec, 0, "T4:12"},
      {"long text to text: controls squeezed", longTextV("a\t\r\nb\xFF\xFF" "c"), mText, 0, "T4:a b c"},
      {"long text to multi-part", longTextV("abc"), mMulti, 0, "MT:abc"},
      {"long text kept among textual types", longTextV("abc"), mTextual, 0, "LT:abc"},
      // A cut text does not become the source of the later types.
      {"long text 300 to texts", longTextV(digits300), mTexts, kValCut, "T4:" + std::string(255, '7')},
      {"long text 300 digits, text or decimal", longTextV(digits300), mTextOrDec, kValCut,
       "T4:" + std::string(255, '7')},
      {"long text 300 to long", longTextV(digits300), mLong, kValCut, ""},
      // multi-part
      {"multi-part to long text", multiV("xy"), mLongText, 0, "LT:xy"},
      {"multi-part 12 to long", multiV("12"), mLong, 0, "L:12"},
      {"multi-part to text", multiV("xy"), mText, 0, "T4:xy"},
      // empty
      {"empty to long", [](AttrValue* v) { valSetEmpty(v); }, mLong, 0, "L:0"},
      {"empty to bool", [](AttrValue* v) { valSetEmpty(v); }, mBool, 0, "B:0"},
      {"empty to text", [](AttrValue* v) { valSetEmpty(v); }, mText, 0, "T4:"},
      {"empty to time", [](AttrValue* v) { valSetEmpty(v); }, mTime, 0, "T:0"},
      {"empty to reference", [](AttrValue* v) { valSetEmpty(v); }, mRef, 0, "R:0"},
      {"empty to decimal", [](AttrValue* v) { valSetEmpty(v); }, mDec, 0, "N:0"},
      // decimal
      {"decimal 12 to long", [](AttrValue* v) { valSetDecimal(v, dec("12")); }, mLong, 0, "L:12"},
      {"decimal to text", [](AttrValue* v) { valSetDecimal(v, dec("-1.25")); }, mText, 0, "T4:-1.25"},
      {"decimal to bool", [](AttrValue* v) { valSetDecimal(v, dec("0")); }, mBool, 0, "B:0"},
      {"decimal to date", [](AttrValue* v) { valSetDecimal(v, dec("3")); }, mDate, kValNoDate, ""},
      {"decimal to time", [](AttrValue* v) { valSetDecimal(v, dec("3")); }, mTime, 0, "T:3"},
      {"decimal numbers", [](AttrValue* v) { valSetDecimal(v, dec("3")); }, mNumbers, 0, "N:3"},
      // folder reference
      {"folder to text", [](AttrValue* v) { v->type = kValFolderRef; valPut32(v->payload.data(), 0x1234); }, mText, 0,
       "T4:Inbox"},
      {"folder to long", [](AttrValue* v) { v->type = kValFolderRef; valPut32(v->payload.data(), 0x1234); }, mLong, 0,
       "L:4660"},
      // raw data has no conversion
      {"raw to text", [](AttrValue* v) { valSetLongText(v, "ab", 2, kValRaw); }, mText, kValNoConversion, ""},
      {"raw to long", [](AttrValue* v) { valSetLongText(v, "ab", 2, kValRaw); }, mLong, kValNoConversion, ""},
      // indirect
      {"indirect long to text",
       [](AttrValue* v) {
         valSetLong(v, 5);
         valToIndirect(v);
       },
       mText, 0, "T4:5"},
      {"indirect kept", [](AttrValue* v) { valSetLong(v, 5); valToIndirect(v); }, valMask({16}), 0, "I"},
      // lists
      {"one-element list", [](AttrValue* v) { valSetList(v, longList({7})); }, mLong, 0, "L:7"},
      {"two-element list", [](AttrValue* v) { valSetList(v, longList({7, 8})); }, mLong, kValNoConversion, ""},
      {"empty list to long", [](AttrValue* v) { valSetList(v, longList({})); }, mLong, 0, "L:0"},
      {"list to long text", [](AttrValue* v) { valSetList(v, longList({7, 8})); }, mLongText, 0, "LT:7,8"},
      {"list to text", [](AttrValue* v) { valSetList(v, longList({7, 8})); }, mText, 0, "T4:7,8"},
      {"list of wrong type", [](AttrValue* v) { valSetList(v, longList({7})); }, mText | 0, 0, "T4:7"},
      {"one element outside the mask", [](AttrValue* v) { valSetList(v, longList({7})); }, mBool,
       kValNoConversion, ""},
  };
  for (const Case& c : cases) {
    AttrValue v;
    c.make(&v);
    // Taken before the call because valCoerce works in place. Rows with an empty want compare
    // against it: text 12x to long must answer 1122 and still show T4:12x.
    const std::string before = show(v);
    EXPECT_EQ(valCoerce(c.mask, &v), c.status) << c.what;
    // A status other than 0 does not always mean an unchanged value: 300 digits coerced to a text
    // answer kValCut and leave the first 255, while the same digits coerced to a long answer
    // kValCut and stay as they were.
    EXPECT_EQ(show(v), c.want.empty() ? before : c.want) << c.what;
    valFree(&v);
  }
}

// Checks how a bare number of seconds and a time of day relate: the time is stored as mark plus
// seconds, and converting back takes the mark off again, so 90 becomes mark + 90 and then 90.
TEST_F(Val, TimeOfDayFromTheStartOfDayMark) {
  const TimeInterval mark = tmStartOfDayMark();
  // With a mark of 0 the sums below would hold even if the conversions ignored it.
  ASSERT_NE(mark, 0);
  // The mark is local midnight of the day the time service started.
  TimeInterval start = 0;
  TimeInterval now = 0;
  ASSERT_EQ(tmNowValue(&now), 0);
  ASSERT_EQ(tmStartOfDay(now, &start), 0);
  EXPECT_EQ(mark, start);
  AttrValue v;
  valSetLong(&v, 90);
  ASSERT_EQ(valCoerce(valMask({kValTime}), &v), 0);
  EXPECT_EQ(v.type, kValTime);
  EXPECT_EQ(valTimeOf(v), mark + 90);
  int32_t secs = 0;
  ASSERT_EQ(tmTimeOfDay(valTimeOf(v), &secs), 0);
  EXPECT_EQ(secs, 90);  // 00:01:30
  ASSERT_EQ(valToLong(&v), 0);
  EXPECT_EQ(valLongOf(v), 90);
}

TEST_F(Val, DateAndTimeConversions) {
  const TimeInterval mark = tmStartOfDayMark();
  AttrValue v;
  valSetTime(&v, kValDateTime, mark + 10 * 3600 + 5 * 60);
  // valToDate cuts 10:05 back to midnight. valCoerce to a date behaves differently: in
  // CoercionTable it only changes the type and keeps the 36000 seconds.
  ASSERT_EQ(valToDate(&v), 0);
  EXPECT_EQ(v.type, kValDate);
  EXPECT_EQ(valTimeOf(v), mark);  // truncated to the start of the day
  EXPECT_EQ(valToTime(&v), kValDateKind);

  // A date-time goes to text and back.
  valSetTime(&v, kValDateTime, mark + 10 * 3600 + 5 * 60);
  ASSERT_EQ(valToText(&v), 0);
  const std::string text = S(v.payload.data());
  EXPECT_FALSE(text.empty());
  // Five past ten has no odd seconds, so the round trip must be exact whether or not the text form
  // shows seconds.
  ASSERT_EQ(valToDateTime(&v), 0) << text;
  EXPECT_EQ(valTimeOf(v), mark + 10 * 3600 + 5 * 60) << text;

  // A date alone converts to a date or a date-time, not to a time.
  valSetTime(&v, kValDate, mark);
  ASSERT_EQ(valToText(&v), 0);
  // valToDate replaces the text in v, so the second conversion needs its own copy of the same
  // text.
  AttrValue copy;
  ASSERT_EQ(valCopy(&v, &copy), 0);
  ASSERT_EQ(valToDate(&v), 0);
  EXPECT_EQ(valTimeOf(v), mark);
  // The source is a text here, so a missing time answers kValNoDate; the typed date further up was
  // refused with kValDateKind.
  EXPECT_EQ(valToTime(&copy), kValNoDate);
  // A time alone lies on the day of the mark.
  valSetTime(&v, kValTime, mark + 3600 * 15);
  ASSERT_EQ(valToText(&v), 0);
  ASSERT_EQ(valToTime(&v), 0) << S(v.payload.data());
  EXPECT_EQ(valTimeOf(v), mark + 3600 * 15);
  valSetText(&v, P("no date here").data());
  EXPECT_EQ(valToDateTime(&v), kValNoDate);
}

TEST_F(Val, AttributeReferences) {
  NameId subject = 0;
  // Puts the name into the table first, since the fixture loads none. The lower-case spelling
  // below must then find the same id.
  ASSERT_EQ(nmtLookup(P("Subject").data(), kNmtAttrName, 0, 0, &subject), 0);
  AttrValue v;
  valSetText(&v, P("subject").data());
  ASSERT_EQ(valToAttrRef(&v), 0);
  EXPECT_EQ(valGet16(v.payload.data()), subject);
  // Converting a reference reads the attribute's current value.
  ASSERT_EQ(valToText(&v), 0);
  EXPECT_EQ(S(v.payload.data()), "from the message");
  // An unknown name becomes a rule variable, whose value is read.
  valSetText(&v, P("Counter").data());
  ASSERT_EQ(valToAttrRef(&v), 0);
  // The id is read before valToLong, which overwrites the payload with the variable's value.
  NameId var = valGet16(v.payload.data());
  NameKind kind = 0;
  ASSERT_EQ(nmtGetName(var, nullptr, &kind), 0);
  EXPECT_EQ(kind, kNmtVariableName);
  ASSERT_EQ(valToLong(&v), 0);
  EXPECT_EQ(valLongOf(v), 41);
  // Neither a known attribute nor acceptable as a new variable name, so no variable is made for
  // it.
  valSetText(&v, P("9 lives").data());
  EXPECT_EQ(valToAttrRef(&v), kValUnknownName);
  // Another kind resolves to its own name.
  NameId other = 0;
  ASSERT_EQ(nmtLookup(P("Exact Name").data(), kNmtExactName, 0, 0, &other), 0);
  AttrValue r;
  ASSERT_EQ(valResolveAttrRef(other, 0, &r), 0);
  EXPECT_EQ(show(r), "T4:Exact Name");
  // An id that is not in the table fails and also resets r, which held a text until now, to type
  // 0.
  EXPECT_EQ(valResolveAttrRef(0x7777, 0, &r), kNmtUnknown);
  EXPECT_EQ(r.type, 0);
}

// Both directions have their own expected result because the comparison is not always symmetric:
// values of different types, two empty addresses and two lists answer -1 whichever comes first, so
// -1 alone does not prove an order.
TEST_F(Val, Comparison) {
  auto make = [](Maker m) {
    AttrValue v;
    m(&v);
    return v;
  };
  struct Case {
    Maker a, b;
    int want, wantReversed;
  } cases[] = {
      {textV("a"), [](AttrValue* v) { valSetEmpty(v); }, 1, -1},
      {[](AttrValue* v) { valSetEmpty(v); }, [](AttrValue* v) { valSetEmpty(v); }, 0, 0},
      {longV(1), textV("1"), -1, -1},  // mixed types: below each other both ways
      {longV(-5), longV(3), -1, 1},
      {textV("apple"), textV("APPLE"), 0, 0},
      {textV("apple"), textV("banana"), -1, 1},
      {longTextV("abc"), longTextV("abd"), -1, 1},
      {timeV(11, 3600), timeV(11, 7200), 0, 0},                         // dates only
      {timeV(12, 3600), timeV(12, 3600 + 86400), 0, 0},                 // times of day only
      {timeV(2, 3600), timeV(2, 7200), -1, 1},
      {[](AttrValue* v) { valSetDecimal(v, dec("1.5")); }, [](AttrValue* v) { valSetDecimal(v, dec("1.25")); }, 1, -1},
      {[](AttrValue* v) { valSetLongText(v, "ab", 2, kValRaw); }, [](AttrValue* v) { valSetLongText(v, "abc", 3, kValRaw); },
       -1, 1},
      {textV(" a@b ", kValAddress), textV("a@b", kValAddress), 0, 0},
      {textV("", kValAddress), textV("", kValAddress), -1, -1},
      {[](AttrValue* v) { valSetList(v, longList({1})); }, [](AttrValue* v) { valSetList(v, longList({1})); }, -1, -1},
  };
  int i = 0;
  for (const Case& c : cases) {
    AttrValue a = make(c.a), b = make(c.b);
    // The same pair is compared twice, so valCompare must leave its operands as they are.
    EXPECT_EQ(valCompare(&a, &b), c.want) << "case " << i;
    EXPECT_EQ(valCompare(&b, &a), c.wantReversed) << "case " << i;
    valFree(&a);
    valFree(&b);
    ++i;
  }
}

// The result keeps the type of the first operand unless a short text outgrows 255 characters, when
// it becomes a long text. The maximum limits the joined length, and reaching past it cuts the
// result and answers kValCut.
TEST_F(Val, Concatenation) {
  // Two of these make 400 characters: a long text when 1000 are allowed, but with a maximum of 255
  // all of x and 55 of y, which still fits a short text.
  const std::string x(200, 'x'), y(200, 'y');
  struct Case {
    Maker a, b;
    uint16_t maximum;
    StatusCode status;
    std::string want;
  } cases[] = {
      {textV(x), textV(y), 1000, 0, "LT:" + x + y},
      {textV(x), textV(y), 255, kValCut, "T4:" + x + y.substr(0, 55)},
      {textV("ab"), longV(12), 100, 0, "T4:ab12"},
      {longTextV(x), textV("z"), 100, kValCut, "LT:" + x.substr(0, 100)},
      {longTextV("ab"), textV("cd"), 3, kValCut, "LT:abc"},
      {multiV("ab"), textV("cd"), 100, 0, "MT:abcd"},
      {textV("ab"), [](AttrValue* v) { valSetEmpty(v); }, 100, 0, "T4:ab"},
      {textV(""), textV(""), 100, 0, "T4:"},
  };
  int i = 0;
  for (const Case& c : cases) {
    AttrValue a, b, out;
    c.a(&a);
    c.b(&b);
    // With a destination a and b must stay untouched, since the second call joins the same
    // operands again.
    EXPECT_EQ(valConcat(&a, &b, &out, c.maximum), c.status) << "case " << i;
    EXPECT_EQ(show(out), c.want) << "case " << i;
    valFree(&out);
    // Without a destination the result replaces a.
    EXPECT_EQ(valConcat(&a, &b, nullptr, c.maximum), c.status) << "case " << i;
    EXPECT_EQ(show(a), c.want) << "case " << i;
    valFree(&a);
    valFree(&b);
    ++i;
  }
}

// valUnify looks for one type in the mask that suits both values, in order of precedence. With
// boolean and text allowed, 3 and "5" both become B:1, although text would suit them too. When no
// type suits both, neither value may change, even if one of them could have been converted.
TEST_F(Val, CommonType) {
  struct Case {
    Maker a, b;
    TypeMask mask;
    StatusCode status;
    std::string wantA, wantB;
  } cases[] = {
      {longV(3), textV("4"), kValAllTypes, 0, "L:3", "L:4"},
      {longV(3), [](AttrValue* v) { valSetDecimal(v, dec("1.5")); }, kValAllTypes, 0, "N:3", "N:1.5"},
      // Long, the dates, decimal and boolean fail for x; the address text comes first by precedence.
      {longV(3), textV("x"), kValAllTypes, 0, "T9:3", "T9:x"},
      {longV(3), textV("5"), valMask({1, 4}), 0, "B:1", "B:1"},
      // A type that suits only one value leaves both as they were.
      {longV(3), textV("x"), valMask({0, 12}), kValNoDate, "L:3", "T4:x"},
      {longV(3), textV("4"), valMask({3, 7}), kValNoConversion, "L:3", "T4:4"},
  };
  int i = 0;
  for (const Case& c : cases) {
    AttrValue a, b;
    c.a(&a);
    c.b(&b);
    EXPECT_EQ(valUnify(&a, &b, c.mask), c.status) << "case " << i;
    // Both values are checked after a failure as well: under long-or-time the 3 could become a
    // time but x could not, so the 3 must still be a long.
    EXPECT_EQ(show(a), c.wantA) << "case " << i;
    EXPECT_EQ(show(b), c.wantB) << "case " << i;
    valFree(&a);
    valFree(&b);
    ++i;
  }
}

TEST_F(Val, ListsAndCopies) {
  AttrValue v;
  valSetText(&v, P("3,1,2").data());
  // The text is split at its commas into three texts. The first element read below is 1, not 3, so
  // the list comes out sorted.
  ASSERT_EQ(valToList(&v, 1), 0);
  EXPECT_EQ(show(v), "list4/3");
  // Room for the longest length-prefixed text: the length byte and 255 characters.
  uint8_t e[256];
  ASSERT_EQ(lstGet(valGetHandle(v.payload.data()), 0, e), 0);
  EXPECT_EQ(S(e), "1");
  // Element by element to longs.
  ASSERT_EQ(valCoerceList(valMask({0}), &v), 0);
  EXPECT_EQ(show(v), "list0/3");
  AttrValue copy;
  ASSERT_EQ(valCopy(&v, &copy), 0);
  // The copy must have a list of its own: v is freed next, and the copy is still read and
  // converted after that.
  EXPECT_NE(valGetHandle(copy.payload.data()), valGetHandle(v.payload.data()));
  valFree(&v);
  EXPECT_EQ(show(copy), "list0/3");
  ASSERT_EQ(valCoerce(valMask({5}), &copy), 0);
  EXPECT_EQ(show(copy), "LT:1,2,3");
  valFree(&copy);

  // Multi-part copies own their slots.
  AttrValue m;
  multiV("abc")(&m);
  AttrValue mc;
  ASSERT_EQ(valCopy(&m, &mc), 0);
  // A multi-part value keeps its handle four bytes into the payload. A shared one would be gone
  // once m is freed.
  EXPECT_NE(valGetHandle(mc.payload.data() + 4), valGetHandle(m.payload.data() + 4));
  valFree(&m);
  EXPECT_EQ(show(mc), "MT:abc");
  // The data size counts the three characters of the text, while the payload size is that of the
  // fixed record that refers to them.
  EXPECT_EQ(valDataSize(&mc), 3);
  EXPECT_EQ(valPayloadSize(&mc), 16);
  valFree(&mc);
  // Freeing also resets the type to 0.
  EXPECT_EQ(mc.type, 0);

  AttrValue t;
  valSetText(&t, P("abcd").data());
  // The length byte and four characters; as an indirect value it takes two bytes more.
  EXPECT_EQ(valPayloadSize(&t), 5);
  ASSERT_EQ(valToIndirect(&t), 0);
  EXPECT_EQ(valPayloadSize(&t), 7);
  valFree(&t);
}

// Checks how decimal error numbers map to status codes. -302 counts as success, like no error at
// all, and a number without a code of its own, such as -999, gets the same 1090 as -301.
TEST_F(Val, DecimalStatusCodes) {
  struct Case {
    int16_t error;
    StatusCode want;
  } cases[] = {{0, 0}, {-302, 0}, {-304, 103}, {-305, 103}, {-306, 1122}, {-309, 1048},
               {-310, 1110}, {-315, 129}, {-301, 1090}, {-999, 1090}};
  for (const Case& c : cases) {
    // Clears what an earlier row or test may have left, so that the row with error 0 really starts
    // without one.
    decimal::clearError();
    if (c.error) decimal::reportError(c.error);
    EXPECT_EQ(decStatusToCode(), c.want) << c.error;
    // Reading the status also clears it, so a second read answers 0 and an error is not reported
    // twice.
    EXPECT_EQ(decStatusToCode(), 0) << "cleared after " << c.error;
  }
}

// Lists of numbers join into text through the typed values' conversions.
TEST_F(Val, NumberListsJoinIntoText) {
  ListHandle l = longList({7, -12, 30000});
  MemHandle text = nullptr;
  ASSERT_EQ(intlJoinList(l, &text, 255), 0);
  // The joined text has no terminator to rely on; its length is the size of the handle.
  const int32_t n = memGetHandleSizeLong(text);
  // The bytes are copied while the handle is locked, because the pointer may not be used after the
  // unlock.
  std::string joined(reinterpret_cast<const char*>(memLockHandle(text)), size_t(n));
  memUnlockHandle(text);
  EXPECT_NE(joined.find("-12"), std::string::npos) << joined;
  EXPECT_NE(joined.find("30000"), std::string::npos) << joined;
  // The first number inserted must also come first in the text, so joining keeps the list's order.
  // The separators are left unchecked.
  EXPECT_EQ(joined.find("7"), 0u) << joined;
  memDisposeHandle(text);
  // intlJoinList only reads the list, so the test still owns it and disposes of it along with the
  // text.
  memDisposeHandle(l);
}

}  // namespace
