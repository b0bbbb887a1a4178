// Receiving: poll timers, the inbox-room test, the receive loop.
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dosfs.h"
#include "intl.h"
#include "mtl_test_util.h"
#include "mtlpack.h"
#include "tm.h"
#include "tmr.h"
#include "win.h"
#include "winprofile.h"

namespace {

// ---- clock -----------------------------------------------------------------------------
uint32_t gTick = 1000;
// Time stands still until a test changes gTick, so a test can stop one step short of a timer's end
// and then cross it exactly.
uint32_t tick() { return gTick; }

// The fixed date and time let a test call tmNowValue after receiving and compare it for equality
// with the time stamped on the message.
void readDate(TmSystemDate* d) {
  d->year = 1996;
  d->month = 3;
  d->day = 14;
  d->dayOfWeek = 4;
}
void readTime(TmSystemTime* t) {
  t->hour = 10;
  t->minute = 20;
  t->second = 30;
}
TmSeams makeTmSeams() {
  TmSeams s;
  s.readDate = readDate;
  s.readTime = readTime;
  return s;
}
const TmSeams kTmSeams = makeTmSeams();

// ---- the program's resources through the international module ---------------------------
// Standard texts of list 1031 and the translation tables (ISO 8859 and 850 to 437, each with one byte that
// differs from its own value).
std::vector<uint8_t> strList(const std::vector<std::string>& texts) {
  // The count goes out high byte first, then each text follows with a one-byte length, so a text
  // may hold at most 255 bytes. {"Memo"} becomes 0, 1, 4, M, e, m, o.
  std::vector<uint8_t> out = {uint8_t(texts.size() >> 8), uint8_t(texts.size())};
  for (const std::string& t : texts) {
    out.push_back(uint8_t(t.size()));
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}
constexpr uint8_t kIsoE = 0xE9, kPcE = 0x82, kCp850Slash = 0x9B, kPcSlash = 0xED;

// Last stop for resource requests: serveSettings passes on what it does not know, and anything
// unknown here too ends in 67. The type is read as exactly four characters, so it needs no
// terminator.
StatusCode serveIntl(const char* type, int16_t id, std::vector<uint8_t>* out) {
  const std::string t(type, 4);
  if (t == "STR#" && id == 1031) {
    *out = strList({"Memo", "Phone", "Form", "Report"});
    return 0;
  }
  if (t != "HEXA") return 67;
  if (id == 1600) {
    *out = {};
    // The words form triples of source set, target set and table number, low byte first, unlike
    // the high-byte-first counts of the lists. 8859 (0x229B) is therefore stored as 9B, 22. The
    // third word must match a table number served below.
    for (uint16_t w : {uint16_t(8859), uint16_t(437), uint16_t(2000), uint16_t(850), uint16_t(437), uint16_t(2001)}) {
      out->push_back(uint8_t(w));
      out->push_back(uint8_t(w >> 8));
    }
    return 0;
  }
  if (id != 2000 && id != 2001) return 67;
  out->resize(256);
  // Starting from the identity table means a changed text proves which table was used: 2000
  // touches only kIsoE and 2001 only kCp850Slash.
  for (size_t b = 0; b < 256; ++b) (*out)[b] = uint8_t(b);
  if (id == 2000) (*out)[kIsoE] = kPcE;
  if (id == 2001) (*out)[kCp850Slash] = kPcSlash;
  return 0;
}
// The international settings of a program running in code page 437: an
// The built-in ASCII character table, empty format records and WIN.INI keys.
uint16_t gLanguage = 437;
// gLanguage is read on each request, high byte first at offsets 8 and 9 of NUM# 1536 (437 gives
// 01, B5). Changing it therefore has an effect when the international module loads that resource
// again.
StatusCode serveSettings(const char* type, int16_t id, std::vector<uint8_t>* out) {
  const std::string t(type, 4);
  if (t == "INTL" && (id == 1536 || id == 1537)) {
    out->assign(64, 0);
  } else if (t == "CHAR" && id == 1536) {
    out->assign(intlBuiltinCharTable(), intlBuiltinCharTable() + 1026);
  } else if (t == "HEXA" && (id == 1537 || id == 1538 || id == 1539 || id == 1542)) {
    out->clear();
  } else if (t == "NUM#" && id == 1536) {
    *out = {0, 3, 0, 0, 0, 0, 0, 0, uint8_t(gLanguage >> 8), uint8_t(gLanguage), 0, 0, 0, 0};
  } else if (t == "NUM#" && id == 1537) {
    *out = {0, 0};
  } else if (t == "CST#" && id == 1536) {
    // The length must be given because the keys hold zero bytes: 4 + 1 + 8 + 1 = 14. Without it
    // the string would end after "intl" and the list, whose count says two, would be short.
    const std::string keys("intl\0iCountry\0", 14);
    *out = {0, 2};
    out->insert(out->end(), keys.begin(), keys.end());
  } else {
    return serveIntl(type, id, out);
  }
  return 0;
}
// The flag is set whether or not the resource exists; a missing one is told by the status alone.
StatusCode serveSettingsMapped(const char* type, int16_t id, std::vector<uint8_t>* out, bool* mapped) {
  *mapped = true;
  return serveSettings(type, id, out);
}
const IntlResourceOps kIntl = {serveSettings, serveSettingsMapped};

// ---- open messages --------------------------------------------------------------------
struct Message {
  std::vector<MtlAttrEntry> entries;
  // Set through msgMark alone, so a test can tell whether the code under test reported a change to
  // the message, apart from the marks on single entries.
  bool changed = false;
  bool closed = false;
  bool packed = false;  // carries a packed-attributes attachment that cannot be read
  uint8_t id = 0;
};

// The access functions get the handle as void* and cast it straight to Message, so whatever is put
// into a Delivery or passed to the mtl functions here must be a Message.
StatusCode msgCount(void* m, uint16_t* n) {
  *n = uint16_t(static_cast<Message*>(m)->entries.size());
  return 0;
}
// An index past the end throws from at() instead of giving a status, so a wrong index in the
// tested code fails the test loudly.
StatusCode msgGetEntry(void* m, uint16_t i, MtlAttrEntry* e) {
  *e = static_cast<Message*>(m)->entries.at(i);
  return 0;
}
StatusCode msgPutEntry(void* m, uint16_t i, const MtlAttrEntry* e) {
  static_cast<Message*>(m)->entries.at(i) = *e;
  return 0;
}
// Appending may move the entries in memory; pointers obtained from find() before it must not be
// used afterwards.
StatusCode msgAppendEntry(void* m, const MtlAttrEntry* e) {
  static_cast<Message*>(m)->entries.push_back(*e);
  return 0;
}
void msgMark(void* m) { static_cast<Message*>(m)->changed = true; }
const MtlMsgAccess kMessages = {msgCount, msgGetEntry, msgPutEntry, msgAppendEntry, msgMark};

bool gNetworkStore = false;
bool gIdUnknown = false;  // the store cannot tell a handle's identifier
std::vector<uint8_t> gClosed;
bool isNetwork() { return gNetworkStore; }
// The one-byte id becomes the first of 18 bytes and the rest are zero, which is why received() can
// compare lists by a single byte. On 82 the output is left untouched.
StatusCode messageId(void* m, uint8_t out[18]) {
  if (gIdUnknown) return 82;
  std::memset(out, 0, 18);
  out[0] = static_cast<Message*>(m)->id;
  return 0;
}
// Closing frees nothing: the message stays in the fixture so its attributes can still be checked.
// gClosed keeps the order of closing and would show a message closed twice.
StatusCode closeMessage(void* m) {
  static_cast<Message*>(m)->closed = true;
  gClosed.push_back(static_cast<Message*>(m)->id);
  return 0;
}
const MtlRecvStoreOps kRecvStore = {isNetwork, messageId, closeMessage};

// The unpacker's view: a packed message's attachment cannot be read.
StatusCode packGetRaw(void*, AttrId, AttrValue*) { return 82; }
// Only a packed message names the attachment. The unpacker then tries to read it and gets 1167
// from packRead, the result the "unreadable packed attributes" case expects from the whole receive
// call.
StatusCode packList(void* m, std::vector<std::string>* out) {
  out->clear();
  if (static_cast<Message*>(m)->packed) out->push_back("ATTRIBS.OVN");
  return 0;
}
StatusCode packRead(void*, const std::string&, std::vector<uint8_t>*) { return 1167; }
MtlMessageOps makePackOps() {
  MtlMessageOps ops;
  ops.getRaw = packGetRaw;
  ops.listAttachments = packList;
  ops.readAttachment = packRead;
  return ops;
}
const MtlMessageOps kPackOps = makePackOps();

// ---- the scripted driver --------------------------------------------------------------
struct Delivery {
  StatusCode status;
  Message* message;  // null: delivered without a handle
  // What the driver reports as identifier, kept apart from Message::id so a test can make the two
  // differ and see which one is listed.
  uint8_t id;
  std::string tempFile;
};
// Deliveries are taken from the front, one per call of getNew; an exhausted script answers 80.
std::deque<Delivery> gScript;
int gGetNewCalls = 0;
int gPollCalls = 0;
StatusCode gPollStatus = 0;
uint16_t gPollCount = 0;
int gRoomTests = 0;
bool gDriveUnusable = false;
StatusCode gTagInStatus = 0;
uint16_t gLineBreakStyle = 2;

// The count is filled in even when the status is a failure, so a caller that passes the count on
// in that case would be noticed. A null count is accepted.
StatusCode pollNewMail(uint16_t* count) {
  ++gPollCalls;
  if (count) *count = gPollCount;
  return gPollStatus;
}
StatusCode getNew(void** message, uint8_t id[18], std::string* tempFile) {
  ++gGetNewCalls;
  // The outputs stay as they were here, so the caller must go by the status before it looks at the
  // message or the file name.
  if (gScript.empty()) return 80;
  Delivery d = gScript.front();
  gScript.pop_front();
  // The driver completes what it builds.
  if (d.message && (d.status == 0 || d.status == 1195)) {
    // 1195 counts as a delivery with a problem, so its message is completed like one with status
    // 0. Other failures carry no finished message and are left alone.
    EXPECT_EQ(mtlCompleteDefaults(d.message), 0);
  }
  *message = d.message;
  std::memset(id, 0, 18);
  id[0] = d.id;
  *tempFile = d.tempFile;
  return d.status;
}
// True means the drive cannot be used. The call is counted before the answer, so gRoomTests tells
// how often a room test got as far as asking the driver, whatever came of it.
bool newMailHook(int16_t) {
  ++gRoomTests;
  return gDriveUnusable;
}
StatusCode tagIn(void*) { return gTagInStatus; }
StatusCode options(TransportOptions* o) {
  *o = TransportOptions{};
  o->lineBreakStyle = gLineBreakStyle;
  return 0;
}
// The driver starts with empty entries, so those not set here are null. Leaving pkoTagCharsetIn
// null is what makes the receiving code convert the texts itself; with ownTagIn the driver is
// asked and gTagInStatus decides the outcome.
TransportDriver makeDriver(bool ownTagIn) {
  TransportDriver d{};
  d.pkoGetTransportOptions = options;
  d.pkoNewMailHook = newMailHook;
  d.pmsPollNewMail = pollNewMail;
  d.mtd_mtl_mta_getnew = getNew;
  if (ownTagIn) d.pkoTagCharsetIn = tagIn;
  return d;
}
const TransportDriver kDriver = makeDriver(false);
const TransportDriver kDriverWithTagIn = makeDriver(true);

// ---- the mailbox drive ------------------------------------------------------------------
const char* gMailbox = "C:\\MAIL";
const char* mailbox() { return gMailbox; }
const MtlStoreOps kStore = {nullptr, nullptr, mailbox, nullptr};

// One-byte clusters make the number of free clusters equal to the free bytes, so limits can be
// tested to the byte. The total is kept larger than the free part. The call replaces the whole
// fault record, not just the disk figures.
void setFreeBytes(uint32_t bytes) {
  dos::TestFaults f;
  f.fakeDisk = true;
  f.disk.sectorsPerCluster = 1;
  f.disk.bytesPerSector = 1;
  f.disk.freeClusters = bytes;
  f.disk.totalClusters = bytes + 1000000;
  dos::setTestFaults(f);
}

// ---- values -----------------------------------------------------------------------------
MtlAttrEntry entry(uint16_t attr, const AttrValue& v) {
  MtlAttrEntry e;
  e.attr = attr;
  e.value = v;
  return e;
}
// Gives the first entry with this attribute, or null. The pointer leads into the message's vector
// and is good until an entry is added.
const MtlAttrEntry* find(const Message& m, uint16_t attr) {
  for (const MtlAttrEntry& e : m.entries)
    if (e.attr == attr) return &e;
  return nullptr;
}
// The marker keeps a missing attribute distinct from one that is present but empty.
std::string textOf(const Message& m, uint16_t attr) {
  const MtlAttrEntry* e = find(m, attr);
  return e ? bytesOf(e->value) : std::string("<absent>");
}
AttrValue boolValue(bool b) {
  AttrValue v;
  valSetBool(&v, b);
  return v;
}

// Each test runs with its own temporary directory as drive C and with all global script, counter
// and driver settings put back to their starting values. What a test changes beyond those, such as
// gLanguage, it must restore itself.
class MtlRecv : public MtlValues {
 protected:
  void SetUp() override {
    MtlValues::SetUp();
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/mtlrecvXXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with a
    // terminating zero, not the string itself.
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir = buf.data();
    std::filesystem::create_directory(dir + "/MAIL");
    ASSERT_EQ(dos::configure(("C=" + dir).c_str(), ""), 0);
    // Ample room by default, so a test that is not about space does not end in kMtlNoInboxRoom.
    setFreeBytes(1000000);
    resources.load();
    win::test::SetClock(tick);
    gTick = 1000;
    tmSetSeams(&kTmSeams);
    intlReset();
    intlSetResourceOps(&kIntl);
    mtlSetMsgAccess(&kMessages);
    mtlSetMessageOps(&kPackOps);
    mtlSetRecvStoreOps(&kRecvStore);
    mtlSetStoreOps(&kStore);
    mtlSetDriver(&kDriver);
    gScript.clear();
    gClosed.clear();
    gGetNewCalls = gPollCalls = gRoomTests = 0;
    gPollStatus = 0;
    gPollCount = 0;
    gDriveUnusable = false;
    gTagInStatus = 0;
    gLineBreakStyle = 2;
    gNetworkStore = false;
    gIdUnknown = false;
    gMailbox = "C:\\MAIL";
    // Timers, back-off and waiting messages are kept outside the fixture; without the reset they
    // would carry over from one test to the next.
    mtlPollReset();
  }
  // Values are freed first, while everything is still installed. Drive C is pointed away from the
  // temporary directory before that directory is removed.
  void TearDown() override {
    for (Message& m : messages)
      for (MtlAttrEntry& e : m.entries) valFree(&e.value);
    mtlPollReset();
    mtlSetDriver(nullptr);
    mtlSetStoreOps(nullptr);
    mtlSetRecvStoreOps(nullptr);
    mtlSetMessageOps(nullptr);
    mtlSetMsgAccess(nullptr);
    intlSetResourceOps(nullptr);
    intlReset();
    tmSetSeams(nullptr);
    win::test::SetClock(nullptr);
    resources.unload();
    dos::setTestFaults(dos::TestFaults{});
    dos::configure("C=/", "");
    std::filesystem::remove_all(dir);
    MtlValues::TearDown();
  }
  // The deque does not move its elements when it grows, so the pointer may go into gScript and be
  // used later. It ends with messages.clear().
  Message* newMessage(uint8_t id) {
    messages.emplace_back();
    messages.back().id = id;
    return &messages.back();
  }
  // Creates the file under its host path and returns the DOS path; both lead to the same file
  // because C is the temporary directory. The stream is a temporary, so the file is written and
  // closed on return.
  std::string tempFile(const std::string& name) {
    std::ofstream(dir + "/MAIL/" + name) << "body";
    return "C:\\MAIL\\" + name;
  }
  bool exists(const std::string& name) { return std::filesystem::exists(dir + "/MAIL/" + name); }
  // Reads the first identifier byte of each entry, in list order. A null list reads as empty. The
  // list stays with the caller, who disposes of it.
  std::vector<uint8_t> received(ListHandle list) {
    std::vector<uint8_t> ids;
    uint16_t n = 0;
    if (!list) return ids;
    EXPECT_EQ(lstCount(list, &n), 0);
    for (uint16_t i = 0; i < n; ++i) {
      uint8_t e[kMtlReceivedEntrySize] = {};
      EXPECT_EQ(lstGet(list, i, e), 0);
      // An entry starts with eight bytes, a 1 and seven zeros, and the identifier follows at
      // offset 8.
      const uint8_t head[8] = {1, 0, 0, 0, 0, 0, 0, 0};
      EXPECT_EQ(std::memcmp(e, head, 8), 0);
      ids.push_back(e[8]);
    }
    return ids;
  }

  std::string dir;
  PollResources resources;
  std::deque<Message> messages;  // stable addresses
};

// ---- timers and the periodic check ------------------------------------------------------

TEST_F(MtlRecv, TimerStartByLineBreakStyle) {
  struct Case {
    uint16_t style;
    StatusCode result;
    uint32_t intervalMs;  // of the new-mail timer
  } cases[] = {{0, 0, 5000}, {8, 0, 5000}, {2, 0, 3000}, {7, 0, 3000}, {3, kMtlNilHandle, 0}, {1, kMtlNilHandle, 0}};
  for (const Case& c : cases) {
    mtlPollReset();
    gLineBreakStyle = c.style;
    // The clock is put back for each case, after the reset, so the intervals are measured from the
    // same start.
    gTick = 50000;
    ASSERT_EQ(mtlStartPollTimers(), c.result) << c.style;
    if (c.result) continue;
    ASSERT_EQ(mtlPollTick(nullptr), 0);  // the first tick polls at once
    gPollCalls = 0;
    // With 5000 ms the tick at 4900 ms must not poll and the one at 5000 ms must, which pins the
    // interval to a tenth of a second.
    gTick += c.intervalMs - 100;
    EXPECT_EQ(mtlPollTick(nullptr), kMtlNotFound) << c.style;
    EXPECT_EQ(gPollCalls, 0) << c.style;
    gTick += 100;
    EXPECT_EQ(mtlPollTick(nullptr), 0) << c.style;
    EXPECT_EQ(gPollCalls, 1) << c.style;
  }
  // Without the interval resources even a style that worked above fails, and with another status
  // than a style that has no interval.
  resources.unload();
  gLineBreakStyle = 2;
  EXPECT_EQ(mtlStartPollTimers(), kMtlNotFound);
}

TEST_F(MtlRecv, SetPollInterval) {
  ASSERT_EQ(mtlStartPollTimers(), 0);
  // Uses up the immediate poll of the first tick; otherwise the poll counted below would come from
  // that and not from the new interval.
  ASSERT_EQ(mtlPollTick(nullptr), 0);
  ASSERT_EQ(mtlSetPollInterval(2), 0);
  gPollCalls = 0;
  // The interval is given in seconds: 2 means no poll at 1999 ms and a poll at 2000 ms. The
  // longest one accepted is 7199.
  gTick += 1999;
  EXPECT_EQ(mtlPollTick(nullptr), kMtlNotFound);
  gTick += 1;
  EXPECT_EQ(mtlPollTick(nullptr), 0);
  EXPECT_EQ(gPollCalls, 1);
  EXPECT_EQ(mtlSetPollInterval(7199), 0);
  EXPECT_EQ(mtlSetPollInterval(7200), kTmrBadInterval);
}

// The driver log-in starts the timers first; a style without an interval
// resource stops the log-in before the driver is asked.
int gDriverLogins = 0;
StatusCode driverLogin(const PStrByte*, uint16_t, uint16_t, uint16_t, uint16_t, uint8_t) {
  ++gDriverLogins;
  return 0;
}
TransportDriver makeLoginDriver() {
  TransportDriver d = makeDriver(false);
  d.pkoMtaInit = driverLogin;
  return d;
}
const TransportDriver kLoginDriver = makeLoginDriver();

TEST_F(MtlRecv, LogInStartsTheTimers) {
  mtlSetDriver(&kLoginDriver);
  for (uint16_t style : {uint16_t(2), uint16_t(3)}) {
    gLineBreakStyle = style;
    gDriverLogins = 0;
    // The temporary made by P() lives until the end of the full expression, so its data() pointer
    // is good for the whole call.
    EXPECT_EQ(mtlDriverLogin(P("ann").data(), 0, 0, 1, 0, 1), style == 2 ? 0 : kMtlNilHandle) << style;
    EXPECT_EQ(gDriverLogins, style == 2 ? 1 : 0) << style;
  }
}

TEST_F(MtlRecv, FirstTickAndPollRequestCheckAtOnce) {
  ASSERT_EQ(mtlStartPollTimers(), 0);
  EXPECT_EQ(mtlPollTick(nullptr), 0);
  EXPECT_EQ(gPollCalls, 1);
  EXPECT_EQ(gRoomTests, 1);
  gTick += 10;
  EXPECT_EQ(mtlPollTick(nullptr), kMtlNotFound);
  EXPECT_EQ(gPollCalls, 1);
  EXPECT_EQ(gRoomTests, 1);
  // A request brings forward both the poll and the room test, and it holds for one tick: the next
  // one answers kMtlNotFound again without asking the driver.
  mtlRequestPoll();
  EXPECT_EQ(mtlPollTick(nullptr), 0);
  EXPECT_EQ(gPollCalls, 2);
  EXPECT_EQ(gRoomTests, 2);
  EXPECT_EQ(mtlPollTick(nullptr), kMtlNotFound);
  EXPECT_EQ(gPollCalls, 2);
  // The room timer runs out after two minutes.
  gTick += kMtlRoomTimerUnits * 100;
  // The new-mail timer has run out as well by now, so the status says nothing about the room timer
  // and is not checked.
  mtlPollTick(nullptr);
  EXPECT_EQ(gRoomTests, 3);
}

TEST_F(MtlRecv, TickAnswersWithAndWithoutCount) {
  struct Case {
    const char* what;
    bool withCount;
    StatusCode driver;
    uint16_t waiting;
    StatusCode result;
    uint16_t count;
  } cases[] = {
      {"count of waiting mail", true, 0, 3, 0, 3},
      {"a failure with a count is returned", true, 82, 0, 82, 0},
      {"nothing new without a count", false, 82, 0, 82, 0},
      {"news without a count", false, 0, 0, 0, 0},
      {"a failure without a count is returned", false, 1214, 0, 1214, 0},
  };
  ASSERT_EQ(mtlStartPollTimers(), 0);
  for (const Case& c : cases) {
    // Forces a poll in each case, since the clock stands still here and no timer would run out
    // between them.
    mtlRequestPoll();
    gPollStatus = c.driver;
    gPollCount = c.waiting;
    // 99 shows that the tick writes the count itself: the failing case expects 0, not the old
    // value.
    uint16_t count = 99;
    EXPECT_EQ(mtlPollTick(c.withCount ? &count : nullptr), c.result) << c.what;
    if (c.withCount) {
      EXPECT_EQ(count, c.count) << c.what;
    }
  }
  // A status produced without a count makes the next counted tick ask again.
  gPollStatus = 0;
  gPollCount = 2;
  mtlRequestPoll();
  ASSERT_EQ(mtlPollTick(nullptr), 0);
  gPollCalls = 0;
  uint16_t count = 0;
  // No timer has run out and no poll was requested, yet the driver is asked, because the earlier
  // tick had no place for its count of 2. The tick after that answers 0 with a count of 0 and does
  // not ask again.
  EXPECT_EQ(mtlPollTick(&count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(gPollCalls, 1);
  EXPECT_EQ(mtlPollTick(&count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(gPollCalls, 1);
}

TEST_F(MtlRecv, RoomBackOff) {
  ASSERT_EQ(mtlStartPollTimers(), 0);
  gPollStatus = 82;
  setFreeBytes(100);
  // Room steps every two minutes: after k failures in a row the next k
  // steps only count down.
  std::vector<int> tested;
  std::vector<StatusCode> results;
  // Step 1 fails and step 2 is skipped; step 3 fails and 4 and 5 are skipped; step 6 fails and 7
  // to 9 are skipped. Step 10 finds room, which clears the failures, so 11 and 12 are tested in
  // turn.
  for (int step = 1; step <= 12; ++step) {
    if (step == 10) setFreeBytes(kMtlMinInboxFree);
    // The status alone cannot tell a skipped test from one that was made, so the driver hook's
    // counter is compared before and after the tick.
    const int before = gRoomTests;
    results.push_back(mtlPollTick(nullptr));
    if (gRoomTests > before) tested.push_back(step);
    gTick += kMtlRoomTimerUnits * 100;
  }
  // The steps count from 1 and the results from 0, so results[9] belongs to step 10, the first
  // with enough room.
  EXPECT_EQ(tested, (std::vector<int>{1, 3, 6, 10, 11, 12}));
  EXPECT_EQ(results[0], kMtlNoInboxRoom);
  EXPECT_EQ(results[2], kMtlNoInboxRoom);
  EXPECT_EQ(results[5], kMtlNoInboxRoom);
  EXPECT_EQ(results[9], kMtlNotFound);
}

// A network store needs no local space, and a space that cannot be read counts as room, so mail is
// not held up by a failed query. A colon names a drive only before the first backslash; with
// "\\M:AIL" the current drive is measured and its 100 bytes are too few.
TEST_F(MtlRecv, InboxRoom) {
  struct Case {
    const char* what;
    const char* mailbox;
    bool network, unusable;
    uint32_t freeBytes;
    bool room;
  } cases[] = {
      {"exactly the minimum", "C:\\MAIL", false, false, kMtlMinInboxFree, true},
      {"one byte less", "C:\\MAIL", false, false, kMtlMinInboxFree - 1, false},
      {"network store", "C:\\MAIL", true, false, 0, true},
      {"drive not usable", "C:\\MAIL", false, true, 1000000, false},
      {"drive without a name: the current one", "\\MAIL", false, false, 100, false},
      {"space cannot be read", "Q:\\MAIL", false, false, 0, true},
      {"colon after the first backslash", "\\M:AIL", false, false, 100, false},
  };
  for (const Case& c : cases) {
    mtlPollReset();
    gMailbox = c.mailbox;
    gNetworkStore = c.network;
    gDriveUnusable = c.unusable;
    setFreeBytes(c.freeBytes);
    EXPECT_EQ(mtlHasInboxRoom(), c.room) << c.what;
  }
}

// ---- the receive loop ---------------------------------------------------------------------

TEST_F(MtlRecv, ReceivedMessagesAreCompleted) {
  // Message a brings a sender (2) and a reference (36) but no type, date or character set, so
  // these must be filled in. Message b brings its own type, date and tag and has no sender, so
  // nothing may be overwritten or made up.
  Message* a = newMessage(1);
  a->entries.push_back(entry(2, textValue("bob@sales@acme", kValAddress)));
  a->entries.push_back(entry(36, textValue("REF123")));
  a->entries.push_back(entry(10, boolValue(true)));
  Message* b = newMessage(2);
  b->entries.push_back(entry(19, textValue("Phone")));
  b->entries.push_back(entry(18, [] {
    AttrValue v;
    valSetTime(&v, kValDateTime, 900000000);
    return v;
  }()));
  b->entries.push_back(entry(28, textValue("IBMPC850")));
  gScript = {{0, a, 1, tempFile("RCV1.TMP")}, {0, b, 2, tempFile("RCV2.TMP")}};
  ListHandle list = nullptr;
  // The maximum equals the number of scripted messages, so the loop stops before asking again and
  // the result is 0. With a maximum of 3 the driver would be asked once more and answer 80.
  EXPECT_EQ(mtlPollReceive(&list, 2), 0);
  EXPECT_EQ(received(list), (std::vector<uint8_t>{1, 2}));
  if (list) memDisposeHandle(list);
  EXPECT_FALSE(exists("RCV1.TMP"));
  EXPECT_FALSE(exists("RCV2.TMP"));
  EXPECT_EQ(gClosed, (std::vector<uint8_t>{1, 2}));

  TimeInterval now = 0;
  // Read after receiving, but still equal to the stamped time because the date and time are fixed.
  ASSERT_EQ(tmNowValue(&now), 0);
  EXPECT_EQ(textOf(*a, 19), "Memo");
  // The sender becomes a list of one address, hence the list bit in the type checked next;
  // attribute 17 takes the same text as a plain value.
  EXPECT_EQ(listItems(find(*a, 69)->value), (std::vector<std::string>{"bob@sales@acme"}));
  EXPECT_EQ(find(*a, 69)->value.type, kValListBit | kValAddress);
  EXPECT_EQ(valLongOf(find(*a, 29)->value), 1);
  EXPECT_EQ(textOf(*a, 16), "REF123");
  EXPECT_EQ(textOf(*a, 17), "bob@sales@acme");
  ASSERT_NE(find(*a, 18), nullptr);
  EXPECT_EQ(find(*a, 18)->value.type, kValDateTime);
  EXPECT_EQ(valTimeOf(find(*a, 18)->value), now);
  EXPECT_TRUE(a->changed);
  uint16_t charset = 0;
  int16_t index = -1;
  ASSERT_EQ(mtlGetCharsetTag(a, &charset, &index), 0);
  EXPECT_EQ(charset, 437);  // a message without a tag reads as 437

  // What the message brought is kept.
  EXPECT_EQ(textOf(*b, 19), "Phone");
  EXPECT_EQ(valTimeOf(find(*b, 18)->value), 900000000);
  EXPECT_EQ(find(*b, 69), nullptr);  // no sender to take it from
  EXPECT_EQ(find(*b, 17), nullptr);
}

// The driver converts what it delivers from the network's sets (envelope
// ISO 8859, the rest 850) to the running one, here 437.
StatusCode tagInTo437(void* m) { return mtlRetag(m, 8859, 437, 850, 437, true, true, nullptr); }
TransportDriver makeConvertingDriver() {
  TransportDriver d = makeDriver(false);
  d.pkoTagCharsetIn = tagInTo437;
  return d;
}
const TransportDriver kConvertingDriver = makeConvertingDriver();

TEST_F(MtlRecv, ReceivedTextsAreConverted) {
  mtlSetDriver(&kConvertingDriver);
  Message* m = newMessage(1);
  // The two texts need different tables: 0xE9 becomes 0x82 through table 2000 and 0x9B becomes
  // 0xED through table 2001. Were the sets mixed up, both bytes would stay as they are, since each
  // table leaves the other's byte alone.
  m->entries.push_back(entry(3, textValue(std::string("caf") + char(kIsoE))));        // envelope
  m->entries.push_back(entry(40, textValue(std::string("x") + char(kCp850Slash))));  // other
  gScript = {{0, m, 1, ""}};
  ListHandle list = nullptr;
  EXPECT_EQ(mtlPollReceive(&list, 1), 0);
  if (list) memDisposeHandle(list);
  EXPECT_EQ(textOf(*m, 3), std::string("caf") + char(kPcE));
  EXPECT_EQ(textOf(*m, 40), std::string("x") + char(kPcSlash));
  uint16_t charset = 0;
  int16_t index = -1;
  ASSERT_EQ(mtlGetCharsetTag(m, &charset, &index), 0);
  EXPECT_EQ(charset, 437);
  EXPECT_TRUE(m->closed);
}

// The default driver has no pkoTagCharsetIn, so the target set must come from the language of the
// international module. That is why intlInit has to run before the message is received.
TEST_F(MtlRecv, DerozConvertsWhenTheDriverDoesNot) {
  win::test::SetWindowsDirectory(dir);
  ASSERT_EQ(intlInit(), 0);
  ASSERT_EQ(intlGetLanguage(), 437);
  Message* m = newMessage(1);
  m->entries.push_back(entry(3, textValue(std::string("caf") + char(kIsoE))));        // envelope: ISO 8859
  m->entries.push_back(entry(40, textValue(std::string("x") + char(kCp850Slash))));  // other: 850
  gScript = {{0, m, 1, ""}};
  ListHandle list = nullptr;
  EXPECT_EQ(mtlPollReceive(&list, 1), 0);
  if (list) memDisposeHandle(list);
  EXPECT_EQ(textOf(*m, 3), std::string("caf") + char(kPcE));
  EXPECT_EQ(textOf(*m, 40), std::string("x") + char(kPcSlash));
  uint16_t charset = 0;
  int16_t index = -1;
  ASSERT_EQ(mtlGetCharsetTag(m, &charset, &index), 0);
  EXPECT_EQ(charset, 437);
  // Back to the settings of a program that has not loaded any.
  gLanguage = 0;
  // Loads the settings again with language 0, so the 437 held by the module does not reach later
  // tests. gLanguage itself is then restored because SetUp does not set it.
  EXPECT_EQ(intlInit(), 0);
  gLanguage = 437;
  win::test::SetWindowsDirectory("");
}

// An 80 does not end the loop: with an empty script and a maximum of 3 the driver is asked three
// times. Other failures end it at once, but what was received before stays listed. A message whose
// attributes cannot be unpacked is closed and not listed, while one with a character-set failure
// is closed and still listed. On a network store free space is not asked for and deliveries come
// without a handle, so nothing is closed.
TEST_F(MtlRecv, DriverFailures) {
  struct Case {
    const char* what;
    std::vector<int> script;  // per delivery: status*10 + kind (0 none, 1 message, 2 packed message)
    int16_t maximum;
    bool network, tagInFails;
    uint32_t freeBytes;
    StatusCode result;
    std::vector<uint8_t> listed, closed;
    int asked;
  } cases[] = {
      {"one message and its end", {1}, 2, false, false, 1000000, 80, {1}, {1}, 2},
      {"no mail on every round", {}, 3, false, false, 1000000, 80, {}, {}, 3},
      {"nothing asked for", {1}, 0, false, false, 1000000, kMtlNotFound, {}, {}, 0},
      {"per-message failure ends the loop", {1, 13000}, 3, false, false, 1000000, 1300, {1}, {1}, 2},
      {"session failure ends the loop", {1, 12180}, 3, false, false, 1000000, 1218, {1}, {1}, 2},
      {"delivered with a problem", {11951, 1}, 2, false, false, 1000000, 1195, {1, 2}, {1, 2}, 2},
      {"unreadable packed attributes", {2}, 2, false, false, 1000000, 1167, {}, {1}, 1},
      {"character-set failure", {1, 1}, 2, false, true, 1000000, 152, {1}, {1}, 1},
      {"no room", {1}, 2, false, false, 100, kMtlNoInboxRoom, {}, {}, 0},
      {"network store reports identifiers", {0, 0}, 2, true, false, 100, 0, {1, 2}, {}, 2},
      {"network store failure", {0, 13000}, 3, true, false, 100, 1300, {1}, {}, 2},
  };
  for (const Case& c : cases) {
    mtlPollReset();
    messages.clear();
    gScript.clear();
    gClosed.clear();
    gGetNewCalls = 0;
    gNetworkStore = c.network;
    gTagInStatus = c.tagInFails ? 152 : 0;
    // The failing status can only take effect through a driver that has its own pkoTagCharsetIn.
    mtlSetDriver(c.tagInFails ? &kDriverWithTagIn : &kDriver);
    setFreeBytes(c.freeBytes);
    std::vector<std::string> temps;
    uint8_t id = 0;
    for (int s : c.script) {
      ++id;
      // 11951 gives status 1195 with kind 1, a message delivered with a problem; 13000 gives 1300
      // without a message; 1 gives status 0 with a message.
      const int kind = s % 10;
      Message* m = kind ? newMessage(id) : nullptr;
      if (kind == 2) m->packed = true;
      temps.push_back("RCV" + std::to_string(id) + ".TMP");
      gScript.push_back({StatusCode(s / 10), m, id, tempFile(temps.back())});
    }
    ListHandle list = nullptr;
    EXPECT_EQ(mtlPollReceive(&list, c.maximum), c.result) << c.what;
    EXPECT_EQ(received(list), c.listed) << c.what;
    // The list is made when there is something to put in it; a call that receives nothing leaves
    // the pointer null.
    EXPECT_EQ(list == nullptr, c.listed.empty()) << c.what;
    if (list) memDisposeHandle(list);
    EXPECT_EQ(gClosed, c.closed) << c.what;
    EXPECT_EQ(gGetNewCalls, c.asked) << c.what;
    // The temporary files of delivered messages are gone.
    for (size_t i = 0; i < temps.size() && i < size_t(c.asked) && !c.network; ++i)
      if (c.script[i] / 10 == 0 || c.script[i] / 10 == 1195) {
        // Checked for deliveries the loop really asked for, with status 0 or 1195, and not for
        // network stores. For other failures the test makes no claim about the file.
        EXPECT_FALSE(exists(temps[i])) << c.what << " " << i;
      }
    // The values must be freed before the next round clears the messages, as the entries do not
    // free them on their own.
    for (Message& m : messages)
      for (MtlAttrEntry& e : m.entries) valFree(&e.value);
  }
  // TearDown frees the values of whatever is left in messages; emptying it keeps the last case's
  // values from being freed twice.
  messages.clear();
}

TEST_F(MtlRecv, WaitingMessagesComeFirst) {
  const uint8_t waiting[18] = {9};
  // A waiting message takes one of the places: with a maximum of 2, one comes from the queue and
  // the driver is asked only once.
  ASSERT_EQ(mtlQueueReceived(waiting), 0);
  gScript = {{0, newMessage(1), 1, ""}};
  ListHandle list = nullptr;
  EXPECT_EQ(mtlPollReceive(&list, 2), 0);
  EXPECT_EQ(received(list), (std::vector<uint8_t>{9, 1}));
  if (list) memDisposeHandle(list);
  EXPECT_EQ(gGetNewCalls, 1);
}

// The handle's message has id 5 and the driver reports 7. With the handle unable to tell, 7 is
// listed, while 5 in gClosed shows that the handle was still closed, on a network store too.
TEST_F(MtlRecv, ListedByTheDriversIdentifierWhenTheHandleCannotTell) {
  for (bool network : {false, true}) {
    gNetworkStore = network;
    gIdUnknown = true;
    gClosed.clear();
    gScript = {{0, newMessage(5), 7, ""}};
    ListHandle list = nullptr;
    EXPECT_EQ(mtlPollReceive(&list, 1), 0) << network;
    EXPECT_EQ(received(list), (std::vector<uint8_t>{7})) << network;
    if (list) memDisposeHandle(list);
    EXPECT_EQ(gClosed, (std::vector<uint8_t>{5})) << network;
  }
}

// ---- completion ---------------------------------------------------------------------------

TEST_F(MtlRecv, FinishingReports) {
  struct Case {
    const char* what;
    const char* infotype;
    const char* reportSender;  // attribute 125 before, or null
    std::string expect;
  } cases[] = {
      {"a report gets the sender", "Report", nullptr, "bob"},
      {"a report in other letter case", "REPORT", nullptr, "bob"},
      {"a sender already there stays", "Report", "eve", "eve"},
      {"not a report", "Memo", nullptr, "<absent>"},
  };
  // The messages stay in the fixture until TearDown, which frees their values, so no case needs to
  // clean up.
  for (const Case& c : cases) {
    Message* m = newMessage(1);
    m->entries.push_back(entry(2, textValue("bob", kValAddress)));
    m->entries.push_back(entry(19, textValue(c.infotype)));
    if (c.reportSender) m->entries.push_back(entry(125, textValue(c.reportSender, kValAddress)));
    EXPECT_EQ(mtlFinishReceived(m), 0) << c.what;
    EXPECT_EQ(textOf(*m, 125), c.expect) << c.what;
  }
  // Kept header lines go to the text.
  Message* m = newMessage(2);
  AttrValue value = textValue("bar");
  // The kept line waits outside the message until mtlFinishReceived puts it into attribute 8 as
  // "X-Foo: bar" with a line end. That call must also empty the store, or the line would turn up
  // in the next message.
  ASSERT_EQ(mtlScanKeepLine(P("X-Foo").data(), &value, true), 0);
  ASSERT_EQ(mtlFinishReceived(m), 0);
  ASSERT_NE(find(*m, 8), nullptr);
  EXPECT_NE(bytesOf(find(*m, 8)->value).find("X-Foo: bar\r\n"), std::string::npos);
  EXPECT_TRUE(mtlScanKeptLines().empty());
}

TEST_F(MtlRecv, CompletionMarksByFlag) {
  // Flag 0 marks the message and each entry it adds as changed; flag 1 adds the same attributes
  // without marks. Attribute 2 is left out of the check because it was there before.
  for (uint16_t flag : {0, 1}) {
    Message* m = newMessage(1);
    m->entries.push_back(entry(2, textValue("bob", kValAddress)));
    ASSERT_EQ(mtlCompleteAddresses(m, flag), 0);
    EXPECT_EQ(m->changed, flag == 0) << flag;
    for (const MtlAttrEntry& e : m->entries)
      if (e.attr != 2) {
        EXPECT_EQ(e.changed, flag == 0 ? 1 : 0) << flag << " " << e.attr;
      }
    EXPECT_EQ(textOf(*m, 19), "Memo");
    EXPECT_EQ(find(*m, 16), nullptr);  // no reference to take it from
  }
}

}  // namespace
