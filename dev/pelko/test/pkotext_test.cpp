// The text part through a body part: written by the transmit side's text
// writer, read back by the receive side's reader, in each of its forms.
#include <cstring>

#include "attr.h"
#include "deroz.h"
#include "fstr.h"
#include "ms.h"
#include "mtlpack.h"
#include "nmt.h"
#include "pms_test_util.h"

using namespace pelkotest;

namespace {

// The path source is a plain function that can carry no state, so the path it gives out lies in a
// global.
std::string gCache;
void cachePath(char* out, size_t size) { std::snprintf(out, size, "%s", gCache.c_str()); }

AttrValue text(const std::string& t) {
  AttrValue v;
  auto p = pstr(t);
  valSetText(&v, p.data());
  return v;
}
// Builds a long text first and then converts it, so the value has the multi-line type that
// attributes 8 and 33 are given in these tests.
AttrValue multi(const std::string& t) {
  AttrValue v;
  EXPECT_EQ(valSetLongText(&v, t.data(), t.size()), 0);
  EXPECT_EQ(valCoerce(valMask({kValMultiText}), &v), 0);
  return v;
}
// Makes values of different types comparable as strings. Short texts and addresses are read as
// length-prefixed strings from the payload, a Boolean becomes a word, and the rest goes through
// valBytesOf.
std::string bytes(const AttrValue& v) {
  if (v.type == kValBool) return v.payload[0] ? "true" : "false";
  if (v.type == kValText || v.type == kValText2 || v.type == kValAddress) return pelkotest::text(v.payload.data());
  auto b = valBytesOf(v);
  return std::string(b.begin(), b.end());
}

class TextPart : public Folders {
 protected:
  void SetUp() override {
    Folders::SetUp();
    pmsBodyResetForTest();
    gCache = "T:\\USER\\ATTRIBS.C00";
    attrSetCachePathSource(cachePath);
    ASSERT_EQ(nmtInit(1), 0);
    ASSERT_EQ(attrInit(0), 0);
    mtlUseStoreMessages();
    mtlSetAttrDefOps(&kRegistryAttrDefs);
    fstrSetBodyPartOps(pmsBodyPartOps());
    // Both reader switches get a known state here, because tests change them and they are not part
    // of the fixture.
    envSetSettingNumber(28, 1);
    pkorecvSetPlainText(false);
    PkoSessionState& s = pkoState();
    s.extended = true;
    s.mailRevision = 9;
    ASSERT_EQ(pko::PkoInitNewMailEnvelope(s.session, id_), pko::kOk);
    // The id field has 14 bytes. It is zeroed and at most 13 characters are copied, so a zero byte
    // always follows the id.
    idBytes_.fill(0);
    std::memcpy(idBytes_.data(), id_.data(), std::min<size_t>(id_.size(), 13));
  }
  void TearDown() override {
    // The fixture owns the blocks handed out by message(). Their values are freed while the
    // attribute and memory services are still running, before the terminating calls below.
    for (MsgBlock* m : messages_) {
      for (MsgAttrEntry& e : m->attrs) valFree(&e.value);
      delete m;
    }
    pmsBodyResetForTest();
    fstrSetBodyPartOps(nullptr);
    mtlSetAttrDefOps(nullptr);
    mtlSetMsgAccess(nullptr);
    mtlSetMessageOps(nullptr);
    mtlScanFree();
    attrTerm();
    nmtTerm();
    attrSetCachePathSource(nullptr);
    Folders::TearDown();
  }
  MsgHandle message() {
    auto* m = new MsgBlock{};
    m->flags = kMsgNew | kMsgAllLoaded;
    messages_.push_back(m);
    return m;
  }
  void set(MsgHandle m, uint16_t attr, AttrValue v) { ASSERT_EQ(msgSet(m, attr, &v), 0) << attr; }
  static std::string get(MsgHandle m, uint16_t attr) {
    AttrValue v;
    if (msgGetRaw(m, attr, &v) != 0) return "<none>";
    return bytes(v);
  }
  StatusCode write(MsgHandle m, const AttrValue* type, bool header, bool allow87) {
    StreamHandle h = 0;
    if (StatusCode st = pmsStreamOpen("General", idBytes_.data(), 0, 2, &h)) return st;
    // The stream is closed even if the writer failed, and the writer's status takes precedence; a
    // failure of the close shows only when the writing went well.
    StatusCode st = pkoxmitWriteText(m, type, &h, header, allow87, true);
    StatusCode closed = pmsStreamClose(&h);
    return st ? st : closed;
  }
  StatusCode read(MsgHandle m, bool* header, bool* tooLong = nullptr) {
    StreamHandle h = 0;
    if (StatusCode st = pmsStreamOpen("General", idBytes_.data(), 0, 1, &h)) return st;
    StatusCode st = pkorecvReadText(&h, m, tooLong, header);
    StatusCode closed = pmsStreamClose(&h);
    return st ? st : closed;
  }
  std::string server() {
    const PkoSessionState& s = pkoState();
    std::string out;
    uint8_t buf[4096];
    for (uint16_t k = 0;; ++k) {
      uint16_t n = 0;
      // A chunk shorter than 4096 bytes is the last one. For a part of exactly 8192 bytes a third
      // request is made, which ends the loop by failing or by giving nothing.
      if (pko::PkoGetMailBodyPart2(s.session, s.savedLogin, "General", id_, 0, buf, k, n) != pko::kOk) break;
      out.append(reinterpret_cast<char*>(buf), n);
      if (n < 4096) break;
    }
    return out;
  }
  void putServer(const std::string& bytes) {
    const PkoSessionState& s = pkoState();
    // The comparison includes equality so that the part ends with a short chunk: 4096 bytes are
    // stored as a full chunk and an empty one, and an empty string as a single empty chunk.
    for (size_t k = 0; k * 4096 <= bytes.size(); ++k) {
      const size_t n = std::min<size_t>(4096, bytes.size() - k * 4096);
      ASSERT_EQ(pko::PkoStoreMailBodyPart2(s.session, s.savedLogin, "General", id_, 0,
                                           reinterpret_cast<const uint8_t*>(bytes.data() + k * 4096), uint16_t(n),
                                           uint16_t(k), 1, 0),
                pko::kOk);
    }
  }

  std::string id_;
  std::array<uint8_t, 14> idBytes_{};
  std::vector<MsgBlock*> messages_;
};

// The two questions are separate. With the extended state, attribute 36 belongs to the envelope
// but is not carried by it; without it, 36 is both. Attribute 29 counts for the envelope only in
// the extended rows, and the text in 8 never does.
TEST_F(TextPart, WhatTravelsInTheEnvelope) {
  struct Case {
    bool extended;
    uint16_t attr;
    bool envelope, carried;
  };
  const Case cases[] = {
      {false, 2, true, true},   {false, 36, true, true},  {false, 29, false, false}, {false, 8, false, false},
      {true, 36, true, false},  {true, 29, true, true},   {true, 3, true, true},
      {true, 8, false, false},  {true, 28, true, false},
  };
  for (const Case& c : cases) {
    pkoState().extended = c.extended;
    EXPECT_EQ(pkoxmitIsEnvelopeCarried(c.attr), c.carried) << c.attr;
    EXPECT_EQ(pkoxmitIsEnvelopeAttr(c.attr), c.envelope) << c.attr << " extended " << c.extended;
  }
}

// There are two stored forms. Name-and-value lines start with "Form:" and are used when header is
// false or the type is an own one; with header true, "Memo", "plain text" or no type at all give
// the bare text. The rows cover both, with and without the trailing text of attribute 33.
TEST_F(TextPart, RoundTripsInEveryForm) {
  const std::string body = "Dear Ann,\r\nthe figures are in.\r\n\r\nBob";
  const std::string trailing = "-- \r\nSent from the laptop";
  // Name-and-value lines keep a text's line ends as line feeds.
  const std::string bodyLf = "Dear Ann,\nthe figures are in.\n\nBob";
  const std::string trailingLf = "-- \nSent from the laptop";
  struct Case {
    const char* name;
    bool header;
    const char* type;  // null: attribute 19 absent
    bool with33, allow87;
    const char* startsWith;
    bool headerSeen;
    std::string text8;  // attribute 8 after reading
    std::string text33;
  };
  const Case cases[] = {
      {"lines, standard type", false, "Memo", false, false, "Form: Memo\r\n", true, bodyLf, "<none>"},
      {"lines, own type", false, "Invoice", true, true, "Form: Invoice\r\n", true, bodyLf, trailingLf},
      {"lines, 33 without 87", false, "Invoice", true, false, "Form: Invoice\r\n", true, bodyLf, "<none>"},
      {"header, own type", true, "Invoice", true, true, "Form: Invoice\r\n", true, bodyLf, trailingLf},
      {"header, standard type", true, nullptr, false, false, "Dear Ann,", false, body + "\r\n", "<none>"},
      {"header, standard type named", true, "plain text", false, false, "Dear Ann,", false, body + "\r\n",
       "<none>"},
      {"header, standard, 33 wrapped", true, "Memo", true, true, "Dear Ann,", false,
       body + "\r\n\r\n" + trailing + "\r\n", "<none>"},
      {"header, standard, 33 without 87", true, "Memo", true, false, "Dear Ann,", false, body + "\r\n", "<none>"},
  };
  // Attribute 33 comes back as itself from the lines form. In the bare form it is wrapped in line
  // ends and appended to the body: body, CR LF, then CR LF, trailing text, CR LF. Without allow87
  // it is left out in both forms.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsgHandle m = message();
    set(m, 3, text("Figures"));
    set(m, 8, multi(body));
    if (c.type) set(m, 19, text(c.type));
    if (c.with33) set(m, 33, multi(trailing));
    ASSERT_EQ(write(m, nullptr, c.header, c.allow87), 0)
        << (logRecorded()->sourcePath ? logRecorded()->sourcePath : "") << ":" << logRecorded()->line << " "
        << logRecorded()->detail;
    const std::string stored = server();
    EXPECT_EQ(stored.compare(0, std::strlen(c.startsWith), c.startsWith), 0) << stored;
    ASSERT_FALSE(stored.empty());
    // The stored part ends with a NUL in both forms, which the reader does not pass on into the
    // text.
    EXPECT_EQ(stored.back(), '\0');
    EXPECT_EQ(stored.find("Figures"), std::string::npos);  // the subject travels in the envelope
    MsgHandle back = message();
    // Starts as the opposite of what is expected, so the reader has to set it.
    bool header = !c.headerSeen;
    ASSERT_EQ(read(back, &header), 0);
    EXPECT_EQ(header, c.headerSeen);
    EXPECT_EQ(get(back, 8), c.text8);
    EXPECT_EQ(get(back, 33), c.text33);
    // The bare form has no place for the type, so a message sent as "plain text" or without a type
    // comes back as "Memo". Attribute 27 is set only when header lines were read.
    EXPECT_EQ(get(back, 19), c.headerSeen ? std::string(c.type) : std::string("Memo"));
    EXPECT_EQ(get(back, 27), c.headerSeen ? std::string("true") : std::string("<none>"));
  }
}

TEST_F(TextPart, AGivenTypeStandsInForTheCallOnly) {
  MsgHandle m = message();
  set(m, 8, multi("hello\r\n"));
  set(m, 19, text("Memo"));
  // The bit is cleared by hand so that the check after the write can tell whether the temporary
  // type has turned it on.
  m->flags = uint8_t(m->flags & ~0x01);
  AttrValue given = text("Invoice");
  ASSERT_EQ(write(m, &given, true, false), 0);
  // "Form: Invoice" and its line end are 15 characters, so the whole first line is compared.
  EXPECT_EQ(server().compare(0, 15, "Form: Invoice\r\n"), 0);
  EXPECT_EQ(get(m, 19), "Memo");
  EXPECT_EQ(m->flags & 0x01, 0);
  // Without a type of its own the message is left without one.
  MsgHandle bare = message();
  set(bare, 8, multi("hello\r\n"));
  ASSERT_EQ(write(bare, &given, false, false), 0);
  // Absent must go back to absent; a leftover empty or given type would change how the message is
  // written next time.
  EXPECT_EQ(get(bare, 19), "<none>");
}

TEST_F(TextPart, ATrailingTextThatLeavesNoRoomForTheLastLabel) {
  struct Case {
    size_t length;
    StatusCode status;
    bool labels;  // the labels stand around the trailing text
  };
  // The lengths stand on both sides of a border. 100 is wrapped, adding two characters at each
  // end; 32757 and 32758 are refused with kPmsFull; 32759 passes with status 0 and comes back
  // unwrapped.
  const Case cases[] = {{100, 0, true}, {32757, kPmsFull, false}, {32758, kPmsFull, false}, {32759, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string t(c.length, 't');
    AttrValue v = multi(t), out;
    const StatusCode st = pkoxmitWrapText(&v, &out);
    EXPECT_EQ(st, c.status);
    if (st == 0) {
      EXPECT_EQ(bytes(out), c.labels ? "\r\n" + t + "\r\n" : t);
    }
    valFree(&out);
    MsgHandle m = message();
    set(m, 8, multi("x"));
    set(m, 33, v);
    // The same text sent through the whole writer must give the same status, so a refusal is not
    // swallowed on the way.
    EXPECT_EQ(write(m, nullptr, true, true), c.status);
  }
  AttrValue plain = text("short"), out;
  // A short text value is refused: wrapping takes the multi-line type.
  EXPECT_EQ(pkoxmitWrapText(&plain, &out), kPmsBadArgument);
}

// Stripping needs both switches. A lone line feed is taken out with nothing in its place, so
// "line" and "still" run together, and two in a row both go; a line feed after a carriage return
// stays.
TEST_F(TextPart, APlainTextFromAnotherMailerLosesItsLoneLineFeeds) {
  const std::string sent = "one line\nstill the same\r\nnext line\n\nend";
  struct Case {
    bool plain, strip;
    std::string text;
  };
  const Case cases[] = {
      {true, true, "one linestill the same\r\nnext lineend"},
      {true, false, sent},
      {false, true, sent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.plain) + std::to_string(c.strip));
    putServer(sent + std::string(1, '\0'));
    pkorecvSetPlainText(c.plain);
    envSetSettingNumber(28, c.strip ? 1 : 0);
    MsgHandle m = message();
    // Both flags start as true, so the reader must clear them itself.
    bool header = true, tooLong = true;
    ASSERT_EQ(read(m, &header, &tooLong), 0);
    EXPECT_FALSE(header);
    EXPECT_FALSE(tooLong);
    EXPECT_EQ(get(m, 8), c.text);
    EXPECT_EQ(get(m, 19), "Memo");
  }
  // A lone line feed at the very start goes too; other value types keep theirs.
  AttrValue v = text("\nabc\n");
  // The value is changed in place. A line feed in first position has no character before it to
  // test for a carriage return, which makes it a case of its own.
  ASSERT_EQ(pkorecvStripBareLf(&v), 0);
  EXPECT_EQ(v.type, kValText);
  EXPECT_EQ(bytes(v), "abc");
  AttrValue m = multi("\nab\r\ncd\n");
  ASSERT_EQ(pkorecvStripBareLf(&m), 0);
  EXPECT_EQ(m.type, kValMultiText);
  EXPECT_EQ(bytes(m), "ab\r\ncd");
  valFree(&m);
}

// One bad line must not cost the rest of the header. The unknown name is put aside, the priority
// that is no number leaves attribute 29 unset, and the lines after them are still read. The count
// in the "Text:" line tells how many lines belong to the body, here one.
TEST_F(TextPart, HeaderLinesOfUnknownNamesAndBadValuesAreSkipped) {
  putServer(std::string("Form: Invoice\r\nNo Such Name: kept aside\r\nPriority: not a number\r\n"
                        "Subject: from the text\r\nText: (1 line follows)\r\nbody\r\n") +
            std::string(1, '\0'));
  MsgHandle m = message();
  bool header = false;
  ASSERT_EQ(read(m, &header), 0);
  EXPECT_TRUE(header);
  EXPECT_EQ(get(m, 19), "Invoice");
  EXPECT_EQ(get(m, 3), "from the text");
  EXPECT_EQ(get(m, 8), "body");
  EXPECT_EQ(get(m, 29), "<none>");
  // The kept lines belong to the scanner, so they are looked at before TearDown calls mtlScanFree.
  const auto kept = mtlScanKeptLines();
  EXPECT_NE(std::string(kept.begin(), kept.end()).find("No Such Name: kept aside"), std::string::npos);
}

}  // namespace

namespace {

// Counts the free handles by taking new ones until none is left and then giving them all back. Two
// equal counts around a piece of code mean it kept no handle.
int freeHandles() {
  std::vector<MemHandle> taken;
  while (MemHandle h = memNewHandle(0)) taken.push_back(h);
  for (MemHandle h : taken) memDisposeHandle(h);
  return int(taken.size());
}

// The fuzzer's seeds: each is read, the message freed, and no memory handle
// is left behind.
TEST_F(TextPart, ReceivedTextsLeaveNoHandleBehind) {
  for (const char* name : {"header.txt", "odd.txt", "plain.txt"}) {
    SCOPED_TRACE(name);
    const std::string bytes = fixture(std::string("fuzz-text/") + name);
    ASSERT_FALSE(bytes.empty());
    putServer(bytes);
    // A first read fills the name table's and the reader's lasting caches.
    MsgHandle warm = message();
    bool seen = false;
    // Neither read is checked for its status: a seed may be refused, and the handles must come
    // back then too. The warm message stays alive across both counts, so its own handles weigh the
    // same in each.
    read(warm, &seen);
    const int before = freeHandles();
    {
      // Not made by message(), because the fixture would free it only in TearDown and its values
      // would count as lost handles.
      auto* m = new MsgBlock{};
      m->flags = kMsgNew | kMsgAllLoaded;
      bool header = false;
      read(m, &header);
      mtlScanFree();
      for (MsgAttrEntry& e : m->attrs) valFree(&e.value);
      delete m;
    }
    EXPECT_EQ(freeHandles(), before);
  }
}

}  // namespace
