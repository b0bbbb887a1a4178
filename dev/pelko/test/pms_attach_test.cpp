// Network-store attachments through the store's table: added from files,
// written and read in chunks, saved, listed and copied; local files only for
// names the local user put in; side objects in the pack and in the
// temporary object file across commits; the message flags of attribute 149.
#include <cstring>

#include "env.h"
#include "pms_msg_util.h"

using namespace pelkotest;

namespace {

// Drives attachments and side objects of network-store messages through the ops_ table, against
// files on a test drive and a mail service whose parts, files and faults can be inspected. A
// typical test commits a message, changes it, then compares three views that must agree: the names
// in attribute 9, the part descriptors and the bytes read back. Releasing and reopening a message
// by its id shows what was really stored. Many tests end by checking that no body slot is still in
// use, which would mean a stream was left open.
std::string bytesOf(size_t n, int seed) {
  std::string s(n, '\0');
  // Seed 1 gives 1, 8, 15 and so on. As 7 is odd, 256 neighbouring bytes all differ, and the
  // pattern then repeats; another seed shifts it, so contents of different files can be told
  // apart.
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + size_t(seed)) & 0xFF);
  return s;
}

// Consumer for ReadAttachment. The context is the address of this struct as an integer, so the
// struct must outlive the call. Chunk sizes are kept apart from the data because a closing chunk
// of 0 bytes leaves no trace in the text.
struct Collect {
  std::string data;
  std::vector<uint16_t> chunks;
  static StatusCode take(uintptr_t ctx, const uint8_t* bytes, uint16_t count, uint16_t* taken) {
    auto* c = reinterpret_cast<Collect*>(ctx);
    c->data.append(reinterpret_cast<const char*>(bytes), count);
    c->chunks.push_back(count);
    *taken = count;
    return 0;
  }
};
// Producer for WriteAttachment. It hands out the smaller of the buffer size and the rest, so the
// position never passes the end and the subtraction can't wrap. Once the data is used up it
// answers count 0 with status 0.
struct Produce {
  std::string data;
  size_t at = 0;
  static StatusCode give(uintptr_t ctx, uint8_t* buffer, uint16_t size, uint16_t* count) {
    auto* p = reinterpret_cast<Produce*>(ctx);
    const size_t n = std::min<size_t>(size, p->data.size() - p->at);
    std::memcpy(buffer, p->data.data() + p->at, n);
    p->at += n;
    *count = uint16_t(n);
    return 0;
  }
};

class NetAttach : public NetMessages {
 protected:
  void SetUp() override {
    NetMessages::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be asked for
    // here before the drive is used.
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(drive_ + "/TMP");
    // Temporary files go to a directory of their own, which lets tempFiles count them without
    // meeting the test's other files.
    ASSERT_EQ(envSetTempDir("T:\\TMP"), 0);
    note_ = defineAttr("NetNote", kValLongText);
    body_ = defineAttr("NetBody", kValMultiText);
  }
  void TearDown() override {
    if (HasFailure() && std::getenv("PMS_SHOW_LOG")) {
      // Flushed first, so that the log file read next holds the last entries.
      logFlush();
      std::cerr << hostBytes(drive_ + "/OMAIL.LOG");
    }
    NetMessages::TearDown();
  }
  void release(MsgHandle& m) {
    if (!m) return;
    // Without the new and changed marks the message is freed as an unmodified one, and edits not
    // yet written are dropped. A test that needs the id must copy it before this call.
    m->flags &= uint8_t(~(kMsgNew | kMsgChanged));
    msgReleaseEx(m, kMsgReleaseFree, nullptr);
    // The fixture's list also holds this handle; clearing it there keeps a later pass over the
    // list from meeting a freed message.
    for (MsgHandle& x : messages_)
      if (x == m) x = nullptr;
    m = nullptr;
  }
  // The starting point of most tests: the packed note gives the message its ATTRIBS.OVN part, so
  // part counts start at two, entry 0 and the pack.
  MsgHandle committed() {
    MsgHandle m = created();
    set(m, 3, textValue("With attachments"));
    set(m, 8, longText("See attached.\r\n"));
    set(m, note_, longText("a packed note"));
    EXPECT_EQ(ops_->WriteMessage(m), 0);
    return m;
  }
  std::string host(const std::string& dosName) const { return drive_ + "/" + dosName; }
  void hostFile(const std::string& name, const std::string& bytes) const { putHostBytes(host(name), bytes); }
  // Returns whatever arrived even if the read failed, so an empty result is ambiguous unless the
  // caller also takes the status.
  std::string readAll(MsgHandle m, const std::string& name, StatusCode* st = nullptr,
                      std::vector<uint16_t>* chunks = nullptr) {
    Collect c;
    auto n = pstr(name);
    AttachmentInfo rec;
    const StatusCode s = ops_->ReadAttachment(m, n.data(), Collect::take, reinterpret_cast<uintptr_t>(&c), &rec);
    if (st) *st = s;
    if (chunks) *chunks = c.chunks;
    return c.data;
  }
  // An object attribute: a multi-part text whose third slot lists the object.
  AttrValue objectValue(uint16_t number) {
    // Starts as plain long text and is widened to a multi-part text, whose payload then has room
    // for the two further handles set below.
    AttrValue v = longText("text with an object");
    EXPECT_EQ(valCoerce(valMask({kValMultiText}), &v), 0);
    MemHandle two = memNewHandleLong(2);
    uint8_t* d = memLockHandle(two);
    d[0] = 1;
    d[1] = 0;
    memUnlockHandle(two);
    ListHandle list = nullptr;
    EXPECT_EQ(lstCreate(kValRecord18, 32, 0, &list), 0);
    uint8_t ref[32] = {};
    // Attribute and object number are stored low byte first: number 0x0102 puts 0x02 at 28 and
    // 0x01 at 29. objectNumbers reads the same two bytes back.
    ref[26] = uint8_t(body_);
    ref[27] = uint8_t(body_ >> 8);
    ref[28] = uint8_t(number);
    ref[29] = uint8_t(number >> 8);
    EXPECT_EQ(lstInsert(list, -1, ref, sizeof ref), 0);
    uint8_t* p = v.payload.data();
    // The slot count becomes 3. The handles then go to offsets 8 and 12, and they belong to the
    // value from there on, so neither is disposed here.
    p[0] = 3;
    p[1] = 0;
    valPutHandle(p + 8, two);
    valPutHandle(p + 12, list);
    return v;
  }
  // Creates, fills and closes an object, and returns its number. The object is not listed in any
  // attribute; a test that wants it found after a reload must also set a value from objectValue.
  // The checks are EXPECT because ASSERT can't be used in a function that returns a value.
  uint16_t newObject(MsgHandle m, const std::string& data) {
    StreamHandle h = 0;
    uint16_t number = 0;
    EXPECT_EQ(ops_->CreateObject(m, &h, &number), 0);
    uint32_t done = 0;
    EXPECT_EQ(ops_->WriteObject(m, h, 0, uint32_t(data.size()), reinterpret_cast<const uint8_t*>(data.data()), &done),
              0);
    EXPECT_EQ(done, data.size());
    EXPECT_EQ(ops_->CloseObject(m, h), 0);
    return number;
  }
  std::string objectData(MsgHandle m, uint32_t number) {
    StreamHandle h = 0;
    // The marker text keeps a missing object apart from one that exists and is empty.
    if (ops_->OpenObject(m, number, 0, &h) != 0) return "<no object>";
    uint32_t size = 0;
    EXPECT_EQ(ops_->GetObjectSize(m, h, &size), 0);
    std::string out(size, '\0');
    uint32_t done = 0;
    EXPECT_EQ(ops_->ReadObject(m, h, 0, size, reinterpret_cast<uint8_t*>(out.data()), &done), 0);
    // Cut to the bytes really delivered, so a short read shows up as a difference instead of as
    // trailing zeros.
    out.resize(done);
    EXPECT_EQ(ops_->CloseObject(m, h), 0);
    return out;
  }
  // The object numbers the message's attribute lists.
  std::vector<uint32_t> objectNumbers(MsgHandle m) {
    std::vector<uint32_t> out;
    const MsgAttrEntry* e = entry(m, body_);
    // The type is checked before the payload is read, since offset 12 holds a list handle only in
    // a multi-part text.
    if (!e || (e->value.type & kValTypeBits) != kValMultiText) return out;
    ListHandle l = valGetHandle(e->value.payload.data() + 12);
    uint16_t n = 0;
    if (!l || lstCount(l, &n)) return out;
    for (uint16_t i = 0; i < n; ++i) {
      uint8_t ref[32] = {};
      uint16_t len = 0;
      lstGetEx(l, i, ref, sizeof ref, &len);
      out.push_back(uint32_t(ref[28] | ref[29] << 8));
    }
    return out;
  }

  size_t tempFiles() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(drive_ + "/TMP")) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  uint16_t note_ = 0, body_ = 0;
};

TEST_F(NetAttach, AddedFromAFileReadSavedAndListed) {
  MsgHandle m = committed();
  const std::string doc = bytesOf(9000, 1);
  hostFile("DOC.TXT", doc);
  auto name = pstr("DOC.TXT");
  // Kind 3 does both halves at once: it stores the file's bytes as a part and records the name in
  // attribute 9. Kinds 1 and 2, further down, each do one of them.
  ASSERT_EQ(ops_->AddAttachment(m, "T:\\DOC.TXT", 3, name.data()), 0);
  EXPECT_EQ(names9(m), (std::vector<std::string>{"DOC.TXT"}));
  uint32_t size = 0;
  ASSERT_EQ(ops_->GetAttachmentSize(m, name.data(), &size), 0);
  EXPECT_EQ(size, 9000u);
  bool has = false, exists = false;
  ASSERT_EQ(ops_->HasAttachments(m, &has), 0);
  EXPECT_TRUE(has);
  // The name was added in capitals; finding it in small letters shows that the lookup ignores
  // case.
  ASSERT_EQ(ops_->AttachmentExists(m, pstr("doc.txt").data(), &exists), 0);
  EXPECT_TRUE(exists);
  EXPECT_EQ(readAll(m, "DOC.TXT"), doc);
  ASSERT_EQ(ops_->SaveAttachmentByName(m, name.data(), "T:\\OUT.TXT"), 0);
  EXPECT_EQ(hostBytes(host("OUT.TXT")), doc);
  ListHandle list = nullptr;
  ASSERT_EQ(ops_->ListAttachments(m, &list), 0);
  uint16_t n = 0;
  lstCount(list, &n);
  std::vector<std::string> listed;
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t b[260] = {};
    uint16_t len = 0;
    lstGetEx(list, i, b, sizeof b, &len);
    listed.push_back(text(b));
  }
  memDisposeHandle(list);
  // The pack is a part like the others and is listed here, although names9 did not report it
  // above.
  EXPECT_EQ(listed, (std::vector<std::string>{"ATTRIBS.OVN", "DOC.TXT"}));
  // Kind 1 records the name only; kind 2 stores data without the name.
  const size_t before = parts(m).size();
  ASSERT_EQ(ops_->AddAttachment(m, nullptr, 1, pstr("LATER.TXT").data()), 0);
  EXPECT_EQ(parts(m).size(), before);
  EXPECT_EQ(names9(m), (std::vector<std::string>{"DOC.TXT", "LATER.TXT"}));
  // 8192 is a multiple of 4096, so a reader that takes blocks of that size meets no short block
  // before the end.
  hostFile("EXACT.BIN", bytesOf(8192, 2));
  ASSERT_EQ(ops_->AddAttachment(m, "T:\\EXACT.BIN", 2, pstr("EXACT.BIN").data()), 0);
  EXPECT_EQ(names9(m), (std::vector<std::string>{"DOC.TXT", "LATER.TXT"}));
  EXPECT_EQ(readAll(m, "EXACT.BIN"), bytesOf(8192, 2));
  // A count above 0 would mean that one of the calls above, including the failed or partial ones
  // in other tests, left its stream open.
  EXPECT_EQ(pmsBodySlotsInUse(), 0);
}

TEST_F(NetAttach, ChunksOfAWrittenAttachmentAndTheTextAndPackOnly) {
  MsgHandle m = committed();
  // Starts as true, so the expected false must have been written by the call. The pack alone does
  // not count as an attachment.
  bool has = true;
  ASSERT_EQ(ops_->HasAttachments(m, &has), 0);
  EXPECT_FALSE(has);
  Produce p{bytesOf(4096, 3)};
  AttachmentInfo rec;
  rec.dateTime = 900000000;
  // The producer keeps its position in p, which therefore has to stay alive until WriteAttachment
  // returns.
  rec.context = reinterpret_cast<uintptr_t>(&p);
  ASSERT_EQ(ops_->WriteAttachment(m, pstr("FOUR.BIN").data(), Produce::give, &rec), 0);
  std::vector<uint16_t> chunks;
  EXPECT_EQ(readAll(m, "FOUR.BIN", nullptr, &chunks), bytesOf(4096, 3));
  // The data comes in one chunk of 4096, followed by a call with 0 bytes, so a consumer has to
  // accept an empty chunk.
  EXPECT_EQ(chunks, (std::vector<uint16_t>{4096, 0}));
  TimeInterval when = 0;
  ASSERT_EQ(ops_->GetAttachmentTime(m, pstr("FOUR.BIN").data(), &when), 0);
  EXPECT_EQ(when, TimeInterval(900000000));
  // A consumer that takes less than the chunk ends the read with 1169.
  const AttachConsumerFn half = [](uintptr_t, const uint8_t*, uint16_t count, uint16_t* taken) -> StatusCode {
    *taken = uint16_t(count / 2);
    return 0;
  };
  // Taking 2048 of 4096 is an error even though the callback itself returns 0, and the stream must
  // still be closed on that way out.
  EXPECT_EQ(ops_->ReadAttachment(m, pstr("FOUR.BIN").data(), half, 0, nullptr), kPmsShortWrite);
  EXPECT_EQ(pmsBodySlotsInUse(), 0);
}

TEST_F(NetAttach, ALocalFileBeforeAndAfterItIsStored) {
  MsgHandle m = committed();
  const std::string mine = bytesOf(5000, 4);
  hostFile("MINE.TXT", mine);
  auto name = pstr("T:\\MINE.TXT");
  ASSERT_EQ(ops_->AddAttachment(m, nullptr, 1, name.data()), 0);
  uint32_t size = 0;
  // No part exists yet, so size and bytes come from the file on the drive. StoreNewAttachments
  // below copies them into a part.
  ASSERT_EQ(ops_->GetAttachmentSize(m, name.data(), &size), 0);
  EXPECT_EQ(size, 5000u);
  EXPECT_EQ(readAll(m, "T:\\MINE.TXT"), mine);
  bool has = true;
  ASSERT_EQ(ops_->HasAttachments(m, &has), 0);
  EXPECT_FALSE(has);  // only a local file so far
  ASSERT_EQ(ops_->StoreNewAttachments(m), 0);
  ASSERT_EQ(ops_->HasAttachments(m, &has), 0);
  EXPECT_TRUE(has);
  std::filesystem::remove(host("MINE.TXT"));
  EXPECT_EQ(readAll(m, "T:\\MINE.TXT"), mine);  // from the part now
  // A name of a file that never existed and was never stored: 82.
  MsgHandle other = committed();
  ASSERT_EQ(ops_->AddAttachment(other, nullptr, 1, pstr("T:\\GONE.TXT").data()), 0);
  EXPECT_EQ(ops_->StoreNewAttachments(other), kPkoNotFound);
  EXPECT_EQ(pmsBodySlotsInUse(), 0);
}

TEST_F(NetAttach, ANameFromTheServerNeverOpensALocalFile) {
  const std::string secret = "local secret";
  hostFile("SECRET.TXT", secret);
  // A message whose attribute 9 names a local path and whose part holds
  // nothing, as mail from elsewhere might be.
  MsgHandle m = created();
  set(m, 3, textValue("From elsewhere"));
  // Puts the name into attribute 9 without going through AddAttachment, which is the call that
  // marks a path as one the local user chose.
  ASSERT_EQ(pmsAttachNameAdd(m, pstr("T:\\SECRET.TXT").data(), 0), 0);
  ASSERT_EQ(ops_->WriteMessage(m), 0);
  const MsgId id = m->id;
  release(m);
  pmsAttachResetForTest();  // another run: the name is not the local user's
  MsgHandle back = reopened(id);
  ASSERT_EQ(ops_->ReadMessage(back), 0);
  auto name = pstr("T:\\SECRET.TXT");
  uint32_t size = 0;
  EXPECT_EQ(ops_->GetAttachmentSize(back, name.data(), &size), kPkoNotFound);
  StatusCode st = 0;
  EXPECT_EQ(readAll(back, "T:\\SECRET.TXT", &st), "");
  EXPECT_EQ(st, kPkoNotFound);
  // The status has to be an error and not a silent skip: storing would copy the local file into
  // the message, from where it could be sent.
  EXPECT_EQ(ops_->StoreNewAttachments(back), kPkoNotFound);
  StreamHandle h = kPmsNoStream;
  bool stored = true;
  EXPECT_EQ(pmsOpenAttachmentStream(back, name.data(), &stored, &h, 2), kPkoNotFound);
  bool has = true;
  ASSERT_EQ(ops_->HasAttachments(back, &has), 0);
  EXPECT_FALSE(has);
  EXPECT_EQ(hostBytes(host("SECRET.TXT")), secret);
  // Its copy into another message stays foreign there.
  MsgHandle copy = created();
  ASSERT_EQ(ops_->CopyAttachments(back, copy, 0), 0);
  ASSERT_EQ(pmsAttachNameAdd(copy, name.data(), 0), 0);  // attribute 9 copied with it
  // The copy runs under the local user, yet that doesn't make the path theirs: the refusal goes
  // along with the copied name.
  EXPECT_EQ(ops_->StoreNewAttachments(copy), kPkoNotFound);
  // A path the local user adds is read.
  const std::string mine = "mine";
  hostFile("ADDED.TXT", mine);
  MsgHandle fresh = committed();
  // The counterpart: the same kind of path is opened when it comes in through AddAttachment, so
  // the refusals above depend on where the name came from, not on its form.
  ASSERT_EQ(ops_->AddAttachment(fresh, nullptr, 1, pstr("T:\\ADDED.TXT").data()), 0);
  ASSERT_EQ(ops_->StoreNewAttachments(fresh), 0);
  std::filesystem::remove(host("ADDED.TXT"));
  EXPECT_EQ(readAll(fresh, "T:\\ADDED.TXT"), mine);
  EXPECT_EQ(pmsBodySlotsInUse(), 0);
}

TEST_F(NetAttach, ElevenDescriptorsAndTheTwelfthRefused) {
  MsgHandle m = committed();  // placeholder and ATTRIBS.OVN
  PmsPartInfo enc;
  enc.name = "ENCRYPT.OVN";
  ASSERT_EQ(pmsAttachPutInfo(m, enc, nullptr), 0);
  for (int i = 1; i <= 8; ++i) {
    const std::string n = "F" + std::to_string(i) + ".TXT";
    hostFile(n, bytesOf(100, i));
    ASSERT_EQ(ops_->AddAttachment(m, ("T:\\" + n).c_str(), 3, pstr(n).data()), 0) << n;
  }
  // Two parts from the commit, one for ENCRYPT.OVN and eight files make 11, the limit.
  EXPECT_EQ(parts(m).size(), kPmsPartsMax);
  const std::vector<std::string> names = names9(m);
  hostFile("LAST.TXT", "x");
  // A refused file must leave neither a descriptor nor a name, or attribute 9 would list an
  // attachment that has no part.
  EXPECT_EQ(ops_->AddAttachment(m, "T:\\LAST.TXT", 3, pstr("LAST.TXT").data()), kPmsTooManyParts);
  EXPECT_EQ(parts(m).size(), kPmsPartsMax);
  EXPECT_EQ(names9(m), names);
  ASSERT_EQ(pmsAttachListSave(m), 0);
  EXPECT_EQ(readAll(m, "F8.TXT"), bytesOf(100, 8));
  // Every attachment dropped leaves exactly entry 0.
  ASSERT_EQ(ops_->DiscardMessageFiles(m), 0);
  // The pack and ENCRYPT.OVN go as well as the eight files.
  EXPECT_EQ(parts(m).size(), 1u);
  EXPECT_EQ(pmsBodySlotsInUse(), 0);
}

TEST_F(NetAttach, SideObjectsReadWrittenDeletedAndCopied) {
  MsgHandle m = committed();
  const std::string big = bytesOf(10000, 5);
  const uint16_t a = newObject(m, big);
  const uint16_t b = newObject(m, "second");
  StreamHandle h = 0;
  ASSERT_EQ(ops_->OpenObject(m, a, 0, &h), 0);
  StreamHandle again = 0;
  ASSERT_EQ(ops_->OpenObject(m, a, 0, &again), 0);
  EXPECT_EQ(again, h);  // an open object answers its handle
  std::string buf(65535, '\0');
  uint32_t done = 0;
  // The length asked for may exceed the object: the read succeeds and done tells the 10000 bytes
  // there were. At offset 10000 it succeeds with 0.
  ASSERT_EQ(ops_->ReadObject(m, h, 0, 65535, reinterpret_cast<uint8_t*>(buf.data()), &done), 0);
  EXPECT_EQ(done, 10000u);
  EXPECT_EQ(buf.substr(0, done), big);
  ASSERT_EQ(ops_->ReadObject(m, h, 10000, 65535, reinterpret_cast<uint8_t*>(buf.data()), &done), 0);
  EXPECT_EQ(done, 0u);
  ASSERT_EQ(ops_->ReadObject(m, h, 0, 5000, reinterpret_cast<uint8_t*>(buf.data()), &done), 0);
  EXPECT_EQ(buf.substr(0, 5000), big.substr(0, 5000));
  ASSERT_EQ(ops_->ReadObject(m, h, 5000, 5000, reinterpret_cast<uint8_t*>(buf.data()), &done), 0);
  EXPECT_EQ(buf.substr(0, 5000), big.substr(5000));
  // A write after reading rewrites the object from empty.
  ASSERT_EQ(ops_->WriteObject(m, h, 0, 3, reinterpret_cast<const uint8_t*>("abc"), &done), 0);
  uint32_t size = 0;
  // Size 3 and not 10000 shows that nothing of the old contents remains behind the new bytes.
  ASSERT_EQ(ops_->GetObjectSize(m, h, &size), 0);
  EXPECT_EQ(size, 3u);
  ASSERT_EQ(ops_->CloseObject(m, h), 0);
  // One close ends the handle although the object was opened twice, so opens are not counted.
  EXPECT_EQ(ops_->GetObjectSize(m, h, &size), kPkoNotFound);
  EXPECT_EQ(objectData(m, a), "abc");
  EXPECT_EQ(objectData(m, b), "second");
  // An object that grows while another was written after it does not run into it.
  StreamHandle hb = 0;
  ASSERT_EQ(ops_->OpenObject(m, a, 1, &h), 0);
  ASSERT_EQ(ops_->WriteObject(m, h, 0, 3, reinterpret_cast<const uint8_t*>("abc"), &done), 0);
  ASSERT_EQ(ops_->OpenObject(m, b, 1, &hb), 0);
  ASSERT_EQ(ops_->WriteObject(m, hb, 0, 3, reinterpret_cast<const uint8_t*>("xyz"), &done), 0);
  // Object b was written after the first three bytes of a. If a simply went on in the file behind
  // its old end, "defg" would land on "xyz".
  ASSERT_EQ(ops_->WriteObject(m, h, 3, 4, reinterpret_cast<const uint8_t*>("defg"), &done), 0);
  // Object a ends at 7, so a write at 9 would leave a hole of two bytes; it is refused, and the
  // object keeps its length.
  EXPECT_EQ(ops_->WriteObject(m, h, 9, 1, reinterpret_cast<const uint8_t*>("!"), &done), kPmsBadArgument);
  ASSERT_EQ(ops_->CloseObject(m, h), 0);
  ASSERT_EQ(ops_->CloseObject(m, hb), 0);
  EXPECT_EQ(objectData(m, a), "abcdefg");
  EXPECT_EQ(objectData(m, b), "xyz");
  // Deleting one leaves the other.
  uint8_t exists = 0;
  ASSERT_EQ(ops_->DeleteObject(m, body_, b), 0);
  ASSERT_EQ(ops_->ObjectExists(m, body_, b, &exists), 0);
  EXPECT_EQ(exists, 0);
  ASSERT_EQ(ops_->ObjectExists(m, body_, a, &exists), 0);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(ops_->DeleteObject(m, body_, b), kPkoNotFound);
  // Copying an object of exactly 8192 bytes; from a message no longer there: 0.
  const uint16_t c = newObject(m, bytesOf(8192, 6));
  MsgHandle target = committed();
  uint16_t made = 0;
  // Object c was made after the last commit of m, so the copy has to find it among the objects of
  // the open message.
  ASSERT_EQ(ops_->CopyObject(target, folder_, m->id, body_, c, &made), 0);
  EXPECT_NE(made, 0);
  EXPECT_EQ(objectData(target, made), bytesOf(8192, 6));
  MsgId gone = m->id;
  gone.bytes[0] = 'Z';
  ASSERT_EQ(ops_->CopyObject(target, folder_, gone, body_, c, &made), 0);
  // A missing source is not an error: the status is 0 and only the number 0 tells that nothing was
  // copied.
  EXPECT_EQ(made, 0);
}

TEST_F(NetAttach, ObjectsStayReadableAcrossCommitsAtEachRevision) {
  for (uint16_t r : {6, 9}) {
    SCOPED_TRACE(r);
    revision(r);
    MsgHandle m = created();
    set(m, 3, textValue("Objects"));
    const std::string one = bytesOf(3000, 7), two = bytesOf(5000, 8);
    const uint16_t a = newObject(m, one), b = newObject(m, two);
    // Only a is listed in the attribute. Object b is left out on purpose of the value, which is
    // why one number is expected after the reload.
    AttrValue v = objectValue(a);
    set(m, body_, v);
    ASSERT_EQ(ops_->WriteMessage(m), 0);
    (void)b;
    const MsgId id = m->id;
    release(m);
    // Read back: the object lies in ATTRIBS.OVN.
    MsgHandle back = reopened(id);
    ASSERT_EQ(ops_->ReadMessage(back), 0);
    // The number is taken from the reloaded value and not from a, so the test doesn't rely on
    // numbers surviving the commit.
    std::vector<uint32_t> numbers = objectNumbers(back);
    ASSERT_EQ(numbers.size(), 1u);
    EXPECT_EQ(objectData(back, numbers[0]), one);
    EXPECT_EQ(pmsMsgData(back)->pack->location, 1);
    // A second commit moves it into the temporary file and rewrites the pack.
    set(back, note_, longText("changed"));
    ASSERT_EQ(ops_->WriteMessage(back), 0);
    EXPECT_EQ(pmsMsgData(back)->pack->location, 2);
    // The number read before the commit must still lead to the data after the move, since the open
    // message keeps using it.
    EXPECT_EQ(objectData(back, numbers[0]), one);
    EXPECT_EQ(tempFiles(), 1u);
    release(back);
    EXPECT_EQ(tempFiles(), 0u);  // gone with the message
    // Reading once more from the store proves that the rewritten pack holds the object, now that
    // the temporary file is gone.
    MsgHandle third = reopened(id);
    ASSERT_EQ(ops_->ReadMessage(third), 0);
    numbers = objectNumbers(third);
    ASSERT_EQ(numbers.size(), 1u);
    EXPECT_EQ(objectData(third, numbers[0]), one);
    EXPECT_EQ(pmsBodySlotsInUse() <= 1, true);  // the pack read stream of the open object list
    release(third);
    EXPECT_EQ(pmsBodySlotsInUse(), 0);
  }
}

TEST_F(NetAttach, ACopyFromASourceThatEndsEarlyFails) {
  hostFile("SHORT.BIN", "12345");
  hostFile("TARGET.BIN", "");
  StreamHandle from = 0, to = 0;
  ASSERT_EQ(fstrOpen("T:\\SHORT.BIN", "r", "r", &from), 0);
  ASSERT_EQ(fstrOpen("T:\\TARGET.BIN", "w", "r", &to), 0);
  // The source has 5 of the 10 bytes asked for; running out early has to be reported, not taken as
  // a shorter copy.
  EXPECT_EQ(pmsCopyStreamRange(&from, &to, 10), kPmsShortWrite);
  ASSERT_EQ(fstrSeek(&from, 0, 0), 0);
  EXPECT_EQ(pmsCopyStreamRange(&from, &to, 5), 0);
  fstrClose(&from);
  fstrClose(&to);
  // Only the first five bytes are compared: the target is not rewound between the two copies, so
  // more may follow them.
  EXPECT_EQ(hostBytes(host("TARGET.BIN")).substr(0, 5), "12345");
}

TEST_F(NetAttach, TheTemporaryObjectFileGoesOnEveryPath) {
  // A failed object write: the message keeps its file until it is freed.
  MsgHandle m = committed();
  newObject(m, "kept");
  const std::string temp = pmsMsgData(m)->pack->tempPath;
  ASSERT_FALSE(temp.empty());
  // The countdown is static and would carry over into later work, so it is set back to 0 right
  // after the write.
  WriteFault::countdown = 1;
  StreamHandle h = 0;
  uint16_t n = 0;
  ASSERT_EQ(ops_->CreateObject(m, &h, &n), 0);
  std::string big = bytesOf(20000, 9);
  uint32_t done = 0;
  // The status is left unchecked on purpose; what counts is that the temporary file stays while
  // the message lives and goes when it is freed.
  ops_->WriteObject(m, h, 0, uint32_t(big.size()), reinterpret_cast<const uint8_t*>(big.data()), &done);
  WriteFault::countdown = 0;
  EXPECT_EQ(tempFiles(), 1u);
  release(m);
  EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(NetAttach, AddAttachmentWithFailingPartWritesKeepsDescriptorsAndPartsInStep) {
  MsgHandle m = committed();
  hostFile("BIG.BIN", bytesOf(20000, 10));
  const size_t before = parts(m).size();
  const std::vector<std::string> names = names9(m);
  int failed = 0;
  // Round k lets k store calls through before the fault, so the failure moves through the steps of
  // adding a file. Each round retries the same name on the same message, which works only if the
  // last failure left nothing behind.
  for (int k = 0; k <= 6; ++k) {
    SCOPED_TRACE(k);
    for (const char* call : {"PkoStoreMailBodyPart", "PkoStoreMailBodyPart2"})
      ASSERT_EQ(pko::adminAddFault(std::string("fail ") + call + " 3002 after " + std::to_string(k)), pko::kOk);
    const StatusCode st = ops_->AddAttachment(m, "T:\\BIG.BIN", 3, pstr("BIG.BIN").data());
    pko::adminClearFaults();
    if (st == 0) break;
    ++failed;
    EXPECT_EQ(parts(m).size(), before);
    EXPECT_EQ(names9(m), names);
  }
  // Guards the loop itself: if the first round had succeeded, no failure would have been tested at
  // all.
  EXPECT_GT(failed, 0);
  EXPECT_EQ(readAll(m, "BIG.BIN"), bytesOf(20000, 10));
  EXPECT_EQ(pmsBodySlotsInUse(), 0);
}

TEST_F(NetAttach, TheFlagsOfAttribute149) {
  for (int combo = 0; combo < 16; ++combo) {
    SCOPED_TRACE(combo);
    // The bits 1, 2, 4 and 8 stand for attributes 20, 92, 47 and 25. Combination 5, for example,
    // sets 20 and 47.
    const bool r = combo & 1, a = combo & 2, f = combo & 4, u = combo & 8;
    MsgHandle m = created();
    for (auto [attr, on] : {std::pair{20, r}, {92, a}, {47, f}, {25, u}}) {
      AttrValue v;
      valSetBool(&v, on);
      ASSERT_EQ(msgSetReplace(m, uint16_t(attr), &v), 0);
    }
    for (MsgAttrEntry& e : m->attrs) e.changed = 0;  // as stored: no coupling
    // 9 is neither of the two valid answers, so a call that writes nothing is noticed.
    uint8_t needed = 9;
    ASSERT_EQ(pmsFlagsNeeded(m, &needed), 0);
    // Attribute 20 without 92, or 47 without 25, makes the attribute unneeded. Combination 1 gives
    // 0 and stores nothing; 3 gives 1 and stores 3; 0 gives 1 and stores the value 0.
    EXPECT_EQ(needed, ((a || !r) && (u || !f)) ? 1 : 0);
    ASSERT_EQ(pmsFlagsSave(m), 0);
    const MsgAttrEntry* e = entry(m, 149);
    if (needed) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(valLongOf(e->value), combo);
    } else {
      EXPECT_EQ(e, nullptr);
    }
    // A second save changes nothing.
    for (MsgAttrEntry& x : m->attrs) x.changed = 0;
    // Cleared so that the next check shows whether the save touched the message; an equal value
    // must not mark it as changed.
    m->flags &= uint8_t(~kMsgChanged);
    ASSERT_EQ(pmsFlagsSave(m), 0);
    EXPECT_EQ(m->flags & kMsgChanged, 0);
    // Loading the bits into a message with other values sets them back.
    MsgHandle other = created();
    AttrValue bits;
    valSetLong(&bits, combo);
    ASSERT_EQ(msgSetReplace(other, 149, &bits), 0);
    // All four start as true, so each bit that is 0 in the value has to clear its attribute
    // visibly.
    for (uint16_t x : {20, 92, 47, 25}) ASSERT_EQ(msgSetTrue(other, x), 0);
    ASSERT_EQ(pmsFlagsLoad(other), 0);
    if (combo != 0) {
      EXPECT_EQ(msgGetBoolRaw(other, 20), r);
      EXPECT_EQ(msgGetBoolRaw(other, 92), a);
      EXPECT_EQ(msgGetBoolRaw(other, 47), f);
      EXPECT_EQ(msgGetBoolRaw(other, 25), u);
    } else {
      EXPECT_TRUE(msgGetBoolRaw(other, 20));  // 0 sets nothing
    }
    MessageSummary s;
    // Bit 0x01 belongs to none of the flags and must survive. Combination 5 gives 0x41: 0x40 for
    // attribute 20 plus the untouched 0x01, as attribute 47 has no bit in the summary.
    s.flags = 0x04 | 0x20 | 0x40 | 0x01;
    ASSERT_EQ(pmsFlagsToSummary(uint32_t(combo), &s), 0);
    if (combo == 0) {
      EXPECT_EQ(s.flags, 0x65);
    } else {
      EXPECT_EQ(s.flags, 0x01 | (r ? 0x40 : 0) | (a ? 0x20 : 0) | (u ? 0x04 : 0));
    }
  }
}

TEST_F(NetAttach, FlagsSurviveACommitThatCouplesTheReadMarks) {
  MsgHandle m = created();
  set(m, 3, textValue("Flags"));
  AttrValue t;
  valSetBool(&t, true);
  set(m, 20, t);
  set(m, 47, t);
  ASSERT_EQ(ops_->WriteMessage(m), 0);
  const MsgId id = m->id;
  release(m);
  MsgHandle back = reopened(id);
  ASSERT_EQ(ops_->ReadMessage(back), 0);
  EXPECT_TRUE(msgGetBoolRaw(back, 47));
  set(back, 92, t);  // the unread mark clears read
  ASSERT_EQ(ops_->WriteMessage(back), 0);
  release(back);
  MsgHandle again = reopened(id);
  ASSERT_EQ(ops_->ReadMessage(again), 0);
  // Attribute 20 was never cleared directly; its new value comes from setting 92 and has to reach
  // the store, while 47 keeps its value.
  EXPECT_FALSE(msgGetBoolRaw(again, 20));
  EXPECT_TRUE(msgGetBoolRaw(again, 92));
  EXPECT_TRUE(msgGetBoolRaw(again, 47));
}

}  // namespace

namespace {

// Files of the stand-in's root holding the bytes.
size_t filesHolding(const std::string& root, const std::string& bytes) {
  size_t n = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    // Each file is read whole and in binary, so the bytes are found at any position, also inside a
    // larger container file.
    const std::string s((std::istreambuf_iterator<char>(f)), {});
    if (s.find(bytes) != std::string::npos) ++n;
  }
  return n;
}

TEST_F(NetAttach, ASharedModeSendStoresTheLocalFileAndSendsFromTheFolder) {
  const std::string mine = "attachment bytes 7f3a9c";
  hostFile("SEND.TXT", mine);
  MsgHandle m = committed();
  ASSERT_EQ(ops_->AddAttachment(m, nullptr, 1, pstr("T:\\SEND.TXT").data()), 0);
  ASSERT_EQ(ops_->WriteMessage(m), 0);
  const PkoSessionState& s = pkoState();
  ASSERT_EQ(pko::PkoStoreMailRecipient(s.session, pmsMsgIdText(m->id), 1, kBob), pko::kOk);
  // Writing the message has recorded only the name, so the service's files don't hold the bytes
  // yet; the send has to store them first.
  EXPECT_EQ(filesHolding(root_, mine), 0u);
  ASSERT_EQ(pkoxmitSendStored(m, nullptr, true, false, false), 0);
  // Ann's copy in her folder and Bob's delivered one.
  EXPECT_GE(filesHolding(root_, mine), 2u);
  EXPECT_EQ(pmsBodySlotsInUse(), 0);
}

}  // namespace

namespace {

// Attribute 9 is declared a list of type-8 texts: the names the store sets
// there (a new ATTRIBS.OVN, a loaded part list) have that type, or the
// message layer refuses them with 129 in the program and the write fails.
TEST_F(NetAttach, AttachmentNamesHaveTheDeclaredListType) {
  MsgHandle m = created();
  set(m, 3, textValue("Names"));
  ASSERT_EQ(pmsAttachNameAdd(m, pstr("A.TXT").data(), 0), 0);
  ASSERT_EQ(pmsAttachNameAdd(m, pstr("B.TXT").data(), 0), 0);
  AttrValue v;
  ASSERT_EQ(msgGetRaw(m, 9, &v), 0);
  // 0x8008 is the list bit 0x8000 with element type 8. Removing a name below must keep this type
  // as well.
  EXPECT_EQ(v.type, 0x8008);
  ASSERT_EQ(pmsAttachNameRemove(m, pstr("A.TXT").data()), 0);
  ASSERT_EQ(msgGetRaw(m, 9, &v), 0);
  EXPECT_EQ(v.type, 0x8008);
  release(m);
}

}  // namespace
