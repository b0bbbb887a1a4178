// A received text part too long for a text attribute, moved by the header
// read into the attachment "orvane.txt": the parts on the server, the
// attachment attributes and the text that points to the attachment.
#include <string>
#include <vector>

#include "pms_pend_test_util.h"

using namespace pelkotest;

namespace {

// Mails bodies around the size limit to a mailbox, opens them with msgGetHandle, and compares the
// attributes on the handle with the parts the service holds. Each test sends through the helpers
// of NewMail, takes the message's id from the folder list with onlyId, turns it into a MsgId and
// opens it, which is the step that may move the text. The list helpers read the handle, while
// partBytes and partNames ask the service directly, so a move made on one side alone fails the
// test.
class LongText : public NewMail {
 protected:
  void SetUp() override {
    NewMail::SetUp();
    sharedStore();
  }
  // The bytes of a stored body part of a message in "General".
  std::string partBytes(const std::string& id, uint16_t part) {
    // A chunk shorter than 1024 bytes ends the part. A part of 40960 bytes gives 40 full chunks,
    // so a 41st call is needed to find the end. A failed call also ends the loop, so a part that
    // can't be read looks empty or cut short.
    const PkoSessionState& s = pkoState();
    std::string out;
    for (uint16_t chunk = 0;; ++chunk) {
      uint8_t buffer[1024];
      uint16_t got = 0;
      if (pko::PkoGetMailBodyPart(s.session, s.savedLogin, "General", id, part, buffer, chunk, got) != pko::kOk)
        break;
      out.append(reinterpret_cast<const char*>(buffer), got);
      if (got < sizeof buffer) break;
    }
    return out;
  }
  // The part names the service holds for a message, in part order.
  std::vector<std::string> partNames(const std::string& id) {
    const PkoSessionState& s = pkoState();
    pko::ClassicEnvelope env{};
    std::vector<std::string> names;
    // The envelope is fetched before the part list and released after it; the list call itself
    // names neither folder nor login.
    if (pko::PkoGetMailEnvelope(s.session, s.savedLogin, "General", id, env) != pko::kOk) return names;
    std::vector<pko::BodyPartInfo> parts;
    uint16_t count = 0;
    if (pko::PkoGetMailBodyPartList(s.session, id, parts, count) == pko::kOk)
      for (uint16_t i = 0; i < count && i < parts.size(); ++i) names.push_back(pmsPartInfoFromBytes(parts[i].data()).name);
    pko::PkoReleaseMailEnvelope(s.session, id);
    return names;
  }
  std::string onlyId() {
    const PkoSessionState& s = pkoState();
    std::vector<pko::MsgListEntry> out;
    uint16_t count = 0, cont = 0;
    EXPECT_EQ(pko::PkoListMailMsgs(s.session, s.savedLogin, "General", out, 0, 200, count, cont, 0), pko::kOk);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? "" : out[0].id;
  }
  // An attribute that is missing or is no list gives an empty vector, not a failure.
  static std::vector<std::string> texts(MsgHandle m, uint16_t attr) {
    std::vector<std::string> out;
    AttrValue v;
    if (msgGet(m, attr, &v) != 0) return out;
    std::vector<AttrValue> el;
    if (pmsenv::listElements(v, el) == 0)
      for (const AttrValue& e : el) out.push_back(pmsenv::textOf(e));
    return out;
  }
  static size_t listSize(MsgHandle m, uint16_t attr) {
    AttrValue v;
    if (msgGet(m, attr, &v) != 0) return 0;
    std::vector<AttrValue> el;
    return pmsenv::listElements(v, el) == 0 ? el.size() : 0;
  }
  // A missing attribute gives -1, so it can't pass for the expected 1.
  static int32_t longOf(MsgHandle m, uint16_t attr) {
    AttrValue v;
    return msgGet(m, attr, &v) == 0 ? valLongOf(v) : -1;
  }
  // The expected text comes from the string table at run time, so the test doesn't depend on its
  // wording.
  static std::string placeholder() {
    PStrByte p[256] = {};
    intlGetIndString(p, 923, 17);
    return text(p);
  }
};

TEST_F(LongText, ATextTooLongForATextAttributeBecomesOrvaneTxt) {
  struct Case {
    const char* what;
    size_t size;
    bool own;
    bool moved;
  };
  // The limit lies between 32759, which stays in the text part, and 32760, which moves. The last
  // row shows that size alone doesn't decide: 40 KB sent as the product's own stays.
  const Case cases[] = {
      {"40 KB from another mailer", 40 * 1024, false, true},
      {"just long enough", 32760, false, true},
      {"just below the largest text", 32759, false, false},
      {"small", 100, false, false},
      {"40 KB of this product's own", 40 * 1024, true, false},
  };
  for (const Case& c : cases) {
    std::string body;
    // The letters repeat every 26 bytes and 1024 leaves a remainder of 10, so two neighbouring
    // chunks differ and a swap of them would show.
    for (size_t i = 0; body.size() < c.size; ++i) body += char('a' + i % 26);
    body.resize(c.size);
    sendAs(kBob, kAnn, c.what, body, {}, c.own);
    const std::string id = onlyId();
    MsgId mid;
    ASSERT_EQ(pmsTextToMsgId(id.c_str(), &mid), 0);
    MsgHandle m = nullptr;
    ASSERT_EQ(msgGetHandle(&m, mid, kInbox), 0) << c.what;
    const std::vector<std::string> names = texts(m, 9);
    const bool hasOrvane = std::find(names.begin(), names.end(), "orvane.txt") != names.end();
    EXPECT_EQ(hasOrvane, c.moved) << c.what;
    if (c.moved) {
      EXPECT_EQ(listSize(m, 15), 1u) << c.what;
      EXPECT_EQ(longOf(m, 24), 1) << c.what;
      AttrValue names9;
      ASSERT_EQ(msgGetRaw(m, 9, &names9), 0) << c.what;
      EXPECT_EQ(names9.type, 0x8008) << c.what;  // the declared list type
      AttrValue t;
      ASSERT_EQ(msgGet(m, 8, &t), 0) << c.what;
      EXPECT_EQ(t.type, kValMultiText) << c.what;
      const std::vector<uint8_t> b = valBytesOf(t);
      EXPECT_EQ(std::string(b.begin(), b.end()), placeholder()) << c.what;
      // The service's text part ends with a zero that the attribute's bytes, compared above, don't
      // have.
      EXPECT_EQ(partBytes(id, 0), placeholder() + '\0') << c.what;
      const std::vector<std::string> parts = partNames(id);
      // Stops the test here on a wrong count, since the next line indexes parts[1].
      ASSERT_EQ(parts.size(), 2u) << c.what;
      EXPECT_EQ(parts[1], "orvane.txt") << c.what;
      EXPECT_EQ(partBytes(id, 1), body) << c.what;
    } else {
      EXPECT_EQ(partBytes(id, 0), body) << c.what;
      EXPECT_EQ(partNames(id).size(), 1u) << c.what;
    }
    ASSERT_EQ(msgRelease(m, nullptr), 0) << c.what;
    // A second read finds the text moved already and changes nothing.
    ASSERT_EQ(msgGetHandle(&m, mid, kInbox), 0) << c.what;
    EXPECT_EQ(partNames(id).size(), c.moved ? 2u : 1u) << c.what;
    ASSERT_EQ(msgRelease(m, nullptr), 0) << c.what;
    const PkoSessionState& s = pkoState();
    // The message must go before the next case, because onlyId expects exactly one in the folder.
    ASSERT_EQ(pko::PkoShredMailMsg(s.session, s.savedLogin, "General", id), pko::kOk);
  }
}

TEST_F(LongText, MoreThanNineAttachmentsLeaveTheTextWhereItIs) {
  std::vector<Part> parts;
  for (int i = 0; i < 10; ++i) parts.push_back({"FILE" + std::to_string(i) + ".TXT", "data " + std::to_string(i)});
  const std::string body(40 * 1024, 'x');
  sendAs(kBob, kAnn, "Many", body, parts, false);
  const std::string id = onlyId();
  MsgId mid;
  ASSERT_EQ(pmsTextToMsgId(id.c_str(), &mid), 0);
  // The result is dropped: the lines logged while sending are consumed here, so the search below
  // sees those of the open.
  newLogLines();
  MsgHandle m = nullptr;
  // The open still succeeds when the text can't be moved; the refusal shows only in the log.
  ASSERT_EQ(msgGetHandle(&m, mid, kInbox), 0);
  EXPECT_TRUE(hasLine(newLogLines(), "Error Code 103"));
  EXPECT_EQ(texts(m, 9).size(), 10u);
  EXPECT_EQ(partBytes(id, 0), body);
  // The text part and the ten attachments, with no "orvane.txt" added.
  EXPECT_EQ(partNames(id).size(), 11u);
  ASSERT_EQ(msgRelease(m, nullptr), 0);
}

}  // namespace
