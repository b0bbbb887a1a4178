// Body-part streams over the network stand-in: slots, buffers, the chunk
// calls made in each mode, the text part's terminating zero, the window and
// scratch-file rewrites, and every chunk and size call failing in turn.
#include <cstdio>
#include <cstring>
#include <set>

#include "fstr.h"
#include "pms_test_util.h"

using namespace pelkotest;

namespace {

// Drives the pmsStream calls on body parts of one new message and checks the result against the
// service's own copy. A test picks a mode, which sets the chunk size and the calls used, then
// opens a part, works on the stream and closes it, since written bytes may reach the service only
// at the close. The helpers server and putServer go round the streams with direct chunk calls, so
// a stream error can't hide itself. These names serve both to count calls and to choose which one
// is made to fail.
const char* const kCalls[] = {"PkoGetMailBodyPartSize", "PkoGetMailBodyPart", "PkoGetMailBodyPart2",
                              "PkoStoreMailBodyPart", "PkoStoreMailBodyPart2"};

// Classic and Extended move chunks of 1024 bytes, Large chunks of 4096. Classic also doesn't know
// the size of an attachment, which changes how sizes are reported and how overwrites are done.
enum class Mode { Classic, Extended, Large };
const char* modeName(Mode m) { return m == Mode::Classic ? "classic" : m == Mode::Extended ? "extended" : "large"; }

// Neighbouring bytes step by 7 letters, so pattern(3) is "aho", and the sequence repeats after 26.
// Neither 1024 nor 4096 is a multiple of 26, so neighbouring chunks differ; another seed shifts
// the letters.
std::string pattern(size_t n, size_t seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + seed) % 26);
  return s;
}

class Streams : public Folders {
 protected:
  // The base class must run first: it makes drive T: and logs in, and both the scratch directory
  // and the new envelope depend on that.
  void SetUp() override {
    Folders::SetUp();
    // Empties the slots, so that the first open of a test gets handle 100.
    pmsBodyResetForTest();
    std::filesystem::create_directories(drive_ + "/TMP");
    ASSERT_EQ(envSetTempDir("T:\\TMP\\"), 0);
    const PkoSessionState& s = pkoState();
    ASSERT_EQ(pko::PkoInitNewMailEnvelope(s.session, id_), pko::kOk);
    idBytes_.fill(0);
    // At most 13 of the 14 bytes are copied, so the id always ends with a zero.
    std::memcpy(idBytes_.data(), id_.data(), std::min<size_t>(id_.size(), 13));
    // Drops the calls made by the login and the envelope from the counts.
    pko::resetCallCounts();
  }
  // Streams and faults go before the base class ends the session, so a fault left by a failed test
  // can't hit the calls made there or in the next test.
  void TearDown() override {
    pmsBodyResetForTest();
    pko::adminClearFaults();
    Folders::TearDown();
  }

  // Changes only our own session state: Classic is not extended with revision 8, Extended is
  // extended with 8, Large is extended with 9. The helpers server and putServer don't look at it.
  void setMode(Mode m) {
    PkoSessionState& s = pkoState();
    s.extended = m != Mode::Classic;
    s.mailRevision = m == Mode::Large ? 9 : 8;
  }
  static uint32_t q(Mode m) { return m == Mode::Large ? 4096 : 1024; }

  // The tests use access 1 to read, 2 to write and 4 for both; 3 is refused.
  StatusCode open(uint16_t part, uint16_t access, StreamHandle* h) {
    return pmsStreamOpen("General", idBytes_.data(), part, access, h);
  }
  // Bytes of a part as the service keeps them, read with the chunk calls.
  std::string server(uint16_t part) {
    // Reads in chunks of 4096 whatever the mode. A part that can't be read gives an empty string,
    // the same as an empty part.
    const PkoSessionState& s = pkoState();
    std::string out;
    uint8_t buf[4096];
    for (uint16_t k = 0;; ++k) {
      uint16_t n = 0;
      if (pko::PkoGetMailBodyPart2(s.session, s.savedLogin, "General", id_, part, buf, k, n) != pko::kOk) break;
      out.append(reinterpret_cast<char*>(buf), n);
      if (n < 4096) break;
    }
    return out;
  }
  void putServer(uint16_t part, const std::string& bytes) {
    const PkoSessionState& s = pkoState();
    // The condition is <= so that the last chunk is always a short one: 5000 bytes go as 4096 and
    // 904, 4096 bytes as 4096 and 0, and an empty string as one empty chunk.
    for (size_t k = 0; k * 4096 <= bytes.size(); ++k) {
      const size_t n = std::min<size_t>(4096, bytes.size() - k * 4096);
      ASSERT_EQ(pko::PkoStoreMailBodyPart2(s.session, s.savedLogin, "General", id_, part,
                                           reinterpret_cast<const uint8_t*>(bytes.data() + k * 4096), uint16_t(n),
                                           uint16_t(k), 1, 0),
                pko::kOk);
    }
  }
  static size_t calls(const char* name) { return pko::callCount(name); }
  static size_t allCalls() {
    size_t n = 0;
    for (const char* c : kCalls) n += pko::callCount(c);
    return n;
  }
  // Empty data makes no write call at all. The progress in done is updated before the status is
  // checked, so it includes bytes taken by a call that then failed. A short write without an error
  // is turned into status 28.
  static StatusCode writeAll(StreamHandle* h, const std::string& data, size_t piece = 5000, size_t* done = nullptr) {
    size_t at = 0;
    while (at < data.size()) {
      const uint16_t n = uint16_t(std::min(piece, data.size() - at));
      uint16_t w = 0;
      StatusCode st = pmsStreamWrite(h, data.data() + at, n, &w);
      at += w;
      if (done) *done = at;
      if (st) return st;
      if (w != n) return 28;
    }
    return 0;
  }
  // Only a failure or a read of 0 bytes ends the loop; a short read doesn't. Bytes delivered along
  // with an error are kept, and status holds that of the last call.
  static std::string readAll(StreamHandle* h, size_t piece = 3000, StatusCode* status = nullptr) {
    std::string out;
    std::vector<char> buf(piece);
    for (;;) {
      uint16_t got = 0;
      StatusCode st = pmsStreamRead(h, buf.data(), uint16_t(piece), &got);
      out.append(buf.data(), got);
      if (status) *status = st;
      if (st || got == 0) break;
    }
    return out;
  }
  // Finds the service's file for the message on the host by its name, the id; empty if there is
  // none.
  std::string messageFile() const {
    for (auto& e : std::filesystem::recursive_directory_iterator(root_ + "/mail"))
      if (e.path().filename() == id_) return e.path().string();
    return "";
  }
  // Counts what is left in the scratch directory, so 0 after a close means the scratch file was
  // removed.
  size_t tempFiles() const {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(drive_ + "/TMP")) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  std::string id_;
  std::array<uint8_t, 14> idBytes_{};
};

TEST_F(Streams, TwentySlotsAndTheTwentyFirstOpenFails) {
  setMode(Mode::Large);
  putServer(1, "attachment one");
  StreamHandle h[21] = {};
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(open(1, 1, &h[i]), 0) << i;
    // The handle is 100 plus the slot number, so valid handles run from 100 to 119.
    EXPECT_EQ(h[i], StreamHandle(100 + i));
  }
  EXPECT_EQ(open(1, 1, &h[20]), 24);
  // The refused open took no slot.
  EXPECT_EQ(pmsBodySlotsInUse(), 20);
  // The others are intact, in any interleaving.
  for (int i = 19; i >= 0; --i) {
    char c[3] = {};
    uint16_t got = 0;
    // Each stream keeps its own position on the same part: stream 19 seeks to 4 and must read
    // "ch".
    ASSERT_EQ(pmsStreamSeek(&h[i], i % 5, 0), 0);
    ASSERT_EQ(pmsStreamRead(&h[i], c, 2, &got), 0);
    EXPECT_EQ(std::string(c, got), std::string("attachment one").substr(size_t(i % 5), 2));
  }
  for (auto& x : h)
    if (x) {
      EXPECT_EQ(pmsStreamClose(&x), 0);
    }
  EXPECT_EQ(pmsBodySlotsInUse(), 0);
  // Handle 100 is in range but its slot is closed by now, and 120 is one past the last slot; both
  // give 22.
  StreamHandle bad = 100;
  EXPECT_EQ(pmsStreamClose(&bad), 22);
  bad = 120;
  int32_t pos = 0;
  EXPECT_EQ(pmsStreamTell(&bad, &pos), 22);
  // Bad access, bad part, and no live session.
  StreamHandle x = 0;
  EXPECT_EQ(open(1, 3, &x), 129);
  EXPECT_EQ(open(11, 1, &x), 129);
  // The flag is put back right after the open, as the teardown still uses the session.
  pkoState().mailAlive = false;
  EXPECT_EQ(open(1, 1, &x), 98);
  pkoState().mailAlive = true;
  EXPECT_EQ(pmsBodySlotsInUse(), 0);
}

TEST_F(Streams, TheTextPartIsStoredWithOneZeroThatIsNeverDelivered) {
  for (Mode m : {Mode::Classic, Mode::Extended, Mode::Large}) {
    const uint32_t Q = q(m);
    // The lengths lie around chunk borders. With Q = 1024, a text of 1023 and its zero fill one
    // chunk exactly, while a text of 1024 leaves the zero alone in a second one.
    for (size_t len : {size_t(0), size_t(1), size_t(Q - 1), size_t(Q), size_t(3 * Q - 1), size_t(5 * Q - 1),
                       size_t(4 * Q + 17)}) {
      SCOPED_TRACE(std::string(modeName(m)) + " length " + std::to_string(len));
      setMode(m);
      const std::string text = pattern(len, len);
      StreamHandle w = 0;
      ASSERT_EQ(open(0, 2, &w), 0);
      // For length 0 nothing is written, yet the close must still store the zero.
      ASSERT_EQ(writeAll(&w, text), 0);
      ASSERT_EQ(pmsStreamClose(&w), 0);
      EXPECT_EQ(server(0), text + std::string(1, '\0'));
      pko::resetCallCounts();
      StreamHandle r = 0;
      ASSERT_EQ(open(0, 1, &r), 0);
      int32_t size = 0;
      ASSERT_EQ(pmsStreamSize(&r, &size), 0);
      // The size includes the zero, but reading and the position both stop before it: a text of
      // 1023 has size 1024 and ends at position 1023.
      EXPECT_EQ(size, int32_t(len + 1));
      EXPECT_EQ(readAll(&r), text);
      int32_t pos = 0;
      ASSERT_EQ(pmsStreamTell(&r, &pos), 0);
      EXPECT_EQ(pos, int32_t(len));
      uint8_t c = 0;
      // Starts at 7 so that the 0 checked below must come from the read itself.
      uint16_t got = 7;
      EXPECT_EQ(pmsStreamRead(&r, &c, 1, &got), 0);
      EXPECT_EQ(got, 0);
      EXPECT_EQ(pmsStreamGetc(&r), -1);
      ASSERT_EQ(pmsStreamClose(&r), 0);
      // Each chunk of text and zero is fetched once (k x Q - 1 bytes: k calls).
      const size_t chunks = (len + 1 + Q - 1) / Q;
      EXPECT_GE(calls(m == Mode::Large ? "PkoGetMailBodyPart2" : "PkoGetMailBodyPart"), chunks);
      // The exact count is asked only when text and zero fill whole chunks; otherwise further
      // calls are allowed.
      if ((len + 1) % Q == 0) {
        EXPECT_EQ(calls(m == Mode::Large ? "PkoGetMailBodyPart2" : "PkoGetMailBodyPart"), chunks);
      }
    }
  }
}

TEST_F(Streams, TheServiceFileHoldsTheTextAndOneZero) {
  setMode(Mode::Classic);
  // 2047 bytes and the zero make two full chunks of 1024. The file is then decoded by a separate
  // script, so the check doesn't rest on the service's own read calls.
  const std::string text = pattern(2 * 1024 - 1);
  StreamHandle w = 0;
  ASSERT_EQ(open(0, 2, &w), 0);
  ASSERT_EQ(writeAll(&w, text), 0);
  ASSERT_EQ(pmsStreamClose(&w), 0);
#ifdef OMAIL_PYTHON
  const std::string file = messageFile();
  ASSERT_FALSE(file.empty());
  const std::string cmd = std::string(OMAIL_PYTHON) + " " + OMAIL_TEST_DIR + "/fixtures/pkom_msg.py '" + file + "' 0";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  std::string hex;
  for (unsigned char ch : text + std::string(1, '\0')) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", ch);
    hex += two;
  }
  // The decoder's last line holds the part's bytes.
  EXPECT_EQ(out.substr(out.rfind("bytes ")), "bytes " + hex + "\n");
#else
  // Without Python the stored file isn't compared and the test counts as skipped.
  GTEST_SKIP() << "no python3";
#endif
}

TEST_F(Streams, SeeksAtTheEndsAndWithinTheBuffer) {
  setMode(Mode::Large);
  putServer(2, pattern(1000));
  StreamHandle h = 0;
  ASSERT_EQ(open(2, 4, &h), 0);
  // Past the end: the stream stands at the end; nothing to read.
  ASSERT_EQ(pmsStreamSeek(&h, 5000, 0), 0);
  int32_t pos = 0;
  ASSERT_EQ(pmsStreamTell(&h, &pos), 0);
  EXPECT_EQ(pos, 1000);
  EXPECT_EQ(pmsStreamGetc(&h), -1);
  // Origin 2 counts from the end: 1000 - 10 = 990.
  ASSERT_EQ(pmsStreamSeek(&h, -10, 2), 0);
  EXPECT_EQ(readAll(&h), pattern(1000).substr(990));
  // Within the read buffer: origin 1 moves only the buffer position.
  ASSERT_EQ(pmsStreamSeek(&h, 100, 0), 0);
  EXPECT_EQ(pmsStreamGetc(&h), pattern(1000)[100]);
  pko::resetCallCounts();
  // The read of byte 100 left the position at 101, so 50 further is 151.
  ASSERT_EQ(pmsStreamSeek(&h, 50, 1), 0);
  EXPECT_EQ(pmsStreamGetc(&h), pattern(1000)[151]);
  // Takes no character: it steps back one byte, which is then read again.
  ASSERT_EQ(pmsStreamUngetc(&h), 0);
  EXPECT_EQ(pmsStreamGetc(&h), pattern(1000)[151]);
  EXPECT_EQ(allCalls(), 0u);
  // Within a write buffer: the unwritten bytes stay where they are.
  ASSERT_EQ(pmsStreamSeek(&h, 1000, 0), 0);
  ASSERT_EQ(writeAll(&h, "0123456789"), 0);
  // The position goes from 1010 back to 1005, so "ab" replaces the digits 5 and 6 and the stream
  // stands at 1007, while the size stays 1010.
  ASSERT_EQ(pmsStreamSeek(&h, -5, 1), 0);
  ASSERT_EQ(writeAll(&h, "ab"), 0);
  // The counts were last reset before the seeks above, so neither those nor the two writes called
  // the service; the bytes go out at the close.
  EXPECT_EQ(allCalls(), 0u);
  int32_t size = 0;
  ASSERT_EQ(pmsStreamSize(&h, &size), 0);
  EXPECT_EQ(size, 1010);
  ASSERT_EQ(pmsStreamTell(&h, &pos), 0);
  EXPECT_EQ(pos, 1007);
  EXPECT_EQ(pmsStreamSeek(&h, 0, 3), 22);
  ASSERT_EQ(pmsStreamClose(&h), 0);
  EXPECT_EQ(server(2), pattern(1000) + "01234ab789");
  // A write-only stream sought to 0 has size 0.
  StreamHandle w = 0;
  ASSERT_EQ(open(3, 2, &w), 0);
  ASSERT_EQ(writeAll(&w, pattern(300)), 0);
  ASSERT_EQ(pmsStreamSeek(&w, 0, 2), 0);
  ASSERT_EQ(pmsStreamSize(&w, &size), 0);
  EXPECT_EQ(size, 300);
  ASSERT_EQ(pmsStreamSeek(&w, 0, 0), 0);
  ASSERT_EQ(pmsStreamSize(&w, &size), 0);
  EXPECT_EQ(size, 0);
  ASSERT_EQ(pmsStreamClose(&w), 0);
}

TEST_F(Streams, KnownSizesShrinkTheBufferAndUnknownOnesReport32760) {
  struct Case {
    Mode mode;
    uint16_t part;
    int32_t size;
    uint16_t buffer;
  };
  // A known size below the buffer's limit becomes the buffer size. The limit is four chunks: 4 x
  // 4096 = 16384 in large mode, which holds back the 20000-byte part, and 4 x 1024 = 4096
  // otherwise. Classic mode knows the size of text part 0 but not of parts 1 and 7, so these
  // report 32760 with a full buffer.
  const Case cases[] = {
      {Mode::Extended, 1, 100, 100},  {Mode::Large, 4, 100, 100},     {Mode::Classic, 0, 100, 100},
      {Mode::Classic, 1, 32760, 4096}, {Mode::Classic, 7, 32760, 4096}, {Mode::Large, 1, 20000, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(modeName(c.mode)) + " part " + std::to_string(c.part));
    // Where 32760 is expected the part really holds 100 bytes, so the reported size is no proof of
    // the content.
    putServer(c.part, pattern(c.size == 32760 ? 100 : size_t(c.size)));
    setMode(c.mode);
    StreamHandle h = 0;
    ASSERT_EQ(open(c.part, 1, &h), 0);
    int32_t size = 0;
    ASSERT_EQ(pmsStreamSize(&h, &size), 0);
    EXPECT_EQ(size, c.size);
    uint16_t buffer = 0;
    ASSERT_EQ(pmsBodyBufferSize(h, &buffer), 0);
    EXPECT_EQ(buffer, c.buffer);
    // An unknown size is learnt by reading; the text part drops its zero.
    const std::string back = readAll(&h);
    EXPECT_EQ(back.size(), c.size == 32760 ? 100u : size_t(c.size));
    ASSERT_EQ(pmsStreamClose(&h), 0);
  }
}

TEST_F(Streams, SmallOverwritesUseOneWindowAndOthersTheScratchFile) {
  struct Case {
    Mode mode;
    size_t partSize;
    uint32_t at;
    size_t count;
    size_t stores;  // most chunk stores of the overwrite
    bool scratch;
  };
  // In rows with scratch set, the stores value isn't used; the count is worked out from the part's
  // size below.
  const Case cases[] = {
      {Mode::Large, 200000, 100003, 10, 4, false},  // a window of four chunks
      {Mode::Large, 200000, 5, 10, 4, false},       // chunk 0 in large-chunk mode
      {Mode::Classic, 8000, 3000, 10, 4, false},
      {Mode::Extended, 8000, 3000, 10, 4, false},
      {Mode::Extended, 8000, 0, 10, 0, true},   // chunk 0 of a part of 4 x Q or more: the whole part
      {Mode::Extended, 8000, 5, 4096, 0, true}, // more than the window holds
      {Mode::Classic, 8000, 5, 4096, 0, true},
      // Outside extended mode an attachment's size is not known: its window
      // read shows a part of 4 x Q, and the whole part is rewritten (a
      // short chunk stored straight would have cut it).
      {Mode::Classic, 8000, 0, 10, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(modeName(c.mode)) + " at " + std::to_string(c.at));
    const std::string before = pattern(c.partSize, c.at);
    const std::string change(c.count, 'X');
    putServer(5, before);
    setMode(c.mode);
    StreamHandle h = 0;
    ASSERT_EQ(open(5, 4, &h), 0);
    ASSERT_EQ(pmsStreamSeek(&h, int32_t(c.at), 0), 0);
    // Reset after the open and the seek, so that the stores counted are those of the write and the
    // close.
    pko::resetCallCounts();
    ASSERT_EQ(writeAll(&h, change), 0);
    ASSERT_EQ(pmsStreamClose(&h), 0);
    std::string after = before;
    after.replace(c.at, c.count, change);
    EXPECT_EQ(server(5), after);
    const size_t stores = calls("PkoStoreMailBodyPart") + calls("PkoStoreMailBodyPart2");
    if (c.scratch) {
      // The whole part went through the file and back (a part that is a
      // multiple of Q ends with an empty chunk).
      EXPECT_EQ(stores, c.partSize / q(c.mode) + 1);
    } else {
      EXPECT_LE(stores, c.stores);
    }
    EXPECT_EQ(tempFiles(), 0u);
  }
}

TEST_F(Streams, AWritePastTheEndStoresAllNewBytes) {
  for (Mode m : {Mode::Classic, Mode::Extended, Mode::Large}) {
    SCOPED_TRACE(modeName(m));
    setMode(m);
    const std::string before = pattern(5000);
    putServer(6, before);
    StreamHandle h = 0;
    ASSERT_EQ(open(6, 4, &h), 0);
    // The write starts ten bytes before the old end, so it both overwrites and extends: 4990 +
    // 20000 = 24990.
    ASSERT_EQ(pmsStreamSeek(&h, 4990, 0), 0);
    const std::string add = pattern(20000, 3);
    ASSERT_EQ(writeAll(&h, add), 0);
    int32_t size = 0;
    ASSERT_EQ(pmsStreamSize(&h, &size), 0);
    // Classic mode goes on reporting 32760 for an attachment even after writing to it.
    EXPECT_EQ(size, m == Mode::Classic ? 32760 : 24990);
    ASSERT_EQ(pmsStreamClose(&h), 0);
    EXPECT_EQ(server(6), before.substr(0, 4990) + add);
    ASSERT_EQ(open(6, 1, &h), 0);
    ASSERT_EQ(pmsStreamSize(&h, &size), 0);
    if (m != Mode::Classic) {
      EXPECT_EQ(size, 24990);
    }
    ASSERT_EQ(pmsStreamClose(&h), 0);
    EXPECT_EQ(tempFiles(), 0u);
  }
}

TEST_F(Streams, APartNeverStoredReadsAsEmptyAndTakesNewBytesInEveryMode) {
  // Moves on by one for each mode, because the part used before has been stored by then.
  uint16_t part = 2;
  for (Mode m : {Mode::Classic, Mode::Extended, Mode::Large}) {
    SCOPED_TRACE(modeName(m));
    setMode(m);
    StreamHandle h = 0;
    ASSERT_EQ(open(part, 1, &h), 0);
    // Starts at 1 so that the 0 expected below must come from the read.
    StatusCode st = 1;
    EXPECT_EQ(readAll(&h, 100, &st), "");
    EXPECT_EQ(st, 0);
    ASSERT_EQ(pmsStreamClose(&h), 0);
    ASSERT_EQ(open(part, 4, &h), 0);
    ASSERT_EQ(writeAll(&h, "new bytes"), 0);
    ASSERT_EQ(pmsStreamClose(&h), 0);
    EXPECT_EQ(server(part), "new bytes");
    ++part;
  }
}

TEST_F(Streams, AFailedFlushAtCloseLeavesTheSlotOpenUntilASecondClose) {
  setMode(Mode::Large);
  StreamHandle h = 0;
  ASSERT_EQ(open(1, 2, &h), 0);
  ASSERT_EQ(writeAll(&h, pattern(100)), 0);
  // The fault hits one store only, so the second close below meets a working service.
  ASSERT_EQ(pko::adminAddFault("fail PkoStoreMailBodyPart2 3004"), pko::kOk);
  EXPECT_EQ(pmsStreamClose(&h), kPkoMailFailure);
  // The handle stays valid after the failed close, and the caller must close again or the slot is
  // lost.
  EXPECT_EQ(pmsBodySlotsInUse(), 1);
  EXPECT_EQ(pmsStreamClose(&h), 0);
  EXPECT_EQ(pmsBodySlotsInUse(), 0);
  // A truncated part is empty on the server.
  putServer(1, pattern(50));
  ASSERT_EQ(open(1, 4, &h), 0);
  ASSERT_EQ(pmsStreamTruncate(&h), 0);
  ASSERT_EQ(pmsStreamClose(&h), 0);
  EXPECT_EQ(server(1), "");
}

// A scenario over one part, with the status and the bytes moved it ended with.
struct Outcome {
  StatusCode status = 0;
  size_t moved = 0;
};

// Runs each scenario once without faults to learn how often it makes each call, then once more for
// each of those calls with just that one failing. The error must come back to the caller and leave
// neither an open slot nor a scratch file.
TEST_F(Streams, EveryChunkAndSizeCallFailingInTurn) {
  struct Scenario {
    const char* name;
    Mode mode;
    int kind;  // 0 write a text, 1 read a part, 2 overwrite chunk 0 (scratch file), 3 window overwrite
  };
  const Scenario scenarios[] = {
      {"write text large", Mode::Large, 0},   {"write text classic", Mode::Classic, 0},
      {"read large", Mode::Large, 1},         {"read classic", Mode::Classic, 1},
      {"scratch classic", Mode::Classic, 2},  {"window large", Mode::Large, 3},
  };
  // 9000 bytes take three chunks of 4096 or nine of 1024, so there are first, middle and last
  // chunks to fail.
  const std::string text = pattern(9000);
  // Returns the first error met. A failing close counts only if all before it went well, but it
  // still has to be followed by a second close.
  auto run = [&](const Scenario& sc) {
    Outcome o;
    StreamHandle h = 0;
    const uint16_t part = sc.kind == 0 ? 0 : 1;
    const uint16_t access = sc.kind == 0 ? 2 : sc.kind == 1 ? 1 : 4;
    // A failed open leaves no slot, so there is nothing to close.
    if ((o.status = open(part, access, &h))) return o;
    if (sc.kind == 0) {
      o.status = writeAll(&h, text, 6000, &o.moved);
    } else if (sc.kind == 1) {
      o.moved = readAll(&h, 6000, &o.status).size();
    } else {
      // Offset 5001 lies in the second chunk of 4096; without the seek, the overwrite starts in
      // chunk 0.
      if (sc.kind == 3) o.status = pmsStreamSeek(&h, 5001, 0);
      if (!o.status) o.status = writeAll(&h, "XXXXXXXXXX", 10, &o.moved);
    }
    StatusCode closed = pmsStreamClose(&h);
    if (closed) {
      if (!o.status) o.status = closed;
      // The single fault is used up by the first close, so this one must succeed and free the
      // slot.
      EXPECT_EQ(pmsStreamClose(&h), 0) << sc.name;
    }
    return o;
  };
  size_t failed = 0;
  for (const Scenario& sc : scenarios) {
    setMode(sc.mode);
    putServer(1, text);
    pko::resetCallCounts();
    const Outcome clean = run(sc);
    ASSERT_EQ(clean.status, 0) << sc.name;
    std::vector<std::pair<std::string, size_t>> counts;
    // Copied before the loop, as the runs below go on changing the counters.
    for (const char* c : kCalls) counts.emplace_back(c, calls(c));
    for (auto& [call, count] : counts)
      for (size_t n = 0; n < count; ++n) {
        SCOPED_TRACE(std::string(sc.name) + ": " + call + " call " + std::to_string(n + 1));
        // The part is restored before the fault is set; otherwise a fault on PkoStoreMailBodyPart2
        // would hit this store and not the scenario's.
        putServer(1, text);
        ASSERT_EQ(pko::adminClearFaults(), pko::kOk);
        // Lets n calls through and fails the next one once: n = 2 fails the third call.
        ASSERT_EQ(pko::adminAddFault("fail " + call + " 3004 1 after " + std::to_string(n)), pko::kOk);
        const Outcome o = run(sc);
        ++failed;
        EXPECT_EQ(o.status, kPkoMailFailure);
        EXPECT_LE(o.moved, clean.moved);
        EXPECT_EQ(pmsBodySlotsInUse(), 0);
        EXPECT_EQ(tempFiles(), 0u);
        std::vector<std::string> left;
        ASSERT_EQ(pko::adminListFaults(left), pko::kOk);
        // An empty list shows that the fault was really met, so the run above didn't succeed or
        // fail for another reason.
        EXPECT_TRUE(left.empty());
      }
  }
  // Each scenario met several calls: the size call, chunk reads and stores.
  EXPECT_GE(failed, 30u);
}

TEST_F(Streams, FileStreamsBelowOneHundredGoToTheBufferedStreams) {
  StreamHandle f = 0;
  ASSERT_EQ(fstrOpen("T:\\TMP\\PLAIN.TXT", "w+", "", &f), 0);
  // Handles below 100 belong to the buffered file streams, which is how the pmsStream calls tell
  // the two kinds apart.
  ASSERT_LT(f, 100);
  uint16_t w = 0;
  ASSERT_EQ(pmsStreamWrite(&f, "hello", 5, &w), 0);
  ASSERT_EQ(pmsStreamSeek(&f, 1, 0), 0);
  EXPECT_EQ(pmsStreamGetc(&f), 'e');
  int32_t size = 0;
  ASSERT_EQ(pmsStreamSize(&f, &size), 0);
  EXPECT_EQ(size, 5);
  ASSERT_EQ(fstrClose(&f), 0);
  // And the buffered streams' routing reaches body parts once installed.
  pelkoInstall();
  setMode(Mode::Large);
  StreamHandle h = 0;
  ASSERT_EQ(open(2, 2, &h), 0);
  // The same stream can be written through the general calls, which pass a handle of 100 or more
  // on to the body parts.
  ASSERT_EQ(fstrNumWrite(&h, "routed", 6, &w), 0);
  uint32_t pos = 0;
  ASSERT_EQ(fstrNumTell(&h, &pos), 0);
  EXPECT_EQ(pos, 6u);
  ASSERT_EQ(pmsStreamClose(&h), 0);
  EXPECT_EQ(server(2), "routed");
  // Takes the routing out again, so that later tests start without it.
  fstrSetBodyPartOps(nullptr);
}

}  // namespace
