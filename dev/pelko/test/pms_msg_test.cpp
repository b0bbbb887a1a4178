// Network-store messages through the store's table: created, committed,
// read back into fresh blocks at mail revisions 6, 8 and 9; the read marks
// coupled; the packed attributes rewritten whole; the body-part list and
// the pack on their own; commits that fail part-way and are repeated; a
// commit's field writes reaching the service in one call.
#include <cstring>

#include "pms_msg_util.h"

using namespace pelkotest;

namespace {

// The bytes are taken over unchanged, so line ends or a trailing zero held in the value stay in
// the string and count in a comparison.
std::string longTextOf(const AttrValue& v) {
  std::vector<uint8_t> b = valBytesOf(v);
  return std::string(b.begin(), b.end());
}

// Messages for these tests are built by created(), set() and committedMessage(), then judged
// twice: from the block in memory, and from a fresh block got with reopened() or a field asked of
// the service. The two extra long-text attributes are the ones the tests expect to travel in the
// ATTRIBS.OVN pack.
class NetMsg : public NetMessages {
 protected:
  void SetUp() override {
    NetMessages::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this check the
    // attributes would be defined on an environment that is only partly set up.
    if (HasFatalFailure()) return;
    extra_ = defineAttr("NetNote", kValLongText);
    extra2_ = defineAttr("NetMemo", kValLongText);
  }
  void TearDown() override {
    NetMessages::TearDown();
    // The name is relative, so it is looked up in the process's current directory. Removing a file
    // that does not exist is no error for std::filesystem, so tests that leave none behind pass
    // through here too.
    std::filesystem::remove("ATTRIBS.C00");
  }
  static std::string textAttr(MsgHandle m, uint16_t attr) {
    const MsgAttrEntry* e = entry(m, attr);
    if (!e) return "<none>";
    if ((e->value.type & kValTypeBits) == kValText) return pmsenv::textOf(e->value);
    return longTextOf(e->value);
  }
  // Three answers: 1 for true, 0 for false and -1 for an attribute that is not there. Tests for
  // which false and absent are equal fold -1 into 0 with std::max.
  static int boolAttr(MsgHandle m, uint16_t attr) {
    const MsgAttrEntry* e = entry(m, attr);
    return e ? int(pmsBoolOf(e->value)) : -1;
  }
  // The raw value of an envelope field of a stored message.
  std::string field(const MsgHandle m, const std::string& ident) {
    const PkoSessionState& s = pkoState();
    std::vector<pko::EnvelopeField> f(1);
    f[0].ident = ident;
    f[0].index = 1;
    uint16_t word = 0;
    EXPECT_EQ(pko::PkoGetMailEnvelopeFields(s.session, s.savedLogin, shortNameOf(1), pmsMsgIdText(m->id), f, 1, word),
              pko::kOk);
    return f[0].result ? "<none>" : f[0].value;
  }
  // A new message with a subject, a text and two packed attributes, committed.
  MsgHandle committedMessage() {
    MsgHandle m = created();
    set(m, 3, textValue("Quarterly figures"));
    set(m, 8, longText("Dear all,\r\nthe figures.\r\n"));
    set(m, extra_, longText("first note"));
    set(m, extra2_, longText("second memo"));
    // gtest's fatal assertions return without a value and cannot stand in a function that returns
    // a handle, hence EXPECT here. A failed commit is reported, and the test goes on with the
    // message.
    EXPECT_EQ(ops_->WriteMessage(m), 0);
    return m;
  }

  uint16_t extra_ = 0, extra2_ = 0;
};

TEST_F(NetMsg, ANewMessageReadsBackWholeAtEachRevision) {
  // The same round trip must hold at each of the three mail revisions, so everything from creation
  // to the last read is inside the loop and each pass has a message of its own.
  for (uint16_t r : {6, 8, 9}) {
    SCOPED_TRACE(r);
    revision(r);
    MsgHandle m = committedMessage();
    EXPECT_EQ(m->flags & (kMsgChanged | kMsgNew), 0);
    // Its list: the text part's placeholder and the pack.
    auto list = parts(m);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].partClass, '2');
    EXPECT_EQ(list[0].name, "");
    EXPECT_EQ(list[1].name, "ATTRIBS.OVN");
    EXPECT_EQ(list[1].partClass, 48);
    EXPECT_EQ(list[1].tag[0], 1);
    // Only the first byte of the field is compared here. The field is four bytes long, 01 00 00
    // 00, as the test of the service file shows.
    EXPECT_EQ(field(m, "+4S0219").substr(0, 1), std::string(1, '\1'));

    MsgHandle back = reopened(m->id);
    // The reads go in two steps: the subject and the reference must already be there after the
    // header read, while the packed attributes and the text are asked for after the full read.
    ASSERT_EQ(ops_->ReadMessageHeader(back), 0);
    EXPECT_EQ(textAttr(back, 3), "Quarterly figures");
    // Attribute 36 was not set by the test. It comes back as the first ten characters of the
    // message's id text.
    EXPECT_EQ(textAttr(back, 36), pmsMsgIdText(m->id).substr(0, 10));
    ASSERT_EQ(ops_->ReadMessage(back), 0);
    EXPECT_EQ(textAttr(back, extra_), "first note");
    EXPECT_EQ(textAttr(back, extra2_), "second memo");
    EXPECT_NE(textAttr(back, 8).find("the figures."), std::string::npos) << textAttr(back, 8) << " / " << textAttr(m, 8);
    // The pack is a body part with a descriptor in the list, as checked above, but a reader must
    // not see it as an attachment: its name is kept out of attribute 9.
    for (const std::string& n : names9(back)) EXPECT_NE(n, "ATTRIBS.OVN");
    EXPECT_EQ(back->flags & (kMsgChanged | kMsgNew), 0);
    // The constant is compared as a whole because it may cover several bits; a test for non-zero
    // would also accept a message loaded in part.
    EXPECT_EQ(back->flags & kMsgAllLoaded, kMsgAllLoaded);
    EXPECT_EQ(pmsBodySlotsInUse(), 0);
    EXPECT_FALSE(pmsScratchInUse());
  }
}

TEST_F(NetMsg, TheServiceFileHoldsTheStatusFieldsAndThePacksDescriptor) {
#ifdef OMAIL_PYTHON
  MsgHandle m = committedMessage();
  std::string file;
  for (auto& e : std::filesystem::recursive_directory_iterator(root_ + "/mail"))
    if (e.path().filename() == pmsMsgIdText(m->id)) file = e.path().string();
  ASSERT_FALSE(file.empty());
  // The script decodes the stored file independently of the code under test. It prints text lines
  // for fields and parts and the bytes of part 1, the pack, in hex.
  const std::string cmd = std::string(OMAIL_PYTHON) + " " + OMAIL_TEST_DIR + "/fixtures/pkom_msg.py '" + file + "' 1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is read to its end before the pipe is closed; pclose then gives the script's exit
  // status, so a script that failed half-way is noticed even if it printed something.
  ASSERT_EQ(pclose(p), 0);
  EXPECT_NE(out.find("field +4S0219 4 1 01000000\n"), std::string::npos) << out;
  // The script prints the class as a number: 50 is the character '2' that the list test compares
  // with, and 48 is '0'. The twenty zeros are ten tag bytes, so the placeholder carries no time
  // tag.
  EXPECT_NE(out.find("part 0 50 0 - 00000000000000000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("part 1 48 0 ATTRIBS.OVN 01"), std::string::npos) << out;
  // The pack's bytes are the packer's own for this message's list.
  const size_t at = out.find("bytes ");
  ASSERT_NE(at, std::string::npos);
  const std::string hex = out.substr(at + 6, out.find('\n', at) - at - 6);
  // Two hex digits stand for one byte, so this asks for more than 259 bytes of pack.
  EXPECT_GT(hex.size(), 2u * 259);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  MsgHandle back = reopened(m->id);
  // The header read is enough, and a full read would spoil the check: it would bring in the packed
  // attributes itself, and the note found at the end would no longer prove that these bytes were
  // unpacked.
  ASSERT_EQ(ops_->ReadMessageHeader(back), 0);
  size_t recordsAt = 0;
  bool verified = false;
  EXPECT_EQ(mtlUnpackHeader(back, 2, bytes, &recordsAt, &verified), 0);
  EXPECT_TRUE(verified);
  EXPECT_EQ(pmsPackUnpackBytes(back, bytes), 0);
  EXPECT_EQ(textAttr(back, extra_), "first note");
#else
  GTEST_SKIP() << "no python3";
#endif
}

TEST_F(NetMsg, CommittingAnUnchangedMessageWritesNothing) {
  MsgHandle m = committedMessage();
  // The counters are reset after the first commit, so the calls that created the message do not
  // count and zero means that the second commit stayed away from the service.
  pko::resetCallCounts();
  EXPECT_EQ(pmsMsgCommit(m, 0), 0);
  EXPECT_EQ(pko::callCount("PkoSetMailEnvelopeFields"), 0u);
  EXPECT_EQ(pko::callCount("PkoStoreNewMailEnvelope"), 0u);
}

TEST_F(NetMsg, AChangedPackedAttributeRewritesThePackWhole) {
  MsgHandle m = committedMessage();
  MsgHandle back = reopened(m->id);
  // The full read has to come before the change. The pack is rewritten whole from the block, so
  // the first note, which this test does not touch, survives only if it was loaded beforehand.
  ASSERT_EQ(ops_->ReadMessage(back), 0);
  set(back, extra2_, longText("changed memo"));
  ASSERT_EQ(pmsMsgCommit(back, kPmsSkipCounts), 0);
  MsgHandle again = reopened(m->id);
  ASSERT_EQ(ops_->ReadMessage(again), 0);
  EXPECT_EQ(textAttr(again, extra_), "first note");
  EXPECT_EQ(textAttr(again, extra2_), "changed memo");
}

TEST_F(NetMsg, AMessageChangedInMemoryKeepsItsChangesThroughAHeaderRead) {
  MsgHandle m = committedMessage();
  MsgHandle back = reopened(m->id);
  ASSERT_EQ(ops_->ReadMessageHeader(back), 0);
  set(back, 3, textValue("Changed subject"));
  // The new mark is set by hand to have both marks on the block. The second header read must leave
  // them alone, and must not put the stored subject over the changed one.
  back->flags |= kMsgNew;
  ASSERT_EQ(ops_->ReadMessageHeader(back), 0);
  EXPECT_EQ(textAttr(back, 3), "Changed subject");
  EXPECT_EQ(entry(back, 3)->changed, 1);
  EXPECT_EQ(back->flags & (kMsgChanged | kMsgNew), kMsgChanged | kMsgNew);
}

TEST_F(NetMsg, TheReadMarksAreCoupled) {
  // Attribute 20 is the read mark and 92 the unread mark. In the first row 20 is false and 92
  // true; the test sets 20 to true and the commit itself must turn 92 to false, which is then seen
  // in the same block.
  struct Case {
    const char* what;
    int before20, before92;  // -1: absent
    uint16_t change;
    bool value;
    int after20, after92;
  };
  const Case cases[] = {
      {"read clears the unread mark", 0, 1, 20, true, 1, 0},
      {"the unread mark clears read", 1, 0, 92, true, 0, 1},
      {"no unread mark sets read", 0, 1, 92, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MsgHandle m = created();
    set(m, 3, textValue("Marks"));
    if (c.before20 >= 0) set(m, 20, boolValue(c.before20 == 1));
    if (c.before92 >= 0) set(m, 92, boolValue(c.before92 == 1));
    // The starting state is committed and read back first, so that the second commit finds a
    // change to one mark of the pair and has to derive the other.
    ASSERT_EQ(pmsMsgCommit(m, kPmsSkipCounts), 0);
    MsgHandle back = reopened(m->id);
    ASSERT_EQ(ops_->ReadMessage(back), 0);
    set(back, c.change, boolValue(c.value));
    ASSERT_EQ(pmsMsgCommit(back, kPmsSkipCounts), 0);
    EXPECT_EQ(boolAttr(back, 20), c.after20);
    EXPECT_EQ(boolAttr(back, 92), c.after92);
    // A false read mark reads back from the envelope as absent.
    MsgHandle again = reopened(m->id);
    ASSERT_EQ(ops_->ReadMessage(again), 0);
    EXPECT_EQ(std::max(boolAttr(again, 20), 0), c.after20);
  }
}

TEST_F(NetMsg, EncryptionsCommitWritesNoTextPartAndNoPack) {
  MsgHandle m = created();
  set(m, 3, textValue("Sealed"));
  set(m, extra_, longText("not packed"));
  pko::resetCallCounts();
  // Leaving out text and pack must still leave a list with the text part's placeholder. Counts of
  // both store calls are added, since a part written through either would break the rule.
  ASSERT_EQ(pmsMsgCommit(m, kPmsSkipText | kPmsSkipPack | kPmsSkipCounts), 0);
  auto list = parts(m);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].partClass, '2');
  EXPECT_EQ(pko::callCount("PkoStoreMailBodyPart") + pko::callCount("PkoStoreMailBodyPart2"), 0u);
}

TEST_F(NetMsg, ValidateAndReopen) {
  MsgHandle m = committedMessage();
  FolderBlock f;
  f.ref = folder_;
  EXPECT_EQ(ops_->ValidateMessage(&f, m->id), 0);
  MsgId none = m->id;
  // Exactly twelve characters are written over the id, without the literal's closing zero. The
  // result is well formed but names no message, so the answer is "not found".
  std::memcpy(none.bytes.data(), "M99999999999", 12);
  EXPECT_EQ(ops_->ValidateMessage(&f, none), kPkoNotFound);
  std::string newId;
  EXPECT_EQ(pmsReopenEnvelope(folder_, pmsMsgIdText(m->id), 0, &newId), 0);
  EXPECT_EQ(newId, pmsMsgIdText(m->id));
  bool summary = false;
  EXPECT_EQ(ops_->IsSummaryAttribute(3, folder_, &summary), 0);
  EXPECT_TRUE(summary);
  EXPECT_EQ(ops_->IsSummaryAttribute(extra_, folder_, &summary), 0);
  EXPECT_FALSE(summary);
}

TEST_F(NetMsg, AFailedCommitLeavesTheMessageChangedAndARepeatSucceeds) {
  // Each service call of a commit is made to fail once, first at its first use (after 0) and then
  // with one use let through (after 1), to stop the commit at different points.
  const char* const calls[] = {"PkoSetMailEnvelopeFields", "PkoStoreMailBodyPart", "PkoStoreMailBodyPartList",
                               "PkoStoreNewMailEnvelope"};
  for (const char* call : calls) {
    for (int after : {0, 1}) {
      SCOPED_TRACE(std::string(call) + " after " + std::to_string(after));
      MsgHandle m = created();
      set(m, 3, textValue("Retry"));
      set(m, 8, longText("Body\r\n"));
      set(m, extra_, longText("packed"));
      pko::adminClearFaults();
      ASSERT_EQ(pko::adminAddFault(std::string("fail ") + call + " 3002 1 after " + std::to_string(after)), pko::kOk);
      const StatusCode st = pmsMsgCommit(m, kPmsSkipCounts);
      pko::adminClearFaults();
      // The commit need not fail: with "after 1" a call that the commit makes just once never
      // meets the fault. The marks are therefore checked only when an error came back.
      if (st != 0) {
        EXPECT_EQ(m->flags & (kMsgChanged | kMsgNew), kMsgChanged | kMsgNew);
      }
      // Slots and scratch must be free already at this point, before the repeat, whether the
      // commit failed or not; otherwise the repeat would start with resources still held by the
      // first attempt.
      EXPECT_EQ(pmsBodySlotsInUse(), 0);
      EXPECT_FALSE(pmsScratchInUse());
      ASSERT_EQ(pmsMsgCommit(m, kPmsSkipCounts), 0);
      EXPECT_EQ(m->flags & (kMsgChanged | kMsgNew), 0);
      MsgHandle back = reopened(m->id);
      ASSERT_EQ(ops_->ReadMessage(back), 0);
      EXPECT_EQ(textAttr(back, 3), "Retry");
      EXPECT_EQ(textAttr(back, extra_), "packed");
    }
  }
}

TEST_F(NetMsg, TheBodyPartList) {
  MsgHandle m = committedMessage();
  // Names compare without regard to ASCII case; the twelfth descriptor is refused.
  PmsPartInfo a;
  a.name = "REPORT.TXT";
  ASSERT_EQ(pmsAttachPutInfo(m, a, nullptr), 0);
  PmsPartInfo found;
  uint16_t part = 0;
  auto lower = pstr("report.txt");
  ASSERT_EQ(pmsFindAttachment(m, lower.data(), &found, &part), 0);
  // The committed message already has the placeholder as part 0 and the pack as part 1, so the
  // first named part added is 2.
  EXPECT_EQ(part, 2);
  // Eight more parts fill the list: the placeholder, the pack, REPORT.TXT and F3 to F10 make
  // eleven, which is kPmsPartsMax. The next one is refused without changing the list.
  for (int i = 3; i <= 10; ++i) {
    PmsPartInfo p;
    p.name = "F" + std::to_string(i) + ".TXT";
    ASSERT_EQ(pmsAttachPutInfo(m, p, nullptr), 0);
  }
  PmsPartInfo twelfth;
  twelfth.name = "LAST.TXT";
  EXPECT_EQ(pmsAttachPutInfo(m, twelfth, nullptr), kPmsTooManyParts);
  EXPECT_EQ(pmsMsgData(m)->attach->list.size(), kPmsPartsMax);
  // A failed store keeps the list and its mark.
  ASSERT_EQ(pko::adminAddFault("fail PkoStoreMailBodyPartList 3002"), pko::kOk);
  EXPECT_NE(pmsAttachListSave(m), 0);
  EXPECT_EQ(pmsMsgData(m)->attach->changed, 1);
  EXPECT_EQ(pmsMsgData(m)->attach->list.size(), kPmsPartsMax);
  pko::adminClearFaults();
  EXPECT_EQ(pmsAttachListSave(m), 0);
  // A successful save drops the list from memory, unlike the failed one above, which had to keep
  // it for the repeat. The count that follows therefore comes from a list loaded anew.
  EXPECT_FALSE(pmsMsgData(m)->attach->loaded);
  EXPECT_EQ(parts(m).size(), kPmsPartsMax);
  // An empty list gets the placeholder before the first named part.
  MsgHandle fresh = created();
  PmsPartInfo b;
  b.name = "ONE.TXT";
  ASSERT_EQ(pmsAttachPutInfo(fresh, b, &part), 0);
  EXPECT_EQ(part, 1);
  EXPECT_EQ(pmsMsgData(fresh)->attach->list[0].partClass, '2');
  // The time tag: set, read back, and none on the placeholder.
  TimeValue when = 0x5A5A1234;
  // The time functions work on the descriptor they are given and need no message, so the copy in
  // the list is not affected here.
  pmsAttachSetTime(&when, a);
  TimeInterval back = 0;
  ASSERT_EQ(pmsAttachGetTime(&back, a), 0);
  EXPECT_EQ(back, TimeInterval(0x5A5A1234));
  EXPECT_EQ(pmsAttachGetTime(&back, pmsMsgData(fresh)->attach->list[0]), kPkoNotFound);
  bool here = false;
  ASSERT_EQ(pmsMsgCreatedHere(m, &here), 0);
  EXPECT_TRUE(here);
  // A listed part holding nothing answers 82 for reading.
  StreamHandle h = kPmsNoStream;
  // The flag starts as true so that the false expected below shows that the call wrote it.
  bool stored = true;
  auto one = pstr("REPORT.TXT");
  EXPECT_EQ(pmsOpenAttachmentStream(m, one.data(), &stored, &h, 2), kPkoNotFound);
  EXPECT_FALSE(stored);
  // Mode 2 is the read of the check above and mode 1, used further down, the write. 3 is outside
  // the modes and is refused as an argument error, not as "not found".
  EXPECT_EQ(pmsOpenAttachmentStream(m, one.data(), &stored, &h, 3), kPmsBadArgument);
}

TEST_F(NetMsg, NameAttributes) {
  MsgHandle m = created();
  auto a = pstr("A.TXT"), b = pstr("B.TXT"), pack = pstr("attribs.ovn");
  ASSERT_EQ(pmsAttachNameAdd(m, a.data(), 0), 0);
  ASSERT_EQ(pmsAttachNameAdd(m, b.data(), 0), 0);
  // Adding a name a second time succeeds and changes nothing, so callers need not look first
  // whether it is there.
  ASSERT_EQ(pmsAttachNameAdd(m, b.data(), 0), 0);
  EXPECT_EQ(names9(m), (std::vector<std::string>{"A.TXT", "B.TXT"}));
  ASSERT_EQ(pmsAttachNameRemove(m, a.data()), 0);
  EXPECT_EQ(names9(m), (std::vector<std::string>{"B.TXT"}));
  ASSERT_EQ(pmsAttachNameRemove(m, b.data()), 0);
  // Taking away the last name removes the attribute itself; no empty entry is left behind.
  EXPECT_EQ(entry(m, 9), nullptr);
  EXPECT_TRUE(pmsIsPackName(pack.data()));
  EXPECT_FALSE(pmsIsPackName(a.data()));
}

TEST_F(NetMsg, AMessageWithoutAPackReadsAs82AndKeepsItsAttributes) {
  MsgHandle m = created();
  set(m, 3, textValue("Plain"));
  ASSERT_EQ(pmsMsgCommit(m, kPmsSkipPack | kPmsSkipCounts), 0);
  MsgHandle back = reopened(m->id);
  ASSERT_EQ(ops_->ReadMessageHeader(back), 0);
  // The number of attributes is noted first, because a read that finds no pack must leave the
  // block as the header read built it.
  const size_t before = back->attrs.size();
  EXPECT_EQ(pmsPackRead(back, 2), kPkoNotFound);
  EXPECT_EQ(back->attrs.size(), before);
  StreamHandle h = kPmsNoStream;
  EXPECT_EQ(pmsPackOpenStream(back, &h, 9), kPmsBadArgument);
}

// This goes further than the test of the pair above: all three marks are set explicitly, and the
// outcome is also read from the envelope. In the second row, setting 92 on a message with 20 and
// 25 true must leave 20 false, 92 true and 25 false.
TEST_F(NetMsg, TheReadMarksReachTheEnvelopeAndTheUnsentMark) {
  struct Case {
    const char* what;
    bool before20, before92, before25;
    uint16_t change;
    bool value;
    int after20, after92, after25;
  };
  const Case cases[] = {
      {"read clears the unread mark", false, true, false, 20, true, 1, 0, 0},
      {"the unread mark clears read and not sent", true, false, true, 92, true, 0, 1, 0},
      {"no unread mark sets read", false, true, false, 92, false, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MsgHandle m = created();
    set(m, 3, textValue("Marks"));
    set(m, 20, boolValue(c.before20));
    set(m, 92, boolValue(c.before92));
    set(m, 25, boolValue(c.before25));
    ASSERT_EQ(pmsMsgCommit(m, kPmsSkipCounts), 0);
    MsgHandle back = reopened(m->id);
    ASSERT_EQ(ops_->ReadMessage(back), 0);
    set(back, c.change, boolValue(c.value));
    ASSERT_EQ(pmsMsgCommit(back, kPmsSkipCounts), 0);
    EXPECT_EQ(std::max(boolAttr(back, 25), 0), c.after25);
    // What the envelope now holds, read into a fresh block (false reads as absent).
    MsgHandle again = reopened(m->id);
    ASSERT_EQ(ops_->ReadMessage(again), 0);
    EXPECT_EQ(std::max(boolAttr(again, 20), 0), c.after20);
    EXPECT_EQ(std::max(boolAttr(again, 92), 0), c.after92);
    EXPECT_EQ(std::max(boolAttr(again, 25), 0), c.after25);
  }
}

TEST_F(NetMsg, TheSenderOfASentMessageStaysOnTheServer) {
  for (bool sent : {true, false}) {
    SCOPED_TRACE(sent ? "sent" : "not yet sent");
    MsgHandle m = created();
    set(m, 3, textValue("Kept"));
    set(m, 2, textValue(kBob));
    ASSERT_EQ(pmsMsgCommit(m, kPmsSkipCounts), 0);
    const std::string before = field(m, "-6S0203");
    // Without this check a field missing both before and after would compare equal and pass as a
    // sender that was kept.
    ASSERT_NE(before, "<none>");
    MsgHandle back = reopened(m->id);
    ASSERT_EQ(ops_->ReadMessage(back), 0);
    // Attribute 25 true: the message still waits to be sent.
    if (!sent) set(back, 25, boolValue(true));
    set(back, 2, textValue(kCarol));
    set(back, 3, textValue("Kept again"));
    ASSERT_EQ(pmsMsgCommit(back, kPmsSkipCounts), 0);
    // One line covers both cases: for a sent message the field must equal its earlier value, for
    // one still waiting it must differ. The subject changes in both, which shows that the commit
    // did write.
    EXPECT_EQ(field(m, "-6S0203") == before, sent) << field(m, "-6S0203");
    EXPECT_EQ(field(m, "+8S0001").substr(0, 10), "Kept again");
  }
}

TEST_F(NetMsg, EncryptionsCommitStillWritesTheEnvelope) {
  MsgHandle m = created();
  set(m, 3, textValue("Sealed subject"));
  set(m, 20, boolValue(true));
  ASSERT_EQ(pmsMsgCommit(m, kPmsSkipText | kPmsSkipPack | kPmsSkipCounts), 0);
  EXPECT_EQ(field(m, "+8S0001").substr(0, 14), "Sealed subject");
  EXPECT_EQ(field(m, "+4S0219").substr(0, 1), std::string(1, '\1'));
  EXPECT_NE(field(m, "-0S000E"), "<none>");
}

TEST_F(NetMsg, ThePackIsWrittenWithItsDescriptorOnceAndReadWithoutItsName) {
  MsgHandle m = created();
  set(m, 3, textValue("Packed"));
  set(m, extra_, longText("packed note"));
  TimeValue before = 0, after = 0;
  // The clock is read on both sides of the write, so the tag can be checked as lying between the
  // two times without knowing the exact second.
  tmNow(&before);
  ASSERT_EQ(pmsPackAddAttribute(m, extra_), 0);
  ASSERT_EQ(pmsPackWrite(m), 0);
  tmNow(&after);
  // The descriptor: class 48, time-tagged now; the name in attribute 9.
  PmsPartInfo info;
  uint16_t part = 0;
  auto pack = pstr("ATTRIBS.OVN");
  ASSERT_EQ(pmsFindAttachment(m, pack.data(), &info, &part), 0);
  EXPECT_EQ(part, 1);
  EXPECT_EQ(info.partClass, 48);
  EXPECT_EQ(info.format, 0);
  TimeInterval tagged = 0;
  ASSERT_EQ(pmsAttachGetTime(&tagged, info), 0);
  EXPECT_GE(tagged, TimeInterval(before));
  EXPECT_LE(tagged, TimeInterval(after));
  // While writing, the block's attribute 9 does hold the pack's name. It is left out when a
  // message is read back, as the second half of this test shows.
  EXPECT_EQ(names9(m), (std::vector<std::string>{"ATTRIBS.OVN"}));
  // Written again: the same descriptor, the name once.
  ASSERT_EQ(pmsPackWrite(m), 0);
  EXPECT_EQ(pmsMsgData(m)->attach->list.size(), 2u);
  EXPECT_EQ(names9(m), (std::vector<std::string>{"ATTRIBS.OVN"}));
  EXPECT_EQ(pmsBodySlotsInUse(), 0);

  // A message with the pack and another part: read back, attribute 9 names
  // only the other part and attribute 24 counts it alone.
  MsgHandle other = created();
  set(other, 3, textValue("With a part"));
  set(other, extra_, longText("note"));
  // The message is committed before the part is added, so the part goes to a stored envelope.
  // After that the stream and the list are written directly, with no second commit.
  ASSERT_EQ(pmsMsgCommit(other, kPmsSkipCounts), 0);
  PmsPartInfo report;
  report.name = "REPORT.TXT";
  ASSERT_EQ(pmsAttachPutInfo(other, report, &part), 0);
  StreamHandle h = kPmsNoStream;
  auto name = pstr("REPORT.TXT");
  bool stored = false;
  ASSERT_EQ(pmsOpenAttachmentStream(other, name.data(), &stored, &h, 1), 0);
  uint16_t written = 0;
  ASSERT_EQ(pmsStreamWrite(&h, "report", 6, &written), 0);
  ASSERT_EQ(pmsPartClose(&h), 0);
  ASSERT_EQ(pmsAttachListSave(other), 0);
  MsgHandle back = reopened(other->id);
  ASSERT_EQ(ops_->ReadMessage(back), 0);
  EXPECT_EQ(names9(back), (std::vector<std::string>{"REPORT.TXT"}));
  const MsgAttrEntry* count = entry(back, 24);
  ASSERT_NE(count, nullptr);
  // The stored list has three entries, the placeholder, the pack and REPORT.TXT, and the count
  // must still be 1.
  EXPECT_EQ(valLongOf(count->value), 1);
  EXPECT_EQ(textAttr(back, extra_), "note");
}

TEST_F(NetMsg, AnAttachmentWrittenFromAProducer) {
  MsgHandle m = committedMessage();
  // The text part as the producer reads it, into a part of its own.
  std::string folderName = shortNameOf(1);
  StreamHandle text = kPmsNoStream;
  ASSERT_EQ(pmsStreamOpen(folderName.c_str(), m->id.bytes.data(), 0, 1, &text), 0);
  AttachmentInfo record;
  record.dateTime = 900000000;
  // The producer gets the address of the open stream as its context. The handle must therefore
  // stay in place and open until pmsWriteAttachment returns, and is closed after that.
  record.context = reinterpret_cast<uintptr_t>(&text);
  auto name = pstr("orvane.txt");
  ASSERT_EQ(pmsWriteAttachment(m, name.data(), pmsTextPartProducer, &record), 0);
  ASSERT_EQ(pmsPartClose(&text), 0);
  PmsPartInfo info;
  uint16_t part = 0;
  ASSERT_EQ(pmsFindAttachment(m, name.data(), &info, &part), 0);
  EXPECT_EQ(info.partClass, 48);
  TimeInterval tagged = 0;
  ASSERT_EQ(pmsAttachGetTime(&tagged, info), 0);
  // The tag is the time given in the record, not the time of writing as for the pack.
  EXPECT_EQ(tagged, 900000000);
  StreamHandle a = kPmsNoStream, b = kPmsNoStream;
  ASSERT_EQ(pmsStreamOpen(folderName.c_str(), m->id.bytes.data(), 0, 1, &a), 0);
  ASSERT_EQ(pmsStreamOpen(folderName.c_str(), m->id.bytes.data(), part, 1, &b), 0);
  std::vector<uint8_t> x(9000), y(9000);
  uint16_t nx = 0, ny = 0;
  pmsStreamRead(&a, x.data(), uint16_t(x.size()), &nx);
  pmsStreamRead(&b, y.data(), uint16_t(y.size()), &ny);
  // Two empty reads would also be equal, so something must have been read. The comparison covers
  // at most the first 9000 bytes of each part.
  EXPECT_GT(nx, 0);
  EXPECT_EQ(nx, ny);
  EXPECT_EQ(std::memcmp(x.data(), y.data(), nx), 0);
  ASSERT_EQ(pmsPartClose(&a), 0);
  ASSERT_EQ(pmsPartClose(&b), 0);
  // A producer that fails ends the write with its failure; the part stream is closed.
  const AttachProducerFn failing = [](uintptr_t, uint8_t*, uint16_t, uint16_t* count) -> StatusCode {
    *count = 0;
    return kPmsBadArgument;
  };
  // The code the producer returned comes back to the caller unchanged. A null producer is refused
  // with the same code, and neither case may leave a body slot in use.
  EXPECT_EQ(pmsWriteAttachment(m, name.data(), failing, &record), kPmsBadArgument);
  EXPECT_EQ(pmsWriteAttachment(m, name.data(), nullptr, &record), kPmsBadArgument);
  EXPECT_EQ(pmsBodySlotsInUse(), 0);
}

TEST_F(NetMsg, DefaultValuesAreNotWrittenIntoANewMessage) {
  MsgHandle m = created();
  set(m, 3, textValue("Defaults"));
  // The reference at its default (the id text) and a false flag.
  set(m, 36, textValue(pmsMsgIdText(m->id)));
  EXPECT_TRUE(pmsIsDefaultValue(m, 36, entry(m, 36)->value));
  AttrValue no = boolValue(false);
  // The attribute is defined as long text, yet a false flag counts as its default; an empty value
  // for the subject, below, does not.
  EXPECT_TRUE(pmsIsDefaultValue(m, extra_, no));
  AttrValue none;
  valSetEmpty(&none);
  EXPECT_FALSE(pmsIsDefaultValue(m, 3, none));
  EXPECT_FALSE(pmsIsDefaultValue(m, 3, entry(m, 3)->value));
}

// A stored message tagged as the synchroniser tags a downloaded one: three
// link attributes and the read mark, the status fields with them.
class NetMsgTag : public NetMsg {
 protected:
  void SetUp() override {
    NetMsg::SetUp();
    if (HasFatalFailure()) return;
    // The names matter: the tests below ask the service for envelope fields called exactly this,
    // so these attributes go into fields of their own and not into the pack.
    folderName_ = defineAttr("Test Folder Name", kValText);
    linkId_ = defineAttr("Test Message Id", kValText);
    syncFlags_ = defineAttr("Test Sync Flags", kValLong);
  }
  // A stored message read back into a fresh block, the tag set in memory.
  MsgHandle tagged(const MsgId& id) {
    // The block is fully read before the tag is set and is returned uncommitted; the caller
    // decides when, and under which fault, the commit runs.
    MsgHandle back = reopened(id);
    EXPECT_EQ(ops_->ReadMessage(back), 0);
    set(back, folderName_, textValue("Inbox"));
    set(back, linkId_, textValue("00000042"));
    AttrValue one;
    valSetLong(&one, 1);
    set(back, syncFlags_, one);
    set(back, 20, boolValue(true));
    return back;
  }
  // The message file at the service.
  std::string messageFile(const MsgId& id) {
    // The whole file is returned as bytes for comparison before and after a commit. If no file
    // carries the id as its name the result is empty, which callers have to check.
    for (auto& e : std::filesystem::recursive_directory_iterator(root_ + "/mail"))
      if (e.path().filename() == pmsMsgIdText(id)) return hostBytes(e.path().string());
    return {};
  }
  size_t logCount(const std::string& text) {
    // The log is flushed first so that lines still in the buffer are counted as well.
    logFlush();
    const std::string log = hostBytes(drive_ + "/OMAIL.LOG");
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  uint16_t folderName_ = 0, linkId_ = 0, syncFlags_ = 0;
};

TEST_F(NetMsgTag, ACommitsFieldWritesReachTheServiceInOneCall) {
  struct Case {
    const char* what;
    uint16_t revision;
  };
  const Case cases[] = {{"fields applied at once", 9}, {"fields kept until stored", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    revision(c.revision);
    MsgHandle m = committedMessage();
    MsgHandle back = tagged(m->id);
    pko::resetCallCounts();
    const uint64_t before = dos::changesCounted();
    ASSERT_EQ(pmsMsgCommit(back, kPmsSkipCounts), 0);
    // The link fields, the own mark and the state field in one call; each
    // call rewrites the message file once (with the index around it).
    EXPECT_EQ(pko::callCount("PkoSetMailEnvelopeFields"), 1u);
    EXPECT_EQ(pko::callCount("PkoStoreNewMailEnvelope"), 1u);
    // Two service calls were made, and each gives three changes: the message file once and the
    // index before and after it, so 2 times 3 is 6.
    EXPECT_EQ(dos::changesCounted() - before, 6u);
    EXPECT_EQ(pmsFieldBatchSize(), 0u);
    // Stored text carries its closing zero, which is added here as a character of the string. The
    // long value below needs an explicit length, because its zero bytes would otherwise end the
    // literal after the first byte.
    EXPECT_EQ(field(back, "Test Folder Name"), std::string("Inbox") + '\0');
    EXPECT_EQ(field(back, "Test Message Id"), std::string("00000042") + '\0');
    EXPECT_EQ(field(back, "Test Sync Flags"), std::string("\x01\0\0\0", 4));
    EXPECT_EQ(field(back, "+4S0219"), std::string("\x01\0\0\0", 4));
    EXPECT_EQ(field(back, "-0S000E"), "4");  // read, attribute 47 set
    MsgHandle again = reopened(m->id);
    ASSERT_EQ(ops_->ReadMessage(again), 0);
    EXPECT_EQ(textAttr(again, linkId_), "00000042");
    EXPECT_EQ(boolAttr(again, 20), 1);
    EXPECT_EQ(textAttr(again, extra_), "first note");
  }
  // A new message: its fields in one call before the store files it.
  pko::resetCallCounts();
  MsgHandle m = committedMessage();
  EXPECT_EQ(pko::callCount("PkoSetMailEnvelopeFields"), 1u);
  EXPECT_EQ(pko::callCount("PkoStoreNewMailEnvelope"), 1u);
  EXPECT_EQ(field(m, "+8S0001"), std::string("Quarterly figures") + '\0');
}

TEST_F(NetMsgTag, AFailedCallLeavesTheMessageFileAsItWas) {
  struct Case {
    const char* what;
    const char* call;
  };
  const Case cases[] = {{"the field call fails", "PkoSetMailEnvelopeFields"},
                        {"the store fails", "PkoStoreNewMailEnvelope"}};
  // Field writes the service applies at once: the tag's go in the last call.
  revision(9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MsgHandle m = committedMessage();
    const std::string file = messageFile(m->id);
    ASSERT_FALSE(file.empty());
    MsgHandle back = tagged(m->id);
    // The log runs on through both cases, so the check is for one line more than before and not
    // for a fixed number.
    const size_t logged = logCount(std::string(c.call) + " 3002");
    ASSERT_EQ(pko::adminAddFault(std::string("fail ") + c.call + " 3002 1"), pko::kOk);
    EXPECT_NE(pmsMsgCommit(back, kPmsSkipCounts), 0);
    pko::adminClearFaults();
    EXPECT_EQ(logCount(std::string(c.call) + " 3002"), logged + 1);
    // The file must be the same byte for byte, even when the field call was not the one that
    // failed: the tag's fields may not arrive without the store that completes them.
    EXPECT_EQ(messageFile(m->id), file) << "no field of the tag is written";
    EXPECT_EQ(field(back, "Test Message Id"), "<none>");
    EXPECT_EQ(back->flags & kMsgChanged, kMsgChanged);
    EXPECT_EQ(pmsFieldBatchSize(), 0u);
    EXPECT_FALSE(pmsScratchInUse());
    // The repeat writes the whole tag.
    ASSERT_EQ(pmsMsgCommit(back, kPmsSkipCounts), 0);
    EXPECT_EQ(back->flags & kMsgChanged, 0);
    EXPECT_EQ(field(back, "Test Message Id"), std::string("00000042") + '\0');
    EXPECT_EQ(field(back, "-0S000E"), "4");
  }
}

}  // namespace
