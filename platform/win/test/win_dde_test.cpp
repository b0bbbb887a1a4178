// DDEML inside one process: string handles, conversations with the
// scriptable peer, transactions, advise data, time-outs on the tick clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "win.h"
#include "winddeml.h"

namespace {

// Runs a DDEML client against a scripted peer, with a clock that moves only when told to, so
// time-outs are tested without real waiting. The fixture installs the clock and the wait turn,
// then opens the client instance; tests connect and send transactions through its helpers, while
// advise data and disconnects come back through clientCallback into globals. After each test the
// instance and the peer are closed and the counts of live handles must be zero, so a handle left
// behind fails the test that leaked it. The wild connect test adds a second instance that acts as
// server.
uint32_t gTicks = 0;
uint32_t fakeClock() { return gTicks; }
// Called for each turn of a waiting transaction, which is what makes time pass: a time-out of 2000
// is reached after about 20 turns.
void turn() { gTicks += 100; }

struct Advised {
  std::string topic, item, data;
};
std::vector<Advised> gAdvised;
uint32_t gClient = 0;
int gDisconnects = 0;

// For advise data hsz1 is the topic and hsz2 the item. Everything is copied into strings, so the
// record does not depend on handles after the callback returns.
win::HDDEDATA clientCallback(uint16_t type, uint16_t, win::HCONV, win::HSZ hsz1, win::HSZ hsz2, win::HDDEDATA data,
                             uintptr_t, uintptr_t) {
  if (type == win::XTYP_DISCONNECT) ++gDisconnects;
  if (type != win::XTYP_ADVDATA) return 0;
  char t[256], i[256];
  win::DdeQueryString(gClient, hsz1, t, sizeof t, win::CP_WINANSI);
  win::DdeQueryString(gClient, hsz2, i, sizeof i, win::CP_WINANSI);
  uint32_t size = 0;
  const uint8_t* bytes = win::DdeAccessData(data, &size);
  // The size includes the closing NUL: "1400" arrives as 5 bytes and 4 are kept. Without the test
  // for zero, size - 1 would wrap round to a huge length.
  gAdvised.push_back({t, i, std::string(reinterpret_cast<const char*>(bytes), size ? size - 1 : 0)});
  // Acknowledges the advise data; the 0 returned above is the answer for types not handled here.
  return win::DDE_FACK;
}

class WinDde : public ::testing::Test {
 protected:
  // The counters and the clock are reset first, so that anything DdeInitialize sets off already
  // runs on the fake time.
  void SetUp() override {
    gTicks = 1000;
    gAdvised.clear();
    gDisconnects = 0;
    win::test::SetClock(fakeClock);
    win::test::SetDdeWaitTurn(turn);
    ASSERT_EQ(win::DdeInitialize(&gClient, clientCallback, win::APPCMD_CLIENTONLY, 0), 0);
  }
  // The counts are read only after both sides are closed, since client and peer each hold strings
  // and conversations of their own. The hooks are removed last.
  void TearDown() override {
    win::DdeUninitialize(gClient);
    win::test::DdePeerStop();
    EXPECT_EQ(win::test::DdeLiveStrings(), 0u);
    EXPECT_EQ(win::test::DdeLiveData(), 0u);
    EXPECT_EQ(win::test::DdeLiveConversations(), 0u);
    EXPECT_EQ(win::test::DdeLiveInstances(), 0u);
    win::test::SetDdeWaitTurn(nullptr);
    win::test::SetClock(nullptr);
  }
  // Gives the conversation, or 0 when none came about. The string handles are freed in either
  // case, so a refused connect leaves nothing for the live counts to find.
  win::HCONV connect(const char* service, const char* topic) {
    win::HSZ s = win::DdeCreateStringHandle(gClient, service, win::CP_WINANSI);
    win::HSZ t = win::DdeCreateStringHandle(gClient, topic, win::CP_WINANSI);
    win::CONVCONTEXT cc;
    win::HCONV h = win::DdeConnect(gClient, s, t, &cc);
    win::DdeFreeStringHandle(gClient, s);
    win::DdeFreeStringHandle(gClient, t);
    return h;
  }
  // Answers 0 on failure, a data handle for a successful request, which the caller must free, and
  // plain 1 for a successful poke, execute or advise. A null item becomes string handle 0, as
  // execute uses it.
  win::HDDEDATA transact(win::HCONV conv, const char* item, uint16_t type, const char* data = nullptr,
                         uint32_t timeout = 2000) {
    win::HSZ h = item ? win::DdeCreateStringHandle(gClient, item, win::CP_WINANSI) : 0;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
    // The length counts the closing NUL, so "1300" is sent as 5 bytes; without data it is 0.
    win::HDDEDATA r = win::DdeClientTransaction(bytes, data ? uint32_t(std::strlen(data) + 1) : 0, conv, h,
                                                win::CF_TEXT, type, timeout, nullptr);
    if (h) win::DdeFreeStringHandle(gClient, h);
    return r;
  }
  std::string text(win::HDDEDATA d) {
    char buf[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte ends the string even if
    // the data fills the rest.
    win::DdeGetData(d, reinterpret_cast<uint8_t*>(buf), sizeof buf - 1, 0);
    return buf;
  }
};

TEST_F(WinDde, StringHandlesIgnoreCase) {
  win::HSZ a = win::DdeCreateStringHandle(gClient, "Topics", win::CP_WINANSI);
  // Equal but for case, so it compares equal to the first handle, yet it counts as a further hold:
  // two creations take two frees, and a third free is refused.
  win::HSZ b = win::DdeCreateStringHandle(gClient, "TOPICS", win::CP_WINANSI);
  win::HSZ c = win::DdeCreateStringHandle(gClient, "Formats", win::CP_WINANSI);
  EXPECT_EQ(win::DdeCmpStringHandles(a, b), 0);
  EXPECT_NE(win::DdeCmpStringHandles(a, c), 0);
  char buf[4];
  // Without a buffer the full length is given, not counting the NUL. With 4 bytes the text is cut
  // to 3 characters and still terminated.
  EXPECT_EQ(win::DdeQueryString(gClient, a, nullptr, 0, win::CP_WINANSI), 6u);
  EXPECT_EQ(win::DdeQueryString(gClient, a, buf, sizeof buf, win::CP_WINANSI), 3u);
  EXPECT_STREQ(buf, "Top");
  EXPECT_TRUE(win::DdeFreeStringHandle(gClient, a));
  EXPECT_TRUE(win::DdeFreeStringHandle(gClient, b));
  EXPECT_FALSE(win::DdeFreeStringHandle(gClient, b));  // this instance holds no more
  EXPECT_TRUE(win::DdeFreeStringHandle(gClient, c));
  EXPECT_EQ(win::test::DdeLiveStrings(), 0u);
}

TEST_F(WinDde, TransactionsWithThePeer) {
  win::test::DdePeerScript script;
  script.service = "Sheet";
  script.topic = "Prices";
  script.items = {{"Gold", "1200"}, {"Empty", ""}};
  ASSERT_TRUE(win::test::DdePeerStart(script));
  // Written in other case than the script; the connect must succeed, and the partner's name is
  // reported as the server spelled it.
  win::HCONV conv = connect("SHEET", "prices");
  ASSERT_NE(conv, 0u);
  win::CONVINFO info;
  ASSERT_NE(win::DdeQueryConvInfo(conv, win::QID_SYNC, &info), 0u);
  char name[32];
  win::DdeQueryString(gClient, info.hszSvcPartner, name, sizeof name, win::CP_WINANSI);
  EXPECT_STREQ(name, "Sheet");
  EXPECT_EQ(info.ConvCtxt.cb, 16);

  win::HDDEDATA d = transact(conv, "gold", win::XTYP_REQUEST);
  ASSERT_NE(d, 0u);
  EXPECT_EQ(text(d), "1200");
  EXPECT_TRUE(win::DdeFreeDataHandle(d));
  d = transact(conv, "Empty", win::XTYP_REQUEST);
  ASSERT_NE(d, 0u);
  // An item with an empty value still has one byte, its NUL, and so differs from a missing item,
  // for which the request gives no handle at all.
  EXPECT_EQ(win::DdeGetData(d, nullptr, 0, 0), 1u);
  win::DdeFreeDataHandle(d);
  EXPECT_EQ(transact(conv, "Silver", win::XTYP_REQUEST), 0u);
  EXPECT_EQ(win::DdeGetLastError(gClient), win::DMLERR_NOTPROCESSED);
  // Reading the error clears it, so a second read gives 0.
  EXPECT_EQ(win::DdeGetLastError(gClient), 0);

  EXPECT_EQ(transact(conv, "Gold", win::XTYP_POKE, "1300"), 1u);
  EXPECT_EQ(transact(conv, nullptr, win::XTYP_EXECUTE, "[Recalc]"), 1u);
  ASSERT_EQ(win::test::DdePeerPokes().size(), 1u);
  EXPECT_EQ(win::test::DdePeerPokes()[0].second, "1300");
  ASSERT_EQ(win::test::DdePeerExecutes().size(), 1u);
  EXPECT_EQ(win::test::DdePeerExecutes()[0], "[Recalc]");

  // Advise: each change of a linked item reaches the client once.
  EXPECT_EQ(transact(conv, "Gold", win::XTYP_ADVSTART), 1u);
  win::test::DdePeerSetItem("Gold", "1400");
  // This item has no advise link, so its change must not add a second record.
  win::test::DdePeerSetItem("Empty", "x");
  ASSERT_EQ(gAdvised.size(), 1u);
  EXPECT_EQ(gAdvised[0].topic, "Prices");
  EXPECT_EQ(gAdvised[0].item, "Gold");
  EXPECT_EQ(gAdvised[0].data, "1400");
  EXPECT_EQ(transact(conv, "Gold", win::XTYP_ADVSTOP), 1u);
  EXPECT_EQ(transact(conv, "Gold", win::XTYP_ADVSTOP), 1u);  // nothing to stop: still told
  // The link is gone by now, so the count stays at 1 although the value changes.
  win::test::DdePeerSetItem("Gold", "1500");
  EXPECT_EQ(gAdvised.size(), 1u);

  EXPECT_TRUE(win::DdeDisconnect(conv));
  // The handle died with the first disconnect; a second one is refused.
  EXPECT_FALSE(win::DdeDisconnect(conv));
}

// No server at all and a server that refuses end alike for the client: conversation 0 and the same
// error.
TEST_F(WinDde, RefusedAndMissingServices) {
  EXPECT_EQ(connect("Nobody", "None"), 0u);
  EXPECT_EQ(win::DdeGetLastError(gClient), win::DMLERR_NO_CONV_ESTABLISHED);
  win::test::DdePeerScript script;
  script.service = "Sheet";
  script.topic = "Prices";
  script.refuseConnect = true;
  ASSERT_TRUE(win::test::DdePeerStart(script));
  EXPECT_EQ(connect("Sheet", "Prices"), 0u);
  EXPECT_EQ(win::DdeGetLastError(gClient), win::DMLERR_NO_CONV_ESTABLISHED);
  // Instance 0 was never initialised, so the question itself is what fails.
  EXPECT_EQ(win::DdeGetLastError(0), win::DMLERR_DLL_NOT_INITIALIZED);
}

TEST_F(WinDde, LateAnswersTimeOutOnTheTickClock) {
  win::test::DdePeerScript script;
  script.service = "Sheet";
  script.topic = "Prices";
  script.items = {{"Gold", "1200"}};
  // The answer is 3000 ticks away: the rows with time-outs of 1000 and 2000 give up first, each
  // with the error of its transaction type, while 5000 lasts long enough.
  script.lateMs = 3000;
  ASSERT_TRUE(win::test::DdePeerStart(script));
  win::HCONV conv = connect("Sheet", "Prices");
  ASSERT_NE(conv, 0u);
  struct Case {
    uint16_t type;
    const char* data;
    uint32_t timeout;
    bool answered;
    uint16_t error;
  } cases[] = {
      {win::XTYP_REQUEST, nullptr, 2000, false, win::DMLERR_DATAACKTIMEOUT},
      {win::XTYP_EXECUTE, "go", 1000, false, win::DMLERR_EXECACKTIMEOUT},
      {win::XTYP_POKE, "1", 1000, false, win::DMLERR_POKEACKTIMEOUT},
      {win::XTYP_ADVSTART, nullptr, 1000, false, win::DMLERR_ADVACKTIMEOUT},
      {win::XTYP_REQUEST, nullptr, 5000, true, 0},
  };
  for (const Case& c : cases) {
    const uint32_t before = gTicks;
    win::HDDEDATA r = transact(conv, "Gold", c.type, c.data, c.timeout);
    EXPECT_EQ(r != 0, c.answered) << c.type;
    EXPECT_EQ(win::DdeGetLastError(gClient), c.error) << c.type;
    // 0 and 1 are plain answers, not handles, and must not be freed.
    if (r > 1) win::DdeFreeDataHandle(r);
    // Time moves in steps of 100, so a wait may overrun its limit by one step: at most 2100 for
    // 2000.
    EXPECT_LE(gTicks - before, c.timeout + 100);
  }
}

// When the peer hangs up, the client hears of it once through its callback and its handle is dead
// from then on.
TEST_F(WinDde, HangUpLeavesTheClientSideToFail) {
  win::test::DdePeerScript script;
  script.service = "Sheet";
  script.topic = "Prices";
  ASSERT_TRUE(win::test::DdePeerStart(script));
  win::HCONV conv = connect("Sheet", "Prices");
  ASSERT_NE(conv, 0u);
  win::test::DdePeerHangUp();
  EXPECT_EQ(gDisconnects, 1);
  EXPECT_EQ(transact(conv, nullptr, win::XTYP_EXECUTE, "x"), 0u);
  EXPECT_EQ(win::DdeGetLastError(gClient), win::DMLERR_NO_CONV_ESTABLISHED);
  EXPECT_FALSE(win::DdeDisconnect(conv));
  // The error read above cleared the last one, so this error comes from the failed disconnect
  // itself.
  EXPECT_EQ(win::DdeGetLastError(gClient), win::DMLERR_NO_CONV_ESTABLISHED);
}

// A server that answers a wild connect with every topic it has.
uint32_t gServer = 0;
// Kept outside the test because a plain callback function cannot reach a test's locals. The
// handles must be created before the first wild connect.
win::HSZ gSvc = 0, gTopicA = 0, gTopicB = 0;
int gConfirms = 0;
// Answers a wild connect with a block of service and topic pairs, and counts the confirmations
// that follow for the conversations made.
win::HDDEDATA wildServer(uint16_t type, uint16_t, win::HCONV, win::HSZ hsz1, win::HSZ, win::HDDEDATA, uintptr_t,
                         uintptr_t) {
  if (type == win::XTYP_CONNECT_CONFIRM) ++gConfirms;
  if (type != win::XTYP_WILDCONNECT) return 0;
  std::vector<uint8_t> b;
  auto put = [&](uint32_t w) {
    // Writes a handle as four bytes, lowest first: 0x0102 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
  };
  for (win::HSZ t : {gTopicA, gTopicB}) {
    // hsz1 is the topic asked for, and 0 stands for any; with 0 both topics stay in the list.
    if (hsz1 && win::DdeCmpStringHandles(hsz1, t) != 0) continue;
    put(gSvc);
    put(t);
  }
  // A pair of zeros ends the list, so two topics give 2 * 8 + 8 = 24 bytes.
  put(0);
  put(0);
  return win::DdeCreateDataHandle(gServer, b.data(), uint32_t(b.size()), 0, 0, win::CF_TEXT, 0);
}

TEST_F(WinDde, WildConnectMakesAConversationPerPair) {
  ASSERT_EQ(win::DdeInitialize(&gServer, wildServer, 0, 0), 0);
  gSvc = win::DdeCreateStringHandle(gServer, "Srv", win::CP_WINANSI);
  gTopicA = win::DdeCreateStringHandle(gServer, "A", win::CP_WINANSI);
  gTopicB = win::DdeCreateStringHandle(gServer, "B", win::CP_WINANSI);
  ASSERT_NE(win::DdeNameService(gServer, gSvc, 0, win::DNS_REGISTER), 0u);
  gConfirms = 0;
  // Service and topic are both 0, which leaves the choice to the server: one conversation for each
  // pair it names.
  win::HCONVLIST list = win::DdeConnectList(gClient, 0, 0, 0, nullptr);
  ASSERT_NE(list, 0u);
  EXPECT_EQ(gConfirms, 2);
  auto pairs = win::test::DdeLastWildPairs();
  // Two real pairs and the closing pair of zeros.
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[2].first, 0u);
  EXPECT_EQ(pairs[2].second, 0u);
  // 0 starts the walk, each conversation leads to the next, and 0 comes back after the last.
  win::HCONV first = win::DdeQueryNextServer(list, 0);
  win::HCONV second = win::DdeQueryNextServer(list, first);
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_EQ(win::DdeQueryNextServer(list, second), 0u);
  EXPECT_TRUE(win::DdeDisconnectList(list));
  // The server's strings are not freed one by one; closing the instance has to release them, or
  // the live string count in TearDown would not be zero.
  EXPECT_TRUE(win::DdeUninitialize(gServer));
}

}  // namespace
