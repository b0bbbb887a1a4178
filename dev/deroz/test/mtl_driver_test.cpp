// The driver interface: session-level statuses, the options record and the
// forwarders with and without a driver.
#include "mtl_test_util.h"

namespace {

// Calls the forwarders twice, once with no driver and once with a TransportDriver table handed to
// mtlSetDriver, and compares the two sets of answers. The scripted functions return statuses and
// outputs that mostly differ from the built-in answers, so a result shows which side gave it.
// Where a status alone cannot tell, gTermHooks and gDirCalls record that the driver was reached.
// Both are shared by the stubs and the tests and are cleared just before the calls that are
// counted.
class MtlDriver : public MtlValues {};

TEST_F(MtlDriver, StatusClasses) {
  // Membership goes by single numbers, not by ranges: 80 is a session status but 82 is not, and
  // 1299 is one while 1300 is a message error.
  const StatusCode session[] = {1218, 1214, 1217, 1223, 1224, 1225, 1195, 1150, 1025, 1123, 1169, 12, 28,
                                80,   1254, 1278, 1279, 1298, 1299, 1050, 3341, 3342, 1160, 1416, 1417, 3374};
  for (StatusCode s : session) {
    EXPECT_TRUE(mtlIsSessionStatus(s)) << s;
    EXPECT_FALSE(mtlIsMessageError(s)) << s;
  }
  for (StatusCode s : {StatusCode(1), StatusCode(22), StatusCode(82), StatusCode(1300), StatusCode(3347)})
    EXPECT_TRUE(mtlIsMessageError(s)) << s;
  // Success is not in the session list, yet it must not count as a message error either.
  EXPECT_FALSE(mtlIsMessageError(0));
}

TEST_F(MtlDriver, OptionsRecordLayout) {
  TransportOptions o;
  // Two different bytes show the byte order in the record: 0x1234 has to come out as 0x34, 0x12.
  o.f11 = 0x1234;
  uint8_t b[kMtlOptionsSize];
  mtlOptionsToBytes(o, b);
  const uint8_t expected[kMtlOptionsSize] = {0xE7, 0x03, 80, 0, 3, 2, 0, 9, 0, 63, 0,
                                             0,    0x80, 0,  0, 0, 0, 0x34, 0x12, 1, 0xE8, 0x03};
  EXPECT_EQ(std::vector<uint8_t>(b, b + kMtlOptionsSize), std::vector<uint8_t>(expected, expected + kMtlOptionsSize));
  TransportOptions back;
  // Overwritten before the read, so a reader that skipped this field could not pass on the value
  // the constructor gave it.
  back.f1 = 0;
  mtlOptionsFromBytes(b, &back);
  uint8_t again[kMtlOptionsSize];
  mtlOptionsToBytes(back, again);
  // Comparing the rewritten bytes covers the whole record without naming its fields.
  EXPECT_EQ(std::vector<uint8_t>(again, again + kMtlOptionsSize), std::vector<uint8_t>(b, b + kMtlOptionsSize));
}

StatusCode scriptedSetup() { return 1218; }
StatusCode scriptedNetLoaded() { return 0; }
uint16_t scriptedKind() { return 2; }
// The name is a length byte followed by the characters, with no terminating zero. A null buffer is
// accepted and only the status is given.
StatusCode scriptedUser(PStrByte* out) {
  if (out) {
    out[0] = 3;
    std::memcpy(out + 1, "BOB", 3);
  }
  return 0;
}
// Accepts only 77 and ignores the second argument, so it contradicts the built-in answer for 9.
bool scriptedEnvelope(uint16_t attr, uint8_t) { return attr == 77; }
int gTermHooks = 0;
StatusCode scriptedTermHook() {
  ++gTermHooks;
  return 0;
}

TEST_F(MtlDriver, ForwardersWithAndWithoutADriver) {
  PStrByte name[256] = {};
  uint32_t when = 0;
  EXPECT_EQ(mtlInit(), 0);
  EXPECT_NE(mtlNetLoaded(), 0);
  // The platform code is this system's transport kind even without a driver.
  EXPECT_EQ(mtlGetPlatformCode(), kMtlPlatformCode);
  // The two user calls differ without a driver: this one reports that there is no user, the next
  // succeeds and leaves the name empty.
  EXPECT_EQ(mtlGetUser(name), kMtlNotFound);
  EXPECT_EQ(mtlGetUserIfReady(name), 0);
  EXPECT_EQ(name[0], 0);
  EXPECT_NE(mtlGetNetworkTime(&when), 0);
  EXPECT_FALSE(mtlNewMailHook(2));
  EXPECT_EQ(mtlTermHook(), 0);
  EXPECT_TRUE(mtlIsEnvelopeAttr(9, 1));
  EXPECT_TRUE(mtlIsEnvelopeAttr(36, 0));
  EXPECT_FALSE(mtlIsEnvelopeAttr(8, 0));
  TransportOptions o;
  EXPECT_EQ(mtlGetDefaultOptions(&o), 0);
  EXPECT_EQ(o.lineBreakStyle, 2);

  // The braces set the whole table to null, so only the entries assigned below are present.
  TransportDriver d{};
  d.mtd_mta_setup = scriptedSetup;
  d.mtd_mtl_net_loaded = scriptedNetLoaded;
  d.pkoDriverKind = scriptedKind;
  d.mtd_mtl_getuser = scriptedUser;
  d.pkoxmitIsEnvelopeAttrHook = scriptedEnvelope;
  d.pkoTermHook = scriptedTermHook;
  mtlSetDriver(&d);
  // The driver's session status comes through mtlInit unchanged.
  EXPECT_EQ(mtlInit(), 1218);
  EXPECT_EQ(mtlNetLoaded(), 0);
  EXPECT_EQ(mtlGetPlatformCode(), 2);
  EXPECT_EQ(mtlGetUser(name), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "BOB");
  EXPECT_TRUE(mtlIsEnvelopeAttr(77, 1));
  // With a driver its hook replaces the built-in rule and does not add to it: 9 was accepted above
  // and is refused now.
  EXPECT_FALSE(mtlIsEnvelopeAttr(9, 1));
  // DEROZ's termination tells the driver the run ends.
  gTermHooks = 0;
  EXPECT_EQ(mtlTerm(), 0);
  EXPECT_EQ(gTermHooks, 1);
}

// The network-less table gives the answers DEROZ gives without a driver.
TEST_F(MtlDriver, NetworklessTableAnswersAsNoDriver) {
  const TransportDriver* tables[] = {nullptr, mtlNoNetworkDriver()};
  for (const TransportDriver* t : tables) {
    SCOPED_TRACE(t ? "table" : "no driver");
    mtlSetDriver(t);
    // Fresh and zeroed for each table, so a name left by the first pass cannot hide a difference
    // in the second.
    PStrByte name[256] = {};
    EXPECT_EQ(mtlInit(), 0);
    EXPECT_EQ(mtlNetLoaded(), kMtlNetworkAbsent);
    EXPECT_EQ(mtlGetUser(name), kMtlNotFound);
    EXPECT_EQ(mtlGetUserIfReady(name), 0);
    EXPECT_EQ(name[0], 0);
    EXPECT_FALSE(mtlNewMailHook(3));
    EXPECT_TRUE(mtlIsMessageError(22));
    EXPECT_FALSE(mtlIsMessageError(1218));
    EXPECT_EQ(mtlTerm(), 0);
  }
  // The table is now called directly, so its own function answers and not a forwarder.
  mtlSetDriver(nullptr);
  // The literal is split because A is a hexadecimal digit: in one piece the escape would read on
  // into the name.
  const PStrByte in[] = "\x03" "Ann";
  PStrByte out[256] = {};
  EXPECT_EQ(mtlNoNetworkDriver()->mtd_mtl_addr_canonical(in, out), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1), out[0]), "Ann");
}

// Directory services: forwarded unchanged with a driver; without one the
// directory is unavailable and the results are empty.
std::vector<std::string> gDirCalls;
// The list is left alone, which is why the caller still finds its handle null afterwards.
StatusCode dirMatch(const PStrByte* p, const PStrByte* g, uint8_t mask, ListHandle*) {
  gDirCalls.push_back("match " + std::string(reinterpret_cast<const char*>(p + 1), p[0]) + " " +
                      (g ? "group" : "none") + " " + std::to_string(mask));
  return 0;
}
// Gives a nonzero status together with filled outputs, to show that the forwarder passes both on.
// The first entry is deliberately not the start of the array.
StatusCode dirBrowse(uint16_t request, uint8_t cls, const PStrByte*, const PStrByte*, const PStrByte*,
                     MtlBrowseEntry* entries, uint16_t wanted, uint16_t* filled, MtlBrowseEntry** first) {
  gDirCalls.push_back("browse " + std::to_string(request) + " " + std::to_string(cls) + " " + std::to_string(wanted));
  *filled = 2;
  *first = entries + 1;
  return 1217;
}
StatusCode dirResolve(const PStrByte*, PStrByte out[256]) {
  gDirCalls.push_back("resolve");
  out[0] = 1;
  out[1] = 'r';
  return 0;
}
StatusCode dirExpand(const PStrByte*, ListHandle*) {
  gDirCalls.push_back("expand");
  return 0;
}
// The mask goes in and comes out: the incoming value is logged before 2 replaces it.
StatusCode dirAssoc(const PStrByte*, uint8_t* mask, PStrByte address[256], PStrByte out[256]) {
  gDirCalls.push_back("assoc " + std::to_string(*mask));
  *mask = 2;
  address[0] = 0;
  out[0] = 0;
  return 0;
}
// Answers 82, the same status as without a driver, so only the entry in gDirCalls proves that this
// call was forwarded.
StatusCode dirTyped(const PStrByte*, ListHandle*) {
  gDirCalls.push_back("typed");
  return 82;
}

TEST_F(MtlDriver, DirectoryForwarders) {
  const std::vector<uint8_t> name = P("ann*");
  MtlBrowseEntry entries[3];
  // Makes the same six calls for both passes. The count is preset to 77 and the first entry to
  // null, so that the values written without a driver are visible too.
  auto run = [&](std::vector<StatusCode>* statuses, uint16_t* filled, MtlBrowseEntry** first, uint8_t* mask) {
    ListHandle list = nullptr;
    PStrByte out[256] = {5}, address[256] = {5};
    *filled = 77;
    *first = nullptr;
    statuses->push_back(mtlMatchDirectoryName(name.data(), nullptr, 129, &list));
    statuses->push_back(mtlBrowseDirectory(1, 2, name.data(), nullptr, nullptr, entries, 3, filled, first));
    statuses->push_back(mtlResolveForDialog(name.data(), out));
    statuses->push_back(mtlExpandForDialog(name.data(), &list));
    statuses->push_back(mtlGetNameRecord(name.data(), mask, address, out));
    statuses->push_back(mtlResolveNamePattern(name.data(), &list));
    EXPECT_EQ(list, nullptr);
  };
  std::vector<StatusCode> statuses;
  uint16_t filled = 0;
  MtlBrowseEntry* first = nullptr;
  uint8_t mask = 16;
  run(&statuses, &filled, &first, &mask);
  // Not one common status: expanding and resolving a pattern answer 82, the other four 1218.
  EXPECT_EQ(statuses, (std::vector<StatusCode>{1218, 1218, 1218, 82, 1218, 82}));
  EXPECT_EQ(filled, 0);
  EXPECT_EQ(first, entries);
  EXPECT_EQ(mask, 16);

  TransportDriver d{};
  d.pnammtch = dirMatch;
  d.pnamBrowseNcda = dirBrowse;
  d.pnamResolveForDialog = dirResolve;
  d.pnamExpandForDialog = dirExpand;
  d.pnamGetAssocForDialog = dirAssoc;
  d.pnamResolveTyped = dirTyped;
  mtlSetDriver(&d);
  statuses.clear();
  gDirCalls.clear();
  // The mask is still 16 here because the pass without a driver left it alone, hence "assoc 16" in
  // the expected log.
  run(&statuses, &filled, &first, &mask);
  EXPECT_EQ(statuses, (std::vector<StatusCode>{0, 1217, 0, 0, 0, 82}));
  EXPECT_EQ(gDirCalls, (std::vector<std::string>{"match ann* none 129", "browse 1 2 3", "resolve", "expand",
                                                 "assoc 16", "typed"}));
  EXPECT_EQ(filled, 2);
  EXPECT_EQ(first, entries + 1);
  EXPECT_EQ(mask, 2);
}

}  // namespace
