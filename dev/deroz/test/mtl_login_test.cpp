// Log-in and log-out with and without a driver, the store start-up and the
// inbox drive.
#include <string>
#include <vector>

#include "mtl_test_util.h"

namespace {

// Checks log-in and log-out mainly by the order of the calls they make. The stub driver and store
// write each call with its arguments to gCalls and answer with the statuses a case has set. The
// driver comes first, and the store is started only when the driver's status can be tolerated;
// log-out runs the hook, stops the store and then ends the driver. The fixture resets this shared
// state for each test and logs out before it takes the store functions away.
std::vector<std::string> gCalls;
StatusCode gDriverLogin = 0;
StatusCode gStoreInit = 0;
const char* gMailbox = "Q:\\MAIL";

// The last number logged is not an argument of the test's mtlLogin call; mtlLogin supplies it.
StatusCode drvMtaInit(const PStrByte* user, uint16_t w1, uint16_t w2, uint16_t store, uint16_t flags, uint8_t flag) {
  gCalls.push_back("driver login " + std::string(reinterpret_cast<const char*>(user + 1), user[0]) + " " +
                   std::to_string(w1) + " " + std::to_string(w2) + " " + std::to_string(store) + " " +
                   std::to_string(flags) + " " + std::to_string(flag));
  return gDriverLogin;
}
StatusCode drvLogoutHook() {
  gCalls.push_back("logout hook");
  return 0;
}
StatusCode drvMtaTerm() {
  gCalls.push_back("driver logout");
  return 0;
}
// Filled by position: the three functions must stay in the second to fourth places, and the rest
// of the table is null.
const TransportDriver kDriver = {nullptr, drvMtaInit, drvLogoutHook, drvMtaTerm, nullptr, nullptr, nullptr,
                                 nullptr, nullptr,    nullptr,       nullptr,    nullptr, nullptr, nullptr,
                                 nullptr, nullptr,    nullptr};

StatusCode storeInit(uint16_t store, uint16_t flags) {
  gCalls.push_back("store start " + std::to_string(store) + " " + std::to_string(flags));
  return gStoreInit;
}
StatusCode storeTerm() {
  gCalls.push_back("store stop");
  return 0;
}
const char* mailbox() { return gMailbox; }
// The answer for a mailbox path without a drive letter.
int16_t currentDrive() { return 3; }
const MtlStoreOps kStore = {storeInit, storeTerm, mailbox, currentDrive};

class MtlLogin : public MtlValues {
 protected:
  void SetUp() override {
    MtlValues::SetUp();
    gCalls.clear();
    gDriverLogin = 0;
    gStoreInit = 0;
    gMailbox = "Q:\\MAIL";
    mtlSetStoreOps(&kStore);
    polls.load();  // the driver log-in starts the poll timers
  }
  void TearDown() override {
    mtlLogout();
    mtlSetStoreOps(nullptr);
    polls.unload();
    MtlValues::TearDown();
  }
  PollResources polls;
};

TEST_F(MtlLogin, WithAndWithoutADriver) {
  // In loginFlags, 1 stands for the driver stage and 2 for the store. With no driver, or after a
  // tolerated failure, the result is still 3; with the driver skipped it is 2; a refused log-in
  // leaves 0. Statuses 1160 and 1416 are returned to the caller although the log-in holds, so a
  // nonzero result alone does not mean failure.
  struct Case {
    const char* what;
    const TransportDriver* driver;
    uint16_t flags;
    StatusCode driverStatus, storeStatus, result;
    uint8_t loginFlags;
    std::vector<std::string> login, logout;
  } cases[] = {
      {"no driver: network absent is tolerated", nullptr, 0, 0, 0, 0, 3, {"store start 1 0"}, {"store stop"}},
      {"driver", &kDriver, 0, 0, 0, 0, 3,
       {"driver login ann 7 8 1 0 1", "store start 1 0"}, {"logout hook", "store stop", "driver logout"}},
      {"session-level failure tolerated", &kDriver, 0, 1218, 0, 0, 3,
       {"driver login ann 7 8 1 0 1", "store start 1 0"}, {"logout hook", "store stop", "driver logout"}},
      {"per-message failure returned", &kDriver, 0, 1300, 0, 1300, 0, {"driver login ann 7 8 1 0 1"}, {}},
      {"flag bit 0 skips the driver", &kDriver, 1, 0, 0, 0, 2, {"store start 1 1"}, {"store stop"}},
      {"new store accepted", &kDriver, 1, 0, 1160, 1160, 2, {"store start 1 1"}, {"store stop"}},
      {"rebuilt store accepted", &kDriver, 1, 0, 1416, 1416, 2, {"store start 1 1"}, {"store stop"}},
      {"store failure returned", &kDriver, 1, 0, 1167, 1167, 0, {"store start 1 1"}, {}},
  };
  for (const Case& c : cases) {
    mtlSetDriver(c.driver);
    gDriverLogin = c.driverStatus;
    gStoreInit = c.storeStatus;
    gCalls.clear();
    EXPECT_EQ(mtlLogin(P("ann").data(), 7, 8, 1, c.flags), c.result) << c.what;
    EXPECT_EQ(mtlLoginFlags(), c.loginFlags) << c.what;
    EXPECT_EQ(gCalls, c.login) << c.what;
    // Cleared between the two calls so that the log-out order is compared by itself.
    gCalls.clear();
    // Succeeds after a refused log-in as well, and then makes no calls at all.
    EXPECT_EQ(mtlLogout(), 0) << c.what;
    EXPECT_EQ(gCalls, c.logout) << c.what;
    EXPECT_EQ(mtlLoginFlags(), 0) << c.what;
  }
}

TEST_F(MtlLogin, MissingUserName) { EXPECT_EQ(mtlLogin(nullptr, 0, 0, 1, 0), kMtlNoUser); }

TEST_F(MtlLogin, InboxDriveFromTheMailboxPath) {
  // Letters count from A as 0 in either case, so Q gives 16. A path without a colon falls back to
  // the current drive, 3, and a colon after something other than a letter gives -1.
  struct Case {
    const char* path;
    int16_t drive;
  } cases[] = {{"Q:\\MAIL", 16}, {"q:\\mail", 16}, {"\\MAIL", 3}, {"A:", 0}, {"Z:\\", 25}, {"1:\\X", -1}};
  for (const Case& c : cases) {
    gMailbox = c.path;
    // Flag bit 0 keeps the driver out of it.
    ASSERT_EQ(mtlLogin(P("ann").data(), 0, 0, 1, 1), 0);
    EXPECT_EQ(mtlInboxDrive(), c.drive) << c.path;
    mtlLogout();
  }
}

TEST_F(MtlLogin, PlatformSettings) {
  // The high half of a setting is ignored: 0x10000 gives flag 0, and 0x10001 gives mode 1.
  struct Case {
    int32_t s4009, s4004;
    uint8_t flag;
    uint16_t mode;
  } cases[] = {{0, 0, 0, 0}, {0x10000, 2, 0, 2}, {1, 0x10001, 1, 1}};
  for (const Case& c : cases) {
    static int32_t a, b;
    a = c.s4009;
    b = c.s4004;
    mtlSetSettingReader([](uint16_t id) -> int32_t { return id == 0x4009 ? a : id == 0x4004 ? b : 0; });
    EXPECT_EQ(mtlLoadPlatformSettings(), 0);
    // Preset to a value that no case expects, so a call that stored nothing would be noticed.
    uint8_t flag = 9;
    EXPECT_EQ(mtlGetPlatformFlag(&flag), 0);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(mtlTextRebuildMode(), c.mode);
  }
  mtlSetSettingReader(nullptr);
}

}  // namespace

namespace {

TEST_F(MtlLogin, PlatformTextRebuild) {
  static int32_t mode = 0;
  mtlSetSettingReader([](uint16_t id) -> int32_t { return id == 0x4004 ? mode : 0; });
  for (int32_t m : {0, 1, 2}) {
    mode = m;
    ASSERT_EQ(mtlLoadPlatformSettings(), 0);
    AttrValue v = longText("plain words");
    ASSERT_EQ(valCoerce(valMask({kValMultiText}), &v), 0);
    // The format word made by the coercion is kept, because modes 0 and 1 must bring it back after
    // it is overwritten. Mode 2 leaves the value alone, so 0x55 survives there.
    const uint16_t format = valGet16(v.payload.data() + 2);
    valPut16(v.payload.data() + 2, 0x55);  // a formatting word the rebuild drops
    ASSERT_EQ(mtlPlatformRebuildText(&v), 0) << m;
    EXPECT_EQ(v.type, kValMultiText);
    EXPECT_EQ(bytesOf(v), "plain words");
    EXPECT_EQ(valGet16(v.payload.data() + 2), m == 2 ? 0x55 : format) << m;
    valFree(&v);
  }
  // A value that is not multi-text is refused and not converted.
  AttrValue t = textValue("x");
  EXPECT_EQ(mtlPlatformRebuildText(&t), kMtlBadArgument);
  mtlSetSettingReader(nullptr);
  // Loading again without the reader replaces the mode 2 left by the last pass.
  mtlLoadPlatformSettings();
}

}  // namespace
