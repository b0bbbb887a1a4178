// Network time against an independent reckoning of the North American
// rules, the time text, and the Part's edge cases.
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "pelko_test_util.h"

using namespace pelkotest;

namespace {

// One conversion case per line of the text fixture, which the tests feed through both directions
// of the network time conversion. A record holds seconds in UTC with a zone in minutes west of it,
// and converting it gives the time value at which the workstation's clock shows the sender's wall
// time. The cases are checked against the expected value and glibc, then converted back with the
// zone the adapter fetched from the server.
struct Row {
  uint32_t seconds;
  int16_t zone;
  std::string name;
  uint32_t local;
};

// Fields are separated by white space, so a zone name must be one non-empty word. Reading stops at
// the first line that doesn't parse, and a file that can't be opened gives an empty list.
std::vector<Row> rows() {
  std::ifstream in("fixtures/nettime.txt");
  std::vector<Row> out;
  Row r;
  long zone = 0;
  while (in >> r.seconds >> zone >> r.name >> r.local) {
    r.zone = static_cast<int16_t>(zone);
    out.push_back(r);
  }
  return out;
}

NetTimeRecord record(uint32_t seconds, int16_t zone, const std::string& name) {
  NetTimeRecord t;
  t.seconds = seconds;
  t.zone = zone;
  // At most three characters are kept; an empty name copies nothing, which is how the tests build
  // a record without a zone name.
  for (size_t i = 0; i < 3 && i < name.size(); ++i) t.zoneName[i] = name[i];
  return t;
}

uint32_t now() {
  TimeValue t = 0;
  tmNow(&t);
  return t;
}

}  // namespace

class NetTime : public Adapter {
 protected:
  void SetUp() override {
    Adapter::SetUp();
    // 28800 seconds are eight hours, the Pacific standard offset. The expected values hold just
    // for this zone with its daylight rules, so a failure here keeps the test body from running.
    ASSERT_EQ(tmZoneOffset(), 28800);
    ASSERT_TRUE(tmHasRules());
  }
  // The server's zone as the adapter fetches it.
  void serverZone(int zone, const char* name) {
    ASSERT_EQ(pko::adminSetConfig("zone-minutes", std::to_string(zone)), pko::kOk);
    ASSERT_EQ(pko::adminSetConfig("zone-name", name), pko::kOk);
    // Drops the zone fetched earlier; the adapter fetches it once and would otherwise go on using
    // the old one.
    pelkoint::resetTimeState();
    // Without this flag pnetGetTime answers from the workstation's clock and fetches no zone.
    pkoState().apiReady = true;
    ASSERT_EQ(pnetGetTime(nullptr), 0);
  }
};

TEST_F(NetTime, RecordsOfTheFixtureReadAsWritten) {
  std::ifstream in("fixtures/nettime.bin", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto all = rows();
  ASSERT_EQ(bytes.size(), all.size() * kNetTimeRecordSize);
  for (size_t i = 0; i < all.size(); ++i) {
    const NetTimeRecord t = netTimeFromBytes(bytes.data() + i * kNetTimeRecordSize);
    EXPECT_EQ(t.seconds, all[i].seconds);
    EXPECT_EQ(t.zone, all[i].zone);
    EXPECT_EQ(std::string(t.zoneName.data()), all[i].name);
    // Writing the record back must give the same bytes, so the layout is checked in both
    // directions.
    uint8_t back[kNetTimeRecordSize];
    netTimeToBytes(t, back);
    EXPECT_EQ(0, std::memcmp(back, bytes.data() + i * kNetTimeRecordSize, kNetTimeRecordSize)) << i;
  }
}

TEST_F(NetTime, ToLocalFollowsTheWorkstationsRules) {
  const auto all = rows();
  // Keeps the loop below from passing on an empty or shortened fixture.
  ASSERT_GE(all.size(), 400u);
  // glibc's own reckoning under the Los Angeles zone, in this test only.
  const char* oldTz = std::getenv("TZ");
  // Copied because setenv may invalidate the text that getenv returned; afterwards oldTz serves
  // only to tell whether TZ was set.
  const std::string kept = oldTz ? oldTz : "";
  ::setenv("TZ", "America/Los_Angeles", 1);
  ::tzset();
  for (const Row& r : all) {
    NetTimeRecord t = record(r.seconds, r.zone, r.name);
    uint32_t local = 0;
    EXPECT_EQ(pnetTimeToLocal(0, nullptr, nullptr, &t, &local), 0);
    EXPECT_EQ(local, r.local) << r.seconds << " " << r.zone;
    // The sender's wall time, read below as Los Angeles time. For example, 900000000 with zone 300
    // is 16:00 UTC on 9 July 1998, so the wall shows 11:00; 11:00 Pacific daylight time is 18:00
    // UTC, or 900007200.
    const time_t wall = static_cast<time_t>(r.seconds) - static_cast<time_t>(r.zone) * 60;
    std::tm fields{};
    gmtime_r(&wall, &fields);
    // gmtime_r sets this to 0, which would make mktime take summer times as standard time and come
    // out an hour late; -1 lets it apply the zone's rules.
    fields.tm_isdst = -1;
    EXPECT_EQ(static_cast<uint32_t>(mktime(&fields)), r.local) << r.seconds << " " << r.zone;
  }
  // The zone is process-wide, so later tests need it back as it was.
  if (oldTz) ::setenv("TZ", kept.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST_F(NetTime, FromLocalAndTheRoundTrip) {
  for (const Row& r : rows()) {
    // pnetTimeFromLocal has no zone argument: it stamps the record with the server's zone, so each
    // row needs its own fetch.
    serverZone(r.zone, r.name.c_str());
    NetTimeRecord t;
    EXPECT_EQ(pnetTimeFromLocal(&r.local, &t), 0);
    EXPECT_EQ(t.seconds, r.seconds) << r.local << " " << r.zone;
    EXPECT_EQ(t.zone, r.zone);
    EXPECT_EQ(std::string(t.zoneName.data()), r.name.substr(0, 3));
    uint32_t back = 0;
    EXPECT_EQ(pnetTimeToLocal(0, nullptr, nullptr, &t, &back), 0);
    EXPECT_EQ(back, r.local);
  }
}

TEST_F(NetTime, TimeTexts) {
  DateRecord d;
  d.f = {2026, 3, 4, 10, 15, 0, 0};
  TimeInterval march = 0;
  tmFromDate(&d, &march);
  d.f = {1995, 5, 9, 1, 13, 20, 0};
  TimeInterval may = 0;
  tmFromDate(&d, &may);
  // Extra commas and spaces are accepted, and the word unavailable counts in either letter case
  // and in place of the time. A text lacking a date or a time of day gives kPkoNotFound; value is
  // compared only when status is 0.
  struct Case {
    const char* text;
    StatusCode status;
    TimeInterval value;
  } cases[] = {
      {"Wednesday, March 4, 2026 at 10:15:00", 0, march},
      {"Tuesday, May 9, 1995 at 01:13:20", 0, may},
      {"Wednesday,  March, 4,, 2026, at 10:15:00", 0, march},
      {"Time unavailable", kPkoNotFound, 0},
      {"Time UNAVAILABLE now", kPkoNotFound, 0},
      {"Wednesday, March 4, 2026 at unavailable", kPkoNotFound, 0},
      {"Wednesday,", kPkoNotFound, 0},
      {"Wednesday", kPkoNotFound, 0},
      {"Wednesday, March 4, 2026", kPkoNotFound, 0},
      {"Wednesday, March 4, 2026 at", kPkoNotFound, 0},
      {"Wednesday, garbage at 10:15:00", kPkoNotFound, 0},
      {"", kPkoNotFound, 0},
  };
  for (const Case& c : cases) {
    uint32_t out = 7;
    EXPECT_EQ(pnetParseTimeText(c.text, &out), c.status) << c.text;
    if (c.status == 0) { EXPECT_EQ(out, static_cast<uint32_t>(c.value)) << c.text; }
  }
}

// The blocks build on each other: the zone fetched in the second is used in the third, and the
// failure in the fourth leaves the API down for the last.
TEST_F(NetTime, EdgeCases) {
  // Seconds 0, and no record: the current time.
  NetTimeRecord zero = record(0, 300, "EST");
  uint32_t out = 0;
  // The clock may advance during the call, so the result is bounded by readings before and after
  // it.
  const uint32_t before = now();
  EXPECT_EQ(pnetTimeToLocal(0, nullptr, nullptr, &zero, &out), 0);
  EXPECT_GE(out, before);
  EXPECT_LE(out, now());
  EXPECT_EQ(pnetTimeToLocal(0, nullptr, nullptr, nullptr, &out), 0);
  EXPECT_GE(out, before);

  // An unknown zone takes the server's, fetched once, and keeps it.
  ASSERT_EQ(pko::adminSetConfig("zone-minutes", "300"), pko::kOk);
  ASSERT_EQ(pko::adminSetConfig("zone-name", "EST"), pko::kOk);
  pkoState().apiReady = true;
  pko::resetCallCounts();
  for (int16_t zone : {kNetZoneUnknown, int16_t(-1)}) {
    // Built anew in each pass, because the conversion writes the server's zone and name into the
    // record.
    NetTimeRecord t = record(900000000, zone, "");
    EXPECT_EQ(pnetTimeToLocal(0, nullptr, nullptr, &t, &out), 0);
    EXPECT_EQ(t.zone, 300);
    EXPECT_EQ(std::string(t.zoneName.data()), "EST");
    NetTimeRecord named = record(900000000, 300, "EST");
    uint32_t want = 0;
    pnetTimeToLocal(0, nullptr, nullptr, &named, &want);
    EXPECT_EQ(out, want);
  }
  // The first pass fetches the zone and the second finds it cached; the records that name their
  // zone need no fetch.
  EXPECT_EQ(pko::callCount("PkoGetTime"), 1u);

  // The server's current time, and the same value converted back.
  uint32_t serverNow = 0;
  ASSERT_EQ(pnetGetTime(&serverNow), 0);
  NetTimeRecord cached;
  EXPECT_EQ(pnetTimeFromLocal(&serverNow, &cached), 0);
  EXPECT_EQ(cached.seconds, netClock_);
  EXPECT_EQ(cached.zone, 300);
  EXPECT_EQ(std::string(cached.zoneName.data()), "EST");

  // The network fails: not logged in.
  ASSERT_EQ(pko::adminAddFault("fail PkoGetTime 3012"), pko::kOk);
  // Set by hand so that the check below can show the failure clearing it along with apiReady.
  pkoState().mailAlive = true;
  EXPECT_EQ(pnetGetTime(&out), kPkoNotLoggedIn);
  EXPECT_FALSE(pkoState().apiReady || pkoState().mailAlive);
  EXPECT_TRUE(hasLine(newLogLines(), "PkoGetTime 3012"));

  // Without the API: the output stays, and the time is the workstation's.
  NetTimeRecord untouched = record(5, 6, "ABC");
  const uint32_t t0 = 1000000000;
  // The call reports success even though it writes nothing, so a caller can't tell from the status
  // that the record was left alone.
  EXPECT_EQ(pnetTimeFromLocal(&t0, &untouched), 0);
  EXPECT_EQ(untouched.seconds, 5u);
  EXPECT_EQ(untouched.zone, 6);
  const uint32_t b2 = now();
  EXPECT_EQ(pnetGetTime(&out), 0);
  EXPECT_GE(out, b2);
  EXPECT_LE(out, now());
}

TEST_F(NetTime, AZoneWithoutANameReadsTheServicesText) {
  ASSERT_EQ(pko::adminSetConfig("zone-minutes", "300"), pko::kOk);
  ASSERT_EQ(pko::adminSetConfig("message-zone", "unnamed"), pko::kOk);
  ASSERT_EQ(logIn(), 0);
  std::vector<std::string> ids;
  ASSERT_EQ(pko::adminDeliver(kBob, {kAnn}, {}, "t", "x", &ids), pko::kOk);
  ASSERT_EQ(ids.size(), 1u);
  const uint16_t s = pkoState().session;
  NetTimeRecord named = record(netClock_, 300, "EST");
  uint32_t want = 0;
  pnetTimeToLocal(0, nullptr, nullptr, &named, &want);
  // The service's wall time of the message.
  NetTimeRecord unnamed = record(netClock_, 300, "");
  uint32_t out = 0;
  // The zone is known but unnamed, so the time comes from the service's text for this message id.
  // It must agree with the named record, and the name stays empty.
  EXPECT_EQ(pnetTimeToLocal(s, kAnn, ids[0].c_str(), &unnamed, &out), 0);
  EXPECT_EQ(out, want);
  EXPECT_EQ(unnamed.zoneName[0], '\0');
  // "Time unavailable": the server's zone (now 0) is taken instead.
  ASSERT_EQ(pko::adminSetConfig("time-text", "unavailable"), pko::kOk);
  ASSERT_EQ(pko::adminSetConfig("zone-minutes", "0"), pko::kOk);
  ASSERT_EQ(pko::adminSetConfig("zone-name", "UTC"), pko::kOk);
  // A zone cached before the settings changed would hide the new one.
  pelkoint::resetTimeState();
  NetTimeRecord utc = record(netClock_, 0, "UTC");
  pnetTimeToLocal(0, nullptr, nullptr, &utc, &want);
  unnamed = record(netClock_, 300, "");
  EXPECT_EQ(pnetTimeToLocal(s, kAnn, ids[0].c_str(), &unnamed, &out), 0);
  // The record's 300 has been replaced by 0. UTC wall time is five hours ahead of the sender's, so
  // keeping 300 would miss the expected value.
  EXPECT_EQ(unnamed.zone, 0);
  EXPECT_EQ(out, want);
  // No id: 82.
  EXPECT_EQ(pnetParseTimeStr(s, kAnn, nullptr, &out), kPkoNotFound);
}
